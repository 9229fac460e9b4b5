// What the fault tests share: test data, the messages, a view of what a run
// left on disk, and "scenes" (a folder set up for one conversion) that can
// be put back and judged after each of many disturbed runs. Linux only.
//
// CI runs these tests as root. Permission bits do not keep root from
// reading, so unreadable inputs are made of other things (a folder, a file
// whose reads fail), and the cases that need an ordinary user run the tool
// as "nobody" (OrdinaryUser).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "messages.h"
#include "motion_bytes.h"
#include "run_tool.h"
#include "temp_dir.h"

namespace tolvak::test {

namespace fs = std::filesystem;

inline constexpr fs::perms kOldMode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
inline constexpr fs::perms kReadOnly =
    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
// A file anyone may write.
inline constexpr fs::perms kEveryoneWrites = fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::group_write |
                                             fs::perms::others_read | fs::perms::others_write;
// A folder, or a program, that anyone may read and enter or run, and only
// its owner change.
inline constexpr fs::perms kOnlyTheOwnerWrites =
    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
    fs::perms::others_read | fs::perms::others_exec;
// A folder anyone may list and enter, and no one but root add to.
inline constexpr fs::perms kListAndEnter = fs::perms::owner_read | fs::perms::owner_exec |
                                           fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec;

// The library that makes the tool run as on a file system without unnamed
// files (O_TMPFILE refused), so that it names its new files from the start.
const std::string& noUnnamedFilesLibrary();

// The two ways the tool makes a new file, for tests that run both.
struct NewFileWay {
  std::string label;
  RunOptions options;
};
std::vector<NewFileWay> bothNewFileWays();

// ---------------------------------------------------------------------------
// Test data

// A motion file, its dump, and an older, different motion file that the
// dump's "-w" replaces.
struct Replacement {
  std::string next;
  std::string dump;
  std::string old;
};
Replacement replacement(int objects, int frames, unsigned seed);

void writeWithMode(const fs::path& file, const std::string& bytes, fs::perms mode);

// ---------------------------------------------------------------------------
// What is on disk

// File contents by name.
using Contents = std::map<std::string, std::string>;

// A file's bytes as the checks show them: short ones as they are, longer
// ones by their size and a hash, so that a report of a mismatch stays small.
std::string described(const std::string& bytes);

// Everything below a folder by relative path, links not followed: a regular
// file's bytes (described), or a marker for anything else.
using Tree = std::map<std::string, std::string>;
Tree described(const Contents& contents);
Tree treeOf(const fs::path& root);

// Permission bits of everything below `root` (links not followed).
std::map<std::string, fs::perms> modesOf(const fs::path& root);

// Names directly in `folder` other than `known`; a folder that cannot be
// listed (gone, say) throws, so that a check for no other names never
// passes on a folder it could not see.
std::vector<std::string> otherNames(const fs::path& folder, const std::vector<std::string>& known);

std::string joined(const std::vector<std::string>& parts);

// Saves `bytes` into `file` the way `cat new > file` and many editors do:
// the same file (inode), emptied and written again; made anew where the
// name leads nowhere.
void saveInPlace(const fs::path& file, const std::string& bytes);

// Which of the two expected contents `actual` is ("old", "new"), or how it
// differs.
std::string verdict(const std::string& actual, const std::string& old, const std::string& next);

// Gives the owner full access to everything below `root`, so that it can be
// inspected and removed whatever a case did to the permissions.
void makeAccessible(const fs::path& root);

// The new file a running tool is writing in `folder`: a name there other
// than `known` (a named new file), or a file the tool holds open in that
// folder without a name (O_TMPFILE). A path through which its size can be
// read, or nothing when there is none.
std::optional<fs::path> newFileOf(pid_t tool, const fs::path& folder,
                                  const std::vector<std::string>& known);

// ---------------------------------------------------------------------------
// Tracing (RunOptions::traced): the tool stopped at every system call entry
// and exit, counted from its exec.

// Runs the traced tool until `stopHere(stop)` says so at a stop, and leaves
// it stopped there, still traced. Returns that stop's number, or -1 when the
// tool ended first or could not be traced.
int traceUntil(ToolProcess& tool, const std::function<bool(int)>& stopHere);

// The system call a tool stopped by traceUntil is at: its number (-1 when
// it cannot be read) and its arguments; and a NUL-ended string of its
// memory.
struct SystemCall {
  long number = -1;
  unsigned long long arguments[6] = {};
};
SystemCall systemCallOf(pid_t tool);
std::string stringIn(pid_t tool, unsigned long long address);

// For a tool stopped by traceUntil: true when the stop is at a system call
// that removes or renames a name whose last component is `name` (unlink,
// unlinkat, rename, renameat, renameat2 with that as the name removed or
// moved away).
bool stoppedAtRemovalOf(pid_t tool, const std::string& name);

// Lets a tool left stopped by traceUntil go on untraced, with `signalNumber`
// sent first (0: none).
void releaseTraced(ToolProcess& tool, int signalNumber);

// Saves `bytes` in place into `file`, the input of a tool left stopped by
// traceUntil, and lets the tool go on untraced. Where the system grants the
// tool a read lease on its input, the save's open waits until the tool,
// told by SIGIO, lets go, which a stopped tool cannot do: so the save runs
// on a thread of its own, the tool is let go once the save is done or
// waits for it (SIGIO pending at the tool), and the save is then joined.
void saveInPlaceAndRelease(ToolProcess& tool, const fs::path& file, const std::string& bytes);

// Runs the traced tool; at stop number `deliverAt` (from 0) it sends
// `signalNumber` and lets the tool go on untraced; `onStop` sees every stop
// before that. Returns the number of stops passed, or -1 when the tool
// could not be traced.
int traceToStop(ToolProcess& tool, int deliverAt, int signalNumber,
                const std::function<void(int)>& onStop = {});

// ---------------------------------------------------------------------------
// Scenes

// A folder set up for one conversion of m.jqm, which reset() puts back
// after each run, rewriting only what the run changed:
// - "-w": the old motion file m.jqm (mode 0640) and the dump m.jqm.tmpw of
//   the next one, a second name of a copy kept elsewhere (the tool only
//   reads and unlinks it);
// - "-r": the motion file m.jqm and, if asked, an earlier dump m.jqm.tmp
//   (mode 0640), likewise a second name of a kept copy.
class Scene {
 public:
  Scene(const std::string& flag, const Replacement& data, bool earlierOutput = true);

