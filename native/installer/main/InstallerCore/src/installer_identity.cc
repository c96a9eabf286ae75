/*
 * Builds the installer's identity from Info dictionary keys: target app name, bundle identifier,
 * lock path, attribution folder name and telemetry flag. Each field falls back on its own to the
 * built-in stable identity when its key is missing, holds the wrong type, or fails that field's
 * check. The name checks work on user-perceived characters from textCharacters, so a rule such as
 * "ends in .app" compares whole characters rather than bytes.
 */
#include "vumo/installer/installer_identity.h"

#include <algorithm>

#include "vumo/installer/text_characters.h"

namespace vumo::installer {

namespace {

const std::string* stringOf(const std::optional<PropertyValue>& value) {
  return value ? value->asString() : nullptr;
}

std::string string(const InfoDictionaryLookup& lookup, const std::string& key,
                   const std::string& fallback, bool (*isValid)(const std::string&)) {
  const std::optional<PropertyValue> value = lookup(key);
  const std::string* text = stringOf(value);
  // A value that is not a string counts as missing, so it also takes the fallback.
  if (!text || !isValid(*text)) return fallback;
  return *text;
}

bool notEmpty(const std::string& text) { return !text.empty(); }

bool isAbsolute(const std::string& text) {
  auto chars = textCharacters(text);
  // The empty string is not absolute, and neither is any text whose first character is not "/".
  return !chars.empty() && chars.front() == "/";
}

}  // namespace

bool isPlainPathComponent(const std::string& text) {
  auto chars = textCharacters(text);
  // Empty names are refused. So is any name starting with ".", which covers "." and "..".
  if (chars.empty() || chars.front() == ".") return false;
  for (const auto& c : chars) {
    if (c == "/") return false;
  }
  // A slash carrying a combining mark is not the character "/", but it still separates path
  // components: a name holding one could reach outside its folder.
  return text.find('/') == std::string::npos;
}

bool isPlainAppBundleName(const std::string& text) {
  if (!isPlainPathComponent(text)) return false;
  auto chars = textCharacters(text);
  static const std::vector<std::string> suffix = {".", "a", "p", "p"};
  // At least one character must come before ".app". For example, "Vumo.app" has 8 characters and
  // its last 4 match. The match is case-sensitive, so "Vumo.APP" is refused.
  if (chars.size() <= suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), chars.end() - suffix.size());
}

const InstallerIdentity& InstallerIdentity::stable() {
  // Built once on first use and shared by every later call.
  static const InstallerIdentity identity{"Vumo.app", "com.corvanta.vumolane",
                                          "/tmp/vumo-dmg-installer.lock", "Vumo", true};
  return identity;
}

InstallerIdentity InstallerIdentity::fromInfoDictionary(const InfoDictionaryLookup& lookup) {
  const InstallerIdentity& defaults = stable();
  InstallerIdentity identity;
  identity.targetAppName =
      string(lookup, "VumoTargetAppName", defaults.targetAppName, &isPlainAppBundleName);
  identity.targetBundleIdentifier =
      string(lookup, "VumoTargetBundleIdentifier", defaults.targetBundleIdentifier, &notEmpty);
  identity.lockPath = string(lookup, "VumoInstallerLockPath", defaults.lockPath, &isAbsolute);
  identity.attributionDirName =
      string(lookup, "VumoAttributionDirName", defaults.attributionDirName, &isPlainPathComponent);
  const std::optional<PropertyValue> telemetry = lookup("VumoInstallerTelemetryEnabled");
  const bool* flag = telemetry ? telemetry->asBool() : nullptr;
  // Only a value that asBool reads as a bool overrides the default.
  identity.telemetryEnabled = flag ? *flag : defaults.telemetryEnabled;
  return identity;
}

InstallerIdentity InstallerIdentity::fromMainBundle() {
  // When the main bundle's Info dictionary cannot be read, an empty one is used, so every field
  // takes its default.
  const platform::InfoDictionary info =
      platform::readBundleInfoDictionary(platform::mainBundlePath())
          .value_or(platform::InfoDictionary{});
  return fromInfoDictionary([&info](const std::string& key) -> std::optional<PropertyValue> {
    auto it = info.find(key);
    if (it == info.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace vumo::installer
