// Letter a's runnable pairs, request specifications and listing, against rows written out here.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/action_executor.h"
#include "domain/connectors/provider_pool/generated/a/letter_a.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

struct Runnable {
  Sv provider;
  Sv action;
  Sv method;
  Sv path;
};

// The 24 runnable pairs with their method and path.
constexpr Runnable kRunnable[] = {
    {"abuseipdb", "ip.check", "GET", "/api/v2/check"},
    {"abyssale", "design.list", "GET", "/designs"},
    {"accredible", "credential.list", "GET", "/v1/all_credentials"},
    {"activecampaign", "list.list", "GET", "/api/3/lists"},
    {"activecampaign", "campaign.list", "GET", "/api/3/campaigns"},
    {"adafruit_io", "feed.list", "GET", "/api/v2/{username}/feeds"},
    {"adyen", "merchant.list", "GET", "/v3/merchants"},
    {"affinda", "document.list", "GET", "/v3/documents"},
    {"affinity", "list.read", "GET", "/lists"},
    {"agentmail", "inbox.list", "GET", "/v0/inboxes"},
    {"ahrefs", "subscription.read", "GET", "/v3/subscription-info/limits-and-usage"},
    {"aircall", "number.list", "GET", "/v1/numbers"},
    {"aircall", "user.list", "GET", "/v1/users"},
    {"airtable", "base.read", "GET", "/v0/meta/bases/{baseId}/tables"},
    {"airtable", "record.list", "GET", "/v0/{baseId}/{tableIdOrName}"},
    {"amplitude", "chart.read", "GET", "/api/3/chart/{chartId}/query"},
    {"apollo", "organization.search", "POST", "/api/v1/mixed_companies/search"},
    {"asana", "project.list", "GET", "/api/1.0/workspaces/{workspaceId}/projects"},
    {"asana", "task.search", "GET", "/api/1.0/workspaces/{workspaceId}/tasks/search"},
    {"ashby", "candidate.search", "GET", "/candidate.list"},
    {"attio", "record.search", "POST", "/v2/objects/{object}/records/query"},
    {"aws_s3", "bucket.read", "GET", "/{bucketName}"},
    {"aws_s3", "object.search", "GET", "/{bucketName}"},
    {"ayrshare", "profile.list", "GET", "/api/profiles"},
};

std::string dotted(const Runnable& r) {
  return std::string(r.provider) + "." + std::string(r.action);
}

std::vector<std::pair<std::string, std::string>> pairs_of(std::span<const NameValue> list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const NameValue& nv : list) out.emplace_back(nv.name, nv.value);
  return out;
}

std::vector<std::string> texts_of(std::span<const Sv> list) { return {list.begin(), list.end()}; }

TEST(LetterATables, EveryRunnablePairAgreesAcrossTheThreeLookups) {
  for (const Runnable& r : kRunnable) {
    SCOPED_TRACE(dotted(r));
    EXPECT_TRUE(provider_pool_supports_a(r.provider, r.action));
    ASSERT_EQ(provider_pool_action_id_a(r.provider, r.action), dotted(r));
    const auto spec = provider_pool_request_spec_a(r.provider, r.action);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->action_ref, dotted(r));
    EXPECT_EQ(spec->method, r.method);
    EXPECT_EQ(spec->path_template, r.path);
    // The proxy may address the spec's own path with its own method, nothing else.
    EXPECT_EQ(texts_of(spec->proxy_endpoint_patterns),
              std::vector<std::string>{std::string(r.path)});
    EXPECT_EQ(texts_of(spec->proxy_methods), std::vector<std::string>{std::string(r.method)});
    // The values every letter-a record shares.
    EXPECT_EQ(spec->timeout_ms, 20000u);
    EXPECT_EQ(spec->retry_backoff_ms, 250u);
    EXPECT_EQ(spec->response_byte_limit, 65536u);
    EXPECT_EQ(spec->page_size, 0u);
    EXPECT_EQ(spec->first_page, 1u);
    EXPECT_EQ(spec->max_attempts, 2u);
    EXPECT_TRUE(spec->read_only_certified);
    EXPECT_FALSE(spec->basic_password_value);
    EXPECT_FALSE(spec->offset_param);
    EXPECT_FALSE(spec->proxy_executor);
    EXPECT_EQ(spec->requires_connection_base_url, !spec->base_url.has_value());
    if (spec->base_url) {
      EXPECT_TRUE(spec->base_url->starts_with("https://"));
    }
    if (!spec->pagination_kind) {
      EXPECT_EQ(spec->max_pages, 1u);
    }
  }
}

