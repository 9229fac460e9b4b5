/*
 * Helps Linux tests that disturb the tool in mid-run. It builds test data, snapshots directory
 * trees and modes, traces the tool's system calls with ptrace to stop it at a chosen call, and
 * mounts scratch file systems. A Scene lays out a folder for "-w" or "-r" around hard links to
 * kept copies; reset() restores it between runs, and problems() judges what a run left behind.
 * traceToStop drives traceUntil and releases the tool with a signal at a numbered stop; surveyRun
 * first makes an undisturbed pass to count the stops. Fixtures undo their mounts and settings in
 * their destructors.
 */
#include "fault_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "first_difference.h"
#include "motion_bytes.h"

#ifndef TOLVAK_NO_UNNAMED_FILES
#error "TOLVAK_NO_UNNAMED_FILES must name the library that refuses O_TMPFILE"
#endif

namespace tolvak::test {

const std::string& noUnnamedFilesLibrary() {
  static const std::string path = TOLVAK_NO_UNNAMED_FILES;
  return path;
}

// Both ways run the same test: the first with default options, the second with the refusing
// library preloaded.
std::vector<NewFileWay> bothNewFileWays() {
  NewFileWay unnamed{"new file without a name (O_TMPFILE)", {}};
  NewFileWay named{"named new file (O_TMPFILE refused)", {}};
  named.options.preload = noUnnamedFilesLibrary();
  return {unnamed, named};
}

// ---------------------------------------------------------------------------
// Test data

Replacement replacement(int objects, int frames, unsigned seed) {
  // The old motion uses seed + 1 and fixed small sizes, so it is drawn apart from the new one.
  Replacement r;
  r.next = randomMotion(objects, frames, seed);
  r.dump = dumpOf(r.next);
  r.old = randomMotion(3, 5, seed + 1);
  return r;
}

void writeWithMode(const fs::path& file, const std::string& bytes, fs::perms mode) {
  writeFile(file, bytes);
  fs::permissions(file, mode);
}

// ---------------------------------------------------------------------------
// What is on disk

std::string described(const std::string& bytes) {
  // Up to 64 bytes are shown as they are; longer contents are shown by size and hash, so a failed
  // comparison prints a short line.
  if (bytes.size() <= 64) return bytes;
  // 64-bit FNV-1a.
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (unsigned char byte : bytes) hash = (hash ^ byte) * 0x100000001b3u;
  char text[64];
  std::snprintf(text, sizeof text, "<%zu bytes, hash %016llx>", bytes.size(),
                static_cast<unsigned long long>(hash));
  return text;
}

Tree described(const Contents& contents) {
  Tree tree;
  for (const auto& [name, bytes] : contents) tree[name] = described(bytes);
  return tree;
}

Tree treeOf(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& path = it->path();
    const std::string name = path.lexically_relative(root).string();
    // symlink_status reports a link as itself rather than following it. A regular file this
    // process cannot read is shown by its size only.
    switch (it->symlink_status().type()) {
      case fs::file_type::regular:
        tree[name] = ::access(path.c_str(), R_OK) == 0
                         ? described(readFile(path))
                         : "<unreadable, " + std::to_string(fs::file_size(path)) + " bytes>";
        break;
      case fs::file_type::directory:
        tree[name] = "<folder>";
        break;
      case fs::file_type::symlink:
        tree[name] = "<link to " + fs::read_symlink(path).string() + ">";
        break;
      case fs::file_type::fifo:
        tree[name] = "<fifo>";
        break;
      default:
        tree[name] = "<other>";
    }
  }
  return tree;
}

std::map<std::string, fs::perms> modesOf(const fs::path& root) {
  std::map<std::string, fs::perms> modes;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    modes[it->path().lexically_relative(root).string()] = it->symlink_status().permissions();
  }
  return modes;
}

std::vector<std::string> otherNames(const fs::path& folder, const std::vector<std::string>& known) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) names.push_back(name);
  }
  return names;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

