// Natural races, many times over, without slowing anything down: how often
// a save that races the tool, or another run, is lost. Not part of the test
// suite (it takes minutes); run it by hand after changes to how files are
// deleted or replaced:
//
//     build/test/tests/tolvak_race_stress [runs]
//
// Two races, `runs` times each (20000 unless given):
// - "-w" while the caller saves a newer dump under PATH.tmpw, aimed at the
//   end of the run: the save follows the new motion file's appearance by a
//   random few microseconds, when the run is about to delete the dump it
//   read. Lost: the newer dump is gone although the run converted the older
//   one (had it read the newer one, deleting it would be right).
// - a "-r" that fails (a file-size limit near the dump's size, so late in
//   its run) while a second "-r" of the same file, started once the first
//   has made its new file, publishes its dump at about the same time. The
//   failing run removes the dump it found when it started, never the one
//   the second run published. Lost: the second run ended well and PATH.tmp
//   is gone.
// A file moved aside and kept beside the name (NAME.<hex>.kept) is counted
// apart: nothing is lost then, but the caller has a file to look at.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fault_support.h"

namespace tolvak::test {
namespace {

struct Tally {
  int runs = 0;
  int lost = 0;
  int keptAside = 0;
};

void report(const char* race, const Tally& tally) {
  std::printf("%-58s %6d runs, %4d lost, %4d kept aside\n", race, tally.runs, tally.lost,
              tally.keptAside);
}

int keptCount(const fs::path& folder, const std::vector<std::string>& known) {
  int count = 0;
  for (const std::string& name : otherNames(folder, known)) {
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".kept") == 0) ++count;
  }
  return count;
}

Tally writeRunAgainstASave(int runs, std::mt19937& random) {
  const Replacement data = replacement(4, 300, 51);
  const std::string newer = dumpOf(randomMotion(4, 300, 52));
  // How long one run takes, to spread the saves over it.
  Scene scene("-w", data);
  Tally tally;
  std::uniform_int_distribution<int> spin(0, 400);
  for (int i = 0; i < runs; ++i) {
    scene.reset();
    writeFile(scene.folder() / "saved", newer);
    struct stat before {};
    ::stat(scene.output().c_str(), &before);
    ToolProcess tool({"-w", "m.jqm"}, scene.folder());
    // Until the new motion file is in place (or the run has ended).
    for (;;) {
      struct stat now {};
      if ((::stat(scene.output().c_str(), &now) == 0 && now.st_ino != before.st_ino) || tool.ended()) {
        break;
      }
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin(random));
    while (std::chrono::steady_clock::now() < until) {
    }
    fs::rename(scene.folder() / "saved", scene.input());
    const ToolResult r = tool.finish();
    ++tally.runs;
    const int kept = keptCount(scene.folder(), scene.knownNames());
    tally.keptAside += kept;
    const bool readTheOlder = readFile(scene.output()) == scene.newOutput();
    if (r.exitStatus == 0 && readTheOlder && !fs::exists(scene.input()) && kept == 0) {
      ++tally.lost;
    }
  }
  return tally;
}

Tally failingReadRunAgainstAnother(int runs, std::mt19937& random) {
  const Replacement data = replacement(4, 2000, 53);
  Scene scene("-r", data);
  Tally tally;
  const std::uint64_t size = data.dump.size();
  std::uniform_int_distribution<std::uint64_t> limit(size - size / 8, size - 1);
  for (int i = 0; i < runs; ++i) {
    scene.reset();
    RunOptions failing;
    failing.fileSizeLimit = limit(random);
    ToolProcess a({"-r", "m.jqm"}, scene.folder(), failing);
    while (!newFileOf(a.pid(), scene.folder(), scene.knownNames()) && !a.ended()) {
    }
    ToolProcess b({"-r", "m.jqm"}, scene.folder());
    const ToolResult rb = b.finish();
    a.finish();
    ++tally.runs;
    const int kept = keptCount(scene.folder(), scene.knownNames());
    tally.keptAside += kept;
    if (rb.exitStatus == 0 && !fs::exists(scene.output()) && kept == 0) ++tally.lost;
  }
  return tally;
}

}  // namespace
}  // namespace tolvak::test

int main(int argc, char** argv) {
  using namespace tolvak::test;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::mt19937 random(20261213);
  const Tally write = writeRunAgainstASave(runs, random);
  report("-w while a newer dump is saved", write);
  const Tally read = failingReadRunAgainstAnother(runs, random);
  report("failing -r while another -r publishes", read);
  return write.lost + read.lost == 0 ? 0 : 1;
}
