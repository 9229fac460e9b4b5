#include "convert/files/line_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace tolvak {
namespace {

using Lines = std::vector<std::string>;

// Every line the reader gives for `bytes`, each put together from its
// pieces, with a buffer of `capacity` bytes. Checks that no piece is longer
// than the buffer.
Lines readAll(const std::string& bytes, std::size_t capacity) {
  test::TempDir dir;
  const auto path = dir.path() / "dump";
  test::writeFile(path, bytes);
  InputFile file;
  EXPECT_TRUE(file.open(path.native()));
  LineReader reader(file, capacity);
  Lines lines;
  while (reader.nextLine()) {
    std::string line;
    for (std::string_view piece = reader.nextPiece(); !piece.empty(); piece = reader.nextPiece()) {
      EXPECT_LE(piece.size(), capacity);
      line += piece;
    }
    EXPECT_TRUE(reader.nextPiece().empty()) << "an ended line stays ended";
    lines.push_back(line);
  }
  EXPECT_FALSE(reader.nextLine());
  EXPECT_FALSE(reader.ioError());
  return lines;
}

TEST(LineReader, TextModeRules) {
  struct Case {
    std::string bytes;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},            // a last line without LF is a line
      {"\n\n", {"", ""}},
      {"a\r\nb\r\n\r", {"a", "b"}},    // trailing CRs are no line
      {"a\n\r\r\r", {"a"}},
      {"\r\r\r", {}},
      {"\r\r\n", {""}},
      {"a\rb\r\r\nc", {"ab", "c"}},    // CR dropped wherever it stands
      {"a\r\r\n", {"a"}},
      {"long line\rwith\r\r\rCRs\r\nx\r", {"long linewithCRs", "x"}},
      {"a\nb\x1A" "c\nd\n", {"a", "b"}},  // 0x1A ends the input
      {"\x1A" "a\n", {}},
      {"a\n\x1A", {"a"}},
      {"a\n\r\r\x1A" "b\n", {"a"}},
      {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  // Buffers of every small size cut lines, CR runs and line ends at every
  // place.
  for (std::size_t capacity : {1u, 2u, 3u, 5u, 8u, 1024u}) {
    for (const Case& c : cases) {
      EXPECT_EQ(readAll(c.bytes, capacity), c.lines) << testing::PrintToString(c.bytes) << " capacity " << capacity;
    }
  }
}

TEST(LineReader, LinesLongerThanTheBufferComeInPieces) {
  const std::string longLine(3 * 1024 * 1024 + 17, 'x');
  const std::string crs(2 * 1024 * 1024, '\r');
  struct Case {
    std::string bytes;
    Lines lines;
  } cases[] = {
      {longLine + "\n" + "next\n", {longLine, "next"}},
      {"first\n" + longLine, {"first", longLine}},
      // Buffers full of nothing but CRs after the last line: no line.
      {"first\n" + longLine + "\n" + crs, {"first", longLine}},
      {"short\n" + crs, {"short"}},
      {"short\n" + crs + "z", {"short", "z"}},
      {std::string(1024 * 1024 - 1, 'y') + "\n" + "z\r", {std::string(1024 * 1024 - 1, 'y'), "z"}},
  };
  for (const Case& c : cases) {
    const Lines lines = readAll(c.bytes, LineReader::kDefaultCapacity);
    ASSERT_EQ(lines.size(), c.lines.size());
    EXPECT_TRUE(lines == c.lines);
  }
}

// The rest of the current line.
std::string rest(LineReader& reader) {
  std::string line;
  for (std::string_view piece = reader.nextPiece(); !piece.empty(); piece = reader.nextPiece()) line += piece;
  return line;
}

// A line left before its end is passed over whole by the next nextLine().
TEST(LineReader, NextLinePassesOverTheRest) {
  test::TempDir dir;
  const auto path = dir.path() / "dump";
  test::writeFile(path, "first line\r\n" + std::string(100, 'x') + "\r\nthird\nfourth");
  InputFile file;
  ASSERT_TRUE(file.open(path.native()));
  LineReader reader(file, 7);
  ASSERT_TRUE(reader.nextLine());
  EXPECT_EQ(reader.nextPiece(), "first l");
  ASSERT_TRUE(reader.nextLine());  // the second line, never looked at
  ASSERT_TRUE(reader.nextLine());
  EXPECT_EQ(rest(reader), "third");
  ASSERT_TRUE(reader.nextLine());
  EXPECT_EQ(rest(reader), "fourth");
  EXPECT_FALSE(reader.nextLine());
}

}  // namespace
}  // namespace tolvak