void saveInPlace(const fs::path& file, const std::string& bytes) {
  // This rewrites the existing inode (truncate, then write) rather than replacing the file, so
  // hard links and open descriptors see the new bytes.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::string verdict(const std::string& actual, const std::string& old, const std::string& next) {
  if (actual == old) return "old";
  if (actual == next) return "new";
  return "neither: " + std::to_string(actual.size()) + " bytes, first " +
         std::to_string(firstDifference(actual, next)) + " as in the new file of " +
         std::to_string(next.size());
}

void makeAccessible(const fs::path& root) {
  std::error_code ignored;
  // Owner rights are added to the root and to everything under it except links, so the TempDir can
  // remove what a test locked. Errors are ignored so one failure does not stop the rest.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->symlink_status().type() == fs::file_type::symlink) continue;
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
}

std::optional<fs::path> newFileOf(pid_t tool, const fs::path& folder,
                                  const std::vector<std::string>& known) {
  const std::vector<std::string> others = otherNames(folder, known);
  // A visible unknown name wins; only without one are the tool's descriptors searched for an
  // unnamed file.
  if (!others.empty()) return folder / others.front();
  // A file opened with O_TMPFILE shows in /proc as "<folder>/#<inode> (deleted)".
  const std::string prefix = fs::canonical(folder).string() + "/#";
  const std::string suffix = " (deleted)";
  std::error_code gone;
  const fs::path descriptors = "/proc/" + std::to_string(tool) + "/fd";
  for (auto it = fs::directory_iterator(descriptors, gone); !gone && it != fs::directory_iterator();
       it.increment(gone)) {
    std::error_code unreadable;
    const std::string target = fs::read_symlink(it->path(), unreadable).string();
    // The target must start with the folder's canonical path plus "/#", end in " (deleted)", and
    // have no further '/', so a file in a sub-folder does not count.
    if (!unreadable && target.size() > prefix.size() + suffix.size() &&
        target.compare(0, prefix.size(), prefix) == 0 &&
        target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        target.find('/', prefix.size()) == std::string::npos) {
      return it->path();
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Tracing

int traceUntil(ToolProcess& tool, const std::function<bool(int)>& stopHere) {
  int status = tool.waitRaw();  // the stop at the exec
  if (!WIFSTOPPED(status)) return -1;
  // TRACESYSGOOD marks syscall stops as SIGTRAP | 0x80 so they can be told apart from real
  // signals. EXITKILL kills the tool if the tracer goes away.
  if (::ptrace(PTRACE_SETOPTIONS, tool.pid(), nullptr,
               PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    return -1;
  }
  int stops = 0;
  int passOn = 0;  // a signal the tool got meanwhile, handed on
  // PTRACE_SYSCALL stops at both the entry and the exit of each call, so the stop numbers count
  // entries and exits alike.
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, tool.pid(), nullptr, passOn);
    passOn = 0;
    status = tool.waitRaw();
    if (!WIFSTOPPED(status)) return -1;
    // Any other stop is a signal meant for the tool; it is handed on at the next resume and is not
    // counted.
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      passOn = WSTOPSIG(status);
      continue;
    }
    // The tool is still stopped on return; -1 means it ended or never stopped.
    if (stopHere(stops)) return stops;
    ++stops;
  }
}

std::string stringIn(pid_t tool, unsigned long long address) {
  std::ifstream memory("/proc/" + std::to_string(tool) + "/mem", std::ios::binary);
  memory.seekg(static_cast<std::streamoff>(address));
  std::string text;
  // Reads the tool's memory up to the first NUL; an unreadable address gives an empty string.
  std::getline(memory, text, '\0');
  return text;
}

SystemCall systemCallOf(pid_t tool) {
  // "number arg1 ... arg6 sp pc", the arguments in hex.
  std::ifstream in("/proc/" + std::to_string(tool) + "/syscall");
  SystemCall call;
  // A field that fails to read gives a default SystemCall rather than a partly filled one.
  if (!(in >> call.number)) return SystemCall{};
  for (unsigned long long& argument : call.arguments) {
    std::string word;
    if (!(in >> word)) return SystemCall{};
    argument = std::stoull(word, nullptr, 16);
  }
  return call;
}

bool stoppedAtRemovalOf(pid_t tool, const std::string& name) {
  const SystemCall call = systemCallOf(tool);
  const long number = call.number;
  int pathArgument = -1;
#ifdef SYS_unlink
  if (number == SYS_unlink) pathArgument = 0;
#endif
#ifdef SYS_rename
  if (number == SYS_rename) pathArgument = 0;
#endif
  if (number == SYS_unlinkat || number == SYS_renameat) pathArgument = 1;
#ifdef SYS_renameat2
  if (number == SYS_renameat2) pathArgument = 1;
#endif
  if (pathArgument < 0) return false;
  const std::string path = stringIn(tool, call.arguments[pathArgument]);
  return fs::path(path).filename() == name;
}

void releaseTraced(ToolProcess& tool, int signalNumber) {
  // The signal is sent while the tool is still stopped, then the tool is detached.
  if (signalNumber != 0) tool.signal(signalNumber);
  ::ptrace(PTRACE_DETACH, tool.pid(), nullptr, 0);
}

namespace {

// True when a signal sent to the whole process `pid` waits for delivery.
bool signalPending(pid_t pid, int signalNumber) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("ShdPnd:", 0) != 0) continue;
    const unsigned long long pending = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (pending >> (signalNumber - 1) & 1u) != 0;
  }
  return false;
}

}  // namespace

