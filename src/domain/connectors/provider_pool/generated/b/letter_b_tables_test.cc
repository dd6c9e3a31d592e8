// Letter b's runnable pairs, request specifications and listing, against rows written out here.
#include <map>

#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/action_executor.h"
#include "domain/connectors/provider_pool/generated/a/letter_a.h"
#include "domain/connectors/provider_pool/generated/b/letter_b.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Texts = std::vector<std::string>;

Pairs pairs_of(std::span<const NameValue> list) {
  Pairs out;
  for (const NameValue& nv : list) out.emplace_back(nv.name, nv.value);
  return out;
}

Texts texts_of(std::span<const Sv> list) { return {list.begin(), list.end()}; }

struct Row {
  Sv provider;
  Sv action;
  std::optional<Sv> base;  // none: the connection's own
  Sv path;
  Texts required;
  Pairs query;
  Sv scheme;
  Sv header;
  Sv prefix;
  Pairs named;
  bool accept;  // sends ("Accept", "application/json")
  std::optional<Sv> list;
  Sv title;
  std::optional<Sv> summary;
  std::optional<Sv> url;
};

const std::optional<Sv> kNo = std::nullopt;

// The 16 runnable pairs, as the request table of the letter gives them.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"bamboohr",
       "employee.list",
       kNo,
       "/api/gateway.php/{companyDomain}/v1/employees/directory",
       {"companyDomain"},
       {},
       "token",
       "Authorization",
       "Basic ",
       {},
       true,
       "employees",
       "displayName",
       "jobTitle",
       "id"},
      {"bannerbear",
       "template.list",
       "https://api.bannerbear.com",
       "/v2/templates",
       {},
       {},
       "token",
       "Authorization",
       "Bearer ",
       {},
       true,
       kNo,
       "name",
       "uid",
       kNo},
      {"beehiiv",
       "publication.list",
       "https://api.beehiiv.com",
       "/v2/publications",
       {},
       {{"limit", "20"}},
       "token",
       "Authorization",
       "Bearer ",
       {},
       false,
       "data",
       "name",
       "id",
       kNo},
      {"bettercontact",
       "account.read",
       "https://app.bettercontact.rocks",
       "/account",
       {"email"},
       {},
       "named_headers",
       "X-API-Key",
       "",
       {{"X-API-Key", "apiKey"}},
       true,
       kNo,
       "email",
       "credits_left",
       kNo},
      {"bigcommerce",
       "product.list",
       "https://api.bigcommerce.com",
       "/stores/{storeHash}/v3/catalog/products",
       {},
       {},
       "token",
       "X-Auth-Token",
       "",
       {},
       true,
       "data",
       "name",
       "sku",
       kNo},
      {"bitbucket",
       "repository.search",
       "https://api.bitbucket.org",
       "/2.0/repositories",
       {"query"},
       {{"q", "{query}"}},
       "token",
       "Authorization",
       "Bearer ",
       {},
       false,
       "values",
       "full_name",
       "description",
       "links.html.href"},
      {"bitbucket",
       "pull_request.search",
       "https://api.bitbucket.org",
       "/2.0/repositories/{workspace}/{repo_slug}/pullrequests",
       {"workspace", "repo_slug", "query"},
       {{"q", "{query}"}},
       "token",
       "Authorization",
       "Bearer ",
       {},
       false,
       "values",
       "title",
       "summary.raw",
       "links.html.href"},
      {"bitly",
       "group.list",
       "https://api-ssl.bitly.com",
       "/v4/groups",
       {},
       {},
       "token",
       "Authorization",
       "Bearer ",
       {},
       false,
       "groups",
       "name",
       "guid",
       kNo},
      {"bitrise",
       "account.read",
       "https://api.bitrise.io",
       "/v0.1/me",
       {},
       {},
       "token",
       "Authorization",
       "",
       {},
       true,
       kNo,
       "data.username",
       "data.slug",
       kNo},
      {"box",
       "file.search",
       "https://api.box.com",
       "/2.0/search",
       {"query"},
       {{"query", "{query}"}, {"limit", "20"}},
       "token",
       "Authorization",
       "Bearer ",
       {},
       true,
       "entries",
       "name",
       "description",
       "shared_link.url"},
      {"box",
       "file.read",
       "https://api.box.com",
       "/2.0/files/{fileId}",
       {"fileId"},
       {},
       "token",
       "Authorization",
       "Bearer ",
       {},
       true,
       kNo,
       "name",
       "description",
       "shared_link.url"},
      {"brandfetch",
       "brand.search",
       "https://api.brandfetch.io",
       "/v2/search/{query}",
       {"query"},
       {},
       "token",
       "Authorization",
       "Bearer ",
       {},
       true,
       kNo,
       "name",
       "domain",
       kNo},
      {"brave_search",
       "web.search",
       "https://api.search.brave.com",
       "/res/v1/web/search",
       {"query"},
       {{"q", "{query}"}, {"count", "10"}},
       "named_headers",
       "X-Subscription-Token",
       "",
       {{"X-Subscription-Token", "apiKey"}},
       true,
       "web.results",
       "title",
       "description",
       "url"},
      {"brevo",
       "campaign.list",
       kNo,
       "/v3/emailCampaigns",
       {},
       {{"limit", "20"}, {"offset", "0"}, {"sort", "desc"}, {"excludeHtmlContent", "true"}},
       "token",
       "api-key",
       "",
       {},
       true,
       "campaigns",
       "name",
       "status",
       kNo},
      {"brevo",
       "list.list",
       kNo,
       "/v3/contacts/lists",
       {},
       {{"limit", "20"}, {"offset", "0"}, {"sort", "desc"}},
       "token",
       "api-key",
       "",
       {},
       true,
       "lists",
       "name",
       "folderId",
       kNo},
      {"brex",
       "transaction.list",
       "https://platform.brexapis.com",
       "/v2/transactions/card/primary",
       {},
       {},
       "token",
       "Authorization",
       "Bearer ",
       {},
       true,
       "items",
       "description",
       "amount.amount",
       "id"},
  };
  return table;
}

