// The simulated share-extension host. Shared items come from a JSON description; loads
// complete on background threads of the program loop, after an optional virtual delay; URL
// opening is decided by environment variables and recorded in a file when asked.
#include "vumo/platform/share_host.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "vumo/platform/dispatch.h"
#include "vumo/platform/file_io.h"
#include "vumo/platform/file_manager.h"
#include "vumo/platform/file_ops.h"
#include "vumo/platform/json_nesting.h"
#include "vumo/platform/path_components.h"
#include "vumo/platform/random_uuid.h"
#include "vumo/platform/system_log.h"
#include "vumo/platform/uniform_type.h"

namespace vumo::platform {
namespace {

// A file item loaded as data is held whole, as the host does; the item list is a small JSON.
constexpr size_t kMaxItemBytes = size_t{512} << 20;
// Limit for the items JSON that extensionMain reads; kMaxItemBytes is the limit for a file read
// whole by loadDataRepresentation.
constexpr size_t kMaxItemListBytes = size_t{16} << 20;
// How long a completed extension is kept for work still on its way (a main-queue task for
// later, an open whose answer is coming), as the system keeps it; a load that never returns
// then holds it no longer than this.
constexpr double kCompletedGraceSeconds = 30;

// An unset variable gives the fallback; a variable that is set but empty gives the empty string.
std::string envOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::move(fallback);
}

// Identifiers unknown to the uniform type registry conform only to themselves, by exact string
// match.
bool conformsTo(const std::string& type, std::string_view parent) {
  if (auto t = uniformTypeWithIdentifier(type)) return uniformTypeConforms(*t, parent);
  return type == parent;
}

ShareHostError cannotLoad(std::string_view what) {
  return ShareHostError{"Cannot load representation of type " + std::string(what)};
}

// Serves the loads of one attachment from its spec. Each load finds the first representation
// conforming to the requested type and hands its answer to deliver, which runs it as background
// work of the loop.
class SimItemProvider final : public ItemProvider,
                              public std::enable_shared_from_this<SimItemProvider> {
 public:
  SimItemProvider(SimProviderSpec spec, EventLoop& loop, std::string scratch)
      : spec_(std::move(spec)), loop_(loop), scratch_(std::move(scratch)) {}

  std::vector<std::string> registeredTypeIdentifiers() const override {
    std::vector<std::string> out;
    for (const auto& r : spec_.representations) out.push_back(r.type);
    return out;
  }

  bool hasItemConformingToTypeIdentifier(std::string_view type) const override {
    return find(type) != nullptr;
  }

  std::optional<std::string> suggestedName() const override { return spec_.suggestedName; }

  void loadURLObject(URLCompletion completion) override {
    const SimRepresentation* r = find(kUTTypeURL);
    deliver(r, [r, completion = std::move(completion)] {
      if (r == nullptr) return completion(std::nullopt, cannotLoad(kUTTypeURL));
      // A representation's general error wins over every value it holds.
      if (r->error) return completion(std::nullopt, ShareHostError{*r->error});
      // A file path takes precedence over a url string, but only when the representation's own
      // type conforms to a file URL.
      if (r->file && conformsTo(r->type, "public.file-url")) {
        return completion(Url::fileURLWithPath(*r->file), std::nullopt);
      }
      if (r->url) {
        // A string that makes no URL loads as nothing, without an error.
        return completion(Url::withString(*r->url), std::nullopt);
      }
      completion(std::nullopt, cannotLoad(r->type));
    });
  }

  void loadStringObject(StringCompletion completion) override {
    const SimRepresentation* r = find("public.plain-text");
    deliver(r, [r, completion = std::move(completion)] {
      if (r == nullptr) return completion(std::nullopt, cannotLoad("public.plain-text"));
      if (r->error) return completion(std::nullopt, ShareHostError{*r->error});
      // Text is preferred over data; data is handed over unchanged as the string.
      if (r->text) return completion(*r->text, std::nullopt);
      if (r->data) return completion(*r->data, std::nullopt);
      completion(std::nullopt, cannotLoad(r->type));
    });
  }

  void loadFileRepresentation(const std::string& type, FileCompletion completion) override {
    const SimRepresentation* r = find(type);
    deliver(r, [self = shared_from_this(), r, type, completion = std::move(completion)] {
      if (r == nullptr) return completion(std::nullopt, cannotLoad(type));
      // The general error is preferred when both it and fileError are set.
      if (r->error || r->fileError) {
        return completion(std::nullopt, ShareHostError{r->error ? *r->error : *r->fileError});
      }
      if (!r->file && !r->data) return completion(std::nullopt, cannotLoad(type));
      // Hand over a private temporary copy and remove it afterwards, as the host does.
      std::string dir = self->scratch_ + "/" + randomUUIDString();
      if (auto failed = createDirectories(dir)) {
        return completion(std::nullopt, ShareHostError{failed->localizedDescription});
      }
      // The file's last path component names the copy; data, or a component that is empty, gets
      // "item".
      std::string name = r->file ? lastPathComponent(*r->file) : "item";
      std::string temp = dir + "/" + (name.empty() ? "item" : name);
      auto failed =
          fileErrorFrom(r->file ? copyItem(*r->file, temp) : writeFileAtomically(temp, *r->data));
      if (failed) {
        completion(std::nullopt, ShareHostError{failed->localizedDescription});
      } else {
        // The path is valid only while the completion runs: the copy and its directory are removed
        // right after it returns, and failures to remove them are ignored.
        completion(temp, std::nullopt);
      }
      ::unlink(temp.c_str());
      ::rmdir(dir.c_str());
    });
  }

  void loadDataRepresentation(const std::string& type, DataCompletion completion) override {
    const SimRepresentation* r = find(type);
    deliver(r, [r, type, completion = std::move(completion)] {
      if (r == nullptr) return completion(std::nullopt, cannotLoad(type));
      if (r->error || r->dataError) {
        return completion(std::nullopt, ShareHostError{r->error ? *r->error : *r->dataError});
      }
      if (r->data) return completion(*r->data, std::nullopt);
      if (r->file) {
        std::string bytes;
        // A nonzero result is an errno value, which becomes the completion's error; kMaxItemBytes
        // is passed as readFile's limit.
        if (int failed = readFile(*r->file, bytes, kMaxItemBytes)) {
          return completion(std::nullopt,
                            ShareHostError{fileErrorFromErrno(failed).localizedDescription});
        }
        return completion(std::move(bytes), std::nullopt);
      }
      completion(std::nullopt, cannotLoad(type));
    });
  }

 private:
  const SimRepresentation* find(std::string_view type) const {
    for (const auto& r : spec_.representations) {
      // Representations are tried in spec order, so an earlier entry shadows later ones that also
      // conform.
      if (conformsTo(r.type, type)) return &r;
    }
    return nullptr;
  }

  // Every delivery holds the provider, so a representation outlives the loads that read it.
  void deliver(const SimRepresentation* r, std::function<void()> task) {
    // A `never` representation drops the task, so its completion is never called.
    if (r != nullptr && r->never) return;
    if (r != nullptr && r->hang) {
      // Holds its system queue for ever, as a load stuck in the host does; but never the main
      // thread, where background work lands only when no thread can be had for it.
      loop_.runInBackground([] {
        if (isMainThread()) return;
        // Waits for signals for ever, so the completion of a hanging load is never called.
        for (;;) ::pause();
      });
      return;
    }
    // The delay comes from the representation, and runInBackground starts the work at once when
    // the delay is not positive. A missing representation still goes through the loop, so its
    // error also arrives asynchronously.
    loop_.runInBackground([self = shared_from_this(), task = std::move(task)] { task(); },
                          r != nullptr ? r->delay : 0);
  }

  SimProviderSpec spec_;
  EventLoop& loop_;
  std::string scratch_;
};

class SimWorkspace final : public Workspace {
 public:
  bool openURL(const Url& url) override {
    record("default " + url.absoluteString());
    // Succeeds unless VUMO_SIM_OPEN_DEFAULT is exactly "false"; the attempt is logged either way.
    return envOr("VUMO_SIM_OPEN_DEFAULT", "true") != "false";
  }

