// A small HTTP/1.1 server on an ephemeral loopback port for tests: it records every request and
// answers each with what the test's handler returns. A held reply waits until the test releases
// it (or the server stops), to stand for a request still in flight. An endless reply streams its
// body without end, to stand for a server whose answer never stops growing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vumo::testing {

class LoopbackHttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string body;
    bool hold = false;  // answer only after releaseHeld()
    // The body, then filler chunks until the client hangs up (or, as a guard against a client
    // that never does, until the server's endless replies have sent kEndlessGuardBytes in all):
    // a chunked answer without its last chunk.
    bool endless = false;
  };
  static constexpr uint64_t kEndlessGuardBytes = uint64_t{256} << 20;
  using Handler = std::function<Reply(const Request&)>;

  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~LoopbackHttpServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      released_ = true;
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listener_);
  }

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // Waits (bounded, as a guard against a hung test) until `count` requests have arrived.
  bool waitForRequests(size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  }

  // Body bytes of the chunks that endless replies have sent whole so far.
  uint64_t streamedBytes() const { return streamed_; }

  void releaseHeld() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool readMore(int fd, std::string& buffer) {
    char chunk[4096];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  void serve(int fd) {
    std::string buffer;
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(fd, buffer)) return (void)::close(fd);
    }
    Request request;
    std::string head = buffer.substr(0, end);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    request.method = first.substr(0, first.find(' '));
    request.path = first.substr(first.find(' ') + 1);
    request.path = request.path.substr(0, request.path.find(' '));
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers[name] = value;
      }
      pos = next + 2;
    }
    size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
      length = std::stoul(it->second);
    }
    request.body = buffer.substr(end + 4);
    while (request.body.size() < length) {
      if (!readMore(fd, request.body)) break;
    }
    Reply reply = handler_(request);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      requests_.push_back(request);
      changed_.notify_all();
      if (reply.hold) changed_.wait(lock, [&] { return released_; });
    }
    if (reply.endless) return stream(fd, reply);
    std::string response = "HTTP/1.1 " + std::to_string(reply.status) +
                           " Status\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                           reply.body;
    ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
    ::close(fd);
  }

  // Sends all of `bytes` unless the client hangs up or the server stops; never blocks for long,
  // so that a client that stops reading cannot hold the server's end.
  bool sendAll(int fd, const std::string& bytes) {
    for (size_t off = 0; off < bytes.size();) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return false;
      }
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) < 0) return false;
      if (!(p.revents & POLLOUT)) {
        if (p.revents & (POLLERR | POLLHUP)) return false;
        continue;
      }
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  static std::string chunk(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  }

  void stream(int fd, const Reply& reply) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                       " Status\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                       "chunked\r\nConnection: close\r\n\r\n";
    bool open = sendAll(fd, head);
    if (open && !reply.body.empty()) {
      open = sendAll(fd, chunk(reply.body));
      if (open) streamed_ += reply.body.size();
    }
    const std::string filler(64 << 10, ' ');
    const std::string fillerChunk = chunk(filler);
    while (open && streamed_ < kEndlessGuardBytes) {
      open = sendAll(fd, fillerChunk);
      if (open) streamed_ += filler.size();
    }
    ::close(fd);
  }

  Handler handler_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Request> requests_;
  bool stopping_ = false;
  bool released_ = false;
  std::atomic<uint64_t> streamed_{0};
};

}  // namespace vumo::testing
