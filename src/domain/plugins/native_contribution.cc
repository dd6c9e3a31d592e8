/*
 * Turns plugin records into packages of native contributions and checks that those packages fit
 * together. Declared points become capability records carrying nativeContribution metadata, which
 * are later grouped back into contributions by contributionId. Projecting an enabled plugin
 * combines these groups with its local JSON actions and, when it has a compatibility projection,
 * with one contribution per runtime capability. Registration then flattens the packages into one
 * list ordered by id, refusing conflicting repeats. The installed connection reads are shared
 * state: until they are set, no adapter contribution can become ready.
 */
#include "domain/plugins/native_contribution.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <boost/json.hpp>

#include "domain/plugins/local_json_actions.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "utils/installed_hooks.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {

PluginContributionQuery contribution_query_from_input(
    const std::optional<PluginContributionQueryInput>& input) {
  // Both tables are indexed by the numeric value of the input's enums, so the order of entries
  // matters: trust value 1 yields "nuvra-reviewed". A new enum value needs its entry at the same
  // position.
  static constexpr std::string_view kTrust[] = {"trusted-builtin", "nuvra-reviewed",
                                                "community-unreviewed", "blocked"};
  static constexpr std::string_view kKinds[] = {"connector",
                                                "capability",
                                                "workflow-node",
                                                "ui-surface",
                                                "artifact-renderer",
                                                "delivery-target",
                                                "computer-use-app-adapter",
                                                "browser-automation-adapter",
                                                "mcp-sidecar-runtime-adapter",
                                                "command-palette-action",
                                                "skill-reference",
                                                "workpack-template"};
  PluginContributionQuery q;
  // Without input the query has no filters set, and such a query matches every record.
  if (!input) return q;
  if (input->contribution_kind) {
    q.contribution_kind = std::string(kKinds[static_cast<std::size_t>(*input->contribution_kind)]);
  }
  if (input->trust_level) {
    q.trust_level = std::string(kTrust[static_cast<std::size_t>(*input->trust_level)]);
  }
  q.capability_id = input->capability_id;
  q.plugin_id = input->plugin_id;
  q.readiness_state = input->readiness_state;
  return q;
}

