// The frame sections parsed on several threads give, byte for byte, what
// the whole-line model gives, however the dump is cut into chunks: values
// that do not parse take their slot's value across chunk boundaries, and the
// sequential reader takes over where the threads stop (a 0x1A byte, a line
// longer than a chunk, the end of the input in the middle of a frame).

#include "convert/to_motion/threaded_lines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "convert/to_motion/write_motion.h"
#include "dump_model.h"
#include "format/number_format.h"
#include "temp_dir.h"

namespace tolvak {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// `text` after a TAB. (Built by appending: GCC 12 takes "\t" + a string for
// overlapping copies.)
std::string tab(const std::string& text) {
  std::string line(1, '\t');
  line += text;
  return line;
}

// A dump of `objects` objects and `frames` frames whose values vary, with
// some lines replaced by ones that parse partly or not at all.
std::string dumpWith(int objects, int frames, unsigned seed, int oddLines) {
  std::mt19937 random(seed);
  const std::string odd[] = {"", "\t", "x", "\t1", "\t-2.5e", "\t+IN", "\t+INF\t-NAN", "\t1\t2\t3\t4\t5\t6\t7",
                             "\t1\r\t2", tab(std::string(600, '5') + ".25"), "\t\x1A" "9"};
  std::vector<std::string> text = {"TAGS", "", "", "label", "\t1.5", "\tfails", "\t-3", "label",
                                   tab(std::to_string(frames)), "label", tab(std::to_string(objects)), "label"};
  for (int j = 0; j < objects; ++j) text.push_back(tab("object" + std::to_string(j)));
  text.push_back("");
  for (int f = 0; f < frames; ++f) {
    text.push_back("");
    text.push_back(std::to_string(f) + ".125");
    for (int j = 0; j < objects; ++j) {
      std::string line;
      for (int k = 0; k < 12; ++k) {
        line += tab(std::to_string(static_cast<int>(random() % 2000) - 1000) + "." +
                    std::to_string(random() % 100000000));
      }
      text.push_back(line);
    }
  }
  // Odd lines go after the header, where the threads work.
  const std::size_t headerLines = 13 + static_cast<std::size_t>(objects > 0 ? objects : 0);
  for (int i = 0; i < oddLines && text.size() > headerLines; ++i) {
    text[headerLines + random() % (text.size() - headerLines)] = odd[random() % std::size(odd)];
  }
  std::string dump;
  for (const std::string& line : text) dump += line + (random() % 4 == 0 ? "\r\n" : "\n");
  return dump;
}

// A dump as the writer prints it (12-column values, CR LF), where
// `changedLines` lines of the frame sections have one byte changed, added
// or dropped, so that they leave the writer's form in every way a byte can.
std::string writtenDumpWith(int objects, int frames, unsigned seed, int changedLines) {
  std::mt19937 random(seed);
  std::vector<std::string> text = {"TAGS", "", "", "label", "\t1.5", "\t2", "\t-3", "label",
                                   tab(std::to_string(frames)), "label", tab(std::to_string(objects)), "label"};
  for (int j = 0; j < objects; ++j) text.push_back(tab("object" + std::to_string(j)));
  text.push_back("");
  char columns[kMaxNumberText];
  for (int f = 0; f < frames; ++f) {
    text.push_back("");
    text.push_back(std::string(columns, formatThreeDecimal(static_cast<float>(f) / 8, columns)));
    for (int j = 0; j < objects; ++j) {
      std::string line;
      for (int k = 0; k < 12; ++k) {
        const float value = static_cast<float>(static_cast<int>(random() % 400000) - 200000) / 256.0f;
        line += tab(std::string(columns, formatEightDecimal(value, columns)));
      }
      text.push_back(line);
    }
  }
  const std::string bytes = "0123456789 -+.\teE\rx";
  const std::size_t headerLines = 13 + static_cast<std::size_t>(objects);
  for (int i = 0; i < changedLines; ++i) {
    std::string& line = text[headerLines + random() % (text.size() - headerLines)];
    const std::size_t at = random() % (line.size() + 1);
    switch (random() % 3) {
      case 0:
        if (at < line.size()) line[at] = bytes[random() % bytes.size()];
        break;
      case 1:
        line.insert(at, 1, bytes[random() % bytes.size()]);
        break;
      default:
        if (at < line.size()) line.erase(at, 1);
        break;
    }
  }
  std::string dump;
  for (const std::string& line : text) dump += line + "\r\n";
  return dump;
}

void expectLikeModel(const TempDir& dir, const std::string& dump, const DumpSplit& split,
                     const std::string& what) {
  const model::Conversion expected = model::writeMotion(dump, std::int64_t{1} << 28);
  const std::filesystem::path motion = dir.path() / "m.jqm";
  writeFile(dir.path() / "m.jqm.tmpw", dump);
  std::filesystem::remove(motion);
  ASSERT_EQ(writeMotion(motion.native(), split), !expected.refused) << what;
  if (expected.refused) return;
  const std::string written = readFile(motion);
  ASSERT_EQ(written.size(), expected.motion.size()) << what;
  ASSERT_TRUE(written == expected.motion) << what;
}

TEST(ThreadedLines, ThreadedSectionsLikeTheModel) {
  struct Shape {
    int objects, frames, oddLines;
  } shapes[] = {{3, 40, 0}, {3, 40, 12}, {0, 60, 8}, {1, 50, 30}, {7, 12, 20}, {-2, 30, 5}, {2, 0, 0}};
  const DumpSplit splits[] = {{2, 64}, {3, 200}, {2, 1000}, {4, 5000}, {2, 1 << 20}};
  TempDir dir;
  unsigned seed = 1;
  for (const Shape& shape : shapes) {
    for (const DumpSplit& split : splits) {
      const std::string dump = dumpWith(shape.objects, shape.frames, ++seed, shape.oddLines);
      const std::string what = "N=" + std::to_string(shape.objects) + " F=" + std::to_string(shape.frames) +
                               " odd=" + std::to_string(shape.oddLines) + " workers=" +
                               std::to_string(split.workers) + " chunk=" + std::to_string(split.chunkBytes);
      expectLikeModel(dir, dump, split, what);
      if (HasFatalFailure()) return;
    }
  }
}

// Lines in the writer's form take a short way through the threads; lines
// a byte away from it must come out as the model reads them.
TEST(ThreadedLines, WrittenLinesAndLinesNearThemLikeTheModel) {
  const DumpSplit splits[] = {{2, 200}, {3, 1000}, {2, 1 << 20}};
  TempDir dir;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    const std::string dump = writtenDumpWith(4, 60, seed, seed % 4 == 0 ? 0 : 40);
    for (const DumpSplit& split : splits) {
      expectLikeModel(dir, dump, split,
                      "seed=" + std::to_string(seed) + " workers=" + std::to_string(split.workers) +
                          " chunk=" + std::to_string(split.chunkBytes));
      if (HasFatalFailure()) return;
    }
    // Cut short at a line end, the last line the threads took is read
    // again for what the dump lacks.
    const std::size_t cut = dump.find('\n', dump.size() / 2 + seed * 997 % (dump.size() / 2)) + 1;
    expectLikeModel(dir, dump.substr(0, cut), {2, 200}, "seed=" + std::to_string(seed) + " cut at " + std::to_string(cut));
    if (HasFatalFailure()) return;
  }
}

