// A plain model of "-r" as a sequence of positioned reads, shared by the
// converter's tests and its fuzz target. It is kept deliberately naive: one
// byte at a time from an in-memory file. The reader is good until the first
// read that meets the end of the file (or a position before its start) and
// stores nothing after that; the tag and names stop before a newline and
// show what comes before their first NUL; a value cut short keeps the bytes
// it got over the holder's old content; the holder is zeroed before each
// frame value only. A negative object count puts every frame before the
// start of the file, so those frame values read as failed.
//
// How numbers are written is the caller's choice (`NumberText`), so that the
// tests can check the library's formatters against a model of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvak::test {

class MotionReadModel {
 public:
  explicit MotionReadModel(std::string_view file) : file_(file) {}

  void seek(std::int64_t position) {
    if (!failed_) position_ = position;
  }

  void readValue(std::uint32_t& cell) {
    for (int i = 0; i < 4 && !failed_; ++i) {
      const int byte = take();
      if (byte < 0) return;
      cell = (cell & ~(0xFFu << (8 * i))) | static_cast<std::uint32_t>(byte) << (8 * i);
    }
  }

  // Up to `capacity` bytes, stopping before a newline; the shown text is
  // what comes before the first NUL.
  std::string readShownText(int capacity) {
    std::string text;
    while (!failed_ && static_cast<int>(text.size()) < capacity) {
      const int byte = peek();
      if (byte < 0 || byte == '\n') break;
      text += static_cast<char>(byte);
      ++position_;
    }
    return text.substr(0, text.find('\0'));
  }

 private:
  int peek() {
    if (position_ < 0 || position_ >= static_cast<std::int64_t>(file_.size())) {
      failed_ = true;
      return -1;
    }
    return static_cast<unsigned char>(file_[static_cast<std::size_t>(position_)]);
  }
  int take() {
    const int byte = peek();
    if (byte >= 0) ++position_;
    return byte;
  }

  std::string_view file_;
  std::int64_t position_ = 0;
  bool failed_ = false;
};

struct ModelCounts {
  std::int32_t frameCount = 0;
  std::int32_t objectCount = 0;
};

// The counts at offsets 20 and 24, read as "-r" reads them (0 where the
// file does not hold them).
inline ModelCounts readCounts(MotionReadModel& reader) {
  std::uint32_t frames = 0;
  std::uint32_t objects = 0;
  reader.seek(20);
  reader.readValue(frames);
  reader.seek(24);
  reader.readValue(objects);
  return {static_cast<std::int32_t>(frames), static_cast<std::int32_t>(objects)};
}

inline ModelCounts modelCounts(std::string_view file) {
  MotionReadModel reader(file);
  return readCounts(reader);
}

// The text of a value with 8 (total move, pose values) or 3 (frame values)
// decimals, as the dump shows it.
using NumberText = std::string (*)(std::uint32_t bits, int places);

// The whole dump "-r" writes for `file`, line ends included.
inline std::string modelDump(std::string_view file, NumberText number) {
  MotionReadModel reader(file);
  std::string out = reader.readShownText(8);
  out += "\r\n\r\n\r\n\"Total Move\":\r\n";
  std::uint32_t holder = 0;
  for (int t = 0; t < 3; ++t) {
    reader.seek(8 + 4 * t);
    reader.readValue(holder);
    out += '\t';
    out += number(holder, 8);
    out += "\r\n";
  }
  const ModelCounts counts = readCounts(reader);
  const std::int64_t f = counts.frameCount;
  const std::int64_t n = counts.objectCount;
  out += "Frames count:\r\n\t";
  out += std::to_string(f);
  out += "\r\nObjects count:\r\n\t";
  out += std::to_string(n);
  out += "\r\nObjects list:\r\n";
  for (std::int64_t i = 0; i < n; ++i) {
    reader.seek(28 + 32 * i);
    out += '\t';
    out += reader.readShownText(31);
    out += "\r\n";
  }
  out += "\r\n";
  for (std::int64_t frame = 0; frame < f; ++frame) {
    const std::int64_t block = n < 0 ? -1 : 28 + 32 * n + frame * (4 + 80 * n);
    reader.seek(block);
    holder = 0;
    reader.readValue(holder);
    out += "\r\n";
    out += number(holder, 3);
    out += "\r\n";
    for (std::int64_t j = 0; j < n; ++j) {
      for (int k = 0; k < 12; ++k) {
        reader.seek(block + 36 + 80 * j + 4 * k);
        reader.readValue(holder);
        out += '\t';
        out += number(holder, 8);
      }
      out += "\r\n";
    }
  }
  return out;
}

}  // namespace tolvak::test
