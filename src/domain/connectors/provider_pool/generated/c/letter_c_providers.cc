// The letter-c providers as constant rows, in ascending byte order of the id. Values that
// follow from the id (record summary, manifest id, i18n keys, ids of the app connection and
// resource handles) are formed by the shared builder; everything else is written here.
#include "domain/connectors/provider_pool/generated/c/letter_c_rows.h"

#include <array>

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Most letter-c providers are catalog-only account-status entries of one shape: one
// "account.read" action that cannot run, one account kind, three aliases, the base URL
// prefilled with the website and one secret key. Their texts are joined from the display name
// at compile time, so a name is written once per provider.
#define NUVRA_C_ACCOUNT_PARTS(tag, name, kind, website, alias1, alias2, alias3)              \
  constexpr GeneratedAction tag##Actions[] = {                                                \
      {"account.read", "Read " name " account status", "resource", "account_status"}};         \
  constexpr GeneratedResourceKind tag##Kinds[] = {{kind, name " account"}};                   \
  constexpr Sv tag##Aliases[] = {alias1, alias2, alias3};                                     \
  constexpr GeneratedField tag##Config[] = {                                                  \
      {.key = "baseUrl",                                                                      \
       .type = "url",                                                                         \
       .title = "Base URL",                                                                   \
       .description = "Official, regional, workspace, or self-hosted " name " API base URL.", \
       .default_value = website,                                                              \
       .order = 1,                                                                            \
       .secret = false,                                                                       \
       .doc_section = "advanced"}};                                                           \
  constexpr GeneratedField tag##Credentials[] = {                                             \
      {.key = "apiKey",                                                                       \
       .type = "password",                                                                    \
       .title = name " credential",                                                           \
       .description = "Least-privilege credential for a future " name " read-only executor.", \
       .order = 2,                                                                            \
       .secret = true,                                                                        \
       .doc_section = "credential"}}

// The row of such a provider: every address of it is its website. The outer form lets a pack
// macro stand for its two arguments.
#define NUVRA_C_ACCOUNT_ROW(...) NUVRA_C_ACCOUNT_ROW_(__VA_ARGS__)
// Callers use the outer form with eight arguments. Passing them through __VA_ARGS__ expands a pack
// macro first, so NUVRA_C_MIXED becomes two arguments and fills both tier and pack here. The tag
// is pasted to form names such as kCrispActions, so NUVRA_C_ACCOUNT_PARTS must have run with the
// same tag earlier. name and asset are joined to neighbouring literals and must be string literals
// themselves. Members not named here, such as auth_type, variants and action_ready, keep the
// defaults of GeneratedProvider.
#define NUVRA_C_ACCOUNT_ROW_(tag, id_, name, category_, website, asset, tier, pack, fingerprint) \
  {.id = id_,                                                                                  \
   .display_name = name,                                                                       \
   .category = category_,                                                                      \
   .actions = tag##Actions,                                                                    \
   .resource_kinds = tag##Kinds,                                                               \
   .aliases = tag##Aliases,                                                                    \
   .docs_connect = website,                                                                    \
   .setup_guide_url = website,                                                                 \
   .official_base_url = website,                                                               \
   .brand_color = "#4F6BED",                                                                   \
   .pack_tier = tier,                                                                          \
   .provider_pack = pack,                                                                      \
   .website_url = website,                                                                     \
   .local_asset = "/connection-brands/apps/" asset,                                            \
   .auth_label = name " connection credential",                                                \
   .connection_config = tag##Config,                                                           \
   .credential_fields = tag##Credentials,                                                      \
   .manifest_fingerprint = fingerprint}

// Two arguments in one name, in the order tier, then pack. The comma is part of the expansion, so
// it works only where two neighbouring parameters are expected, as in the row macro above.
#define NUVRA_C_COMMUNICATION "commercial_communication_catalog_v1", "nuvra_communication_apps_v1"
// Same shape as the communication pair, used by the macro rows whose account kind is
// "provider_account". Rows written out in full spell the two strings themselves, so a change here
// does not reach Clockify, Coda and the others like them.
#define NUVRA_C_MIXED "commercial_mixed_catalog_v1", "nuvra_mixed_apps_v1"

// cloudlayer's name is its brand as its own website writes it, domain-shaped and lower case;
// every text of the provider that names it uses this one constant.
#define NUVRA_CLOUDLAYER_BRAND "cloudlayer.io"

// Calendly
constexpr GeneratedAction kCalendlyActions[] = {
    {"event.search", "Search Calendly events", "query", "event_results"},
    {"event_type.list", "List Calendly event types", "user", "event_type_results"},
};
// The first entry of a kinds array is the default resource of every action of the provider,
// because the listing reads resource_kinds[0]. Both Calendly actions are therefore listed under
// "event", including event_type.list. The array may not be empty, and putting another kind in
// front would change the listing.
constexpr GeneratedResourceKind kCalendlyKinds[] = {
    {"event", "Calendly events"},
};
// One alias is Chinese text, so this source must be read and saved as UTF-8 for the bytes to stay
// the same.
constexpr Sv kCalendlyAliases[] = {"calendar", "scheduling", "events", "日程"};
// The token is the provider's only form field. The row has no connection_config, so its order
// starts at 1, where providers with a base URL field begin their credentials at 2 or later.
constexpr GeneratedField kCalendlyCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Calendly personal access token",
     .description = "Read-only token used by Nuvra to call Calendly APIs through App Connections.",
     .order = 1,
     .secret = true,
     .doc_section = "credential"},
};

// Defines kCallerapiActions, kCallerapiKinds, kCallerapiAliases, kCallerapiConfig and
// kCallerapiCredentials. The name is joined into each text, so the action title becomes "Read
// CallerAPI account status", which is the exact text the listing test expects. The macro leaves
// its last declaration open, and the semicolon after the call closes it.
NUVRA_C_ACCOUNT_PARTS(kCallerapi, "CallerAPI", "communication_account", "https://callerapi.com",
                      "callerapi", "communication", "communication");
// Name and website are written here and again in the row further down. Here the website becomes
// the default of the base URL field, and there the official base URL and the documentation links.
// Nothing ties the two together, so change both at once.
NUVRA_C_ACCOUNT_PARTS(kCallingly, "Callingly", "communication_account", "https://callingly.com",
                      "callingly", "communication", "communication");
// The macro takes exactly three aliases. Where a provider has only two distinct ones, a word is
// repeated, so an alias array is a list that may hold duplicates and not a set.
NUVRA_C_ACCOUNT_PARTS(kCallpage, "CallPage", "communication_account", "https://www.callpage.io",
                      "callpage", "communication", "communication");
// The tag is only a C++ name prefix. The id "campaign_cleaner", the display name with its space
// and the lower-case alias are separate spellings, and the listing answers only to the id.
NUVRA_C_ACCOUNT_PARTS(kCampaignCleaner, "Campaign Cleaner", "communication_account",
                      "https://campaigncleaner.com", "campaign cleaner", "email verification",
                      "communication");

