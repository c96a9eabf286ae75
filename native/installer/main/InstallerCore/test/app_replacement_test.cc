#include "vumo/installer/app_replacement.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "../../../../testing/bounded_child.h"
#include "../../../../testing/deep_tree.h"
#include "../../../../testing/ordinary_user.h"
#include "test_support.h"
#include "vumo/platform/file_manager.h"

namespace vumo::installer {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes an application bundle whose marker file names its version.
void makeApp(const fs::path& app, const std::string& version) {
  fs::create_directories(app / "Contents/MacOS");
  std::ofstream(app / "Contents/Info.plist")
      << "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string>" << version
      << "</string><key>CFBundleVersion</key><string>7</string></dict></plist>";
  std::ofstream(app / "Contents/MacOS/marker") << version;
  fs::create_symlink("MacOS/marker", app / "Contents/link");
}

// The real file manager, with failures injected per operation and path, and a log of the
// operations that changed something.
class ScriptedFileManager : public PlatformFileManager {
 public:
  std::map<std::string, int> failures;  // "move:<from>" / "copy:<from>" / "remove:<path>" -> errno
  std::vector<std::string> log;

  void copyItem(const std::string& at, const std::string& to) override {
    log.push_back("copy " + name(at) + " " + name(to));
    failIfScripted("copy:" + at, platform::FileOperation::kCopy, at);
    PlatformFileManager::copyItem(at, to);
  }
  void moveItem(const std::string& at, const std::string& to) override {
    log.push_back("move " + name(at) + " " + name(to));
    failIfScripted("move:" + at, platform::FileOperation::kMove, at);
    PlatformFileManager::moveItem(at, to);
  }
  void removeItem(const std::string& at) override {
    log.push_back("remove " + name(at));
    failIfScripted("remove:" + at, platform::FileOperation::kRemove, at);
    PlatformFileManager::removeItem(at);
  }

 private:
  static std::string name(const std::string& path) { return fs::path(path).filename().string(); }
  void failIfScripted(const std::string& key, platform::FileOperation op, const std::string& path) {
    auto it = failures.find(key);
    if (it != failures.end()) throw Error(platform::cocoaFileError(op, it->second, path));
  }
};

class AppReplacementTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  fs::path apps_ = dir_.path() / "Applications";
  std::string target_ = (apps_ / "Vumo.app").string();
  std::string payload_ = (dir_.path() / "payload/Vumo.app").string();
  AppReplacementPaths paths_ = appReplacementPaths(target_);
  ScriptedFileManager fm_;

  void SetUp() override {
    fs::create_directories(apps_);
    makeApp(payload_, "2.0");
  }
  std::string installedVersion() { return readFile(fs::path(target_) / "Contents/MacOS/marker"); }
  std::set<std::string> entries() {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(apps_)) out.insert(e.path().filename().string());
    return out;
  }
};

TEST(AppReplacementPathsTest, SiblingsAreHidden) {
  EXPECT_EQ(appReplacementPaths("/Applications/Vumo.app"),
            (AppReplacementPaths{"/Applications/.Vumo.app.installing",
                                 "/Applications/.Vumo.app.backup"}));
  EXPECT_EQ(appReplacementPaths("/Applications/Vumo.app/").backupApp,
            "/Applications/.Vumo.app.backup");
  EXPECT_TRUE(shouldPromptQuitBeforeInstall(true, true));
  EXPECT_FALSE(shouldPromptQuitBeforeInstall(false, true));
  EXPECT_FALSE(shouldPromptQuitBeforeInstall(true, false));
}

TEST_F(AppReplacementTest, FreshInstallMakesNoBackup) {
  AppReplacementResult result = replaceAppPayload(payload_, target_, fm_);
  EXPECT_FALSE(result.retainedBackup);
  EXPECT_EQ(installedVersion(), "2.0");
  EXPECT_TRUE(fs::is_symlink(fs::path(target_) / "Contents/link"));
  EXPECT_EQ(fm_.log, (std::vector<std::string>{"copy Vumo.app .Vumo.app.installing",
                                               "move .Vumo.app.installing Vumo.app"}));
  EXPECT_EQ(entries(), std::set<std::string>{"Vumo.app"});
}

