// The letter-s providers as constant rows, in ascending byte order of the id. Values that
// follow from the id are formed by the shared builder; everything else is written here.
#include "domain/connectors/provider_pool/generated/s/letter_s_rows.h"

#include <array>

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Salesforce
constexpr GeneratedAction kSalesforceActions[] = {
    {"account.list", "List Salesforce accounts", "crm", "record_results"},
    {"account.read", "Read Salesforce account", "account", "account_summary"},
};
// The id crm is repeated as the third string of account.list above, while account.read carries
// account, which has no entry in this array. So that third string may name a kind but does not
// have to. Both places are separate literals with no shared constant, so renaming crm here means
// renaming it in the action by hand as well.
constexpr GeneratedResourceKind kSalesforceKinds[] = {
    {"crm", "Salesforce CRM"},
};
// The entries are views over string literals, which live as long as the program, so nothing here
// owns or frees memory. 客户 means customer; encoded as UTF-8 its view has size 6, not 2, because
// string_view counts bytes and not characters. The provider's own name is not in this list; the
// row carries it in id and display_name.
constexpr Sv kSalesforceAliases[] = {"crm", "sales", "accounts", "opportunities", "客户"};
// The baseUrl pattern is anchored at both ends. An https URL whose host is example followed by the
// fixed .my.salesforce.com ending passes, with or without one final slash; plain http, a path
// after the host, or a Salesforce host without the .my part fails. The class in front also takes
// dots and hyphens, so a host with more labels before .my passes too. The raw string keeps the
// backslashes as typed, where an ordinary literal would need them doubled.
constexpr GeneratedField kSalesforceConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Salesforce client ID",
     .description = "OAuth client ID for the Salesforce app connected to Nuvra.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
    {.key = "baseUrl",
     .type = "string",
     .title = "Salesforce instance URL",
     .description = "HTTPS instance URL for the Salesforce organization, for example "
                    "https://example.my.salesforce.com.",
     .pattern = R"(^https://[A-Za-z0-9.-]+\.my\.salesforce\.com/?$)",
     .format = "uri",
     .order = 2,
     .secret = false,
     .doc_section = "instance"},
};
// Order 3 continues from 1 and 2 in kSalesforceConfig, so the numbers form one sequence across the
// two arrays. Secrecy decides which array a field belongs to: entries of the Config arrays have
// secret false, entries of the Credentials arrays have type password and secret true. Moving a
// field across therefore means changing array, type and flag together, because the row hands the
// two arrays over separately as connection_config and credential_fields.
constexpr GeneratedField kSalesforceCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Salesforce client secret",
     .description =
         "OAuth client secret for exchanging Salesforce authorization codes and refresh tokens.",
     .order = 3,
     .secret = true,
     .doc_section = "oauth"},
};
// Declared ahead of kSalesforceOAuth because that array names it. The refresh_token scope asks
// Salesforce to issue a refresh token next to the access token; without it the refreshTokenUrl
// entry below would have nothing to exchange. Joined with the one-space scopeSeparator, the list
// reads "api refresh_token", 17 characters.
constexpr Sv kSalesforceOAuthScopes[] = {"api", "refresh_token"};
// Each entry pairs a key with one kind of value: text for a single string, texts for a list, and
// members, used by Shopify and Slack further down, for nested pairs. With client_secret_post and
// form, the client ID and secret travel in a form-encoded request body and not in an Authorization
// header. S256 means the authorization request carries a SHA-256 challenge and the token request
// the verifier behind it. The login host is fixed here and does not follow the instance URL
// entered as baseUrl.
constexpr GeneratedOAuthMember kSalesforceOAuth[] = {
    {.key = "authorizationUrl", .text = "https://login.salesforce.com/services/oauth2/authorize"},
    {.key = "tokenUrl", .text = "https://login.salesforce.com/services/oauth2/token"},
    {.key = "refreshTokenUrl", .text = "https://login.salesforce.com/services/oauth2/token"},
    {.key = "scopes", .texts = kSalesforceOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// Sendbird
constexpr GeneratedAction kSendbirdActions[] = {
    {"account.read", "Read Sendbird account status", "resource", "account_status"},
};
// Kind ids are not unique across providers. The id communication_account also appears for SendFox,
// Sendmator, SMS Alert, SMTP2GO, Statuspage, StatusPal, Superchat and SupportBee, and the action
// id account.read is shared by those rows and by Salesforce. Code that looks up a kind or an
// action therefore needs the provider id with it.
constexpr GeneratedResourceKind kSendbirdKinds[] = {
    {"communication_account", "Sendbird account"},
};
constexpr Sv kSendbirdAliases[] = {"sendbird", "communication", "communication"};
// Designated initializers must follow the order in which GeneratedField declares its members, so
// default_value has to stand after description and before order; swapping such lines is an error
// in standard C++20. A member that is left out, such as pattern here, takes the default the struct
// gives it. The default URL is a second literal next to official_base_url in the Sendbird row, and
// nothing links the two, so a change to one has to be made in both.
constexpr GeneratedField kSendbirdConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Sendbird API base URL.",
     .default_value = "https://sendbird.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The description speaks of a future executor, which fits the row: it does not set action_ready.
// If that flag is ever turned on for Sendbird, this text needs new wording in the same change,
// because it is a literal and does not depend on the flag.
constexpr GeneratedField kSendbirdCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Sendbird credential",
     .description = "Least-privilege credential for a future Sendbird read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// SendFox
constexpr GeneratedAction kSendfoxActions[] = {
    {"account.read", "Read SendFox account status", "resource", "account_status"},
};
constexpr GeneratedResourceKind kSendfoxKinds[] = {
    {"communication_account", "SendFox account"},
};
// Broad words recur between providers: email is also an alias of SendGrid, Sendmator and SMTP2GO.
// An alias match can therefore yield several providers, and only the id picks out one row.
constexpr Sv kSendfoxAliases[] = {"sendfox", "email", "communication"};
// The SendFox site URL is written five times in all: as the default here, and in the row as
// docs_connect, setup_guide_url, official_base_url and website_url. They are independent literals,
// so a change of domain takes five edits, while a change of the API host alone concerns only this
// default and official_base_url.
constexpr GeneratedField kSendfoxConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted SendFox API base URL.",
     .default_value = "https://sendfox.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// This one field is the whole credential. The row sets no auth_type, oauth or delivery_mode, so
// those members keep the defaults of GeneratedProvider, in contrast to the OAuth rows, which set
// all three.
constexpr GeneratedField kSendfoxCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "SendFox credential",
     .description = "Least-privilege credential for a future SendFox read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// SendGrid
constexpr GeneratedAction kSendgridActions[] = {
    {"template.list", "List SendGrid templates", "query", "template_results"},
};
// The kind is email_account, yet the action above lists templates and returns template_results.
// The result name follows what the action fetches, not the kind id, so renaming the kind would
// leave the action as it is.
constexpr GeneratedResourceKind kSendgridKinds[] = {
    {"email_account", "SendGrid account"},
};
// An entry is a phrase, not a word: splitting "mail delivery" at the blank would turn one alias
// into two broader ones. 邮件 means mail, and takes 6 bytes in UTF-8.
constexpr Sv kSendgridAliases[] = {"email", "transactional email", "mail delivery", "邮件"};
// This is the one field in these arrays that sets optional. Together with default_value it
// describes a field that can be left blank, in which case the standard API host is the value on
// offer. The optional line has to stay last, since GeneratedField declares that member after
// doc_section.
constexpr GeneratedField kSendgridConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official SendGrid v3 API base URL.",
     .default_value = "https://api.sendgrid.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced",
     .optional = true},
};
// Order 2 places the key after the optional base URL, which has order 1. The SendGrid row sets
// action_ready, unlike Sendbird, SendFox and Sendmator around it, and the wording here matches
// that: it describes a key to create now and names the read-only scopes it should carry.
constexpr GeneratedField kSendgridCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "SendGrid API key",
     .description = "Restricted API key with read-only scopes for the selected resources.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Sendmator
