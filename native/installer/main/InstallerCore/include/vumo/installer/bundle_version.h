// An application's version pair and the version ordering used to decide upgrades.
#pragma once

#include <string>

namespace vumo::installer {

// -1, 0 or 1: pieces split at "." (empty pieces dropped, missing ones "0"), compared as signed
// 64-bit integers when both parse, otherwise by a case-insensitive collation that orders digit
// runs by numeric value.
int compareVersionString(const std::string& left, const std::string& right);

struct BundleVersion {
  std::string shortVersion;  // CFBundleShortVersionString
  std::string buildVersion;  // CFBundleVersion

  // Exact string equality; independent of the ordering (1.0 and 1 are ordered the same, yet
  // unequal).
  bool operator==(const BundleVersion&) const = default;
  // Short versions first; when they compare the same, the builds decide.
  friend bool operator<(const BundleVersion& a, const BundleVersion& b) {
    int result = compareVersionString(a.shortVersion, b.shortVersion);
    if (result == 0) result = compareVersionString(a.buildVersion, b.buildVersion);
    return result == -1;
  }
  friend bool operator<=(const BundleVersion& a, const BundleVersion& b) { return !(b < a); }
  friend bool operator>(const BundleVersion& a, const BundleVersion& b) { return b < a; }
  friend bool operator>=(const BundleVersion& a, const BundleVersion& b) { return !(a < b); }
};

}  // namespace vumo::installer