// Filters that are set must all hold, and unset ones are ignored. The capability filter asks for
// membership, so a record providing ["a", "b"] matches a query for "b"; the others compare whole
// values.
bool plugin_contribution_matches_query(const NativeContributionRecord& record,
                                       const PluginContributionQuery& query) {
  if (query.contribution_kind && *query.contribution_kind != record.contribution_kind) {
    return false;
  }
  if (query.capability_id &&
      std::find(record.provided_capabilities.begin(), record.provided_capabilities.end(),
                *query.capability_id) == record.provided_capabilities.end()) {
    return false;
  }
  if (query.plugin_id && *query.plugin_id != record.plugin_id) return false;
  if (query.trust_level && *query.trust_level != record.trust_level) return false;
  return !query.readiness_state || *query.readiness_state == record.readiness_state;
}

}  // namespace nuvra::domain::plugins

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// An extra of a declaration: a string that is not blank, trimmed.
std::optional<std::string> extra(const bj::object& declaration, std::string_view key) {
  const bj::value* v = declaration.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view t = trim(std::string_view(v->get_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Sorting first puts equal items side by side, which std::unique needs: ["b", "a", "b"] becomes
// ["a", "b"].
std::vector<std::string> sorted_unique(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

std::vector<std::string> permission_ids(const bj::object& record) {
  std::vector<std::string> out;
  for (const bj::value& p : list_member(record, "permissions"))
    out.push_back(text_member_or_empty(p, "id"));
  return sorted_unique(std::move(out));
}

// Counts declarations over all connectors, so the caller can tell a missing action (0) from an
// ambiguous one (2 or more). A capability with the right id but no action object is not counted,
// and two matches within one connector count twice.
std::size_t local_actions_named(const std::vector<bj::value>& connectors,
                                const std::string& capability_id) {
  std::size_t n = 0;
  for (const bj::value& connector : connectors) {
    if (!connector.is_object()) continue;
    for (const bj::value& c : list_member(connector.get_object(), "capabilities")) {
      const bj::value* action = c.is_object() ? c.get_object().if_contains("action") : nullptr;
      if (text_member_or_empty(c, "capabilityId") == capability_id && action != nullptr &&
          action->is_object()) {
        ++n;
      }
    }
  }
  return n;
}

// The pointer borrows from `capability` and is null when the capability or its metadataJson is not
// an object.
const bj::object* metadata_of(const bj::value& capability) {
  if (!capability.is_object()) return nullptr;
  const bj::value* m = capability.get_object().if_contains("metadataJson");
  return m != nullptr && m->is_object() ? &m->get_object() : nullptr;
}

// Only a JSON boolean true marks a native contribution; the string "true" or the number 1 does
// not.
bool is_native_contribution_capability(const bj::value& capability) {
  const bj::object* metadata = metadata_of(capability);
  const bj::value* flag =
      metadata != nullptr ? metadata->if_contains("nativeContribution") : nullptr;
  return flag != nullptr && flag->is_bool() && flag->get_bool();
}

// Maps the underscore spelling stored in the metadata to the hyphenated contribution kind. A
// missing or unlisted kind falls back to "capability", so two different unlisted kinds compare as
// equal when a group is checked.
std::string native_contribution_kind(const bj::value& capability) {
  const bj::object* metadata = metadata_of(capability);
  const bj::value* kind = metadata != nullptr ? metadata->if_contains("contributionKind") : nullptr;
  if (kind == nullptr || !kind->is_string()) return "capability";
  const std::string_view k = kind->get_string();
  if (k == "workflow_node") return "workflow-node";
  if (k == "command_palette_action") return "command-palette-action";
  if (k == "skill_reference") return "skill-reference";
  if (k == "workpack_template") return "workpack-template";
  if (k == "mcp_sidecar_runtime_adapter") return "mcp-sidecar-runtime-adapter";
  return "capability";
}

bool blank(std::string_view text) { return trim(text).empty(); }

void issue_if(std::vector<std::string>& codes, bool condition, std::string_view code) {
  if (condition) codes.emplace_back(code);
}

// Codes are joined as collected, without removing repeats: two blank fields give
// "missing_required_field,missing_required_field".
std::string joined(const std::vector<std::string>& codes) {
  std::string out;
  for (const std::string& c : codes) out += (out.empty() ? "" : ",") + c;
  return out;
}

}  // namespace

// The first bad declaration fails the whole batch, so no partial list is returned. Contribution
// ids and declared capability ids must each be unique across all points, not just within one.
Result<bj::array> derive_native_capabilities(const bj::array& points,
                                             const std::vector<bj::value>& local_connectors) {
  bj::array out;
  std::set<std::string> contribution_ids;
  std::set<std::string> capability_ids;
  for (const bj::value& point : points) {
    if (!point.is_object()) return fail("native_contribution_invalid:contribution id");
    const bj::object& d = point.get_object();
    // Two forms of the id are kept. The trimmed one serves the uniqueness test and the default
    // display name, so " a " and "a" collide, while the text as written goes into the records.
    const std::string written_id = text_member_or_empty(point, "id");
    const std::string id(trim(written_id));
    if (id.empty()) return fail("native_contribution_invalid:contribution id");
    const std::string kind(trim(text_member_or_empty(point, "kind")));
    if (kind.empty()) return fail("native_contribution_invalid:contribution kind");
    if (!contribution_ids.insert(id).second) {
      return fail("native_contribution_invalid:{}:duplicate_contribution_id", id);
    }
    std::vector<std::string> ids;
    for (const bj::value& c : list_member(d, "capabilityIds")) {
      // An entry that is not a string turns into empty text and is refused like a blank one. The
      // blank test trims only for the test itself; the id is stored as written.
      const std::string text = c.is_string() ? std::string(c.get_string()) : std::string();
      if (blank(text)) return fail("native_contribution_invalid:{}:capability_id_required", id);
      ids.push_back(text);
    }
    // Duplicates are searched in a sorted copy because `ids` has to keep the declared order for
    // the records built below.
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      return fail("native_contribution_invalid:{}:duplicate_capability_id", id);
    }
    // Catches an id already claimed by an earlier point; the error names the later one.
    for (const std::string& c : sorted) {
      if (!capability_ids.insert(c).second) {
        return fail("native_contribution_invalid:{}:duplicate_capability_id", id);
      }
    }
    const bool adapter = kind == "adapter_executor";
    const bool local_group = kind == "structured_local_json_action";
    std::optional<std::string> connector_id;
    std::optional<std::string> grant_id;
    // An adapter is later matched against a connection binding by connector and grant, so both
    // must be present before a record is built. Other kinds leave these two optionals empty.
    if (adapter) {
      connector_id = extra(d, "connectorId");
      if (!connector_id)
        return fail("native_contribution_invalid:{}:connectorId_required", written_id);
      grant_id = extra(d, "resourceGrantId");
      if (!grant_id) {
        return fail("native_contribution_invalid:{}:resourceGrantId_required", written_id);
      }
    }
    // Each id of a local group has to lead to exactly one declared action, otherwise it would be
    // unclear what to run.
    if (local_group) {
      for (const std::string& c : ids) {
        const std::size_t n = local_actions_named(local_connectors, c);
        if (n == 0) return fail("native_contribution_invalid:{}:local_action_missing", id);
        if (n > 1) return fail("native_contribution_invalid:{}:local_action_ambiguous", id);
      }
    }
    // Builds one capability record from the current point. It captures the loop's locals by
    // reference, so it must not outlive this iteration.
    const auto record = [&](const std::string& capability_id) {
      bj::object metadata;  // keys in byte order
      // The object keeps insertion order, so the conditional keys are woven in between the fixed
      // ones. A new key has to be added at its sorted place.
      if (local_group) {
        bj::array listed;
        for (const std::string& c : ids) listed.emplace_back(c);
        metadata["capabilityIds"] = std::move(listed);
      }
      if (adapter) metadata["connectorId"] = *connector_id;
      metadata["contributionId"] = written_id;
      // Adapters and local groups are filed as plain capabilities. Other kinds keep their declared
      // spelling, which native_contribution_kind translates when the groups are built.
      metadata["contributionKind"] = adapter || local_group ? std::string("capability") : kind;
      metadata["nativeContribution"] = true;
      if (adapter) {
        metadata["providerKind"] = "adapter_executor";
        metadata["resourceGrantId"] = *grant_id;
      }
      // The next three choices belong together. For example, "mcp_sidecar_runtime_adapter" gives
      // kind "mcp_server" with target and activation both "catalog_only", while an adapter gives
      // "provider", "adapter_executor" and "needs_connection_activation".
      const std::string capability_kind = adapter                       ? "provider"
                                          : kind == "native_executable" ? "native_executable"
                                          : kind == "mcp_sidecar_runtime_adapter" ? "mcp_server"
                                          : local_group ? "local_action_group"
                                                        : kind;
      const std::string runtime_target = adapter                       ? "adapter_executor"
                                         : kind == "native_executable" ? "unsupported"
                                         : local_group ? "structured_local_json_action"
                                                       : "catalog_only";
      // For contributions other than adapters, this text later becomes the readiness state, so a
      // local group reports "catalog_only" there even though its runtime target names an executor.
      const std::string activation = adapter ? "needs_connection_activation"
                                     : kind == "native_executable"
                                         ? "blocked_unsupported_executable"
                                         : "catalog_only";
      auto description = extra(d, "description");
      // An adapter record names its resource grant as the source and requires a grant; other
      // records name the contribution. The risk level defaults to "medium" for adapters and to
      // "low" otherwise.
      return bj::object{{"schemaVersion", 1},
                        {"capabilityId", capability_id},
                        {"capabilityKind", capability_kind},
                        {"sourceId", adapter ? *grant_id : written_id},
                        {"displayName", extra(d, "displayName").value_or(id)},
                        {"description", description ? bj::value(*description) : bj::value(nullptr)},
                        {"sourcePath", nullptr},
                        {"projectedTarget", adapter ? "app_connections" : "plugin_catalog"},
                        {"runtimeTarget", runtime_target},
                        {"activationState", activation},
                        {"grantRequired", adapter},
                        {"riskLevel", extra(d, "riskLevel").value_or(adapter ? "medium" : "low")},
                        {"metadataJson", std::move(metadata)}};
    };
    // A local group becomes one record whose metadata lists its members; other kinds get one
    // record per id. With ids ["a", "b"], a group "files" yields just "native.local-action.files",
    // while another kind yields "a" and "b".
    if (local_group) {
      out.push_back(record("native.local-action." + written_id));
    } else {
      for (const std::string& c : ids) out.push_back(record(c));
    }
  }
  return out;
}

namespace {
// A function-local static is created on first use, so the reads can be installed regardless of the
// order in which files initialise their globals.
AdapterConnectionReads& adapter_connection_reads() {
  static AdapterConnectionReads reads;
  return reads;
}
}  // namespace

// Replaces the whole set, so the last installation wins and an empty set takes the reads away
// again. The hook is noted before the move, while `reads.instance` can still be tested.
void install_adapter_connection_reads(AdapterConnectionReads reads) {
  if (reads.instance) note_hook_installed("adapter_connection_reads");
  adapter_connection_reads() = std::move(reads);
}

// Compares the binding with the record and capability first, and turns to the connection store
// only when these agree. A failed read counts as not ready and is not reported as an error.
bool adapter_binding_ready(const bj::object& record, const bj::value& capability,
                           const bj::value& binding) {
  // Returns an optional so that a missing member stays distinct from an empty string in the
  // comparisons below.
  const auto text_in = [](const bj::object* o, std::string_view key) -> std::optional<std::string> {
    const bj::value* m = o != nullptr ? o->if_contains(key) : nullptr;
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return std::string(m->get_string());
  };
  const auto text = [&](const bj::value& v, std::string_view key) {
    return text_in(v.if_object(), key);
  };
  const auto record_text = [&](std::string_view key) { return text_in(&record, key); };
  const std::string capability_id = text_member_or_empty(capability, "capabilityId");
  if (text(binding, "capabilityId") != capability_id ||
      text(binding, "pluginId") != record_text("pluginId") ||
      text(binding, "pluginVersion") != record_text("version")) {
    return false;
  }
  const auto manifest_digest = record_text("manifestDigest");
  const auto package_digest = record_text("packageDigest");
  // Two absent optionals compare equal, so the record's digests are required explicitly; otherwise
  // a record and a binding that both lack them would match. A changed manifest or package thus
  // ends the readiness of an older binding.
  if (!manifest_digest || !package_digest || text(binding, "manifestDigest") != manifest_digest ||
      text(binding, "packageDigest") != package_digest) {
    return false;
  }
  const bj::object* metadata = metadata_of(capability);
  if (metadata == nullptr) return false;
  const auto provider_kind = text_in(metadata, "providerKind");
  if (!provider_kind || provider_kind != text(binding, "providerKind") ||
      text_in(metadata, "connectorId") != text(binding, "connectorId") ||
      text_in(metadata, "resourceGrantId") != text(binding, "resourceGrantId")) {
    return false;
  }
  // as_object throws on other JSON types, but the binding is known to be an object here: otherwise
  // its capabilityId would have been absent and the first comparison would have failed.
  const bj::value* revoked = binding.as_object().if_contains("revokedAt");
  // A missing or null revokedAt means not revoked; a value of another type, whatever it holds,
  // counts as revoked.
  if (text(binding, "availability") != "ready" || (revoked != nullptr && !revoked->is_null())) {
    return false;
  }
  const AdapterConnectionReads& reads = adapter_connection_reads();
  // The three reads are tested together before the first call, because invoking an empty
  // std::function throws.
  if (!reads.instance || !reads.active_grants || !reads.resources) return false;
  const std::string instance_id = text(binding, "connectionInstanceId").value_or("");
  auto instance = reads.instance(instance_id);
  // Covers both outcomes: the read itself failed, or it succeeded and found no such instance.
  if (!instance || !*instance) return false;
  const AdapterInstanceRow& i = **instance;
  // The stored instance must still be configured, belong to the bound connector and offer this
  // capability, since it can have changed after the binding was written.
  if (i.status != "configured" || i.connector_id != text(binding, "connectorId") ||
      std::find(i.capability_ids.begin(), i.capability_ids.end(), capability_id) ==
          i.capability_ids.end()) {
    return false;
  }
  auto grants = reads.active_grants(i.id);
  if (!grants) return false;
  const auto grant = std::find_if(grants->begin(), grants->end(), [&](const AdapterGrantRow& g) {
    return std::optional<std::string>(g.id) == text(binding, "resourceGrantId");
  });
  // The grant must still equal the copy held in the binding. Resource and capability may be
  // absent, but then they must be absent on both sides. The last test limits a grant that names a
  // capability to that one; a grant naming none is not limited here.
  if (grant == grants->end() || grant->resource_id != text(binding, "connectionGrantResourceId") ||
      grant->capability_id != text(binding, "connectionGrantCapabilityId") ||
      std::optional<std::string>(grant->scope_kind) != text(binding, "connectionGrantScopeKind") ||
      std::optional<std::string>(grant->scope_id) != text(binding, "connectionGrantScopeId") ||
      (grant->capability_id && *grant->capability_id != capability_id)) {
    return false;
  }
  // A grant without a resource needs no further lookup. Otherwise the named resource must be
  // configured, and an empty capability list on it means that it is not restricted to particular
  // capabilities.
  if (!grant->resource_id) return true;
  auto resources = reads.resources(i.id);
  if (!resources) return false;
  return std::any_of(resources->begin(), resources->end(), [&](const AdapterResourceRow& r) {
    return r.id == *grant->resource_id && r.status == "configured" &&
           (r.capability_ids.empty() || std::find(r.capability_ids.begin(), r.capability_ids.end(),
                                                  capability_id) != r.capability_ids.end());
  });
}

// Rebuilds contributions from capabilities flagged as native, one per contributionId. The
// collected pointers borrow from `record`, which must stay unchanged during the call.
Result<std::vector<NativeContributionRecord>> build_native_contribution_records(
    const bj::object& record) {
  std::vector<const bj::value*> native;
  for (const bj::value& c : list_member(record, "runtimeCapabilities")) {
    if (is_native_contribution_capability(c)) native.push_back(&c);
  }
  // Comes before the digest check, so a plugin without native capabilities needs no manifest
  // digest.
  if (native.empty()) return std::vector<NativeContributionRecord>{};
  const std::string manifest_digest = text_member_or_empty(bj::value(record), "manifestDigest");
  if (manifest_digest.empty()) return fail("native plugin contribution requires manifest digest");
  const std::vector<std::string> permissions = permission_ids(record);
  // The map also fixes the order of the result: contributions come out sorted by id.
  std::map<std::string, std::vector<const bj::value*>> groups;
  for (const bj::value* c : native) {
    // Cannot be null here, because the filter above accepts only capabilities whose metadata holds
    // the flag.
    const bj::object* metadata = metadata_of(*c);
    const bj::value* id = metadata->if_contains("contributionId");
    if (id == nullptr || !id->is_string() || blank(id->get_string())) {
      return fail("native contribution id is missing");
    }
    groups[std::string(id->get_string())].push_back(c);
  }
  std::vector<NativeContributionRecord> out;
  for (auto& [id, group] : groups) {
    // Makes the order of provided capabilities, and the choice of the first member, depend on the
    // ids and not on their place in the record. Equal ids keep their stored order.
    std::stable_sort(group.begin(), group.end(), [](const bj::value* a, const bj::value* b) {
      return text_member_or_empty(*a, "capabilityId") < text_member_or_empty(*b, "capabilityId");
    });
    NativeContributionRecord r;
    r.contribution_id = id;
    r.contribution_kind = native_contribution_kind(*group.front());
    bool adapters_only = true;
    std::vector<std::string> connectors;
    for (const bj::value* c : group) {
      // Kinds are compared after translation, and a mixed group is refused because a contribution
      // can carry only one kind.
      if (native_contribution_kind(*c) != r.contribution_kind) {
        return fail("native contribution kind is inconsistent");
      }
      // One member with a different target is enough to make the whole group take its readiness
      // from stored state and not from bindings.
      if (text_member_or_empty(*c, "runtimeTarget") != "adapter_executor") adapters_only = false;
      r.provided_capabilities.push_back(text_member_or_empty(*c, "capabilityId"));
      const bj::object* metadata = metadata_of(*c);
      const bj::value* connector = metadata->if_contains("connectorId");
      if (connector != nullptr && connector->is_string()) {
        connectors.emplace_back(connector->get_string());
      }
    }
    // Readiness is read from the connection store on every call, never stored.
    if (adapters_only) {
      // Each capability needs at least one ready binding, but not the same one. With two
      // capabilities and a binding for only one of them, the group reports "needs_connection".
      const bool ready = std::all_of(group.begin(), group.end(), [&](const bj::value* c) {
        const bj::array& bindings = list_member(record, "providerBindings");
        return std::any_of(bindings.begin(), bindings.end(), [&](const bj::value& b) {
          return adapter_binding_ready(record, *c, b);
        });
      });
      r.readiness_state = ready ? "ready" : "needs_connection";
    } else {
      // The first member after sorting, that is the one with the smallest capabilityId, speaks for
      // the group.
      r.readiness_state = text_member_or_empty(*group.front(), "activationState");
    }
    r.target_constraints = sorted_unique(std::move(connectors));
    r.plugin_id = text_member_or_empty(bj::value(record), "pluginId");
    r.plugin_version = text_member_or_empty(bj::value(record), "version");
    r.trust_level = text_member_or_empty(bj::value(record), "trustLevel");
    r.manifest_digest = manifest_digest;
    r.required_permissions = permissions;
    out.push_back(std::move(r));
  }
  return out;
}

// Makes one contribution for each runtime capability, with no grouping and no filter on the native
// flag. The digest and permissions are passed in and repeated on each record.
std::vector<NativeContributionRecord> compatibility_contribution_records(
    const bj::object& record, const std::string& manifest_digest,
    const std::vector<std::string>& required_permissions) {
  std::vector<NativeContributionRecord> out;
  const bj::value whole(record);
  for (const bj::value& c : list_member(record, "runtimeCapabilities")) {
    NativeContributionRecord r;
    r.plugin_id = text_member_or_empty(whole, "pluginId");
    // The prefix and plugin id keep these ids apart between plugins: capability "x" of plugin
    // "acme" becomes "compatibility.acme.x".
    r.contribution_id =
        "compatibility." + r.plugin_id + "." + text_member_or_empty(c, "capabilityId");
    r.plugin_version = text_member_or_empty(whole, "version");
    const std::string kind = text_member_or_empty(c, "capabilityKind");
    r.contribution_kind = kind == "skill"            ? "skill-reference"
                          : kind == "command"        ? "command-palette-action"
                          : kind == "mcp_server"     ? "mcp-sidecar-runtime-adapter"
                          : kind == "app_dependency" ? "computer-use-app-adapter"
                                                     : "capability";
    r.trust_level = text_member_or_empty(whole, "trustLevel");
    r.manifest_digest = manifest_digest;
    r.required_permissions = required_permissions;
    r.provided_capabilities = {text_member_or_empty(c, "capabilityId")};
    r.target_constraints = {text_member_or_empty(c, "runtimeTarget")};
    const std::string state = text_member_or_empty(c, "activationState");
    // Brings stored states to the words used for adapter contributions, "ready" and
    // "needs_connection". Other states, such as "catalog_only", pass through unchanged.
    r.readiness_state = state == "needs_connection_activation"      ? "needs_connection"
                        : state == "registered" || state == "ready" ? "ready"
                                                                    : state;
    out.push_back(std::move(r));
  }
  return out;
}

// The values are matched to the package's fields by position, so their order must follow the
// struct. Registration compares the records with this package, so they must carry the same plugin
// id, version and manifest digest.
ContributionPackage builtin_connectors_package(std::vector<NativeContributionRecord> records) {
  ContributionPackage package{"nuvra.builtin.connectors",
                              "Nuvra Built-in Connectors",
                              "0.1.0",
                              "nuvra",
                              "builtin:nuvra-connectors-manifest-v1",
                              "builtin:nuvra-connectors-package-v1",
                              "trusted-builtin",
                              "registered-enabled",
                              std::move(records)};
  package.publisher_display_name = "Nuvra";
  package.schema_version = 1;
  package.fixed_registry_number = 1024;
  return package;
}

namespace {

constexpr std::string_view kLocalEchoPlugin = "nuvra.reference.local-echo";
constexpr std::string_view kLocalDevApiPlugin = "nuvra.reference.local-dev-api";
// Fallback texts for a record without digests. The package and its local action contributions use
// the same manifest text, so the digest comparison at registration still agrees.
constexpr std::string_view kUnverifiedManifest = "local:unverified-manifest";
constexpr std::string_view kUnverifiedPackage = "local:unverified-package";

std::string text_or(const bj::object& o, std::string_view key, std::string_view fallback) {
  auto t = text_member(o, key);
  return t ? std::string(*t) : std::string(fallback);
}

// The first connector with that id.
const bj::object* connector_named(const bj::object& record, std::string_view id) {
  for (const bj::value& c : list_member(record, "localConnectorProjections")) {
    if (c.is_object() && text_member(c.get_object(), "id") == id) return &c.get_object();
  }
  return nullptr;
}

bool contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

// Builds the contribution without checking whether the action may run; the caller decides that
// first, because readiness is set to "ready" unconditionally.
NativeContributionRecord build_local_action_contribution(const bj::object& record,
                                                         const bj::object& connector,
                                                         const bj::object& capability,
                                                         const bj::object& action) {
  NativeContributionRecord r;
  const std::string capability_id = text_or(capability, "capabilityId", "");
  const std::string action_id = text_or(action, "id", "");
  // Capability "notes.add" with action "add-note" gives "capability.notes.add.add-note".
  r.contribution_id = "capability." + capability_id + "." + action_id;
  r.plugin_id = text_or(record, "pluginId", "");
  r.plugin_version = text_or(record, "version", "");
  r.contribution_kind = "capability";
  r.trust_level = text_or(record, "trustLevel", "");
  r.manifest_digest = text_or(record, "manifestDigest", kUnverifiedManifest);
  // Stored order, as declared.
  for (const bj::value& p : list_member(record, "permissions"))
    r.required_permissions.push_back(text_member_or_empty(p, "id"));
  r.provided_capabilities = {capability_id};
  // Holds the connector id and the action id. Group merging later searches for both in this list,
  // so neither may be dropped.
  r.target_constraints = {text_or(connector, "id", ""), action_id};
  r.ui_surfaces = {"app-connections"};
  r.readiness_state = "ready";
  return r;
}

// An action that fails the executable check is left out without an error. A declared group that
// needs it is then found incomplete and skipped during projection.
std::vector<NativeContributionRecord> collect_local_action_contributions(const bj::object& record) {
  std::vector<NativeContributionRecord> out;
  for_each_local_json_action(record, [&](const bj::object& connector, const bj::object& capability,
                                         const bj::object& action) {
    if (check_local_json_action_executable(record, connector, action)) {
      out.push_back(build_local_action_contribution(record, connector, capability, action));
    }
  });
  return out;
}

// Checks plugin id, connector, loopback address and capability in that order, and returns the
// message of the first one that fails.
Status validate_local_echo_reference_plugin(const bj::object& record) {
  if (text_member(record, "pluginId") != kLocalEchoPlugin) {
    return fail("plugin is not the local echo reference plugin");
  }
  const bj::object* connector = connector_named(record, "local-echo");
  if (connector == nullptr) return fail("local echo connector projection is missing");
  if (!is_loopback_url(text_or(*connector, "baseUrl", ""))) {
    return fail("local echo connector must use localhost baseUrl");
  }
  const bj::array& capabilities = list_member(*connector, "capabilities");
  if (std::none_of(capabilities.begin(), capabilities.end(), [](const bj::value& c) {
        return text_member_or_empty(c, "capabilityId") == "debug.echo";
      })) {
    return fail("local echo connector must provide debug.echo");
  }
  return ok();
}

// Validation comes first because the id, capability and target below are fixed texts, not read
// from the record. Just "debug.echo" is published, even if the connector declares further
// capabilities.
Result<NativeContributionRecord> build_local_echo_capability(const bj::object& record) {
  NUVRA_TRY(validate_local_echo_reference_plugin(record));
  NativeContributionRecord r;
  r.contribution_id = "capability.debug.echo.local-echo";
  r.plugin_id = text_or(record, "pluginId", "");
  r.plugin_version = text_or(record, "version", "");
  r.contribution_kind = "capability";
  r.trust_level = text_or(record, "trustLevel", "");
  r.manifest_digest = text_or(record, "manifestDigest", kUnverifiedManifest);
  for (const bj::value& p : list_member(record, "permissions"))
    r.required_permissions.push_back(text_member_or_empty(p, "id"));
  r.provided_capabilities = {"debug.echo"};
  r.target_constraints = {"local-echo"};
  r.ui_surfaces = {"app-connections"};
  r.readiness_state = "ready";
  return r;
}

Status validate_local_dev_api_reference_plugin(const bj::object& record) {
  if (text_member(record, "pluginId") != kLocalDevApiPlugin) {
    return fail("plugin is not the local-dev-api reference plugin");
  }
  const bj::object* connector = connector_named(record, "local-dev-api");
  if (connector == nullptr) return fail("local-dev-api connector projection is missing");
  if (!is_loopback_url(text_or(*connector, "baseUrl", ""))) {
    return fail("local-dev-api connector must use localhost baseUrl");
  }
  const bj::array& capabilities = list_member(*connector, "capabilities");
  // Looks for an action object on at least one capability and puts no condition on the
  // capability's id, unlike the echo check.
  if (std::none_of(capabilities.begin(), capabilities.end(), [](const bj::value& c) {
        const bj::value* action = c.is_object() ? c.get_object().if_contains("action") : nullptr;
        return action != nullptr && action->is_object();
      })) {
    return fail("local-dev-api connector must declare at least one P3a local JSON action");
  }
  return ok();
}

// Fills the package header from the record, then adds contributions in a fixed order: local
// actions, declared native ones, compatibility ones. An error in one of these steps fails the
// whole projection.
Result<ContributionPackage> project_plugin_native_contributions(const bj::object& record) {
  ContributionPackage p;
  p.plugin_id = text_or(record, "pluginId", "");
  p.display_name = text_or(record, "displayName", "");
  p.version = text_or(record, "version", "");
  p.publisher_id = text_or(record, "publisherId", "");
  p.publisher_display_name = text_or(record, "publisherDisplayName", "");
  p.trust_level = text_or(record, "trustLevel", "");
  p.reviewed = p.trust_level == "nuvra-reviewed";
  p.manifest_digest = text_or(record, "manifestDigest", kUnverifiedManifest);
  p.package_digest = text_or(record, "packageDigest", kUnverifiedPackage);
  p.lifecycle_state = text_or(record, "lifecycleState", "");
  if (const bj::value* v = record.if_contains("schemaVersion"); v != nullptr && v->is_number()) {
    p.schema_version = v->to_number<std::uint32_t>();
  }
  // A disabled or blocked plugin is still returned with its header but without contributions, and
  // faults in its declarations do not surface.
  if (p.lifecycle_state != "registered-enabled" || p.trust_level == "blocked") return p;

  const bj::value* projection = record.if_contains("compatibilityProjection");
  const bool foreign = projection != nullptr && !projection->is_null();
  // A record with a compatibility projection gets no merged action groups; its capabilities are
  // added by the compatibility step at the end.
  bool merge_native_actions = !foreign;
  if (p.plugin_id == kLocalEchoPlugin) {
    NUVRA_TRY_LET(NativeContributionRecord echo, build_local_echo_capability(record));
    p.contributions.push_back(std::move(echo));
  } else if (p.plugin_id == kLocalDevApiPlugin) {
    for (NativeContributionRecord& r : collect_local_action_contributions(record)) {
      p.contributions.push_back(std::move(r));
    }
    // This plugin lists its actions one by one, so merging is switched off to keep the same
    // actions from appearing again as groups.
    merge_native_actions = false;
  }
  if (merge_native_actions) {
    // The per-action contributions only feed the groups; they are not listed themselves.
    const std::vector<NativeContributionRecord> pool = collect_local_action_contributions(record);
    NUVRA_TRY_LET(std::vector<NativeLocalActionDeclaration> declarations,
                  native_local_action_declarations(record));
    for (const NativeLocalActionDeclaration& d : declarations) {
      std::vector<const NativeContributionRecord*> found;
      bool complete = true;
      // The first id that resolves to nothing, or to an action that may not run, skips the
      // whole group: its later ids are not looked at, so their errors do not surface.
      for (const std::string& capability_id : d.capability_ids) {
        // An error here ends the whole projection, while an empty result only drops the current
        // group.
        NUVRA_TRY_LET(auto resolved, resolve_native_local_action(record, capability_id));
        if (!resolved) {
          complete = false;
          break;
        }
        // The capability id alone is not enough: both parts of the resolved pair must appear among
        // the targets, so the entry found belongs to the resolved action.
        auto hit = std::find_if(pool.begin(), pool.end(), [&](const NativeContributionRecord& r) {
          return contains(r.provided_capabilities, capability_id) &&
                 contains(r.target_constraints, resolved->first) &&
                 contains(r.target_constraints, resolved->second);
        });
        if (hit == pool.end()) {
          complete = false;
          break;
        }
        found.push_back(&*hit);
      }
      // Also drops a group that declares no capabilities, which would have no first entry to copy.
      if (!complete || found.empty()) continue;
      // Plugin fields, permissions and readiness come from the first action; the id, capabilities
      // and targets are replaced. Targets ["c1", "a1"] and ["c1", "a2"] merge into ["a1", "a2",
      // "c1"].
      NativeContributionRecord merged = *found.front();
      merged.contribution_id = d.contribution_id;
      merged.provided_capabilities = d.capability_ids;
      std::vector<std::string> targets;
      for (const NativeContributionRecord* r : found) {
        targets.insert(targets.end(), r->target_constraints.begin(), r->target_constraints.end());
      }
      merged.target_constraints = sorted_unique(std::move(targets));
      p.contributions.push_back(std::move(merged));
    }
  }
  // Runs for the reference plugins too, so their declared native capabilities are added after the
  // contributions collected above.
  NUVRA_TRY_LET(std::vector<NativeContributionRecord> declared,
                build_native_contribution_records(record));
  for (NativeContributionRecord& r : declared) p.contributions.push_back(std::move(r));
  if (foreign) {
    auto digest = text_member(record, "manifestDigest");
    // The fallback digest used in the header is not accepted here: compatibility contributions
    // need a digest that the record really holds.
    if (!digest) return fail("foreign plugin contribution requires manifest digest");
    for (NativeContributionRecord& r :
         compatibility_contribution_records(record, std::string(*digest), permission_ids(record))) {
      p.contributions.push_back(std::move(r));
    }
  }
  return p;
}

// One record that cannot be projected fails the whole listing, so the caller gets no partial
// result.
Result<std::vector<ContributionPackage>> list_native_contribution_projections() {
  NUVRA_TRY_LET(StrictPluginLockfile lockfile, load_strict_plugin_lockfile());
  std::vector<ContributionPackage> out;
  out.reserve(lockfile.plugins.size());
  for (const auto& [id, record] : lockfile.plugins) {
    NUVRA_TRY_LET(ContributionPackage package, project_plugin_native_contributions(record));
    out.push_back(std::move(package));
  }
  return out;
}

// Checks packages and their contributions and returns the contributions ordered by id. The first
// package or contribution with problems ends the call, with the codes found for it joined in the
// error.
Result<std::vector<NativeContributionRecord>> register_contribution_packages(
    const std::vector<ContributionPackage>& packages) {
  std::map<std::string, NativeContributionRecord> registered;
  for (const ContributionPackage& p : packages) {
    // Skipped packages are not validated, so incomplete fields in a disabled plugin do not block
    // the others.
    if (p.lifecycle_state != "registered-enabled" || p.trust_level == "blocked") continue;
    std::vector<std::string> codes;
    issue_if(codes, blank(p.plugin_id), "missing_required_field");
    issue_if(codes, blank(p.display_name), "missing_required_field");
    issue_if(codes, blank(p.version), "missing_required_field");
    issue_if(codes, blank(p.publisher_id), "missing_required_field");
    issue_if(codes, blank(p.manifest_digest), "missing_required_field");
    issue_if(codes, blank(p.package_digest), "missing_required_field");
    if (!codes.empty()) {
      return fail("plugin_contribution_package_invalid:{}:{}", p.plugin_id, joined(codes));
    }
    // `codes` is known to be empty here and stays so between rounds, because a non-empty list
    // returns at once.
    for (const NativeContributionRecord& r : p.contributions) {
      issue_if(codes, blank(r.contribution_id), "missing_required_field");
      issue_if(codes, blank(r.plugin_id), "missing_required_field");
      issue_if(codes, blank(r.plugin_version), "missing_required_field");
      issue_if(codes, blank(r.manifest_digest), "missing_required_field");
      issue_if(codes, blank(r.readiness_state), "missing_required_field");
      // A contribution must name the same plugin, version and manifest as the package that carries
      // it, so a package cannot register entries under another plugin's identity.
      issue_if(codes, r.plugin_id != p.plugin_id, "plugin_id_mismatch");
      issue_if(codes, r.plugin_version != p.version, "plugin_version_mismatch");
      issue_if(codes, r.manifest_digest != p.manifest_digest, "manifest_digest_mismatch");
      issue_if(codes, r.trust_level == "blocked", "blocked_contribution");
      issue_if(codes, r.contribution_kind == "capability" && r.provided_capabilities.empty(),
               "capability_contribution_without_capability");
      if (!codes.empty()) {
        return fail("plugin_contribution_invalid:{}:{}", r.contribution_id, joined(codes));
      }
      // The first contribution with an id is kept. A repeat is only compared with it and never
      // replaces it.
      auto [at, fresh] = registered.emplace(r.contribution_id, r);
      if (fresh) continue;
      const NativeContributionRecord& first = at->second;
      // Identity is compared before content, so the same id from two plugins is reported as an
      // identity conflict even when the rest differs too.
      if (std::tie(first.plugin_id, first.plugin_version, first.manifest_digest) !=
          std::tie(r.plugin_id, r.plugin_version, r.manifest_digest)) {
        return fail("plugin_contribution_identity_conflict:{}", r.contribution_id);
      }
      // Same identity but different content is refused; an exact repeat is accepted and appears
      // once in the result.
      if (to_json_text(first) != to_json_text(r)) {
        return fail("plugin_contribution_payload_conflict:{}", r.contribution_id);
      }
    }
  }
  std::vector<NativeContributionRecord> out;
  for (auto& [id, r] : registered) out.push_back(std::move(r));
  return out;
}

}  // namespace nuvra::domain::plugins
