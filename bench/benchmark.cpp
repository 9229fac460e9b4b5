// benchmark: times tolvak against standard tools doing the same work and
// measures its peak memory, on inputs it writes itself, and prints the
// figures next to their goals.
//
//   benchmark [--tolvak PATH] [--make-motion PATH] [--scratch DIR]
//             [--runs N] [--hyperfine] [--large] [--skip-long-line]
//
// Sizes are in MiB (2^20 bytes) throughout; disk space in GB (10^9 bytes).
//
// Default run (about 2.2 GB of disk in a scratch folder, removed at the end):
//   1. make_motion writes a motion file of 60 objects x 20,000 frames
//      (91.6 MiB); "tolvak -r" turns it into a 181 MiB dump.
//   2. Wall time of "-r" against cp of its dump (plain cp, as a user runs
//      it), in turns: one run of each to warm the page cache, then N runs
//      of each (21, or 7 with --large, unless --runs says; at least 5),
//      alternating, so that a change in the machine's load falls on both.
//      Single runs of either vary by up to a fifth, hence that many. Both
//      have the same preparation, untimed: the run's output file is
//      removed beforehand (the dump for "-r", the copy for cp); nothing is
//      synced, so each run leaves its file to the kernel's writeback, as a
//      user's run would. cp copies the dump the "-r" just before it wrote.
//      Printed: the median, the fastest and the slowest run of each, and
//      the mean; the ratio of the medians, which the goal is on, and that
//      of the means. Where the processors differ in speed for one thread
//      (a virtual machine's first processor may be slower, taking the
//      interrupts), cp's runs fall into two groups by where they ran and
//      its median can jump between them; the means move less. The same
//      comparison by hand (all runs of one command, then all of the other;
//      hyperfine's summary gives the ratio of the means), on one line:
//        hyperfine -N --warmup 1 --runs 21 --prepare 'rm -f IN.tmp' 'tolvak -r IN'
//                  --prepare 'rm -f OUT' 'cp IN.tmp OUT'
//      With --hyperfine the benchmark runs that as well, right after its
//      own runs and on the same files (from one copy of a file to another,
//      its place in the page cache changes the runs' times by up to a
//      tenth), and prints hyperfine's ratios beside its own.
//      Then "-w" against its floor: the same work done by standard tools,
//      one process each (cat the dump to /dev/null, cp a motion file of the
//      same size, sync that file, rm the dump), timed as the sum of the
//      four; medians of 3 after one warm-up run each, every run writing a
//      fresh file after a sync, so that none pays for another's writeback
//      ("-w" flushes its file, and so does the floor). Peak memory is each
//      child's own (wait4's ru_maxrss).
//   3. Start-up: "-r" of a 1 KB motion file against /usr/bin/true, and "-w"
//      of its dump against the standard tools' floor at that size; medians
//      of 101.
//   4. Peak memory of "-w" on three dumps: one whose first total move line
//      holds 2 GB of digits (streamed to disk, deleted right after; skip it
//      with --skip-long-line), one with 10 million name lines, and the
//      benchmark dump. These runs get a 1 GiB address-space limit, so a
//      build that holds lines whole cannot take the machine's memory.
// --large: the timing of step 2 on a file above 2 GiB (100 objects x
// 280,000 frames, 2.09 GiB, dyadic values, so that "-w" must give it back
// byte for byte); about 16 GB of disk.
//
// Goals: "-r" within 1.25x of cp of its dump; "-w" within 1.3x of its
// floor; on the 1 KB file, "-r" within 1.2x of /usr/bin/true and "-w"
// within 1.2x of its floor; peak memory under 8 MiB on the benchmark and
// under 16 MiB on any input.
// Exit status: 0 when every result was right and every goal met; 1 when a
// goal was missed, the tool failed or it produced a wrong file; 2 when
// something needed is missing. It never installs anything; it says what is
// missing.
//
// Timings depend on the machine and on what else runs on it: on a shared
// or busy machine they are indicative only.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kiBPerMiB = 1024.0;
constexpr long kBenchmarkMemoryGoalKb = 8 * 1024;
constexpr long kAnyInputMemoryGoalKb = 16 * 1024;
constexpr rlim_t kProbeAddressLimit = rlim_t{1} << 30;

