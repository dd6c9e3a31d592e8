// Test support of the generated letters: a runnable row's every value written out and checked
// against its request specification, listing rows checked with and without a requested kind,
// and the small readers of a built manifest.
#pragma once

#include <algorithm>
#include <cstdint>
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

using Sv = std::string_view;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Texts = std::vector<std::string>;
using Opt = std::optional<std::string>;

// Every field a runnable row sets, written out from the provider's definition.
struct SpecRow {
  // Joined to action by a dot to form the expected action_ref: "hubspot" and "crm.record.read"
  // give "hubspot.crm.record.read".
  Sv provider;
  Sv action;
  // Left empty for a provider without an address of its own; expect_row then wants
  // requires_connection_base_url to be true.
  Opt base_url;
  // Checked twice: as the path template and as the single proxy endpoint pattern.
  Sv path;
  // Compared as a vector, so the order of the names counts as well as the names.
  Texts required;
  Pairs query;
  Pairs headers;
  Sv scheme;
  Sv header;
  Sv prefix;
  Pairs named;
  // Names an input field, whereas basic_password holds the literal value to send; expect_row
  // accepts no row that takes its password from a field.
  Opt basic_user;
  Opt basic_password;
  // For this and the next three, an absent value and an empty string are different expectations,
  // because opt keeps the two apart.
  Opt list;
  Opt title;
  Opt summary;
  Opt url;
  // Stated per row, unlike the timeout and retry numbers, which expect_row holds fixed;
  // generated_request starts it at 65536.
  std::uint64_t byte_limit;
};

// Copies the views into owned strings so that two lists compare by content; order and duplicates
// survive.
inline Pairs pairs_of(std::span<const NameValue> list) {
  Pairs out;
  for (const NameValue& nv : list) out.emplace_back(nv.name, nv.value);
  return out;
}

// The iterator-pair constructor turns each view into a string; an empty span gives an empty
// vector.
inline Texts texts_of(std::span<const Sv> list) { return {list.begin(), list.end()}; }

// An absent view stays absent and a present but empty one becomes an empty string, so a row that
// sets "" is not mistaken for one that sets nothing.
inline Opt opt(const std::optional<Sv>& v) { return v ? Opt(std::string(*v)) : std::nullopt; }

// Uses EXPECT checks throughout, so one wrong field does not hide the others and a single run
// reports every mismatch in the row. It fits plain GET reads: a row that posts a body, as
// HubSpot's search does, fails the method, proxy and body checks.
inline void expect_row(const SpecRow& r, const ProviderRequestSpec& spec) {
  const std::string dotted = std::string(r.provider) + "." + std::string(r.action);
  EXPECT_EQ(spec.action_ref, dotted);
  EXPECT_EQ(opt(spec.base_url), r.base_url);
  // Ties the flag to the address, the same rule by which generated_request derives it: exactly one
  // of the two is set.
  EXPECT_EQ(spec.requires_connection_base_url, !r.base_url.has_value());
  EXPECT_EQ(spec.method, "GET");
  EXPECT_EQ(spec.path_template, r.path);
  // Exactly one pattern is allowed, equal to the path, so a row cannot widen what the proxy
  // accepts beyond its own request.
  EXPECT_EQ(texts_of(spec.proxy_endpoint_patterns), Texts{std::string(r.path)});
  EXPECT_EQ(texts_of(spec.proxy_methods), Texts{"GET"});
  EXPECT_EQ(texts_of(spec.required_input_fields), r.required);
  EXPECT_EQ(pairs_of(spec.default_query), r.query);
  EXPECT_EQ(pairs_of(spec.static_headers), r.headers);
  EXPECT_EQ(spec.header_scheme, r.scheme);
  EXPECT_EQ(spec.header_name, r.header);
  EXPECT_EQ(spec.header_prefix, r.prefix);
  EXPECT_EQ(pairs_of(spec.named_headers), r.named);
  EXPECT_EQ(opt(spec.basic_username_field), r.basic_user);
  EXPECT_FALSE(spec.basic_password_field);
  EXPECT_EQ(opt(spec.basic_password_value), r.basic_password);
  EXPECT_EQ(opt(spec.list_pointer), r.list);
  EXPECT_EQ(opt(spec.title_path), r.title);
  EXPECT_EQ(opt(spec.summary_path), r.summary);
  EXPECT_EQ(opt(spec.url_path), r.url);
  EXPECT_EQ(spec.response_byte_limit, r.byte_limit);
  // What every generated read shares.
  EXPECT_EQ(spec.executor, "generic_http");
  // The optional members from here on are tested for presence, not content: even an empty string
  // set in one of them would fail.
  EXPECT_FALSE(spec.transient_executor);
  EXPECT_FALSE(spec.proxy_executor);
  EXPECT_FALSE(spec.body_template);
  EXPECT_FALSE(spec.pagination_kind);
  EXPECT_FALSE(spec.page_param);
  EXPECT_FALSE(spec.cursor_param);
  EXPECT_FALSE(spec.next_cursor_path);
  EXPECT_FALSE(spec.offset_param);
  EXPECT_TRUE(spec.config_placeholders.empty());
  // These numbers are the ones generated_request writes. A row that alters one in its with_request
  // callback fails here, so a deliberate change to the common form has to be made in both places.
  EXPECT_EQ(spec.timeout_ms, 20000u);
  EXPECT_EQ(spec.retry_backoff_ms, 250u);
  EXPECT_EQ(spec.page_size, 0u);
  EXPECT_EQ(spec.first_page, 1u);
  EXPECT_EQ(spec.max_attempts, 2u);
  // With no paging parameter, a page size of 0 and a first page of 1, a read is one page, tried at
  // most twice.
  EXPECT_EQ(spec.max_pages, 1u);
  EXPECT_TRUE(spec.read_only_certified);
}