  const std::string& flag() const { return flag_; }
  const fs::path& folder() const { return dir_.path(); }
  fs::path output() const { return folder() / outputName_; }
  fs::path input() const { return folder() / inputName_; }
  std::vector<std::string> knownNames() const { return {outputName_, inputName_}; }
  // The input a run reads (the motion file or the dump).
  const std::string& inputBytes() const { return input_; }
  // The new output a run writes (the next motion file or the dump).
  const std::string& newOutput() const { return newOutput_; }
  // The output there before each run, if any.
  const std::optional<std::string>& oldOutput() const { return oldOutput_; }

  // `removeOthers`: also remove every other name in the folder (false: put
  // back the input and output only, to see what a next run does with the
  // rest).
  void reset(bool removeOthers = true);

  // Problems with what a run left, none when it is one of the outcomes
  // allowed after the tool ended with `result`: the output old or whole and
  // new with the old mode (for "-r" without an earlier dump, or killed by
  // SIGKILL, also absent),
  // the input as it was, nothing else in the folder; after a normal end the
  // new output (and for "-w" the dump deleted); a signal's end, by
  // `signalNumber`, leaves the input as it was.
  std::vector<std::string> problems(const ToolResult& result, int signalNumber) const;

 private:
  std::string flag_;
  std::string outputName_;
  std::string inputName_;
  std::string input_;
  std::optional<std::string> oldOutput_;
  std::string newOutput_;
  TempDir store_;
  TempDir dir_;
};

// A traced run of the scene's conversion, left undisturbed: how many stops
// it passed (-1: the tool could not be traced), the first stop at which its
// new file exists (-1: none), and how it ended.
struct SurveyedRun {
  int stopCount = 0;
  int firstWithNewFile = -1;
  ToolResult result;
};
SurveyedRun surveyRun(const Scene& scene, const RunOptions& traced);

// Why a survey cannot guide a stepped run, or "" when it can: the tool
// could not be traced, the undisturbed run did not end as it should, or no
// new file appeared in it.
std::string surveyProblem(const Scene& scene, const SurveyedRun& survey);

// ---------------------------------------------------------------------------
// Tables of runs in a fresh folder

// One run: how the folder is laid out, the arguments, the message and exit
// status, and the folder afterwards as changes to how it was before (a name
// mapped to nothing is gone). Permission bits of what stays must not change.
struct Case {
  std::string what;
  std::function<void(const fs::path&)> prepare;
  std::vector<std::string> arguments;
  std::string output;
  int exitStatus;
  std::map<std::string, std::optional<std::string>> changes;
};

void check(const Case& c, const RunOptions& options = {});

// A FUSE view (bindfs) of a fresh folder, mounted for the life of the
// object: a file system that refuses unnamed files and RENAME_NOREPLACE.
// Needs root and bindfs; mounted() says whether it could be had.
class FuseMirror {
 public:
  FuseMirror();
  ~FuseMirror();
  FuseMirror(const FuseMirror&) = delete;
  FuseMirror& operator=(const FuseMirror&) = delete;

