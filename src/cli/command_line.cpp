/*
 * Splits a command line with one small cursor type shared by the byte and wide forms. Leading
 * blanks and the program name are skipped first; after that, each argument is read from its first
 * non-blank unit up to the next blank outside quotes. Quote state lives in one argument only, so
 * an unterminated run takes the rest of the line into the last argument. Both public overloads
 * instantiate the same template, so the two forms keep identical rules.
 */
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

  explicit Scanner(View line) : line_(line) {}

  bool atEnd() const { return pos_ >= line_.size(); }
  // peek and take require !atEnd(); every caller checks that first.
  Char peek() const { return line_[pos_]; }
  void skip() { ++pos_; }
  Char take() { return line_[pos_++]; }

  void skipBlanks() {
    while (!atEnd() && isBlank<Char>(peek())) ++pos_;
  }

  // Looks only one unit ahead: in a\\"b the first backslash is kept as is, and the second one,
  // with its quote, gives a literal quote.
  bool backslashQuoteAhead() const {
    return peek() == '\\' && pos_ + 1 < line_.size() && line_[pos_ + 1] == '"';
  }

 private:
  View line_;
  std::size_t pos_ = 0;
};

// The program's name: up to and including the closing quote when it starts
// with one (no escapes inside), otherwise up to the first blank.
template <class Char>
void skipProgramName(Scanner<Char>& in) {
  if (in.atEnd()) return;
  if (in.peek() == '"') {
    in.skip();
    while (!in.atEnd() && in.peek() != '"') in.skip();
    // The closing quote is consumed only when there is one; otherwise the name has already run to
    // the end of the line.
    if (!in.atEnd()) in.skip();
    return;
  }
  while (!in.atEnd() && !isBlank<Char>(in.peek())) in.skip();
}

// One argument, starting at a non-blank character.
template <class Char>
std::basic_string<Char> readArgument(Scanner<Char>& in) {
  std::basic_string<Char> argument;
  bool quoted = false;
  while (!in.atEnd()) {
    if (in.backslashQuoteAhead()) {
      in.skip();
      in.skip();
      argument += '"';
    } else if (in.peek() == '"') {
      // The quote itself is never appended, so a lone "" still returns and yields an empty
      // argument.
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
std::vector<std::basic_string<Char>> split(std::basic_string_view<Char> commandLine) {
  Scanner<Char> in(commandLine);
  in.skipBlanks();
  skipProgramName(in);

  std::vector<std::basic_string<Char>> arguments;
  // Blanks are skipped before each end check, so trailing blanks never add an empty argument.
  for (in.skipBlanks(); !in.atEnd(); in.skipBlanks()) {
    arguments.push_back(readArgument(in));
  }
  return arguments;
}

}  // namespace

std::vector<std::wstring> splitCommandLine(std::wstring_view commandLine) { return split(commandLine); }

std::vector<std::string> splitCommandLine(std::string_view commandLine) { return split(commandLine); }

}  // namespace tolvak
