#include "format/number_parse.h"

#include <bit>
#include <cmath>
#include <limits>

namespace tolvak {
namespace {

// Exact conversion for the cases the fast path cannot settle: a small
// fixed-size unsigned big integer, little-endian base 2^32.

class BigInt {
 public:
  static constexpr int kLimbs = 40;  // 1280 bits; the largest use is ~420

  explicit BigInt(std::uint64_t value) {
    limbs_[0] = static_cast<std::uint32_t>(value);
    limbs_[1] = static_cast<std::uint32_t>(value >> 32);
    size_ = limbs_[1] != 0 ? 2 : (limbs_[0] != 0 ? 1 : 0);
  }

  void multiply(std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (int i = 0; i < size_; ++i) {
      const std::uint64_t product = std::uint64_t{limbs_[i]} * factor + carry;
      limbs_[i] = static_cast<std::uint32_t>(product);
      carry = product >> 32;
    }
    if (carry != 0) limbs_[size_++] = static_cast<std::uint32_t>(carry);
  }

  void multiplyByPowerOf10(int power) {
    for (; power >= 9; power -= 9) multiply(1000000000u);
    static constexpr std::uint32_t kSmall[] = {1,      10,      100,      1000,     10000,
                                               100000, 1000000, 10000000, 100000000};
    multiply(kSmall[power]);
  }

  void shiftLeft(int bits) {
    if (size_ == 0) return;
    const int whole = bits / 32;
    const int part = bits % 32;
    if (part != 0) {
      std::uint32_t carry = 0;
      for (int i = 0; i < size_; ++i) {
        const std::uint32_t next = limbs_[i] >> (32 - part);
        limbs_[i] = limbs_[i] << part | carry;
        carry = next;
      }
      if (carry != 0) limbs_[size_++] = carry;
    }
    if (whole != 0) {
      for (int i = size_ - 1; i >= 0; --i) limbs_[i + whole] = limbs_[i];
      for (int i = 0; i < whole; ++i) limbs_[i] = 0;
      size_ += whole;
    }
  }

  int bitLength() const {
    if (size_ == 0) return 0;
    return 32 * (size_ - 1) + std::bit_width(limbs_[size_ - 1]);
  }

  friend int compare(const BigInt& a, const BigInt& b) {
    if (a.size_ != b.size_) return a.size_ < b.size_ ? -1 : 1;
    for (int i = a.size_ - 1; i >= 0; --i) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
    }
    return 0;
  }

 private:
  std::uint32_t limbs_[kLimbs] = {};
  int size_ = 0;
};

// Divides the fraction numerator / denominator by 2^power, keeping both
// integers: a positive power shifts the denominator, a negative one the
// numerator.
void divideByPowerOfTwo(BigInt& numerator, BigInt& denominator, int power) {
  if (power >= 0) {
    denominator.shiftLeft(power);
  } else {
    numerator.shiftLeft(-power);
  }
}

// Sign of numerator - denominator * 2^power.
int compareWithPowerOfTwo(const BigInt& numerator, const BigInt& denominator, int power) {
  BigInt left = numerator;
  BigInt right = denominator;
  divideByPowerOfTwo(left, right, power);
  return compare(left, right);
}

int countDecimalDigits(std::uint64_t value) {
  int digits = 0;
  do {
    ++digits;
    value /= 10;
  } while (value != 0);
  return digits;
}

float makeFloat(std::uint32_t significand, int exponent, bool negative) {
  const float magnitude = std::ldexp(static_cast<float>(significand), exponent);
  return negative ? -magnitude : magnitude;
}

// The exact conversion: the value is numerator / denominator with both as
// big integers, and every decision is an exact comparison.
float exactDecimalToFloat(std::uint64_t digits, int exponent10, bool negative) {
  BigInt numerator(digits);
  BigInt denominator(1);
  if (exponent10 >= 0) {
    numerator.multiplyByPowerOf10(exponent10);
  } else {
    denominator.multiplyByPowerOf10(-exponent10);
  }
  // Binary exponent e with 2^e <= value < 2^(e+1); the bit lengths give it
  // to within one.
  int exponent = numerator.bitLength() - denominator.bitLength();
  if (compareWithPowerOfTwo(numerator, denominator, exponent) < 0) --exponent;

  const float infinity = std::numeric_limits<float>::infinity();
  if (exponent >= 128) return negative ? -infinity : infinity;
  if (exponent < -149) return negative ? -0.0f : 0.0f;

  // Scale so that the integer part of value / 2^scale is the significand:
  // 24 bits for normal numbers, fewer below 2^-126.
  const int scale = exponent - 23 > -149 ? exponent - 23 : -149;
  BigInt scaledNumerator = numerator;
  BigInt scaledDenominator = denominator;
  divideByPowerOfTwo(scaledNumerator, scaledDenominator, scale);
  // Long division, one bit at a time: the quotient has at most 24 bits.
  std::uint32_t significand = 0;
  for (int bit = 24; bit >= 0; --bit) {
    const std::uint32_t candidate = significand | std::uint32_t{1} << bit;
    BigInt product = scaledDenominator;
    product.multiply(candidate);
    if (compare(product, scaledNumerator) <= 0) significand = candidate;
  }
  if (exponent < 127) {
    // Round to nearest, ties to even: compare 2 * value with
    // (2 * significand + 1) * denominator.
    BigInt twiceValue = scaledNumerator;
    twiceValue.shiftLeft(1);
    BigInt midpoint = scaledDenominator;
    midpoint.multiply(2 * significand + 1);
    const int order = compare(twiceValue, midpoint);
    if (order > 0 || (order == 0 && (significand & 1) != 0)) ++significand;
  }
  // From 2^127 up the value is cut toward zero, so it stays finite.
  return makeFloat(significand, scale, negative);
}

}  // namespace

float decimalToFloat(std::uint64_t digits, std::int64_t exponent10, bool negative) {
  if (digits == 0) return negative ? -0.0f : 0.0f;
  if (exponent10 >= -22 && exponent10 <= 22) {
    float quick;
    if (quickDecimalToFloat(digits, static_cast<int>(exponent10), negative, quick)) return quick;
  }

  const std::int64_t magnitude = countDecimalDigits(digits) + exponent10;
  // value >= 10^(magnitude - 1) and < 10^magnitude.
  if (magnitude > 39) {  // >= 10^39 > 2^128
    const float infinity = std::numeric_limits<float>::infinity();
    return negative ? -infinity : infinity;
  }
  if (magnitude < -45) return negative ? -0.0f : 0.0f;  // < 10^-46 < 2^-149
  return exactDecimalToFloat(digits, static_cast<int>(exponent10), negative);
}

}  // namespace tolvak
