// The runnable letter-f actions: one constant request specification per (provider, short
// action) pair, on the shared values of every generated action.
#include <array>

#include "domain/connectors/provider_pool/generated/f/letter_f.h"
#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kGet[] = {"GET"};
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};
constexpr NameValue kApiKeyAsXApiKey[] = {{"x-api-key", "apiKey"}};

constexpr Sv kFileKey[] = {"fileKey"};
constexpr Sv kProjectId[] = {"projectId"};

constexpr Sv kFigmaFilePath[] = {"/v1/files/{fileKey}/meta"};
constexpr Sv kFigmaProjectPath[] = {"/v1/projects/{projectId}/files"};
constexpr Sv kFilloutPath[] = {"/v1/api/forms"};
constexpr Sv kFirecrawlPath[] = {"/v2/team/credit-usage"};
constexpr Sv kFireHydrantPath[] = {"/v1/incidents"};
constexpr Sv kFormbricksPath[] = {"/api/v1/management/surveys"};
constexpr Sv kFreshdeskGroupPath[] = {"/api/v2/groups"};
constexpr Sv kFreshdeskProductPath[] = {"/api/v2/products"};
constexpr Sv kFreshserviceDepartmentPath[] = {"/api/v2/departments"};
constexpr Sv kFrontAccountPath[] = {"/accounts"};

constexpr std::optional<Sv> kNone = std::nullopt;

// Freshworks' API keys sign in as the Basic user name with the one-character password these
// services document for key access; the account's own address is the only base URL.
constexpr Sv kFreshworksKeyPassword = "X";
constexpr void freshworks(ProviderRequestSpec& s, Sv list) {
  s.header_scheme = "basic";
  s.header_prefix = "Basic ";
  s.basic_username_field = "apiKey";
  s.basic_password_value = kFreshworksKeyPassword;
  request_items(s, list, "name", "description", kNone);
}

constexpr void figma(ProviderRequestSpec& s) {
  token_request(s, "X-Figma-Token", "");
  s.static_headers = kAcceptJson;
}

using Row = ProviderPoolRow;

// Sorted by provider id, then by short action (byte order).
const std::array<Row, 10>& rows() {
  static const std::array<Row, 10> table = {{
      {"figma", "file.read",
       with_request(
           generated_request("figma.file.read", "https://api.figma.com", kFigmaFilePath, kGet),
           [](ProviderRequestSpec& s) {
             s.required_input_fields = kFileKey;
             figma(s);
             request_items(s, kNone, "name", "last_touched_at", "thumbnail_url");
           })},
      {"figma", "project.files.list",
       with_request(generated_request("figma.project.files.list", "https://api.figma.com",
                                      kFigmaProjectPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kProjectId;
                      figma(s);
                      request_items(s, "files", "name", "last_modified", "thumbnail_url");
                    })},
      {"fillout", "form.list",
       with_request(
           generated_request("fillout.form.list", "https://api.fillout.com", kFilloutPath, kGet),
           [](ProviderRequestSpec& s) {
             s.static_headers = kAcceptJson;
             request_items(s, kNone, "name", "status", kNone);
           })},
      {"firecrawl", "credit_usage.read",
       with_request(generated_request("firecrawl.credit_usage.read", "https://api.firecrawl.dev",
                                      kFirecrawlPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.response_byte_limit = 32768;
                      request_items(s, kNone, "data.planCredits", "data.remainingCredits", kNone);
                    })},
      {"firehydrant", "incident.list",
       with_request(generated_request("firehydrant.incident.list", "https://api.firehydrant.io",
                                      kFireHydrantPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.static_headers = kAcceptJson;
                      request_items(s, "data", "name", "current_milestone", kNone);
                    })},
      {"formbricks", "survey.list",
       with_request(generated_request("formbricks.survey.list", "https://app.formbricks.com",
                                      kFormbricksPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.header_scheme = "named_headers";
                      s.header_name = "x-api-key";
                      s.header_prefix = "";
                      s.named_headers = kApiKeyAsXApiKey;
                      request_items(s, "data.surveys", "name", "status", kNone);
                    })},
      {"freshdesk", "group.list",
       with_request(generated_request("freshdesk.group.list", kNone, kFreshdeskGroupPath, kGet),
                    [](ProviderRequestSpec& s) { freshworks(s, "$"); })},
      {"freshdesk", "product.list",
       with_request(generated_request("freshdesk.product.list", kNone, kFreshdeskProductPath, kGet),
                    [](ProviderRequestSpec& s) { freshworks(s, "$"); })},
      {"freshservice", "department.list",
       with_request(generated_request("freshservice.department.list", kNone,
                                      kFreshserviceDepartmentPath, kGet),
                    [](ProviderRequestSpec& s) { freshworks(s, "departments"); })},
      {"front", "account.list",
       with_request(
           generated_request("front.account.list", "https://api2.frontapp.com", kFrontAccountPath,
                             kGet),
           [](ProviderRequestSpec& s) { request_items(s, "_results", "name", "status", kNone); })},
  }};
  return table;
}

// Runnable ids are 5 to 12 bytes; outside that nothing can match.
const Row* find(Sv provider, Sv action) {
  if (provider.size() < 5 || provider.size() > 12) return nullptr;
  return find_provider_pool_row(rows(), provider, action);
}

}  // namespace

bool provider_pool_supports_f(Sv provider_id, Sv action) {
  return find(provider_id, action) != nullptr;
}

std::optional<Sv> provider_pool_action_id_f(Sv provider_id, Sv action) {
  return provider_pool_row_action_id(find(provider_id, action));
}

std::optional<ProviderRequestSpec> provider_pool_request_spec_f(Sv provider_id, Sv action) {
  return provider_pool_row_spec(find(provider_id, action));
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
