// Reading back the forms the dump writer prints for values from
// -999.99999999 to 9999.99999999, without a loop: a separator (TAB or
// space), then
//   12 columns: [spaces][-]d{1,3} right-aligned in the first three,
//               ".", 8 digits   e.g. "\t  -1.25000000", "\t100.00000000"
//   13 columns: [-]d{3,4}, ".", 8 digits, where the text is wider than the
//               12 it is padded to   e.g. "\t-135.24705505", "\t1000.50000000"
// Nearly every value of a dump has one of these forms, so they are worth
// their own short way; everything else goes through the general scanners.
#pragma once

#include <bit>
#include <cstdint>

#include "format/eight_digits.h"
#include "format/number_parse.h"

namespace tolvak {

// The separator and 12 columns; one more for the wider form.
inline constexpr int kPrintedColumnsWidth = 13;

namespace detail {

// digits / 10^8, for digits below 10^12: zero or well inside the normal
// floats, so only the midpoint check of quickDecimalToFloat applies. Zero
// goes through it too and keeps its sign.
inline float eightDecimalValue(std::uint64_t digits, bool negative) {
  const double d = static_cast<double>(digits) * kNearestNegativePowersOf10[8];
  if (nearFloatMidpoint(d)) return decimalToFloat(digits, -8, negative);
  return withSign(static_cast<float>(d), negative);
}

inline unsigned digitOf(unsigned char c) { return static_cast<unsigned>(c) - unsigned{'0'}; }

}  // namespace detail

// Reads a value of one of the forms above at the start of [p, end).
// Returns the end of its text, and the value as the float parse gives it;
// null when the text has neither form. Whether the number ends there (the
// next character is no digit, "e" or "E") is the caller's to check.
inline const char* readPrintedColumns(const char* p, const char* end, float& value) {
  using detail::digitOf;
  if constexpr (std::endian::native != std::endian::little) return nullptr;
  if (end - p < kPrintedColumnsWidth) return nullptr;
  const bool separatorFits = (p[0] == '\t') | (p[0] == ' ');
  const auto b1 = static_cast<unsigned char>(p[1]);
  const auto b2 = static_cast<unsigned char>(p[2]);
  const auto b3 = static_cast<unsigned char>(p[3]);
  const bool d1 = digitOf(b1) <= 9;
  const bool d2 = digitOf(b2) <= 9;
  const bool d3 = digitOf(b3) <= 9;
  if (p[4] == '.') {
    const std::uint64_t fraction = loadEightBytes(p + 5);
    // Which of the three columns hold digits, and what stands left of them,
    // varies from value to value: the checks are combined without branches.
    const bool space1 = b1 == ' ';
    const bool minus1 = b1 == '-';
    const bool minus2 = b2 == '-';
    // Digits right-aligned: "ddd", "-dd", " dd", " -d", "  d".
    const bool columnsFit = d3 & ((d2 & (d1 | minus1 | space1)) | (!d2 & space1 & (minus2 | (b2 == ' '))));
    if (!(columnsFit & separatorFits) || !areEightDigits(fraction)) return nullptr;
    const std::uint64_t integer = 100 * (digitOf(b1) * d1) + 10 * (digitOf(b2) * d2) + digitOf(b3);
    value = detail::eightDecimalValue(integer * 100000000u + eightDigitsValue(fraction), minus1 | minus2);
    return p + kPrintedColumnsWidth;
  }
  // The wider form: "-ddd" or "dddd" before the point.
  if (end - p < kPrintedColumnsWidth + 1 || p[5] != '.') return nullptr;
  const std::uint64_t fraction = loadEightBytes(p + 6);
  const auto b4 = static_cast<unsigned char>(p[4]);
  const bool minus1 = b1 == '-';
  const bool columnsFit = (d1 | minus1) & d2 & d3 & (digitOf(b4) <= 9);
  if (!(columnsFit & separatorFits) || !areEightDigits(fraction)) return nullptr;
  const std::uint64_t integer = 1000 * (digitOf(b1) * d1) + 100 * digitOf(b2) + 10 * digitOf(b3) + digitOf(b4);
  value = detail::eightDecimalValue(integer * 100000000u + eightDigitsValue(fraction), minus1);
  return p + kPrintedColumnsWidth + 1;
}

}  // namespace tolvak
