// Browser origins as tavrel compares them: normalising, the browser-extension schemes, and the
// product's own extension builds.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "domain/browser_extension/offline_package.h"

namespace nuvra::tavrel {

// The identifiers of the product's own extension builds (release, beta, development).
inline constexpr std::array<std::string_view, 3> kKnownExtensionIds = {
    domain::browser_extension::kStoreExtensionIds[0],
    domain::browser_extension::kStoreExtensionIds[1],
    domain::browser_extension::kOfflineExtensionId,
};

// Unicode white space trimmed at both ends, then every trailing "/" removed; case is kept.
std::string normalize_origin(std::string_view origin);

// The extension identifier when the raw Origin is exactly "chrome-extension://" and one of the
// known identifiers.
std::optional<std::string_view> is_known_extension_origin(std::string_view raw_origin);

// The normalised Origin begins with "chrome-extension://" or "moz-extension://".
bool is_extension_origin(std::string_view raw_origin);

}  // namespace nuvra::tavrel
