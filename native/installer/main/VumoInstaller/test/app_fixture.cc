// Copies of this program, placed inside an application bundle, play the installed copy's running
// processes: it waits until a signal ends it.
#include <unistd.h>

int main() {
  for (;;) pause();
}
