// Route resolution over the grants, instances and resources of the connection store.
#include "domain/connectors/store/route_resolution.h"

#include <algorithm>
#include <tuple>

#include <fmt/core.h>
#include <boost/json/object.hpp>

#include "domain/connectors/store/grant_rules.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::store {
namespace {

namespace bj = boost::json;
using storage::Connection;
using storage::StepResult;

// Picks the connection that serves a capability by turning the caller's explicit scope, project,
// role and capability into ranked scopes, then weighing the active grants on them, where the
// lowest score wins. decide_connection_route does all the choosing and fills a RouteDecision,
// which resolve_connection_route copies into a full record and choose_connection_route reduces to
// pointers, a resource and an id. Grants and instances come either from the database or from a
// ConnectionRouteSnapshot and an instance map that the caller read beforehand, and both ways go
// through the same filters and scoring. Candidates hold raw pointers into the decision's vectors
// or the caller's data, so those containers must not change once candidates exist.
struct ScopeCandidate {
  std::string kind;
  std::string id;
  std::string source;
  // The scope's share of the score, lower being better: 0 explicit, 10 project, 20 role, 30 or 35
  // a company reached through them, 50 the capability itself.
  std::uint32_t rank = 0;
};

// Points into the grants and instances the resolver weighs, which outlive the candidates.
struct Candidate {
  const ConnectionInstance* instance = nullptr;
  const ConnectionGrant* grant = nullptr;
  const ScopeCandidate* scope = nullptr;
  // Empty when the route covers the instance as a whole, which is allowed just for a grant without
  // a resource id and a request without references.
  std::optional<ResourceHandle> resource;
  std::uint32_t score = 0;
};

// Blank text counts as absent, so a role id of spaces adds no scope and a blank target sets no
// filter.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Expects wanted to be normalized already, since only the instance's side is normalized here. The
// comparison is for equality, not for a prefix or a part: "workmail" matches "Work Mail" but not
// "work-mail", because the hyphen is kept.
bool matches_connection_name(const ConnectionInstance& instance, std::string_view wanted) {
  if (normalize_connection_name(instance.id) == wanted ||
      normalize_connection_name(instance.display_name) == wanted) {
    return true;
  }
  const bj::object* meta = instance.metadata_json.if_object();
  if (!meta) return false;
  // Takes the null that if_contains gives for a missing key, and treats a value that is not a
  // string as no match instead of failing.
  auto text_matches = [&](const bj::value* v) {
    return v && v->is_string() && normalize_connection_name(v->as_string()) == wanted;
  };
  if (text_matches(meta->if_contains("connectionName"))) return true;
  const bj::value* profile = meta->if_contains("profileIdentity");
  if (!profile || !profile->is_object()) return false;
  const bj::object& p = profile->as_object();
  return text_matches(p.if_contains("displayName")) || text_matches(p.if_contains("accountId")) ||
         text_matches(p.if_contains("workspaceId"));
}

// A stored profileIdentity is returned as it is, with no fields filled in and no check of its
// type. The object built from the instance's id and name is used just when the key is absent or
// the metadata is not an object.
bj::value route_profile_identity(const ConnectionInstance& instance) {
  if (const bj::object* meta = instance.metadata_json.if_object()) {
    if (const bj::value* v = meta->if_contains("profileIdentity")) return *v;
  }
  return bj::object{{"accountId", instance.id},
                    {"displayName", instance.display_name},
                    {"grantedScopes", bj::array{}}};
}

// The NUL between the parts keeps pairs apart that would otherwise join to the same text, such as
// "a" with "bc" and "ab" with "c". The index is built and searched through this function, so the
// two sides cannot drift apart.
std::string scope_key(std::string_view kind, std::string_view id) {
  std::string key;
  key.reserve(kind.size() + 1 + id.size());
  key.append(kind).push_back('\0');
  key.append(id);
  return key;
}

// Reads grants of every status and scope; the decision loop filters them afterwards.
Result<std::vector<ConnectionGrant>> read_all_grants(Connection& c) {
  static const std::string sql = fmt::format("SELECT {} FROM app_connection_grants", kGrantColumns);
  auto statement = c.prepare(sql);
  if (!statement) return fail("准备连接授权查询失败: {}", statement.error());
  return storage::collect_rows(*statement, read_connection_grant_row,
                               "读取连接授权失败: ", "读取连接授权失败: ");
}

// An instance's resources in the order a route prefers them: plain ones before the default and
// manual ones, then by name and id.
Result<std::vector<ResourceHandle>> read_route_ordered_resources(Connection& connection,
                                                                 const std::string& instance_id) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM app_connection_resources WHERE instance_id = ?1 ORDER BY kind ASC, "
      "display_name ASC",
      kResourceColumns);
  auto statement = connection.prepare(sql);
  if (!statement) return fail("准备连接资源查询失败: {}", statement.error());
  if (Status b = statement->bind_text(1, instance_id); !b) {
    return fail("准备连接资源查询失败: {}", b.error());
  }
  NUVRA_TRY_LET(std::vector<ResourceHandle> resources,
                storage::collect_rows(*statement, read_connection_resource_row,
                                      "读取连接资源失败: ", "读取连接资源失败: "));
  auto priority = [](const ResourceHandle& r) { return route_path_rank(r.source_ref); };
  // This order overrides the query's: rank first, then name, then id, so the kind order survives
  // only between rows equal in all three. "Work" with rank 0 comes before "A default" with rank 10
  // although its name sorts later. The tuples refer to the temporary ranks, which live until the
  // end of the return expression, so the tuples must not be stored.
  std::stable_sort(resources.begin(), resources.end(),
                   [&](const ResourceHandle& a, const ResourceHandle& b) {
                     return std::forward_as_tuple(priority(a), a.display_name, a.id) <
                            std::forward_as_tuple(priority(b), b.display_name, b.id);
                   });
  return resources;
}

