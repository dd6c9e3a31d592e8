// Foreign host catalog projection: build, validation, digests, read-back.
#include "domain/connection_actions/foreign_host_catalog.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>

#include <boost/json.hpp>

#include "domain/connection_actions/sensitive_text.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connection_actions {

namespace bj = boost::json;

namespace {

// Turns a host's reported apps and tools, together with a list of approved tools, into a catalog
// with one resource and one read-only capability per approved tool, sealed by a digest. Building
// goes through matching, tool checks, sorting, digest and a final validation; reading back
// validates first and then recomputes the digest, and so does preparing the config entry. The
// digest ignores the order of both lists, so it can be checked before or after sorting. Each
// refusal carries one of five codes with a fixed message and ends the work at once.
ForeignHostFailure failure(std::string_view code) {
  if (code == "foreign_host_identity_mismatch")
    return {std::string(code), "The foreign host identity changed."};
  if (code == "foreign_host_protocol_incompatible") {
    return {std::string(code), "The foreign host protocol is incompatible."};
  }
  if (code == "foreign_host_catalog_unavailable") {
    return {std::string(code), "The foreign host catalog is unavailable."};
  }
  if (code == "foreign_host_tool_schema_changed") {
    return {std::string(code), "The foreign host tool schema changed."};
  }
  // Catches any code not matched above, so a new code without its own branch would carry the
  // ambiguity message.
  return {std::string(code), "The foreign host App association is ambiguous."};
}

// The unexpected value converts to any ForeignHostResult, so functions with different result types
// share it.
std::unexpected<ForeignHostFailure> refuse(std::string_view code) {
  return std::unexpected(failure(code));
}

// These texts are repeated in failure(); the two must stay equal, or the message falls through to
// the last one.
constexpr std::string_view kIdentityMismatch = "foreign_host_identity_mismatch";
constexpr std::string_view kProtocol = "foreign_host_protocol_incompatible";
constexpr std::string_view kUnavailable = "foreign_host_catalog_unavailable";
constexpr std::string_view kSchemaChanged = "foreign_host_tool_schema_changed";
constexpr std::string_view kAmbiguous = "foreign_host_app_association_ambiguous";

bool digest_text(std::string_view text) { return is_sha256_digest_text(text); }

// Accepts 1 to 240 ASCII letters, digits, '-', '.' and '_'. A colon is excluded, so an app id
// cannot contain the separator used in "external-app:" ids.
bool foreign_identifier(std::string_view text) {
  if (text.empty() || text.size() > 240) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return !contains_sensitive_catalog_text(text);
}

bool safe_title(std::string_view title) {
  // The limit counts bytes, not characters: a title of two-byte letters may hold 512 of them.
  return !title.empty() && title.size() <= 1024 && !contains_sensitive_catalog_text(title);
}

bool safe_schema(const bj::value& schema) {
  // A schema that is null or an array is refused before its content is looked at.
  return schema.is_object() && !schema_contains_sensitive_content(schema);
}

// Uses the same field order as the digest. Validation requires unique resource and capability ids,
// so in a valid catalog the first field alone decides and the result is always the same.
void sort_catalog(ForeignHostCatalogProjectionV1& c) {
  std::sort(c.resources.begin(), c.resources.end(), [](const auto& a, const auto& b) {
    return std::tie(a.resource_id, a.app_id, a.kind) < std::tie(b.resource_id, b.app_id, b.kind);
  });
  std::sort(c.capabilities.begin(), c.capabilities.end(), [](const auto& a, const auto& b) {
    return std::tie(a.capability_id, a.server_id, a.tool_id) <
           std::tie(b.capability_id, b.server_id, b.tool_id);
  });
}

ForeignHostResult<void> check_tool(const ForeignHostMcpTool& tool) {
  if (!foreign_identifier(tool.server_id) || !foreign_identifier(tool.name))
    return refuse(kProtocol);
  if (!safe_title(tool.display_text) || !safe_schema(tool.input_schema) ||
      !safe_schema(tool.output_schema)) {
    return refuse(kSchemaChanged);
  }
  // A tool without annotations passes; anything else must be an object of known boolean hints.
  if (tool.annotations.is_null()) return {};
  if (!tool.annotations.is_object()) return refuse(kProtocol);
  // Checks every hint before any is read, which is why as_bool() below needs no type test. An
  // unknown key is refused rather than ignored.
  for (const auto& hint : tool.annotations.as_object()) {
    const std::string_view key = hint.key();
    if ((key != "readOnlyHint" && key != "openWorldHint" && key != "idempotentHint" &&
         key != "destructiveHint") ||
        !hint.value().is_bool()) {
      return refuse(kProtocol);
    }
  }
  const auto& o = tool.annotations.as_object();
  // Only an explicit false refuses; a tool that leaves the hint out passes. In the same way, only
  // an explicit true for destructiveHint refuses, and the other two hints are checked for type
  // alone.
  if (const auto* ro = o.if_contains("readOnlyHint"); ro && !ro->as_bool()) {
    return refuse(kUnavailable);
  }
  if (const auto* d = o.if_contains("destructiveHint"); d && d->as_bool()) {
    return refuse(kUnavailable);
  }
  return {};
}

}  // namespace