// Canva
constexpr GeneratedAction kCanvaActions[] = {
    {"design.list", "Read Canva design", "resource", "design_results"},
};
// A single kind, which makes "design" the default resource of design.list.
constexpr GeneratedResourceKind kCanvaKinds[] = {
    {"design", "Canva design"},
};
constexpr Sv kCanvaAliases[] = {"canva", "design", "list"};
// The client ID is sent openly in an OAuth authorization request, so it is plain configuration and
// not secret. Its matching secret is kept apart in the credential fields.
constexpr GeneratedField kCanvaConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Canva client ID",
     .description = "OAuth client ID for Canva.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// Order 3 follows the client ID's order 1 with no field at 2. The numbers give a relative position
// across both arrays and are not a gapless count.
constexpr GeneratedField kCanvaCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Canva client secret",
     .description = "OAuth client secret for Canva.",
     .order = 3,
     .secret = true,
     .doc_section = "oauth"},
};
// The listing source keeps its own copy of this scope for the permissions it reports, and the test
// has a third. A scope added here changes what the OAuth settings ask for but not what the listing
// says a credential must carry, so the three must change together.
constexpr Sv kCanvaOAuthScopes[] = {"design:meta:read"};
// OAuth settings as key and value rows. Each row sets either text or texts; only "scopes" holds a
// list, and scopeSeparator tells how its items are joined. Refreshing uses the same endpoint as
// the first token exchange. client_secret_post puts the client secret in the request body, which
// goes with the form format. S256 means that the authorization request carries a SHA-256 challenge
// and the token request then proves it with the original verifier.
constexpr GeneratedOAuthMember kCanvaOAuth[] = {
    {.key = "authorizationUrl", .text = "https://www.canva.com/api/oauth/authorize"},
    {.key = "tokenUrl", .text = "https://api.canva.com/rest/v1/oauth/token"},
    {.key = "refreshTokenUrl", .text = "https://api.canva.com/rest/v1/oauth/token"},
    {.key = "scopes", .texts = kCanvaOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

NUVRA_C_ACCOUNT_PARTS(kChatwork, "Chatwork", "communication_account", "https://go.chatwork.com",
                      "chatwork", "communication", "communication");
// Only the middle alias tells this provider's field, here "sales". In the macro-made communication
// accounts the third alias is always "communication", and in the macro-made provider accounts it
// is always "account".
NUVRA_C_ACCOUNT_PARTS(kChorus, "Chorus", "communication_account", "https://www.chorus.ai",
                      "chorus", "sales", "communication");
NUVRA_C_ACCOUNT_PARTS(kCircle, "Circle", "communication_account", "https://circle.so", "circle",
                      "community", "communication");
// The category in the row is "Meetings" while the kind stays "communication_account". The kind is
// what the listing reports as the resource; the category is not read by it.
NUVRA_C_ACCOUNT_PARTS(kClickmeeting, "ClickMeeting", "communication_account",
                      "https://clickmeeting.com", "clickmeeting", "meetings", "communication");
NUVRA_C_ACCOUNT_PARTS(kClicksend, "ClickSend", "communication_account",
                      "https://www.clicksend.com", "clicksend", "communication", "communication");

// ClickUp
constexpr GeneratedAction kClickupActions[] = {
    {"task.list", "List ClickUp workspace tasks", "workspace", "task_results"},
    {"list.read", "Read ClickUp list", "list", "list_summary"},
};
// The second action, list.read, has "list" as its third value, yet it is still listed under
// "workspace", because the listing looks only at this array's first kind.
constexpr GeneratedResourceKind kClickupKinds[] = {
    {"workspace", "ClickUp workspace"},
};
// Includes a Chinese alias like Calendly's, so the same care with the file's encoding applies.
constexpr Sv kClickupAliases[] = {"tasks", "docs", "clickup", "任务"};
// The only field of the ClickUp form, hence order 1. The API host appears solely as
// official_base_url in the row and is not offered to the user for editing.
constexpr GeneratedField kClickupCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "ClickUp personal API token",
     .description =
         "Personal API token used only for bounded workspace task and list metadata reads.",
     .order = 1,
     .secret = true,
     .doc_section = "credential"},
};

// Clockify: the base URL field is prefilled with the website, not the API host.
constexpr GeneratedAction kClockifyActions[] = {
    {"account.read", "Read Clockify account status", "resource", "account_status"},
};
// Same kind and texts as the account macro would produce. Clockify is written out because its
// credential text and documentation links differ and its row sets action_ready, none of which the
// macros take as arguments.
constexpr GeneratedResourceKind kClockifyKinds[] = {
    {"provider_account", "Clockify account"},
};
constexpr Sv kClockifyAliases[] = {"clockify", "time tracking", "account"};
constexpr GeneratedField kClockifyConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Clockify API base URL.",
     .default_value = "https://clockify.me",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The description speaks of "the Clockify read-only action", where the macro's text speaks of a
// future executor. That matches action_ready being true in this row.
constexpr GeneratedField kClockifyCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Clockify credential",
     .description = "Least-privilege credential for the Clockify read-only action.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// The display name and one alias are "close", but the id in the row is "close_crm". A listing
// request for "close" gets no answer, and the test checks this.
NUVRA_C_ACCOUNT_PARTS(kCloseCrm, "Close", "provider_account", "https://www.close.com", "close",
                      "crm", "account");

// CloudConvert
constexpr GeneratedAction kCloudconvertActions[] = {
    {"account.read", "Read CloudConvert account status", "resource", "account_status"},
};
// Written out for the same reason as Clockify: the action has the shape of the account macro, but
// the row is marked action_ready and has its own API documentation link.
constexpr GeneratedResourceKind kCloudconvertKinds[] = {
    {"provider_account", "CloudConvert account"},
};
constexpr Sv kCloudconvertAliases[] = {"cloudconvert", "document", "account"};
// Prefilled with the website, as the macro would do, and equal to the row's official_base_url.
constexpr GeneratedField kCloudconvertConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted CloudConvert API base URL.",
     .default_value = "https://cloudconvert.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kCloudconvertCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "CloudConvert credential",
     .description = "Least-privilege credential for the CloudConvert read-only action.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Cloudflare
