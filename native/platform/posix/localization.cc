/*
 * Picks localisations and reads localised strings for bundles laid out as directories. Preferred
 * languages come from the POSIX locale environment, and preferredLocalizations matches them
 * against a bundle's .lproj names through canonical tags and shorter fallback forms. Strings are
 * looked up in .strings tables under the bundle's resource directory. Each table is read and
 * parsed once per path and kept for the process in a cache guarded by a mutex.
 */
#include "vumo/platform/localization.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "vumo/platform/file_io.h"
#include "vumo/platform/strings_table.h"

namespace vumo::platform {
namespace {

namespace fs = std::filesystem;

// A table of a bundle's resources, followed through a link as the bundle's other files are. Real
// ones are some KB; the limit keeps a planted one from costing more.
constexpr size_t kMaxTableBytes = size_t{4} << 20;

// stat follows links, so a link to a directory counts as a directory.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Empty pieces are dropped: "a::b" gives {"a", "b"}, and a text of separators alone gives none.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// "de_DE.UTF-8@euro" -> "de-DE"; nothing for the C locale.
std::optional<std::string> languageFromLocaleName(std::string name) {
  name = name.substr(0, name.find('@'));
  name = name.substr(0, name.find('.'));
  // A name that began with '.' or '@' is left empty here and is treated like the C locale.
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// Older localisation folders carry English language names.
std::string canonicalTag(const std::string& tag) {
  // The whole tag is matched case-insensitively after underscores become hyphens: "English" gives
  // "en", but "english-US" matches nothing and comes back as "english-US".
  static const std::map<std::string, std::string> kLegacy = {
      {"english", "en"}, {"french", "fr"},  {"german", "de"}, {"japanese", "ja"},
      {"spanish", "es"}, {"italian", "it"}, {"dutch", "nl"},
  };
  std::string t = tag;
  std::replace(t.begin(), t.end(), '_', '-');
  auto legacy = kLegacy.find(lower(t));
  return legacy != kLegacy.end() ? legacy->second : t;
}

struct Tag {
  std::string language;
  std::string script;  // explicit or implied, lower case; empty when it does not matter
  std::string region;
};

// After the language, the first subtag of four letters is taken as the script and the first of two
// or three characters as the region; later ones of the same kind and all other lengths are
// ignored.
Tag parseTag(const std::string& text) {
  Tag tag;
  auto parts = split(lower(canonicalTag(text)), '-');
  if (parts.empty()) return tag;
  tag.language = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].size() == 4 && tag.script.empty()) {
      tag.script = parts[i];
    } else if ((parts[i].size() == 2 || parts[i].size() == 3) && tag.region.empty()) {
      tag.region = parts[i];
    }
  }
  // Chinese is told apart by script; the region implies it when the tag does not say.
  if (tag.language == "zh" && tag.script.empty()) {
    // "zh_TW" gives language "zh", region "tw" and script "hant"; "zh" alone or "zh-CN" gives
    // "hans".
    tag.script = (tag.region == "tw" || tag.region == "hk" || tag.region == "mo") ? "hant" : "hans";
  }
  return tag;
}

// The forms of a preference to try in order: itself, then without its last subtags.
std::vector<std::string> fallbackForms(const std::string& preference) {
  // "zh-TW" gives "zh-TW", "zh-hant-tw", "zh-hant", and "zh-CN" gives "zh-CN", "zh-hans-cn",
  // "zh-hans", "zh". Other tags drop one subtag at a time, keeping their case: "de-DE-1996",
  // "de-DE", "de".
  std::vector<std::string> forms;
  std::string canonical = canonicalTag(preference);
  forms.push_back(canonical);
  Tag tag = parseTag(canonical);
  if (tag.language == "zh") {
    if (!tag.region.empty()) forms.push_back("zh-" + tag.script + "-" + tag.region);
    forms.push_back("zh-" + tag.script);
    if (tag.script == "hans") forms.push_back("zh");
    return forms;
  }
  auto parts = split(canonical, '-');
  while (parts.size() > 1) {
    parts.pop_back();
    std::string form = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) form += "-" + parts[i];
    forms.push_back(form);
  }
  return forms;
}

