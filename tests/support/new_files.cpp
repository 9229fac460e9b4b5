/*
 * Turns test strings into the platform's native path strings so that tests compute and recognize
 * new-file names with the product's own naming code. addedNames sorts the folder's names absent
 * from before into new versions of targetName made by maker, and others.
 */
#include "new_files.h"

#include "platform/new_file_name.h"
#include "temp_dir.h"

namespace tolvak::test {
namespace {

namespace fs = std::filesystem;

NativeString nativeName(const std::string& name) { return fs::path(name).native(); }

}  // namespace

std::string newFileNameFor(const std::string& targetName, unsigned long processId, std::uint64_t seed) {
  return fs::path(platform::newFileName(nativeName(targetName), processId, seed)).string();
}

AddedNames addedNames(const fs::path& folder, const std::set<std::string>& before,
                      const std::string& targetName, unsigned long maker) {
  AddedNames added;
  for (const std::string& name : namesIn(folder)) {
    if (before.count(name) != 0) continue;
    // Only a name the platform accepts and whose reported process equals maker counts as new.
    unsigned long madeBy = 0;
    const bool newFile = platform::isNewFileNameFor(nativeName(name), nativeName(targetName), madeBy) &&
                         madeBy == maker;
    (newFile ? added.newFiles : added.others).push_back(name);
  }
  return added;
}

}  // namespace tolvak::test
