/*
 * Tests the "-r" conversion by writing bytes as motion.jqm in a temporary directory, running
 * readMotion on it and reading back motion.jqm.tmp. Some tests compare the dump with hand-written
 * text. The rest compare it with test::modelDump, which is given its own number formatter
 * (modelNumber) built on std::to_chars. The cases cover whole files, every cut of one file, bytes
 * overwritten at header, name and pose offsets, tiny and empty files, and a dump that already
 * exists.
 */
#include "convert/to_text/read_motion.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "dump_text.h"
#include "motion_bytes.h"
#include "read_motion_model.h"
#include "temp_dir.h"

namespace tolvak {
namespace {

using test::twelve;

using test::f32;
using test::i32;
using test::le32;
using test::name32;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Runs the conversion on `bytes` in `dir` and returns the dump ("<none>"
// when there is none).
struct Converted {
  // readMotion's return value, kept apart from the dump so a test can check both.
  bool ok;
  std::string dump;
};

// Each call overwrites motion.jqm in the same directory, so one TempDir can serve many conversions
// in a loop.
Converted convert(const TempDir& dir, const std::string& bytes) {
  const std::filesystem::path motion = dir.path() / "motion.jqm";
  writeFile(motion, bytes);
  const bool ok = readMotion(motion.native());
  const bool exists = std::filesystem::exists(dir.path() / "motion.jqm.tmp");
  return {ok, exists ? readFile(dir.path() / "motion.jqm.tmp") : "<none>"};
}

// Every text gets "\r\n", the last one too, so a trailing "" gives a line that holds only its line
// end.
std::string lines(std::initializer_list<std::string> texts) {
  std::string dump;
  for (const std::string& text : texts) dump += text + "\r\n";
  return dump;
}

// The eight-decimal form of zero, padded on the left to twelve characters.
const std::string kZeros = "  0.00000000";

// Each value is preceded by a TAB. No line end is added here; lines() supplies it.
std::string poseLine(std::initializer_list<const char*> values) {
  std::string line;
  for (const char* v : values) line += std::string("\t") + v;
  return line;
}

// Pose values show the formatting rules: 1000.125 is 13 characters and gets no padding,
// 0.001953125 gives " 0.00195312", -0.0f keeps its sign, and the frame value 1.0 is written with
// three decimals as "1.000".
TEST(ReadMotion, WorkedExample) {
  test::MotionContent m;
  m.tag = "ABCDEFGH";
  m.totalMove[0] = 1.5f;
  m.totalMove[1] = -2.25f;
  m.totalMove[2] = 0.0f;
  m.names = {"hips", "chest"};
  m.frameValues = {1.0f};
  m.poses = {{{0.5f, -0.25f, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1},
              {1000.125f, -1234.5f, 0.001953125f, -0.0f, 12.0625f, 3, -7.75f, 100, -0.5f, 0.1f, 2, -1}}};
  TempDir dir;
  const Converted result = convert(dir, test::motionFileBytes(m));
  ASSERT_TRUE(result.ok);
  const std::string expected = lines({
      "ABCDEFGH", "", "", "\"Total Move\":", "\t  1.50000000", "\t -2.25000000", "\t  0.00000000",
      "Frames count:", "\t1", "Objects count:", "\t2", "Objects list:", "\thips", "\tchest", "", "",
      "1.000",
      poseLine({"  0.50000000", " -0.25000000", "  1.00000000", kZeros.c_str(), kZeros.c_str(),
                kZeros.c_str(), kZeros.c_str(), "  1.00000000", kZeros.c_str(), kZeros.c_str(),
                kZeros.c_str(), "  1.00000000"}),
      poseLine({"1000.12500000", "-1234.50000000", "  0.00195312", " -0.00000000", " 12.06250000",
                "  3.00000000", " -7.75000000", "100.00000000", " -0.50000000", "  0.10000000",
                "  2.00000000", " -1.00000000"}),
  });
  EXPECT_EQ(result.dump, expected);
  EXPECT_EQ(result.dump.size(), 473u);
}

// 28 header bytes, one 32-byte name, and one frame of 4 + 80 bytes. The counts at offsets 20
// (frames) and 24 (objects) are set to 1. An all-NUL name gives a line holding only a TAB.
TEST(ReadMotion, AllZeroFileWithOneObjectAndOneFrame) {
  std::string bytes(28 + 32 + 84, '\0');
  bytes.replace(20, 4, i32(1));
  bytes.replace(24, 4, i32(1));
  TempDir dir;
  const Converted result = convert(dir, bytes);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.dump, lines({"", "", "", "\"Total Move\":", "\t" + kZeros, "\t" + kZeros,
                                "\t" + kZeros, "Frames count:", "\t1", "Objects count:", "\t1",
                                "Objects list:", "\t", "", "", "0.000", twelve(kZeros)}));
  EXPECT_EQ(result.dump.size(), 292u);
}

// The twelve header lines up to "Objects list:", with the same total move text on all three of its
// lines.
std::string headerLines(const std::string& tag, const std::string& frames, const std::string& objects,
                        const std::string& move = "  0.00000000") {
  return lines({tag, "", "", "\"Total Move\":", "\t" + move, "\t" + move, "\t" + move, "Frames count:",
                "\t" + frames, "Objects count:", "\t" + objects, "Objects list:"});
}

// ---------------------------------------------------------------------------
// The converter must give the model's bytes (read_motion_model.h) for every
// input, however short or odd. The model writes numbers through
// std::to_chars, independently of the library's formatters.

std::string modelNumber(std::uint32_t bits, int places) {
  // The bits are reinterpreted rather than converted, so NaN payloads and signs reach the checks
  // below unchanged.
  const float value = std::bit_cast<float>(bits);
  std::string text;
  if (std::isnan(value)) {
    text = std::signbit(value) ? "-NAN" : "+NAN";
  } else if (std::isinf(value)) {
    text = value < 0 ? "-INF" : "+INF";
  } else {
    // 400 characters hold the widest finite float in fixed form with eight decimals: about 39
    // integer digits, plus the sign, point and decimals.
    char buffer[400];
    text.assign(buffer, std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                      std::chars_format::fixed, places)
                            .ptr);
  }
  // The padding also applies to the ±NAN and ±INF texts. For example, 1.5 becomes "1.50000000" (10
  // characters) and then gets two leading spaces.
  if (places == 8 && text.size() < 12) text.insert(0, 12 - text.size(), ' ');
  return text;
}

std::string modelDump(const std::string& data) { return test::modelDump(data, modelNumber); }

// A file whose every 4-byte value is distinct, so a value read from the
// wrong place, or a cut value with the wrong bytes kept, shows.
std::string distinctValuesFile(int objects, int frames) {
  return test::randomMotion(objects, frames, 0, test::MotionValues::kDistinct, -1, "TAG\rx");
}

TEST(ReadMotion, ModelAgreesWithHandWrittenShortFiles) {
  // The model is itself checked on two short files worked out by hand.
  // Cut inside the second total move value: it keeps the first's high bytes.
  std::string bytes = "AB" + std::string(6, 'x') + f32(1.5f) + f32(-2.0f).substr(0, 2);
  // The 8-byte tag is "AB" plus six 'x'. Both counts are absent, so they read as 0.
  std::string expected = lines({"ABxxxxxx", "", "", "\"Total Move\":", "\t  1.50000000",
                                "\t  1.50000000", "\t  1.50000000", "Frames count:", "\t0",
                                "Objects count:", "\t0", "Objects list:", ""});
  EXPECT_EQ(modelDump(bytes), expected);
  bytes += f32(-2.0f).substr(2);  // now complete: the third repeats the second
  expected = lines({"ABxxxxxx", "", "", "\"Total Move\":", "\t  1.50000000", "\t -2.00000000",
                    "\t -2.00000000", "Frames count:", "\t0", "Objects count:", "\t0",
                    "Objects list:", ""});
  EXPECT_EQ(modelDump(bytes), expected);
}

TEST(ReadMotion, EveryCutOfAFileMatchesThePositionedReads) {
  const std::string whole = distinctValuesFile(2, 3);
  // 28 header + 2 × 32 names + 3 frames × (4 + 2 × 80) = 584.
  ASSERT_EQ(whole.size(), 584u);
  TempDir dir;
  // Lengths run up to 8 bytes past the whole file. The extra bytes are 0x7F, so bytes beyond the
  // counts must not change the dump either.
  for (std::size_t length = 0; length <= whole.size() + 8; ++length) {
    std::string bytes = whole.substr(0, length);
    if (length > whole.size()) bytes += std::string(length - whole.size(), '\x7F');
    const Converted result = convert(dir, bytes);
    ASSERT_TRUE(result.ok) << length;
    ASSERT_EQ(result.dump, modelDump(bytes)) << "file cut to " << length << " bytes";
  }
}

TEST(ReadMotion, OddFilesMatchThePositionedReads) {
  const std::string base = distinctValuesFile(3, 2);
  // Each case overwrites `bytes` at `offset` in place. With three objects, the names sit at
  // 28..123, the first frame value at 124, and the first pose at 128, whose 32-byte name copy
  // comes before its values at 160.
  struct Case {
    const char* what;
    std::size_t offset;
    std::string bytes;
  } cases[] = {
      {"tag with a NUL after AB", 0, std::string("AB\0cdefg", 8)},
      {"tag with a newline as fourth byte", 0, "ABC\nEFGH"},
      {"tag beginning with NUL", 0, std::string("\0BCDEFGH", 8)},
      {"tag beginning with a newline", 0, "\nBCDEFGH"},
      {"tag with CR bytes", 0, "\r\rCDEFGH"},
      {"name of 32 bytes without NUL", 28, std::string(32, 'N')},
      {"name beginning with a newline", 28 + 32, "\nrest of the name"},
      {"name with NUL inside", 28, std::string("Hip\0junk", 8)},
      {"name with CR and 0x1A", 28 + 64, "a\rb\x1A" "c"},
      {"negative frame count", 20, i32(-1)},
      {"negative object count", 24, i32(-1)},
      {"most negative object count", 24, i32(-2147483647 - 1)},
      {"both negative", 20, i32(-5) + i32(-5)},
      {"infinite and NaN values", 28 + 96 + 4 + 32, le32(0x7F800000u) + le32(0xFF800000u) +
                                                       le32(0xFFC00001u) + le32(0x00000001u) +
                                                       le32(0x80000001u)},
      {"name copies differ from the table", 28 + 96 + 4, std::string(32, 'Z')},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string bytes = base;
    // The replacement keeps the file size, because it replaces exactly c.bytes.size() bytes.
    bytes.replace(c.offset, c.bytes.size(), c.bytes);
    const Converted result = convert(dir, bytes);
    ASSERT_TRUE(result.ok) << c.what;
    EXPECT_EQ(result.dump, modelDump(bytes)) << c.what;
  }
}

TEST(ReadMotion, ShapesOfSmallFiles) {
  TempDir dir;
  // N = 0, F = 0: thirteen lines, the last one empty.
  std::string bytes = "ABC" + std::string(25, '\0');
  EXPECT_EQ(convert(dir, bytes).dump, headerLines("ABC", "0", "0") + "\r\n");
  // N = 0, F = 2: frame values from offsets 28 and 32.
  bytes.replace(20, 4, i32(2));
  bytes += f32(0.0625f) + f32(0.1875f);
  EXPECT_EQ(convert(dir, bytes).dump, headerLines("ABC", "2", "0") + lines({"", "", "0.062", "", "0.188"}));
  // N = 2, F = 0: fifteen lines, the last one empty.
  bytes = "ABC" + std::string(17, '\0') + i32(0) + i32(2) + name32("hips") + name32("chest");
  EXPECT_EQ(convert(dir, bytes).dump, headerLines("ABC", "0", "2") + lines({"\thips", "\tchest", ""}));
  // A negative object count with frames: no names, every frame value zero.
  bytes = "ABC" + std::string(17, '\0') + i32(2) + i32(-1) + std::string(100, '\x11');
  EXPECT_EQ(convert(dir, bytes).dump,
            headerLines("ABC", "2", "-1") + lines({"", "", "0.000", "", "0.000"}));
}

TEST(ReadMotion, EmptyFileGivesHeaderWithZeroCounts) {
  TempDir dir;
  // No bytes at all still gives the full header, with an empty tag and zero counts.
  EXPECT_EQ(convert(dir, "").dump, headerLines("", "0", "0") + "\r\n");
}

TEST(ReadMotion, SecondRunReplacesTheDump) {
  TempDir dir;
  // The old 5000-byte dump is written first. Equality with the model shows that none of its
  // trailing bytes survive the new, shorter dump.
  writeFile(dir.path() / "motion.jqm.tmp", std::string(5000, 'x'));
  const std::string bytes = distinctValuesFile(1, 1);
  const Converted result = convert(dir, bytes);
  EXPECT_EQ(result.dump, modelDump(bytes));
}

}  // namespace
}  // namespace tolvak
