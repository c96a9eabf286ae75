// The operating system's version, as the process information reports it.
#pragma once

namespace vumo::platform {

struct OperatingSystemVersion {
  int majorVersion = 0;
  int minorVersion = 0;
  int patchVersion = 0;
};

OperatingSystemVersion operatingSystemVersion();

namespace sim {
// The simulated system starts as 15.0.0.
void setOperatingSystemVersion(OperatingSystemVersion version);
}  // namespace sim

}  // namespace vumo::platform