// One expected listing entry. Rows of the same provider must stand in the order the listing
// returns them; values shared by every entry, such as risk and scope kinds, are checked as
// constants in expect_listing instead.
struct ListingRow {
  Sv provider;
  Sv action;
  Sv label;
  Sv kind;
  Texts permissions;
};

// Takes the letter's listing function by pointer, so a function such as provider_pool_listing_h
// can be passed as it is. A failed ASSERT leaves the whole function, so later providers are then
// not checked.
inline void expect_listing(std::span<const ListingRow> rows,
                           std::optional<std::vector<ProviderOperationListing>> (*listing)(
                               Sv, const ProviderOperationListingRequest&)) {
  // Groups the rows by provider while keeping their order within each group, so a provider's rows
  // need not be adjacent. The pointers refer into rows, which outlives the map.
  std::map<Sv, std::vector<const ListingRow*>> by_provider;
  for (const ListingRow& r : rows) by_provider[r.provider].push_back(&r);
  for (const auto& [provider, expected] : by_provider) {
    SCOPED_TRACE(provider);
    // An empty request names no kind, so each entry must come back with its own default kind.
    const auto listed = listing(provider, {});
    ASSERT_TRUE(listed);
    // Must hold before the loop, which indexes the listing by the expected count; it also catches
    // surplus entries.
    ASSERT_EQ(listed->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const ProviderOperationListing& got = (*listed)[i];
      EXPECT_EQ(got.connector_id, provider);
      EXPECT_EQ(got.resource, expected[i]->kind);
      EXPECT_EQ(got.operation, expected[i]->action);
      EXPECT_EQ(got.label, expected[i]->label);
      EXPECT_EQ(got.permissions, expected[i]->permissions);
      EXPECT_EQ(got.auth_kind, "api_key");
      EXPECT_EQ(got.scope_kinds, (Texts{"organization", "project", "role"}));
      EXPECT_EQ(got.risk, "low");
      EXPECT_FALSE(got.write_operation);
      EXPECT_FALSE(got.approval_required);
    }
    // A requested kind, even an empty one, replaces every entry's.
    for (const std::string& kind : {std::string("survey"), std::string()}) {
      // The empty string shows that the presence of a kind decides, not its content: a test for
      // emptiness in the listing would bring the default kinds back and fail here.
      const auto overridden = listing(provider, {kind, {}});
      ASSERT_TRUE(overridden);
      for (const auto& e : *overridden) EXPECT_EQ(e.resource, kind);
    }
  }
}

// Throws when the value is not an array or an item is not a string, which ends the test as a
// failure.
inline Texts texts(const boost::json::value& v) {
  Texts out;
  for (const boost::json::value& item : v.as_array()) out.emplace_back(item.as_string());
  return out;
}

// A string comes back without quotes, anything else as its JSON text, so a null or number can be
// compared as text without throwing.
inline std::string s(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::write(v);
}

// The id must belong to a definition in c. The result is a reference into c, so c has to outlive
// its use.
inline const boost::json::value& manifest_of(const catalog::ConnectorCatalogContribution& c,
                                             std::string_view id) {
  return std::find_if(c.definitions.begin(), c.definitions.end(),
                      [&](const auto& d) { return d.id == id; })
      ->metadata_json;
}

