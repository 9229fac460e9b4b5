// The conversion step of the dump's float parse: a decimal number, formed
// from at most 19 significant digits and a power of ten, to single
// precision. number_scan.h takes the digits out of a line.
//
//   magnitude below 2^-149 (but not zero)   -> zero of the same sign
//   2^-149 up to 2^127                      -> nearest float, ties to even
//   2^127 up to 2^128                       -> cut toward zero (stays finite)
//   2^128 and above                         -> infinity
// A zero with a minus sign is negative zero. Exponents of any size are safe.
#pragma once

#include <bit>
#include <cstdint>

namespace tolvak {

// The value of `digits` * 10^`exponent10` (digits below 10^19), with the
// sign, as a float by the rules above.
float decimalToFloat(std::uint64_t digits, std::int64_t exponent10, bool negative);

inline constexpr double kExactPowersOf10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The common case of decimalToFloat, kept inline for the parse's inner
// loop (exponent10 from -22 to 22). With nonzero digits below 2^53 both
// operands are exact doubles, so one multiplication or division gives the
// correctly rounded double d. Rounding d to float then gives the correct
// float, unless d lies exactly halfway between two floats (the true value
// may be on either side), or outside the normal range where plain
// round-to-nearest is the rule. False (nothing stored) in those cases and
// for zero: decimalToFloat settles them.
inline bool quickDecimalToFloat(std::uint64_t digits, int exponent10, bool negative, float& value) {
  if (digits == 0 || digits >= (std::uint64_t{1} << 53)) return false;
  const double exact = static_cast<double>(digits);
  const double d = exponent10 < 0 ? exact / kExactPowersOf10[-exponent10] : exact * kExactPowersOf10[exponent10];
  if (!(d >= 0x1p-126 && d < 0x1p127)) return false;
  // A float keeps 24 of the double's 53 significand bits; d is halfway
  // when the 29 bits dropped are exactly 1000...0.
  if ((std::bit_cast<std::uint64_t>(d) & 0x1FFFFFFFu) == 0x10000000u) return false;
  const float nearest = static_cast<float>(d);
  value = negative ? -nearest : nearest;
  return true;
}

}  // namespace tolvak
