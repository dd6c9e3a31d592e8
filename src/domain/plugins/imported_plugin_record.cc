// Imported plugin records from compatibility projections.
#include "domain/plugins/imported_plugin_record.h"

#include <boost/json.hpp>

#include "domain/plugins/compatibility_projection.h"
#include "domain/plugins/plugin_install.h"
#include "utils/hash.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// Shared JSON null that member hands out by reference, so an absent key yields a reference that
// stays valid instead of one to a temporary.
const bj::value kNull;

// A non-object item and an absent key both answer as JSON null, so lookups can be chained: with no
// "package" in a projection, text on the result is simply empty. The reference points into item or
// at kNull, so item must outlive it.
const bj::value& member(const bj::value& item, std::string_view key) {
  if (!item.is_object()) return kNull;
  const bj::value* v = item.get_object().if_contains(key);
  return v != nullptr ? *v : kNull;
}

// Absent, null and non-string members all become an empty string. Callers that must tell these
// from a real empty string test member(...).is_string() themselves.
std::string text(const bj::value& item, std::string_view key) {
  const bj::value& v = member(item, key);
  return v.is_string() ? std::string(v.get_string()) : std::string();
}

// A text member, or null.
bj::value text_or_null(const bj::value& item, std::string_view key) {
  const bj::value& v = member(item, key);
  return v.is_string() ? v : bj::value(nullptr);
}

// Each requested key is present in the result, with null where the item lacks it, so metadata has
// the same keys whatever the input held.
bj::object copied(const bj::value& item, std::initializer_list<std::string_view> keys) {
  bj::object out;
  for (std::string_view key : keys) out[key] = member(item, key);
  return out;
}

// A missing or mistyped section acts as an empty list, so its loop runs zero times. The empty
// array is static because a reference to it is returned.
const bj::array& list(const bj::value& projection, std::string_view key) {
  static const bj::array kEmpty;
  const bj::value& v = member(projection, key);
  return v.is_array() ? v.get_array() : kEmpty;
}

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// Lower-cases ASCII letters, keeps digits and turns a run of separators into one '-'. Any other
// character, including each byte of a non-ASCII letter, vanishes without leaving a separator. "My
// Tool/v1.2!" gives "my-tool-v1-2" when slashes separate and "my-toolv1-2" when they do not. Text
// with no letter or digit gives an empty string.
std::string slug(std::string_view text, bool slash_separates) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) {
      out.push_back(c);
    } else if (u >= 'A' && u <= 'Z') {
      out.push_back(static_cast<char>(u - 'A' + 'a'));
    } else if (c == ' ' || c == '-' || c == '.' || c == '@' || c == '_' ||
               (slash_separates && c == '/')) {
      // Looks at the output rather than the previous input character, so separators around a
      // dropped character still merge: "a-+-b" gives "a-b".
      if (out.empty() || out.back() != '-') out.push_back('-');
    }
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

std::string or_unknown(std::string text) { return text.empty() ? "unknown" : text; }

}  // namespace

std::string capability_slug(std::string_view text) { return or_unknown(slug(text, false)); }
std::string plugin_slug(std::string_view text) { return or_unknown(slug(text, true)); }
// May return an empty string, unlike the two slugs above, because plugin_skill_slug decides by
// emptiness which parts to join.
std::string slugify_skill_part(std::string_view text) { return slug(text, true); }

// The prefix is used as given; only the two parts are slugged. With prefix "p", "My Plugin" and
// "Do It" give "p-my-plugin-do-it", an empty part is skipped with its dash, and two empty parts
// give "p-skill" so the result is never the bare prefix.
std::string plugin_skill_slug(std::string_view prefix, std::string_view plugin_part,
                              std::string_view skill_part) {
  const std::string plugin = slugify_skill_part(plugin_part);
  const std::string skill = slugify_skill_part(skill_part);
  std::string out(prefix);
  if (!plugin.empty()) out += "-" + plugin;
  if (!skill.empty()) out += "-" + skill;
  if (plugin.empty() && skill.empty()) out += "-skill";
  return out;
}

