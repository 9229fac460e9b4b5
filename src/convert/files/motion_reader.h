// Reading a motion file field by field, each field at its absolute offset,
// with the exact effects that short and odd files have:
//
//  - The reader is good until the first read that meets the end of the
//    file; from then on it is failed, and stays so. Positioning never
//    clears that state, and a failed reader stores nothing.
//  - A 4-byte value is read into a caller's cell, first byte into the least
//    significant place; a value cut by the end keeps the bytes it got and
//    the cell's other bytes as they were.
//  - The tag read takes up to 8 bytes from offset 0 and the name read up to
//    31 bytes, each stopping before a newline (0x0A), which is no failure;
//    NUL and CR bytes are stored like any other byte.
//  - A position before the start of the file (from a negative count) reads
//    like one past its end.
//
// The file is read forward through one block buffer. Offsets only ever
// grow within a conversion, so each byte of the file is read at most once
// and a position inside the buffer costs nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "convert/files/files.h"
#include "format/motion_file.h"

namespace tolvak {

class MotionReader {
 public:
  static constexpr std::size_t kBlockSize = 256 * 1024;

  explicit MotionReader(InputFile& file);

  // A read error other than the end of the file happened.
  bool ioError() const { return ioError_; }

  // A read has met the end of the file: from here on nothing is stored.
  bool failed() const { return failed_; }

  void seek(std::int64_t offset) {
    if (!failed_) position_ = offset;
  }

  void readValue(std::uint32_t& cell) {
    if (failed_) return;
    const std::int64_t inBuffer = position_ - bufferStart_;
    if (inBuffer >= 0 && inBuffer + kValueSize <= static_cast<std::int64_t>(bufferLength_)) {
      cell = decodeUint32(buffer_.get() + inBuffer);
      position_ += kValueSize;
      return;
    }
    readValueSlowly(cell);
  }

  // Reads the file tag (position 0 on a fresh reader); returns its length.
  int readTag(unsigned char tag[MotionHeader::kTagSize]) {
    return readText(tag, MotionHeader::kTagSize);
  }

  // Reads a name at the current position; returns its length (0 when the
  // reader is failed).
  int readName(unsigned char name[ObjectName::kReadLength]) {
    return readText(name, ObjectName::kReadLength);
  }

 private:
  // Next byte at the position, advancing; -1 at the end of the file.
  int takeByte();
  // Next byte without advancing; -1 at the end of the file.
  int peekByte();
  bool load();
  void readValueSlowly(std::uint32_t& cell);
  int readText(unsigned char* out, int capacity);

  InputFile& file_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::int64_t bufferStart_ = 0;    // file offset of buffer_[0]
  std::size_t bufferLength_ = 0;    // valid bytes in buffer_
  std::int64_t filePosition_ = 0;   // where the next file read starts
  std::int64_t position_ = 0;       // the reader's position
  bool failed_ = false;
  bool ioError_ = false;
};

}  // namespace tolvak