ForeignHostIdentityV1 expected_foreign_host_identity() {
  using namespace std::string_literals;
  // The s suffix applies to the joined literal and keeps its embedded zero bytes; without it the
  // string would end after "initialize". A method name starting with an octal digit would be
  // absorbed into the preceding \0 escape.
  const std::string manifest =
      "initialize\0initialized\0thread/start\0app/installed\0app/read\0"
      "mcpServerStatus/list"s;
  // The last two digests are taken over fixed texts in this function, so editing either text
  // changes the expected identity.
  return ForeignHostIdentityV1{std::string(kReviewedCodexVersion), "sha256:" + std::string(64, '0'),
                               "sha256:" + sha256_hex_of_bytes("codex-app-server-jsonrpc-v1"),
                               "sha256:" + sha256_hex_of_bytes(manifest)};
}

std::string foreign_json_digest(const bj::value& value) {
  // The digest covers the text the JSON writer produces, so a change in how that writer formats
  // values changes the digests stored in catalogs.
  return "sha256:" + sha256_hex_of_bytes(json::write(value));
}

// The compact text of the catalog's JSON form without "catalogDigest", keys in byte order and
// the two lists sorted, written straight from the record: no copy of the catalog or its
// schemas is made.
std::string foreign_host_catalog_digest(const ForeignHostCatalogProjectionV1& catalog) {
  // Sorts pointers, so the caller's catalog keeps its order. They stay valid because nothing here
  // changes the lists.
  std::vector<const ForeignHostResourceV1*> resources;
  resources.reserve(catalog.resources.size());
  for (const auto& r : catalog.resources) resources.push_back(&r);
  std::sort(resources.begin(), resources.end(), [](const auto* a, const auto* b) {
    return std::tie(a->resource_id, a->app_id, a->kind) <
           std::tie(b->resource_id, b->app_id, b->kind);
  });
  // Sorted by the first eight bytes of the capability id as a big-endian number (the same
  // order as the bytes), the whole fields deciding between equal prefixes.
  struct KeyedCapability {
    std::uint64_t prefix;
    const ForeignHostCapabilityContractV1* c;
  };
  std::vector<KeyedCapability> keyed;
  keyed.reserve(catalog.capabilities.size());
  for (const auto& c : catalog.capabilities) {
    // Most comparisons can then be settled on one integer instead of two strings. A short id is
    // filled with zero bytes: "ab" gives 0x6162000000000000.
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      // The cast to unsigned char matters: a negative char would be sign-extended and overwrite
      // the bytes already shifted in.
      const auto byte = i < c.capability_id.size() ? static_cast<unsigned char>(c.capability_id[i])
                                                   : static_cast<unsigned char>(0);
      prefix = (prefix << 8) | byte;
    }
    keyed.push_back({prefix, &c});
  }
  std::sort(keyed.begin(), keyed.end(), [](const KeyedCapability& x, const KeyedCapability& y) {
    // "calendar_list" and "calendar_read" share the prefix "calendar", so they are decided by the
    // full comparison below. That comparison also orders bytes as unsigned, which keeps both steps
    // consistent.
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    const auto* a = x.c;
    const auto* b = y.c;
    if (const int c = a->capability_id.compare(b->capability_id); c != 0) return c < 0;
    if (const int c = a->server_id.compare(b->server_id); c != 0) return c < 0;
    return a->tool_id < b->tool_id;
  });
  std::vector<const ForeignHostCapabilityContractV1*> capabilities;
  capabilities.reserve(keyed.size());
  for (const KeyedCapability& k : keyed) capabilities.push_back(k.c);

  std::string out;
  // An estimate that saves reallocations; a larger catalog simply makes the string grow.
  out.reserve(4096 + 1024 * capabilities.size());
  // Keys are fixed ASCII names: their quoted form is written as it stands, only the values go
  // through the escaping writer, the fields between two schemas under one reservation.
  out += R"({"adapterId":)";
  json::append_string(out, catalog.adapter_id);
  // The key order is written by hand. A new field has to go in at its place in byte order, and it
  // changes the digest of every catalog. "catalogDigest" would come right after this list; it is
  // left out because a digest cannot cover itself.
  out += R"(,"capabilities":[)";
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    const ForeignHostCapabilityContractV1& c = *capabilities[i];
    // The comma between objects is part of the first key's raw text, so the first object starts
    // without one.
    json::append_raw_and_strings(out, {{i > 0 ? std::string_view(R"(,{"approvalPolicy":)")
                                              : std::string_view(R"({"approvalPolicy":)"),
                                        c.approval_policy},
                                       {R"(,"capabilityId":)", c.capability_id},
                                       {R"(,"effect":)", c.effect}});
    // Schemas are JSON values and go through the JSON writer, which splits the string fields
    // around them into separate calls.
    out += R"(,"inputSchema":)";
    json::write_to(out, c.input_schema);
    json::append_raw_and_strings(out, {{R"(,"operationMode":)", c.operation_mode}});
    out += R"(,"outputSchema":)";
    json::write_to(out, c.output_schema);
    json::append_raw_and_strings(out, {{R"(,"resourceId":)", c.resource_id},
                                       {R"(,"serverId":)", c.server_id},
                                       {R"(,"title":)", c.title},
                                       {R"(,"toolId":)", c.tool_id},
                                       {R"(,"toolSchemaDigest":)", c.tool_schema_digest}});
    out += '}';
  }
  const ForeignHostIdentityV1& id = catalog.host_identity;
  // The brackets travel with the key that follows them: "]" closes the capabilities before
  // connectionInstanceId, and "}" closes the host identity before packageDigest.
  json::append_raw_and_strings(out,
                               {{R"(],"connectionInstanceId":)", catalog.connection_instance_id},
                                {R"(,"credentialCustody":)", catalog.credential_custody},
                                {R"(,"hostIdentity":{"cliVersion":)", id.cli_version},
                                {R"(,"executableDigest":)", id.executable_digest},
                                {R"(,"methodManifestDigest":)", id.method_manifest_digest},
                                {R"(,"protocolSchemaDigest":)", id.protocol_schema_digest},
                                {R"(},"packageDigest":)", catalog.package_digest}});
  out += R"(,"resources":[)";
  for (std::size_t i = 0; i < resources.size(); ++i) {
    json::append_raw_and_strings(
        out, {{i > 0 ? std::string_view(R"(,{"appId":)") : std::string_view(R"({"appId":)"),
               resources[i]->app_id},
              {R"(,"kind":)", resources[i]->kind},
              {R"(,"resourceId":)", resources[i]->resource_id}});
    out += '}';
  }
  out += R"(],"schemaVersion":)";
  out += std::to_string(static_cast<unsigned>(catalog.schema_version));
  out += '}';
  return "sha256:" + sha256_hex_of_bytes(out);
}

