// The tool's messages as they reach standard output (CR LF line ends),
// written out here on their own rather than taken from the tool, so that a
// changed message shows as a failing test.
#pragma once

#include <string>

namespace tolvak::test {

extern const std::string kUsage;
extern const std::string kOpenFailure;
extern const std::string kDumpOpenFailure;
extern const std::string kDumpWriteFailure;
extern const std::string kMotionTooShort;
extern const std::string kMotionReadFailure;
extern const std::string kSourceMissing;
extern const std::string kSourceTooShort;
extern const std::string kSourceReadFailure;
extern const std::string kCannotWrite;
extern const std::string kNoMemory;
// "-w" could not delete its dump, named as the run was given it.
std::string deleteFailure(const std::string& sourcePath);

}  // namespace tolvak::test
