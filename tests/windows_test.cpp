// Windows as calling programs use it.
//
// Names: a wide command line given to CreateProcessW exactly, with
// characters that the ANSI code page lacks. Each must reach the file it
// names and no other, whatever lookalike the code page would have put in
// its place.
//
// Kills: a conversion ended from outside at any moment.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "motion_bytes.h"
#include "run_tool.h"

namespace tolvak::test {
namespace {

namespace fs = std::filesystem;

// Two motion files that give different dumps, so a dump shows which file
// was read.
std::string motionNamed(const std::string& tag) {
  MotionContent m;
  m.tag = tag;
  m.totalMove[0] = 2.5f;
  m.names = {"root"};
  m.frameValues = {1.0f};
  m.poses.push_back({{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}});
  return motionFileBytes(m);
}

// The dump the tool writes for `motion` under a plain ASCII name.
std::string dumpOf(const std::string& motion) {
  TempDir dir;
  writeFile(dir.path() / "plain.mot", motion);
  const ToolResult r = runTool({"-r", "plain.mot"}, dir.path());
  EXPECT_EQ(r.exitStatus, 0);
  return readFile(dir.path() / "plain.mot.tmp");
}

fs::path wide(const std::wstring& name) { return fs::path(name); }

TEST(WindowsNames, LookalikesReachOnlyTheirOwnFile) {
  TempDir dir;
  const std::string ascii = motionNamed("ASCII");
  const std::string fullwidth = motionNamed("FULL");
  writeFile(dir.path() / "abc.mot", ascii);
  writeFile(dir.path() / wide(L"\uFF41\uFF42\uFF43.mot"), fullwidth);  // ａｂｃ.mot

  const ToolResult r = runToolRaw(std::wstring(L"-r \uFF41\uFF42\uFF43.mot"), dir.path());
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(readFile(dir.path() / wide(L"\uFF41\uFF42\uFF43.mot.tmp")), dumpOf(fullwidth));
  EXPECT_FALSE(fs::exists(dir.path() / "abc.mot.tmp"));
}

TEST(WindowsNames, FullwidthBackslashIsNoFolderSeparator) {
  // "..＼x.mot" is one name in the working folder, not x.mot in the parent.
  TempDir dir;
  const fs::path work = dir.path() / "work";
  fs::create_directory(work);
  writeFile(dir.path() / "x.mot", "the parent's motion file");
  writeFile(dir.path() / "x.mot.tmpw", dumpOf(motionNamed("PARENT")));
  const auto before = dir.snapshot();

  const ToolResult r = runToolRaw(std::wstring(L"-w ..\uFF3Cx.mot"), work);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.output.rfind("\r\nERROR: Source file not fount\r\n", 0), 0u) << r.output;
  EXPECT_EQ(dir.snapshot(), before);
}

TEST(WindowsNames, FullwidthQuotesAndIdeographicSpaceAreOrdinaryCharacters) {
  struct Case {
    const wchar_t* commandLine;  // after the program
    const wchar_t* name;         // the one file it must convert
  } cases[] = {
      {L"-r \"a\uFF02b c\uFF02.mot\"", L"a\uFF02b c\uFF02.mot"},  // a＂b c＂.mot
      {L"-r a\u3000b.mot", L"a\u3000b.mot"},                      // U+3000 inside a word
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    TempDir dir;
    const std::string motion = motionNamed("ODD");
    writeFile(dir.path() / wide(c.name), motion);
    const ToolResult r = runToolRaw(std::wstring(c.commandLine), dir.path());
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(readFile(dir.path() / wide(std::wstring(c.name) + L".tmp")), dumpOf(motion));
    EXPECT_EQ(dir.snapshot().size(), 2u);  // the file and its dump, nothing else
  }
}

TEST(WindowsNames, NamesOutsideTheCodePageConvertBothWays) {
  for (const std::wstring& name : {std::wstring(L"\u65E5\u672C.mot"),          // 日本.mot
                                  std::wstring(L"\U0001F600 motion.mot")}) {  // an emoji
    TempDir dir;
    const std::string motion = motionNamed("WIDE");
    const std::string expectedDump = dumpOf(motion);
    writeFile(dir.path() / wide(name), motion);

    ToolResult r = runToolRaw(L"-r \"" + name + L"\"", dir.path());
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(readFile(dir.path() / wide(name + L".tmp")), expectedDump);

    fs::rename(dir.path() / wide(name + L".tmp"), dir.path() / wide(name + L".tmpw"));
    writeFile(dir.path() / wide(name), "to be replaced");
    r = runToolRaw(L"-w \"" + name + L"\"", dir.path());
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(readFile(dir.path() / wide(name)), motion);
    EXPECT_FALSE(fs::exists(dir.path() / wide(name + L".tmpw")));
  }
}

TEST(WindowsNames, DevicePrefixedDrivePathWorksForBothFlags) {
  TempDir dir;
  const std::string motion = motionNamed("DEVICE");
  writeFile(dir.path() / "d.mot", motion);
  const std::wstring devicePath = L"\\\\.\\" + fs::absolute(dir.path() / "d.mot").wstring();

  ToolResult r = runToolRaw(L"-r \"" + devicePath + L"\"", dir.path());
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exitStatus, 0);
  const std::string dump = readFile(dir.path() / "d.mot.tmp");
  EXPECT_EQ(dump, dumpOf(motion));

