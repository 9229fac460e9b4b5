#include "format/dump_rules.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dump_text.h"
#include "dump_model.h"
#include "format/number_format.h"

namespace tolvak {
namespace {

using test::twelve;

// What the whole-line rules give for a line.
struct Expected {
  std::string tag;
  std::string name;
  bool hasCount = false;
  std::int32_t count = 0;
  std::vector<std::uint32_t> floats;  // bit patterns, left to right
};

Expected wholeLine(const std::string& line) {
  Expected e;
  e.tag = line.substr(0, 8);
  e.tag.resize(8, '\0');
  e.name = line.empty() ? std::string() : line.substr(1, 32);
  e.name.resize(32, '\0');
  e.hasCount = model::parseCount(line.data(), line.data() + line.size(), e.count);
  const char* p = line.data();
  for (int k = 0; k < 12; ++k) {
    float value = 0;
    p = model::parseFloat(p, line.data() + line.size(), value);
    if (p == nullptr) break;
    e.floats.push_back(std::bit_cast<std::uint32_t>(value));
  }
  return e;
}

// The line handed to a DumpLineScan in pieces cut at `cuts` (ascending),
// each piece a copy of its own, the last one marked as ending the line
// when `lastEndsLine` (a reader does not always know). Stops early, as the
// reader does, once the scan wants no more.
void scanInPieces(DumpLineScan& scan, const std::string& line, const std::vector<std::size_t>& cuts,
                  bool lastEndsLine = true) {
  scan.begin();
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size() && scan.wantsMore(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : line.size();
    if (to == at) continue;
    const std::string piece = line.substr(at, to - at);
    scan.take(piece.data(), piece.data() + piece.size(), to == line.size() && lastEndsLine);
    at = to;
  }
  scan.end();
}

void expectSame(const DumpLineScan& scan, const Expected& e, const std::string& line) {
  const std::string where = testing::PrintToString(line);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(scan.tag()), 8), e.tag) << where;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(scan.name()), 32), e.name) << where;
  ASSERT_EQ(scan.hasCount(), e.hasCount) << where;
  if (e.hasCount) {
    EXPECT_EQ(scan.count(), e.count) << where;
  }
  ASSERT_EQ(scan.floatCount(), static_cast<int>(e.floats.size())) << where;
  for (int k = 0; k < scan.floatCount(); ++k) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(scan.floatAt(k)), e.floats[static_cast<std::size_t>(k)]) << where;
  }
}

TEST(DumpLineScan, EveryCutGivesTheWholeLineResults) {
  const std::string lines[] = {
      "",
      "\t",
      "ABCDEFGH",
      "ABC",
      "\tabcdefghijklmnopqrstuvwxyz0123456789ABCD",
      "\t  1.50000000",
      "\t2",
      "\t+2.9",
      "1.000",
      twelve("  0.50000000"),
      twelve("-1234.50000000") + "\t7",
      "\t1\t2\t3\tx\t5",
      "\t1\t2\t+IN",
      "\t1\t2\t+INF",
      "\t1 2 3 4 5 6 7 8 9 10 11 12 13",
      "1.5e 2.5e+ 3e-x",
      "\t        +INF\t        -NAN\t  0.00195312",
      std::string("\t") + std::string(100, '9') + "\t" + std::string(100, '1'),
      std::string(3, '\0') + "\t1",
  };
  DumpLineScan scan;
  for (const std::string& line : lines) {
    const Expected e = wholeLine(line);
    scanInPieces(scan, line, {});
    expectSame(scan, e, line);
    scanInPieces(scan, line, {}, false);
    expectSame(scan, e, line);
    for (std::size_t cut = 0; cut <= line.size(); ++cut) {
      scanInPieces(scan, line, {cut});
      expectSame(scan, e, line);
    }
    std::vector<std::size_t> every;
    for (std::size_t cut = 1; cut < line.size(); ++cut) every.push_back(cut);
    scanInPieces(scan, line, every);
    expectSame(scan, e, line);
  }
}

TEST(DumpLineScan, RandomLinesCutAtRandom) {
  std::mt19937 random(5);
  const std::string alphabet = "0123456789012345678999..eE+-INFA\t\t\t  x";
  DumpLineScan scan;
  for (int i = 0; i < 50000; ++i) {
    std::string line(random() % 120, ' ');
    for (char& c : line) c = alphabet[random() % alphabet.size()];
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < line.size(); at += 1 + random() % 20) cuts.push_back(at);
    scanInPieces(scan, line, cuts, random() % 2 == 0);
    expectSame(scan, wholeLine(line), line);
    if (testing::Test::HasFailure()) return;
  }
}

// A pose line as the writer prints it, and the same line with one byte
// changed, added or dropped: the short way takes the first, and whatever it
// takes it reads as the whole-line rules do, 12 values, up to the CR LF.
TEST(WrittenPoseLine, TakenOnlyAsTheWholeLineRulesReadIt) {
  std::mt19937 random(12);
  const std::string bytes = "0123456789 -+.\teE\r\nx";
  int taken = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    bool fits = true;
    for (int k = 0; k < 12; ++k) {
      const float value = random() % 64 == 0 ? std::bit_cast<float>(static_cast<std::uint32_t>(random()))
                                            : static_cast<float>(static_cast<int>(random() % 400000) - 200000) / 256.0f;
      char columns[kMaxNumberText];
      const std::string printed(columns, formatEightDecimal(value, columns));
      fits = fits && printed.size() <= 13 && std::isfinite(value);
      text += "\t" + printed;
    }
    text += "\r\n";
    const std::size_t lineSize = text.size();
    text += "\tnext line";
    const int change = static_cast<int>(random() % 4);
    const std::size_t at = random() % lineSize;
    if (change == 1) text[at] = bytes[random() % bytes.size()];
    if (change == 2) text.insert(at, 1, bytes[random() % bytes.size()]);
    if (change == 3) text.erase(at, 1);

    float values[ObjectPose::kValueCount];
    const char* next = scanWrittenPoseLine(text.data(), text.data() + text.size(), values);
    // The short path reads the columns as little-endian words; a
    // big-endian machine declines every line to the general rules.
    if (std::endian::native == std::endian::little && fits && change == 0) {
      ASSERT_EQ(next, text.data() + lineSize) << testing::PrintToString(text);
    }
    if (next == nullptr) continue;
    ++taken;
    const std::string line(text.c_str(), next);
    ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
    const Expected e = wholeLine(line.substr(0, line.size() - 2));
    ASSERT_EQ(e.floats.size(), 12u) << testing::PrintToString(line);
    for (int k = 0; k < 12; ++k) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(values[k]), e.floats[static_cast<std::size_t>(k)])
          << testing::PrintToString(line);
    }
  }
  if constexpr (std::endian::native == std::endian::little) {
    EXPECT_GT(taken, 20000);
  } else {
    EXPECT_EQ(taken, 0);
  }
}

TEST(DumpLineScan, ClearGivesTheEmptyLine) {
  DumpLineScan scan;
  scanInPieces(scan, "\tname 1.5", {});
  ASSERT_EQ(scan.floatCount(), 0);  // "name" is no number
  ASSERT_TRUE(scan.name()[0] == 'n');
  scan.clear();
  expectSame(scan, wholeLine(""), "");
}

}  // namespace
}  // namespace tolvak
