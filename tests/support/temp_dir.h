// Temporary folders and whole files for tests.
//
//   tolvak::test::TempDir dir;              // fresh, empty, removed after
//   writeFile(dir.path() / "m.bin", bytes);
//   EXPECT_EQ(readFile(dir.path() / "m.bin.tmp"), expectedDump);
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace tolvak::test {

// A new, empty directory under the system's temporary directory, removed
// with everything in it when the object goes away.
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

// Whole-file helpers, binary: the bytes on disk, nothing translated. They
// throw std::runtime_error when the file cannot be written or read.
void writeFile(const std::filesystem::path& file, const std::string& bytes);
std::string readFile(const std::filesystem::path& file);

}  // namespace tolvak::test
