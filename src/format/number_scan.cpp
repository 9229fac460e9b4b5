#include "format/number_scan.h"

#include <bit>
#include <cstddef>
#include <limits>

#include "format/eight_digits.h"
#include "format/number_parse.h"
#include "format/printed_columns_reader.h"

namespace tolvak {
namespace {

// A digit is kept while fewer than 19 significant ones are: below 10^18.
// Leading zeros keep the digits at 0 and so are kept without counting.
constexpr std::uint64_t kKeepAnotherDigit = 1000000000000000000u;

// Eight more digits fit the 19 while the digits are below 10^11.
constexpr std::uint64_t kKeepEightDigits = 100000000000u;

// The written exponent stops growing here: beyond a few hundred it already
// decides zero or infinity, whatever the digits.
constexpr std::int64_t kExponentBound = 100000;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char* skipSpace(const char* p, const char* end) {
  while (p != end && isSpace(*p)) ++p;
  return p;
}

unsigned digitValue(char c) { return static_cast<unsigned>(c - '0'); }

// An optional sign at p (p != end): takes it and sets `negative`; false
// when there is none.
bool takeSign(const char*& p, bool& negative) {
  if (*p != '+' && *p != '-') return false;
  negative = *p++ == '-';
  return true;
}

}  // namespace

const char* scanPrintedColumns(const char* p, const char* end, bool endsLine, float& value) {
  float read;
  const char* const stop = readPrintedColumns(p, end, read);
  if (stop == nullptr) return nullptr;
  if (stop == end ? !endsLine : isDigit(*stop) || *stop == 'e' || *stop == 'E') return nullptr;
  value = read;
  return stop;
}

const char* scanShortDecimal(const char* p, const char* end, bool endsLine, float& value) {
  if (const char* stop = scanPrintedColumns(p, end, endsLine, value)) return stop;
  while (p != end && (*p == ' ' || *p == '\t')) ++p;
  if (p == end) return nullptr;
  bool negative = false;
  takeSign(p, negative);
  // Up to 19 digits are all kept, leading zeros included, so the digits
  // and the place of the point are those FloatScanner forms.
  constexpr std::ptrdiff_t kMaxDigits = 19;
  std::uint64_t digits = 0;
  const char* const first = p;
  const char* limit = end - p > kMaxDigits ? p + kMaxDigits : end;
  for (; p != limit && isDigit(*p); ++p) digits = digits * 10 + digitValue(*p);
  std::ptrdiff_t count = p - first;
  std::ptrdiff_t fraction = 0;
  if (p != end && *p == '.') {
    ++p;
    if (end - p >= 8 && count <= kMaxDigits - 8) {
      const std::uint64_t chunk = loadEightBytes(p);
      if (areEightDigits(chunk)) {
        digits = digits * 100000000u + eightDigitsValue(chunk);
        p += 8;
        fraction = 8;
      }
    }
    const char* const fractionStart = p - fraction;
    limit = end - p > kMaxDigits - count - fraction ? p + (kMaxDigits - count - fraction) : end;
    for (; p != limit && isDigit(*p); ++p) digits = digits * 10 + digitValue(*p);
    fraction = p - fractionStart;
    count += fraction;
  }
  if (count == 0) return nullptr;
  if (p == end) {
    if (!endsLine) return nullptr;  // the next piece may hold more of it
  } else if (isDigit(*p) || *p == 'e' || *p == 'E') {
    return nullptr;  // more than 19 digits, or an exponent
  }
  if (!quickDecimalToFloat(digits, -static_cast<int>(fraction), negative, value)) {
    value = decimalToFloat(digits, -fraction, negative);
  }
  return p;
}

void FloatScanner::start() { *this = FloatScanner(); }

const char* FloatScanner::scan(const char* p, const char* end) {
  while (p != end) {
    switch (phase_) {
      case Phase::kSpace:
        p = skipSpace(p, end);
        if (p == end) return p;
        phase_ = takeSign(p, negative_) ? Phase::kSign : Phase::kInteger;
        break;
      case Phase::kSign:
        if (*p == 'I' || *p == 'N') {
          word_ = *p == 'I' ? "INF" : "NAN";
          phase_ = Phase::kWord;
        } else {
          phase_ = Phase::kInteger;
        }
        break;
      case Phase::kWord:
        for (; p != end && wordMatched_ < 3; ++p, ++wordMatched_) {
          if (*p != word_[wordMatched_]) {
            phase_ = Phase::kFailed;
            return p;
          }
        }
        if (wordMatched_ == 3) {
          const float infinity = std::numeric_limits<float>::infinity();
          if (word_[0] == 'I') {
            value_ = negative_ ? -infinity : infinity;
          } else {
            value_ = std::bit_cast<float>((negative_ ? 0x80000000u : 0u) | 0x7FC00000u);
          }
          phase_ = Phase::kNumber;
          return p;
        }
        break;
      case Phase::kInteger:
        p = scanInteger(p, end);
        if (done()) return p;
        break;
      case Phase::kFraction:
        p = scanFraction(p, end);
        if (done()) return p;
        break;
      case Phase::kExponentSign:
        if (*p == '+' || *p == '-') {
          negativeExponent_ = *p == '-';
          ++p;
        }
        phase_ = Phase::kExponentDigits;
        break;
      case Phase::kExponentDigits:
        for (; p != end && isDigit(*p); ++p) {
          if (exponent_ < kExponentBound) exponent_ = exponent_ * 10 + digitValue(*p);
        }
        if (p != end) {
          finishNumber();
          return p;
        }
        break;
      case Phase::kNumber:
      case Phase::kFailed:
        return p;
    }
  }
  return p;
}

const char* FloatScanner::scanInteger(const char* p, const char* end) {
  for (; p != end && isDigit(*p); ++p) {
    sawDigit_ = true;
    if (digits_ < kKeepAnotherDigit) {
      digits_ = digits_ * 10 + digitValue(*p);
    } else {
      ++exponent10_;  // a dropped digit before the point moves it
    }
  }
  if (p == end) return p;
  if (*p == '.') {
    phase_ = Phase::kFraction;
    return p + 1;
  }
  return endMantissa(p);
}

const char* FloatScanner::scanFraction(const char* p, const char* end) {
  // Eight digits at a time while the result cannot pass 19 digits.
  while (end - p >= 8 && digits_ < kKeepEightDigits) {
    const std::uint64_t chunk = loadEightBytes(p);
    if (!areEightDigits(chunk)) break;
    digits_ = digits_ * 100000000u + eightDigitsValue(chunk);
    exponent10_ -= 8;
    p += 8;
    sawDigit_ = true;
  }
  for (; p != end && isDigit(*p); ++p) {
    sawDigit_ = true;
    if (digits_ < kKeepAnotherDigit) {
      digits_ = digits_ * 10 + digitValue(*p);
      --exponent10_;
    }  // a dropped digit after the point changes nothing
  }
  if (p == end) return p;
  return endMantissa(p);
}

// At the first character after the digits (and point).
const char* FloatScanner::endMantissa(const char* p) {
  if (!sawDigit_) {
    phase_ = Phase::kFailed;
    return p;
  }
  if (*p == 'e' || *p == 'E') {
    phase_ = Phase::kExponentSign;
    return p + 1;
  }
  finishNumber();
  return p;
}

void FloatScanner::finishNumber() {
  const std::int64_t exponent10 = exponent10_ + (negativeExponent_ ? -exponent_ : exponent_);
  value_ = decimalToFloat(digits_, exponent10, negative_);
  phase_ = Phase::kNumber;
}

void FloatScanner::endOfLine() {
  switch (phase_) {
    case Phase::kSpace:
    case Phase::kSign:
    case Phase::kWord:
      phase_ = Phase::kFailed;
      break;
    case Phase::kInteger:
    case Phase::kFraction:
      if (sawDigit_) {
        finishNumber();
      } else {
        phase_ = Phase::kFailed;
      }
      break;
    case Phase::kExponentSign:
    case Phase::kExponentDigits:
      finishNumber();
      break;
    case Phase::kNumber:
    case Phase::kFailed:
      break;
  }
}

void CountScanner::start() { *this = CountScanner(); }

const char* CountScanner::scan(const char* p, const char* end) {
  while (p != end) {
    switch (phase_) {
      case Phase::kSpace:
        p = skipSpace(p, end);
        if (p == end) return p;
        takeSign(p, negative_);
        phase_ = Phase::kFirstDigit;
        break;
      case Phase::kFirstDigit:
        if (!isDigit(*p)) {
          phase_ = Phase::kFailed;
          return p;
        }
        phase_ = Phase::kDigits;
        break;
      case Phase::kDigits:
        // Unsigned arithmetic wraps modulo 2^32, which is exactly the rule
        // for numbers of any length.
        for (; p != end && isDigit(*p); ++p) magnitude_ = magnitude_ * 10u + digitValue(*p);
        if (p != end) {
          endOfLine();
          return p;
        }
        break;
      case Phase::kDone:
      case Phase::kFailed:
        return p;
    }
  }
  return p;
}

void CountScanner::endOfLine() {
  if (phase_ == Phase::kDigits) {
    value_ = static_cast<std::int32_t>(negative_ ? 0u - magnitude_ : magnitude_);
    phase_ = Phase::kDone;
  } else if (phase_ != Phase::kDone) {
    phase_ = Phase::kFailed;
  }
}

}  // namespace tolvak
