// The values of a pose line in the eight-decimal form, four (or two) at a
// time, with 16-byte registers: the split at the point and the eight
// decimals of all of them are worked out together, and only the texts are
// put in place one by one. Every x86-64 processor has SSE2, and the 32-bit
// x86 builds ask for it (-msse2); without it each value goes through
// formatEightDecimal, which gives the same bytes.
//
// The common case is a value below 1000 in magnitude; anything else (1000
// and up, infinities, NaNs) sends its whole group one by one through
// formatEightDecimal, which keeps the general path for it.
//
// Below 1000 the text before the point is the float's integer part as it
// stands: rounding to eight decimals could raise it only for a float within
// half of 10^-8 below an integer, and there is none (the nearest float below
// an integer k >= 1 is k minus at least 2^-24, about 6 * 10^-8).
// Taking the integer part off a float is exact, and what is left, m * 2^e
// with m below 2^24, times 10^8 = 390625 * 2^8 is m * 390625 * 2^(e + 8):
// a significand below 2^43, so the product is exact in a double. Below
// 2^52, adding 2^52 leaves a double whose last place is 1, so that addition
// rounds it to an integer, half to even, and the integer is the double's
// low bits. Values so small that they round to 0 (the subnormals included)
// come out as 0 the same way.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/eight_decimal.h"
#include "format/motion_file.h"
#include "format/number_format.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define TOLVAK_WIDE_EIGHT_DECIMAL 1
#else
#define TOLVAK_WIDE_EIGHT_DECIMAL 0
#endif

namespace tolvak {

// Room formatTabbedEightDecimals needs per value: a TAB and the longest
// number text.
inline constexpr std::size_t kMaxTabbedEightDecimal = 1 + kMaxNumberText;

namespace detail {

inline char* writeTabbedEightDecimal(std::uint32_t bits, char* out) {
  *out++ = '\t';
  return formatEightDecimal(std::bit_cast<float>(bits), out);
}

#if TOLVAK_WIDE_EIGHT_DECIMAL
// The bit pattern of 1000.0f. Magnitudes compare as signed integers in the
// order of their values; infinities and NaNs lie above every finite one.
inline constexpr int kThousandBits = 0x447A0000;

// Bit k of the result is set when value k of the four (32-bit lanes) is
// below 1000 in magnitude.
inline int belowThousand(__m128i bits) {
  const __m128i magnitudes = _mm_and_si128(bits, _mm_set1_epi32(0x7FFFFFFF));
  return _mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(magnitudes, _mm_set1_epi32(kThousandBits))));
}

// Four values below 1000 in magnitude, taken apart for their texts.
struct WideEightDecimals {
  __m128i fields;    // per value, its entry of kIntegerFields: sign * 1000 + integer part
  __m128i digitsAB;  // the eight decimals of values 0 and 1 in ASCII, 8 bytes each
  __m128i digitsCD;  // those of values 2 and 3
};

inline WideEightDecimals wideEightDecimals(__m128i bits) {
  const __m128 magnitudes = _mm_castsi128_ps(_mm_and_si128(bits, _mm_set1_epi32(0x7FFFFFFF)));
  const __m128i integers = _mm_cvttps_epi32(magnitudes);
  const __m128 rests = _mm_sub_ps(magnitudes, _mm_cvtepi32_ps(integers));
  const __m128d scale = _mm_set1_pd(1e8);
  const __m128d twoTo52 = _mm_set1_pd(0x1p52);
  const __m128d roundedAB = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(rests), scale), twoTo52);
  const __m128d roundedCD = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(rests, rests)), scale), twoTo52);
  // The decimals (below 10^8) are the low 32 bits of each double.
  const __m128i decimals = _mm_castps_si128(
      _mm_shuffle_ps(_mm_castpd_ps(roundedAB), _mm_castpd_ps(roundedCD), _MM_SHUFFLE(2, 0, 2, 0)));

  // Each value's decimals as two halves of four digits, the first in the
  // low 16 bits of its 32-bit lane: x / 10000 = (x * 3518437209) >> 45,
  // exact for any 32-bit x, on the even lanes and then the odd ones.
  const __m128i byTenThousand = _mm_set1_epi32(static_cast<int>(3518437209u));
  const __m128i highsEven = _mm_srli_epi64(_mm_mul_epu32(decimals, byTenThousand), 45);
  const __m128i highsOdd = _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(decimals, 32), byTenThousand), 45);
  const __m128i highs = _mm_or_si128(highsEven, _mm_slli_epi64(highsOdd, 32));
  const __m128i lows = _mm_sub_epi32(decimals, _mm_madd_epi16(highs, _mm_set1_epi32(10000)));
  const __m128i fours = _mm_or_si128(highs, _mm_slli_epi32(lows, 16));
  // Four digits (below 10^4) to two pairs: x / 100 = (x * 5243) >> 19.
  const __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(fours, _mm_set1_epi16(5243)), 3);
  const __m128i belowHundred = _mm_sub_epi16(fours, _mm_mullo_epi16(hundreds, _mm_set1_epi16(100)));
  const __m128i pairsAB = _mm_unpacklo_epi16(hundreds, belowHundred);
  const __m128i pairsCD = _mm_unpackhi_epi16(hundreds, belowHundred);
  // Two digits (below 100) to one byte each. y * 6554 holds y / 10 in its
  // high 16 bits, and in its low 16 bits the rest in tenths of 2^16, at
  // most 99 * 0.4 = 40 over (a tenth is 6553.6), so that ten times the low
  // bits, in their high 16 bits, is the last digit. Written as
  // multiplications, which compilers keep as they are, rather than y -
  // 10 * (y / 10), whose multiplication by 10 some turn into slower shifts.
  const __m128i byTen = _mm_set1_epi16(6554);
  const __m128i ten = _mm_set1_epi16(10);
  const __m128i zeros = _mm_set1_epi8('0');
  const __m128i tensAB = _mm_mulhi_epu16(pairsAB, byTen);
  const __m128i tensCD = _mm_mulhi_epu16(pairsCD, byTen);
  const __m128i onesAB = _mm_mulhi_epu16(_mm_mullo_epi16(pairsAB, byTen), ten);
  const __m128i onesCD = _mm_mulhi_epu16(_mm_mullo_epi16(pairsCD, byTen), ten);

  WideEightDecimals wide;
  wide.fields = _mm_add_epi32(integers, _mm_and_si128(_mm_srai_epi32(bits, 31), _mm_set1_epi32(1000)));
  wide.digitsAB = _mm_add_epi8(_mm_or_si128(tensAB, _mm_slli_epi16(onesAB, 8)), zeros);
  wide.digitsCD = _mm_add_epi8(_mm_or_si128(tensCD, _mm_slli_epi16(onesCD, 8)), zeros);
  return wide;
}