std::string dotted(Sv provider, Sv action) {
  return std::string(provider) + "." + std::string(action);
}

TEST(LetterBTables, EveryRunnablePairAgreesAcrossTheThreeLookups) {
  ASSERT_EQ(rows().size(), 16u);
  for (const Row& r : rows()) {
    SCOPED_TRACE(dotted(r.provider, r.action));
    EXPECT_TRUE(provider_pool_supports_b(r.provider, r.action));
    ASSERT_EQ(provider_pool_action_id_b(r.provider, r.action), dotted(r.provider, r.action));
    const auto spec = provider_pool_request_spec_b(r.provider, r.action);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->action_ref, dotted(r.provider, r.action));
    EXPECT_EQ(spec->base_url, r.base);
    EXPECT_EQ(spec->requires_connection_base_url, !r.base.has_value());
    EXPECT_EQ(spec->path_template, r.path);
    EXPECT_EQ(texts_of(spec->required_input_fields), r.required);
    EXPECT_EQ(pairs_of(spec->default_query), r.query);
    EXPECT_EQ(spec->header_scheme, r.scheme);
    EXPECT_EQ(spec->header_name, r.header);
    EXPECT_EQ(spec->header_prefix, r.prefix);
    EXPECT_EQ(pairs_of(spec->named_headers), r.named);
    const Pairs accept = {{"Accept", "application/json"}};
    EXPECT_EQ(pairs_of(spec->static_headers), r.accept ? accept : Pairs{});
    EXPECT_EQ(spec->list_pointer, r.list);
    EXPECT_EQ(spec->title_path, r.title);
    EXPECT_EQ(spec->summary_path, r.summary);
    EXPECT_EQ(spec->url_path, r.url);
    // What every letter-b record shares.
    EXPECT_EQ(spec->method, "GET");
    EXPECT_FALSE(spec->body_template);
    EXPECT_EQ(spec->executor, "generic_http");
    EXPECT_FALSE(spec->transient_executor);
    EXPECT_FALSE(spec->proxy_executor);
    EXPECT_FALSE(spec->basic_username_field);
    EXPECT_FALSE(spec->basic_password_field);
    EXPECT_FALSE(spec->basic_password_value);
    EXPECT_FALSE(spec->cursor_param);
    EXPECT_FALSE(spec->next_cursor_path);
    EXPECT_EQ(texts_of(spec->proxy_endpoint_patterns), Texts{std::string(r.path)});
    EXPECT_EQ(texts_of(spec->proxy_methods), Texts{"GET"});
    EXPECT_EQ(spec->timeout_ms, 20000u);
    EXPECT_EQ(spec->retry_backoff_ms, 250u);
    EXPECT_TRUE(spec->read_only_certified);
    const bool bitrise = r.provider == "bitrise";
    EXPECT_EQ(spec->response_byte_limit, bitrise ? 32768u : 65536u);
    EXPECT_EQ(spec->max_attempts, bitrise ? 1u : 2u);
    const Pairs store = {{"storeHash", "storeHash"}};
    EXPECT_EQ(pairs_of(spec->config_placeholders), r.provider == "bigcommerce" ? store : Pairs{});
    if (r.base) {
      EXPECT_TRUE(r.base->starts_with("https://"));
    }
    // The proxy reaches the spec's own path, nothing outside it.
    std::string concrete(r.path);
    for (std::size_t open = concrete.find('{'); open != std::string::npos;
         open = concrete.find('{')) {
      concrete.replace(open, concrete.find('}', open) - open + 1, "v1");
    }
    EXPECT_TRUE(check_proxy_endpoint(*spec, concrete, "X")) << concrete;
    EXPECT_FALSE(check_proxy_endpoint(*spec, concrete + "/../admin", "X"));
    EXPECT_FALSE(check_proxy_endpoint(*spec, "/elsewhere", "X"));
  }
}

