/*
 * Runs HttpSession data tasks against a loopback server and checks what each completion gets: the
 * status and body, the request as the server received it, errors for refusal, cancellation and
 * oversized bodies, and failure when no queue thread can be started. A helper turns each
 * startDataTask into a future and records the thread the completion ran on. Destroying a session
 * while a request is in flight must still complete that request, with the cancellation code. The
 * last test runs in a bounded child, so that thread exhaustion stays inside that process.
 */
#include "vumo/platform/http_session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "../../testing/bounded_child.h"
#include "../../testing/loopback_http_server.h"

namespace vumo::platform {
namespace {

using vumo::testing::LoopbackHttpServer;

// The error and response a completion received, plus the thread that delivered them.
struct Outcome {
  std::optional<HttpError> error;
  HttpResponse response;
  std::thread::id thread;
};

// The promise is shared into the completion so it outlives this call. The future is ready only
// once the session calls back.
std::future<Outcome> start(HttpSession& session, HttpRequest request) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  session.startDataTask(std::move(request), [promise](const auto& error, const auto& response) {
    promise->set_value({error, response, std::this_thread::get_id()});
  });
  return future;
}

TEST(HttpSession, PostsBodyAndHeadersAndReportsStatusAndBody) {
  LoopbackHttpServer server([](const auto& request) {
    return LoopbackHttpServer::Reply{201, "{\"e\":0,\"echo\":" + request.body + "}"};
  });
  HttpSession session({.timeoutIntervalForRequest = 60, .timeoutIntervalForResource = 60});
  std::string body(5000, 'x');  // large enough that a client might wait for "100 Continue"
  body = "\"" + body + "\"";
  auto outcome = start(session, {.url = server.url("/list"),
                                 .method = "POST",
                                 .headers = {{"Content-Type", "application/json"}},
                                 .body = body})
                     .get();
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.response.statusCode, 201);
  EXPECT_EQ(outcome.response.body, "{\"e\":0,\"echo\":" + body + "}");
  EXPECT_NE(outcome.thread, std::this_thread::get_id());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/list");
  // The server's header map is looked up by lowercase name, whatever case the client sent.
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  EXPECT_EQ(requests[0].body, body);
  // The session must not attach a cookie header of its own.
  EXPECT_EQ(requests[0].headers.count("cookie"), 0u);
}

TEST(HttpSession, ConnectionFailureAndCancellationAreErrors) {
  HttpSession session;
  int closedPort;
  {
    LoopbackHttpServer gone([](const auto&) { return LoopbackHttpServer::Reply{}; });
    closedPort = gone.port();
  }
  auto refused =
      start(session, {.url = "http://127.0.0.1:" + std::to_string(closedPort) + "/"}).get();
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, -1004);

  LoopbackHttpServer server([](const auto&) { return LoopbackHttpServer::Reply{.hold = true}; });
  std::future<Outcome> pending;
  {
    // Leaving this scope destroys the session while the server is holding the reply. The pending
    // task must still complete, with the cancellation code.
    HttpSession shortLived;
    pending = start(shortLived, {.url = server.url("/")});
    ASSERT_TRUE(server.waitForRequests(1));
  }  // released while the request is in flight
  auto cancelled = pending.get();
  ASSERT_TRUE(cancelled.error);
  EXPECT_EQ(cancelled.error->code, -999);
}

TEST(HttpSession, BodyOverTheBoundStopsTheTransferWithItsOwnError) {
  LoopbackHttpServer server([](const auto& request) {
    if (request.path == "/endless") return LoopbackHttpServer::Reply{.body = "{", .endless = true};
    // "/within" gets exactly 16 bytes, which equals the bound and must succeed. "/over" gets 17,
    // one byte past it.
    return LoopbackHttpServer::Reply{200, std::string(request.path == "/over" ? 17 : 16, 'x')};
  });
  HttpSession session({.maxBodyBytes = 16});
  auto within = start(session, {.url = server.url("/within")}).get();
  ASSERT_FALSE(within.error);
  EXPECT_EQ(within.response.body, std::string(16, 'x'));
  for (const char* path : {"/over", "/endless"}) {
    auto over = start(session, {.url = server.url(path)}).get();
    ASSERT_TRUE(over.error) << path;
    EXPECT_EQ(over.error->code, -1103) << path;
    EXPECT_EQ(over.error->localizedDescription, "resource exceeds maximum size") << path;
  }
  // The endless reply would stream forever, so a total well under 64 MiB shows the transfer was
  // stopped at the bound rather than read through.
  EXPECT_LT(server.streamedBytes(), uint64_t{64} << 20);
}

// A session that cannot start its queue thread (no room for its stack) is still a session: each
// task fails at once with the reason, and the session ends cleanly.
TEST(HttpSession, WithoutAQueueThreadEveryTaskFails) {
  // The child runs with a bound of size_t{1} << 20 (1 MiB), given as the last argument, so that
  // thread creation fails quickly.
  int status = vumo::testing::runBounded(
      [] {
        // Stacks kept from the parent's ended threads could still serve: hold them all first.
        std::mutex mutex;
        std::condition_variable released;
        bool release = false;
        std::vector<std::thread> holders;
        // Starts threads until std::thread throws. Each one blocks on the condition variable,
        // keeping its stack occupied.
        for (;;) {
          try {
            holders.emplace_back([&] {
              std::unique_lock lock(mutex);
              released.wait(lock, [&] { return release; });
            });
          } catch (...) {
            break;
          }
        }
        std::optional<HttpError> failure;
        int calls = 0;
        {
          HttpSession session;
          // The session is destroyed at the end of this block. The completion is expected to have
          // run by then, exactly once.
          session.startDataTask({.url = "http://127.0.0.1:9/"},
                                [&](const auto& error, const auto&) {
                                  ++calls;
                                  failure = error;
                                });
        }
        {
          std::lock_guard lock(mutex);
          release = true;
        }
        released.notify_all();
        for (auto& holder : holders) holder.join();
        // The task must fail exactly once, with code -1 and the system's reason, rather than hang
        // or run the completion twice.
        return calls == 1 && failure && failure->code == -1 &&
               failure->localizedDescription == "Resource temporarily unavailable";
      },
      size_t{1} << 20);
  EXPECT_EQ(status, 0) << vumo::testing::describeExit(status);
}

// Relative paths, free text and the empty string are all rejected; only scheme-qualified URLs
// pass.
TEST(HttpSession, ValidatesAbsoluteUrls) {
  EXPECT_TRUE(isValidAbsoluteUrl("https://collector.example/list"));
  EXPECT_TRUE(isValidAbsoluteUrl("http://127.0.0.1:8080/list"));
  EXPECT_FALSE(isValidAbsoluteUrl("/list"));
  EXPECT_FALSE(isValidAbsoluteUrl("not a url"));
  EXPECT_FALSE(isValidAbsoluteUrl(""));
}

}  // namespace
}  // namespace vumo::platform
