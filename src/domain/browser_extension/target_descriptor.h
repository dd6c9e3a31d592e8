// The browser target the extension reports, completed on the desktop side: a stable id, the
// defaults, the page's domain, and the local Chromium-family profile the extension runs in,
// found by the extension's own instance id inside each profile's extension storage.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "domain/browser_extension/bridge_state.h"

namespace nuvra::domain::browser_extension {

// Never fails: an unresolved profile is recorded in the descriptor itself.
BrowserTargetDescriptor complete_target_descriptor(BrowserTargetDescriptor descriptor);

// The bytes occur in a file of the tree; at most `file_budget` files (of 2,000,000 bytes or
// less) are read per folder, sub-folders getting what is left of their parent's budget.
bool directory_contains_bytes(const std::filesystem::path& folder, std::string_view bytes,
                              std::size_t file_budget);

}  // namespace nuvra::domain::browser_extension
