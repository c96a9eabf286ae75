// Promise work of the conventions layer against a small fake host: the Node-API functions it
// calls are defined here, so that the execute and complete steps run under the test's control,
// including a host that refuses everything as it does while an environment goes away.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vumo/napi/async.h"

// Stands for every JavaScript value the fake host hands out. Each one is owned by Host::values, so
// a napi_value pointer stays valid until the fixture's Host is destroyed.
struct napi_value__ {
  std::string text;  // a string's text, or an error's message
  std::string code;  // an error's code
  bool isError = false;
};

// A reference only keeps the value pointer and does no counting, so deleting it frees just the
// holder.
struct napi_ref__ {
  napi_value value;
};

struct napi_deferred__ {};

// Keeps the callbacks and data given at creation so that run can call execute and then complete
// itself, on the test thread, instead of on a worker.
struct napi_async_work__ {
  napi_async_execute_callback execute;
  napi_async_complete_callback complete;
  void* data;
};

namespace {

// The whole state of the fake host, which the tests read after a run to see what the layer did.
struct Host {
  // While the environment goes away the host takes no settlement and no exception.
  bool refusing = false;
  // The unique_ptr keeps each value at a fixed address while the vector grows, so napi_values
  // returned earlier stay valid.
  std::vector<std::unique_ptr<napi_value__>> values;
  // Holds only the work queued last; run reads it right after a single queue call.
  napi_async_work queued = nullptr;
  int deletedWorks = 0;
  // A later settlement overwrites an earlier one, so a test that runs several cases resets this to
  // kPending before each one.
  enum { kPending, kResolved, kRejected } settled = kPending;
  napi_value outcome = nullptr;
  bool thrown = false;

  napi_value make(napi_value__ value) {
    values.push_back(std::make_unique<napi_value__>(std::move(value)));
    return values.back().get();
  }
};

// Global because the extern "C" fakes have no other way to reach the fixture. SetUp points it at
// the fixture's Host and TearDown clears it, so a fake called outside a test dereferences null.
Host* host = nullptr;

// Shared by resolve and reject. A refusing host leaves settled and outcome untouched and answers
// napi_pending_exception.
napi_status settle(decltype(Host::settled) how, napi_value value) {
  if (host->refusing) return napi_pending_exception;
  host->settled = how;
  host->outcome = value;
  return napi_ok;
}

}  // namespace

