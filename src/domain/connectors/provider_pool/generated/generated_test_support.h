// Test support of the generated letters: a runnable row's every value written out and checked
// against its request specification, listing rows checked with and without a requested kind,
// and the small readers of a built manifest.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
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
  Sv provider;
  Sv action;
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
  std::uint64_t byte_limit;
};

inline Pairs pairs_of(std::span<const NameValue> list) {
  Pairs out;
  for (const NameValue& nv : list) out.emplace_back(nv.name, nv.value);
  return out;
}

inline Texts texts_of(std::span<const Sv> list) { return {list.begin(), list.end()}; }

inline Opt opt(const std::optional<Sv>& v) { return v ? Opt(std::string(*v)) : std::nullopt; }

inline void expect_row(const SpecRow& r, const ProviderRequestSpec& spec) {
  const std::string dotted = std::string(r.provider) + "." + std::string(r.action);
  EXPECT_EQ(spec.action_ref, dotted);
  EXPECT_EQ(opt(spec.base_url), r.base_url);
  EXPECT_EQ(spec.requires_connection_base_url, !r.base_url.has_value());
  EXPECT_EQ(spec.method, "GET");
  EXPECT_EQ(spec.path_template, r.path);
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

inline void expect_listing(std::span<const ListingRow> rows,
                           std::optional<std::vector<ProviderOperationListing>> (*listing)(
                               Sv, const ProviderOperationListingRequest&)) {
  std::map<Sv, std::vector<const ListingRow*>> by_provider;
  for (const ListingRow& r : rows) by_provider[r.provider].push_back(&r);
  for (const auto& [provider, expected] : by_provider) {
    SCOPED_TRACE(provider);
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

inline Texts texts(const boost::json::value& v) {
  Texts out;
  for (const boost::json::value& item : v.as_array()) out.emplace_back(item.as_string());
  return out;
}

inline std::string s(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::write(v);
}

inline const boost::json::value& manifest_of(const catalog::ConnectorCatalogContribution& c,
                                             std::string_view id) {
  return std::find_if(c.definitions.begin(), c.definitions.end(),
                      [&](const auto& d) { return d.id == id; })
      ->metadata_json;
}

}  // namespace nuvra::domain::connectors::provider_pool::generated::test_support
