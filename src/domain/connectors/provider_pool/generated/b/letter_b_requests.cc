// The runnable letter-b actions: one constant request specification per (provider, short
// action) pair, every one a read-only GET. Each row's path is also its one proxy pattern.
#include <array>

#include "domain/connectors/provider_pool/generated/b/letter_b.h"
#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;
using Row = ProviderPoolRow;

constexpr std::optional<Sv> kNone = std::nullopt;

constexpr Sv kGet[] = {"GET"};
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};
constexpr NameValue kApiKeyAsXApiKey[] = {{"X-API-Key", "apiKey"}};
constexpr NameValue kApiKeyAsSubscriptionToken[] = {{"X-Subscription-Token", "apiKey"}};
constexpr NameValue kStoreHashPlaceholder[] = {{"storeHash", "storeHash"}};

constexpr Sv kQuery[] = {"query"};
constexpr Sv kCompanyDomain[] = {"companyDomain"};
constexpr Sv kEmail[] = {"email"};
constexpr Sv kFileId[] = {"fileId"};
constexpr Sv kWorkspaceRepoAndQuery[] = {"workspace", "repo_slug", "query"};

constexpr NameValue kLimit20[] = {{"limit", "20"}};
constexpr NameValue kSearchQ[] = {{"q", "{query}"}};
constexpr NameValue kBoxSearchQuery[] = {{"query", "{query}"}, {"limit", "20"}};
constexpr NameValue kBraveQuery[] = {{"q", "{query}"}, {"count", "10"}};
constexpr NameValue kBrevoCampaignQuery[] = {
    {"limit", "20"}, {"offset", "0"}, {"sort", "desc"}, {"excludeHtmlContent", "true"}};
constexpr NameValue kBrevoListQuery[] = {{"limit", "20"}, {"offset", "0"}, {"sort", "desc"}};

constexpr Sv kBamboohrPath[] = {"/api/gateway.php/{companyDomain}/v1/employees/directory"};
constexpr Sv kBannerbearPath[] = {"/v2/templates"};
constexpr Sv kBeehiivPath[] = {"/v2/publications"};
constexpr Sv kBettercontactPath[] = {"/account"};
constexpr Sv kBigcommercePath[] = {"/stores/{storeHash}/v3/catalog/products"};
constexpr Sv kBitbucketRepositoryPath[] = {"/2.0/repositories"};
constexpr Sv kBitbucketPullRequestPath[] = {
    "/2.0/repositories/{workspace}/{repo_slug}/pullrequests"};
constexpr Sv kBitlyPath[] = {"/v4/groups"};
constexpr Sv kBitrisePath[] = {"/v0.1/me"};
constexpr Sv kBoxSearchPath[] = {"/2.0/search"};
constexpr Sv kBoxFilePath[] = {"/2.0/files/{fileId}"};
constexpr Sv kBrandfetchPath[] = {"/v2/search/{query}"};
constexpr Sv kBravePath[] = {"/res/v1/web/search"};
constexpr Sv kBrevoCampaignPath[] = {"/v3/emailCampaigns"};
constexpr Sv kBrevoListPath[] = {"/v3/contacts/lists"};
constexpr Sv kBrexPath[] = {"/v2/transactions/card/primary"};

constexpr Sv kBitbucketApi = "https://api.bitbucket.org";
constexpr Sv kBoxApi = "https://api.box.com";

// The credential in its own named header and nowhere else.
constexpr void named_header(ProviderRequestSpec& s, Sv header, std::span<const NameValue> pairs) {
  s.header_scheme = "named_headers";
  s.header_name = header;
  s.header_prefix = "";
  s.named_headers = pairs;
}

// Bitbucket's two searches: the query in "q", pages 1 and 2.
constexpr void bitbucket_search(ProviderRequestSpec& s, Sv title, Sv summary) {
  s.default_query = kSearchQ;
  request_items(s, "values", title, summary, "links.html.href");
  s.pagination_kind = "page";
  s.page_param = "page";
  s.max_pages = 2;
}

// Box: the file's name, description and shared link, with the Bearer token of the connect.
constexpr void box_file(ProviderRequestSpec& s, std::optional<Sv> list) {
  s.static_headers = kAcceptJson;
  request_items(s, list, "name", "description", "shared_link.url");
}

// Brevo's two listings on the connection's own base URL, its key in "api-key".
constexpr void brevo_list(ProviderRequestSpec& s, std::span<const NameValue> query, Sv list,
                          Sv summary) {
  s.default_query = query;
  token_request(s, "api-key", "");
  s.static_headers = kAcceptJson;
  request_items(s, list, "name", summary, kNone);
}

