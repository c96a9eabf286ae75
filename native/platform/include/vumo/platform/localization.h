// Localisation services of bundles: the user's preferred languages, the choice of a bundle's
// localisation for them, and strings-table lookups. A bundle is a folder: an application bundle
// keeps its resources in Contents/Resources, a plain folder (such as a "<language>.lproj"
// folder opened as a bundle) keeps them in itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vumo::platform {

// The user's preferred languages, most preferred first, as language identifiers ("de-DE").
// Taken from the locale environment (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG); "en" when it
// names none.
std::vector<std::string> preferredLanguages();

// Of `available` localisations, those that best serve `preferences` (most preferred first):
// the first preference with a match decides, matching exactly or after dropping region and
// script subtags on either side. Empty when no preference matches.
std::vector<std::string> preferredLocalizations(const std::vector<std::string>& available,
                                                const std::vector<std::string>& preferences);

// The folder holding the bundle's resources.
std::string bundleResourcePath(const std::string& bundlePath);

// The localisations the bundle carries: the names of its "*.lproj" resource folders without the
// extension, in name order ("Base" included when present).
std::vector<std::string> bundleLocalizations(const std::string& bundlePath);

// The path of the resource `name`.`type` in the bundle's resource folder, when it exists.
std::optional<std::string> bundlePathForResource(const std::string& bundlePath,
                                                 const std::string& name, const std::string& type);

// Whether a bundle can be opened at `path` (a folder is there).
bool canOpenBundle(const std::string& path);

// The text for `key` in the bundle's table `table` ("<table>.strings" among its own resources,
// then in its Base localisation); `key` itself when the table has no entry for it. Tables are
// read once per process.
std::string bundleLocalizedString(const std::string& bundlePath, const std::string& key,
                                  const std::string& table);

}  // namespace vumo::platform