constexpr GeneratedAction kCloudflareActions[] = {
    {"storage.bucket.list", "List Cloudflare R2 buckets", "resource", "cloud_resource_results"},
};
// The word "cloud_resource" is wider than the one action, which lists R2 buckets. Callers that
// want a narrower resource name can pass their own kind in the listing request, and it replaces
// this one.
constexpr GeneratedResourceKind kCloudflareKinds[] = {
    {"cloud_resource", "Cloudflare cloud resource"},
};
constexpr Sv kCloudflareAliases[] = {"cloudflare", "cloud resource", "storage bucket list"};
// Four products under one provider id. Variants do not multiply the listing: it walks the actions
// only, so Cloudflare still yields one entry.
constexpr GeneratedVariant kCloudflareVariants[] = {
    {"workers", "Cloudflare Workers"},
    {"r2", "Cloudflare R2"},
    {"browser_run", "Cloudflare Browser Rendering"},
    {"dns", "Cloudflare DNS"},
};
// The two fields differ in how they start out. The base URL has a default that suits most users,
// while the account ID has none because it belongs to the user's own account and must be typed in.
constexpr GeneratedField kCloudflareConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Cloudflare API base URL.",
     .default_value = "https://api.cloudflare.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
    {.key = "accountId",
     .type = "string",
     .title = "Cloudflare account ID",
     .description = "Account that owns the R2 buckets Nuvra may list.",
     .order = 2,
     .secret = false,
     .doc_section = "connection"},
};
// Field order runs on through both arrays: the configuration takes 1 and 2, so the credential
// takes 3. Inserting a configuration field means renumbering here as well.
constexpr GeneratedField kCloudflareCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Cloudflare API credential",
     .description = "Least-privilege read-only credential for Cloudflare.",
     .order = 3,
     .secret = true,
     .doc_section = "credential"},
};

// Cloudinary: a public key and a secret, both secret in the form.
constexpr GeneratedAction kCloudinaryActions[] = {
    {"asset.list", "List Cloudinary assets", "resource", "media_asset_results"},
};
constexpr GeneratedResourceKind kCloudinaryKinds[] = {
    {"media_asset", "Cloudinary media asset"},
};
constexpr Sv kCloudinaryAliases[] = {"cloudinary", "media asset", "asset list"};
// As with Cloudflare, the shared host is prefilled and the part that names the customer is left
// blank. The cloud name becomes part of the Admin API path, so it is a plain value and not a
// credential.
constexpr GeneratedField kCloudinaryConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or cluster Cloudinary base URL.",
     .default_value = "https://api.cloudinary.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
    {.key = "cloudName",
     .type = "string",
     .title = "Cloudinary cloud name",
     .description = "Cloud name used in Cloudinary Admin API paths.",
     .order = 2,
     .secret = false,
     .doc_section = "connection"},
};
// The type and the secret flag are independent. The key has type "string" yet is marked secret
// like the apiSecret beside it, so code that decides what to hide should look at the flag and not
// at the type. The orders 3 and 4 continue from the two configuration fields.
constexpr GeneratedField kCloudinaryCredentials[] = {
    {.key = "apiKey",
     .type = "string",
     .title = "Cloudinary API key",
     .description = "Public half of the Cloudinary Admin API credential pair.",
     .order = 3,
     .secret = true,
     .doc_section = "credential"},
    {.key = "apiSecret",
     .type = "password",
     .title = "Cloudinary API secret",
     .description = "Secret half of the Cloudinary Admin API credential pair.",
     .order = 4,
     .secret = true,
     .doc_section = "credential"},
};

// The brand macro works as an argument because the parts macro places the name beside string
// literals without # or ##, so it is expanded first and then joined. The title becomes "Read
// cloudlayer.io account status". The id stays "cloudlayer" without the ending, and the test checks
// that "cloudlayer.io" is not answered.
NUVRA_C_ACCOUNT_PARTS(kCloudlayer, NUVRA_CLOUDLAYER_BRAND, "provider_account",
                      "https://cloudlayer.io", NUVRA_CLOUDLAYER_BRAND, "document", "account");
// The name with its space goes into the texts, while the id in the row uses an underscore. The
// kinds array holds "Cockroach Labs account".
NUVRA_C_ACCOUNT_PARTS(kCockroachLabs, "Cockroach Labs", "provider_account",
                      "https://www.cockroachlabs.com", "cockroach labs", "database", "account");

// Coda: its base URL is the API path on the website.
constexpr GeneratedAction kCodaActions[] = {
    {"doc.list", "List Coda documents", "resource", "document_results"},
};
// Coda lists documents, so its default resource is "document" and not the account kind, although
// "account" remains among the aliases.
constexpr GeneratedResourceKind kCodaKinds[] = {
    {"document", "Coda document"},
};
constexpr Sv kCodaAliases[] = {"coda", "document", "account"};
constexpr GeneratedField kCodaConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official Coda API v1 base URL.",
     .default_value = "https://coda.io/apis/v1",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The text limits the token's use to document metadata, which matches doc.list, the only Coda
// action. Widening the actions would call for a new text here.
constexpr GeneratedField kCodaCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Coda credential",
     .description = "Coda API token used only for bounded document metadata reads.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// This provider and the three after it share the "developer" alias and differ in name, website and
// image. Only the pasted tag keeps their arrays apart, so two calls with the same tag would be a
// redefinition and fail to compile.
NUVRA_C_ACCOUNT_PARTS(kCodacy, "Codacy", "provider_account", "https://www.codacy.com", "codacy",
                      "developer", "account");
NUVRA_C_ACCOUNT_PARTS(kCodegen, "Codegen", "provider_account", "https://codegen.com", "codegen",
                      "developer", "account");
NUVRA_C_ACCOUNT_PARTS(kCodemagic, "Codemagic", "provider_account", "https://codemagic.io",
                      "codemagic", "developer", "account");
// Tag, id and display name differ in letter case: kCoderabbit, "coderabbit" and "CodeRabbit". The
// listing compares ids exactly, so only the lower-case spelling finds the provider.
NUVRA_C_ACCOUNT_PARTS(kCoderabbit, "CodeRabbit", "provider_account", "https://www.coderabbit.ai",
                      "coderabbit", "developer", "account");

// Cohere
constexpr GeneratedAction kCohereActions[] = {
    {"model.list", "List Cohere models", "resource", "ai_model_results"},
};
// The kind's label is singular, "Cohere model", while the action title is plural. The listing uses
// the kind's key and the action's title, never this label.
constexpr GeneratedResourceKind kCohereKinds[] = {
    {"ai_model", "Cohere model"},
};
constexpr Sv kCohereAliases[] = {"cohere", "ai", "model list"};
// The same address stands in the row as official_base_url and website_url. It is only a starting
// value for the form field.
constexpr GeneratedField kCohereConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Cohere API base URL.",
     .default_value = "https://cohere.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kCohereCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Cohere credential",
     .description = "Least-privilege credential for the Cohere read-only action.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Coinbase: the key name and the private key sign each request (custom runtime).
