#include "convert/files/files.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tolvak {
namespace {

namespace fs = std::filesystem;

using Kind = ReplacementFile::Kind;

// No file being read: nothing for a replacement to stay clear of.
const platform::FileId kNoSource{};

NativeString native(const std::string& path) { return fs::path(path).native(); }

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// The test checks files with the C library and std::filesystem rather than
// with the classes under test, except where paths are too long for those.
std::optional<std::string> contentOf(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string content;
  char block[4096];
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) content.append(block, got);
  std::fclose(file);
  return content;
}

void putContent(const std::string& path, const std::string& content) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
  ASSERT_EQ(std::fclose(file), 0);
}

// Bytes that differ from block to block, so a read from a wrong offset shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

// Reads a whole file through InputFile (used where the path is too long for
// the C library on Windows).
std::optional<std::string> readThroughInputFile(const std::string& path) {
  InputFile file;
  if (!file.open(native(path))) return std::nullopt;
  std::string content(static_cast<std::size_t>(file.size()), '\0');
  if (file.read(content.data(), content.size()) != static_cast<std::int64_t>(content.size())) {
    return std::nullopt;
  }
  return content;
}

// A path std::filesystem can use whatever its length.
fs::path longForm(const std::string& path) {
#ifdef _WIN32
  return fs::path(L"\\\\?\\" + fs::absolute(fs::path(path)).wstring());
#else
  return fs::path(path);
#endif
}

#ifdef _WIN32
// The names in a folder, through Win32: std::filesystem cannot list folders
// by their extended paths on this platform.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((longForm(folder).wstring() + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    char narrow[MAX_PATH * 4];
    const int length = WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, narrow, sizeof narrow,
                                           nullptr, nullptr);
    names.insert(length > 0 ? std::string(narrow) : std::string("?"));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

void removeTree(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (!DeleteFileW(path.c_str())) RemoveDirectoryW(path.c_str());
    return;
  }
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") removeTree(path + L"\\" + name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(path.c_str());
}
#else
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}
#endif

bool makeFolder(const std::string& path) {
  std::error_code error;
  return fs::create_directory(longForm(path), error);
}

// Takes away every write permission: mode 0444 on POSIX, the read-only
// attribute on Windows. Both bind an administrator or root too.
void makeReadOnly(const std::string& path) {
  std::error_code error;
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove, error);
  ASSERT_FALSE(error) << path;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

#ifndef _WIN32
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
  return st.st_mode & 07777;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Runs `body` in a forked child whose files may not grow past 4096 bytes,
// with the process set up as the tool sets it up, and returns the body's
// result (-1 when the child did not end normally). A write past the limit
// must then fail with EFBIG instead of killing the child with SIGXFSZ.
template <class Body>
int resultUnderSizeLimit(Body body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    platform::prepareFileWriting();
    const struct rlimit limit = {4096, 4096};
    ::_exit(::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? body() : 10);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

// Each test works in a fresh, empty folder of its own.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
#ifdef _WIN32
    const unsigned long process = GetCurrentProcessId();
#else
    const unsigned long process = static_cast<unsigned long>(::getpid());
#endif
    folder_ = (fs::temp_directory_path() /
               ("tolvak-files-" + std::to_string(process) + "-" + std::to_string(++serial)))
                  .string();
    std::error_code error;
    ASSERT_TRUE(fs::create_directory(folder_, error)) << folder_;
  }

  void TearDown() override {
#ifdef _WIN32
    removeTree(longForm(folder_).wstring());
#else
    std::error_code error;
    fs::remove_all(folder_, error);
#endif
  }

  std::string at(const std::string& name) const { return folder_ + kSeparator + name; }

  std::set<std::string> listing(const std::string& folder) const { return namesIn(folder); }
  std::set<std::string> listing() const { return namesIn(folder_); }

  // The name of the pending new file in the folder: empty while it has none
  // (an unnamed file), otherwise a fresh hidden name no conversion uses.
  std::string pendingName(const std::set<std::string>& before) const {
    std::vector<std::string> added;
    for (const std::string& name : listing()) {
      if (before.count(name) == 0) added.push_back(name);
    }
    EXPECT_LE(added.size(), 1u);
    if (added.empty()) return "";
    const std::string& name = added.front();
    EXPECT_EQ(name.front(), '.') << name;
    EXPECT_NE(name.find(".tolvak-"), std::string::npos) << name;
    EXPECT_TRUE(endsWith(name, ".new")) << name;
    return name;
  }

  std::string folder_;
};