struct Run {
  double seconds = 0;
  double cpuSeconds = 0;  // user and system time
  long peakKb = 0;
  int exitStatus = -1;  // -1 when a signal ended the child
  int signal = 0;
  std::string output;   // what the child printed, standard output and error
};

fs::path scratch;
int wrongResults = 0;
int goalsMet = 0;
int goalsChecked = 0;

// A program (full path) with its arguments. Its standard output goes to a
// file of the scratch folder, to be checked, or to /dev/null when it is the
// data itself (cat); standard error always goes to the file.
struct Command {
  std::vector<std::string> args;
  bool discardOutput = false;
};

// Runs a command; addressLimit > 0 caps the child's address space.
Run runChild(const Command& command, rlim_t addressLimit = 0) {
  const std::vector<std::string>& args = command.args;
  const fs::path outputPath = scratch / "child.out";
  const int outputFd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int dataFd = command.discardOutput ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : outputFd;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Run run;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(dataFd, 1);
    ::dup2(outputFd, 2);
    if (addressLimit > 0) {
      const rlimit limit{addressLimit, addressLimit};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (pid > 0 && ::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(outputFd);
  if (dataFd != outputFd) ::close(dataFd);
  run.peakKb = usage.ru_maxrss;  // KiB on Linux
  run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  std::ifstream in(outputPath, std::ios::binary);
  run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

std::string describe(const Run& run) {
  std::string text = run.signal != 0 ? "ended by signal " + std::to_string(run.signal)
                                     : "exit " + std::to_string(run.exitStatus);
  if (!run.output.empty()) {
    std::string shown = run.output.substr(0, 60);
    std::replace(shown.begin(), shown.end(), '\r', ' ');
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    text += ", printed \"" + shown + "\"";
  }
  return text;
}

bool succeeded(const Run& run) { return run.signal == 0 && run.exitStatus == 0 && run.output.empty(); }

void wrong(const std::string& what) {
  std::printf("  WRONG: %s\n", what.c_str());
  ++wrongResults;
}

const char* verdict(bool met) {
  ++goalsChecked;
  if (met) ++goalsMet;
  return met ? "met" : "not met";
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (const double value : values) sum += value;
  return sum / static_cast<double>(values.size());
}

// Runs a command that must succeed, with nothing printed; when it fails
// that is a wrong result, and false.
bool runToSucceed(const Command& command, Run& run) {
  run = runChild(command);
  if (succeeded(run)) return true;
  std::string line;
  for (const std::string& a : command.args) line += (line.empty() ? "" : " ") + a;
  wrong(line + ": " + describe(run));
  return false;
}

// Times `runs` rounds after one warm-up round; `before` runs untimed before
// each round. A round runs the commands one after the other and takes the
// sum of their times: several standard tools doing the work of one run of
// the tool. A failed command ends the timing as a wrong result.
struct Timing {
  double seconds = 0;               // median of the rounds' sums
  double cpuSeconds = 0;            // the same for CPU time
  std::vector<double> stepSeconds;  // median of each command's own time
  long peakKb = 0;
  bool ok = true;
};
template <typename Before>
Timing timeRounds(const std::vector<Command>& commands, int runs, Before before) {
  Timing timing;
  std::vector<double> sums;
  std::vector<double> cpuSums;
  std::vector<std::vector<double>> steps(commands.size());
  for (int i = 0; i < runs + 1; ++i) {
    before();
    double sum = 0;
    double cpuSum = 0;
    for (std::size_t c = 0; c < commands.size(); ++c) {
      Run run;
      if (!runToSucceed(commands[c], run)) {
        timing.ok = false;
        return timing;
      }
      sum += run.seconds;
      cpuSum += run.cpuSeconds;
      if (i > 0) steps[c].push_back(run.seconds);  // the first round warms the cache
      timing.peakKb = std::max(timing.peakKb, run.peakKb);
    }
    if (i > 0) {
      sums.push_back(sum);
      cpuSums.push_back(cpuSum);
    }
  }
  timing.seconds = median(sums);
  timing.cpuSeconds = median(cpuSums);
  for (const std::vector<double>& step : steps) timing.stepSeconds.push_back(median(step));
  return timing;
}

template <typename Before>
Timing timeRuns(const std::vector<std::string>& args, int runs, Before before) {
  return timeRounds({Command{args}}, runs, before);
}

// Two commands timed in turns: one untimed run of each to warm the page
// cache, then `runs` timed runs of each, alternating, so that a change in
// the machine's load falls on both. `prepare(c)` runs, untimed, before
// every run of command c. A failed command ends the timing as a wrong
// result.
struct Turns {
  std::vector<double> seconds[2];  // each timed run's wall time, by command
  long peakKb[2] = {0, 0};
  bool ok = true;
};
template <typename Prepare>
Turns timeInTurns(const Command (&commands)[2], int runs, Prepare prepare) {
  Turns turns;
  for (int i = 0; i < runs + 1; ++i) {
    for (int c = 0; c < 2; ++c) {
      prepare(c);
      Run run;
      if (!runToSucceed(commands[c], run)) {
        turns.ok = false;
        return turns;
      }
      if (i > 0) turns.seconds[c].push_back(run.seconds);
      turns.peakKb[c] = std::max(turns.peakKb[c], run.peakKb);
    }
  }
  return turns;
}

// The work "-w" does, done by standard tools: read the dump, write a motion
// file of the same size, flush that file, delete the dump. `makeDump` puts
// a fresh copy of the dump at `dump` before each round.
struct FloorTools {
  std::string cat, cp, sync, rm;
};
template <typename Before>
Timing timeFloor(const FloorTools& tools, const fs::path& dump, const fs::path& motion, const fs::path& output,
                 int runs, Before before) {
  return timeRounds({Command{{tools.cat, dump.string()}, true},
                     Command{{tools.cp, "--reflink=never", motion.string(), output.string()}},
                     Command{{tools.sync, output.string()}},
                     Command{{tools.rm, dump.string()}}},
                    runs, before);
}

std::string floorSteps(const Timing& floor, double unit, const char* unitName) {
  static const char* const names[] = {"cat", "cp", "sync", "rm"};
  std::string text;
  char piece[64];
  for (std::size_t i = 0; i < floor.stepSeconds.size() && i < 4; ++i) {
    std::snprintf(piece, sizeof piece, "%s%s %.*f %s", i == 0 ? "" : " + ", names[i], unit == 1.0 ? 3 : 2,
                  floor.stepSeconds[i] * unit, unitName);
    text += piece;
  }
  return text;
}

bool sameFiles(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 20), by(1 << 20);
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() || std::memcmp(bx.data(), by.data(), static_cast<std::size_t>(x.gcount())) != 0) {
      return false;
    }
  }
  return x.eof() && y.eof();
}