constexpr GeneratedAction kCoinbaseActions[] = {
    {"account.list", "List Coinbase brokerage accounts", "resource", "financial_account_results"},
};
// The key "financial_account" is the default resource. The test holds both it and the action
// title, so renaming either needs a matching change in the table there.
constexpr GeneratedResourceKind kCoinbaseKinds[] = {
    {"financial_account", "Coinbase brokerage account"},
};
constexpr Sv kCoinbaseAliases[] = {"coinbase", "financial data", "brokerage accounts"};
// The default is the API host, unlike the website in the row. It equals the row's
// official_base_url.
constexpr GeneratedField kCoinbaseConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official Coinbase API base URL.",
     .default_value = "https://api.coinbase.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Two values that are useless apart: the private key signs the JWT, and the key name tells
// Coinbase which key did so, as subject and key ID. Both are marked secret and both have type
// "password", even though the name alone cannot sign anything. The orders 2 and 3 follow the base
// URL.
constexpr GeneratedField kCoinbaseCredentials[] = {
    {.key = "keyName",
     .type = "password",
     .title = "Coinbase API key name",
     .description = "Coinbase CDP API key name used as the JWT subject and key ID.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
    {.key = "privateKey",
     .type = "password",
     .title = "Coinbase private key",
     .description =
         "Base64 Ed25519 private key used only in memory to sign a request-bound two-minute JWT.",
     .order = 3,
     .secret = true,
     .doc_section = "credential"},
};

// This name and the next differ only in the last letter, so take care with copied lines. In the
// table "coinmarketcal" comes before "coinmarketcap" because l sorts before p, and "coinranking"
// follows because r sorts after m.
NUVRA_C_ACCOUNT_PARTS(kCoinmarketcal, "CoinMarketCal", "provider_account",
                      "https://coinmarketcal.com", "coinmarketcal", "financial data", "account");
NUVRA_C_ACCOUNT_PARTS(kCoinmarketcap, "CoinMarketCap", "provider_account",
                      "https://coinmarketcap.com", "coinmarketcap", "financial data", "account");
NUVRA_C_ACCOUNT_PARTS(kCoinranking, "Coinranking", "provider_account", "https://coinranking.com",
                      "coinranking", "financial data", "account");
// The alias is the joined lower-case name, while the id has underscores, "college_football_data".
// The image file name follows the id.
NUVRA_C_ACCOUNT_PARTS(kCollegeFootballData, "CollegeFootballData", "provider_account",
                      "https://collegefootballdata.com", "collegefootballdata", "sports data",
                      "account");
NUVRA_C_ACCOUNT_PARTS(kCompanycam, "CompanyCam", "provider_account", "https://companycam.com",
                      "companycam", "construction", "account");
NUVRA_C_ACCOUNT_PARTS(kCompanyenrich, "CompanyEnrich", "provider_account",
                      "https://www.companyenrich.com", "companyenrich", "sales", "account");
NUVRA_C_ACCOUNT_PARTS(kConductor, "Conductor", "provider_account", "https://www.conductor.com",
                      "conductor", "marketing", "account");
NUVRA_C_ACCOUNT_PARTS(kConfigcat, "ConfigCat", "provider_account", "https://configcat.com",
                      "configcat", "developer", "account");

// Confluence: the workspace is the user's own, so there is no official base URL and the base
// field shows an example instead of a default.
constexpr GeneratedAction kConfluenceActions[] = {
    {"document.search", "Search Confluence pages", "query", "document_results"},
    {"document.read", "Read Confluence page", "document", "document_summary"},
};
// Both actions are listed under "space", even document.read, whose third value is "document". The
// test asks for Confluence with an empty kind to show that a given kind replaces this default.
constexpr GeneratedResourceKind kConfluenceKinds[] = {
    {"space", "Confluence spaces"},
};
// Five aliases, more than the account macro could take. One is Chinese text, so the file must
// remain UTF-8.
constexpr Sv kConfluenceAliases[] = {"docs", "pages", "knowledge base", "atlassian", "文档"};
// An example is shown to the user but is not a value, so the field starts empty and the user must
// supply a workspace address. This goes with official_base_url being std::nullopt in the row.
// Order 10 places the field after the token, which has order 1, although this array comes first in
// the row.
constexpr GeneratedField kConfluenceConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Workspace base URL",
     .description = "Base URL for Confluence workspace or tenant API calls.",
     .example = "https://www.atlassian.com/software/confluence",
     .order = 10,
     .secret = false,
     .doc_section = "connection"},
};
// Order 1 puts the token ahead of the base URL. Do not assume that the configuration fields come
// before the credentials; here only the numbers give the sequence.
constexpr GeneratedField kConfluenceCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Confluence API token",
     .description = "Read-only token used by Nuvra to call Confluence APIs through App Connections.",
     .order = 1,
     .secret = true,
     .doc_section = "credential"},
};

NUVRA_C_ACCOUNT_PARTS(kContactout, "ContactOut", "provider_account", "https://contactout.com",
                      "contactout", "sales", "account");

// Contentful: the space and environment fill the path; the environment defaults to "master".
constexpr GeneratedAction kContentfulActions[] = {
    {"entry.list", "List Contentful entries", "resource", "content_entry_results"},
    {"entry.search", "Search Contentful entries", "query", "content_entry_results"},
};
// The key "content_entry" applies to both entry.list and entry.search. The override test requests
// "space" for this provider and expects both to change.
constexpr GeneratedResourceKind kContentfulKinds[] = {
    {"content_entry", "Contentful entry"},
};
constexpr Sv kContentfulAliases[] = {"contentful", "cms", "entries"};
// Variants name the products behind the provider. The base URL below belongs to the first of them,
// Content Delivery.
constexpr GeneratedVariant kContentfulVariants[] = {
    {"delivery", "Contentful Content Delivery"},
    {"graphql", "Contentful GraphQL"},
};
// The space ID has no default because it is the user's own, while the environment starts as
// "master", a common choice that can be overwritten. Together with the base URL they take orders 1
// to 3, and the token comes after them.
constexpr GeneratedField kContentfulConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Contentful Content Delivery API base URL.",
     .default_value = "https://cdn.contentful.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
    {.key = "spaceId",
     .type = "string",
     .title = "Contentful space ID",
     .description = "Space containing the entries Nuvra may read.",
     .order = 2,
     .secret = false,
     .doc_section = "connection"},
    {.key = "environmentId",
     .type = "string",
     .title = "Contentful environment ID",
     .description = "Environment to read; commonly master.",
     .default_value = "master",
     .order = 3,
     .secret = false,
     .doc_section = "connection"},
};
// The token belongs to the space and environment chosen in the configuration, so changing either
// of those may call for a new token. Order 4 continues the numbering.
constexpr GeneratedField kContentfulCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Contentful delivery token",
     .description = "Read-only Content Delivery API token for the configured space and environment.",
     .order = 4,
     .secret = true,
     .doc_section = "credential"},
};

// Contentstack uses the parts macro for its five arrays but has a full row in the table, because
// the row macro has no parameter for variants. Changes to the row macro, such as a new brand
// colour, therefore do not reach it.
NUVRA_C_ACCOUNT_PARTS(kContentstack, "Contentstack", "provider_account",
                      "https://www.contentstack.com", "contentstack", "cms", "account");
