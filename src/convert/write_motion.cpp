#include "convert/write_motion.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "convert/dump_frames.h"
#include "convert/files.h"
#include "convert/line_reader.h"
#include "convert/output_buffer.h"
#include "convert/worker_count.h"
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
constexpr std::string_view kNoMemory = "\nERROR: Not enough memory\n";

enum class Outcome { kWritten, kWriteFailed, kTooShort, kReadFailed };

// The name copies of every frame. They equal the name table, which is
// already in the new file by the time the frames are written: the first
// names are kept in memory as they are written, and any beyond those are
// read back from the file a block at a time, so memory stays the same
// however many names there are.
class NameCopies {
 public:
  static constexpr std::int32_t kKeptNames = 32768;  // 1 MiB
  static constexpr std::int32_t kBlockNames = 2048;  // 64 KiB

  NameCopies(ReplacementFile& file, std::int32_t objectCount)
      : file_(file),
        objectCount_(objectCount),
        keptCount_(objectCount < kKeptNames ? objectCount : kKeptNames) {
    if (keptCount_ > 0) kept_.reset(new unsigned char[std::size_t{ObjectName::kSize} * keptCount_]);
  }

  // Name j (written to the name table just now), in order from 0.
  void keep(std::int32_t j, const unsigned char name[32]) {
    if (j < keptCount_) std::memcpy(kept_.get() + std::size_t{ObjectName::kSize} * j, name, ObjectName::kSize);
  }

  // Name j, once the whole name table is in the file; null when it cannot
  // be read back.
  const unsigned char* at(std::int32_t j) {
    if (j < keptCount_) return kept_.get() + std::size_t{ObjectName::kSize} * j;
    if (j < blockFirst_ || j >= blockFirst_ + blockCount_) {
      if (!block_) block_.reset(new unsigned char[std::size_t{ObjectName::kSize} * kBlockNames]);
      blockFirst_ = j;
      blockCount_ = objectCount_ - j < kBlockNames ? objectCount_ - j : kBlockNames;
      if (!file_.readBack(static_cast<std::uint64_t>(nameOffset(j)), block_.get(),
                          std::size_t{ObjectName::kSize} * static_cast<std::size_t>(blockCount_))) {
        blockCount_ = 0;
        return nullptr;
      }
    }
    return block_.get() + std::size_t{ObjectName::kSize} * static_cast<std::size_t>(j - blockFirst_);
  }

  // Whether any name has to be read back from the file.
  bool readsBack() const { return keptCount_ < objectCount_; }

  // All names, when none has to be read back.
  const unsigned char* all() const { return readsBack() ? nullptr : kept_.get(); }

