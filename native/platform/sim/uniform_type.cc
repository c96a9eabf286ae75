/*
 * Simulates looking up the content type of a file system item and checking type conformance from
 * fixed tables. itemContentType calls lstat on the path and picks a type from the kind of item and
 * its lowercased extension, falling back to a "dyn.ext." type for extensions it does not know.
 * typeConformsTo walks the table of direct parents, and any dynamic type counts as plain data.
 * When stat or lstat fails, errno is turned into an item error whose message names the item. Tests
 * can make every content-type query fail with failContentTypeQueries, and the desktop reset clears
 * that.
 */
#include "vumo/platform/uniform_type.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "vumo/platform/path_components.h"
#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

// The common system types and what each directly conforms to.
const std::map<std::string, std::vector<std::string>>& typeTable() {
  // A type with no parents is a root. The walk in typeConformsTo follows these lists upward, for
  // example public.utf8-plain-text, then public.plain-text, then public.text, then public.data and
  // public.content, then public.item.
  static const auto* table = new std::map<std::string, std::vector<std::string>>{
      {"public.item", {}},
      {"public.content", {}},
      {"public.data", {"public.item"}},
      {"public.directory", {"public.item"}},
      {"public.folder", {"public.directory"}},
      {"public.volume", {"public.folder"}},
      {"public.symlink", {"public.item"}},
      {"public.alias-file", {"public.data"}},
      {"com.apple.package", {"public.directory"}},
      {"com.apple.bundle", {"public.directory"}},
      {"public.executable", {"public.item"}},
      {"com.apple.application", {"public.executable"}},
      {"com.apple.application-bundle",
       {"com.apple.application", "com.apple.bundle", "com.apple.package"}},
      {"public.composite-content", {"public.content"}},
      {"public.text", {"public.data", "public.content"}},
      {"public.plain-text", {"public.text"}},
      {"public.utf8-plain-text", {"public.plain-text"}},
      {"public.utf16-plain-text", {"public.plain-text"}},
      {"public.url", {"public.data"}},
      {"public.file-url", {"public.url"}},
      {"public.delimited-values-text", {"public.text"}},
      {"public.comma-separated-values-text", {"public.delimited-values-text"}},
      {"public.rtf", {"public.text"}},
      {"public.html", {"public.text"}},
      {"public.xml", {"public.text"}},
      {"public.json", {"public.text"}},
      {"net.daringfireball.markdown", {"public.plain-text"}},
      {"public.source-code", {"public.plain-text"}},
      {"public.script", {"public.source-code"}},
      {"public.shell-script", {"public.script"}},
      {"public.python-script", {"public.script"}},
      {"com.netscape.javascript-source", {"public.source-code", "public.executable"}},
      {"public.c-source", {"public.source-code"}},
      {"public.c-header", {"public.source-code"}},
      {"public.image", {"public.data", "public.content"}},
      {"public.jpeg", {"public.image"}},
      {"public.png", {"public.image"}},
      {"public.tiff", {"public.image"}},
      {"com.compuserve.gif", {"public.image"}},
      {"public.heic", {"public.image"}},
      {"org.webmproject.webp", {"public.image"}},
      {"com.microsoft.bmp", {"public.image"}},
      {"com.apple.icns", {"public.image"}},
      {"public.svg-image", {"public.image", "public.xml"}},
      {"public.audiovisual-content", {"public.data", "public.content"}},
      {"public.movie", {"public.audiovisual-content"}},
      {"public.video", {"public.movie"}},
      {"public.audio", {"public.audiovisual-content"}},
      {"public.mp3", {"public.audio"}},
      {"public.mpeg-4", {"public.movie"}},
      {"com.apple.quicktime-movie", {"public.movie"}},
      {"public.archive", {"public.data"}},
      {"public.zip-archive", {"public.archive"}},
      {"org.gnu.gnu-zip-archive", {"public.archive"}},
      {"public.tar-archive", {"public.archive"}},
      {"com.apple.disk-image", {"public.archive"}},
      {"com.apple.disk-image-udif", {"com.apple.disk-image"}},
      {"com.adobe.pdf", {"public.data", "public.composite-content"}},
      {"public.presentation", {"public.composite-content"}},
      {"public.spreadsheet", {"public.content"}},
  };
  return *table;
}