// The name follows the tag pattern by hand; the parts macro does not create a variants array. The
// row refers to it directly.
constexpr GeneratedVariant kContentstackVariants[] = {
    {"delivery", "Contentstack Content Delivery"},
    {"management", "Contentstack Content Management"},
};
// The website is a single word, while the id is "control_d" and the alias "control d". All three
// are written separately, so none can be worked out from another by code that reads the row.
NUVRA_C_ACCOUNT_PARTS(kControlD, "Control D", "provider_account", "https://controld.com",
                      "control d", "security", "account");
NUVRA_C_ACCOUNT_PARTS(kConvertapi, "ConvertAPI", "provider_account", "https://www.convertapi.com",
                      "convertapi", "document", "account");
NUVRA_C_ACCOUNT_PARTS(kConvex, "Convex", "provider_account", "https://www.convex.dev", "convex",
                      "database", "account");
NUVRA_C_ACCOUNT_PARTS(kCoresignal, "Coresignal", "provider_account", "https://coresignal.com",
                      "coresignal", "data", "account");
NUVRA_C_ACCOUNT_PARTS(kCountdownApi, "Countdown API", "provider_account",
                      "https://www.countdownapi.com", "countdown api", "utility", "account");
// A communication account among provider accounts. The kind is chosen here and the pack in the
// row, and nothing checks that they agree, so the row has to use NUVRA_C_COMMUNICATION.
NUVRA_C_ACCOUNT_PARTS(kCourier, "Courier", "communication_account", "https://www.courier.com",
                      "courier", "notifications", "communication");
NUVRA_C_ACCOUNT_PARTS(kCraftmypdf, "CraftMyPDF", "provider_account", "https://craftmypdf.com",
                      "craftmypdf", "document", "account");
// Also a communication account, so its row takes the communication pack too. It is one of the
// providers the test queries with an empty kind.
NUVRA_C_ACCOUNT_PARTS(kCrisp, "Crisp", "communication_account", "https://crisp.chat", "crisp",
                      "customer support", "communication");

// Customer.io
constexpr GeneratedAction kCustomerIoActions[] = {
    {"campaign.list", "Read Customer.io campaign", "resource", "campaign_results"},
};
// The action title says "Read Customer.io campaign" although the capability is campaign.list. The
// listing passes both on as they are written here.
constexpr GeneratedResourceKind kCustomerIoKinds[] = {
    {"campaign", "Customer.io campaign"},
};
// The alias has a dot, the id an underscore. An alias is not an identifier for the listing: the
// test checks that "customer.io" gets no answer.
constexpr Sv kCustomerIoAliases[] = {"customer.io", "campaign", "list"};
// The row has no connection_config, so this field stands alone with order 2. Another sign that the
// numbers only rank fields and need not begin at 1.
constexpr GeneratedField kCustomerIoCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Customer.io API credential",
     .description = "Least-privilege read credential for Customer.io.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Rows must stay in ascending byte order of id: "coda" comes before "codacy" because a prefix
