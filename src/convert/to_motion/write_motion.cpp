#include "convert/to_motion/write_motion.h"

#include <cstdint>
#include <string_view>

#include "convert/files/files.h"
#include "convert/out_of_memory.h"
#include "convert/files/line_reader.h"
#include "convert/to_motion/name_copies.h"
#include "convert/files/output_buffer.h"
#include "convert/pipeline/worker_count.h"
#include "convert/to_motion/threaded_lines.h"
#include "convert/to_motion/records.h"
#include "format/dump_rules.h"
#include "format/motion_file.h"
#include "platform/console.h"

namespace tolvak {
namespace {

constexpr std::string_view kSourceMissing = "\nERROR: Source file not fount\n";
constexpr std::string_view kCannotWrite = "Error: Can't write to disk";
constexpr std::string_view kDeleteFailure = "\nERROR: Could not delete temporary file ";
constexpr std::string_view kTooShortMessage =
    "\nERROR: Source file is shorter than its counts call for\n";
constexpr std::string_view kReadFailure = "\nERROR: Could not read source file\n";

enum class Outcome { kWritten, kWriteFailed, kTooShort, kReadFailed };

class DumpConverter {
 public:
  DumpConverter(InputFile& source, ReplacementFile& output, const DumpSplit& split)
      : source_(source), split_(split), lines_(source), file_(output), out_(output) {}

  Outcome run();

 private:
  // Reads the next line and applies every reading rule to it. A dump that
  // has run out keeps the results of its last line, as if that line were
  // read again.
  void readLine() {
    if (!lines_.nextLine()) {
      ended_ = true;
      return;
    }
    line_.begin();
    for (std::string_view piece = lines_.nextPiece(); !piece.empty(); piece = lines_.nextPiece()) {
      line_.take(piece.data(), piece.data() + piece.size(), lines_.lineEnded());
      if (!line_.wantsMore()) break;
    }
    line_.end();
  }

  // One float parse of the current line into `slot`.
  void parseFloatInto(float& slot) const {
    if (line_.floatCount() > 0) slot = line_.floatAt(0);
  }

  void writeFloat(float value) {
    unsigned char bytes[kValueSize];
    encodeFloat32(value, bytes);
    out_.append(bytes, kValueSize);
  }
  void writeInt(std::int32_t value) {
    unsigned char bytes[kValueSize];
    encodeInt32(value, bytes);
    out_.append(bytes, kValueSize);
  }

  // A dump that announces a motion file of 2 GiB or more must really hold
  // it: otherwise gigabytes of repeated values would be written.
  bool refused() const { return large_ && ended_; }

  // The frame sections from section line `line` on, as far as they can be
  // parsed on several threads; moves `line` and `slots` on past them.
  Outcome takeSectionsOnThreads(std::int64_t sectionLines, std::int32_t objectCount,
                                  const NameTable& names, Slots& slots, std::int64_t& line);

