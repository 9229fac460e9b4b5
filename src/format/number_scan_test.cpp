#include "format/number_scan.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dump_model.h"
#include "every_float.h"
#include "format/number_format.h"
#include "format/number_parse.h"

namespace tolvak {
namespace {

std::uint32_t bitsOf(float value) { return std::bit_cast<std::uint32_t>(value); }

constexpr std::uint32_t kUntouched = 0x12345678u;  // a marker a parse must not change

// One float parse of `text` as a dump line, handed to the scanner in pieces
// of `pieceSize` characters, each piece a heap copy of its own so that a
// read past a piece shows under AddressSanitizer. Returns the characters
// the parse took, and stores the value; -1 (value untouched) when there is
// no number.
std::ptrdiff_t scanFloat(std::string_view text, float& value, std::size_t pieceSize) {
  FloatScanner scanner;
  scanner.start();
  std::size_t at = 0;
  while (at < text.size() && !scanner.done()) {
    const std::size_t size = std::min(pieceSize, text.size() - at);
    std::vector<char> piece(text.begin() + static_cast<std::ptrdiff_t>(at), text.begin() + static_cast<std::ptrdiff_t>(at + size));
    const char* stop = scanner.scan(piece.data(), piece.data() + size);
    at += static_cast<std::size_t>(stop - piece.data());
  }
  if (!scanner.done()) scanner.endOfLine();
  if (!scanner.found()) return -1;
  value = scanner.value();
  return static_cast<std::ptrdiff_t>(at);
}

// The same over a whole line at once.
const char* parseFloat(const char* begin, const char* end, float& value) {
  const std::ptrdiff_t taken = scanFloat(std::string_view(begin, static_cast<std::size_t>(end - begin)), value, SIZE_MAX);
  return taken < 0 ? nullptr : begin + taken;
}

bool parseCount(const char* begin, const char* end, std::int32_t& value) {
  CountScanner scanner;
  scanner.start();
  scanner.scan(begin, end);
  scanner.endOfLine();
  if (scanner.found()) value = scanner.value();
  return scanner.found();
}

struct FloatCase {
  const char* text;
  std::uint32_t bits;    // kUntouched: the parse must fail
  std::size_t consumed;  // characters taken on success
};

TEST(FloatParse, Table) {
  const FloatCase cases[] = {
      {"1.5", 0x3FC00000u, 3},
      {"  \t1.5", 0x3FC00000u, 6},
      {"\v\f\r\n2", 0x40000000u, 5},
      {"+2", 0x40000000u, 2},
      {"-2.25", 0xC0100000u, 5},
      {".5", 0x3F000000u, 2},
      {"5.", 0x40A00000u, 2},
      {"1.5e3", 0x44BB8000u, 5},
      {"1.5E+3", 0x44BB8000u, 6},
      {"15e-1", 0x3FC00000u, 5},
      {"1.5e", 0x3FC00000u, 4},    // an "e" without digits is exponent 0...
      {"1.5e-", 0x3FC00000u, 5},   // ...and is taken with its sign
      {"1.5ex", 0x3FC00000u, 4},
      {"1.5.5", 0x3FC00000u, 3},   // one point at most
      {"0", 0x00000000u, 1},
      {"-0", 0x80000000u, 2},
      {"-0.00000000", 0x80000000u, 11},
      {"-0e999999999999999999", 0x80000000u, 21},
      {"000000000000000000000001.5", 0x3FC00000u, 26},  // leading zeros are not significant
      {"0.10000000", 0x3DCCCCCDu, 10},
      {"+INF", 0x7F800000u, 4},
      {"-INF", 0xFF800000u, 4},
      {"+NAN", 0x7FC00000u, 4},
      {"-NAN", 0xFFC00000u, 4},
      {"+INFINITY", 0x7F800000u, 4},
      {"        +INF", 0x7F800000u, 12},
      // Ties go to the even significand, on both the fast and exact paths.
      {"16777217", 0x4B800000u, 8},
      {"16777219", 0x4B800002u, 8},
      {"16777217.000000001", 0x4B800001u, 18},
      {"1152921573326323712", 0x5D800000u, 19},  // 2^60 + 2^36: tie, down to even
      {"1152921710765277184", 0x5D800002u, 19},  // 2^60 + 3 * 2^36: tie, up to even
      // Only the first 19 significant digits count; the rest move the point.
      {"1677721650000000000001", 0x62B5E621u, 22},
      {"16777216.99999999999999999", 0x4B800000u, 26},
      // The largest float as written reads back as the next smaller one.
      {"340282346638528859800000000000000000000.0", 0x7F7FFFFEu, 41},
      // From 2^127 up values are cut toward zero, from 2^128 they are infinite.
      {"170141198672276434470440121676322570240", 0x7F000000u, 39},
      {"3.4028236e38", 0x7F7FFFFFu, 12},
      // 2^128 itself, cut to 19 digits, is below 2^128 again.
      {"340282366920938463463374607431768211456", 0x7F7FFFFFu, 39},
      {"3.402823669209384635e38", 0x7F800000u, 23},
      {"-3.5e38", 0xFF800000u, 7},
      {"1e999999999999999999999", 0x7F800000u, 23},
      // Below 2^-149 the result is zero; from 2^-149 it is the nearest float.
      {"1e-45", 0x00000000u, 5},
      {"-1e-45", 0x80000000u, 6},
      {"1.5e-45", 0x00000001u, 7},
      {"1.401298464324817e-45", 0x00000000u, 21},  // just below 2^-149
      {"1.4012984643248171e-45", 0x00000001u, 22},
      {"1e-999999999999", 0x00000000u, 15},
      {"1.1754943508222875e-38", 0x00800000u, 22},  // smallest normal
      // No number: the value is left alone.
      {"", kUntouched, 0},
      {"   ", kUntouched, 0},
      {"+", kUntouched, 0},
      {"-", kUntouched, 0},
      {".", kUntouched, 0},
      {"-.e5", kUntouched, 0},
      {"e5", kUntouched, 0},
      {"abc", kUntouched, 0},
      {"INF", kUntouched, 0},
      {"NAN", kUntouched, 0},
      {"+inf", kUntouched, 0},
      {"-nan", kUntouched, 0},
      {"+IN", kUntouched, 0},
      {"+NA", kUntouched, 0},
      {"+-1", kUntouched, 0},
  };
  for (const FloatCase& c : cases) {
    float value = std::bit_cast<float>(kUntouched);
    const char* end = c.text + std::strlen(c.text);
    const char* stop = parseFloat(c.text, end, value);
    if (c.bits == kUntouched) {
      EXPECT_EQ(stop, nullptr) << '"' << c.text << '"';
      EXPECT_EQ(bitsOf(value), kUntouched) << '"' << c.text << '"';
      continue;
    }
    ASSERT_NE(stop, nullptr) << '"' << c.text << '"';
    EXPECT_EQ(static_cast<std::size_t>(stop - c.text), c.consumed) << '"' << c.text << '"';
    EXPECT_EQ(bitsOf(value), c.bits) << '"' << c.text << '"' << std::hex << " got " << bitsOf(value);
  }
}

TEST(FloatParse, PoseLineParsesLeftToRight) {
  const std::string line =
      "\t  0.50000000\t -0.25000000\t1000.12500000\t        +INF\t        -NAN\t  0.00195312";
  const float expected[] = {0.5f, -0.25f, 1000.125f, std::numeric_limits<float>::infinity()};
  const char* p = line.data();
  const char* const end = line.data() + line.size();
  for (float want : expected) {
    float value = 0;
    p = parseFloat(p, end, value);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(bitsOf(value), bitsOf(want));
  }
  float value = 0;
  p = parseFloat(p, end, value);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(bitsOf(value), 0xFFC00000u);
  p = parseFloat(p, end, value);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(value, 0.00195312f);
  EXPECT_EQ(p, end);
  EXPECT_EQ(parseFloat(p, end, value), nullptr);  // nothing left
}

// Decimal texts with at most 19 significant digits in the range where the
// nearest float is the rule: std::from_chars is correctly rounded there.
TEST(FloatParse, AgreesWithCorrectRoundingInTheNearestRange) {
  std::mt19937_64 random(2024);
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t digits = random() % 10000000000000000000u;
    const int exponent = static_cast<int>(random() % 80) - 60;
    const std::string text = std::to_string(digits) + "e" + std::to_string(exponent);
    float expected = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), expected);
    if (result.ec != std::errc() || !(expected >= 0x1p-149f) || !(expected < 0x1p127f)) continue;
    // from_chars rounds values just below 2^-149 up to it; the parse gives 0.
    if (static_cast<double>(digits) * std::pow(10.0, exponent) < 0x1.1p-149) continue;
    float value = 0;
    ASSERT_NE(parseFloat(text.data(), text.data() + text.size(), value), nullptr);
    ASSERT_EQ(bitsOf(value), bitsOf(expected)) << text;
  }
}