// The input ending anywhere in the sections: in a frame, in a line, after
// CRs; the threads stop and the sequential reader finishes as it would.
TEST(ThreadedLines, DumpsEndingAnywhereInTheSections) {
  const std::string dump = dumpWith(2, 12, 77, 6);
  TempDir dir;
  const std::size_t sectionsStart = dump.find("0.125");
  for (std::size_t cut = sectionsStart - 3; cut <= dump.size(); ++cut) {
    // Every line end, where the last line read is read again for what the
    // dump lacks, and places inside lines.
    if (dump[cut - 1] != '\n' && cut % 7 != 0) continue;
    expectLikeModel(dir, dump.substr(0, cut), {2, 150}, "cut at " + std::to_string(cut));
    expectLikeModel(dir, dump.substr(0, cut) + "\r", {3, 90}, "cut at " + std::to_string(cut) + ", CR");
    if (HasFatalFailure()) return;
  }
}

// The input ending (a 0x1A byte, or the end of the file) before the frame
// sections or right at their start: what is read again for every later
// line is the last line before that end, wherever the reader stood.
TEST(ThreadedLines, InputEndingBeforeTheSections) {
  const std::string dump = dumpWith(3, 20, 5, 0);
  const std::size_t sectionsStart = dump.find("0.125");
  const std::size_t namesStart = dump.find("\tobject0");
  TempDir dir;
  for (std::size_t at = namesStart; at <= sectionsStart + 3; ++at) {
    for (const DumpSplit& split : {DumpSplit{1, 0}, DumpSplit{2, 64}}) {
      for (const char* end : {"\x1A", "x\x1A", "\tx"}) {
        std::string ended = dump.substr(0, at) + end;
        if (end[0] == '\x1A' || end[1] == '\x1A') ended += dump.substr(at);
        expectLikeModel(dir, ended, split, "ends at " + std::to_string(at) + " after " + testing::PrintToString(end));
      }
      expectLikeModel(dir, dump.substr(0, at), split, "cut at " + std::to_string(at));
      if (HasFatalFailure()) return;
    }
  }
}

// More objects than the names kept in memory: the workers read the later
// name copies back from the new file, each on its own.
TEST(ThreadedLines, ManyNamesOnThreads) {
  const int objects = 40000;
  const std::string dump = dumpWith(objects, 3, 11, 200);
  TempDir dir;
  for (const DumpSplit& split : {DumpSplit{2, 4096}, DumpSplit{3, 1 << 20}}) {
    expectLikeModel(dir, dump, split, "40000 names, chunks of " + std::to_string(split.chunkBytes));
  }
}

}  // namespace
}  // namespace tolvak
