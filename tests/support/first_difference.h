// Where two byte strings part, for reports that say how far a wrong output
// was right.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvak::test {

// The index of the first byte that differs; the shorter one's length when
// one is the start of the other (both lengths when they are equal).
inline std::size_t firstDifference(std::string_view a, std::string_view b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  return at;
}

}  // namespace tolvak::test