TEST(LetterBTables, OnlyThreeActionsPage) {
  struct Paging {
    Sv provider;
    Sv action;
    std::optional<Sv> kind;
    std::optional<Sv> page_param;
    std::optional<Sv> offset_param;
    std::uint32_t step;
    std::uint32_t first;
    std::uint8_t pages;
  };
  const std::map<std::string, Paging> paging = {
      {"box.file.search", {"box", "file.search", "offset", kNo, "offset", 20, 0, 2}},
      {"bitbucket.repository.search",
       {"bitbucket", "repository.search", "page", "page", kNo, 0, 1, 2}},
      {"bitbucket.pull_request.search",
       {"bitbucket", "pull_request.search", "page", "page", kNo, 0, 1, 2}},
  };
  for (const Row& r : rows()) {
    const std::string key = dotted(r.provider, r.action);
    SCOPED_TRACE(key);
    const auto spec = *provider_pool_request_spec_b(r.provider, r.action);
    const auto found = paging.find(key);
    const Paging none{r.provider, r.action, kNo, kNo, kNo, 0, 1, 1};
    const Paging& p = found != paging.end() ? found->second : none;
    EXPECT_EQ(spec.pagination_kind, p.kind);
    EXPECT_EQ(spec.page_param, p.page_param);
    EXPECT_EQ(spec.offset_param, p.offset_param);
    EXPECT_EQ(spec.page_size, p.step);
    EXPECT_EQ(spec.first_page, p.first);
    EXPECT_EQ(spec.max_pages, p.pages);
  }
}

TEST(LetterBTables, EveryOtherPairIsUnknown) {
  struct Miss {
    Sv provider;
    Sv action;
  };
  const Miss misses[] = {
      {"Box", "file.read"},
      {"box", "file.read "},
      {"box", "file.rea"},
      {"box ", "file.read"},
      {"box", "File.read"},
      {"bark", "account.read"},
      {"baremetrics", "account.read"},
      {"benchmark_email", "contact.list"},
      {"bigpicture_io", "company.search"},
      {"bigmailer", "campaign.list"},
      {"brevo", "list"},
      {"brevo", "campaign.list.list"},
      {"", "file.read"},
      {"box", ""},
      {"beamer", "account.read"},
      {"bitbucket", "pullrequest.search"},
      {"brave", "web.search"},
      {"abuseipdb", "ip.check"},
      {"calendly", "event.list"},
  };
  for (const Miss& m : misses) {
    SCOPED_TRACE(std::string(m.provider) + "/" + std::string(m.action));
    EXPECT_FALSE(provider_pool_supports_b(m.provider, m.action));
    EXPECT_FALSE(provider_pool_action_id_b(m.provider, m.action));
    EXPECT_FALSE(provider_pool_request_spec_b(m.provider, m.action));
  }
  // No runnable id is six bytes long: every listed action of such a provider stays unknown.
  for (Sv id : {"beamer", "bidsk_", "abcdef"}) {
    EXPECT_FALSE(provider_pool_supports_b(id, "account.read")) << id;
  }
  // Each letter answers only for its own ids.
  EXPECT_FALSE(provider_pool_supports_a("box", "file.read"));
  EXPECT_TRUE(provider_pool_supports_a("abuseipdb", "ip.check"));
}

TEST(LetterBTables, TheListedActionsOfCatalogOnlyProvidersNeverRun) {
  std::size_t runnable = 0;
  std::size_t entries = 0;
  for (Sv id : {"bamboohr",     "bannerbear",      "baremetrics", "bark",        "baselinker",
                "baserow",      "basin",           "beaconchain", "beamer",      "beehiiv",
                "beeminder",    "benchmark_email", "benzinga",    "best_buy",    "better_proposals",
                "better_stack", "bettercontact",   "bidsketch",   "bigcommerce", "bigdatacloud",
                "bigmailer",    "bigpicture_io",   "bird",        "bitbucket",   "bitly",
                "bitquery",     "bitrise",         "bland_ai",    "blazemeter",  "blocknative",
                "bluesky",      "bolna",           "boloforms",   "bookingmood", "booqable",
                "botpress",     "botsonic",        "botstar",     "bouncer",     "box",
                "brandfetch",   "brave_search",    "brevo",       "brex"}) {
    const auto listed = provider_pool_listing_b(id, {});
    ASSERT_TRUE(listed) << id;
    ASSERT_FALSE(listed->empty()) << id;
    for (const ProviderOperationListing& e : *listed) {
      ++entries;
      const bool known = provider_pool_supports_b(id, e.operation);
      EXPECT_EQ(known, provider_pool_request_spec_b(id, e.operation).has_value()) << id;
      EXPECT_EQ(known, provider_pool_action_id_b(id, e.operation).has_value()) << id;
      runnable += known;
    }
  }
  EXPECT_EQ(entries, 47u);
  EXPECT_EQ(runnable, 16u);
}

