/*
 * Keeps a role's permitted sites as grant objects inside the agent browser's instance record. A
 * new list is first reduced to sorted, unique hosts, then compared with the role's unrevoked
 * grants while the record is locked for update. Grants of dropped hosts get a revocation time,
 * hosts already granted keep their grant, and the rest get a new one. Reading goes the other way,
 * from a loaded state's grants back to a sorted list. Grants are edited as raw JSON objects, so
 * members not named here are carried along.
 */
#include "domain/browser_extension/assistant_sites.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "domain/browser_extension/domain_rules.h"
#include "utils/ids.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::browser_extension {

namespace bj = boost::json;

namespace {

constexpr std::size_t kRevokedGrantsKept = 200;

// A missing key or a value that is not a string reads as empty text instead of throwing. The view
// points into `o`, so copy it before changing that object.
std::string_view text_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// A missing "revokedAt" and a null one both mean the grant is live.
bool revoked(const bj::object& o) {
  const bj::value* v = o.if_contains("revokedAt");
  return v && !v->is_null();
}

bool live_grant_of(const bj::value& entry, std::string_view role_id) {
  const bj::object* o = entry.if_object();
  return o && text_of(*o, "roleId") == role_id && !revoked(*o);
}

}  // namespace

Result<std::vector<std::string>> normalise_assistant_sites(const std::vector<std::string>& sites) {
  std::vector<std::string> out;
  for (const std::string& site : sites) {
    if (is_blank(site)) continue;
    NUVRA_TRY_LET(std::string host, normalize_extension_domain(site));
    out.push_back(std::move(host));
  }
  // `std::unique` only removes neighbours, so sorting must come first; set_assistant_site_list
  // also relies on this order for its binary search. The limit counts what is left: 60 entries
  // naming 50 hosts pass.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > kAssistantSiteLimit) {
    return fail(fmt::format("an assistant can list at most {} sites", kAssistantSiteLimit));
  }
  return out;
}

Result<std::vector<std::string>> set_assistant_site_list(std::string_view role_id,
                                                         const std::vector<std::string>& sites) {
  const std::string role(trim(role_id));
  if (role.empty()) return fail("role id is required");
  NUVRA_TRY_LET(std::vector<std::string> list, normalise_assistant_sites(sites));
  NUVRA_TRY(update_agent_browser_instance_record([&](AgentBrowserState& state) -> Status {
    if (!state.site_grants.is_array()) state.site_grants = bj::array();
    bj::array& grants = state.site_grants.as_array();
    const std::string now = now_rfc3339();
    std::vector<std::string> granted;
    for (bj::value& entry : grants) {
      if (!live_grant_of(entry, role)) continue;
      bj::object& o = entry.as_object();
      const std::string domain(text_of(o, "domain"));
      if (std::ranges::binary_search(list, domain)) {
        // Remembered so the next loop adds no second grant; the existing one keeps its id and
        // grant time.
        granted.push_back(domain);
      } else {
        o["revokedAt"] = now;
      }
    }
    for (const std::string& site : list) {
      if (std::ranges::find(granted, site) != granted.end()) continue;
      DomainGrant grant;
      grant.id = "asg-" + new_uuid_v4();
      grant.role_id = role;
      grant.provider_id = "nuvra-assistant-browser";
      grant.domain = site;
      grant.grant_type = "allow-domain";
      grant.permission_category = "current_page_interaction";
      grant.granted_at = now;
      grant.context_source = "assistant_site_list";
      grants.push_back(to_json_value(grant));
    }
    // The oldest revoked grants go first once more than the kept number pile up.
    std::size_t revoked_count = std::ranges::count_if(grants, [](const bj::value& v) {
      return v.is_object() && revoked(v.as_object());
    });
    // New grants are appended, so the walk from the front meets the oldest first. The count spans
    // the revoked grants of all roles. `erase` returns the following element, which is why only
    // the other branch advances.
    for (auto it = grants.begin(); revoked_count > kRevokedGrantsKept && it != grants.end();) {
      if (it->is_object() && revoked(it->as_object())) {
        it = grants.erase(it);
        --revoked_count;
      } else {
        ++it;
      }
    }
    return ok();
  }));
  return list;
}

std::vector<std::string> assistant_site_list(const AgentBrowserState& state,
                                             std::string_view role_id) {
  std::vector<std::string> out;
  if (!state.site_grants.is_array()) return out;
  const std::string role(trim(role_id));
  for (const bj::value& entry : state.site_grants.as_array()) {
    if (!live_grant_of(entry, role)) continue;
    const bj::object& o = entry.as_object();
    if (text_of(o, "contextSource") != "assistant_site_list") continue;
    out.emplace_back(text_of(o, "domain"));
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace nuvra::domain::browser_extension