constexpr GeneratedAction kSendmatorActions[] = {
    {"account.read", "Read Sendmator account status", "resource", "account_status"},
};
constexpr GeneratedResourceKind kSendmatorKinds[] = {
    {"communication_account", "Sendmator account"},
};
constexpr Sv kSendmatorAliases[] = {"sendmator", "email", "communication"};
// The shape equals kSendfoxConfig line for line, but title, description and default are plain
// literals that carry the provider's name, so the array cannot be shared between rows. When a new
// provider is made by copying such a block, the name has to be replaced in the description, the
// default and the array identifier.
constexpr GeneratedField kSendmatorConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Sendmator API base URL.",
     .default_value = "https://sendmator.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kSendmatorCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Sendmator credential",
     .description = "Least-privilege credential for a future Sendmator read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Sentry
constexpr GeneratedAction kSentryActions[] = {
    {"issue.search", "Search Sentry issues", "query", "issue_results"},
    {"event.read", "Read Sentry event", "event", "event_summary"},
};
// Neither Sentry action names this kind: issue.search carries query and event.read carries event
// as its third string. The kind project stands for what a connection gives access to, as its label
// says, and not for what a single action returns.
constexpr GeneratedResourceKind kSentryKinds[] = {
    {"project", "Sentry projects"},
};
// 错误 means error, the same idea as the English entry errors. The list mixes languages in one array
// with no language tag, so a consumer sees both entries on equal terms.
constexpr Sv kSentryAliases[] = {"errors", "issues", "monitoring", "错误"};
// There is no Sentry config array, so the token starts the numbering at 1 instead of 2. The row
// leaves out connection_config altogether, and the API host comes only from official_base_url.
// Stripe and Supabase below are built the same way. Adding a base URL field later would mean
// creating the array, naming it in the row and renumbering this field if the URL is to come first.
constexpr GeneratedField kSentryCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Sentry auth token",
     .description = "Read-only token used by Nuvra to call Sentry APIs through App Connections.",
     .order = 1,
     .secret = true,
     .doc_section = "credential"},
};

// ServiceNow
constexpr GeneratedAction kServicenowActions[] = {
    {"incident.search", "Read ServiceNow incident", "query", "incident_results"},
};
// The id incident gives the result name of the action above, incident_results, by adding _results.
// The third string of that action is the general word query, so the kind id appears there only as
// part of the result name and of the action id.
constexpr GeneratedResourceKind kServicenowKinds[] = {
    {"incident", "ServiceNow incident"},
};
constexpr Sv kServicenowAliases[] = {"servicenow", "incident", "search"};
// No default_value is given, and the ServiceNow row has no official_base_url either, because each
// ServiceNow customer works on an instance with its own host. The value entered here is the only
// source of the API host, so code that falls back to official_base_url gets only the struct's
// default for this provider.
constexpr GeneratedField kServicenowConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Account-specific ServiceNow API base URL.",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The field has the same key and type as in the plain API key providers, but the row sets
// auth_type to custom_credential. Code that branches on how to authenticate must look at auth_type
// and not conclude from a field named apiKey that the usual key handling applies.
constexpr GeneratedField kServicenowCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "ServiceNow API credential",
     .description = "Least-privilege read credential for ServiceNow.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// 7shifts
constexpr GeneratedAction kSevenShiftsActions[] = {
    {"company.list", "List 7shifts companies", "resource", "company_results"},
};
// 7shifts is in the letter-s table because its id spells the digit out as seven_shifts. That id
// also fixes its place after servicenow: both begin with "se", then r sorts before v. The digit
// form remains in display_name, in the aliases and in the titles.
constexpr GeneratedResourceKind kSevenShiftsKinds[] = {
    {"company", "7shifts company"},
};
constexpr Sv kSevenShiftsAliases[] = {"7shifts", "company", "company list"};
// The default and official_base_url in the row are the same API host, separate from the marketing
// site in website_url. Keep that difference when editing: a request sent to the website host would
// not reach the API.
constexpr GeneratedField kSevenShiftsConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific 7shifts API base URL.",
     .default_value = "https://api.7shifts.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The 7shifts row sets action_ready, and its pack_tier ends in expansion_v2 where the other
// expansion rows end in v1. The tier is a literal in the row, so copying this block for another
// provider brings the v2 value along unless it is changed.
constexpr GeneratedField kSevenShiftsCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "7shifts API credential",
     .description = "Least-privilege read-only credential for 7shifts.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// SharePoint Graph
constexpr GeneratedAction kSharepointGraphActions[] = {
    {"document.search", "Read SharePoint Graph document", "query", "document_results"},
};
// The id document gives document_results, the last string of the action above. The title says
// SharePoint Graph and not just SharePoint, in step with the row, whose blocker_code points to a
// separate Microsoft SharePoint provider as the successor.
constexpr GeneratedResourceKind kSharepointGraphKinds[] = {
    {"document", "SharePoint Graph document"},
};
// The alias "sharepoint graph" has a blank where the id has an underscore, so the id
// sharepoint_graph typed as such is not in this list. An exact search that should accept both
// forms has to check the id as well as the aliases.
constexpr Sv kSharepointGraphAliases[] = {"sharepoint graph", "document", "search"};
// The client ID is the only setting here. No base URL is asked for, because Microsoft Graph has
// one global host for the general cloud, which the row holds in official_base_url.
constexpr GeneratedField kSharepointGraphConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "SharePoint Graph client ID",
     .description = "OAuth client ID for SharePoint Graph.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// The order jumps from 1 for the client ID to 3 for the secret. The numbers still ascend, so
