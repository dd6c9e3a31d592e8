// Version texts compared by Semantic Versioning 2.0.0 precedence, as update offers are.
#pragma once

#include <string_view>

namespace nuvra {

// True when `candidate` is newer than `reference`. Both are trimmed and lose every leading
// lower-case "v"; a text that is not MAJOR.MINOR.PATCH[-pre][+build] (no leading zeros) makes
// the answer false. Build metadata takes no part; equal versions are not newer.
bool is_newer_version(std::string_view candidate, std::string_view reference);

// True when the text, read the same way, is a version `is_newer_version` can compare.
bool is_semantic_version(std::string_view text);

}  // namespace nuvra
