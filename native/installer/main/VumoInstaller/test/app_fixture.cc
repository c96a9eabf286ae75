// Copies of this program, placed inside an application bundle, play the installed copy's running
// processes: it waits until a signal ends it. Started as `<program> --exec-as <name>`, it runs
// itself again with <name> as its only argument, as any program may call itself what it likes.
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--exec-as") == 0) {
    char* args[] = {argv[2], nullptr};
    execv("/proc/self/exe", args);
    return 127;
  }
  for (;;) pause();
}
