// The foreign-host executor: review re-checks, bounded input and output, one session call.
#include "domain/connectors/service/foreign_host.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/override.h"
#include "utils/record.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

enum class Fault {
  kSession,
  kGrant,
  kIdentity,
  kCatalog,
  kSchema,
  kInput,
  kOutput,
};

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

std::optional<std::string> text_member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  const bj::value* m = o != nullptr ? o->if_contains(key) : nullptr;
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

const bj::value* member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}

bool grants_agree(const records::ConnectionGrant& a, const records::ConnectionGrant& b) {
  return a.id == b.id && a.status == b.status && a.resource_id == b.resource_id &&
         a.capability_id == b.capability_id && a.scope_kind == b.scope_kind &&
         a.scope_id == b.scope_id;
}

bool identities_agree(const records::ResolvedConnectionRoute& a,
                      const records::ResolvedConnectionRoute& b) {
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
    const records::ResolvedConnectionRoute& route, const records::ConnectionInstance& entry) {
  auto refuse = [](Fault f) { return std::unexpected(fault(f)); };
  if (route.instance.source_kind != "foreign_host" || route.instance.status != "configured" ||
      entry.id != route.connector_id || entry.source_kind != "foreign_host") {
    return refuse(Fault::kIdentity);
  }
  auto catalog = connection_actions::parse_foreign_host_catalog_projection(entry.metadata_json);
  if (!catalog) return refuse(Fault::kCatalog);
  const auto adapter = text_member(route.instance.metadata_json, "adapterId");
  const auto digest = text_member(route.instance.metadata_json, "catalogDigest");
  if (!adapter || !digest || catalog->adapter_id != *adapter ||
      catalog->connection_instance_id != route.instance.id || catalog->catalog_digest != *digest ||
      catalog->credential_custody != connection_actions::kForeignHostCredentialCustody) {
    return refuse(Fault::kIdentity);
  }
  const records::ConnectionGrant& g = route.grant;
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
  if (*contracts != catalog->capabilities) return refuse(Fault::kSchema);
  for (ForeignHostCapabilityContract& c : *contracts) {
    if (c.capability_id != route.capability_id) continue;
    if (c.resource_id != route.resource->id || c.effect != "read" ||
        c.operation_mode != "synchronous" || c.approval_policy != "none") {
      return refuse(Fault::kSchema);
    }
    return std::move(c);
  }
  return refuse(Fault::kSchema);
}

