/*
 * Runs one share request from start to hand-off. beginRequest makes a private per-request staging
 * directory, gathers every attachment provider across the input items, and starts loadAttachment
 * for each under a dispatch group. Each attachment tries file URL, plain text and web URL in turn;
 * once that list runs out it falls back to loadFileRepresentation, which walks the provider's data
 * types, first by file and then by data, staging files through stageAttachment under stagingLock_.
 * Results collect in a shared RequestState keyed by attachment index, and whichever of the group's
 * notification or the watchdog comes first calls finish once, with the items in attachment order.
 * finish writes the manifest and openDeepLink opens the link, in the containing application when
 * one is found, then completes the active request.
 */
#include "vumo_pell_share_view_controller.h"

#include <cerrno>
#include <cstdio>
#include <map>

#include "share_constants.h"
#include "vumo/platform/file_manager.h"
#include "vumo/platform/random_uuid.h"
#include "vumo/platform/symbolic_links.h"
#include "vumo/platform/system_log.h"
#include "vumo/platform/uniform_type.h"

namespace vumo::share {
namespace {

using platform::ItemProvider;
using platform::ShareHostError;
using platform::Url;

// Every line carries logPrefix and goes out through the given sink, so closures that hold only the
// sink log the same way the controller does.
void writeLog(const std::function<void(std::string_view)>& sink, std::string_view message) {
  std::string line(logPrefix);
  line += message;
  sink(line);
}

// The host's error text when there is one, otherwise the given fallback text.
std::string describe(const std::optional<ShareHostError>& error, std::string_view otherwise) {
  return error ? error->localizedDescription : std::string(otherwise);
}

// Zero-based: the first attachment is "attachment 0", while the fallback file name in
// loadNextFileRepresentation counts from 1.
std::string attachmentLabel(size_t index) { return "attachment " + std::to_string(index); }

// The main application reads staged files from outside the sandbox, so nothing staged may lead
// out of the staging directory: a shared link is staged as the item it points to, and links in a
// shared folder that could lead outside its staged copy are left out.
std::optional<platform::FileError> copyWithoutOutwardLinks(const std::string& source,
                                                           const std::string& destination) {
  std::string from = source;
  // A link is resolved first, so its target is copied and not the link; a link that does not
  // resolve is reported as ENOENT.
  if (platform::isSymbolicLink(source)) {
    auto target = platform::resolvingSymbolicLinks(source);
    if (!target) return platform::fileErrorFromErrno(ENOENT);
    from = *target;
  }
  // Pipes, sockets and devices in a shared folder hold no data: the rest of the folder is staged.
  // An item that turned into a link since it was resolved is refused.
  return platform::fileErrorFrom(platform::copyItem(
      from, destination, platform::SpecialItems::LeaveOut, platform::OutwardLinks::LeaveOut));
}

// The temporary directory may be shared with other users, who can plant a link or a folder of
// theirs where the staging area goes: it must be the user's own and closed to everyone else.
std::optional<platform::FileError> createStagingDirectory(const std::string& temporaryDirectory,
                                                          const std::string& stagingDir) {
  // Order matters: the shared "vumo-share" parent is made private before the request's own
  // directory is created inside it.
  if (auto failed = platform::createDirectories(temporaryDirectory)) return failed;
  if (auto failed = platform::createPrivateDirectory(
          appendingPathComponent(temporaryDirectory, stagingDirName))) {
    return failed;
  }
  return platform::createDirectories(stagingDir);
}

// One request's loading state, shared by its closures.
struct RequestState {
  // Names both the staging subdirectory and the deep link.
  std::string requestID;
  std::string stagingDir;
  // Used only in the watchdog's log line, to show how many attachments were expected.
  size_t providerCount = 0;
  std::mutex resultsLock;
  // Keyed by attachment index, so reading it gives attachment order whatever order the loads
  // finished in; an attachment that produced nothing has no entry.
  std::map<size_t, ManifestItem> results;
  std::mutex finishLock;
  // Set once, under finishLock, by the first call of finishOnce; later calls return at once.
  bool finished = false;
  // Emptied when the request finishes, so a finished request keeps no watchdog alive.
  std::shared_ptr<platform::WorkItem> watchdog;
};

}  // namespace

// The platform's real queue, workspace, paths, ID maker and log; create takes any other
// surroundings instead.
ShareSurroundings ShareSurroundings::standard() {
  ShareSurroundings s;
  s.mainQueue = &platform::EventLoop::main();
  s.workspace = &platform::Workspace::shared();
  s.temporaryDirectory = platform::temporaryDirectory;
  s.mainBundlePath = platform::mainBundlePath;
  s.makeRequestID = platform::randomUUIDString;
  s.systemLog = platform::writeSystemLog;
  return s;
}

VumoPellShareViewController::VumoPellShareViewController(ShareSurroundings surroundings)
    : surroundings_(std::move(surroundings)) {}

std::shared_ptr<VumoPellShareViewController> VumoPellShareViewController::create(
    ShareSurroundings surroundings) {
  // The constructor is private, so std::make_shared cannot reach it; the object must live in a
  // shared_ptr for weak_from_this and shared_from_this to work.
  return std::shared_ptr<VumoPellShareViewController>(
      new VumoPellShareViewController(std::move(surroundings)));
}

void VumoPellShareViewController::log(std::string_view message) const {
  writeLog(surroundings_.systemLog, message);
}

std::shared_ptr<platform::ExtensionContext> VumoPellShareViewController::activeExtensionContext()
    const {
  // Read under contextLock_ because beginRequest sets the context while completions read it.
  std::lock_guard lock(contextLock_);
  return activeExtensionContext_;
}

void VumoPellShareViewController::completeActiveRequest() {
  // Does nothing when no request has begun.
  if (auto context = activeExtensionContext()) context->completeRequest();
}

// Only describes the view: a fixed 280 by 64 area with a spinner and a label, stored in view_ for
// the host to build.
void VumoPellShareViewController::loadView() {
  ShareProgressView view;
  view.width = 280;
  view.height = 64;
  view.indicator = {"spinning", "small", true, true};
  view.label = {"Sending to Vumo…", "system font of systemFontSize", "labelColor",
                "truncating tail"};
  view.constraints = {"indicator.leading = view.leading + 16", "indicator.centerY = view.centerY",
                      "label.leading = indicator.trailing + 8", "label.centerY = view.centerY",
                      "label.trailing <= view.trailing - 16"};
  view.preferredWidth = 280;
  view.preferredHeight = 64;
  view_ = std::move(view);
}

void VumoPellShareViewController::beginRequest(
    std::shared_ptr<platform::ExtensionContext> context) {
  {
    std::lock_guard lock(contextLock_);
    // Stored first, so every later completion path can reach the context through
    // completeActiveRequest.
    activeExtensionContext_ = context;
  }
  auto state = std::make_shared<RequestState>();
  state->requestID = surroundings_.makeRequestID();
  // The staging path is <temporary directory>/vumo-share/<requestID>.
  state->stagingDir = appendingPathComponent(
      appendingPathComponent(surroundings_.temporaryDirectory(), stagingDirName), state->requestID);
  const std::string& id = state->requestID;

  // Without a staging directory the request ends at once, with no manifest and no link.
  if (auto failed = createStagingDirectory(surroundings_.temporaryDirectory(), state->stagingDir)) {
    log("id=" + id + " 无法创建暂存目录：" + failed->localizedDescription);
    context->completeRequest();
    return;
  }

  std::vector<std::shared_ptr<ItemProvider>> providers;
  // Attachments are flattened in input-item order, so index i counts across all items; items
  // without attachments add nothing.
  if (const auto& items = context->inputItems()) {
    for (const auto& item : *items) {
      if (!item.attachments) continue;
      providers.insert(providers.end(), item.attachments->begin(), item.attachments->end());
    }
  }
  state->providerCount = providers.size();
  log("id=" + id + " attachments=" + std::to_string(providers.size()));

  // With no attachments the empty manifest is still written and the link still opened.
  if (providers.empty()) {
    finish(id, {}, state->stagingDir);
    return;
  }

  // The first of the group's notification and the watchdog wins; the other does nothing.
  // Held weakly like the loaders: the group and the watchdog may outlive the controller.
  std::weak_ptr<VumoPellShareViewController> weak = weak_from_this();
  // timedOut is true only when the watchdog calls this; the group's notification passes false.
  auto finishOnce = [weak, state](bool timedOut) {
    std::shared_ptr<platform::WorkItem> watchdog;
    {
      std::lock_guard lock(state->finishLock);
      if (state->finished) return;
      state->finished = true;
      // Dropping the slot also breaks the cycle state -> watchdog -> this closure -> state.
      watchdog = std::move(state->watchdog);
    }
    // Cancelled after finishLock is released, so the watchdog's own call, if it is already
    // running, waits for no lock held here.
    if (watchdog) watchdog->cancel();
    auto self = weak.lock();
    // When the controller is gone nothing is written or opened on this path.
    if (!self) return;
    std::vector<ManifestItem> items;
    {
      std::lock_guard lock(state->resultsLock);
      // The map yields results in index order, which is the attachments' order.
      for (const auto& [index, item] : state->results) items.push_back(item);
    }
    if (timedOut) {
      char timeout[32];
      // loadWatchdogTimeout of 25.0 prints as "25.0".
      std::snprintf(timeout, sizeof timeout, "%.1f", loadWatchdogTimeout);
      self->log("id=" + state->requestID + " attachment 回调丢失，" + timeout +
                "s 看门狗按已完成 " + std::to_string(items.size()) + "/" +
                std::to_string(state->providerCount) + " 条收尾");
    }
    self->finish(state->requestID, items, state->stagingDir);
  };

  // Kept out of the state: the group holds finishOnce until it empties, which it never
  // does when an attachment never reports, and finishOnce holds the state.
  auto group = std::make_shared<platform::DispatchGroup>();
  const std::vector<std::string> utis = {std::string(utiFileURL), std::string(utiPlainText),
                                         std::string(utiWebURL)};
  for (size_t i = 0; i < providers.size(); ++i) {
    // Enter before loading starts, so an attachment that completes at once cannot empty the
    // group while later ones have not been started.
    group->enter();
    // Each attachment gets its own copy of the type list, which loadAttachment consumes front
    // first.
    loadAttachment(providers[i], i, state->stagingDir, utis,
                   [state, group, i](std::optional<ManifestItem> item) {
                     {
                       std::lock_guard lock(state->resultsLock);
                       // A failed attachment stores nothing, so its index is simply missing from
                       // the results.
                       if (item) state->results[i] = std::move(*item);
                     }
                     // Leaving only after the result is stored means the notification sees every
                     // stored result.
                     group->leave();
                   });
  }
  // Runs finishOnce on the main queue once every entered attachment has left the group.
  group->notify(*surroundings_.mainQueue, [finishOnce] { finishOnce(false); });

  auto watchdog = std::make_shared<platform::WorkItem>([finishOnce] { finishOnce(true); });
  {
    std::lock_guard lock(state->finishLock);
    // When every attachment completed before this point, the request is already finished and the
    // watchdog is not kept; it still fires later, but finishOnce then returns at once.
    if (!state->finished) state->watchdog = watchdog;
  }
  surroundings_.mainQueue->asyncAfter(loadWatchdogTimeout, watchdog);
}

void VumoPellShareViewController::loadAttachment(std::shared_ptr<ItemProvider> provider,
                                                 size_t index, std::string stagingDir,
                                                 std::vector<std::string> utis,
                                                 Completion completion) {
  // The type list runs out after file URL or text failed, or when the provider had none of the
  // three types.
  if (utis.empty()) {
    // Registered-type fallback: any data type that is neither text nor a link, as a file.
    std::vector<std::string> types;
    for (const auto& identifier : provider->registeredTypeIdentifiers()) {
      auto type = platform::uniformTypeWithIdentifier(identifier);
      // Only data types that are neither text nor links: an image type passes, plain text and web
      // links do not.
      if (type && platform::uniformTypeConforms(*type, platform::kUTTypeData) &&
          !platform::uniformTypeConforms(*type, platform::kUTTypeText) &&
          !platform::uniformTypeConforms(*type, platform::kUTTypeURL)) {
        types.push_back(identifier);
      }
    }
    loadFileRepresentation(std::move(provider), index, std::move(stagingDir), std::move(types),
                           std::move(completion));
    return;
  }

  const std::string type = utis.front();
  std::vector<std::string> rest(utis.begin() + 1, utis.end());
  // Types the provider does not offer are skipped by recursing on the rest of the list.
  if (!provider->hasItemConformingToTypeIdentifier(type)) {
    loadAttachment(std::move(provider), index, std::move(stagingDir), std::move(rest),
                   std::move(completion));
    return;
  }

  std::weak_ptr<VumoPellShareViewController> weak = weak_from_this();
  if (type == utiFileURL) {
    provider->loadURLObject([weak, provider, index, stagingDir, rest, completion](
                                std::optional<Url> url, std::optional<ShareHostError> error) {
      auto self = weak.lock();
      // A gone controller still reports an empty result, so the group's count still goes down.
      if (!self) return completion(std::nullopt);
      if (url && url->isFileURL()) {
        std::string source = nulBytesAsSeparators(url->path().value_or(""));
        // A file URL ends the attachment, whether or not its copy succeeds.
        return completion(
            self->stageAttachment(lastPathComponent(source), index, stagingDir, stageFile(source)));
      }
      // Reached on a load error or on a URL that is not a file URL; the next type is tried.
      self->log(attachmentLabel(index) + "：file-url 读取失败（" + describe(error, "非文件 URL") +
                "），尝试下一类型");
      self->loadAttachment(provider, index, stagingDir, rest, completion);
    });
  } else if (type == utiPlainText) {
    provider->loadStringObject(
        [weak, provider, index, stagingDir, rest, completion](std::optional<std::string> text,
                                                              std::optional<ShareHostError> error) {
          auto self = weak.lock();
          if (!self) return completion(std::nullopt);
          if (text) return completion(ManifestItem{{"kind", "text"}, {"text", *text}});
          self->log(attachmentLabel(index) + "：text 读取失败（" + describe(error, "unknown") +
                    "），尝试下一类型");
          self->loadAttachment(provider, index, stagingDir, rest, completion);
        });
  } else if (type == utiWebURL) {
    // A link needs nothing of the controller, so it is kept even when the controller is gone.
    auto sink = surroundings_.systemLog;
    provider->loadURLObject(
        [sink, index, completion](std::optional<Url> url, std::optional<ShareHostError> error) {
          // An empty absolute string counts as a failure, and a failed web URL ends the attachment
          // without the registered-type fallback.
          if (url && !url->absoluteString().empty()) {
            return completion(ManifestItem{{"kind", "url"}, {"url", url->absoluteString()}});
          }
          writeLog(sink, attachmentLabel(index) + "：url 读取失败（" + describe(error, "unknown") +
                             "），跳过");
          completion(std::nullopt);
        });
  } else {
    // Reached only for a type other than the three this function knows.
    completion(std::nullopt);
  }
}

// One attachment's walk over its data types, shared by the loads of every step: one load runs
// at a time, each moving `next` on, so the list is read in place and never copied.
struct VumoPellShareViewController::FileRepresentationWalk {
  // Weak, so a walk still in flight does not keep the controller alive.
  std::weak_ptr<VumoPellShareViewController> controller;
  std::shared_ptr<ItemProvider> provider;
  size_t index = 0;
  std::string stagingDir;
  std::vector<std::string> types;
  Completion completion;
  size_t next = 0;   // the type that the next step loads
  std::string name;  // the name under which this step's type is staged
};

void VumoPellShareViewController::loadFileRepresentation(std::shared_ptr<ItemProvider> provider,
                                                         size_t index, std::string stagingDir,
                                                         std::vector<std::string> types,
                                                         Completion completion) {
  // Shared by the file and the data callbacks of each step, so both see the same position and
  // name.
  auto walk = std::make_shared<FileRepresentationWalk>();
  walk->controller = weak_from_this();
  walk->provider = std::move(provider);
  walk->index = index;
  walk->stagingDir = std::move(stagingDir);
  walk->types = std::move(types);
  walk->completion = std::move(completion);
  loadNextFileRepresentation(std::move(walk));
}

void VumoPellShareViewController::loadNextFileRepresentation(
    std::shared_ptr<FileRepresentationWalk> walk) {
  // Also the first step when the fallback found no usable types at all.
  if (walk->next == walk->types.size()) {
    log(attachmentLabel(walk->index) + "：所有类型均失败，跳过");
    walk->completion(std::nullopt);
    return;
  }
  // next moves on here, so the callbacks of this step find their type at next - 1.
  const std::string& type = walk->types[walk->next++];

  // Index 0 gives "attachment-1".
  const std::string fallbackName = "attachment-" + std::to_string(walk->index + 1);
  // Only the last path component of the suggested name is kept, so a suggested name cannot place
  // the file outside the files directory.
  std::string name = lastPathComponent(
      nulBytesAsSeparators(walk->provider->suggestedName().value_or(fallbackName)));
  if (name.empty()) name = fallbackName;
  // A name without an extension gets the type's preferred one: "photo" with a type whose extension
  // is "jpg" becomes "photo.jpg".
  if (pathExtension(name).empty()) {
    auto uniformType = platform::uniformTypeWithIdentifier(type);
    if (uniformType && uniformType->preferredFilenameExtension) {
      name += "." + *uniformType->preferredFilenameExtension;
    }
  }
  walk->name = std::move(name);

  walk->provider->loadFileRepresentation(
      type, [walk](std::optional<std::string> file, std::optional<ShareHostError>) {
        auto self = walk->controller.lock();
        if (!self) return walk->completion(std::nullopt);
        // The host removes its temporary file when this returns, so it is copied now.
        if (file) {
          if (auto item = self->stageAttachment(walk->name, walk->index, walk->stagingDir,
                                                stageFile(*file))) {
            return walk->completion(std::move(item));
          }
        }
        // When the file is missing or could not be staged, the same type is tried again as data.
        walk->provider->loadDataRepresentation(
            walk->types[walk->next - 1],
            [walk](std::optional<std::string> data, std::optional<ShareHostError>) {
              auto self = walk->controller.lock();
              if (!self) return walk->completion(std::nullopt);
              if (data) {
                if (auto item = self->stageAttachment(walk->name, walk->index, walk->stagingDir,
                                                      writeData(std::move(*data)))) {
                  return walk->completion(std::move(item));
                }
              }
              // Neither file nor data worked for this type, so the walk moves on to the next one.
              self->loadNextFileRepresentation(walk);
            });
      });
}

std::optional<ManifestItem> VumoPellShareViewController::stageAttachment(
    const std::string& name, size_t index, const std::string& stagingDir, const Writer& write) {
  // An empty name gets no file; the attachment is reported as failed.
  if (name.empty()) {
    log(attachmentLabel(index) + "：文件名为空，跳过");
    return std::nullopt;
  }
  // One attachment at a time picks its name and writes, so equal names never collide.
  std::lock_guard lock(stagingLock_);
  std::string filesDir = appendingPathComponent(stagingDir, "files");
  std::optional<platform::FileError> failed = platform::createDirectories(filesDir);
  if (!failed) {
    std::optional<std::string> destination =
        uniqueDestination(name, filesDir, platform::itemExists, uniqueNames_);
    if (!destination) {
      // When every tried name is taken, the attachment fails as an EEXIST copy error on its plain
      // name.
      failed = platform::fileErrorFrom(platform::cocoaFileError(
          platform::FileOperation::kCopy, EEXIST, appendingPathComponent(filesDir, name)));
    } else if (!(failed = write(*destination))) {
      return ManifestItem{
          {"kind", "file"}, {"name", lastPathComponent(*destination)}, {"path", *destination}};
    }
  }
  // failed is set on every path that reaches here: the directory, the name search or the write
  // failed.
  log(attachmentLabel(index) + "：复制 " + name + " 失败：" + failed->localizedDescription);
  return std::nullopt;
}

VumoPellShareViewController::Writer VumoPellShareViewController::stageFile(std::string source) {
  return [source = std::move(source)](const std::string& destination) {
    // The copy runs only when stageAttachment calls the writer, after the destination name is
    // chosen.
    return copyWithoutOutwardLinks(source, destination);
  };
}

VumoPellShareViewController::Writer VumoPellShareViewController::writeData(std::string bytes) {
  return [bytes = std::move(bytes)](const std::string& destination) {
    // Written atomically, so a failed write does not leave a partial file at the destination name.
    return platform::fileErrorFrom(platform::writeFileAtomically(destination, bytes));
  };
}

void VumoPellShareViewController::finish(const std::string& requestID,
                                         const std::vector<ManifestItem>& items,
                                         const std::string& stagingDir) {
  // A failed manifest is only logged; the link is still opened and the request still completed.
  if (auto failed = writeManifest(requestID, items, stagingDir)) {
    log("id=" + requestID + " 写 manifest 失败：" + failed->localizedDescription);
  }
  std::string link = deepLinkText(requestID);
  std::optional<Url> url = Url::withString(link);
  if (!url) {
    // An invalid link completes the request directly, without openDeepLink.
    log("id=" + requestID + " 深链非法：" + link);
    completeActiveRequest();
    return;
  }
  openDeepLink(*url, requestID, items.size());
}

std::optional<platform::FileError> VumoPellShareViewController::writeManifest(
    const std::string& requestID, const std::vector<ManifestItem>& items,
    const std::string& stagingDir) {
  return platform::fileErrorFrom(platform::writeFileAtomically(
      appendingPathComponent(stagingDir, manifestFileName), manifestJSON(requestID, items)));
}

std::optional<std::string> VumoPellShareViewController::resolveHostAppURL() const {
  // A file path despite the function's name: the containing .app, or nothing when the bundle is
  // not inside one.
  return hostApplicationPath(surroundings_.mainBundlePath());
}

void VumoPellShareViewController::openDeepLink(const Url& link, const std::string& requestID,
                                               size_t itemCount) {
  // Shared by the time limit and the open callback, so only the first outcome is logged and
  // completes the request.
  struct Once {
    std::mutex lock;
    bool done = false;
  };
  auto once = std::make_shared<Once>();
  // The closures hold the controller strongly, so it stays alive until the timer and the open
  // callback have run.
  auto self = shared_from_this();
  auto completeOnce = [self, once, link, requestID, itemCount](const std::string& outcome) {
    {
      std::lock_guard lock(once->lock);
      if (once->done) return;
      once->done = true;
    }
    self->log("id=" + requestID + " items=" + std::to_string(itemCount) + " open " +
              link.absoluteString() + " -> " + outcome);
    // Completion is posted to the main queue, whichever thread reported the outcome.
    self->surroundings_.mainQueue->async([self] { self->completeActiveRequest(); });
  };

  platform::Workspace* workspace = surroundings_.workspace;
  std::optional<std::string> host = resolveHostAppURL();
  // Without a containing application the link goes straight to the default handler and the request
  // completes at once.
  if (!host) {
    bool opened = workspace->openURL(link);
    completeOnce(std::string("fallback(no host app) opened=") + (opened ? "true" : "false"));
    return;
  }
  std::string appName = lastPathComponent(*host);
  // After hostOpenTimeout the request completes even if the targeted open has not reported; a
  // later report is then neither logged nor completes again.
  surroundings_.mainQueue->asyncAfter(hostOpenTimeout, [completeOnce, appName] {
    completeOnce("timeout(targeted " + appName + " pending)");
  });
  workspace->openURLsWithApplication(
      {link}, *host, [completeOnce, appName, link, workspace](std::optional<ShareHostError> error) {
        if (!error) return completeOnce("targeted " + appName);
        // Still worth opening through the default handler even after the time limit.
        bool opened = workspace->openURL(link);
        completeOnce("fallback(targeted failed: " + error->localizedDescription +
                     ") opened=" + (opened ? "true" : "false"));
      });
}

}  // namespace vumo::share