// ---------------------------------------------------------------------------
// InputFile

TEST_F(FilesTest, InputReadsSeeksAndReportsSize) {
  const std::string bytes = pattern(70000);
  putContent(at("motion.bin"), bytes);

  InputFile file;
  ASSERT_TRUE(file.open(native(at("motion.bin"))));
  EXPECT_EQ(file.size(), 70000u);

  std::vector<char> buffer(100000);
  ASSERT_EQ(file.read(buffer.data(), buffer.size()), 70000);
  EXPECT_EQ(std::string(buffer.data(), 70000), bytes);
  EXPECT_EQ(file.read(buffer.data(), buffer.size()), 0);

  struct Case {
    std::uint64_t offset;
    std::size_t capacity;
    std::int64_t expected;
  };
  const Case cases[] = {
      {0, 16, 16}, {65536, 10, 10}, {69990, 100, 10}, {70000, 4, 0}, {70005, 4, 0}, {12345, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    ASSERT_TRUE(file.seek(c.offset));
    ASSERT_EQ(file.read(buffer.data(), c.capacity), c.expected);
    EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(c.expected)),
              bytes.substr(static_cast<std::size_t>(std::min<std::uint64_t>(c.offset, 70000)),
                           static_cast<std::size_t>(c.expected)));
  }
}

TEST_F(FilesTest, InputHandlesOffsetsBeyondFourGigabytes) {
  // A sparse file: only the marker near its end takes disk space.
  const std::uint64_t marker = (std::uint64_t{9} << 29) + 3;  // 4.5 GiB + 3
  const std::uint64_t total = std::uint64_t{5} << 30;
  std::error_code error;
  putContent(at("big.bin"), "");
  fs::resize_file(at("big.bin"), total, error);
  if (error) GTEST_SKIP() << "cannot make a 5 GiB sparse file here: " << error.message();
  std::FILE* raw = std::fopen(at("big.bin").c_str(), "r+b");
  ASSERT_NE(raw, nullptr);
#ifdef _WIN32
  ASSERT_EQ(_fseeki64(raw, static_cast<long long>(marker), SEEK_SET), 0);
#else
  ASSERT_EQ(fseeko(raw, static_cast<off_t>(marker), SEEK_SET), 0);
#endif
  ASSERT_EQ(std::fwrite("MARK", 1, 4, raw), 4u);
  ASSERT_EQ(std::fclose(raw), 0);

  InputFile file;
  ASSERT_TRUE(file.open(native(at("big.bin"))));
  EXPECT_EQ(file.size(), total);
  char buffer[8] = {};
  ASSERT_TRUE(file.seek(marker - 2));
  ASSERT_EQ(file.read(buffer, 8), 8);
  EXPECT_EQ(std::string(buffer, 8), std::string("\0\0MARK\0\0", 8));
  ASSERT_TRUE(file.seek(total - 1));
  EXPECT_EQ(file.read(buffer, 8), 1);
}

TEST_F(FilesTest, InputRefusesWhatIsNotARegularFile) {
  ASSERT_TRUE(makeFolder(at("folder")));
  std::vector<std::string> refused = {at("folder"), at("missing.bin"), ""};
#ifndef _WIN32
  // Opening a FIFO for reading would wait for a writer; it must be refused
  // at once instead.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0666), 0);
  refused.push_back(at("fifo"));
#endif
  for (const std::string& path : refused) {
    InputFile file;
    EXPECT_FALSE(file.open(native(path))) << path;
    char byte;
    EXPECT_EQ(file.read(&byte, 1), -1) << path;
  }
}

// ---------------------------------------------------------------------------
// ReplacementFile

TEST_F(FilesTest, ReplacementCommitReplacesContent) {
  putContent(at("motion.bin"), pattern(4000));
  // The dumps of the two conversions sit beside the motion file and must not
  // be touched by a replacement.
  putContent(at("motion.bin.tmp"), "dump");
  putContent(at("motion.bin.tmpw"), "source");
  const std::set<std::string> before = listing();

  ReplacementFile file;
  ASSERT_TRUE(file.open(native(at("motion.bin")), Kind::kMotionFile, kNoSource));
  pendingName(before);
  // Until the commit the target is exactly as it was.
  EXPECT_EQ(contentOf(at("motion.bin")), pattern(4000));

  const std::string content = pattern(100000).substr(7);
  ASSERT_TRUE(file.write(content.data(), 50000));
  ASSERT_TRUE(file.write(content.data() + 50000, content.size() - 50000));
  EXPECT_EQ(contentOf(at("motion.bin")), pattern(4000));
  ASSERT_TRUE(file.commit());

  EXPECT_EQ(contentOf(at("motion.bin")), content);
  EXPECT_EQ(contentOf(at("motion.bin.tmp")), std::string("dump"));
  EXPECT_EQ(contentOf(at("motion.bin.tmpw")), std::string("source"));
  EXPECT_EQ(listing(), before);
}

