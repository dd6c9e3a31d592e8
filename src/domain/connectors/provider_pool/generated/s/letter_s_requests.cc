// The runnable letter-s actions: one constant request specification per (provider, short
// action) pair. Each row's path is also its one proxy pattern, its method its one proxy method.
#include <array>

#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/generated/s/letter_s.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kGet[] = {"GET"};
constexpr Sv kPost[] = {"POST"};
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};
constexpr NameValue kContentJson[] = {{"Content-Type", "application/json"}};
constexpr NameValue kAcceptAndContentJson[] = {{"Accept", "application/json"},
                                               {"Content-Type", "application/json"}};

constexpr Sv kQuery[] = {"query"};
constexpr Sv kAccountId[] = {"accountId"};
constexpr Sv kSentryEventInputs[] = {"organizationSlug", "projectSlug", "eventId"};
constexpr Sv kSentryIssueInputs[] = {"organizationSlug", "projectSlug", "query"};
constexpr Sv kResourceId[] = {"resourceId"};
constexpr Sv kProjectRef[] = {"projectRef"};

constexpr NameValue kSalesforceAccountQuery[] = {
    {"q",
     "SELECT Id,Name,Description,Website FROM Account ORDER BY LastModifiedDate DESC LIMIT 20"}};
constexpr NameValue kQueryParam[] = {{"query", "{query}"}};
constexpr NameValue kQParam[] = {{"q", "{query}"}};
constexpr NameValue kSlackChannelQuery[] = {{"channel", "{resourceId}"}};
constexpr NameValue kSlackSearchQuery[] = {{"query", "{query}"}, {"count", "10"}};
constexpr NameValue kLimit20[] = {{"limit", "20"}};

constexpr Sv kSalesforceListPath[] = {"/services/data/v60.0/query"};
constexpr Sv kSalesforceReadPath[] = {"/services/data/v60.0/sobjects/Account/{accountId}"};
constexpr Sv kSendgridPath[] = {"/v3/templates"};
constexpr Sv kSentryEventPath[] = {
    "/api/0/projects/{organizationSlug}/{projectSlug}/events/{eventId}/"};
constexpr Sv kSentryIssuePath[] = {"/api/0/projects/{organizationSlug}/{projectSlug}/issues/"};
constexpr Sv kServicenowPath[] = {"/api/now/table/incident"};
constexpr Sv kSevenShiftsPath[] = {"/v2/companies"};
constexpr Sv kShopifyPath[] = {"/admin/api/2026-07/graphql.json"};
constexpr Sv kSlackChannelPath[] = {"/conversations.info"};
constexpr Sv kSlackSearchPath[] = {"/search.messages"};
constexpr Sv kSnowflakePath[] = {"/api/v2/statements"};
constexpr Sv kSquareLocationPath[] = {"/v2/locations"};
constexpr Sv kSquarePaymentPath[] = {"/v2/payments"};
constexpr Sv kStripeCustomerPath[] = {"/v1/customers"};
constexpr Sv kStripeInvoicePath[] = {"/v1/invoices"};
constexpr Sv kSupabasePath[] = {"/v1/projects/{projectRef}"};

constexpr Sv kShopifyOrderBody =
    R"({"query":"query OrderSearch($query: String!) { orders(first: 20, query: $query) { edges { node { id name displayFinancialStatus displayFulfillmentStatus } } } }","variables":{"query":"{query}"}})";
constexpr Sv kShopifyProductBody =
    R"({"query":"query ProductSearch($query: String!) { products(first: 20, query: $query) { edges { node { id title handle status onlineStoreUrl } } } }","variables":{"query":"{query}"}})";
constexpr Sv kSnowflakeBody = R"({"statement":"SHOW TERSE TABLES","timeout":60})";

using Row = ProviderPoolRow;

constexpr std::optional<Sv> kNone = std::nullopt;
constexpr Sv kSendgridBase = "https://api.sendgrid.com";
constexpr Sv kSentryBase = "https://sentry.io";
constexpr Sv kSevenShiftsBase = "https://api.7shifts.com";
constexpr Sv kSlackBase = "https://slack.com/api";
constexpr Sv kSquareBase = "https://connect.squareup.com";
constexpr Sv kStripeBase = "https://api.stripe.com";
constexpr Sv kSupabaseBase = "https://api.supabase.com";

// Shopify's two GraphQL searches: the token alone in its own header.
constexpr void shopify_search(ProviderRequestSpec& s, Sv body) {
  s.required_input_fields = kQuery;
  s.static_headers = kContentJson;
  s.header_name = "X-Shopify-Access-Token";
  s.header_prefix = "";
  s.body_template = body;
}