// What the dump writer prints, the parse reads back: exactly for dyadic
// values that fit the eight places, and to the same text for any float.
TEST(FloatParse, ReadsBackWhatTheWriterPrints) {
  std::mt19937 random(99);
  for (int i = 0; i < 100000; ++i) {
    const float dyadic = static_cast<float>(static_cast<int>(random() % 512000) - 256000) / 256.0f;
    char text[kMaxNumberText];
    char* end = formatEightDecimal(dyadic, text);
    float value = 1;
    ASSERT_NE(parseFloat(text, end, value), nullptr);
    ASSERT_EQ(bitsOf(value), bitsOf(dyadic)) << std::string(text, end);

    // From 2^127 up the parse cuts toward zero, so only values below it
    // are sure to come back as themselves.
    const float any = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    if (!(std::fabs(any) < 0x1p127f)) continue;
    end = formatEightDecimal(any, text);
    ASSERT_NE(parseFloat(text, end, value), nullptr);
    char again[kMaxNumberText];
    char* againEnd = formatEightDecimal(value, again);
    ASSERT_EQ(std::string(text, end), std::string(again, againEnd));
  }
}

// The quick conversion multiplies by a rounded 10^-k, so it may land on
// the wrong side of a float midpoint when the true value is close to one.
// Decimals at, and one unit either side of, the midpoints of random floats
// must give what a correctly rounded parse gives, or be left to the exact
// path. Among them are exact ties such as 1048576.0625 (between the floats
// 1048576.0 and 1048576.125), which must round to even.
TEST(FloatParse, QuickConversionNearFloatMidpoints) {
  std::mt19937_64 random(4242);
  int quickOnes = 0;
  int ties = 0;
  for (int i = 0; i < 300000; ++i) {
    const int scale = static_cast<int>(random() % 50) - 20;  // floats from 2^-20 to 2^30
    const float low = std::ldexp(1.0f + static_cast<float>(random() % (1u << 23)) * 0x1p-23f, scale);
    const double midpoint = (static_cast<double>(low) + std::nextafter(low, INFINITY)) / 2;  // exact
    const int k = static_cast<int>(random() % 23);
    const long double scaled = static_cast<long double>(midpoint) * std::pow(10.0L, k);
    if (!(scaled < 0x1p53L)) continue;
    const auto nearest = static_cast<std::uint64_t>(std::llroundl(scaled));
    if (static_cast<long double>(nearest) == scaled) ++ties;
    for (std::uint64_t digits : {nearest - 1, nearest, nearest + 1}) {
      const std::string text = std::to_string(digits) + "e-" + std::to_string(k);
      float expected = 0;
      ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), expected).ec, std::errc()) << text;
      float value = 0;
      if (!quickDecimalToFloat(digits, -k, true, value)) continue;
      ++quickOnes;
      ASSERT_EQ(bitsOf(value), bitsOf(-expected)) << text;
    }
  }
  // The cases must have reached the quick path, ties included.
  EXPECT_GT(quickOnes, 100000);
  EXPECT_GT(ties, 1000);
}

