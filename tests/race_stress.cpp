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
// Three more: "-w" while the dump is saved in place at a random moment; the
// same with a rename on a FUSE mount (bindfs: no RENAME_NOREPLACE, no
// unnamed files); and pairs of concurrent "-r" of one file on FUSE.
// A file moved aside and kept beside the name (NAME.<hex>.kept) is counted
// apart: nothing is lost then, but the caller has a file to look at.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

// "-w" in `folder` while the caller saves a newer dump, by a rename or in
// place, a random few microseconds after the run starts. Lost: the dump is
// gone and the motion file is not the newer dump's.
Tally writeRunAgainstASaveIn(const fs::path& folder, bool inPlace, int runs, std::mt19937& random) {
  const Replacement data = replacement(4, 300, 54);
  const Replacement newer = replacement(4, 300, 55);
  Tally tally;
  std::uniform_int_distribution<int> spin(0, 3000);
  for (int i = 0; i < runs; ++i) {
    for (const std::string& name : otherNames(folder, {})) fs::remove(folder / name);
    writeFile(folder / "m.jqm", data.old);
    writeFile(folder / "m.jqm.tmpw", data.dump);
    if (!inPlace) writeFile(folder / "saved", newer.dump);
    ToolProcess tool({"-w", "m.jqm"}, folder);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin(random));
    while (std::chrono::steady_clock::now() < until) {
    }
    if (inPlace) {
      saveInPlace(folder / "m.jqm.tmpw", newer.dump);
    } else {
      fs::rename(folder / "saved", folder / "m.jqm.tmpw");
    }
    tool.finish();
    ++tally.runs;
    const int kept = keptCount(folder, {"m.jqm", "m.jqm.tmpw"});
    tally.keptAside += kept;
    if (!fs::exists(folder / "m.jqm.tmpw") && readFile(folder / "m.jqm") != newer.next && kept == 0) {
      ++tally.lost;
    }
  }
  return tally;
}

// Two "-r" of one file at once on a FUSE mount, where new files are named
// from the start and each run cleans up the other's leftovers. Lost here
// means failed: a run that did not end well, or no whole dump after both.
Tally concurrentReadRuns(const fs::path& folder, int runs) {
  const Replacement data = replacement(4, 300, 56);
  writeFile(folder / "m.jqm", data.next);
  Tally tally;
  for (int i = 0; i < runs; i += 2) {
    ToolProcess a({"-r", "m.jqm"}, folder);
    ToolProcess b({"-r", "m.jqm"}, folder);
    const ToolResult ra = a.finish();
    const ToolResult rb = b.finish();
    tally.runs += 2;
    tally.lost += (ra.exitStatus != 0 ? 1 : 0) + (rb.exitStatus != 0 ? 1 : 0);
    // Neither run may leave the path without a whole dump: a missing one
    // counts as a failure, like a torn one.
    if (contentOf(folder / "m.jqm.tmp") != std::optional<std::string>(data.dump)) ++tally.lost;
    tally.keptAside += keptCount(folder, {"m.jqm", "m.jqm.tmp"});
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
  int lost = write.lost + read.lost;
  {
    TempDir local;
    const Tally inPlace = writeRunAgainstASaveIn(local.path(), true, runs, random);
    report("-w while a newer dump is saved in place", inPlace);
    lost += inPlace.lost;
  }
  FuseMirror mirror;
  if (mirror.mounted()) {
    const Tally renamed = writeRunAgainstASaveIn(mirror.path(), false, runs, random);
    report("-w on FUSE while a newer dump is renamed in", renamed);
    const Tally concurrent = concurrentReadRuns(mirror.path(), runs);
    report("-r on FUSE, two at once (lost: failed)", concurrent);
    lost += renamed.lost + concurrent.lost;
  } else {
    std::printf("FUSE races skipped: they need root and bindfs\n");
  }
  return lost == 0 ? 0 : 1;
}
