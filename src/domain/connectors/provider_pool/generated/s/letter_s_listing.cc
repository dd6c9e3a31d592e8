// The letter-s listing: every provider's actions as policy entries, in catalog action order.
#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "domain/connectors/provider_pool/generated/s/letter_s.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Holds the letter-s action table and hands it to the shared listing builder. Each row gives a
// provider id, a resource kind, an action id, a title, a scope array and a credential kind; the
// arrays come first because the rows refer to them by name. A query enters through
// provider_pool_listing_s, which passes the table on with the caller's provider id and request.
// Everything here is constexpr with static storage, so there is nothing to initialise or lock.
// This array serves many unrelated providers, so changing its text changes all of their rows at
// once.
constexpr Sv kRead[] = {"read"};
// Shared by both Salesforce rows, so list and read carry the same scope.
constexpr Sv kApi[] = {"api"};
constexpr Sv kTemplatesRead[] = {"templates.read"};
// Singular, for the two Sentry rows; the Supabase row uses the plural projects:read below. The two
// strings are not interchangeable.
constexpr Sv kProjectRead[] = {"project:read"};
// The one array here with more than one scope. In Microsoft's identity platform offline_access is
// what allows a refresh token to be issued, while the other two grant read access to sites and
// files.
constexpr Sv kGraphRead[] = {"offline_access", "Sites.Read.All", "Files.Read.All"};
constexpr Sv kReadOrders[] = {"read_orders"};
constexpr Sv kReadProducts[] = {"read_products"};
// Slack's two rows take different scopes: message.search uses this one and channel.read uses
// channels:read, so neither array can stand in for the other.
constexpr Sv kSearchRead[] = {"search:read"};
constexpr Sv kChannelsRead[] = {"channels:read"};
constexpr Sv kMetadataRead[] = {"metadata:read"};
// Square's permission names are upper case with underscores, so keep this spelling and don't bring
// it into line with the lower-case scopes around it.
constexpr Sv kMerchantProfileRead[] = {"MERCHANT_PROFILE_READ"};
constexpr Sv kPaymentsRead[] = {"PAYMENTS_READ"};
// Stripe is split by action: customer.list carries this scope and invoice.list carries
// invoices:read.
constexpr Sv kCustomersRead[] = {"customers:read"};
constexpr Sv kInvoicesRead[] = {"invoices:read"};
constexpr Sv kProjectsRead[] = {"projects:read"};

// Resource kind for the providers whose single row is an account status read. The action id alone
// doesn't imply it: Salesforce also has account.read, but its row is filed under crm.
constexpr Sv kAccount = "communication_account";

// Grouped by provider; the order of a provider's entries is its catalog action order.
constexpr GeneratedListingEntry kEntries[] = {
    {"salesforce", "crm", "account.list", "List Salesforce accounts", kApi, "oauth2"},
    {"salesforce", "crm", "account.read", "Read Salesforce account", kApi, "oauth2"},
    {"sendbird", kAccount, "account.read", "Read Sendbird account status", kRead, "api_key"},
    {"sendfox", kAccount, "account.read", "Read SendFox account status", kRead, "api_key"},
    {"sendgrid", "email_account", "template.list", "List SendGrid templates", kTemplatesRead,
     "api_key"},
    {"sendmator", kAccount, "account.read", "Read Sendmator account status", kRead, "api_key"},
    {"sentry", "project", "issue.search", "Search Sentry issues", kProjectRead, "api_key"},
    {"sentry", "project", "event.read", "Read Sentry event", kProjectRead, "api_key"},
    {"servicenow", "incident", "incident.search", "Read ServiceNow incident", kRead,
     "custom_credential"},
    {"seven_shifts", "company", "company.list", "List 7shifts companies", kRead, "api_key"},
    {"sharepoint_graph", "document", "document.search", "Read SharePoint Graph document",
     kGraphRead, "oauth2"},
    {"shopify", "store", "order.search", "Search Shopify orders", kReadOrders, "oauth2"},
    {"shopify", "store", "product.search", "Search Shopify products", kReadProducts, "oauth2"},
    {"slack", "conversation", "message.search", "Search Slack messages", kSearchRead, "oauth2"},
    {"slack", "conversation", "channel.read", "Read Slack channels", kChannelsRead, "oauth2"},
    {"smtp2go", kAccount, "account.read", "Read SMTP2GO account status", kRead, "api_key"},
    {"sms_alert", kAccount, "account.read", "Read SMS Alert account status", kRead, "api_key"},
    {"snipe_it", "asset", "asset.list", "List Snipe-IT assets", kRead, "api_key"},
    {"snowflake", "warehouse", "table.search", "List Snowflake tables", kMetadataRead, "api_key"},
    {"square", "merchant_location", "location.list", "List Square locations", kMerchantProfileRead,
     "oauth2"},
    {"square", "merchant_location", "payment.list", "List Square payments", kPaymentsRead,
     "oauth2"},
    {"statamic", "content_collection", "collection.list", "List Statamic collections", kRead,
     "api_key"},
    {"statuspage", kAccount, "account.read", "Read Statuspage account status", kRead, "api_key"},
    {"statuspal", kAccount, "account.read", "Read StatusPal account status", kRead, "api_key"},
    {"stormboard", "board", "board.list", "List Stormboard boards", kRead, "api_key"},
    {"storyblok", "content_story", "story.list", "List Storyblok stories", kRead, "api_key"},
    {"streak", "crm_pipeline", "pipeline.list", "List Streak pipelines", kRead, "api_key"},
    {"streamtime", "project", "project.list", "List Streamtime projects", kRead, "api_key"},
    {"stripe", "payments", "customer.list", "List Stripe customers", kCustomersRead, "api_key"},
    {"stripe", "payments", "invoice.list", "List Stripe invoices", kInvoicesRead, "api_key"},
    {"supabase", "project", "project.read", "Read Supabase project metadata", kProjectsRead,
     "api_key"},
    {"superchat", kAccount, "account.read", "Read Superchat account status", kRead, "api_key"},
    {"supersaas", "schedule", "schedule.list", "List SuperSaaS schedules", kRead, "api_key"},
    {"supportbee", kAccount, "account.read", "Read SupportBee account status", kRead, "api_key"},
};

}  // namespace

// The table has internal linkage, so this function is the way to it from outside. The optional
// return lets a caller tell no value from an empty vector.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_s(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  // The whole table goes in, with no filtering or sorting here, so row order matters: for stripe,
  // customer.list stands before invoice.list.
  return generated_listing(kEntries, provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