  void openURLsWithApplication(
      const std::vector<Url>& urls, const std::string& applicationPath,
      std::function<void(std::optional<ShareHostError>)> completion) override {
    for (const auto& url : urls) record("targeted " + applicationPath + " " + url.absoluteString());
    std::string behaviour = envOr("VUMO_SIM_OPEN_TARGETED", "ok");
    // "never" leaves the completion uncalled; "fail:reason" reports the reason as the error; any
    // other value succeeds.
    if (behaviour == "never") return;
    // atof gives 0 for text that is not a number, so the completion then starts at once.
    double delay = std::atof(envOr("VUMO_SIM_OPEN_TARGETED_DELAY", "0").c_str());
    std::optional<ShareHostError> error;
    if (behaviour.rfind("fail:", 0) == 0) error = ShareHostError{behaviour.substr(5)};
    // The completion runs as background work of the main loop, not on the caller's thread.
    EventLoop::main().runInBackground(
        [completion = std::move(completion), error] { completion(error); }, delay);
  }

 private:
  static void record(const std::string& line) {
    const char* path = std::getenv("VUMO_SIM_OPEN_LOG");
    if (path == nullptr) return;
    // The file is opened in append mode and closed after each line; a file that cannot be opened
    // loses the line silently.
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
};

// The items file nests six levels deep; a file nested deeper than this is no items file, and is
// refused before its nesting costs memory.
constexpr int kMaxItemsDepth = 64;

// Why an items file is refused.
struct ItemsFileError {
  std::string reason;
};

// A member that the format makes optional: left out, or of the type the format gives it.
const nlohmann::json* member(const nlohmann::json& object, const char* key,
                             bool (nlohmann::json::*hasType)() const noexcept,
                             const char* typeName) {
  // An absent key gives nullptr. A present key of the wrong type throws ItemsFileError, which
  // parseSimShareItems turns into its error text, such as "delay" must be a number.
  auto found = object.find(key);
  if (found == object.end()) return nullptr;
  if (!((*found).*hasType)()) {
    throw ItemsFileError{"\"" + std::string(key) + "\" must be " + typeName};
  }
  return &*found;
}

std::optional<std::string> optionalString(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key, &nlohmann::json::is_string, "a string");
  if (value == nullptr) return std::nullopt;
  return value->get<std::string>();
}

bool flag(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key, &nlohmann::json::is_boolean, "true or false");
  // An absent key counts as false.
  return value != nullptr && value->get<bool>();
}

