// Stands in for a running process of the installed application in tests: waits to be signalled,
// optionally ignores SIGTERM, and optionally answers one kind of HTTP request on a loopback port.
// `--not-dumpable` hides its executable from its own user; `--exec-as <name> [args]` runs it again
// with <name> as its first argument. Prints "ready <port>" once set up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--exec-as") {
    std::vector<char*> args(argv + 2, argv + argc);
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    return 127;
  }
  bool ignoreTerm = false;
  std::string body;
  std::string bindAddress;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--ignore-term") ignoreTerm = true;
    if (arg == "--not-dumpable" && prctl(PR_SET_DUMPABLE, 0) != 0) return 126;
    if (arg == "--serve" && i + 2 < argc) {
      bindAddress = argv[++i];
      body = argv[++i];
    }
  }
  if (ignoreTerm) signal(SIGTERM, SIG_IGN);
  int listener = -1;
  int port = 0;
  if (!bindAddress.empty()) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(bindAddress.c_str());
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0) {
      perror("listen");
      return 2;
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  printf("ready %d\n", port);
  fflush(stdout);
  if (listener < 0) {
    for (;;) pause();
  }
  for (;;) {
    int client = accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    char buffer[4096];
    (void)!read(client, buffer, sizeof buffer);
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!write(client, response.data(), response.size());
    close(client);
  }
}