extern "C" {

napi_status napi_create_promise(napi_env, napi_deferred* deferred, napi_value* promise) {
  // One static deferred serves every promise, which is enough because settle ignores which
  // deferred it is given.
  static napi_deferred__ one;
  *deferred = &one;
  *promise = host->make({"promise"});
  return napi_ok;
}
napi_status napi_resolve_deferred(napi_env, napi_deferred, napi_value value) {
  return settle(Host::kResolved, value);
}
napi_status napi_reject_deferred(napi_env, napi_deferred, napi_value value) {
  return settle(Host::kRejected, value);
}
napi_status napi_create_async_work(napi_env, napi_value, napi_value,
                                   napi_async_execute_callback execute,
                                   napi_async_complete_callback complete, void* data,
                                   napi_async_work* result) {
  *result = new napi_async_work__{execute, complete, data};
  return napi_ok;
}
napi_status napi_queue_async_work(napi_env, napi_async_work work) {
  host->queued = work;
  return napi_ok;
}
napi_status napi_delete_async_work(napi_env, napi_async_work work) {
  delete work;
  host->deletedWorks += 1;
  return napi_ok;
}
// NAPI_AUTO_LENGTH means the text ends at its first NUL. Any other length copies exactly that many
// bytes, embedded NULs included.
napi_status napi_create_string_utf8(napi_env, const char* text, size_t length, napi_value* result) {
  *result =
      host->make({length == NAPI_AUTO_LENGTH ? std::string(text) : std::string(text, length)});
  return napi_ok;
}
// A null code gives empty code text. The first test expects "GenericFailure" here, so it relies on
// the layer passing a code.
napi_status napi_create_error(napi_env, napi_value code, napi_value message, napi_value* result) {
  *result = host->make({message->text, code ? code->text : "", true});
  return napi_ok;
}
napi_status napi_get_undefined(napi_env, napi_value* result) {
  *result = host->make({"undefined"});
  return napi_ok;
}
// Reports that no exception is pending.
napi_status napi_is_exception_pending(napi_env, bool* result) {
  *result = false;
  return napi_ok;
}
napi_status napi_get_and_clear_last_exception(napi_env, napi_value* result) {
  return napi_get_undefined(nullptr, result);
}
// A refused throw returns the same status as a refused settlement. The tests expect thrown to stay
// false, meaning failed work reaches JavaScript only through rejection.
napi_status napi_throw(napi_env, napi_value) {
  if (host->refusing) return napi_pending_exception;
  host->thrown = true;
  return napi_ok;
}
napi_status napi_create_reference(napi_env, napi_value value, uint32_t, napi_ref* result) {
  *result = new napi_ref__{value};
  return napi_ok;
}
napi_status napi_delete_reference(napi_env, napi_ref ref) {
  delete ref;
  return napi_ok;
}
napi_status napi_get_reference_value(napi_env, napi_ref ref, napi_value* result) {
  *result = ref->value;
  return napi_ok;
}
// Answers false for every property. A refusing host also fails the lookup, just as it fails
// settling and throwing.
napi_status napi_has_property(napi_env, napi_value, napi_value, bool* result) {
  *result = false;
  return host->refusing ? napi_pending_exception : napi_ok;
}

// The fake knows only two kinds of value: errors count as objects and everything else as strings.
napi_status napi_typeof(napi_env, napi_value value, napi_valuetype* result) {
  *result = value->isError ? napi_object : napi_string;
  return napi_ok;
}
// Whatever call failed, the reported error info is "refused" with napi_pending_exception.
napi_status napi_get_last_error_info(node_api_basic_env, const napi_extended_error_info** result) {
  static const napi_extended_error_info info{"refused", nullptr, 0, napi_pending_exception};
  *result = &info;
  return napi_ok;
}

// The rest of what the layer links against; never reached by these tests.
#define UNUSED_IN_THESE_TESTS \
  { return napi_generic_failure; }
// Every stub below answers napi_generic_failure if it is ever reached.
napi_status napi_async_destroy(napi_env, napi_async_context) UNUSED_IN_THESE_TESTS;
napi_status napi_call_function(napi_env, napi_value, napi_value, size_t, const napi_value*,
                               napi_value*) UNUSED_IN_THESE_TESTS;
napi_status napi_call_threadsafe_function(napi_threadsafe_function, void*,
                                          napi_threadsafe_function_call_mode) UNUSED_IN_THESE_TESTS;
napi_status napi_close_callback_scope(napi_env, napi_callback_scope) UNUSED_IN_THESE_TESTS;
napi_status napi_close_escapable_handle_scope(napi_env,
                                              napi_escapable_handle_scope) UNUSED_IN_THESE_TESTS;
napi_status napi_close_handle_scope(napi_env, napi_handle_scope) UNUSED_IN_THESE_TESTS;
napi_status napi_create_object(napi_env, napi_value*) UNUSED_IN_THESE_TESTS;
napi_status napi_create_threadsafe_function(napi_env, napi_value, napi_value, napi_value, size_t,
                                            size_t, void*, napi_finalize, void*,
                                            napi_threadsafe_function_call_js,
                                            napi_threadsafe_function*) UNUSED_IN_THESE_TESTS;
napi_status napi_create_type_error(napi_env, napi_value, napi_value,
                                   napi_value*) UNUSED_IN_THESE_TESTS;
napi_status napi_define_properties(napi_env, napi_value, size_t,
                                   const napi_property_descriptor*) UNUSED_IN_THESE_TESTS;
napi_status napi_escape_handle(napi_env, napi_escapable_handle_scope, napi_value,
                               napi_value*) UNUSED_IN_THESE_TESTS;
napi_status napi_fatal_exception(napi_env, napi_value) UNUSED_IN_THESE_TESTS;
napi_status napi_get_global(napi_env, napi_value*) UNUSED_IN_THESE_TESTS;
napi_status napi_run_script(napi_env, napi_value, napi_value*) UNUSED_IN_THESE_TESTS;
napi_status napi_get_named_property(napi_env, napi_value, const char*,
                                    napi_value*) UNUSED_IN_THESE_TESTS;
napi_status napi_get_property(napi_env, napi_value, napi_value, napi_value*) UNUSED_IN_THESE_TESTS;
napi_status napi_get_value_string_utf8(napi_env, napi_value, char*, size_t,
                                       size_t*) UNUSED_IN_THESE_TESTS;
napi_status napi_open_escapable_handle_scope(napi_env,
                                             napi_escapable_handle_scope*) UNUSED_IN_THESE_TESTS;
napi_status napi_open_handle_scope(napi_env, napi_handle_scope*) UNUSED_IN_THESE_TESTS;
napi_status napi_release_threadsafe_function(
    napi_threadsafe_function, napi_threadsafe_function_release_mode) UNUSED_IN_THESE_TESTS;
napi_status napi_set_named_property(napi_env, napi_value, const char*,
                                    napi_value) UNUSED_IN_THESE_TESTS;
napi_status napi_unref_threadsafe_function(node_api_basic_env,
                                           napi_threadsafe_function) UNUSED_IN_THESE_TESTS;
// Aborts, so a fatal path ends the test process rather than returning into the layer.
void napi_fatal_error(const char*, size_t, const char*, size_t) { std::abort(); }

}  // extern "C"