// The keys are lowercase because extensionOf lowercases before the lookup, so "PHOTO.JPG" finds
// "jpg" and gets public.jpeg. Every type listed here is also a key of typeTable.
const std::map<std::string, std::string>& extensionTable() {
  static const auto* table = new std::map<std::string, std::string>{
      {"jpg", "public.jpeg"},
      {"jpeg", "public.jpeg"},
      {"jpe", "public.jpeg"},
      {"png", "public.png"},
      {"tif", "public.tiff"},
      {"tiff", "public.tiff"},
      {"gif", "com.compuserve.gif"},
      {"heic", "public.heic"},
      {"webp", "org.webmproject.webp"},
      {"bmp", "com.microsoft.bmp"},
      {"icns", "com.apple.icns"},
      {"svg", "public.svg-image"},
      {"txt", "public.plain-text"},
      {"text", "public.plain-text"},
      {"csv", "public.comma-separated-values-text"},
      {"rtf", "public.rtf"},
      {"html", "public.html"},
      {"htm", "public.html"},
      {"xml", "public.xml"},
      {"json", "public.json"},
      {"md", "net.daringfireball.markdown"},
      {"markdown", "net.daringfireball.markdown"},
      {"sh", "public.shell-script"},
      {"py", "public.python-script"},
      {"js", "com.netscape.javascript-source"},
      {"c", "public.c-source"},
      {"h", "public.c-header"},
      {"mp3", "public.mp3"},
      {"mp4", "public.mpeg-4"},
      {"mov", "com.apple.quicktime-movie"},
      {"zip", "public.zip-archive"},
      {"gz", "org.gnu.gnu-zip-archive"},
      {"tgz", "org.gnu.gnu-zip-archive"},
      {"tar", "public.tar-archive"},
      {"dmg", "com.apple.disk-image-udif"},
      {"pdf", "com.adobe.pdf"},
      {"key", "public.presentation"},
      {"numbers", "public.spreadsheet"},
  };
  return *table;
}

// The extension a type prefers for file names.
const std::map<std::string, std::string>& preferredExtensionTable() {
  // This is not the inverse of extensionTable. public.jpeg prefers "jpeg" even though "jpg" also
  // maps to it, and types missing here, such as public.image, get no preferred extension.
  static const auto* table = new std::map<std::string, std::string>{
      {"public.plain-text", "txt"},
      {"public.utf8-plain-text", "txt"},
      {"public.utf16-plain-text", "txt"},
      {"public.html", "html"},
      {"public.rtf", "rtf"},
      {"public.json", "json"},
      {"public.xml", "xml"},
      {"public.png", "png"},
      {"public.jpeg", "jpeg"},
      {"public.heic", "heic"},
      {"public.tiff", "tiff"},
      {"com.compuserve.gif", "gif"},
      {"com.adobe.pdf", "pdf"},
      {"public.mpeg-4", "mp4"},
      {"com.apple.quicktime-movie", "mov"},
      {"public.mp3", "mp3"},
      {"public.zip-archive", "zip"},
      {"org.gnu.gnu-zip-archive", "gz"},
  };
  return *table;
}

// Bundles recognised by extension when they are folders.
const std::map<std::string, std::string>& bundleTable() {
  // This table is used only for directories, so a regular file named "x.app" falls through to the
  // extension lookup and gets "dyn.ext.app".
  static const auto* table = new std::map<std::string, std::string>{
      {"app", "com.apple.application-bundle"},
      {"bundle", "com.apple.bundle"},
      {"framework", "com.apple.bundle"},
      {"plugin", "com.apple.bundle"},
  };
  return *table;
}

// The mutex guards only contentTypeFailure. The tables are never changed once built.
std::mutex mutex;
// While this is set, itemContentType returns it without touching the file system.
// checkItemReachable does not look at it.
std::optional<ItemError> contentTypeFailure;
sim::ResetRegistrar reset([] {
  std::lock_guard<std::mutex> lock(mutex);
  contentTypeFailure.reset();
});