bj::object new_runtime_capability_record(std::string_view dialect, RuntimeCapabilityFields f) {
  bj::object r;
  r["schemaVersion"] = 1;
  // Slugs contain no dots, so the dialect and source segments cannot add extra ones. The slug
  // loses characters ("a/b" becomes "ab"), which is why sourceId below keeps the unaltered text.
  r["capabilityId"] =
      capability_slug(dialect) + "." + std::string(f.kind) + "." + capability_slug(f.source_id);
  r["capabilityKind"] = f.kind;
  r["sourceId"] = f.source_id;
  r["displayName"] = f.display_name;
  r["description"] = std::move(f.description);
  r["sourcePath"] = std::move(f.source_path);
  r["projectedTarget"] = f.projected_target;
  r["runtimeTarget"] = f.runtime_target;
  r["activationState"] = f.activation_state;
  r["grantRequired"] = f.grant_required;
  r["riskLevel"] = f.risk_level;
  r["metadataJson"] = std::move(f.metadata);
  return r;
}

// The digest is taken over the projection as read into its typed form, not over the raw JSON text.
// A projection that cannot be read gives an error instead of a digest.
Result<std::string> compatibility_projection_digest(const bj::value& projection) {
  NUVRA_TRY_LET(PluginCompatibilityProjection read,
                read_plugin_compatibility_projection(projection));
  return plugin_compatibility_projection_digest(read);
}