// A table that could not be read is stored as an empty entry, so its path is never read again.
// Entries are never evicted.
struct TableCache {
  std::mutex mutex;
  std::map<std::string, std::optional<StringsTable>> tables;
};

TableCache& tableCache() {
  // It is never deleted, so it stays usable from other static destructors at exit.
  static auto* cache = new TableCache();
  return *cache;
}

std::optional<std::string> lookUp(const std::string& path, const std::string& key) {
  TableCache& cache = tableCache();
  // The lock is held across reading and parsing a new table, so concurrent first lookups of one
  // path read it only once.
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto it = cache.tables.find(path);
  if (it == cache.tables.end()) {
    std::optional<StringsTable> table;
    std::string bytes;
    if (readFile(path, bytes, kMaxTableBytes) == 0) table = parseStringsTable(bytes);
    it = cache.tables.emplace(path, std::move(table)).first;
  }
  if (!it->second) return std::nullopt;
  auto entry = it->second->find(key);
  if (entry == it->second->end()) return std::nullopt;
  return entry->second;
}

}  // namespace

// Each entry of LANGUAGE comes first, in order, then the first non-empty of LC_ALL, LC_MESSAGES
// and LANG, with duplicates dropped. For example, LANGUAGE="fr:de" with LANG="de_DE.UTF-8" gives
// fr, de, de-DE, and "en" is used when nothing yields a language.
std::vector<std::string> preferredLanguages() {
  std::vector<std::string> languages;
  auto add = [&](const std::string& name) {
    auto language = languageFromLocaleName(name);
    if (language && std::find(languages.begin(), languages.end(), *language) == languages.end()) {
      languages.push_back(*language);
    }
  };
  if (const char* list = std::getenv("LANGUAGE")) {
    for (const auto& name : split(list, ':')) add(name);
  }
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value && *value) {
      add(value);
      // Only the first variable that is set counts, even one naming the C locale, which then adds
      // nothing.
      break;
    }
  }
  if (languages.empty()) languages.push_back("en");
  return languages;
}

// At most one name is returned: the first match in preference order, spelled as the bundle spells
// it.
std::vector<std::string> preferredLocalizations(const std::vector<std::string>& available,
                                                const std::vector<std::string>& preferences) {
  for (const auto& preference : preferences) {
    for (const auto& form : fallbackForms(preference)) {
      for (const auto& candidate : available) {
        if (lower(canonicalTag(candidate)) == lower(form)) return {candidate};
      }
    }
    // A regional localisation serves the bare language ("en" is served by "en-GB").
    Tag wanted = parseTag(preference);
    for (const auto& candidate : available) {
      Tag tag = parseTag(candidate);
      if (!wanted.language.empty() && tag.language == wanted.language &&
          tag.script == wanted.script) {
        return {candidate};
      }
    }
  }
  return {};
}

// A bundle that has a Contents directory keeps its resources under Contents/Resources; otherwise
// the bundle directory holds them.
std::string bundleResourcePath(const std::string& bundlePath) {
  if (isDirectory(bundlePath + "/Contents")) return bundlePath + "/Contents/Resources";
  return bundlePath;
}

// Names are the stems of the .lproj directories, sorted. A directory that cannot be opened gives
// none, and an error partway through keeps the names gathered so far.
std::vector<std::string> bundleLocalizations(const std::string& bundlePath) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(bundleResourcePath(bundlePath), ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() == ".lproj" && isDirectory(path.string())) {
      names.push_back(path.stem().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> bundlePathForResource(const std::string& bundlePath,
                                                 const std::string& name, const std::string& type) {
  // Only an item that exists is returned, with stat following links; an empty type adds no
  // extension.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::string path = bundleResourcePath(bundlePath) + "/" + name + (type.empty() ? "" : "." + type);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return path;
}

bool canOpenBundle(const std::string& path) { return isDirectory(path); }

std::string bundleLocalizedString(const std::string& bundlePath, const std::string& key,
                                  const std::string& table) {
  std::string resources = bundleResourcePath(bundlePath);
  // The top-level table is tried before Base.lproj. A key found in neither is returned as it is.
  for (const std::string& path :
       {resources + "/" + table + ".strings", resources + "/Base.lproj/" + table + ".strings"}) {
    if (auto text = lookUp(path, key)) return *text;
  }
  return key;
}

}  // namespace vumo::platform
