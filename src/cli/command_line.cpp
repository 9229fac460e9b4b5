#include "cli/command_line.h"

namespace tolvak {

namespace {

template <class Char>
bool isBlank(Char c) {
  return c == ' ' || c == '\t';
}

template <class Char>
class Scanner {
 public:
  using View = std::basic_string_view<Char>;

  Scanner(View line, LeadBytePredicate isLeadByte)
      : line_(line), isLeadByte_(isLeadByte) {}

  bool atEnd() const { return pos_ >= line_.size(); }
  Char peek() const { return line_[pos_]; }
  void skip() { ++pos_; }

  void skipBlanks() {
    while (!atEnd() && isBlank<Char>(peek())) ++pos_;
  }

  // Length of the character at the current position: 2 for a lead byte
  // with its trail byte, else 1. A lead byte as the very last byte of the
  // line has no partner and stands alone.
  std::size_t characterLength() const {
    // Only a narrow line has lead bytes; in UTF-16 every character that
    // matters here is one unit.
    const bool lead = sizeof(Char) == 1 && isLeadByte_ != nullptr &&
                      isLeadByte_(static_cast<unsigned char>(peek())) &&
                      pos_ + 1 < line_.size();
    return lead ? 2 : 1;
  }

  // Moves over one character and returns its bytes.
  View take() {
    const std::size_t length = characterLength();
    const View bytes = line_.substr(pos_, length);
    pos_ += length;
    return bytes;
  }

  bool backslashQuoteAhead() const {
    return peek() == '\\' && pos_ + 1 < line_.size() &&
           line_[pos_ + 1] == '"';
  }

 private:
  View line_;
  LeadBytePredicate isLeadByte_;
  std::size_t pos_ = 0;
};

// The program's name: up to and including the closing quote when it starts
// with one (no escapes inside), otherwise up to the first blank.
template <class Char>
void skipProgramName(Scanner<Char>& in) {
  if (in.atEnd()) return;
  if (in.peek() == '"') {
    in.skip();
    while (!in.atEnd() && in.peek() != '"') in.take();
    if (!in.atEnd()) in.skip();
    return;
  }
  while (!in.atEnd() && !isBlank<Char>(in.peek())) in.take();
}

// One argument, starting at a non-blank character.
template <class Char>
std::basic_string<Char> readArgument(Scanner<Char>& in) {
  std::basic_string<Char> argument;
  bool quoted = false;
  while (!in.atEnd()) {
    if (in.characterLength() == 2) {
      argument += in.take();
    } else if (in.backslashQuoteAhead()) {
      in.skip();
      in.skip();
      argument += '"';
    } else if (in.peek() == '"') {
      quoted = !quoted;
      in.skip();
    } else if (!quoted && isBlank<Char>(in.peek())) {
      break;
    } else {
      argument += in.take();
    }
  }
  return argument;
}

template <class Char>
std::vector<std::basic_string<Char>> split(std::basic_string_view<Char> commandLine,
                                           LeadBytePredicate isLeadByte) {
  Scanner<Char> in(commandLine, isLeadByte);
  in.skipBlanks();
  skipProgramName(in);

  std::vector<std::basic_string<Char>> arguments;
  for (in.skipBlanks(); !in.atEnd(); in.skipBlanks()) {
    arguments.push_back(readArgument(in));
  }
  return arguments;
}

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view commandLine,
                                          LeadBytePredicate isLeadByte) {
  return split(commandLine, isLeadByte);
}

std::vector<std::wstring> splitCommandLine(std::wstring_view commandLine) {
  return split(commandLine, nullptr);
}

}  // namespace tolvak
