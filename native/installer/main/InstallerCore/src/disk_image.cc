/*
 * Recognises the downloaded installer image by a download id in its name, picks which mounted
 * image the installer runs from, and builds the install attribution record. Names and paths are
 * compared as user-perceived characters from textCharacters, so a multi-byte character is never
 * split. selectInstallerDmg tries mount points that contain the installer path first. Only when
 * none does, it falls back to image names that parseDownloadId accepts.
 */
#include "vumo/installer/disk_image.h"

#include <cctype>
#include <set>

#include "vumo/installer/text_characters.h"

namespace vumo::installer {

namespace {

bool isAsciiDigit(const std::string& c) { return c.size() == 1 && c[0] >= '0' && c[0] <= '9'; }
bool isLowerHex(const std::string& c) {
  return isAsciiDigit(c) || (c.size() == 1 && c[0] >= 'a' && c[0] <= 'f');
}

std::string lowercasedAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool startsWithCharacters(const std::vector<std::string>& text,
                          const std::vector<std::string>& prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin());
}

}  // namespace

// Only the last path component counts. It must end in ".dmg" in any ASCII case. One " (N)" is then
// dropped, and the id is the final 34 characters: "0c" followed by 32 lower-case hex digits. For
// example, "x0c<32 hex> (2).DMG" gives "0c<32 hex>".
std::optional<std::string> parseDownloadId(const std::string& installerFilename) {
  std::vector<std::string> chars = textCharacters(lastPathComponent(installerFilename));
  if (chars.size() < 4) return std::nullopt;
  std::string extension;
  for (size_t i = chars.size() - 4; i < chars.size(); ++i) extension += chars[i];
  if (lowercasedAscii(extension) != ".dmg") return std::nullopt;
  chars.resize(chars.size() - 4);

  // One trailing " (N)", as a copy of a downloaded file is named.
  if (!chars.empty() && chars.back() == ")") {
    size_t i = chars.size() - 1;
    size_t digits = 0;
    while (i > 0 && isAsciiDigit(chars[i - 1])) --i, ++digits;
    // It is stripped only with at least one digit, an opening parenthesis and a space before it,
    // so "x(3)" and "x ()" are kept whole.
    if (digits > 0 && i >= 2 && chars[i - 1] == "(" && chars[i - 2] == " ") chars.resize(i - 2);
  }

  constexpr size_t kIdLength = 34;
  if (chars.size() < kIdLength) return std::nullopt;
  std::string id;
  for (size_t i = chars.size() - kIdLength; i < chars.size(); ++i) {
    const std::string& c = chars[i];
    size_t position = i - (chars.size() - kIdLength);
    bool ok = position == 0 ? c == "0" : position == 1 ? c == "c" : isLowerHex(c);
    if (!ok) return std::nullopt;
    id += c;
  }
  return id;
}

std::optional<std::string> selectInstallerDmg(const std::vector<MountedImage>& images,
                                              const std::string& installerPath,
                                              const std::string& payloadVersion) {
  const std::vector<std::string> installer = textCharacters(installerPath);
  const std::string* best = nullptr;
  size_t bestLength = 0;
  for (const auto& image : images) {
    for (const auto& mountPoint : image.mountPoints) {
      std::vector<std::string> mount = textCharacters(mountPoint);
      // A mount point holds the installer when it equals the path, or when the path starts with
      // the mount point plus "/". So "/Volumes/A" never matches "/Volumes/AB/x".
      bool contains = installer == mount;
      if (!contains) {
        mount.push_back("/");
        contains = startsWithCharacters(installer, mount);
        mount.pop_back();
      }
      // The deepest containing mount point wins. Between equally deep ones, the first image seen
      // stays.
      if (contains && (!best || mount.size() > bestLength)) {
        best = &image.imagePath;
        bestLength = mount.size();
      }
    }
  }
  if (best) return *best;

  std::vector<const MountedImage*> candidates, versioned;
  for (const auto& image : images) {
    const std::string name = lastPathComponent(image.imagePath);
    if (!parseDownloadId(name)) continue;
    candidates.push_back(&image);
    // With a payload version given, candidates whose names contain it are preferred over the rest.
    if (!payloadVersion.empty() && name.find(payloadVersion) != std::string::npos) {
      versioned.push_back(&image);
    }
  }
  const auto& chosen = versioned.empty() ? candidates : versioned;
  std::set<std::string> paths;
  for (const auto* image : chosen) paths.insert(image->imagePath);
  // An answer comes only from exactly one distinct path. Duplicates of one path count once, while
  // no path or several give nothing.
  if (paths.size() == 1) return *paths.begin();
  return std::nullopt;
}

nlohmann::json buildAttributionState(const std::optional<nlohmann::json>& previous,
                                     const std::optional<std::string>& downloadId,
                                     const std::string& installId,
                                     const std::optional<std::string>& sourceFilename,
                                     bool targetExisted, bool historicalUse,
                                     int64_t installTimeMs) {
  const nlohmann::json* earlier = previous && previous->is_object() ? &*previous : nullptr;
  auto earlierValue = [&](const char* key) -> const nlohmann::json* {
    if (!earlier) return nullptr;
    auto it = earlier->find(key);
    return it == earlier->end() ? nullptr : &*it;
  };
  // An earlier object with a string install_id is returned unchanged, whatever the other arguments
  // say.
  if (auto id = earlierValue("install_id"); id && id->is_string()) return *previous;

  // A new install needs no earlier object record, no existing target and no historical use.
  const bool newInstall = !earlier && !targetExisted && !historicalUse;
  nlohmann::json record = nlohmann::json::object();
  record["telemetry_schema_version"] = 2;
  record["installer_source"] = "mac_dmg_installer";
  record["install_time_ms"] = installTimeMs;
  record["install_id"] = installId;
  record["is_new_install"] = newInstall;
  record["attribution_state"] = downloadId ? "captured" : "missing_download_id";

  // An earlier boolean is kept even when false. Otherwise only a new install sets the flag, to
  // true.
  if (auto pending = earlierValue("welcome_onboarding_pending"); pending && pending->is_boolean()) {
    record["welcome_onboarding_pending"] = *pending;
  } else if (newInstall) {
    record["welcome_onboarding_pending"] = true;
  }
  if (downloadId) record["download_id"] = *downloadId;

  // The first download id comes from the earlier first_download_id, else the earlier download_id,
  // else this run's id. Once recorded, it never moves to a later download.
  if (auto first = earlierValue("first_download_id"); first && first->is_string()) {
    record["first_download_id"] = *first;
  } else if (auto earlierId = earlierValue("download_id"); earlierId && earlierId->is_string()) {
    record["first_download_id"] = *earlierId;
  } else if (downloadId) {
    record["first_download_id"] = *downloadId;
  }
  if (sourceFilename) record["source_filename"] = *sourceFilename;
  return record;
}

}  // namespace vumo::installer