// The first configured resource that offers the capability and fits the references.
const ResourceHandle* first_route_resource(const std::vector<ResourceHandle>& ordered,
                                           std::string_view capability_id,
                                           const std::vector<std::string>& refs) {
  for (const ResourceHandle& r : ordered) {
    // Both checks come before the references, so a reference to a disabled resource does not bring
    // it back.
    if (r.status != "configured" || !resource_supports_capability(r, capability_id)) continue;
    if (refs.empty() || resource_matches_refs(r, refs)) return &r;
  }
  return nullptr;
}

}  // namespace

// Stores positions in the caller's vector, not copies. Walking forward makes each scope's list
// ascending, which find promises to its callers. Grants that are not active get no entry.
ConnectionRouteSnapshot::ConnectionRouteSnapshot(const std::vector<ConnectionGrant>& grants)
    : grants_(&grants) {
  for (std::size_t i = 0; i < grants.size(); ++i) {
    if (grants[i].status != "active") continue;
    by_scope_[scope_key(grants[i].scope_kind, grants[i].scope_id)].push_back(i);
  }
}

// A scope without active grants gives null, not an empty list, so callers must test the pointer.
const std::vector<std::size_t>* ConnectionRouteSnapshot::find(std::string_view kind,
                                                              std::string_view id) const {
  auto found = by_scope_.find(scope_key(kind, id));
  return found == by_scope_.end() ? nullptr : &found->second;
}

// The list is cached per instance without regard to capability or references, so routes for
// different capabilities can share it and filter it themselves. The returned pointer stays valid
// while other instances are added, because an unordered_map does not move its elements when it
// grows. A failed read stores nothing, and the next call tries again.
Result<const std::vector<ResourceHandle>*> ConnectionRouteSnapshot::instance_resources(
    Connection& connection, const std::string& instance_id) {
  auto found = resources_.find(instance_id);
  if (found == resources_.end()) {
    NUVRA_TRY_LET(std::vector<ResourceHandle> read,
                  read_route_ordered_resources(connection, instance_id));
    found = resources_.emplace(instance_id, std::move(read)).first;
  }
  return &found->second;
}

