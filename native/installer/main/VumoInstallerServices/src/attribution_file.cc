#include "vumo/installer/attribution_file.h"

#include "vumo/platform/file_io.h"
#include "vumo/platform/json_nesting.h"
#include "vumo/platform/user_paths.h"

namespace vumo::installer {
namespace {

// The state is a few hundred bytes of JSON, a flat object. A document nested deeper than any
// state is not one: an earlier state is copied and written back, and both recurse per level.
constexpr size_t kMaxAttributionBytes = size_t{1} << 20;
constexpr int kMaxAttributionDepth = 64;

using platform::FileOperation;

// The serializer's error for a value JSON cannot carry (a string that is not UTF-8).
constexpr int64_t kPropertyListWriteInvalidError = 3852;

[[noreturn]] void throwFileError(int errnoValue, const std::string& path) {
  throw Error(platform::cocoaFileError(FileOperation::kWrite, errnoValue, path));
}

}  // namespace

std::string attributionFileURL(const InstallerIdentity& identity) {
  return attributionFileURL(identity, platform::homeDirectoryForCurrentUser());
}

std::string attributionFileURL(const InstallerIdentity& identity,
                               const std::string& homeDirectory) {
  std::string base = platform::userApplicationSupportDirectory(homeDirectory);
  if (int error = platform::createDirectories(base, 0755)) throwFileError(error, base);
  std::string directory = base + "/" + identity.attributionDirName;
  if (int error = platform::createDirectories(directory, 0755)) throwFileError(error, directory);
  return directory + "/" + attributionFileName;
}

std::optional<nlohmann::json> readAttributionState(const InstallerIdentity& identity) {
  return readAttributionState(identity, platform::homeDirectoryForCurrentUser());
}

std::optional<nlohmann::json> readAttributionState(const InstallerIdentity& identity,
                                                   const std::string& homeDirectory) {
  std::string path;
  try {
    path = attributionFileURL(identity, homeDirectory);
  } catch (const Error&) {
    return std::nullopt;
  }
  std::string bytes;
  if (platform::readFile(path, bytes, kMaxAttributionBytes) != 0) return std::nullopt;
  // Counted before parsing: the parser builds every level it enters.
  if (platform::jsonNestsDeeperThan(bytes, kMaxAttributionDepth)) return std::nullopt;
  nlohmann::json state = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (state.is_discarded() || !state.is_object()) return std::nullopt;
  return state;
}

void writeAttributionState(const nlohmann::json& state, const InstallerIdentity& identity) {
  writeAttributionState(state, identity, platform::homeDirectoryForCurrentUser());
}

void writeAttributionState(const nlohmann::json& state, const InstallerIdentity& identity,
                           const std::string& homeDirectory) {
  std::string bytes;
  try {
    if (!state.is_object()) throw std::invalid_argument("not an object");
    bytes = state.dump();  // compact; object keys come out in ascending order
  } catch (const std::exception&) {
    throw Error(platform::makeError(
        platform::kCocoaErrorDomain, kPropertyListWriteInvalidError,
        {{platform::kLocalizedDescriptionKey, std::string("Invalid value in JSON write.")}}));
  }
  std::string path = attributionFileURL(identity, homeDirectory);
  if (int error = platform::replaceFileAtomically(path, bytes)) throwFileError(error, path);
}

}  // namespace vumo::installer
