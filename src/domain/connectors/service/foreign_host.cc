// The foreign-host executor: review re-checks, bounded input and output, one session call.
#include "domain/connectors/service/foreign_host.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/service/foreign_host_gate.h"
#include "domain/connectors/service/reviewed_schema.h"
#include "platform/override.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// The order is significant: fault() uses each value as an index into its table, so a new fault
// needs its row at the same position.
enum class Fault {
  kSession,
  kGrant,
  kIdentity,
  kCatalog,
  kSchema,
  kInput,
  kOutput,
};

// Builds the "[code] message" text and the dispatch class together. kOutput is raised after the
// session has run, so it reports the call as dispatched; the other faults report that nothing was
// sent. For example, kGrant has the value 1 and yields "[connection_grant_changed] The
// foreign-host connection grant has changed."
ExecutorFailure fault(Fault f) {
  struct Row {
    std::string_view code, message;
  };
  static constexpr Row kRows[] = {
      {"foreign_host_session_unavailable", "The reviewed foreign-host session is unavailable."},
      {"connection_grant_changed", "The foreign-host connection grant has changed."},
      {"foreign_host_identity_mismatch",
       "The foreign-host execution identity no longer matches review."},
      {"foreign_host_catalog_unavailable", "The reviewed foreign-host catalog is unavailable."},
      {"foreign_host_tool_schema_changed", "The reviewed foreign-host tool schema has changed."},
      {"foreign_host_input_schema_invalid",
       "The foreign-host input did not match the reviewed schema."},
      {"provider_output_schema_invalid",
       "The foreign-host provider output did not match the reviewed schema."},
  };
  const Row& row = kRows[static_cast<std::size_t>(f)];
  return {"[" + std::string(row.code) + "] " + std::string(row.message),
          f == Fault::kOutput ? DispatchClass::kDispatched : DispatchClass::kNotDispatched};
}

// A value that is not an object, a missing key and a member that is not a string all give nullopt,
// so callers refuse them alike.
std::optional<std::string> text_member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  const bj::value* m = o != nullptr ? o->if_contains(key) : nullptr;
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

// Returns a pointer into v, valid only while v lives unchanged. A member holding JSON null still
// gives a non-null pointer, unlike a missing key.
const bj::value* member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}

// Compares the grant the caller was routed with against the one just resolved, so a grant revoked
// or re-scoped in between is noticed. The grant's instance_id is not compared here;
// check_foreign_host_execution ties it to the instance.
bool grants_agree(const records::ConnectionGrant& a, const records::ConnectionGrant& b) {
  return a.id == b.id && a.status == b.status && a.resource_id == b.resource_id &&
         a.capability_id == b.capability_id && a.scope_kind == b.scope_kind &&
         a.scope_id == b.scope_id;
}

bool identities_agree(const records::ResolvedConnectionRoute& a,
                      const records::ResolvedConnectionRoute& b) {
  // The metadata is compared whole, so any change to it counts as a new identity, not just a
  // change to adapterId or catalogDigest. Comparing has_value() here is what allows the return
  // below to dereference b.resource after testing only a.resource.
  if (a.connector_id != b.connector_id || a.capability_id != b.capability_id ||
      a.instance.id != b.instance.id || a.instance.status != b.instance.status ||
      a.instance.source_kind != b.instance.source_kind ||
      a.instance.metadata_json != b.instance.metadata_json ||
      a.resource.has_value() != b.resource.has_value()) {
    return false;
  }
  return !a.resource || (a.resource->id == b.resource->id &&
                         a.resource->metadata_json == b.resource->metadata_json);
}

