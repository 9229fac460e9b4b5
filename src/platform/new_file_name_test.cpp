#include "platform/new_file_name.h"

#include <gtest/gtest.h>

namespace tolvak::platform {
namespace {

NativeString native(std::string_view ascii) { return withSuffix(NativeView(), ascii); }

TEST(NewFileName, NamesTheTargetAndTheProcess) {
  const NativeString name = newFileName(native("scene.mot"), 4242, 7);
  EXPECT_EQ(name.substr(0, 22), native(".scene.mot.tolvak-4242"));
  EXPECT_EQ(name.size(), 22u + 1 + 16 + 4);
  EXPECT_EQ(name.substr(name.size() - 4), native(".new"));
  unsigned long process = 0;
  EXPECT_TRUE(isNewFileNameFor(name, native("scene.mot"), process));
  EXPECT_EQ(process, 4242u);
  // Nearby seeds give unrelated names.
  EXPECT_NE(newFileName(native("scene.mot"), 4242, 8).substr(23, 16), name.substr(23, 16));
}

TEST(NewFileName, RecognisesOnlyNamesMadeForTheSameTarget) {
  const NativeString made = newFileName(native("a.mot"), 17, 1);
  struct Case {
    const char* name;
    const char* target;
  };
  const Case others[] = {
      {"", "a.mot"},
      {"a.mot", "a.mot"},
      {".a.mot.tmp", "a.mot"},
      {".a.mot.tolvak-17-0123456789abcdef.tmp", "a.mot"},
      {".a.mot.tolvak--0123456789abcdef.new", "a.mot"},
      {".a.mot.tolvak-17-0123456789ABCDEF.new", "a.mot"},
      {".a.mot.tolvak-17-0123456789abcde.new", "a.mot"},
      {".a.mot.tolvak-17_0123456789abcdef.new", "a.mot"},
      {".a.mot.tolvak-99999999999999999999999-0123456789abcdef.new", "a.mot"},
      {".b.mot.tolvak-17-0123456789abcdef.new", "a.mot"},
      {".xa.mot.tolvak-17-0123456789abcdef.new", "a.mot"},
  };
  unsigned long process = 0;
  EXPECT_FALSE(isNewFileNameFor(made, native("b.mot"), process));
  EXPECT_FALSE(isNewFileNameFor(made, native("a.mo"), process));
  for (const Case& c : others) {
    EXPECT_FALSE(isNewFileNameFor(native(c.name), native(c.target), process)) << c.name;
  }
  EXPECT_TRUE(isNewFileNameFor(native(".a.mot.tolvak-0-0123456789abcdef.new"), native("a.mot"),
                               process));
  EXPECT_EQ(process, 0u);
}

TEST(NewFileName, LongTargetNamesAreCutToFitOneName) {
  for (std::size_t length : {1u, 204u, 205u, 206u, 255u}) {
    const NativeString target = native(std::string(length, 'x'));
    const NativeString name = newFileName(target, 4294967295u, 3);
    EXPECT_LE(name.size(), kMaxNameUnits) << length;
    unsigned long process = 0;
    EXPECT_TRUE(isNewFileNameFor(name, target, process)) << length;
    EXPECT_EQ(process, 4294967295u);
  }
  // Two long names that differ only beyond the cut share their new names'
  // stem: a leftover of one is recognised by the other, which is safe, as
  // only leftovers of ended processes are removed.
  unsigned long process = 0;
  EXPECT_TRUE(isNewFileNameFor(newFileName(native(std::string(240, 'x') + "1"), 5, 1),
                               native(std::string(240, 'x') + "2"), process));
}

}  // namespace
}  // namespace tolvak::platform
