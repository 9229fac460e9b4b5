// writeMotion on arbitrary text dumps.
//
// The input is written as PATH.tmpw over an existing motion file at PATH and
// converted. The expected motion file comes from the whole-line model of the
// conversion (tests/support/dump_model.h), which holds the dump and every name in
// memory and parses each line whole; the tool reads lines in pieces and
// keeps only what each reading rule needs, and must give the same bytes.
//
// A successful run deletes PATH.tmpw; a failed one keeps it unchanged, as
// it may hold the only copy of an edit. Nothing else may be left in the
// folder. On success PATH must be 28 + 32 N + F (4 + 80 N) bytes (counts
// as parsed, a negative one taken as zero), hold exactly the expected bytes
// and keep the old file's permission bits; on failure the old PATH must be
// unchanged byte for byte.
//
// Work is bounded by the size the counts announce: from 2 GiB on, a dump
// that does not hold every line is refused; between 1 MiB and 2 GiB the
// input is skipped.

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "convert/to_motion/write_motion.h"
#include "dump_model.h"
#include "fuzz_support.h"

namespace {

using namespace tolvak::fuzz;

constexpr mode_t kOldFileMode = 0640;
constexpr std::string_view kOldContent = "an older motion file\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view dump(reinterpret_cast<const char*>(data), size);
  const tolvak::model::Conversion model = tolvak::model::writeMotion(dump, std::int64_t{1} << 20);
  const Bound bound = boundFor(model.frameCount, model.objectCount);
  if (bound == Bound::kSkip) return 0;
  const bool refused = bound == Bound::kRefused;

  const std::string path = scratchDir() + "m.mot";
  const std::string sourcePath = path + ".tmpw";
  writeFile(path, kOldContent);
  check(::chmod(path.c_str(), kOldFileMode) == 0, "cannot set the old file's mode");
  writeFile(sourcePath, dump);

  // Most inputs go through the threaded frame sections too, cut into chunks
  // of a few dozen bytes so that chunks end everywhere; a third are read by
  // the calling thread alone. The bytes must be the model's either way.
  tolvak::DumpSplit split;
  split.workers = 1 + static_cast<unsigned>(size % 3);
  split.chunkBytes = 16 + (size > 0 ? data[size / 2] : 0u);
  const bool written = tolvak::writeMotion(path, split);

  std::string result;
  check(readFile(path, result), "the motion file is gone");
  if (!written) {
    // A failed run keeps its dump, unchanged, for another try.
    check(refused, "writeMotion failed on a dump it should convert");
    check(result == kOldContent, "a failed writeMotion changed the old motion file");
    std::string kept;
    check(readFile(sourcePath, kept) && kept == dump, "a failed writeMotion did not keep its dump");
    check(scratchEntries().size() == 2, "a failed writeMotion left a file other than its two");
    removeIfPresent(sourcePath);
    return 0;
  }
  check(!fileExists(sourcePath), "writeMotion left its dump behind");
  check(scratchEntries().size() == 1, "writeMotion left a file other than the motion file");
  check(!refused, "counts that announce 2 GiB or more over a short dump were converted");

  const std::int64_t n = model.objectCount < 0 ? 0 : model.objectCount;
  const std::int64_t f = model.frameCount < 0 ? 0 : model.frameCount;
  const std::int64_t expectedSize = 28 + 32 * n + f * (4 + 80 * n);
  if (static_cast<std::int64_t>(result.size()) != expectedSize) {
    fail("the motion file has " + std::to_string(result.size()) + " bytes, its counts call for " +
         std::to_string(expectedSize));
  }
  if (result != model.motion) {
    fail("the motion file differs from what the dump gives, from byte " +
         std::to_string(firstDifference(result, model.motion)));
  }
  struct stat info;
  check(::stat(path.c_str(), &info) == 0 && (info.st_mode & 07777) == kOldFileMode,
        "the new motion file lost the old one's permission bits");
  return 0;
}