namespace vumo::napi {
namespace {

class PromiseTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { host = &fake; }
  void TearDown() override { host = nullptr; }

  // Queues `task` and runs its two steps as the host would.
  void run(std::unique_ptr<PromiseTask> task) {
    // The fakes ignore env, so a null Env is enough here.
    queuePromiseTask(Napi::Env(nullptr), std::move(task), "test");
    // A failed ASSERT in this void helper returns from run only, so the calling test's later
    // checks still execute.
    ASSERT_NE(fake.queued, nullptr);
    napi_async_work work = fake.queued;
    // Runs the two steps in the host's order and passes napi_ok as the status for the complete
    // step.
    work->execute(nullptr, work->data);
    work->complete(nullptr, napi_ok, work->data);
  }

  Host fake;
};

// A task whose execute throws whatever toss throws. Its complete is a trap that fails the test if
// the layer ever reaches it.
template <class Throw>
class ThrowingTask : public PromiseTask {
 public:
  explicit ThrowingTask(Throw toss, bool* destroyed = nullptr)
      : toss_(toss), destroyed_(destroyed) {}
  ~ThrowingTask() override {
    // The optional flag lets a test see that the layer destroyed the task.
    if (destroyed_) *destroyed_ = true;
  }
  void execute() override { toss_(); }
  Outcome complete(Napi::Env env) override {
    ADD_FAILURE() << "work that threw must not complete";
    // The null value only satisfies the return type; this line is reached only after ADD_FAILURE
    // has marked the test failed.
    return resolve(Napi::Value(env, nullptr));
  }

 private:
  Throw toss_;
  bool* destroyed_;
};

template <class Throw>
std::unique_ptr<PromiseTask> throwing(Throw toss, bool* destroyed = nullptr) {
  return std::make_unique<ThrowingTask<Throw>>(toss, destroyed);
}

// For a std::exception the expected message is its what() text. A thrown value of another type,
// here the int 42, must reject with "unknown exception" instead. Both must reject with the code
// GenericFailure and without a JavaScript throw.
TEST_F(PromiseTaskTest, WorkThatThrowsRejectsWithGenericFailureAndTheExceptionsText) {
  struct Case {
    std::unique_ptr<PromiseTask> task;
    const char* message;
  };
  Case cases[] = {
      {throwing(
           [] { throw std::length_error("cannot create std::vector larger than max_size()"); }),
       "cannot create std::vector larger than max_size()"},
      {throwing([] { throw 42; }), "unknown exception"},
  };
  // Taking the tasks out of the array by move leaves each case's task empty once run.
  for (Case& c : cases) {
    fake.settled = Host::kPending;
    run(std::move(c.task));
    ASSERT_EQ(fake.settled, Host::kRejected) << c.message;
    EXPECT_TRUE(fake.outcome->isError);
    EXPECT_EQ(fake.outcome->text, c.message);
    EXPECT_EQ(fake.outcome->code, "GenericFailure");
    EXPECT_FALSE(fake.thrown);
  }
  // One work is deleted per case, so two in all.
  EXPECT_EQ(fake.deletedWorks, 2);
}

// With refusing set, both rejecting and throwing get napi_pending_exception. The test expects no
// C++ exception to escape run, the promise to stay pending, the task to be destroyed and the work
// to be deleted exactly once.
TEST_F(PromiseTaskTest, ACompletionTheHostRefusesIsDroppedQuietlyAndItsWorkFreed) {
  bool destroyed = false;
  fake.refusing = true;
  EXPECT_NO_THROW(run(throwing([] { throw std::runtime_error("late"); }, &destroyed)));
  EXPECT_EQ(fake.settled, Host::kPending);
  EXPECT_FALSE(fake.thrown);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(fake.deletedWorks, 1);
}

}  // namespace
}  // namespace vumo::napi
