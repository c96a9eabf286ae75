// Whether the item at a path is of a given uniform type.
#pragma once

#include <string>

namespace vumo::darwin {

// Throws DarwinError: "InvalidArg" for a path that is empty, relative or holds a NUL byte;
// "GenericFailure" when the item cannot be reached or its content type cannot be read.
// False for an item without a content type or an identifier the system does not know.
bool conformsTo(const std::string& path, const std::string& typeIdentifier);

}  // namespace vumo::darwin