TEST_F(FilesTest, ReplacementKeepsWhatDescribesTheOldFile) {
#ifdef _WIN32
  putContent(at("hidden.bin"), "old");
  ASSERT_TRUE(SetFileAttributesA(at("hidden.bin").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ReplacementFile file;
  ASSERT_TRUE(file.open(native(at("hidden.bin")), Kind::kMotionFile, kNoSource));
  ASSERT_TRUE(file.write("new", 3));
  ASSERT_TRUE(file.commit());
  EXPECT_EQ(contentOf(at("hidden.bin")), std::string("new"));
  EXPECT_NE(GetFileAttributesA(at("hidden.bin").c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
#else
  // Old files keep their mode whatever the umask; new ones get 0666 less it.
  ScopedUmask mask(022);
  struct Case {
    const char* name;
    unsigned oldMode;  // 0: no old file
    mode_t umask;
    unsigned expected;
  };
  const Case cases[] = {
      {"shared.bin", 0640, 022, 0640}, {"private.bin", 0600, 0, 0600},
      {"wide.bin", 0666, 077, 0666},   {"sticky.bin", 01644, 022, 01644},
      {"new1.bin", 0, 022, 0644},      {"new2.bin", 0, 027, 0640},
      {"new3.bin", 0, 077, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.oldMode != 0) {
      putContent(at(c.name), "old");
      ASSERT_EQ(::chmod(at(c.name).c_str(), c.oldMode), 0);
    }
    ::umask(c.umask);
    ReplacementFile file;
    ASSERT_TRUE(file.open(native(at(c.name)), Kind::kMotionFile, kNoSource));
    ASSERT_TRUE(file.write("new", 3));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(contentOf(at(c.name)), std::string("new"));
    EXPECT_EQ(modeOf(at(c.name)), c.expected);
  }
#endif
}

TEST_F(FilesTest, UncommittedReplacementLeavesNothingBehind) {
  putContent(at("old.bin"), "old content");
  const std::set<std::string> before = listing();
  enum class End { discard, destructor, discardThenDestructor, commitAfterDiscard };
  for (const char* name : {"old.bin", "new.bin"}) {
    for (End end : {End::discard, End::destructor, End::discardThenDestructor,
                    End::commitAfterDiscard}) {
      SCOPED_TRACE(std::string(name) + " case " + std::to_string(static_cast<int>(end)));
      {
        ReplacementFile file;
        ASSERT_TRUE(file.open(native(at(name)), Kind::kMotionFile, kNoSource));
        ASSERT_TRUE(file.write("partial", 7));
        pendingName(before);
        if (end == End::discard) {
          file.discard();
          EXPECT_EQ(listing(), before);
        }
        if (end == End::discardThenDestructor || end == End::commitAfterDiscard) {
          file.discard();
          file.discard();
        }
        if (end == End::commitAfterDiscard) {
          EXPECT_FALSE(file.commit());
        }
      }
      EXPECT_EQ(listing(), before);
      EXPECT_EQ(contentOf(at("old.bin")), std::string("old content"));
    }
  }
}

TEST_F(FilesTest, ReplacementRefusesFolderAndReadOnlyTarget) {
  ASSERT_TRUE(makeFolder(at("folder.bin")));
  putContent(at("locked.bin"), "locked");
  makeReadOnly(at("locked.bin"));
  const std::set<std::string> before = listing();

  std::vector<std::string> refused = {at("folder.bin"), at("locked.bin"), at("missing") + kSeparator + "x.bin"};
#ifndef _WIN32
  refused.push_back(at("folder.bin") + "/");
  // A device is not a file to be replaced by renaming.
  refused.push_back("/dev/null");
#endif
  for (const std::string& path : refused) {
    ReplacementFile file;
    EXPECT_FALSE(file.open(native(path), Kind::kMotionFile, kNoSource)) << path;
    EXPECT_FALSE(file.write("x", 1)) << path;
    EXPECT_FALSE(file.commit()) << path;
  }
  EXPECT_EQ(listing(), before);
  EXPECT_TRUE(listing(at("folder.bin")).empty());
  EXPECT_EQ(contentOf(at("locked.bin")), std::string("locked"));
}

TEST_F(FilesTest, FailedCommitLeavesTargetAndNoNewFile) {
  // The target turns into a folder while the replacement is written: the
  // rename must fail, and neither the folder nor its content may suffer.
  ReplacementFile file;
  ASSERT_TRUE(file.open(native(at("target.bin")), Kind::kMotionFile, kNoSource));
  ASSERT_TRUE(file.write("content", 7));
  ASSERT_TRUE(makeFolder(at("target.bin")));
  putContent(at("target.bin") + kSeparator + "inner", "inner");
  EXPECT_FALSE(file.commit());
  EXPECT_EQ(listing(), (std::set<std::string>{"target.bin"}));
  EXPECT_EQ(contentOf(at("target.bin") + kSeparator + "inner"), std::string("inner"));
}

#ifndef _WIN32
TEST_F(FilesTest, ReplacementThroughLinksReplacesTheLinkedFile) {
  ASSERT_TRUE(makeFolder(at("sub")));
  putContent(at("real.bin"), "old");
  ASSERT_EQ(::chmod(at("real.bin").c_str(), 0600), 0);
  putContent(at("sub/deep.bin"), "old");
  ASSERT_EQ(::symlink("real.bin", at("link.bin").c_str()), 0);
  ASSERT_EQ(::symlink("link.bin", at("chain.bin").c_str()), 0);
  ASSERT_EQ(::symlink("sub/deep.bin", at("into-sub.bin").c_str()), 0);
  ASSERT_EQ(::symlink(at("real.bin").c_str(), at("absolute.bin").c_str()), 0);
  ASSERT_EQ(::symlink("sub/later.bin", at("dangling.bin").c_str()), 0);
  ASSERT_EQ(::symlink("loop.bin", at("loop.bin").c_str()), 0);

  struct Case {
    const char* link;
    const char* file;
  };
  const Case cases[] = {{"link.bin", "real.bin"},
                        {"chain.bin", "real.bin"},
                        {"into-sub.bin", "sub/deep.bin"},
                        {"absolute.bin", "real.bin"},
                        {"dangling.bin", "sub/later.bin"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string content = std::string("new through ") + c.link;
    ReplacementFile file;
    ASSERT_TRUE(file.open(native(at(c.link)), Kind::kMotionFile, kNoSource));
    ASSERT_TRUE(file.write(content.data(), content.size()));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(contentOf(at(c.file)), content);
    struct stat st {};
    ASSERT_EQ(::lstat(at(c.link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  EXPECT_EQ(modeOf(at("real.bin")), 0600u);
  EXPECT_EQ(listing(), (std::set<std::string>{"real.bin", "sub", "link.bin", "chain.bin",
                                              "into-sub.bin", "absolute.bin", "dangling.bin",
                                              "loop.bin"}));
  EXPECT_EQ(listing(at("sub")), (std::set<std::string>{"deep.bin", "later.bin"}));

  ReplacementFile looping;
  EXPECT_FALSE(looping.open(native(at("loop.bin")), Kind::kMotionFile, kNoSource));
}
#endif

TEST_F(FilesTest, LongPathsWork) {
  // A chain of folders making the path well over 1000 characters, with a
  // last component of 250 characters: beyond the classic 260-character limit
  // on Windows, within NAME_MAX for one component.
  std::string folder = folder_;
  for (char letter = 'a'; folder.size() < 1000; ++letter) {
    folder += kSeparator + std::string(120, letter);
    ASSERT_TRUE(makeFolder(folder)) << folder.size();
  }
  const std::string path = folder + kSeparator + std::string(250, 'm');
  ASSERT_GT(path.size(), 1000u);

  const std::string content = pattern(3000);
  {
    ReplacementFile dump;
    ASSERT_TRUE(dump.open(native(path + ".tmp"), Kind::kDump, kNoSource));
    ASSERT_TRUE(dump.write(content.data(), content.size()));
    ASSERT_TRUE(dump.commit());
  }
  EXPECT_EQ(readThroughInputFile(path + ".tmp"), content);

  for (int round = 0; round < 2; ++round) {  // first a new file, then a replacement
    SCOPED_TRACE(round);
    const std::string version = content.substr(static_cast<std::size_t>(round));
    ReplacementFile file;
    ASSERT_TRUE(file.open(native(path), Kind::kMotionFile, kNoSource));
    for (const std::string& name : listing(folder)) EXPECT_LE(name.size(), 255u) << name;
    ASSERT_TRUE(file.write(version.data(), version.size()));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(readThroughInputFile(path), version);
  }

  EXPECT_TRUE(fs::remove(path + ".tmp"));
  EXPECT_EQ(listing(folder), (std::set<std::string>{std::string(250, 'm')}));
}

// The dump of "-w" is deleted through what was read: while it stays under
// its name, it goes; once another file has taken the name, that file stays.
TEST_F(FilesTest, RemoveIfUnchangedDeletesOnlyTheFileThatWasRead) {
  putContent(at("same.tmpw"), "read");
  {
    InputFile file;
    ASSERT_TRUE(file.open(native(at("same.tmpw"))));
    EXPECT_EQ(file.removeIfUnchanged(native(at("same.tmpw"))), platform::Removal::kRemoved);
  }
  EXPECT_FALSE(contentOf(at("same.tmpw")).has_value());

  putContent(at("saved.tmpw"), "read");
  {
    InputFile file;
    ASSERT_TRUE(file.open(native(at("saved.tmpw"))));
    putContent(at("newer"), "saved while the run went on");
    std::error_code refused;
    fs::rename(at("newer"), at("saved.tmpw"), refused);
    if (refused) GTEST_SKIP() << "this system does not rename over an open file: " << refused.message();
    const platform::Removal removal = file.removeIfUnchanged(native(at("saved.tmpw")));
    // POSIX sees the name lead elsewhere; Windows deletes the file it read
    // through its handle, which the name no longer leads to.
    EXPECT_NE(removal, platform::Removal::kFailed);
  }
  EXPECT_EQ(contentOf(at("saved.tmpw")), "saved while the run went on");
}

// A failed dump removes what stood at its name when it began, but not a
// dump that another run has put there since.
TEST_F(FilesTest, DiscardWithTargetLeavesAFileThatTookTheNameMeanwhile) {
  for (bool replacedMeanwhile : {false, true}) {
    SCOPED_TRACE(replacedMeanwhile ? "another dump put there meanwhile" : "the earlier dump");
    putContent(at("m.tmp"), "earlier dump");
    ReplacementFile file;
    ASSERT_TRUE(file.open(native(at("m.tmp")), Kind::kDump, kNoSource));
    ASSERT_TRUE(file.write("partial", 7));
    if (replacedMeanwhile) {
      putContent(at("other"), "another run's dump");
      fs::rename(at("other"), at("m.tmp"));
    }
    file.discardWithTarget();
    EXPECT_EQ(contentOf(at("m.tmp")),
              replacedMeanwhile ? std::optional<std::string>("another run's dump") : std::nullopt);
    EXPECT_EQ(listing(), replacedMeanwhile ? std::set<std::string>{"m.tmp"}
                                                   : std::set<std::string>{});
  }
}

// ---------------------------------------------------------------------------
// Interrupts (POSIX: signals from another process)

#ifndef _WIN32
// A child that opens a replacement of `target`, writes part of it, tells the
// parent through `ready`, then waits (for a signal, or for a byte on `go`,
// after which it commits).
int replaceAndWait(const std::string& target, int ready, int go) {
  ReplacementFile file;
  if (!file.open(native(target), Kind::kMotionFile, kNoSource)) return 20;
  const std::string part = pattern(1 << 20);
  if (!file.write(part.data(), part.size())) return 21;
  if (::write(ready, "r", 1) != 1) return 22;
  char byte;
  if (::read(go, &byte, 1) != 1) return 23;
  return file.commit() ? 0 : 24;
}

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(ends), 0); }
  ~Pipe() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  int ends[2] = {-1, -1};
};

TEST_F(FilesTest, InterruptRemovesTheNewFileAndEndsTheProcess) {
  putContent(at("old.bin"), "old content");
  const std::set<std::string> before = listing();
  for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    for (const char* name : {"old.bin", "new.bin"}) {
      SCOPED_TRACE(std::string(name) + " signal " + std::to_string(signalNumber));
      Pipe ready, go;
      std::fflush(nullptr);
      const pid_t child = ::fork();
      if (child == 0) {
        // A normal process, whatever the test runner ignores.
        for (int s : {SIGTERM, SIGINT, SIGHUP}) ::signal(s, SIG_DFL);
        ::_exit(replaceAndWait(at(name), ready.ends[1], go.ends[0]));
      }
      char byte = 0;
      ASSERT_EQ(::read(ready.ends[0], &byte, 1), 1);
      pendingName(before);
      ASSERT_EQ(::kill(child, signalNumber), 0);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), signalNumber);
      EXPECT_EQ(listing(), before);
      EXPECT_EQ(contentOf(at("old.bin")), std::string("old content"));
    }
  }
}

TEST_F(FilesTest, IgnoredHangupStaysIgnored) {
  // Run under nohup, a hangup must neither end the run nor lose the file.
  putContent(at("old.bin"), "old content");
  Pipe ready, go;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGHUP, SIG_IGN);
    ::_exit(replaceAndWait(at("old.bin"), ready.ends[1], go.ends[0]));
  }
  char byte = 0;
  ASSERT_EQ(::read(ready.ends[0], &byte, 1), 1);
  ASSERT_EQ(::kill(child, SIGHUP), 0);
  ASSERT_EQ(::write(go.ends[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(contentOf(at("old.bin")), pattern(1 << 20));
  EXPECT_EQ(listing(), (std::set<std::string>{"old.bin"}));
}

TEST_F(FilesTest, InterruptedChildKeepsItsParentsNewFile) {
  // A child forked while a replacement is pending inherits the handlers; its
  // end by a signal must not take the parent's new file with it.
  ReplacementFile file;
  ASSERT_TRUE(file.open(native(at("target.bin")), Kind::kMotionFile, kNoSource));
  ASSERT_TRUE(file.write("parent", 6));
  Pipe ready;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::write(ready.ends[1], "r", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  char byte = 0;
  ASSERT_EQ(::read(ready.ends[0], &byte, 1), 1);
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  ASSERT_TRUE(file.commit());
  EXPECT_EQ(contentOf(at("target.bin")), std::string("parent"));
}

extern "C" void ownInterruptHandler(int) {}

TEST_F(FilesTest, PreviousSignalHandlersComeBack) {
  struct sigaction own {};
  own.sa_handler = ownInterruptHandler;
  struct sigaction saved[3];
  const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::sigaction(signals[i], &own, &saved[i]), 0);

  auto handlerOf = [](int signalNumber) {
    struct sigaction current {};
    ::sigaction(signalNumber, nullptr, &current);
    return current.sa_handler;
  };
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    const std::set<std::string> before = listing();
    ReplacementFile file;
    ASSERT_TRUE(file.open(native(at("target.bin")), Kind::kMotionFile, kNoSource));
    // Only a named new file needs the clean-up handlers.
    const bool named = !pendingName(before).empty();
    for (int s : signals) EXPECT_EQ(handlerOf(s) == ownInterruptHandler, !named);
    if (commit) {
      EXPECT_TRUE(file.commit());
    } else {
      file.discard();
    }
    for (int s : signals) EXPECT_EQ(handlerOf(s), ownInterruptHandler);
  }
  for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &saved[i], nullptr);
}

TEST_F(FilesTest, ReplacementWriteFailureKeepsTheTarget) {
  putContent(at("old.bin"), "old content");
  const std::string block = pattern(8192);
  EXPECT_EQ(resultUnderSizeLimit([&] {
              ReplacementFile file;
              if (!file.open(native(at("old.bin")), Kind::kMotionFile, kNoSource)) return 11;
              if (file.write(block.data(), block.size())) return 12;
              if (file.commit()) return 13;
              return 0;
            }),
            0);
  EXPECT_EQ(contentOf(at("old.bin")), std::string("old content"));
  EXPECT_EQ(listing(), (std::set<std::string>{"old.bin"}));
}
#endif

// ---------------------------------------------------------------------------
// Identity, dumps, the file being read, and writing in place

TEST_F(FilesTest, InputIdentifiesTheFileWhateverTheName) {
  putContent(at("motion.bin"), "motion");
  putContent(at("copy.bin"), "motion");
  std::error_code error;
  fs::create_hard_link(at("motion.bin"), at("second name.bin"), error);
  if (error) GTEST_SKIP() << "no hard links here: " << error.message();
  InputFile a, b, c;
  ASSERT_TRUE(a.open(native(at("motion.bin"))));
  ASSERT_TRUE(b.open(native(at("second name.bin"))));
  ASSERT_TRUE(c.open(native(at("copy.bin"))));
  EXPECT_TRUE(platform::sameFile(a.id(), b.id()));
  EXPECT_FALSE(platform::sameFile(a.id(), c.id()));
  EXPECT_FALSE(platform::sameFile(a.id(), kNoSource));
}

TEST_F(FilesTest, DumpReplacesALinkInsteadOfWritingThroughIt) {
  putContent(at("linked.txt"), "linked file");
  putContent(at("locked.txt"), "read-only file");
  makeReadOnly(at("locked.txt"));
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> makeLink;
  };
  auto symlinkTo = [](std::string target) {
    return [target](const std::string& link) {
      std::error_code error;
      fs::create_symlink(target, link, error);
      return !error;
    };
  };
  const std::string linked = at("linked.txt");
  const Case cases[] = {
      {"hard link", [linked](const std::string& link) {
         std::error_code error;
         fs::create_hard_link(linked, link, error);
         return !error;
       }},
      {"symbolic link", symlinkTo("linked.txt")},
      {"symbolic link to a read-only file", symlinkTo("locked.txt")},
      {"symbolic link to nothing", symlinkTo("missing/nothing.txt")},
#ifndef _WIN32
      {"symbolic link to a full device", symlinkTo("/dev/full")},
#endif
  };
  std::vector<std::string> notMade;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dump = at("m.bin.tmp");
    if (!c.makeLink(dump)) {
      notMade.push_back(c.what);
      continue;
    }
    ReplacementFile file;
    ASSERT_TRUE(file.open(native(dump), Kind::kDump, kNoSource));
    ASSERT_TRUE(file.write("new dump", 8));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(fs::symlink_status(dump).type(), fs::file_type::regular);
    EXPECT_EQ(contentOf(dump), std::string("new dump"));
    EXPECT_EQ(contentOf(at("linked.txt")), std::string("linked file"));
    EXPECT_EQ(contentOf(at("locked.txt")), std::string("read-only file"));
    fs::remove(dump);
  }
  EXPECT_EQ(listing(), (std::set<std::string>{"linked.txt", "locked.txt"}));
  // The others were checked; say which could not be.
  if (!notMade.empty()) GTEST_SKIP() << "links this system cannot make: " << notMade.front();
}

