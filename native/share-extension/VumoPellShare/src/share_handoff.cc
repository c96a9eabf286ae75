/*
 * Builds what is handed to the main application: free numbered file names, the manifest's JSON
 * text, the deep link and the containing application's path. serializeJSON writes JSON by hand
 * through writeValue and appendQuoted instead of dump(), so the layout stays fixed: two-space
 * indentation, " : " between key and value, escaped forward slashes. uniqueDestination keeps one
 * counter per taken path in memory the caller owns, so later searches for the same name skip
 * numbers already found taken. None of these functions touch the file system except through the
 * `exists` callback they are given.
 */
#include "share_handoff.h"

#include <cstdio>

#include "share_constants.h"

namespace vumo::share {
namespace {

void appendQuoted(std::string_view text, std::string& out) {
  out.push_back('"');
  for (char ch : text) {
    // The cast to unsigned char keeps UTF-8 bytes, which are negative as plain char, out of the
    // below-0x20 branch, so multibyte text passes through unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Two spaces per level: level 2 gives four spaces.
void indent(int level, std::string& out) { out.append(static_cast<size_t>(level) * 2, ' '); }

void writeValue(const nlohmann::json& value, int level, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += "{\n";
      // An empty object prints as "{", a blank line, then "}" at the same indentation, so it
      // always spans lines like the non-empty ones.
      if (value.empty()) out += "\n";
      bool first = true;
      // Keys come out sorted because nlohmann::json stores objects in an ordered map.
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ",\n";
        first = false;
        indent(level + 1, out);
        appendQuoted(key, out);
        out += " : ";
        writeValue(member, level + 1, out);
      }
      if (!value.empty()) out += "\n";
      indent(level, out);
      out += "}";
      break;
    }
    case nlohmann::json::value_t::array: {
      out += "[\n";
      if (value.empty()) out += "\n";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ",\n";
        first = false;
        indent(level + 1, out);
        writeValue(element, level + 1, out);
      }
      if (!value.empty()) out += "\n";
      indent(level, out);
      out += "]";
      break;
    }
    case nlohmann::json::value_t::string:
      appendQuoted(value.get_ref<const std::string&>(), out);
      break;
    default:
      out += value.dump();  // numbers, booleans and null print the same in every form
  }
}

}  // namespace

std::optional<std::string> uniqueDestination(std::string_view name, std::string_view directory,
                                             const std::function<bool(const std::string&)>& exists,
                                             UniqueNameMemory& memory) {
  std::string candidate = appendingPathComponent(directory, name);
  // The plain name is asked about first and uses no memory when it is free.
  if (!exists(candidate)) return candidate;
  std::string base = deletingPathExtension(name);
  std::string extension = pathExtension(name);
  // The counter is keyed by the full taken path and starts at 2; it is a reference, so every
  // ++next is kept in memory. A return happens before the increment, so the number given out stays
  // in memory and is asked about again next time: with "a.txt" and "a 2.txt" taken, "a 3.txt" is
  // returned and memory holds 3.
  unsigned long& next = memory.try_emplace(std::move(candidate), 2).first->second;
  // tries starts at 1 because the plain name counts as the first question, so at most 9999
  // numbered names are tried; after a failed search next has moved on by that many.
  for (unsigned long tries = 1; tries < kUniqueNameTries; ++tries, ++next) {
    std::string numbered = base + " " + std::to_string(next);
    // A name without an extension gets no dot: "notes" becomes "notes 2".
    if (!extension.empty()) numbered += "." + extension;
    std::string path = appendingPathComponent(directory, numbered);
    if (!exists(path)) return path;
  }
  return std::nullopt;
}

std::string serializeJSON(const nlohmann::json& value) {
  std::string out;
  writeValue(value, 0, out);
  return out;
}

std::string manifestJSON(std::string_view requestID, const std::vector<ManifestItem>& items) {
  nlohmann::json list = nlohmann::json::array();
  // Each string map becomes a JSON object whose keys print in sorted order.
  for (const auto& item : items) list.push_back(nlohmann::json(item));
  // The keys print sorted, so "id" comes first, then "items", then "version".
  nlohmann::json manifest = {
      {"version", manifestVersion}, {"id", std::string(requestID)}, {"items", std::move(list)}};
  return serializeJSON(manifest);
}

std::string deepLinkText(std::string_view requestID) {
  return "vumo-pell://" + std::string(deepLinkShareHost) + "/" + std::string(requestID);
}

std::optional<std::string> hostApplicationPath(std::string_view extensionBundlePath) {
  std::string path(extensionBundlePath);
  // Three steps up lead from <ext>.appex through PlugIns and Contents to <app>.app.
  for (int i = 0; i < 3; ++i) path = deletingLastPathComponent(path);
  if (pathExtension(path) != "app") return std::nullopt;
  return path;
}

}  // namespace vumo::share
