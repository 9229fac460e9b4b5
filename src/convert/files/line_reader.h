// Reading a text dump line by line, the way text mode reads on the
// platforms the dumps come from: every CR byte is dropped wherever it
// stands, LF ends a line, and the first 0x1A byte ends the input as if the
// file ended there. A last line without an LF is a line all the same, if
// anything is left of it once its CRs are dropped.
//
// Lines of any length are read, but never held whole: a line comes in
// pieces, each at most one buffer long, and the buffer never grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "convert/files/files.h"

namespace tolvak {

// The byte that ends a text file's input, as text mode reads it.
inline constexpr char kEndOfInput = 0x1A;

class LineReader {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024 * 1024;

  explicit LineReader(InputFile& file, std::size_t capacity = kDefaultCapacity);

  // Moves to the next line, passing over whatever is left of the current
  // one. False when no line is left.
  bool nextLine();

  // The next piece of the current line, CRs dropped; empty once the line
  // has ended. Valid until the next call.
  std::string_view nextPiece();

  // The piece just taken was the last of its line (its LF has been seen).
  // A piece that is not known to be the last may still be.
  bool lineEnded() const { return !inLine_; }

  // A read error other than the end of the file happened.
  bool ioError() const { return ioError_; }

  // Passes over the rest of the current line and gives the file offset at
  // which the next line starts (where the input ends, when it has ended:
  // at the end of the file or at its first 0x1A byte).
  std::uint64_t offsetOfNextLine();

  // Goes on reading at `offset`, the start of a line, as if every line
  // before it had been read here.
  void restartAt(std::uint64_t offset);

 private:
  bool refill();
  // Moves past the current line's LF (or to the end of the input).
  void passRestOfLine();

  InputFile& file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // end of the bytes read so far
  std::uint64_t bufferOffset_ = 0;  // file offset of the buffer's first byte
  bool atEnd_ = false;     // the file (or a 0x1A byte) has ended the input
  bool inLine_ = false;    // the current line's LF has not been reached
  bool ioError_ = false;
};

}  // namespace tolvak