bool bounded(const bj::value& v, int depth) {
  constexpr double kSafe = 9007199254740991.0;
  switch (v.kind()) {
    case bj::kind::string:
      return char_count(v.get_string()) <= 16'384;
    case bj::kind::int64:
      return std::abs(static_cast<double>(v.get_int64())) <= kSafe;
    case bj::kind::uint64:
      return static_cast<double>(v.get_uint64()) <= kSafe;
    case bj::kind::double_:
      return std::isfinite(v.get_double()) && std::abs(v.get_double()) <= kSafe;
    case bj::kind::array:
      if (depth >= 16 || v.get_array().size() > 1'024) return false;
      return std::all_of(v.get_array().begin(), v.get_array().end(),
                         [&](const bj::value& e) { return bounded(e, depth + 1); });
    case bj::kind::object:
      if (depth >= 16 || v.get_object().size() > 256) return false;
      for (const auto& m : v.get_object()) {
        if (char_count(m.key()) > 16'384 || !bounded(m.value(), depth + 1)) return false;
      }
      return true;
    default:
      return true;
  }
}

bool within_limits(const bj::value& v) {
  return json::write(v).size() <= kForeignHostJsonLimit && check_json_bounds(v);
}

std::string_view json_type(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
      return "integer";
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "null";
}

bool type_matches(const bj::value& v, std::string_view type) {
  const std::string_view actual = json_type(v);
  if (type == "number") return actual == "number" || actual == "integer";
  if (type == "integer") {
    return actual == "integer" ||
           (actual == "number" && std::floor(v.get_double()) == v.get_double());
  }
  return actual == type;
}

bool is_count(const bj::value& v) { return v.is_uint64() || (v.is_int64() && v.get_int64() >= 0); }
std::uint64_t count_of(const bj::value& v) {
  return v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64());
}

bj::value canonical(const bj::value& v) {
  if (v.is_array()) {
    bj::array out;
    for (const bj::value& e : v.get_array()) out.push_back(canonical(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::pair<std::string, const bj::value*>> members;
  for (const auto& m : v.get_object()) members.emplace_back(std::string(m.key()), &m.value());
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  bj::object out;
  for (const auto& [k, value] : members) out[k] = canonical(*value);
  return out;
}

}  // namespace

bool check_json_bounds(const bj::value& value) { return bounded(value, 0); }

bool check_reviewed_schema(const bj::value& schema) {
  static const std::set<std::string_view> kKnown = {"type",
                                                    "properties",
                                                    "required",
                                                    "additionalProperties",
                                                    "items",
                                                    "minItems",
                                                    "maxItems",
                                                    "uniqueItems",
                                                    "minProperties",
                                                    "maxProperties",
                                                    "minimum",
                                                    "maximum",
                                                    "exclusiveMinimum",
                                                    "exclusiveMaximum",
                                                    "enum",
                                                    "const",
                                                    "minLength",
                                                    "maxLength",
                                                    "title",
                                                    "description",
                                                    "$schema"};
  static const std::set<std::string_view> kTypes = {"null",   "boolean", "integer", "number",
                                                    "string", "array",   "object"};
  if (schema.is_bool()) return true;
  if (!schema.is_object()) return false;
  for (const auto& m : schema.get_object()) {
    const std::string_view k = m.key();
    const bj::value& v = m.value();
    if (!kKnown.contains(k)) return false;
    if (k == "type") {
      if (v.is_string()) {
        if (!kTypes.contains(std::string_view(v.get_string()))) return false;
      } else if (v.is_array()) {
        for (const bj::value& t : v.get_array()) {
          if (!t.is_string() || !kTypes.contains(std::string_view(t.get_string()))) return false;
        }
      } else {
        return false;
      }
    } else if (k == "properties") {
      if (!v.is_object()) return false;
      for (const auto& p : v.get_object()) {
        if (!check_reviewed_schema(p.value())) return false;
      }
    } else if (k == "required") {
      if (!v.is_array()) return false;
      for (const bj::value& r : v.get_array()) {
        if (!r.is_string()) return false;
      }
    } else if (k == "additionalProperties" || k == "items") {
      if (!check_reviewed_schema(v)) return false;
    } else if (k == "minItems" || k == "maxItems" || k == "minProperties" || k == "maxProperties" ||
               k == "minLength" || k == "maxLength") {
      if (!is_count(v)) return false;
    } else if (k == "uniqueItems") {
      if (!v.is_bool()) return false;
    } else if (k == "minimum" || k == "maximum" || k == "exclusiveMinimum" ||
               k == "exclusiveMaximum") {
      if (!v.is_number()) return false;
    } else if (k == "enum") {
      if (!v.is_array()) return false;
    } else if (k == "title" || k == "description" || k == "$schema") {
      if (!v.is_string()) return false;
    }
  }
  return true;
}

bool validate_json_schema_node(const bj::value& value, const bj::value& schema) {
  if (schema.is_bool()) return schema.get_bool();
  if (!schema.is_object()) return false;
  const bj::object& s = schema.get_object();
  if (const bj::value* type = s.if_contains("type")) {
    bool any = false;
    if (type->is_string()) {
      any = type_matches(value, type->get_string());
    } else if (type->is_array()) {
      for (const bj::value& t : type->get_array()) {
        if (t.is_string() && type_matches(value, t.get_string())) any = true;
      }
    }
    if (!any) return false;
  }
  if (const bj::value* c = s.if_contains("const"); c != nullptr && *c != value) return false;
  if (const bj::value* e = s.if_contains("enum")) {
    const bj::array& options = e->get_array();
    if (std::find(options.begin(), options.end(), value) == options.end()) return false;
  }
  if (value.is_number()) {
    const double n = value.to_number<double>();
    auto bound = [&](std::string_view key) -> std::optional<double> {
      const bj::value* b = s.if_contains(key);
      return b != nullptr ? std::optional<double>(b->to_number<double>()) : std::nullopt;
    };
    if (auto b = bound("minimum"); b && n < *b) return false;
    if (auto b = bound("maximum"); b && n > *b) return false;
    if (auto b = bound("exclusiveMinimum"); b && n <= *b) return false;
    if (auto b = bound("exclusiveMaximum"); b && n >= *b) return false;
  }
  if (value.is_string()) {
    const std::size_t length = char_count(value.get_string());
    if (const bj::value* b = s.if_contains("minLength"); b && length < count_of(*b)) return false;
    if (const bj::value* b = s.if_contains("maxLength"); b && length > count_of(*b)) return false;
  }
  if (value.is_array()) {
    const bj::array& a = value.get_array();
    if (const bj::value* b = s.if_contains("minItems"); b && a.size() < count_of(*b)) return false;
    if (const bj::value* b = s.if_contains("maxItems"); b && a.size() > count_of(*b)) return false;
    if (const bj::value* u = s.if_contains("uniqueItems"); u && u->is_bool() && u->get_bool()) {
      for (std::size_t i = 0; i < a.size(); ++i) {
        for (std::size_t j = i + 1; j < a.size(); ++j) {
          if (a[i] == a[j]) return false;
        }
      }
    }
    if (const bj::value* items = s.if_contains("items")) {
      for (const bj::value& e : a) {
        if (!validate_json_schema_node(e, *items)) return false;
      }
    }
  }
  if (value.is_object()) {
    const bj::object& o = value.get_object();
    if (const bj::value* b = s.if_contains("minProperties"); b && o.size() < count_of(*b)) {
      return false;
    }
    if (const bj::value* b = s.if_contains("maxProperties"); b && o.size() > count_of(*b)) {
      return false;
    }
    if (const bj::value* required = s.if_contains("required")) {
      for (const bj::value& r : required->get_array()) {
        if (!o.contains(r.get_string())) return false;
      }
    }
    const bj::value* props = s.if_contains("properties");
    const bj::value* extra = s.if_contains("additionalProperties");
    for (const auto& m : o) {
      const bj::value* sub = props != nullptr ? props->get_object().if_contains(m.key()) : nullptr;
      if (sub != nullptr) {
        if (!validate_json_schema_node(m.value(), *sub)) return false;
      } else if (extra != nullptr && !validate_json_schema_node(m.value(), *extra)) {
        return false;
      }
    }
  }
  return true;
}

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
  bj::object identity{
      {"schemaVersion", 1},
      {"connectorId", route.connector_id},
      {"connectionInstanceId", route.instance.id},
      {"resourceId", route.resource ? bj::value(route.resource->id) : bj::value(nullptr)},
      {"grantId", route.grant.id},
      {"capabilityId", route.capability_id},
      {"adapterId", text_member(route.instance.metadata_json, "adapterId").value_or("")},
      {"catalogDigest", catalog_digest},
      {"serverId", tool.server_id},
      {"toolId", tool.tool_id},
      {"toolSchemaDigest", tool.tool_schema_digest},
      {"safeOutput", output}};
  return "nuvra-connection-execution:sha256:" +
         sha256_hex_of_bytes(json::write(canonical(identity)));
}

const ForeignHostSessions& foreign_host_sessions() {
  static ForeignHostSessions none;
  return platform::current_or(none);
}

ExecutorOutcome run_foreign_host_action(const ConnectionActionEnv& env,
                                        const ExecuteConnectionCapabilityInput& request,
                                        const records::ResolvedConnectionRoute& passed,
                                        const bj::value& input) {
  auto refuse = [](Fault f) { return std::unexpected(fault(f)); };
  if (env.foreign_host_sessions == nullptr) return refuse(Fault::kSession);
  if (!env.resolve_route) return refuse(Fault::kGrant);
  auto resolved = env.resolve_route(request);
  if (!resolved) return refuse(Fault::kGrant);
  const records::ResolvedConnectionRoute& route = *resolved;
  if (!grants_agree(passed.grant, route.grant)) return refuse(Fault::kGrant);
  if (!identities_agree(passed, route)) return refuse(Fault::kIdentity);

  if (!env.find_connection_instance) return refuse(Fault::kCatalog);
  auto entry = env.find_connection_instance(route.connector_id);
  if (!entry) {
    return std::unexpected(ExecutorFailure{entry.error().text(), DispatchClass::kNotDispatched});
  }
  if (!*entry) return refuse(Fault::kCatalog);
  auto tool = check_foreign_host_execution(route, **entry);
  if (!tool) return std::unexpected(tool.error());

  if (!within_limits(input)) return refuse(Fault::kInput);
  if (!check_reviewed_schema(tool->input_schema) || !check_reviewed_schema(tool->output_schema)) {
    return refuse(Fault::kSchema);
  }
  if (!validate_json_schema_node(input, tool->input_schema)) return refuse(Fault::kInput);

  const auto adapter = text_member(route.instance.metadata_json, "adapterId");
  if (!adapter) return refuse(Fault::kIdentity);
  const ForeignHostSession* session = nullptr;
  for (const ForeignHostSession* s : env.foreign_host_sessions->sessions()) {
    if (s == nullptr || s->adapter_id() != *adapter) continue;
    if (session != nullptr) return refuse(Fault::kIdentity);
    session = s;
  }
  if (session == nullptr) return refuse(Fault::kSession);

  auto answer = session->execute(route, *tool, input);
  if (!answer) return std::unexpected(answer.error());
  const bj::value& output = answer->output;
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
  result.route = route;
  result.status = "success";
  result.message = "Reviewed foreign-host capability completed.";
  result.output_json = output;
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