// The reviewed contract of the route's capability, after the catalog and the route agree.
std::expected<ForeignHostCapabilityContract, ExecutorFailure> check_foreign_host_execution(
    const records::ResolvedConnectionRoute& route, const catalog::ConnectorDefinition& entry) {
  auto refuse = [](Fault f) { return std::unexpected(fault(f)); };
  if (route.instance.source_kind != "foreign_host" || route.instance.status != "configured" ||
      entry.id != route.connector_id || entry.source_kind != "foreign_host") {
    return refuse(Fault::kIdentity);
  }
  auto catalog = connection_actions::parse_foreign_host_catalog_projection(entry.metadata_json);
  if (!catalog) return refuse(Fault::kCatalog);
  // The adapter and digest recorded on the instance must equal those in the catalog entry, so
  // neither side can move on without the other.
  const auto adapter = text_member(route.instance.metadata_json, "adapterId");
  const auto digest = text_member(route.instance.metadata_json, "catalogDigest");
  if (!adapter || !digest || catalog->adapter_id != *adapter ||
      catalog->connection_instance_id != route.instance.id || catalog->catalog_digest != *digest ||
      catalog->credential_custody != connection_actions::kForeignHostCredentialCustody) {
    return refuse(Fault::kIdentity);
  }
  const records::ConnectionGrant& g = route.grant;
  // The test for a resource comes first because the later terms dereference it, and so does the
  // contract loop below. With the check above, the instance, the resource and the catalog must all
  // carry one digest; a resource without a digest compares unequal and is refused. The capability
  // must be named by the grant and also listed on the resource.
  const bool resource_fits =
      route.resource && route.resource->instance_id == route.instance.id &&
      route.resource->connector_id == route.connector_id &&
      route.resource->status == "configured" &&
      text_member(route.resource->metadata_json, "catalogDigest") == catalog->catalog_digest &&
      g.status == "active" && g.instance_id == route.instance.id &&
      g.resource_id == route.resource->id && g.capability_id == route.capability_id &&
      std::find(route.resource->capability_ids.begin(), route.resource->capability_ids.end(),
                route.capability_id) != route.resource->capability_ids.end();
  if (!resource_fits) return refuse(Fault::kGrant);
  const bj::value* stored = member(entry.metadata_json, "foreignHostCapabilityContracts");
  if (stored == nullptr) return refuse(Fault::kCatalog);
  auto contracts = from_json_value<std::vector<ForeignHostCapabilityContract>>(*stored);
  if (!contracts) return refuse(Fault::kCatalog);
  // The stored contracts must equal the parsed projection as a whole, in number and order, so a
  // difference in some other capability also refuses this one.
  if (*contracts != catalog->capabilities) return refuse(Fault::kSchema);
  for (ForeignHostCapabilityContract& c : *contracts) {
    // The first contract with this capability id decides: if it fails the checks below, the call
    // is refused and no later entry is tried.
    if (c.capability_id != route.capability_id) continue;
    // Only synchronous reads that need no approval are run by this executor.
    if (c.resource_id != route.resource->id || c.effect != "read" ||
        c.operation_mode != "synchronous" || c.approval_policy != "none") {
      return refuse(Fault::kSchema);
    }
    // c is a reference into the local vector, so without the move the contract would be copied.
    return std::move(c);
  }
  return refuse(Fault::kSchema);
}

// The gate's refusal in this executor's words: a missing or changed grant is a changed grant.
ExecutorFailure gate_fault(const ForeignHostGateError& e) {
  // Kinds without a case of their own end as an identity mismatch, so an unfamiliar kind still
  // refuses the call.
  switch (e.kind) {
    case 0:
      return fault(Fault::kSession);
    case 2:
    case 3:
      return fault(Fault::kGrant);
    default:
      return fault(Fault::kIdentity);
  }
}

// The host's identity as reviewed and the call as approved, checked by the gate before the
// session sends anything.
std::expected<void, ExecutorFailure> admit_host_call(const ForeignHostGate* gate,
                                                     const catalog::ConnectorDefinition& entry,
                                                     const records::ResolvedConnectionRoute& passed,
                                                     const records::ResolvedConnectionRoute& route,
                                                     const ForeignHostCapabilityContract& tool,
                                                     std::string_view catalog_digest) {
  // A missing gate refuses the call instead of skipping the checks.
  if (gate == nullptr) return std::unexpected(fault(Fault::kSession));
  auto catalog = connection_actions::parse_foreign_host_catalog_projection(entry.metadata_json);
  if (!catalog) return std::unexpected(fault(Fault::kCatalog));
  // The host is verified against the method manifest digest in the catalog before the single call
  // is put to the gate.
  if (auto ok = gate->verify_foreign_host_identity(
          route.connector_id, route.instance.id, catalog->host_identity.method_manifest_digest);
      !ok) {
    return std::unexpected(gate_fault(ok.error()));
  }
  // The digest is taken from the grant the caller passed in, while the ids come from the freshly
  // resolved route. The gate thus judges the grant the call was started with, and grants_agree has
  // already matched the two ids.
  auto admitted = gate->authorize_foreign_host_tool_call(
      route.connector_id, route.instance.id, route.resource ? route.resource->id : "",
      route.grant.id, records::connection_grant_digest(passed.grant), catalog_digest,
      tool.tool_id, route.route_id);
  if (!admitted) return std::unexpected(gate_fault(admitted.error()));
  // The gate must answer with this very route id; success for any other route is not accepted.
  if (*admitted != route.route_id) return std::unexpected(fault(Fault::kIdentity));
  return {};
}