const nlohmann::json* optionalArray(const nlohmann::json& object, const char* key) {
  return member(object, key, &nlohmann::json::is_array, "an array");
}

}  // namespace

ExtensionContext::ExtensionContext(std::optional<std::vector<ExtensionItem>> items,
                                   std::function<void()> onComplete)
    : items_(std::move(items)), onComplete_(std::move(onComplete)) {}

// Every call counts and calls onComplete_, not only the first; the callback runs outside the lock.
void ExtensionContext::completeRequest() {
  {
    std::lock_guard lock(mutex_);
    ++completions_;
  }
  if (onComplete_) onComplete_();
}

int ExtensionContext::completionCount() const {
  std::lock_guard lock(mutex_);
  return completions_;
}

Workspace& Workspace::shared() {
  static SimWorkspace workspace;
  return workspace;
}

std::string temporaryDirectory() {
  // An empty variable names no directory (it would make the root the temporary directory).
  std::string dir;
  // VUMO_SIM_TMPDIR is tried before TMPDIR, then /tmp; the result always ends in a slash, so
  // "/var/x" becomes "/var/x/".
  for (const char* name : {"VUMO_SIM_TMPDIR", "TMPDIR"}) {
    dir = envOr(name, "");
    if (!dir.empty()) break;
  }
  if (dir.empty()) dir = "/tmp";
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

std::shared_ptr<ItemProvider> makeSimItemProvider(SimProviderSpec spec, EventLoop& loop,
                                                  std::string scratchDirectory) {
  return std::make_shared<SimItemProvider>(std::move(spec), loop, std::move(scratchDirectory));
}

bool parseSimShareItems(std::string_view json, EventLoop& loop, const std::string& scratchDir,
                        std::optional<std::vector<ExtensionItem>>& items, std::string& error) {
  try {
    if (jsonNestsDeeperThan(json, kMaxItemsDepth)) {
      throw ItemsFileError{"share items nest deeper than " + std::to_string(kMaxItemsDepth) +
                           " levels"};
    }
    // Parsing without exceptions turns malformed JSON into a discarded value, which the check
    // below reports.
    nlohmann::json root = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded() || !root.is_array()) {
      throw ItemsFileError{"share items must be a JSON array"};
    }
    std::vector<ExtensionItem> out;
    for (const auto& element : root) {
      if (!element.is_object()) {
        // A non-object element is not an error: the whole list becomes absent, and true is
        // returned with error untouched.
        items.reset();
        return true;
      }
      ExtensionItem item;
      // Without "attachments" the item's attachments stay nullopt; an empty array gives an empty
      // list.
      if (const nlohmann::json* attachments = optionalArray(element, "attachments")) {
        item.attachments.emplace();
        for (const auto& p : *attachments) {
          SimProviderSpec spec;
          if (!p.is_object()) throw ItemsFileError{"each attachment must be an object"};
          spec.suggestedName = optionalString(p, "suggestedName");
          if (const nlohmann::json* reps = optionalArray(p, "representations")) {
            for (const auto& r : *reps) {
              if (!r.is_object() || !r.contains("type") || !r.at("type").is_string()) {
                throw ItemsFileError{
                    "each representation must be an object with a string \"type\""};
              }
              SimRepresentation rep;
              // The dereference cannot fail, since the check above guaranteed a string "type".
              rep.type = *optionalString(r, "type");
              rep.file = optionalString(r, "file");
              rep.url = optionalString(r, "url");
              rep.text = optionalString(r, "text");
              rep.data = optionalString(r, "data");
              rep.error = optionalString(r, "error");
              rep.fileError = optionalString(r, "fileError");
              rep.dataError = optionalString(r, "dataError");
              if (const nlohmann::json* delay =
                      member(r, "delay", &nlohmann::json::is_number, "a number")) {
                rep.delay = delay->get<double>();
              }
              rep.never = flag(r, "never");
              rep.hang = flag(r, "hang");
              spec.representations.push_back(std::move(rep));
            }
          }
          // Every provider shares the loop and scratch directory passed in here.
          item.attachments->push_back(makeSimItemProvider(std::move(spec), loop, scratchDir));
        }
      }
      out.push_back(std::move(item));
    }
    items = std::move(out);
    return true;
  } catch (const ItemsFileError& refused) {
    error = refused.reason;
    return false;
  }
}

