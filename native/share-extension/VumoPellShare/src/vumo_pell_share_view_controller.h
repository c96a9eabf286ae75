// The extension's one view controller: takes a share request, loads every attachment by type,
// stages files, and hands the ordered items to the main application through the manifest and
// the deep link.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "share_handoff.h"
#include "vumo/platform/file_ops.h"
#include "vumo/platform/program_loop.h"
#include "vumo/platform/share_host.h"

namespace vumo::share {

// Everything the controller takes from its surroundings; standard() is the platform's.
struct ShareSurroundings {
  platform::EventLoop* mainQueue = nullptr;
  platform::Workspace* workspace = nullptr;
  std::function<std::string()> temporaryDirectory;
  std::function<std::string()> mainBundlePath;
  std::function<std::string()> makeRequestID;
  std::function<void(std::string_view line)> systemLog;

  static ShareSurroundings standard();
};

// The progress view shown while a request loads: a small spinner and a label.
struct ShareProgressView {
  double width = 0, height = 0;
  struct {
    std::string style, controlSize;
    bool indeterminate = false, animating = false;
  } indicator;
  struct {
    std::string text, font, textColor, lineBreakMode;
  } label;
  std::vector<std::string> constraints;
  double preferredWidth = 0, preferredHeight = 0;
};

class VumoPellShareViewController final
    : public platform::ExtensionPrincipal,
      public std::enable_shared_from_this<VumoPellShareViewController> {
 public:
  using Completion = std::function<void(std::optional<ManifestItem>)>;
  // Writes the staged file at the destination path.
  using Writer = std::function<std::optional<platform::FileError>(const std::string&)>;

  static std::shared_ptr<VumoPellShareViewController> create(
      ShareSurroundings surroundings = ShareSurroundings::standard());

  void loadView() override;
  void beginRequest(std::shared_ptr<platform::ExtensionContext> context) override;

  void loadAttachment(std::shared_ptr<platform::ItemProvider> provider, size_t index,
                      std::string stagingDir, std::vector<std::string> utis, Completion completion);
  void loadFileRepresentation(std::shared_ptr<platform::ItemProvider> provider, size_t index,
                              std::string stagingDir, std::vector<std::string> types,
                              Completion completion);

  std::optional<ManifestItem> stageAttachment(const std::string& name, size_t index,
                                              const std::string& stagingDir, const Writer& write);
  // Copies a shared file or folder; a shared link is copied as what it points to, and links
  // that would lead out of the staged copy are left out of it.
  static Writer stageFile(std::string source);
  static Writer writeData(std::string bytes);

  void finish(const std::string& requestID, const std::vector<ManifestItem>& items,
              const std::string& stagingDir);
  std::optional<platform::FileError> writeManifest(const std::string& requestID,
                                                   const std::vector<ManifestItem>& items,
                                                   const std::string& stagingDir);
  std::optional<std::string> resolveHostAppURL() const;
  void openDeepLink(const platform::Url& link, const std::string& requestID, size_t itemCount);

  const std::optional<ShareProgressView>& view() const { return view_; }
  std::shared_ptr<platform::ExtensionContext> activeExtensionContext() const;

 private:
  struct FileRepresentationWalk;

  explicit VumoPellShareViewController(ShareSurroundings surroundings);
  void log(std::string_view message) const;
  void completeActiveRequest();
  // One step of loadFileRepresentation: the walk's next type, by file and then by data.
  void loadNextFileRepresentation(std::shared_ptr<FileRepresentationWalk> walk);

  ShareSurroundings surroundings_;
  std::optional<ShareProgressView> view_;
  mutable std::mutex contextLock_;  // the context is set on the request's thread, read on others
  std::shared_ptr<platform::ExtensionContext> activeExtensionContext_;
  std::mutex stagingLock_;
  UniqueNameMemory uniqueNames_;  // under stagingLock_
};

}  // namespace vumo::share
