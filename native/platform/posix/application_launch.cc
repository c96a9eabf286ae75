// Starting an application bundle's executable as an independent process: a double fork, so
// that the new process is nobody's child here and leaves no zombie behind, and a close-on-exec
// pipe through which a failed exec reports its errno.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "vumo/platform/application.h"
#include "vumo/platform/bundle_info.h"

extern char** environ;

namespace vumo::platform {

std::optional<std::string> launchApplicationBundle(const std::string& path) {
  std::string name = std::filesystem::path(path).stem().string();
  if (std::optional<InfoDictionary> info = readBundleInfoDictionary(path)) {
    auto it = info->find("CFBundleExecutable");
    if (it != info->end() && it->second.asString() && !it->second.asString()->empty()) {
      name = *it->second.asString();
    }
  } else {
    return "The application \"" + path + "\" could not be found.";
  }
  const std::string executable = path + "/Contents/MacOS/" + name;
  if (name.find('/') != std::string::npos || ::access(executable.c_str(), X_OK) != 0) {
    return "The application \"" + path + "\" has no executable " + name + ".";
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::string(std::strerror(errno));
  char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
  // Only async-signal-safe calls between fork and exec.
  pid_t middle = ::fork();
  if (middle < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::string(std::strerror(error));
  }
  if (middle == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t child = ::fork();
    if (child == 0) {
      ::execve(executable.c_str(), argv, environ);
      int error = errno;
      ssize_t ignored = ::write(report[1], &error, sizeof error);
      (void)ignored;
      ::_exit(127);
    }
    if (child < 0) {
      int error = errno;
      ssize_t ignored = ::write(report[1], &error, sizeof error);
      (void)ignored;
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof error)) {
    return "The application \"" + path + "\" could not be launched: " + std::strerror(error);
  }
  return std::nullopt;
}

}  // namespace vumo::platform