  bool mounted() const { return mounted_; }
  // The folder seen through FUSE.
  const fs::path& path() const { return view_.path(); }

 private:
  TempDir backing_;
  TempDir view_;
  bool mounted_ = false;
};

// A small ext4 file system with 128-byte inodes, whose file times are
// whole seconds, on a loop device, mounted for the life of the object: a
// clock coarse enough that a save within the same second as the write
// before it leaves size and change time as they were. Needs root, mkfs.ext4
// and loop devices; mounted() says whether it could be made.
class SecondStampedDisk {
 public:
  SecondStampedDisk();
  ~SecondStampedDisk();
  SecondStampedDisk(const SecondStampedDisk&) = delete;
  SecondStampedDisk& operator=(const SecondStampedDisk&) = delete;

  bool mounted() const { return mounted_; }
  const fs::path& path() const { return mountPoint_.path(); }

 private:
  TempDir image_;
  TempDir mountPoint_;
  bool mounted_ = false;
};

// Sets a kernel setting (a file under /proc/sys) for the life of the object
// and puts the old value back.
class KernelSetting {
 public:
  KernelSetting(std::string path, const std::string& value);
  ~KernelSetting();
  KernelSetting(const KernelSetting&) = delete;
  KernelSetting& operator=(const KernelSetting&) = delete;
  bool on() const { return on_; }

 private:
  std::string path_;
  std::string old_;
  bool on_ = false;
};

// The tool run by an ordinary user. As root, "nobody" (65534) runs a copy of
// the executable in a fresh folder that everyone may read, so that where the
// build lives (perhaps under a folder only root may enter) does not matter.
class OrdinaryUser {
 public:
  explicit OrdinaryUser(uid_t user = 65534, std::vector<gid_t> groups = {});
  const RunOptions& options() const { return options_; }

 private:
  std::optional<TempDir> copy_;
  RunOptions options_;
};

// ---------------------------------------------------------------------------
// Failing system calls

// The tool under strace (/usr/bin/strace, package strace), with every call
// of `call` failing with `error` (a name strace knows, such as EIO).
ToolResult runWithFailingCall(const std::vector<std::string>& arguments, const fs::path& folder,
                              const std::string& call, const std::string& error = "EIO");

}  // namespace tolvak::test