// In provider id order, a provider's rows in short-action order.
const std::array<Row, 17>& rows() {
  static const std::array<Row, 17> table = {{
      {"salesforce", "account.list",
       with_request(generated_request("salesforce.account.list", kNone, kSalesforceListPath, kGet),
            [](ProviderRequestSpec& s) {
              s.default_query = kSalesforceAccountQuery;
              s.static_headers = kAcceptJson;
              request_items(s, "records", "Name", "attributes.type", "attributes.url");
            })},
      {"salesforce", "account.read",
       with_request(generated_request("salesforce.account.read", kNone, kSalesforceReadPath, kGet),
            [](ProviderRequestSpec& s) {
              s.required_input_fields = kAccountId;
              s.static_headers = kAcceptJson;
              request_items(s, kNone, "Name", "Description", "attributes.url");
            })},
      {"sendgrid", "template.list",
       with_request(generated_request("sendgrid.template.list", kSendgridBase, kSendgridPath, kGet),
            [](ProviderRequestSpec& s) { request_items(s, "templates", "name", "generation", "id"); })},
      {"sentry", "event.read",
       with_request(generated_request("sentry.event.read", kSentryBase, kSentryEventPath, kGet),
            [](ProviderRequestSpec& s) {
              s.required_input_fields = kSentryEventInputs;
              s.static_headers = kAcceptJson;
              request_items(s, "$", "title", "message", kNone);
            })},
      {"sentry", "issue.search",
       with_request(generated_request("sentry.issue.search", kSentryBase, kSentryIssuePath, kGet),
            [](ProviderRequestSpec& s) {
              s.required_input_fields = kSentryIssueInputs;
              s.default_query = kQueryParam;
              s.static_headers = kAcceptJson;
              request_items(s, kNone, "title", "culprit", "permalink");
            })},
      {"servicenow", "incident.search",
       with_request(generated_request("servicenow.incident.search", kNone, kServicenowPath, kGet),
            [](ProviderRequestSpec& s) {
              s.required_input_fields = kQuery;
              s.default_query = kQParam;
              s.static_headers = kAcceptJson;
              request_items(s, "result", "number", "short_description", "sys_id");
            })},
      {"seven_shifts", "company.list",
       with_request(
           generated_request("seven_shifts.company.list", kSevenShiftsBase, kSevenShiftsPath, kGet),
           [](ProviderRequestSpec& s) {
             s.static_headers = kAcceptJson;
             request_items(s, "data", "name", "country", kNone);
           })},
      {"shopify", "order.search",
       with_request(generated_request("shopify.order.search", kNone, kShopifyPath, kPost),
            [](ProviderRequestSpec& s) {
              shopify_search(s, kShopifyOrderBody);
              request_items(s, "data.orders.edges", "node.name", "node.displayFinancialStatus", kNone);
            })},
      {"shopify", "product.search",
       with_request(generated_request("shopify.product.search", kNone, kShopifyPath, kPost),
            [](ProviderRequestSpec& s) {
              shopify_search(s, kShopifyProductBody);
              request_items(s, "data.products.edges", "node.title", "node.status", "node.onlineStoreUrl");
            })},
      {"slack", "channel.read",
       with_request(generated_request("slack.channel.read", kSlackBase, kSlackChannelPath, kGet),
            [](ProviderRequestSpec& s) {
              s.required_input_fields = kResourceId;
              s.default_query = kSlackChannelQuery;
              request_items(s, "channel", "name", "purpose.value", kNone);
            })},
      {"slack", "message.search",
       with_request(generated_request("slack.message.search", kSlackBase, kSlackSearchPath, kGet),
            [](ProviderRequestSpec& s) {
              s.required_input_fields = kQuery;
              s.default_query = kSlackSearchQuery;
              s.executor = "custom_code";
              s.transient_executor = "slack_message_search_v1";
              request_items(s, "messages.matches", "channel.name", "text", "permalink");
            })},
      {"snowflake", "table.search",
       with_request(generated_request("snowflake.table.search", kNone, kSnowflakePath, kPost),
            [](ProviderRequestSpec& s) {
              s.static_headers = kAcceptAndContentJson;
              s.body_template = kSnowflakeBody;
              request_items(s, "data", "1", "4", kNone);
            })},
      {"square", "location.list",
       with_request(generated_request("square.location.list", kSquareBase, kSquareLocationPath, kGet),
            [](ProviderRequestSpec& s) { request_items(s, "locations", "name", "status", kNone); })},
      {"square", "payment.list",
       with_request(generated_request("square.payment.list", kSquareBase, kSquarePaymentPath, kGet),
            [](ProviderRequestSpec& s) {
              s.default_query = kLimit20;
              request_items(s, "payments", "id", "status", kNone);
              s.pagination_kind = "cursor";
              s.cursor_param = "cursor";
              s.next_cursor_path = "cursor";
              s.max_pages = 2;
            })},
      {"stripe", "customer.list",
       with_request(generated_request("stripe.customer.list", kStripeBase, kStripeCustomerPath, kGet),
            [](ProviderRequestSpec& s) {
              s.default_query = kLimit20;
              s.static_headers = kAcceptJson;
              request_items(s, "data", "name", "email", kNone);
            })},
      {"stripe", "invoice.list",
       with_request(generated_request("stripe.invoice.list", kStripeBase, kStripeInvoicePath, kGet),
            [](ProviderRequestSpec& s) {
              s.default_query = kLimit20;
              s.static_headers = kAcceptJson;
              request_items(s, "data", "number", "status", "hosted_invoice_url");
            })},
      {"supabase", "project.read",
       with_request(generated_request("supabase.project.read", kSupabaseBase, kSupabasePath, kGet),
            [](ProviderRequestSpec& s) {
              s.required_input_fields = kProjectRef;
              s.static_headers = kAcceptJson;
              request_items(s, kNone, "name", "region", kNone);
            })},
  }};
  return table;
}

// Runnable ids are 5 to 12 bytes; outside that nothing can match.
const Row* find(Sv provider, Sv action) {
  if (provider.size() < 5 || provider.size() > 12) return nullptr;
  return find_provider_pool_row(rows(), provider, action);
}

}  // namespace

bool provider_pool_supports_s(Sv provider_id, Sv action) {
  return find(provider_id, action) != nullptr;
}

std::optional<Sv> provider_pool_action_id_s(Sv provider_id, Sv action) {
  const Row* row = find(provider_id, action);
  if (row == nullptr) return std::nullopt;
  return row->spec.action_ref;
}

std::optional<ProviderRequestSpec> provider_pool_request_spec_s(Sv provider_id, Sv action) {
  const Row* row = find(provider_id, action);
  if (row == nullptr) return std::nullopt;
  return row->spec;
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
