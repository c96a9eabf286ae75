// One failed system call, injected into a program the test starts: the program runs under
// strace, which makes the chosen call fail with the chosen error where it touches the chosen path
// (a path argument or a descriptor opened on it), instead of making the call. The call's other
// uses run as they are.
#pragma once

#include <string>
#include <vector>

namespace vumo::testing {

struct InjectedFailure {
  std::string call;    // the system call, as strace names it: "getdents64", "fchmod", ...
  std::string error;   // the errno name: "EIO", "EPERM", ...
  std::string path;    // where it fails (calls on other paths run as they are); empty: anywhere
  int occurrence = 0;  // only the n-th such call fails (from 1); 0: every one

  // The words that start a program this way: put before the program's own argv.
  std::vector<std::string> prefix() const {
    std::string inject = "inject=" + call + ":error=" + error;
    if (occurrence > 0) inject += ":when=" + std::to_string(occurrence);
    std::vector<std::string> words = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null"};
    if (!path.empty()) words.insert(words.end(), {"-P", path});
    words.insert(words.end(), {"-e", "trace=" + call, "-e", inject, "--"});
    return words;
  }
};

}  // namespace vumo::testing