TEST_F(FilesTest, DumpRefusesFolderAndFileWithoutWriteBits) {
  ASSERT_TRUE(makeFolder(at("folder.tmp")));
  putContent(at("locked.tmp"), "earlier dump");
  makeReadOnly(at("locked.tmp"));
  const std::set<std::string> before = listing();
  for (const char* name : {"folder.tmp", "locked.tmp"}) {
    ReplacementFile file;
    EXPECT_FALSE(file.open(native(at(name)), Kind::kDump, kNoSource)) << name;
    EXPECT_FALSE(file.write("x", 1)) << name;
    EXPECT_FALSE(file.commit()) << name;
  }
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(contentOf(at("locked.tmp")), std::string("earlier dump"));
}

#ifndef _WIN32
TEST_F(FilesTest, DumpKeepsTheModeOfTheOneItReplaces) {
  ScopedUmask mask(022);
  putContent(at("private.tmp"), "earlier");
  ASSERT_EQ(::chmod(at("private.tmp").c_str(), 0600), 0);
  for (const char* name : {"private.tmp", "new.tmp"}) {
    ReplacementFile file;
    ASSERT_TRUE(file.open(native(at(name)), Kind::kDump, kNoSource));
    ASSERT_TRUE(file.write("dump", 4));
    ASSERT_TRUE(file.commit());
  }
  EXPECT_EQ(modeOf(at("private.tmp")), 0600u);
  EXPECT_EQ(modeOf(at("new.tmp")), 0644u);
}
#endif