TEST_F(AppReplacementTest, UpgradePassesThroughTheBackupWithTheDefaultManager) {
  makeApp(target_, "1.0");
  bool hookCalled = false;
  AppReplacementResult result =
      replaceAppPayload(payload_, target_, PlatformFileManager::defaultManager(), [&] {
        hookCalled = true;
        EXPECT_TRUE(fs::exists(paths_.stagingApp));
        EXPECT_EQ(installedVersion(), "1.0");
      });
  EXPECT_TRUE(hookCalled);
  EXPECT_FALSE(result.retainedBackup);
  EXPECT_EQ(installedVersion(), "2.0");
  EXPECT_EQ(entries(), std::set<std::string>{"Vumo.app"});
  EXPECT_EQ(readBundleVersion(target_), (BundleVersion{"2.0", "7"}));
}

TEST_F(AppReplacementTest, RecoveryRepairsEachInterruptedState) {
  struct Case {
    bool target, staging, backup;
    std::string expectedVersion;  // of the app at the target afterwards
  };
  const Case cases[] = {
      {true, true, false, "old"},   // died during the copy
      {false, true, true, "old"},   // died between moving aside and activating
      {true, false, true, "new"},   // died before deleting the backup
      {false, false, true, "old"},  // activation and rollback both failed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.target) + std::to_string(c.staging) + std::to_string(c.backup));
    fs::remove_all(apps_);
    fs::create_directories(apps_);
    if (c.target) makeApp(target_, c.backup ? "new" : "old");
    if (c.staging) makeApp(paths_.stagingApp, "new");
    if (c.backup) makeApp(paths_.backupApp, "old");
    recoverInterruptedAppReplacement(target_, fm_);
    EXPECT_EQ(installedVersion(), c.expectedVersion);
    EXPECT_EQ(entries(), std::set<std::string>{"Vumo.app"});
  }
}

TEST_F(AppReplacementTest, LeftoverBackupWithoutTargetBecomesTheExistingTarget) {
  makeApp(paths_.backupApp, "1.0");
  makeApp(paths_.stagingApp, "junk");
  replaceAppPayload(payload_, target_, fm_);
  EXPECT_EQ(installedVersion(), "2.0");
  EXPECT_EQ(fm_.log.front(), "move .Vumo.app.backup Vumo.app");
  EXPECT_EQ(entries(), std::set<std::string>{"Vumo.app"});
}

Error catchError(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& error) {
    return error;
  }
  ADD_FAILURE() << "nothing thrown";
  return Error(platform::posixError(0));
}

TEST_F(AppReplacementTest, StagesAndCleanupOnFailure) {
  makeApp(target_, "1.0");
  // Recovery failure: activate, nothing done.
  makeApp(paths_.backupApp, "junk");
  fm_.failures["remove:" + paths_.backupApp] = EACCES;
  fm_.failures["move:" + paths_.backupApp] = EACCES;
  Error recovery = catchError([&] { replaceAppPayload(payload_, target_, fm_); });
  ASSERT_TRUE(recovery.staged());
  EXPECT_EQ(recovery.staged()->stage, InstallerFailureStage::activate);
  EXPECT_EQ(recovery.staged()->underlying->record()->code, 513);
  fm_.failures.clear();
  fs::remove_all(paths_.backupApp);

  // Copy failure: copy stage, target untouched, no staging left.
  fm_.failures["copy:" + payload_] = ENOSPC;
  Error copy = catchError([&] { replaceAppPayload(payload_, target_, fm_); });
  ASSERT_TRUE(copy.staged());
  EXPECT_EQ(copy.staged()->stage, InstallerFailureStage::copy);
  EXPECT_EQ(copy.staged()->underlying->record()->code, 640);
  fm_.failures.clear();

  // The hook's error passes through unchanged.
  Error hook = catchError([&] {
    replaceAppPayload(payload_, target_, fm_, [] {
      throw Error(makeInstallerError(InstallerErrorCode::backgroundProcessesRunning));
    });
  });
  ASSERT_TRUE(hook.record());
  EXPECT_EQ(hook.record()->code, 2);

  // Moving aside fails: activate, target still in place.
  fm_.failures["move:" + target_] = EBUSY;
  Error aside = catchError([&] { replaceAppPayload(payload_, target_, fm_); });
  EXPECT_EQ(aside.staged()->stage, InstallerFailureStage::activate);
  fm_.failures.clear();

  EXPECT_EQ(installedVersion(), "1.0");
  EXPECT_EQ(entries(), std::set<std::string>{"Vumo.app"});
}

