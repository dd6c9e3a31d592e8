// Letter f's runnable pairs, request specifications and listing, against rows written out here.
#include <map>

#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/generated/f/letter_f.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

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

Pairs pairs_of(std::span<const NameValue> list) {
  Pairs out;
  for (const NameValue& nv : list) out.emplace_back(nv.name, nv.value);
  return out;
}

Texts texts_of(std::span<const Sv> list) { return {list.begin(), list.end()}; }

Opt opt(const std::optional<Sv>& v) { return v ? Opt(std::string(*v)) : std::nullopt; }

void expect_row(const SpecRow& r, const ProviderRequestSpec& spec) {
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

void expect_listing(std::span<const ListingRow> rows,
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

const Pairs kAccept = {{"Accept", "application/json"}};
const Opt kNone;

// Freshdesk and Freshservice: the API key as the Basic user with the documented password.
SpecRow freshworks(Sv provider, Sv action, Sv path, Opt list) {
  return {provider, action,          kNone,           path,          {},    {},
          {},       "basic",         "Authorization", "Basic ",      {},    "apiKey",
          "X",      std::move(list), "name",          "description", kNone, 65536};
}

const std::vector<SpecRow>& spec_rows() {
  static const std::vector<SpecRow> rows = {
      {"figma",
       "file.read",
       "https://api.figma.com",
       "/v1/files/{fileKey}/meta",
       {"fileKey"},
       {},
       kAccept,
       "token",
       "X-Figma-Token",
       "",
       {},
       kNone,
       kNone,
       kNone,
       "name",
       "last_touched_at",
       "thumbnail_url",
       65536},
      {"figma",
       "project.files.list",
       "https://api.figma.com",
       "/v1/projects/{projectId}/files",
       {"projectId"},
       {},
       kAccept,
       "token",
       "X-Figma-Token",
       "",
       {},
       kNone,
       kNone,
       "files",
       "name",
       "last_modified",
       "thumbnail_url",
       65536},
      {"fillout",
       "form.list",
       "https://api.fillout.com",
       "/v1/api/forms",
       {},
       {},
       kAccept,
       "token",
       "Authorization",
       "Bearer ",
       {},
       kNone,
       kNone,
       kNone,
       "name",
       "status",
       kNone,
       65536},
      {"firecrawl",
       "credit_usage.read",
       "https://api.firecrawl.dev",
       "/v2/team/credit-usage",
       {},
       {},
       {},
       "token",
       "Authorization",
       "Bearer ",
       {},
       kNone,
       kNone,
       kNone,
       "data.planCredits",
       "data.remainingCredits",
       kNone,
       32768},
      {"firehydrant",
       "incident.list",
       "https://api.firehydrant.io",
       "/v1/incidents",
       {},
       {},
       kAccept,
       "token",
       "Authorization",
       "Bearer ",
       {},
       kNone,
       kNone,
       "data",
       "name",
       "current_milestone",
       kNone,
       65536},
      {"formbricks",
       "survey.list",
       "https://app.formbricks.com",
       "/api/v1/management/surveys",
       {},
       {},
       {},
       "named_headers",
       "x-api-key",
       "",
       {{"x-api-key", "apiKey"}},
       kNone,
       kNone,
       "data.surveys",
       "name",
       "status",
       kNone,
       65536},
      freshworks("freshdesk", "group.list", "/api/v2/groups", "$"),
      freshworks("freshdesk", "product.list", "/api/v2/products", "$"),
      freshworks("freshservice", "department.list", "/api/v2/departments", "departments"),
      {"front",
       "account.list",
       "https://api2.frontapp.com",
       "/accounts",
       {},
       {},
       {},
       "token",
       "Authorization",
       "Bearer ",
       {},
       kNone,
       kNone,
       "_results",
       "name",
       "status",
       kNone,
       65536},
  };
  return rows;
}

TEST(LetterFTables, EveryRunnableRowHoldsItsValues) {
  catalog::ConnectorCatalogContribution c;
  register_provider_pool_f(c);
  for (const SpecRow& r : spec_rows()) {
    SCOPED_TRACE(std::string(r.provider) + "/" + std::string(r.action));
    EXPECT_TRUE(provider_pool_supports_f(r.provider, r.action));
    EXPECT_EQ(provider_pool_action_id_f(r.provider, r.action),
              std::string(r.provider) + "." + std::string(r.action));
    const auto spec = provider_pool_request_spec_f(r.provider, r.action);
    ASSERT_TRUE(spec);
    expect_row(r, *spec);
    // The preset base is the address the manifest shows; none where the manifest has none.
    const auto record = std::find_if(c.definitions.begin(), c.definitions.end(),
                                     [&](const auto& d) { return d.id == r.provider; });
    ASSERT_NE(record, c.definitions.end());
    const boost::json::value& official = record->metadata_json.at("officialBaseUrl");
    if (r.base_url) {
      EXPECT_EQ(official.as_string(), *r.base_url);
    } else {
      EXPECT_TRUE(official.is_null());
    }
  }
}

TEST(LetterFTables, EveryOtherPairIsUnknown) {
  struct Miss {
    Sv provider;
    Sv action;
  };
  const Miss misses[] = {
      {"fixer", "account.read"},
      {"firstbase", "asset.list"},
      {"Figma", "file.read"},
      {"figma", "project.files.lis"},
      {"front", "account.listing"},
      {"front", "account.list "},
      {"feathery", "form.list"},
      {"fillout", "forms.list"},
      {"freshdesk", "Group.list"},
      {"freshservice", "group.list"},
      {"freshsales", "account.read"},
      {"float", "project.list"},
      {"folk", "group.list"},
      {"formbricks", "survey.read"},
      {"firecrawl", "credit_usage"},
      {"", "file.read"},
      {"figma", ""},
      {"easypost", "tracker.list"},
  };
  for (const Miss& m : misses) {
    SCOPED_TRACE(std::string(m.provider) + "/" + std::string(m.action));
    EXPECT_FALSE(provider_pool_supports_f(m.provider, m.action));
    EXPECT_FALSE(provider_pool_action_id_f(m.provider, m.action));
    EXPECT_FALSE(provider_pool_request_spec_f(m.provider, m.action));
  }
}

TEST(LetterFListing, EntriesInCatalogActionOrder) {
  const std::vector<ListingRow> rows = {
      {"feathery", "form.list", "List Feathery forms", "form", {"read"}},
      {"featurebase", "feedback.list", "List Featurebase feedback", "feedback", {"read"}},
      {"fellow", "meeting.list", "List Fellow meetings", "meeting", {"read"}},
      {"felt", "map.list", "List Felt maps", "map", {"read"}},
      {"fern", "account.read", "Read Fern account status", "provider_account", {"read"}},
      {"ffhub", "account.read", "Read FFHub account status", "provider_account", {"read"}},
      {"fiber_ai", "account.read", "Read Fiber AI account status", "provider_account", {"read"}},
      {"fidel_api", "account.read", "Read Fidel API account status", "provider_account", {"read"}},
      {"figma", "file.read", "Read Figma file metadata", "file", {"file_metadata:read"}},
      {"figma", "project.files.list", "List Figma project files", "file", {"projects:read"}},
      {"files_com", "file.list", "List Files.com files", "file", {"read"}},
      {"fillout", "form.list", "List Fillout forms", "form", {"read"}},
      {"finage", "account.read", "Read Finage account status", "provider_account", {"read"}},
      {"financial_modeling_prep",
       "account.read",
       "Read Financial Modeling Prep account status",
       "provider_account",
       {"read"}},
      {"findymail", "account.read", "Read Findymail account status", "provider_account", {"read"}},
      {"fireberry", "account.list", "List Fireberry accounts", "crm_account", {"read"}},
      {"firecrawl",
       "credit_usage.read",
       "Read Firecrawl credit usage",
       "provider_account",
       {"read"}},
      {"fireflies", "account.read", "Read Fireflies account status", "provider_account", {"read"}},
      {"firehydrant", "incident.list", "List FireHydrant incidents", "incident", {"read"}},
      {"firstbase", "asset.list", "List Firstbase assets", "asset", {"read"}},
      {"fixer", "account.read", "Read Fixer account status", "provider_account", {"read"}},
      {"flagsmith", "account.read", "Read Flagsmith account status", "provider_account", {"read"}},
      {"float", "project.list", "List Float projects", "resource_project", {"read"}},
      {"flomo", "memo.list", "List flomo memos", "memo", {"read"}},
      {"flowise_ai", "account.read", "Read FlowiseAI account status", "provider_account", {"read"}},
      {"fluxguard", "account.read", "Read Fluxguard account status", "provider_account", {"read"}},
      {"fly_io", "account.read", "Read Fly.io account status", "provider_account", {"read"}},
      {"folk", "group.list", "List folk groups", "crm_group", {"read"}},
      {"fomo", "account.read", "Read Fomo account status", "provider_account", {"read"}},
      {"football_data",
       "account.read",
       "Read football-data.org account status",
       "provider_account",
       {"read"}},
      {"forem", "account.read", "Read Forem account status", "provider_account", {"read"}},
      {"formbricks", "survey.list", "List Formbricks surveys", "survey", {"read"}},
      {"formcarry", "account.read", "Read Formcarry account status", "provider_account", {"read"}},
      {"formsite", "account.read", "Read Formsite account status", "provider_account", {"read"}},
      {"formspree", "account.read", "Read Formspree account status", "provider_account", {"read"}},
      {"foursquare",
       "account.read",
       "Read Foursquare account status",
       "provider_account",
       {"read"}},
      {"foxit_cloud_api",
       "account.read",
       "Read Foxit Cloud API account status",
       "provider_account",
       {"read"}},
      {"fraudlabs_pro",
       "account.read",
       "Read FraudLabs Pro account status",
       "provider_account",
       {"read"}},
      {"freshdesk", "group.list", "List Freshdesk groups", "support_group", {"read"}},
      {"freshdesk", "product.list", "List Freshdesk products", "support_group", {"read"}},
      {"freshsales",
       "account.read",
       "Read Freshsales account status",
       "provider_account",
       {"read"}},
      {"freshservice",
       "department.list",
       "List Freshservice departments",
       "service_department",
       {"read"}},
      {"front", "account.list", "List Front accounts", "communication_account", {"read"}},
  };
  expect_listing(rows, &provider_pool_listing_f);
  EXPECT_EQ(rows.size(), 43u);
}

TEST(LetterFListing, OtherIdsAreNotLetterFs) {
  for (Sv id : {"Felt", "fel", "gmail", "", "felt ", "figma_", "easypost"}) {
    EXPECT_FALSE(provider_pool_listing_f(id, {})) << id;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
