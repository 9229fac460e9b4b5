// The text dump's fixed texts and the rules that take a file tag, an object
// name and numbers out of a line.
//
// A dump is written with CR LF line ends on every platform. Its layout, with
// N objects and F frames (lines numbered from 1):
//   1            the file tag
//   2, 3         empty
//   4            "Total Move": (with the quotes)
//   5, 6, 7      TAB and a total move value, eight-decimal form
//   8, 9         Frames count:, then TAB and the frame count
//   10, 11       Objects count:, then TAB and the object count
//   12           Objects list:
//   13 .. 12+N   TAB and an object name
//   13+N         empty
//   then per frame: an empty line, the frame value (three-decimal form),
//   and per object a pose line of twelve TAB-prefixed eight-decimal values.
// Readers go by line position alone; the labels are for people.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "format/motion_file.h"
#include "format/number_scan.h"

namespace tolvak {

inline constexpr std::string_view kLineEnd = "\r\n";

// Writes the line end at `out`; returns where the next line starts.
inline char* writeLineEnd(char* out) {
  std::memcpy(out, kLineEnd.data(), kLineEnd.size());
  return out + kLineEnd.size();
}

inline constexpr std::string_view kTotalMoveLabel = "\"Total Move\":";
inline constexpr std::string_view kFramesCountLabel = "Frames count:";
inline constexpr std::string_view kObjectsCountLabel = "Objects count:";
inline constexpr std::string_view kObjectsListLabel = "Objects list:";

// Text mode drops every CR wherever it stands: drops those of
// [begin, end) in place and returns the new end.
char* dropCarriageReturns(char* begin, char* end);

// A pose line as the writer prints it, 12 values each in one of the forms
// printed_columns_reader.h reads, and CR LF, at the start of [p, end):
// stores the 12 values and returns where the next line starts; null for a
// line of any other form. The values are those the float parses of DumpLineScan give.
const char* scanWrittenPoseLine(const char* p, const char* end,
                                float (&values)[ObjectPose::kValueCount]);

// What the reading rules take from one line, gathered as the line passes
// in pieces of any size, with CRs and the LF already gone. Every rule is
// applied to every line, so the results of the line read last stand ready
// for whatever rule a reader applies to it, also when later reads find no
// line and the reader has to work on it again. Nothing grows with the
// length of the line.
//
//   tag rule:   the first 8 characters, then zero bytes up to 8;
//   name rule:  the first character (the TAB the writer puts there) is
//               dropped unseen; the next 32 positions are the name, every
//               position past the end giving a zero byte;
//   count:      one count parse from the start of the line;
//   floats:     float parses from the start, each where the one before
//               stopped, up to twelve, ending at the first that fails.
class DumpLineScan {
 public:
  static constexpr int kMaxFloats = ObjectPose::kValueCount;

  // The results of an empty line.
  DumpLineScan() { clear(); }

  // Sets the results to those of an empty line.
  void clear();

  // A new line: begin(), take() for each piece, then end(). The results
  // are complete after end(). `endsLine` tells that the piece is the last
  // of its line, which lets a number that reaches its end be settled at
  // once (it is never needed for the results to be right).
  void begin();
  void take(const char* p, const char* end, bool endsLine = false);
  void end();

  // False once no later character of the line can change a result.
  bool wantsMore() const { return position_ < kNameEnd || !count_.done() || !floatsEnded_; }

  const unsigned char* tag() const { return tag_; }    // 8 bytes
  const unsigned char* name() const { return name_; }  // 32 bytes
  bool hasCount() const { return count_.found(); }
  std::int32_t count() const { return count_.value(); }
  // The floats parsed, left to right.
  int floatCount() const { return floatCount_; }
  float floatAt(int k) const { return floats_[k]; }

 private:
  static constexpr int kNameEnd = 1 + ObjectName::kSize;  // positions the name rule looks at

  void takeText(const char* p, const char* end);

  unsigned char tag_[MotionHeader::kTagSize];
  unsigned char name_[ObjectName::kSize];
  int position_ = 0;  // characters seen so far, counted up to kNameEnd
  CountScanner count_;
  FloatScanner float_;
  bool floatsEnded_ = false;
  bool floatStarted_ = false;  // float_ has taken characters
  int floatCount_ = 0;
  float floats_[kMaxFloats];
};

}  // namespace tolvak
