/*
 * Splits UTF-8 text into user-perceived characters with ICU's character break iterator, and adds
 * small checks built on ICU's UTF-8 decoding. These check whether a character is numeric and
 * whether bytes are well-formed UTF-8, and a helper returns a lowercased random UUID string. The
 * identity name rules use textCharacters, and the lock reads its owner pid only after isUtf8
 * accepts the file.
 */
#include "vumo/installer/text_characters.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cctype>
#include <cstdint>
#include <memory>

#include "vumo/platform/random_uuid.h"

namespace vumo::installer {

std::vector<std::string> textCharacters(const std::string& text) {
  std::vector<std::string> out;
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // If ICU cannot build the iterator, the text is split per code point instead, so a letter with a
  // combining mark becomes two pieces.
  if (U_FAILURE(status)) {
    // Without break rules every code point stands alone.
    for (int32_t i = 0; i < unicode.length();) {
      int32_t next = unicode.moveIndex32(i, 1);
      std::string piece;
      unicode.tempSubStringBetween(i, next).toUTF8String(piece);
      out.push_back(std::move(piece));
      i = next;
    }
    return out;
  }
  it->setText(unicode);
  // Each piece spans two consecutive boundaries; empty text yields no pieces.
  for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE;
       start = end, end = it->next()) {
    std::string piece;
    unicode.tempSubStringBetween(start, end).toUTF8String(piece);
    out.push_back(std::move(piece));
  }
  return out;
}

bool isNumericCharacter(const std::string& character) {
  if (character.empty()) return false;
  int64_t at = 0;
  UChar32 scalar;
  // Only the first code point is examined. A malformed first byte gives a negative scalar, and the
  // result is false.
  U8_NEXT(character.data(), at, static_cast<int64_t>(character.size()), scalar);
  return scalar >= 0 && u_getIntPropertyValue(scalar, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isUtf8(const std::string& bytes) {
  const int64_t length = static_cast<int64_t>(bytes.size());
  for (int64_t at = 0; at < length;) {
    UChar32 scalar;
    U8_NEXT(bytes.data(), at, length, scalar);
    // U8_NEXT reports a malformed sequence as a negative scalar; empty input is well-formed.
    if (scalar < 0) return false;
  }
  return true;
}

std::string lowercaseUuid() {
  std::string text = platform::randomUUIDString();
  // Only ASCII letters change; the cast to unsigned char keeps tolower defined for bytes above
  // 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace vumo::installer
