// Checks run over float bit patterns: every one of the 2^32, or a seeded
// sample of them. Over all patterns they take minutes of CPU, so they run
// only when asked for:
//
//   TOLVAK_EXHAUSTIVE=1          every bit pattern;
//   TOLVAK_FLOAT_SAMPLE=<count>  (with TOLVAK_EXHAUSTIVE unset) <count>
//                                pseudo-random patterns from a fixed seed,
//                                and the edge values below, the same on
//                                every run and every machine: short enough
//                                for a build that runs under an emulator.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace tolvak::test {

// What the environment asks for: nothing (the checks skip), all patterns,
// or a sample of `sample` patterns.
struct FloatCoverage {
  bool all = false;
  std::uint64_t sample = 0;
  bool wanted() const { return all || sample > 0; }
};

inline FloatCoverage floatCoverage() {
  FloatCoverage coverage;
  const char* exhaustive = std::getenv("TOLVAK_EXHAUSTIVE");
  if (exhaustive != nullptr && std::strcmp(exhaustive, "1") == 0) {
    coverage.all = true;
    return coverage;
  }
  const char* sample = std::getenv("TOLVAK_FLOAT_SAMPLE");
  if (sample != nullptr && *sample >= '0' && *sample <= '9') {
    char* end = nullptr;
    const unsigned long long count = std::strtoull(sample, &end, 10);
    if (*end == '\0') coverage.sample = count;
  }
  return coverage;
}

inline bool everyFloatWanted() { return floatCoverage().wanted(); }

// The reason an every-float check gives when it skips.
inline constexpr const char* kEveryFloatSkipped =
    "checks float bit patterns for minutes; set TOLVAK_EXHAUSTIVE=1 for all 2^32 of them, or "
    "TOLVAK_FLOAT_SAMPLE=<count> for a seeded sample";

// The patterns the sample always holds: zeros, the ends of the subnormals
// and of the normals, the edges of the number forms' short paths (2^-40,
// 10^-8 and its half, 1, 10, 100, 1000, 10^4, 2^24, 10^19, 2^64),
// infinities and NaNs, each with either sign and with its two neighbours.
inline std::vector<std::uint32_t> edgeFloatBits() {
  const std::uint32_t magnitudes[] = {
      0x00000000u, 0x00000001u, 0x007FFFFFu, 0x00800000u, 0x2B800000u, 0x322BCC77u, 0x31ABCC77u,
      0x3F800000u, 0x41200000u, 0x42C80000u, 0x447A0000u, 0x461C4000u, 0x4B800000u, 0x5F0AC723u,
      0x5F800000u, 0x7F7FFFFFu, 0x7F800000u, 0x7FC00000u, 0x7F800001u, 0x7FFFFFFFu,
  };
  std::vector<std::uint32_t> edges;
  for (const std::uint32_t magnitude : magnitudes) {
    for (const std::uint32_t sign : {0u, 0x80000000u}) {
      for (const std::uint32_t step : {0xFFFFFFFFu, 0u, 1u}) edges.push_back((magnitude | sign) + step);
    }
  }
  return edges;
}

// The seed of the sample, and its k-th pattern (splitmix64's finaliser).
inline constexpr std::uint64_t kFloatSampleSeed = 0x746F6C76616B3332u;

inline std::uint32_t sampledFloatBits(std::uint64_t k) {
  std::uint64_t x = kFloatSampleSeed + (k + 1) * 0x9E3779B97F4A7C15u;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return static_cast<std::uint32_t>((x ^ (x >> 31)) >> 32);
}

struct EveryFloatResult {
  bool all = false;          // every pattern, or the sample
  std::uint64_t checked = 0;
  unsigned threads = 0;
  double seconds = 0;
  std::uint64_t mismatches = 0;
  std::uint32_t firstMismatch = 0;  // the lowest bit pattern that failed
};

// Runs `checks` checks (1 to 32) on every bit pattern the environment asks
// for, spread over the hardware threads: `failed(bits)` returns which of
// them disagreed there, bit i for check i. One result per check, each with
// its own count and lowest failing pattern, so that checks sharing costly
// work (a reference text) run in one pass and still fail by name.
template <typename Failed>
std::vector<EveryFloatResult> checkEveryFloatEach(unsigned checks, Failed failed) {
  const FloatCoverage coverage = floatCoverage();
  const std::vector<std::uint32_t> edges = coverage.all ? std::vector<std::uint32_t>() : edgeFloatBits();
  EveryFloatResult shared;
  shared.all = coverage.all;
  shared.checked = coverage.all ? std::uint64_t{1} << 32 : edges.size() + coverage.sample;
  shared.threads = std::max(1u, std::thread::hardware_concurrency());
  // Pattern number k: k itself over all of them; in the sample, the edges
  // first, then the seeded ones.
  const auto patternAt = [&](std::uint64_t k) {
    if (coverage.all) return static_cast<std::uint32_t>(k);
    return k < edges.size() ? edges[static_cast<std::size_t>(k)] : sampledFloatBits(k - edges.size());
  };
  // By thread, then by check.
  std::vector<std::vector<std::uint64_t>> mismatches(shared.threads, std::vector<std::uint64_t>(checks, 0));
  std::vector<std::vector<std::uint32_t>> first(shared.threads, std::vector<std::uint32_t>(checks, 0));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < shared.threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::uint64_t k = t; k < shared.checked; k += shared.threads) {
        const std::uint32_t bits = patternAt(k);
        const std::uint32_t failedChecks = failed(bits);
        if (failedChecks == 0) continue;
        for (unsigned c = 0; c < checks; ++c) {
          if ((failedChecks >> c & 1u) != 0 && (mismatches[t][c]++ == 0 || bits < first[t][c])) first[t][c] = bits;
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  shared.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<EveryFloatResult> results(checks, shared);
  for (unsigned c = 0; c < checks; ++c) {
    EveryFloatResult& result = results[c];
    for (unsigned t = 0; t < shared.threads; ++t) {
      if (mismatches[t][c] == 0) continue;
      if (result.mismatches == 0 || first[t][c] < result.firstMismatch) result.firstMismatch = first[t][c];
      result.mismatches += mismatches[t][c];
    }
  }
  return results;
}

// The same for one check: `agrees(bits)` is false where it disagrees.
template <typename Agrees>
EveryFloatResult checkEveryFloat(Agrees agrees) {
  return checkEveryFloatEach(1, [&](std::uint32_t bits) { return agrees(bits) ? 0u : 1u; })[0];
}

// One line for the test's output: what was checked, how long it took, how
// many disagreed. `what` says what was done with each float ("formatted").
inline void printEveryFloatResult(const char* what, const EveryFloatResult& result) {
  if (result.all) {
    std::printf("all 2^32 floats %s", what);
  } else {
    std::printf("a sample of %llu floats (the edges and seeded patterns) %s",
                static_cast<unsigned long long>(result.checked), what);
  }
  std::printf(" on %u threads in %.1f s: %llu mismatches\n", result.threads, result.seconds,
              static_cast<unsigned long long>(result.mismatches));
}

}  // namespace tolvak::test
