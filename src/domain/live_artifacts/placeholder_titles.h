// Titles that are not names a person finds an artifact by: generator defaults, fixed fallbacks,
// file stems the system picks and identifiers, from the compiled placeholderTitles.json.
#pragma once

#include <string_view>

namespace nuvra::domain::live_artifacts {

// The compiled document (the web interface reads the same list).
std::string_view placeholder_titles_document();

// The trimmed title without its last extension when that is 1 to 8 ASCII letters or digits.
std::string_view placeholder_title_stem(std::string_view title);

// True when the title, or its stem without a short extension (1 to 8 ASCII letters or digits),
// is a listed title or matches a listed pattern, both without regard to case. The file name is
// not compared here; `is_placeholder_title` adds that.
bool is_listed_placeholder_title(std::string_view title);

}  // namespace nuvra::domain::live_artifacts