// sorting gives the client ID first and the secret second. Code must not treat order as an array
// index or assume that the values have no gaps.
constexpr GeneratedField kSharepointGraphCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "SharePoint Graph client secret",
     .description = "OAuth client secret for SharePoint Graph.",
     .order = 3,
     .secret = true,
     .doc_section = "oauth"},
};
// The Microsoft identity platform issues a refresh token only if offline_access is granted, so
// dropping it would leave refreshTokenUrl without a token to send. The two Read.All scopes carry
// no resource prefix, which this platform takes to mean Microsoft Graph. Joined with single blanks
// the list is 14 + 1 + 14 + 1 + 14 = 44 characters.
constexpr Sv kSharepointGraphOAuthScopes[] = {"offline_access", "Sites.Read.All", "Files.Read.All"};
// The common segment in the URLs stands for the tenant and admits accounts from different
// organizations; an app registered for one tenant needs that tenant's ID in its place, in all
// three URLs. Although this flow is fully described, the SharePoint Graph row leaves action_ready
// unset, sets response_fixture and gives superseded_by_microsoft_sharepoint as blocker_code. A
// complete OAuth array is thus no sign that a provider can be used.
constexpr GeneratedOAuthMember kSharepointGraphOAuth[] = {
    {.key = "authorizationUrl",
     .text = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"},
    {.key = "tokenUrl", .text = "https://login.microsoftonline.com/common/oauth2/v2.0/token"},
    {.key = "refreshTokenUrl",
     .text = "https://login.microsoftonline.com/common/oauth2/v2.0/token"},
    {.key = "scopes", .texts = kSharepointGraphOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// Shopify
constexpr GeneratedAction kShopifyActions[] = {
    {"order.search", "Search Shopify orders", "query", "order_results"},
    {"product.search", "Search Shopify products", "query", "product_results"},
};
// Both Shopify actions carry query as their third string, so the kind id store shows up in
// neither. It describes the connected unit: one connection belongs to one shop, as the shopDomain
// field below also requires.
constexpr GeneratedResourceKind kShopifyKinds[] = {
    {"store", "Shopify store"},
};
constexpr Sv kShopifyAliases[] = {"commerce", "orders", "products", "电商"};
// The key shopDomain must stay spelled exactly like the {shopDomain} placeholder in kShopifyOAuth,
// since the name is all that ties the two together. A value of example-store.myshopify.com fills
// the authorization URL up to that host followed by /admin/oauth/authorize. The value has to be
// the bare host: the templates already begin with https and continue with a path, so a full URL
// here would yield a doubled scheme. The field gives an example but no pattern, so this form is
// not expressed as a check in the row data.
constexpr GeneratedField kShopifyConfig[] = {
    {.key = "shopDomain",
     .type = "string",
     .title = "Shopify store domain",
     .description = "Permanent store domain, for example example-store.myshopify.com.",
     .example = "example-store.myshopify.com",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
    {.key = "clientId",
     .type = "string",
     .title = "Shopify client ID",
     .description = "OAuth client ID for the Shopify app connected to Nuvra.",
     .order = 2,
     .secret = false,
     .doc_section = "oauth"},
};
// The secret serves two steps. Shopify signs the query of its OAuth callback with an HMAC keyed by
// this value, so it is needed to check the callback before the code is trusted, and again in the
// token request. A wrong secret therefore fails at the first step already, before any token call
// is made.
constexpr GeneratedField kShopifyCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Shopify client secret",
     .description =
         "OAuth client secret for verifying Shopify callbacks and exchanging authorization codes.",
     .order = 3,
     .secret = true,
     .doc_section = "oauth"},
};
// Shopify expects scopes separated by commas, and kShopifyOAuth sets that separator. The list
// becomes "read_orders,read_products", 11 + 1 + 13 = 25 characters. The two scopes line up with
// the two actions: order.search needs the first, product.search the second, so a new action
// usually needs a scope here too.
constexpr Sv kShopifyOAuthScopes[] = {"read_orders", "read_products"};
// These pairs become the nested value of the executor entry below. They are declared separately
// because a GeneratedOAuthMember refers to its pairs through members and the array needs a name
// for that. The id is an identifier that other code has to recognize as written, so treat it as
// part of a contract and not as display text.
constexpr GeneratedOAuthText kShopifyOAuthExecutor[] = {{"kind", "custom_native"},
                                                        {"id", "shopify_dynamic_oauth_v1"}};
// The authorization and token hosts differ per shop, so the URLs are templates and cannot be
// called before the placeholder is filled in. This array also has no refreshTokenUrl and no pkce
// entry, and it asks for a json token request where Salesforce, SharePoint Graph and Slack use
// form. Code that reads these members must accept missing keys instead of expecting the same set
// for each OAuth provider.
constexpr GeneratedOAuthMember kShopifyOAuth[] = {
    {.key = "authorizationUrl", .text = "https://{shopDomain}/admin/oauth/authorize"},
    {.key = "tokenUrl", .text = "https://{shopDomain}/admin/oauth/access_token"},
    {.key = "scopes", .texts = kShopifyOAuthScopes},
    {.key = "scopeSeparator", .text = ","},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "json"},
    {.key = "executor", .members = kShopifyOAuthExecutor},
};

// Slack
constexpr GeneratedAction kSlackActions[] = {
    {"message.search", "Search Slack messages", "query", "message_results"},
    {"channel.read", "Read Slack channels", "conversation", "channel_summary"},
};
// The id conversation is also the third string of channel.read, while message.search carries
// query. Change the spelling in both places together if the kind is ever renamed.
constexpr GeneratedResourceKind kSlackKinds[] = {
    {"conversation", "Slack channels and conversations"},
};
// 消息 means message and matches the English entry messages. The name Slack itself is missing from
// the list, so a search over aliases alone would not find the provider by its name; id and
// display_name cover that.
constexpr Sv kSlackAliases[] = {"messages", "channels", "chat", "workspace", "消息"};
// Only the client ID is asked for, with order 1. The API host is the same for all workspaces, so
// it sits in the row as official_base_url, path /api included. Code that appends a method name to
// that URL must not add /api a second time.
constexpr GeneratedField kSlackConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Slack client ID",
     .description = "OAuth client ID for the Slack app connected to Nuvra.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// Order 2 follows the client ID directly, in contrast to the gap in the SharePoint Graph block.
// The description mentions refresh tokens because the flow below defines a refreshTokenUrl; the
// Shopify text does not, and its flow has none.
constexpr GeneratedField kSlackCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Slack client secret",
     .description =
         "OAuth client secret for exchanging Slack authorization codes and refresh tokens.",
     .order = 2,
     .secret = true,
     .doc_section = "oauth"},
};
// Slack takes its scopes separated by commas, so the list is sent as "search:read,channels:read".
// Message search in Slack works with a user token and not with a bot token, which is why the
// scopes go with the user variant of the OAuth endpoints in kSlackOAuth. Replacing those endpoints
// by the bot flow would break message.search even with the same scope names.
constexpr Sv kSlackOAuthScopes[] = {"search:read", "channels:read"};
// The value is a dotted path: take the object authed_user in the token response, then its member
// scope. For a response in which authed_user holds scope "search:read,channels:read", the path
// leads to that string. Code that looked for scope at the top level would miss the nested one. The
// array has a single pair, yet it must stay an array because members takes a list of pairs.
constexpr GeneratedOAuthText kSlackOAuthTokenResponseEnvelope[] = {
    {"scopePath", "authed_user.scope"}};
// The entries are keyed, so a reader can look them up by name, and tokenResponseEnvelope may stand
// between the others. Exchange and refresh go to the same Slack method, told apart by the grant
// type in the request. If the URLs change, authorization and token URL must stay a matching pair
// of the user flow.
constexpr GeneratedOAuthMember kSlackOAuth[] = {
    {.key = "authorizationUrl", .text = "https://slack.com/oauth/v2_user/authorize"},
    {.key = "tokenUrl", .text = "https://slack.com/api/oauth.v2.user.access"},
    {.key = "refreshTokenUrl", .text = "https://slack.com/api/oauth.v2.user.access"},
    {.key = "scopes", .texts = kSlackOAuthScopes},
    {.key = "scopeSeparator", .text = ","},
    {.key = "tokenResponseEnvelope", .members = kSlackOAuthTokenResponseEnvelope},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// SMS Alert
constexpr GeneratedAction kSmsAlertActions[] = {
    {"account.read", "Read SMS Alert account status", "resource", "account_status"},
};
// Array blocks follow the order of the rows in kProviders. SMS Alert comes before SMTP2GO because
// the ids share "sm" and then s, byte 0x73, sorts before t, byte 0x74; the underscore in sms_alert
// is never reached in that comparison.
constexpr GeneratedResourceKind kSmsAlertKinds[] = {
    {"communication_account", "SMS Alert account"},
};
constexpr Sv kSmsAlertAliases[] = {"sms alert", "communication", "communication"};
// The default keeps the www prefix, and the same host appears in the row in docs_connect,
// setup_guide_url, official_base_url and website_url. Comparing the two URLs as text works only
// while they are spelled alike, so a changed prefix or an added final slash in one place would
// make equal hosts look different.
constexpr GeneratedField kSmsAlertConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted SMS Alert API base URL.",
     .default_value = "https://www.smsalert.co.in",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kSmsAlertCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "SMS Alert credential",
     .description = "Least-privilege credential for a future SMS Alert read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// SMTP2GO
constexpr GeneratedAction kSmtp2goActions[] = {
    {"account.read", "Read SMTP2GO account status", "resource", "account_status"},
};
// The id communication_account says nothing about mail, although SMTP2GO has the category Email in
// its row. Category and kind are independent literals, so filtering by kind puts this provider
// together with chat and status services, while filtering by category does not.
constexpr GeneratedResourceKind kSmtp2goKinds[] = {
    {"communication_account", "SMTP2GO account"},
};
constexpr Sv kSmtp2goAliases[] = {"smtp2go", "email", "communication"};
constexpr GeneratedField kSmtp2goConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted SMTP2GO API base URL.",
     .default_value = "https://www.smtp2go.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Like the other rows of the communication pack, this one is catalog data first: the row omits
// action_ready, and the text refers to a future executor. The field is still fully described, so a
// form can be built from it before any action runs.
constexpr GeneratedField kSmtp2goCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "SMTP2GO credential",
     .description = "Least-privilege credential for a future SMTP2GO read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Snipe-IT
constexpr GeneratedAction kSnipeItActions[] = {
    {"asset.list", "List Snipe-IT assets", "resource", "asset_results"},
};
// From the id asset the action above gets asset_results. The same scheme, kind id plus _results,
// holds for the other collaboration pack providers: location.list of Square, for example, returns
// merchant_location_results and pipeline.list of Streak returns crm_pipeline_results.
constexpr GeneratedResourceKind kSnipeItKinds[] = {
    {"asset", "Snipe-IT asset"},
};
// The alias is written with a hyphen, the id with an underscore: snipe-it against snipe_it.
// Elsewhere in the table the alias has a blank in that position, as in "sms alert", so there is no
// single rule that turns an id into its alias.
constexpr Sv kSnipeItAliases[] = {"snipe-it", "asset", "asset list"};
// Snipe-IT runs on a customer's own site, so the default is a template and not a host. The text
// {siteDomain} has to be replaced before the URL can be used; passed on unchanged, the braces make
// an invalid host name. The row repeats the same template in official_base_url, so that member
// cannot be assumed to hold a callable URL either.
constexpr GeneratedField kSnipeItConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Snipe-IT API base URL.",
     .default_value = "https://{siteDomain}",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kSnipeItCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Snipe-IT API credential",
     .description = "Least-privilege read-only credential for Snipe-IT.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Snowflake
constexpr GeneratedAction kSnowflakeActions[] = {
    {"table.search", "List Snowflake tables", "warehouse", "table_results"},
};
// The id warehouse is also the third string of table.search above. The result is table_results,
// named after the tables found, so in this provider the kind and the result name have different
// stems.
constexpr GeneratedResourceKind kSnowflakeKinds[] = {
    {"warehouse", "Snowflake warehouse"},
};
// 数据仓库 means data warehouse: four characters, 12 bytes in UTF-8. A length limit or a cut at a
// fixed position that works on string_view sizes could split a character in the middle; cutting at
// byte 4, for instance, would leave 数 and one stray byte.
constexpr Sv kSnowflakeAliases[] = {"data warehouse", "sql", "tables", "数据仓库"};
// The pattern allows no final slash, unlike the one for Salesforce. The https URL for
// myorg-myaccount passes as shown in the example, but fails with a slash or a path after the host.
// Letters, digits, dots and hyphens are accepted before the fixed domain, underscores are not. The
// account URL has no default and the row has no official_base_url, since the host depends on the
// account.
constexpr GeneratedField kSnowflakeConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Snowflake base URL",
     .description = "Your account URL, for example https://myorg-myaccount.snowflakecomputing.com.",
     .example = "https://myorg-myaccount.snowflakecomputing.com",
     .pattern = R"(^https://[A-Za-z0-9.-]+\.snowflakecomputing\.com$)",
     .order = 10,
     .secret = false,
     .doc_section = "connection"},
};
// Order 1 here against 10 for the URL in kSnowflakeConfig puts the token first, the reverse of the
// other providers that have both arrays. Position therefore has to come from order over both
// arrays together; listing the config fields first and the credentials after them would show the
// wrong sequence. The numbers 2 to 9 are free for fields in between.
constexpr GeneratedField kSnowflakeCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Snowflake SQL API bearer token",
     .description = "OAuth token or key-pair JWT for a Snowflake role limited to metadata reads.",
     .order = 1,
     .secret = true,
     .doc_section = "credential"},
};

