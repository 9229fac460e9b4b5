// Pieces shared by the fuzz targets: failing loudly, a private scratch
// folder and the tests' whole-file helpers on it, the bounds on what a
// target converts, where a wrong output first parts from the right one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "first_difference.h"

namespace tolvak::fuzz {

// Prints "invariant broken: <what>" to stderr and aborts, which libFuzzer
// reports as a crash and saves the input for.
[[noreturn]] void fail(const std::string& what);

inline void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

// A folder of this process's own (test::TempDir), made once under $TMPDIR
// (or /tmp) and removed with its files when the process ends normally.
// Ends in '/'.
const std::string& scratchDir();

// The tests' whole-file helpers (temp_dir.h) as the targets use them, by
// path strings: writeFile replaces the file's content and fails the run
// (an exception that ends it) when it cannot; readFile is false when the
// file cannot be opened (missing included).
void writeFile(const std::string& path, std::string_view bytes);
bool readFile(const std::string& path, std::string& bytes);

bool fileExists(const std::string& path);

// Removes the file if it is there; fails the run when it cannot.
void removeIfPresent(const std::string& path);

// The names in the scratch folder, sorted.
std::vector<std::string> scratchEntries();

// What a converter target does with the counts an input gives, by the size
// of the motion file they announce (a negative count taken as zero):
//  - from 2 GiB on the converters refuse any file or dump that does not
//    really hold that much, which a fuzz input never does: kRefused;
//  - up to 1 MiB: kConvert;
//  - in between the input is skipped, as converting it would write tens of
//    megabytes: kSkip.
enum class Bound { kConvert, kRefused, kSkip };
Bound boundFor(std::int32_t frameCount, std::int32_t objectCount);

// Where two byte strings first differ (first_difference.h).
using test::firstDifference;

// Bit patterns of floats.
std::uint32_t bitsOf(float value);
float floatOf(std::uint32_t bits);

}  // namespace tolvak::fuzz
