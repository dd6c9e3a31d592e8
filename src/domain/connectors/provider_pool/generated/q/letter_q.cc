// QuickBooks's row, request specification, listing entry and install.
#include "domain/connectors/provider_pool/generated/q/letter_q.h"

#include <array>

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// QuickBooks
constexpr GeneratedAction kQuickbooksActions[] = {
    {"report.read", "Read QuickBooks report", "query", "report_results"},
};
// The listing entry below uses the same kind, "report", so the two must be renamed together.
constexpr GeneratedResourceKind kQuickbooksKinds[] = {
    {"report", "QuickBooks report"},
};
constexpr Sv kQuickbooksAliases[] = {"quickbooks", "report", "read"};
// The client ID is public and therefore configuration; the client secret is kept in the credential
// list below.
constexpr GeneratedField kQuickbooksConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "QuickBooks client ID",
     .description = "OAuth client ID for QuickBooks.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// Marked twice as sensitive, by the password type and by the secret flag. Its order is higher than
// the client ID's 1, so the secret comes after it.
constexpr GeneratedField kQuickbooksCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "QuickBooks client secret",
     .description = "OAuth client secret for QuickBooks.",
     .order = 3,
     .secret = true,
     .doc_section = "oauth"},
};
// The same scope is repeated in kAccounting for the listing; the permission shown to a user should
// match what the sign-in asks for.
constexpr Sv kQuickbooksOAuthScopes[] = {"com.intuit.quickbooks.accounting"};
// Each member fills either text or texts, and only the scopes use the list form. Token and refresh
// share one address but are separate members, so a change of endpoint has to be made in both.
constexpr GeneratedOAuthMember kQuickbooksOAuth[] = {
    {.key = "authorizationUrl", .text = "https://appcenter.intuit.com/connect/oauth2"},
    {.key = "tokenUrl", .text = "https://oauth.platform.intuit.com/oauth2/v1/tokens/bearer"},
    {.key = "refreshTokenUrl", .text = "https://oauth.platform.intuit.com/oauth2/v1/tokens/bearer"},
    {.key = "scopes", .texts = kQuickbooksOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// Designated initialisers must follow the declaration order of GeneratedProvider, and a member
// left out takes its default without a warning that it was forgotten. The record refers to the
// arrays above, so they have to be defined before it.
constexpr std::array<GeneratedProvider, 1> kProviders = {{
    {.id = "quickbooks",
     .display_name = "QuickBooks",
     .category = "Sales",
     .auth_type = "oauth2",
     .actions = kQuickbooksActions,
     .resource_kinds = kQuickbooksKinds,
     .manifest_version = "1.0.0",
     .aliases = kQuickbooksAliases,
     .docs_connect =
         "https://developer.intuit.com/app/developer/qbo/docs/api/accounting/all-entities/query",
     .setup_guide_url =
         "https://developer.intuit.com/app/developer/qbo/docs/api/accounting/all-entities/query",
     .official_base_url = "https://quickbooks.api.intuit.com",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://quickbooks.intuit.com",
     .local_asset = "/connection-brands/apps/quickbooks.svg",
     .auth_label = "QuickBooks OAuth",
     .oauth = kQuickbooksOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kQuickbooksConfig,
     .credential_fields = kQuickbooksCredentials,
     .action_ready = true,
     .manifest_fingerprint = "b621d7b7cdfdfc709201803ace01fc78080a596ca89681baade7e85143b15d7f"},
}};

constexpr Sv kGet[] = {"GET"};
// {companyId} is filled from the first name in kReportInputs and must be spelled the same.
constexpr Sv kReportPath[] = {"/v3/company/{companyId}/query"};
// The two inputs go to different places: companyId into the path, query into the query string.
constexpr Sv kReportInputs[] = {"companyId", "query"};
// The query statement is what the endpoint reads; a required input nobody sends would be lost.
constexpr NameValue kReportQuery[] = {{"query", "{query}"}};
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};

// Made on the first call and alive until the program ends, so lookups can search it by reference.
const std::array<ProviderPoolRow, 1>& rows() {
  static const std::array<ProviderPoolRow, 1> table = {{
      {"quickbooks", "report.read",
       with_request(generated_request("quickbooks.report.read", "https://quickbooks.api.intuit.com",
                              kReportPath, kGet),
            [](ProviderRequestSpec& s) {
              // Both names are needed: without companyId the path stays incomplete, and without
              // query there is no statement to run.
              s.required_input_fields = kReportInputs;
              s.default_query = kReportQuery;
              s.static_headers = kAcceptJson;
              // The arguments are the list, then the title, summary and link paths; as with
              // PostHog's short_id, the last names an id and not a web address.
              request_items(s, "QueryResponse", "Name", "Active", "Id");
            })},
  }};
  return table;
}

constexpr Sv kAccounting[] = {"com.intuit.quickbooks.accounting"};
// Provider and action must equal the row in rows(), since the listing is built from this entry
// alone.
constexpr GeneratedListingEntry kEntries[] = {
    {"quickbooks", "report", "report.read", "Read QuickBooks report", kAccounting, "oauth2"},
};

}  // namespace

// Index 0 is the sole provider of this letter. Another one would need its own registration call,
// and a larger array size above.
void register_provider_pool_quickbooks(catalog::ConnectorCatalogContribution& catalog) {
  build_generated_provider(catalog, kProviders[0]);
}

// A null row pointer means no match, so this agrees with the two lookups below, which search the
// same table.
bool provider_pool_supports_q(Sv provider_id, Sv action) {
  return find_provider_pool_row(rows(), provider_id, action) != nullptr;
}

std::optional<Sv> provider_pool_action_id_q(Sv provider_id, Sv action) {
  return row_action_id(rows(), provider_id, action);
}

std::optional<ProviderRequestSpec> provider_pool_request_spec_q(Sv provider_id, Sv action) {
  return row_request_spec(rows(), provider_id, action);
}

std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_q(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  return generated_listing(kEntries, provider_id, request);
}

// Passes function pointers only: neither the table nor the catalog record is built here. The table
// is made on its first lookup and the record when the builder is called.
void install_provider_pool_letter_q() {
  // The three lookups go in as one unit, so the pool cannot hold support for a pair from one
  // letter's table and its request from another's.
  install_provider_pool_letter_table(
      'q', ProviderPoolLetterTable{&provider_pool_supports_q, &provider_pool_action_id_q,
                                   &provider_pool_request_spec_q});
  // Listing and builder are separate installs under the same key 'q'. Leaving one out would still
  // compile, but that part of QuickBooks would not be registered with the pool.
  install_provider_pool_letter_listing('q', &provider_pool_listing_q);
  catalog::install_provider_pool_letter_builder('q', &register_provider_pool_quickbooks);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