 private:
  ReplacementFile& file_;
  std::int32_t objectCount_;
  std::int32_t keptCount_;
  std::unique_ptr<unsigned char[]> kept_;
  std::unique_ptr<unsigned char[]> block_;
  std::int32_t blockFirst_ = 0;
  std::int32_t blockCount_ = 0;
};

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
    unsigned char bytes[4];
    encodeFloat32(value, bytes);
    out_.append(bytes, 4);
  }
  void writeInt(std::int32_t value) {
    unsigned char bytes[4];
    encodeInt32(value, bytes);
    out_.append(bytes, 4);
  }

  // A dump that announces a motion file of 2 GiB or more must really hold
  // it: otherwise gigabytes of repeated values would be written.
  bool refused() const { return large_ && ended_; }

  // The frame sections from the current line on, as far as they can be
  // parsed on several threads; returns the section lines taken.
  std::int64_t parseSectionsInParallel(std::int64_t sectionLines, std::int32_t objectCount,
                                       const unsigned char* names, float& frameSlot,
                                       float* poseSlots);

  static bool writeThrough(void* context, const char* bytes, std::size_t size) {
    return static_cast<OutputBuffer<ReplacementFile>*>(context)->writeThrough(bytes, size);
  }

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
  float frameSlot = 0.0f;  // shared by the total move values and frame values
  for (int t = 0; t < MotionHeader::kTotalMoveCount; ++t) {
    readLine();
    parseFloatInto(frameSlot);
    writeFloat(frameSlot);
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
  NameCopies names(file_, objectCount);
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

  // The frame sections, line by line: with N objects (a negative count
  // taken as zero) each frame is an empty line, the frame value line and N
  // pose lines, so a line's place tells what it holds.
  float poseSlots[ObjectPose::kValueCount] = {};
  const std::int64_t linesPerFrame = std::int64_t{objectCount > 0 ? objectCount : 0} + 2;
  const std::int64_t sectionLines = frameCount > 0 ? frameCount * linesPerFrame : 0;
  std::int64_t line = 0;
  if (names.all() != nullptr || objectCount <= 0) {
    line = parseSectionsInParallel(sectionLines, objectCount > 0 ? objectCount : 0, names.all(),
                                   frameSlot, poseSlots);
    if (line < 0) return Outcome::kWriteFailed;
  }
  for (; line < sectionLines; ++line) {
    readLine();
    if (refused()) return Outcome::kTooShort;
    const std::int64_t place = line % linesPerFrame;
    if (place == 1) {
      parseFloatInto(frameSlot);
      writeFloat(frameSlot);
    } else if (place >= 2) {
      const int parsed = line_.floatCount();
      for (int k = 0; k < parsed; ++k) poseSlots[k] = line_.floatAt(k);
      const unsigned char* name = names.at(static_cast<std::int32_t>(place - 2));
      if (name == nullptr) return Outcome::kWriteFailed;
      char* record = out_.reserve(ObjectPose::kSize);
      std::memcpy(record + ObjectPose::kNameCopyOffset, name, ObjectName::kSize);
      for (int k = 0; k < ObjectPose::kValueCount; ++k) {
        encodeFloat32(poseSlots[k], reinterpret_cast<unsigned char*>(record) +
                                        ObjectPose::kValuesOffset + 4 * k);
      }
      out_.advance(record + ObjectPose::kSize);
    }
    if (place == linesPerFrame - 1 && out_.failed()) return Outcome::kWriteFailed;
  }
  if (!out_.flush()) return Outcome::kWriteFailed;
  if (lines_.ioError()) return Outcome::kReadFailed;
  return Outcome::kWritten;
}

std::int64_t DumpConverter::parseSectionsInParallel(std::int64_t sectionLines,
                                                    std::int32_t objectCount,
                                                    const unsigned char* names,
                                                    float& frameSlot, float* poseSlots) {
  SectionProgress progress;
  if (sectionLines == 0 || ended_) return 0;
  progress.offset = lines_.offsetOfNextLine();
  FrameSections sections;
  sections.objectCount = objectCount;
  sections.lineCount = sectionLines;
  sections.names = names;
  sections.workers = workerCount(source_.size() > progress.offset ? source_.size() - progress.offset : 0);
  if (split_.workers != 0) sections.workers = split_.workers;
  if (split_.runBytes != 0) sections.runBytes = split_.runBytes;
  if (sections.workers < 2) {
    lines_.restartAt(progress.offset);
    return 0;
  }
  progress.frameSlot = frameSlot;
  std::copy(poseSlots, poseSlots + ObjectPose::kValueCount, progress.poseSlots);
  parseFrameSections(source_, sections, progress, writeThrough, &out_);
  if (progress.writeFailed) return -1;
  frameSlot = progress.frameSlot;
  std::copy(progress.poseSlots, progress.poseSlots + ObjectPose::kValueCount, poseSlots);
  if (progress.lines > 0) line_ = progress.last;
  lines_.restartAt(progress.offset);
  return progress.lines;
}

// Converts the open source into the open output and publishes the output.
// Prints the failure message where there is one.
bool convert(InputFile& source, ReplacementFile& output, const DumpSplit& split) {
  DumpConverter converter(source, output, split);
  switch (converter.run()) {
    case Outcome::kWritten:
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
  try {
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
    if (!convert(source, output, split)) return false;
    // The motion file is in place: the dump goes, provided it is still the
    // one that was read. A newer one saved under its name meanwhile stays.
    if (source.removeIfUnchanged(sourcePath) == platform::Removal::kFailed) {
      printDeleteFailure(sourcePath);
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    // The uncommitted replacement is gone with `output`; the file at the
    // path stays as it was.
    printMessage(kNoMemory);
    return false;
  }
}

}  // namespace tolvak
