// The text of a frame section's lines, written into a caller's buffer: the
// empty line and the frame value line, and one pose line per object. Shared
// by the sequential and the threaded conversion, so both give the same bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "format/dump_rules.h"
#include "format/eight_decimal_wide.h"
#include "format/motion_file.h"
#include "format/number_format.h"

namespace tolvak {

// Room the empty line and the frame value line need at most.
inline constexpr std::size_t kMaxFrameValueLines = 2 * kLineEnd.size() + kMaxNumberText;
// Room one pose line needs at most, its line end included.
inline constexpr std::size_t kMaxPoseLine =
    ObjectPose::kValueCount * (1 + kMaxNumberText) + kLineEnd.size();

// The empty line that opens a frame section, then the frame value line.
inline char* writeFrameValueLines(std::uint32_t bits, char* out) {
  out = writeLineEnd(out);
  out = formatThreeDecimal(std::bit_cast<float>(bits), out);
  return writeLineEnd(out);
}

// One value of a pose line: a TAB and the eight-decimal form.
inline char* writePoseValue(std::uint32_t bits, char* out) {
  *out++ = '\t';
  return formatEightDecimal(std::bit_cast<float>(bits), out);
}

// The twelve values of a pose line, each a TAB and the eight-decimal form,
// from the little-endian float32s at `values`, several at a time.
inline char* writePoseValues(const unsigned char* values, char* out) {
  return formatTabbedEightDecimals(values, ObjectPose::kValueCount, out);
}

}  // namespace tolvak
