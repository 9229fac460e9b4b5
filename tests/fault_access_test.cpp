// Who may use a motion file after "-w" replaced it, through the real
// executable: a writer who cannot keep the old file's owner or group must
// not hand the file's group access to its own group, nor its set-id bits to
// a new owner or group.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fault_support.h"

namespace tolvak::test {
namespace {

constexpr uid_t kWriter = 1000;     // runs the tool; its own group is 1000 too
constexpr uid_t kOldOwner = 1001;   // owns the old file
constexpr gid_t kOldGroup = 3000;   // the old file's group
constexpr uid_t kNewGroupMember = 1002;  // in the writer's group, nothing else
constexpr uid_t kStranger = 1003;        // in no group that matters

// Whether `user` (with `groups` besides its own) may read ("-r") or write
// ("-w") `file`, as the kernel decides, ACL included.
bool userMay(uid_t user, std::vector<gid_t> groups, const std::string& what,
             const fs::path& file) {
  RunOptions options;
  options.program = "/usr/bin/test";
  options.user = user;
  options.groups = std::move(groups);
  const ToolResult r = runTool({what, file.string()}, file.parent_path(), options);
  EXPECT_NE(r.output, kNotStarted) << "test could not be run as user " << user;
  return r.exitStatus == 0;
}

struct Case {
  std::string what;
  uid_t oldOwner;
  gid_t oldGroup;
  mode_t oldMode;
  std::string acl;            // setfacl's -m argument, or nothing
  bool asRoot;                // else the writer, with `writerGroups`
  std::vector<gid_t> writerGroups;
  uid_t newOwner;
  gid_t newGroup;
  mode_t newMode;             // as stat shows it (with an ACL, its mask as the group bits)
};

// Each case replaces an old motion file in a folder everyone may write to
// (not sticky) and checks the new file's owner, group and mode. Where the
// group changed, a member of the new group may do no more with the file
// than a stranger: whatever the old group bits and ACL gave the old group
// must not pass to the writer's.
TEST(NewOwnerOrGroup, AccessIsNeverWider) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make files of other users";
  if (::access("/usr/bin/test", X_OK) != 0) GTEST_SKIP() << "/usr/bin/test is missing";
  const Replacement data = replacement(2, 5, 48);
  const std::string acl = "u:" + std::to_string(kWriter) + ":rw";
  const Case cases[] = {
      {"another user's file shared with the writer through an ACL", kOldOwner, kOldGroup, 0660,
       acl, false, {}, kWriter, kWriter, 0600},
      {"the writer's own set-group-id file, writer outside its group", kWriter, kOldGroup, 02775,
       "", false, {}, kWriter, kWriter, 0755},
      {"another user's set-id file", kOldOwner, kOldGroup, 06777, "", false, {}, kWriter, kWriter,
       0777},
      {"a member of the group keeps it, not the set-id bits", kOldOwner, kOldGroup, 06775, "",
       false, {kOldGroup}, kWriter, kOldGroup, 0775},
      {"the writer's own file in its group keeps everything", kWriter, kOldGroup, 02775, "", false,
       {kOldGroup}, kWriter, kOldGroup, 02775},
      {"root keeps owner, group and set-id bits", kOldOwner, kOldGroup, 06777, "", true, {},
       kOldOwner, kOldGroup, 06777},
  };
  const OrdinaryUser noGroups(kWriter);
  const OrdinaryUser inOldGroup(kWriter, {kOldGroup});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    const fs::path motion = dir.path() / "m.jqm";
    writeFile(motion, data.old);
    ASSERT_EQ(::chown(motion.c_str(), c.oldOwner, c.oldGroup), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(motion.c_str(), c.oldMode), 0) << std::strerror(errno);
    if (!c.acl.empty()) {
      const std::string setAcl = "setfacl -m " + c.acl + " '" + motion.string() + "' 2>/dev/null";
      if (std::system(setAcl.c_str()) != 0) {
        GTEST_SKIP() << "setfacl (package acl) is missing, or this file system takes no ACLs";
      }
    }
    writeFile(dir.path() / "m.jqm.tmpw", data.dump);
    if (!c.asRoot) {
      ASSERT_EQ(::chown((dir.path() / "m.jqm.tmpw").c_str(), kWriter, kWriter), 0);
    }

    const RunOptions options =
        c.asRoot ? RunOptions{}
                 : (c.writerGroups.empty() ? noGroups : inOldGroup).options();
    const ToolResult r = runTool({"-w", "m.jqm"}, dir.path(), options);
    ASSERT_NE(r.output, kNotStarted) << "the tool could not be run as another user";
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(described(readFile(motion)), described(data.next));
    struct stat st {};
    ASSERT_EQ(::stat(motion.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.newOwner);
    EXPECT_EQ(st.st_gid, c.newGroup);
    EXPECT_EQ(st.st_mode & 07777, c.newMode)
        << std::oct << "mode 0" << (st.st_mode & 07777) << ", expected 0" << c.newMode;
    if (st.st_gid != c.oldGroup) {
      for (const std::string what : {"-r", "-w"}) {
        if (userMay(kNewGroupMember, {st.st_gid}, what, motion)) {
          EXPECT_TRUE(userMay(kStranger, {}, what, motion))
              << "the new group may " << what << " where others may not";
        }
      }
    }
  }
}

// Root too may fail to keep the owner (a network file system that maps root
// to nobody, say; here the chown is made to fail). The new file is then
// root's, and what ran with the old owner's rights must not run with
// root's: neither the set-id bits nor the file capabilities pass on.
TEST(NewOwnerOrGroup, RootThatCannotKeepTheOwnerPassesOnNoPrivileges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace (package strace) is missing";
  const Replacement data = replacement(2, 5, 50);
  TempDir dir;
  const fs::path motion = dir.path() / "m.jqm";
  writeFile(motion, data.old);
  ASSERT_EQ(::chown(motion.c_str(), kOldOwner, kOldGroup), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(motion.c_str(), 06755), 0) << std::strerror(errno);
  const std::string setCapability = "setcap cap_net_raw+ep '" + motion.string() + "' 2>/dev/null";
  if (std::system(setCapability.c_str()) != 0) {
    GTEST_SKIP() << "setcap (package libcap2-bin) is missing, or this file system takes none";
  }
  ASSERT_GE(::getxattr(motion.c_str(), "security.capability", nullptr, 0), 0);
  writeFile(dir.path() / "m.jqm.tmpw", data.dump);

  const ToolResult r = runWithFailingCall({"-w", "m.jqm"}, dir.path(), "fchown", "EPERM");
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(described(readFile(motion)), described(data.next));
  struct stat st {};
  ASSERT_EQ(::stat(motion.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << std::oct << "mode 0" << (st.st_mode & 07777);
  EXPECT_LT(::getxattr(motion.c_str(), "security.capability", nullptr, 0), 0)
      << "the capability passed to a file of root's";
}

}  // namespace
}  // namespace tolvak::test
