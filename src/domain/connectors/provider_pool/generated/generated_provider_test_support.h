// Test support of the generated letters: a letter's catalog against rows written out in its
// test (every record field, the manifest's main members, the app connections and handles, the
// three equal and separate manifests), a letter's lookups against its runnable pairs, a runnable
// row's every value against its request specification, listing rows with and without a
// requested kind, and the shape every built manifest keeps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::provider_pool::generated::test_support {

namespace bj = boost::json;
using Texts = std::vector<std::string>;

// One provider as its definition gives it.
struct ExpectedProvider {
  // Most expected texts are built from this id: "nuvra.provider.<id>.v1" for the manifest,
  // "connection.<id>.<action>" for a capability, "app:<id>" for the app connection. A mistyped id
  // therefore fails many checks at once.
  std::string id;
  std::string name;
  std::string category;
  // Decides which shape is expected: an action-ready row has seven "generatedFrom" paths, routable
  // capabilities and a resource handle, while a catalog-only row has six paths, one blocker code
  // and neither an app connection nor a handle.
  bool ready = false;
  std::string auth = "api_key";
  Texts actions;  // capability ids, in action order
  // Titles, input kinds and output kinds run parallel to the actions. expect_catalog reads them by
  // action index without checking their sizes, so each list needs one entry per action.
  Texts titles;
  Texts input_kinds;
  Texts output_kinds;
  // A row describes exactly one resource kind, and expect_catalog asserts that the record has
  // exactly one. A provider with several kinds does not fit this form.
  std::string kind;
  std::string kind_title;
  std::string version = "0.1.0";
  Texts aliases;
  std::string color;
  std::string asset;  // empty: the brand has no local asset
  std::string tier;
  std::string pack;
  Texts config_keys;
  Texts credential_keys;
  Texts ready_ids;         // empty: "<id>.<action>" for each action of a ready provider
  // Setting this also adds "connectionOwnerId" to the expected pack metadata, even when it names
  // the row's own id. In that case the app connection is still expected, because the owner is the
  // provider itself.
  std::string owner;       // empty: the provider's own connection
  Texts instance_actions;  // empty: the provider's own actions
  // Compared only when the row owns its connection; an owner that serves a family states the
  // larger count here.
  std::uint32_t instance_resources = 1;
  std::string blocker = "provider_custom_executor_unavailable";  // of a catalog-only provider
};

// A value that is not a string throws here, so a wrong type fails the test instead of comparing as
// some converted text.
inline std::string text(const bj::value& v) { return std::string(v.as_string()); }

inline Texts texts(const bj::value& v) {
  Texts out;
  for (const bj::value& t : v.as_array()) out.push_back(text(t));
  return out;
}

// Keeps the order of the fields, so comparing the result with the expected keys also fixes the
// order in which the manifest lists them.
inline Texts keys_of(const bj::value& fields) {
  Texts out;
  for (const bj::value& f : fields.as_array()) out.push_back(text(f.at("key")));
  return out;
}

// The result refers into the catalog passed in, so that catalog must outlive it; do not call this
// with a temporary. Should an id occur twice, the first record in registration order is returned.
inline const catalog::ConnectorDefinition& definition_of(
    const catalog::ConnectorCatalogContribution& c, std::string_view id) {
  auto it = std::find_if(c.definitions.begin(), c.definitions.end(),
                         [&](const auto& d) { return d.id == id; });
  // An unknown id throws with the id as its message, since the end iterator must not be
  // dereferenced.
  if (it == c.definitions.end()) throw std::out_of_range(std::string(id));
  return *it;
}

inline const bj::value& manifest_of(const catalog::ConnectorCatalogContribution& c,
                                    std::string_view id) {
  return definition_of(c, id).metadata_json;
}