struct CountCase {
  const char* text;
  bool parses;
  std::int32_t value;
};

TEST(CountParse, Table) {
  const CountCase cases[] = {
      {"\t2", true, 2},
      {"\t+2", true, 2},
      {"\t2.9", true, 2},
      {"  -17", true, -17},
      {"0", true, 0},
      {"2147483647", true, 2147483647},
      {"2147483648", true, -2147483647 - 1},
      {"4294967298", true, 2},               // 2^32 + 2
      {"-4294967295", true, 1},
      {"18446744073709551617", true, 1},     // 2^64 + 1
      {"340282366920938463463374607431768211459", true, 3},  // 2^128 + 3
      {"\tabc", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"- 5", false, 0},
      {".5", false, 0},
  };
  for (const CountCase& c : cases) {
    std::int32_t value = 12345;
    const bool parsed = parseCount(c.text, c.text + std::strlen(c.text), value);
    EXPECT_EQ(parsed, c.parses) << '"' << c.text << '"';
    EXPECT_EQ(value, c.parses ? c.value : 12345) << '"' << c.text << '"';
  }
}

// Texts where the piece boundaries, the digit limits and the exponent bound
// could go wrong.
std::vector<std::string> trickyTexts() {
  std::vector<std::string> texts = {
      "1.5", "  -1.23456789", "\t  0.50000000\t", "+INF", "-NAN", "+INFX", "-NANNAN", "+IN", "+NA", "+I",
      "-N", "+INAN", "+", "-", ".", "-.", "+.5", "1.e5", "1..5", "1.5e", "1.5e+", "1.5E-x", "1e+-5",
      "0x10", "e5", ".e5", "INF", "+inf", "--1", "+-1", "1e99999999999999999999999", "1e-2147483649",
      "5e2147483648", "-0e-99999999999999999999", "123456789012345678901234567890e-20",
      "12345678901234567890123456789.98765432109876543210", "0.00000000000000000000000000000000000000000001e45",
      "1234567890123456789", "12345678901234567891", "9999999999999999999", "99999999999999999999",
      "0.1234567890123456789", "0.12345678901234567891", "0000000000000000000000000000.5",
      "340282356779733661637539395458142568448", "340282356779733661637539395458142568447.9",
      "1.17549435082228750797e-38", "7.00649232162408535461e-46", "7.00649232162408535462e-46",
  };
  texts.push_back(std::string(400, '9'));
  texts.push_back(std::string(400, '9') + "e-390");
  texts.push_back(std::string("0.") + std::string(500, '0') + "1e520");
  texts.push_back(std::string("1") + std::string(1000, '0') + "." + std::string(1000, '7') + "e-1000");
  texts.push_back(std::string("-") + std::string(30, '0') + "12345678" + std::string(30, '1') + "e" + std::string(40, '9'));
  texts.push_back(std::string("1e") + std::string(30, '0') + "38");
  return texts;
}

