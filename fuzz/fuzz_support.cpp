/*
 * Gives the fuzz targets a shared toolkit: a per-process scratch folder that every file path is
 * built on, whole-file reads and writes that abort on any I/O error, a sorted listing of what a
 * run left in that folder, and a work bound taken from a motion file's announced size. Every
 * broken invariant ends in fail, which prints the reason and aborts so the fuzzer records the
 * input as a crash.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "format/motion_file.h"
#include "temp_dir.h"

namespace tolvak::fuzz {

// Aborting is not a normal end, so the scratch folder and its files stay behind after a failure.
void fail(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

const std::string& scratchDir() {
  // Removed with its files when the process ends normally.
  static const test::TempDir dir;
  // Built once, with a trailing slash, so callers append a bare file name such as "first.mot".
  static const std::string path = dir.path().string() + "/";
  return path;
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) fail("cannot write " + path);
}

bool readFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  // The stream was opened at its end, so tellg gives the file's size.
  bytes.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Returns false only when the file cannot be opened; a failed read after that aborts.
  if (!in) fail("cannot read " + path);
  return true;
}

bool fileExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

void removeIfPresent(const std::string& path) {
  // A failed remove counts only while the file still exists, so an absent file is not an error.
  if (std::remove(path.c_str()) != 0 && fileExists(path)) fail("cannot remove " + path);
}

// An unopenable folder gives an empty list; "." and ".." never appear, and the sort makes the
// order fixed.
std::vector<std::string> scratchEntries() {
  std::vector<std::string> names;
  DIR* dir = ::opendir(scratchDir().c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

Bound boundFor(std::int32_t frameCount, std::int32_t objectCount) {
  constexpr std::int64_t kMaxConvertedSize = std::int64_t{1} << 20;
  const std::int64_t announced = motionFileSize(frameCount, objectCount);
  if (announced >= kLargeFileSize) return Bound::kRefused;
  // Sizes up to 1 MiB are converted, larger ones below kLargeFileSize are skipped, and anything
  // from kLargeFileSize up is expected to be refused.
  return announced <= kMaxConvertedSize ? Bound::kConvert : Bound::kSkip;
}

// When one view is a prefix of the other, or both are equal, the result is the shorter one's size.
std::size_t firstDifference(std::string_view a, std::string_view b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  return at;
}

std::uint32_t bitsOf(float value) { return std::bit_cast<std::uint32_t>(value); }
float floatOf(std::uint32_t bits) { return std::bit_cast<float>(bits); }

}  // namespace tolvak::fuzz
