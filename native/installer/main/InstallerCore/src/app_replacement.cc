#include "vumo/installer/app_replacement.h"

#include <cerrno>

#include "vumo/installer/text_characters.h"
#include "vumo/platform/bundle_info.h"
#include "vumo/platform/file_manager.h"
#include "vumo/platform/path_components.h"
#include "vumo/platform/symbolic_links.h"

namespace vumo::installer {

namespace {

void throwIfError(const ErrorRef& error) {
  if (error) throw Error(error);
}

std::string appending(const std::string& dir, const std::string& component) {
  return dir.back() == '/' ? dir + component : dir + "/" + component;
}

// How many names beside the backup path are tried for a backup that cannot be deleted, and
// beside the staging path for a staging copy when something that cannot be removed holds it.
constexpr int kSetAsideNames = 100;

std::string setAsideName(const std::string& path, int n) { return path + "-" + std::to_string(n); }

// Whether something is left at a sibling path. The installer never puts a symbolic link there:
// one is a leftover in itself, dangling or not, and is removed rather than followed.
bool leftoverAt(InstallerFileManaging& fileManager, const std::string& path) {
  return fileManager.isSymbolicLink(path) || fileManager.fileExists(path);
}

// Moves an undeletable backup out of the way of the next one; its new path. Throws `removal`
// when it cannot be moved either.
std::string setBackupAside(InstallerFileManaging& fileManager, const std::string& backup,
                           const Error& removal) {
  for (int n = 1; n <= kSetAsideNames; ++n) {
    const std::string aside = setAsideName(backup, n);
    if (leftoverAt(fileManager, aside)) continue;
    try {
      fileManager.moveItem(backup, aside);
    } catch (const Error&) {
      throw removal;
    }
    return aside;
  }
  throw removal;
}

// Items that earlier runs left under the set-aside names of `path` go once they can; those that
// still cannot are no failure and stay for a later run. `kept` is left alone.
void sweepSetAside(InstallerFileManaging& fileManager, const std::string& path,
                   const std::optional<std::string>& kept = std::nullopt) {
  for (int n = 1; n <= kSetAsideNames; ++n) {
    const std::string aside = setAsideName(path, n);
    if (aside == kept || !leftoverAt(fileManager, aside)) continue;
    try {
      fileManager.removeItem(aside);
    } catch (const Error&) {
    }
  }
}

// Where this run stages its copy: the staging path, or when something that could not be removed
// holds it (another account's folder, say), the first free name beside it. With none free, the
// staging path, where the copy then fails as one onto an existing item.
std::string freeStagingPath(InstallerFileManaging& fileManager, const std::string& staging) {
  if (!leftoverAt(fileManager, staging)) return staging;
  for (int n = 1; n <= kSetAsideNames; ++n) {
    const std::string aside = setAsideName(staging, n);
    if (!leftoverAt(fileManager, aside)) return aside;
  }
  return staging;
}

// Removes the staging copy however the replacement ends; a failed removal is left for the next
// run's recovery.
class StagingCleanup {
 public:
  StagingCleanup(InstallerFileManaging& fileManager, std::string staging)
      : fileManager_(fileManager), staging_(std::move(staging)) {}
  ~StagingCleanup() {
    try {
      if (leftoverAt(fileManager_, staging_)) fileManager_.removeItem(staging_);
    } catch (...) {
    }
  }