// The catalog-only account-status form of the communication pack: an API key, a base URL that
// defaults to the website; the asset's file name, none for a brand without one.
inline ExpectedProvider account_only(std::string id, std::string name, std::string category,
                                     std::string asset, std::string first_alias = "") {
  // The category's lower-case form becomes the second alias: category "Chat" gives "chat".
  std::string lower = category;
  // std::tolower is only defined for values of unsigned char and EOF, so a plain char that may be
  // negative is cast first.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // For id "acme", name "Acme", category "Chat" and asset "acme.svg" this gives the aliases
  // "acme", "chat", "communication", the title "Read Acme account status" and the asset
  // "/connection-brands/apps/acme.svg". The row stays catalog-only, because ready keeps its
  // default of false.
  return {.id = id,
          .name = name,
          .category = category,
          .actions = {"account.read"},
          .titles = {"Read " + name + " account status"},
          .input_kinds = {"resource"},
          .output_kinds = {"account_status"},
          .kind = "communication_account",
          .kind_title = name + " account",
          .aliases = {first_alias.empty() ? id : first_alias, lower, "communication"},
          .color = "#4F6BED",
          .asset = asset.empty() ? "" : "/connection-brands/apps/" + asset,
          .tier = "commercial_communication_catalog_v1",
          .pack = "nuvra_communication_apps_v1",
          .config_keys = {"baseUrl"},
          .credential_keys = {"apiKey"}};
}

// The texts the account-status form forms from the display name; the website stands in the
// five places that name the provider's root.
inline void expect_account_only_texts(const bj::value& m, const std::string& name) {
  // The website is read from the manifest itself and serves as the reference for the other
  // members. These checks thus show that the members agree, not that the address is the intended
  // one.
  const bj::value& web = m.at("brand").at("websiteUrl");
  for (const char* key : {"docsConnect", "setupGuideUrl", "officialBaseUrl"}) {
    EXPECT_EQ(m.at(key), web) << key;
  }
  EXPECT_EQ(text(m.at("brand").at("iconUrl")), text(web) + "/favicon.ico");
  EXPECT_EQ(m.at("brand").at("faviconUrl"), m.at("brand").at("iconUrl"));
  EXPECT_EQ(text(m.at("auth").at("label")), name + " connection credential");
  // Only the first connection field and the first credential field are read; that they are
  // "baseUrl" and "apiKey" is checked through the row's key lists in expect_manifest.
  const bj::value& base = m.at("connectionConfig").at(0);
  EXPECT_EQ(base.at("defaultValue"), web);
  EXPECT_EQ(text(base.at("description")),
            "Official, regional, workspace, or self-hosted " + name + " API base URL.");
  EXPECT_EQ(base.at("docSection"), "advanced");
  const bj::value& key = m.at("credentialFields").at(0);
  EXPECT_EQ(text(key.at("title")), name + " credential");
  EXPECT_EQ(text(key.at("description")),
            "Least-privilege credential for a future " + name + " read-only executor.");
  EXPECT_EQ(key.at("order"), 2);
}

