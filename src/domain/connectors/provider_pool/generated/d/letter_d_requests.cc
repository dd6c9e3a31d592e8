// The runnable letter-d actions: one constant request specification per (provider, short
// action) pair. Each row's path is also its one proxy pattern, its method its one proxy method.
#include <array>

#include "domain/connectors/provider_pool/generated/d/letter_d.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Answers three lookups about runnable actions: whether a provider and action pair is supported,
// its full action id, and its request specification. The shared constants are the parts from which
// rows() builds one const table on first use. Each row starts from generated_request and is then
// adjusted by a small lambda passed to with_request. All three public functions go through find(),
// which screens the provider id by length and then searches that table.
constexpr Sv kGet[] = {"GET"};
constexpr Sv kPost[] = {"POST"};
// Here the second half of a pair is the literal header value, unlike the key tables below, which
// use the same NameValue type to name a credential field.
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};
constexpr NameValue kAcceptAndContentJson[] = {{"Accept", "application/json"},
                                               {"Content-Type", "application/json"}};
// The second half is a credential field key, not a secret: DD-API-KEY is filled from apiKey and
// DD-APPLICATION-KEY from applicationKey. The names must match the credential fields in the
// Datadog manifest.
constexpr NameValue kDatadogKeys[] = {{"DD-API-KEY", "apiKey"},
                                      {"DD-APPLICATION-KEY", "applicationKey"}};
constexpr NameValue kDocusealKey[] = {{"X-Auth-Token", "apiKey"}};
// Ties the {namespace} placeholder in kDockerHubPath to the username connection setting, so a
// username of acme gives /v2/repositories/acme/.
constexpr NameValue kNamespaceFromUsername[] = {{"namespace", "username"}};

constexpr Sv kQuery[] = {"query"};
constexpr Sv kPath[] = {"path"};
constexpr Sv kAccountId[] = {"accountId"};

constexpr NameValue kGuildLimit[] = {{"limit", "100"}};
constexpr NameValue kDocumensoPage[] = {{"page", "1"}, {"perPage", "20"}};
constexpr NameValue kLimit20[] = {{"limit", "20"}};
constexpr NameValue kDocusignQuery[] = {{"q", "{query}"}};

constexpr Sv kDatadogMonitorPath[] = {"/api/v1/monitor"};
constexpr Sv kDatadogLogPath[] = {"/api/v2/logs/events/search"};
constexpr Sv kDiscordProfilePath[] = {"/api/v10/users/@me"};
constexpr Sv kDiscordGuildPath[] = {"/api/v10/users/@me/guilds"};
constexpr Sv kDockerHubPath[] = {"/v2/repositories/{namespace}/"};
constexpr Sv kDocugeneratePath[] = {"/template"};
constexpr Sv kDocumensoPath[] = {"/envelope"};
constexpr Sv kDocusealPath[] = {"/templates"};
// {accountId} has the same name as the input field in kAccountId, which the DocuSign row marks as
// required. Rename both together, or the path keeps a placeholder that has no matching input.
constexpr Sv kDocusignPath[] = {"/restapi/v2.1/accounts/{accountId}/envelopes"};
constexpr Sv kDropboxSearchPath[] = {"/2/files/search_v2"};
constexpr Sv kDropboxMetadataPath[] = {"/2/files/get_metadata"};

// Of all the braces here only {query} is a placeholder; the others are JSON. The quotes around it
// belong to the template, so the value lands inside a JSON string.
constexpr Sv kDatadogLogBody = R"({"filter":{"query":"{query}"},"page":{"limit":20}})";
constexpr Sv kDropboxSearchBody =
    R"({"query":"{query}","options":{"max_results":20,"file_status":"active"}})";
// The two raw literals join into one string with nothing between them, so the comma that ends the
// first is what separates the members.
constexpr Sv kDropboxMetadataBody =
    R"({"path":"{path}","include_media_info":false,"include_deleted":false,)"
    R"("include_has_explicit_shared_members":false})";

using Row = ProviderPoolRow;

// Sets up single-token authentication in the Authorization header. The prefix is stored as given,
// so "Bearer " must bring its own trailing space, and an empty prefix means the token has no
// scheme word before it.
constexpr void token(ProviderRequestSpec& s, Sv prefix) {
  s.header_scheme = "token";
  s.header_name = "Authorization";
  s.header_prefix = prefix;
}

// Sets up authentication by header and credential-key pairs. The span does not own its pairs, so
// callers must pass an array with static storage, as the constants above have.
constexpr void named(ProviderRequestSpec& s, Sv header, std::span<const NameValue> headers) {
  s.header_scheme = "named_headers";
  s.header_name = header;
  s.header_prefix = "";
  s.named_headers = headers;
}

// Typed as an optional so that it can stand for both a missing list location and a missing item
// field in the request_items calls.
constexpr std::optional<Sv> kNone = std::nullopt;
constexpr Sv kDatadogApi = "https://api.datadoghq.com";
constexpr Sv kDiscordWeb = "https://discord.com";
constexpr Sv kDropboxApi = "https://api.dropboxapi.com";

