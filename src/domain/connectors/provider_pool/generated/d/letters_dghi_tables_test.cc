// The runnable pairs of letters d, g, h and i: the three lookups against rows written out here,
// the near misses they refuse, the listings as the picker reads them, and the refusal of a
// catalog-only action before anything is sent.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/provider_pool/action_executor.h"
#include "domain/connectors/provider_pool/generated/d/letter_d.h"
#include "domain/connectors/provider_pool/generated/g/letter_g.h"
#include "domain/connectors/provider_pool/generated/h/letter_h.h"
#include "domain/connectors/provider_pool/generated/i/letter_i.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Texts = std::vector<std::string>;

struct Lookups {
  bool (*supports)(Sv, Sv);
  std::optional<Sv> (*action_id)(Sv, Sv);
  std::optional<ProviderRequestSpec> (*request_spec)(Sv, Sv);
};
constexpr Lookups kD{&provider_pool_supports_d, &provider_pool_action_id_d,
                     &provider_pool_request_spec_d};
constexpr Lookups kG{&provider_pool_supports_g, &provider_pool_action_id_g,
                     &provider_pool_request_spec_g};
constexpr Lookups kH{&provider_pool_supports_h, &provider_pool_action_id_h,
                     &provider_pool_request_spec_h};
constexpr Lookups kI{&provider_pool_supports_i, &provider_pool_action_id_i,
                     &provider_pool_request_spec_i};
const Lookups* const kAll[] = {&kD, &kG, &kH, &kI};

struct Row {
  const Lookups* letter;
  std::string provider;
  std::string action;
  std::string action_id;
  std::string method;
  std::optional<std::string> base_url;
  std::string path;
  Texts required;
  Pairs query;
  std::optional<std::string> body;
  std::string scheme;  // "token" or "named_headers"
  std::string prefix;
  Pairs named;
  Pairs headers;
  Pairs config;
  std::optional<std::string> list;
  std::string title;
  std::string summary;
  std::optional<std::string> url;
  std::optional<std::string> custom;  // the custom runtime
  std::uint8_t pages;                 // 2: paged through "page"
};

const std::nullopt_t none = std::nullopt;
const Pairs kAccept = {{"Accept", "application/json"}};
const Pairs kAcceptContent = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
const Pairs kDatadog = {{"DD-API-KEY", "apiKey"}, {"DD-APPLICATION-KEY", "applicationKey"}};
const Pairs kGithub = {{"Accept", "application/vnd.github+json"},
                       {"X-GitHub-Api-Version", "2022-11-28"}};

