/*
 * Turns strings-table bytes into a map from key to UTF-8 text. Bytes starting with "bplist", or
 * XML starting with a declaration, plist element or doctype, go to libplist through
 * parsePropertyList, which keeps only string entries and checks them as strict UTF-8. Other bytes
 * are decoded to code points as UTF-8 or UTF-16, chosen by a byte-order mark or by where the zero
 * bytes fall. TextParser then reads the code points as optionally braced key = value; entries with
 * comments. Every failure returns nothing and, when error is given, writes a message there.
 */
#include "vumo/platform/strings_table.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "property_list_bytes.h"

namespace vumo::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Encodes one code point as one to four UTF-8 bytes. Every caller passes at most U+10FFFF; for
// example, U+00E9 gives C3 A9.
void appendUtf8(std::string& out, char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Strict UTF-8: overlong forms, surrogates and values above U+10FFFF are refused.
bool decodeUtf8(std::string_view in, std::u32string& out) {
  size_t i = 0;
  // Decoded code points are appended to out, which is never cleared.
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    char32_t c;
    size_t extra;
    if (b < 0x80) {
      c = b;
      extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      extra = 3;
    } else {
      return false;
    }
    if (i + extra >= in.size()) return false;  // truncated sequence
    for (size_t k = 1; k <= extra; ++k) {
      auto cb = static_cast<unsigned char>(in[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    // These are the smallest values each length may encode. For example, C0 80 decodes to 0 with
    // one extra byte, which is below 0x80, so it is refused as overlong.
    static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (c < kMinimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out.push_back(c);
    i += extra + 1;
  }
  return true;
}

// Decodes pairs of bytes in the given order, pairing a high surrogate with the low one after it.
// An odd byte count, a high surrogate at the end or before a non-low unit, and a lone low
// surrogate all fail.
bool decodeUtf16(std::string_view in, bool bigEndian, std::u32string& out) {
  if (in.size() % 2 != 0) return false;
  auto unit = [&](size_t i) {
    auto a = static_cast<unsigned char>(in[i]);
    auto b = static_cast<unsigned char>(in[i + 1]);
    return static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
  };
  for (size_t i = 0; i < in.size(); i += 2) {
    char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs a whole second unit after it.
      if (i + 3 >= in.size()) return false;
      char16_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    } else {
      out.push_back(u);
    }
  }
  return true;
}

// Reads the string entries of a dictionary root and skips values of any other type. Bytes that
// fail to parse, or that exceed parsePropertyListBytes's limits, get the same message as a root
// that is not a dictionary.
std::optional<StringsTable> parsePropertyList(std::string_view bytes, std::string* error) {
  PlistPtr root = parsePropertyListBytes(bytes);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    if (error) *error = "property list is not a dictionary";
    return std::nullopt;
  }
  StringsTable table;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root.get(), &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root.get(), it, &key, &value);
    // The loop ends when the iterator hands back no key.
    if (!key) break;
    std::string name(key);
    // libplist hands back keys and texts as allocated copies; each is freed with free once it has
    // been copied.
    free(key);
    if (plist_get_node_type(value) != PLIST_STRING) continue;  // only strings are texts
    char* text = nullptr;
    plist_get_string_val(value, &text);
    if (!text) continue;
    std::string content(text);
    free(text);
    // libplist hands texts on as the list holds them, valid or not: the table is refused, as a
    // text form that is not UTF-8 is.
    std::u32string decoded;
    // Both strings decode into one scratch buffer only as a check; the code points themselves are
    // discarded.
    if (!decodeUtf8(name, decoded) || !decodeUtf8(content, decoded)) {
      // The iterator must be freed on this early return as well as after the loop.
      free(it);
      if (error) *error = "property list text is not UTF-8";
      return std::nullopt;
    }
    // Assignment keeps the last value for a key seen twice.
    table[name] = std::move(content);
  }
  free(it);
  return table;
}

// A recursive-descent reader over the decoded code points, holding a position into the text.
// Errors found inside skipSpace or readQuoted are latched in ok_ and message_, so later checks
// fail and the first message wins.
class TextParser {
 public:
  explicit TextParser(const std::u32string& text) : text_(text) {}