void saveInPlaceAndRelease(ToolProcess& tool, const fs::path& file, const std::string& bytes) {
  std::atomic<bool> saved{false};
  // The save runs on its own thread so the tool can be released while it is still under way. The
  // tool is detached once the save ends, SIGIO is pending on the tool, or 10 seconds pass,
  // whichever comes first.
  std::thread saver([&] {
    saveInPlace(file, bytes);
    saved = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!saved && !signalPending(tool.pid(), SIGIO) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  releaseTraced(tool, 0);
  saver.join();
}

int traceToStop(ToolProcess& tool, int deliverAt, int signalNumber,
                const std::function<void(int)>& onStop) {
  int passed = 0;
  const int at = traceUntil(tool, [&](int stop) {
    passed = stop;
    if (stop == deliverAt) return true;
    if (onStop) onStop(stop);
    passed = stop + 1;
    return false;
  });
  // passed counts the stops already let through. A tool that ends after 5 of them, with deliverAt
  // never reached, gives 5; a tool that never stopped gives -1.
  if (at < 0) return passed == 0 ? -1 : passed;
  releaseTraced(tool, signalNumber);
  return at;
}

// ---------------------------------------------------------------------------
// Scenes

Scene::Scene(const std::string& flag, const Replacement& data, bool earlierOutput)
    : flag_(flag) {
  // For "-w" the dump is the input and the motion file is the output; any other flag swaps the
  // roles, and an old output exists only with earlierOutput.
  if (flag == "-w") {
    outputName_ = "m.jqm";
    inputName_ = "m.jqm.tmpw";
    input_ = data.dump;
    oldOutput_ = data.old;
    newOutput_ = data.next;
  } else {
    outputName_ = "m.jqm.tmp";
    inputName_ = "m.jqm";
    input_ = data.next;
    if (earlierOutput) oldOutput_ = dumpOf(data.old);
    newOutput_ = data.dump;
  }
  // What the tool may consume or replace is a second name of a kept copy.
  if (flag == "-w") writeFile(store_.path() / "input", input_);
  if (oldOutput_ && flag != "-w") {
    writeFile(store_.path() / "output", *oldOutput_);
    fs::permissions(store_.path() / "output", kOldMode);
  }
  reset();
}

void Scene::reset(bool removeOthers) {
  if (removeOthers) {
    for (const std::string& name : otherNames(folder(), knownNames())) fs::remove_all(folder() / name);
  }
  if (flag_ == "-w") {
    // The file is rewritten only when it is absent or changed, so an intact file keeps its inode
    // between runs.
    if (!fs::exists(output()) || readFile(output()) != *oldOutput_) writeFile(output(), *oldOutput_);
    fs::permissions(output(), kOldMode);
    // The dump is a hard link to the kept copy, so relinking brings back a consumed dump without
    // copying it.
    if (!fs::exists(input())) fs::create_hard_link(store_.path() / "input", input());
  } else {
    if (!fs::exists(input()) || readFile(input()) != input_) writeFile(input(), input_);
    // A replaced earlier dump is a new file; the kept copy is never written.
    const bool earlierThere = fs::exists(output()) && fs::equivalent(output(), store_.path() / "output");
    if (!earlierThere) {
      std::error_code ignored;
      fs::remove(output(), ignored);
      if (oldOutput_) fs::create_hard_link(store_.path() / "output", output());
    }
  }
}

std::vector<std::string> Scene::problems(const ToolResult& result, int signalNumber) const {
  std::vector<std::string> found;
  std::string state = "absent";
  if (fs::exists(output())) {
    state = verdict(readFile(output()), oldOutput_.value_or(""), newOutput_);
    // With no earlier output the old bytes are empty, so "old" here means an empty file.
    if (!oldOutput_ && state == "old") state = "empty";
    if (oldOutput_ && fs::status(output()).permissions() != kOldMode) {
      found.push_back("the mode changed");
    }
  }
  // A kill may also find "-r" between removing the earlier dump and linking
  // the new one in its place.
  const bool allowed = state == "new" || (oldOutput_ ? state == "old" : state == "absent") ||
                       (flag_ == "-r" && signalNumber == SIGKILL && state == "absent");
  if (!allowed) found.push_back("the output is " + state);
  const std::vector<std::string> others = otherNames(folder(), knownNames());
  if (!others.empty()) found.push_back("left " + joined(others));
  if (!result.output.empty()) found.push_back("printed \"" + result.output + "\"");
  // For "-w" only the size is compared; for "-r" the bytes are compared too.
  const bool inputKept = fs::exists(input()) && fs::file_size(input()) == input_.size() &&
                         (flag_ == "-w" || readFile(input()) == input_);
  if (result.exitStatus == 0) {
    if (state != "new") found.push_back("ended normally without the new output");
    if (flag_ == "-w" && fs::exists(input())) found.push_back("ended normally but kept the dump");
    if (flag_ == "-r" && !inputKept) found.push_back("the motion file changed");
  } else if (result.exitStatus != -signalNumber) {
    found.push_back("exit status " + std::to_string(result.exitStatus));
  } else if (fs::exists(input()) ? !inputKept : flag_ != "-w") {
    // "-w" may be stopped after it deleted its dump.
    found.push_back("the input changed");
  }
  return found;
}

// ---------------------------------------------------------------------------
// Tables of runs

void check(const Case& c, const RunOptions& options) {
  SCOPED_TRACE(c.what);
  TempDir dir;
  // The folder is opened to everyone so another user can create files in it.
  if (options.user) fs::permissions(dir.path(), fs::perms::all);
  c.prepare(dir.path());
  // The expected tree is the tree before the run with each change applied: content replaces or
  // adds an entry, and no content removes it.
  Tree expected = treeOf(dir.path());
  for (const auto& [name, content] : c.changes) {
    if (content) {
      expected[name] = described(*content);
    } else {
      expected.erase(name);
    }
  }
  const auto modesBefore = modesOf(dir.path());
  const ToolResult r = runTool(c.arguments, dir.path(), options);
  ASSERT_NE(r.output, kNotStarted) << "the tool could not be run as asked (as another user?)";
  EXPECT_EQ(r.output, c.output);
  EXPECT_EQ(r.exitStatus, c.exitStatus);
  EXPECT_EQ(treeOf(dir.path()), expected);
  // Modes are compared only for entries that existed before and are not listed as changed.
  for (const auto& [name, mode] : modesOf(dir.path())) {
    if (modesBefore.count(name) != 0 && !c.changes.count(name)) {
      EXPECT_EQ(mode, modesBefore.at(name)) << name;
    }
  }
  makeAccessible(dir.path());
}

FuseMirror::FuseMirror() {
  // Without root or bindfs nothing is mounted, and mounted_ stays false.
  if (::geteuid() != 0 || ::access("/usr/bin/bindfs", X_OK) != 0) return;
  const std::string command = "/usr/bin/bindfs '" + backing_.path().string() + "' '" +
                              view_.path().string() + "' >/dev/null 2>&1";
  mounted_ = std::system(command.c_str()) == 0;
}

namespace {

// Unmounts what a fixture mounted at `folder`, at once or, when it is busy,
// as soon as it is no longer used.
void unmount(const fs::path& folder) {
  const std::string command = "umount '" + folder.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) ::umount2(folder.c_str(), MNT_DETACH);
}

}  // namespace

FuseMirror::~FuseMirror() {
  if (mounted_) unmount(view_.path());
}

SecondStampedDisk::SecondStampedDisk() {
  if (::geteuid() != 0) return;
  const std::string image = (image_.path() / "disk.img").string();
  // This makes a 16 MiB ext4 image with 128-byte inodes, loop-mounted; such inodes hold timestamps
  // to the second.
  const std::string command = "truncate -s 16M '" + image + "' && mkfs.ext4 -q -I 128 '" + image +
                              "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" +
                              mountPoint_.path().string() + "' >/dev/null 2>&1";
  mounted_ = std::system(command.c_str()) == 0;
  // Only the files a test makes are there.
  std::error_code ignored;
  if (mounted_) fs::remove(mountPoint_.path() / "lost+found", ignored);
}

// The loop device goes with the unmount (mount -o loop sets it to clear
// itself).
SecondStampedDisk::~SecondStampedDisk() {
  if (mounted_) unmount(mountPoint_.path());
}

KernelSetting::KernelSetting(std::string path, const std::string& value)
    : path_(std::move(path)) {
  std::ifstream in(path_);
  // If the old value cannot be read nothing is written, and on_ stays false so the destructor
  // leaves the setting alone.
  if (!(in >> old_)) return;
  std::ofstream out(path_);
  // The old value is put back later only if both the write and the flush succeeded.
  on_ = static_cast<bool>(out << value << "\n") && static_cast<bool>(out.flush());
}

KernelSetting::~KernelSetting() {
  if (!on_) return;
  std::ofstream out(path_);
  out << old_ << "\n";
}

OrdinaryUser::OrdinaryUser(uid_t user, std::vector<gid_t> groups) {
  if (::geteuid() != 0) return;
  copy_.emplace();
  // The folder and the copied program get kOnlyTheOwnerWrites, so the other user can run the copy
  // but not replace it.
  fs::permissions(copy_->path(), kOnlyTheOwnerWrites);
  const fs::path program = copy_->path() / "tolvak";
  fs::copy_file(toolExecutable(), program);
  fs::permissions(program, kOnlyTheOwnerWrites);
  options_.program = program.string();
  options_.user = user;
  options_.groups = std::move(groups);
}

SurveyedRun surveyRun(const Scene& scene, const RunOptions& traced) {
  SurveyedRun survey;
  ToolProcess tool({scene.flag(), "m.jqm"}, scene.folder(), traced);
  // INT_MAX is never reached, so the tool runs to its end while every stop is checked for a new
  // file; stopCount becomes the number of stops passed.
  survey.stopCount = traceToStop(tool, INT_MAX, 0, [&](int stop) {
    if (survey.firstWithNewFile < 0 && newFileOf(tool.pid(), scene.folder(), scene.knownNames())) {
      survey.firstWithNewFile = stop;
    }
  });
  survey.result = tool.finish();
  return survey;
}

std::string surveyProblem(const Scene& scene, const SurveyedRun& survey) {
  if (survey.stopCount < 0) return "cannot trace the tool here: " + survey.result.output;
  const std::vector<std::string> problems = scene.problems(survey.result, 0);
  if (!problems.empty()) return "the undisturbed run: " + joined(problems);
  if (survey.firstWithNewFile < 0) return "the undisturbed run made no new file";
  return "";
}

ToolResult runWithFailingCall(const std::vector<std::string>& arguments, const fs::path& folder,
                              const std::string& call, const std::string& error) {
  RunOptions options;
  options.program = "/usr/bin/strace";
  // strace starts the tool: -f follows it, -o /dev/null drops the trace, and inject makes every
  // matching call fail with the given error.
  options.tracedByProgram = true;
  std::vector<std::string> words{"-f", "-qq", "-o", "/dev/null", "-e",
                                 "inject=" + call + ":error=" + error, toolExecutable()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return runTool(words, folder, options);
}

}  // namespace tolvak::test