// Characters outside the kept set are dropped, not replaced, so "Work Mail" becomes "workmail".
// Text made up of dropped characters alone gives an empty string.
std::string normalize_connection_name(std::string_view text) {
  const std::string_view t = trim(text);
  std::string out;
  std::size_t i = 0;
  while (i < t.size()) {
    char32_t c = next_utf8_scalar(t, i);
    // The two non-ASCII letters whose lower case is ASCII: KELVIN SIGN and I WITH DOT ABOVE.
    if (c == 0x212A) c = U'k';
    if (c == 0x0130) c = U'i';
    // Folding happens before the filter below, which accepts lower-case letters only; in the other
    // order capitals would be lost.
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::vector<std::string> normalize_resource_refs(const std::vector<std::string>& refs) {
  return normalize_capability_ids(refs);
}

// The slash is part of the test and case counts: "store/default" gives 10, while "default" and
// "store/Default" give 0.
int route_path_rank(const std::optional<std::string>& path) {
  return path && (path->ends_with("/default") || path->ends_with("/manual")) ? 10 : 0;
}

// One matching reference is enough. An empty list matches nothing here, so callers that take no
// references to mean no restriction test for that first.
bool resource_matches_refs(const ResourceHandle& resource, const std::vector<std::string>& refs) {
  for (const std::string& raw : refs) {
    const std::string_view ref = trim(raw);
    // Without this skip, a blank reference would become the suffix "/" and match a source path
    // that ends in a slash.
    if (ref.empty()) continue;
    if (ref == resource.id) return true;
    if (resource.source_ref &&
        (*resource.source_ref == ref || resource.source_ref->ends_with(fmt::format("/{}", ref)))) {
      return true;
    }
  }
  return false;
}

// Gives none when the table or the row is missing, so a database without company tables still
// resolves routes, just without organization scopes. The table name is put into the SQL text
// because an identifier cannot be a bound parameter; the calls below pass fixed names.
Result<std::optional<std::string>> read_scope_company_id(Connection& connection,
                                                         std::string_view table,
                                                         std::string_view id) {
  NUVRA_TRY_LET(bool exists, connection_table_exists(connection, table));
  if (!exists) return std::optional<std::string>();
  // The lambda gives the macros a scope of their own to return from, so that an error from any of
  // these steps gets the table name added in one place below.
  auto read = [&]() -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(auto s, connection.prepare(fmt::format(
                              "SELECT company_id FROM {} WHERE id = ?1 LIMIT 1", table)));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) return std::optional<std::string>();
    return storage::optional_text(s, 0);
  }();
  if (!read) return fail("读取 scope 所属组织失败({}): {}", table, read.error());
  return read;
}

// A grant bound to a resource considers that one alone, and none of the instance's other resources
// replaces it when it does not fit. An unbound grant takes the first fitting resource in route
// order.
Result<std::optional<ResourceHandle>> pick_route_resource(Connection& connection,
                                                          const ConnectionGrant& grant,
                                                          const ConnectionInstance& instance,
                                                          std::string_view capability_id,
                                                          const std::vector<std::string>& refs) {
  if (grant.resource_id) {
    NUVRA_TRY_LET(std::optional<ResourceHandle> resource,
                  get_connection_resource(connection, *grant.resource_id));
    // A bound resource that does not exist is an error and ends the whole decision, whereas one
    // that exists but does not fit gives none and merely drops this grant.
    if (!resource) return fail("连接资源不存在: {}", *grant.resource_id);
    if (resource->status == "configured" && resource_supports_capability(*resource, capability_id) &&
        (refs.empty() || resource_matches_refs(*resource, refs))) {
      return resource;
    }
    return std::optional<ResourceHandle>();
  }
  NUVRA_TRY_LET(std::vector<ResourceHandle> resources,
                read_route_ordered_resources(connection, instance.id));
  if (const ResourceHandle* r = first_route_resource(resources, capability_id, refs)) {
    // Copied out, because the pointer leads into the local vector.
    return std::optional<ResourceHandle>(*r);
  }
  return std::optional<ResourceHandle>();
}

// The null snapshot makes the decision read the grants and instances from the database itself.
Result<ResolvedConnectionRoute> resolve_connection_route(Connection& connection,
                                                         const ResolveConnectionRouteInput& input) {
  return resolve_connection_route(connection, input, nullptr);
}

