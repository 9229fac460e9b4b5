#include "convert/files/line_reader.h"

#include "format/dump_rules.h"

#include <cstring>

namespace tolvak {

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
  bufferOffset_ = offset;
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
    const std::string_view piece(first, static_cast<std::size_t>(dropCarriageReturns(first, last) - first));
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
  bufferOffset_ = file_.position();
  const std::int64_t got = file_.read(buffer_.get(), capacity_);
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
