// Eight ASCII digits at a time, read as one little-endian 64-bit word.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tolvak {

inline std::uint64_t loadEightBytes(const char* p) {
  std::uint64_t chunk;
  std::memcpy(&chunk, p, 8);
  return chunk;
}

// True when every byte is '0'..'9': adding 0x46 carries into the top bit
// exactly for bytes above '9', subtracting 0x30 borrows into it exactly for
// bytes below '0'. Always false on a big-endian host, where the callers
// take their byte-by-byte way. The test is the one in Daniel Lemire,
// "Number Parsing at a Gigabyte per Second" (Software: Practice and
// Experience, 2021; arXiv:2101.11408), as the fast_float library uses it.
inline bool areEightDigits(std::uint64_t chunk) {
  if constexpr (std::endian::native != std::endian::little) return false;
  return (((chunk + 0x4646464646464646u) | (chunk - 0x3030303030303030u)) & 0x8080808080808080u) == 0;
}

// The value of eight unpacked decimal digits (bytes that each hold 0 to
// 9), the first the most significant: pairs of digits, then pairs of
// pairs, combined by multiplying all lanes at once. The two-multiplier
// form is aqrit's, as credited in the fast_float library
// (parse_eight_digits_unrolled).
inline std::uint32_t eightUnpackedDigitsValue(std::uint64_t chunk) {
  chunk = chunk * 10 + (chunk >> 8);  // each 16-bit lane: two digits' value
  const std::uint64_t mask = 0x000000FF000000FFu;
  const std::uint64_t mul1 = 100 + (std::uint64_t{1000000} << 32);
  const std::uint64_t mul2 = 1 + (std::uint64_t{10000} << 32);
  chunk = (((chunk & mask) * mul1) + (((chunk >> 16) & mask) * mul2)) >> 32;
  return static_cast<std::uint32_t>(chunk);
}

// The value of eight ASCII digits.
inline std::uint32_t eightDigitsValue(std::uint64_t chunk) {
  return eightUnpackedDigitsValue(chunk - 0x3030303030303030u);
}

}  // namespace tolvak
