// The foreign host gate: the identity check and the tool call authorization, step by step; the
// order of the steps decides which refusal wins when several things are wrong at once.
#include "domain/connectors/service/foreign_host_gate.h"

#include <algorithm>
#include <mutex>

#include <boost/json/object.hpp>

#include "domain/connection_actions/foreign_host_catalog.h"
#include "domain/connectors/store/connection_store.h"
#include "utils/hash.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// Narrows a foreign-host request from fixed ids to stored records to live sessions, and answers
// each refusal with one of four fixed errors. The identity check reads only live sessions; tool
// authorization first reads the host, its resources, its grants and the connector's catalog
// through injected functions, and asks for sessions last. Both count matching route entries and
// admit on exactly one, so an ambiguous route is refused like an absent one. The process-wide gate
// binds the reads to the application database and to a replaceable session source behind a mutex.
std::unexpected<ForeignHostGateError> refuse(std::uint8_t kind) {
  return std::unexpected(foreign_host_gate_error(kind));
}

bool fixed_host(std::string_view adapter_id, std::string_view host_id) {
  return adapter_id == kForeignHostGateAdapterId && host_id == kForeignHostGateHostId;
}

// An entry belongs to its session when both identity texts are the session's.
bool belongs(const ForeignHostRouteEntry& entry, std::string_view session_ref,
             std::string_view endpoint_identity_digest) {
  // Two empty texts are equal too, so a caller that must not accept a missing identity rules it
  // out before calling.
  return entry.session_ref == session_ref &&
         entry.endpoint_identity_digest == endpoint_identity_digest;
}

bool maps_to(const std::map<std::string, std::string>& tools, const std::string& capability_id,
             std::string_view tool_id) {
  auto it = tools.find(capability_id);
  return it != tools.end() && it->second == tool_id;
}

}  // namespace

// Kind 1 shares the default branch, so an unknown number such as 7 comes back as an identity
// mismatch carrying kind 1, not 7.
ForeignHostGateError foreign_host_gate_error(std::uint8_t kind) {
  switch (kind) {
    case 0:
      return {"foreign_host_session_unavailable", "foreign host session is unavailable", 0};
    case 2:
      return {"connection_grant_required", "an active connection grant is required", 2};
    case 3:
      return {"connection_grant_changed", "the connection grant changed", 3};
    default:
      return {"foreign_host_identity_mismatch", "foreign host identity does not match", 1};
  }
}

// Counts entries over all ready sessions together, so two qualifying entries in one session are
// refused as well. The catalog digest is checked for form only, since no approved digest is passed
// in.
std::expected<void, ForeignHostGateError> ForeignHostGate::verify_foreign_host_identity(
    std::string_view adapter_id, std::string_view host_id,
    std::string_view method_manifest_digest) const {
  if (!fixed_host(adapter_id, host_id)) return refuse(1);
  if (method_manifest_digest !=
      connection_actions::expected_foreign_host_identity().method_manifest_digest) {
    return refuse(1);
  }
  auto sessions = sessions_();
  // A failed read is kind 0, while a source that answers without a list is kind 1.
  if (!sessions) return refuse(0);
  if (!*sessions) return refuse(1);
  std::size_t matches = 0;
  for (const ForeignHostLiveSession& session : **sessions) {
    if (!session.ready) continue;
    // A missing identity text counts as the empty text here.
    const std::string ref = session.session_ref.value_or("");
    const std::string endpoint = session.endpoint_identity_digest.value_or("");
    for (const ForeignHostRouteEntry& e : session.entries) {
      if (belongs(e, ref, endpoint) && e.state == "ready" && fixed_host(e.adapter_id, e.host_id) &&
          is_sha256_digest_text(e.catalog_digest) && !e.items.empty()) {
        ++matches;
      }
    }
  }
  if (matches != 1) return refuse(1);
  return {};
}