  // For example, "a" = "b"; c; gives {a: b, c: c}. Whitespace and comments may appear between any
  // tokens.
  std::optional<StringsTable> parse(std::string* error) {
    StringsTable table;
    skipSpace();
    // Braces are optional; without them the entries run to the end of the text.
    bool braced = peek() == U'{';
    if (braced) {
      ++pos_;
      skipSpace();
    }
    // The loop condition also ends the loop when an unterminated comment has moved pos_ to the
    // end.
    while (!atEnd() && !(braced && peek() == U'}')) {
      std::string key;
      if (!readString(key)) return fail(error, "expected a key");
      skipSpace();
      if (peek() == U';') {  // a lone key stands for itself
        ++pos_;
        table[key] = key;
        skipSpace();
        continue;
      }
      if (peek() != U'=') return fail(error, "expected '=' after key");
      ++pos_;
      skipSpace();
      std::string value;
      if (!readString(value)) return fail(error, "expected a value");
      skipSpace();
      if (peek() != U';') return fail(error, "expected ';' after value");
      ++pos_;
      table[key] = std::move(value);
      skipSpace();
    }
    if (braced) {
      if (peek() != U'}') return fail(error, "expected '}'");
      ++pos_;
      skipSpace();
    }
    if (!atEnd()) return fail(error, "unexpected text after the table");
    // An error latched by skipSpace shows up only here, because the loop above just saw the end of
    // the text.
    if (!ok_) return fail(error, message_);
    return table;
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  // Returns 0 at the end, which matches no token character, so callers need no separate end check.
  char32_t peek() const { return atEnd() ? 0 : text_[pos_]; }

  std::optional<StringsTable> fail(std::string* error, const std::string& why) {
    if (error) {
      size_t line = 1;
      for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
        if (text_[i] == U'\n') ++line;
      }
      *error = "line " + std::to_string(line) + ": " + (ok_ ? why : message_);
    }
    return std::nullopt;
  }

  void skipSpace() {
    while (!atEnd()) {
      char32_t c = peek();
      if (c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f' || c == U'\v' ||
          c == 0xFEFF || c == 0x2028 || c == 0x2029) {
        ++pos_;
      } else if (c == U'/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == U'*') {
        size_t end = text_.find(U"*/", pos_ + 2);
        if (end == std::u32string::npos) {
          ok_ = false;
          message_ = "unterminated comment";
          pos_ = text_.size();
          return;
        }
        pos_ = end + 2;
      } else if (c == U'/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == U'/') {
        while (!atEnd() && peek() != U'\n' && peek() != U'\r') ++pos_;
      } else {
        return;
      }
    }
  }

  // The characters allowed in an unquoted string: ASCII letters and digits, plus _ $ / : . and -.
  static bool isUnquoted(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
           c == U'_' || c == U'$' || c == U'/' || c == U':' || c == U'.' || c == U'-';
  }

  static int hexValue(char32_t c) {
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a' + 10);
    if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A' + 10);
    return -1;
  }

  // Appends a quoted or bare string to out. It fails without consuming anything on any other
  // character, or when an error is already latched.
  bool readString(std::string& out) {
    if (!ok_) return false;
    char32_t c = peek();
    if (c == U'"' || c == U'\'') return readQuoted(c, out);
    if (!isUnquoted(c)) return false;
    while (!atEnd() && isUnquoted(peek())) appendUtf8(out, text_[pos_++]);
    return true;
  }