// The shape every generated manifest keeps: 21 members in ascending key order, nulls and empty
// lists present, distinct fingerprints, one source-folder root, no default in a credential field,
// a default or (without an address of the provider's own) an example in the base URL field.
inline void expect_manifest_shapes(const catalog::ConnectorCatalogContribution& c,
                                   std::size_t providers) {
  // Both sets collapse duplicates, so their sizes after the loop tell how many different values
  // were seen.
  std::set<std::string> fingerprints;
  std::set<std::string> roots;
  for (const catalog::ConnectorDefinition& d : c.definitions) {
    SCOPED_TRACE(d.id);
    // Key order is checked on the written text, since looking members up in the parsed object says
    // nothing about their order.
    const std::string text = json::write(d.metadata_json);
    EXPECT_TRUE(text.starts_with(R"({"aliases":)")) << text;
    EXPECT_NE(text.find(R"("auth":{"label":)"), std::string::npos);
    // The closing quote and colon in the pattern keep "auth" from matching the start of
    // "authDelivery".
    EXPECT_LT(text.find(R"("auth":)"), text.find(R"("authDelivery":)"));
    EXPECT_NE(text.find(R"("variants":[]})"), std::string::npos);
    // The trailing comma pins the whole number, so 30 would not pass for 3.
    EXPECT_NE(text.find(R"("schemaVersion":3,)"), std::string::npos);
    EXPECT_NE(text.find(R"("brokerAdapterId":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("certification":null,)"), std::string::npos);
    EXPECT_NE(text.find(R"("supportedCustody":[])"), std::string::npos);
    EXPECT_EQ(text.find("oauth\""), std::string::npos);
    const boost::json::object& m = d.metadata_json.as_object();
    EXPECT_EQ(m.size(), 21u);
    EXPECT_FALSE(m.contains("managedOAuth"));
    const std::string fp(m.at("providerMaturity").at("manifestFingerprint").as_string());
    EXPECT_EQ(fp.size(), 64u);
    // Only lower-case hex digits pass; an upper-case fingerprint of the right length fails.
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
    fingerprints.insert(fp);
    const boost::json::array& from = m.at("generatedFrom").as_array();
    for (const boost::json::value& path : from) {
      const std::string p(path.as_string());
      // The root is the text before the first slash: "a/src/x" gives "a". All paths of all
      // definitions must share one.
      roots.insert(p.substr(0, p.find('/')));
      // The slash after the id makes it a complete folder name, so an id that merely begins
      // another provider's folder name does not match.
      EXPECT_NE(p.find("/src/domain/connectors/provider_pool/providers/" + d.id + "/"),
                std::string::npos);
    }
    // The last path depends on the count: seven sources end with the response fixture, any other
    // number with the readiness fixture.
    EXPECT_TRUE(
        std::string(from.back().as_string())
            .ends_with(from.size() == 7 ? "fixtures/response.json" : "fixtures/readiness.json"));
    for (const boost::json::value& field : m.at("credentialFields").as_array()) {
      EXPECT_FALSE(field.as_object().contains("defaultValue"));
      EXPECT_EQ(field.at("key"), "apiKey");
      EXPECT_EQ(field.at("secret"), true);
      EXPECT_EQ(field.at("optional"), false);
    }
    // An empty list passes, as for a provider without connection settings; each entry that is
    // present must be the base URL field.
    for (const boost::json::value& field : m.at("connectionConfig").as_array()) {
      EXPECT_EQ(field.at("key"), "baseUrl");
      EXPECT_EQ(field.at("order"), 1);
      EXPECT_EQ(field.at("secret"), false);
      // A default where the provider has an address, an example where it has none.
      EXPECT_NE(field.as_object().contains("defaultValue"), field.as_object().contains("example"));
      // Together with the check above this leaves two valid forms: an official address with a
      // default, or a null address with an example.
      EXPECT_EQ(field.as_object().contains("example"), m.at("officialBaseUrl").is_null());
    }
    const std::string site(m.at("brand").at("websiteUrl").as_string());
    EXPECT_TRUE(site.starts_with("https://"));
    EXPECT_EQ(s(m.at("brand").at("iconUrl")), site + "/favicon.ico");
    EXPECT_EQ(m.at("brand").at("faviconUrl"), m.at("brand").at("iconUrl"));
  }
  // Fewer distinct fingerprints than providers means that two manifests share one or a definition
  // is missing.
  EXPECT_EQ(fingerprints.size(), providers);
  EXPECT_EQ(roots.size(), 1u);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated::test_support