// Written from the request tables of the four letters.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {&kD,
       "datadog",
       "monitor.list",
       "datadog.monitor.list",
       "GET",
       "https://api.datadoghq.com",
       "/api/v1/monitor",
       {},
       {},
       none,
       "named_headers",
       "",
       kDatadog,
       kAccept,
       {},
       "$",
       "name",
       "overall_state",
       "url",
       none,
       1},
      {&kD,
       "datadog",
       "log.search",
       "datadog.log.search",
       "POST",
       "https://api.datadoghq.com",
       "/api/v2/logs/events/search",
       {"query"},
       {},
       R"({"filter":{"query":"{query}"},"page":{"limit":20}})",
       "named_headers",
       "",
       kDatadog,
       kAcceptContent,
       {},
       "data",
       "attributes.message",
       "attributes.status",
       "id",
       none,
       1},
      {&kD,
       "discord",
       "profile.read",
       "discord.profile.read",
       "GET",
       "https://discord.com",
       "/api/v10/users/@me",
       {},
       {},
       none,
       "token",
       "Bearer ",
       {},
       {},
       {},
       none,
       "global_name",
       "username",
       none,
       none,
       1},
      {&kD,
       "discord",
       "guild.list",
       "discord.guild.list",
       "GET",
       "https://discord.com",
       "/api/v10/users/@me/guilds",
       {},
       {{"limit", "100"}},
       none,
       "token",
       "Bearer ",
       {},
       {},
       {},
       none,
       "name",
       "id",
       none,
       none,
       1},
      {&kD,
       "docker_hub",
       "repository.list",
       "docker_hub.repository.list",
       "GET",
       "https://hub.docker.com",
       "/v2/repositories/{namespace}/",
       {},
       {},
       none,
       "token",
       "Bearer ",
       {},
       {},
       {{"namespace", "username"}},
       "results",
       "name",
       "description",
       none,
       "docker_hub_token_exchange_v1",
       1},
      {&kD,
       "docugenerate",
       "template.list",
       "docugenerate.template.list",
       "GET",
       "https://api.docugenerate.com/v1",
       "/template",
       {},
       {},
       none,
       "token",
       "",
       {},
       kAccept,
       {},
       none,
       "name",
       "id",
       none,
       none,
       1},
      {&kD,
       "documenso",
       "document.list",
       "documenso.document.list",
       "GET",
       "https://app.documenso.com/api/v2",
       "/envelope",
       {},
       {{"page", "1"}, {"perPage", "20"}},
       none,
       "token",
       "",
       {},
       kAccept,
       {},
       "data",
       "title",
       "status",
       none,
       none,
       1},
      {&kD,
       "docuseal",
       "submission.list",
       "docuseal.submission.list",
       "GET",
       "https://api.docuseal.com",
       "/templates",
       {},
       {{"limit", "20"}},
       none,
       "named_headers",
       "",
       {{"X-Auth-Token", "apiKey"}},
       kAccept,
       {},
       "data",
       "name",
       "slug",
       none,
       none,
       1},
      {&kD,
       "docusign",
       "envelope.search",
       "docusign.envelope.search",
       "GET",
       "https://www.docusign.net",
       "/restapi/v2.1/accounts/{accountId}/envelopes",
       {"accountId"},
       {{"q", "{query}"}},
       none,
       "token",
       "Bearer ",
       {},
       kAccept,
       {},
       "envelopes",
       "emailSubject",
       "status",
       "envelopeId",
       none,
       1},
      {&kD,
       "dropbox",
       "file.search",
       "dropbox.file.search",
       "POST",
       "https://api.dropboxapi.com",
       "/2/files/search_v2",
       {"query"},
       {},
       R"({"query":"{query}","options":{"max_results":20,"file_status":"active"}})",
       "token",
       "Bearer ",
       {},
       kAcceptContent,
       {},
       "matches",
       "metadata.metadata.name",
       "metadata.metadata.path_display",
       "metadata.metadata.path_display",
       none,
       1},
      {&kD,
       "dropbox",
       "file.metadata.read",
       "dropbox.file.metadata.read",
       "POST",
       "https://api.dropboxapi.com",
       "/2/files/get_metadata",
       {"path"},
       {},
       R"({"path":"{path}","include_media_info":false,"include_deleted":false,)"
       R"("include_has_explicit_shared_members":false})",
       "token",
       "Bearer ",
       {},
       kAcceptContent,
       {},
       none,
       "name",
       "path_display",
       "path_display",
       none,
       1},
      {&kG,
       "github",
       "repo.read",
       "github.repo.read",
       "GET",
       "https://api.github.com",
       "/repos/{owner}/{repo}",
       {"owner", "repo"},
       {},
       none,
       "token",
       "Bearer ",
       {},
       kGithub,
       {},
       none,
       "full_name",
       "description",
       "html_url",
       none,
       1},
      {&kG,
       "github",
       "issue.search",
       "github.issue.search",
       "GET",
       "https://api.github.com",
       "/search/issues",
       {"query"},
       {{"q", "{query} is:issue"}, {"per_page", "10"}},
       none,
       "token",
       "Bearer ",
       {},
       kGithub,
       {},
       "items",
       "title",
       "body",
       "html_url",
       none,
       2},
      {&kG,
       "github",
       "pull_request.search",
       "github.pull_request.search",
       "GET",
       "https://api.github.com",
       "/search/issues",
       {"query"},
       {{"q", "{query} is:pr"}, {"per_page", "10"}},
       none,
       "token",
       "Bearer ",
       {},
       kGithub,
       {},
       "items",
       "title",
       "body",
       "html_url",
       none,
       2},
      {&kG,
       "gitlab",
       "issue.search",
       "gitlab.issue.search",
       "GET",
       "https://gitlab.com",
       "/api/v4/issues",
       {"query"},
       {{"search", "{query}"}},
       none,
       "token",
       "Bearer ",
       {},
       kAccept,
       {},
       none,
       "title",
       "description",
       "web_url",
       none,
       2},
      {&kG,
       "gitlab",
       "project.search",
       "gitlab.project.search",
       "GET",
       "https://gitlab.com",
       "/api/v4/projects",
       {"query"},
       {{"search", "{query}"}},
       none,
       "token",
       "Bearer ",
       {},
       kAccept,
       {},
       none,
       "name_with_namespace",
       "description",
       "web_url",
       none,
       2},
      {&kG,
       "google",
       "analytics.report.read",
       "google_analytics.analytics.report.read",
       "POST",
       "https://analyticsdata.googleapis.com",
       "/v1beta/properties/{propertyId}:runReport",
       {"propertyId"},
       {},
       none,
       "token",
       "Bearer ",
       {},
       kAccept,
       {},
       none,
       "name",
       "description",
       none,
       none,
       1},
      {&kG,
       "google",
       "ads.campaign.report",
       "google_ads.ads.campaign.report",
       "POST",
       "https://googleads.googleapis.com",
       "/v19/customers/{customerId}/googleAds:search",
       {"customerId"},
       {},
       none,
       "token",
       "Bearer ",
       {},
       kAccept,
       {},
       none,
       "campaign.name",
       "metrics.clicks",
       none,
       none,
       1},
      {&kG,
       "grafana_cloud",
       "dashboard.search",
       "grafana_cloud.dashboard.search",
       "GET",
       none,
       "/api/search",
       {"query"},
       {{"query", "{query}"}, {"type", "dash-db"}, {"limit", "20"}},
       none,
       "token",
       "Bearer ",
       {},
       kAccept,
       {},
       "$",
       "title",
       "type",
       "url",
       none,
       1},
      {&kG,
       "grafana_cloud",
       "datasource.list",
       "grafana_cloud.datasource.list",
       "GET",
       none,
       "/api/datasources",
       {},
       {},
       none,
       "token",
       "Bearer ",
       {},
       kAccept,
       {},
       "$",
       "name",
       "type",
       "url",
       none,
       1},
      {&kG,
       "greenhouse",
       "candidate.search",
       "greenhouse.candidate.search",
       "GET",
       "https://harvest.greenhouse.io",
       "/v1/candidates",
       {},
       {{"q", "{query}"}},
       none,
       // The stored credential follows "Basic " unchanged.
       "token",
       "Basic ",
       {},
       kAccept,
       {},
       none,
       "first_name",
       "last_name",
       "id",
       none,
       1},
      {&kG,
       "gusto",
       "employee.list",
       "gusto.employee.list",
       "GET",
       "https://api.gusto-demo.com",
       "/v1/companies/{companyId}/employees",
       {"companyId"},
       {},
       none,
       "token",
       "Bearer ",
       {},
       kAccept,
       {},
       none,
       "first_name",
       "last_name",
       "uuid",
       none,
       1},
      {&kH,
       "hubspot",
       "crm.record.read",
       "hubspot.crm.record.read",
       "GET",
       "https://api.hubapi.com",
       "/crm/v3/objects/contacts/{resourceId}",
       {"resourceId"},
       {},
       none,
       "token",
       "Bearer ",
       {},
       {},
       {},
       none,
       "properties.email",
       "properties.company",
       none,
       none,
       1},
      {&kH,
       "hubspot",
       "crm.record.search",
       "hubspot.crm.record.search",
       "POST",
       "https://api.hubapi.com",
       "/crm/v3/objects/contacts/search",
       {"query"},
       {},
       R"({"query":"{query}","limit":10})",
       "token",
       "Bearer ",
       {},
       {},
       {},
       "results",
       "properties.email",
       "properties.company",
       none,
       none,
       1},
      {&kI,
       "intercom",
       "contact.search",
       "intercom.contact.search",
       "POST",
       none,
       "/contacts/search",
       {"query"},
       {},
       R"({"query":{"field":"name","operator":"~","value":"{query}"},"pagination":{"per_page":20}})",
       "token",
       "Bearer ",
       {},
       {{"Content-Type", "application/json"}, {"Intercom-Version", "2.15"}},
       {},
       "data",
       "name",
       "role",
       "id",
       none,
       1},
      {&kI,
       "intercom",
       "conversation.list",
       "intercom.conversation.list",
       "GET",
       none,
       "/conversations",
       {},
       {},
       none,
       "token",
       "Bearer ",
       {},
       {{"Intercom-Version", "2.15"}},
       {},
       "conversations",
       "title",
       "state",
       "id",
       none,
       1},
  };
  return table;
}

