/*
 * Implements TempDir and the whole-file helpers. The constructor makes a uniquely named directory
 * under the system's temporary directory, and the destructor removes it again through removeTree.
 * File reads and writes pass their paths through anyLength first. readFile is contentOf that
 * throws instead of returning nothing, and every failure becomes a std::runtime_error from fail.
 */
#include "temp_dir.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tolvak::test {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test support: " + what); }

}  // namespace

TempDir::TempDir() {
  const fs::path base = fs::temp_directory_path();
  std::random_device seed;
  std::mt19937_64 random(seed());
  // Up to 100 random names are tried, since a taken name is skipped. Only after all of them are
  // taken does construction throw.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << "tolvak-test-" << std::hex << random();
    fs::path candidate = base / name.str();
    // create_directory is false when the name is already taken.
    if (fs::create_directory(candidate)) {
      path_ = std::move(candidate);
      return;
    }
  }
  fail("no fresh temporary directory under " + base.string());
}

// removeTree reports nothing, so a leftover that cannot be removed never makes the destructor
// throw.
TempDir::~TempDir() { removeTree(path_); }

std::map<std::string, std::string> TempDir::snapshot() const {
  std::map<std::string, std::string> files;
  // The throwing directory_iterator is used here, so a directory that cannot be listed raises
  // std::filesystem::filesystem_error rather than giving an empty map.
  for (const auto& entry : fs::directory_iterator(path_)) {
    const std::string name = entry.path().filename().string();
    files[name] = entry.is_directory() ? "<dir>" : readFile(entry.path());
  }
  return files;
}

void writeFile(const fs::path& file, std::string_view bytes) {
  std::ofstream out(anyLength(file), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) fail("cannot write " + file.string());
}

std::optional<std::string> contentOf(const fs::path& file) {
  // Opening at the end makes tellg the size: a 10-byte file gives a 10-byte string, then a seek
  // back to 0. A file that cannot be opened gives nullopt, but a failed read after opening throws.
  std::ifstream in(anyLength(file), std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in) fail("cannot read " + file.string());
  return bytes;
}

std::string readFile(const fs::path& file) {
  std::optional<std::string> bytes = contentOf(file);
  if (!bytes) fail("cannot read " + file.string());
  return std::move(*bytes);
}

void makeReadOnly(const fs::path& file) {
  std::error_code error;
  // Only the three write bits are removed, and the read and execute bits stay as they were.
  fs::permissions(anyLength(file), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove, error);
  if (error) fail("cannot make " + file.string() + " read-only: " + error.message());
}

}  // namespace tolvak::test