// Square
constexpr GeneratedAction kSquareActions[] = {
    {"location.list", "List Square locations", "resource", "merchant_location_results"},
    {"payment.list", "List Square payments", "account", "payment_results"},
};
// Square is the one provider here with two kinds, one for each action. Each id gives the result
// name of its action: merchant_location leads to merchant_location_results, payment to
// payment_results. The third strings, resource and account, match neither id, so the link is
// through the result names.
constexpr GeneratedResourceKind kSquareKinds[] = {
    {"merchant_location", "Square merchant location"},
    {"payment", "Square payment"},
};
// The entries cover the provider name, the first kind with a blank for the underscore, and the
// words of the action id location.list. The payment kind and payment.list add nothing here, so a
// search for payments reaches Square through its category in the row and not through this list.
constexpr Sv kSquareAliases[] = {"square", "merchant location", "location list"};
// Square has both an OAuth client ID and a base URL, with orders 1 and 2, and the secret follows
// with 3. The doc_section differs within the array, oauth for the first and advanced for the
// second, so a grouping by section separates fields that are neighbours here.
constexpr GeneratedField kSquareConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Square application ID",
     .description = "Application ID from the Square Developer Console.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Square API base URL.",
     .default_value = "https://connect.squareup.com",
     .order = 2,
     .secret = false,
     .doc_section = "advanced"},
};
// The secret takes part only in the token exchange and refresh. API calls use the access token
// that comes out of them, so the secret does not belong in ordinary requests to the base URL.
constexpr GeneratedField kSquareCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Square application secret",
     .description = "Secret used only for OAuth token exchange and refresh.",
     .order = 3,
     .secret = true,
     .doc_section = "oauth"},
};
// Square writes its permission names in capitals, and scope values are case-sensitive in OAuth, so
// they must stay as they are. The first covers location.list, the second payment.list. Both only
// grant reading, so an action that writes would need a further scope and a new consent from the
// merchant.
constexpr Sv kSquareOAuthScopes[] = {"MERCHANT_PROFILE_READ", "PAYMENTS_READ"};
// The pkce entry says none outright, where kShopifyOAuth has no such entry at all, so a reader
// should treat a missing key and the value none as separate inputs. The token request is json, as
// for Shopify, but the scopes are joined with a blank, as for Salesforce. The URLs are fixed
// literals, so a different baseUrl does not redirect the OAuth calls.
constexpr GeneratedOAuthMember kSquareOAuth[] = {
    {.key = "authorizationUrl", .text = "https://connect.squareup.com/oauth2/authorize"},
    {.key = "tokenUrl", .text = "https://connect.squareup.com/oauth2/token"},
    {.key = "refreshTokenUrl", .text = "https://connect.squareup.com/oauth2/token"},
    {.key = "scopes", .texts = kSquareOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "json"},
    {.key = "pkce", .text = "none"},
};

// Statamic
constexpr GeneratedAction kStatamicActions[] = {
    {"collection.list", "List Statamic collections", "resource", "content_collection_results"},
};
// The kind id is longer than the noun in the action id: content_collection against
// collection.list. The result name, content_collection_results, is built from the kind, so it
// cannot be derived from the action id alone.
constexpr GeneratedResourceKind kStatamicKinds[] = {
    {"content_collection", "Statamic content collection"},
};
constexpr Sv kStatamicAliases[] = {"statamic", "content collection", "collection list"};
// As with Snipe-IT, the site is hosted by the customer and the default is the template with
// {siteDomain}. The same text stands in official_base_url in the row. A check that the field
// differs from its default would also catch a template that was never filled in.
constexpr GeneratedField kStatamicConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Statamic API base URL.",
     .default_value = "https://{siteDomain}",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The Statamic row leaves action_ready unset, although the text describes a read-only credential
// without mentioning a future executor. The wording of a description is therefore no substitute
// for the flag when deciding whether an action may run.
constexpr GeneratedField kStatamicCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Statamic API credential",
     .description = "Least-privilege read-only credential for Statamic.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Statuspage
constexpr GeneratedAction kStatuspageActions[] = {
    {"account.read", "Read Statuspage account status", "resource", "account_status"},
};
constexpr GeneratedResourceKind kStatuspageKinds[] = {
    {"communication_account", "Statuspage account"},
};
constexpr Sv kStatuspageAliases[] = {"statuspage", "status", "communication"};
// The default is the product site with its www prefix, and the row uses that same URL for its
// documentation, setup, base and website members. Status pages of single customers live on other
// hosts, so the description leaves room for a different value.
constexpr GeneratedField kStatuspageConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Statuspage API base URL.",
     .default_value = "https://www.statuspage.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kStatuspageCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Statuspage credential",
     .description = "Least-privilege credential for a future Statuspage read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// StatusPal
constexpr GeneratedAction kStatuspalActions[] = {
    {"account.read", "Read StatusPal account status", "resource", "account_status"},
};
// Statuspage and StatusPal have ids that agree up to "statuspa" and split at the ninth byte, where
// g sorts before l. The array names are just as close, kStatuspage against kStatuspal, and their
// element types are equal, so a mix-up in a row would compile without complaint.
constexpr GeneratedResourceKind kStatuspalKinds[] = {
    {"communication_account", "StatusPal account"},
};
constexpr Sv kStatuspalAliases[] = {"statuspal", "status", "communication"};
constexpr GeneratedField kStatuspalConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted StatusPal API base URL.",
     .default_value = "https://statuspal.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kStatuspalCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "StatusPal credential",
     .description = "Least-privilege credential for a future StatusPal read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Stormboard
