// Atomic file replacement through the file manager: failures as Cocoa write errors.
#include "vumo/platform/file_io.h"
#include "vumo/platform/file_manager.h"

namespace vumo::platform {

ErrorRef writeFileAtomically(const std::string& path, const std::string& bytes) {
  if (int error = replaceFileAtomically(path, bytes)) {
    return cocoaFileError(FileOperation::kWrite, error, path);
  }
  return nullptr;
}

}  // namespace vumo::platform