TEST_F(FilesTest, DiscardWithTargetLeavesNothingThatLooksComplete) {
  putContent(at("other.txt"), "other");
  struct Case {
    const char* what;
    bool earlierDump;
    bool link;
  };
  const Case cases[] = {
      {"an earlier dump", true, false},
      {"no dump yet", false, false},
      {"a link at the dump's name", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.earlierDump) putContent(at("m.bin.tmp"), "earlier dump");
    if (c.link) {
      std::error_code error;
      fs::create_symlink("other.txt", at("m.bin.tmp"), error);
      if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    }
    ReplacementFile file;
    ASSERT_TRUE(file.open(native(at("m.bin.tmp")), Kind::kDump, kNoSource));
    ASSERT_TRUE(file.write("part of a dump", 14));
    file.discardWithTarget();
    EXPECT_EQ(listing(), (std::set<std::string>{"other.txt"}));
    EXPECT_EQ(contentOf(at("other.txt")), std::string("other"));
    EXPECT_FALSE(file.commit());
  }
}

// The motion file to be replaced is the input being read (by another name):
// replacing it would destroy the input, so it is refused. A dump at such a
// name is put in place of the name only, which leaves the input whole.
TEST_F(FilesTest, TheFileBeingReadIsNeverReplaced) {
  putContent(at("m.bin.tmpw"), "the dump being read");
  std::error_code error;
  fs::create_hard_link(at("m.bin.tmpw"), at("m.bin"), error);
  if (error) GTEST_SKIP() << "no hard links here: " << error.message();
  InputFile source;
  ASSERT_TRUE(source.open(native(at("m.bin.tmpw"))));
  const std::set<std::string> before = listing();

  ReplacementFile motion;
  EXPECT_FALSE(motion.open(native(at("m.bin")), Kind::kMotionFile, source.id()));
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(contentOf(at("m.bin")), std::string("the dump being read"));

  ReplacementFile other;
  putContent(at("other.bin"), "other");
  ASSERT_TRUE(other.open(native(at("other.bin")), Kind::kMotionFile, source.id()));
  other.discard();

  ReplacementFile dump;
  ASSERT_TRUE(dump.open(native(at("m.bin")), Kind::kDump, source.id()));
  ASSERT_TRUE(dump.write("a dump", 6));
  ASSERT_TRUE(dump.commit());
  EXPECT_EQ(contentOf(at("m.bin")), std::string("a dump"));
  EXPECT_EQ(contentOf(at("m.bin.tmpw")), std::string("the dump being read"));
}