constexpr GeneratedAction kStormboardActions[] = {
    {"board.list", "List Stormboard boards", "resource", "board_results"},
};
constexpr GeneratedResourceKind kStormboardKinds[] = {
    {"board", "Stormboard board"},
};
constexpr Sv kStormboardAliases[] = {"stormboard", "board", "board list"};
// The default is the API host, which the row repeats in official_base_url, while docs_connect,
// setup_guide_url and website_url point to the main site. Only the first pair has to move together
// when the API host changes.
constexpr GeneratedField kStormboardConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Stormboard API base URL.",
     .default_value = "https://api.stormboard.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kStormboardCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Stormboard API credential",
     .description = "Least-privilege read-only credential for Stormboard.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Storyblok
constexpr GeneratedAction kStoryblokActions[] = {
    {"story.list", "List Storyblok stories", "resource", "content_story_results"},
};
constexpr GeneratedResourceKind kStoryblokKinds[] = {
    {"content_story", "Storyblok content story"},
};
// The phrase "content story" is the kind id with a blank for its underscore, and "story list" is
// the action id with a blank for its dot. Both are written out by hand, so a renamed kind or
// action leaves the old phrases in place until this list is edited.
constexpr Sv kStoryblokAliases[] = {"storyblok", "content story", "story list"};
constexpr GeneratedField kStoryblokConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Storyblok API base URL.",
     .default_value = "https://api.storyblok.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kStoryblokCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Storyblok API credential",
     .description = "Least-privilege read-only credential for Storyblok.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Streak
constexpr GeneratedAction kStreakActions[] = {
    {"pipeline.list", "List Streak pipelines", "resource", "crm_pipeline_results"},
};
// The kind is crm_pipeline, and the row has the category CRM. Salesforce shares that category but
// uses the kind id crm, so the two providers meet in the category only and a comparison of kind
// ids does not group them.
constexpr GeneratedResourceKind kStreakKinds[] = {
    {"crm_pipeline", "Streak crm pipeline"},
};
constexpr Sv kStreakAliases[] = {"streak", "crm pipeline", "pipeline list"};
constexpr GeneratedField kStreakConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Streak API base URL.",
     .default_value = "https://api.streak.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kStreakCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Streak API credential",
     .description = "Least-privilege read-only credential for Streak.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Streamtime
constexpr GeneratedAction kStreamtimeActions[] = {
    {"project.list", "List Streamtime projects", "resource", "project_results"},
};
// The id project is shared with Sentry and Supabase, where it stands for something different: an
// error-tracking project, a hosted database project and, here, a unit of planned work. A match on
// this id alone says nothing about what the data looks like.
constexpr GeneratedResourceKind kStreamtimeKinds[] = {
    {"project", "Streamtime project"},
};
constexpr Sv kStreamtimeAliases[] = {"streamtime", "project", "project list"};
constexpr GeneratedField kStreamtimeConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Streamtime API base URL.",
     .default_value = "https://api.streamtime.net",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The credential has order 2 after the base URL. The row's local_asset uses the provider id as
// file stem, here streamtime with the svg extension; other rows use png, so the extension cannot
// be derived from the id and has to match the image that exists.
constexpr GeneratedField kStreamtimeCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Streamtime API credential",
     .description = "Least-privilege read-only credential for Streamtime.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Stripe
constexpr GeneratedAction kStripeActions[] = {
    {"customer.list", "List Stripe customers", "payments", "customer_results"},
    {"invoice.list", "List Stripe invoices", "payments", "invoice_results"},
};
// Both Stripe actions carry payments as their third string and so refer to this one kind, although
// they return customers and invoices. The spelling is plural, unlike the kind payment of Square,
// so an exact comparison does not treat the two as the same.
constexpr GeneratedResourceKind kStripeKinds[] = {
    {"payments", "Stripe account"},
};
// 支付 means payment. The alias payments equals the kind id above, but the two are unrelated
// literals: the alias helps in finding the provider, the kind id classifies its resources, and
// changing one does not require changing the other.
constexpr Sv kStripeAliases[] = {"payments", "billing", "invoices", "customers", "支付"};
// Stripe is reached at one host for all accounts, so there is no config array, and the key takes
// order 1. A restricted key in Stripe has permissions set per resource, so it needs read access to
// customers and invoices for the two actions above; a key without one of them fails only for that
// action.
constexpr GeneratedField kStripeCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Stripe restricted API key",
     .description = "Read-only token used by Nuvra to call Stripe APIs through App Connections.",
     .order = 1,
     .secret = true,
     .doc_section = "credential"},
};

// Supabase
constexpr GeneratedAction kSupabaseActions[] = {
    {"project.read", "Read Supabase project metadata", "project", "project_summary"},
};
// The id project is the third string of project.read and also the stem of project_summary. The
// summary ending marks a result for one item, as in account_summary and event_summary, while the
// list and search actions end in results.
constexpr GeneratedResourceKind kSupabaseKinds[] = {
    {"project", "Supabase project"},
};
// 数据库 means database and takes 9 bytes in UTF-8. The entry postgres names the engine behind a
// Supabase project, so a search for the database type also leads here.
constexpr Sv kSupabaseAliases[] = {"postgres", "database", "supabase", "数据库"};
// The description consists of two literals that the compiler joins into one; the blank after
// "Project" at the end of the first keeps the words apart. The distinction it makes matters: a
// personal access token works with the Management API, whose host the row gives as
// official_base_url, while anon and service-role keys belong to the API of a single project and
// would be refused there.
constexpr GeneratedField kSupabaseCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Supabase personal access token",
     .description = "A least-privilege Management API token used to read project metadata. Project "
                    "anon and service-role keys are not accepted here.",
     .order = 1,
     .secret = true,
     .doc_section = "credential"},
};

// Superchat
constexpr GeneratedAction kSuperchatActions[] = {
    {"account.read", "Read Superchat account status", "resource", "account_status"},
};
constexpr GeneratedResourceKind kSuperchatKinds[] = {
    {"communication_account", "Superchat account"},
};
constexpr Sv kSuperchatAliases[] = {"superchat", "communication", "communication"};
// The shape is that of the other communication pack entries: one URL with order 1 in the advanced
// section, filled with the public site. Since default_value is set but optional is not, the value
// is prefilled while the field keeps the struct's default for whether it may be empty.
constexpr GeneratedField kSuperchatConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Superchat API base URL.",
     .default_value = "https://www.superchat.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kSuperchatCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Superchat credential",
     .description = "Least-privilege credential for a future Superchat read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// SuperSaaS
constexpr GeneratedAction kSupersaasActions[] = {
    {"schedule.list", "List SuperSaaS schedules", "resource", "schedule_results"},
};
// The id schedule gives schedule_results in the action above, in line with the other collaboration
// pack rows. The row has the category Scheduling, which is a label of its own and is not derived
// from this id.
constexpr GeneratedResourceKind kSupersaasKinds[] = {
    {"schedule", "SuperSaaS schedule"},
};
constexpr Sv kSupersaasAliases[] = {"supersaas", "schedule", "schedule list"};
constexpr GeneratedField kSupersaasConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific SuperSaaS API base URL.",
     .default_value = "https://www.supersaas.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// All credentials in the table that are not part of an OAuth flow use the key apiKey, and the
// OAuth ones use clientSecret. Stored values are therefore told apart by provider id and key
// together, and renaming the key for one provider would cut it off from values saved under the old
// name.
constexpr GeneratedField kSupersaasCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "SuperSaaS API credential",
     .description = "Least-privilege read-only credential for SuperSaaS.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// SupportBee
constexpr GeneratedAction kSupportbeeActions[] = {
    {"account.read", "Read SupportBee account status", "resource", "account_status"},
};
constexpr GeneratedResourceKind kSupportbeeKinds[] = {
    {"communication_account", "SupportBee account"},
};
// The phrase "customer support" equals the row's category apart from the capitals. Neither is
// computed from the other, so a new category name leaves this alias as it is.
constexpr Sv kSupportbeeAliases[] = {"supportbee", "customer support", "communication"};
constexpr GeneratedField kSupportbeeConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted SupportBee API base URL.",
     .default_value = "https://supportbee.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The row closes with a manifest_fingerprint, as the others do. It is a literal and nothing in
// this code computes it, so an edit to this field or to another array of the provider leaves the
// old value in place; whoever changes the data has to see to the fingerprint as well.
constexpr GeneratedField kSupportbeeCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "SupportBee credential",
     .description = "Least-privilege credential for a future SupportBee read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// The size 28 is written by hand. One row too many fails to compile, but one too few compiles and
