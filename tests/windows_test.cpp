// Windows as calling programs use it.
//
// Names: a wide command line given to CreateProcessW exactly, with
// characters that the ANSI code page lacks. Each must reach the file it
// names and no other, whatever lookalike the code page would have put in
// its place.
//
// Kills: a conversion ended from outside at any moment.
//
// Streams: a name with a colon in its last component names a stream of a
// file, never a file the tool may write.
//
// The file layer's Windows calls, in this process: leftovers told by their
// holder alone, in-place writing, staging files.

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "current_process.h"
#include "messages.h"
#include "motion_bytes.h"
#include "new_files.h"
#include "platform/file_system.h"
#include "platform/new_file_name.h"
#include "run_tool.h"
#include "temp_dir.h"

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

fs::path wide(const std::wstring& name) { return fs::path(name); }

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
  EXPECT_EQ(r.output.rfind(kSourceMissing, 0), 0u) << r.output;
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

// ---------------------------------------------------------------------------
// Path forms. Every form Win32 accepts for a file reaches that file for
// both flags; "\\.\" paths get Win32's normalisation ("." and "..", "/" for
// "\") like any other, and only "\\?\" paths are taken verbatim.

// Converts the motion file `folder`\x.mot with "-r PATH", then back with
// "-w PATH", the tool running in `workingDirectory`; PATH names that file
// in some form. Afterwards the folder holds x.mot and what it held before.
void expectBothFlagsReach(const fs::path& folder, const std::wstring& path,
                          const fs::path& workingDirectory) {
  SCOPED_TRACE(testing::Message() << "path " << fs::path(path).string());
  static const std::string motion = motionNamed("FORMS");
  static const std::string dump = dumpOf(motion);
  const fs::path file = folder / "x.mot";
  writeFile(file, motion);
  const std::set<std::string> namesBefore = namesIn(folder);

  ToolResult r = runToolRaw(L"-r \"" + path + L"\"", workingDirectory);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exitStatus, 0);
  ASSERT_TRUE(fs::exists(folder / "x.mot.tmp"));
  EXPECT_EQ(readFile(folder / "x.mot.tmp"), dump);

  fs::rename(folder / "x.mot.tmp", folder / "x.mot.tmpw");
  writeFile(file, "to be replaced");
  r = runToolRaw(L"-w \"" + path + L"\"", workingDirectory);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(readFile(file), motion);
  EXPECT_FALSE(fs::exists(folder / "x.mot.tmpw"));
  EXPECT_EQ(namesIn(folder), namesBefore);
}

std::wstring withForwardSlashes(std::wstring path) {
  for (wchar_t& c : path) {
    if (c == L'\\') c = L'/';
  }
  return path;
}

TEST(WindowsPaths, EveryFormOfALocalPathReachesTheFile) {
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  const std::wstring folder = fs::absolute(dir.path()).wstring();  // "C:\...\tolvak-test-..."
  ASSERT_GE(folder.size(), 3u);
  ASSERT_EQ(folder[1], L':');
  const std::wstring drive = folder.substr(0, 2);
  const std::wstring rooted = folder.substr(2);  // "\...\tolvak-test-..." on that drive
  const std::wstring forms[] = {
      L"x.mot",
      L"sub\\..\\x.mot",
      L"sub/../x.mot",
      L".\\x.mot",
      L"sub\\.\\..\\.\\x.mot",
      folder + L"\\x.mot",
      withForwardSlashes(folder) + L"/x.mot",
      drive + L"x.mot",  // drive-relative: the working folder of that drive
      drive + L"sub\\..\\x.mot",
      rooted + L"\\x.mot",  // rooted on the working folder's drive
      L"\\\\?\\" + folder + L"\\x.mot",
      L"\\\\.\\" + folder + L"\\x.mot",
      L"\\\\.\\" + folder + L"\\sub\\..\\x.mot",
      L"\\\\.\\" + folder + L"\\.\\x.mot",
      L"\\\\.\\" + withForwardSlashes(folder) + L"/x.mot",
      L"\\\\.\\" + withForwardSlashes(folder) + L"/sub/../x.mot",
      L"//./" + withForwardSlashes(folder) + L"/x.mot",
      L"//?/" + withForwardSlashes(folder) + L"/sub/../x.mot",  // not "\\?\": normalised
  };
  for (const std::wstring& path : forms) expectBothFlagsReach(dir.path(), path, dir.path());
}

// Paths beyond the classic 260 characters, as typed: without any prefix,
// relative, and in the device form with ".." in it.
TEST(WindowsPaths, LongPathsInEveryFormReachTheFile) {
  TempDir dir;
  const std::wstring root = fs::absolute(dir.path()).wstring();
  std::wstring relative;
  for (int level = 0; level < 4; ++level) {
    relative += (relative.empty() ? L"" : L"\\") + std::wstring(90, static_cast<wchar_t>(L'a' + level));
    // Created through the extended form, which has no length limit.
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + root + L"\\" + relative).c_str(), nullptr));
  }
  const std::wstring folder = root + L"\\" + relative;
  ASSERT_GT(folder.size(), 380u);
  const fs::path access(L"\\\\?\\" + folder);  // how this test reaches the files
  const std::wstring forms[] = {
      folder + L"\\x.mot",
      relative + L"\\x.mot",
      L"\\\\?\\" + folder + L"\\x.mot",
      L"\\\\.\\" + folder + L"\\x.mot",
      L"\\\\.\\" + folder + L"\\..\\" + std::wstring(90, L'd') + L"\\x.mot",
      L"\\\\.\\" + withForwardSlashes(folder) + L"/./x.mot",
  };
  for (const std::wstring& path : forms) expectBothFlagsReach(access, path, dir.path());
}