// The manifest's members that every generated provider carries, and the ones the row names.
inline void expect_manifest(const bj::value& m, const ExpectedProvider& e) {
  // The top-level "connectionOwnerId" is expected for every row and falls back to the provider's
  // own id, unlike the one in the pack metadata, which is expected only when the row names an
  // owner.
  const std::string owner = e.owner.empty() ? e.id : e.owner;
  // Key order is tested on the written text, because looking members up by name would succeed in
  // any order.
  const std::string written = json::write(m);
  EXPECT_TRUE(written.starts_with(R"({"aliases":)")) << written;
  EXPECT_TRUE(written.ends_with(R"("variants":[]})")) << written;
  const bj::object& o = m.as_object();
  EXPECT_EQ(o.size(), 21u);
  // Written out, the members come in ascending byte order of their keys.
  std::size_t at = 0;
  for (std::string_view key : {"aliases",
                               "auth",
                               "authDelivery",
                               "brand",
                               "brandColor",
                               "connectionConfig",
                               "connectionOwnerId",
                               "credentialFields",
                               "docsConnect",
                               "generatedFrom",
                               "i18n",
                               "manifestId",
                               "manifestVersion",
                               "officialBaseUrl",
                               "packMetadata",
                               "providerMaturity",
                               "providerPool",
                               "schemaVersion",
                               "setupGuideUrl",
                               "sourceMode",
                               "variants"}) {
    // The quotes and the colon are part of the search, so "auth" cannot match "authDelivery". Each
    // search starts where the previous key was found, so a key that stands too early is not found
    // again and fails.
    const std::size_t found = written.find("\"" + std::string(key) + "\":", at);
    // An ASSERT leaves only this helper. It stops here because continuing from npos would make
    // every later key fail as well, while expect_catalog goes on with its next check.
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_EQ(m.at("providerPool"), "nuvra");
  EXPECT_EQ(text(m.at("manifestId")), "nuvra.provider." + e.id + ".v1");
  EXPECT_EQ(text(m.at("manifestVersion")), e.version);
  EXPECT_EQ(m.at("schemaVersion"), 3);
  EXPECT_EQ(m.at("sourceMode"), "split");
  const bj::array& from = m.at("generatedFrom").as_array();
  // The size is asserted before the first and last paths are read. A ready provider has one path
  // more than a catalog-only one, and its last path is the response fixture rather than the
  // readiness fixture.
  ASSERT_EQ(from.size(), e.ready ? 7u : 6u);
  // The expected ending starts with a slash, so the path needs a folder in front of "src". A path
  // that starts with "src/" itself fails here, although expect_manifest_shapes accepts it.
  EXPECT_TRUE(text(from[0]).ends_with("/src/domain/connectors/provider_pool/providers/" + e.id +
                                      "/definition.json"));
  EXPECT_TRUE(text(from.back())
                  .ends_with(e.ready ? "/fixtures/response.json" : "/fixtures/readiness.json"));
  EXPECT_EQ(texts(m.at("aliases")), e.aliases);
  // Rows have no column for variants, so a provider that has some cannot be tested with this
  // helper.
  EXPECT_TRUE(m.at("variants").as_array().empty());
  EXPECT_EQ(text(m.at("brandColor")), e.color);
  const bj::object& pack = m.at("packMetadata").as_object();
  EXPECT_EQ(text(pack.at("tier")), e.tier);
  EXPECT_EQ(text(pack.at("providerPack")), e.pack);
  EXPECT_EQ(pack.at("distribution"), "bundled");
  // The count shows that the owner member is absent, not merely empty, when the row names no
  // owner.
  EXPECT_EQ(pack.size(), e.owner.empty() ? 3u : 4u);
  if (!e.owner.empty()) {
    EXPECT_EQ(text(pack.at("connectionOwnerId")), e.owner);
  }
  const bj::object& brand = m.at("brand").as_object();
  // A brand without a local asset must leave the member out altogether, which lowers the count
  // from four to three.
  EXPECT_EQ(brand.size(), e.asset.empty() ? 3u : 4u);
  if (!e.asset.empty()) {
    EXPECT_EQ(text(brand.at("localAsset")), e.asset);
  }
  EXPECT_TRUE(text(brand.at("websiteUrl")).starts_with("https://"));
  EXPECT_TRUE(text(brand.at("iconUrl")).ends_with("/favicon.ico"));
  EXPECT_EQ(text(m.at("i18n").at("summaryKey")), "appConnections.providers." + e.id + ".summary");
  EXPECT_EQ(text(m.at("i18n").at("authHelpKey")), "appConnections.providers." + e.id + ".authHelp");
  const bj::object& auth = m.at("auth").as_object();
  EXPECT_EQ(text(auth.at("type")), e.auth);
  EXPECT_EQ(auth.at("secret"), true);
  EXPECT_EQ(auth.contains("oauth"), e.auth == "oauth2");
  // The delivery mode follows from the auth type alone: "oauth2" expects "byo_oauth", and any
  // other type expects "api_credential".
  const std::string mode = e.auth == "oauth2" ? "byo_oauth" : "api_credential";
  // Comparing the written text checks the member order, the null adapter and the empty custody
  // list in one step.
  EXPECT_EQ(json::write(m.at("authDelivery")),
            R"({"defaultMode":")" + mode + R"(","deliveryModes":[")" + mode +
                R"("],"managedOAuth":{"availability":"unavailable","brokerAdapterId":null,)"
                R"("supportedCustody":[]}})");
  EXPECT_EQ(keys_of(m.at("connectionConfig")), e.config_keys);
  EXPECT_EQ(keys_of(m.at("credentialFields")), e.credential_keys);
  for (const bj::value& f : m.at("credentialFields").as_array()) {
    EXPECT_FALSE(f.as_object().contains("defaultValue"));
    EXPECT_EQ(f.at("secret"), true);
    EXPECT_EQ(f.at("optional"), false);
  }
  for (const bj::value& f : m.at("connectionConfig").as_array()) {
    EXPECT_EQ(f.at("secret"), false);
    EXPECT_EQ(f.at("optional"), false);
  }
  const bj::value& maturity = m.at("providerMaturity");
  EXPECT_EQ(maturity.at("level"), e.ready ? "action_ready" : "catalog_only");
  // For a ready row without listed ids, they are formed from the provider and its actions: id
  // "crm" with action "lead.list" gives "crm.lead.list". A catalog-only row with no ids keeps the
  // list empty, so its manifest must offer no ready action.
  Texts ready = e.ready_ids;
  if (e.ready && ready.empty()) {
    for (const std::string& a : e.actions) ready.push_back(e.id + "." + a);
  }
  EXPECT_EQ(texts(maturity.at("readyActionIds")), ready);
  EXPECT_EQ(texts(maturity.at("blockerCodes")), e.ready ? Texts{} : Texts{e.blocker});
  EXPECT_EQ(maturity.at("certificationPolicy"), "versioned_90d");
  EXPECT_TRUE(maturity.at("certification").is_null());
  const std::string fp = text(maturity.at("manifestFingerprint"));
  // The fingerprint's form is tested, not its value: 64 characters, all of them digits or
  // lower-case a to f.
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(text(m.at("connectionOwnerId")), owner);
}