std::expected<std::string, ForeignHostGateError> ForeignHostGate::authorize_foreign_host_tool_call(
    std::string_view adapter_id, std::string_view host_id, std::string_view resource_id,
    std::string_view grant_id, std::string_view expected_grant_digest,
    std::string_view expected_catalog_digest, std::string_view tool_id,
    std::string_view confirmed_ref) const {
  if (!fixed_host(adapter_id, host_id)) return refuse(1);

  auto host = store_.get_connection_instance(host_id);
  if (!host || !*host) return refuse(0);
  if ((*host)->status != "configured") return refuse(0);
  // Metadata that is not an object, an absent key and a digest of another type all end in the same
  // refusal. The is_string test has to stay ahead of get_string.
  const bj::object* metadata = (*host)->metadata_json.if_object();
  const bj::value* digest = metadata != nullptr ? metadata->if_contains("catalogDigest") : nullptr;
  if (digest == nullptr || !digest->is_string() || digest->get_string() != expected_catalog_digest) {
    return refuse(1);
  }

  auto resources = store_.list_connection_resources(host_id);
  if (!resources) return refuse(0);
  if (std::none_of(resources->begin(), resources->end(),
                   [&](const records::ResourceHandle& r) { return r.id == resource_id; })) {
    return refuse(1);
  }

  auto grants = store_.list_connection_grants(host_id);
  if (!grants) return refuse(0);
  auto found = std::find_if(grants->begin(), grants->end(),
                            [&](const records::ConnectionGrant& g) { return g.id == grant_id; });
  if (found == grants->end()) return refuse(2);
  const records::ConnectionGrant grant = *found;
  // Recomputed from the stored record, so a change to the digest gives kind 3 before status or
  // scope is looked at.
  if (records::connection_grant_digest(grant) != expected_grant_digest) return refuse(3);

  // Looked up by connector, not by host_id; the comparison of this catalog's own digest below ties
  // it to the approved one.
  auto catalog_instance = store_.find_connector_instance(kForeignHostGateAdapterId);
  if (!catalog_instance || !*catalog_instance) return refuse(0);
  auto catalog =
      connection_actions::parse_foreign_host_catalog_projection((*catalog_instance)->metadata_json);
  if (!catalog) return refuse(1);
  auto contract = std::find_if(
      catalog->capabilities.begin(), catalog->capabilities.end(),
      [&](const connection_actions::ForeignHostCapabilityContractV1& c) {
        return c.resource_id == resource_id && c.tool_id == tool_id;
      });
  if (contract == catalog->capabilities.end()) return refuse(1);
  // A grant without a capability id compares unequal to the contract's and stops here. An inactive
  // grant is kind 1 too; kind 2 means only that the grant id was not found.
  if (catalog->catalog_digest != expected_catalog_digest || grant.status != "active" ||
      grant.instance_id != host_id || grant.capability_id != contract->capability_id ||
      grant.scope_kind != "capability" || grant.scope_id != contract->capability_id) {
    return refuse(1);
  }

  auto sessions = sessions_();
  if (!sessions) return refuse(0);
  // Runs after the session read, so a failing source gives kind 0 even when the grant is for
  // another resource. The presence test guards the dereferences of capability_id here and below.
  if (!grant.capability_id || grant.status != "active" || grant.instance_id != host_id ||
      grant.resource_id != resource_id || grant.scope_kind != "capability" ||
      grant.scope_id != *grant.capability_id) {
    return refuse(1);
  }
  const std::string& capability = *grant.capability_id;
  std::size_t matches = 0;
  // No list counts as an empty one and ends in kind 1. The temporary vector lives as long as the
  // loop.
  for (const ForeignHostLiveSession& session : sessions->value_or(
           std::vector<ForeignHostLiveSession>{})) {
    // A session without both identity texts owns no entry.
    if (!session.ready || !session.session_ref || !session.endpoint_identity_digest) continue;
    for (const ForeignHostRouteEntry& e : session.entries) {
      if (matches == 2) break;
      // The entry must agree with the request, the stored grant and the approved catalog at once.
      // Reviewed and offered tools are checked separately, so a host that now maps the capability
      // to another tool fails although its reviewed map is unchanged.
      if (belongs(e, *session.session_ref, *session.endpoint_identity_digest) &&
          e.state == "ready" && fixed_host(e.adapter_id, e.host_id) &&
          e.capability_id == capability && e.grant_id == grant.id && e.resource_id &&
          *e.resource_id == resource_id && e.capability_binding &&
          *e.capability_binding == capability && e.grant_scope_kind == grant.scope_kind &&
          e.grant_scope_id == grant.scope_id && e.catalog_digest == expected_catalog_digest &&
          maps_to(e.reviewed_tools, capability, tool_id) &&
          maps_to(e.offered_tools, capability, tool_id)) {
        ++matches;
      }
    }
    if (matches == 2) break;
  }
  if (matches != 1) return refuse(1);
  return std::string(confirmed_ref);
}

