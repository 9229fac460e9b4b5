// The dump writer's 12- and 13-column forms read back as
// printed_columns_reader.h does, with 16-byte registers: one compare per
// character class checks all columns of a value at once, and the digits
// come out of the same register already stripped of their '0'. Every x86-64 processor has SSE2 and the 32-bit x86 builds ask
// for it (-msse2), so this needs no check at run time; without SSE2
// kWideColumnsReader is false and the callers keep to readPrintedColumns.
#pragma once

#include <cstdint>

#include "format/printed_columns_reader.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define TOLVAK_WIDE_COLUMNS_READER 1
#else
#define TOLVAK_WIDE_COLUMNS_READER 0
#endif

namespace tolvak {

inline constexpr bool kWideColumnsReader = TOLVAK_WIDE_COLUMNS_READER != 0;

// Bytes readPrintedColumnsWide may look at from the start of a value.
inline constexpr int kWideColumnsReach = 17;

#if TOLVAK_WIDE_COLUMNS_READER
namespace detail {

// What the three columns before the last integer digit may hold, looked up
// by their classes. A register is loaded so that the point is its byte 4:
// from the separator for the 12-column form ("\t  -1.25000000": separator,
// then two columns of spaces, "-" or digits), from the first column for the
// 13-column form ("-135.24705505": "-" or a digit, then two digits). The
// index holds, for those three bytes, which are digits (bits 0-2), which
// are "-" (bits 3-5) and which are spaces (bits 6-8); bit 9 is set for the
// 13-column form. An entry is 0 for a combination that is not the writer's,
// 1 for a valid positive value and 3 for a valid negative one.
inline constexpr int kLeadClasses = 1 << 10;

struct LeadTable {
  unsigned char entry[kLeadClasses];
};

constexpr LeadTable makeLeadTable() {
  LeadTable table{};
  enum Class { kDigit, kMinus, kSpace, kOther };
  for (int index = 0; index < kLeadClasses; ++index) {
    Class cls[3] = {};
    bool possible = true;
    for (int b = 0; b < 3; ++b) {
      const int digit = (index >> b) & 1;
      const int minus = (index >> (3 + b)) & 1;
      const int space = (index >> (6 + b)) & 1;
      if (digit + minus + space > 1) possible = false;
      cls[b] = digit != 0 ? kDigit : minus != 0 ? kMinus : space != 0 ? kSpace : kOther;
    }
    if (!possible) continue;
    const bool wide = ((index >> 9) & 1) != 0;
    bool valid;
    bool negative;
    if (wide) {
      // "dddd" or "-ddd" before the point.
      valid = (cls[0] == kDigit || cls[0] == kMinus) && cls[1] == kDigit && cls[2] == kDigit;
      negative = cls[0] == kMinus;
    } else {
      // Byte 0 is the separator, checked apart. Then, right-aligned with
      // the digit that follows: "dd", "-d", " d", " -" or "  ".
      const Class c1 = cls[1];
      const Class c2 = cls[2];
      valid = (c2 == kDigit && (c1 == kDigit || c1 == kMinus || c1 == kSpace)) ||
              (c1 == kSpace && (c2 == kMinus || c2 == kSpace));
      negative = c1 == kMinus || c2 == kMinus;
    }
    if (valid) table.entry[index] = negative ? 3 : 1;
  }
  return table;
}

inline constexpr LeadTable kLeadTable = makeLeadTable();

// The low 8 bytes of a register. A 32-bit target has no 64-bit general
// register to move them to in one step, so they go through memory there.
inline std::uint64_t lowEightBytes(__m128i bytes) {
#if defined(__x86_64__)
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(bytes));
#else
  std::uint64_t low;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(&low), bytes);
  return low;
#endif
}

// The digits the forms need in every case: the last integer digit (byte 3)
// and the eight after the point (bytes 5 to 12).
inline constexpr int kNeededDigits = 0x1FE8;

}  // namespace detail

// readPrintedColumns, for a value with at least kWideColumnsReach bytes
// between p and end: the same results, the same null for every other text.
inline const char* readPrintedColumnsWide(const char* p, float& value) {
  // The point decides the form; the 13-column form's register starts one
  // byte later, so that its point is byte 4 as well.
  int wide;
  if (p[4] == '.') {
    wide = 0;
  } else if (p[5] == '.') {
    wide = 1;
  } else {
    return nullptr;
  }
  const bool separatorFits = (p[0] == '\t') | (p[0] == ' ');
  const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + wide));
  const __m128i values = _mm_sub_epi8(text, _mm_set1_epi8('0'));
  // A byte is a digit when its value minus '0' is at most 9, unsigned.
  const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(values, _mm_set1_epi8(9)), values);
  const int digits = _mm_movemask_epi8(isDigit);
  const int minuses = _mm_movemask_epi8(_mm_cmpeq_epi8(text, _mm_set1_epi8('-')));
  const int spaces = _mm_movemask_epi8(_mm_cmpeq_epi8(text, _mm_set1_epi8(' ')));
  const int lead = detail::kLeadTable.entry[(digits & 7) | (minuses & 7) << 3 | (spaces & 7) << 6 | wide << 9];
  if (!separatorFits || lead == 0 || (digits & detail::kNeededDigits) != detail::kNeededDigits) return nullptr;

  // Digit values with every other byte zero: bytes 0 to 3 the integer part
  // (most significant first), 5 to 12 the decimals.
  const __m128i digitValues = _mm_and_si128(values, isDigit);
  auto integer = static_cast<std::uint32_t>(_mm_cvtsi128_si32(digitValues));
  integer = integer * 10 + (integer >> 8);  // bytes 0 and 2: two digits each
  integer = (integer & 0xFF) * 100 + ((integer >> 16) & 0xFF);
  const std::uint64_t decimals = detail::lowEightBytes(_mm_srli_si128(digitValues, 5));
  value = detail::eightDecimalValue(std::uint64_t{integer} * 100000000u + eightUnpackedDigitsValue(decimals), lead == 3);
  return p + kPrintedColumnsWidth + wide;
}
#else
inline const char* readPrintedColumnsWide(const char* p, float& value) {
  return readPrintedColumns(p, p + kWideColumnsReach, value);
}
#endif

}  // namespace tolvak