TEST_F(AppReplacementTest, ActivationFailureRollsBack) {
  makeApp(target_, "1.0");
  fm_.failures["move:" + paths_.stagingApp] = EIO;
  Error error = catchError([&] { replaceAppPayload(payload_, target_, fm_); });
  ASSERT_TRUE(error.staged());
  EXPECT_EQ(error.staged()->stage, InstallerFailureStage::activate);
  EXPECT_EQ(error.staged()->underlying->record()->domain, "NSCocoaErrorDomain");
  EXPECT_EQ(installedVersion(), "1.0");
  EXPECT_EQ(entries(), std::set<std::string>{"Vumo.app"});
}

TEST_F(AppReplacementTest, ActivationAndRollbackFailingGiveCode4) {
  makeApp(target_, "1.0");
  fm_.failures["move:" + paths_.stagingApp] = EIO;
  fm_.failures["move:" + paths_.backupApp] = EACCES;
  Error error = catchError([&] { replaceAppPayload(payload_, target_, fm_); });
  ASSERT_TRUE(error.staged());
  EXPECT_EQ(error.staged()->stage, InstallerFailureStage::activate);
  const ErrorRef& record = error.staged()->underlying->record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->domain, "VumoInstaller");
  EXPECT_EQ(record->code, 4);
  ASSERT_TRUE(record->underlying());
  EXPECT_EQ(record->underlying()->underlying()->code, EIO);
  const std::string* rollback = record->stringValue("rollback_error");
  ASSERT_TRUE(rollback);
  EXPECT_NE(rollback->find("NSCocoaErrorDomain Code=513"), std::string::npos) << *rollback;
  // The old copy waits at the backup path; the next run's recovery restores it.
  EXPECT_EQ(entries(), std::set<std::string>{".Vumo.app.backup"});
  fm_.failures.clear();
  recoverInterruptedAppReplacement(target_, fm_);
  EXPECT_EQ(installedVersion(), "1.0");
}

TEST_F(AppReplacementTest, FreshInstallActivationFailureAttemptsNoRollback) {
  fm_.failures["move:" + paths_.stagingApp] = EIO;
  Error error = catchError([&] { replaceAppPayload(payload_, target_, fm_); });
  EXPECT_EQ(error.staged()->underlying->record()->domain, "NSCocoaErrorDomain");
  EXPECT_EQ(fm_.log, (std::vector<std::string>{"copy Vumo.app .Vumo.app.installing",
                                               "move .Vumo.app.installing Vumo.app",
                                               "remove .Vumo.app.installing"}));
  EXPECT_TRUE(entries().empty());
}

TEST_F(AppReplacementTest, UndeletableBackupIsRetained) {
  makeApp(target_, "1.0");
  fm_.failures["remove:" + paths_.backupApp] = EACCES;
  AppReplacementResult result = replaceAppPayload(payload_, target_, fm_);
  EXPECT_EQ(result.retainedBackup, paths_.backupApp);
  EXPECT_EQ(installedVersion(), "2.0");
}

