// The node selector: what `sandbox_lan_nodes` answers the interface (the nodes the authority
// lists for the signed-in account) and keeps for a few minutes under a consent id, binding the
// project, the nodes and the account together until the open command takes it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "commands/sandbox/lan/lan_authority.h"
#include "commands/sandbox/lan/lan_session.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::sandbox {

inline constexpr std::size_t kLanMaxSelectors = 128;
inline constexpr auto kLanSelectorLife = std::chrono::seconds(300);

struct LanDiscovery {
  std::string session_id;
  std::string project_root;
};
NUVRA_RECORD(LanDiscovery, "Discovery", field("sessionId", &T::session_id),
             field("projectRoot", &T::project_root))

struct LanSelector {
  std::string consent_id;
  LanOwner owner;
  LanProjectSnapshot snapshot;
  std::vector<Node> nodes;
  std::chrono::steady_clock::time_point created_at = std::chrono::steady_clock::now();
};

// Under the verified owner: an unchanged selector of the same project and nodes is answered
// again (its age kept); else a new one, "lan_too_many_open_selectors" once 128 are open.
Result<boost::json::object> open_lan_selector(const LanOwner& owner,
                                              const LanProjectSnapshot& snapshot,
                                              const std::vector<Node>& nodes);
// Takes the selector out of the registry whatever the caller then does with it.
std::optional<LanSelector> take_lan_selector(std::string_view consent_id);
// Tests: a selector of their own making (its creation instant as given).
void put_lan_selector_for_testing(LanSelector selector);

const Node* find_lan_selector_node(const std::vector<Node>& nodes, std::string_view node_id);
// Whether `given` canonicalizes to `root`, compared component by component.
bool same_lan_project_root(std::string_view given, const std::filesystem::path& root);

Result<boost::json::value> sandbox_lan_nodes(const LanDiscovery& discovery);

}  // namespace nuvra::commands::sandbox
