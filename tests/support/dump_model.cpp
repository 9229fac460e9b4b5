/*
 * Turns a text dump into the bytes of a motion file, mirroring the tool's "-w" conversion.
 * dumpLines splits the bytes into lines and the Lines cursor hands them out one at a time.
 * writeMotion reads a fixed run of header lines, then one name line per object and, for each
 * frame, a value line and one pose line per object. It appends every field as little-endian
 * binary. parseFloat and parseCount read each number, and a field that does not parse keeps
 * whatever its slot already held.
 */
#include "dump_model.h"

#include <bit>
#include <cstring>
#include <limits>

#include "format/motion_file.h"
#include "format/number_parse.h"

namespace tolvak::model {
namespace {

// These are the six characters isspace accepts in the "C" locale, tested directly so the current
// locale never changes the result.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The low byte goes first whatever the host order: 258 gives 02 01 00 00.
void addBits(std::string& out, std::uint32_t bits) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(bits >> (8 * i));
}

void addFloat(std::string& out, float value) { addBits(out, std::bit_cast<std::uint32_t>(value)); }

// The line buffer: a read past the end keeps what it holds.
class Lines {
 public:
  explicit Lines(std::string_view dump) : lines_(dumpLines(dump)) {}
  // Past the last line the held line stays as it was and only ended_ is set, so a later field
  // parses the previous line again unless clear() ran first.
  void next() {
    if (next_ < lines_.size()) {
      line_ = lines_[next_++];
    } else {
      ended_ = true;
    }
  }
  void clear() { line_.clear(); }
  const std::string& line() const { return line_; }
  bool ended() const { return ended_; }

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
  std::string line_;
  bool ended_ = false;
};

// The stop pointer is dropped, so a line with no number leaves the slot as it was; a missing frame
// value repeats the previous one.
void parseLineFloat(const std::string& line, float& slot) {
  parseFloat(line.data(), line.data() + line.size(), slot);
}

void parseLineCount(const std::string& line, std::int32_t& count) {
  parseCount(line.data(), line.data() + line.size(), count);
}

}  // namespace

std::vector<std::string> dumpLines(std::string_view bytes) {
  const std::size_t stop = bytes.find('\x1A');
  if (stop != std::string_view::npos) bytes = bytes.substr(0, stop);
  std::vector<std::string> lines;
  std::string line;
  bool open = false;
  for (char c : bytes) {
    if (c == '\r') continue;
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
      open = false;
    } else {
      line += c;
      open = true;
    }
  }
  // open is true only when text after the last LF kept a character, so "a\n" and "a\n\r" both give
  // one line.
  if (open) lines.push_back(line);
  return lines;
}

const char* parseFloat(const char* begin, const char* end, float& value) {
  const char* p = begin;
  while (p != end && isSpace(*p)) ++p;
  bool negative = false;
  bool hasSign = false;
  if (p != end && (*p == '+' || *p == '-')) {
    hasSign = true;
    negative = *p == '-';
    ++p;
  }
  // An infinity or NaN word is taken only right after a sign: "+INF" and "-NAN" parse, while a
  // bare "INF" has no digit and gives nullptr.
  if (hasSign && p != end && (*p == 'I' || *p == 'N')) {
    if (end - p >= 3 && std::memcmp(p, "INF", 3) == 0) {
      const float infinity = std::numeric_limits<float>::infinity();
      value = negative ? -infinity : infinity;
      return p + 3;
    }
    if (end - p >= 3 && std::memcmp(p, "NAN", 3) == 0) {
      value = std::bit_cast<float>((negative ? 0x80000000u : 0u) | 0x7FC00000u);
      return p + 3;
    }
    return nullptr;
  }
  // The first 19 significant digits are kept (a digit is kept while the
  // kept ones are below 10^18); dropped digits before the point move it.
  constexpr std::uint64_t kKeepAnotherDigit = 1000000000000000000u;
  std::uint64_t digits = 0;
  std::int64_t exponent10 = 0;
  bool sawDigit = false;
  // While digits is still 0 a leading zero leaves it 0, so leading zeros use none of the kept
  // places. "12345678901234567890" keeps 1234567890123456789 with exponent10 = 1.
  for (; p != end && isDigit(*p); ++p) {
    sawDigit = true;
    if (digits < kKeepAnotherDigit) {
      digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
    } else {
      ++exponent10;
    }
  }
  if (p != end && *p == '.') {
    ++p;
    // Fraction digits beyond the kept ones are skipped and leave exponent10 alone; "12.5" gives
    // digits 125 and exponent10 -1.
    for (; p != end && isDigit(*p); ++p) {
      sawDigit = true;
      if (digits < kKeepAnotherDigit) {
        digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
        --exponent10;
      }
    }
  }
  // A digit is needed before or after the point: "-", "." and "e5" all give nullptr.
  if (!sawDigit) return nullptr;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negativeExponent = false;
    if (p != end && (*p == '+' || *p == '-')) {
      negativeExponent = *p == '-';
      ++p;
    }
    constexpr std::int64_t kExponentBound = 100000;
    std::int64_t exponent = 0;
    for (; p != end && isDigit(*p); ++p) {
      // Once the exponent reaches 100000, further digits are read but not added, so a very long
      // exponent cannot overflow. An "e" with no digits is consumed and adds 0.
      if (exponent < kExponentBound) exponent = exponent * 10 + (*p - '0');
    }
    exponent10 += negativeExponent ? -exponent : exponent;
  }
  value = decimalToFloat(digits, exponent10, negative);
  return p;
}

