#include "format/eight_decimal_wide.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "every_float.h"
#include "format/number_format.h"

namespace tolvak {
namespace {

// The pair's text, and the text of each value by formatEightDecimal (checked
// against the general path on every float in number_format_test.cpp).
std::string pairText(std::uint32_t a, std::uint32_t b) {
  unsigned char values[8];
  encodeUint32(a, values);
  encodeUint32(b, values + 4);
  char text[2 * (1 + kMaxNumberText)];
  return std::string(text, formatTabbedEightDecimalPair(values, text));
}

std::string oneByOne(std::uint32_t a, std::uint32_t b) {
  std::string text;
  for (std::uint32_t bits : {a, b}) {
    char columns[kMaxNumberText];
    text += '\t';
    text.append(columns, formatEightDecimal(std::bit_cast<float>(bits), columns));
  }
  return text;
}

std::uint32_t bitsOf(float value) { return std::bit_cast<std::uint32_t>(value); }

TEST(EightDecimalPair, GivesEachValuesTextInTurn) {
  // Around each edge of the common case: zero and its sign, the smallest
  // nonzero texts, halfway cases, 999.99999999 against 1000, 10^11 / 10^8,
  // words.
  const float edges[] = {0.0f, -0.0f, 0.000000004f, 0.000000006f, -0.000000004f, 0.001953125f,
                         -0.001953125f, 0.1f, 1.5f, -2.25f, 12.0625f, 99.99999999f, -99.99999999f,
                         999.99999999f, 999.999999995f, 1000.0f, -999.99999f, -1000.0f, 1000.125f,
                         1e10f, 1e11f, 1e12f, 0x1p-149f, -0x1p-126f, 3.4028235e38f,
                         std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()};
  for (float a : edges) {
    for (float b : edges) {
      ASSERT_EQ(pairText(bitsOf(a), bitsOf(b)), oneByOne(bitsOf(a), bitsOf(b))) << a << ' ' << b;
      for (std::uint32_t step : {1u, 0xFFFFFFFFu}) {
        ASSERT_EQ(pairText(bitsOf(a) + step, bitsOf(b) - step), oneByOne(bitsOf(a) + step, bitsOf(b) - step));
      }
    }
  }
  std::mt19937 random(5);
  for (int i = 0; i < 1000000; ++i) {
    // Half of them with the exponents of values below 1000.
    std::uint32_t a = static_cast<std::uint32_t>(random());
    std::uint32_t b = static_cast<std::uint32_t>(random());
    if (i % 2 == 0) {
      a = (a & 0x807FFFFFu) | ((100 + a % 37) << 23);
      b = (b & 0x807FFFFFu) | ((100 + b % 37) << 23);
    }
    ASSERT_EQ(pairText(a, b), oneByOne(a, b)) << std::hex << a << ' ' << b;
  }
}

// Every float, in the first and in the second place of a pair, beside a
// value of the common case, so that the float decides which way the pair
// goes. (A partner outside the common case sends both values one by one;
// the table test above covers that.)
TEST(EightDecimalPair, EveryFloatGivesItsOwnText) {
  if (!test::everyFloatWanted()) GTEST_SKIP() << "checks all 2^32 floats; set TOLVAK_EXHAUSTIVE=1 to run it";
  const std::uint32_t partner = bitsOf(-12.0625f);
  const std::string partnerText = "\t-12.06250000";
  ASSERT_EQ(oneByOne(partner, partner), partnerText + partnerText);
  const test::EveryFloatResult result = test::checkEveryFloat([&](std::uint32_t bits) {
    char own[1 + kMaxNumberText] = {'\t'};
    const auto ownSize = static_cast<std::size_t>(formatEightDecimal(std::bit_cast<float>(bits), own + 1) - own);
    bool same = true;
    for (bool first : {true, false}) {
      unsigned char values[8];
      encodeUint32(first ? bits : partner, values);
      encodeUint32(first ? partner : bits, values + 4);
      char text[2 * (1 + kMaxNumberText)];
      const auto size = static_cast<std::size_t>(formatTabbedEightDecimalPair(values, text) - text);
      const char* ownAt = first ? text : text + partnerText.size();
      const char* partnerAt = first ? text + ownSize : text;
      same = same && size == ownSize + partnerText.size() && std::memcmp(ownAt, own, ownSize) == 0 &&
             std::memcmp(partnerAt, partnerText.data(), partnerText.size()) == 0;
    }
    return same;
  });
  EXPECT_EQ(result.mismatches, 0u) << "first at bits 0x" << std::hex << result.firstMismatch;
  std::printf("all 2^32 floats formatted in pairs on %u threads in %.1f s: %llu mismatches\n", result.threads,
              result.seconds, static_cast<unsigned long long>(result.mismatches));
}

}  // namespace
}  // namespace tolvak