// Whatever the pieces a line comes in, the parse takes the same characters
// and gives the same value as a parse of the whole line.
TEST(FloatScan, PiecesOfAnySizeParseLikeTheWholeLine) {
  for (const std::string& text : trickyTexts()) {
    float expected = std::bit_cast<float>(kUntouched);
    const char* stop = model::parseFloat(text.data(), text.data() + text.size(), expected);
    const std::ptrdiff_t expectedTaken = stop == nullptr ? -1 : stop - text.data();
    const std::size_t step = text.size() > 64 ? 37 : 1;
    for (std::size_t pieceSize = 1; pieceSize <= text.size() + 1; pieceSize += step) {
      float value = std::bit_cast<float>(kUntouched);
      ASSERT_EQ(scanFloat(text, value, pieceSize), expectedTaken) << '"' << text << "\" in pieces of " << pieceSize;
      ASSERT_EQ(bitsOf(value), bitsOf(expected)) << '"' << text << "\" in pieces of " << pieceSize;
    }
  }
}

// Random texts from the characters a number can hold, cut at random.
TEST(FloatScan, RandomTextsParseLikeTheWholeLine) {
  std::mt19937 random(31);
  const std::string alphabet = "00000123456789999..eE+-+-INFA \t";
  for (int i = 0; i < 200000; ++i) {
    std::string text(random() % 40, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    if (random() % 8 == 0) text.insert(random() % (text.size() + 1), std::string(random() % 60, "09"[random() % 2]));
    float expected = std::bit_cast<float>(kUntouched);
    const char* stop = model::parseFloat(text.data(), text.data() + text.size(), expected);
    float value = std::bit_cast<float>(kUntouched);
    const std::ptrdiff_t taken = scanFloat(text, value, 1 + random() % 12);
    ASSERT_EQ(taken, stop == nullptr ? -1 : stop - text.data()) << '"' << text << '"';
    ASSERT_EQ(bitsOf(value), bitsOf(expected)) << '"' << text << '"';
  }
}

// The one-go path settles the common forms, and whatever it settles, it
// settles as the whole-line parse does.
TEST(ShortDecimal, SettlesTheCommonFormsExactly) {
  const std::string common[] = {"  -1.23456789", "\t  0.50000000", "\t1000.12500000\t", "1.000", "-0.000",
                                "\t -0.00000000", "+7", "5.", ".5", "1234567890123456789", "0.123456789012345678",
                                "123.456.7", "1.5 x"};
  for (const std::string& text : common) {
    float value = 0;
    const char* stop = scanShortDecimal(text.data(), text.data() + text.size(), true, value);
    ASSERT_NE(stop, nullptr) << '"' << text << '"';
    float expected = 0;
    EXPECT_EQ(stop, model::parseFloat(text.data(), text.data() + text.size(), expected)) << '"' << text << '"';
    EXPECT_EQ(bitsOf(value), bitsOf(expected)) << '"' << text << '"';
  }
  std::vector<std::string> texts = trickyTexts();
  std::mt19937 random(17);
  const std::string alphabet = "0000012345678999..eE+-I \t\v";
  for (int i = 0; i < 200000; ++i) {
    std::string text(random() % 30, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    float expected = std::bit_cast<float>(kUntouched);
    const char* expectedStop = model::parseFloat(text.data(), text.data() + text.size(), expected);
    for (bool endsLine : {true, false}) {
      float value = std::bit_cast<float>(kUntouched);
      const char* stop = scanShortDecimal(text.data(), text.data() + text.size(), endsLine, value);
      if (stop == nullptr) continue;  // left to the scanner
      ASSERT_EQ(stop, expectedStop) << '"' << text << '"';
      ASSERT_EQ(bitsOf(value), bitsOf(expected)) << '"' << text << '"';
      if (!endsLine) {
        ASSERT_NE(stop, text.data() + text.size()) << "a number that may go on was settled";
      }
    }
  }
}

// The writer's 12- and 13-column forms: what the writer prints is taken, and texts
// near that form (a byte changed, a column more or less, something after
// the number) are either settled as the whole-line parse settles them or
// left to it.
TEST(PrintedColumnsReader, TakesTheWritersFormAndSettlesNearFormsExactly) {
  std::mt19937 random(8);
  const std::string bytes = "0123456789 -+.\te5x\r";
  int taken = 0;
  for (int i = 0; i < 300000; ++i) {
    const float printed = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    char columns[kMaxNumberText];
    std::string text = "\t";
    text.append(columns, formatEightDecimal(printed, columns));
    const std::size_t width = text.size();
    const bool writersForm = std::isfinite(printed) && width <= 14;  // 12 or 13 columns, not a word
    if (writersForm) text += "\t" + text;
    const int change = static_cast<int>(random() % 4);
    if (change == 1) text[random() % text.size()] = bytes[random() % bytes.size()];
    if (change == 2) text.insert(random() % (text.size() + 1), 1, bytes[random() % bytes.size()]);
    if (change == 3) text.erase(random() % text.size(), 1);
    float expected = std::bit_cast<float>(kUntouched);
    const char* expectedStop = model::parseFloat(text.data(), text.data() + text.size(), expected);
    for (bool endsLine : {true, false}) {
      float value = std::bit_cast<float>(kUntouched);
      const char* stop = scanPrintedColumns(text.data(), text.data() + text.size(), endsLine, value);
      // The short path reads the columns as little-endian words; a
      // big-endian machine declines every text to the general path.
      if (std::endian::native == std::endian::little && writersForm && change == 0) {
        ASSERT_EQ(stop, text.data() + width) << '"' << text << '"';
      }
      if (stop == nullptr) continue;
      ++taken;
      ASSERT_EQ(stop, expectedStop) << '"' << text << '"';
      ASSERT_EQ(bitsOf(value), bitsOf(expected)) << '"' << text << '"';
    }
  }
  if constexpr (std::endian::native == std::endian::little) {
    EXPECT_GT(taken, 100000);
  } else {
    EXPECT_EQ(taken, 0);
  }
}

// Every float the writer prints in 12 or 13 columns comes back through the
// columns path as the correctly rounded value of its text.
TEST(PrintedColumnsReader, EveryPrintedFloatReadsBackCorrectlyRounded) {
  if (!test::everyFloatWanted()) GTEST_SKIP() << test::kEveryFloatSkipped;
  const test::EveryFloatResult result = test::checkEveryFloat([](std::uint32_t bits) {
    const float printed = std::bit_cast<float>(bits);
    if (!std::isfinite(printed)) return true;  // printed as a word
    char text[kMaxNumberText + 1] = {'\t'};
    const char* end = formatEightDecimal(printed, text + 1);
    if (end - text > 14) return true;  // wider than 13 columns
    float value;
    if (scanPrintedColumns(text, end, true, value) != end) return false;
    const char* digits = text + 1;
    while (*digits == ' ') ++digits;
    const bool negative = *digits == '-';
    float expected;
    if (std::from_chars(digits + negative, end, expected).ec != std::errc()) return false;
    return bitsOf(value) == bitsOf(negative ? -expected : expected);
  });
  EXPECT_EQ(result.mismatches, 0u) << "first at bits 0x" << std::hex << result.firstMismatch;
  test::printEveryFloatResult("read back", result);
}

TEST(CountScan, PiecesOfAnySizeParseLikeTheWholeLine) {
  const std::string texts[] = {"\t2", "-17x", "  +4294967298", std::string(300, '9'), "+", "- 5", "",
                               " \t", std::string("\t-") + std::string(50, '7') + ".5"};
  for (const std::string& text : texts) {
    std::int32_t expected = 12345;
    const bool expectedFound = model::parseCount(text.data(), text.data() + text.size(), expected);
    for (std::size_t pieceSize = 1; pieceSize <= text.size() + 1; ++pieceSize) {
      CountScanner scanner;
      scanner.start();
      for (std::size_t at = 0; at < text.size() && !scanner.done(); at += pieceSize) {
        const std::string piece = text.substr(at, pieceSize);
        scanner.scan(piece.data(), piece.data() + piece.size());
      }
      scanner.endOfLine();
      ASSERT_EQ(scanner.found(), expectedFound) << '"' << text << '"';
      if (expectedFound) {
        ASSERT_EQ(scanner.value(), expected) << '"' << text << '"';
      }
    }
  }
}

}  // namespace
}  // namespace tolvak
