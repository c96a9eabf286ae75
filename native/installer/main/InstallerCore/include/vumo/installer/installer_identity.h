// The installer's configuration, read key by key from its bundle's Info.plist; every field
// falls back to its default on its own when its key is missing or invalid.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "vumo/platform/bundle_info.h"

namespace vumo::installer {

using platform::PropertyValue;

// Returns the property-list value stored under a key, or nothing when the key is absent.
using InfoDictionaryLookup = std::function<std::optional<PropertyValue>(const std::string& key)>;

struct InstallerIdentity {
  std::string targetAppName;
  std::string targetBundleIdentifier;
  std::string lockPath;
  std::string attributionDirName;
  bool telemetryEnabled = true;

  bool operator==(const InstallerIdentity&) const = default;

  // The defaults; built once on first use.
  static const InstallerIdentity& stable();
  // Calls the lookup once per key, in the order VumoTargetAppName, VumoTargetBundleIdentifier,
  // VumoInstallerLockPath, VumoAttributionDirName, VumoInstallerTelemetryEnabled.
  static InstallerIdentity fromInfoDictionary(const InfoDictionaryLookup& lookup);
  static InstallerIdentity fromMainBundle();
};

// Not empty, no leading ".", no "/" (compared by user-perceived characters).
bool isPlainPathComponent(const std::string& text);
// A plain path component ending in ".app" with at least one character before the suffix.
bool isPlainAppBundleName(const std::string& text);

}  // namespace vumo::installer
