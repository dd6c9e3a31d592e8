// Company slugs.
#include "domain/company/company_slug.h"

#include <set>

#include <fmt/format.h>

#include "utils/text.h"

namespace nuvra::domain::company {

// Turns a name into a slug one code point at a time, then finds a free one by trying numeric
// suffixes against the taken slugs. The company version differs from the general one only in its
// fallback.
std::string slugify_company_name(std::string_view name) {
  std::string out;
  auto hyphen = [&] {
    // Skipping an empty or already hyphenated end prevents leading and doubled hyphens.
    if (!out.empty() && out.back() != '-') out += '-';
  };
  std::size_t i = 0;
  while (i < name.size()) {
    const char32_t c = next_utf8_scalar(name, i);
    if (c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      out += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c >= 0x80 && is_unicode_alphanumeric(c)) {
      hyphen();
      out += fmt::format("u{:x}", static_cast<std::uint32_t>(c));
      // Closes the code at once; a following hyphen() then adds nothing, so two such letters share
      // one hyphen.
      out += '-';
    } else {
      hyphen();
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  std::size_t start = 0;
  while (start < out.size() && out[start] == '-') ++start;
  return out.substr(start);
}

std::string unique_company_slug(std::string_view name, std::vector<std::string> taken) {
  return unique_slug(name, std::move(taken), "company");
}

std::string unique_slug(std::string_view name, std::vector<std::string> taken,
                        std::string_view fallback) {
  std::string base = slugify_company_name(name);
  if (base.empty()) base = std::string(fallback);
  const std::set<std::string> used(std::make_move_iterator(taken.begin()),
                                   std::make_move_iterator(taken.end()));
  if (!used.contains(base)) return base;
  // Gaps are filled: with "a" and "a-3" taken, the result is "a-2".
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}", base, n);
    if (!used.contains(candidate)) return candidate;
  }
}

}  // namespace nuvra::domain::company
