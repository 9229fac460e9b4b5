#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvak {
namespace {

using Args = std::vector<std::string>;

struct SplitCase {
  const char* what;
  std::string line;
  Args expected;
};

// Each byte as the UTF-16 unit of the same value.
std::wstring widened(const std::string& bytes) {
  std::wstring wide;
  for (char c : bytes) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

// Checks the narrow splitter on every case, and the wide one, which must
// split the same line (each byte widened) into the same arguments: the
// rules are one and the same.
void expectSplits(const std::vector<SplitCase>& cases) {
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": [" + c.line + "]");
    EXPECT_EQ(splitCommandLine(c.line), c.expected);
    std::vector<std::wstring> expected;
    for (const std::string& argument : c.expected) expected.push_back(widened(argument));
    EXPECT_EQ(splitCommandLine(widened(c.line)), expected) << "wide";
  }
}

TEST(SplitCommandLine, ProgramNameAndBlanks) {
  expectSplits(
      {
          {"empty line", "", {}},
          {"blanks only", " \t ", {}},
          {"program alone", "tolvak.exe", {}},
          {"program and trailing blanks", "tolvak.exe \t ", {}},
          {"leading blanks before program", " \t tolvak -r x", {"-r", "x"}},
          {"runs of spaces and tabs separate", "tolvak\t-r \t  x\t", {"-r", "x"}},
          {"quoted program with spaces", R"("C:\Program Files\tolvak.exe" -r x)",
           {"-r", "x"}},
          {"quoted program ends at its closing quote",
           R"("tolvak"-r x)", {"-r", "x"}},
          {"backslash in quoted program is no escape",
           R"("C:\bin\" -r x)", {"-r", "x"}},
          {"unterminated quoted program swallows the line",
           R"("tolvak -r x)", {}},
          {"unquoted program ends at the first blank even after a quote",
           R"(tolvak"a b" c)", {"b c"}},
      });
}

TEST(SplitCommandLine, QuotedRuns) {
  expectSplits(
      {
          {"quoted flag", R"(tolvak "-r" x)", {"-r", "x"}},
          {"quoted path with spaces", R"(tolvak -r "C:\my files\a.mot")",
           {"-r", R"(C:\my files\a.mot)"}},
          {"same path unquoted splits", R"(tolvak -r C:\my files\a.mot)",
           {"-r", R"(C:\my)", R"(files\a.mot)"}},
          {"quoted tab kept", "tolvak \"a\tb\"", {"a\tb"}},
          {"empty quotes as path", R"(tolvak -r "")", {"-r", ""}},
          {"empty quotes between arguments", R"(tolvak "" x)", {"", "x"}},
          {"two empty runs touching give one empty argument",
           R"(tolvak -r """")", {"-r", ""}},
          {"touching quoted and unquoted pieces", R"(tolvak a"b c"d e)",
           {"ab cd", "e"}},
          {"touching quoted runs", R"(tolvak "a"b"c")", {"abc"}},
          {"unterminated run goes to the end", "tolvak -r \"a b  ", {"-r", "a b  "}},
          {"wildcards stay unexpanded", "tolvak -r *.mot ?x*", {"-r", "*.mot", "?x*"}},
          {"-r then -w", "tolvak -r -w", {"-r", "-w"}},
      });
}

TEST(SplitCommandLine, Backslashes) {
  expectSplits(
      {
          {"plain backslashes kept", R"(tolvak C:\a\b)", {R"(C:\a\b)"}},
          {"double backslash stays double", R"(tolvak a\\b)", {R"(a\\b)"}},
          {"backslash at the end of the line", R"(tolvak C:\dir\)", {R"(C:\dir\)"}},
          {"backslash-quote outside a run is a literal quote", R"(tolvak a\"b)",
           {R"(a"b)"}},
          {"backslash-quote opens no run", R"(tolvak \"a b\")", {R"("a)", R"(b")"}},
          {"backslash-quote inside a run is a literal quote",
           R"(tolvak "a \" b")", {R"(a " b)"}},
          {"trailing backslash before the closing quote",
           R"(tolvak -r "C:\dir\" extra)", {"-r", R"(C:\dir" extra)"}},
          {"trailing backslash: the run closes at the next quote",
           R"(tolvak -r "C:\dir\" a "b c")", {"-r", R"(C:\dir" a b)", "c"}},
          {"backslash pair then quote: first kept, second escapes",
           R"(tolvak a\\"b c")", {R"(a\"b)", "c"}},
          {"backslash pair then quote inside a run",
           R"(tolvak "a\\" b)", {R"(a\" b)"}},
      });
}

TEST(SplitCommandLine, BytesOfDoubleByteCodePagesAreOrdinary) {
  // 0x81 starts a two-byte character in some ANSI code pages; here it is a
  // plain character, and the 0x5C or space after it is a backslash or a
  // blank like any other.
  expectSplits({
      {"0x5C before a quote is a backslash", "tolvak \x81\x5C\"a b\"", {"\x81\"a", "b"}},
      {"space after 0x81 separates", "tolvak \x81 x", {"\x81", "x"}},
  });
}

TEST(SplitCommandLine, WideCharactersBeyondAsciiAreOrdinary) {
  // Lookalikes of the characters that matter to the rules (fullwidth quote
  // and backslash, ideographic space) are plain characters, and so are
  // characters outside the basic plane (two UTF-16 units each).
  const std::vector<std::wstring> expected = {L"-r", L"a\uFF02b", L"c\uFF3C\u3000d\U0001F600"};
  EXPECT_EQ(splitCommandLine(std::wstring(L"tolvak -r a\uFF02b c\uFF3C\u3000d\U0001F600")), expected);
}

}  // namespace
}  // namespace tolvak