// Needs both session texts to be present, unlike the identity check, and looks at neither grant
// nor catalog, so a match does not stand in for authorization.
bool foreign_host_route_matches(const ForeignHostRouteEntry& entry, std::string_view plugin_id,
                                std::string_view capability_id,
                                const ForeignHostLiveSession& session) {
  return entry.state == "ready" && entry.plugin_id == plugin_id &&
         entry.capability_id == capability_id && fixed_host(entry.adapter_id, entry.host_id) &&
         session.session_ref && session.endpoint_identity_digest &&
         belongs(entry, *session.session_ref, *session.endpoint_identity_digest);
}

ForeignHostGateStore app_connection_gate_store() {
  ForeignHostGateStore s;
  s.get_connection_instance = [](std::string_view id) {
    return store::get_app_connection_instance(id);
  };
  // Results are filtered again for exact equality, and the first hit in the store's order wins.
  s.find_connector_instance =
      [](std::string_view connector) -> Result<std::optional<records::ConnectionInstance>> {
    store::ConnectionInstanceListQuery query;
    query.connector_id = std::string(connector);
    NUVRA_TRY_LET(auto instances, store::query_connection_instances(query));
    for (records::ConnectionInstance& instance : instances) {
      if (instance.connector_id == connector) return std::optional(std::move(instance));
    }
    return std::optional<records::ConnectionInstance>();
  };
  s.list_connection_resources = [](std::string_view instance_id) {
    store::ConnectionResourceListQuery query;
    query.instance_id = std::string(instance_id);
    return store::list_connection_resources(query);
  };
  s.list_connection_grants = [](std::string_view instance_id) {
    store::ConnectionGrantListQuery query;
    query.instance_id = std::string(instance_id);
    return store::list_connection_grants(query);
  };
  return s;
}

namespace {

struct InstalledSource {
  std::mutex mutex;
  ForeignHostSessionSource source;
};
InstalledSource& installed_source() {
  // Never freed, so the mutex and source stay usable by threads still running while static objects
  // are destroyed at exit.
  static auto* cell = new InstalledSource();
  return *cell;
}

}  // namespace

// May run before or after the gate is first used, because the gate fetches the source on each
// read. An empty source takes the process back to having no sessions.
void install_foreign_host_session_source(ForeignHostSessionSource source) {
  InstalledSource& cell = installed_source();
  std::lock_guard lock(cell.mutex);
  cell.source = std::move(source);
}

std::shared_ptr<const ForeignHostGate> process_foreign_host_gate() {
  static const auto gate = std::make_shared<const ForeignHostGate>(
      app_connection_gate_store(),
      []() -> Result<std::optional<std::vector<ForeignHostLiveSession>>> {
        ForeignHostSessionSource source;
        {
          // Copied under the lock and called after its release, so a slow source does not hold up
          // an install and one that installs another does not deadlock.
          InstalledSource& cell = installed_source();
          std::lock_guard lock(cell.mutex);
          source = cell.source;
        }
        // Calling an empty std::function would throw; the empty list leads to kind 1 at the match
        // count instead.
        if (!source) return std::optional(std::vector<ForeignHostLiveSession>{});
        return source();
      });
  return gate;
}

}  // namespace nuvra::domain::connectors::service
