// This test process as the system sees it: its id, and its standard output
// caught on the way out.
#pragma once

#include <filesystem>
#include <string>

namespace tolvak::test {

// The id the system gives this process (what the file layer writes into
// the names of its new files).
unsigned long currentProcessId();

// Standard output of this process, from construction to finish(), into
// `file` instead of where it went: what a conversion run in this process
// prints, byte for byte. The earlier standard output comes back with
// finish(), or with the object's end.
class CapturedOutput {
 public:
  explicit CapturedOutput(std::filesystem::path file);
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Everything written meanwhile; removes the file.
  std::string finish();

 private:
  std::filesystem::path file_;
  int saved_ = -1;  // the earlier standard output, on a descriptor of its own
};

}  // namespace tolvak::test
