/*
 * Turns the argument vector into one conversion and an exit status. Fewer than three entries print
 * the usage text; "-r" or "-w" runs the matching converter on the path and reports its result as
 * success or failure.
 */
#include "cli/dispatch.h"

#include <string_view>

#include "convert/out_of_memory.h"
#include "convert/to_text/read_motion.h"
#include "convert/to_motion/write_motion.h"
#include "platform/console.h"

namespace tolvak {

namespace {

constexpr std::string_view kUsageText =
    "\n"
    "  Usage: tolvak -flag path\n"
    "  Flags: \"-r\" read\n"
    "         \"-w\" write\n";

int statusOf(bool converted) { return converted ? kExitSuccess : kExitFailure; }

}  // namespace

int runTolvak(const std::vector<NativeString>& arguments) {
  // Only the program entry, or no path, is given.
  if (arguments.size() < 3) {
    printMessage(kUsageText);
    return kExitUsage;
  }
  const NativeString& flag = arguments[1];
  const NativeString& path = arguments[2];

  int status = kExitUsage;
  // The flags exclude each other, so at most one converter runs; any other flag keeps kExitUsage
  // and prints nothing.
  if (equalsAscii(flag, "-r")) status = statusOf(readMotion(path));
  if (equalsAscii(flag, "-w")) status = statusOf(writeMotion(path));
  return status;
}

int reportOutOfMemory() {
  printOutOfMemory();
  return kExitFailure;
}

}  // namespace tolvak