#ifndef _WIN32
// Runs `body` in a forked child as an ordinary user ("nobody" when this
// process is root), and returns its result (-1 when it did not end
// normally, 99 when the user could not be taken on).
template <class Body>
int resultAsOrdinaryUser(Body body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(99);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A folder that takes no new file from this user: an existing file that the
// user may write is written in place; anything else is refused.
TEST_F(FilesTest, FolderWithoutWritePermissionIsWrittenInPlace) {
  for (const char* name : {"writable.bin", "writable.tmp", "untouched.bin", "untouched.tmp"}) {
    putContent(at(name), "old content");
    ASSERT_EQ(::chmod(at(name).c_str(), 0666), 0);
  }
  putContent(at("locked.bin"), "locked");
  ASSERT_EQ(::chmod(at("locked.bin").c_str(), 0444), 0);
  // Written in place: the files keep their inodes.
  const ino_t inode = inodeOf(at("writable.bin"));
  const ino_t dumpInode = inodeOf(at("writable.tmp"));
  ASSERT_EQ(::chmod(folder_.c_str(), 0555), 0);

  struct Case {
    const char* name;
    Kind kind;
    int end;  // 0: commit, 1: discard, 2: discardWithTarget
    int expected;
  };
  const Case cases[] = {
      {"writable.bin", Kind::kMotionFile, 0, 0},
      {"writable.tmp", Kind::kDump, 0, 0},
      {"untouched.bin", Kind::kMotionFile, 1, 0},
      {"untouched.tmp", Kind::kDump, 2, 0},
      {"locked.bin", Kind::kMotionFile, 0, 1},
      {"missing.bin", Kind::kMotionFile, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = at(c.name);
    const int result = resultAsOrdinaryUser([&] {
      ReplacementFile file;
      if (!file.open(native(path), c.kind, kNoSource)) return 1;
      if (!file.write("new", 3)) return 3;
      if (c.end == 1) file.discard();
      if (c.end == 2) file.discardWithTarget();
      if (c.end == 0 && !file.commit()) return 4;
      return 0;
    });
    EXPECT_EQ(result, c.expected);
  }
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  EXPECT_EQ(contentOf(at("writable.bin")), std::string("new"));
  EXPECT_EQ(inodeOf(at("writable.bin")), inode);
  EXPECT_EQ(modeOf(at("writable.bin")), 0666u);
  EXPECT_EQ(contentOf(at("writable.tmp")), std::string("new"));
  EXPECT_EQ(inodeOf(at("writable.tmp")), dumpInode);
  // The new content is made elsewhere first and copied in by commit(): a
  // replacement discarded before that leaves the file as it was, and so
  // does a failed dump (whose name cannot be removed here).
  EXPECT_EQ(contentOf(at("untouched.bin")), std::string("old content"));
  EXPECT_EQ(contentOf(at("untouched.tmp")), std::string("old content"));
  EXPECT_EQ(contentOf(at("locked.bin")), std::string("locked"));
  EXPECT_EQ(listing(), (std::set<std::string>{"writable.bin", "writable.tmp", "untouched.bin",
                                              "untouched.tmp", "locked.bin"}));
}
#endif

}  // namespace
}  // namespace tolvak
