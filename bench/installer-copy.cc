// What an install costs the VumoInstaller program against `cp -a` of the same payload, in the
// same run: a fresh install and an upgrade of a bundle of many small files; the wall time and
// peak resident memory of installs whose payload, installed copy or planted backup holds a chain
// of folders with the longest names, far deeper than a path reaches; and the space a sparse
// file's copy takes. Each run is the program
// itself (telemetry off, no disk image), started as the invoking user, or as an ordinary account
// of the benchmark's own when that is root. Prints figures; never fails.
//   build/bench/installer_copy_bench [rounds=5] [files=25000] [program...]
// (the chains take at most 3 rounds)
// The programs default to the one built beside this benchmark; name others (an earlier build)
// to measure them side by side.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "deep_tree.h"
#include "ordinary_user.h"
#include "text_files.h"
#include "vumo/platform/file_manager.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vumo::testing::writeText;

struct Run {
  double seconds = 0;
  long peakKilobytes = 0;  // the process's own peak resident memory
  bool ok = false;
};

// Runs `argv` with `env` added to this process's environment; wall time and peak memory.
Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("VUMO_SIM_", 0) != 0) entries.push_back(*e);
  }
  entries.insert(entries.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = argv;
  for (auto& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  Run result;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.peakKilobytes = usage.ru_maxrss;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

std::string plistEntry(const std::string& key, const std::string& value) {
  return "<key>" + key + "</key><string>" + value + "</string>";
}

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + body +
         "</dict></plist>\n";
}

const std::string kIdentifier = "app.vumo.bench.p" + std::to_string(getpid());

// An application bundle whose executable ends at once (the installer opens it, then quits).
void makeApp(const std::string& bundle) {
  writeText(bundle + "/Contents/Info.plist",
            plist(plistEntry("CFBundleIdentifier", kIdentifier) +
                  plistEntry("CFBundleExecutable", "Vumo") +
                  plistEntry("CFBundleShortVersionString", "2.0.0") +
                  plistEntry("CFBundleVersion", "1")));
  writeText(bundle + "/Contents/MacOS/Vumo", "#!/bin/sh\nexit 0\n");
  chmod((bundle + "/Contents/MacOS/Vumo").c_str(), 0755);
}

// A bundle of `files` files as frameworks and resources hold them: folders of a few hundred,
// sizes from nothing to 64 kB, a versioned framework reached through links.
void fillBundle(const std::string& bundle, int files) {
  const std::string framework = bundle + "/Contents/Frameworks/Vumo Framework.framework";
  fs::create_directories(framework + "/Versions/A");
  fs::create_directory_symlink("A", framework + "/Versions/Current");
  fs::create_symlink("Versions/Current/Resources", framework + "/Resources");
  unsigned seed = 1;
  std::string data(65536, 'x');
  for (int i = 0; i < files; ++i) {
    seed = seed * 1103515245 + 12345;
    const std::string folder =
        (i % 2 ? bundle + "/Contents/Resources/" : framework + "/Versions/A/Resources/") + "group" +
        std::to_string(i / 400);
    if (i % 400 < 2) fs::create_directories(folder);
    std::ofstream(folder + "/item" + std::to_string(i) + ".dat", std::ios::binary)
        .write(data.data(), (seed >> 8) % (i % 10 == 0 ? 65536 : 4096));
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

class Bench {
 public:
  explicit Bench(std::string program) : program_(std::move(program)) {
    const std::string contents = installer_ + "/Contents";
    writeText(contents + "/Info.plist",
              plist(plistEntry("CFBundleIdentifier", "app.vumo.bench.installer") +
                    plistEntry("CFBundleExecutable", "VumoInstaller") +
                    plistEntry("CFBundleShortVersionString", "9.9.9") +
                    plistEntry("VumoTargetAppName", "Vumo.app") +
                    plistEntry("VumoTargetBundleIdentifier", kIdentifier) +
                    plistEntry("VumoInstallerLockPath", root_ + "/installer.lock") +
                    "<key>VumoInstallerTelemetryEnabled</key><false/>"));
    fs::create_directories(contents + "/MacOS");
    fs::copy_file(program_, contents + "/MacOS/VumoInstaller");
    fs::copy(VUMO_INSTALLER_RESOURCES, contents + "/Resources", fs::copy_options::recursive);
    fs::create_directories(root_ + "/home");
    fs::create_directories(applications_);
  }
  ~Bench() { vumo::platform::removeItem(root_); }

  std::string payload() const { return installer_ + "/Contents/Helpers/Vumo.app"; }
  std::string target() const { return applications_ + "/Vumo.app"; }
  const std::string& applications() const { return applications_; }

  // As people run the program: root would be the user of every process that root runs, and the
  // program fails on any of its user's processes whose executable it cannot see.
  Run install() {
    vumo::testing::handToOrdinaryUser(root_, {}, user_);
    std::vector<std::string> argv = vumo::testing::ordinaryUserPrefix(user_);
    argv.push_back(installer_ + "/Contents/MacOS/VumoInstaller");
    Run result = run(argv, {"LANGUAGE=en", "VUMO_SIM_HOME=" + root_ + "/home",
                            "VUMO_SIM_APPLICATIONS_DIR=" + applications_,
                            "VUMO_SIM_UI_LOG=" + root_ + "/ui.log"});
    result.ok = result.ok && vumo::platform::fileExists(target() + "/Contents/Info.plist");
    return result;
  }

  // Runs `make` as the user the program runs as, in the bench's tree handed to it.
  void asUser(const std::function<void()>& make) {
    vumo::testing::handToOrdinaryUser(root_, {}, user_);
    vumo::testing::runAsOrdinaryUser(
        [&] {
          make();
          return true;
        },
        user_);
  }

  // Leaves nothing but an empty Applications folder.
  void clearApplications() {
    vumo::platform::removeItem(applications_);
    fs::create_directories(applications_);
  }

 private:
  std::string program_;
  const uid_t user_ = vumo::testing::privateOrdinaryUid();
  std::string root_ =
      (fs::temp_directory_path() /
       ("installer-copy-bench-" + std::to_string(getpid()) + "-" + std::to_string(counter_++)))
          .string();
  std::string installer_ = root_ + "/Volume/VumoInstaller.app";
  std::string applications_ = root_ + "/Applications";
  static inline int counter_ = 0;
};

// Fresh install and upgrade of a bundle of `files` files: the program against cp -a (for the
// upgrade, cp -a of the payload and rm -r of the old copy), rounds interleaved, medians.
void manyFiles(const std::vector<std::string>& programs, int rounds, int files) {
  std::printf("%d files, %d rounds, medians of wall time (s):\n", files, rounds);
  std::vector<std::unique_ptr<Bench>> benches;
  for (const auto& program : programs) {
    benches.push_back(std::make_unique<Bench>(program));
    makeApp(benches.back()->payload());
    fillBundle(benches.back()->payload(), files);
  }
  const std::string payload = benches[0]->payload();
  const std::string copy = benches[0]->applications() + "/copy.app";
  const std::string old = benches[0]->applications() + "/old.app";
  std::vector<std::vector<double>> install(programs.size()), upgrade(programs.size());
  std::vector<double> cpInstall, cpUpgrade;
  run({"/bin/cp", "-a", payload, copy});  // warms the page cache
  run({"/bin/rm", "-rf", copy});
  for (int round = 0; round < rounds; ++round) {
    for (size_t p = 0; p < programs.size(); ++p) {
      Bench& bench = *benches[p];
      bench.clearApplications();
      Run fresh = bench.install();
      Run over = bench.install();
      if (!fresh.ok || !over.ok) std::printf("  %s: an install failed\n", programs[p].c_str());
      install[p].push_back(fresh.seconds);
      upgrade[p].push_back(over.seconds);
      bench.clearApplications();
    }
    Run cp = run({"/bin/cp", "-a", payload, copy});
    cpInstall.push_back(cp.seconds);
    Run cpAgain = run({"/bin/cp", "-a", payload, copy + ".new"});
    Run rm = run({"/bin/rm", "-rf", copy});
    cpUpgrade.push_back(cpAgain.seconds + rm.seconds);
    run({"/bin/rm", "-rf", copy + ".new"});
  }
  std::printf("  cp -a: install %.3f, upgrade %.3f\n", median(cpInstall), median(cpUpgrade));
  for (size_t p = 0; p < programs.size(); ++p) {
    const double i = median(install[p]), u = median(upgrade[p]);
    std::printf("  %s: install %.3f (%.2fx cp -a), upgrade %.3f (%.2fx)\n", programs[p].c_str(), i,
                i / median(cpInstall), u, u / median(cpUpgrade));
  }
}

// A chain of `levels` folders of `nameLength`-byte names in the payload (installed fresh), in
// the installed copy (upgraded over) and in a planted backup (swept): medians of wall time and of
// the program's peak memory over the rounds.
void deepChains(const std::vector<std::string>& programs, int rounds, int levels,
                size_t nameLength) {
  std::printf(
      "chain of %d levels of %zu-byte names, %d rounds, medians: wall time (s), peak "
      "resident memory (MiB)\n",
      levels, nameLength, rounds);
  auto chain = [&](const std::string& under) {
    fs::create_directories(under);
    const int fd = vumo::testing::makeDeepChain(under, levels, nameLength, "bottom");
    if (fd >= 0) close(fd);
  };
  const char* kinds[] = {"install", "upgrade", "planted backup"};
  for (const auto& program : programs) {
    std::vector<double> seconds[3], mebibytes[3];
    bool failed[3] = {};
    for (int round = 0; round < rounds; ++round) {
      Bench bench(program);
      makeApp(bench.payload());
      chain(bench.payload() + "/Contents/Resources");
      Run runs[3];
      runs[0] = bench.install();
      runs[1] = bench.install();
      // The payload without the chain, over a copy without one, beside a planted backup with one.
      vumo::platform::removeItem(bench.payload());
      makeApp(bench.payload());
      bench.clearApplications();
      makeApp(bench.target());
      // Left by an earlier run of the program, so its user's: planted as that user.
      bench.asUser([&] { chain(bench.applications() + "/.Vumo.app.backup-3"); });
      runs[2] = bench.install();
      runs[2].ok = runs[2].ok && !fs::exists(bench.applications() + "/.Vumo.app.backup-3");
      for (int k = 0; k < 3; ++k) {
        seconds[k].push_back(runs[k].seconds);
        mebibytes[k].push_back(runs[k].peakKilobytes / 1024.0);
        failed[k] = failed[k] || !runs[k].ok;
      }
    }
    std::printf("  %s:\n   ", program.c_str());
    for (int k = 0; k < 3; ++k) {
      std::printf(" %s %.2f s %.0f MiB%s%s", kinds[k], median(seconds[k]), median(mebibytes[k]),
                  failed[k] ? " (failed)" : "", k < 2 ? "," : "\n");
    }
  }
  // cp -a of the same chain, for scale.
  Bench bench(programs[0]);
  chain(bench.payload());
  Run cp = run({"/bin/cp", "-a", bench.payload(), bench.applications() + "/copy"});
  std::printf("  cp -a: %.2f s %.0f MiB%s\n", cp.seconds, cp.peakKilobytes / 1024.0,
              cp.ok ? "" : " (failed)");
}

// A payload holding a sparse file of 1 GiB with one block of data: the install's wall time and
// the space its copy takes, against cp -a.
void sparseFile(const std::vector<std::string>& programs) {
  std::printf("a sparse file of 1 GiB with 4 kB of data: wall time (s), space taken (kB)\n");
  auto allocated = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_blocks / 2 : -1;
  };
  const std::string sparse = "/Contents/Resources/sparse.bin";
  for (const auto& program : programs) {
    Bench bench(program);
    makeApp(bench.payload());
    writeText(bench.payload() + sparse, std::string(4096, 'd'));
    truncate((bench.payload() + sparse).c_str(), off_t{1} << 30);
    Run fresh = bench.install();
    std::printf("  %s: %.2f s, %ld kB (the payload's: %ld kB)%s\n", program.c_str(), fresh.seconds,
                static_cast<long>(allocated(bench.target() + sparse)),
                static_cast<long>(allocated(bench.payload() + sparse)),
                fresh.ok ? "" : " (failed)");
    if (&program == &programs.back()) {
      Run cp = run({"/bin/cp", "-a", bench.payload(), bench.applications() + "/copy"});
      std::printf("  cp -a: %.2f s, %ld kB%s\n", cp.seconds,
                  static_cast<long>(allocated(bench.applications() + "/copy" + sparse)),
                  cp.ok ? "" : " (failed)");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int files = argc > 2 ? std::atoi(argv[2]) : 25000;
  std::vector<std::string> programs;
  for (int i = 3; i < argc; ++i) programs.push_back(argv[i]);
  if (programs.empty()) programs.push_back(VUMO_INSTALLER_PROGRAM);
  manyFiles(programs, rounds, files);
  const int chainRounds = std::min(rounds, 3);
  for (int levels : {1000, 2000}) {
    deepChains(programs, chainRounds, levels, vumo::testing::kLongestName);
  }
  deepChains(programs, chainRounds, 2000, 1);
  sparseFile(programs);
  return 0;
}