ForeignHostResult<void> validate_foreign_host_catalog_projection(
    const ForeignHostCatalogProjectionV1& c) {
  // Digests are checked for their form only. Whether catalog_digest matches the content is left to
  // the callers that recompute it.
  if (c.schema_version != 1 || c.adapter_id != kForeignHostAdapterId ||
      c.connection_instance_id != kForeignHostInstanceId ||
      c.credential_custody != kForeignHostCredentialCustody ||
      c.host_identity.cli_version != kReviewedCodexVersion ||
      !digest_text(c.host_identity.executable_digest) ||
      !digest_text(c.host_identity.protocol_schema_digest) ||
      !digest_text(c.host_identity.method_manifest_digest) || !digest_text(c.package_digest) ||
      !digest_text(c.catalog_digest)) {
    return refuse(kIdentityMismatch);
  }
  // A catalog must offer at least one resource and one capability; an empty list is refused.
  if (c.resources.empty() || c.capabilities.empty()) return refuse(kProtocol);
  std::set<std::string> resource_ids;
  for (const auto& r : c.resources) {
    // The id must be derivable from the app: "notes" needs "external-app:notes". The insertion
    // stands last, so it runs only for a resource that passed the other tests, and its result
    // exposes a duplicate.
    if (!foreign_identifier(r.app_id) || r.kind != "external_app" ||
        r.resource_id != "external-app:" + r.app_id || !resource_ids.insert(r.resource_id).second) {
      return refuse(kProtocol);
    }
  }
  std::set<std::string> capability_ids;
  // Must follow the resource loop, because each capability has to name an id collected there.
  for (const auto& cap : c.capabilities) {
    if (!foreign_identifier(cap.capability_id) || !foreign_identifier(cap.server_id) ||
        !foreign_identifier(cap.tool_id)) {
      return refuse(kProtocol);
    }
    // Bad identifiers were refused above as a protocol problem; everything from here on counts as
    // a changed schema. As capability and tool id must be equal, one tool name can appear once in
    // a catalog, even across servers.
    if (cap.capability_id != cap.tool_id || !resource_ids.contains(cap.resource_id) ||
        cap.effect != "read" || cap.operation_mode != "synchronous" ||
        cap.approval_policy != "none" || !safe_title(cap.title) || !safe_schema(cap.input_schema) ||
        !safe_schema(cap.output_schema) || !digest_text(cap.tool_schema_digest) ||
        !capability_ids.insert(cap.capability_id).second) {
      return refuse(kSchemaChanged);
    }
  }
  return {};
}