Pairs pairs_of(std::span<const NameValue> list) {
  Pairs out;
  for (const NameValue& nv : list) out.emplace_back(nv.name, nv.value);
  return out;
}

Texts texts_of(std::span<const Sv> list) { return {list.begin(), list.end()}; }

std::optional<std::string> text_of(std::optional<Sv> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

TEST(LettersDghiTables, EveryRunnablePairAndItsWholeSpecification) {
  ASSERT_EQ(rows().size(), 26u);
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.provider + "/" + r.action);
    EXPECT_TRUE(r.letter->supports(r.provider, r.action));
    EXPECT_EQ(r.letter->action_id(r.provider, r.action), r.action_id);
    const auto spec = r.letter->request_spec(r.provider, r.action);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->action_ref, r.action_id);
    EXPECT_EQ(spec->method, r.method);
    EXPECT_EQ(text_of(spec->base_url), r.base_url);
    EXPECT_EQ(spec->requires_connection_base_url, !r.base_url.has_value());
    EXPECT_EQ(spec->path_template, r.path);
    EXPECT_EQ(texts_of(spec->required_input_fields), r.required);
    EXPECT_EQ(pairs_of(spec->default_query), r.query);
    EXPECT_EQ(text_of(spec->body_template), r.body);
    EXPECT_EQ(spec->header_scheme, r.scheme);
    EXPECT_EQ(spec->header_name, r.scheme == "named_headers" && r.provider == "docuseal"
                                     ? "X-Auth-Token"
                                     : "Authorization");
    EXPECT_EQ(spec->header_prefix, r.prefix);
    EXPECT_EQ(pairs_of(spec->named_headers), r.named);
    EXPECT_EQ(pairs_of(spec->static_headers), r.headers);
    EXPECT_EQ(pairs_of(spec->config_placeholders), r.config);
    EXPECT_EQ(text_of(spec->list_pointer), r.list);
    EXPECT_EQ(text_of(spec->title_path), r.title);
    EXPECT_EQ(text_of(spec->summary_path), r.summary);
    EXPECT_EQ(text_of(spec->url_path), r.url);
    EXPECT_EQ(text_of(spec->transient_executor), r.custom);
    EXPECT_EQ(spec->executor, r.custom ? "custom_code" : "generic_http");
    if (r.custom) {
      EXPECT_TRUE(is_registered_custom_executor(*r.custom));
    }
    EXPECT_EQ(spec->max_pages, r.pages);
    EXPECT_EQ(text_of(spec->pagination_kind),
              r.pages == 2 ? std::optional<std::string>("page") : std::nullopt);
    EXPECT_EQ(text_of(spec->page_param),
              r.pages == 2 ? std::optional<std::string>("page") : std::nullopt);
    // The proxy may address the spec's own path with its own method, nothing else.
    EXPECT_EQ(texts_of(spec->proxy_endpoint_patterns), Texts{r.path});
    EXPECT_EQ(texts_of(spec->proxy_methods), Texts{r.method});
    EXPECT_EQ(spec->timeout_ms, 20000u);
    EXPECT_EQ(spec->retry_backoff_ms, 250u);
    EXPECT_EQ(spec->response_byte_limit, 65536u);
    EXPECT_EQ(spec->page_size, 0u);
    EXPECT_EQ(spec->first_page, 1u);
    EXPECT_EQ(spec->max_attempts, 2u);
    EXPECT_TRUE(spec->read_only_certified);
    EXPECT_FALSE(spec->cursor_param);
    EXPECT_FALSE(spec->next_cursor_path);
    EXPECT_FALSE(spec->offset_param);
    EXPECT_FALSE(spec->proxy_executor);
    EXPECT_FALSE(spec->basic_password_field);
    // No letter of these builds a Basic pair of its own, Greenhouse's "Basic " included.
    EXPECT_FALSE(spec->basic_username_field);
    EXPECT_FALSE(spec->basic_password_value);
    // No other letter answers for this pair.
    for (const Lookups* other : kAll) {
      if (other == r.letter) continue;
      EXPECT_FALSE(other->supports(r.provider, r.action));
      EXPECT_FALSE(other->action_id(r.provider, r.action));
      EXPECT_FALSE(other->request_spec(r.provider, r.action));
    }
  }
}