// A symbolic link at the staging or backup path (dangling, or leading to a folder elsewhere) is
// a leftover like any other: it is removed, never followed, and what it leads to stays.
TEST_F(AppReplacementTest, LinksAtTheSiblingPathsAreRemovedNotFollowed) {
  const fs::path outside = dir_.path() / "outside/Vumo.app";
  for (const bool atBackup : {false, true}) {
    for (const bool dangling : {true, false}) {
      for (const bool installed : {true, false}) {
        SCOPED_TRACE(std::string(atBackup ? "backup" : "staging") +
                     (dangling ? " dangling" : " to a folder") + (installed ? " upgrade" : " new"));
        fs::remove_all(apps_);
        fs::remove_all(outside);
        fs::create_directories(apps_);
        makeApp(outside, "outside");
        if (installed) makeApp(target_, "1.0");
        fs::create_symlink(dangling ? dir_.path() / "nothing" : outside,
                           atBackup ? paths_.backupApp : paths_.stagingApp);
        AppReplacementResult result = replaceAppPayload(payload_, target_, fm_);
        EXPECT_FALSE(result.retainedBackup);
        EXPECT_FALSE(fs::is_symlink(target_));
        EXPECT_EQ(installedVersion(), "2.0");
        EXPECT_EQ(entries(), std::set<std::string>{"Vumo.app"});
        EXPECT_EQ(readFile(outside / "Contents/MacOS/marker"), "outside");
      }
    }
  }
}

// Beside a complete target, an earlier run's backup that cannot be deleted is set aside and
// reported as retained; the install goes on.
TEST_F(AppReplacementTest, UndeletableEarlierBackupIsSetAsideAndTheInstallGoesOn) {
  makeApp(target_, "1.0");
  makeApp(paths_.backupApp, "0.9");
  makeApp(paths_.backupApp + "-1", "0.8");  // a name already taken is skipped
  fm_.failures["remove:" + paths_.backupApp] = EPERM;
  fm_.failures["remove:" + paths_.backupApp + "-1"] = EPERM;
  // This run's own backup can be deleted.
  AppReplacementResult result = replaceAppPayload(
      payload_, target_, fm_, [&] { fm_.failures.erase("remove:" + paths_.backupApp); });
  EXPECT_EQ(installedVersion(), "2.0");
  EXPECT_EQ(result.retainedBackup, paths_.backupApp + "-2");
  EXPECT_EQ(readFile(paths_.backupApp + "-2/Contents/MacOS/marker"), "0.9");
  EXPECT_EQ(entries(),
            (std::set<std::string>{"Vumo.app", ".Vumo.app.backup-1", ".Vumo.app.backup-2"}));

  // When it cannot even be moved, the recovery fails as before, with the removal's error.
  makeApp(paths_.backupApp, "0.9");
  fm_.failures["remove:" + paths_.backupApp] = EPERM;
  fm_.failures["move:" + paths_.backupApp] = EPERM;
  fm_.failures["remove:" + paths_.backupApp + "-2"] = EPERM;
  Error error = catchError([&] { replaceAppPayload(payload_, target_, fm_); });
  ASSERT_TRUE(error.staged());
  EXPECT_EQ(error.staged()->stage, InstallerFailureStage::activate);
  EXPECT_EQ(error.staged()->underlying->record()->underlying()->code, EPERM);
  EXPECT_EQ(fm_.log.back(), "move .Vumo.app.backup .Vumo.app.backup-3");
  EXPECT_EQ(installedVersion(), "2.0");
}