ForeignHostResult<ForeignHostCatalogProjectionV1> build_foreign_host_catalog_projection(
    const ForeignHostCatalogBuildInput& in) {
  const ForeignHostIdentityV1& id = in.identity;
  // Two versions have to agree with the reviewed one: that of the identity passed in and the one
  // the host itself reported.
  if (id.cli_version != kReviewedCodexVersion || in.host_cli_version != id.cli_version ||
      !digest_text(id.executable_digest) || !digest_text(id.protocol_schema_digest) ||
      !digest_text(id.method_manifest_digest) || !digest_text(in.package_digest)) {
    return refuse(kIdentityMismatch);
  }
  if (!foreign_identifier(in.app_id)) return refuse(kProtocol);
  if (in.approved_tools.empty()) return refuse(kUnavailable);
  std::set<std::string> seen;
  for (const auto& t : in.approved_tools) {
    if (!foreign_identifier(t.server_id) || !foreign_identifier(t.tool_id))
      return refuse(kProtocol);
    // Uniqueness goes by tool name alone, so approving the same name on two servers is ambiguous.
    if (!seen.insert(t.tool_id).second) return refuse(kAmbiguous);
    // Rejects the two known unsuitable values. Another mode or policy gets through here and is
    // refused by the validation at the end, which accepts just "synchronous" and "none".
    if (t.effect != "read" || t.operation_mode == "pollable" || t.approval_policy == "required") {
      return refuse(kUnavailable);
    }
  }
  const ForeignHostInstalledApp* app = nullptr;
  // Counts the matches rather than stopping at the first, so that a repeated app id is noticed.
  std::size_t apps = 0;
  for (const auto& a : in.installed_apps) {
    if (a.id == in.app_id) {
      app = &a;
      ++apps;
    }
  }
  // The count is tested first: with exactly one match the pointer is set, and with none the ||
  // stops before dereferencing it.
  if (apps != 1 || !app->enabled || !app->callable) return refuse(kUnavailable);
  const ForeignHostAppTools* tools = nullptr;
  std::size_t lists = 0;
  for (const auto& t : in.app_tools) {
    if (t.app_id == app->id) {
      tools = &t;
      ++lists;
    }
  }
  // No tool list for the app and several lists are both treated as an ambiguous association.
  if (lists != 1) return refuse(kAmbiguous);
  const std::string resource_id = "external-app:" + app->id;

  ForeignHostCatalogProjectionV1 c;
  for (const auto& entry : in.approved_tools) {
    // The app's own list must name the tool exactly once; this ties the tool to the app before its
    // definition is looked up.
    if (std::count(tools->tool_names.begin(), tools->tool_names.end(), entry.tool_id) != 1) {
      return refuse(kAmbiguous);
    }
    const ForeignHostMcpTool* tool = nullptr;
    std::size_t found = 0;
    // Searches all servers by name and compares the server afterwards. A second server offering
    // the same name therefore makes the tool ambiguous, even when the approved server has it once.
    for (const auto& t : in.mcp_tools) {
      if (t.name == entry.tool_id) {
        tool = &t;
        ++found;
      }
    }
    if (found == 0) return refuse(kSchemaChanged);
    if (found > 1) return refuse(kAmbiguous);
    if (tool->server_id != entry.server_id) return refuse(kSchemaChanged);
    // With exactly one match left, the pointer is set. The failure from the check is passed on
    // with its own code.
    if (auto checked = check_tool(*tool); !checked) return std::unexpected(checked.error());
    // Annotations enter the tool digest through a digest of their own, so adding, removing or
    // flipping a hint changes it. Missing annotations are hashed as JSON null.
    const std::string annotations_digest = foreign_json_digest(tool->annotations);
    // Covers the tool's contract and the approved terms. The display text is not part of it, so a
    // new title changes the catalog digest but not this one.
    const std::string schema_digest =
        foreign_json_digest(bj::object{{"serverId", tool->server_id},
                                       {"toolId", tool->name},
                                       {"inputSchema", tool->input_schema},
                                       {"outputSchema", tool->output_schema},
                                       {"annotationsDigest", annotations_digest},
                                       {"effect", entry.effect},
                                       {"operationMode", entry.operation_mode},
                                       {"approvalPolicy", entry.approval_policy}});
    // The tool id fills both the capability id and the tool id, which validation requires to be
    // equal.
    c.capabilities.push_back(ForeignHostCapabilityContractV1{
        entry.tool_id, resource_id, entry.server_id, entry.tool_id, tool->display_text,
        tool->input_schema, tool->output_schema, entry.effect, entry.operation_mode,
        entry.approval_policy, schema_digest});
  }
  c.resources.push_back({resource_id, app->id, "external_app"});
  sort_catalog(c);
  c.schema_version = 1;
  c.adapter_id = kForeignHostAdapterId;
  c.connection_instance_id = kForeignHostInstanceId;
  c.credential_custody = kForeignHostCredentialCustody;
  c.host_identity = id;
  c.package_digest = in.package_digest;
  // Has to come after every other field is filled in, since a later change would no longer match
  // the digest.
  c.catalog_digest = foreign_host_catalog_digest(c);
  // Applies the rules that stored catalogs must meet to the new one, so a catalog returned here
  // also passes them when it is read back.
  if (auto valid = validate_foreign_host_catalog_projection(c); !valid) {
    return std::unexpected(valid.error());
  }
  return c;
}

