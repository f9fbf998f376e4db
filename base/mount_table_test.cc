#include "base/mount_table.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "tests/testsupport.h"

namespace formstore {
namespace {

const char kMountinfo[] =
    "22 1 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "30 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw,errors=remount-ro\n"
    "40 30 0:50 / /srv/store rw,relatime shared:20 - nfs4 fs:/export rw,vers=4.2,hard,proto=tcp,local_lock=none\n"
    "41 30 0:51 / /srv/old rw,relatime - nfs fs:/old rw,vers=3,nolock,proto=tcp\n"
    "42 30 0:52 / /srv/local\\040locks rw - nfs4 fs:/x rw,vers=4.1,local_lock=posix\n"
    "43 30 0:53 / /srv/win rw - cifs //host/share rw,vers=3.1.1,nobrl\n"
    "44 30 0:54 / /srv/gluster rw,relatime - fuse.glusterfs host:vol rw,user_id=0,group_id=0\n"
    "45 30 0:50 / /mnt/again rw,relatime - nfs4 fs:/export rw,vers=4.2,hard,nolock\n"
    "46 30 0:55 / /short rw -\n";

TEST(MountTable, FindsTheMountOfADeviceAndJudgesItsLocks) {
  struct Case {
    unsigned major, minor;
    const char* point;  // nullptr: no such mount
    const char* type;
    bool unsafe;
  };
  const Case cases[] = {
      {254, 1, "/", "ext4", false},
      {0, 51, "/srv/old", "nfs", true},                // nolock
      {0, 52, "/srv/local locks", "nfs4", true},       // local_lock=posix; an escaped blank in the path
      {0, 53, "/srv/win", "cifs", true},               // nobrl
      {0, 54, "/srv/gluster", "fuse.glusterfs", false},
      {0, 50, "/mnt/again", "nfs4", true},             // the later mount of the same device
      {0, 55, nullptr, nullptr, false},                // a line cut short
      {9, 9, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + ":" + std::to_string(c.minor));
    std::optional<Mount> m = find_mount(kMountinfo, c.major, c.minor);
    if (!c.point) {
      EXPECT_FALSE(m.has_value());
      continue;
    }
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->point, c.point);
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(unsafe_to_share(*m).has_value(), c.unsafe);
  }
  // local_lock=none is the safe setting, not a prefix match for "local_lock".
  std::string one = "40 30 0:50 / /srv/store rw - nfs4 fs:/export rw,vers=4.2,local_lock=none\n";
  EXPECT_FALSE(unsafe_to_share(*find_mount(one, 0, 50)).has_value());
}

// The real mount table is read, and a local disk is no reason to refuse.
TEST(MountTable, TheTemporaryDirectoryIsSafe) {
  test::TempDir dir;
  dir.write("f", "x");
  Fd fd = open_file(dir.file("f"), O_RDONLY);
  EXPECT_FALSE(unsafe_to_share(fd.get()).has_value());
}

}  // namespace
}  // namespace formstore