// Backups set aside by earlier runs are deleted by a later recovery once they can be; those that
// still cannot are kept without a word, and names of another form are not the installer's.
TEST_F(AppReplacementTest, SetAsideBackupsAreDeletedOnceTheyCanBe) {
  makeApp(target_, "1.0");
  const std::vector<std::string> setAside = {"-1", "-3", "-100"};
  const std::vector<std::string> others = {"-0", "-01", "-x", "-", "-101", "-1a"};
  for (const std::string& n : setAside) makeApp(paths_.backupApp + n, "0" + n);
  for (const std::string& n : others) fs::create_directories(paths_.backupApp + n);
  fs::create_symlink(dir_.path() / "nothing", paths_.backupApp + "-4");
  makeApp(paths_.backupApp + "-2", "0.2");
  fm_.failures["remove:" + paths_.backupApp + "-2"] = EACCES;

  AppReplacementResult result = replaceAppPayload(payload_, target_, fm_);
  EXPECT_FALSE(result.retainedBackup);
  EXPECT_EQ(installedVersion(), "2.0");
  std::set<std::string> expected = {"Vumo.app", ".Vumo.app.backup-2"};
  for (const std::string& n : others) expected.insert(".Vumo.app.backup" + n);
  EXPECT_EQ(entries(), expected);
}

// A staging name held by something this run cannot remove (another account's folder) fails no
// install: the copy is staged under the next free name. Such names go once they can, and the run
// never takes away the one it stages under; when every name is held, the copy fails as one onto
// an existing item.
TEST_F(AppReplacementTest, StagingNamesThatCannotBeFreedArePassedOver) {
  makeApp(target_, "1.0");
  for (const std::string n : {"", "-1"}) {
    makeApp(paths_.stagingApp + n, "theirs");
    fm_.failures["remove:" + paths_.stagingApp + n] = EACCES;
  }
  bool stagedBeforeActivation = false;
  AppReplacementResult result = replaceAppPayload(payload_, target_, fm_, [&] {
    stagedBeforeActivation = readFile(paths_.stagingApp + "-2/Contents/MacOS/marker") == "2.0";
  });
  EXPECT_TRUE(stagedBeforeActivation);
  EXPECT_FALSE(result.retainedBackup);
  EXPECT_EQ(installedVersion(), "2.0");
  EXPECT_EQ(entries(),
            (std::set<std::string>{"Vumo.app", ".Vumo.app.installing", ".Vumo.app.installing-1"}));
  EXPECT_EQ(readFile(paths_.stagingApp + "/Contents/MacOS/marker"), "theirs");

  // Later, whatever can go goes; names of another form are not this run's to judge.
  fm_.failures.erase("remove:" + paths_.stagingApp + "-1");
  makeApp(paths_.stagingApp + "-100", "left");
  fs::create_directories(paths_.stagingApp + "-101");
  fs::create_directories(paths_.stagingApp + "-x");
  replaceAppPayload(payload_, target_, fm_);
  EXPECT_EQ(installedVersion(), "2.0");
  EXPECT_EQ(entries(),
            (std::set<std::string>{"Vumo.app", ".Vumo.app.installing", ".Vumo.app.installing-101",
                                   ".Vumo.app.installing-x"}));

  for (int n = 1; n <= 100; ++n) {
    const std::string held = paths_.stagingApp + "-" + std::to_string(n);
    fs::create_directories(held);
    fm_.failures["remove:" + held] = EACCES;
  }
  Error error = catchError([&] { replaceAppPayload(payload_, target_, fm_); });
  ASSERT_TRUE(error.staged());
  EXPECT_EQ(error.staged()->stage, InstallerFailureStage::copy);
  EXPECT_EQ(error.staged()->underlying->record()->code, 516);
  EXPECT_EQ(installedVersion(), "2.0");
}