ForeignHostResult<ForeignHostCatalogProjectionV1> parse_foreign_host_catalog_projection(
    const bj::value& config) {
  // if_object gives null for a config that is no object, and this then ends like a missing entry.
  const auto* o = config.if_object();
  const auto* stored = o != nullptr ? o->if_contains("foreignHostCatalog") : nullptr;
  if (stored == nullptr) return refuse(kProtocol);
  auto catalog = from_json_value<ForeignHostCatalogProjectionV1>(*stored);
  if (!catalog) return refuse(kProtocol);
  // Runs before the digest comparison, so a malformed digest is an identity mismatch, while a
  // well-formed one that differs from the content is a changed schema.
  if (auto valid = validate_foreign_host_catalog_projection(*catalog); !valid) {
    return std::unexpected(valid.error());
  }
  if (foreign_host_catalog_digest(*catalog) != catalog->catalog_digest)
    return refuse(kSchemaChanged);
  // Stored lists may be in any order; callers receive them sorted.
  sort_catalog(*catalog);
  // The move is written out because the result has another type than the local holder; without it
  // the catalog and its schemas would be copied.
  return std::move(*catalog);
}

ForeignHostResult<bj::value> foreign_host_catalog_config_entry(
    const ForeignHostCatalogProjectionV1& catalog) {
  if (auto valid = validate_foreign_host_catalog_projection(catalog); !valid)
    return std::unexpected(valid.error());
  if (foreign_host_catalog_digest(catalog) != catalog.catalog_digest) return refuse(kSchemaChanged);
  // Sorting needs a copy, as the argument is const. The digest stays valid because it does not
  // depend on list order.
  ForeignHostCatalogProjectionV1 sorted = catalog;
  sort_catalog(sorted);
  // Uses the key that parse_foreign_host_catalog_projection looks up, so the two must change
  // together.
  return bj::value(bj::object{{"foreignHostCatalog", to_json_value(sorted)}});
}

bj::value foreign_host_catalog_to_json(const ForeignHostCatalogProjectionV1& catalog) {
  // Converts the record as it stands: no validation, no digest check, and the lists keep their
  // order.
  return to_json_value(catalog);
}

}  // namespace nuvra::domain::connection_actions
