// Copies of this program, placed inside an application bundle, play the installed copy's running
// processes: it waits until a signal ends it. Started as `<program> --exec-as <name> [args]`, it
// runs itself again with <name> as its first argument, as any program may call itself what it
// likes. With `--not-dumpable` last, it hides its executable from its own user, as agents that
// hold secrets do.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--exec-as") == 0) {
    std::vector<char*> args(argv + 2, argv + argc);
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    return 127;
  }
  if (argc >= 2 && std::strcmp(argv[argc - 1], "--not-dumpable") == 0 &&
      prctl(PR_SET_DUMPABLE, 0) != 0) {
    return 126;
  }
  for (;;) pause();
}