// Sorted by provider id, then by short action (byte order).
const std::array<Row, 11>& rows() {
  // Built once, on the first call, and kept for the rest of the program, so row pointers returned
  // by find stay valid. A new row needs its sorted place and a larger array size. Within dropbox,
  // file.metadata.read comes before file.search because m sorts before s.
  static const std::array<Row, 11> table = {{
      {"datadog", "log.search",
       with_request(generated_request("datadog.log.search", kDatadogApi, kDatadogLogPath, kPost),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kQuery;
                      s.body_template = kDatadogLogBody;
                      named(s, "Authorization", kDatadogKeys);
                      s.static_headers = kAcceptAndContentJson;
                      // The first name says where the items sit in the reply and the rest are read
                      // from each item. A dotted name such as attributes.message steps into a
                      // nested object.
                      request_items(s, "data", "attributes.message", "attributes.status", "id");
                    })},
      {"datadog", "monitor.list",
       with_request(
           generated_request("datadog.monitor.list", kDatadogApi, kDatadogMonitorPath, kGet),
           [](ProviderRequestSpec& s) {
             named(s, "Authorization", kDatadogKeys);
             s.static_headers = kAcceptJson;
             request_items(s, "$", "name", "overall_state", "url");
           })},
      {"discord", "guild.list",
       with_request(generated_request("discord.guild.list", kDiscordWeb, kDiscordGuildPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.default_query = kGuildLimit;
                      token(s, "Bearer ");
                      request_items(s, kNone, "name", "id", kNone);
                    })},
      {"discord", "profile.read",
       with_request(
           generated_request("discord.profile.read", kDiscordWeb, kDiscordProfilePath, kGet),
           [](ProviderRequestSpec& s) {
             token(s, "Bearer ");
             request_items(s, kNone, "global_name", "username", kNone);
           })},
      {"docker_hub", "repository.list",
       with_request(generated_request("docker_hub.repository.list", "https://hub.docker.com",
                                      kDockerHubPath, kGet),
                    [](ProviderRequestSpec& s) {
                      token(s, "Bearer ");
                      s.config_placeholders = kNamespaceFromUsername;
                      request_items(s, "results", "name", "description", kNone);
                      // This is the one row that names executors. The personal access token has to
                      // be exchanged before the listing call, so the plain request settings alone
                      // are not enough here.
                      s.executor = "custom_code";
                      s.transient_executor = "docker_hub_token_exchange_v1";
                    })},
      {"docugenerate", "template.list",
       with_request(generated_request("docugenerate.template.list",
                                      "https://api.docugenerate.com/v1", kDocugeneratePath, kGet),
                    [](ProviderRequestSpec& s) {
                      token(s, "");
                      s.static_headers = kAcceptJson;
                      request_items(s, kNone, "name", "id", kNone);
                    })},
      {"documenso", "document.list",
       with_request(generated_request("documenso.document.list", "https://app.documenso.com/api/v2",
                                      kDocumensoPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.default_query = kDocumensoPage;
                      token(s, "");
                      s.static_headers = kAcceptJson;
                      request_items(s, "data", "title", "status", kNone);
                    })},
      {"docuseal", "submission.list",
       with_request(generated_request("docuseal.submission.list", "https://api.docuseal.com",
                                      kDocusealPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.default_query = kLimit20;
                      named(s, "X-Auth-Token", kDocusealKey);
                      s.static_headers = kAcceptJson;
                      request_items(s, "data", "name", "slug", kNone);
                    })},
      {"docusign", "envelope.search",
       with_request(generated_request("docusign.envelope.search", "https://www.docusign.net",
                                      kDocusignPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kAccountId;
                      s.default_query = kDocusignQuery;
                      token(s, "Bearer ");
                      s.static_headers = kAcceptJson;
                      request_items(s, "envelopes", "emailSubject", "status", "envelopeId");
                    })},
      {"dropbox", "file.metadata.read",
       with_request(generated_request("dropbox.file.metadata.read", kDropboxApi,
                                      kDropboxMetadataPath, kPost),
                    [](ProviderRequestSpec& s) {
                      // Dropbox takes its arguments as a JSON body, so even this read is a POST
                      // and needs both the required path input and the body template that uses it.
                      s.required_input_fields = kPath;
                      s.body_template = kDropboxMetadataBody;
                      token(s, "Bearer ");
                      s.static_headers = kAcceptAndContentJson;
                      request_items(s, kNone, "name", "path_display", "path_display");
                    })},
      {"dropbox", "file.search",
       with_request(
           generated_request("dropbox.file.search", kDropboxApi, kDropboxSearchPath, kPost),
           [](ProviderRequestSpec& s) {
             s.required_input_fields = kQuery;
             s.body_template = kDropboxSearchBody;
             token(s, "Bearer ");
             s.static_headers = kAcceptAndContentJson;
             // Each entry in matches wraps the file record in two nested objects, both called
             // metadata, hence the doubled step before name and path_display.
             request_items(s, "matches", "metadata.metadata.name", "metadata.metadata.path_display",
                           "metadata.metadata.path_display");
           })},
  }};
  return table;
}

// Runnable ids are 7 to 12 bytes; outside that nothing can match.
const Row* find(Sv provider, Sv action) {
  // The bounds come from the table: datadog, discord and dropbox have 7 bytes and docugenerate has
  // 12. A row whose id falls outside them could not be reached until they are widened. Passing the
  // check proves nothing by itself: databricks has 10 bytes but no row.
  if (provider.size() < 7 || provider.size() > 12) return nullptr;
  return find_provider_pool_row(rows(), provider, action);
}

}  // namespace

// True only for pairs with a row, which is narrower than the catalog: dixa is a catalog provider,
// yet its 4-byte id already fails the length check.
bool provider_pool_supports_d(Sv provider_id, Sv action) {
  return find(provider_id, action) != nullptr;
}

// An unknown pair gives a null row, which is handed straight to the shared helper together with
// the duty of turning it into a result.
std::optional<Sv> provider_pool_action_id_d(Sv provider_id, Sv action) {
  return provider_pool_row_action_id(find(provider_id, action));
}

std::optional<ProviderRequestSpec> provider_pool_request_spec_d(Sv provider_id, Sv action) {
  return provider_pool_row_spec(find(provider_id, action));
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
