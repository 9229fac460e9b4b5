#include "platform/console.h"

#include <cstdio>

namespace tolvak {

void printMessage(std::string_view text) {
  // Runs of plain bytes go out in one call; each "\n" becomes CR LF.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    std::fwrite(text.data() + start, 1, i - start, stdout);
    std::fwrite("\r\n", 1, 2, stdout);
    start = i + 1;
  }
  std::fwrite(text.data() + start, 1, text.size() - start, stdout);
}

}  // namespace tolvak