TEST(LettersDghiTables, NearMissesAndCatalogOnlyPairsAreUnknown) {
  const std::pair<Sv, Sv> misses[] = {
      {"Datadog", "monitor.list"},
      {"datadog", "Monitor.list"},
      {"datadog ", "monitor.list"},
      {"datadog", "monitor.list "},
      {"datadog", "monitor"},
      {"dropbox_sign", "signature_request.list"},
      {"docugenerat", "template.list"},
      {"dropbox_sign", "template.list"},
      {"docusign", "submission.list"},
      {"docuseal", "envelope.search"},
      {"dailybot", "account.read"},
      {"dailybot", "monitor.list"},
      {"databricks", "cluster.list"},
      {"document360", "article.list"},
      {"coda", "doc.list"},
      {"asana", "task.search"},
      {"GitHub", "repo.read"},
      {"github", "repo.read "},
      {"github", "repo"},
      {"google_ads", "ads.campaign.report"},
      {"google_analytics", "analytics.report.read"},
      {"gleap", "account.read"},
      {"godial", "account.read"},
      {"gorgias", "account.read"},
      {"heyy", "account.read"},
      {"hunter", "account.read"},
      {"hubspot", "crm.record.list"},
      {"intercom", "contact.list"},
      {"intercom ", "contact.search"},
      {"", ""},
  };
  for (const auto& [provider, action] : misses) {
    SCOPED_TRACE(std::string(provider) + "/" + std::string(action));
    for (const Lookups* l : kAll) {
      EXPECT_FALSE(l->supports(provider, action));
      EXPECT_FALSE(l->action_id(provider, action));
      EXPECT_FALSE(l->request_spec(provider, action));
    }
  }
}

