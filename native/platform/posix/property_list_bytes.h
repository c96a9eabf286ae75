// The one way this layer hands property-list bytes (XML or binary) to libplist. Its parser, its
// copier and its destructor recurse once per nesting level, and its binary reader builds every
// shared object anew wherever it is referenced: bytes nested deeper, or expanding to more
// objects, than any real property list are refused before libplist sees them. So are lists with
// a NUL inside a string or key, on which libplist's readers of texts abort (or which they cut
// short).
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace vumo::platform {

// A real property list nests a few levels and holds at most some thousands of objects.
constexpr size_t kMaxPropertyListDepth = 256;
constexpr size_t kMaxPropertyListObjects = size_t{1} << 18;

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The parsed property list; null when the bytes hold none, one beyond the limits above, or one
// with a NUL in a string or key.
PlistPtr parsePropertyListBytes(std::string_view bytes);

}  // namespace vumo::platform
