// The runnable letter-a actions: one constant request specification per (provider, short
// action) pair. Each row's path is also its one proxy pattern, its method its one proxy method.
#include <array>

#include "domain/connectors/provider_pool/generated/a/letter_a.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kGet[] = {"GET"};
constexpr Sv kPost[] = {"POST"};
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};
constexpr NameValue kAcceptAndContentJson[] = {{"Accept", "application/json"},
                                               {"Content-Type", "application/json"}};
constexpr NameValue kApiKeyAsKey[] = {{"Key", "apiKey"}};
constexpr NameValue kApiKeyAsXApiKey[] = {{"X-API-Key", "apiKey"}};
constexpr NameValue kUsernamePlaceholder[] = {{"username", "username"}};

constexpr Sv kQuery[] = {"query"};
constexpr Sv kBaseId[] = {"baseId"};
constexpr Sv kBaseAndTable[] = {"baseId", "tableIdOrName"};
constexpr Sv kChartId[] = {"chartId"};
constexpr Sv kWorkspaceId[] = {"workspaceId"};
constexpr Sv kWorkspaceAndQuery[] = {"workspaceId", "query"};
constexpr Sv kObjectAndQuery[] = {"object", "query"};
constexpr Sv kBucketName[] = {"bucketName"};
constexpr Sv kBucketAndQuery[] = {"bucketName", "query"};

constexpr NameValue kAbuseipdbQuery[] = {{"ipAddress", "{query}"}, {"maxAgeInDays", "90"}};
constexpr NameValue kPageSize20[] = {{"page_size", "20"}};
constexpr NameValue kLimit20[] = {{"limit", "20"}};
constexpr NameValue kPerPage20[] = {{"per_page", "20"}};
constexpr NameValue kAirtablePageSize[] = {{"pageSize", "20"}};
constexpr NameValue kAsanaProjectQuery[] = {
    {"archived", "false"}, {"limit", "20"}, {"opt_fields", "name,notes,permalink_url,archived"}};
constexpr NameValue kAsanaTaskQuery[] = {
    {"text", "{query}"},
    {"limit", "20"},
    {"opt_fields", "name,notes,permalink_url,completed,due_on"}};
constexpr NameValue kSearchQ[] = {{"q", "{query}"}};
constexpr NameValue kS3LocationQuery[] = {{"location", ""}};
constexpr NameValue kS3ObjectQuery[] = {
    {"list-type", "2"}, {"max-keys", "20"}, {"prefix", "{query}"}};

constexpr Sv kAbuseipdbPath[] = {"/api/v2/check"};
constexpr Sv kAbyssalePath[] = {"/designs"};
constexpr Sv kAccrediblePath[] = {"/v1/all_credentials"};
constexpr Sv kActiveCampaignListPath[] = {"/api/3/lists"};
constexpr Sv kActiveCampaignCampaignPath[] = {"/api/3/campaigns"};
constexpr Sv kAdafruitPath[] = {"/api/v2/{username}/feeds"};
constexpr Sv kAdyenPath[] = {"/v3/merchants"};
constexpr Sv kAffindaPath[] = {"/v3/documents"};
constexpr Sv kAffinityPath[] = {"/lists"};
constexpr Sv kAgentmailPath[] = {"/v0/inboxes"};
constexpr Sv kAhrefsPath[] = {"/v3/subscription-info/limits-and-usage"};
constexpr Sv kAircallNumberPath[] = {"/v1/numbers"};
constexpr Sv kAircallUserPath[] = {"/v1/users"};
constexpr Sv kAirtableBasePath[] = {"/v0/meta/bases/{baseId}/tables"};
constexpr Sv kAirtableRecordPath[] = {"/v0/{baseId}/{tableIdOrName}"};
constexpr Sv kAmplitudePath[] = {"/api/3/chart/{chartId}/query"};
constexpr Sv kApolloPath[] = {"/api/v1/mixed_companies/search"};
constexpr Sv kAsanaProjectPath[] = {"/api/1.0/workspaces/{workspaceId}/projects"};
constexpr Sv kAsanaTaskPath[] = {"/api/1.0/workspaces/{workspaceId}/tasks/search"};
constexpr Sv kAshbyPath[] = {"/candidate.list"};
constexpr Sv kAttioPath[] = {"/v2/objects/{object}/records/query"};
constexpr Sv kS3BucketPath[] = {"/{bucketName}"};
constexpr Sv kAyrsharePath[] = {"/api/profiles"};