Result<bj::object> project_imported_plugin_record(const PluginImportOrigin& origin,
                                                  std::string_view plugin_key,
                                                  std::string_view source,
                                                  const bj::value& projection,
                                                  std::string_view now) {
  // Splits at the first '@': "tools@hub" is name "tools" in marketplace "hub", "a@b@c" is "a" in
  // "b@c", and a key without '@' belongs to "local".
  const auto at = plugin_key.find('@');
  const std::string_view name = plugin_key.substr(0, at);
  const std::string_view marketplace =
      at == std::string_view::npos ? std::string_view("local") : plugin_key.substr(at + 1);
  const std::string dialect_slug = capability_slug(origin.dialect);
  const std::string market_slug = capability_slug(marketplace);
  // Runs before anything is built, so an unreadable projection ends here with an error. The
  // lookups below are lenient and would turn bad members into empty text or null.
  NUVRA_TRY_LET(std::string digest, compatibility_projection_digest(projection));

  const bj::value& package = member(projection, "package");
  std::string display = text(package, "displayName");
  // "name" is consulted only when displayName is not a string. A displayName that is present but
  // blank skips it and falls to the name from the plugin key. Trimming serves the blank test
  // alone; the stored text keeps its spaces.
  if (!member(package, "displayName").is_string()) display = text(package, "name");
  if (trimmed(display).empty()) display = std::string(name);
  const bj::value& version = member(package, "version");

  const std::string_view d = origin.dialect;
  bj::array capabilities;
  for (const bj::value& item : list(projection, "documentation")) {
    const std::string id = text(item, "id");
    // The braces fill RuntimeCapabilityFields by position, here and in the loops below, so the
    // order of the values matters.
    capabilities.push_back(new_runtime_capability_record(
        d, {"documentation", id, member(item, "title").is_string() ? text(item, "title") : id,
            text_or_null(item, "summary"), text_or_null(item, "relativePath"),
            text(item, "projectedTarget"), "nuvra_runtime_documentation", "ready", false, "low",
            copied(item, {"state"})}));
  }
  // Assets are identified by their relative path and shown by their kind.
  for (const bj::value& item : list(projection, "assets")) {
    capabilities.push_back(new_runtime_capability_record(
        d, {"asset", text(item, "relativePath"), text(item, "assetKind"), nullptr,
            text_or_null(item, "relativePath"), text(item, "projectedTarget"),
            "nuvra_runtime_asset", "ready", false, "low", copied(item, {"mediaType", "state"})}));
  }
  for (const bj::value& item : list(projection, "skills")) {
    capabilities.push_back(new_runtime_capability_record(
        d, {"skill", text(item, "id"), text(item, "name"), text_or_null(item, "description"),
            text_or_null(item, "relativePath"), text(item, "projectedTarget"),
            "nuvra_skill_instruction", "ready", false, "low", copied(item, {"digest", "state"})}));
  }
  for (const bj::value& item : list(projection, "commands")) {
    capabilities.push_back(new_runtime_capability_record(
        d, {"command", text(item, "id"), text(item, "id"), text_or_null(item, "description"),
            text_or_null(item, "relativePath"), text(item, "projectedTarget"),
            "nuvra_runtime_command", "needs_runtime_activation", false, "medium",
            copied(item, {"sourceFormat", "hasPrompt", "hasTemplateIncludes", "state"})}));
  }
  for (const bj::value& item : list(projection, "agents")) {
    capabilities.push_back(new_runtime_capability_record(
        d, {"agent", text(item, "id"), text(item, "name"), text_or_null(item, "description"),
            text_or_null(item, "relativePath"), text(item, "projectedTarget"),
            "nuvra_runtime_agent_profile", "ready", false, "medium",
            copied(item, {"sourceFormat", "hasTemplateIncludes", "state"})}));
  }
  for (const bj::value& item : list(projection, "mcpServers")) {
    bj::object metadata{{"connectorId", "mcp"}};
    // The copied keys do not include connectorId, so the fixed "mcp" set above survives the merge.
    for (const auto& kv : copied(item, {"transportKind", "hasCommand", "hasUrl", "command", "args",
                                        "cwd", "url", "envKeys", "state"})) {
      metadata[kv.key()] = kv.value();
    }
    capabilities.push_back(new_runtime_capability_record(
        d, {"mcp_server", text(item, "serverId"), text(item, "serverId"), nullptr,
            text_or_null(item, "relativePath"), text(item, "projectedTarget"),
            "nuvra_runtime_mcp_server", "needs_runtime_activation", false, "high",
            std::move(metadata)}));
  }
  for (const bj::value& item : list(projection, "appDependencies")) {
    const bj::value& required = member(item, "required");
    capabilities.push_back(new_runtime_capability_record(
        d, {"app_dependency", text(item, "appKey"), text(item, "appKey"),
            text_or_null(item, "connectorId"), text_or_null(item, "relativePath"),
            text(item, "projectedTarget"), "nuvra_app_connection", "needs_connection_activation",
            required.is_bool() && required.get_bool(), "medium",
            copied(item, {"connectorId", "required", "state"})}));
  }
  // Hooks are numbered by position across all events, which keeps repeated events apart: two
  // "Stop" hooks become "Stop:0" and "Stop:1", with slugs "stop0" and "stop1". Reordering the
  // hooks therefore changes their ids.
  std::size_t hook_index = 0;
  for (const bj::value& item : list(projection, "hooks")) {
    const std::string event = text(item, "event");
    capabilities.push_back(new_runtime_capability_record(
        d, {"lifecycle_hook", event + ":" + std::to_string(hook_index++), event,
            text_or_null(item, "matcher"), nullptr, "nuvra_lifecycle_hook_candidate",
            "nuvra_runtime_lifecycle_hook", "needs_runtime_activation", false, "high",
            copied(item, {"matcher", "scriptSummary", "risk", "state"})}));
  }

  bj::object r;
  r["schemaVersion"] = 1;
  // For dialect "foo" and key "My Tool@Hub" this is "nuvra.foo.hub.my-tool". A name that slugs to
  // nothing becomes "unknown", so no segment is empty.
  r["pluginId"] = "nuvra." + dialect_slug + "." + market_slug + "." + capability_slug(name);
  r["displayName"] = display;
  // A version string is kept unchecked, even when empty. Otherwise the fallback is a pre-release
  // such as "0.0.0-foo", which SemVer orders below 0.0.0.
  r["version"] = version.is_string() ? version : bj::value("0.0.0-" + dialect_slug);
  r["publisherId"] = dialect_slug + "." + market_slug;
  r["publisherDisplayName"] = origin.dialect_label + " " + std::string(marketplace);
  r["source"] = source;
  // Both digests carry the same projection hash and differ only in prefix; the package digest here
  // does not cover the package's files.
  r["manifestDigest"] = origin.projection_kind + ":" + digest;
  r["packageDigest"] = origin.bundle_kind + ":" + digest;
  r["signatureStatus"] = origin.source_kind;
  r["lifecycleState"] = "needs-review";
  r["trustLevel"] = "community-unreviewed";
  r["installedAt"] = now;
  r["updatedAt"] = now;
  for (const char* key :
       {"permissions", "capabilityOverlays", "routes", "localConnectorProjections"})
    r[key] = bj::array();
  r["runtimeCapabilities"] = std::move(capabilities);
  r["runtimeActivationRecords"] = bj::array();
  // The projection is stored whole, so compatibility_projection_digest can be run on it again and
  // compared with the digests above.
  r["compatibilityProjection"] = projection;
  for (const char* key : {"resourceGrants", "providerBindings", "domainPacks"})
    r[key] = bj::array();
  r["lifecycleGate"] = initial_plugin_lifecycle_gate();
  r["review"] = bj::object{{"status", "pending"}, {"notes", origin.provenance_note}};
  return r;
}

}  // namespace nuvra::domain::plugins