// The letter's whole catalog, in registration order.
inline void expect_catalog(const catalog::ConnectorCatalogContribution& c,
                           const std::vector<ExpectedProvider>& rows) {
  // Rows and records are paired by index below, so the sizes must match first, and the rows must
  // stand in the order in which the providers are registered.
  ASSERT_EQ(c.definitions.size(), rows.size());
  // App connections and handles need their own counters, since not every row has them. With A
  // ready, B catalog-only and C ready but owned by A, there are three records, one app connection
  // and two handles; C's handle is the second and names "app:A".
  std::size_t instance = 0;
  std::size_t handle = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ExpectedProvider& e = rows[i];
    const catalog::ConnectorDefinition& d = c.definitions[i];
    // Names the provider in each failure below, including those reported from inside
    // expect_manifest.
    SCOPED_TRACE(e.id);
    EXPECT_EQ(d.id, e.id);
    EXPECT_EQ(d.display_name, e.name);
    EXPECT_EQ(d.summary, "Nuvra provider-pool read-only connector generated from nuvra.provider." +
                             e.id + ".v1.");
    EXPECT_EQ(d.category, e.category);
    EXPECT_EQ(d.source_kind, "provider_pool");
    EXPECT_EQ(d.status, e.ready ? "not-configured" : "available");
    EXPECT_EQ(d.auth_type, e.auth);
    // Must stop on a mismatch, because the loop reads the capabilities by the row's action index.
    ASSERT_EQ(d.capabilities.size(), e.actions.size());
    for (std::size_t a = 0; a < e.actions.size(); ++a) {
      const auto& cap = d.capabilities[a];
      // The record's capability id has a "connection." prefix, as in "connection.crm.lead.list",
      // while capability_id holds the bare "lead.list".
      EXPECT_EQ(cap.id, "connection." + e.id + "." + e.actions[a]);
      EXPECT_EQ(cap.capability_id, e.actions[a]);
      EXPECT_EQ(cap.title, e.titles[a]);
      EXPECT_EQ(cap.execution_mode, "provider_pool_readonly");
      EXPECT_EQ(cap.input_kind, e.input_kinds[a]);
      EXPECT_EQ(cap.output_kind, e.output_kinds[a]);
      EXPECT_EQ(cap.route_candidate, e.ready);
    }
    ASSERT_EQ(d.resources.size(), 1u);
    EXPECT_EQ(d.resources[0].kind, e.kind);
    EXPECT_EQ(d.resources[0].title, e.kind_title);
    EXPECT_EQ(d.resources[0].count, 1u);
    ASSERT_EQ(d.surfaces.size(), 1u);
    EXPECT_EQ(d.surfaces[0].kind, "app_connections");
    EXPECT_EQ(d.surfaces[0].label, "App Connections");
    EXPECT_EQ(d.surfaces[0].page_id, "appConnections");
    EXPECT_FALSE(d.surfaces[0].href);
    EXPECT_TRUE(d.links.empty());
    EXPECT_EQ(d.stats.configured_resources, 0u);
    EXPECT_EQ(d.stats.enabled_resources, 0u);
    EXPECT_EQ(d.stats.capability_count, e.actions.size());
    EXPECT_FALSE(d.stats.last_seen_at);
    EXPECT_EQ(d.tags, (Texts{"provider-pool", "read-only"}));
    EXPECT_EQ(d.notes.size(), 1u);
    // Runs before the catalog-only rows are skipped, so their manifests are checked too.
    expect_manifest(d.metadata_json, e);
    if (!e.ready) continue;
    const std::string owner = e.owner.empty() ? e.id : e.owner;
    // Only the owner of a connection has an app connection. A family member skips this block
    // without advancing the counter, and goes on to its handle.
    if (owner == e.id) {
      // Checked before the counter is used and advanced, so a missing app connection fails the
      // test instead of reading past the end.
      ASSERT_LT(instance, c.instances.size());
      const records::ConnectionInstance& app = c.instances[instance++];
      EXPECT_EQ(app.id, "app:" + e.id);
      EXPECT_EQ(app.connector_id, e.id);
      EXPECT_EQ(app.kind, "app_connection");
      EXPECT_EQ(app.source_kind, "provider_pool");
      EXPECT_EQ(app.display_name, e.name);
      EXPECT_EQ(app.status, "not-configured");
      EXPECT_EQ(app.auth_kind, e.auth);
      EXPECT_EQ(app.config_summary, "Read-only provider-pool connector.");
      EXPECT_EQ(app.resource_count, e.instance_resources);
      EXPECT_EQ(app.grant_count, 0u);
      EXPECT_EQ(app.capability_ids, e.instance_actions.empty() ? e.actions : e.instance_actions);
      ASSERT_EQ(app.surfaces.size(), 1u);
      EXPECT_EQ(app.surfaces[0], d.surfaces[0]);
      EXPECT_TRUE(app.links.empty());
      // Boost.JSON compares objects without regard to member order. Key order is therefore tested
      // only on the record's manifest, and this line shows that the content is the same.
      EXPECT_EQ(app.metadata_json, d.metadata_json);
      EXPECT_EQ(app.created_at, "");
      EXPECT_EQ(app.updated_at, "");
      EXPECT_FALSE(app.last_tested_at);
      EXPECT_FALSE(app.last_test_result);
    }
    ASSERT_LT(handle, c.resources.size());
    const records::ResourceHandle& r = c.resources[handle++];
    // The handle's id and source reference use the provider's own id, but its instance and
    // connector use the owner's. For "crm" owned by "suite" with kind "contact", the id is
    // "provider-pool:crm:contact" and the instance is "app:suite".
    EXPECT_EQ(r.id, "provider-pool:" + e.id + ":" + e.kind);
    EXPECT_EQ(r.instance_id, "app:" + owner);
    EXPECT_EQ(r.connector_id, owner);
    EXPECT_EQ(r.kind, e.kind);
    EXPECT_EQ(r.display_name, e.kind_title);
    EXPECT_EQ(r.status, "not-configured");
    EXPECT_EQ(r.capability_ids, e.actions);
    EXPECT_EQ(r.source_ref, "provider-pool://" + e.id + "/" + e.kind);
    EXPECT_EQ(r.metadata_json, d.metadata_json);
  }
  // The counters must have reached the ends of both lists; otherwise the catalog holds app
  // connections or handles that no row accounts for.
  EXPECT_EQ(instance, c.instances.size());
  EXPECT_EQ(handle, c.resources.size());
}