// The lowercased extension of the last component ("" when there is none).
std::string extensionOf(const std::string& path) {
  std::string ext = pathExtension(path);
  // std::tolower is given the byte as an unsigned char because a negative char value would be
  // outside its allowed input range.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Room left in front of a description for the caller's own words (an export's prefix), so that
// putting them there moves the text within its buffer instead of copying it to a new one.
constexpr size_t kRoomForPrefix = 128;

// The Cocoa error a failed read of the item reports. Its text names the item, which may be as
// long as the path from outside: it is made in one piece.
ItemError itemError(const std::string& path, int errnum) {
  // The four pieces are measured first so that one reservation covers the whole text plus
  // kRoomForPrefix, and appending never reallocates.
  auto text = [&](std::string_view reason) {
    const std::string_view parts[] = {"The file \xE2\x80\x9C", lastPathComponentView(path),
                                      "\xE2\x80\x9D couldn\xE2\x80\x99t be opened", reason};
    std::string out;
    out.reserve(parts[0].size() + parts[1].size() + parts[2].size() + parts[3].size() +
                kRoomForPrefix);
    for (std::string_view part : parts) out.append(part);
    return out;
  };
  // ENOENT and ENOTDIR give 260 with the "no such file" wording, EACCES and EPERM give 257 with
  // the permission wording, and any other errno gives 256 with the sentence ending at "opened.".
  switch (errnum) {
    case ENOENT:
    case ENOTDIR:
      return {260, text(" because there is no such file.")};
    case EACCES:
    case EPERM:
      return {257, text(" because you don\xE2\x80\x99t have permission to view it.")};
    default:
      return {256, text(".")};
  }
}

}  // namespace

// stat follows symlinks, so a link whose target is missing fails here, while itemContentType,
// which uses lstat, reports it as public.symlink.
std::optional<ItemError> checkItemReachable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return itemError(path, errno);
  return std::nullopt;
}

ContentTypeResult itemContentType(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The lock sits in its own block so that it is released before any file system call.
    if (contentTypeFailure) return {contentTypeFailure, std::nullopt};
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {itemError(path, errno), std::nullopt};
  if (S_ISLNK(st.st_mode)) return {std::nullopt, "public.symlink"};
  std::string ext = extensionOf(path);
  // The extension was taken before this test because folders are recognised as bundles by it, for
  // example "Tools.app" becomes com.apple.application-bundle and "Docs" becomes public.folder.
  if (S_ISDIR(st.st_mode)) {
    auto bundle = bundleTable().find(ext);
    return {std::nullopt, bundle == bundleTable().end() ? "public.folder" : bundle->second};
  }
  // Sockets, FIFOs and device nodes get the bare public.item.
  if (!S_ISREG(st.st_mode)) return {std::nullopt, "public.item"};
  // A regular file with no extension, such as "Makefile", is plain data.
  if (ext.empty()) return {std::nullopt, "public.data"};
  auto type = extensionTable().find(ext);
  if (type != extensionTable().end()) return {std::nullopt, type->second};
  // An unknown extension gets a dynamic type that is plain data.
  return {std::nullopt, "dyn.ext." + ext};
}

// Any "dyn." prefix is enough, so identifiers that itemContentType never produces also count as
// existing.
bool typeExists(const std::string& identifier) {
  return typeTable().count(identifier) > 0 || identifier.starts_with("dyn.");
}

// This is a depth-first walk over a stack of pending types. The test against the target comes
// before the seen check, so a type conforms to itself. The seen set stops repeat visits where
// paths join, as com.apple.application-bundle reaches public.directory through two parents. For
// example, "dyn.ext.foo" conforming to "public.item" goes dyn.ext.foo, then public.data, then
// public.item, which is true.
bool typeConformsTo(const std::string& type, const std::string& to) {
  if (!typeExists(type) || !typeExists(to)) return false;
  std::vector<std::string> pending = {type};
  std::set<std::string> seen;
  while (!pending.empty()) {
    std::string current = pending.back();
    pending.pop_back();
    if (current == to) return true;
    if (!seen.insert(current).second) continue;
    // Dynamic types have no entry in the table, so they are treated as direct children of
    // public.data.
    if (current.starts_with("dyn.")) {
      pending.push_back("public.data");
      continue;
    }
    auto it = typeTable().find(current);
    if (it != typeTable().end())
      pending.insert(pending.end(), it->second.begin(), it->second.end());
  }
  return false;
}

std::optional<UniformType> uniformTypeWithIdentifier(std::string_view identifier) {
  std::string id(identifier);
  // Unlike typeExists, this rejects "dyn." identifiers: only types in the table produce a
  // UniformType.
  if (typeTable().count(id) == 0) return std::nullopt;
  UniformType type{id, std::nullopt};
  auto ext = preferredExtensionTable().find(id);
  if (ext != preferredExtensionTable().end()) type.preferredFilenameExtension = ext->second;
  return type;
}

bool uniformTypeConforms(const UniformType& type, std::string_view parent) {
  return typeConformsTo(type.identifier, std::string(parent));
}

// Passing nullopt stops the forced failure early. Otherwise it lasts until the desktop reset.
void sim::failContentTypeQueries(std::optional<ItemError> error) {
  std::lock_guard<std::mutex> lock(mutex);
  contentTypeFailure = std::move(error);
}

}  // namespace vumo::platform