// A symbolic link at the target that leads nowhere is no installed copy: the link alone goes
// and the install is a fresh one (or, beside an earlier run's backup, that backup is restored
// first). A link to a real copy is the installed copy: the link is replaced by the new copy and
// what it led to stays.
TEST_F(AppReplacementTest, LinkAtTheTarget) {
  const fs::path elsewhere = dir_.path() / "elsewhere/Vumo.app";
  for (const char* state : {"dangling", "dangling beside a backup", "to a copy"}) {
    SCOPED_TRACE(state);
    const std::string s = state;
    fs::remove_all(apps_);
    fs::remove_all(elsewhere.parent_path());
    fs::create_directories(apps_);
    fm_.log.clear();
    if (s == "to a copy") makeApp(elsewhere, "1.0");
    if (s == "dangling beside a backup") makeApp(paths_.backupApp, "0.9");
    fs::create_symlink(elsewhere, target_);

    bool targetBeforeActivation = false;
    AppReplacementResult result = replaceAppPayload(
        payload_, target_, fm_, [&] { targetBeforeActivation = fm_.fileExists(target_); });
    EXPECT_FALSE(result.retainedBackup);
    EXPECT_FALSE(fs::is_symlink(target_));
    EXPECT_EQ(installedVersion(), "2.0");
    EXPECT_EQ(entries(), std::set<std::string>{"Vumo.app"});
    EXPECT_EQ(targetBeforeActivation, s != "dangling");
    if (s == "to a copy") {
      EXPECT_EQ(readFile(elsewhere / "Contents/MacOS/marker"), "1.0");
    } else {
      EXPECT_FALSE(fs::exists(elsewhere.parent_path()));
      EXPECT_EQ(fm_.log.front(), "remove Vumo.app");
    }
  }
}

TEST_F(AppReplacementTest, RealFileManagerErrors) {
  auto& fm = PlatformFileManager::defaultManager();
  makeApp(target_, "1.0");
  Error exists = catchError([&] { fm.copyItem(payload_, target_); });
  EXPECT_EQ(exists.record()->code, 516);
  EXPECT_EQ(installedVersion(), "1.0");
  Error moveExists = catchError([&] { fm.moveItem(payload_, target_); });
  EXPECT_EQ(moveExists.record()->code, 516);
  EXPECT_EQ(moveExists.record()->underlying()->code, EEXIST);
  Error missing = catchError([&] { fm.removeItem(dir_.str("nothing")); });
  EXPECT_EQ(missing.record()->code, 4);
  auto listing = fm.contentsOfDirectory(apps_.string());
  ASSERT_TRUE(listing);
  EXPECT_EQ(*listing, std::vector<std::string>{target_});
  EXPECT_FALSE(fm.contentsOfDirectory(dir_.str("nothing")));
  fs::create_symlink(dir_.str("nothing"), dir_.path() / "dangling");
  EXPECT_FALSE(fm.fileExists(dir_.str("dangling")));
  fm.removeItem(dir_.str("dangling"));
  EXPECT_FALSE(fs::is_symlink(dir_.path() / "dangling"));
}

TEST(ReadBundleVersionTest, NeedsTwoStrings) {
  test::TempDir dir;
  EXPECT_FALSE(readBundleVersion(dir.str("missing.app")));
  fs::create_directories(dir.path() / "A.app/Contents");
  EXPECT_FALSE(readBundleVersion(dir.str("A.app")));
  std::ofstream(dir.path() / "A.app/Contents/Info.plist")
      << "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string></string>"
         "<key>CFBundleVersion</key><integer>5</integer></dict></plist>";
  EXPECT_FALSE(readBundleVersion(dir.str("A.app")));
  std::ofstream(dir.path() / "A.app/Contents/Info.plist", std::ios::trunc)
      << "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key><string></string>"
         "<key>CFBundleVersion</key><string>5</string></dict></plist>";
  EXPECT_EQ(readBundleVersion(dir.str("A.app")), (BundleVersion{"", "5"}));
}

