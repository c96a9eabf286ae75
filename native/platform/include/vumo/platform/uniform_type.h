// Uniform type identifiers: lookup and conformance. The simulated type tree holds the system
// types that shared items and file types commonly carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vumo::platform {

struct UniformType {
  std::string identifier;
  std::optional<std::string> preferredFilenameExtension;
};

// The type declared under `identifier`, or nothing when no such type exists.
std::optional<UniformType> uniformTypeWithIdentifier(std::string_view identifier);

// Whether `type` is `parent` or descends from it.
bool uniformTypeConforms(const UniformType& type, std::string_view parent);

inline constexpr std::string_view kUTTypeData = "public.data";
inline constexpr std::string_view kUTTypeText = "public.text";
inline constexpr std::string_view kUTTypeURL = "public.url";

}  // namespace vumo::platform
