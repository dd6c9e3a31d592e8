// Test support for the generated letters: each letter's records, app connections, handles and
// manifests checked against rows written out from the providers' definitions.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::provider_pool::generated::testing {

using Texts = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Lets the tests of a generated letter compare a built catalog with hand-written expected rows.
// The main check walks definitions and rows side by side, asks the letter's listing for the same
// provider, and collects the ready rows on the way. It then goes through the app connections and
// handles in that collected order and compares their manifests with the one already checked on the
// definition. The small helpers turn JSON into plain strings and vectors that compare and print
// easily. A separate check changes the copied manifests to show that they share nothing.
inline Pairs pairs_of(std::span<const NameValue> list) {
  Pairs out;
  for (const NameValue& nv : list) out.emplace_back(nv.name, nv.value);
  return out;
}
inline Texts texts_of(std::span<const std::string_view> list) { return {list.begin(), list.end()}; }

// One provider as its definition gives it; each action has a title, a target and a result kind.
struct ExpectedProvider {
  std::string id;
  std::string name;
  std::string category;
  // Drives much of the check: the status, the maturity level, the ready ids, the number of source
  // files, and whether an app connection and a handle are expected at all.
  bool ready;
  std::string auth;
  // This list and the three after it run in parallel: entry a of each describes the same action.
  // Only the length of this one is checked, so the others must be at least as long.
  Texts actions;
  Texts titles;
  Texts input_kinds;
  Texts output_kinds;
  // Each expected provider has exactly one resource kind, which also forms part of its handle's
  // id.
  std::string kind;
  std::string kind_title;
  std::string version;
  Texts aliases;
  std::string color;
  std::string asset;  // the local asset's file name
  std::string tier;
  std::string pack;
  std::string auth_label;
  Texts config_keys;
  Texts credential_keys;
  // When this is empty, the check accepts a manifest without "faviconUrl" or one whose value
  // equals "iconUrl".
  std::string favicon;  // when it is not the icon
};

using LetterListing = std::function<std::optional<std::vector<ProviderOperationListing>>(
    std::string_view, const ProviderOperationListingRequest&)>;

// The order is kept, so comparing the result with an expected list checks the order as well as the
// content.
inline Texts json_texts(const boost::json::value& v) {
  Texts out;
  for (const boost::json::value& item : v.as_array()) out.emplace_back(item.as_string());
  return out;
}

// A value that is not a string is returned as its JSON text, so an unexpected null shows up as
// "null" in a failed comparison.
inline std::string text_of(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::write(v);
}

inline Texts field_keys(const boost::json::value& fields) {
  Texts out;
  for (const boost::json::value& f : fields.as_array()) out.emplace_back(f.at("key").as_string());
  return out;
}

// The id must be in the catalog: EXPECT_NE records a miss but does not leave the function, and the
// return reads through the iterator. The reference points into c, so c has to outlive its use.
inline const boost::json::value& manifest_of(const catalog::ConnectorCatalogContribution& c,
                                             std::string_view id) {
  const auto found = std::find_if(c.definitions.begin(), c.definitions.end(),
                                  [&](const auto& d) { return d.id == id; });
  EXPECT_NE(found, c.definitions.end()) << id;
  return found->metadata_json;
}

// The entry's members that every generated listing entry shares.
inline void expect_common_listing_members(const ProviderOperationListing& e) {
  // These values do not depend on the provider; generated_listing writes the same ones into each
  // item it makes.
  EXPECT_EQ(e.scope_kinds, (Texts{"organization", "project", "role"}));
  EXPECT_EQ(e.risk, "low");
  EXPECT_FALSE(e.write_operation);
  EXPECT_FALSE(e.approval_required);
}

