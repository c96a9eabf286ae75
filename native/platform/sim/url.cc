/*
 * Simulates URL parsing. withString either percent-escapes or rejects disallowed characters,
 * depending on the simulated OS version. It then records a lowercased scheme and a raw path that
 * keeps its escapes but loses the authority, query and fragment. path() decodes that raw path, and
 * fileURLWithPath escapes a path and parses the result. filePathURL resolves file reference URLs
 * through a table that tests fill with registerFileReference and that the desktop reset clears.
 */
#include "vumo/platform/url.h"

#include <cctype>
#include <map>
#include <mutex>
#include <string_view>

#include "utf8.h"
#include "vumo/platform/sim_control.h"
#include "vumo/platform/system.h"

namespace vumo::platform {
namespace {

// A file reference URL's raw path starts with this prefix, and the text after it is the key in
// references.
constexpr char kReferencePrefix[] = "/.file/id=";

struct State {
  std::mutex mutex;
  std::map<std::string, std::string> references;
};

State& state() {
  static auto* s = new State();
  return *s;
}

sim::ResetRegistrar reset([] {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().references.clear();
});

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // For letters, OR-ing with 0x20 folds uppercase into lowercase, so 'B' (0x42) becomes 'b' and
  // yields 11. Every '%' in rawPath_ is followed by two hex digits, because withString escapes or
  // rejects any other '%'.
  return (c | 0x20) - 'a' + 10;
}

// Characters a URL string may hold unescaped: the unreserved and reserved sets of RFC 3986.
bool allowed(unsigned char c) {
  // '%' is in the set so that escapes already present pass through. withString decides separately
  // whether a lone '%' must be escaped.
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

std::string percentEncoded(unsigned char c) {
  static const char* kHex = "0123456789ABCDEF";
  // For example, a space (0x20) becomes "%20" and byte 0xE9 becomes "%E9".
  return {'%', kHex[c >> 4], kHex[c & 0xF]};
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::optional<Url> Url::withString(const std::string& text) {
  // Since macOS 14 the system's parser percent-encodes characters that a URL string may not
  // hold, and "%" without two hexadecimal digits; before, it refused such strings.
  if (text.empty()) return std::nullopt;
  // The version is read on every call, so setOperatingSystemVersion takes effect at once. With 14
  // or later "a b" becomes "a%20b"; with 13 it is refused.
  const bool encodeInvalid = operatingSystemVersion().majorVersion >= 14;
  std::string encoded;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    // "100%" escapes its trailing '%' to give "100%25", while "%41" is kept as it is.
    bool escape = c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]));
    if (allowed(c) && !escape) {
      encoded.push_back(static_cast<char>(c));
    } else if (encodeInvalid) {
      encoded += percentEncoded(c);
    } else {
      return std::nullopt;
    }
  }
  Url url;
  url.text_ = encoded;
  std::string rest = encoded;
  // A scheme is a letter, then letters, digits, "+", "-" or ".", ended by ":".
  size_t colon = encoded.find(':');
  size_t firstDelimiter = encoded.find_first_of("/?#");
  // The colon must come before any '/', '?' or '#', so "/a:b" has no scheme. When there is no
  // delimiter, npos compares as the largest value, so "mailto:x" is accepted.
  if (colon != std::string::npos && colon > 0 && colon < firstDelimiter) {
    std::string scheme = encoded.substr(0, colon);
    bool valid = std::isalpha(static_cast<unsigned char>(scheme[0])) != 0;
    for (char c : scheme) {
      valid = valid &&
              (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    // An invalid scheme such as "1ab:" leaves the scheme empty, and the whole text then counts as
    // the path.
    if (valid) {
      url.scheme_ = lower(scheme);
      rest = encoded.substr(colon + 1);
    }
  }
  if (rest.rfind("//", 0) == 0) {
    size_t end = rest.find_first_of("/?#", 2);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
  }
  url.rawPath_ = rest.substr(0, rest.find_first_of("?#"));
  return url;
}

bool Url::isFileURL() const { return scheme_ == "file"; }

// Escapes can decode to bytes that are not valid UTF-8, so validation comes after decoding.
// Trailing slashes are trimmed but a lone "/" is kept, so "/tmp/x/" becomes "/tmp/x".
std::optional<std::string> Url::path() const {
  std::string decoded;
  for (size_t i = 0; i < rawPath_.size(); ++i) {
    if (rawPath_[i] == '%' && i + 2 < rawPath_.size()) {
      decoded.push_back(
          static_cast<char>(hexValue(rawPath_[i + 1]) * 16 + hexValue(rawPath_[i + 2])));
      i += 2;
    } else {
      decoded.push_back(rawPath_[i]);
    }
  }
  if (!sim::validUtf8(decoded)) return std::nullopt;
  while (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
  return decoded;
}

std::optional<Url> Url::filePathURL() const {
  if (!isFileURL()) return std::nullopt;
  // A file URL that is not a reference is returned unchanged.
  if (rawPath_.rfind(kReferencePrefix, 0) != 0) return *this;
  // sizeof counts the terminating NUL, hence the minus one.
  std::string id = rawPath_.substr(sizeof(kReferencePrefix) - 1);
  while (!id.empty() && id.back() == '/') id.pop_back();
  std::string target;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().references.find(id);
    // An id that was never registered gives nullopt.
    if (it == state().references.end()) return std::nullopt;
    target = it->second;
  }
  return fileURLWithPath(target);
}

Url Url::fileURLWithPath(const std::string& absolutePath) {
  std::string escaped = "file://";
  for (unsigned char c : absolutePath) {
    if (allowed(c) && c != '%' && c != '?' && c != '#') {
      escaped.push_back(static_cast<char>(c));
    } else {
      escaped += percentEncoded(c);
    }
  }
  // The text is never empty and holds only allowed characters and well-formed escapes, so
  // withString succeeds at any simulated version.
  return *withString(escaped);
}

void sim::registerFileReference(const std::string& id, const std::string& path) {
  std::lock_guard<std::mutex> lock(state().mutex);
  // Registering an id again replaces the earlier path.
  state().references[id] = path;
}

}  // namespace vumo::platform
