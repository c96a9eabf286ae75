// The extension's fixed names and limits.
#pragma once

#include <string_view>

namespace vumo::share {

inline constexpr std::string_view stagingDirName = "vumo-share";
inline constexpr std::string_view deepLinkShareHost = "share";
inline constexpr int manifestVersion = 1;
inline constexpr std::string_view manifestFileName = "manifest.json";
// In seconds, as given to asyncAfter: how long beginRequest waits for every attachment before it
// finishes with those loaded so far.
inline constexpr double loadWatchdogTimeout = 25.0;
// In seconds: how long openDeepLink waits for the targeted open to report before it completes the
// request anyway.
inline constexpr double hostOpenTimeout = 5.0;
// beginRequest tries these types in this order: file URL, plain text, then web URL.
inline constexpr std::string_view utiFileURL = "public.file-url";
inline constexpr std::string_view utiPlainText = "public.plain-text";
inline constexpr std::string_view utiWebURL = "public.url";

inline constexpr std::string_view logPrefix = "VumoPellShare: ";

}  // namespace vumo::share
