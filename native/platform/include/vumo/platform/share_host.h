// The share-extension host: the extension's start, its context with the shared items, item
// providers that load a shared item by type (their completions arrive on other threads), the
// workspace's URL opening, and the extension's bundle and temporary directory.
//
// On this platform the host is simulated. A program takes its surroundings from VUMO_SIM_*
// environment variables read here only (see extensionMain); tests build providers and contexts
// directly.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/platform/bundle_info.h"
#include "vumo/platform/program_loop.h"
#include "vumo/platform/url.h"

namespace vumo::platform {

struct ShareHostError {
  std::string localizedDescription;
};

// A URL as the host hands it over or as the extension builds it.

// One shared attachment. Every load calls its completion exactly once, on a thread of the
// host's choosing, with a value or an error.
class ItemProvider {
 public:
  using URLCompletion = std::function<void(std::optional<Url>, std::optional<ShareHostError>)>;
  using StringCompletion =
      std::function<void(std::optional<std::string>, std::optional<ShareHostError>)>;
  // The file is temporary: it is removed once the completion returns.
  using FileCompletion =
      std::function<void(std::optional<std::string> path, std::optional<ShareHostError>)>;
  using DataCompletion =
      std::function<void(std::optional<std::string> bytes, std::optional<ShareHostError>)>;

  virtual ~ItemProvider() = default;
  virtual std::vector<std::string> registeredTypeIdentifiers() const = 0;
  virtual bool hasItemConformingToTypeIdentifier(std::string_view type) const = 0;
  virtual std::optional<std::string> suggestedName() const = 0;
  virtual void loadURLObject(URLCompletion completion) = 0;
  virtual void loadStringObject(StringCompletion completion) = 0;
  virtual void loadFileRepresentation(const std::string& type, FileCompletion completion) = 0;
  virtual void loadDataRepresentation(const std::string& type, DataCompletion completion) = 0;
};

struct ExtensionItem {
  std::optional<std::vector<std::shared_ptr<ItemProvider>>> attachments;  // none: no attachments
};

// The context of one share request.
class ExtensionContext {
 public:
  // `items` is nothing when the host's input items cannot be read as extension items.
  ExtensionContext(std::optional<std::vector<ExtensionItem>> items,
                   std::function<void()> onComplete = {});
  const std::optional<std::vector<ExtensionItem>>& inputItems() const { return items_; }
  // Ends the request, returning no items.
  void completeRequest();
  int completionCount() const;

 private:
  std::optional<std::vector<ExtensionItem>> items_;
  std::function<void()> onComplete_;
  mutable std::mutex mutex_;
  int completions_ = 0;
};

// The extension's principal class: made by the host, which loads its view and hands it requests.
class ExtensionPrincipal {
 public:
  virtual ~ExtensionPrincipal() = default;
  virtual void loadView() = 0;
  virtual void beginRequest(std::shared_ptr<ExtensionContext> context) = 0;
};

// Opening URLs through the workspace.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens `url` with the system's default handler for its scheme; whether that started.
  virtual bool openURL(const Url& url) = 0;
  // Opens `urls` with the application at `applicationPath` (default open configuration);
  // the completion runs once, on a thread of the system's choosing.
  virtual void openURLsWithApplication(const std::vector<Url>& urls,
                                       const std::string& applicationPath,
                                       std::function<void(std::optional<ShareHostError>)>) = 0;
  static Workspace& shared();
};

// The extension's temporary directory, ending in "/".
std::string temporaryDirectory();

// Runs the extension: makes the principal, shows its view, delivers the share request on the
// main queue and runs the main queue until the request is complete and no work is left (timers,
// loads and opens on their way), but for at most 30 s after the completion, on the main
// queue's clock; then exits the process. The simulated surroundings:
//   VUMO_SIM_SHARE_ITEMS  file holding the request's input items as JSON (none: no items)
//   VUMO_SIM_TMPDIR       the extension's temporary directory (default: $TMPDIR or /tmp)
//   VUMO_SIM_BUNDLE       the extension bundle (for example
//                         <app>.app/Contents/PlugIns/VumoPellShare.appex; default: the
//                         executable's folder)
//   VUMO_SIM_OPEN_TARGETED        "ok" (default), "fail:<description>" or "never"
//   VUMO_SIM_OPEN_TARGETED_DELAY  seconds before the targeted open completes (default 0)
//   VUMO_SIM_OPEN_DEFAULT         "false" makes the default handler's open fail
//   VUMO_SIM_OPEN_LOG             file to which each open appends a line
//   VUMO_SIM_CLOCK                "real" for wall-clock timers (default: virtual time)
[[noreturn]] void extensionMain(int argc, char** argv,
                                std::function<std::shared_ptr<ExtensionPrincipal>()> makePrincipal);

// --- Simulation: shared items for tests and for the program's VUMO_SIM_SHARE_ITEMS ---

struct SimRepresentation {
  std::string type;
  std::optional<std::string> file;       // a file path: a file URL, or the content of a data type
  std::optional<std::string> url;        // a URL string
  std::optional<std::string> text;       // a string
  std::optional<std::string> data;       // raw bytes of a data type
  std::optional<std::string> error;      // every load of this representation fails so
  std::optional<std::string> fileError;  // only the file representation fails so
  std::optional<std::string> dataError;  // only the data representation fails so
  double delay = 0;                      // seconds until the completion runs
  bool never = false;                    // the completion never runs
  // The load holds a system queue for ever and its completion never runs. Virtual time waits
  // for work in flight, so this stops the virtual clock: use it with the real one. Once the
  // request is complete it holds the program for the host's grace after completion.
  bool hang = false;
};

struct SimProviderSpec {
  std::optional<std::string> suggestedName;
  std::vector<SimRepresentation> representations;
};

// A provider whose completions run on `loop`'s background threads; temporary files for file
// representations are made under `scratchDirectory`.
std::shared_ptr<ItemProvider> makeSimItemProvider(SimProviderSpec spec, EventLoop& loop,
                                                  std::string scratchDirectory);

// Reads input items from JSON: an array of {"attachments": [provider...]}; each provider is
// {"suggestedName"?, "representations": [{"type", "file"?, "url"?, "text"?, "data"?, "error"?,
// "fileError"?, "dataError"?, "delay"?, "never"?, "hang"?}]}. An element that is not an object
// makes the list unreadable (inputItems() gives nothing). Returns false with `error` set when the
// JSON itself is malformed, nests deeper than 64 levels, or holds a member whose type is not the
// format's (a string, an array, a number of seconds for "delay", true or false for "never" and
// "hang").
bool parseSimShareItems(std::string_view json, EventLoop& loop, const std::string& scratchDir,
                        std::optional<std::vector<ExtensionItem>>& items, std::string& error);

}  // namespace vumo::platform