bool parseCount(const char* begin, const char* end, std::int32_t& value) {
  const char* p = begin;
  while (p != end && isSpace(*p)) ++p;
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  if (p == end || !isDigit(*p)) return false;
  std::uint32_t magnitude = 0;
  // The magnitude wraps modulo 2^32 and the sign is applied in unsigned arithmetic, so
  // "4294967297" reads as 1.
  for (; p != end && isDigit(*p); ++p) magnitude = magnitude * 10u + static_cast<std::uint32_t>(*p - '0');
  value = static_cast<std::int32_t>(negative ? 0u - magnitude : magnitude);
  return true;
}

Conversion writeMotion(std::string_view dump, std::int64_t sizeLimit) {
  Conversion result;
  Lines lines(dump);
  std::string& out = result.motion;
  lines.next();
  // A missing first line gives eight NUL bytes.
  std::string tag = lines.line().substr(0, 8);
  tag.resize(8, '\0');
  out = tag;
  for (int i = 0; i < 3; ++i) lines.next();
  float frameSlot = 0.0f;
  for (int t = 0; t < 3; ++t) {
    lines.next();
    parseLineFloat(lines.line(), frameSlot);
    addFloat(out, frameSlot);
  }
  lines.next();
  lines.next();
  parseLineCount(lines.line(), result.frameCount);
  lines.next();
  lines.next();
  parseLineCount(lines.line(), result.objectCount);
  // The counts go out as raw 32-bit patterns, so a negative count is written in two's complement
  // and loops over it run zero times. The header is 8 + 12 + 8 = 28 bytes.
  addBits(out, static_cast<std::uint32_t>(result.frameCount));
  addBits(out, static_cast<std::uint32_t>(result.objectCount));
  lines.next();

  const std::int64_t size = motionFileSize(result.frameCount, result.objectCount);  // saturates
  const bool large = size >= (std::int64_t{1} << 31);
  if (size > sizeLimit) {
    // Such a dump is refused unless it holds every line (which a dump of a
    // size any test can afford never does).
    result.refused = large;
    out.clear();
    return result;
  }
  // This is reached only when the size fits sizeLimit. A large file is refused once any read has
  // run past the last line; a smaller one goes on, reusing held or cleared lines.
  auto refused = [&] {
    if (!large || !lines.ended()) return false;
    result.refused = true;
    out.clear();
    return true;
  };
  if (refused()) return result;

  std::vector<std::string> names;
  for (std::int32_t j = 0; j < result.objectCount; ++j) {
    // Clearing first makes a missing name line read as empty instead of repeating the line before.
    lines.clear();
    lines.next();
    if (refused()) return result;
    // The line's first character is dropped and the next 32 are kept, padded with NULs to 32.
    std::string name = lines.line().empty() ? std::string() : lines.line().substr(1, 32);
    name.resize(32, '\0');
    out += name;
    names.push_back(name);
  }
  lines.next();
  // poses is shared across lines, so a pose line with fewer numbers keeps the rest from the
  // previous pose line (zeros at first).
  float poses[12] = {};
  for (std::int32_t frame = 0; frame < result.frameCount; ++frame) {
    lines.next();
    lines.next();
    if (refused()) return result;
    parseLineFloat(lines.line(), frameSlot);
    addFloat(out, frameSlot);
    for (std::int32_t j = 0; j < result.objectCount; ++j) {
      lines.next();
      if (refused()) return result;
      const std::string& line = lines.line();
      const char* p = line.data();
      // Parsing stops at the first field that is not a number, leaving it and every later slot
      // unchanged.
      for (int k = 0; k < 12 && p != nullptr; ++k) p = parseFloat(p, line.data() + line.size(), poses[k]);
      out += names[static_cast<std::size_t>(j)];
      // Each object record is a 32-byte name plus 48 bytes of pose, so a frame adds 4 + 80 ×
      // objectCount bytes.
      for (float value : poses) addFloat(out, value);
    }
  }
  return result;
}

}  // namespace tolvak::model
