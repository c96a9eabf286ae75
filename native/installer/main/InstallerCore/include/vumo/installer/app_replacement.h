// Puts a new copy of the application bundle in place of the installed one through a staging
// copy and a backup beside the target, so that a complete application always lies at the target
// or the backup path; the next run's recovery repairs what an interrupted run left.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vumo/installer/bundle_version.h"
#include "vumo/installer/installer_error.h"
#include "vumo/platform/file_manager.h"

namespace vumo::installer {

// The file operations of the replacement. Each throwing operation throws an `Error` holding the
// platform's file error.
class InstallerFileManaging {
 public:
  virtual ~InstallerFileManaging() = default;
  // A final symbolic link is followed: a dangling link counts as absent.
  virtual bool fileExists(const std::string& path) = 0;
  // Whether the item at the path is itself a symbolic link (dangling or not).
  virtual bool isSymbolicLink(const std::string& path) = 0;
  // Copies a whole tree (links as links); fails when the destination exists.
  virtual void copyItem(const std::string& at, const std::string& to) = 0;
  // Renames within a volume, copies then removes across volumes; fails when the destination
  // exists.
  virtual void moveItem(const std::string& at, const std::string& to) = 0;
  // Removes a whole tree.
  virtual void removeItem(const std::string& at) = 0;
};

// The platform's file manager.
class PlatformFileManager : public InstallerFileManaging {
 public:
  static PlatformFileManager& defaultManager();

  bool fileExists(const std::string& path) override;
  bool isSymbolicLink(const std::string& path) override;
  void copyItem(const std::string& at, const std::string& to) override;
  void moveItem(const std::string& at, const std::string& to) override;
  void removeItem(const std::string& at) override;
  // A deep walk of the item and, when it is a folder, its contents (see platform::visitTree):
  // folders that cannot be read are reported to `skipped`; 0, ENOTDIR when the item is no
  // folder, or the error that ended the walk.
  virtual int enumerate(const std::string& root,
                        const std::function<void(const platform::TreeItem&)>& visit,
                        const platform::SkippedFolder& skipped);
  // The folder's direct entries (full paths, hidden ones included), or nothing when it cannot
  // be read.
  virtual std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path);
};

struct AppReplacementPaths {
  std::string stagingApp;  // <dir>/.<name>.installing (or a set-aside name when that is held)
  std::string backupApp;   // <dir>/.<name>.backup

  bool operator==(const AppReplacementPaths&) const = default;
};

struct AppReplacementResult {
  // The backup that could not be deleted after a successful replacement (or, failing that, an
  // earlier run's backup that the recovery could not delete and set aside).
  std::optional<std::string> retainedBackup;
};

bool shouldPromptQuitBeforeInstall(bool targetExisted, bool isRunning);

// The bundle's CFBundleShortVersionString and CFBundleVersion when both are strings.
std::optional<BundleVersion> readBundleVersion(const std::string& appURL);

AppReplacementPaths appReplacementPaths(const std::string& targetApp);

// Turns what an interrupted replacement left back into one complete application at the target;
// throws the first file error. A symbolic link at the staging or backup path, or one at the
// target that leads nowhere, is removed, never followed or restored. Beside a complete target, a
// backup that cannot be deleted is set aside (at "<backup>-<n>", n from 1 to 100) so that it
// blocks no install; its new path is returned. Whatever is at the staging path is removed where
// it can be; what cannot be removed is no failure (the replacement then stages at
// "<staging>-<n>", n from 1 to 100). Items under those set-aside names of earlier runs are
// deleted where they can be and otherwise kept without a failure.
std::optional<std::string> recoverInterruptedAppReplacement(
    const std::string& targetApp,
    InstallerFileManaging& fileManager = PlatformFileManager::defaultManager());

using BeforeActivatingPayload = std::function<void()>;

// Throws staged errors (`copy` for the copy, `activate` for recovery, moving aside, activation
// and rollback); the hook's own errors pass through unchanged.
AppReplacementResult replaceAppPayload(
    const std::string& payload, const std::string& targetApp,
    InstallerFileManaging& fileManager = PlatformFileManager::defaultManager(),
    const BeforeActivatingPayload& beforeActivatingPayload = {});

// Takes the item the walk came to: its folder and name, and its path on request. Items may lie
// deeper than a path call reaches, and a path made for each would cost the square of the depth.
using XattrRemover = std::function<bool(const platform::TreeItem& item)>;

// Removes "com.apple.quarantine" from the item itself without following a symbolic link; true
// when removed or not there.
bool removeQuarantineAttribute(const platform::TreeItem& item);

// Runs the remover on the bundle and every item below it, in one walk; true when all were
// handled. A folder that cannot be read is passed over, and what it holds counts as not
// handled; so does a walk that could not go on.
bool stripQuarantineAttributeTree(
    const std::string& bundle,
    PlatformFileManager& fileManager = PlatformFileManager::defaultManager(),
    const XattrRemover& xattrRemover = &removeQuarantineAttribute);

}  // namespace vumo::installer