// leaves a default-filled row at the end, so change the number with each row added or removed. The
// outer braces belong to std::array and the inner ones to the array inside it; with a single pair
// the first row would be taken for the whole inner array. Insert by id: streak stands before
// streamtime because k sorts before m after "strea". Members left out keep the defaults of
// GeneratedProvider.
constexpr std::array<GeneratedProvider, 28> kProviders = {{
    {.id = "salesforce",
     .display_name = "Salesforce",
     .category = "CRM",
     .auth_type = "oauth2",
     .actions = kSalesforceActions,
     .resource_kinds = kSalesforceKinds,
     .manifest_version = "0.2.0",
     .aliases = kSalesforceAliases,
     .docs_connect = "https://help.salesforce.com/s/"
                     "articleView?id=sf.remoteaccess_oauth_web_server_flow.htm&type=5",
     .setup_guide_url = "https://developer.salesforce.com/docs/atlas.en-us.api_rest.meta/api_rest/"
                        "intro_what_is_rest_api.htm",
     .brand_color = "#00A1E0",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://www.salesforce.com",
     .local_asset = "/connection-brands/apps/salesforce.svg",
     .auth_label = "Salesforce OAuth",
     .oauth = kSalesforceOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kSalesforceConfig,
     .credential_fields = kSalesforceCredentials,
     .action_ready = true,
     .manifest_fingerprint = "8e72a7b957c2d2861528624268dae14bda8257948786e8c87bd889471e47c612"},
    {.id = "sendbird",
     .display_name = "Sendbird",
     .category = "Communication",
     .actions = kSendbirdActions,
     .resource_kinds = kSendbirdKinds,
     .aliases = kSendbirdAliases,
     .docs_connect = "https://sendbird.com",
     .setup_guide_url = "https://sendbird.com",
     .official_base_url = "https://sendbird.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://sendbird.com",
     .local_asset = "/connection-brands/apps/sendbird.png",
     .auth_label = "Sendbird connection credential",
     .connection_config = kSendbirdConfig,
     .credential_fields = kSendbirdCredentials,
     .manifest_fingerprint = "c96a79d31f0977f17eaee010f8123a5a49bea2d758e03b6747c36edfbc051e9c"},
    {.id = "sendfox",
     .display_name = "SendFox",
     .category = "Email",
     .actions = kSendfoxActions,
     .resource_kinds = kSendfoxKinds,
     .aliases = kSendfoxAliases,
     .docs_connect = "https://sendfox.com",
     .setup_guide_url = "https://sendfox.com",
     .official_base_url = "https://sendfox.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://sendfox.com",
     .local_asset = "/connection-brands/apps/sendfox.png",
     .auth_label = "SendFox connection credential",
     .connection_config = kSendfoxConfig,
     .credential_fields = kSendfoxCredentials,
     .manifest_fingerprint = "31cdb124b4ef55ab2c3c2ab36166ed98d4e6ccd51733b613299d2fe514983466"},
    {.id = "sendgrid",
     .display_name = "SendGrid",
     .category = "Communication",
     .actions = kSendgridActions,
     .resource_kinds = kSendgridKinds,
     .aliases = kSendgridAliases,
     .docs_connect = "https://www.twilio.com/docs/sendgrid/ui/account-and-settings/api-keys",
     .setup_guide_url =
         "https://www.twilio.com/docs/sendgrid/for-developers/sending-email/authentication",
     .official_base_url = "https://api.sendgrid.com",
     .brand_color = "#1A82E2",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_common_apps_v2",
     .website_url = "https://sendgrid.com",
     .local_asset = "/connection-brands/apps/sendgrid.svg",
     .auth_label = "SendGrid API key",
     .connection_config = kSendgridConfig,
     .credential_fields = kSendgridCredentials,
     .action_ready = true,
     .manifest_fingerprint = "f5cc908dc998dc2fa8120049db3e49a2d73990a8142ca25b1fbcda8671d82a47"},
    {.id = "sendmator",
     .display_name = "Sendmator",
     .category = "Email",
     .actions = kSendmatorActions,
     .resource_kinds = kSendmatorKinds,
     .aliases = kSendmatorAliases,
     .docs_connect = "https://sendmator.com",
     .setup_guide_url = "https://sendmator.com",
     .official_base_url = "https://sendmator.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://sendmator.com",
     .local_asset = "/connection-brands/apps/sendmator.png",
     .auth_label = "Sendmator connection credential",
     .connection_config = kSendmatorConfig,
     .credential_fields = kSendmatorCredentials,
     .manifest_fingerprint = "4de23ce307ece14b0ce2b98358fb1420485602ebb7340ac51af7b74aaba3a3e4"},
    {.id = "sentry",
     .display_name = "Sentry",
     .category = "Observability",
     .actions = kSentryActions,
     .resource_kinds = kSentryKinds,
     .manifest_version = "0.2.0",
     .aliases = kSentryAliases,
     .docs_connect = "https://docs.sentry.io/api/auth/",
     .setup_guide_url = "https://docs.sentry.io/api/",
     .official_base_url = "https://sentry.io",
     .brand_color = "#362D59",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://sentry.io",
     .local_asset = "/connection-brands/apps/sentry.svg",
     .auth_label = "Sentry auth token",
     .credential_fields = kSentryCredentials,
     .action_ready = true,
     .manifest_fingerprint = "507bbeaef676fcf48fa2dbec7e156d84d8a18ac373d80c4dfe1167b8dcac126d"},
    {.id = "servicenow",
     .display_name = "ServiceNow",
     .category = "Productivity",
     .auth_type = "custom_credential",
     .actions = kServicenowActions,
     .resource_kinds = kServicenowKinds,
     .manifest_version = "1.0.0",
     .aliases = kServicenowAliases,
     .docs_connect = "https://developer.servicenow.com/dev.do#!/reference/api",
     .setup_guide_url = "https://developer.servicenow.com/dev.do#!/reference/api",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://www.servicenow.com",
     .local_asset = "/connection-brands/apps/servicenow.png",
     .auth_label = "ServiceNow API credential",
     .connection_config = kServicenowConfig,
     .credential_fields = kServicenowCredentials,
     .action_ready = true,
     .manifest_fingerprint = "e373a38ff3813b2eb0e79db4f553378d6911ee22cbfb4d60096d0a9c9b32452f"},
    {.id = "seven_shifts",
     .display_name = "7shifts",
     .category = "Workforce",
     .actions = kSevenShiftsActions,
     .resource_kinds = kSevenShiftsKinds,
     .aliases = kSevenShiftsAliases,
     .docs_connect = "https://developers.7shifts.com/reference/authentication",
     .setup_guide_url = "https://developers.7shifts.com/reference/introduction",
     .official_base_url = "https://api.7shifts.com",
     .brand_color = "#F36C21",
     .pack_tier = "commercial_readonly_expansion_v2",
     .provider_pack = "nuvra_common_apps_v2",
     .website_url = "https://www.7shifts.com",
     .local_asset = "/connection-brands/apps/seven_shifts.png",
     .auth_label = "7shifts API credential",
     .connection_config = kSevenShiftsConfig,
     .credential_fields = kSevenShiftsCredentials,
     .action_ready = true,
     .manifest_fingerprint = "ee009b20693bcf9b22769ccef66a69c98a425a99ab584cb0f123457bcc99db8d"},
    {.id = "sharepoint_graph",
     .display_name = "SharePoint Graph",
     .category = "Productivity",
     .auth_type = "oauth2",
     .actions = kSharepointGraphActions,
     .resource_kinds = kSharepointGraphKinds,
     .manifest_version = "1.1.0",
     .aliases = kSharepointGraphAliases,
     .docs_connect = "https://learn.microsoft.com/en-us/graph/api/resources/sharepoint",
     .setup_guide_url = "https://learn.microsoft.com/en-us/graph/api/resources/sharepoint",
     .official_base_url = "https://graph.microsoft.com",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://www.microsoft.com",
     .local_asset = "/connection-brands/apps/sharepoint_graph.png",
     .auth_label = "SharePoint Graph OAuth",
     .oauth = kSharepointGraphOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kSharepointGraphConfig,
     .credential_fields = kSharepointGraphCredentials,
     .response_fixture = true,
     .blocker_code = "superseded_by_microsoft_sharepoint",
     .manifest_fingerprint = "f14a25d9362fbe8bec8990d98c9cd84a11641a8c4de3d804b34345c2ceac725e"},
    {.id = "shopify",
     .display_name = "Shopify",
     .category = "Commerce",
     .auth_type = "oauth2",
     .actions = kShopifyActions,
     .resource_kinds = kShopifyKinds,
     .aliases = kShopifyAliases,
     .docs_connect = "https://shopify.dev/docs/apps/auth/oauth",
     .setup_guide_url = "https://shopify.dev/docs/apps/build/authentication-authorization/"
                        "access-tokens/authorization-code-grant",
     .brand_color = "#7AB55C",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://www.shopify.com",
     .local_asset = "/connection-brands/apps/shopify.svg",
     .auth_label = "Shopify OAuth",
     .oauth = kShopifyOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kShopifyConfig,
     .credential_fields = kShopifyCredentials,
     .action_ready = true,
     .manifest_fingerprint = "1c30b75c7db130e3cb192626b9ddf148ab2e80479da41386c07e26dd56ad23b5"},
    {.id = "slack",
     .display_name = "Slack",
     .category = "Communication",
     .auth_type = "oauth2",
     .actions = kSlackActions,
     .resource_kinds = kSlackKinds,
     .aliases = kSlackAliases,
     .docs_connect = "https://api.slack.com/authentication/oauth-v2",
     .setup_guide_url = "https://api.slack.com/quickstart",
     .official_base_url = "https://slack.com/api",
     .brand_color = "#4A154B",
     .pack_tier = "commercial_readonly_seed",
     .provider_pack = "nuvra_core_business_apps_v1",
     .website_url = "https://slack.com",
     .local_asset = "/connection-brands/apps/slack.svg",
     .auth_label = "Slack OAuth",
     .oauth = kSlackOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kSlackConfig,
     .credential_fields = kSlackCredentials,
     .action_ready = true,
     .manifest_fingerprint = "62f6fd1600375376e7b517b1447177465fb8278e36239a8f51e8133336e0980e"},
    {.id = "sms_alert",
     .display_name = "SMS Alert",
     .category = "Communication",
     .actions = kSmsAlertActions,
     .resource_kinds = kSmsAlertKinds,
     .aliases = kSmsAlertAliases,
     .docs_connect = "https://www.smsalert.co.in",
     .setup_guide_url = "https://www.smsalert.co.in",
     .official_base_url = "https://www.smsalert.co.in",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.smsalert.co.in",
     .local_asset = "/connection-brands/apps/sms_alert.png",
     .auth_label = "SMS Alert connection credential",
     .connection_config = kSmsAlertConfig,
     .credential_fields = kSmsAlertCredentials,
     .manifest_fingerprint = "200c48c1c28f19045cb227e67994498a8369987f0c6b79708ed05b0b158fa00d"},
    {.id = "smtp2go",
     .display_name = "SMTP2GO",
     .category = "Email",
     .actions = kSmtp2goActions,
     .resource_kinds = kSmtp2goKinds,
     .aliases = kSmtp2goAliases,
     .docs_connect = "https://www.smtp2go.com",
     .setup_guide_url = "https://www.smtp2go.com",
     .official_base_url = "https://www.smtp2go.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.smtp2go.com",
     .local_asset = "/connection-brands/apps/smtp2go.png",
     .auth_label = "SMTP2GO connection credential",
     .connection_config = kSmtp2goConfig,
     .credential_fields = kSmtp2goCredentials,
     .manifest_fingerprint = "f5de7355ac8351d608816dcdc60d6f7300a584e60966d11eae391e86e1303b24"},
    {.id = "snipe_it",
     .display_name = "Snipe-IT",
     .category = "Asset Management",
     .actions = kSnipeItActions,
     .resource_kinds = kSnipeItKinds,
     .aliases = kSnipeItAliases,
     .docs_connect = "https://snipe-it.readme.io/reference",
     .setup_guide_url = "https://snipe-it.readme.io/reference",
     .official_base_url = "https://{siteDomain}",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_collaboration_readonly_v1",
     .provider_pack = "nuvra_collaboration_apps_v1",
     .website_url = "https://snipeitapp.com",
     .local_asset = "/connection-brands/apps/snipe_it.png",
     .auth_label = "Snipe-IT API credential",
     .connection_config = kSnipeItConfig,
     .credential_fields = kSnipeItCredentials,
     .manifest_fingerprint = "cec14a7184be00813f91ef465c40e88b191fb44fb0c1cfca0d5f9d96a6aad087"},
    {.id = "snowflake",
     .display_name = "Snowflake",
     .category = "Data Warehouse",
     .actions = kSnowflakeActions,
     .resource_kinds = kSnowflakeKinds,
     .manifest_version = "0.2.0",
     .aliases = kSnowflakeAliases,
     .docs_connect = "https://docs.snowflake.com/en/developer-guide/sql-api/authenticating",
     .setup_guide_url = "https://docs.snowflake.com/en/developer-guide/sql-api/index",
     .brand_color = "#29B5E8",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://www.snowflake.com",
     .local_asset = "/connection-brands/apps/snowflake.svg",
     .auth_label = "Snowflake SQL API token",
     .connection_config = kSnowflakeConfig,
     .credential_fields = kSnowflakeCredentials,
     .action_ready = true,
     .manifest_fingerprint = "72660591622bc137878f4115d2bafcb086825afa3f0b24e2c3716472183aea5c"},
    {.id = "square",
     .display_name = "Square",
     .category = "Payments",
     .auth_type = "oauth2",
     .actions = kSquareActions,
     .resource_kinds = kSquareKinds,
     .aliases = kSquareAliases,
     .docs_connect = "https://developer.squareup.com/docs/build-basics/access-tokens",
     .setup_guide_url = "https://developer.squareup.com/reference/square",
     .official_base_url = "https://connect.squareup.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_collaboration_readonly_v1",
     .provider_pack = "nuvra_collaboration_apps_v1",
     .website_url = "https://squareup.com",
     .local_asset = "/connection-brands/apps/square.svg",
     .auth_label = "Square OAuth",
     .oauth = kSquareOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kSquareConfig,
     .credential_fields = kSquareCredentials,
     .action_ready = true,
     .manifest_fingerprint = "2f24a90bf3fbd494c8191607bf971c3d416c8b2ab8026c4ffa77320acc9d63bf"},
    {.id = "statamic",
     .display_name = "Statamic",
     .category = "CMS",
     .actions = kStatamicActions,
     .resource_kinds = kStatamicKinds,
     .aliases = kStatamicAliases,
     .docs_connect = "https://statamic.dev/rest-api",
     .setup_guide_url = "https://statamic.dev/rest-api",
     .official_base_url = "https://{siteDomain}",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_collaboration_readonly_v1",
     .provider_pack = "nuvra_collaboration_apps_v1",
     .website_url = "https://statamic.com",
     .local_asset = "/connection-brands/apps/statamic.svg",
     .auth_label = "Statamic API credential",
     .connection_config = kStatamicConfig,
     .credential_fields = kStatamicCredentials,
     .manifest_fingerprint = "633b1bc1bd760b4a3573fa1d83f7b86bd898b9286fcb66fbe6dd2de40169592f"},
    {.id = "statuspage",
     .display_name = "Statuspage",
     .category = "Status",
     .actions = kStatuspageActions,
     .resource_kinds = kStatuspageKinds,
     .aliases = kStatuspageAliases,
     .docs_connect = "https://www.statuspage.io",
     .setup_guide_url = "https://www.statuspage.io",
     .official_base_url = "https://www.statuspage.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.statuspage.io",
     .local_asset = "/connection-brands/apps/statuspage.svg",
     .auth_label = "Statuspage connection credential",
     .connection_config = kStatuspageConfig,
     .credential_fields = kStatuspageCredentials,
     .manifest_fingerprint = "a56b28a8f0160b546f7d69868abc1df1f18934a626b86787190eef42eb964dbf"},
    {.id = "statuspal",
     .display_name = "StatusPal",
     .category = "Status",
     .actions = kStatuspalActions,
     .resource_kinds = kStatuspalKinds,
     .aliases = kStatuspalAliases,
     .docs_connect = "https://statuspal.io",
     .setup_guide_url = "https://statuspal.io",
     .official_base_url = "https://statuspal.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://statuspal.io",
     .local_asset = "/connection-brands/apps/statuspal.svg",
     .auth_label = "StatusPal connection credential",
     .connection_config = kStatuspalConfig,
     .credential_fields = kStatuspalCredentials,
     .manifest_fingerprint = "22eb0efadc20bca0ad7cd4ed7651ad1e68d6c9fe5c0d4b9d676d1358694f6d58"},
    {.id = "stormboard",
     .display_name = "Stormboard",
     .category = "Collaboration",
     .actions = kStormboardActions,
     .resource_kinds = kStormboardKinds,
     .aliases = kStormboardAliases,
     .docs_connect = "https://stormboard.com",
     .setup_guide_url = "https://stormboard.com",
     .official_base_url = "https://api.stormboard.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_collaboration_readonly_v1",
     .provider_pack = "nuvra_collaboration_apps_v1",
     .website_url = "https://stormboard.com",
     .local_asset = "/connection-brands/apps/stormboard.png",
     .auth_label = "Stormboard API credential",
     .connection_config = kStormboardConfig,
     .credential_fields = kStormboardCredentials,
     .manifest_fingerprint = "feb177dcebed9b3095a08f7e21fd8f8b3e6ec47cf889977aabc8fbc3afd4a68b"},
    {.id = "storyblok",
     .display_name = "Storyblok",
     .category = "CMS",
     .actions = kStoryblokActions,
     .resource_kinds = kStoryblokKinds,
     .aliases = kStoryblokAliases,
     .docs_connect =
         "https://www.storyblok.com/docs/api/content-delivery/v2/getting-started/authentication",
     .setup_guide_url = "https://www.storyblok.com/docs/api/content-delivery/v2",
     .official_base_url = "https://api.storyblok.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_collaboration_readonly_v1",
     .provider_pack = "nuvra_collaboration_apps_v1",
     .website_url = "https://www.storyblok.com",
     .local_asset = "/connection-brands/apps/storyblok.svg",
     .auth_label = "Storyblok API credential",
     .connection_config = kStoryblokConfig,
     .credential_fields = kStoryblokCredentials,
     .manifest_fingerprint = "dcab79c2b5dad09b54aafabf98123fcb994c00447be2b7b3dd1ea4b6e0b042a4"},
    {.id = "streak",
     .display_name = "Streak",
     .category = "CRM",
     .actions = kStreakActions,
     .resource_kinds = kStreakKinds,
     .aliases = kStreakAliases,
     .docs_connect = "https://streak.readme.io/reference/authentication",
     .setup_guide_url = "https://streak.readme.io/reference",
     .official_base_url = "https://api.streak.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_collaboration_readonly_v1",
     .provider_pack = "nuvra_collaboration_apps_v1",
     .website_url = "https://www.streak.com",
     .local_asset = "/connection-brands/apps/streak.png",
     .auth_label = "Streak API credential",
     .connection_config = kStreakConfig,
     .credential_fields = kStreakCredentials,
     .manifest_fingerprint = "ec5ab3963d5b149711edde748f796ee51d052696ddda2aa25cf5b4178ea9ca84"},
    {.id = "streamtime",
     .display_name = "Streamtime",
     .category = "Project Management",
     .actions = kStreamtimeActions,
     .resource_kinds = kStreamtimeKinds,
     .aliases = kStreamtimeAliases,
     .docs_connect = "https://developer.streamtime.net",
     .setup_guide_url = "https://developer.streamtime.net",
     .official_base_url = "https://api.streamtime.net",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_collaboration_readonly_v1",
     .provider_pack = "nuvra_collaboration_apps_v1",
     .website_url = "https://www.streamtime.net",
     .local_asset = "/connection-brands/apps/streamtime.svg",
     .auth_label = "Streamtime API credential",
     .connection_config = kStreamtimeConfig,
     .credential_fields = kStreamtimeCredentials,
     .manifest_fingerprint = "6643987f3bd4b9ca625cb8805b23b90b37a9bb6ea8b6b8479fe97c52138aebd8"},
    {.id = "stripe",
     .display_name = "Stripe",
     .category = "Payments",
     .actions = kStripeActions,
     .resource_kinds = kStripeKinds,
     .manifest_version = "0.2.0",
     .aliases = kStripeAliases,
     .docs_connect = "https://docs.stripe.com/keys",
     .setup_guide_url = "https://docs.stripe.com/api",
     .official_base_url = "https://api.stripe.com",
     .brand_color = "#635BFF",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://stripe.com",
     .local_asset = "/connection-brands/apps/stripe.svg",
     .auth_label = "Stripe restricted API key",
     .credential_fields = kStripeCredentials,
     .action_ready = true,
     .manifest_fingerprint = "bec4b3f0a2a6a82eb068edeb2540777bc9bb6b2922a46f7705cf8ffc766a36be"},
    {.id = "supabase",
     .display_name = "Supabase",
     .category = "Database",
     .actions = kSupabaseActions,
     .resource_kinds = kSupabaseKinds,
     .manifest_version = "0.2.0",
     .aliases = kSupabaseAliases,
     .docs_connect = "https://supabase.com/docs/guides/api/api-keys",
     .setup_guide_url = "https://supabase.com/docs/reference/api/introduction",
     .official_base_url = "https://api.supabase.com",
     .brand_color = "#3ECF8E",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://supabase.com",
     .local_asset = "/connection-brands/apps/supabase.svg",
     .auth_label = "Supabase Management API access token",
     .credential_fields = kSupabaseCredentials,
     .action_ready = true,
     .manifest_fingerprint = "51771a8de9c995e3a629da0fb5ab969a65e3dd3f6b81df06f2545dd70897967f"},
    {.id = "superchat",
     .display_name = "Superchat",
     .category = "Communication",
     .actions = kSuperchatActions,
     .resource_kinds = kSuperchatKinds,
     .aliases = kSuperchatAliases,
     .docs_connect = "https://www.superchat.com",
     .setup_guide_url = "https://www.superchat.com",
     .official_base_url = "https://www.superchat.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.superchat.com",
     .local_asset = "/connection-brands/apps/superchat.png",
     .auth_label = "Superchat connection credential",
     .connection_config = kSuperchatConfig,
     .credential_fields = kSuperchatCredentials,
     .manifest_fingerprint = "e060641514244235ddcd9580163ecc09b237129abdaafb34c316ef221bf156ad"},
    {.id = "supersaas",
     .display_name = "SuperSaaS",
     .category = "Scheduling",
     .actions = kSupersaasActions,
     .resource_kinds = kSupersaasKinds,
     .aliases = kSupersaasAliases,
     .docs_connect = "https://www.supersaas.com/info/dev",
     .setup_guide_url = "https://www.supersaas.com/info/dev",
     .official_base_url = "https://www.supersaas.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_collaboration_readonly_v1",
     .provider_pack = "nuvra_collaboration_apps_v1",
     .website_url = "https://www.supersaas.com",
     .local_asset = "/connection-brands/apps/supersaas.png",
     .auth_label = "SuperSaaS API credential",
     .connection_config = kSupersaasConfig,
     .credential_fields = kSupersaasCredentials,
     .manifest_fingerprint = "07d8a6dc168391b6589ff97b3ede62238bb7e5443205b7b1515e278a558eabd2"},
    {.id = "supportbee",
     .display_name = "SupportBee",
     .category = "Customer Support",
     .actions = kSupportbeeActions,
     .resource_kinds = kSupportbeeKinds,
     .aliases = kSupportbeeAliases,
     .docs_connect = "https://supportbee.com",
     .setup_guide_url = "https://supportbee.com",
     .official_base_url = "https://supportbee.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://supportbee.com",
     .local_asset = "/connection-brands/apps/supportbee.png",
     .auth_label = "SupportBee connection credential",
     .connection_config = kSupportbeeConfig,
     .credential_fields = kSupportbeeCredentials,
     .manifest_fingerprint = "c3db8b69779187b12038c79586dd684f21610250f3374c3c0da62a6216a9ee64"},
}};

}  // namespace

// The table has internal linkage, so this function is how other source files reach it. The
// std::array converts to a span of 28 const rows, which is a pointer and a length, so no row is
// copied and callers cannot change one through it. The table has static storage, so the span stays
// valid until the program ends. It is also constant-initialized, so a call from another file's
// static initializer already sees the complete rows.
std::span<const GeneratedProvider> letter_s_providers() { return kProviders; }

}  // namespace nuvra::domain::connectors::provider_pool::generated
