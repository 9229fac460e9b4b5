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

#include <cstdint>

namespace tolvak {

// The value of `digits` * 10^`exponent10` (digits below 10^19), with the
// sign, as a float by the rules above.
float decimalToFloat(std::uint64_t digits, std::int64_t exponent10, bool negative);

}  // namespace tolvak