  // Called with pos_ on the opening quote; the other kind of quote may appear inside unescaped.
  bool readQuoted(char32_t quote, std::string& out) {
    ++pos_;
    // Escapes may spell UTF-16 units; pair surrogates before encoding.
    std::u32string value;
    while (!atEnd() && peek() != quote) {
      char32_t c = text_[pos_++];
      if (c != U'\\') {
        value.push_back(c);
        continue;
      }
      // A backslash as the last character leaves the loop, and the end check below then reports
      // the string as unterminated.
      if (atEnd()) break;
      char32_t e = text_[pos_++];
      switch (e) {
        case U'n':
          value.push_back(U'\n');
          break;
        case U't':
          value.push_back(U'\t');
          break;
        case U'r':
          value.push_back(U'\r');
          break;
        case U'a':
          value.push_back(U'\a');
          break;
        case U'b':
          value.push_back(U'\b');
          break;
        case U'f':
          value.push_back(U'\f');
          break;
        case U'v':
          value.push_back(U'\v');
          break;
        case U'U':
        case U'u': {
          char32_t unit = 0;
          int digits = 0;
          while (digits < 4 && !atEnd() && hexValue(peek()) >= 0) {
            unit = unit * 16 + static_cast<char32_t>(hexValue(text_[pos_++]));
            ++digits;
          }
          if (digits == 0) {
            value.push_back(e);
          } else {
            value.push_back(unit);
          }
          break;
        }
        default:
          // Takes up to three octal digits in all, so \101 gives 65 ('A'); the largest is \777,
          // which is 511.
          if (e >= U'0' && e <= U'7') {
            char32_t octal = e - U'0';
            for (int k = 0; k < 2 && !atEnd() && peek() >= U'0' && peek() <= U'7'; ++k) {
              octal = octal * 8 + (text_[pos_++] - U'0');
            }
            value.push_back(octal);
          } else {
            value.push_back(e);  // \" \' \\ and any other character stand for themselves
          }
      }
    }
    // Reaching the end here means no closing quote was found.
    if (atEnd()) {
      ok_ = false;
      message_ = "unterminated quoted string";
      return false;
    }
    ++pos_;  // closing quote
    for (size_t i = 0; i < value.size(); ++i) {
      char32_t c = value[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < value.size() && value[i + 1] >= 0xDC00 &&
          value[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (value[i + 1] - 0xDC00);
        ++i;
      }
      appendUtf8(out, c);
    }
    return true;
  }

  // Borrowed: the text passed to the constructor must outlive the parser.
  const std::u32string& text_;
  size_t pos_ = 0;
  // Stays true until the first latched error; message_ then holds that error's text.
  bool ok_ = true;
  std::string message_;
};

// substr clamps to s's length, so an s shorter than prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<StringsTable> parseStringsTable(std::string_view bytes, std::string* error) {
  // The "bplist" check comes before any text decoding, so a binary list is never read as text.
  if (startsWith(bytes, "bplist")) return parsePropertyList(bytes, error);

  std::u32string text;
  bool decoded;
  // A byte-order mark chooses the encoding and is dropped before decoding.
  if (startsWith(bytes, "\xEF\xBB\xBF")) {
    decoded = decodeUtf8(bytes.substr(3), text);
  } else if (startsWith(bytes, "\xFE\xFF")) {
    decoded = decodeUtf16(bytes.substr(2), true, text);
  } else if (startsWith(bytes, "\xFF\xFE")) {
    decoded = decodeUtf16(bytes.substr(2), false, text);
  } else if (bytes.size() >= 2 && bytes.size() % 2 == 0 && bytes[0] == 0 && bytes[1] != 0) {
    decoded = decodeUtf16(bytes, true, text);  // UTF-16 without a mark, told by its zero bytes
  } else if (bytes.size() >= 2 && bytes.size() % 2 == 0 && bytes[0] != 0 && bytes[1] == 0) {
    decoded = decodeUtf16(bytes, false, text);
  } else {
    // XML property lists are recognized after leading ASCII whitespace and handed to libplist
    // whole, whitespace included.
    size_t start = bytes.find_first_not_of(" \t\r\n");
    if (start != std::string_view::npos &&
        (startsWith(bytes.substr(start), "<?xml") || startsWith(bytes.substr(start), "<plist") ||
         startsWith(bytes.substr(start), "<!DOCTYPE"))) {
      return parsePropertyList(bytes, error);
    }
    // Anything else must be strict UTF-8, and an empty input decodes to an empty text.
    decoded = decodeUtf8(bytes, text);
  }
  if (!decoded) {
    if (error) *error = "text is neither UTF-8 nor UTF-16";
    return std::nullopt;
  }
  // text is a local that lives until return, so it outlasts the parser's reference to it.
  return TextParser(text).parse(error);
}

}  // namespace vumo::platform
