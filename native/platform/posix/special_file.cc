/*
 * Creates a FIFO, character device or block device node with mknod, returning 0 on success or
 * errno on failure.
 */
#include "vumo/platform/special_file.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

namespace vumo::platform {

int makeSpecialFile(const char* path, SpecialFileKind kind, uint32_t mode, uint32_t major,
                    uint32_t minor) {
  // Any kind other than Fifo or CharacterDevice becomes a block device.
  mode_t type = kind == SpecialFileKind::Fifo              ? S_IFIFO
                : kind == SpecialFileKind::CharacterDevice ? S_IFCHR
                                                           : S_IFBLK;
  dev_t device = kind == SpecialFileKind::Fifo ? 0 : makedev(major, minor);
  // Only the permission, setuid, setgid and sticky bits of mode are kept; the file type comes from
  // kind.
  return ::mknod(path, type | (mode & 07777), device) == 0 ? 0 : errno;
}

}  // namespace vumo::platform
