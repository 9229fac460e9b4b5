#include "format/eight_decimal_wide.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "every_float.h"
#include "format/number_format.h"

namespace tolvak {
namespace {

std::uint32_t bitsOf(float value) { return std::bit_cast<std::uint32_t>(value); }

// The texts the groups must give: each value after a TAB, by the general
// path alone.
std::string generalTexts(const std::vector<std::uint32_t>& values) {
  std::string text;
  for (const std::uint32_t bits : values) {
    char number[kMaxNumberText];
    text += '\t';
    text.append(number, formatEightDecimalExactly(std::bit_cast<float>(bits), number));
  }
  return text;
}

std::vector<unsigned char> encoded(const std::vector<std::uint32_t>& values) {
  std::vector<unsigned char> bytes(4 * values.size() + 1);  // never empty
  for (std::size_t k = 0; k < values.size(); ++k) encodeUint32(values[k], bytes.data() + 4 * k);
  return bytes;
}

using Group = char* (*)(const unsigned char*, char*);

// The texts a group function gives for the values (two or four).
std::string groupTexts(Group group, const std::vector<std::uint32_t>& values) {
  std::vector<char> text(values.size() * kMaxTabbedEightDecimal);
  return std::string(text.data(), group(encoded(values).data(), text.data()));
}

std::string lineTexts(const std::vector<std::uint32_t>& values) {
  std::vector<char> text(values.size() * kMaxTabbedEightDecimal + 1);
  const int count = static_cast<int>(values.size());
  return std::string(text.data(), formatTabbedEightDecimals(encoded(values).data(), count, text.data()));
}

struct GroupCase {
  Group group;
  std::size_t size;
  const char* name;
};
const GroupCase kGroups[] = {{formatTabbedEightDecimalPair, 2, "pair"}, {formatTabbedEightDecimalQuad, 4, "quad"}};

// Around each edge of the common case: zero and its sign, the smallest
// nonzero texts, halfway cases, the largest float below 1, 10, 100 and 1000,
// 1000 itself, the 13-column texts from -100 down, subnormals, words.
const float kEdges[] = {0.0f, -0.0f, 0.000000004f, 0.000000006f, -0.000000004f, 0.001953125f, -0.001953125f,
                        0.1f, 0.99999994f, 1.0f, 1.5f, -2.25f, 9.999999f, 12.0625f, 99.99999999f, -99.99999999f,
                        -100.0f, -123.5f, 999.99999999f, 999.999999995f, 1000.0f, -999.99999f, -1000.0f,
                        1000.125f, 1e10f, 1e11f, 1e12f, 0x1p-149f, -0x1p-126f, 3.4028235e38f,
                        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()};

TEST(EightDecimalWide, GroupsGiveEachValuesTextAtTheEdges) {
  // Each edge and its neighbours in every place of a pair and of a quad,
  // beside every other edge.
  for (const GroupCase& g : kGroups) {
    for (const float a : kEdges) {
      for (const std::uint32_t step : {0u, 1u, 0xFFFFFFFFu}) {
        for (const float b : kEdges) {
          for (std::size_t place = 0; place < g.size; ++place) {
            std::vector<std::uint32_t> values(g.size, bitsOf(b));
            values[place] = bitsOf(a) + step;
            ASSERT_EQ(groupTexts(g.group, values), generalTexts(values))
                << g.name << ": " << a << " (step " << step << ") in place " << place << " beside " << b;
          }
        }
      }
    }
  }
}

TEST(EightDecimalWide, GroupsAndLinesGiveEachValuesTextOnRandomValues) {
  std::mt19937 random(5);
  const auto draw = [&](bool common) {
    std::uint32_t bits = static_cast<std::uint32_t>(random());
    // Exponents of values from about 10^-11 to 1000, and a few beyond.
    if (common) bits = (bits & 0x807FFFFFu) | ((100 + bits % 37) << 23);
    return bits;
  };
  for (int i = 0; i < 1000000; ++i) {
    // Mostly common-case values, so that most groups take the wide path.
    const bool common = i % 4 != 0;
    std::vector<std::uint32_t> values(13);
    for (std::uint32_t& bits : values) bits = draw(common || random() % 8 != 0);
    for (const GroupCase& g : kGroups) {
      const std::vector<std::uint32_t> group(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(g.size));
      ASSERT_EQ(groupTexts(g.group, group), generalTexts(group)) << g.name << " at " << i;
    }
    // Every count from 0 to 13: quads, then a pair, then a single value.
    values.resize(static_cast<std::size_t>(i % 14));
    ASSERT_EQ(lineTexts(values), generalTexts(values)) << values.size() << " values at " << i;
  }
}

// Beside each float, in the other places of a group, values of the common
// case with texts of either width and sign, a different one in each place,
// so that the float alone decides whether the group takes the wide path, and
// a value put in the wrong place shows.
const float kPartners[] = {-12.0625f, 999.99993896484375f, -123.5f, 0x1p-30f};
const char* const kPartnerTexts[] = {"\t-12.06250000", "\t999.99993896", "\t-123.50000000", "\t  0.00000000"};

TEST(EightDecimalWide, PartnersAreCommonCaseTexts) {
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(generalTexts({bitsOf(kPartners[k])}), kPartnerTexts[k]);
  }
}

// Whether `general` (the float `bits`' text after a TAB, by the general
// path) is what each place of a group gives, with partners in the other
// places. A float below 1000 in magnitude, whose text the wide path works
// out in the register lane of its place, is checked in every place; a float
// from 1000 up (and the words) sends its group one by one whatever its
// place, through the general path, which is slow: it is checked in one
// place, a different one from pattern to pattern.
template <std::size_t kSize>
bool groupsAgreeInEachPlace(Group group, std::uint32_t bits, const char* general, std::size_t generalSize) {
  static const std::size_t partnerSizes[] = {std::strlen(kPartnerTexts[0]), std::strlen(kPartnerTexts[1]),
                                             std::strlen(kPartnerTexts[2]), std::strlen(kPartnerTexts[3])};
  const bool common = (bits & 0x7FFFFFFFu) < 0x447A0000u;  // 1000.0f
  for (std::size_t place = 0; place < kSize; ++place) {
    if (!common && place != bits % kSize) continue;
    unsigned char values[4 * kSize];
    for (std::size_t k = 0; k < kSize; ++k) encodeUint32(k == place ? bits : bitsOf(kPartners[k]), values + 4 * k);
    char text[kSize * kMaxTabbedEightDecimal];
    const char* end = group(values, text);
    const char* at = text;
    for (std::size_t k = 0; k < kSize; ++k) {
      const char* expected = k == place ? general : kPartnerTexts[k];
      const std::size_t size = k == place ? generalSize : partnerSizes[k];
      if (end - at < static_cast<std::ptrdiff_t>(size) || std::memcmp(at, expected, size) != 0) return false;
      at += size;
    }
    if (at != end) return false;
  }
  return true;
}

// Every float gives the general path's text on each faster path: alone
// (formatEightDecimal, whose short path covers the texts up to 12 columns)
// and in each place of a pair and of a quad. One pass works out the general
// text once per float for all three, as it is the slow part; each path
// counts its own mismatches.
TEST(EightDecimalPaths, EveryFloatGivesTheGeneralTextOnEachFastPath) {
  if (!test::everyFloatWanted()) GTEST_SKIP() << test::kEveryFloatSkipped;
  const char* const paths[] = {"alone", "in each place of a pair", "in each place of a quad"};
  const std::vector<test::EveryFloatResult> results = test::checkEveryFloatEach(3, [](std::uint32_t bits) {
    const float value = std::bit_cast<float>(bits);
    char general[1 + kMaxNumberText] = {'\t'};
    const auto generalSize = static_cast<std::size_t>(formatEightDecimalExactly(value, general + 1) - general);
    char alone[kMaxNumberText];
    const auto aloneSize = static_cast<std::size_t>(formatEightDecimal(value, alone) - alone);
    std::uint32_t failed = 0;
    if (aloneSize != generalSize - 1 || std::memcmp(alone, general + 1, aloneSize) != 0) failed |= 1u;
    if (!groupsAgreeInEachPlace<2>(formatTabbedEightDecimalPair, bits, general, generalSize)) failed |= 2u;
    if (!groupsAgreeInEachPlace<4>(formatTabbedEightDecimalQuad, bits, general, generalSize)) failed |= 4u;
    return failed;
  });
  for (std::size_t path = 0; path < results.size(); ++path) {
    EXPECT_EQ(results[path].mismatches, 0u)
        << "formatted " << paths[path] << ": first at bits 0x" << std::hex << results[path].firstMismatch;
    test::printEveryFloatResult((std::string("formatted ") + paths[path]).c_str(), results[path]);
  }
}

}  // namespace
}  // namespace tolvak