// Wine names "\\server\share" by a folder of its prefix, which this test
// makes; on Windows the administrative share of the temporary folder's
// drive serves, where this user may reach it.
class UncFolder {
 public:
  UncFolder() {
    using DosName = WCHAR*(CDECL*)(const char*);
    const auto dosName = reinterpret_cast<DosName>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_dos_file_name")));
    const char* prefix = std::getenv("WINEPREFIX");
    if (dosName != nullptr && prefix != nullptr) {
      const std::string share = "tolvak-" + std::to_string(currentProcessId());
      WCHAR* hosts = dosName((std::string(prefix) + "/dosdevices/unc/tolvak-test").c_str());
      if (hosts == nullptr) return;
      hostFolder_ = hosts;
      HeapFree(GetProcessHeap(), 0, hosts);
      fs::create_directories(hostFolder_ / share);
      local_ = hostFolder_ / share;
      unc_ = L"\\\\tolvak-test\\" + widenUtf8(share);
      return;
    }
    const std::wstring temp = fs::absolute(dir_.path()).wstring();
    const std::wstring unc = L"\\\\localhost\\" + temp.substr(0, 1) + L"$" + temp.substr(2);
    if (GetFileAttributesW(unc.c_str()) != INVALID_FILE_ATTRIBUTES) {
      local_ = dir_.path();
      unc_ = unc;
    }
  }
  ~UncFolder() {
    std::error_code ignored;
    if (!hostFolder_.empty()) fs::remove_all(hostFolder_, ignored);
  }
  UncFolder(const UncFolder&) = delete;
  UncFolder& operator=(const UncFolder&) = delete;

  bool usable() const { return !unc_.empty() && fs::is_directory(local_); }
  const fs::path& local() const { return local_; }
  const std::wstring& unc() const { return unc_; }  // "\\server\share..."

 private:
  TempDir dir_;
  fs::path hostFolder_;
  fs::path local_;
  std::wstring unc_;
};

TEST(WindowsPaths, UncPathsInEveryFormReachTheFile) {
  UncFolder share;
  if (!share.usable()) GTEST_SKIP() << "no share of a local folder can be reached here";
  fs::create_directory(share.local() / "sub");
  const std::wstring unc = share.unc();
  const std::wstring afterSlashes = unc.substr(2);  // "server\share..."
  const std::wstring forms[] = {
      unc + L"\\x.mot",
      unc + L"\\sub\\..\\x.mot",
      withForwardSlashes(unc) + L"/sub/../x.mot",
      L"\\\\?\\UNC\\" + afterSlashes + L"\\x.mot",
      L"\\\\.\\UNC\\" + afterSlashes + L"\\x.mot",
      L"\\\\.\\UNC\\" + afterSlashes + L"\\sub\\..\\x.mot",
      L"\\\\.\\UNC\\" + withForwardSlashes(afterSlashes) + L"/sub/./../x.mot",
  };
  for (const std::wstring& path : forms) expectBothFlagsReach(share.local(), path, share.local());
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

// The SID of the user this process runs as, in its string form.
std::wstring currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::wstring text;
  wchar_t* sid = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    text = sid;
    LocalFree(sid);
  }
  CloseHandle(token);
  return text;
}

// A file's access list in the string form ("D:P(A;;FA;;;...)"); empty when
// it cannot be read.
std::wstring accessListOf(const fs::path& file) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(file.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  std::wstring text;
  wchar_t* sddl = nullptr;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                           DACL_SECURITY_INFORMATION, &sddl, nullptr)) {
    text = sddl;
    LocalFree(sddl);
  }
  LocalFree(descriptor);
  return text;
}

// A motion file that only its user may write and the built-in Guests may
// read, and nobody else may open, stays so once replaced.
TEST(WindowsReplace, KeepsTheReplacedFilesAccessList) {
  TempDir dir;
  const std::string motion = motionNamed("GUARDED");
  const fs::path old = dir.path() / "g.mot";
  writeFile(old, "the old motion file");
  writeFile(dir.path() / "g.mot.tmpw", dumpOf(motion));
  const std::wstring user = currentUserSid();
  ASSERT_FALSE(user.empty());
  const std::wstring wanted = L"D:P(A;;FA;;;" + user + L")(A;;FR;;;BG)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(wanted.c_str(), SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL list = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted));
  const DWORD set = SetNamedSecurityInfoW(
      const_cast<wchar_t*>(old.wstring().c_str()), SE_FILE_OBJECT,
      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, list, nullptr);
  LocalFree(descriptor);
  ASSERT_EQ(set, DWORD{ERROR_SUCCESS});
  const std::wstring before = accessListOf(old);
  if (before.find(L"BG") == std::wstring::npos) {
    GTEST_SKIP() << "this file system keeps no access list of its own (it reads back as "
                 << fs::path(before).string() << ")";
  }

  const ToolResult r = runTool({"-w", "g.mot"}, dir.path());
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(readFile(old), motion);
  EXPECT_EQ(accessListOf(old), before);
}