// The three copies of every ready provider's manifest are equal and share nothing: a change to
// the record's leaves the instance's and the handle's as they were.
inline void expect_separate_copies(catalog::ConnectorCatalogContribution c) {
  // The catalog is taken by value, so these changes do not reach the caller's. The loop needs a
  // reference, or it would change only a temporary copy of each record.
  for (catalog::ConnectorDefinition& d : c.definitions) {
    d.metadata_json.as_object()["brandColor"] = "changed";
  }
  // Only the absence of sharing is tested here; that the copies are equal is checked in
  // expect_catalog. A catalog without ready providers passes with nothing to compare.
  for (const records::ConnectionInstance& app : c.instances) {
    EXPECT_NE(app.metadata_json.at("brandColor"), "changed") << app.id;
  }
  for (const records::ResourceHandle& r : c.resources) {
    EXPECT_NE(r.metadata_json.at("brandColor"), "changed") << r.id;
  }
}

// One letter's three lookups.
struct LetterLookups {
  std::function<bool(std::string_view, std::string_view)> supports;
  std::function<std::optional<std::string_view>(std::string_view, std::string_view)> action_id;
  std::function<std::optional<ProviderRequestSpec>(std::string_view, std::string_view)>
      request_spec;
};

struct RunnablePair {
  std::string provider;
  std::string action;
  // Written in full rather than joined from provider and action, because a family's actions may
  // carry another prefix. expect_row, in contrast, builds the id from the two.
  std::string dotted;
  std::string method;
  std::string path;
};

