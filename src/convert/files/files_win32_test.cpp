// The file layer where only Windows shows it. The cases common to every
// platform are in files_test.cpp.
#include "convert/files/files.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "temp_dir.h"

namespace tolvak::test {
namespace {

namespace fs = std::filesystem;

// A replaced file keeps its attributes: a hidden motion file stays hidden.
TEST(ReplacementFile, KeepsTheHiddenAttribute) {
  TempDir dir;
  const fs::path hidden = dir.path() / "hidden.bin";
  writeFile(hidden, "old");
  ASSERT_TRUE(SetFileAttributesW(hidden.c_str(), FILE_ATTRIBUTE_HIDDEN));
  ReplacementFile file;
  ASSERT_TRUE(file.open(hidden.native(), ReplacementFile::Kind::kMotionFile, platform::FileId{}));
  ASSERT_TRUE(file.write("new", 3));
  ASSERT_TRUE(file.commit());
  EXPECT_EQ(contentOf(hidden), "new");
  EXPECT_NE(GetFileAttributesW(hidden.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
}

}  // namespace
}  // namespace tolvak::test
