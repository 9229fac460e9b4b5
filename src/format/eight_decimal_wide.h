// Two values of a pose line at a time in the eight-decimal form, with
// 16-byte registers: the rounding, the split at the point and the eight
// decimals of both values are worked out together, and only the texts are
// put in place one by one. SSE2 is part of every x86-64 processor; on other
// targets (32-bit x86 included) the pair goes through formatEightDecimal
// twice, which gives the same bytes.
//
// The rounding is exact in doubles: a float is m * 2^e with m below 2^24,
// and 10^8 is 390625 * 2^8, so |value| * 10^8 is m * 390625 * 2^(e + 8),
// whose significand is below 2^43 and fits a double whole. Below 2^52,
// adding 2^52 leaves a double whose last place is 1, so that addition
// rounds to an integer, half to even, and the integer is the double's low
// bits.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "format/eight_decimal.h"
#include "format/motion_file.h"

#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>
#define TOLVAK_WIDE_EIGHT_DECIMAL 1
#else
#define TOLVAK_WIDE_EIGHT_DECIMAL 0
#endif

namespace tolvak {

// Writes, for each of the two little-endian float32 values at `values`, a
// TAB and its eight-decimal form; `out` needs room for 2 * (1 + 48) bytes
// (the longest number text). Returns the end of what it wrote.
inline char* formatTabbedEightDecimalPair(const unsigned char* values, char* out) {
  const std::uint32_t bits[2] = {decodeUint32(values), decodeUint32(values + 4)};
#if TOLVAK_WIDE_EIGHT_DECIMAL
  const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(values));
  const __m128 magnitudes = _mm_castsi128_ps(_mm_and_si128(raw, _mm_set1_epi32(0x7FFFFFFF)));
  const __m128d scaled = _mm_mul_pd(_mm_cvtps_pd(magnitudes), _mm_set1_pd(1e8));
  // Both below 10^11 (false for NaNs and infinities): the rounding below
  // holds. Whether they also stay below 1000 before the point is checked
  // on the integer parts.
  if (_mm_movemask_pd(_mm_cmplt_pd(scaled, _mm_set1_pd(1e11))) == 3) {
    const __m128i twoTo52 = _mm_castpd_si128(_mm_set1_pd(0x1p52));
    const __m128i rounded = _mm_sub_epi64(_mm_castpd_si128(_mm_add_pd(scaled, _mm_set1_pd(0x1p52))), twoTo52);
    // rounded / 10^8 = (rounded / 2^8) / 390625, the second division as a
    // multiply and shift that is exact below 2^29 (formatEightDecimal
    // does the same).
    const __m128i integers =
        _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(rounded, 8), _mm_set1_epi64x(720575941)), 48);
    const auto integerA = static_cast<std::uint32_t>(_mm_cvtsi128_si32(integers));
    const auto integerB = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(integers, 8)));
    if ((integerA < 1000) & (integerB < 1000)) {
      const __m128i fractions = _mm_sub_epi64(rounded, _mm_mul_epu32(integers, _mm_set1_epi64x(100000000)));
      // Each fraction (below 10^8) as two halves of four digits, one 32-bit
      // lane each ("high" first), then as 16-bit lanes: A high, A low,
      // B high, B low.
      const __m128i highs = _mm_srli_epi64(_mm_mul_epu32(fractions, _mm_set1_epi64x(3518437209u)), 45);
      const __m128i lows = _mm_sub_epi64(fractions, _mm_mul_epu32(highs, _mm_set1_epi64x(10000)));
      const __m128i halves = _mm_or_si128(highs, _mm_slli_epi64(lows, 32));
      const __m128i fours = _mm_packs_epi32(halves, halves);
      // Four digits (below 10^4) to two pairs: x / 100 = (x * 5243) >> 19.
      const __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(fours, _mm_set1_epi16(5243)), 3);
      const __m128i belowHundred = _mm_sub_epi16(fours, _mm_mullo_epi16(hundreds, _mm_set1_epi16(100)));
      const __m128i pairs = _mm_unpacklo_epi16(hundreds, belowHundred);
      // Two digits (below 100) to one byte each: y / 10 = (y * 6554) >> 16.
      const __m128i tens = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));
      const __m128i ones = _mm_sub_epi16(pairs, _mm_mullo_epi16(tens, _mm_set1_epi16(10)));
      const __m128i digits = _mm_add_epi8(_mm_or_si128(tens, _mm_slli_epi16(ones, 8)), _mm_set1_epi8('0'));

      // All 8 bytes of an integer field go out; the digits overwrite what
      // lies past its text.
      const detail::IntegerField& fieldA = detail::kIntegerFields.fields[bits[0] >> 31][integerA];
      *out++ = '\t';
      std::memcpy(out, &fieldA, sizeof fieldA);
      out += fieldA.length;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), digits);
      out += 8;
      const detail::IntegerField& fieldB = detail::kIntegerFields.fields[bits[1] >> 31][integerB];
      *out++ = '\t';
      std::memcpy(out, &fieldB, sizeof fieldB);
      out += fieldB.length;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_srli_si128(digits, 8));
      return out + 8;
    }
  }
#endif
  for (const std::uint32_t b : bits) {
    *out++ = '\t';
    out = formatEightDecimal(std::bit_cast<float>(b), out);
  }
  return out;
}

}  // namespace tolvak
