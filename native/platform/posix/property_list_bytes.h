// The one way this layer hands property-list bytes (XML or binary) to libplist. Its parser, its
// copier and its destructor recurse once per nesting level, and its binary reader builds every
// shared object anew wherever it is referenced, copying its text or data each time: bytes nested
// deeper, or expanding to more objects or more copied bytes, than any real property list are
// refused before libplist sees them. So are lists with a NUL inside a string or key, on which
// libplist's readers of texts abort (or which they cut short).
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vumo::platform {

// A real property list nests a few levels and holds at most some thousands of objects.
constexpr size_t kMaxPropertyListDepth = 256;
constexpr size_t kMaxPropertyListObjects = size_t{1} << 18;
// The texts and data of a real one come to kilobytes, and its readers take at most 1 MiB of
// bytes, which without sharing copy to at most 1.5 MiB; 64 MiB leaves room for any real list and
// still bounds what a list that refers to one large object again and again can cost.
constexpr uint64_t kMaxPropertyListCopiedBytes = uint64_t{64} << 20;

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The parsed property list; null when the bytes hold none, one beyond the limits above, or one
// with a NUL in a string or key.
PlistPtr parsePropertyListBytes(std::string_view bytes);

}  // namespace vumo::platform