// While "-w" runs replace a motion file again and again, another program
// looking at its name always finds a file there: the new version takes the
// old one's place in one step. (A replacement that first moves the old file
// aside leaves the name empty for a moment, and a reader looking that often
// finds it so in most runs.)
// How many runs the natural races below make: the 32-bit build runs its
// tests under 32-bit wine on qemu-i386, where each run of the tool costs
// seconds; the 64-bit build makes the full count.
#ifdef _WIN64
constexpr int kNaturalRuns = 200;
#else
constexpr int kNaturalRuns = 40;
#endif

TEST(WindowsReplace, AReaderNeverFindsTheMotionFileMissing) {
  TempDir dir;
  const std::string dump = dumpOf(motionNamed("POLLED"));
  writeFile(dir.path() / "p.mot", "the motion file before the runs");
  const std::wstring target = (dir.path() / "p.mot").wstring();
  std::atomic<bool> running{true};
  std::atomic<long> looks{0};
  std::atomic<long> missing{0};
  std::thread reader([&] {
    while (running) {
      if (GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES) ++missing;
      ++looks;
    }
  });
  constexpr int kRuns = kNaturalRuns;
  int failed = 0;
  for (int run = 0; run < kRuns; ++run) {
    writeFile(dir.path() / "p.mot.tmpw", dump);
    const ToolResult r = runTool({"-w", "p.mot"}, dir.path());
    if (r.exitStatus != 0 || !r.output.empty()) ++failed;
  }
  running = false;
  reader.join();
  std::printf("%d runs, %ld looks at the motion file, %ld found it missing\n", kRuns, looks.load(),
              missing.load());
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_GT(looks.load(), kRuns) << "the reader hardly looked";
  EXPECT_EQ(namesOf(dir.snapshot()), std::vector<std::string>{"p.mot"});
}

