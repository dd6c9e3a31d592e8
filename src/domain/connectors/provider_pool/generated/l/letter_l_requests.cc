// The runnable letter-l actions: LaunchDarkly's flags, Linear's two GraphQL queries and the
// LinkedIn member's profile. Landbot and Laravel Cloud are listed only.
#include <array>

#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/generated/l/letter_l.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kGet[] = {"GET"};
constexpr Sv kPost[] = {"POST"};
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};
constexpr Sv kQuery[] = {"query"};
constexpr Sv kResourceId[] = {"resourceId"};
constexpr Sv kProjectKey[] = {"projectKey"};

// The name in braces has to equal the input field in kProjectKey. With projectKey "web" the path
// becomes "/api/v2/flags/web".
constexpr Sv kLaunchDarklyPath[] = {"/api/v2/flags/{projectKey}"};
constexpr Sv kLinearPath[] = {"/graphql"};
constexpr Sv kLinkedinPath[] = {"/v2/userinfo"};

// Compact JSON, stored as sent; the inputs fill the placeholders inside the parsed strings.
constexpr Sv kLinearProjectBody =
    R"({"query":"query NuvraProjectRead($id: String!) { project(id: $id) { id name description )"
    R"(state url updatedAt } }","variables":{"id":"{resourceId}"}})";
// The outer "query" is the GraphQL document and the inner one is its variable. Only "{query}" is a
// placeholder; the other braces are GraphQL syntax. For the input "login" the variables become
// {"query":"login"}, so the user's text never enters the document itself. The filter matches title
// or description without regard to case, and at most ten issues come back.
constexpr Sv kLinearIssueBody =
    R"({"query":"query NuvraIssueSearch($query: String!) { issues(filter: { or: [{ title: { )"
    R"(containsIgnoreCase: $query } }, { description: { containsIgnoreCase: $query } }] }, )"
    R"(first: 10) { nodes { id identifier title url updatedAt } } }","variables":)"
    R"({"query":"{query}"}})";

// The named constant has the exact optional type and marks a path that a response does not offer.
constexpr std::optional<Sv> kNone = std::nullopt;

// Sorted by provider id, then by short action (byte order).
const std::array<ProviderPoolRow, 4>& rows() {
  // The order compares bytes: "launch_darkly" comes before "linear" because 'a' is less than 'i',
  // and "linear" before "linkedin" because 'e' is less than 'k'. Within Linear, issue.search
  // precedes project.read. A new row has to be put in at its sorted place and the array size
  // raised.
  static const std::array<ProviderPoolRow, 4> table = {{
      {"launch_darkly", "flag.list",
       with_request(generated_request("launch_darkly.flag.list", "https://app.launchdarkly.com",
                                      kLaunchDarklyPath, kGet),
                    [](ProviderRequestSpec& s) {
                      // The field fills the placeholder in the path; without it there is no
                      // complete address to call.
                      s.required_input_fields = kProjectKey;
                      s.static_headers = kAcceptJson;
                      // The token alone is the header's value.
                      token_request(s, "Authorization", "");
                      request_items(s, "items", "name", "description", "_links.self.href");
                    })},
      {"linear", "issue.search",
       with_request(
           generated_request("linear.issue.search", "https://api.linear.app", kLinearPath, kPost),
           [](ProviderRequestSpec& s) {
             s.required_input_fields = kQuery;
             s.body_template = kLinearIssueBody;
             token_request(s, "Authorization", "Bearer ");
             // GraphQL returns only the fields that were selected, so title, identifier and url
             // must also stay in the nodes selection of kLinearIssueBody.
             request_items(s, "data.issues.nodes", "title", "identifier", "url");
           })},
      {"linear", "project.read",
       with_request(
           generated_request("linear.project.read", "https://api.linear.app", kLinearPath, kPost),
           [](ProviderRequestSpec& s) {
             s.required_input_fields = kResourceId;
             s.body_template = kLinearProjectBody;
             token_request(s, "Authorization", "Bearer ");
             // The path leads to a single project object, not to an array as in the search. Its
             // name, description and url are all selected in kLinearProjectBody.
             request_items(s, "data.project", "name", "description", "url");
           })},
      {"linkedin", "profile.read",
       with_request(generated_request("linkedin.profile.read", "https://api.linkedin.com",
                                      kLinkedinPath, kGet),
                    [](ProviderRequestSpec& s) {
                      token_request(s, "Authorization", "Bearer ");
                      // The userinfo response is itself the one item, so there is no list path,
                      // and it offers no link to show. The summary is "sub", the subject
                      // identifier of OpenID Connect.
                      request_items(s, kNone, "name", "sub", kNone);
                    })},
  }};
  return table;
}

}  // namespace

// Landbot and Laravel Cloud have no row, so the answer for their actions is false although both
// are listed.
bool provider_pool_supports_l(Sv provider_id, Sv action) {
  return row_supports(rows(), provider_id, action);
}

std::optional<Sv> provider_pool_action_id_l(Sv provider_id, Sv action) {
  return row_action_id(rows(), provider_id, action);
}

// A pair without a row gives an empty optional, so callers have to test the result before they use
// the specification.
std::optional<ProviderRequestSpec> provider_pool_request_spec_l(Sv provider_id, Sv action) {
  return row_request_spec(rows(), provider_id, action);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
