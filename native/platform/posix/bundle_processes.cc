// Running applications found in the process list: a process counts as an application when its
// executable lies in the Contents/MacOS folder of a bundle, whose Info.plist gives its identity.
#include <unistd.h>

#include <filesystem>

#include "vumo/platform/bundle_info.h"
#include "vumo/platform/process_info.h"
#include "vumo/platform/workspace.h"

namespace vumo::platform {
namespace {

// For /Apps/Foo.app/Contents/MacOS/foo, macos is …/Contents/MacOS and contents is …/Contents, so
// the result is /Apps/Foo.app. Any other layout yields no bundle.
std::optional<std::string> bundleOfExecutable(const std::string& executable) {
  std::filesystem::path macos = std::filesystem::path(executable).parent_path();
  std::filesystem::path contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  return contents.parent_path().string();
}

// Empty when the key is absent or holds a non-string, so callers can compare and test emptiness
// without null checks.
std::string stringValue(const InfoDictionary& info, const char* key) {
  auto it = info.find(key);
  const std::string* text = it == info.end() ? nullptr : it->second.asString();
  return text ? *text : "";
}

}  // namespace

std::vector<RunningApplication> bundleProcessesWithBundleIdentifier(const std::string& id) {
  std::vector<RunningApplication> out;
  if (id.empty()) return out;
  // listUserPids returns the bytes it wrote. A full buffer may mean the list was cut short, so the
  // buffer doubles (4096, 8192, …) until a call leaves room; zero or less ends with no results.
  std::vector<int32_t> pids(4096);
  int bytes = 0;
  for (;;) {
    bytes = listUserPids(static_cast<uint32_t>(geteuid()), pids.data(),
                         static_cast<int>(pids.size() * sizeof(int32_t)));
    if (bytes <= 0) return out;
    if (static_cast<size_t>(bytes) < pids.size() * sizeof(int32_t)) break;
    pids.resize(pids.size() * 2);
  }
  // Trims to what was returned: 1200 bytes leave 300 pids.
  pids.resize(static_cast<size_t>(bytes) / sizeof(int32_t));
  for (int32_t pid : pids) {
    ProcessFacts facts;
    // Unreadable and zombie processes are skipped, as are those without an executable path.
    if (readProcessFacts(pid, facts) != 0 || facts.zombie) continue;
    std::string executable;
    if (processExecutablePath(pid, executable) <= 0) continue;
    std::optional<std::string> bundle = bundleOfExecutable(executable);
    if (!bundle) continue;
    std::optional<InfoDictionary> info = readBundleInfoDictionary(*bundle);
    // Each candidate's Info.plist is read again. A bundle with no readable plist gives an empty
    // dictionary and an empty identifier, which never equals the non-empty id.
    if (!info || stringValue(*info, "CFBundleIdentifier") != id) continue;
    RunningApplication app;
    app.processIdentifier = pid;
    app.bundleIdentifier = id;
    app.localizedName = stringValue(*info, "CFBundleName");
    if (app.localizedName.empty()) {
      // Without CFBundleName, the folder's stem names the app: /Apps/Foo.app gives Foo.
      app.localizedName = std::filesystem::path(*bundle).stem().string();
    }
    app.bundlePath = *bundle;
    out.push_back(std::move(app));
  }
  return out;
}

}  // namespace vumo::platform