// Each runnable pair agrees across the three lookups, and its spec is a read-only one whose
// path and method are also its one proxy pattern and method.
inline void expect_runnable(const LetterLookups& l, const std::vector<RunnablePair>& pairs) {
  for (const RunnablePair& p : pairs) {
    SCOPED_TRACE(p.provider + "/" + p.action);
    EXPECT_TRUE(l.supports(p.provider, p.action));
    EXPECT_EQ(l.action_id(p.provider, p.action), p.dotted);
    const std::optional<ProviderRequestSpec> spec = l.request_spec(p.provider, p.action);
    // The optional must hold a value before it is dereferenced. A failure returns from the helper,
    // so the remaining pairs are not checked in that run.
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->action_ref, p.dotted);
    EXPECT_EQ(spec->method, p.method);
    EXPECT_EQ(spec->path_template, p.path);
    ASSERT_EQ(spec->proxy_endpoint_patterns.size(), 1u);
    EXPECT_EQ(spec->proxy_endpoint_patterns[0], p.path);
    ASSERT_EQ(spec->proxy_methods.size(), 1u);
    EXPECT_EQ(spec->proxy_methods[0], p.method);
    EXPECT_TRUE(spec->read_only_certified);
    EXPECT_EQ(spec->timeout_ms, 20000u);
    EXPECT_EQ(spec->retry_backoff_ms, 250u);
    // One page goes together with the unset pagination kind below: such a read never follows a
    // second page.
    EXPECT_EQ(spec->max_pages, 1u);
    EXPECT_FALSE(spec->pagination_kind);
    // Fixed to "token", so pairs that use another header scheme belong in expect_row, which takes
    // the scheme from its row.
    EXPECT_EQ(spec->header_scheme, "token");
  }
}

// Every pair here is unknown to all three lookups.
inline void expect_unknown(const LetterLookups& l,
                           const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [provider, action] : pairs) {
    SCOPED_TRACE(provider + "/" + action);
    EXPECT_FALSE(l.supports(provider, action));
    // Tests whether the optional holds a value; an empty text returned for an unknown pair would
    // still fail.
    EXPECT_FALSE(l.action_id(provider, action));
    EXPECT_FALSE(l.request_spec(provider, action));
  }
}

// Order and duplicates are kept, so the comparisons also fix the sequence of query parameters and
// headers.
inline std::vector<std::pair<std::string, std::string>> name_values(
    std::span<const NameValue> list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const NameValue& nv : list) out.emplace_back(nv.name, nv.value);
  return out;
}

using Sv = std::string_view;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Opt = std::optional<std::string>;

// Every field a runnable row sets, written out from the provider's definition.
struct SpecRow {
  Sv provider;
  Sv action;
  // Leaving this unset says that the connection must supply the address; expect_row then expects
  // requires_connection_base_url to be true.
  Opt base_url;
  Sv path;
  Texts required;
  Pairs query;
  Pairs headers;
  Sv scheme;
  Sv header;
  Sv prefix;
  Pairs named;
  Opt basic_user;
  Opt basic_password;
  Opt list;
  Opt title;
  Opt summary;
  Opt url;
  // Has no default, so a row that leaves it out expects a limit of 0.
  std::uint64_t byte_limit;
};

inline Texts texts_of(std::span<const Sv> list) { return {list.begin(), list.end()}; }

// An unset value stays unset and an empty text stays a value, so the two do not compare as equal.
inline Opt opt(const std::optional<Sv>& v) { return v ? Opt(std::string(*v)) : std::nullopt; }

