/*
 * Defines the expected standard-output messages declared in messages.h, most framed by CR LF line
 * ends; deleteFailure builds the one message that carries a path.
 */
#include "messages.h"

namespace tolvak::test {

const std::string kUsage = "\r\n  Usage: tolvak -flag path\r\n  Flags: \"-r\" read\r\n         \"-w\" write\r\n";
const std::string kOpenFailure =
    "\r\nERROR: Unable to open your .jqm\r\nMake sure \"-r\" is followed by a valid [path]\\filename\r\n";
// Unlike most messages here, this one and kCannotWrite carry no CR LF framing, so a test compares
// them without line ends.
const std::string kDumpOpenFailure = "Unable to open temporary file for writing";
const std::string kDumpWriteFailure = "\r\nERROR: Could not write temporary file\r\n";
const std::string kMotionTooShort = "\r\nERROR: Your .jqm is shorter than its counts call for\r\n";
const std::string kMotionReadFailure = "\r\nERROR: Could not read your .jqm\r\n";
const std::string kSourceMissing = "\r\nERROR: Source file not fount\r\n";
const std::string kSourceTooShort = "\r\nERROR: Source file is shorter than its counts call for\r\n";
const std::string kSourceReadFailure = "\r\nERROR: Could not read source file\r\n";
const std::string kCannotWrite = "Error: Can't write to disk";
const std::string kNoMemory = "\r\nERROR: Not enough memory\r\n";

// The path goes in exactly as given, unquoted, between the fixed prefix and the closing CR LF.
std::string deleteFailure(const std::string& sourcePath) {
  return "\r\nERROR: Could not delete temporary file " + sourcePath + "\r\n";
}

}  // namespace tolvak::test
