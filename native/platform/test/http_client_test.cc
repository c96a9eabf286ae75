/*
 * Drives startHttpGet against a loopback server and checks what the completion reports: the
 * status, the body cut off just past maxBodyBytes with bodyTooLarge set, and URL-domain errors for
 * a refused connection or a cancelled task. Each request is turned into a future by a small
 * helper, and the test blocks on it. The helper also records which thread ran the completion, so
 * the tests can check that the completion does not run on the caller.
 */
#include "vumo/platform/http_client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../../testing/loopback_http_server.h"

namespace vumo::platform {
namespace {

using vumo::testing::LoopbackHttpServer;

// What one completion delivered, together with the id of the thread that ran it.
struct Outcome {
  HttpResult result;
  std::thread::id thread;
};

// Returns the task, so it can be cancelled, and a future that the completion fills once; a second
// call of the completion would make set_value throw.
std::pair<std::shared_ptr<HttpTask>, std::future<Outcome>> get(HttpGetRequest request) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  auto task = startHttpGet(std::move(request), [promise](HttpResult result) {
    promise->set_value({std::move(result), std::this_thread::get_id()});
  });
  return {task, std::move(future)};
}

// The body is always "0123456789" (10 bytes); only the limit changes between the three requests.
TEST(HttpGet, ReportsStatusAndCutsTheBodyOneBytePastTheLimit) {
  LoopbackHttpServer server([](const auto& request) {
    return LoopbackHttpServer::Reply{request.path == "/long" ? 404 : 200, "0123456789"};
  });
  auto fits = get({.url = server.url("/short"), .timeoutSeconds = 60, .maxBodyBytes = 10});
  Outcome whole = fits.second.get();
  ASSERT_FALSE(whole.result.error);
  EXPECT_TRUE(whole.result.isHttpResponse);
  EXPECT_EQ(whole.result.status, 200);
  EXPECT_EQ(whole.result.body, "0123456789");
  EXPECT_FALSE(whole.result.bodyTooLarge);
  EXPECT_NE(whole.thread, std::this_thread::get_id());

  auto cut = get({.url = server.url("/long"), .timeoutSeconds = 60, .maxBodyBytes = 4});
  Outcome tooLarge = cut.second.get();
  ASSERT_FALSE(tooLarge.result.error);
  EXPECT_EQ(tooLarge.result.status, 404);
  // A limit of 4 keeps 5 bytes, one past the limit, which is how the overflow is detected and
  // flagged.
  EXPECT_EQ(tooLarge.result.body, "01234");
  EXPECT_TRUE(tooLarge.result.bodyTooLarge);

  // One byte over, arriving at once with the rest.
  auto over = get({.url = server.url("/short"), .timeoutSeconds = 60, .maxBodyBytes = 9});
  Outcome oneOver = over.second.get();
  ASSERT_FALSE(oneOver.result.error);
  EXPECT_EQ(oneOver.result.body, "0123456789");
  EXPECT_TRUE(oneOver.result.bodyTooLarge);
}

// The server is destroyed before the request, so its port is known to have nothing listening on
// it.
TEST(HttpGet, RefusalAndCancellationAreUrlErrors) {
  int closedPort;
  {
    LoopbackHttpServer gone([](const auto&) { return LoopbackHttpServer::Reply{}; });
    closedPort = gone.port();
  }
  auto refused = get({.url = "http://127.0.0.1:" + std::to_string(closedPort) + "/"});
  HttpResult refusal = refused.second.get().result;
  ASSERT_TRUE(refusal.error);
  EXPECT_EQ(refusal.error->domain, kUrlErrorDomain);
  EXPECT_EQ(refusal.error->code, -1004);
  EXPECT_EQ(refusal.error->localizedDescription(), "Could not connect to the server.");

  LoopbackHttpServer server([](const auto&) { return LoopbackHttpServer::Reply{.hold = true}; });
  auto held = get({.url = server.url("/")});
  ASSERT_TRUE(server.waitForRequests(1));
  // Cancelling while the server still holds the reply must complete the task with an error rather
  // than leave it waiting.
  held.first->cancel();
  HttpResult cancelled = held.second.get().result;
  server.releaseHeld();
  ASSERT_TRUE(cancelled.error);
  EXPECT_EQ(cancelled.error->code, -999);
  EXPECT_EQ(cancelled.error->localizedDescription(), "cancelled");
}

}  // namespace
}  // namespace vumo::platform
