// The generated provider builder: one record, one manifest per copy, and the app connection
// and resource handles of an action-ready provider.
#include "domain/connectors/provider_pool/generated/generated_provider.h"

#include <string>
#include <vector>

#include <fmt/core.h>
#include <boost/json/array.hpp>

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

namespace bj = boost::json;
using catalog::ConnectorSurfaceRef;

constexpr std::string_view kSourceFiles[] = {"definition.json",       "auth.json",
                                             "actions.json",          "fixtures/selection.json",
                                             "fixtures/failure.json", "fixtures/readiness.json",
                                             "fixtures/response.json"};

// The parts joined straight into one JSON string: a catalog build makes thousands of these.
bj::string joined(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  bj::string out;
  out.reserve(size);
  for (std::string_view part : parts) out.append(part);
  return out;
}

bj::array texts(std::span<const std::string_view> list) {
  bj::array out;
  out.reserve(list.size());
  for (std::string_view t : list) out.emplace_back(t);
  return out;
}

bj::object field_object(const GeneratedField& f) {
  bj::object o(12);
  o["key"] = f.key;
  o["type"] = f.type;
  o["title"] = f.title;
  o["description"] = f.description;
  o["optional"] = f.optional;
  if (f.default_value) o["defaultValue"] = *f.default_value;
  if (f.example) o["example"] = *f.example;
  if (f.pattern) o["pattern"] = *f.pattern;
  if (f.format) o["format"] = *f.format;
  o["order"] = f.order;
  o["secret"] = f.secret;
  o["docSection"] = f.doc_section;
  return o;
}

bj::array field_list(std::span<const GeneratedField> fields) {
  bj::array out;
  out.reserve(fields.size());
  for (const GeneratedField& f : fields) out.push_back(field_object(f));
  return out;
}

bj::string icon_of(const GeneratedProvider& p, std::string_view given) {
  if (!given.empty()) return bj::string(given);
  return joined({p.website_url, "/favicon.ico"});
}

ConnectorSurfaceRef app_connections_surface() {
  return catalog::new_app_connections_group("app_connections", "App Connections", "appConnections");
}

std::vector<std::string> capability_ids(const GeneratedProvider& p) {
  std::vector<std::string> ids;
  for (const GeneratedAction& a : p.actions) ids.emplace_back(a.capability_id);
  return ids;
}

std::vector<std::string> instance_capability_ids(const GeneratedProvider& p) {
  if (p.instance_capability_ids.empty()) return capability_ids(p);
  return {p.instance_capability_ids.begin(), p.instance_capability_ids.end()};
}

std::string_view owner_of(const GeneratedProvider& p) {
  if (!p.existing_connection_owner.empty()) return p.existing_connection_owner;
  return p.connection_owner.empty() ? p.id : p.connection_owner;
}

}  // namespace