// Used for input and output alike. The size is that of the serialized text in bytes, and a value
// exactly at the limit passes.
bool within_limits(const bj::value& v) {
  return json::write(v).size() <= kForeignHostJsonLimit &&
         check_foreign_host_value_bounds(v).has_value();
}

}  // namespace

// Looks for the envelope keys at every level of arrays and objects. For {"items":[{"_meta":1}]} it
// goes through "items" and the array element and returns true. Only keys count, so
// {"text":"content"} returns false.
bool has_tool_envelope_member(const bj::value& value) {
  if (value.is_array()) {
    return std::any_of(value.get_array().begin(), value.get_array().end(),
                       [](const bj::value& e) { return has_tool_envelope_member(e); });
  }
  if (!value.is_object()) return false;
  for (const auto& m : value.get_object()) {
    if (m.key() == "_meta" || m.key() == "structuredContent" || m.key() == "content") return true;
    if (has_tool_envelope_member(m.value())) return true;
  }
  return false;
}

Result<std::string> foreign_host_execution_key(const records::ResolvedConnectionRoute& route,
                                               const ForeignHostCapabilityContract& tool,
                                               std::string_view catalog_digest,
                                               const bj::value& output) {
  const bj::value* adapter = member(route.instance.metadata_json, "adapterId");
  // Every field here feeds the hash, so the same route, tool and output give the same key, and a
  // change to any of them gives another. A missing resource or adapter is written as null, not
  // left out. Adding or renaming a field changes the key of every execution.
  const bj::object document{
      {"schemaVersion", 1},
      {"connectorId", route.connector_id},
      {"connectionInstanceId", route.instance.id},
      {"resourceId", route.resource ? bj::value(route.resource->id) : bj::value(nullptr)},
      {"grantId", route.grant.id},
      {"capabilityId", route.capability_id},
      {"adapterId", adapter != nullptr ? *adapter : bj::value(nullptr)},
      {"catalogDigest", catalog_digest},
      {"serverId", tool.server_id},
      {"toolId", tool.tool_id},
      {"toolSchemaDigest", tool.tool_schema_digest},
      {"safeOutput", output}};
  // The writer puts keys in byte order at every level and floats with their point.
  return "nuvra-connection-execution:sha256:" + sha256_hex_of_bytes(json::write(document));
}

// Fault and fault() are local to this file; this gives other code the same failure without
// repeating its text.
ExecutorFailure foreign_host_session_unavailable_failure() { return fault(Fault::kSession); }

bool foreign_host_session_has_adapter(std::string_view wanted_adapter_id,
                                      const ForeignHostSession& session) {
  return session.adapter_id() == wanted_adapter_id;
}

// The fallback is static because the function returns a reference, which must stay valid after the
// call.
const ForeignHostSessions& foreign_host_sessions() {
  static ForeignHostSessions none;
  return platform::current_or(none);
}