// Every record in order, then the app connection and handle of each action-ready provider in
// the same order, each with its own manifest equal to the record's.
inline void expect_generated_catalog(const catalog::ConnectorCatalogContribution& c,
                                     const std::vector<ExpectedProvider>& rows,
                                     const LetterListing& listing) {
  // An ASSERT rather than an EXPECT, because the loop indexes definitions by row number and must
  // not run when the sizes differ.
  ASSERT_EQ(c.definitions.size(), rows.size());
  // Pointers into rows are enough, as rows is not changed during the check. They are collected in
  // row order, the order expected of instances and resources.
  std::vector<const ExpectedProvider*> ready;
  std::set<std::string> fingerprints;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ExpectedProvider& e = rows[i];
    const catalog::ConnectorDefinition& d = c.definitions[i];
    SCOPED_TRACE(e.id);
    if (e.ready) ready.push_back(&e);
    EXPECT_EQ(d.id, e.id);
    EXPECT_EQ(d.schema_version, 1u);
    EXPECT_EQ(d.display_name, e.name);
    EXPECT_EQ(d.summary, "Nuvra provider-pool read-only connector generated from nuvra.provider." +
                             e.id + ".v1.");
    EXPECT_EQ(d.category, e.category);
    EXPECT_EQ(d.source_kind, "provider_pool");
    // The builder also gives "available" to a ready provider that runs on an existing adapter's
    // connection. The rows cannot express that, so a ready row here stands for a provider with its
    // own connection.
    EXPECT_EQ(d.status, e.ready ? "not-configured" : "available");
    EXPECT_EQ(d.auth_type, e.auth);
    ASSERT_EQ(d.capabilities.size(), e.actions.size());
    // The empty request carries no resource kind, so the entries keep their defaults.
    const auto listed = listing(e.id, {});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), e.actions.size());
    for (std::size_t a = 0; a < e.actions.size(); ++a) {
      const catalog::ConnectorActionDescriptor& action = d.capabilities[a];
      // For the provider "github" and the action "repo.read" this expects
      // "connection.github.repo.read".
      EXPECT_EQ(action.id, "connection." + e.id + "." + e.actions[a]);
      EXPECT_EQ(action.capability_id, e.actions[a]);
      EXPECT_EQ(action.title, e.titles[a]);
      EXPECT_EQ(action.execution_mode, "provider_pool_readonly");
      EXPECT_EQ(action.input_kind, e.input_kinds[a]);
      EXPECT_EQ(action.output_kind, e.output_kinds[a]);
      EXPECT_EQ(action.route_candidate, e.ready);
      // The listing names the same action with the same label, in the same place.
      EXPECT_EQ((*listed)[a].operation, action.capability_id);
      EXPECT_EQ((*listed)[a].label, action.title);
    }
    ASSERT_EQ(d.resources.size(), 1u);
    EXPECT_EQ(d.resources[0].kind, e.kind);
    EXPECT_EQ(d.resources[0].title, e.kind_title);
    EXPECT_EQ(d.resources[0].count, 1u);
    EXPECT_EQ(to_json_text(d.surfaces), R"([{"kind":"app_connections","label":"App Connections",)"
                                        R"("pageId":"appConnections","href":null}])");
    EXPECT_TRUE(d.links.empty());
    // Compared as text, so member order counts too. A provider with three actions must show
    // "capabilityCount":3 and zero for both resource counts.
    EXPECT_EQ(to_json_text(d.stats),
              R"({"configuredResources":0,"enabledResources":0,"capabilityCount":)" +
                  std::to_string(e.actions.size()) + R"(,"lastSeenAt":null})");
    EXPECT_EQ(d.tags, (Texts{"provider-pool", "read-only"}));
    ASSERT_EQ(d.notes.size(), 1u);

    const boost::json::value& m = d.metadata_json;
    ASSERT_TRUE(m.is_object());
    // The same 21 that build_generated_provider_manifest reserves. A member added there has to be
    // counted here.
    EXPECT_EQ(m.as_object().size(), 21u);
    EXPECT_EQ(m.at("providerPool"), "nuvra");
    EXPECT_EQ(text_of(m.at("manifestId")), "nuvra.provider." + e.id + ".v1");
    EXPECT_EQ(text_of(m.at("manifestVersion")), e.version);
    EXPECT_EQ(m.at("schemaVersion"), 3);
    EXPECT_EQ(m.at("sourceMode"), "split");
    EXPECT_EQ(json_texts(m.at("aliases")), e.aliases);
    EXPECT_EQ(m.at("variants"), boost::json::array());
    EXPECT_EQ(text_of(m.at("brandColor")), e.color);
    EXPECT_EQ(text_of(m.at("brand").at("localAsset")), "/connection-brands/apps/" + e.asset);
    EXPECT_EQ(text_of(m.at("packMetadata").at("tier")), e.tier);
    EXPECT_EQ(text_of(m.at("packMetadata").at("providerPack")), e.pack);
    EXPECT_EQ(m.at("packMetadata").at("distribution"), "bundled");
    EXPECT_EQ(text_of(m.at("auth").at("type")), e.auth);
    EXPECT_EQ(text_of(m.at("auth").at("label")), e.auth_label);
    EXPECT_EQ(m.at("auth").at("secret"), true);
    // Both sides are booleans, so this checks two things: oauth2 providers have the "oauth"
    // object, and the others do not.
    EXPECT_EQ(m.at("auth").as_object().contains("oauth"), e.auth == "oauth2");
    const std::string mode = e.auth == "oauth2" ? "byo_oauth" : "api_credential";
    EXPECT_EQ(json::write(m.at("authDelivery")),
              R"({"defaultMode":")" + mode + R"(","deliveryModes":[")" + mode +
                  R"("],"managedOAuth":{"availability":"unavailable","brokerAdapterId":null,)"
                  R"("supportedCustody":[]}})");
    EXPECT_EQ(field_keys(m.at("connectionConfig")), e.config_keys);
    EXPECT_EQ(field_keys(m.at("credentialFields")), e.credential_keys);
    for (const boost::json::value& field : m.at("connectionConfig").as_array()) {
      EXPECT_EQ(field.at("secret"), false);
      const boost::json::object& f = field.as_object();
      // A field may offer a default or an example, but not both.
      EXPECT_FALSE(f.contains("defaultValue") && f.contains("example"));
      // A base URL filled in for the user must be the official one, so the two places in the
      // manifest cannot drift apart.
      if (f.at("key") == "baseUrl" && f.contains("defaultValue")) {
        EXPECT_EQ(f.at("defaultValue"), m.at("officialBaseUrl"));
      }
    }
    for (const boost::json::value& field : m.at("credentialFields").as_array()) {
      // A credential must be marked secret and must not come with a preset value.
      EXPECT_FALSE(field.as_object().contains("defaultValue"));
      EXPECT_EQ(field.at("secret"), true);
    }
    EXPECT_EQ(text_of(m.at("connectionOwnerId")), e.id);
    EXPECT_EQ(text_of(m.at("i18n").at("summaryKey")),
              "appConnections.providers." + e.id + ".summary");
    EXPECT_EQ(text_of(m.at("i18n").at("authHelpKey")),
              "appConnections.providers." + e.id + ".authHelp");
    const boost::json::value& brand = m.at("brand");
    const std::string site(brand.at("websiteUrl").as_string());
    EXPECT_TRUE(site.starts_with("https://")) << site;
    // This is the address icon_of derives when a row gives no icon of its own.
    EXPECT_EQ(text_of(brand.at("iconUrl")), site + "/favicon.ico");
    if (!e.favicon.empty()) {
      EXPECT_EQ(text_of(brand.at("faviconUrl")), e.favicon);
    } else if (brand.as_object().contains("faviconUrl")) {
      EXPECT_EQ(brand.at("faviconUrl"), brand.at("iconUrl"));
    }
    const boost::json::value& maturity = m.at("providerMaturity");
    EXPECT_EQ(maturity.at("level"), e.ready ? "action_ready" : "catalog_only");
    // Stays empty for a provider that is not ready; otherwise "github" with "repo.read" gives
    // "github.repo.read".
    Texts ready_ids;
    if (e.ready) {
      for (const std::string& a : e.actions) ready_ids.push_back(e.id + "." + a);
    }
    EXPECT_EQ(json_texts(maturity.at("readyActionIds")), ready_ids);
    EXPECT_EQ(json_texts(maturity.at("blockerCodes")),
              e.ready ? Texts{} : Texts{"provider_custom_executor_unavailable"});
    EXPECT_EQ(maturity.at("certificationPolicy"), "versioned_90d");
    EXPECT_TRUE(maturity.at("certification").is_null());
    const std::string fp(maturity.at("manifestFingerprint").as_string());
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A set drops repeats, so the size comparison after the loop fails if two providers carry the
    // same fingerprint.
    fingerprints.insert(fp);
    const boost::json::array& from = m.at("generatedFrom").as_array();
    // The seventh file is the response fixture, expected only of ready providers.
    EXPECT_EQ(from.size(), e.ready ? 7u : 6u);
    for (const boost::json::value& path : from) {
      // A search rather than an equality, because a source root may come first. The leading slash
      // in the pattern is present only when that root is not empty.
      EXPECT_NE(std::string(path.as_string())
                    .find("/src/domain/connectors/provider_pool/providers/" + e.id + "/"),
                std::string::npos);
    }
    // Written out, every object lists its keys in ascending byte order.
    const std::string text = json::write(m);
    // "aliases" is the first key in byte order and "variants" the last, so the two ends of the
    // text show whether the sorted order was kept.
    EXPECT_TRUE(text.starts_with(R"({"aliases":)")) << text;
    EXPECT_NE(text.find(R"(,"variants":[]})"), std::string::npos) << text;
  }
  EXPECT_EQ(fingerprints.size(), rows.size());

  // One connection and one handle for each ready row, so index i means the same provider in all
  // three lists.
  ASSERT_EQ(c.instances.size(), ready.size());
  ASSERT_EQ(c.resources.size(), ready.size());
  for (std::size_t i = 0; i < ready.size(); ++i) {
    const ExpectedProvider& e = *ready[i];
    SCOPED_TRACE(e.id);
    const records::ConnectionInstance& app = c.instances[i];
    EXPECT_EQ(app.id, "app:" + e.id);
    EXPECT_EQ(app.connector_id, e.id);
    EXPECT_EQ(app.kind, "app_connection");
    EXPECT_EQ(app.source_kind, "provider_pool");
    EXPECT_EQ(app.display_name, e.name);
    EXPECT_EQ(app.status, "not-configured");
    EXPECT_EQ(app.auth_kind, e.auth);
    EXPECT_EQ(app.config_summary, "Read-only provider-pool connector.");
    EXPECT_EQ(app.resource_count, 1u);
    EXPECT_EQ(app.grant_count, 0u);
    EXPECT_EQ(app.capability_ids, e.actions);
    EXPECT_EQ(to_json_text(app.surfaces), R"([{"kind":"app_connections","label":"App Connections",)"
                                          R"("pageId":"appConnections","href":null}])");
    EXPECT_TRUE(app.links.empty());
    EXPECT_EQ(app.created_at, "");
    EXPECT_EQ(app.updated_at, "");
    EXPECT_FALSE(app.last_tested_at);
    EXPECT_FALSE(app.last_test_result);
    const records::ResourceHandle& r = c.resources[i];
    // The handle's id uses colons and its source_ref, checked below, uses a URI form; both are
    // made from the same provider id and kind.
    EXPECT_EQ(r.id, "provider-pool:" + e.id + ":" + e.kind);
    EXPECT_EQ(r.instance_id, "app:" + e.id);
    EXPECT_EQ(r.connector_id, e.id);
    EXPECT_EQ(r.kind, e.kind);
    EXPECT_EQ(r.display_name, e.kind_title);
    EXPECT_EQ(r.status, "not-configured");
    EXPECT_EQ(r.capability_ids, e.actions);
    EXPECT_EQ(r.source_ref, "provider-pool://" + e.id + "/" + e.kind);
    const boost::json::value& record = manifest_of(c, e.id);
    // Comparing the written text also catches a different key order, which the equality of JSON
    // objects ignores.
    EXPECT_EQ(json::write(app.metadata_json), json::write(record));
    EXPECT_EQ(json::write(r.metadata_json), json::write(record));
  }
}

// The copies are separate values: changing one leaves the others as they were.
inline void expect_separate_copies(catalog::ConnectorCatalogContribution c) {
  // The catalog is taken by value, so the edits below stay out of the caller's copy. A first
  // instance is required, and the code relies on a first resource as well.
  ASSERT_FALSE(c.instances.empty());
  const std::string id = c.instances[0].connector_id;
  const std::string before = json::write(manifest_of(c, id));
  // Two different colours are written, so the last check can tell the instance's copy from the
  // resource's, while the definition must still match the text saved before.
  c.instances[0].metadata_json.as_object()["brandColor"] = "#000000";
  c.resources[0].metadata_json.as_object()["brandColor"] = "#111111";
  EXPECT_EQ(json::write(manifest_of(c, id)), before);
  EXPECT_NE(c.instances[0].metadata_json, c.resources[0].metadata_json);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated::testing