namespace {

// The winning candidate and everything it points into.
struct RouteDecision {
  std::string capability;
  std::optional<std::string> target_name;
  // Without duplicates by kind and id; candidates point at these elements.
  std::vector<ScopeCandidate> scopes;
  // Stays empty when the grants come from a snapshot, as own_instances does when the caller passes
  // an instance map.
  std::vector<ConnectionGrant> own_grants;
  std::vector<ConnectionInstance> own_instances;
  std::vector<Candidate> candidates;
  // Points into candidates, so a copied decision would still refer to the original's elements.
  // Null until a decision succeeds.
  const Candidate* best = nullptr;
};

// Runs in four steps: check the input, build the scopes, weigh the grants, take the lowest score.
// On failure the decision may be partly filled and best is still null, so callers must check the
// status before using it.
Status decide_connection_route(
    Connection& connection, const ResolveConnectionRouteInput& input,
    ConnectionRouteSnapshot* read_grants,
    const std::unordered_map<std::string, ConnectionInstance>* read_instances,
    RouteDecision& decision) {
  // One read transaction for the whole decision: every row comes from the same snapshot, and
  // the file is locked once instead of once a statement.
  std::optional<storage::Transaction> snapshot;
  // SQLite refuses to begin a transaction inside another, so one the caller already holds is used
  // as it is. One begun here is held until this function returns.
  if (!connection.in_transaction()) {
    NUVRA_TRY_LET(storage::Transaction tx, storage::Transaction::begin(connection));
    snapshot.emplace(std::move(tx));
  }
  decision.capability = std::string(trim(input.capability_id));
  const std::string& capability = decision.capability;
  if (capability.empty()) return fail("能力 ID 不能为空");
  if (capability == kBrowserCaptureCapability) return fail("浏览器保存能力不参与连接路由");
  const std::optional<std::string> target_instance = trimmed_or_none(input.target_instance_id);
  decision.target_name = trimmed_or_none(input.target_connection_name);
  const std::optional<std::string>& target_name = decision.target_name;

  std::vector<ScopeCandidate> scopes;
  const std::optional<std::string> scope_kind = trimmed_or_none(input.scope_kind);
  const std::optional<std::string> scope_id = trimmed_or_none(input.scope_id);
  // An explicit scope needs both parts; a kind or an id alone is ignored. The kind is normalized
  // before the comparison below so that other spellings of the pairing scope, such as
  // "Browser_Pairing", are refused too.
  if (scope_kind && scope_id) {
    NUVRA_TRY_LET(std::string kind, normalize_grant_scope_kind(*scope_kind));
    if (kind == kBrowserPairingScope) return fail("浏览器配对授权不参与连接路由");
    scopes.push_back({kind, *scope_id, "explicit", 0});
  }
  if (std::optional<std::string> project = trimmed_or_none(input.project_id)) {
    scopes.push_back({"project", *project, "projectId", 10});
    NUVRA_TRY_LET(std::optional<std::string> company,
                  read_scope_company_id(connection, "projects", *project));
    if (company) scopes.push_back({"organization", *company, "project.companyId", 30});
  }
  if (std::optional<std::string> role = trimmed_or_none(input.role_id)) {
    scopes.push_back({"role", *role, "roleId", 20});
    NUVRA_TRY_LET(std::optional<std::string> company,
                  read_scope_company_id(connection, "company_roles", *role));
    if (company) scopes.push_back({"organization", *company, "role.companyId", 35});
  }
  // Added for every request, so there is at least one scope even when the caller gives no role,
  // project or explicit scope.
  scopes.push_back({"capability", capability, "capabilityId", 50});
  std::vector<ScopeCandidate>& unique = decision.scopes;
  // The first of two equal scopes stays, and the pushes above put the better rank first for the
  // same kind and id. If project and role belong to company c1, the organization scope keeps rank
  // 30 and the source "project.companyId", and the one with 35 is dropped.
  for (ScopeCandidate& s : scopes) {
    const bool seen = std::any_of(unique.begin(), unique.end(), [&](const ScopeCandidate& u) {
      return u.kind == s.kind && u.id == s.id;
    });
    if (!seen) unique.push_back(std::move(s));
  }
  const std::vector<std::string> refs =
      normalize_resource_refs(input.resource_refs.value_or(std::vector<std::string>{}));
  const std::string wanted_name = target_name ? normalize_connection_name(*target_name) : "";

  // The grants to weigh, in stored order: with an index only those of the caller's scopes.
  std::vector<ConnectionGrant>& own_grants = decision.own_grants;
  std::vector<const ConnectionGrant*> weighed;
  if (read_grants) {
    std::vector<std::size_t> positions;
    // The scopes are distinct and a grant has a single scope, so no position is collected twice.
    for (const ScopeCandidate& s : unique) {
      if (const std::vector<std::size_t>* found = read_grants->find(s.kind, s.id)) {
        positions.insert(positions.end(), found->begin(), found->end());
      }
    }
    // The positions arrive grouped by scope; sorting restores the order of the grants vector.
    std::sort(positions.begin(), positions.end());
    for (std::size_t p : positions) weighed.push_back(&read_grants->grants()[p]);
  } else {
    NUVRA_TRY_ASSIGN(own_grants, read_all_grants(connection));
    for (const ConnectionGrant& g : own_grants) weighed.push_back(&g);
  }
  // Instances read here, one a grant at most; reserved so that candidates can point at them.
  std::vector<ConnectionInstance>& own_instances = decision.own_instances;
  if (!read_instances) own_instances.reserve(weighed.size());
  std::vector<Candidate>& candidates = decision.candidates;
  for (const ConnectionGrant* weighed_grant : weighed) {
    const ConnectionGrant& grant = *weighed_grant;
    // The index holds active grants only, but the direct read brings in the others, so both paths
    // pass through this test.
    if (grant.status != "active") continue;
    auto scope = std::find_if(unique.begin(), unique.end(), [&](const ScopeCandidate& s) {
      return s.kind == grant.scope_kind && s.id == grant.scope_id;
    });
    if (scope == unique.end()) continue;
    // A grant that names no capability covers any the instance offers, at a cost of 10 in the
    // score below.
    if (grant.capability_id && *grant.capability_id != capability) continue;
    const ConnectionInstance* instance = nullptr;
    if (read_instances) {
      if (auto found = read_instances->find(grant.instance_id); found != read_instances->end()) {
        instance = &found->second;
      }
    } else {
      NUVRA_TRY_LET(std::optional<ConnectionInstance> read,
                    get_app_connection_instance(connection, grant.instance_id));
      if (read) instance = &own_instances.emplace_back(std::move(*read));
    }
    // A grant whose instance is missing is skipped, not reported as an error.
    if (!instance) continue;
    // A target id takes precedence, and the name is then not looked at. A name that normalizes to
    // nothing sets no filter.
    if (target_instance) {
      if (instance->id != *target_instance) continue;
    } else if (!wanted_name.empty() && !matches_connection_name(*instance, wanted_name)) {
      continue;
    }
    if (instance->status != "configured" ||
        std::find(instance->capability_ids.begin(), instance->capability_ids.end(), capability) ==
            instance->capability_ids.end()) {
      continue;
    }
    std::optional<ResourceHandle> resource;
    // With a snapshot, an unbound grant picks from the cached list instead of querying the
    // instance's resources again for each route. A bound grant looks its resource up by id in
    // either case.
    if (read_grants && !grant.resource_id) {
      NUVRA_TRY_LET(const std::vector<ResourceHandle>* ordered,
                    read_grants->instance_resources(connection, instance->id));
      if (const ResourceHandle* r = first_route_resource(*ordered, capability, refs)) resource = *r;
    } else {
      NUVRA_TRY_ASSIGN(resource,
                       pick_route_resource(connection, grant, *instance, capability, refs));
    }
    // Having no resource is acceptable only when neither the grant nor the request asks for one.
    if (!resource && (grant.resource_id || !refs.empty())) continue;
    // Lower is better. A role grant that names the capability and finds no resource scores 20 + 0
    // + 20 = 40; a capability grant that names none and finds a resource without references scores
    // 50 + 10 + 5 = 65.
    std::uint32_t score = scope->rank + (grant.capability_id ? 0 : 10);
    if (!grant.resource_id) {
      // With references given, a resource that got this far has matched one, so it adds 1; the 5
      // applies when none were given. A bound grant adds nothing.
      score += !resource ? 20 : (!refs.empty() && resource_matches_refs(*resource, refs) ? 1 : 5);
    }
    candidates.push_back(Candidate{instance, &grant, &*scope, std::move(resource), score});
  }
  if (candidates.empty()) {
    return fail("未找到 capability={} 在当前 role/project/resource 范围内可用的连接授权",
                capability);
  }
  // Must follow the loop, since adding a candidate can move the earlier ones. Equal scores go to
  // the smaller display name and then the smaller grant id, so the order in which grants were read
  // does not decide between them.
  decision.best = &*std::min_element(
      candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::forward_as_tuple(a.score, a.instance->display_name, a.grant->id) <
               std::forward_as_tuple(b.score, b.instance->display_name, b.grant->id);
      });
  return ok();
}

