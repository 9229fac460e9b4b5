// A main for a fuzz target where libFuzzer is not at hand (a 32-bit build,
// g++, a cross build under an emulator): runs the target once on each file
// named, and on each file of each folder named, in the order of their
// names, so that a corpus (the seeds in fuzz/corpus/<target>, or what a
// fuzzing run found) checks the same invariants on any build. With
// --mutations N it then runs the target on N inputs made from those by
// small random edits (bytes changed, inserted, removed or copied from
// another input), from a fixed seed: the same inputs on every run and
// every machine. A broken invariant aborts, as under libFuzzer.
//
//   <target>_corpus [--mutations N] PATH...
//
// Prints how many inputs ran on standard error (standard output is the
// converters' own); exits with 2 when a path cannot be read, none holds an
// input, or the arguments are not understood.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// Runs the target on the bytes, from an allocation of exactly their size,
// so that a sanitizer sees a read past the end.
void runOn(const Bytes& bytes) {
  std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), data.get());
  LLVMFuzzerTestOneInput(data.get(), bytes.size());
}

// The whole file; false when it cannot be read.
bool readWhole(const fs::path& path, Bytes& bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  bytes.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(in);
}

// A small generator of its own (splitmix64), so that the mutations are the
// same with every standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t x = (state_ += 0x9E3779B97F4A7C15u);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
  }
  // A number below `bound` (bound > 0).
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

 private:
  std::uint64_t state_;
};

// Bytes that the number forms and the dump's lines care about, beside
// random ones: digits, signs, the point, the exponent's letter, white
// space, line ends, and the letters of the words.
constexpr char kTextBytes[] = "0123456789+-.eE \t\r\nINFAinfa";

std::uint8_t randomByte(Random& random) {
  if (random.below(2) == 0) return static_cast<std::uint8_t>(random.next());
  return static_cast<std::uint8_t>(kTextBytes[random.below(sizeof kTextBytes - 1)]);
}

// One to four edits of `from`, some with pieces of `other`; never longer
// than `longest`.
Bytes mutated(const Bytes& from, const Bytes& other, std::size_t longest, Random& random) {
  Bytes bytes = from;
  const std::size_t edits = 1 + random.below(4);
  for (std::size_t e = 0; e < edits; ++e) {
    const std::size_t at = random.below(bytes.size() + 1);
    switch (random.below(4)) {
      case 0:  // change a byte
        if (at < bytes.size()) bytes[at] = randomByte(random);
        break;
      case 1:  // insert a byte
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), randomByte(random));
        break;
      case 2:  // remove up to 8 bytes
        if (at < bytes.size()) {
          const std::size_t count = std::min(bytes.size() - at, 1 + random.below(8));
          bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
        }
        break;
      default:  // put in up to 16 bytes of the other input
        if (!other.empty()) {
          const std::size_t start = random.below(other.size());
          const std::size_t count = std::min(other.size() - start, 1 + random.below(16));
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       other.begin() + static_cast<std::ptrdiff_t>(start),
                       other.begin() + static_cast<std::ptrdiff_t>(start + count));
        }
        break;
    }
  }
  if (bytes.size() > longest) bytes.resize(longest);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long mutations = 0;
  int first = 1;
  if (argc > 2 && std::string(argv[1]) == "--mutations") {
    char* end = nullptr;
    mutations = std::strtoul(argv[2], &end, 10);
    if (*argv[2] < '0' || *argv[2] > '9' || *end != '\0') {
      std::fprintf(stderr, "--mutations wants a count, not %s\n", argv[2]);
      return 2;
    }
    first = 3;
  }
  std::vector<fs::path> inputs;
  for (int i = first; i < argc; ++i) {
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
  std::vector<Bytes> corpus;
  std::size_t longest = 0;
  for (const fs::path& input : inputs) {
    Bytes bytes;
    if (!readWhole(input, bytes)) {
      std::fprintf(stderr, "cannot read %s\n", input.string().c_str());
      return 2;
    }
    runOn(bytes);
    longest = std::max(longest, bytes.size());
    corpus.push_back(std::move(bytes));
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "no input\n");
    return 2;
  }
  // Mutations may grow an input by a little beyond the longest one given.
  longest += 64;
  Random random(0x746F6C76616B2D66u);
  // Each mutation starts from a given input or, half the time, from the
  // mutation before it, so that edits pile up.
  Bytes last;
  for (unsigned long m = 0; m < mutations; ++m) {
    const Bytes& from = m > 0 && random.below(2) == 0 ? last : corpus[m % corpus.size()];
    const Bytes& other = corpus[random.below(corpus.size())];
    Bytes next = mutated(from, other, longest, random);
    runOn(next);
    last = std::move(next);
  }
  std::fprintf(stderr, "%zu inputs and %lu mutations of them ran\n", corpus.size(), mutations);
  return 0;
}