// A TAB, the text before the point of the value whose kIntegerFields entry
// is `field`, then its eight decimals (the low 8 bytes of `digits`). All 8
// bytes of the entry go out; the decimals overwrite what lies past its text.
inline char* putWideEightDecimal(int field, __m128i digits, char* out) {
  const IntegerField& integer = kIntegerFields.fields[field];
  *out++ = '\t';
  std::memcpy(out, &integer, sizeof integer);
  out += integer.length;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), digits);
  return out + 8;
}
#endif

}  // namespace detail

// Writes, for each of the four little-endian float32 values at `values`, a
// TAB and its eight-decimal form; `out` needs room for
// 4 * kMaxTabbedEightDecimal bytes. Returns the end of what it wrote.
inline char* formatTabbedEightDecimalQuad(const unsigned char* values, char* out) {
#if TOLVAK_WIDE_EIGHT_DECIMAL
  const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values));
  if (detail::belowThousand(bits) == 0xF) {
    const detail::WideEightDecimals wide = detail::wideEightDecimals(bits);
    out = detail::putWideEightDecimal(_mm_cvtsi128_si32(wide.fields), wide.digitsAB, out);
    out = detail::putWideEightDecimal(_mm_cvtsi128_si32(_mm_shuffle_epi32(wide.fields, 1)),
                                      _mm_unpackhi_epi64(wide.digitsAB, wide.digitsAB), out);
    out = detail::putWideEightDecimal(_mm_cvtsi128_si32(_mm_shuffle_epi32(wide.fields, 2)), wide.digitsCD, out);
    return detail::putWideEightDecimal(_mm_cvtsi128_si32(_mm_shuffle_epi32(wide.fields, 3)),
                                       _mm_unpackhi_epi64(wide.digitsCD, wide.digitsCD), out);
  }
#endif
  for (int k = 0; k < 4; ++k) out = detail::writeTabbedEightDecimal(decodeUint32(values + 4 * k), out);
  return out;
}

// The same for two values; `out` needs room for 2 * kMaxTabbedEightDecimal
// bytes.
inline char* formatTabbedEightDecimalPair(const unsigned char* values, char* out) {
#if TOLVAK_WIDE_EIGHT_DECIMAL
  // The upper two lanes hold zeros, which are below 1000 and go unused.
  const __m128i bits = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(values));
  if ((detail::belowThousand(bits) & 3) == 3) {
    const detail::WideEightDecimals wide = detail::wideEightDecimals(bits);
    out = detail::putWideEightDecimal(_mm_cvtsi128_si32(wide.fields), wide.digitsAB, out);
    return detail::putWideEightDecimal(_mm_cvtsi128_si32(_mm_shuffle_epi32(wide.fields, 1)),
                                       _mm_unpackhi_epi64(wide.digitsAB, wide.digitsAB), out);
  }
#endif
  for (int k = 0; k < 2; ++k) out = detail::writeTabbedEightDecimal(decodeUint32(values + 4 * k), out);
  return out;
}

// `count` values from `values` on, each a TAB and its eight-decimal form:
// four at a time, then two, then one. `out` needs room for
// count * kMaxTabbedEightDecimal bytes.
inline char* formatTabbedEightDecimals(const unsigned char* values, int count, char* out) {
  int k = 0;
  for (; k + 4 <= count; k += 4) out = formatTabbedEightDecimalQuad(values + 4 * k, out);
  if (k + 2 <= count) {
    out = formatTabbedEightDecimalPair(values + 4 * k, out);
    k += 2;
  }
  if (k < count) out = detail::writeTabbedEightDecimal(decodeUint32(values + 4 * k), out);
  return out;
}

}  // namespace tolvak