constexpr Sv kApolloBody = R"({"q_organization_name":"{query}","page":1,"per_page":20})";

using Row = ProviderPoolRow;

constexpr std::optional<Sv> kNone = std::nullopt;

// Aircall's two listings: Basic of the API ID and token, pages of 20 until an empty one.
constexpr void aircall_pages(ProviderRequestSpec& s, Sv list) {
  s.default_query = kPerPage20;
  s.header_scheme = "basic";
  s.header_prefix = "Basic ";
  s.basic_username_field = "apiId";
  s.basic_password_field = "apiToken";
  items(s, list, "name", "availability_status", kNone);
  s.pagination_kind = "page";
  s.page_param = "page";
  s.max_pages = 2;
}

// ActiveCampaign's two listings on the account's own API URL.
constexpr void activecampaign_list(ProviderRequestSpec& s, Sv list, Sv summary) {
  s.default_query = kLimit20;
  token(s, "Api-Token", "");
  s.static_headers = kAcceptJson;
  items(s, list, "name", summary, kNone);
}

// Sorted by provider id, then by short action (byte order).
const std::array<Row, 24>& rows() {
  static const std::array<Row, 24> table = {{
      {"abuseipdb", "ip.check",
       with(generated_request_spec("abuseipdb.ip.check", "https://api.abuseipdb.com",
                                   kAbuseipdbPath, kGet),
            [](ProviderRequestSpec& s) {
              s.required_input_fields = kQuery;
              s.default_query = kAbuseipdbQuery;
              s.header_scheme = "named_headers";
              s.header_name = "Key";
              s.header_prefix = "";
              s.named_headers = kApiKeyAsKey;
              items(s, kNone, "data.ipAddress", "data.abuseConfidenceScore", kNone);
            })},
      {"abyssale", "design.list",
       with(generated_request_spec("abyssale.design.list", "https://api.abyssale.com",
                                   kAbyssalePath, kGet),
            [](ProviderRequestSpec& s) {
              token(s, "x-api-key", "");
              s.static_headers = kAcceptJson;
              items(s, kNone, "name", "type", kNone);
            })},
      {"accredible", "credential.list",
       with(generated_request_spec("accredible.credential.list", "https://api.accredible.com",
                                   kAccrediblePath, kGet),
            [](ProviderRequestSpec& s) {
              s.default_query = kPageSize20;
              token(s, "Authorization", "Token token=");
              s.static_headers = kAcceptJson;
              items(s, "credentials", "name", "status", kNone);
            })},
      {"activecampaign", "campaign.list",
       with(generated_request_spec("activecampaign.campaign.list", kNone,
                                   kActiveCampaignCampaignPath, kGet),
            [](ProviderRequestSpec& s) { activecampaign_list(s, "campaigns", "status"); })},
      {"activecampaign", "list.list",
       with(
           generated_request_spec("activecampaign.list.list", kNone, kActiveCampaignListPath, kGet),
           [](ProviderRequestSpec& s) { activecampaign_list(s, "lists", "stringid"); })},
      {"adafruit_io", "feed.list",
       with(generated_request_spec("adafruit_io.feed.list", "https://io.adafruit.com",
                                   kAdafruitPath, kGet),
            [](ProviderRequestSpec& s) {
              token(s, "X-AIO-Key", "");
              s.static_headers = kAcceptJson;
              s.config_placeholders = kUsernamePlaceholder;
              items(s, kNone, "name", "description", kNone);
            })},
      {"adyen", "merchant.list",
       with(generated_request_spec("adyen.merchant.list", "https://management-test.adyen.com",
                                   kAdyenPath, kGet),
            [](ProviderRequestSpec& s) {
              s.header_scheme = "named_headers";
              s.header_name = "X-API-Key";
              s.header_prefix = "";
              s.named_headers = kApiKeyAsXApiKey;
              s.static_headers = kAcceptJson;
              items(s, "data", "name", "id", kNone);
            })},
      {"affinda", "document.list",
       with(generated_request_spec("affinda.document.list", "https://api.affinda.com", kAffindaPath,
                                   kGet),
            [](ProviderRequestSpec& s) {
              s.default_query = kLimit20;
              s.static_headers = kAcceptJson;
              items(s, "results", "name", "status", kNone);
            })},
      {"affinity", "list.read",
       with(generated_request_spec("affinity.list.read", "https://api.affinity.co", kAffinityPath,
                                   kGet),
            [](ProviderRequestSpec& s) {
              s.static_headers = kAcceptJson;
              items(s, "$", "name", "type", kNone);
            })},
      {"agentmail", "inbox.list",
       with(generated_request_spec("agentmail.inbox.list", "https://api.agentmail.to",
                                   kAgentmailPath, kGet),
            [](ProviderRequestSpec& s) {
              s.default_query = kLimit20;
              s.static_headers = kAcceptJson;
              items(s, "inboxes", "display_name", "inbox_id", kNone);
            })},
      {"ahrefs", "subscription.read",
       with(generated_request_spec("ahrefs.subscription.read", "https://api.ahrefs.com",
                                   kAhrefsPath, kGet),
            [](ProviderRequestSpec& s) {
              s.static_headers = kAcceptJson;
              items(s, kNone, "subscription", "usage", kNone);
            })},
      {"aircall", "number.list",
       with(generated_request_spec("aircall.number.list", kNone, kAircallNumberPath, kGet),
            [](ProviderRequestSpec& s) { aircall_pages(s, "numbers"); })},
      {"aircall", "user.list",
       with(generated_request_spec("aircall.user.list", kNone, kAircallUserPath, kGet),
            [](ProviderRequestSpec& s) { aircall_pages(s, "users"); })},
      {"airtable", "base.read",
       with(generated_request_spec("airtable.base.read", "https://api.airtable.com",
                                   kAirtableBasePath, kGet),
            [](ProviderRequestSpec& s) {
              s.required_input_fields = kBaseId;
              s.static_headers = kAcceptJson;
              items(s, "tables", "name", "description", kNone);
            })},
      {"airtable", "record.list",
       with(generated_request_spec("airtable.record.list", "https://api.airtable.com",
                                   kAirtableRecordPath, kGet),
            [](ProviderRequestSpec& s) {
              s.required_input_fields = kBaseAndTable;
              s.default_query = kAirtablePageSize;
              s.static_headers = kAcceptJson;
              items(s, "records", "fields.Name", "fields.Description", kNone);
              s.pagination_kind = "cursor";
              s.cursor_param = "offset";
              s.next_cursor_path = "offset";
              s.max_pages = 2;
            })},
      {"amplitude", "chart.read",
       with(generated_request_spec("amplitude.chart.read", "https://amplitude.com", kAmplitudePath,
                                   kGet),
            [](ProviderRequestSpec& s) {
              s.required_input_fields = kChartId;
              token(s, "Authorization", "Basic ");
              s.static_headers = kAcceptJson;
              items(s, kNone, "name", "description", kNone);
            })},
      {"apollo", "organization.search",
       with(generated_request_spec("apollo.organization.search", kNone, kApolloPath, kPost),
            [](ProviderRequestSpec& s) {
              s.required_input_fields = kQuery;
              s.body_template = kApolloBody;
              token(s, "X-Api-Key", "");
              s.static_headers = kAcceptAndContentJson;
              items(s, "organizations", "name", "industry", "website_url");
            })},
      {"asana", "project.list",
       with(generated_request_spec("asana.project.list", "https://app.asana.com", kAsanaProjectPath,
                                   kGet),
            [](ProviderRequestSpec& s) {
              s.required_input_fields = kWorkspaceId;
              s.default_query = kAsanaProjectQuery;
              s.static_headers = kAcceptJson;
              items(s, "data", "name", "notes", "permalink_url");
              s.pagination_kind = "cursor";
              s.cursor_param = "offset";
              s.next_cursor_path = "next_page.offset";
              s.max_pages = 2;
            })},
      {"asana", "task.search",
       with(generated_request_spec("asana.task.search", "https://app.asana.com", kAsanaTaskPath,
                                   kGet),
            [](ProviderRequestSpec& s) {
              s.required_input_fields = kWorkspaceAndQuery;
              s.default_query = kAsanaTaskQuery;
              s.static_headers = kAcceptJson;
              items(s, "data", "name", "notes", "permalink_url");
            })},
      {"ashby", "candidate.search",
       with(generated_request_spec("ashby.candidate.search", "https://api.ashbyhq.com", kAshbyPath,
                                   kGet),
            [](ProviderRequestSpec& s) {
              s.required_input_fields = kQuery;
              s.default_query = kSearchQ;
              token(s, "Authorization", "Basic ");
              s.static_headers = kAcceptJson;
              items(s, "results", "name", "primaryEmailAddress", "id");
            })},
      {"attio", "record.search",
       with(generated_request_spec("attio.record.search", "https://api.attio.com", kAttioPath,
                                   kPost),
            [](ProviderRequestSpec& s) {
              s.required_input_fields = kObjectAndQuery;
              s.default_query = kSearchQ;
              s.static_headers = kAcceptJson;
              items(s, "data", "id.record_id", "created_at", "web_url");
            })},
      {"aws_s3", "bucket.read",
       with(generated_request_spec("aws_s3.bucket.read", "https://s3.amazonaws.com", kS3BucketPath,
                                   kGet),
            [](ProviderRequestSpec& s) {
              s.required_input_fields = kBucketName;
              s.default_query = kS3LocationQuery;
              s.executor = "custom_code";
              s.transient_executor = "aws_s3_sigv4_v1";
              items(s, kNone, "Name", "Location", kNone);
            })},
      {"aws_s3", "object.search",
       with(generated_request_spec("aws_s3.object.search", "https://s3.amazonaws.com",
                                   kS3BucketPath, kGet),
            [](ProviderRequestSpec& s) {
              s.required_input_fields = kBucketAndQuery;
              s.default_query = kS3ObjectQuery;
              s.executor = "custom_code";
              s.transient_executor = "aws_s3_sigv4_v1";
              items(s, "Contents", "Key", "LastModified", "Key");
            })},
      {"ayrshare", "profile.list",
       with(generated_request_spec("ayrshare.profile.list", "https://app.ayrshare.com",
                                   kAyrsharePath, kGet),
            [](ProviderRequestSpec& s) {
              s.static_headers = kAcceptJson;
              items(s, "profiles", "title", "profileKey", kNone);
            })},
  }};
  return table;
}

// Runnable ids are 5 to 14 bytes; outside that nothing can match.
const Row* find(Sv provider, Sv action) {
  if (provider.size() < 5 || provider.size() > 14) return nullptr;
  return find_provider_pool_row(rows(), provider, action);
}

}  // namespace

bool provider_pool_supports_a(Sv provider_id, Sv action) {
  return find(provider_id, action) != nullptr;
}

std::optional<Sv> provider_pool_action_id_a(Sv provider_id, Sv action) {
  if (const Row* row = find(provider_id, action)) return row->spec.action_ref;
  return std::nullopt;
}

std::optional<ProviderRequestSpec> provider_pool_request_spec_a(Sv provider_id, Sv action) {
  if (const Row* row = find(provider_id, action)) return row->spec;
  return std::nullopt;
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