// Checks run from the route to the catalog, the input, the session and the gate, and the host is
// called only after all have passed. The first failing check decides the failure, so reordering
// them changes what callers see.
ExecutorOutcome run_foreign_host_action(const ConnectionActionEnv& env,
                                        const ExecuteConnectionCapabilityInput& request,
                                        const records::ResolvedConnectionRoute& passed,
                                        const bj::value& input) {
  auto refuse = [](Fault f) { return std::unexpected(fault(f)); };
  if (env.foreign_host_sessions == nullptr) return refuse(Fault::kSession);
  if (!env.resolve_route) return refuse(Fault::kGrant);
  // The route is resolved again because the one passed in may be out of date. From here on the
  // fresh route is used, and the passed one serves only for comparison and for the grant digest.
  auto resolved = env.resolve_route(request);
  if (!resolved) return refuse(Fault::kGrant);
  const records::ResolvedConnectionRoute& route = *resolved;
  if (!grants_agree(passed.grant, route.grant)) return refuse(Fault::kGrant);
  if (!identities_agree(passed, route)) return refuse(Fault::kIdentity);

  if (!env.find_connector_catalog_entry) return refuse(Fault::kCatalog);
  auto entry = env.find_connector_catalog_entry(route.connector_id);
  // A failed lookup keeps its own error text, while a lookup that works but finds no entry becomes
  // a catalog fault below.
  if (!entry) {
    return std::unexpected(ExecutorFailure{entry.error().text(), DispatchClass::kNotDispatched});
  }
  if (!*entry) return refuse(Fault::kCatalog);
  auto tool = check_foreign_host_execution(route, **entry);
  if (!tool) return std::unexpected(tool.error());

  // Limits come before schema validation, so an oversized input is refused without being matched
  // against the schema.
  if (!within_limits(input)) return refuse(Fault::kInput);
  // Both schemas are reviewed before the call. An unusable output schema would otherwise come to
  // light only after the host had already done the work.
  if (!review_json_schema_node(tool->input_schema) || !review_json_schema_node(tool->output_schema))
    return refuse(Fault::kSchema);
  if (!validate_json_schema_node(input, tool->input_schema)) return refuse(Fault::kInput);

  const auto adapter = text_member(route.instance.metadata_json, "adapterId");
  if (!adapter) return refuse(Fault::kIdentity);
  // Exactly one session may serve the adapter. Null entries are skipped, a second match is refused
  // as ambiguous instead of taking the first, and no match means the session is unavailable.
  const ForeignHostSession* session = nullptr;
  for (const ForeignHostSession* s : env.foreign_host_sessions->sessions()) {
    if (s == nullptr || !foreign_host_session_has_adapter(*adapter, *s)) continue;
    if (session != nullptr) return refuse(Fault::kIdentity);
    session = s;
  }
  if (session == nullptr) return refuse(Fault::kSession);
  const auto reviewed_digest = text_member(route.instance.metadata_json, "catalogDigest");
  if (!reviewed_digest) return refuse(Fault::kIdentity);
  // This is the last step before execute(), so the gate sees a call whose route, contract, input
  // and session are already settled.
  if (auto admitted = admit_host_call(env.foreign_host_gate, **entry, passed, route, *tool,
                                      *reviewed_digest);
      !admitted) {
    return std::unexpected(admitted.error());
  }

  auto answer = session->execute(route, *tool, input);
  // The session's own failure is passed on as it stands, because the session knows how far the
  // call got.
  if (!answer) return std::unexpected(answer.error());
  const bj::value& output = answer->output;
  // Size is checked first, so the recursive envelope search and the schema validation run only on
  // output within the limits. Output that fails any of these is withheld entirely, and the failure
  // reports the call as dispatched.
  if (!within_limits(output) || answer->status != "success" || has_tool_envelope_member(output) ||
      !validate_json_schema_node(output, tool->output_schema)) {
    return refuse(Fault::kOutput);
  }
  const auto catalog_digest = text_member(route.instance.metadata_json, "catalogDigest");
  if (!catalog_digest) return refuse(Fault::kIdentity);
  auto key = foreign_host_execution_key(route, *tool, *catalog_digest, output);
  if (!key) return refuse(Fault::kOutput);

  ConnectorActionResult result;
  result.capability_id = route.capability_id;
  // The result carries the freshly resolved route, the one that was checked and executed.
  result.route = route;
  result.status = "success";
  result.message = "Reviewed foreign-host capability completed.";
  result.output_json = output;
  // outputRef is the execution key, which binds this output to its route and tool. The provenance
  // entries name the catalog digest, the tool schema digest and the grant id, so the result can be
  // traced without including the raw provider payload.
  result.detail_json = bj::object{
      {"adapterBoundary", "foreign_host_adapter"},
      {"outputRef", *key},
      {"provenanceRefs", bj::array{"foreign-host-catalog:" + *catalog_digest,
                                   "foreign-host-tool-schema:" + tool->tool_schema_digest,
                                   "connection-grant:" + route.grant.id}},
      {"credentialCustody", "host_owned_session"},
      {"rawProviderPayloadIncluded", false}};
  return result;
}

}  // namespace nuvra::domain::connectors::service