TEST(LetterATables, TheProxyReachesEachSpecsOwnPath) {
  for (const Runnable& r : kRunnable) {
    SCOPED_TRACE(dotted(r));
    const auto spec = *provider_pool_request_spec_a(r.provider, r.action);
    std::string concrete(r.path);
    for (std::size_t open = concrete.find('{'); open != std::string::npos;
         open = concrete.find('{')) {
      concrete.replace(open, concrete.find('}', open) - open + 1, "v1");
    }
    EXPECT_TRUE(check_proxy_endpoint(spec, concrete, "X")) << concrete;
    EXPECT_FALSE(check_proxy_endpoint(spec, concrete + "/../admin", "X"));
    // A pattern with a fixed head refuses a path outside it.
    if (!r.path.starts_with("/{")) {
      const Status denied = check_proxy_endpoint(spec, "/elsewhere", "X");
      ASSERT_FALSE(denied);
      EXPECT_TRUE(denied.error().text().starts_with("[provider_proxy_denied]"))
          << denied.error().text();
    }
  }
}

TEST(LetterATables, EveryOtherPairIsUnknown) {
  struct Miss {
    Sv provider;
    Sv action;
  };
  const Miss misses[] = {
      {"Attio", "record.search"},
      {"attio ", "record.search"},
      {"attio", "Record.search"},
      {"attio", "record.searc"},
      {"attio", "record.search "},
      {"abuseipdb", "ip.checks"},
      {"ably", "channel.list"},
      {"autobound", "account.read"},
      {"asana", "record.search"},
      {"", "ip.check"},
      {"abuseipdb", ""},
      {"abuseipdbabuseip", "ip.check"},
      {"activecampaign_", "list.list"},
      {"aws_s3", "bucket.list"},
      {"coda", "doc.list"},
  };
  for (const Miss& m : misses) {
    SCOPED_TRACE(std::string(m.provider) + "/" + std::string(m.action));
    EXPECT_FALSE(provider_pool_supports_a(m.provider, m.action));
    EXPECT_FALSE(provider_pool_action_id_a(m.provider, m.action));
    EXPECT_FALSE(provider_pool_request_spec_a(m.provider, m.action));
  }
  // Every listed action of a provider that is not in the runnable table stays unknown.
  std::set<std::string> runnable;
  for (const Runnable& r : kRunnable) runnable.insert(dotted(r));
  std::size_t supported = 0;
  for (Sv id : {"a_leads", "ably", "acculynx", "agora", "aimfox", "atlas_so", "autobound", "autom",
                "abuseipdb", "aircall", "aws_s3", "asana"}) {
    const auto listed = provider_pool_listing_a(id, {});
    ASSERT_TRUE(listed) << id;
    for (const auto& entry : *listed) {
      const bool known = provider_pool_supports_a(id, entry.operation);
      EXPECT_EQ(known, runnable.contains(std::string(id) + "." + entry.operation)) << id;
      supported += known;
    }
  }
  EXPECT_EQ(supported, 7u);
}

