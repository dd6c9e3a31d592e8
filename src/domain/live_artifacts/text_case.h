// Unicode lower-casing (ICU's full case mapping), used where the store judges text without
// regard to case: forbidden template markup and forbidden data keys.
#pragma once

#include <string>
#include <string_view>

namespace nuvra::domain::live_artifacts {

// The full Unicode lower-case mapping of UTF-8 text; ASCII text takes a fast path. Invalid
// sequences become U+FFFD.
std::string unicode_lowercase(std::string_view text);

}  // namespace nuvra::domain::live_artifacts
