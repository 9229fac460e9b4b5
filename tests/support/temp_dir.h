// Temporary folders and whole files for tests, on every platform and at
// any path length.
//
//   tolvak::test::TempDir dir;              // fresh, empty, removed after
//   writeFile(dir.path() / "m.bin", bytes);
//   EXPECT_EQ(readFile(dir.path() / "m.bin.tmp"), expectedDump);
//   EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"m.bin", "m.bin.tmp"}));
//
// Paths beyond Windows' classic 260 characters work as any other: these
// helpers pass them to the system in the extended form (anyLength).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tolvak::test {

// A new, empty directory under the system's temporary directory, removed
// with everything in it when the object goes away (read-only files and
// paths of any length included).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Name -> content of every regular file directly inside the directory
  // (sub-directories are listed with the content "<dir>"), for checking
  // that a run changed nothing, or exactly what it should.
  std::map<std::string, std::string> snapshot() const;

 private:
  std::filesystem::path path_;
};

// Whole-file helpers, binary: the bytes on disk, nothing translated, in
// one read or write however large the file. writeFile and readFile throw
// std::runtime_error when the file cannot be written or read; contentOf
// gives nothing for a file that cannot be opened (a missing one above all).
void writeFile(const std::filesystem::path& file, std::string_view bytes);
std::string readFile(const std::filesystem::path& file);
std::optional<std::string> contentOf(const std::filesystem::path& file);

// The names directly in `folder` (UTF-8 on Windows); none when it cannot be
// listed.
std::set<std::string> namesIn(const std::filesystem::path& folder);

// Takes away every write permission: the write bits on POSIX, which bind
// an owner too, and the read-only attribute on Windows, which binds an
// administrator too. Throws std::runtime_error when it cannot.
void makeReadOnly(const std::filesystem::path& file);

// `path` in a form that std::filesystem and the C runtime take whatever its
// length: on Windows absolute, with the "\\?\" prefix; elsewhere unchanged.
std::filesystem::path anyLength(const std::filesystem::path& path);

// Removes `path` and everything below it, read-only files included; what
// cannot be removed stays without a word.
void removeTree(const std::filesystem::path& path);

}  // namespace tolvak::test
