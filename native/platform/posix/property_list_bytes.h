// The one way this layer hands property-list bytes (XML or binary) to libplist. Its parser, its
// copier and its destructor recurse once per nesting level, and its binary reader builds every
// shared object anew wherever it is referenced, copying its text or data each time: bytes nested
// deeper, or expanding to more objects, more costly dictionaries, texts or more copied bytes, than
// any real property list are refused before libplist sees them, so that a list costs what its size
// allows. So are lists with a NUL inside a string or key, on which libplist's readers of texts
// abort (or which they cut short).
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vumo::platform {

// A real property list nests a few levels and holds at most some thousands of objects; the
// limit on objects also bounds the memory libplist and its readers spend on them (some hundred
// bytes each).
constexpr size_t kMaxPropertyListDepth = 256;
constexpr size_t kMaxPropertyListObjects = 100'000;
// libplist places each key of a dictionary by comparing it with the keys already there that share
// its bucket (all of them while the dictionary is small): keys chosen to share one bucket cost it
// the square of their count, and the more the longer they are. A dictionary weighs its keys times
// (its keys + its key bytes / 64); the weights of a list's dictionaries, a shared one counted at
// each reference, may add up to that of one dictionary of about 4,000 short keys, where a real
// list's come to some thousands.
constexpr uint64_t kMaxPropertyListKeyWeight = uint64_t{1} << 24;
// libplist's XML reader replaces each reference of a text ("&amp;", "&#38;") by moving the rest of
// the text: a text costs its references times its bytes, which may add up to 2^32 (1,000
// references in a text of 4 MiB, 4,000 in one of 1 MiB).
constexpr uint64_t kMaxPropertyListReferenceWork = uint64_t{1} << 32;
// Texts and data are copied wherever they are referenced, a UTF-16 text into UTF-8 of up to half
// as many bytes again: a list without sharing copies less than twice its own size. Room for a few
// shared ones is added; a list that refers to one large object again and again is refused.
constexpr uint64_t kPropertyListCopiesPerByte = 2;
constexpr uint64_t kPropertyListSharedCopyBytes = uint64_t{4} << 20;

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Whether the bytes stay within the limits above and hold no NUL in a string or key; they may
// still hold no property list at all.
bool propertyListBytesWithinLimits(std::string_view bytes);

// The parsed property list; null when the bytes hold none, one beyond the limits above, or one
// with a NUL in a string or key.
PlistPtr parsePropertyListBytes(std::string_view bytes);

}  // namespace vumo::platform
