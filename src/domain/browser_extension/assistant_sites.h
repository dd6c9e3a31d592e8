// An assistant's site list in the assistant browser: the sites a resident may work on, kept as
// "assistant_site_list" grants of its role in agent_instance.json.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "domain/browser_extension/bridge_state.h"
#include "utils/error.h"

namespace nuvra::domain::browser_extension {

inline constexpr std::size_t kAssistantSiteLimit = 50;

// Blank entries skipped, each other one a bare host (its first refusal is the error), sorted,
// duplicates removed; more than 50 fail "an assistant can list at most 50 sites".
Result<std::vector<std::string>> normalise_assistant_sites(const std::vector<std::string>& sites);

// Replaces the role's list under the record's lock: grants of dropped sites revoked, new sites
// granted; an empty list revokes them all. Returns the normalised list.
Result<std::vector<std::string>> set_assistant_site_list(std::string_view role_id,
                                                         const std::vector<std::string>& sites);

// The role's sites as granted now (unrevoked list grants), sorted; reads without a lock.
std::vector<std::string> assistant_site_list(const AgentBrowserState& state,
                                             std::string_view role_id);

}  // namespace nuvra::domain::browser_extension
