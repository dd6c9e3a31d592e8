// Web addresses of captured content as the library keeps them: http(s) only, no credentials,
// no fragment, and no query parameter that commonly carries a secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuvra::storage::nuvra_note_capture {

// None unless the trimmed text is an absolute "http" or "https" address with a host. Also named
// sanitize_image_reference_url, for the page address kept with a captured image.
std::optional<std::string> normalize_capture_address(std::string_view text);

// The host of an address that parses and has one (as written, not lower-cased).
std::optional<std::string> capture_address_host(std::string_view text);

}  // namespace nuvra::storage::nuvra_note_capture