// sorts first, and "convertapi" before "convex" because r sorts before x. to_array takes the
// length from the list, so adding a row needs no count here. Designators must follow the member
// order of GeneratedProvider, and a member left out takes its default; a row without auth_type is
// listed as "api_key". Rows refer to the arrays above, which must be declared first. The
// fingerprints are literals that nothing here recomputes when a row changes.
constexpr std::array kProviders = std::to_array<GeneratedProvider>({
    {.id = "calendly",
     .display_name = "Calendly",
     .category = "Scheduling",
     .actions = kCalendlyActions,
     .resource_kinds = kCalendlyKinds,
     .aliases = kCalendlyAliases,
     .docs_connect = "https://developer.calendly.com/how-to-authenticate-with-personal-access-tokens",
     .setup_guide_url = "https://developer.calendly.com/api-docs",
     .official_base_url = "https://api.calendly.com",
     .brand_color = "#006BFF",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://calendly.com",
     .local_asset = "/connection-brands/apps/calendly.svg",
     .auth_label = "Calendly personal access token",
     .credential_fields = kCalendlyCredentials,
     .action_ready = true,
     .manifest_fingerprint = "4bf579b6c694db4b0b1a5c5bfc168258c6243898f5a53d04b31785b6cbe32582"},
    NUVRA_C_ACCOUNT_ROW(kCallerapi, "callerapi", "CallerAPI", "Communication",
                        "https://callerapi.com", "callerapi.svg", NUVRA_C_COMMUNICATION,
                        "bdbecfdcd82dbdd845bae9a3a9b4f8f152387534b553f4e9bacf80582231e9a0"),
    NUVRA_C_ACCOUNT_ROW(kCallingly, "callingly", "Callingly", "Communication",
                        "https://callingly.com", "callingly.png", NUVRA_C_COMMUNICATION,
                        "a422c87dbb3dc807ae34e0e2139e182643ce8f24faf48ff5a33d2a0ed1f353ef"),
    NUVRA_C_ACCOUNT_ROW(kCallpage, "callpage", "CallPage", "Communication",
                        "https://www.callpage.io", "callpage.png", NUVRA_C_COMMUNICATION,
                        "5dd33d845b6126e0197cac8c2b8f8ceb9ea1f2a28889f63ef9791f36c08bf104"),
    NUVRA_C_ACCOUNT_ROW(kCampaignCleaner, "campaign_cleaner", "Campaign Cleaner",
                        "Email Verification", "https://campaigncleaner.com",
                        "campaign_cleaner.png", NUVRA_C_COMMUNICATION,
                        "4ef4dcff5f1d6354f3f8c1a6e1e3ad55f168aa9d2848d082aaea2c27ce9ebf0c"),
    {.id = "canva",
     .display_name = "Canva",
     .category = "Productivity",
     .auth_type = "oauth2",
     .actions = kCanvaActions,
     .resource_kinds = kCanvaKinds,
     .manifest_version = "1.0.0",
     .aliases = kCanvaAliases,
     .docs_connect = "https://www.canva.dev/docs/connect/",
     .setup_guide_url = "https://www.canva.dev/docs/connect/",
     .official_base_url = "https://api.canva.com",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://www.canva.com",
     .local_asset = "/connection-brands/apps/canva.svg",
     .auth_label = "Canva OAuth",
     .oauth = kCanvaOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kCanvaConfig,
     .credential_fields = kCanvaCredentials,
     .action_ready = true,
     .manifest_fingerprint = "fd8c285338c88538a6cea38e5aadd43242b0db74ff065687490793ca90264152"},
    NUVRA_C_ACCOUNT_ROW(kChatwork, "chatwork", "Chatwork", "Communication",
                        "https://go.chatwork.com", "chatwork.png", NUVRA_C_COMMUNICATION,
                        "25136e792f4e3e61f95935e3ccef74daf337c8cab2c8c2009ab76e1d9835d86f"),
    NUVRA_C_ACCOUNT_ROW(kChorus, "chorus", "Chorus", "Sales", "https://www.chorus.ai",
                        "chorus.png", NUVRA_C_COMMUNICATION,
                        "8963116f36a7eff2a6f4619f8730d530a5cab3dbb21c7fb0d72a5d739725f784"),
    NUVRA_C_ACCOUNT_ROW(kCircle, "circle", "Circle", "Community", "https://circle.so",
                        "circle.png", NUVRA_C_COMMUNICATION,
                        "d1090cc87982b64c45732bc647327fa2129d567d073e2d919504878b40a8da5b"),
    NUVRA_C_ACCOUNT_ROW(kClickmeeting, "clickmeeting", "ClickMeeting", "Meetings",
                        "https://clickmeeting.com", "clickmeeting.png", NUVRA_C_COMMUNICATION,
                        "ef62ececb461fcaced67a567d1ab5a33e17e8151a02755b3c37ac5b628445529"),
    NUVRA_C_ACCOUNT_ROW(kClicksend, "clicksend", "ClickSend", "Communication",
                        "https://www.clicksend.com", "clicksend.png", NUVRA_C_COMMUNICATION,
                        "73c9a868d6dc2b968414e4f4f566c6f88d7dfe19cb4245d052ba57a96f1f0f40"),
    {.id = "clickup",
     .display_name = "ClickUp",
     .category = "Project Management",
     .actions = kClickupActions,
     .resource_kinds = kClickupKinds,
     .aliases = kClickupAliases,
     .docs_connect = "https://clickup.com/api/developer-portal/authentication/",
     .setup_guide_url = "https://clickup.com/api",
     .official_base_url = "https://api.clickup.com",
     .brand_color = "#7B68EE",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://clickup.com",
     .local_asset = "/connection-brands/apps/clickup.svg",
     .auth_label = "ClickUp personal API token",
     .credential_fields = kClickupCredentials,
     .action_ready = true,
     .manifest_fingerprint = "07046e5db758f7a966f16888a7530195d4af4f9cb30b6c9e2637db9757805c0e"},
    {.id = "clockify",
     .display_name = "Clockify",
     .category = "Time Tracking",
     .actions = kClockifyActions,
     .resource_kinds = kClockifyKinds,
     .aliases = kClockifyAliases,
     .docs_connect = "https://docs.clockify.me/",
     .setup_guide_url = "https://docs.clockify.me/",
     .official_base_url = "https://clockify.me",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://clockify.me",
     .local_asset = "/connection-brands/apps/clockify.svg",
     .auth_label = "Clockify connection credential",
     .connection_config = kClockifyConfig,
     .credential_fields = kClockifyCredentials,
     .action_ready = true,
     .manifest_fingerprint = "53a6e260fde5f9453a81bb0f61b5ba08bf3d17204a186a4852757360a3a5ca29"},
    NUVRA_C_ACCOUNT_ROW(kCloseCrm, "close_crm", "Close", "CRM", "https://www.close.com",
                        "close_crm.svg", NUVRA_C_MIXED,
                        "820d4d7b96c52e9b47d78ec12aea350e6ae4b693ee15973fab83aeee8776c9ba"),
    {.id = "cloudconvert",
     .display_name = "CloudConvert",
     .category = "Document",
     .actions = kCloudconvertActions,
     .resource_kinds = kCloudconvertKinds,
     .aliases = kCloudconvertAliases,
     .docs_connect = "https://cloudconvert.com/api/v2",
     .setup_guide_url = "https://cloudconvert.com/api/v2",
     .official_base_url = "https://cloudconvert.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://cloudconvert.com",
     .local_asset = "/connection-brands/apps/cloudconvert.png",
     .auth_label = "CloudConvert connection credential",
     .connection_config = kCloudconvertConfig,
     .credential_fields = kCloudconvertCredentials,
     .action_ready = true,
     .manifest_fingerprint = "b53a49111f5c6bfbf1b44d40f80b86d129d93c848927931fa053b42cc8b36742"},
    {.id = "cloudflare",
     .display_name = "Cloudflare",
     .category = "Developer",
     .actions = kCloudflareActions,
     .resource_kinds = kCloudflareKinds,
     .aliases = kCloudflareAliases,
     .variants = kCloudflareVariants,
     .docs_connect = "https://developers.cloudflare.com/fundamentals/api/get-started/create-token/",
     .setup_guide_url = "https://developers.cloudflare.com/api/",
     .official_base_url = "https://api.cloudflare.com",
     .brand_color = "#F38020",
     .website_url = "https://www.cloudflare.com",
     .local_asset = "/connection-brands/apps/cloudflare.svg",
     .auth_label = "Cloudflare API credential",
     .connection_config = kCloudflareConfig,
     .credential_fields = kCloudflareCredentials,
     .action_ready = true,
     .manifest_fingerprint = "0afc4880f2a491c051c5392383d33e3c3dc5c75440ecba6cdf43e2ae01a7f071"},
    {.id = "cloudinary",
     .display_name = "Cloudinary",
     .category = "Media Storage",
     .actions = kCloudinaryActions,
     .resource_kinds = kCloudinaryKinds,
     .manifest_version = "0.2.0",
     .aliases = kCloudinaryAliases,
     .docs_connect = "https://cloudinary.com/documentation/cloudinary_api_keys",
     .setup_guide_url = "https://cloudinary.com/documentation/admin_api",
     .official_base_url = "https://api.cloudinary.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_data_readonly_v1",
     .provider_pack = "nuvra_data_apps_v1",
     .website_url = "https://cloudinary.com",
     .local_asset = "/connection-brands/apps/cloudinary.svg",
     .auth_label = "Cloudinary API credential",
     .connection_config = kCloudinaryConfig,
     .credential_fields = kCloudinaryCredentials,
     .action_ready = true,
     .manifest_fingerprint = "e7215706ffb335772b365159f8f83abad6827c7d28162942283ea986d186a47f"},
    NUVRA_C_ACCOUNT_ROW(kCloudlayer, "cloudlayer", NUVRA_CLOUDLAYER_BRAND, "Document",
                        "https://cloudlayer.io", "cloudlayer.svg", NUVRA_C_MIXED,
                        "5ba5d892b0d005ee286067450b450ba4bb4f390a60e12ba1b76a0ddc77797ac9"),
    NUVRA_C_ACCOUNT_ROW(kCockroachLabs, "cockroach_labs", "Cockroach Labs", "Database",
                        "https://www.cockroachlabs.com", "cockroach_labs.svg", NUVRA_C_MIXED,
                        "4499e8c3f7fda9fe622b6ed20c30491d1b510ae50462fcdfef382b0572daa8dc"),
    {.id = "coda",
     .display_name = "Coda",
     .category = "Document",
     .actions = kCodaActions,
     .resource_kinds = kCodaKinds,
     .aliases = kCodaAliases,
     .docs_connect = "https://coda.io",
     .setup_guide_url = "https://coda.io",
     .official_base_url = "https://coda.io/apis/v1",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://coda.io",
     .local_asset = "/connection-brands/apps/coda.svg",
     .auth_label = "Coda connection credential",
     .connection_config = kCodaConfig,
     .credential_fields = kCodaCredentials,
     .action_ready = true,
     .manifest_fingerprint = "ecb62129ea27a8079fee38061d1105c183a18a09047cda6cd4ab5acd69171d4c"},
    NUVRA_C_ACCOUNT_ROW(kCodacy, "codacy", "Codacy", "Developer", "https://www.codacy.com",
                        "codacy.svg", NUVRA_C_MIXED,
                        "8e17014257ba09cb9c087e3e92860fac9cc72c7ce4ffe17e9effdb5ae929e73b"),
    NUVRA_C_ACCOUNT_ROW(kCodegen, "codegen", "Codegen", "Developer", "https://codegen.com",
                        "codegen.png", NUVRA_C_MIXED,
                        "39787445f0aadca67d6e506964404b89261e4d62739d8669a47f811a807cd56f"),
    NUVRA_C_ACCOUNT_ROW(kCodemagic, "codemagic", "Codemagic", "Developer", "https://codemagic.io",
                        "codemagic.svg", NUVRA_C_MIXED,
                        "52774e04d23cb7cd1b1a49c833fdd45f0a3c06dd8c0ff6006f965c775ab1f07b"),
    NUVRA_C_ACCOUNT_ROW(kCoderabbit, "coderabbit", "CodeRabbit", "Developer",
                        "https://www.coderabbit.ai", "coderabbit.svg", NUVRA_C_MIXED,
                        "999226bbc3ab6838dc4cebeaf765e2797b07176404eac96180835573f5d71232"),
    {.id = "cohere",
     .display_name = "Cohere",
     .category = "AI",
     .actions = kCohereActions,
     .resource_kinds = kCohereKinds,
     .aliases = kCohereAliases,
     .docs_connect = "https://docs.cohere.com/reference/list-models",
     .setup_guide_url = "https://docs.cohere.com/reference/list-models",
     .official_base_url = "https://cohere.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://cohere.com",
     .local_asset = "/connection-brands/apps/cohere.svg",
     .auth_label = "Cohere connection credential",
     .connection_config = kCohereConfig,
     .credential_fields = kCohereCredentials,
     .action_ready = true,
     .manifest_fingerprint = "6196e7abf1f97d953c0e39253003555b8fe83392f38010e53a32a83241cf911a"},
    {.id = "coinbase",
     .display_name = "Coinbase",
     .category = "Financial Data",
     .actions = kCoinbaseActions,
     .resource_kinds = kCoinbaseKinds,
     .aliases = kCoinbaseAliases,
     .docs_connect = "https://docs.cdp.coinbase.com/get-started/authentication/jwt-authentication",
     .setup_guide_url =
         "https://docs.cdp.coinbase.com/get-started/authentication/jwt-authentication",
     .official_base_url = "https://api.coinbase.com",
     .brand_color = "#0052FF",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://www.coinbase.com",
     .local_asset = "/connection-brands/apps/coinbase.svg",
     .auth_label = "Coinbase connection credential",
     .connection_config = kCoinbaseConfig,
     .credential_fields = kCoinbaseCredentials,
     .action_ready = true,
     .manifest_fingerprint = "e66a049fd4c6a2dafe3c89d01584e6dc504ec1951decf3ccb8af986ec273f36f"},
    NUVRA_C_ACCOUNT_ROW(kCoinmarketcal, "coinmarketcal", "CoinMarketCal", "Financial Data",
                        "https://coinmarketcal.com", "coinmarketcal.png", NUVRA_C_MIXED,
                        "ccf8a1dd0ff592d3f0989f87ab39bfa243cc1ee5f972ee22f8f1473203a576cd"),
    NUVRA_C_ACCOUNT_ROW(kCoinmarketcap, "coinmarketcap", "CoinMarketCap", "Financial Data",
                        "https://coinmarketcap.com", "coinmarketcap.svg", NUVRA_C_MIXED,
                        "b1341d3c6a2c77b8e9c2243aa4e7ea638d77fdf56aeefc964ff02f2f3f48a891"),
    NUVRA_C_ACCOUNT_ROW(kCoinranking, "coinranking", "Coinranking", "Financial Data",
                        "https://coinranking.com", "coinranking.png", NUVRA_C_MIXED,
                        "e04311d1442a7bf0b549d4800392d9cd665f93f732bcbe69c788057bcb473dfc"),
    NUVRA_C_ACCOUNT_ROW(kCollegeFootballData, "college_football_data", "CollegeFootballData",
                        "Sports Data", "https://collegefootballdata.com",
                        "college_football_data.png", NUVRA_C_MIXED,
                        "5312da667b5513bce7186d5ff29d0d26fd922cbc3af52620b8d5851a7e9b89ee"),
    NUVRA_C_ACCOUNT_ROW(kCompanycam, "companycam", "CompanyCam", "Construction",
                        "https://companycam.com", "companycam.png", NUVRA_C_MIXED,
                        "236e13f2f4539ec1d7a65dd6d53f41f2fe922fe2c56fe894ca2b6e0da2399a46"),
    NUVRA_C_ACCOUNT_ROW(kCompanyenrich, "companyenrich", "CompanyEnrich", "Sales",
                        "https://www.companyenrich.com", "companyenrich.png", NUVRA_C_MIXED,
                        "feda21bf95837b0a545a2d7fe102c5738ffe50e817457f0184f17610ae7fe24e"),
    NUVRA_C_ACCOUNT_ROW(kConductor, "conductor", "Conductor", "Marketing",
                        "https://www.conductor.com", "conductor.png", NUVRA_C_MIXED,
                        "40af2cfe503b98a9e4fe4392b744cf396d3ee69b3f6b2a43d1c931b36f59060e"),
    NUVRA_C_ACCOUNT_ROW(kConfigcat, "configcat", "ConfigCat", "Developer", "https://configcat.com",
                        "configcat.png", NUVRA_C_MIXED,
                        "91a1fad44d852bebf8b309e699b87b668f14da0b2bd581b2d34056ea35b21072"),
    {.id = "confluence",
     .display_name = "Confluence",
     .category = "Knowledge Base",
     .actions = kConfluenceActions,
     .resource_kinds = kConfluenceKinds,
     .aliases = kConfluenceAliases,
     .docs_connect = "https://developer.atlassian.com/cloud/confluence/oauth-2-3lo-apps/",
     .setup_guide_url = "https://developer.atlassian.com/cloud/confluence/rest/v1/intro/",
     .official_base_url = std::nullopt,
     .brand_color = "#0052CC",
     .pack_tier = "commercial_readonly_seed",
     .provider_pack = "nuvra_core_business_apps_v1",
     .website_url = "https://www.atlassian.com/software/confluence",
     .icon_url = "https://www.atlassian.com/favicon.ico",
     .favicon_url = "https://www.atlassian.com/favicon.ico",
     .local_asset = "/connection-brands/apps/confluence.svg",
     .auth_label = "Confluence API token",
     .connection_config = kConfluenceConfig,
     .credential_fields = kConfluenceCredentials,
     .action_ready = true,
     .manifest_fingerprint = "efa3b1f81fe72ebe1adba7e953f1ea4e79493fe965d36a7f7ed539f8e7b81533"},
    NUVRA_C_ACCOUNT_ROW(kContactout, "contactout", "ContactOut", "Sales", "https://contactout.com",
                        "contactout.png", NUVRA_C_MIXED,
                        "9cbf8ca293ea2d8280467cd75febcfa4ad39cab59520e02d9c1836374c1a61a4"),
    {.id = "contentful",
     .display_name = "Contentful",
     .category = "CMS",
     .actions = kContentfulActions,
     .resource_kinds = kContentfulKinds,
     .aliases = kContentfulAliases,
     .variants = kContentfulVariants,
     .docs_connect = "https://www.contentful.com/developers/docs/references/authentication/",
     .setup_guide_url =
         "https://www.contentful.com/developers/docs/references/content-delivery-api/",
     .official_base_url = "https://cdn.contentful.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://www.contentful.com",
     .local_asset = "/connection-brands/apps/contentful.svg",
     .auth_label = "Contentful connection credential",
     .connection_config = kContentfulConfig,
     .credential_fields = kContentfulCredentials,
     .action_ready = true,
     .manifest_fingerprint = "7e1b25dd2268daefec990b5b10c3551475bf9d23e9140af1681433021c7719d5"},
    {.id = "contentstack",
     .display_name = "Contentstack",
     .category = "CMS",
     .actions = kContentstackActions,
     .resource_kinds = kContentstackKinds,
     .aliases = kContentstackAliases,
     .variants = kContentstackVariants,
     .docs_connect = "https://www.contentstack.com",
     .setup_guide_url = "https://www.contentstack.com",
     .official_base_url = "https://www.contentstack.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://www.contentstack.com",
     .local_asset = "/connection-brands/apps/contentstack.svg",
     .auth_label = "Contentstack connection credential",
     .connection_config = kContentstackConfig,
     .credential_fields = kContentstackCredentials,
     .manifest_fingerprint = "c499f733bd0a77bc861098fcdd67666aaf8c062965d469f8d8fbbfd5215bb9f0"},
    NUVRA_C_ACCOUNT_ROW(kControlD, "control_d", "Control D", "Security", "https://controld.com",
                        "control_d.png", NUVRA_C_MIXED,
                        "17ca678529f691c7d0aa6dfd06884ec8bbe289243db88fa7a82e37428164c095"),
    NUVRA_C_ACCOUNT_ROW(kConvertapi, "convertapi", "ConvertAPI", "Document",
                        "https://www.convertapi.com", "convertapi.png", NUVRA_C_MIXED,
                        "967b669c30181f042f3c48c3d9d6e80be5e4d8b31429f62751a480c81a42011e"),
    NUVRA_C_ACCOUNT_ROW(kConvex, "convex", "Convex", "Database", "https://www.convex.dev",
                        "convex.svg", NUVRA_C_MIXED,
                        "bb8e87dc28ec41c6d394c05eefd75d8ae710eeee97d76332424a899d93b1d941"),
    NUVRA_C_ACCOUNT_ROW(kCoresignal, "coresignal", "Coresignal", "Data", "https://coresignal.com",
                        "coresignal.png", NUVRA_C_MIXED,
                        "ea20d2220f66d3c860be2dd51d01c0ec5fed280321d2e1ee385c1a44ede115e7"),
    NUVRA_C_ACCOUNT_ROW(kCountdownApi, "countdown_api", "Countdown API", "Utility",
                        "https://www.countdownapi.com", "countdown_api.png", NUVRA_C_MIXED,
                        "42404c11c4a7130bd652a1606859517ce117036a350f2c9fb17b7c38b32e77a7"),
    NUVRA_C_ACCOUNT_ROW(kCourier, "courier", "Courier", "Notifications", "https://www.courier.com",
                        "courier.svg", NUVRA_C_COMMUNICATION,
                        "a52a4acf9dc634b0482b04e7d54cf0de164c1aceaead8aa625c5d872e40b0e89"),
    NUVRA_C_ACCOUNT_ROW(kCraftmypdf, "craftmypdf", "CraftMyPDF", "Document",
                        "https://craftmypdf.com", "craftmypdf.png", NUVRA_C_MIXED,
                        "e1b6abbbed622c66c64f4919556bf31ae462f908ec13bf58df7563d59553d2e8"),
    NUVRA_C_ACCOUNT_ROW(kCrisp, "crisp", "Crisp", "Customer Support", "https://crisp.chat",
                        "crisp.png", NUVRA_C_COMMUNICATION,
                        "65f5fe0949b2dc47d8b57212a64d37297f64c64f3f5ab0ab1ec7540683652ce2"),
    {.id = "customer_io",
     .display_name = "Customer.io",
     .category = "Marketing",
     .actions = kCustomerIoActions,
     .resource_kinds = kCustomerIoKinds,
     .manifest_version = "1.0.0",
     .aliases = kCustomerIoAliases,
     .docs_connect = "https://docs.customer.io/integrations/api/",
     .setup_guide_url = "https://docs.customer.io/integrations/api/",
     .official_base_url = "https://api.customer.io",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://customer.io",
     .local_asset = "/connection-brands/apps/customer_io.svg",
     .auth_label = "Customer.io API credential",
     .credential_fields = kCustomerIoCredentials,
     .action_ready = true,
     .manifest_fingerprint = "4dc80442e0e32bd26d4ff903667365733a8c70aad6a868d9b8b65c11a901237f"},
});

#undef NUVRA_C_ACCOUNT_PARTS
#undef NUVRA_C_ACCOUNT_ROW
#undef NUVRA_C_ACCOUNT_ROW_
#undef NUVRA_C_COMMUNICATION
#undef NUVRA_C_MIXED
#undef NUVRA_CLOUDLAYER_BRAND

}  // namespace

// The only way to reach the table, since everything above has internal linkage. The span and all
// it refers to are constants with static storage, so callers may keep views for the whole run of
// the program. The listing depends on this, as its entries point into these rows. The table is
// ready before any dynamic initialization, so calling this from another file's static initializer
// works too.
std::span<const GeneratedProvider> letter_c_providers() { return kProviders; }

}  // namespace nuvra::domain::connectors::provider_pool::generated
