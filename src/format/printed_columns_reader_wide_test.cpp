#include "format/printed_columns_reader_wide.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "every_float.h"
#include "format/number_format.h"

namespace tolvak {
namespace {

std::uint32_t bitsOf(float value) { return std::bit_cast<std::uint32_t>(value); }

constexpr std::uint32_t kUntouched = 0x12345678u;

// Both readers on the same bytes: the same end (or both null) and the same
// value. The text is padded to the wide reader's reach with a byte of the
// caller's choice, since the wide reader always looks that far.
::testing::AssertionResult sameAsColumns(std::string text, char padding) {
  if (text.size() < kWideColumnsReach) text.resize(kWideColumnsReach, padding);
  float expected = std::bit_cast<float>(kUntouched);
  float value = std::bit_cast<float>(kUntouched);
  const char* begin = text.data();
  const char* expectedStop = readPrintedColumns(begin, begin + text.size(), expected);
  const char* stop = readPrintedColumnsWide(begin, value);
  if (stop != expectedStop) {
    return ::testing::AssertionFailure() << '"' << text << "\" ends at " << (stop ? stop - begin : -1)
                                         << " instead of " << (expectedStop ? expectedStop - begin : -1);
  }
  if (stop != nullptr && bitsOf(value) != bitsOf(expected)) {
    return ::testing::AssertionFailure() << '"' << text << "\" gives 0x" << std::hex << bitsOf(value)
                                         << " instead of 0x" << bitsOf(expected);
  }
  return ::testing::AssertionSuccess();
}

TEST(PrintedColumnsReaderWide, TakesEachFormLikeTheColumnsReader) {
  const char* const texts[] = {
      // the writer's forms, every arrangement of the integer columns
      "\t  0.00000000", "\t  7.50000000", "\t 42.12345678", "\t999.99999999", "\t -0.00000000",
      "\t -7.25000000", "\t-42.00000001", "\t-135.24705505", "\t1000.50000000", "\t9999.99999999",
      " 123.00000000",
      // near forms the readers refuse
      "\t 4 2.0000000", "\t4 2.00000000", "\t- 2.00000000", "\t--2.00000000", "\t 2-.00000000",
      "\t2 .00000000", "\t   .00000000", "\t  -.00000000", "\t  1.0000000x", "\t  1,00000000",
      "x  1.00000000", "\t-1-3.00000000", "\t1-34.00000000", "\t 123.0000000", "\t12345.0000000",
      "\t+12.00000000", "\t  +.00000000", "\t  1.00000000e", "\t  1.0000000-1"};
  for (const char* text : texts) {
    for (char padding : {'\t', '5', '\r'}) EXPECT_TRUE(sameAsColumns(text, padding));
  }
}

// Printed values with one byte changed, added or removed, followed by what
// a line may hold next.
TEST(PrintedColumnsReaderWide, AgreesWithTheColumnsReaderNearTheForms) {
  std::mt19937 random(23);
  const std::string bytes = "0123456789 -+.\te\r\n/:";
  for (int i = 0; i < 300000; ++i) {
    const float printed = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    char columns[kMaxNumberText];
    std::string text = "\t";
    text.append(columns, formatEightDecimal(printed, columns));
    text += random() % 2 == 0 ? "\t  1.00000000" : "\r\n";
    const int change = static_cast<int>(random() % 4);
    const std::size_t at = random() % text.size();
    if (change == 1) text[at] = bytes[random() % bytes.size()];
    if (change == 2) text.insert(at, 1, bytes[random() % bytes.size()]);
    if (change == 3) text.erase(at, 1);
    ASSERT_TRUE(sameAsColumns(text, bytes[random() % bytes.size()]));
  }
}

// Every float the writer prints in 12 or 13 columns gives the same value
// through both readers (the columns reader is checked against the correctly
// rounded value of each text in number_scan_test.cpp).
TEST(PrintedColumnsReaderWide, EveryFloatPrintedReadsLikeTheColumnsReader) {
  if (!test::everyFloatWanted()) GTEST_SKIP() << test::kEveryFloatSkipped;
  const test::EveryFloatResult result = test::checkEveryFloat([](std::uint32_t bits) {
    const float printed = std::bit_cast<float>(bits);
    if (!std::isfinite(printed)) return true;  // printed as a word
    char text[kMaxNumberText + kWideColumnsReach] = {'\t'};
    char* end = formatEightDecimal(printed, text + 1);
    if (end - text > 14) return true;  // wider than 13 columns
    std::memcpy(end, "\r\n\t  1.0", 8);
    float expected;
    float value;
    return readPrintedColumns(text, end, expected) == end && readPrintedColumnsWide(text, value) == end &&
           bitsOf(value) == bitsOf(expected);
  });
  EXPECT_EQ(result.mismatches, 0u) << "first at bits 0x" << std::hex << result.firstMismatch;
  test::printEveryFloatResult("read through both column readers", result);
}

}  // namespace
}  // namespace tolvak
