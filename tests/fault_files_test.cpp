// Files that cannot be used, link layouts, and folders that take no new
// file, through the real executable. Each case checks the exact message,
// the exit status and everything left in the folder.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "fault_support.h"

namespace tolvak::test {
namespace {

void makeFifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }

// Reads of this file fail: it is the memory of the process that opens it,
// whose first page is never mapped.
const char* const kFailingReads = "/proc/self/mem";

TEST(UnusableFiles, ReadFlag) {
  const std::string motion = randomMotion(2, 3, 8);
  const std::string dump = dumpOf(motion);
  const std::vector<std::string> args{"-r", "m.jqm"};
  auto withMotion = [&](std::function<void(const fs::path&)> more) {
    return [&motion, more](const fs::path& d) {
      writeFile(d / "m.jqm", motion);
      more(d);
    };
  };
  const Case cases[] = {
      {"motion file is a folder",
       [](const fs::path& d) {
         fs::create_directory(d / "m.jqm");
         writeFile(d / "m.jqm" / "inside", "kept");
       },
       args, kOpenFailure, 1, {}},
      {"motion file is a FIFO", [](const fs::path& d) { makeFifo(d / "m.jqm"); }, args,
       kOpenFailure, 1, {}},
      {"motion file is a link to nothing",
       [](const fs::path& d) { fs::create_symlink("missing", d / "m.jqm"); }, args, kOpenFailure,
       1, {}},
      {"reads of the motion file fail",
       [](const fs::path& d) { fs::create_symlink(kFailingReads, d / "m.jqm"); }, args,
       kMotionReadFailure, 1, {}},
      {"motion file is read-only", withMotion([](const fs::path& d) {
         fs::permissions(d / "m.jqm", kReadOnly);
       }),
       args, "", 0, {{"m.jqm.tmp", dump}}},
      {"dump path is a folder", withMotion([](const fs::path& d) {
         fs::create_directory(d / "m.jqm.tmp");
         writeFile(d / "m.jqm.tmp" / "inside", "kept");
       }),
       args, kDumpOpenFailure, 1, {}},
      {"dump is read-only", withMotion([](const fs::path& d) {
         writeWithMode(d / "m.jqm.tmp", "an earlier dump", kReadOnly);
       }),
       args, kDumpOpenFailure, 1, {}},
      {"dump has no permission bits", withMotion([](const fs::path& d) {
         writeWithMode(d / "m.jqm.tmp", "an earlier dump", fs::perms::none);
       }),
       args, kDumpOpenFailure, 1, {}},
      // A link at the dump's name is replaced by the dump, never written
      // through: what it led to stays as it was.
      {"dump is a link to a read-only file", withMotion([](const fs::path& d) {
         writeWithMode(d / "earlier", "an earlier dump", kReadOnly);
         fs::create_symlink("earlier", d / "m.jqm.tmp");
       }),
       args, "", 0, {{"m.jqm.tmp", dump}}},
      {"dump is a link to a folder", withMotion([](const fs::path& d) {
         fs::create_directory(d / "sub");
         fs::create_symlink("sub", d / "m.jqm.tmp");
       }),
       args, "", 0, {{"m.jqm.tmp", dump}}},
      {"dump is a link to a full device", withMotion([](const fs::path& d) {
         fs::create_symlink("/dev/full", d / "m.jqm.tmp");
       }),
       args, "", 0, {{"m.jqm.tmp", dump}}},
      {"dump is a link to nothing", withMotion([](const fs::path& d) {
         fs::create_symlink("sub/missing", d / "m.jqm.tmp");
       }),
       args, "", 0, {{"m.jqm.tmp", dump}}},
  };
  for (const Case& c : cases) check(c);
}

TEST(UnusableFiles, WriteFlag) {
  const Replacement data = replacement(2, 3, 9);
  const std::vector<std::string> args{"-w", "m.jqm"};
  auto withDump = [&](std::function<void(const fs::path&)> more) {
    return [&data, more](const fs::path& d) {
      writeFile(d / "m.jqm.tmpw", data.dump);
      more(d);
    };
  };
  auto oldWithMode = [&](fs::perms mode) {
    return withDump([&data, mode](const fs::path& d) { writeWithMode(d / "m.jqm", data.old, mode); });
  };
  // Every failure keeps the dump: it may hold the only copy of an edit.
  const Case cases[] = {
      {"dump is a folder",
       [&](const fs::path& d) {
         writeFile(d / "m.jqm", data.old);
         fs::create_directory(d / "m.jqm.tmpw");
         writeFile(d / "m.jqm.tmpw" / "inside", "kept");
       },
       args, kSourceMissing, 1, {}},
      {"dump is a FIFO",
       [&](const fs::path& d) {
         writeFile(d / "m.jqm", data.old);
         makeFifo(d / "m.jqm.tmpw");
       },
       args, kSourceMissing, 1, {}},
      {"reads of the dump fail",
       [&](const fs::path& d) {
         writeFile(d / "m.jqm", data.old);
         fs::create_symlink(kFailingReads, d / "m.jqm.tmpw");
       },
       args, kSourceReadFailure, 1, {}},
      {"motion file is a folder", withDump([](const fs::path& d) {
         fs::create_directory(d / "m.jqm");
         writeFile(d / "m.jqm" / "inside", "kept");
       }),
       args, kCannotWrite, 1, {}},
      {"motion file is read-only", oldWithMode(kReadOnly), args, kCannotWrite, 1, {}},
      {"motion file has no permission bits", oldWithMode(fs::perms::none), args, kCannotWrite, 1,
       {}},
      {"motion file is a link to a read-only file", withDump([&data](const fs::path& d) {
         writeWithMode(d / "real.jqm", data.old, kReadOnly);
         fs::create_symlink("real.jqm", d / "m.jqm");
       }),
       args, kCannotWrite, 1, {}},
      {"motion file is a link to a writable file (replaced through the link)",
       withDump([&data](const fs::path& d) {
         writeWithMode(d / "real.jqm", data.old, kOldMode);
         fs::create_symlink("real.jqm", d / "m.jqm");
       }),
       args, "", 0, {{"m.jqm.tmpw", std::nullopt}, {"real.jqm", data.next}}},
      {"motion file is a link to a folder", withDump([](const fs::path& d) {
         fs::create_directory(d / "sub");
         fs::create_symlink("sub", d / "m.jqm");
       }),
       args, kCannotWrite, 1, {}},
      {"motion file is a FIFO", withDump([](const fs::path& d) { makeFifo(d / "m.jqm"); }), args,
       kCannotWrite, 1, {}},
      {"path ends in a slash, naming a folder",
       [&data](const fs::path& d) {
         fs::create_directory(d / "sub");
         writeFile(d / "sub" / ".tmpw", data.dump);
       },
       {"-w", "sub/"}, kCannotWrite, 1, {}},
  };
  for (const Case& c : cases) check(c);
}


// One name of a pair leading to the other: the conversion must never
// destroy the file it reads, nor read back what it writes.
TEST(LinkLayouts, EveryFileKeptOrConvertedCorrectly) {
  const Replacement data = replacement(2, 3, 12);
  auto symlinkTo = [](const char* target, const char* name) {
    return [target, name](const fs::path& d) { fs::create_symlink(target, d / name); };
  };
  auto hardLinkTo = [](const char* target, const char* name) {
    return [target, name](const fs::path& d) { fs::create_hard_link(d / target, d / name); };
  };
  // Each case starts from the input of its flag in place: the dump at
  // m.jqm.tmpw for "-w", the motion file at m.jqm for "-r".
  auto withInput = [&data](const std::string& flag,
                           std::function<void(const fs::path&)> link) {
    return [&data, flag, link](const fs::path& d) {
      if (flag == "-w") {
        writeWithMode(d / "m.jqm.tmpw", data.dump, kOldMode);
      } else {
        writeWithMode(d / "m.jqm", data.next, kOldMode);
      }
      link(d);
    };
  };
  const std::vector<std::string> w{"-w", "m.jqm"};
  const std::vector<std::string> r{"-r", "m.jqm"};
  const Case cases[] = {
      // The motion file to be replaced is the dump being read: refused, and
      // the dump stays, since it is the target.
      {"-w, m.jqm is a symbolic link to m.jqm.tmpw",
       withInput("-w", symlinkTo("m.jqm.tmpw", "m.jqm")), w, kCannotWrite, 1, {}},
      {"-w, m.jqm is a hard link to m.jqm.tmpw",
       withInput("-w", hardLinkTo("m.jqm.tmpw", "m.jqm")), w, kCannotWrite, 1, {}},
      {"-w, m.jqm is a chain of links to m.jqm.tmpw",
       withInput("-w",
                 [](const fs::path& d) {
                   fs::create_symlink("m.jqm.tmpw", d / "middle");
                   fs::create_symlink("middle", d / "m.jqm");
                 }),
       w, kCannotWrite, 1, {}},
      // The dump is the motion file: reading it would replace it with what
      // it is read into.
      {"-w, m.jqm.tmpw is a symbolic link to m.jqm",
       [&data](const fs::path& d) {
         writeWithMode(d / "m.jqm", data.old, kOldMode);
         fs::create_symlink("m.jqm", d / "m.jqm.tmpw");
       },
       w, kCannotWrite, 1, {}},
      // A link at the dump's name is replaced, never written through.
      {"-r, m.jqm.tmp is a symbolic link to m.jqm", withInput("-r", symlinkTo("m.jqm", "m.jqm.tmp")),
       r, "", 0, {{"m.jqm.tmp", data.dump}}},
      {"-r, m.jqm.tmp is a hard link to m.jqm", withInput("-r", hardLinkTo("m.jqm", "m.jqm.tmp")),
       r, "", 0, {{"m.jqm.tmp", data.dump}}},
      // The motion file is read through a link to the dump's name, its only
      // name: a dump there would destroy the motion data. Refused.
      {"-r, m.jqm is a symbolic link to m.jqm.tmp",
       [&data](const fs::path& d) {
         writeWithMode(d / "m.jqm.tmp", data.next, kOldMode);
         fs::create_symlink("m.jqm.tmp", d / "m.jqm");
       },
       r, kDumpOpenFailure, 1, {}},
  };
  for (const Case& c : cases) check(c);
}

// Permission bits that only bind an ordinary user, which the tool then is
// (OrdinaryUser).
TEST(UnusableFiles, ForAnOrdinaryUser) {
  const Replacement data = replacement(2, 3, 10);
  const OrdinaryUser user;
  const Case cases[] = {
      {"-r, motion file without read permission",
       [&](const fs::path& d) { writeWithMode(d / "m.jqm", data.next, fs::perms::none); },
       {"-r", "m.jqm"}, kOpenFailure, 1, {}},
      {"-w, dump without read permission",
       [&](const fs::path& d) {
         writeWithMode(d / "m.jqm", data.old, kEveryoneWrites);
         writeWithMode(d / "m.jqm.tmpw", data.dump, fs::perms::none);
       },
       {"-w", "m.jqm"}, kSourceMissing, 1, {}},
  };
  for (const Case& c : cases) check(c, user.options());
}

// A preparation that lays out the files, then closes the folder: no one but
// root may add a file to it or delete one.
std::function<void(const fs::path&)> lockedFolder(std::function<void(const fs::path&)> files) {
  return [files](const fs::path& d) {
    files(d);
    fs::permissions(d, kListAndEnter);
  };
}

// A folder that takes no new file from this user, holding an output file
// the user may write: that file is written in place, as a plain conversion
// would. A read-only output file, or none, is refused as before.
TEST(WritingInPlace, FolderWithoutWritePermission) {
  const Replacement data = replacement(2, 3, 13);
  const OrdinaryUser user;
  const std::vector<std::string> w{"-w", "m.jqm"};
  const std::vector<std::string> r{"-r", "m.jqm"};
  const Case cases[] = {
      // The dump cannot be deleted from such a folder, which is reported.
      {"-w, writable motion file", lockedFolder([&](const fs::path& d) {
         writeWithMode(d / "m.jqm", data.old, kEveryoneWrites);
         writeFile(d / "m.jqm.tmpw", data.dump);
       }),
       w, deleteFailure("m.jqm.tmpw"), 1, {{"m.jqm", data.next}}},
      {"-w, read-only motion file", lockedFolder([&](const fs::path& d) {
         writeWithMode(d / "m.jqm", data.old, kReadOnly);
         writeFile(d / "m.jqm.tmpw", data.dump);
       }),
       w, kCannotWrite, 1, {}},
      {"-w, no motion file yet", lockedFolder([&](const fs::path& d) {
         writeFile(d / "m.jqm.tmpw", data.dump);
       }),
       w, kCannotWrite, 1, {}},
      {"-r, writable earlier dump", lockedFolder([&](const fs::path& d) {
         writeFile(d / "m.jqm", data.next);
         writeWithMode(d / "m.jqm.tmp", "an earlier dump", kEveryoneWrites);
       }),
       r, "", 0, {{"m.jqm.tmp", data.dump}}},
      {"-r, read-only earlier dump", lockedFolder([&](const fs::path& d) {
         writeFile(d / "m.jqm", data.next);
         writeWithMode(d / "m.jqm.tmp", "an earlier dump", kReadOnly);
       }),
       r, kDumpOpenFailure, 1, {}},
      {"-r, no dump yet", lockedFolder([&](const fs::path& d) { writeFile(d / "m.jqm", data.next); }),
       r, kDumpOpenFailure, 1, {}},
      // A link is never written through, in place or not.
      {"-r, dump is a link to a writable file", lockedFolder([&](const fs::path& d) {
         writeFile(d / "m.jqm", data.next);
         writeWithMode(d / "other", "another file", kEveryoneWrites);
         fs::create_symlink("other", d / "m.jqm.tmp");
       }),
       r, kDumpOpenFailure, 1, {}},
  };
  for (const Case& c : cases) check(c, user.options());
}

// Written in place, the conversion is made in full in a staging file in the
// folder for temporary files first. Where that folder takes no file from
// this user either, the output is not touched at all: the run fails with
// the usual message and nothing changes.
TEST(WritingInPlace, NoStagingFileLeavesEverythingAsItWas) {
  const Replacement data = replacement(2, 3, 14);
  const OrdinaryUser user;
  RunOptions options = user.options();
  TempDir closedTemporaryFolder;
  fs::permissions(closedTemporaryFolder.path(), kListAndEnter);
  options.temporaryFolder = closedTemporaryFolder.path().string();
  const Case cases[] = {
      {"-w, writable motion file", lockedFolder([&](const fs::path& d) {
         writeWithMode(d / "m.jqm", data.old, kEveryoneWrites);
         writeFile(d / "m.jqm.tmpw", data.dump);
       }),
       {"-w", "m.jqm"}, kCannotWrite, 1, {}},
      {"-r, writable earlier dump", lockedFolder([&](const fs::path& d) {
         writeFile(d / "m.jqm", data.next);
         writeWithMode(d / "m.jqm.tmp", "an earlier dump", kEveryoneWrites);
       }),
       {"-r", "m.jqm"}, kDumpOpenFailure, 1, {}},
  };
  for (const Case& c : cases) check(c, options);
}

}  // namespace
}  // namespace tolvak::test
