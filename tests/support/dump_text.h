// Pieces of dump text for tests, written out as the dump shows them.
#pragma once

#include <string>

namespace tolvak::test {

// A pose line's twelve values, each after a TAB, all the same text.
inline std::string twelve(const std::string& value) {
  std::string line;
  for (int k = 0; k < 12; ++k) line += "\t" + value;
  return line;
}

}  // namespace tolvak::test
