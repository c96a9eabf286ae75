// Special files in the file system: FIFOs and character or block device nodes.
#pragma once

#include <cstdint>

namespace vumo::platform {

enum class SpecialFileKind { Fifo, CharacterDevice, BlockDevice };

// Creates the special file at `path` with the permission bits `mode` (before the umask); the
// device numbers are used for device nodes only. 0 or an errno value.
int makeSpecialFile(const char* path, SpecialFileKind kind, uint32_t mode, uint32_t major,
                    uint32_t minor);

}  // namespace vumo::platform