TEST(LettersDghiTables, ListingsAsThePickerReadsThem) {
  // Without a kind each entry keeps its own; with one, every entry carries it, empty or not.
  const auto drata = provider_pool_listing_d("drata", {});
  ASSERT_TRUE(drata);
  ASSERT_EQ(drata->size(), 1u);
  EXPECT_EQ(drata->at(0).resource, "compliance_control");
  EXPECT_EQ(provider_pool_listing_d("drata", {std::string("board"), std::nullopt})->at(0).resource,
            "board");
  EXPECT_EQ(provider_pool_listing_d("drata", {std::string(), std::nullopt})->at(0).resource, "");
  const auto discord = *provider_pool_listing_d("discord", {});
  ASSERT_EQ(discord.size(), 2u);
  for (const ProviderOperationListing& e : discord) {
    EXPECT_EQ(e.permissions, (Texts{"identify", "guilds"}));
    EXPECT_EQ(e.auth_kind, "oauth2");
    EXPECT_EQ(e.scope_kinds, (Texts{"organization", "project", "role"}));
    EXPECT_EQ(e.risk, "low");
    EXPECT_FALSE(e.write_operation);
    EXPECT_FALSE(e.approval_required);
  }
  EXPECT_EQ(discord[0].operation, "guild.list");
  const auto docusign = *provider_pool_listing_d("docusign", {});
  ASSERT_EQ(docusign.size(), 1u);
  EXPECT_EQ(docusign[0].operation, "envelope.search");
  EXPECT_EQ(docusign[0].label, "Read DocuSign envelope");
  EXPECT_EQ(docusign[0].permissions, Texts{"signature"});
  const auto github = *provider_pool_listing_g("github", {std::string("issue"), std::nullopt});
  ASSERT_EQ(github.size(), 3u);
  for (const ProviderOperationListing& e : github) EXPECT_EQ(e.resource, "issue");
  EXPECT_EQ(provider_pool_listing_g("github", {})->at(0).resource, "repository");
  const auto gleap = *provider_pool_listing_g("gleap", {});
  ASSERT_EQ(gleap.size(), 1u);
  EXPECT_EQ(gleap[0].operation, "account.read");
  const auto intercom = *provider_pool_listing_i("intercom", {});
  ASSERT_EQ(intercom.size(), 2u);
  EXPECT_EQ(intercom[0].operation, "contact.search");
  EXPECT_EQ(intercom[1].resource, "conversation");
  EXPECT_EQ(intercom[1].permissions, Texts{"conversations.read"});
  EXPECT_EQ(provider_pool_listing_h("hubspot", {})->at(0).permissions,
            Texts{"crm.objects.contacts.read"});
  // Ids that are no letter's own, or near misses, list nothing.
  for (const Sv id : {"google", "google_ads", "google_analytics", "dropbox-sign", "Drata",
                      "github ", "intercom"}) {
    if (id != "intercom") {
      EXPECT_FALSE(provider_pool_listing_g(id, {})) << id;
      EXPECT_FALSE(provider_pool_listing_d(id, {})) << id;
    }
  }
  EXPECT_FALSE(provider_pool_listing_d("github", {}));
  EXPECT_FALSE(provider_pool_listing_h("intercom", {}));
  EXPECT_FALSE(provider_pool_listing_i("hubspot", {}));
}