inline void expect_row(const SpecRow& r, const ProviderRequestSpec& spec) {
  const std::string dotted = std::string(r.provider) + "." + std::string(r.action);
  EXPECT_EQ(spec.action_ref, dotted);
  EXPECT_EQ(opt(spec.base_url), r.base_url);
  // Derived from the row instead of having a column: exactly one of a fixed address and the
  // requirement for the connection's address must hold.
  EXPECT_EQ(spec.requires_connection_base_url, !r.base_url.has_value());
  EXPECT_EQ(spec.method, "GET");
  EXPECT_EQ(spec.path_template, r.path);
  EXPECT_EQ(texts_of(spec.proxy_endpoint_patterns), Texts{std::string(r.path)});
  EXPECT_EQ(texts_of(spec.proxy_methods), Texts{"GET"});
  EXPECT_EQ(texts_of(spec.required_input_fields), r.required);
  EXPECT_EQ(name_values(spec.default_query), r.query);
  EXPECT_EQ(name_values(spec.static_headers), r.headers);
  EXPECT_EQ(spec.header_scheme, r.scheme);
  EXPECT_EQ(spec.header_name, r.header);
  EXPECT_EQ(spec.header_prefix, r.prefix);
  EXPECT_EQ(name_values(spec.named_headers), r.named);
  EXPECT_EQ(opt(spec.basic_username_field), r.basic_user);
  // With basic authentication the user name comes from a credential field, but the password may
  // only be the fixed value checked next.
  EXPECT_FALSE(spec.basic_password_field);
  EXPECT_EQ(opt(spec.basic_password_value), r.basic_password);
  EXPECT_EQ(opt(spec.list_pointer), r.list);
  EXPECT_EQ(opt(spec.title_path), r.title);
  EXPECT_EQ(opt(spec.summary_path), r.summary);
  EXPECT_EQ(opt(spec.url_path), r.url);
  EXPECT_EQ(spec.response_byte_limit, r.byte_limit);
  // What every generated read shares.
  EXPECT_EQ(spec.executor, "generic_http");
  EXPECT_FALSE(spec.transient_executor);
  EXPECT_FALSE(spec.proxy_executor);
  EXPECT_FALSE(spec.body_template);
  EXPECT_FALSE(spec.pagination_kind);
  EXPECT_FALSE(spec.page_param);
  EXPECT_FALSE(spec.cursor_param);
  EXPECT_FALSE(spec.next_cursor_path);
  EXPECT_FALSE(spec.offset_param);
  EXPECT_TRUE(spec.config_placeholders.empty());
  EXPECT_EQ(spec.timeout_ms, 20000u);
  EXPECT_EQ(spec.retry_backoff_ms, 250u);
  EXPECT_EQ(spec.page_size, 0u);
  EXPECT_EQ(spec.first_page, 1u);
  EXPECT_EQ(spec.max_attempts, 2u);
  EXPECT_EQ(spec.max_pages, 1u);
  EXPECT_TRUE(spec.read_only_certified);
}

struct ListingRow {
  Sv provider;
  Sv action;
  Sv label;
  Sv kind;
  Texts permissions;
};

// Takes a plain function pointer, so a lambda passed here must not capture anything.
inline void expect_listing(std::span<const ListingRow> rows,
                           std::optional<std::vector<ProviderOperationListing>> (*listing)(
                               Sv, const ProviderOperationListingRequest&)) {
  // Rows of several providers may be mixed. The map sorts the providers, but the rows of each one
  // keep their order, which must be the order of the listing. The pointers stay valid because the
  // span's rows outlive this call.
  std::map<Sv, std::vector<const ListingRow*>> by_provider;
  for (const ListingRow& r : rows) by_provider[r.provider].push_back(&r);
  for (const auto& [provider, expected] : by_provider) {
    SCOPED_TRACE(provider);
    // A default request names no kind, so each entry must show the kind from its own row.
    const auto listed = listing(provider, {});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const ProviderOperationListing& got = (*listed)[i];
      EXPECT_EQ(got.connector_id, provider);
      EXPECT_EQ(got.resource, expected[i]->kind);
      EXPECT_EQ(got.operation, expected[i]->action);
      EXPECT_EQ(got.label, expected[i]->label);
      EXPECT_EQ(got.permissions, expected[i]->permissions);
      // The auth kind, scopes and risk are the same for every row, so only listings of API-key
      // providers fit this helper.
      EXPECT_EQ(got.auth_kind, "api_key");
      EXPECT_EQ(got.scope_kinds, (Texts{"organization", "project", "role"}));
      EXPECT_EQ(got.risk, "low");
      EXPECT_FALSE(got.write_operation);
      EXPECT_FALSE(got.approval_required);
    }
    // A requested kind, even an empty one, replaces every entry's.
    for (const std::string& kind : {std::string("survey"), std::string()}) {
      const auto overridden = listing(provider, {kind, {}});
      ASSERT_TRUE(overridden);
      for (const auto& e : *overridden) EXPECT_EQ(e.resource, kind);
    }
  }
}

// Values other than strings are written as JSON, so a null shows up as readable text in a failed
// comparison instead of throwing.
inline std::string s(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::write(v);
}