// An Info.plist that someone else placed reads as no version: a FIFO, a link to an endless
// device, one larger than any real one or nested deeper never blocks, throws or crashes.
TEST(ReadBundleVersionTest, InfoPlistThatIsNoRealOneReadsAsNone) {
  test::TempDir dir;
  const std::string versions =
      "<key>CFBundleShortVersionString</key><string>1</string>"
      "<key>CFBundleVersion</key><string>5</string>";
  std::string deep = "<plist version=\"1.0\"><dict>" + versions + "<key>x</key>";
  for (int i = 0; i < 65000; ++i) deep += "<array>";
  for (int i = 0; i < 65000; ++i) deep += "</array>";
  deep += "</dict></plist>";
  const std::string large = "<plist version=\"1.0\"><dict>" + versions + "</dict></plist>" +
                            std::string(size_t{1} << 20, '\n');
  const std::string app = dir.str("A.app");
  const std::string info = app + "/Contents/Info.plist";
  for (int kind = 0; kind < 4; ++kind) {
    SCOPED_TRACE(kind);
    fs::remove_all(app);
    fs::create_directories(app + "/Contents");
    if (kind == 0) {
      ASSERT_EQ(::mkfifo(info.c_str(), 0600), 0);
    }
    if (kind == 1) {
      ASSERT_EQ(::symlink("/dev/zero", info.c_str()), 0);
    }
    if (kind == 2) std::ofstream(info) << deep;
    if (kind == 3) std::ofstream(info) << large;
    int status = vumo::testing::runBounded([&] {
      try {
        return !readBundleVersion(app);
      } catch (...) {
        return false;
      }
    });
    EXPECT_EQ(vumo::testing::describeExit(status), "exit 0");
  }
  std::ofstream(info, std::ios::trunc)
      << "<plist version=\"1.0\"><dict>" + versions + "</dict></plist>";
  EXPECT_EQ(readBundleVersion(app), (BundleVersion{"1", "5"}));
}

TEST(StripQuarantineTest, EveryItemIsVisitedAndFailuresAreCounted) {
  test::TempDir dir;
  const fs::path app = dir.path() / "Vumo.app";
  makeApp(app.string(), "1");
  std::ofstream(app / "Contents/.hidden") << "x";
  const std::string refused = (app / "Contents/MacOS/marker").string();
  std::vector<std::string> visited;
  bool ok = stripQuarantineAttributeTree(app.string(), PlatformFileManager::defaultManager(),
                                         [&](const platform::TreeItem& item) {
                                           visited.push_back(item.path());
                                           return visited.back() != refused;
                                         });
  EXPECT_FALSE(ok);
  std::set<std::string> expected = {app.string()};
  for (auto& e : fs::recursive_directory_iterator(app)) expected.insert(e.path().string());
  EXPECT_EQ(std::set<std::string>(visited.begin(), visited.end()), expected);
  EXPECT_EQ(visited.size(), expected.size());
  EXPECT_EQ(visited.front(), app.string());
}

