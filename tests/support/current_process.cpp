/*
 * Sends this process's standard output into a file for the life of a CapturedOutput, then restores
 * it and hands back what was written.
 */
#include "current_process.h"

#include <cstdio>
#include <system_error>

#include "system.h"
#include "temp_dir.h"

namespace tolvak::test {

CapturedOutput::CapturedOutput(std::filesystem::path file) : file_(std::move(file)) {
  // Flushing first keeps text printed earlier out of the file.
  std::fflush(stdout);
  saved_ = system_calls::redirectStandardOutput(file_);
}

CapturedOutput::~CapturedOutput() {
  if (saved_ >= 0) finish();
}

std::string CapturedOutput::finish() {
  std::fflush(stdout);
  if (saved_ >= 0) {
    system_calls::restoreStandardOutput(saved_);
    saved_ = -1;
  }
  std::string text = contentOf(file_).value_or("<standard output could not be caught>");
  std::error_code ignored;
  std::filesystem::remove(file_, ignored);
  return text;
}

}  // namespace tolvak::test
