// A small declared-type tree: each type names its parents and its preferred filename extension.
#include "vumo/platform/uniform_type.h"

#include <initializer_list>
#include <map>
#include <vector>

namespace vumo::platform {
namespace {

struct Declaration {
  std::vector<std::string_view> parents;
  std::string_view extension;
};

const std::map<std::string_view, Declaration>& declarations() {
  static const std::map<std::string_view, Declaration> table = {
      {"public.item", {{}, ""}},
      {"public.content", {{}, ""}},
      {"public.composite-content", {{"public.content"}, ""}},
      {"public.data", {{"public.item"}, ""}},
      {"public.directory", {{"public.item"}, ""}},
      {"public.folder", {{"public.directory"}, ""}},
      {"public.text", {{"public.data", "public.content"}, ""}},
      {"public.plain-text", {{"public.text"}, "txt"}},
      {"public.utf8-plain-text", {{"public.plain-text"}, "txt"}},
      {"public.utf16-plain-text", {{"public.plain-text"}, "txt"}},
      {"public.html", {{"public.text"}, "html"}},
      {"public.rtf", {{"public.text"}, "rtf"}},
      {"public.json", {{"public.text"}, "json"}},
      {"public.source-code", {{"public.plain-text"}, ""}},
      {"public.url", {{"public.data"}, ""}},
      {"public.file-url", {{"public.url"}, ""}},
      {"public.image", {{"public.data", "public.content"}, ""}},
      {"public.png", {{"public.image"}, "png"}},
      {"public.jpeg", {{"public.image"}, "jpeg"}},
      {"public.heic", {{"public.image"}, "heic"}},
      {"public.tiff", {{"public.image"}, "tiff"}},
      {"com.compuserve.gif", {{"public.image"}, "gif"}},
      {"com.adobe.pdf", {{"public.data", "public.composite-content"}, "pdf"}},
      {"public.audiovisual-content", {{"public.data", "public.content"}, ""}},
      {"public.movie", {{"public.audiovisual-content"}, ""}},
      {"public.mpeg-4", {{"public.movie"}, "mp4"}},
      {"com.apple.quicktime-movie", {{"public.movie"}, "mov"}},
      {"public.audio", {{"public.audiovisual-content"}, ""}},
      {"public.mp3", {{"public.audio"}, "mp3"}},
      {"public.archive", {{"public.data"}, ""}},
      {"public.zip-archive", {{"public.archive"}, "zip"}},
      {"org.gnu.gnu-zip-archive", {{"public.archive"}, "gz"}},
  };
  return table;
}

bool conforms(std::string_view identifier, std::string_view parent, int depth) {
  if (identifier == parent) return true;
  if (depth > 16) return false;
  auto found = declarations().find(identifier);
  if (found == declarations().end()) return false;
  for (auto p : found->second.parents) {
    if (conforms(p, parent, depth + 1)) return true;
  }
  return false;
}

}  // namespace

std::optional<UniformType> uniformTypeWithIdentifier(std::string_view identifier) {
  auto found = declarations().find(identifier);
  if (found == declarations().end()) return std::nullopt;
  UniformType type{std::string(identifier), std::nullopt};
  if (!found->second.extension.empty()) {
    type.preferredFilenameExtension = std::string(found->second.extension);
  }
  return type;
}

bool uniformTypeConforms(const UniformType& type, std::string_view parent) {
  return conforms(type.identifier, parent, 0);
}

}  // namespace vumo::platform
