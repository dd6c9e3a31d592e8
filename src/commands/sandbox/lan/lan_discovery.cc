#include "commands/sandbox/lan/lan_discovery.h"

#include <map>
#include <mutex>

#include <boost/json.hpp>

#include "commands/cloud_account/cloud_account.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "utils/ids.h"
#include "utils/paths.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;
namespace ca = commands::cloud_account;
using Clock = std::chrono::steady_clock;

struct SelectorRegistry {
  std::mutex mutex;
  std::map<std::string, LanSelector> selectors;
};
SelectorRegistry& selector_registry() {
  static SelectorRegistry registry;
  return registry;
}

bool same_snapshot(const LanProjectSnapshot& a, const LanProjectSnapshot& b) {
  return a.project_id == b.project_id && a.root == b.root && a.session_id == b.session_id &&
         a.volume_serial == b.volume_serial && a.file_index == b.file_index;
}

bj::object selector_result(const LanSelector& selector) {
  bj::array nodes;
  for (const Node& node : selector.nodes) {
    // The server name and certificate stay here: the interface only shows the node.
    nodes.push_back(bj::object{{"id", node.node_id},
                               {"name", node.host + ":" + std::to_string(node.port)},
                               {"organizationId", node.organization_id},
                               {"organizationName", node.organization_name},
                               {"nodeId", node.node_id}});
  }
  return bj::object{{"nodes", std::move(nodes)},
                    {"consentId", selector.consent_id},
                    {"projectId", selector.snapshot.project_id},
                    {"projectRoot", strip_verbatim_path_prefix(selector.snapshot.root.string())}};
}

}  // namespace

Result<bj::object> open_lan_selector(const LanOwner& owner, const LanProjectSnapshot& snapshot,
                                     const std::vector<Node>& nodes) {
  return with_verified_lan_owner(owner, [&]() -> Result<bj::object> {
    SelectorRegistry& registry = selector_registry();
    std::lock_guard lock(registry.mutex);
    const auto now = Clock::now();
    std::erase_if(registry.selectors, [&](const auto& entry) {
      return now - entry.second.created_at >= kLanSelectorLife || !(entry.second.owner == owner);
    });
    for (const auto& [id, selector] : registry.selectors) {
      if (same_snapshot(selector.snapshot, snapshot) && selector.nodes == nodes) {
        return selector_result(selector);
      }
    }
    if (registry.selectors.size() >= kLanMaxSelectors) return fail("lan_too_many_open_selectors");
    LanSelector selector{new_uuid_v4(), owner, snapshot, nodes, now};
    bj::object out = selector_result(selector);
    registry.selectors.emplace(selector.consent_id, std::move(selector));
    return out;
  });
}

std::optional<LanSelector> take_lan_selector(std::string_view consent_id) {
  SelectorRegistry& registry = selector_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.selectors.find(std::string(consent_id));
  if (it == registry.selectors.end()) return std::nullopt;
  LanSelector out = std::move(it->second);
  registry.selectors.erase(it);
  return out;
}

void put_lan_selector_for_testing(LanSelector selector) {
  SelectorRegistry& registry = selector_registry();
  std::lock_guard lock(registry.mutex);
  registry.selectors.insert_or_assign(selector.consent_id, std::move(selector));
}

const Node* find_lan_selector_node(const std::vector<Node>& nodes, std::string_view node_id) {
  for (const Node& node : nodes) {
    if (node.node_id == node_id) return &node;
  }
  return nullptr;
}

bool same_lan_project_root(std::string_view given, const std::filesystem::path& root) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(given, ec);
  if (ec) return false;
  return std::ranges::equal(canonical, root);
}

Result<bj::value> sandbox_lan_nodes(const LanDiscovery& discovery) {
  NUVRA_TRY_LET(LanProjectSnapshot snapshot, load_lan_project_snapshot(discovery.session_id));
  if (!same_lan_project_root(discovery.project_root, snapshot.root)) {
    return fail("lan_project_changed");
  }
  const runtime::nuvra_runtime::CloudAccountSettings admitted =
      runtime::nuvra_runtime::load_cloud_account_config();
  if (!runtime::nuvra_runtime::with_managed_admission(admitted.owner_login_generation, {})) {
    return fail("lan_device_login_required");
  }
  NUVRA_TRY_LET(ca::CloudAccountSettings account, ca::with_cloud_device_refresh_lock_g());
  if (!account.verified || account.owner_login_generation != admitted.owner_login_generation ||
      account.account_id.empty() || !account.device_session ||
      !is_cloud_device_api_key(account.api_key)) {
    return fail("lan_device_login_required");
  }
  const LanOwner owner{admitted.owner_login_generation, account.account_id, account.device_id};
  NUVRA_TRY(verify_lan_owner(owner));
  NUVRA_TRY_LET(std::vector<Node> nodes, discover_lan_nodes(owner));
  NUVRA_TRY(check_lan_project_snapshot(snapshot));
  NUVRA_TRY_LET(bj::object out, open_lan_selector(owner, snapshot, nodes));
  return bj::value(std::move(out));
}

}  // namespace nuvra::commands::sandbox
