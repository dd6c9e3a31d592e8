// The generated provider builder: one record, one manifest per copy, and the app connection
// and resource handles of an action-ready provider.
#include "domain/connectors/provider_pool/generated/generated_provider.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <boost/json/array.hpp>

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

namespace bj = boost::json;
using catalog::ConnectorSurfaceRef;

// Turns one constant provider row into catalog entries. The row yields one definition, and a ready
// provider with a connection of its own also yields resource handles and, if it owns that
// connection, an app connection. build_generated_provider appends these to the catalog and calls
// build_generated_provider_manifest anew for each, so no two entries share a manifest. The helpers
// build the parts of that JSON and settle which provider owns a connection. Objects are filled in
// ascending key order, so where a new member is inserted matters.
constexpr std::string_view kSourceFiles[] = {"definition.json",       "auth.json",
                                             "actions.json",          "fixtures/selection.json",
                                             "fixtures/failure.json", "fixtures/readiness.json",
                                             "fixtures/response.json"};

// The parts joined straight into one JSON string: a catalog build makes thousands of these.
bj::string joined(std::initializer_list<std::string_view> parts) {
  // The first pass adds up the lengths so that the appends in the second fit in a single
  // reservation.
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

// Members are inserted in ascending byte order of their keys: a JSON object keeps insertion
// order, and every manifest object serialises sorted whichever writer turns it into text.
bj::object field_object(const GeneratedField& f) {
  // Thirteen is the number of members when all the optional ones are present.
  bj::object o(13);
  // An optional part that is not set leaves its key out altogether instead of writing null. The
  // same goes for the other members guarded by an if.
  if (f.default_value) o["defaultValue"] = *f.default_value;
  o["description"] = f.description;
  o["docSection"] = f.doc_section;
  if (!f.allowed_values.empty()) o["enum"] = texts(f.allowed_values);
  if (f.example) o["example"] = *f.example;
  if (f.format) o["format"] = *f.format;
  o["key"] = f.key;
  o["optional"] = f.optional;
  o["order"] = f.order;
  if (f.pattern) o["pattern"] = *f.pattern;
  o["secret"] = f.secret;
  o["title"] = f.title;
  o["type"] = f.type;
  return o;
}

bj::array field_list(std::span<const GeneratedField> fields) {
  bj::array out;
  out.reserve(fields.size());
  for (const GeneratedField& f : fields) out.push_back(field_object(f));
  return out;
}

bj::string icon_of(const GeneratedProvider& p, std::string_view given) {
  // An address given in the row wins; otherwise the icon is "/favicon.ico" joined to the website
  // address, which therefore should not end in a slash.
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
  // A row can list its own ids for the app connection; an empty list means the ids of all its
  // actions. Handles do not use this choice and take capability_ids directly.
  if (p.instance_capability_ids.empty()) return capability_ids(p);
  return {p.instance_capability_ids.begin(), p.instance_capability_ids.end()};
}

// The provider whose connection the provider's handles belong to.
std::string_view owner_of(const GeneratedProvider& p) {
  // An empty owner means the provider stands on its own and owns its connection.
  return p.connection_owner.empty() ? p.id : p.connection_owner;
}

// The owner a manifest names: the existing adapter's connection a provider runs on, else the
// family's connection, else the provider itself.
std::string_view manifest_owner_of(const GeneratedProvider& p) {
  return p.existing_connection_owner.empty() ? owner_of(p) : p.existing_connection_owner;
}

// The "auth"."oauth" object: the rows list their members in the order a reader expects them,
// the object holds them sorted.
bj::object oauth_object(std::span<const GeneratedOAuthMember> members) {
  // The rows are constant, so pointers to the members are sorted instead of the members. They only
  // need to last as long as this call.
  std::vector<const GeneratedOAuthMember*> sorted;
  sorted.reserve(members.size());
  for (const GeneratedOAuthMember& member : members) sorted.push_back(&member);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->key < b->key; });
  bj::object oauth(sorted.size());
  for (const GeneratedOAuthMember* member : sorted) {
    // The first form that is set decides the value: text, then flag, then nested members. A member
    // with none of these becomes an array of its texts, which is empty when it has none.
    if (member->text) {
      oauth[member->key] = *member->text;
    } else if (member->flag) {
      oauth[member->key] = *member->flag;
    } else if (!member->members.empty()) {
      // The nested names are sorted on a copy for the same reason as the outer ones: the object
      // keeps the order in which they are inserted.
      std::vector<GeneratedOAuthText> params(member->members.begin(), member->members.end());
      std::sort(params.begin(), params.end(),
                [](const auto& a, const auto& b) { return a.key < b.key; });
      bj::object nested(params.size());
      for (const GeneratedOAuthText& nv : params) nested[nv.key] = nv.text;
      oauth[member->key] = std::move(nested);
    } else {
      oauth[member->key] = texts(member->texts);
    }
  }
  return oauth;
}

}  // namespace

