/*
 * Decides whether a title is only a placeholder, by comparing it with a list compiled into the
 * program. The list is parsed once, on first use, into lower-cased titles and case-insensitive
 * patterns, and then shared by later calls. A title is trimmed, then tried both whole and without
 * a short extension, first against the titles and then against the patterns. A list that does not
 * parse, or a pattern that does not compile, ends the process.
 */
#include "domain/live_artifacts/placeholder_titles.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <re2/re2.h>
#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::live_artifacts {
namespace {

struct PlaceholderList {
  std::unordered_set<std::string> exact;
  // Held by pointer because an RE2 object can be neither copied nor moved.
  std::vector<std::unique_ptr<re2::RE2>> patterns;
};

[[noreturn]] void stop(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The document is part of the program: a broken one is a build fault, not a run-time state.
const PlaceholderList& placeholder_list() {
  static const PlaceholderList list = [] {
    PlaceholderList out;
    auto doc = read_placeholder_titles(placeholder_titles_document());
    if (!doc) stop("placeholderTitles.json is valid");
    for (const std::string& e : doc->exact) out.exact.insert(lowercase_unicode(e));
    for (const std::string& p : doc->patterns) {
      // Quiet stops RE2 from logging a bad pattern itself; ok() reports it on the next line.
      auto re = std::make_unique<re2::RE2>("(?i)" + p, RE2::Quiet);
      if (!re->ok()) stop("placeholder pattern compiles");
      out.patterns.push_back(std::move(re));
    }
    return out;
  }();
  return list;
}

bool short_extension(std::string_view ext) {
  if (ext.empty() || ext.size() > 8) return false;
  for (char c : ext) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

Result<PlaceholderTitles> read_placeholder_titles(std::string_view text) {
  return from_json_text<PlaceholderTitles>(text);
}

std::string_view placeholder_title_stem(std::string_view title) {
  const std::string_view t = trim(title);
  // Only the last dot counts: "report.final.pdf" becomes "report.final", and "v1.2" becomes "v1".
  // A title ending in a dot stays whole, because an empty extension is refused.
  if (const auto dot = t.rfind('.');
      dot != std::string_view::npos && short_extension(t.substr(dot + 1))) {
    return t.substr(0, dot);
  }
  return t;
}

bool is_listed_placeholder_title(std::string_view title) {
  const std::string_view t = trim(title);
  // A blank title counts as a placeholder.
  if (t.empty()) return true;
  const std::string_view stem = placeholder_title_stem(t);
  const PlaceholderList& list = placeholder_list();
  if (list.exact.contains(lowercase_unicode(stem)) || list.exact.contains(lowercase_unicode(t))) {
    return true;
  }
  for (const auto& re : list.patterns) {
    // PartialMatch finds a pattern anywhere in the title, so a pattern meant for the whole title
    // needs its own ^ and $.
    if (re2::RE2::PartialMatch(stem, *re) || re2::RE2::PartialMatch(t, *re)) return true;
  }
  return false;
}

}  // namespace nuvra::domain::live_artifacts
