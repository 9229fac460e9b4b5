#include "convert/to_text/read_motion.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "convert/files/files.h"
#include "convert/out_of_memory.h"
#include "convert/to_text/frame_sections.h"
#include "convert/files/motion_reader.h"
#include "convert/files/output_buffer.h"
#include "format/dump_rules.h"
#include "format/motion_file.h"
#include "format/number_format.h"
#include "platform/console.h"

namespace tolvak {
namespace {

constexpr std::string_view kOpenFailure =
    "\nERROR: Unable to open your .jqm\nMake sure \"-r\" is followed by a valid [path]\\filename\n";
constexpr std::string_view kDumpOpenFailure = "Unable to open temporary file for writing";
constexpr std::string_view kDumpWriteFailure = "\nERROR: Could not write temporary file\n";
constexpr std::string_view kTooShort =
    "\nERROR: Your .jqm is shorter than its counts call for\n";
constexpr std::string_view kReadFailure = "\nERROR: Could not read your .jqm\n";

// The header fields as the reader gets them. A field the file does not hold
// in full keeps the bytes it got over zero (or, for the second and third
// total move values, over the value before it).
struct Header {
  unsigned char tag[MotionHeader::kTagSize] = {};
  int tagLength = 0;
  std::uint32_t totalMove[3] = {};
  std::int32_t frameCount = 0;
  std::int32_t objectCount = 0;
};

Header readHeader(MotionReader& reader) {
  Header header;
  header.tagLength = reader.readTag(header.tag);
  std::uint32_t holder = 0;
  for (int t = 0; t < MotionHeader::kTotalMoveCount; ++t) {
    reader.seek(MotionHeader::kTotalMoveOffset + kValueSize * t);
    reader.readValue(holder);
    header.totalMove[t] = holder;
  }
  std::uint32_t count = 0;
  reader.seek(MotionHeader::kFrameCountOffset);
  reader.readValue(count);
  header.frameCount = static_cast<std::int32_t>(count);
  count = 0;
  reader.seek(MotionHeader::kObjectCountOffset);
  reader.readValue(count);
  header.objectCount = static_cast<std::int32_t>(count);
  return header;
}

using DumpBuffer = OutputBuffer<ReplacementFile>;

// Bytes up to the first NUL: what the tag line and the name lines show.
std::string_view textUpToNul(const unsigned char* bytes, int length) {
  const void* nul = std::memchr(bytes, 0, static_cast<std::size_t>(length));
  const auto shown = nul ? static_cast<const unsigned char*>(nul) - bytes : length;
  return {reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(shown)};
}

void writeLine(DumpBuffer& out, std::string_view text) {
  out.append(text);
  out.advance(writeLineEnd(out.reserve(kLineEnd.size())));
}

// Room a TAB, a number and the line end need at most.
constexpr std::size_t kMaxNumberLine = 1 + kMaxNumberText + kLineEnd.size();

void writeEightDecimalLine(DumpBuffer& out, std::uint32_t bits) {
  char* p = out.reserve(kMaxNumberLine);
  *p++ = '\t';
  p = formatEightDecimal(std::bit_cast<float>(bits), p);
  out.advance(writeLineEnd(p));
}

void writeCountLines(DumpBuffer& out, std::string_view label, std::int32_t count) {
  writeLine(out, label);
  char* p = out.reserve(kMaxNumberLine);
  *p++ = '\t';
  p = formatCount(count, p);
  out.advance(writeLineEnd(p));
}

void writeHeaderLines(DumpBuffer& out, const Header& header) {
  writeLine(out, textUpToNul(header.tag, header.tagLength));
  writeLine(out, "");
  writeLine(out, "");
  writeLine(out, kTotalMoveLabel);
  for (std::uint32_t value : header.totalMove) writeEightDecimalLine(out, value);
  writeCountLines(out, kFramesCountLabel, header.frameCount);
  writeCountLines(out, kObjectsCountLabel, header.objectCount);
  writeLine(out, kObjectsListLabel);
}

void writeNameLines(DumpBuffer& out, MotionReader& reader, std::int32_t objectCount) {
  for (std::int32_t i = 0; i < objectCount && !out.failed(); ++i) {
    reader.seek(nameOffset(i));
    unsigned char name[ObjectName::kReadLength];
    const int length = reader.readName(name);
    out.append("\t");
    writeLine(out, textUpToNul(name, length));
  }
  writeLine(out, "");  // closes the object list
}

// The conversion once the motion file is open. `dump` is opened here and
// left to the caller to clean up when memory runs out on the way.
bool writeDump(const NativeString& path, InputFile& motion, ReplacementFile& dump,
               const FrameSplit& split) {
  MotionReader reader(motion);
  const Header header = readHeader(reader);

  // Counts may call for far more data than the file holds; a file of 2 GiB
  // or more is only converted when it is really there, so a damaged header
  // cannot make the dump grow to gigabytes of filler.
  const std::int64_t announced = motionFileSize(header.frameCount, header.objectCount);
  if (announced >= kLargeFileSize && motion.size() < static_cast<std::uint64_t>(announced)) {
    printMessage(kTooShort);
    return false;
  }

  // The dump is written under a new name and put in place only when it is
  // complete, so that the name never leads to a partial dump: not after an
  // interrupt, a kill or a failure, and not while two runs write at once.
  if (!dump.open(withSuffix(path, ".tmp"), ReplacementFile::Kind::kDump, motion.id())) {
    printMessage(kDumpOpenFailure);
    return false;
  }
  DumpBuffer out(dump);
  writeHeaderLines(out, header);
  writeNameLines(out, reader, header.objectCount);
  writeFrameSections(out, reader, motion, header.objectCount, header.frameCount, split);
  // A motion file written while it was read (the same file saved in place)
  // may have given a mix of old and new content: that fails as a read error
  // does, and nothing is published.
  const bool readWhole = !reader.ioError() && motion.unchanged();
  const bool written = out.flush() && readWhole && dump.commit();
  if (!written) {
    // Leave no dump that a caller could take for a whole one.
    const bool readFailed = !readWhole && !out.failed();
    dump.abandon(ReplacementFile::Earlier::kRemove);
    printMessage(readFailed ? kReadFailure : kDumpWriteFailure);
    return false;
  }
  return true;
}

}  // namespace

bool readMotion(const NativeString& path, const FrameSplit& split) {
  InputFile motion;
  ReplacementFile dump;
  return convertWithinMemory(
      [&] {
        if (!motion.open(path)) {
          printMessage(kOpenFailure);
          return false;
        }
        return writeDump(path, motion, dump, split);
      },
      [&] { dump.abandon(ReplacementFile::Earlier::kRemove); });
}

}  // namespace tolvak