// Needs a successful decision, as it follows best without a check. Score and scope are not part of
// the id; "all" fills the resource's place when there is none, as in
// "connection-route:mail.read:app-mail:all:g-org".
std::string route_id_of(const RouteDecision& d) {
  const Candidate* best = d.best;
  return fmt::format(
      "connection-route:{}:{}:{}:{}", slugify_connection_id_part(d.capability),
      slugify_connection_id_part(best->instance->id),
      slugify_connection_id_part(best->resource ? best->resource->id : std::string("all")),
      slugify_connection_id_part(best->grant->id));
}

}  // namespace

Result<ResolvedConnectionRoute> resolve_connection_route(
    Connection& connection, const ResolveConnectionRouteInput& input,
    ConnectionRouteSnapshot* read_grants,
    const std::unordered_map<std::string, ConnectionInstance>* read_instances) {
  RouteDecision decision;
  NUVRA_TRY(decide_connection_route(connection, input, read_grants, read_instances, decision));
  const Candidate* best = decision.best;
  const std::string& capability = decision.capability;
  const std::optional<std::string>& target_name = decision.target_name;
  ResolvedConnectionRoute route;
  route.schema_version = 1;
  route.route_id = route_id_of(decision);
  route.capability_id = capability;
  route.connector_id = best->instance->connector_id;
  route.scope_match = {best->scope->kind, best->scope->id, best->scope->source};
  // The target name is kept trimmed but not normalized, and is recorded even when a target
  // instance caused it to be ignored. Both arms of the conditional are wrapped in a JSON value
  // because they need a common type.
  route.detail_json = bj::object{
      {"resolver", "connection-grant-v1"},
      {"score", best->score},
      {"targetConnectionName", target_name ? bj::value(*target_name) : bj::value(nullptr)},
      {"profileIdentity", route_profile_identity(*best->instance)},
      {"grantScope", bj::object{{"kind", best->grant->scope_kind}, {"id", best->grant->scope_id}}}};
  // These are copies, since the decision and any rows it read end with this function.
  route.instance = *best->instance;
  route.resource = best->resource;
  route.grant = *best->grant;
  return route;
}