  fs::rename(dir.path() / "d.mot.tmp", dir.path() / "d.mot.tmpw");
  writeFile(dir.path() / "d.mot", "to be replaced");
  r = runToolRaw(L"-w \"" + devicePath + L"\"", dir.path());
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(readFile(dir.path() / "d.mot"), motion);
  EXPECT_FALSE(fs::exists(dir.path() / "d.mot.tmpw"));
}

// Replacing a motion file keeps what describes the old one: its
// attributes, its creation time and the spelling of its name as stored.
TEST(WindowsReplace, KeepsTheReplacedFilesProperties) {
  TempDir dir;
  const std::string motion = motionNamed("KEPT");
  writeFile(dir.path() / "x.mot", "the old motion file");
  writeFile(dir.path() / "X.MOT.tmpw", dumpOf(motion));
  const std::wstring old = (dir.path() / "x.mot").wstring();
  ASSERT_TRUE(SetFileAttributesW(old.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  // A creation time far from now, so that a new file cannot have it.
  FILETIME created{};
  created.dwHighDateTime = 0x01B00000;
  {
    HANDLE file = CreateFileW(old.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    SetFileTime(file, &created, nullptr, nullptr);
    CloseHandle(file);
  }
  WIN32_FILE_ATTRIBUTE_DATA before{};
  ASSERT_TRUE(GetFileAttributesExW(old.c_str(), GetFileExInfoStandard, &before));

  const ToolResult r = runTool({"-w", "X.MOT"}, dir.path());
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exitStatus, 0);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"x.mot"});
  EXPECT_EQ(readFile(dir.path() / "x.mot"), motion);
  WIN32_FILE_ATTRIBUTE_DATA after{};
  ASSERT_TRUE(GetFileAttributesExW(old.c_str(), GetFileExInfoStandard, &after));
  EXPECT_EQ(after.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM});
  // Some file systems (and Wine on most Linux ones) hold no creation time
  // of their own; there is nothing to keep then.
  if (CompareFileTime(&before.ftCreationTime, &created) == 0) {
    EXPECT_EQ(CompareFileTime(&after.ftCreationTime, &created), 0);
  } else {
    std::printf("note: this file system keeps no creation time; not checked\n");
  }
}

std::vector<std::string> namesOf(const std::map<std::string, std::string>& files) {
  std::vector<std::string> names;
  for (const auto& entry : files) names.push_back(entry.first);
  return names;
}

// The folder once the system has closed the ended process's handles. A
// file marked for deletion goes when its last handle closes; Windows does
// that before the process counts as ended, Wine's server a moment later.
std::map<std::string, std::string> settledSnapshot(const TempDir& dir, std::size_t expectedAtMost) {
  auto files = dir.snapshot();
  for (int wait = 0; wait < 40 && files.size() > expectedAtMost; ++wait) {
    Sleep(50);
    files = dir.snapshot();
  }
  return files;
}

// A conversion ended by TerminateProcess at any moment leaves the files
// it was given whole, and nothing else: its new file is marked for deletion
// until it is published, and the system deletes it with the process.
TEST(WindowsKills, NoStrayFileAndTargetsWholeOrAbsent) {
  MotionContent m;
  m.tag = "KILLED";
  for (int j = 0; j < 40; ++j) m.names.push_back("object" + std::to_string(j));
  for (int f = 0; f < 1500; ++f) {
    m.frameValues.push_back(static_cast<float>(f));
    m.poses.emplace_back();
    for (int j = 0; j < 40; ++j) {
      m.poses.back().emplace_back();
      for (int k = 0; k < 12; ++k) m.poses.back().back().push_back(static_cast<float>(f + j + k) / 3);
    }
  }
  const std::string motion = motionFileBytes(m);
  const std::string dump = dumpOf(motion);
  const std::string oldMotion = "the motion file before the run";

  int killedWhileRunning = 0;
  for (int delay : {40, 120, 250, 400, 600, 900}) {
    SCOPED_TRACE(testing::Message() << "killed after " << delay << " ms");
    {
      TempDir dir;
      writeFile(dir.path() / "k.mot", motion);
      const ToolResult r = runToolKilledAfter({"-r", "k.mot"}, dir.path(), delay);
      if (r.exitStatus == 255) ++killedWhileRunning;
      const auto files = settledSnapshot(dir, 2);
      EXPECT_LE(files.size(), 2u) << testing::PrintToString(namesOf(files));
      EXPECT_EQ(files.at("k.mot"), motion);
      if (files.count("k.mot.tmp")) {
        EXPECT_EQ(files.at("k.mot.tmp"), dump);
      }
    }
    {
      TempDir dir;
      writeFile(dir.path() / "k.mot", oldMotion);
      writeFile(dir.path() / "k.mot.tmpw", dump);
      const ToolResult r = runToolKilledAfter({"-w", "k.mot"}, dir.path(), delay);
      if (r.exitStatus == 255) ++killedWhileRunning;
      const auto files = settledSnapshot(dir, 2);
      EXPECT_LE(files.size(), 2u) << testing::PrintToString(namesOf(files));
      EXPECT_TRUE(files.at("k.mot") == oldMotion || files.at("k.mot") == motion);
      if (files.count("k.mot.tmpw")) {
        EXPECT_EQ(files.at("k.mot.tmpw"), dump);
      }
    }
  }
  EXPECT_GT(killedWhileRunning, 0) << "no run was killed before it ended; nothing was tested";
}

}  // namespace
}  // namespace tolvak::test