// The shape every generated manifest keeps: 21 members in ascending key order, nulls and empty
// lists present, distinct fingerprints, one source-folder root, no default in a credential field,
// a default or (without an address of the provider's own) an example in the base URL field.
inline void expect_manifest_shapes(const catalog::ConnectorCatalogContribution& c,
                                   std::size_t providers) {
  std::set<std::string> fingerprints;
  std::set<std::string> roots;
  for (const catalog::ConnectorDefinition& d : c.definitions) {
    SCOPED_TRACE(d.id);
    const std::string text = json::write(d.metadata_json);
    EXPECT_TRUE(text.starts_with(R"({"aliases":)")) << text;
    EXPECT_NE(text.find(R"("auth":{"label":)"), std::string::npos);
    // The "auth" object must come before "authDelivery"; ascending byte order puts the shorter key
    // first when it is a prefix of the other.
    EXPECT_LT(text.find(R"("auth":)"), text.find(R"("authDelivery":)"));
    EXPECT_NE(text.find(R"("variants":[]})"), std::string::npos);
    EXPECT_NE(text.find(R"("schemaVersion":3,)"), std::string::npos);
    EXPECT_NE(text.find(R"("brokerAdapterId":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("certification":null,)"), std::string::npos);
    EXPECT_NE(text.find(R"("supportedCustody":[])"), std::string::npos);
    // The search is case-sensitive: "managedOAuth" does not match, but an "oauth" member, an
    // "oauth" doc section or the mode "byo_oauth" would. This helper therefore suits only letters
    // without OAuth providers.
    EXPECT_EQ(text.find("oauth\""), std::string::npos);
    const boost::json::object& m = d.metadata_json.as_object();
    EXPECT_EQ(m.size(), 21u);
    // The managed OAuth settings belong inside "authDelivery", not at the top level.
    EXPECT_FALSE(m.contains("managedOAuth"));
    const std::string fp(m.at("providerMaturity").at("manifestFingerprint").as_string());
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
    fingerprints.insert(fp);
    const boost::json::array& from = m.at("generatedFrom").as_array();
    // A path starts inside the source folder ("src/...") or in the one application folder above it.
    const std::string inputs = "src/domain/connectors/provider_pool/providers/" + d.id + "/";
    for (const boost::json::value& path : from) {
      const std::string p(path.as_string());
      // For "nuvra-desktop/src/domain/..." the match is at 14, the slash is at 13, and the first
      // 13 characters, "nuvra-desktop", become the root. A match at 0 has no folder in front and
      // adds no root.
      const std::size_t at = p.find(inputs);
      ASSERT_NE(at, std::string::npos) << p;
      if (at > 0) {
        EXPECT_EQ(p[at - 1], '/') << p;
        roots.insert(p.substr(0, at - 1));
      }
    }
    // The number of paths stands for readiness here: seven must end in the response fixture, any
    // other number in the readiness fixture.
    EXPECT_TRUE(
        std::string(from.back().as_string())
            .ends_with(from.size() == 7 ? "fixtures/response.json" : "fixtures/readiness.json"));
    for (const boost::json::value& field : m.at("credentialFields").as_array()) {
      EXPECT_FALSE(field.as_object().contains("defaultValue"));
      EXPECT_EQ(field.at("key"), "apiKey");
      EXPECT_EQ(field.at("secret"), true);
      EXPECT_EQ(field.at("optional"), false);
    }
    for (const boost::json::value& field : m.at("connectionConfig").as_array()) {
      EXPECT_EQ(field.at("key"), "baseUrl");
      EXPECT_EQ(field.at("order"), 1);
      EXPECT_EQ(field.at("secret"), false);
      // A default where the provider has an address, an example where it has none.
      EXPECT_NE(field.as_object().contains("defaultValue"), field.as_object().contains("example"));
      // Together with the check above, which requires exactly one of the two members, this ties
      // the example to a null "officialBaseUrl" and the default to one that is set.
      EXPECT_EQ(field.as_object().contains("example"), m.at("officialBaseUrl").is_null());
    }
    const std::string site(m.at("brand").at("websiteUrl").as_string());
    EXPECT_TRUE(site.starts_with("https://"));
    EXPECT_EQ(s(m.at("brand").at("iconUrl")), site + "/favicon.ico");
    EXPECT_EQ(m.at("brand").at("faviconUrl"), m.at("brand").at("iconUrl"));
  }
  // A set drops duplicates, so two providers with the same fingerprint leave the count too low, as
  // does a missing record.
  EXPECT_EQ(fingerprints.size(), providers);
  // Exactly one root means that at least one path must name the application folder; a catalog
  // whose paths all start with "src/" would give zero and fail.
  EXPECT_EQ(roots.size(), 1u);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated::test_support