// A folder the walk cannot read is passed over, and the walk goes on, but the strip is not
// complete: whatever that folder holds may still carry the mark.
TEST(StripQuarantineTest, AFolderThatCannotBeReadLeavesTheStripIncomplete) {
  test::TempDir dir;
  const fs::path app = dir.path() / "Vumo.app";
  makeApp(app.string(), "1");
  fs::create_directories(app / "Contents/Resources/closed");
  std::ofstream(app / "Contents/Resources/closed/inside.txt") << "x";
  ::chmod((app / "Contents/Resources/closed").c_str(), 0);
  vumo::testing::handToOrdinaryUser(dir.path().string());
  EXPECT_TRUE(vumo::testing::runAsOrdinaryUser([&] {
    size_t visited = 0;
    const bool handled = stripQuarantineAttributeTree(
        app.string(), PlatformFileManager::defaultManager(), [&](const platform::TreeItem&) {
          ++visited;
          return true;
        });
    // Every item but the one inside the closed folder was visited.
    size_t expected = 1;
    for (auto it =
             fs::recursive_directory_iterator(app, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
      ++expected;
    }
    return !handled && visited == expected;
  }));
}

// The mark goes from every item that carries it, however far below a path's reach it lies; an
// item without it, a symbolic link among them, counts as handled.
TEST(StripQuarantineTest, DefaultRemoverClearsTheAttribute) {
  test::TempDir dir;
  const fs::path app = dir.path() / "Vumo.app";
  makeApp(app.string(), "1");
  const std::string file = (app / "Contents/Info.plist").string();
  const std::string mark = "0081;x";
  if (platform::setExtendedAttributeNoFollow(file, platform::kQuarantineAttributeName, mark) != 0) {
    GTEST_SKIP() << "the temporary file system keeps no user attributes";
  }
  ASSERT_EQ(platform::setExtendedAttributeNoFollow(app.string(), platform::kQuarantineAttributeName,
                                                   mark),
            0);
  // 20 levels of the longest names: 5 kB of path to the file at the bottom.
  const int bottom = vumo::testing::makeDeepChain((app / "Contents").string(), 20,
                                                  vumo::testing::kLongestName, "deep");
  ASSERT_GE(bottom, 0);
  const std::string linuxName = std::string("user.") + platform::kQuarantineAttributeName;
  const int deep = ::openat(bottom, "bottom.txt", O_RDONLY | O_CLOEXEC);
  ::close(bottom);
  ASSERT_GE(deep, 0);
  ASSERT_EQ(::fsetxattr(deep, linuxName.c_str(), mark.data(), mark.size(), 0), 0);

  EXPECT_TRUE(stripQuarantineAttributeTree(app.string()));  // symbolic link included
  EXPECT_FALSE(platform::hasExtendedAttributeNoFollow(file, platform::kQuarantineAttributeName));
  EXPECT_FALSE(
      platform::hasExtendedAttributeNoFollow(app.string(), platform::kQuarantineAttributeName));
  EXPECT_LT(::fgetxattr(deep, linuxName.c_str(), nullptr, 0), 0);
  ::close(deep);
  EXPECT_TRUE(stripQuarantineAttributeTree(app.string()));  // already gone counts as handled
  EXPECT_FALSE(stripQuarantineAttributeTree(dir.str("missing")));
  platform::removeItem(app.string());
}

// The payload, the installed copy and a backup that someone planted may each hold a chain of the
// longest names far deeper than a path reaches: installing it, upgrading over it, sweeping the
// planted backup and stripping the quarantine mark cost what the entries cost.
TEST_F(AppReplacementTest, DeepChainsOfLongNamesCostWhatTheirEntriesCost) {
  constexpr int kLevels = 2000;
  fs::create_directories(payload_ + "/Contents/Resources");
  ASSERT_GE(::close(vumo::testing::makeDeepChain(payload_ + "/Contents/Resources", kLevels,
                                                 vumo::testing::kLongestName, "new")),
            0);
  const std::string planted = paths_.backupApp + "-3";
  size_t growth = 0;
  const int status = vumo::testing::runBounded(
      [&] {
        replaceAppPayload(payload_, target_);
        if (!stripQuarantineAttributeTree(target_)) return false;
        replaceAppPayload(payload_, target_);
        fs::create_directories(planted);
        ::close(
            vumo::testing::makeDeepChain(planted, kLevels, vumo::testing::kLongestName, "planted"));
        replaceAppPayload(payload_, target_);
        return stripQuarantineAttributeTree(target_) &&
               entries() == std::set<std::string>{"Vumo.app"};
      },
      size_t{256} << 20, 60, &growth);
  EXPECT_EQ(vumo::testing::describeExit(status), "exit 0");
  if (vumo::testing::kPeakGrowthTells) {
    EXPECT_LT(growth, size_t{50} << 20);
  }
  for (const std::string& tree :
       {target_, payload_, planted, paths_.stagingApp, paths_.backupApp}) {
    platform::removeItem(tree);
  }
}

}  // namespace
}  // namespace vumo::installer