bj::object build_generated_provider_manifest(const GeneratedProvider& p) {
  // 21 members: reserved once, not grown and rehashed on the way.
  bj::object m(21);
  m["providerPool"] = "nuvra";
  m["manifestId"] = joined({"nuvra.provider.", p.id, ".v1"});
  m["manifestVersion"] = p.manifest_version;
  m["schemaVersion"] = 3u;
  m["sourceMode"] = "split";
  bj::array from;
  const std::size_t files = p.response_fixture.value_or(p.action_ready) ? 7 : 6;
  from.reserve(files);
  for (std::size_t i = 0; i < files; ++i) {
    from.emplace_back(
        joined({kGeneratedSourceRoot, "/src/domain/connectors/provider_pool/providers/", p.id, "/",
                kSourceFiles[i]}));
  }
  m["generatedFrom"] = std::move(from);
  m["aliases"] = texts(p.aliases);
  bj::array variants;
  for (const GeneratedVariant& v : p.variants) {
    variants.push_back(bj::object{{"id", v.id}, {"displayName", v.display_name}});
  }
  m["variants"] = std::move(variants);
  m["docsConnect"] = p.docs_connect;
  m["setupGuideUrl"] = p.setup_guide_url;
  m["officialBaseUrl"] = p.official_base_url ? bj::value(*p.official_base_url) : bj::value(nullptr);
  m["brandColor"] = p.brand_color;
  bj::object pack{
      {"tier", p.pack_tier}, {"distribution", "bundled"}, {"providerPack", p.provider_pack}};
  if (!p.connection_owner.empty()) pack["connectionOwnerId"] = p.connection_owner;
  if (!p.existing_connection_owner.empty()) {
    pack["connectionOwnerId"] = p.existing_connection_owner;
    pack["executionRoute"] = "existing_adapter";
  }
  m["packMetadata"] = std::move(pack);
  bj::object brand{{"websiteUrl", p.website_url},
                   {"iconUrl", icon_of(p, p.icon_url)},
                   {"faviconUrl", icon_of(p, p.favicon_url)}};
  if (p.has_local_asset) brand["localAsset"] = p.local_asset;
  m["brand"] = std::move(brand);
  m["i18n"] = bj::object{{"summaryKey", joined({"appConnections.providers.", p.id, ".summary"})},
                         {"authHelpKey", joined({"appConnections.providers.", p.id, ".authHelp"})}};
  bj::object auth{{"type", p.auth_type}, {"label", p.auth_label}, {"secret", p.auth_secret}};
  if (!p.oauth.empty()) {
    bj::object oauth;
    for (const GeneratedOAuthMember& member : p.oauth) {
      if (member.text) {
        oauth[member.key] = *member.text;
      } else if (member.flag) {
        oauth[member.key] = *member.flag;
      } else if (!member.members.empty()) {
        bj::object nested;
        for (const GeneratedOAuthText& t : member.members) nested[t.key] = t.text;
        oauth[member.key] = std::move(nested);
      } else {
        oauth[member.key] = texts(member.texts);
      }
    }
    auth["oauth"] = std::move(oauth);
  }
  m["auth"] = std::move(auth);
  m["authDelivery"] = bj::object{{"deliveryModes", bj::array{bj::value(p.delivery_mode)}},
                                 {"defaultMode", p.delivery_mode},
                                 {"managedOAuth", bj::object{{"availability", "unavailable"},
                                                             {"brokerAdapterId", nullptr},
                                                             {"supportedCustody", bj::array()}}}};
  m["connectionConfig"] = field_list(p.connection_config);
  m["credentialFields"] = field_list(p.credential_fields);
  bj::array ready;
  if (p.action_ready) {
    ready.reserve(p.actions.size());
    for (const GeneratedAction& a : p.actions) {
      ready.emplace_back(a.ready_id.empty() ? joined({p.id, ".", a.capability_id})
                                            : bj::string(a.ready_id));
    }
  }
  bj::array blockers;
  if (!p.action_ready) blockers.emplace_back(p.blocker_code);
  m["providerMaturity"] = bj::object{{"level", p.action_ready ? "action_ready" : "catalog_only"},
                                     {"readyActionIds", std::move(ready)},
                                     {"blockerCodes", std::move(blockers)},
                                     {"certificationPolicy", "versioned_90d"},
                                     {"manifestFingerprint", p.manifest_fingerprint},
                                     {"certification", nullptr}};
  m["connectionOwnerId"] = owner_of(p);
  return m;
}

void build_generated_provider(catalog::ConnectorCatalogContribution& catalog,
                              const GeneratedProvider& p) {
  // Only a provider with a connection of its own starts as one to configure.
  const bool own_connection = p.action_ready && p.existing_connection_owner.empty();
  const std::string_view status = own_connection ? "not-configured" : "available";
  std::vector<catalog::ConnectorActionDescriptor> actions;
  for (const GeneratedAction& a : p.actions) {
    actions.push_back(catalog::new_action_descriptor(
        fmt::format("connection.{}.{}", p.id, a.capability_id), a.capability_id, a.title,
        "provider_pool_readonly", a.input_kind, a.output_kind, p.action_ready));
  }
  std::vector<catalog::ConnectorResourceKind> kinds;
  for (const GeneratedResourceKind& k : p.resource_kinds) {
    kinds.push_back(catalog::new_resource_kind(k.kind, k.title, 1));
  }
  const auto count = static_cast<std::uint32_t>(actions.size());
  catalog.definitions.push_back(catalog::new_provider_catalog_record(
      p.id, p.display_name,
      fmt::format("Nuvra provider-pool read-only connector generated from nuvra.provider.{}.v1.",
                  p.id),
      p.category, "provider_pool", status, p.auth_type, std::move(actions), std::move(kinds),
      {app_connections_surface()}, {}, {0, 0, count, std::nullopt}, {"provider-pool", "read-only"},
      {std::string(kGeneratedConnectorNote)}));
  catalog.definitions.back().metadata_json = build_generated_provider_manifest(p);
  if (!own_connection) return;
  const std::string_view owner = owner_of(p);
  const std::string instance_id = fmt::format("app:{}", owner);
  if (owner == p.id) {
    catalog.instances.push_back(catalog::new_connector_app_entry(
        instance_id, p.id, "app_connection", "provider_pool", p.display_name, "not-configured",
        p.auth_type, "Read-only provider-pool connector.",
        p.instance_resource_count.value_or(static_cast<std::uint32_t>(p.resource_kinds.size())),
        instance_capability_ids(p), {app_connections_surface()}, {},
        build_generated_provider_manifest(p)));
  }
  for (const GeneratedResourceKind& k : p.resource_kinds) {
    catalog.resources.push_back(catalog::new_connector_resource_entry(
        fmt::format("provider-pool:{}:{}", p.id, k.kind), instance_id, owner, k.kind, k.title,
        "not-configured", capability_ids(p), fmt::format("provider-pool://{}/{}", p.id, k.kind),
        build_generated_provider_manifest(p)));
  }
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
