// Names for new files written beside their target.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tolvak::platform {

// A name that only this process uses: a fixed prefix, the process id and a
// 64-bit value mixed from `seed` (the spreading step of splitmix64, so that
// seeds that differ little give unrelated names). Uniqueness is guaranteed
// by an exclusive create, not by the value; the value just makes retries
// rare. The name starts with a dot (hidden on POSIX) and ends in ".new", so
// it can never be a path followed by ".tmp" or ".tmpw"; it is at most 48
// characters long.
inline std::string newFileName(unsigned long processId, std::uint64_t seed) {
  std::uint64_t x = seed + 0x9e3779b97f4a7c15u;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  x ^= x >> 31;
  char name[64];
  std::snprintf(name, sizeof name, ".tolvak-%lu-%016llx.new", processId,
                static_cast<unsigned long long>(x));
  return name;
}

}  // namespace tolvak::platform
