// The runnable letter-j actions: Jira's two on the connection's own site, JumpCloud's user list.
#include <array>

#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/generated/j/letter_j.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kGet[] = {"GET"};
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};
constexpr Sv kQuery[] = {"query"};
constexpr Sv kResourceId[] = {"resourceId"};
// The quotes around each placeholder belong to the JQL text.
constexpr NameValue kJiraSearchQuery[] = {{"jql", R"(text ~ "{query}" OR summary ~ "{query}")"},
                                          {"maxResults", "10"}};

constexpr Sv kJiraSearchPath[] = {"/rest/api/3/search/jql"};
constexpr Sv kJiraProjectPath[] = {"/rest/api/3/project/{resourceId}"};
constexpr Sv kJumpcloudPath[] = {"/api/systemusers"};

constexpr std::optional<Sv> kNone = std::nullopt;

// Sorted by provider id, then by short action (byte order).
const std::array<ProviderPoolRow, 3>& rows() {
  static const std::array<ProviderPoolRow, 3> table = {{
      {"jira", "issue.search",
       with_request(generated_request("jira.issue.search", kNone, kJiraSearchPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kQuery;
                      s.default_query = kJiraSearchQuery;
                      token_request(s, "Authorization", "Bearer ");
                      request_items(s, "issues", "key", "fields.summary", kNone);
                    })},
      {"jira", "project.read",
       with_request(generated_request("jira.project.read", kNone, kJiraProjectPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kResourceId;
                      token_request(s, "Authorization", "Bearer ");
                      request_items(s, kNone, "name", "key", kNone);
                    })},
      {"jumpcloud", "user.list",
       with_request(generated_request("jumpcloud.user.list", "https://console.jumpcloud.com",
                                      kJumpcloudPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.static_headers = kAcceptJson;
                      token_request(s, "x-api-key", "");
                      request_items(s, "$", "username", "state", kNone);
                      s.max_attempts = 1;
                    })},
  }};
  return table;
}

}  // namespace

bool provider_pool_supports_j(Sv provider_id, Sv action) {
  return row_supports(rows(), provider_id, action);
}

std::optional<Sv> provider_pool_action_id_j(Sv provider_id, Sv action) {
  return row_action_id(rows(), provider_id, action);
}

std::optional<ProviderRequestSpec> provider_pool_request_spec_j(Sv provider_id, Sv action) {
  return row_request_spec(rows(), provider_id, action);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
