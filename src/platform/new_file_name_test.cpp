/*
 * Checks that new names carry the target and the process id, that only names made for the same
 * target are recognised, and that both new and kept names stay within one name's 255 units when
 * the target is long.
 */
#include "platform/new_file_name.h"

#include <gtest/gtest.h>

namespace tolvak::platform {
namespace {

NativeString native(std::string_view ascii) { return withSuffix(NativeView(), ascii); }

TEST(NewFileName, NamesTheTargetAndTheProcess) {
  const NativeString name = newFileName(native("scene.mot"), 4242, 7);
  EXPECT_EQ(name.substr(0, 22), native(".scene.mot.tolvak-4242"));
  // Dash, 16 hex digits and ".new" after the 22 units above: 43 in all.
  EXPECT_EQ(name.size(), 22u + 1 + 16 + 4);
  EXPECT_EQ(name.substr(name.size() - 4), native(".new"));
  unsigned long process = 0;
  EXPECT_TRUE(isNewFileNameFor(name, native("scene.mot"), process));
  EXPECT_EQ(process, 4242u);
  // Nearby seeds give unrelated names; the target's part stays.
  const NativeString next = newFileName(native("scene.mot"), 4242, 8);
  // Units 23 to 30 are the target's hash and units 31 to 38 come from the seed; unit 22 is the
  // dash.
  EXPECT_EQ(next.substr(23, 8), name.substr(23, 8));
  EXPECT_NE(next.substr(31, 8), name.substr(31, 8));
}

TEST(NewFileName, RecognisesOnlyNamesMadeForTheSameTarget) {
  const NativeString made = newFileName(native("a.mot"), 17, 1);
  struct Case {
    const char* name;
    const char* target;
  };
  // Each is rejected: too short, no marker, wrong ending, no digits, uppercase or 15 hex digits,
  // no dash, over 20 digits, or another stem.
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
  // Stem "a.mo" is followed by "t.tolvak", not ".tolvak-".
  EXPECT_FALSE(isNewFileNameFor(made, native("a.mo"), process));
  for (const Case& c : others) {
    EXPECT_FALSE(isNewFileNameFor(native(c.name), native(c.target), process)) << c.name;
  }
  // The same name with the random part changed is still one.
  NativeString other = made;
  // The unit before ".new" is the last random digit, so the hash part is untouched.
  other[other.size() - 5] = other[other.size() - 5] == NativeChar('0') ? NativeChar('1') : NativeChar('0');
  EXPECT_TRUE(isNewFileNameFor(other, native("a.mot"), process));
  EXPECT_EQ(process, 17u);
}

TEST(NewFileName, LongTargetNamesAreCutToFitOneName) {
  // Room for the stem is 255 - 50 = 205: 204 and 205 fit whole, while 206 and 255 are cut to 205.
  for (std::size_t length : {1u, 204u, 205u, 206u, 255u}) {
    const NativeString target = native(std::string(length, 'x'));
    const NativeString name = newFileName(target, 4294967295u, 3);
    EXPECT_LE(name.size(), kMaxNameUnits) << length;
    unsigned long process = 0;
    EXPECT_TRUE(isNewFileNameFor(name, target, process)) << length;
    EXPECT_EQ(process, 4294967295u);
  }
  // Two long names that differ only beyond the cut share their new names'
  // stem, but the hash of the whole name tells their leftovers apart.
  unsigned long process = 0;
  // Both 241-unit names are cut to the same 205 x's.
  EXPECT_FALSE(isNewFileNameFor(newFileName(native(std::string(240, 'x') + "1"), 5, 1),
                                native(std::string(240, 'x') + "2"), process));
}

TEST(NewFileName, KeptNamesAreVisibleAndFitOneName) {
  // A kept name fixes 1 + 16 + 5 = 22 units, leaving 233 for the target, so 234 is the first
  // length that is cut.
  for (std::size_t length : {1u, 233u, 234u, 255u}) {
    const NativeString target = native(std::string(length, 'k'));
    NativeChar made[kMaxNameUnits + 1];
    const NativeString name(made, keptFileName(target, 9, made));
    EXPECT_LE(name.size(), kMaxNameUnits) << length;
    EXPECT_EQ(NativeView(made).size(), name.size()) << "NUL-ended";
    EXPECT_EQ(name.substr(0, std::min<std::size_t>(length, 20)), target.substr(0, 20));
    EXPECT_EQ(name.substr(name.size() - 5), native(".kept"));
    // This overwrites `made`, but `name` already holds its own copy.
    EXPECT_NE(NativeString(made, keptFileName(target, 10, made)), name);
  }
}

}  // namespace
}  // namespace tolvak::platform