TEST(LetterATables, RequestSpecificationsOfTheSpecialRows) {
  const auto apollo = *provider_pool_request_spec_a("apollo", "organization.search");
  EXPECT_EQ(apollo.method, "POST");
  EXPECT_FALSE(apollo.base_url);
  EXPECT_TRUE(apollo.requires_connection_base_url);
  EXPECT_EQ(apollo.body_template, R"({"q_organization_name":"{query}","page":1,"per_page":20})");
  EXPECT_EQ(pairs_of(apollo.static_headers),
            (std::vector<std::pair<std::string, std::string>>{
                {"Accept", "application/json"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(apollo.header_name, "X-Api-Key");
  EXPECT_EQ(apollo.header_prefix, "");
  EXPECT_TRUE(apollo.default_query.empty());

  const auto attio = *provider_pool_request_spec_a("attio", "record.search");
  EXPECT_EQ(attio.method, "POST");
  EXPECT_FALSE(attio.body_template);
  EXPECT_EQ(pairs_of(attio.default_query),
            (std::vector<std::pair<std::string, std::string>>{{"q", "{query}"}}));
  EXPECT_EQ(texts_of(attio.required_input_fields), (std::vector<std::string>{"object", "query"}));

  const auto adyen = *provider_pool_request_spec_a("adyen", "merchant.list");
  EXPECT_EQ(adyen.header_scheme, "named_headers");
  EXPECT_EQ(adyen.header_name, "X-API-Key");
  EXPECT_EQ(adyen.header_prefix, "");
  EXPECT_EQ(pairs_of(adyen.named_headers),
            (std::vector<std::pair<std::string, std::string>>{{"X-API-Key", "apiKey"}}));
  EXPECT_EQ(adyen.base_url, "https://management-test.adyen.com");

  const auto abuse = *provider_pool_request_spec_a("abuseipdb", "ip.check");
  EXPECT_EQ(pairs_of(abuse.named_headers),
            (std::vector<std::pair<std::string, std::string>>{{"Key", "apiKey"}}));
  EXPECT_TRUE(abuse.static_headers.empty());
  EXPECT_FALSE(abuse.list_pointer);
  EXPECT_EQ(pairs_of(abuse.default_query), (std::vector<std::pair<std::string, std::string>>{
                                               {"ipAddress", "{query}"}, {"maxAgeInDays", "90"}}));

  for (Sv action : {"user.list", "number.list"}) {
    const auto aircall = *provider_pool_request_spec_a("aircall", action);
    EXPECT_EQ(aircall.header_scheme, "basic");
    EXPECT_EQ(aircall.header_prefix, "Basic ");
    EXPECT_EQ(aircall.basic_username_field, "apiId");
    EXPECT_EQ(aircall.basic_password_field, "apiToken");
    EXPECT_EQ(aircall.pagination_kind, "page");
    EXPECT_EQ(aircall.page_param, "page");
    EXPECT_EQ(aircall.max_pages, 2u);
    EXPECT_FALSE(aircall.base_url);
    EXPECT_TRUE(aircall.static_headers.empty());
  }

  const auto bucket = *provider_pool_request_spec_a("aws_s3", "bucket.read");
  const auto objects = *provider_pool_request_spec_a("aws_s3", "object.search");
  EXPECT_EQ(pairs_of(bucket.default_query),
            (std::vector<std::pair<std::string, std::string>>{{"location", ""}}));
  for (const auto& s3 : {bucket, objects}) {
    EXPECT_EQ(s3.executor, "custom_code");
    EXPECT_EQ(s3.transient_executor, "aws_s3_sigv4_v1");
    EXPECT_EQ(s3.header_scheme, "token");
    EXPECT_EQ(s3.header_name, "Authorization");
    EXPECT_EQ(s3.header_prefix, "Bearer ");
    EXPECT_TRUE(s3.static_headers.empty());
  }
  EXPECT_EQ(bucket.path_template, objects.path_template);

  EXPECT_EQ(provider_pool_request_spec_a("affinity", "list.read")->list_pointer, "$");
  EXPECT_FALSE(provider_pool_request_spec_a("ahrefs", "subscription.read")->list_pointer);
  EXPECT_EQ(provider_pool_request_spec_a("amplitude", "chart.read")->header_prefix, "Basic ");
  EXPECT_EQ(provider_pool_request_spec_a("ashby", "candidate.search")->header_prefix, "Basic ");
  EXPECT_EQ(provider_pool_request_spec_a("accredible", "credential.list")->header_prefix,
            "Token token=");
  const auto adafruit = *provider_pool_request_spec_a("adafruit_io", "feed.list");
  EXPECT_EQ(pairs_of(adafruit.config_placeholders),
            (std::vector<std::pair<std::string, std::string>>{{"username", "username"}}));
  const auto records = *provider_pool_request_spec_a("airtable", "record.list");
  EXPECT_EQ(records.pagination_kind, "cursor");
  EXPECT_EQ(records.cursor_param, "offset");
  EXPECT_EQ(records.next_cursor_path, "offset");
  EXPECT_EQ(provider_pool_request_spec_a("asana", "project.list")->next_cursor_path,
            "next_page.offset");
}

struct ListingRow {
  Sv provider;
  Sv kind;
  Sv action;
  Sv label;
  std::vector<std::string> permissions;
  Sv auth;
};

TEST(LetterAListing, EntriesInCatalogActionOrder) {
  const std::vector<ListingRow> rows = {
      {"ably", "channel", "channel.list", "List Ably channels", {"read"}, "api_key"},
      {"activecampaign",
       "marketing_asset",
       "campaign.list",
       "List ActiveCampaign campaigns",
       {"read"},
       "api_key"},
      {"activecampaign",
       "marketing_asset",
       "list.list",
       "List ActiveCampaign lists",
       {"read"},
       "api_key"},
      {"aircall", "user", "user.list", "List Aircall users", {"read"}, "api_key"},
      {"aircall", "user", "number.list", "List Aircall numbers", {"read"}, "api_key"},
      {"airtable",
       "base",
       "record.list",
       "List Airtable records",
       {"data.records:read"},
       "api_key"},
      {"airtable",
       "base",
       "base.read",
       "Read Airtable base schema",
       {"schema.bases:read"},
       "api_key"},
      {"amplitude", "chart", "chart.read", "Read Amplitude chart", {"read"}, "custom_credential"},
      {"asana", "workspace", "task.search", "Search Asana tasks", {"tasks:read"}, "oauth2"},
      {"asana", "workspace", "project.list", "List Asana projects", {"projects:read"}, "oauth2"},
      {"aws_s3",
       "bucket",
       "object.search",
       "Search S3 objects",
       {"s3:GetObject", "s3:ListBucket"},
       "api_key"},
      {"aws_s3",
       "bucket",
       "bucket.read",
       "Read S3 bucket location",
       {"s3:GetObject", "s3:ListBucket"},
       "api_key"},
      {"atlas_so",
       "communication_account",
       "account.read",
       "Read Atlas.so account status",
       {"read"},
       "api_key"},
      {"autobound",
       "sales_account",
       "account.read",
       "Read Autobound account metadata",
       {"read"},
       "api_key"},
  };
  std::map<Sv, std::vector<const ListingRow*>> by_provider;
  for (const ListingRow& r : rows) by_provider[r.provider].push_back(&r);
  for (const auto& [provider, expected] : by_provider) {
    SCOPED_TRACE(provider);
    const auto listed = provider_pool_listing_a(provider, {});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const ProviderOperationListing& got = (*listed)[i];
      EXPECT_EQ(got.connector_id, provider);
      EXPECT_EQ(got.resource, expected[i]->kind);
      EXPECT_EQ(got.operation, expected[i]->action);
      EXPECT_EQ(got.label, expected[i]->label);
      EXPECT_EQ(got.permissions, expected[i]->permissions);
      EXPECT_EQ(got.auth_kind, expected[i]->auth);
      EXPECT_EQ(got.scope_kinds, (std::vector<std::string>{"organization", "project", "role"}));
      EXPECT_EQ(got.risk, "low");
      EXPECT_FALSE(got.write_operation);
      EXPECT_FALSE(got.approval_required);
    }
  }
}

TEST(LetterAListing, OverrideAndUnknownIds) {
  const auto overridden = *provider_pool_listing_a("aws_s3", {std::string("archive"), {}});
  ASSERT_EQ(overridden.size(), 2u);
  EXPECT_EQ(overridden[0].resource, "archive");
  EXPECT_EQ(overridden[1].resource, "archive");
  // An empty override still replaces the default; AccuLynx's "job" falls back only when absent.
  for (Sv id : {"aws_s3", "acculynx", "ably"}) {
    const auto listed = provider_pool_listing_a(id, {std::string(), {}});
    ASSERT_TRUE(listed) << id;
    for (const auto& e : *listed) {
      EXPECT_EQ(e.resource, "") << id;
    }
  }
  EXPECT_EQ(provider_pool_listing_a("acculynx", {})->at(0).resource, "job");
  EXPECT_EQ(provider_pool_listing_a("acculynx", {std::string("roof"), {}})->at(0).resource, "roof");
  EXPECT_EQ(default_job_resource_kind(std::nullopt), "job");
  EXPECT_EQ(default_job_resource_kind(std::string()), "");
  for (Sv id : {"Ably", "ably ", "", "bamboohr", "aws", "coda"}) {
    EXPECT_FALSE(provider_pool_listing_a(id, {})) << id;
  }
  const auto affinity = *provider_pool_listing_a("affinity", {});
  ASSERT_EQ(affinity.size(), 1u);
  EXPECT_EQ(affinity[0].operation, "list.read");
  EXPECT_EQ(affinity[0].resource, "crm_list");
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
