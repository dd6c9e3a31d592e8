// Titles that are not names a person finds an artifact by: generator defaults, fixed fallbacks,
// file stems the system picks and identifiers, from the compiled placeholderTitles.json.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::live_artifacts {

// The compiled document (the web interface reads the same list).
std::string_view placeholder_titles_document();

// What a placeholder list document holds; its "$comment" and other keys are skipped. Entries
// are taken as written: the patterns are compiled only where titles are judged.
struct PlaceholderTitles {
  std::vector<std::string> exact;
  std::vector<std::string> patterns;
  friend bool operator==(const PlaceholderTitles&, const PlaceholderTitles&) = default;
};
NUVRA_RECORD(PlaceholderTitles, "PlaceholderTitles", field("exact", &T::exact),
             field("patterns", &T::patterns))

// One whole document, keyed or as two arrays; the codec's error otherwise.
Result<PlaceholderTitles> read_placeholder_titles(std::string_view text);

// The trimmed title without its last extension when that is 1 to 8 ASCII letters or digits.
std::string_view placeholder_title_stem(std::string_view title);

// True when the title, or its stem without a short extension (1 to 8 ASCII letters or digits),
// is a listed title or matches a listed pattern, both without regard to case. The file name is
// not compared here; `is_placeholder_title` adds that.
bool is_listed_placeholder_title(std::string_view title);

}  // namespace nuvra::domain::live_artifacts
