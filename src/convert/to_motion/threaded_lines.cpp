#include "convert/to_motion/threaded_lines.h"

#include <cstring>
#include <memory>
#include <vector>

#include "convert/files/line_reader.h"
#include "convert/pipeline/ordered_work.h"
#include "format/dump_rules.h"

namespace tolvak {
namespace {

// Most bytes of the motion file one chunk may give: 6,553 pose lines. With
// 512 KiB of text a chunk and up to 8 workers, the ring of 10 chunks then
// stays at 10 MiB whatever the lines hold (4 MiB with 2 workers).
constexpr std::size_t kChunkOutput = std::size_t{512} << 10;

// One chunk of lines: its text as read, and the records made of it.
struct Chunk {
  std::unique_ptr<char[]> text;
  std::unique_ptr<char[]> bytes;
  std::int64_t firstLine = 0;
  std::int64_t lines = 0;
  std::size_t textSize = 0;
  std::size_t byteSize = 0;
  std::uint64_t lastLine = 0;  // where the last line starts
  RecordBuilder records;
  bool namesFailed = false;    // a name could not be read back
};

// Cut: the reading thread reads the next chunk of whole lines. Produce: a
// worker parses them into records. Emit: the records get the slot values
// they carry over from the chunks before, and are written.
class ParseLines final : public OrderedSteps {
 public:
  ParseLines(InputFile& source, const ThreadedLines& lines, ThreadedPrefix& prefix,
             Slots& slots, OutputSink out)
      : source_(source), lines_(lines), prefix_(prefix), slots_(slots), out_(out),
        readOffset_(prefix.resumeAt), linesCut_(prefix.taken) {}

  void makeRoom(unsigned workers, std::size_t slots) override {
    chunks_.clear();
    names_.clear();
    std::vector<Chunk>(slots).swap(chunks_);
    for (Chunk& chunk : chunks_) {
      chunk.text.reset(new char[lines_.chunkBytes]);
      chunk.bytes.reset(new char[kChunkOutput]);
    }
    names_.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) names_.emplace_back(*lines_.names);
  }

  bool cut(std::size_t slot) noexcept override;
  void produce(std::size_t slot, unsigned worker) noexcept override;
  bool emit(std::size_t slot) noexcept override;

 private:
  InputFile& source_;
  const ThreadedLines& lines_;
  // The emitting worker's while the work runs.
  ThreadedPrefix& prefix_;
  Slots& slots_;
  const OutputSink out_;
  std::vector<Chunk> chunks_;
  std::vector<NameCopies> names_;  // by worker

  // The cutting thread's.
  std::uint64_t readOffset_;
  std::int64_t linesCut_;
  bool inputStops_ = false;
};

bool ParseLines::cut(std::size_t slot) noexcept {
  if (inputStops_ || linesCut_ == lines_.lineCount) return false;
  Chunk& chunk = chunks_[slot];
  char* const text = chunk.text.get();
  const std::int64_t got = source_.readAt(readOffset_, text, lines_.chunkBytes);
  if (got <= 0) return false;  // the end, or an error the sequential reader meets again
  std::size_t size = static_cast<std::size_t>(got);
  if (const void* stop = std::memchr(text, kEndOfInput, size)) {
    size = static_cast<std::size_t>(static_cast<const char*>(stop) - text);
    inputStops_ = true;
  }
  // Whole lines only, as many as the sections still have, and no more than
  // one chunk's bytes.
  const char* p = text;
  const char* const end = text + size;
  const char* lastLine = p;
  std::int64_t lines = 0;
  std::size_t bytes = 0;
  for (LinePlace place(lines_.objectCount, linesCut_); linesCut_ + lines < lines_.lineCount; place.next()) {
    const void* lineFeed = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (lineFeed == nullptr || bytes + place.recordBytes() > kChunkOutput) break;
    bytes += place.recordBytes();
    ++lines;
    lastLine = p;
    p = static_cast<const char*>(lineFeed) + 1;
  }
  if (lines == 0) {
    inputStops_ = true;  // a line longer than a chunk, or the input's last line
    return false;
  }
  chunk.firstLine = linesCut_;
  chunk.lines = lines;
  chunk.textSize = static_cast<std::size_t>(p - text);
  chunk.lastLine = readOffset_ + static_cast<std::uint64_t>(lastLine - text);
  linesCut_ += lines;
  readOffset_ += chunk.textSize;
  return true;
}

// Every line of the chunk through the reading rules, and the records they
// give. Pose lines as the writer prints them take the short way.
void ParseLines::produce(std::size_t slot, unsigned worker) noexcept {
  Chunk& chunk = chunks_[slot];
  chunk.records = RecordBuilder();
  chunk.namesFailed = false;
  char* p = chunk.text.get();
  char* const textEnd = p + chunk.textSize;
  char* out = chunk.bytes.get();
  DumpLineScan scan;
  float values[ObjectPose::kValueCount];
  LinePlace place(lines_.objectCount, chunk.firstLine);
  for (std::int64_t t = 0; t < chunk.lines; ++t, place.next()) {
    int parsed = ObjectPose::kValueCount;
    const char* const written = place.role() == LineRole::kPose ? scanWrittenPoseLine(p, textEnd, values) : nullptr;
    if (written != nullptr) {
      p = chunk.text.get() + (written - chunk.text.get());  // the same place, in the chunk's own text
    } else {
      char* const lineFeed = static_cast<char*>(std::memchr(p, '\n', static_cast<std::size_t>(textEnd - p)));
      char* const lineEnd = dropCarriageReturns(p, lineFeed);
      scan.begin();
      if (lineEnd != p) scan.take(p, lineEnd, true);
      scan.end();
      p = lineFeed + 1;
      parsed = scannedValues(scan, values);
    }
    out = recordOfLine(chunk.records, place, values, parsed, names_[worker], out);
    if (out == nullptr) {
      chunk.namesFailed = true;
      return;
    }
  }
  chunk.byteSize = static_cast<std::size_t>(out - chunk.bytes.get());
}

bool ParseLines::emit(std::size_t slot) noexcept {
  Chunk& chunk = chunks_[slot];
  if (!chunk.namesFailed) {
    chunk.records.settle(lines_.objectCount, chunk.firstLine, chunk.bytes.get(), slots_);
    if (out_(chunk.bytes.get(), chunk.byteSize)) {
      prefix_.taken = chunk.firstLine + chunk.lines;
      prefix_.resumeAt = chunk.lastLine;
      return true;
    }
  }
  prefix_.writeFailed = true;
  return false;
}

}  // namespace

void parseLinesOnThreads(InputFile& source, const ThreadedLines& lines, ThreadedPrefix& prefix,
                         Slots& slots, OutputSink out) {
  if (lines.lineCount <= prefix.taken) return;
  ParseLines steps(source, lines, prefix, slots, out);
  runOrderedWork(steps, lines.workers);
}

}  // namespace tolvak
