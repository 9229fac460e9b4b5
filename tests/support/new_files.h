// The hidden new files that the file layer writes beside a target, by the
// names the product gives them (platform/new_file_name.h), so that no test
// spells that form out itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tolvak::test {

// The name a run of process `processId` gives a new version of the file
// named `targetName` (the last component), as newFileName makes it;
// `seed` stands for the run's random part.
std::string newFileNameFor(const std::string& targetName, unsigned long processId, std::uint64_t seed);

// The names in `folder` that are not in `before`: those that name a new
// version of `targetName` that process `maker` is writing, and the others.
struct AddedNames {
  std::vector<std::string> newFiles;
  std::vector<std::string> others;

  // What a replacement adds while it writes: its new file, if that has a
  // name yet, and nothing else.
  bool atMostOneNewFile() const { return others.empty() && newFiles.size() <= 1; }
};
AddedNames addedNames(const std::filesystem::path& folder, const std::set<std::string>& before,
                      const std::string& targetName, unsigned long maker);

}  // namespace tolvak::test
