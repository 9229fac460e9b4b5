// A main for a fuzz target where libFuzzer is not at hand (a 32-bit build,
// g++): runs the target once on each file named, and on each file of each
// folder named, in the order of their names, so that a corpus (the seeds in
// fuzz/corpus/<target>, or what a fuzzing run found) checks the same
// invariants on any build. A broken invariant aborts, as under libFuzzer.
//
//   <target>_corpus PATH...
//
// Prints how many inputs ran on standard error (standard output is the
// converters' own); exits with 2 when a path cannot be read or none holds
// an input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// Runs the target on the whole file, from an allocation of exactly its
// size, so that a sanitizer sees a read past its end. False when the file
// cannot be read.
bool runOn(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const auto size = static_cast<std::size_t>(in.tellg());
  std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[size]);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.get()), static_cast<std::streamsize>(size));
  if (!in) return false;
  LLVMFuzzerTestOneInput(data.get(), size);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path path = argv[i];
    std::error_code error;
    if (!fs::is_directory(path, error)) {
      inputs.push_back(path);
      continue;
    }
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(path, error)) {
      if (entry.is_regular_file(error)) files.push_back(entry.path());
    }
    if (error) {
      std::fprintf(stderr, "cannot list %s\n", path.string().c_str());
      return 2;
    }
    std::sort(files.begin(), files.end());
    inputs.insert(inputs.end(), files.begin(), files.end());
  }
  for (const fs::path& input : inputs) {
    if (!runOn(input)) {
      std::fprintf(stderr, "cannot read %s\n", input.string().c_str());
      return 2;
    }
  }
  std::fprintf(stderr, "%zu inputs ran\n", inputs.size());
  return inputs.empty() ? 2 : 0;
}
