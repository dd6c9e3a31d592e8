// Where an installed plugin, or one of its local connectors, stands in its life, and how far the
// system trusts a plugin.
#pragma once

#include <cstdint>

#include "utils/record.h"

namespace nuvra::domain::plugins {

// Pairs two small enums with the words that stand for them in JSON, so a stored record can say
// "needs-review" where code compares kNeedsReview. An enumerator and its word must be added
// together, since the table beneath each enum is what ties the two. "blocked" is a word of both
// enums, so the type being read decides which one it means.
enum class PluginLifecycleState : std::uint8_t {
  kDiscovered,
  kValidateOnly,
  kInstalledDisabled,
  kNeedsReview,
  kRegisteredEnabled,
  kFrozenDuringUpdate,
  kDisabled,
  kBlocked,
  kBlockedByMarketplace,
  kUninstalled,
};
// is_plugin_lifecycle_state accepts a text when it reads as one of these words, so renaming one
// also changes which stored records can be read.
NUVRA_STRING_ENUM(PluginLifecycleState, "PluginLifecycleState",
                  value(PluginLifecycleState::kDiscovered, "discovered"),
                  value(PluginLifecycleState::kValidateOnly, "validate-only"),
                  value(PluginLifecycleState::kInstalledDisabled, "installed-disabled"),
                  value(PluginLifecycleState::kNeedsReview, "needs-review"),
                  value(PluginLifecycleState::kRegisteredEnabled, "registered-enabled"),
                  value(PluginLifecycleState::kFrozenDuringUpdate, "frozen-during-update"),
                  value(PluginLifecycleState::kDisabled, "disabled"),
                  value(PluginLifecycleState::kBlocked, "blocked"),
                  value(PluginLifecycleState::kBlockedByMarketplace, "blocked-by-marketplace"),
                  value(PluginLifecycleState::kUninstalled, "uninstalled"))

enum class PluginTrustLevel : std::uint8_t {
  kTrustedBuiltin,
  kNuvraReviewed,
  kCommunityUnreviewed,
  kBlocked,
};
NUVRA_STRING_ENUM(PluginTrustLevel, "PluginTrustLevel",
                  value(PluginTrustLevel::kTrustedBuiltin, "trusted-builtin"),
                  value(PluginTrustLevel::kNuvraReviewed, "nuvra-reviewed"),
                  value(PluginTrustLevel::kCommunityUnreviewed, "community-unreviewed"),
                  value(PluginTrustLevel::kBlocked, "blocked"))

}  // namespace nuvra::domain::plugins
