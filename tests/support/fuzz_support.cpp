/*
 * Implements the fuzz helpers on top of the tests' temp-dir and file functions: broken invariants
 * print and abort, the scratch folder is a static made on first use, file helpers turn filesystem
 * errors into results or failures, and boundFor sorts announced sizes into convert, skip or
 * refuse.
 */
#include "fuzz_support.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "format/motion_file.h"
#include "temp_dir.h"

namespace tolvak::fuzz {

void fail(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  // abort does not flush streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

const std::string& scratchDir() {
  // Removed with its files when the process ends normally.
  static const test::TempDir dir;
  static const std::string path = dir.path().string() + "/";
  return path;
}

void writeFile(const std::string& path, std::string_view bytes) { test::writeFile(path, bytes); }

bool readFile(const std::string& path, std::string& bytes) {
  std::optional<std::string> content = test::contentOf(path);
  if (!content) return false;
  bytes = std::move(*content);
  return true;
}

bool fileExists(const std::string& path) {
  std::error_code unknown;
  return std::filesystem::exists(path, unknown);
}

void removeIfPresent(const std::string& path) {
  std::error_code error;
  // A missing file is no error here, so only a real failure aborts.
  std::filesystem::remove(path, error);
  if (error) fail("cannot remove " + path + ": " + error.message());
}

std::vector<std::string> scratchEntries() {
  const std::set<std::string> names = test::namesIn(scratchDir());
  return std::vector<std::string>(names.begin(), names.end());
}

Bound boundFor(std::int32_t frameCount, std::int32_t objectCount) {
  constexpr std::int64_t kMaxConvertedSize = std::int64_t{1} << 20;
  const std::int64_t announced = motionFileSize(frameCount, objectCount);
  // Refusal is tested first: a size from kLargeFileSize on is also over 1 MiB. Exactly 1 << 20
  // converts; one byte more is skipped.
  if (announced >= kLargeFileSize) return Bound::kRefused;
  return announced <= kMaxConvertedSize ? Bound::kConvert : Bound::kSkip;
}

// bit_cast keeps every bit, NaN payloads included.
std::uint32_t bitsOf(float value) { return std::bit_cast<std::uint32_t>(value); }
float floatOf(std::uint32_t bits) { return std::bit_cast<float>(bits); }

}  // namespace tolvak::fuzz