// ---------------------------------------------------------------------------
// A dump saved over in place (same file, new content, as many editors save)
// while "-w" reads it: what was read may mix old and new lines, so nothing
// is published and the run fails as a failed read does; the dump, the
// user's newer edit, is kept. The save is made with the tool stopped at its
// first SetFileInformationByHandle, which marks its new file for deletion:
// the dump is open by then, and not yet read.
TEST(WindowsDumpChanges, ADumpSavedInPlaceDuringTheRunIsKeptAndNothingPublished) {
#ifndef _WIN64
  GTEST_SKIP() << "32-bit build: the tool is stopped at its call through a breakpoint, "
                  "which 32-bit wine on qemu-i386 turns into an illegal instruction; "
                  "the 64-bit build runs this case";
#endif
  const std::string dump = dumpOf(motionNamed("FIRST"));
  const std::string sameSize = dumpOf(motionNamed("OTHER"));
  ASSERT_EQ(dump.size(), sameSize.size());
  struct Case {
    const char* what;
    std::string saved;
  } cases[] = {
      {"the same size: only the change time tells", sameSize},
      {"a longer dump", dump + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string oldMotion = "the motion file before the run";
    writeFile(dir.path() / "d.mot", oldMotion);
    writeFile(dir.path() / "d.mot.tmpw", dump);
    const std::wstring dumpPath = (dir.path() / "d.mot.tmpw").wstring();
    const CallRun run =
        runToolUntilFirstCall({"-w", "d.mot"}, dir.path(), "SetFileInformationByHandle", [&] {
          // Opened as an editor saving in place opens it: emptied, then written.
          HANDLE file = CreateFileW(dumpPath.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
          ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
          DWORD written = 0;
          EXPECT_TRUE(WriteFile(file, c.saved.data(), static_cast<DWORD>(c.saved.size()), &written,
                                nullptr));
          CloseHandle(file);
        });
    if (!run.watched) GTEST_SKIP() << "the tool's calls cannot be watched here";
    ASSERT_TRUE(run.called);
    EXPECT_EQ(run.result.output, kSourceReadFailure);
    EXPECT_EQ(run.result.exitStatus, 1);
    EXPECT_EQ(settledSnapshot(dir, 2), (std::map<std::string, std::string>{
                                           {"d.mot", oldMotion}, {"d.mot.tmpw", c.saved}}));
  }
}

// ---------------------------------------------------------------------------
// Files that another program holds for a moment: a virus scanner, an
// indexer, or the calling program still closing the dump it wrote.

// Holds a file open with the given sharing, as another program would,
// until release() or the object's end.
class HeldFile {
 public:
  HeldFile(const fs::path& file, DWORD sharing) {
    handle_ = CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, sharing, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~HeldFile() { release(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

  void release() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Whether a file is held until the tool has met the hold (it tried, was
// refused and pauses to try again; then the holder lets go), or for good.
enum class Hold { kUntilRefused, kForGood };

struct HoldCase {
  const char* what;
  const char* flag;
  const char* heldFile;  // "x.mot" or "x.mot.tmpw"
  DWORD sharing;         // what the holder lets others do
};

// The holder shares neither reading nor deleting (the first two), or
// reading only: a tool that merely reads could still open the file. The
// motion file that "-w" replaces cannot be replaced while it is held; the
// new version waits beside it, held and marked for deletion again between
// attempts, and is gone if it never gets its place.
const HoldCase kHoldCases[] = {
    {"-r, the motion file unshared", "-r", "x.mot", FILE_SHARE_WRITE},
    {"-w, the dump unshared", "-w", "x.mot.tmpw", FILE_SHARE_WRITE},
    {"-w, the dump shared for reading only", "-w", "x.mot.tmpw", FILE_SHARE_READ},
    {"-w, the motion file shared for reading only", "-w", "x.mot", FILE_SHARE_READ},
};

struct HoldRun {
  ToolResult result;
  bool watched = false;      // the tool's pauses could be watched for
  bool metTheHold = false;   // it paused to retry while the file was held
  std::map<std::string, std::string> files;
  std::string motion;
  std::string dump;
};

// Sets up x.mot (and x.mot.tmpw for "-w"), holds the case's file and runs
// the tool on x.mot.
HoldRun runWhileHeld(const HoldCase& c, Hold hold) {
  HoldRun run;
  run.motion = motionNamed("HELD");
  run.dump = dumpOf(run.motion);
  TempDir dir;
  const bool write = std::string(c.flag) == "-w";
  writeFile(dir.path() / "x.mot", write ? "to be replaced" : run.motion);
  if (write) writeFile(dir.path() / "x.mot.tmpw", run.dump);
  {
    HeldFile held(dir.path() / c.heldFile, c.sharing);
    EXPECT_TRUE(held.held());
    if (hold == Hold::kUntilRefused) {
      // However slowly the tool starts, the holder lets go only once the
      // tool has been refused: at its first pause to retry.
      const RetryRun watched = runToolUntilFirstRetry({c.flag, "x.mot"}, dir.path(), [&] { held.release(); });
      run.result = watched.result;
      run.watched = watched.watched;
      run.metTheHold = watched.retried;
    } else {
      run.result = runTool({c.flag, "x.mot"}, dir.path());
    }
  }
  run.files = dir.snapshot();
  return run;
}

TEST(WindowsHeldFiles, AFileHeldForAMomentStillConverts) {
#ifndef _WIN64
  // Measured under 32-bit wine on qemu-i386: the breakpoint that catches the
  // tool's first pause ends the tool with an illegal instruction instead
  // of a debug event, so the hold cannot be shown there. The 64-bit build
  // runs this case.
  GTEST_SKIP() << "32-bit build: the tool's pauses to retry are watched through a breakpoint, "
                  "which 32-bit wine on qemu-i386 turns into an illegal instruction; "
                  "the 64-bit build runs this case";
#endif
  for (const HoldCase& c : kHoldCases) {
    SCOPED_TRACE(c.what);
    const HoldRun run = runWhileHeld(c, Hold::kUntilRefused);
    if (!run.watched) GTEST_SKIP() << "the tool's pauses to retry cannot be watched here (Sleep lies elsewhere)";
    EXPECT_TRUE(run.metTheHold) << "the tool never found the file held: nothing was tested";
    EXPECT_EQ(run.result.output, "");
    EXPECT_EQ(run.result.exitStatus, 0);
    if (std::string(c.flag) == "-r") {
      EXPECT_EQ(run.files, (std::map<std::string, std::string>{{"x.mot", run.motion},
                                                               {"x.mot.tmp", run.dump}}));
    } else {
      EXPECT_EQ(run.files, (std::map<std::string, std::string>{{"x.mot", run.motion}}));
    }
  }
}

TEST(WindowsHeldFiles, AFileHeldForGoodFailsWithTheUsualMessage) {
  for (const HoldCase& c : kHoldCases) {
    SCOPED_TRACE(c.what);
    const HoldRun run = runWhileHeld(c, Hold::kForGood);
    EXPECT_EQ(run.result.exitStatus, 1);
    if (std::string(c.flag) == "-r") {
      EXPECT_EQ(run.result.output, kOpenFailure);
      EXPECT_EQ(run.files, (std::map<std::string, std::string>{{"x.mot", run.motion}}));
    } else if (std::string(c.heldFile) == "x.mot") {
      // Not replaced: the dump is kept, and the new version is gone.
      EXPECT_EQ(run.result.output, kCannotWrite);
      EXPECT_EQ(run.files, (std::map<std::string, std::string>{{"x.mot", "to be replaced"},
                                                               {"x.mot.tmpw", run.dump}}));
    } else if (c.sharing == FILE_SHARE_READ) {
      // Converted, but the dump could not be deleted.
      EXPECT_EQ(run.result.output, deleteFailure("x.mot.tmpw"));
      EXPECT_EQ(run.files, (std::map<std::string, std::string>{{"x.mot", run.motion},
                                                               {"x.mot.tmpw", run.dump}}));
    } else {
      // The dump is there but cannot be read: it is kept, and no deletion
      // is tried.
      EXPECT_EQ(run.result.output, kSourceMissing);
      EXPECT_EQ(run.files, (std::map<std::string, std::string>{{"x.mot", "to be replaced"},
                                                               {"x.mot.tmpw", run.dump}}));
    }
  }
}

// ---------------------------------------------------------------------------
// The one message that names a file, read through a pipe: the ANSI code
// page's bytes, with "?" for a character the code page lacks, never a
// lookalike that names another file.

TEST(WindowsMessages, APathInAMessageIsNeverALookalike) {
  if (GetACP() != 1252) {
    GTEST_SKIP() << "the expected bytes are those of code page 1252; this system's ANSI code page is "
                 << GetACP();
  }
  struct Case {
    const wchar_t* name;
    const char* shown;  // as a calling program reads it from the pipe
  } cases[] = {
      {L"plain.mot", "plain.mot"},
      {L"caf\u00E9 \u20AC.mot", "caf\xE9 \x80.mot"},  // both in code page 1252
      {L"\uFF41\uFF42\uFF43.mot", "???.mot"},         // fullwidth abc, not "abc"
      {L"\u0100x.mot", "?x.mot"},                     // A with macron, not "A"
      {L"\u65E5\u672C.mot", "??.mot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    TempDir dir;
    // No dump: the run reports it missing, then that it cannot delete it.
    const ToolResult r = runToolRaw(L"-w \"" + std::wstring(c.name) + L"\"", dir.path());
    EXPECT_EQ(r.output, kSourceMissing + deleteFailure(std::string(c.shown) + ".tmpw"));
    EXPECT_EQ(r.exitStatus, 1);
  }
}

// A console shows the name itself, whatever its code page: the message is
// written to it as UTF-16.
TEST(WindowsMessages, AConsoleShowsThePathAsItIs) {
  // A screen buffer of its own in this test's console (a new one leaves the
  // console as it was), which the tool writes to and this test reads back.
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  HANDLE screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                            CONSOLE_TEXTMODE_BUFFER, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info)) {
    const DWORD error = GetLastError();
    if (screen != INVALID_HANDLE_VALUE) CloseHandle(screen);
    GTEST_SKIP() << "this process has no console whose screen can be read back (error " << error
                 << "; Wine's console without a window is one)";
  }
  // A code page that lacks the name's characters: only UTF-16 output
  // shows them.
  const UINT codePage = GetConsoleOutputCP();
  SetConsoleOutputCP(1252);
  TempDir dir;
  const std::wstring name = L"\u65E5\u672C \uFF41.mot";  // 日本 ａ.mot
  const ToolResult r = runToolWithOutput(L"-w \"" + name + L"\"", dir.path(), screen);
  SetConsoleOutputCP(codePage);
  EXPECT_EQ(r.exitStatus, 1);

  // The first rows of the screen: the two messages, each after an empty line.
  std::wstring shown(static_cast<std::size_t>(info.dwSize.X) * 8, L' ');
  DWORD read = 0;
  const bool readBack = ReadConsoleOutputCharacterW(
      screen, shown.data(), static_cast<DWORD>(shown.size()), COORD{0, 0}, &read);
  CloseHandle(screen);
  ASSERT_TRUE(readBack);
  shown.resize(read);
  EXPECT_NE(shown.find(L"ERROR: Could not delete temporary file " + name + L".tmpw"),
            std::wstring::npos);
}

// A conversion ended by TerminateProcess at any moment leaves the files
// it was given whole, and nothing else but, in the instants that
// checkLeftNewFiles names, a new version under its own name: its new file
// is marked for deletion until it is published, and the system deletes it
// with the process.
// A motion file large enough that a conversion of it takes a while.
std::string largeMotion() {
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
  return motionFileBytes(m);
}

// What a kill may leave besides the files a run was given: new versions of
// `target` under names of their own, each either `whole` (killed between
// clearing its mark for deletion and taking the target's place) or empty
// (killed between creating it and marking it, before anything was
// written). Fails the test for any other file; returns how many of each
// kind were left.
struct LeftNewFiles {
  int whole = 0;
  int empty = 0;
  int strays = 0;
};

LeftNewFiles checkLeftNewFiles(const std::map<std::string, std::string>& files,
                               const std::vector<std::string>& given, const std::string& target,
                               const std::string& whole) {
  LeftNewFiles left;
  for (const auto& [name, content] : files) {
    if (std::find(given.begin(), given.end(), name) != given.end()) continue;
    unsigned long maker = 0;
    if (!platform::isNewFileNameFor(widenUtf8(name), widenUtf8(target), maker)) {
      ADD_FAILURE() << "neither a file the run was given nor a new version of " << target << ": "
                    << name;
      ++left.strays;
    } else if (content.empty()) {
      ++left.empty;
    } else {
      EXPECT_EQ(content, whole) << name << " is neither whole nor empty";
      ++left.whole;
    }
  }
  return left;
}

// The files a "-r" of the large motion file starts from, and those of a
// "-w" that replaces an old motion file with it.
void prepareRead(const fs::path& folder, const std::string& motion) {
  writeFile(folder / "k.mot", motion);
}

void prepareWrite(const fs::path& folder, const std::string& oldMotion, const std::string& dump) {
  writeFile(folder / "k.mot", oldMotion);
  writeFile(folder / "k.mot.tmpw", dump);
}

// How long one undisturbed run takes here, in milliseconds: the kills below
// are spread over that time, from the run's start, since fixed delays would
// all come after the end on a fast machine and before anything happened on
// a slow one. The first kill has no delay at all, so it lands while the
// tool is still starting whatever the machine's speed: each case then has
// a kill during a run, and says so from the exit status, not the clock.
template <class Prepare>
DWORD lengthOfARun(const std::vector<std::string>& arguments, Prepare prepare) {
  TempDir dir;
  prepare(dir.path());
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(runTool(arguments, dir.path()).exitStatus, 0);
  return static_cast<DWORD>(GetTickCount64() - start);
}

TEST(WindowsKills, NoStrayFileAndTargetsWholeOrAbsent) {
  const std::string motion = largeMotion();
  const std::string dump = dumpOf(motion);
  const std::string oldMotion = "the motion file before the run";
  const DWORD readLength =
      lengthOfARun({"-r", "k.mot"}, [&](const fs::path& folder) { prepareRead(folder, motion); });
  const DWORD writeLength = lengthOfARun(
      {"-w", "k.mot"}, [&](const fs::path& folder) { prepareWrite(folder, oldMotion, dump); });

  constexpr int kSteps = 6;
  int killedWhileRunning = 0;
  for (int step = 0; step < kSteps; ++step) {
    const int readDelay = static_cast<int>(readLength * static_cast<DWORD>(step) / kSteps);
    const int writeDelay = static_cast<int>(writeLength * static_cast<DWORD>(step) / kSteps);
    SCOPED_TRACE(testing::Message() << "killed after " << readDelay << " ms (-r), " << writeDelay
                                    << " ms (-w)");
    {
      TempDir dir;
      prepareRead(dir.path(), motion);
      const ToolResult r = runToolKilledAfter({"-r", "k.mot"}, dir.path(), readDelay);
      if (r.exitStatus == 255) ++killedWhileRunning;
      const auto files = settledSnapshot(dir, 2);
      checkLeftNewFiles(files, {"k.mot", "k.mot.tmp"}, "k.mot.tmp", dump);
      EXPECT_EQ(files.at("k.mot"), motion);
      if (files.count("k.mot.tmp")) {
        EXPECT_EQ(files.at("k.mot.tmp"), dump);
      }
    }
    {
      TempDir dir;
      prepareWrite(dir.path(), oldMotion, dump);
      const ToolResult r = runToolKilledAfter({"-w", "k.mot"}, dir.path(), writeDelay);
      if (r.exitStatus == 255) ++killedWhileRunning;
      const auto files = settledSnapshot(dir, 2);
      checkLeftNewFiles(files, {"k.mot", "k.mot.tmpw"}, "k.mot", motion);
      EXPECT_TRUE(files.at("k.mot") == oldMotion || files.at("k.mot") == motion);
      if (files.count("k.mot.tmpw")) {
        EXPECT_EQ(files.at("k.mot.tmpw"), dump);
      }
    }
  }
  EXPECT_GT(killedWhileRunning, 0) << "no run was killed before it ended; nothing was tested";
}

// Killed at moments spread over a whole "-w" run, the motion file is the
// old one or the new one, never missing; nothing is left beside it but the
// dump and a new version under its own name, whole or empty
// (checkLeftNewFiles), which the next run removes. No copy of the old file
// is left under a name of the system's own.
TEST(WindowsKills, AKilledReplacementLeavesTheMotionFileOldOrNew) {
  const std::string motion = largeMotion();
  const std::string dump = dumpOf(motion);
  const std::string oldMotion = "the motion file before the run";
  const DWORD whole = lengthOfARun(
      {"-w", "k.mot"}, [&](const fs::path& folder) { prepareWrite(folder, oldMotion, dump); });
  constexpr int kKills = kNaturalRuns / 2;
  int killed = 0;
  int published = 0;
  int leftovers = 0;
  int emptyLeftovers = 0;
  int absent = 0;
  int strays = 0;
  for (int i = 0; i < kKills; ++i) {
    const int delay = static_cast<int>(whole * static_cast<DWORD>(i) / kKills);
    SCOPED_TRACE(testing::Message() << "killed after " << delay << " ms");
    TempDir dir;
    prepareWrite(dir.path(), oldMotion, dump);
    if (runToolKilledAfter({"-w", "k.mot"}, dir.path(), delay).exitStatus == 255) ++killed;
    const auto files = settledSnapshot(dir, 2);
    if (files.count("k.mot") == 0) {
      ADD_FAILURE() << "the motion file is missing: " << testing::PrintToString(namesOf(files));
      ++absent;
      continue;
    }
    EXPECT_TRUE(files.at("k.mot") == oldMotion || files.at("k.mot") == motion);
    if (files.at("k.mot") == motion) ++published;
    if (files.count("k.mot.tmpw")) {
      EXPECT_EQ(files.at("k.mot.tmpw"), dump);
    }
    const LeftNewFiles left = checkLeftNewFiles(files, {"k.mot", "k.mot.tmpw"}, "k.mot", motion);
    leftovers += left.whole;
    emptyLeftovers += left.empty;
    strays += left.strays;
  }
  std::printf("%d kills over %lu ms: %d while running, %d after the new file was in place, "
              "%d left a whole new version under its own name, %d an empty one, %d left no motion "
              "file, %d other files were left\n",
              kKills, static_cast<unsigned long>(whole), killed, published, leftovers, emptyLeftovers,
              absent, strays);
  EXPECT_GT(killed, 0) << "every kill came after the run had ended; nothing was tested";
}


// ---------------------------------------------------------------------------
// Streams. "x.mot:s" is the stream "s" of x.mot on NTFS (Wine takes it for
// a file of that name); its dump "x.mot:s.tmp" would be another stream of
// x.mot, and a new file beside it, named after it, a stream of yet another
// file. Such a target is refused before anything is made: no file and no
// stream appears.

// The names of a file's streams ("::$DATA" and ":s:$DATA"), sorted; empty
// where the system lists none (Wine keeps no streams).
std::vector<std::wstring> streamsOf(const fs::path& file) {
  std::vector<std::wstring> names;
  WIN32_FIND_STREAM_DATA found{};
  HANDLE search = FindFirstStreamW(file.wstring().c_str(), FindStreamInfoStandard, &found, 0);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    names.push_back(found.cStreamName);
  } while (FindNextStreamW(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WindowsStreams, ATargetThatNamesAStreamIsRefused) {
  const std::string motion = motionNamed("STREAM");
  struct Case {
    const char* flag;
    const char* source;         // what the run reads, given as "x.mot:s"
    std::string sourceContent;  // enough for the run to get to its target
    std::string message;
  } cases[] = {
      {"-w", "x.mot:s.tmpw", dumpOf(motion), kCannotWrite},
      {"-r", "x.mot:s", motion, kDumpOpenFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    TempDir dir;
    writeFile(dir.path() / "x.mot", "the motion file the stream belongs to");
    try {
      writeFile(dir.path() / c.source, c.sourceContent);
    } catch (const std::runtime_error& error) {
      GTEST_SKIP() << "this file system takes no name with a colon in it: " << error.what();
    }
    const auto filesBefore = dir.snapshot();
    const std::vector<std::wstring> streamsBefore = streamsOf(dir.path() / "x.mot");

    const ToolResult r = runTool({c.flag, "x.mot:s"}, dir.path());
    EXPECT_EQ(r.output, c.message);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(dir.snapshot(), filesBefore);
    EXPECT_EQ(streamsOf(dir.path() / "x.mot"), streamsBefore);
  }
}

// ---------------------------------------------------------------------------
// The file layer's calls, in this process.

NativeString nativeOf(const fs::path& path) { return path.wstring(); }

// A leftover carries the id of the process that made it, and ids come
// round again: one with this very process's id is removed like any other
// nobody holds. Only a hold keeps a new file, as the one this process is
// writing for the same target is kept, and still put in place after.
TEST(WindowsFileLayer, LeftoversAreToldByTheirHolderNotTheirProcessId) {
  TempDir dir;
  writeFile(dir.path() / "m.jqm", "the old motion file");
  platform::Target target;
  ASSERT_EQ(platform::findTarget(nativeOf(dir.path() / "m.jqm"), platform::LinkPolicy::kFollow, target),
            platform::TargetCheck::kUsable);
  const fs::path ownIdLeftover = dir.path() / newFileNameFor("m.jqm", currentProcessId(), 1);
  writeFile(ownIdLeftover, "left by an earlier process that had this id");
  platform::NewFile live;
  ASSERT_EQ(platform::createNewFile(target, live), platform::Creation::kCreated);
  const std::string content = "the new motion file";
  ASSERT_EQ(platform::writeSomeAt(live.handle, 0, content.data(), content.size()),
            static_cast<std::int64_t>(content.size()));

  // Another run for the same target starts.
  platform::Target again;
  ASSERT_EQ(platform::findTarget(nativeOf(dir.path() / "m.jqm"), platform::LinkPolicy::kFollow, again),
            platform::TargetCheck::kUsable);
  platform::removeLeftovers(again);
  platform::releaseTarget(again);

  EXPECT_FALSE(fs::exists(ownIdLeftover));
  EXPECT_EQ(platform::publishNewFile(target, live, true, false), platform::Publication::kPublished);
  platform::releaseTarget(target);
  EXPECT_EQ(dir.snapshot(), (std::map<std::string, std::string>{{"m.jqm", content}}));
}

// A file is deleted only as it was found: the file read or the target
// found (both removeIfUnchanged), with the size and change
// time it had then. One saved over in place since, even to the same size,
// or replaced by another file under its name, stays.
TEST(WindowsFileLayer, OnlyAnUnchangedFileIsDeleted) {
  enum class Change { kNone, kSavedInPlace, kReplaced };
  struct Case {
    const char* what;
    Change change;
    bool removed;
  } cases[] = {
      {"unchanged", Change::kNone, true},
      {"saved over in place, same size", Change::kSavedInPlace, false},
      {"another file under the name", Change::kReplaced, false},
  };
  for (const Case& c : cases) {
    for (const bool asTarget : {false, true}) {
      // The classic rename refuses to replace a file that is open, as the
      // file read is here; that case is a save by another program's POSIX
      // rename, which only some systems offer.
      if (!asTarget && c.change == Change::kReplaced) continue;
      SCOPED_TRACE(testing::Message() << c.what << (asTarget ? ", as a target" : ", as the file read"));
      TempDir dir;
      const fs::path file = dir.path() / "m.jqm.tmp";
      writeFile(file, "first content");
      platform::Target target;
      platform::FileHandle read = platform::kNoFile;
      platform::FileId id;
      if (asTarget) {
        ASSERT_EQ(platform::findTarget(nativeOf(file), platform::LinkPolicy::kReplace, target),
                  platform::TargetCheck::kUsable);
      } else {
        std::uint64_t size = 0;
        read = platform::openForReading(nativeOf(file), size, id);
        ASSERT_NE(read, platform::kNoFile);
      }
      std::string after = "first content";
      if (c.change == Change::kSavedInPlace) {
        after = "other content";
        HANDLE saved = CreateFileW(file.wstring().c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(saved, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(saved, after.data(), static_cast<DWORD>(after.size()), &written, nullptr));
        CloseHandle(saved);
      } else if (c.change == Change::kReplaced) {
        after = "a file saved under the name";
        writeFile(dir.path() / "saved", after);
        ASSERT_TRUE(MoveFileExW((dir.path() / "saved").wstring().c_str(), file.wstring().c_str(),
                                MOVEFILE_REPLACE_EXISTING));
      }
      if (asTarget) {
        platform::removeIfUnchanged(target);
        platform::releaseTarget(target);
      } else {
        EXPECT_EQ(platform::removeIfUnchanged(read, nativeOf(file), id),
                  c.removed ? platform::Removal::kRemoved : platform::Removal::kReplaced);
        platform::closeFile(read);
      }
      const auto files = dir.snapshot();
      if (c.removed) {
        EXPECT_TRUE(files.empty()) << testing::PrintToString(namesOf(files));
      } else {
        EXPECT_EQ(files, (std::map<std::string, std::string>{{"m.jqm.tmp", after}}));
      }
    }
  }
}

// Opening the target for writing in place changes nothing yet: the caller
// empties it only once the new content is certain. resizeFile then sets
// the length, down or up (with zeros).
TEST(WindowsFileLayer, WritingInPlaceChangesTheFileOnlyWhenAsked) {
  TempDir dir;
  const fs::path file = dir.path() / "m.jqm";
  writeFile(file, "0123456789");
  platform::Target target;
  ASSERT_EQ(platform::findTarget(nativeOf(file), platform::LinkPolicy::kFollow, target),
            platform::TargetCheck::kUsable);
  struct Step {
    bool resize;
    std::uint64_t size;
    std::string after;
  } steps[] = {
      {false, 0, "0123456789"},
      {true, 4, "0123"},
      {true, 6, std::string("0123\0\0", 6)},
      {true, 0, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "length " << step.size);
    const platform::FileHandle handle = platform::openInPlace(target);
    ASSERT_NE(handle, platform::kNoFile);
    if (step.resize) {
      EXPECT_TRUE(platform::resizeFile(handle, step.size));
    }
    EXPECT_TRUE(platform::closeFile(handle));
    EXPECT_EQ(readFile(file), step.after);
  }
  platform::releaseTarget(target);
}

// A staging file holds what is written to it, and its name goes with its
// handle: nothing is left in the temporary folder.
TEST(WindowsFileLayer, AStagingFileIsGoneWhenClosed) {
  const platform::FileHandle staging = platform::createStagingFile();
  ASSERT_NE(staging, platform::kNoFile);
  std::wstring name(32768, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(staging), name.data(),
                                                 static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
  const std::string content = "staged";
  EXPECT_EQ(platform::writeSomeAt(staging, 0, content.data(), content.size()),
            static_cast<std::int64_t>(content.size()));
  std::string back(content.size(), '\0');
  EXPECT_EQ(platform::readSomeAt(staging, 0, back.data(), back.size()),
            static_cast<std::int64_t>(back.size()));
  EXPECT_EQ(back, content);
  EXPECT_TRUE(platform::closeFile(staging));
  if (length == 0 || length >= name.size()) {
    GTEST_SKIP() << "the system names no path for the staging file's handle (error " << GetLastError()
                 << "); that it is gone is not checked";
  }
  name.resize(length);
  EXPECT_EQ(GetFileAttributesW(name.c_str()), INVALID_FILE_ATTRIBUTES) << fs::path(name).string();
}

}  // namespace
}  // namespace tolvak::test