bj::object build_generated_provider_manifest(const GeneratedProvider& p) {
  // 21 members, inserted in ascending key order and reserved once.
  bj::object m(21);
  // From here to the end the statements follow key order, "aliases" first and "variants" last.
  // Moving one, or adding one out of place, changes the written text.
  m["aliases"] = texts(p.aliases);
  bj::object auth(6);
  // Some providers repeat the delivery mode inside "auth". Both keys sort before "label", so they
  // have to be inserted first.
  if (p.delivery_in_auth) {
    auth["defaultMode"] = p.delivery_mode;
    auth["deliveryModes"] = bj::array{bj::value(p.delivery_mode)};
  }
  auth["label"] = p.auth_label;
  if (!p.oauth.empty()) auth["oauth"] = oauth_object(p.oauth);
  auth["secret"] = p.auth_secret;
  auth["type"] = p.auth_type;
  m["auth"] = std::move(auth);
  // Only the mode varies between providers; the "managedOAuth" part is the same fixed
  // "unavailable" value for each.
  m["authDelivery"] = bj::object{{"defaultMode", p.delivery_mode},
                                 {"deliveryModes", bj::array{bj::value(p.delivery_mode)}},
                                 {"managedOAuth", bj::object{{"availability", "unavailable"},
                                                             {"brokerAdapterId", nullptr},
                                                             {"supportedCustody", bj::array()}}}};
  bj::object brand(4);
  // brand_favicon decides whether the key appears at all, while favicon_url only decides its
  // value. With the flag set and no address given, the icon falls back to the website's own.
  if (p.brand_favicon) brand["faviconUrl"] = icon_of(p, p.favicon_url);
  brand["iconUrl"] = icon_of(p, p.icon_url);
  if (p.has_local_asset) brand["localAsset"] = p.local_asset;
  brand["websiteUrl"] = p.website_url;
  m["brand"] = std::move(brand);
  m["brandColor"] = p.brand_color;
  m["connectionConfig"] = field_list(p.connection_config);
  // This can differ from owner_of, which the handles use: an existing adapter's connection takes
  // precedence here.
  m["connectionOwnerId"] = manifest_owner_of(p);
  m["credentialFields"] = field_list(p.credential_fields);
  m["docsConnect"] = p.docs_connect;
  bj::array from;
  // An explicit response_fixture wins over action_ready: a ready provider with it set to false
  // lists six files, and one without the setting lists seven. Only the response fixture is
  // dropped, so it must stay last in kSourceFiles.
  const std::size_t files = p.response_fixture.value_or(p.action_ready) ? 7 : 6;
  from.reserve(files);
  for (std::size_t i = 0; i < files; ++i) {
    // With an empty source root the slash is left out too, and the path starts at "src/".
    from.emplace_back(
        joined({p.source_root, p.source_root.empty() ? "" : "/",
                "src/domain/connectors/provider_pool/providers/", p.id, "/", kSourceFiles[i]}));
  }
  m["generatedFrom"] = std::move(from);
  m["i18n"] = bj::object{{"authHelpKey", joined({"appConnections.providers.", p.id, ".authHelp"})},
                         {"summaryKey", joined({"appConnections.providers.", p.id, ".summary"})}};
  m["manifestId"] = joined({"nuvra.provider.", p.id, ".v1"});
  m["manifestVersion"] = p.manifest_version;
  // The key is written even without an official address, with null as its value, so the manifest
  // keeps its 21 members.
  m["officialBaseUrl"] = p.official_base_url ? bj::value(*p.official_base_url) : bj::value(nullptr);
  bj::object pack(5);
  // The adapter's connection comes before the family's. A provider with neither gets no
  // "connectionOwnerId" here, though the top-level member of that name still holds its own id.
  if (!p.existing_connection_owner.empty()) {
    pack["connectionOwnerId"] = p.existing_connection_owner;
  } else if (!p.connection_owner.empty()) {
    pack["connectionOwnerId"] = p.connection_owner;
  }
  pack["distribution"] = "bundled";
  if (!p.existing_connection_owner.empty()) pack["executionRoute"] = "existing_adapter";
  pack["providerPack"] = p.provider_pack;
  pack["tier"] = p.pack_tier;
  m["packMetadata"] = std::move(pack);
  bj::array ready;
  // A provider that is not ready gets an empty list even if it has actions. Otherwise an action
  // uses its own ready_id or, without one, the provider id and capability joined by a dot.
  if (p.action_ready) {
    ready.reserve(p.actions.size());
    for (const GeneratedAction& a : p.actions) {
      ready.emplace_back(a.ready_id.empty() ? joined({p.id, ".", a.capability_id})
                                            : bj::string(a.ready_id));
    }
  }
  bj::array blockers;
  // The blocker list is the counterpart of the ready ids: one code when the provider is not ready,
  // none when it is.
  if (!p.action_ready) blockers.emplace_back(p.blocker_code);
  m["providerMaturity"] = bj::object{{"blockerCodes", std::move(blockers)},
                                     {"certification", nullptr},
                                     {"certificationPolicy", "versioned_90d"},
                                     {"level", p.action_ready ? "action_ready" : "catalog_only"},
                                     {"manifestFingerprint", p.manifest_fingerprint},
                                     {"readyActionIds", std::move(ready)}};
  m["providerPool"] = "nuvra";
  m["schemaVersion"] = 3u;
  m["setupGuideUrl"] = p.setup_guide_url;
  m["sourceMode"] = "split";
  bj::array variants;
  for (const GeneratedVariant& v : p.variants) {
    variants.push_back(bj::object{{"displayName", v.display_name}, {"id", v.id}});
  }
  m["variants"] = std::move(variants);
  return m;
}