TEST(LettersDghiTables, TheBoardDefaultKind) {
  EXPECT_EQ(default_board_kind(std::nullopt), "board");
  EXPECT_EQ(default_board_kind(std::string()), "");
  EXPECT_EQ(default_board_kind(std::string("sprint")), "sprint");
}

TEST(LettersDghiTables, ThePoolAsksEveryInstalledLetter) {
  install_provider_pool_letter_d();
  install_provider_pool_letter_g();
  install_provider_pool_letter_h();
  install_provider_pool_letter_i();
  ConnectionActionRequest google;
  google.provider_id = "google";
  google.action = "ads.campaign.report";
  EXPECT_TRUE(provider_pool_supports("google", "ads.campaign.report"));
  EXPECT_EQ(provider_pool_action_id(google), "google_ads.ads.campaign.report");
  EXPECT_TRUE(provider_pool_supports("intercom", "contact.search"));
  EXPECT_EQ(provider_pool_listing("hubspot", {})->size(), 2u);
  EXPECT_FALSE(provider_pool_listing("google", {}));
  // A catalog-only pair is refused at the support check, before any connection is read.
  for (const auto& [provider, action] :
       std::vector<std::pair<std::string, std::string>>{{"dailybot", "account.read"},
                                                        {"dropbox_sign", "signature_request.list"},
                                                        {"gorgias", "account.read"},
                                                        {"hunter", "account.read"}}) {
    ConnectionActionRequest request;
    request.provider_id = provider;
    request.action = action;
    const auto result = run_provider_pool_action(request, boost::json::object());
    ASSERT_FALSE(result) << provider;
    EXPECT_EQ(result.error().text(),
              "Provider capability " + provider + "/" + action + " is not action-ready.");
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