std::string findProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Writes a dump in pieces: `head` lines, then `middle` called until it
// returns false, then `tail`. Lines end in CR LF, as the tool writes them.
template <typename Middle>
bool writeDump(const fs::path& path, const std::string& head, Middle middle, const std::string& tail) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  std::string piece = head;
  bool ok = std::fwrite(piece.data(), 1, piece.size(), file) == piece.size();
  while (ok && middle(piece)) ok = std::fwrite(piece.data(), 1, piece.size(), file) == piece.size();
  ok = ok && std::fwrite(tail.data(), 1, tail.size(), file) == tail.size();
  return std::fclose(file) == 0 && ok;
}

std::string dumpHead(const std::string& firstTotalMove) {
  return "TOLVAK01\r\n\r\n\r\n\"Total Move\":\r\n\t" + firstTotalMove;
}

// Peak memory of "-w" on one dump, against the 16 MB goal; `written` false
// when the dump could not be made. The dump is gone afterwards.
void probeMemory(const std::string& tolvak, const char* label, const fs::path& dump, bool written = true) {
  if (!written) {
    std::printf("  %s: could not write the input\n", label);
    fs::remove(dump);
    return;
  }
  const fs::path target = scratch / "probe.mot";
  fs::rename(dump, target.string() + ".tmpw");
  const Run run = runChild(Command{{tolvak, "-w", target.string()}}, kProbeAddressLimit);
  const bool ok = succeeded(run);
  const bool met = ok && run.peakKb < kAnyInputMemoryGoalKb;
  std::printf("  %-34s %8.1f MiB   goal < 16 MiB   %s%s\n", label, static_cast<double>(run.peakKb) / 1024.0,
              verdict(met), ok ? "" : ("  (" + describe(run) + ")").c_str());
  fs::remove(target);
  fs::remove(target.string() + ".tmpw");
}

