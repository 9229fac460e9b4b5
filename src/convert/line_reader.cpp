#include "convert/line_reader.h"

#include <cstring>

namespace tolvak {
namespace {

constexpr char kEndOfInput = 0x1A;

// Drops the CRs of [begin, end) in place and returns what is left.
std::string_view dropCarriageReturns(char* begin, char* end) {
  char* out = static_cast<char*>(std::memchr(begin, '\r', static_cast<std::size_t>(end - begin)));
  if (out != nullptr) {
    for (char* in = out; in != end; ++in) {
      if (*in != '\r') *out++ = *in;
    }
    end = out;
  }
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

LineReader::LineReader(InputFile& file, std::size_t capacity)
    : file_(file), buffer_(new char[capacity]), capacity_(capacity) {}

void LineReader::passRestOfLine() {
  while (inLine_) {
    if (begin_ == end_ && !refill()) {
      inLine_ = false;
      break;
    }
    const char* const first = buffer_.get() + begin_;
    const void* lineFeed = std::memchr(first, '\n', end_ - begin_);
    if (lineFeed != nullptr) {
      begin_ = static_cast<std::size_t>(static_cast<const char*>(lineFeed) + 1 - buffer_.get());
      inLine_ = false;
    } else {
      begin_ = end_;
    }
  }
}

bool LineReader::nextLine() {
  passRestOfLine();
  // A line starts here if anything but CRs is left before the input ends:
  // CRs at the start of a line are dropped anyway.
  for (;;) {
    while (begin_ != end_ && buffer_[begin_] == '\r') ++begin_;
    if (begin_ != end_) {
      inLine_ = true;
      return true;
    }
    if (!refill()) return false;
  }
}

std::uint64_t LineReader::offsetOfNextLine() {
  passRestOfLine();
  return bufferOffset_ + begin_;
}

void LineReader::restartAt(std::uint64_t offset) {
  begin_ = end_ = 0;
  bufferOffset_ = fileOffset_ = offset;
  atEnd_ = false;
  inLine_ = false;
  if (!file_.seek(offset)) {
    ioError_ = true;
    atEnd_ = true;
  }
}

std::string_view LineReader::nextPiece() {
  while (inLine_) {
    if (begin_ == end_ && !refill()) {
      inLine_ = false;  // the last line, without an LF
      break;
    }
    char* const first = buffer_.get() + begin_;
    char* last = buffer_.get() + end_;
    if (void* lineFeed = std::memchr(first, '\n', end_ - begin_)) {
      last = static_cast<char*>(lineFeed);
      begin_ = static_cast<std::size_t>(last + 1 - buffer_.get());
      inLine_ = false;
    } else {
      begin_ = end_;
    }
    const std::string_view piece = dropCarriageReturns(first, last);
    if (!piece.empty()) return piece;
  }
  return {};
}

// Reads the next block of the file into the buffer, once everything in it
// has been taken. False when nothing more could be read.
bool LineReader::refill() {
  // At the end, the buffer stays as it is: begin_ then still tells where
  // the input ended (see offsetOfNextLine).
  if (atEnd_) return false;
  begin_ = end_ = 0;
  bufferOffset_ = fileOffset_;
  const std::int64_t got = file_.read(buffer_.get(), capacity_);
  if (got > 0) fileOffset_ += static_cast<std::uint64_t>(got);
  if (got <= 0) {
    ioError_ = got < 0;
    atEnd_ = true;
    return false;
  }
  end_ = static_cast<std::size_t>(got);
  if (void* stop = std::memchr(buffer_.get(), kEndOfInput, end_)) {
    end_ = static_cast<std::size_t>(static_cast<char*>(stop) - buffer_.get());
    atEnd_ = true;
  }
  return end_ != 0;
}

}  // namespace tolvak