 private:
  InstallerFileManaging& fileManager_;
  std::string staging_;
};

}  // namespace

PlatformFileManager& PlatformFileManager::defaultManager() {
  static PlatformFileManager manager;
  return manager;
}

bool PlatformFileManager::fileExists(const std::string& path) { return platform::fileExists(path); }
bool PlatformFileManager::isSymbolicLink(const std::string& path) {
  return platform::isSymbolicLink(path);
}
void PlatformFileManager::copyItem(const std::string& at, const std::string& to) {
  throwIfError(platform::copyItem(at, to));
}
void PlatformFileManager::moveItem(const std::string& at, const std::string& to) {
  throwIfError(platform::moveItem(at, to));
}
void PlatformFileManager::removeItem(const std::string& at) {
  throwIfError(platform::removeItem(at));
}
int PlatformFileManager::enumerate(const std::string& root,
                                   const std::function<void(const platform::TreeItem&)>& visit,
                                   const platform::SkippedFolder& skipped) {
  return platform::visitTree(root, visit, skipped);
}

std::optional<std::vector<std::string>> PlatformFileManager::contentsOfDirectory(
    const std::string& path) {
  return platform::contentsOfDirectory(path);
}

bool shouldPromptQuitBeforeInstall(bool targetExisted, bool isRunning) {
  return targetExisted && isRunning;
}

std::optional<BundleVersion> readBundleVersion(const std::string& appURL) {
  std::optional<platform::InfoDictionary> info = platform::readBundleInfoDictionary(appURL);
  if (!info) return std::nullopt;
  auto stringFor = [&](const char* key) -> const std::string* {
    auto it = info->find(key);
    return it == info->end() ? nullptr : it->second.asString();
  };
  const std::string* shortVersion = stringFor("CFBundleShortVersionString");
  if (!shortVersion) return std::nullopt;
  const std::string* buildVersion = stringFor("CFBundleVersion");
  if (!buildVersion) return std::nullopt;
  return BundleVersion{*shortVersion, *buildVersion};
}

AppReplacementPaths appReplacementPaths(const std::string& targetApp) {
  const std::string dir = platform::parentDirectory(targetApp);
  const std::string name = lastPathComponent(targetApp);
  return {appending(dir, "." + name + ".installing"), appending(dir, "." + name + ".backup")};
}

std::optional<std::string> recoverInterruptedAppReplacement(const std::string& targetApp,
                                                            InstallerFileManaging& fileManager) {
  const AppReplacementPaths paths = appReplacementPaths(targetApp);
  std::optional<std::string> retained;
  if (fileManager.isSymbolicLink(targetApp) && !fileManager.fileExists(targetApp)) {
    // A link that leads nowhere is no installed copy, and it would stand in the way of the one
    // that comes: the link goes, never anything it names.
    fileManager.removeItem(targetApp);
  }
  if (fileManager.isSymbolicLink(paths.backupApp)) {
    // Not an application this installer moved aside.
    fileManager.removeItem(paths.backupApp);
  } else if (fileManager.fileExists(paths.backupApp)) {
    if (fileManager.fileExists(targetApp)) {
      // The new copy was activated; only the old one's deletion was missing.
      try {
        fileManager.removeItem(paths.backupApp);
      } catch (const Error& error) {
        // The target is complete: the backup is kept, but not where this run's own goes.
        retained = setBackupAside(fileManager, paths.backupApp, error);
      }
    } else {
      // The old copy was moved aside and the new one never arrived.
      fileManager.moveItem(paths.backupApp, targetApp);
    }
  }
  if (leftoverAt(fileManager, paths.stagingApp)) {
    try {
      fileManager.removeItem(paths.stagingApp);
    } catch (const Error&) {
      // Nothing of the installed application is in it: the run stages under another name.
    }
  }
  sweepSetAside(fileManager, paths.stagingApp);
  sweepSetAside(fileManager, paths.backupApp, retained);
  return retained;
}

AppReplacementResult replaceAppPayload(const std::string& payload, const std::string& targetApp,
                                       InstallerFileManaging& fileManager,
                                       const BeforeActivatingPayload& beforeActivatingPayload) {
  std::optional<std::string> retainedEarlier;
  try {
    retainedEarlier = recoverInterruptedAppReplacement(targetApp, fileManager);
  } catch (const Error& error) {
    throw Error(InstallerStagedError(InstallerFailureStage::activate, error));
  }
  const AppReplacementPaths paths = appReplacementPaths(targetApp);
  const std::string staging = freeStagingPath(fileManager, paths.stagingApp);
  StagingCleanup cleanup(fileManager, staging);

  try {
    fileManager.copyItem(payload, staging);
  } catch (const Error& error) {
    throw Error(InstallerStagedError(InstallerFailureStage::copy, error));
  }

  if (beforeActivatingPayload) beforeActivatingPayload();

  const bool targetExisted = fileManager.fileExists(targetApp);
  if (targetExisted) {
    try {
      fileManager.moveItem(targetApp, paths.backupApp);
    } catch (const Error& error) {
      throw Error(InstallerStagedError(InstallerFailureStage::activate, error));
    }
  }

  try {
    fileManager.moveItem(staging, targetApp);
  } catch (const Error& activationError) {
    if (targetExisted && !fileManager.fileExists(targetApp) &&
        fileManager.fileExists(paths.backupApp)) {
      try {
        fileManager.moveItem(paths.backupApp, targetApp);
      } catch (const Error& rollbackError) {
        UserInfo info;
        if (activationError.record()) {
          info[platform::kUnderlyingErrorKey] = activationError.record();
        } else {
          info[platform::kUnderlyingErrorKey] = activationError.description();
        }
        info["rollback_error"] = rollbackError.description();
        throw Error(InstallerStagedError(
            InstallerFailureStage::activate,
            Error(makeInstallerError(InstallerErrorCode::activationAndRollbackFailed,
                                     std::move(info)))));
      }
    }
    throw Error(InstallerStagedError(InstallerFailureStage::activate, activationError));
  }

  AppReplacementResult result;
  if (fileManager.fileExists(paths.backupApp)) {
    try {
      fileManager.removeItem(paths.backupApp);
    } catch (const Error&) {
      // Not a failure: the next run's recovery deletes it.
      result.retainedBackup = paths.backupApp;
    }
  }
  if (!result.retainedBackup) result.retainedBackup = retainedEarlier;
  return result;
}

bool removeQuarantineAttribute(const platform::TreeItem& item) {
  int error = platform::removeExtendedAttributeNoFollow(item, platform::kQuarantineAttributeName);
  return error == 0 || error == platform::kNoSuchAttributeError;
}

bool stripQuarantineAttributeTree(const std::string& bundle, PlatformFileManager& fileManager,
                                  const XattrRemover& xattrRemover) {
  // The bundle itself comes first; an unreadable folder is skipped and the walk goes on, but
  // whatever it holds keeps its mark.
  bool handled = true;
  const int walked = fileManager.enumerate(
      bundle,
      [&](const platform::TreeItem& item) {
        if (!xattrRemover(item)) handled = false;
      },
      [&](const platform::TreeItem&, int) { handled = false; });
  return handled && (walked == 0 || walked == ENOTDIR);
}

}  // namespace vumo::installer