// Taking the snapshot and the instances by reference rules out the paths that read rows into the
// decision, so the two pointers returned lead into the caller's data and outlive the local
// decision.
Result<ConnectionRouteChoice> choose_connection_route(
    Connection& connection, const ResolveConnectionRouteInput& input,
    ConnectionRouteSnapshot& snapshot,
    const std::unordered_map<std::string, ConnectionInstance>& instances) {
  RouteDecision decision;
  NUVRA_TRY(decide_connection_route(connection, input, &snapshot, &instances, decision));
  ConnectionRouteChoice choice;
  choice.instance = decision.best->instance;
  choice.grant = decision.best->grant;
  // Must come before the move below, because the id is built from the resource's id.
  choice.route_id = route_id_of(decision);
  // best is a pointer to const, which cannot be moved from, so its index is worked out to reach
  // the same element through the vector.
  choice.resource = std::move(decision.candidates[static_cast<std::size_t>(
                                                      decision.best - decision.candidates.data())]
                                  .resource);
  return choice;
}

// The connection lasts for this call only, which is enough because the route holds copies.
Result<ResolvedConnectionRoute> resolve_connection_route(const ResolveConnectionRouteInput& input) {
  NUVRA_TRY_LET(Connection connection, storage::open_app_database());
  return resolve_connection_route(connection, input);
}

}  // namespace nuvra::domain::connectors::store