// Sorted by provider id, then by short action (byte order).
const std::array<Row, 16>& rows() {
  static const std::array<Row, 16> table = {{
      {"bamboohr", "employee.list",
       with_request(generated_request("bamboohr.employee.list", kNone, kBamboohrPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kCompanyDomain;
                      // The stored credential follows the prefix as it is; nothing encodes it.
                      token_request(s, "Authorization", "Basic ");
                      s.static_headers = kAcceptJson;
                      request_items(s, "employees", "displayName", "jobTitle", "id");
                    })},
      {"bannerbear", "template.list",
       with_request(generated_request("bannerbear.template.list", "https://api.bannerbear.com",
                                      kBannerbearPath, kGet),
                    [](ProviderRequestSpec& s) {
                      token_request(s, "Authorization", "Bearer ");
                      s.static_headers = kAcceptJson;
                      request_items(s, kNone, "name", "uid", kNone);
                    })},
      {"beehiiv", "publication.list",
       with_request(generated_request("beehiiv.publication.list", "https://api.beehiiv.com",
                                      kBeehiivPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.default_query = kLimit20;
                      token_request(s, "Authorization", "Bearer ");
                      request_items(s, "data", "name", "id", kNone);
                    })},
      {"bettercontact", "account.read",
       with_request(generated_request("bettercontact.account.read",
                                      "https://app.bettercontact.rocks", kBettercontactPath, kGet),
                    [](ProviderRequestSpec& s) {
                      // Required though neither the path nor the query carries it.
                      s.required_input_fields = kEmail;
                      named_header(s, "X-API-Key", kApiKeyAsXApiKey);
                      s.static_headers = kAcceptJson;
                      request_items(s, kNone, "email", "credits_left", kNone);
                    })},
      {"bigcommerce", "product.list",
       with_request(generated_request("bigcommerce.product.list", "https://api.bigcommerce.com",
                                      kBigcommercePath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.config_placeholders = kStoreHashPlaceholder;
                      token_request(s, "X-Auth-Token", "");
                      s.static_headers = kAcceptJson;
                      request_items(s, "data", "name", "sku", kNone);
                    })},
      {"bitbucket", "pull_request.search",
       with_request(generated_request("bitbucket.pull_request.search", kBitbucketApi,
                                      kBitbucketPullRequestPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kWorkspaceRepoAndQuery;
                      bitbucket_search(s, "title", "summary.raw");
                    })},
      {"bitbucket", "repository.search",
       with_request(generated_request("bitbucket.repository.search", kBitbucketApi,
                                      kBitbucketRepositoryPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kQuery;
                      bitbucket_search(s, "full_name", "description");
                    })},
      {"bitly", "group.list",
       with_request(
           generated_request("bitly.group.list", "https://api-ssl.bitly.com", kBitlyPath, kGet),
           [](ProviderRequestSpec& s) { request_items(s, "groups", "name", "guid", kNone); })},
      {"bitrise", "account.read",
       with_request(
           generated_request("bitrise.account.read", "https://api.bitrise.io", kBitrisePath, kGet),
           [](ProviderRequestSpec& s) {
             token_request(s, "Authorization", "");
             s.static_headers = kAcceptJson;
             request_items(s, kNone, "data.username", "data.slug", kNone);
             s.response_byte_limit = 32768;
             s.max_attempts = 1;
           })},
      {"box", "file.read",
       with_request(generated_request("box.file.read", kBoxApi, kBoxFilePath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kFileId;
                      box_file(s, kNone);
                    })},
      {"box", "file.search",
       with_request(generated_request("box.file.search", kBoxApi, kBoxSearchPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kQuery;
                      s.default_query = kBoxSearchQuery;
                      box_file(s, "entries");
                      // Offsets 0 and 20: the first page is 0, each further one 20 on.
                      s.pagination_kind = "offset";
                      s.offset_param = "offset";
                      s.page_size = 20;
                      s.first_page = 0;
                      s.max_pages = 2;
                    })},
      {"brandfetch", "brand.search",
       with_request(generated_request("brandfetch.brand.search", "https://api.brandfetch.io",
                                      kBrandfetchPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kQuery;
                      s.static_headers = kAcceptJson;
                      request_items(s, kNone, "name", "domain", kNone);
                    })},
      {"brave_search", "web.search",
       with_request(generated_request("brave_search.web.search", "https://api.search.brave.com",
                                      kBravePath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kQuery;
                      s.default_query = kBraveQuery;
                      named_header(s, "X-Subscription-Token", kApiKeyAsSubscriptionToken);
                      s.static_headers = kAcceptJson;
                      request_items(s, "web.results", "title", "description", "url");
                    })},
      {"brevo", "campaign.list",
       with_request(generated_request("brevo.campaign.list", kNone, kBrevoCampaignPath, kGet),
                    [](ProviderRequestSpec& s) {
                      brevo_list(s, kBrevoCampaignQuery, "campaigns", "status");
                    })},
      {"brevo", "list.list",
       with_request(
           generated_request("brevo.list.list", kNone, kBrevoListPath, kGet),
           [](ProviderRequestSpec& s) { brevo_list(s, kBrevoListQuery, "lists", "folderId"); })},
      {"brex", "transaction.list",
       with_request(generated_request("brex.transaction.list", "https://platform.brexapis.com",
                                      kBrexPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.static_headers = kAcceptJson;
                      request_items(s, "items", "description", "amount.amount", "id");
                    })},
  }};
  return table;
}

// Runnable ids are 3 to 13 bytes; outside that nothing can match.
const Row* find(Sv provider, Sv action) {
  if (provider.size() < 3 || provider.size() > 13) return nullptr;
  return find_provider_pool_row(rows(), provider, action);
}

}  // namespace

bool provider_pool_supports_b(Sv provider_id, Sv action) {
  return find(provider_id, action) != nullptr;
}

std::optional<Sv> provider_pool_action_id_b(Sv provider_id, Sv action) {
  return provider_pool_row_action_id(find(provider_id, action));
}

std::optional<ProviderRequestSpec> provider_pool_request_spec_b(Sv provider_id, Sv action) {
  return provider_pool_row_spec(find(provider_id, action));
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
