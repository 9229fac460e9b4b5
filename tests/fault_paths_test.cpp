// Unusual paths through the real executable: spaces, quotes, raw bytes,
// control characters, names that look like flags, and paths up to the
// system's limit, converted both ways.

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "fault_support.h"

namespace tolvak::test {
namespace {

// A relative path of exactly `length` bytes: nested folders of 100-byte
// names, then a file name.
std::string nestedPath(std::size_t length, const std::string& fileName) {
  std::string path;
  while (path.size() + 101 + fileName.size() <= length) path += std::string(100, 'd') + "/";
  const std::size_t rest = length - path.size() - fileName.size();
  if (rest > 1) {
    path += std::string(rest - 1, 'e') + "/";
  } else {
    path.insert(0, rest, 'f');
  }
  return path + fileName;
}

// Runs the test's own file operations from `folder`, so that they can use
// relative paths as long as the tool's (absolute ones would pass the
// system's limit); the previous working directory comes back afterwards.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~WorkingDirectory() { fs::current_path(previous_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path previous_;
};

TEST(UnusualPaths, ConvertBothWays) {
  const std::string motion = randomMotion(2, 3, 11);
  const std::string dump = dumpOf(motion);
  const std::string old = "an older motion file";
  struct PathCase {
    std::string what;
    std::string path;
    bool absolute;
  } cases[] = {
      {"spaces", " folder with spaces / name with spaces .jqm", false},
      {"double quotes", "\"quoted\" folder/\"a\" \"b\".jqm", false},
      {"UTF-8", "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC \xC3\xBC.jqm", false},
      {"raw 0xFF bytes", "raw\xFF/\xFF\xFE name.jqm", false},
      {"tab, newline, backslash, wildcards", "odd\tfolder/new\nline \\ *?.jqm", false},
      {"a name that looks like a flag", "-w", false},
      {"1,000 bytes, relative", nestedPath(1000, "m.jqm"), false},
      {"about 1,000 bytes, absolute", nestedPath(900, "m.jqm"), true},
      {"4,090 bytes, so the dump name just fits the system's limit",
       nestedPath(PATH_MAX - 1 - 5, "m.jqm"), false},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WorkingDirectory here(dir.path());
    const fs::path file = c.absolute ? dir.path() / c.path : fs::path(c.path);
    const std::string argument = file.string();
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const std::string name = file.filename().string();
    fs::create_directories(folder);
    writeFile(file, motion);

    ToolResult r = runTool({"-r", argument}, dir.path());
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(treeOf(folder), described(Contents{{name, motion}, {name + ".tmp", dump}}));

    fs::rename(folder / (name + ".tmp"), folder / (name + ".tmpw"));
    writeFile(file, old);
    r = runTool({"-w", argument}, dir.path());
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(treeOf(folder), described(Contents{{name, motion}}));

    // Removed from here: TempDir's absolute paths would be too long.
    for (const auto& entry : fs::directory_iterator(".")) fs::remove_all(entry.path());
  }
}

}  // namespace
}  // namespace tolvak::test
