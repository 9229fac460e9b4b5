// readMotion on arbitrary motion files.
//
// The input is written as a motion file and converted; the dump must then be
// exactly what the reading rules give for those bytes, as the model shared
// with the converter's tests works them out (tests/support/read_motion_model.h). The
// number texts come from the library's formatters, which fuzz_number_parse
// checks on their own; the pose values from the eight-decimal form's general
// path, so that the converter's short and wide paths are checked against it.
//
// Beyond the content, every line must end in CR LF, the line count must be
// 13 + N + F * (2 + N) with a negative count taken as zero, the motion file
// must be left as it was and nothing else may appear in the folder.
//
// Odd-sized inputs take the threaded path for the frames wholly inside the
// file, with small chunks; even-sized ones the sequential reader alone.
//
// Work is bounded by the size the counts announce: from 2 GiB on, a file that
// is not really that long is refused (false, and no dump); between 1 MiB and
// 2 GiB the input is skipped, as its dump would be tens of megabytes.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "convert/to_text/read_motion.h"
#include "format/number_format.h"
#include "fuzz_support.h"
#include "read_motion_model.h"

namespace {

using namespace tolvak::fuzz;

// The library's own number texts, the eight-decimal form by its general
// path alone: fuzz_number_parse checks them on their own.
std::string libraryNumber(std::uint32_t bits, int places) {
  char text[tolvak::kMaxNumberText];
  return std::string(text, places == 3 ? tolvak::formatThreeDecimal(floatOf(bits), text)
                                       : tolvak::formatEightDecimalExactly(floatOf(bits), text));
}

void checkLineEnds(const std::string& dump, std::int64_t expectedLines) {
  std::int64_t lines = 0;
  for (std::size_t i = 0; i < dump.size(); ++i) {
    if (dump[i] != '\n') continue;
    check(i > 0 && dump[i - 1] == '\r', "a dump line ends in a bare LF");
    ++lines;
  }
  check(dump.size() >= 2 && dump.compare(dump.size() - 2, 2, "\r\n") == 0,
        "the dump's last line does not end in CR LF");
  if (lines != expectedLines) {
    fail("the dump has " + std::to_string(lines) + " lines, its counts call for " +
         std::to_string(expectedLines));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string motion(reinterpret_cast<const char*>(data), size);
  const tolvak::test::ModelCounts header = tolvak::test::modelCounts(motion);
  const Bound bound = boundFor(header.frameCount, header.objectCount);
  if (bound == Bound::kSkip) return 0;

  const std::string path = scratchDir() + "m.mot";
  const std::string dumpPath = path + ".tmp";
  writeFile(path, motion);
  removeIfPresent(dumpPath);

  // The frame sections go through the threads for odd sizes, in small chunks
  // so that chunk and frame boundaries fall everywhere, and through the
  // sequential reader alone for even sizes; both must give the same dump.
  const tolvak::FrameSplit split =
      size % 2 == 0 ? tolvak::FrameSplit{1, 1024}
                    : tolvak::FrameSplit{2 + static_cast<unsigned>(size / 2 % 2),
                                         1 + static_cast<std::int64_t>(size / 4 % 5)};
  const bool converted = tolvak::readMotion(path, split);

  std::string after;
  check(readFile(path, after) && after == motion, "readMotion changed the motion file");
  std::string dump;
  const bool dumpExists = readFile(dumpPath, dump);
  if (bound == Bound::kRefused) {
    check(!converted, "counts that announce 2 GiB or more over a short file were converted");
    check(!dumpExists, "a refused file left a dump");
    check(scratchEntries().size() == 1, "a refused conversion left a file behind");
    return 0;
  }
  check(converted, "readMotion failed on a file it should convert");
  check(dumpExists, "readMotion returned true without a dump");
  check(scratchEntries().size() == 2, "readMotion left a file other than its dump");

  const std::int64_t n = header.objectCount < 0 ? 0 : header.objectCount;
  const std::int64_t f = header.frameCount < 0 ? 0 : header.frameCount;
  checkLineEnds(dump, 13 + n + f * (2 + n));

  const std::string expected = tolvak::test::modelDump(motion, libraryNumber);
  if (dump != expected) {
    fail("the dump differs from what the reading rules give, from byte " +
         std::to_string(firstDifference(dump, expected)));
  }
  return 0;
}