void extensionMain(int argc, char** argv,
                   std::function<std::shared_ptr<ExtensionPrincipal>()> makePrincipal) {
  EventLoop& loop = EventLoop::main();
  // Without VUMO_SIM_SHARE_ITEMS the request gets an empty item list, not an absent one.
  std::optional<std::vector<ExtensionItem>> items = std::vector<ExtensionItem>{};
  if (const char* path = std::getenv("VUMO_SIM_SHARE_ITEMS")) {
    std::string json, error;
    if (int failed = readFile(path, json, kMaxItemListBytes)) {
      error = fileErrorFromErrno(failed).localizedDescription;
    } else {
      parseSimShareItems(json, loop, temporaryDirectory() + ".vumo-sim-item-provider", items,
                         error);
    }
    // Read errors and format errors both log and exit with status 2 before the principal is made.
    if (!error.empty()) {
      writeSystemLog("share host simulation: VUMO_SIM_SHARE_ITEMS: " + error);
      std::exit(2);
    }
  }

  std::shared_ptr<ExtensionPrincipal> principal = makePrincipal();
  // Atomic so the flag can be set from a thread other than the one running the loop.
  std::atomic<bool> completed{false};
  // Once the request is complete the host lets go of the principal, as the system does.
  auto context = std::make_shared<ExtensionContext>(std::move(items), [&] {
    completed = true;
    // The principal is released on the loop rather than inside completeRequest, so it is not
    // destroyed while its own call is still running.
    loop.async([&] { principal.reset(); });
  });
  // These lambdas capture locals by reference; loop.run below executes them inside this frame, and
  // std::exit does not unwind it.
  loop.async([&] {
    principal->loadView();
    principal->beginRequest(context);
  });
  // Runs until the request completes, then up to kCompletedGraceSeconds more for remaining work;
  // without completion it stops once no work or timer is left.
  loop.run([&] { return completed.load(); }, kCompletedGraceSeconds);
  // Exit status 3 marks a request that was never completed, and 0 one that was.
  if (!completed) {
    writeSystemLog("share host simulation: the request was never completed");
    std::exit(3);
  }
  std::exit(0);
}

}  // namespace vumo::platform