  InputFile& source_;
  const DumpSplit& split_;
  LineReader lines_;
  DumpLineScan line_;  // the rules' results for the line read last
  ReplacementFile& file_;
  OutputBuffer<ReplacementFile> out_;
  bool ended_ = false;
  bool large_ = false;
};

Outcome DumpConverter::run() {
  readLine();
  out_.append(line_.tag(), MotionHeader::kTagSize);
  for (int i = 0; i < 3; ++i) readLine();

  // Every number line parses into a slot that keeps its value when a parse
  // fails; a slot never parsed holds 0.
  Slots slots;  // the frame value slot serves the total move values too
  for (int t = 0; t < MotionHeader::kTotalMoveCount; ++t) {
    readLine();
    parseFloatInto(slots.frame);
    writeFloat(slots.frame);
  }
  std::int32_t frameCount = 0;
  std::int32_t objectCount = 0;
  readLine();
  readLine();
  if (line_.hasCount()) frameCount = line_.count();
  writeInt(frameCount);
  readLine();
  readLine();
  if (line_.hasCount()) objectCount = line_.count();
  writeInt(objectCount);
  readLine();

  large_ = motionFileSize(frameCount, objectCount) >= kLargeFileSize;
  if (refused()) return Outcome::kTooShort;

  // A name line is read into a cleared line: a dump that has run out gives
  // a name of zero bytes, and no numbers.
  NameTable names(file_, objectCount);
  for (std::int32_t j = 0; j < objectCount; ++j) {
    line_.clear();
    readLine();
    if (refused()) return Outcome::kTooShort;
    out_.append(line_.name(), ObjectName::kSize);
    names.keep(j, line_.name());
    if (out_.failed()) return Outcome::kWriteFailed;
  }
  readLine();
  if (names.readsBack() && !out_.flush()) return Outcome::kWriteFailed;

  // The frame sections (a negative object count taken as zero): as many
  // lines as pay on several threads, then the rest line by line.
  const std::int32_t n = objectCount > 0 ? objectCount : 0;
  const std::int64_t sectionLines = frameCount > 0 ? frameCount * (std::int64_t{n} + 2) : 0;
  std::int64_t line = 0;
  if (takeSectionsOnThreads(sectionLines, n, names, slots, line) != Outcome::kWritten) {
    return Outcome::kWriteFailed;
  }
  RecordBuilder records(slots);
  NameCopies copies(names);
  float values[ObjectPose::kValueCount];
  for (LinePlace place(n, line); line < sectionLines; ++line, place.next()) {
    readLine();
    if (refused()) return Outcome::kTooShort;
    const int parsed = scannedValues(line_, values);
    char* const end = recordOfLine(records, place, values, parsed, copies, out_.reserve(place.recordBytes()));
    if (end == nullptr) return Outcome::kWriteFailed;
    out_.advance(end);
    if (place.endsFrame() && out_.failed()) return Outcome::kWriteFailed;
  }
  if (!out_.flush()) return Outcome::kWriteFailed;
  if (lines_.ioError()) return Outcome::kReadFailed;
  return Outcome::kWritten;
}

Outcome DumpConverter::takeSectionsOnThreads(std::int64_t sectionLines, std::int32_t objectCount,
                                               const NameTable& names, Slots& slots,
                                               std::int64_t& line) {
  if (sectionLines == 0 || ended_) return Outcome::kWritten;
  ThreadedPrefix prefix;
  prefix.resumeAt = lines_.offsetOfNextLine();
  ThreadedLines threaded;
  threaded.objectCount = objectCount;
  threaded.lineCount = sectionLines;
  threaded.names = &names;
  threaded.workers = workerCount(source_.size() > prefix.resumeAt ? source_.size() - prefix.resumeAt : 0,
                                 split_.workers);
  if (split_.chunkBytes != 0) threaded.chunkBytes = split_.chunkBytes;
  if (threaded.workers >= 2) {
    parseLinesOnThreads(source_, threaded, prefix, slots, sinkThrough(out_));
    if (prefix.writeFailed) return Outcome::kWriteFailed;
  }
  lines_.restartAt(prefix.resumeAt);
  if (prefix.taken > 0) {
    // The sequential reader goes on from the last line taken, as if it had
    // read it: a dump that runs out makes it read that line's numbers again.
    readLine();
    line = prefix.taken;
  }
  return Outcome::kWritten;
}

// Converts the open source into the open output and publishes the output.
// Prints the failure message where there is one.
bool writeMotionFile(InputFile& source, ReplacementFile& output, const DumpSplit& split) {
  DumpConverter converter(source, output, split);
  switch (converter.run()) {
    case Outcome::kWritten:
      // A dump written while it was read (saved in place, the same file)
      // may have given a mix of old and new lines: that fails as a read
      // error does, PATH stays old and the dump is kept.
      if (!source.unchanged()) {
        printMessage(kReadFailure);
        return false;
      }
      if (output.commit()) return true;
      printMessage(kCannotWrite);
      return false;
    case Outcome::kWriteFailed:
      printMessage(kCannotWrite);
      return false;
    case Outcome::kTooShort:
      printMessage(kTooShortMessage);
      return false;
    case Outcome::kReadFailed:
      printMessage(kReadFailure);
      return false;
  }
  return false;
}

void printDeleteFailure(const NativeString& sourcePath) {
  printPathMessage(kDeleteFailure, sourcePath, "\n");
}

}  // namespace

bool writeMotion(const NativeString& path, const DumpSplit& split) {
  // Everything that may need memory is inside, the dump's name included.
  InputFile source;
  const auto conversion = [&] {
    const NativeString sourcePath = withSuffix(path, ".tmpw");
    ReplacementFile output;
    if (!source.open(sourcePath)) {
      printMessage(kSourceMissing);
      // With no dump at all the run also reports that it could not delete
      // it, as it always has. A dump that is there but cannot be read is
      // kept: it may be the only copy of an edit.
      if (!platform::nameIsTaken(sourcePath)) printDeleteFailure(sourcePath);
      return false;
    }
    // From here on every failure keeps the dump, so that the caller can run
    // again. (It also keeps it when the motion file is the dump itself, one
    // name linked to the other.)
    if (!output.open(path, ReplacementFile::Kind::kMotionFile, source.id())) {
      printMessage(kCannotWrite);
      return false;
    }
    if (!writeMotionFile(source, output, split)) return false;
    // The motion file is in place: the dump goes, provided it is still the
    // one that was read. A newer one saved under its name meanwhile stays.
    if (source.removeIfUnchanged(sourcePath) == platform::Removal::kFailed) {
      printDeleteFailure(sourcePath);
      return false;
    }
    return true;
  };
  // The uncommitted replacement is gone with `output`; the file at the path
  // stays as it was.
  return convertWithinMemory(conversion, [] {});
}

}  // namespace tolvak
