// Error records with the Cocoa and POSIX domains' codes, built from errno values.
#include "vumo/platform/error_record.h"

#include <errno.h>

#include <sstream>

#include "vumo/platform/os_error.h"
#include "vumo/platform/path_components.h"

namespace vumo::platform {

namespace {

// Wraps the text in curly double quotes for the file messages.
std::string quoted(const std::string& text) { return "\u201c" + text + "\u201d"; }

// Strings that are plain identifiers print bare; everything else is quoted, as the
// dictionary's default text form does.
std::string plistText(const std::string& text) {
  // "com.example" prints bare, while "a b" is quoted. An empty string is never bare, so it prints
  // as "". A quote or backslash inside gets a backslash before it.
  bool bare = !text.empty();
  for (unsigned char c : text) {
    if (!(isalnum(c) || c == '_' || c == '.' || c == '/' || c == '-' || c == '$')) bare = false;
  }
  if (bare) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string valueText(const UserInfoValue& value) {
  if (auto s = std::get_if<std::string>(&value)) return plistText(*s);
  if (auto n = std::get_if<int64_t>(&value)) return std::to_string(*n);
  // Booleans print as 1 or 0, a nested error as its whole description in braces, and a null error
  // as (null).
  if (auto b = std::get_if<bool>(&value)) return *b ? "1" : "0";
  const ErrorRef& error = std::get<ErrorRef>(value);
  return error ? "{" + error->description() + "}" : "(null)";
}

}  // namespace

ErrorRef ErrorRecord::underlying() const {
  auto it = userInfo.find(kUnderlyingErrorKey);
  // Null both when there is no underlying entry and when that entry holds a non-error value.
  if (it == userInfo.end()) return nullptr;
  if (auto error = std::get_if<ErrorRef>(&it->second)) return *error;
  return nullptr;
}

const std::string* ErrorRecord::stringValue(const std::string& key) const {
  auto it = userInfo.find(key);
  // Null both when the key is missing and when its value is not a string.
  if (it == userInfo.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

std::string ErrorRecord::localizedDescription() const {
  // The order of choice is an explicit localized description, then the errno text for POSIX, then
  // a file message for Cocoa, then generic text. For path /tmp/a/b.txt with a no-such-file code,
  // the message names “b.txt”.
  if (auto text = stringValue(kLocalizedDescriptionKey)) return *text;
  if (domain == kPosixErrorDomain) return osErrorDescription(static_cast<int>(code));
  if (domain == kCocoaErrorDomain) {
    const std::string* path = stringValue(kFilePathErrorKey);
    // A copy or move records the source under its own key; that is used when no plain file path is
    // present.
    if (!path) path = stringValue(kSourceFilePathErrorKey);
    std::string name = path ? quoted(lastPathComponent(*path)) : "The file";
    switch (code) {
      case kFileNoSuchFileError:
      case kFileReadNoSuchFileError:
        return "The file " + name + " couldn\u2019t be opened because there is no such file.";
      case kFileReadUnknownError:
        // Names the item, so that a refused pipe or device in a copied tree can be found.
        return "The file " + name + " couldn\u2019t be opened.";
      case kFileReadNoPermissionError:
        return "The file " + name +
               " couldn\u2019t be opened because you don\u2019t have permission to view it.";
      case kFileWriteNoPermissionError:
        return "You don\u2019t have permission to save the file " + name + ".";
      case kFileWriteFileExistsError:
        return name + " couldn\u2019t be saved because a file with the same name already exists.";
      case kFileWriteOutOfSpaceError:
        return "The file " + name +
               " couldn\u2019t be saved because there isn\u2019t enough space.";
      case kFileWriteVolumeReadOnlyError:
        return "The file " + name + " couldn\u2019t be saved because the volume is read only.";
      case kFileWriteInvalidFileNameError:
        return "The file " + name + " couldn\u2019t be saved because the file name is invalid.";
      default:
        break;
    }
  }
  // Reached for other domains and for Cocoa codes without a message of their own.
  return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) +
         ".)";
}

std::string ErrorRecord::userInfoDescription() const {
  std::string out = "{";
  bool first = true;
  // Entries follow the map's iteration order, as key=value separated by commas.
  for (const auto& [key, value] : userInfo) {
    out += first ? "" : ", ";
    first = false;
    out += key + "=" + valueText(value);
  }
  return out + "}";
}

std::string ErrorRecord::description() const {
  std::string out = "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" +
                    localizedDescription() + "\"";
  // The UserInfo part is left out when there are no entries.
  if (!userInfo.empty()) out += " UserInfo=" + userInfoDescription();
  return out;
}

ErrorRef makeError(std::string domain, int64_t code, UserInfo userInfo) {
  return std::make_shared<const ErrorRecord>(
      ErrorRecord{std::move(domain), code, std::move(userInfo)});
}

ErrorRef posixError(int errnoValue) { return makeError(kPosixErrorDomain, errnoValue); }

ErrorRef cocoaFileError(FileOperation operation, int errnoValue, const std::string& path,
                        const std::string& destination) {
  int64_t code = kFileWriteUnknownError;
  // EPERM counts as denied just like EACCES.
  bool denied = errnoValue == EACCES || errnoValue == EPERM;
  if (operation == FileOperation::kRead) {
    // Reads tell apart only missing, denied and anything else. Other operations also separate
    // exists, no space, read-only and name-too-long, with the unknown write error as the default.
    code = errnoValue == ENOENT ? kFileReadNoSuchFileError
           : denied             ? kFileReadNoPermissionError
                                : kFileReadUnknownError;
  } else if (errnoValue == ENOENT) {
    code = kFileNoSuchFileError;
  } else if (denied) {
    code = kFileWriteNoPermissionError;
  } else if (errnoValue == EEXIST || errnoValue == ENOTEMPTY) {
    // A remove failing with ENOTEMPTY gets the unknown write error; other operations report that
    // the file exists.
    code = operation == FileOperation::kRemove ? kFileWriteUnknownError : kFileWriteFileExistsError;
  } else if (errnoValue == ENOSPC || errnoValue == EDQUOT) {
    code = kFileWriteOutOfSpaceError;
  } else if (errnoValue == EROFS) {
    code = kFileWriteVolumeReadOnlyError;
  } else if (errnoValue == ENAMETOOLONG) {
    code = kFileWriteInvalidFileNameError;
  }
  UserInfo info;
  // The original errno travels along as a POSIX underlying error.
  info[kUnderlyingErrorKey] = posixError(errnoValue);
  if (destination.empty()) {
    info[kFilePathErrorKey] = path;
  } else {
    // With a destination, both ends are recorded, and FilePath repeats the source so that
    // localizedDescription names the source file.
    info[kSourceFilePathErrorKey] = path;
    info[kDestinationFilePathErrorKey] = destination;
    info[kFilePathErrorKey] = path;
  }
  return makeError(kCocoaErrorDomain, code, std::move(info));
}

}  // namespace vumo::platform
