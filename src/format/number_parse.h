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

// The nearest doubles to 10^-k: a multiplication costs a fraction of a
// division, and the check below absorbs the extra rounding.
inline constexpr double kNearestNegativePowersOf10[] = {
    1e0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,  1e-8,  1e-9,  1e-10, 1e-11,
    1e-12, 1e-13, 1e-14, 1e-15, 1e-16, 1e-17, 1e-18, 1e-19, 1e-20, 1e-21, 1e-22};

// A float keeps 24 of the double's 53 significand bits, so a midpoint
// between two floats is a double whose 29 bits dropped are exactly
// 1000...0. True for a double within 4 ulps of such a pattern: its
// rounding to float may differ from the true value's when d carries an
// error of up to 2 ulps.
inline bool nearFloatMidpoint(double d) {
  constexpr std::uint64_t kDroppedBits = 0x1FFFFFFFu;
  constexpr std::uint64_t kMidpoint = 0x10000000u;
  constexpr std::uint64_t kMargin = 4;
  return ((std::bit_cast<std::uint64_t>(d) - (kMidpoint - kMargin)) & kDroppedBits) <= 2 * kMargin;
}

// The sign goes on as a bit: a branch on it would be a coin toss.
inline float withSign(float magnitude, bool negative) {
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(magnitude) | (static_cast<std::uint32_t>(negative) << 31));
}

// The common case of decimalToFloat, kept inline for the parse's inner
// loop (exponent10 from -22 to 22), for nonzero digits below 2^53.
//
// The digits are an exact double, and so is 10^k for k >= 0; 10^-k is
// rounded. So d = digits * 10^exponent10 in doubles comes from at most two
// roundings of half a double ulp each, and lies within 2 ulps (of the
// binade of the true value v) of v. Rounding d to float gives the float
// nearest v unless a float midpoint lies between d and v, or d is itself a
// midpoint (v might be one, a tie, or lie on either side): doubles near a
// midpoint are left to the exact path. Outside the normal range plain
// round-to-nearest is not the rule, so those and zero are left to it too
// (false, nothing stored).
inline bool quickDecimalToFloat(std::uint64_t digits, int exponent10, bool negative, float& value) {
  if (digits == 0 || digits >= (std::uint64_t{1} << 53)) return false;
  const double exact = static_cast<double>(digits);
  const double d = exponent10 < 0 ? exact * kNearestNegativePowersOf10[-exponent10]
                                  : exact * kExactPowersOf10[exponent10];
  if (!(d >= 0x1p-126 && d < 0x1p127) || nearFloatMidpoint(d)) return false;
  value = withSign(static_cast<float>(d), negative);
  return true;
}

}  // namespace tolvak
