// What each costly property list costs each reader of the platform layer: wall time and the
// growth of peak resident memory, each read in a child of its own. Prints figures; never fails.
// For user defaults a list counts as read when the stored web id was found (the listings hold
// none); the id is then stored again, as the installer does.
//   build/bench/property_list_bench [rounds=3]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bounded_child.h"
#include "costly_plists.h"
#include "property_list_bytes.h"
#include "vumo/platform/bundle_info.h"
#include "vumo/platform/property_list.h"
#include "vumo/platform/strings_table.h"
#include "vumo/platform/user_defaults.h"

namespace {

namespace fs = std::filesystem;
namespace costly = vumo::testing::costly;
using vumo::testing::statusKilobytes;
using namespace vumo::platform;

struct Figures {
  double seconds;
  long growthKilobytes;
  int exitCode;
};

// Runs `read` in a child; its wall time and how far its peak resident memory rose above where it
// stood at the start.
Figures measure(const std::function<bool()>& read) {
  std::fflush(nullptr);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {0, 0, -1};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(120);  // a reader that takes longer is reported as stopped
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
    const long before = static_cast<long>(statusKilobytes("VmRSS:"));
    const bool ok = read();
    const long growth = static_cast<long>(statusKilobytes("VmHWM:")) - before;
    (void)!::write(pipeFds[1], &growth, sizeof growth);
    _exit(ok ? 0 : 1);
  }
  close(pipeFds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long growth = 0;
  if (::read(pipeFds[0], &growth, sizeof growth) != sizeof growth) growth = 0;
  close(pipeFds[0]);
  return {seconds, growth, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

void write(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const fs::path dir =
      fs::temp_directory_path() / ("property-list-bench-" + std::to_string(getpid()));
  const auto colliding = costly::collidingKeys(40000);
  const std::vector<std::string> most(colliding.begin(), colliding.begin() + 3800);
  const auto longKeys = costly::collidingKeys(1800, std::string(251, 'p'));
  const std::vector<std::pair<std::string, std::string>> identity{
      {"CFBundleIdentifier", "app.bench.other"},
      {"vumoInstallerTelemetryWebId", "1234567890123456789"}};
  auto sharedText = [&](uint32_t references) {
    return costly::sharedStringDictionary(identity, 1000000, references);
  };
  auto referencesInText = [&](size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += "&amp;";
    text.resize(1000000, 'x');
    return costly::xmlDictionary({identity[0], identity[1], {"notes", text}});
  };
  struct Fixture {
    const char* name;
    std::string bytes;
  };
  // Each costly list, and the costliest of its kind that is still read.
  const Fixture fixtures[] = {
      {"40,000 colliding keys, XML", costly::xmlDictionary(identity, colliding)},
      {"40,000 colliding keys, binary", costly::binaryDictionary(identity, colliding)},
      {"3,800 colliding keys, XML", costly::xmlDictionary(identity, most)},
      {"3,800 colliding keys, binary", costly::binaryDictionary(identity, most)},
      {"1,800 colliding 256-byte keys, XML", costly::xmlDictionary(identity, longKeys)},
      {"262,141 references to one string", costly::sharedElementListing(262141)},
      {"99,990 references to one string", costly::sharedElementListing(99990)},
      {"1 MB text referenced 63 times", sharedText(63)},
      {"1 MB text referenced 6 times", sharedText(6)},
      {"200,000 references in 1 MB, XML", referencesInText(200000)},
      {"4,000 references in 1 MB, XML", referencesInText(4000)},
  };
  struct Reader {
    const char* name;
    std::function<bool(const std::string& bytes)> read;
  };
  const Reader readers[] = {
      {"readPropertyList",
       [](const std::string& bytes) { return readPropertyList(bytes).has_value(); }},
      {"Info.plist",
       [&](const std::string& bytes) {
         write(dir / "Other.app/Contents/Info.plist", bytes);
         return !readBundleInfoDictionary(dir / "Other.app")->empty();
       }},
      {"user defaults",
       [&](const std::string& bytes) {
         UserDefaults defaults("bench", dir / "home");
         write(defaults.path(), bytes);
         const bool read = defaults.stringForKey("vumoInstallerTelemetryWebId").has_value();
         defaults.setString("vumoInstallerTelemetryWebId", "1234567890123456789");
         return read;
       }},
      {"strings table",
       [](const std::string& bytes) { return parseStringsTable(bytes).has_value(); }},
  };
  std::printf("%-36s %8s %-17s %8s %10s %s\n", "list", "bytes", "reader", "best s", "peak+ MiB",
              "outcome");
  for (const Fixture& fixture : fixtures) {
    for (const Reader& reader : readers) {
      Figures best{1e9, 0, 0};
      for (int round = 0; round < rounds; ++round) {
        Figures f = measure([&] { return reader.read(fixture.bytes); });
        if (f.seconds < best.seconds) best = f;
      }
      std::printf("%-36s %8zu %-17s %8.3f %10.1f %s\n", fixture.name, fixture.bytes.size(),
                  reader.name, best.seconds, best.growthKilobytes / 1024.0,
                  best.exitCode == 0   ? "read"
                  : best.exitCode == 1 ? "refused"
                                       : "stopped");
      std::fflush(stdout);
    }
  }
  fs::remove_all(dir);
}
