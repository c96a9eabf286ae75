// Atomic file replacement: a temporary sibling written in full, then renamed over the file.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vumo/platform/file_manager.h"

namespace vumo::platform {

ErrorRef writeFileAtomically(const std::string& path, const std::string& bytes) {
  std::string temporary = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return cocoaFileError(FileOperation::kWrite, errno, path);
  int error = 0;
  for (size_t written = 0; written < bytes.size() && error == 0;) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      error = errno;
    else
      written += static_cast<size_t>(n);
  }
  if (error == 0) {
    // Readable as an ordinary new file would be: 0666 less the umask.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    if (::fsync(fd) != 0) error = errno;
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return cocoaFileError(FileOperation::kWrite, error, path);
  }
  return nullptr;
}

}  // namespace vumo::platform
