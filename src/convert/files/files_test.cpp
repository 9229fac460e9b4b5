// The file layer on every platform: InputFile, and ReplacementFile for
// both kinds of output. The cases that need POSIX (modes, users, links to
// devices, signals, file-size limits) are in files_posix_test.cpp, those
// that need Windows in files_win32_test.cpp.
//
// Files are set up and checked with the tests' support library and
// std::filesystem, never with the classes under test.
#include "convert/files/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "current_process.h"
#include "new_files.h"
#include "temp_dir.h"

namespace tolvak::test {
namespace {

namespace fs = std::filesystem;

using Kind = ReplacementFile::Kind;
using Names = std::set<std::string>;

// No file being read: nothing for a replacement to stay clear of.
const platform::FileId kNoSource{};

// Bytes that differ from block to block, so a read from a wrong offset shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

bool makeFolder(const fs::path& path) {
  std::error_code error;
  return fs::create_directory(anyLength(path), error);
}

// ---------------------------------------------------------------------------
// InputFile

TEST(InputFile, ReadsSeeksAndReportsSize) {
  TempDir dir;
  const std::string bytes = pattern(70000);
  writeFile(dir.path() / "motion.bin", bytes);

  InputFile file;
  ASSERT_TRUE(file.open((dir.path() / "motion.bin").native()));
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

TEST(InputFile, HandlesOffsetsBeyondFourGigabytes) {
  // A sparse file: only the marker near its end takes disk space. The file
  // is grown to the marker, the marker appended, and the file grown again,
  // so that no call here has to seek that far itself.
  TempDir dir;
  const fs::path big = dir.path() / "big.bin";
  const std::uint64_t marker = (std::uint64_t{9} << 29) + 3;  // 4.5 GiB + 3
  const std::uint64_t total = std::uint64_t{5} << 30;
  writeFile(big, "");
  std::error_code error;
  fs::resize_file(big, marker, error);
  if (error) GTEST_SKIP() << "cannot make a 5 GiB sparse file here: " << error.message();
  {
    std::ofstream append(big, std::ios::binary | std::ios::app);
    append.write("MARK", 4);
    ASSERT_TRUE(append.flush());
  }
  ASSERT_EQ(fs::file_size(big), marker + 4);
  fs::resize_file(big, total);

  InputFile file;
  ASSERT_TRUE(file.open(big.native()));
  EXPECT_EQ(file.size(), total);
  char buffer[8] = {};
  ASSERT_TRUE(file.seek(marker - 2));
  ASSERT_EQ(file.read(buffer, 8), 8);
  EXPECT_EQ(std::string(buffer, 8), std::string("\0\0MARK\0\0", 8));
  ASSERT_TRUE(file.seek(total - 1));
  EXPECT_EQ(file.read(buffer, 8), 1);
}

TEST(InputFile, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  ASSERT_TRUE(makeFolder(dir.path() / "folder"));
  for (const fs::path& path : {dir.path() / "folder", dir.path() / "missing.bin", fs::path()}) {
    InputFile file;
    EXPECT_FALSE(file.open(path.native())) << path;
    char byte;
    EXPECT_EQ(file.read(&byte, 1), -1) << path;
  }
}

TEST(InputFile, IdentifiesTheFileWhateverTheName) {
  TempDir dir;
  writeFile(dir.path() / "motion.bin", "motion");
  writeFile(dir.path() / "copy.bin", "motion");
  std::error_code error;
  fs::create_hard_link(dir.path() / "motion.bin", dir.path() / "second name.bin", error);
  if (error) GTEST_SKIP() << "no hard links here: " << error.message();
  InputFile a, b, c;
  ASSERT_TRUE(a.open((dir.path() / "motion.bin").native()));
  ASSERT_TRUE(b.open((dir.path() / "second name.bin").native()));
  ASSERT_TRUE(c.open((dir.path() / "copy.bin").native()));
  EXPECT_TRUE(platform::sameFile(a.id(), b.id()));
  EXPECT_FALSE(platform::sameFile(a.id(), c.id()));
  EXPECT_FALSE(platform::sameFile(a.id(), kNoSource));
}

// The dump of "-w" is deleted through what was read: while it stays under
// its name, it goes; once another file has taken the name, that file stays.
TEST(InputFile, RemoveIfUnchangedDeletesOnlyTheFileThatWasRead) {
  TempDir dir;
  const fs::path same = dir.path() / "same.tmpw";
  writeFile(same, "read");
  {
    InputFile file;
    ASSERT_TRUE(file.open(same.native()));
    EXPECT_EQ(file.removeIfUnchanged(same.native()), platform::Removal::kRemoved);
  }
  EXPECT_FALSE(contentOf(same).has_value());

  const fs::path saved = dir.path() / "saved.tmpw";
  writeFile(saved, "read");
  {
    InputFile file;
    ASSERT_TRUE(file.open(saved.native()));
    writeFile(dir.path() / "newer", "saved while the run went on");
    std::error_code refused;
    fs::rename(dir.path() / "newer", saved, refused);
    if (refused) GTEST_SKIP() << "this system does not rename over an open file: " << refused.message();
    const platform::Removal removal = file.removeIfUnchanged(saved.native());
    // POSIX sees the name lead elsewhere; Windows deletes the file it read
    // through its handle, which the name no longer leads to.
    EXPECT_NE(removal, platform::Removal::kFailed);
  }
  EXPECT_EQ(contentOf(saved), "saved while the run went on");
}

// ---------------------------------------------------------------------------
// ReplacementFile: the general rules, shown with the motion file

TEST(ReplacementFile, CommitReplacesContent) {
  TempDir dir;
  const fs::path motion = dir.path() / "motion.bin";
  writeFile(motion, pattern(4000));
  // The dumps of the two conversions sit beside the motion file and must not
  // be touched by a replacement.
  writeFile(dir.path() / "motion.bin.tmp", "dump");
  writeFile(dir.path() / "motion.bin.tmpw", "source");
  const Names before = namesIn(dir.path());

  ReplacementFile file;
  ASSERT_TRUE(file.open(motion.native(), Kind::kMotionFile, kNoSource));
  // Nothing but the new file appears (and only where it has a name).
  const auto added = addedNames(dir.path(), before, "motion.bin", currentProcessId());
  EXPECT_TRUE(added.atMostOneNewFile()) << testing::PrintToString(added.others);
  // Until the commit the target is exactly as it was.
  EXPECT_EQ(contentOf(motion), pattern(4000));

  const std::string content = pattern(100000).substr(7);
  ASSERT_TRUE(file.write(content.data(), 50000));
  ASSERT_TRUE(file.write(content.data() + 50000, content.size() - 50000));
  EXPECT_EQ(contentOf(motion), pattern(4000));
  ASSERT_TRUE(file.commit());

  EXPECT_EQ(contentOf(motion), content);
  EXPECT_EQ(contentOf(dir.path() / "motion.bin.tmp"), "dump");
  EXPECT_EQ(contentOf(dir.path() / "motion.bin.tmpw"), "source");
  EXPECT_EQ(namesIn(dir.path()), before);
}

TEST(ReplacementFile, UncommittedLeavesNothingBehind) {
  TempDir dir;
  writeFile(dir.path() / "old.bin", "old content");
  const Names before = namesIn(dir.path());
  enum class End { discard, destructor, discardThenDestructor, commitAfterDiscard };
  for (const char* name : {"old.bin", "new.bin"}) {
    for (End end : {End::discard, End::destructor, End::discardThenDestructor, End::commitAfterDiscard}) {
      SCOPED_TRACE(std::string(name) + " case " + std::to_string(static_cast<int>(end)));
      {
        ReplacementFile file;
        ASSERT_TRUE(file.open((dir.path() / name).native(), Kind::kMotionFile, kNoSource));
        ASSERT_TRUE(file.write("partial", 7));
        const auto added = addedNames(dir.path(), before, name, currentProcessId());
        EXPECT_TRUE(added.atMostOneNewFile()) << testing::PrintToString(added.others);
        if (end == End::discard) {
          file.abandon(ReplacementFile::Earlier::kKeep);
          EXPECT_EQ(namesIn(dir.path()), before);
        }
        if (end == End::discardThenDestructor || end == End::commitAfterDiscard) {
          file.abandon(ReplacementFile::Earlier::kKeep);
          file.abandon(ReplacementFile::Earlier::kKeep);
        }
        if (end == End::commitAfterDiscard) {
          EXPECT_FALSE(file.commit());
        }
      }
      EXPECT_EQ(namesIn(dir.path()), before);
      EXPECT_EQ(contentOf(dir.path() / "old.bin"), "old content");
    }
  }
}

// A folder, a file without write bits and a folder that does not exist
// are refused, as a motion file and as a dump, before anything is made.
TEST(ReplacementFile, RefusesFolderAndReadOnlyTargetOfEitherKind) {
  TempDir dir;
  ASSERT_TRUE(makeFolder(dir.path() / "folder"));
  writeFile(dir.path() / "locked", "locked");
  makeReadOnly(dir.path() / "locked");
  const Names before = namesIn(dir.path());

  for (const Kind kind : {Kind::kMotionFile, Kind::kDump}) {
    for (const fs::path& path : {dir.path() / "folder", dir.path() / "locked", dir.path() / "missing" / "x"}) {
      SCOPED_TRACE(testing::Message() << path << (kind == Kind::kDump ? " as a dump" : " as a motion file"));
      ReplacementFile file;
      EXPECT_FALSE(file.open(path.native(), kind, kNoSource));
      EXPECT_FALSE(file.write("x", 1));
      EXPECT_FALSE(file.commit());
    }
  }
  EXPECT_EQ(namesIn(dir.path()), before);
  EXPECT_TRUE(namesIn(dir.path() / "folder").empty());
  EXPECT_EQ(contentOf(dir.path() / "locked"), "locked");
}

TEST(ReplacementFile, FailedCommitLeavesTargetAndNoNewFile) {
  // The target turns into a folder while the replacement is written: the
  // rename must fail, and neither the folder nor its content may suffer.
  TempDir dir;
  const fs::path target = dir.path() / "target.bin";
  ReplacementFile file;
  ASSERT_TRUE(file.open(target.native(), Kind::kMotionFile, kNoSource));
  ASSERT_TRUE(file.write("content", 7));
  ASSERT_TRUE(makeFolder(target));
  writeFile(target / "inner", "inner");
  EXPECT_FALSE(file.commit());
  EXPECT_EQ(namesIn(dir.path()), Names{"target.bin"});
  EXPECT_EQ(contentOf(target / "inner"), "inner");
}

TEST(ReplacementFile, LongPathsWork) {
  // A chain of folders making the path well over 1000 characters, with a
  // last component of 250 characters: beyond the classic 260-character limit
  // on Windows, within NAME_MAX for one component.
  TempDir dir;
  fs::path folder = dir.path();
  for (char letter = 'a'; folder.native().size() < 1000; ++letter) {
    folder /= std::string(120, letter);
    ASSERT_TRUE(makeFolder(folder)) << folder.native().size();
  }
  const fs::path path = folder / std::string(250, 'm');
  fs::path dump = path;
  dump += ".tmp";
  ASSERT_GT(path.native().size(), 1000u);

  const std::string content = pattern(3000);
  {
    ReplacementFile file;
    ASSERT_TRUE(file.open(dump.native(), Kind::kDump, kNoSource));
    ASSERT_TRUE(file.write(content.data(), content.size()));
    ASSERT_TRUE(file.commit());
  }
  EXPECT_EQ(contentOf(dump), content);

  for (int round = 0; round < 2; ++round) {  // first a new file, then a replacement
    SCOPED_TRACE(round);
    const std::string version = content.substr(static_cast<std::size_t>(round));
    ReplacementFile file;
    ASSERT_TRUE(file.open(path.native(), Kind::kMotionFile, kNoSource));
    for (const std::string& name : namesIn(folder)) EXPECT_LE(name.size(), 255u) << name;
    ASSERT_TRUE(file.write(version.data(), version.size()));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(contentOf(path), version);
  }

  EXPECT_TRUE(fs::remove(anyLength(dump)));
  EXPECT_EQ(namesIn(folder), Names{std::string(250, 'm')});
}

// The motion file to be replaced is the input being read (by another name):
// replacing it would destroy the input, so it is refused. A dump at such a
// name is put in place of the name only, which leaves the input whole.
TEST(ReplacementFile, NeverReplacesTheFileBeingRead) {
  TempDir dir;
  const fs::path read = dir.path() / "m.bin.tmpw";
  const fs::path secondName = dir.path() / "m.bin";
  writeFile(read, "the dump being read");
  std::error_code error;
  fs::create_hard_link(read, secondName, error);
  if (error) GTEST_SKIP() << "no hard links here: " << error.message();
  InputFile source;
  ASSERT_TRUE(source.open(read.native()));
  const Names before = namesIn(dir.path());

  ReplacementFile motion;
  EXPECT_FALSE(motion.open(secondName.native(), Kind::kMotionFile, source.id()));
  EXPECT_EQ(namesIn(dir.path()), before);
  EXPECT_EQ(contentOf(secondName), "the dump being read");

  ReplacementFile other;
  writeFile(dir.path() / "other.bin", "other");
  ASSERT_TRUE(other.open((dir.path() / "other.bin").native(), Kind::kMotionFile, source.id()));
  other.abandon(ReplacementFile::Earlier::kKeep);

  ReplacementFile dump;
  ASSERT_TRUE(dump.open(secondName.native(), Kind::kDump, source.id()));
  ASSERT_TRUE(dump.write("a dump", 6));
  ASSERT_TRUE(dump.commit());
  EXPECT_EQ(contentOf(secondName), "a dump");
  EXPECT_EQ(contentOf(read), "the dump being read");
}

// ---------------------------------------------------------------------------
// ReplacementFile for a dump: links replaced, not followed; a failed dump
// leaves nothing that looks complete

// A failed dump removes what stood at its name when it began, but not a
// dump that another run has put there since.
TEST(DumpReplacement, AbandonRemovingTheEarlierLeavesAFileThatTookTheNameMeanwhile) {
  TempDir dir;
  const fs::path dump = dir.path() / "m.tmp";
  for (bool replacedMeanwhile : {false, true}) {
    SCOPED_TRACE(replacedMeanwhile ? "another dump put there meanwhile" : "the earlier dump");
    writeFile(dump, "earlier dump");
    ReplacementFile file;
    ASSERT_TRUE(file.open(dump.native(), Kind::kDump, kNoSource));
    ASSERT_TRUE(file.write("partial", 7));
    if (replacedMeanwhile) {
      writeFile(dir.path() / "other", "another run's dump");
      fs::rename(dir.path() / "other", dump);
    }
    file.abandon(ReplacementFile::Earlier::kRemove);
    EXPECT_EQ(contentOf(dump), replacedMeanwhile ? std::optional<std::string>("another run's dump") : std::nullopt);
    EXPECT_EQ(namesIn(dir.path()), replacedMeanwhile ? Names{"m.tmp"} : Names{});
  }
}

TEST(DumpReplacement, ReplacesALinkInsteadOfWritingThroughIt) {
  TempDir dir;
  const fs::path linked = dir.path() / "linked.txt";
  writeFile(linked, "linked file");
  writeFile(dir.path() / "locked.txt", "read-only file");
  makeReadOnly(dir.path() / "locked.txt");
  struct Case {
    const char* what;
    std::function<bool(const fs::path&)> makeLink;
  };
  auto symlinkTo = [](std::string target) {
    return [target](const fs::path& link) {
      std::error_code error;
      fs::create_symlink(target, link, error);
      return !error;
    };
  };
  const Case cases[] = {
      {"hard link", [linked](const fs::path& link) {
         std::error_code error;
         fs::create_hard_link(linked, link, error);
         return !error;
       }},
      {"symbolic link", symlinkTo("linked.txt")},
      {"symbolic link to a read-only file", symlinkTo("locked.txt")},
      {"symbolic link to nothing", symlinkTo("missing/nothing.txt")},
  };
  std::vector<std::string> notMade;
  const fs::path dump = dir.path() / "m.bin.tmp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.makeLink(dump)) {
      notMade.push_back(c.what);
      continue;
    }
    ReplacementFile file;
    ASSERT_TRUE(file.open(dump.native(), Kind::kDump, kNoSource));
    ASSERT_TRUE(file.write("new dump", 8));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(fs::symlink_status(dump).type(), fs::file_type::regular);
    EXPECT_EQ(contentOf(dump), "new dump");
    EXPECT_EQ(contentOf(linked), "linked file");
    EXPECT_EQ(contentOf(dir.path() / "locked.txt"), "read-only file");
    fs::remove(dump);
  }
  EXPECT_EQ(namesIn(dir.path()), (Names{"linked.txt", "locked.txt"}));
  // The others were checked; say which could not be.
  if (!notMade.empty()) GTEST_SKIP() << "links this system cannot make: " << notMade.front();
}

TEST(DumpReplacement, AbandonRemovingTheEarlierLeavesNothingThatLooksComplete) {
  TempDir dir;
  const fs::path dump = dir.path() / "m.bin.tmp";
  writeFile(dir.path() / "other.txt", "other");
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
    if (c.earlierDump) writeFile(dump, "earlier dump");
    if (c.link) {
      std::error_code error;
      fs::create_symlink("other.txt", dump, error);
      if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    }
    ReplacementFile file;
    ASSERT_TRUE(file.open(dump.native(), Kind::kDump, kNoSource));
    ASSERT_TRUE(file.write("part of a dump", 14));
    file.abandon(ReplacementFile::Earlier::kRemove);
    EXPECT_EQ(namesIn(dir.path()), Names{"other.txt"});
    EXPECT_EQ(contentOf(dir.path() / "other.txt"), "other");
    EXPECT_FALSE(file.commit());
  }
}

}  // namespace
}  // namespace tolvak::test
