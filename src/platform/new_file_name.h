// Names for new files written beside their target.
//
// A new version of a file is written under a hidden name in the target's
// folder and then put in the target's place. If the process is killed (or
// the machine stops) in between, the hidden file stays behind; its name
// says which target it was for and which process made it, so that a later
// run for the same target can recognise it and, once nobody holds it any
// more, remove it:
//
//     .<target name>.tolvak-<process id>-<8 hex digits><8 hex digits>.new
//
// The first eight hex digits are a hash of the whole target name, the last
// eight are random. The name starts with a dot (hidden on POSIX) and ends
// in ".new", so it can never be a path followed by ".tmp" or ".tmpw". A
// long target name is cut so that the whole name stays within the 255
// units that file systems allow for one name; the hash still tells two
// long names apart that differ only beyond the cut.
//
// A file moved aside to be deleted (see removal.h) gets a visible
// name, so that the rare file that has to stay there is easy to find:
//
//     <target name>.<16 hex digits>.kept
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "platform/native_string.h"

namespace tolvak::platform {

// The most units one file name may have (bytes on POSIX, UTF-16 units on
// Windows), and the most the fixed parts around the target's name take:
// two dots, ".tolvak-" less its dot, 20 digits of a process id, a dash,
// 16 hex digits and ".new".
inline constexpr std::size_t kMaxNameUnits = 255;
inline constexpr std::size_t kNewNameFixedUnits = 1 + 8 + 20 + 1 + 16 + 4;

// The part of `targetName` that new names carry: all of it, or its start
// when it is long. A UTF-16 surrogate pair is never split.
inline NativeView newNameStem(NativeView targetName) {
  const std::size_t room = kMaxNameUnits - kNewNameFixedUnits;
  if (targetName.size() <= room) return targetName;
  std::size_t cut = room;
#ifdef _WIN32
  const auto last = static_cast<unsigned>(targetName[cut - 1]);
  if (last >= 0xD800 && last <= 0xDBFF) --cut;
#endif
  return targetName.substr(0, cut);
}

// The spreading step of splitmix64, so that seeds that differ little give
// unrelated names. Uniqueness is guaranteed by an exclusive create, not by
// the value; the value just makes retries rare.
inline std::uint64_t spreadSeed(std::uint64_t seed) {
  std::uint64_t x = seed + 0x9e3779b97f4a7c15u;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

// 32 bits that depend on every unit of the target's name (FNV-1a).
inline std::uint32_t targetNameHash(NativeView targetName) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const NativeChar unit : targetName) {
    hash = (hash ^ static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<NativeChar>>(unit))) *
           0x100000001b3u;
  }
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

inline void appendHex(NativeString& name, std::uint64_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    name.push_back(NativeChar("0123456789abcdef"[(value >> shift) & 0xF]));
  }
}

// A name that only this process uses for a new version of `targetName`.
inline NativeString newFileName(NativeView targetName, unsigned long processId,
                                std::uint64_t seed) {
  NativeString name(1, NativeChar('.'));
  name.append(newNameStem(targetName));
  name.append(withSuffix(NativeView(), ".tolvak-"));
  char digits[24];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + processId % 10);
    processId /= 10;
  } while (processId != 0);
  while (count > 0) name.push_back(NativeChar(digits[--count]));
  name.push_back(NativeChar('-'));
  appendHex(name, targetNameHash(targetName), 8);
  appendHex(name, spreadSeed(seed), 8);
  name.append(withSuffix(NativeView(), ".new"));
  return name;
}

// Writes the visible name a file moved aside for deletion takes, beside
// `targetName`, into `out` (NUL-ended; room for kMaxNameUnits + 1 units)
// and returns its length. It needs no
// memory: it is made after the output is published, where running out of
// memory could no longer be reported truthfully.
inline std::size_t keptFileName(NativeView targetName, std::uint64_t seed, NativeChar* out) {
  constexpr std::string_view kSuffix = ".kept";
  constexpr std::size_t kFixed = 1 + 16 + kSuffix.size();
  std::size_t length = targetName.size();
  if (length > kMaxNameUnits - kFixed) {
    length = kMaxNameUnits - kFixed;
#ifdef _WIN32
    const auto last = static_cast<unsigned>(targetName[length - 1]);
    if (last >= 0xD800 && last <= 0xDBFF) --length;
#endif
  }
  for (std::size_t i = 0; i < length; ++i) out[i] = targetName[i];
  out[length++] = NativeChar('.');
  const std::uint64_t value = spreadSeed(seed);
  for (int shift = 60; shift >= 0; shift -= 4) {
    out[length++] = NativeChar("0123456789abcdef"[(value >> shift) & 0xF]);
  }
  for (const char c : kSuffix) out[length++] = NativeChar(c);
  out[length] = NativeChar('\0');
  return length;
}

// True when `name` is a name that newFileName makes for `targetName`;
// `processId` is then the process that made it.
inline bool isNewFileNameFor(NativeView name, NativeView targetName,
                             unsigned long& processId) {
  const NativeView stem = newNameStem(targetName);
  const std::string_view marker = ".tolvak-";
  if (name.size() < 1 + stem.size() + marker.size() || name[0] != NativeChar('.') ||
      name.substr(1, stem.size()) != stem ||
      !equalsAscii(name.substr(1 + stem.size(), marker.size()), marker)) {
    return false;
  }
  NativeView rest = name.substr(1 + stem.size() + marker.size());
  unsigned long long id = 0;
  std::size_t digits = 0;
  while (digits < rest.size() && digits < 20 && rest[digits] >= NativeChar('0') &&
         rest[digits] <= NativeChar('9')) {
    id = id * 10 + static_cast<unsigned>(rest[digits] - NativeChar('0'));
    ++digits;
  }
  if (digits == 0 || rest.size() != digits + 1 + 16 + 4 || rest[digits] != NativeChar('-')) {
    return false;
  }
  std::uint32_t hash = 0;
  for (std::size_t i = digits + 1; i < digits + 17; ++i) {
    const NativeChar c = rest[i];
    unsigned value = 0;
    if (c >= NativeChar('0') && c <= NativeChar('9')) {
      value = static_cast<unsigned>(c - NativeChar('0'));
    } else if (c >= NativeChar('a') && c <= NativeChar('f')) {
      value = static_cast<unsigned>(c - NativeChar('a')) + 10;
    } else {
      return false;
    }
    if (i < digits + 9) hash = hash << 4 | value;
  }
  // Made for another target whose name starts the same way.
  if (hash != targetNameHash(targetName)) return false;
  if (!equalsAscii(rest.substr(digits + 17), ".new")) return false;
  processId = static_cast<unsigned long>(id);
  return processId == id;
}

}  // namespace tolvak::platform
