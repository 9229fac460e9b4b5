#include "format/dump_rules.h"

#include <cstring>

#include "format/printed_columns_reader.h"
#include "format/printed_columns_reader_wide.h"

namespace tolvak {

char* dropCarriageReturns(char* begin, char* end) {
  char* out = static_cast<char*>(std::memchr(begin, '\r', static_cast<std::size_t>(end - begin)));
  if (out == nullptr) return end;
  for (char* in = out; in != end; ++in) {
    if (*in != '\r') *out++ = *in;
  }
  return out;
}

const char* scanWrittenPoseLine(const char* p, const char* end,
                                float (&values)[ObjectPose::kValueCount]) {
  // The forms admit no CR or LF, and each value ends at the next one's
  // separator; the last must end at the line's CR LF.
  int k = 0;
  if constexpr (kWideColumnsReader) {
    // Each value is followed at least by the line end, so the wide reads
    // cover all but the line's last value or two while the buffer goes on.
    for (; k < ObjectPose::kValueCount && end - p >= kWideColumnsReach; ++k) {
      p = readPrintedColumnsWide(p, values[k]);
      if (p == nullptr) return nullptr;
    }
  }
  for (; k < ObjectPose::kValueCount; ++k) {
    p = readPrintedColumns(p, end, values[k]);
    if (p == nullptr) return nullptr;
  }
  if (end - p < 2 || p[0] != '\r' || p[1] != '\n') return nullptr;
  return p + 2;
}

void DumpLineScan::clear() {
  begin();
  end();
}

void DumpLineScan::begin() {
  std::memset(tag_, 0, sizeof tag_);
  std::memset(name_, 0, sizeof name_);
  position_ = 0;
  count_.start();
  float_.start();
  floatsEnded_ = false;
  floatStarted_ = false;
  floatCount_ = 0;
}

// The characters at positions 0 to 32 of the line, for the tag and the name.
void DumpLineScan::takeText(const char* p, const char* end) {
  if (position_ == 0 && end - p >= kNameEnd) {
    std::memcpy(tag_, p, MotionHeader::kTagSize);
    std::memcpy(name_, p + 1, ObjectName::kSize);
    position_ = kNameEnd;
    return;
  }
  for (; p != end && position_ < kNameEnd; ++p, ++position_) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (position_ < MotionHeader::kTagSize) tag_[position_] = c;
    if (position_ >= 1) name_[position_ - 1] = c;
  }
}

void DumpLineScan::take(const char* p, const char* end, bool endsLine) {
  if (position_ < kNameEnd) takeText(p, end);
  if (!count_.done()) count_.scan(p, end);
  while (!floatsEnded_ && p != end) {
    if (!floatStarted_) {
      // Most numbers are settled in one go; the scanner takes the rest.
      float value;
      if (const char* stop = scanShortDecimal(p, end, endsLine, value)) {
        floats_[floatCount_++] = value;
        if (floatCount_ == kMaxFloats) floatsEnded_ = true;
        p = stop;
        continue;
      }
      floatStarted_ = true;
    }
    p = float_.scan(p, end);
    if (!float_.done()) break;  // the number goes on in the next piece
    if (!float_.found()) {
      floatsEnded_ = true;
    } else {
      floats_[floatCount_++] = float_.value();
      if (floatCount_ == kMaxFloats) floatsEnded_ = true;
      float_.start();
      floatStarted_ = false;
    }
  }
}

void DumpLineScan::end() {
  count_.endOfLine();
  if (!floatsEnded_) {
    // A number the line's end completes is the last one: the parse after it
    // would find nothing.
    float_.endOfLine();
    if (float_.found()) floats_[floatCount_++] = float_.value();
    floatsEnded_ = true;
  }
}

}  // namespace tolvak
