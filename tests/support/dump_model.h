// A model of the "-w" conversion for tests and fuzz targets: the whole dump
// in memory, each line taken whole and parsed with a plain whole-line parse,
// every name held in a table. The tool itself reads lines in pieces and
// holds none of them; the two must give the same bytes on every input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvak::model {

// The lines a text-mode reader sees: every CR dropped, the input cut at the
// first 0x1A, then split at LF. A last line without an LF counts; an input
// that ends with LF has no empty line after it.
std::vector<std::string> dumpLines(std::string_view bytes);

// One float parse from [begin, end): where it stopped and the value, or
// nullptr (value untouched) when there is no number.
const char* parseFloat(const char* begin, const char* end, float& value);

// One count parse from [begin, end); false (value untouched) when there is
// no number.
bool parseCount(const char* begin, const char* end, std::int32_t& value);

struct Conversion {
  std::int32_t frameCount = 0;
  std::int32_t objectCount = 0;
  bool refused = false;  // counts that call for 2 GiB or more over a short dump
  std::string motion;    // the motion file, when not refused
};

// What "-w" makes of `dump`. Counts that call for more than `sizeLimit`
// bytes give only the counts and `refused`, and no motion bytes.
Conversion writeMotion(std::string_view dump, std::int64_t sizeLimit);

}  // namespace tolvak::model
