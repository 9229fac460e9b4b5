// Reading the numbers of a dump line as its bytes pass.
//
// A line may reach the reader in pieces of any size, and a number may be
// cut anywhere by the end of a piece. Each scanner keeps what it has taken
// so far in a fixed set of fields, however long the number is: at most 19
// significant digits, a count of the digits that only move the point, and
// an exponent that stops growing at a bound (anything beyond a few hundred
// already decides zero or infinity).
//
// Float parse: white space (space, TAB, LF, CR, VT, FF) is skipped, then an
// optional sign. Right after an explicit sign, "INF" and "NAN" (upper case
// only) give an infinity or a quiet NaN with that sign; a word begun but not
// completed is no number. Otherwise decimal digits with at most one point
// and at least one digit, then optionally an exponent: "e" or "E", an
// optional sign and digits, where an "e" with no digits counts as exponent 0
// and is taken with its sign. The parse stops before the first character
// that does not fit. The number is formed from its first 19 significant
// digits (later digits only move the point) and converted by
// decimalToFloat.
//
// Count parse: white space, an optional sign and at least one digit; the
// number modulo 2^32 with its sign applied, as a signed 32-bit value.
#pragma once

#include <cstdint>

namespace tolvak {

// One float parse. Use: start(), then scan() over the pieces of the line
// until done(); if the line ends first, endOfLine() settles it.
class FloatScanner {
 public:
  void start();

  // Takes characters from [p, end). Returns where it stopped: before the
  // first character that is not part of the number once done(), otherwise
  // `end` (the number may go on in the next piece).
  const char* scan(const char* p, const char* end);

  // The line has ended: a number still open is complete, anything else is
  // no number.
  void endOfLine();

  bool done() const { return phase_ == Phase::kNumber || phase_ == Phase::kFailed; }
  // Once done(): whether a number was found, and its value.
  bool found() const { return phase_ == Phase::kNumber; }
  float value() const { return value_; }

 private:
  enum class Phase {
    kSpace,           // white space before the number
    kSign,            // right after an explicit sign
    kWord,            // inside "INF" or "NAN"
    kInteger,         // digits before the point
    kFraction,        // digits after the point
    kExponentSign,    // right after "e" or "E"
    kExponentDigits,  // after the exponent's sign or first digit
    kNumber,
    kFailed,
  };

  const char* scanInteger(const char* p, const char* end);
  const char* scanFraction(const char* p, const char* end);
  const char* endMantissa(const char* p);
  void finishNumber();

  Phase phase_ = Phase::kSpace;
  bool negative_ = false;
  bool sawDigit_ = false;
  bool negativeExponent_ = false;
  const char* word_ = nullptr;  // "INF" or "NAN"
  int wordMatched_ = 0;
  std::uint64_t digits_ = 0;     // the first 19 significant digits
  std::int64_t exponent10_ = 0;  // where the point stands relative to digits_
  std::int64_t exponent_ = 0;    // the written exponent, held at a bound
  float value_ = 0.0f;
};

// The common case of a float parse, settled in one go: white space of
// spaces and TABs, an optional sign, and at most 19 digits with at most one
// point, ended by a character of [p, end) that cannot continue the number,
// or by `end` itself when that is the end of the line. Returns where the
// number stopped and stores its value, exactly as FloatScanner would; null
// when the text is of any other form (or might go on past `end`), which
// then needs FloatScanner.
const char* scanShortDecimal(const char* p, const char* end, bool endsLine, float& value);

// The writer's 12- and 13-column forms (read as printed_columns_reader.h
// reads them), when the number ends right after them. Same contract as
// scanShortDecimal, which tries them first.
const char* scanPrintedColumns(const char* p, const char* end, bool endsLine, float& value);

// One count parse, used like FloatScanner.
class CountScanner {
 public:
  void start();
  const char* scan(const char* p, const char* end);
  void endOfLine();

  bool done() const { return phase_ == Phase::kDone || phase_ == Phase::kFailed; }
  bool found() const { return phase_ == Phase::kDone; }
  std::int32_t value() const { return value_; }

 private:
  enum class Phase { kSpace, kFirstDigit, kDigits, kDone, kFailed };

  Phase phase_ = Phase::kSpace;
  bool negative_ = false;
  std::uint32_t magnitude_ = 0;  // modulo 2^32
  std::int32_t value_ = 0;
};

}  // namespace tolvak