void build_generated_provider(catalog::ConnectorCatalogContribution& catalog,
                              const GeneratedProvider& p) {
  // A provider that runs on an existing adapter's connection has none of its own to configure.
  const bool own_connection = p.action_ready && p.existing_connection_owner.empty();
  // "available" covers two cases: a provider that is not ready, and one that runs on an existing
  // adapter's connection.
  const std::string_view status = own_connection ? "not-configured" : "available";
  std::vector<catalog::ConnectorActionDescriptor> actions;
  // The descriptors are made for providers that are not ready as well; the last argument,
  // action_ready, tells them apart.
  for (const GeneratedAction& a : p.actions) {
    actions.push_back(catalog::new_action_descriptor(
        fmt::format("connection.{}.{}", p.id, a.capability_id), a.capability_id, a.title,
        "provider_pool_readonly", a.input_kind, a.output_kind, p.action_ready));
  }
  std::vector<catalog::ConnectorResourceKind> kinds;
  for (const GeneratedResourceKind& k : p.resource_kinds) {
    kinds.push_back(catalog::new_resource_kind(k.kind, k.title, 1));
  }
  // Counted before the actions are moved into the record, since the vector's size cannot be relied
  // on afterwards.
  const auto count = static_cast<std::uint32_t>(actions.size());
  catalog.definitions.push_back(catalog::new_provider_catalog_record(
      p.id, p.display_name,
      fmt::format("Nuvra provider-pool read-only connector generated from nuvra.provider.{}.v1.",
                  p.id),
      p.category, "provider_pool", status, p.auth_type, std::move(actions), std::move(kinds),
      {app_connections_surface()}, {}, {0, 0, count, std::nullopt}, {"provider-pool", "read-only"},
      {std::string(kGeneratedConnectorNote)}));
  // back() is the record just appended, so this must come before anything else is added to
  // definitions.
  catalog.definitions.back().metadata_json = build_generated_provider_manifest(p);
  // Without a connection of its own the provider adds its definition and nothing more.
  if (!own_connection) return;
  const std::string_view owner = owner_of(p);
  const std::string instance_id = fmt::format("app:{}", owner);
  // A family member adds no app connection, because its owner's row does. If provider "b" has
  // owner "a", its handles get the instance id "app:a" while their own ids still begin with
  // "provider-pool:b:".
  if (owner == p.id) {
    // The resource count is the row's instance_resource_count when set, which lets a family's
    // owner state a number other than that of its own kinds.
    catalog.instances.push_back(catalog::new_connector_app_entry(
        instance_id, p.id, "app_connection", "provider_pool", p.display_name, "not-configured",
        p.auth_type, "Read-only provider-pool connector.",
        p.instance_resource_count.value_or(static_cast<std::uint32_t>(p.resource_kinds.size())),
        instance_capability_ids(p), {app_connections_surface()}, {},
        build_generated_provider_manifest(p)));
  }
  // One handle for each resource kind, attached to the owner's connection. The id, the source
  // reference and the manifest still come from the provider itself, so handles within a family
  // stay distinct.
  for (const GeneratedResourceKind& k : p.resource_kinds) {
    catalog.resources.push_back(catalog::new_connector_resource_entry(
        fmt::format("provider-pool:{}:{}", p.id, k.kind), instance_id, owner, k.kind, k.title,
        "not-configured", capability_ids(p), fmt::format("provider-pool://{}/{}", p.id, k.kind),
        build_generated_provider_manifest(p)));
  }
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
