#include "vumo/installer/bundle_version.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <memory>
#include <optional>
#include <vector>

#include "text_numbers.h"

namespace vumo::installer {

namespace {

std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    if (dot > start) out.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  return out;
}

// The localized standard ordering of file names: case-insensitive, digit runs by value, in the
// current locale. One collator per thread: a collator is not shared between threads.
int localizedStandardCompare(const std::string& left, const std::string& right) {
  thread_local std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    // The C/POSIX locale's collation orders by code point (case first); a user's locale is never
    // that, so it stands for the root collation.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
    c->setStrength(icu::Collator::SECONDARY);
    c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    return c;
  }();
  if (!collator) return left < right ? -1 : (right < left ? 1 : 0);
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult result = collator->compareUTF8(left, right, status);
  if (U_FAILURE(status)) return left < right ? -1 : (right < left ? 1 : 0);
  return result == UCOL_LESS ? -1 : (result == UCOL_GREATER ? 1 : 0);
}

}  // namespace

int compareVersionString(const std::string& left, const std::string& right) {
  const std::vector<std::string> a = pieces(left);
  const std::vector<std::string> b = pieces(right);
  const size_t n = std::max(a.size(), b.size());
  static const std::string zero = "0";
  for (size_t i = 0; i < n; ++i) {
    const std::string& l = i < a.size() ? a[i] : zero;
    const std::string& r = i < b.size() ? b[i] : zero;
    auto ln = parseInteger<int64_t>(l);
    auto rn = parseInteger<int64_t>(r);
    if (ln && rn) {
      if (*ln != *rn) return *ln < *rn ? -1 : 1;
      continue;
    }
    int result = localizedStandardCompare(l, r);
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace vumo::installer
