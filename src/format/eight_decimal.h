// The eight-decimal form's common case, inline: it runs once per value of
// a -r conversion, and inlined into the caller's loop the work of
// neighbouring values overlaps. number_format.h describes the form.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tolvak {
namespace detail {

// Writes the 8 decimal digits of `value` (below 10^8) with a few
// multiplications instead of a division per digit: the two 4-digit halves
// go into 32-bit lanes, split into 2-digit 16-bit lanes, then into byte
// lanes, each step dividing all lanes at once by a multiply and shift that
// is exact in its range.
inline void writeEightDigits(std::uint32_t value, char* out) {
  if constexpr (std::endian::native == std::endian::little) {
    // value / 10000 as a multiply and shift (exact for any 32-bit value),
    // spelled out because compilers do not always do it themselves.
    const std::uint64_t high = (std::uint64_t{value} * 3518437209u) >> 45;
    const std::uint64_t merged = high | (value - high * 10000) << 32;
    const std::uint64_t hundreds = ((merged * 10486) >> 20) & (0x7Fu | std::uint64_t{0x7F} << 32);
    const std::uint64_t pairs = hundreds | (merged - hundreds * 100) << 16;
    std::uint64_t digits = ((pairs * 103) >> 10) & 0x000F000F000F000Fu;
    digits |= (pairs - digits * 10) << 8;
    digits += 0x3030303030303030u;
    std::memcpy(out, &digits, 8);
  } else {
    for (int k = 7; k >= 0; --k, value /= 10) out[k] = static_cast<char>('0' + value % 10);
  }
}

// The text in front of the eight decimals when the value before the point
// is 0 to 999 of either sign: the padding, the sign, those digits and the point.
// Each text is 4 bytes ("  7.", " 42.", "999.", " -7.", "-42.") or, for
// -100 to -999, 5 ("-123."), where the number is wider than its 12 columns.
struct IntegerField {
  char text[7];
  unsigned char length;
};

// By sign * 1000 + the value before the point.
struct IntegerFields {
  IntegerField fields[2 * 1000];
};

constexpr IntegerFields makeIntegerFields() {
  IntegerFields table{};
  for (int negative = 0; negative < 2; ++negative) {
    for (int i = 0; i < 1000; ++i) {
      char digits[4] = {};
      int count = 0;
      int rest = i;
      do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
      } while (rest != 0);
      IntegerField& field = table.fields[negative * 1000 + i];
      const int length = negative + count + 1 < 4 ? 4 : negative + count + 1;
      int at = 0;
      for (; at < length - 1 - count - negative; ++at) field.text[at] = ' ';
      if (negative != 0) field.text[at++] = '-';
      while (count > 0) field.text[at++] = digits[--count];
      field.text[at++] = '.';
      field.length = static_cast<unsigned char>(at);
    }
  }
  return table;
}

inline constexpr IntegerFields kIntegerFields = makeIntegerFields();
static_assert(sizeof(IntegerField) == 8);

// The general path: any finite value, infinities and NaNs. Out of line,
// so that the common case stays short.
char* formatEightDecimalSlowly(float value, char* out);

}  // namespace detail

// The eight-decimal form of `value` at `out` (room for kMaxNumberText
// bytes); returns the end of the text. number_format.h describes the form.
inline char* formatEightDecimal(float value, char* out) {
  // The common case, with a single branch: a value below 1000 in magnitude
  // after rounding. |value| = significand / 2^shift; anything below 2^-40 (zero and
  // the subnormals included) rounds to 0 at 8 places, so it is taken as a
  // zero significand with the largest shift. The product significand * 10^8
  // stays below 2^51, and adding half minus one plus the lowest bit of the
  // truncated quotient before the shift rounds half to even.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t field = (bits >> 23) & 0xFF;
  const std::uint32_t negative = bits >> 31;
  if (field < 150) {
    const bool tiny = field <= 150 - 64;
    const std::uint32_t significand = tiny ? 0 : (bits & 0x7FFFFF) | 0x800000;
    const std::uint32_t shift = tiny ? 63 : 150 - field;
    constexpr std::uint64_t kScale = 100000000u;  // 10^8
    const std::uint64_t scaled = std::uint64_t{significand} * kScale;
    const std::uint64_t halfMinusOne = (std::uint64_t{1} << (shift - 1)) - 1;
    const std::uint64_t rounded = (scaled + halfMinusOne + ((scaled >> shift) & 1)) >> shift;
    if (rounded < 1000 * kScale) [[likely]] {
      // rounded / 10^8 = (rounded / 2^8) / 390625, the second division as a
      // multiply and shift that is exact below 2^29.
      const auto integerPart = static_cast<std::uint32_t>(((rounded >> 8) * 720575941u) >> 48);
      const auto fractionPart =
          static_cast<std::uint32_t>(rounded - integerPart * kScale);
      // All 8 bytes of the entry go out; the digits overwrite what lies past
      // its text.
      const detail::IntegerField& integerField = detail::kIntegerFields.fields[negative * 1000 + integerPart];
      std::memcpy(out, &integerField, sizeof integerField);
      out += integerField.length;
      detail::writeEightDigits(fractionPart, out);
      return out + 8;
    }
  }
  return detail::formatEightDecimalSlowly(value, out);
}

}  // namespace tolvak
