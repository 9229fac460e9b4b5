// Checks run over every one of the 2^32 float bit patterns. They take
// minutes of CPU, so they run only when asked for: TOLVAK_EXHAUSTIVE=1.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace tolvak::test {

inline bool everyFloatWanted() {
  const char* wanted = std::getenv("TOLVAK_EXHAUSTIVE");
  return wanted != nullptr && std::strcmp(wanted, "1") == 0;
}

struct EveryFloatResult {
  unsigned threads = 0;
  double seconds = 0;
  std::uint64_t mismatches = 0;
  std::uint32_t firstMismatch = 0;  // the lowest bit pattern that failed
};

// Calls `agrees(bits)` for every bit pattern, spread over the hardware
// threads, and counts the patterns where it returns false.
template <typename Agrees>
EveryFloatResult checkEveryFloat(Agrees agrees) {
  EveryFloatResult result;
  result.threads = std::max(1u, std::thread::hardware_concurrency());
  constexpr std::uint64_t kAll = std::uint64_t{1} << 32;
  std::vector<std::uint64_t> mismatches(result.threads, 0);
  std::vector<std::uint32_t> first(result.threads, 0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < result.threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::uint64_t bits = t; bits < kAll; bits += result.threads) {
        if (!agrees(static_cast<std::uint32_t>(bits)) && mismatches[t]++ == 0) {
          first[t] = static_cast<std::uint32_t>(bits);
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bool any = false;
  for (unsigned t = 0; t < result.threads; ++t) {
    result.mismatches += mismatches[t];
    if (mismatches[t] != 0 && (!any || first[t] < result.firstMismatch)) result.firstMismatch = first[t];
    any = any || mismatches[t] != 0;
  }
  return result;
}

}  // namespace tolvak::test