std::uintmax_t freeBytes(const fs::path& dir) {
  struct statvfs info{};
  if (::statvfs(dir.c_str(), &info) != 0) return 0;
  return static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize;
}

// The medians and the means (seconds) of the two commands in a CSV export
// of hyperfine: a header, then one row per command ending in mean, stddev,
// median, user, system, min, max. False when the file does not hold two
// such rows.
bool hyperfineFigures(const fs::path& csv, double (&medians)[2], double (&means)[2]) {
  std::ifstream in(csv);
  std::string line;
  int row = -1;
  while (std::getline(in, line) && row < 2) {
    if (row++ < 0) continue;  // the header
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1) {
      fields.push_back(line.substr(start, comma - start));
    }
    fields.push_back(line.substr(start));
    if (fields.size() < 8) return false;
    means[row - 1] = std::atof(fields[fields.size() - 7].c_str());
    medians[row - 1] = std::atof(fields[fields.size() - 5].c_str());
  }
  return row == 2 && medians[0] > 0 && medians[1] > 0 && means[0] > 0 && means[1] > 0;
}

// "-r" against cp of its dump timed once more by hyperfine, on the same
// files and with the same preparation: a check of the benchmark's own
// timing, not a goal. `problem` says why there are no medians.
struct CrossCheck {
  double medians[2] = {0, 0};
  double means[2] = {0, 0};
  std::string problem;
};
CrossCheck timeWithHyperfine(const std::string& hyperfine, const std::string& tolvak, const std::string& cp,
                             const std::string& rm, const fs::path& motion, const fs::path& dump,
                             const fs::path& copy, int runs) {
  CrossCheck check;
  // hyperfine -N splits a command at spaces and takes quotes as a shell
  // would: every path goes in single quotes.
  std::vector<std::string> quoted;
  for (const std::string& text : {tolvak, cp, rm, motion.string(), dump.string(), copy.string()}) {
    if (text.find('\'') != std::string::npos) {
      check.problem = "a path holds a single quote";
      return check;
    }
    quoted.push_back("'" + text + "'");
  }
  const fs::path csv = scratch / "hyperfine.csv";
  const Run run = runChild(Command{{hyperfine, "-N", "--warmup", "1", "--runs", std::to_string(runs), "--prepare",
                                    quoted[2] + " -f " + quoted[4], quoted[0] + " -r " + quoted[3], "--prepare",
                                    quoted[2] + " -f " + quoted[5], quoted[1] + " " + quoted[4] + " " + quoted[5],
                                    "--export-csv", csv.string()},
                                   true});
  if (run.signal != 0 || run.exitStatus != 0 || !hyperfineFigures(csv, check.medians, check.means)) {
    check.problem = "it failed: " + describe(run);
  }
  fs::remove(csv);
  fs::remove(copy);
  return check;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tolvak = TOLVAK_EXECUTABLE;
  std::string makeMotion = MAKE_MOTION_EXECUTABLE;
  const char* tmp = std::getenv("TMPDIR");
  fs::path scratchParent = tmp != nullptr ? tmp : "/tmp";
  bool large = false;
  bool longLine = true;
  int turnRuns = 0;  // by the input's size unless given
  bool crossCheck = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tolvak" && i + 1 < argc) {
      tolvak = argv[++i];
    } else if (arg == "--make-motion" && i + 1 < argc) {
      makeMotion = argv[++i];
    } else if (arg == "--scratch" && i + 1 < argc) {
      scratchParent = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc && std::atoi(argv[i + 1]) >= 5) {
      turnRuns = std::atoi(argv[++i]);
    } else if (arg == "--hyperfine") {
      crossCheck = true;
    } else if (arg == "--large") {
      large = true;
    } else if (arg == "--skip-long-line") {
      longLine = false;
    } else {
      std::fprintf(stderr,
                   "usage: benchmark [--tolvak PATH] [--make-motion PATH] [--scratch DIR] [--runs N (5 or more)] "
                   "[--hyperfine] [--large] [--skip-long-line]\n");
      return 2;
    }
  }

  // What is needed, and what is missing.
  const FloorTools tools{findProgram("cat"), findProgram("cp"), findProgram("sync"), findProgram("rm")};
  const std::string& cp = tools.cp;
  const std::string trueProgram = findProgram("true");
  std::vector<std::string> missing;
  if (::access(tolvak.c_str(), X_OK) != 0) missing.push_back("the tool at " + tolvak);
  if (::access(makeMotion.c_str(), X_OK) != 0) missing.push_back("the generator at " + makeMotion);
  for (const std::string* program : {&tools.cat, &cp, &tools.sync, &tools.rm, &trueProgram}) {
    if (program->empty()) missing.push_back("cat, cp, sync, rm and true (Debian package coreutils)");
  }
  if (!missing.empty()) {
    for (const std::string& m : missing) std::printf("missing: %s\n", m.c_str());
    std::printf("Build the tool and the generator with: cmake --workflow --preset bench\n");
    return 2;
  }

  if (turnRuns == 0) turnRuns = large ? 7 : 21;
  const int objects = large ? 100 : 60;
  const int frames = large ? 280000 : 20000;
  const char* values = large ? "dyadic" : "realistic";
  const int runs = 3;
  const double motionBytes = 28.0 + 32.0 * objects + frames * (4.0 + 80.0 * objects);
  const double dumpBytes = motionBytes * 2.0;  // about; checked below
  // At most: the motion file, the dump, the .tmpw (or the floor's copy of
  // the dump), the rebuilt file (or the floor's motion file) and its
  // replacement; then, one at a time, the memory inputs (the 2 GB line is
  // the largest).
  const double mainNeed = 3 * motionBytes + 2 * dumpBytes;
  const double need = large ? mainNeed : std::max(mainNeed, longLine ? 2.1e9 : 0.5e9);

  std::error_code ec;
  fs::create_directories(scratchParent, ec);
  std::string pattern = (scratchParent / "tolvak-bench.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::printf("missing: a writable scratch folder in %s (choose one with --scratch DIR)\n",
                scratchParent.c_str());
    return 2;
  }
  scratch = pattern;
  const std::uintmax_t available = freeBytes(scratch);
  std::printf("tolvak benchmark%s\n", large ? " (large)" : "");
  std::printf("scratch folder %s: needs about %.1f GB of disk, %.1f GB free\n", scratch.c_str(),
              need / 1e9, static_cast<double>(available) / 1e9);
  if (static_cast<double>(available) < need) {
    std::printf("missing: disk space; choose a roomier folder with --scratch DIR%s\n",
                longLine && !large ? " or leave out the 2 GB line with --skip-long-line" : "");
    fs::remove_all(scratch);
    return 2;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  std::printf("threads the tool uses: min(std::thread::hardware_concurrency() = %u, 8) = %u\n", hardware,
              std::min(hardware, 8u));

  // 1. Input.
  const fs::path motion = scratch / "bench.mot";
  const fs::path dump = scratch / "bench.mot.tmp";
  const fs::path copy = scratch / "copy.tmp";
  const fs::path rebuilt = scratch / "rebuilt.mot";
  const fs::path rebuiltSource = scratch / "rebuilt.mot.tmpw";
  const Run made = runChild(Command{{makeMotion, motion.string(), "--objects", std::to_string(objects), "--frames",
                             std::to_string(frames), "--values", values, "--seed", "1"}});
  if (made.signal != 0 || made.exitStatus != 0) {
    std::printf("make_motion failed: %s\n", describe(made).c_str());
    fs::remove_all(scratch);
    return 1;
  }
  const Run first = runChild(Command{{tolvak, "-r", motion.string()}});
  if (!succeeded(first) || !fs::exists(dump)) {
    wrong("tolvak -r on the benchmark file: " + describe(first));
    fs::remove_all(scratch);
    return 1;
  }
  std::printf("input: %d objects x %d frames, %s values: motion file %.1f MiB, dump %.1f MiB\n\n", objects,
              frames, values, static_cast<double>(fs::file_size(motion)) / kMiB,
              static_cast<double>(fs::file_size(dump)) / kMiB);

  // 2. Timing against standard tools. "-r" and cp of its dump in turns,
  // each run after its output file is removed; cp copies the dump the "-r"
  // before it wrote. Nothing is synced: both leave their file to the
  // kernel's writeback alike.
  const auto nothing = [] {};
  const Turns readTurns = timeInTurns(
      {Command{{tolvak, "-r", motion.string()}}, Command{{cp, dump.string(), copy.string()}}}, turnRuns,
      [&](int command) { fs::remove(command == 0 ? dump : copy); });
  fs::remove(copy);
  if (!readTurns.ok || !fs::exists(dump)) {
    if (readTurns.ok) wrong("-r left no dump");
    fs::remove_all(scratch);
    return 1;
  }
  CrossCheck hyperfineCheck;
  if (crossCheck) {
    const std::string hyperfine = findProgram("hyperfine");
    if (hyperfine.empty()) {
      hyperfineCheck.problem = "not found (Debian package hyperfine)";
    } else {
      hyperfineCheck = timeWithHyperfine(hyperfine, tolvak, cp, tools.rm, motion, dump, copy, turnRuns);
    }
  }
  const Timing writeTiming = timeRuns({tolvak, "-w", rebuilt.string()}, runs, [&] {
    fs::remove(rebuilt);
    fs::copy_file(dump, rebuiltSource, fs::copy_options::overwrite_existing);
    ::sync();
  });
  if (fs::exists(rebuiltSource)) wrong("-w left its dump behind");
  if (!fs::exists(rebuilt) || fs::file_size(rebuilt) != fs::file_size(motion)) {
    wrong("-w wrote a motion file of the wrong size");
  } else if (large) {
    // Dyadic values survive the text exactly: the file must come back whole.
    if (!sameFiles(rebuilt, motion)) wrong("the rebuilt motion file differs from the original");
  } else {
    // Rounded values settle after one round trip: the rebuilt file's dump
    // must equal the dump it was built from.
    const Run again = runChild(Command{{tolvak, "-r", rebuilt.string()}});
    if (!succeeded(again) || !sameFiles(scratch / "rebuilt.mot.tmp", dump)) {
      wrong("-r of the rebuilt motion file does not give the dump back");
    }
    fs::remove(scratch / "rebuilt.mot.tmp");
  }

  // The floor of "-w": its work done by standard tools, from the same
  // starting point (a fresh dump, no output file, the disk settled).
  fs::remove(rebuilt);
  const fs::path floorDump = scratch / "floor.tmpw";
  const Timing floorTiming = timeFloor(tools, floorDump, motion, rebuilt, runs, [&] {
    fs::remove(rebuilt);
    fs::copy_file(dump, floorDump, fs::copy_options::overwrite_existing);
    ::sync();
  });
  fs::remove(rebuilt);

  std::printf("tolvak -r against cp of its dump, in turns: %d runs of each after a warm-up run of each;\n"
              "before every run its output file is removed (untimed); nothing is synced\n",
              turnRuns);
  std::printf("  %-22s %9s %9s %9s %9s  %12s\n", "run", "median", "fastest", "slowest", "mean", "peak memory");
  const char* const turnNames[] = {"tolvak -r", "cp of the dump"};
  for (int c = 0; c < 2; ++c) {
    const std::vector<double>& times = readTurns.seconds[c];
    std::printf("  %-22s %7.3f s %7.3f s %7.3f s %7.3f s  %8.1f MiB\n", turnNames[c], median(times),
                *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()),
                mean(times), static_cast<double>(readTurns.peakKb[c]) / kiBPerMiB);
  }
  const double readRatio = median(readTurns.seconds[0]) / median(readTurns.seconds[1]);
  const double meanRatio = mean(readTurns.seconds[0]) / mean(readTurns.seconds[1]);
  std::printf("  %-22s %7.2fx    goal <= 1.25x cp    %s\n", "-r / cp, medians", readRatio,
              verdict(readRatio <= 1.25));
  std::printf("  %-22s %7.2fx\n", "-r / cp, means", meanRatio);
  if (crossCheck && !hyperfineCheck.problem.empty()) {
    std::printf("  %-22s left out: %s\n", "hyperfine, same files", hyperfineCheck.problem.c_str());
  } else if (crossCheck) {
    const double ratios[2] = {hyperfineCheck.medians[0] / hyperfineCheck.medians[1],
                              hyperfineCheck.means[0] / hyperfineCheck.means[1]};
    const double ours[2] = {readRatio, meanRatio};
    const char* const names[2] = {"hyperfine, medians", "hyperfine, means"};
    for (int k = 0; k < 2; ++k) {
      std::printf("  %-22s %7.2fx    (%.0f%% from the benchmark's)\n", names[k], ratios[k],
                  100.0 * std::abs(ratios[k] - ours[k]) / ours[k]);
    }
  }
  std::printf("  %-22s %7.1f MiB  goal < 8 MiB        %s\n\n", "peak memory of -r",
              static_cast<double>(readTurns.peakKb[0]) / kiBPerMiB,
              verdict(readTurns.peakKb[0] < kBenchmarkMemoryGoalKb));

  std::printf("%-26s %9s %7s  %-15s %-8s %12s  %-9s %s\n", "run", "wall time", "ratio", "goal", "result",
              "peak memory", "goal", "result");
  std::printf("%-26s %7.3f s %7s  %-15s %-8s %8.1f MiB\n", "floor: cat+cp+sync+rm", floorTiming.seconds, "",
              "", "", static_cast<double>(floorTiming.peakKb) / kiBPerMiB);
  {
    const bool timed = writeTiming.ok && floorTiming.ok;
    const double ratio = timed ? writeTiming.seconds / floorTiming.seconds : 0;
    const char* timeVerdict = verdict(timed && ratio <= 1.3);
    std::printf("%-26s %7.3f s %6.2fx  %-15s %-8s %8.1f MiB  %-9s %s\n", "tolvak -w", writeTiming.seconds, ratio,
                "<= 1.3x floor", timeVerdict, static_cast<double>(writeTiming.peakKb) / kiBPerMiB, "< 8 MiB",
                verdict(writeTiming.ok && writeTiming.peakKb < kBenchmarkMemoryGoalKb));
  }
  std::printf("(wall times are medians of %d warm-cache runs; the floor's is the median of the four tools'\n"
              " summed times; each tool's own median: %s)\n",
              runs, floorSteps(floorTiming, 1.0, "s").c_str());

  if (!large) {
    // 3. Start-up on a 1 KB file: the process start and the little work
    // around a conversion (open, create, flush, rename, delete).
    constexpr int kStartRuns = 101;
    const fs::path small = scratch / "small.mot";
    const fs::path smallDump = scratch / "small.mot.tmp";
    const fs::path smallCopy = scratch / "small-copy.mot";
    const fs::path smallSource = scratch / "small-copy.mot.tmpw";
    runChild(Command{{makeMotion, small.string(), "--objects", "3", "--frames", "4", "--seed", "1"}});
    const Timing trueTiming = timeRuns({trueProgram}, kStartRuns, nothing);
    const Timing smallRead = timeRuns({tolvak, "-r", small.string()}, kStartRuns, nothing);
    const auto freshSmall = [&](const fs::path& source) {
      return [&, source] {
        fs::remove(smallCopy);
        fs::copy_file(smallDump, source, fs::copy_options::overwrite_existing);
      };
    };
    const Timing smallWrite =
        timeRuns({tolvak, "-w", smallCopy.string()}, kStartRuns, freshSmall(smallSource));
    const Timing smallFloor = timeFloor(tools, smallSource, small, smallCopy, kStartRuns, freshSmall(smallSource));
    std::printf("\nstart-up, a %ju-byte motion file and its %ju-byte dump (medians of %d):\n",
                fs::file_size(small), fs::file_size(smallDump), kStartRuns);
    // CPU time beside the wall time: on a loaded machine the wall time
    // mostly measures the wait for a processor.
    std::printf("  %-22s %7.2f ms  (CPU %.2f ms)\n", trueProgram.c_str(), trueTiming.seconds * 1e3,
                trueTiming.cpuSeconds * 1e3);
    std::printf("  %-22s %7.2f ms  (CPU %.2f ms; %s)\n", "floor: cat+cp+sync+rm", smallFloor.seconds * 1e3,
                smallFloor.cpuSeconds * 1e3, floorSteps(smallFloor, 1e3, "ms").c_str());
    const struct {
      const char* name;
      const Timing& timing;
      const Timing& floor;
      const char* floorName;
    } startRows[] = {{"tolvak -r", smallRead, trueTiming, "true"}, {"tolvak -w", smallWrite, smallFloor, "floor"}};
    for (const auto& row : startRows) {
      const bool timed = row.timing.ok && row.floor.ok;
      const double ratio = timed ? row.timing.seconds / row.floor.seconds : 0;
      std::printf("  %-22s %7.2f ms  (CPU %.2f ms)  %5.2fx   goal <= 1.2x %-5s   %s\n", row.name,
                  row.timing.seconds * 1e3, row.timing.cpuSeconds * 1e3, ratio, row.floorName,
                  verdict(timed && ratio <= 1.2));
    }

    // 4. Peak memory of -w whatever the input. The benchmark's own files
    // go first, to make room for the largest input.
    fs::remove(motion);
    fs::remove(rebuilt);
    std::printf("\npeak memory of tolvak -w (address space capped at 1 GiB):\n");
    if (longLine) {
      const fs::path longDump = scratch / "long-line.tmpw";
      std::string digits;
      for (int i = 0; i < (1 << 20) / 10; ++i) digits += "1234567890";
      std::int64_t left = 2000000000;
      const bool written = writeDump(
          longDump, dumpHead("0."),
          [&](std::string& piece) {
            if (left <= 0) return false;
            piece.assign(digits, 0, static_cast<std::size_t>(std::min<std::int64_t>(left, std::ssize(digits))));
            left -= std::ssize(piece);
            return true;
          },
          "\r\n\t0.0\r\n\t0.0\r\nFrames count:\r\n\t0\r\nObjects count:\r\n\t0\r\nObjects list:\r\n\r\n");
      probeMemory(tolvak, "a 2 GB number line", longDump, written);
    }
    const fs::path namesDump = scratch / "names.tmpw";
    int next = 0;
    constexpr int kNames = 10000000;
    const bool written = writeDump(
        namesDump, dumpHead("0.0\r\n\t0.0\r\n\t0.0\r\nFrames count:\r\n\t0\r\nObjects count:\r\n\t10000000\r\nObjects list:\r\n"),
        [&](std::string& piece) {
          piece.clear();
          char line[32];
          for (int i = 0; i < 65536 && next < kNames; ++i, ++next) {
            piece.append(line, static_cast<std::size_t>(std::snprintf(line, sizeof line, "\tobject_%d\r\n", next)));
          }
          return !piece.empty();
        },
        "\r\n");
    probeMemory(tolvak, "10,000,000 name lines", namesDump, written);
    probeMemory(tolvak, "the benchmark dump", dump);
  }

  fs::remove_all(scratch);
  std::printf("\ngoals met: %d of %d%s\n", goalsMet, goalsChecked,
              wrongResults == 0 ? "; every result was right" : "");
  if (wrongResults > 0) std::printf("%d WRONG results\n", wrongResults);
  return wrongResults == 0 && goalsMet == goalsChecked ? 0 : 1;
}
