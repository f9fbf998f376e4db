#ifndef FORMSTORE_BASE_MOUNT_TABLE_H_
#define FORMSTORE_BASE_MOUNT_TABLE_H_

// The mounts of this process (/proc/self/mountinfo), and the mounts of a
// network file system on which a store cannot be shared safely because the
// locks stay on each machine.
//
// /proc/self/mountinfo holds one line per mount:
//
//   36 35 98:0 /root /mnt rw,noatime master:1 - nfs4 server:/export rw,vers=4.2,...
//
// mount id, parent id, major:minor of the device, root within the file
// system, mount point, mount options, optional fields up to a lone "-", then
// the file-system type, the source and the file system's own options.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace formstore {

struct Mount {
  unsigned major = 0, minor = 0;  // the device of the mount's files
  std::string point;              // where it is mounted
  std::string type;               // "nfs4", "fuse.glusterfs", ...
  std::string options;            // mount options, then the file system's own
};

// The mount whose device is major:minor in `mountinfo` (the last such line:
// a later mount of the same file system shadows an earlier one).
std::optional<Mount> find_mount(std::string_view mountinfo, unsigned major, unsigned minor);

// Why saves on `mount` cannot be made exact, in a few words, or nothing:
// NFS mounted with nolock or local_lock=posix|all, SMB with nobrl (the
// record locks then stay on each client, and two machines can hold the lock
// on INFO at once).
std::optional<std::string> unsafe_to_share(const Mount& mount);

// unsafe_to_share() for the mount that holds the open file `fd`; nothing
// when the mount table cannot be read.
std::optional<std::string> unsafe_to_share(int fd);

}  // namespace formstore

#endif