TEST(LetterBListing, EntriesInCatalogActionOrder) {
  struct Listed {
    Sv provider;
    Sv kind;
    Sv action;
    Sv label;
    Texts permissions;
    Sv auth;
  };
  const std::vector<Listed> expected = {
      {"bark",
       "communication_account",
       "account.read",
       "Read Bark account status",
       {"read"},
       "api_key"},
      {"beaconchain",
       "provider_account",
       "account.read",
       "Read Beaconcha.in account status",
       {"read"},
       "api_key"},
      {"bettercontact",
       "sales_account",
       "account.read",
       "Read BetterContact account",
       {"read"},
       "api_key"},
      {"bigpicture_io",
       "company",
       "company.search",
       "Search BigPicture.io companies",
       {"read"},
       "api_key"},
      {"bitbucket",
       "repository",
       "repository.search",
       "Search Bitbucket repositories",
       {"repository"},
       "oauth2"},
      {"bitbucket",
       "repository",
       "pull_request.search",
       "Search Bitbucket pull requests",
       {"repository", "pullrequest"},
       "oauth2"},
      {"box", "file", "file.search", "Search Box files", {"root_readonly"}, "oauth2"},
      {"box", "file", "file.read", "Read Box file metadata", {"root_readonly"}, "oauth2"},
      {"brevo", "marketing_asset", "campaign.list", "List Brevo campaigns", {"read"}, "api_key"},
      {"brevo", "marketing_asset", "list.list", "List Brevo contact lists", {"read"}, "api_key"},
      {"brex",
       "transaction",
       "transaction.list",
       "Read Brex transaction",
       {"transactions.card.readonly"},
       "oauth2"},
  };
  std::map<Sv, std::vector<const Listed*>> by_provider;
  for (const Listed& r : expected) by_provider[r.provider].push_back(&r);
  for (const auto& [provider, want] : by_provider) {
    SCOPED_TRACE(provider);
    const auto listed = provider_pool_listing_b(provider, {});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const ProviderOperationListing& got = (*listed)[i];
      EXPECT_EQ(got.connector_id, provider);
      EXPECT_EQ(got.resource, want[i]->kind);
      EXPECT_EQ(got.operation, want[i]->action);
      EXPECT_EQ(got.label, want[i]->label);
      EXPECT_EQ(got.permissions, want[i]->permissions);
      EXPECT_EQ(got.auth_kind, want[i]->auth);
      EXPECT_EQ(got.scope_kinds, (Texts{"organization", "project", "role"}));
      EXPECT_EQ(got.risk, "low");
      EXPECT_FALSE(got.write_operation);
      EXPECT_FALSE(got.approval_required);
    }
  }
}

TEST(LetterBListing, OverrideAndUnknownIds) {
  const auto folder = *provider_pool_listing_b("box", {std::string("folder"), {}});
  ASSERT_EQ(folder.size(), 2u);
  EXPECT_EQ(folder[0].resource, "folder");
  EXPECT_EQ(folder[1].resource, "folder");
  // An empty kind is a given one: it replaces the default too.
  for (Sv id : {"box", "bark", "brevo"}) {
    const auto listed = provider_pool_listing_b(id, {std::string(), {}});
    ASSERT_TRUE(listed) << id;
    for (const auto& e : *listed) EXPECT_EQ(e.resource, "") << id;
  }
  // Each answer is its own.
  auto first = *provider_pool_listing_b("brevo", {});
  first[0].label = "changed";
  EXPECT_EQ(provider_pool_listing_b("brevo", {})->at(0).label, "List Brevo campaigns");
  for (Sv id : {"BOX", "boxx", "box ", "", "b", "brevo_", "better_proposals_", "brave", "abuseipdb",
                "calendly"}) {
    EXPECT_FALSE(provider_pool_listing_b(id, {})) << id;
  }
  EXPECT_FALSE(provider_pool_listing_a("box", {}));
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
