// The letter-d providers as constant rows, in their registration order (which keeps
// "documenso" before "document360"). Values that follow from the id are formed by the shared
// builder; everything else is written here.
#include "domain/connectors/provider_pool/generated/d/letter_d_rows.h"

#include <array>

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Dailybot
constexpr GeneratedAction kDailybotActions[] = {
    {"account.read", "Read Dailybot account status", "resource", "account_status"},
};
// Holds the letter-d providers as compile-time data: a block of small arrays for each provider,
// then one table whose rows point at those arrays. letter_d_providers() exposes the table, and the
// letter's registration walks it and passes each row to the shared builder. The arrays live at
// namespace scope, so they last as long as the program and the rows can refer to them without
// owning them. A block must stand above the table, and its kind and action ids must match the
// entries of the letter-d listing.
constexpr GeneratedResourceKind kDailybotKinds[] = {
    {"communication_account", "Dailybot account"},
};
// The search words are free text beside the id and display name; they take no part in the
// listing's ids.
constexpr Sv kDailybotAliases[] = {"dailybot", "communication", "communication"};
// The default equals official_base_url in the provider's row. The two are separate literals, so a
// changed host has to be written in both places.
constexpr GeneratedField kDailybotConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Dailybot API base URL.",
     .default_value = "https://www.dailybot.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Order 2 continues the numbering of the config array, where baseUrl has 1: the two arrays share
// one sequence. The secret flag is set on the key and not on the URL.
constexpr GeneratedField kDailybotCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Dailybot credential",
     .description = "Least-privilege credential for a future Dailybot read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Data247
constexpr GeneratedAction kData247Actions[] = {
    {"account.read", "Read Data247 account status", "resource", "account_status"},
};
// The same kind id as Dailybot's, with a label of its own. Kinds are therefore not unique across
// providers, and the provider id is needed to tell them apart.
constexpr GeneratedResourceKind kData247Kinds[] = {
    {"communication_account", "Data247 account"},
};
// The second word follows the row's category, "Data", while the third follows its communication
// pack.
constexpr Sv kData247Aliases[] = {"data247", "data", "communication"};
// Here the default is the provider's website, which the row also gives as its documentation link
// and official base URL.
constexpr GeneratedField kData247Config[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Data247 API base URL.",
     .default_value = "https://www.data247.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The row does not set action_ready, in line with the description, which speaks of a future
// executor.
constexpr GeneratedField kData247Credentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Data247 credential",
     .description = "Least-privilege credential for a future Data247 read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Databricks
constexpr GeneratedAction kDatabricksActions[] = {
    {"cluster.list", "List Databricks clusters", "resource", "data_cluster_results"},
};
// The action's last member is this kind id with "_results" added: data_cluster gives
// data_cluster_results. The other list actions with a "resource" input follow the same pattern.
constexpr GeneratedResourceKind kDatabricksKinds[] = {
    {"data_cluster", "Databricks data cluster"},
};
// The last two words are the kind and the action id with spaces in place of the underscore and the
// dot.
constexpr Sv kDatabricksAliases[] = {"databricks", "data cluster", "cluster list"};
// The default contains the literal text {workspaceHost}, since each workspace has its own host. It
// is not a usable address until that part is replaced, and the row's official_base_url holds the
// same placeholder.
constexpr GeneratedField kDatabricksConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or cluster Databricks base URL.",
     .default_value = "https://{workspaceHost}",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// A single key is enough here; the workspace is identified by the base URL and not by a credential
// field.
constexpr GeneratedField kDatabricksCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Databricks credential",
     .description = "Least-privilege read-only credential for Databricks.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Datadog
constexpr GeneratedAction kDatadogActions[] = {
    {"monitor.list", "List Datadog monitors", "monitor", "monitor_results"},
    {"log.search", "Search Datadog logs", "query", "log_results"},
};
// One kind serves both Datadog actions, so the listing files log.search under "monitor" too,
// although its result is log_results.
constexpr GeneratedResourceKind kDatadogKinds[] = {
    {"monitor", "Datadog monitors"},
};
// Topic words alone: unlike the other alias lists in this file, this one does not repeat the
// provider's own name. The last word is Chinese for "observable", close to the row's category.
constexpr Sv kDatadogAliases[] = {"monitoring", "logs", "metrics", "可观测"};
// Order 10 puts this field after the two keys, which have 1 and 2, and leaves room for more
// between them. It is the one field in this file marked optional; the default host covers accounts
// without an endpoint of their own.
constexpr GeneratedField kDatadogConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Datadog base URL",
     .description =
         "Base URL for Datadog API calls when the provider uses a tenant-specific endpoint.",
     .default_value = "https://api.datadoghq.com",
     .order = 10,
     .secret = false,
     .doc_section = "connection",
     .optional = true},
};
// Datadog takes a pair of keys, so both fields are secret and both are needed for read access.
// Adding a third key means an order between 2 and the base URL's 10.
constexpr GeneratedField kDatadogCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Datadog API key",
     .description = "Read-only token used by Nuvra to call Datadog APIs through App Connections.",
     .order = 1,
     .secret = true,
     .doc_section = "credential"},
    {.key = "applicationKey",
     .type = "password",
     .title = "Datadog application key",
     .description = "Application key paired with the API key for read-only Datadog API access.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// DingTalk Bot
constexpr GeneratedAction kDingtalkBotActions[] = {
    {"account.read", "Read DingTalk Bot account status", "resource", "account_status"},
};
// The kind shared by the providers whose one action is account.read: Dailybot, Data247, DingTalk
// Bot and Dixa.
constexpr GeneratedResourceKind kDingtalkBotKinds[] = {
    {"communication_account", "DingTalk Bot account"},
};
// The alias has a space where the provider id, dingtalk_bot, has an underscore. Lookups by id need
// the underscore form.
constexpr Sv kDingtalkBotAliases[] = {"dingtalk bot", "communication", "communication"};
// The row uses this same host for its website, documentation and official base URL, so a move of
// the host touches five literals in all.
constexpr GeneratedField kDingtalkBotConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted DingTalk Bot API base URL.",
     .default_value = "https://open.dingtalk.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Numbered after baseUrl, like the other single-key providers whose base URL has order 1.
constexpr GeneratedField kDingtalkBotCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "DingTalk Bot credential",
     .description = "Least-privilege credential for a future DingTalk Bot read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Discord
constexpr GeneratedAction kDiscordActions[] = {
    {"guild.list", "List Discord servers", "account", "guild_results"},
    {"profile.read", "Read Discord profile", "account", "profile_summary"},
};
// The label says "servers", the word Discord's users see, while the id keeps the API's term
// "guild". The profile.read action is filed under this kind as well.
constexpr GeneratedResourceKind kDiscordKinds[] = {
    {"guild", "Discord servers"},
};
// The last word is Chinese for "community"; the file is therefore not plain ASCII and has to be
// kept in an encoding that preserves it.
constexpr Sv kDiscordAliases[] = {"discord", "server", "messages", "社区"};
// There is no baseUrl field for this provider: the OAuth endpoints are fixed below and the row
// gives the official host. The client ID is public in OAuth, which is why it is not marked secret.
constexpr GeneratedField kDiscordConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Discord client ID",
     .description = "OAuth client ID for the Discord app connected to Nuvra.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// Kept apart from the client ID because it is secret. Both fields carry doc_section "oauth", so
// they belong to the same part of the setup despite the two arrays.
constexpr GeneratedField kDiscordCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Discord client secret",
     .description =
         "OAuth client secret for exchanging Discord authorization codes and refresh tokens.",
     .order = 2,
     .secret = true,
     .doc_section = "oauth"},
};
// Must stay equal to kDiscordScopes in the letter-d listing, which states what the two actions
// need. A scope dropped here would not be requested, though the listing still names it.
constexpr Sv kDiscordOAuthScopes[] = {"identify", "guilds"};
// Each member fills one value slot beside its key: text for a single string, texts for a list. The
// separator joins the scopes, so the request asks for "identify guilds". Authorization codes and
// refresh tokens go to the same token URL. With client_secret_post the client's credentials travel
// in the form body, and S256 means that the PKCE challenge is the SHA-256 hash of the verifier.
constexpr GeneratedOAuthMember kDiscordOAuth[] = {
    {.key = "authorizationUrl", .text = "https://discord.com/api/oauth2/authorize"},
    {.key = "tokenUrl", .text = "https://discord.com/api/oauth2/token"},
    {.key = "refreshTokenUrl", .text = "https://discord.com/api/oauth2/token"},
    {.key = "scopes", .texts = kDiscordOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// Dixa
constexpr GeneratedAction kDixaActions[] = {
    {"account.read", "Read Dixa account status", "resource", "account_status"},
};
// Although the row's category is "Customer Support", the kind is the same account kind as for the
// communication providers, since the action only reads account status.
constexpr GeneratedResourceKind kDixaKinds[] = {
    {"communication_account", "Dixa account"},
};
// The middle word mirrors the category "Customer Support", so that a search by topic can find the
// provider as well.
constexpr Sv kDixaAliases[] = {"dixa", "customer support", "communication"};
// Marked "advanced" because a default is present; the credential has none.
constexpr GeneratedField kDixaConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Dixa API base URL.",
     .default_value = "https://www.dixa.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The key name "apiKey" recurs across providers, so a stored value has to be tied to its provider
// and not just to the field name.
constexpr GeneratedField kDixaCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Dixa credential",
     .description = "Least-privilege credential for a future Dixa read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Docker Hub
constexpr GeneratedAction kDockerHubActions[] = {
    {"repository.list", "List Docker Hub repositories", "resource", "repository_results"},
};
// The repository kind matches the listing's entry for repository.list, and the action's result is
// repository_results.
constexpr GeneratedResourceKind kDockerHubKinds[] = {
    {"repository", "Docker Hub repository"},
};
// The first alias separates the two words that the id docker_hub joins with an underscore.
constexpr Sv kDockerHubAliases[] = {"docker hub", "repository", "repository list"};
// The username comes first because it serves two purposes, the token exchange and the namespace to
// list. It has no default and is not marked optional. The base URL moves to order 2 as a result,
// and the token to 3.
constexpr GeneratedField kDockerHubConfig[] = {
    {.key = "username",
     .type = "string",
     .title = "Docker Hub username",
     .description = "Namespace owner used for the token exchange and repository listing.",
     .order = 1,
     .secret = false,
     .doc_section = "connection"},
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Docker Hub API base URL.",
     .default_value = "https://hub.docker.com",
     .order = 2,
     .secret = false,
     .doc_section = "advanced"},
};
// The field is named personalAccessToken, not apiKey, though the listing still gives the
// authentication type as "api_key". The token entered here is exchanged for a short-lived one, so
// it is not itself what authorizes the listing call. Code that looks for "apiKey" finds nothing
// for this provider.
constexpr GeneratedField kDockerHubCredentials[] = {
    {.key = "personalAccessToken",
     .type = "password",
     .title = "Docker Hub personal access token",
     .description = "Read-only personal access token exchanged for a short-lived Hub token.",
     .order = 3,
     .secret = true,
     .doc_section = "credential"},
};

// DocRaptor
constexpr GeneratedAction kDocraptorActions[] = {
    {"document.list", "List DocRaptor documents", "resource", "document_results"},
};
// The plain "document" kind; Documenso uses "signed_document" for its own documents, so the two do
// not mix.
constexpr GeneratedResourceKind kDocraptorKinds[] = {
    {"document", "DocRaptor document"},
};
// Kind and action here are "document" and "document.list", which gives the second and third words.
constexpr Sv kDocraptorAliases[] = {"docraptor", "document", "document list"};
// The default is the API host, not the website: the row's website_url has no "api." in front.
constexpr GeneratedField kDocraptorConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific DocRaptor API base URL.",
     .default_value = "https://api.docraptor.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Titled "API credential", in line with the row's auth_label, where the communication providers
// say "connection credential".
constexpr GeneratedField kDocraptorCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "DocRaptor API credential",
     .description = "Least-privilege read-only credential for DocRaptor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// DocsAutomator
constexpr GeneratedAction kDocsAutomatorActions[] = {
    {"template.list", "List DocsAutomator templates", "resource", "document_template_results"},
};
// Shares the kind document_template with DocuGenerate, and also the action template.list and its
// result, document_template_results.
constexpr GeneratedResourceKind kDocsAutomatorKinds[] = {
    {"document_template", "DocsAutomator document template"},
};
// The name is one word here, while the provider id is docs_automator. The row's local_asset
// follows the id and not this spelling.
constexpr Sv kDocsAutomatorAliases[] = {"docsautomator", "document template", "template list"};
// The host ends in ".co", not ".com", as do the links in the provider's row.
constexpr GeneratedField kDocsAutomatorConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific DocsAutomator API base URL.",
     .default_value = "https://api.docsautomator.co",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Second in order after the base URL, so a form sorted by order shows the prefilled address before
// the empty credential.
constexpr GeneratedField kDocsAutomatorCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "DocsAutomator API credential",
     .description = "Least-privilege read-only credential for DocsAutomator.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// DocuGenerate
constexpr GeneratedAction kDocugenerateActions[] = {
    {"template.list", "List DocuGenerate templates", "resource", "document_template_results"},
};
// The kind id is the same as DocsAutomator's and just the label differs, so results of both can be
// treated as one sort of resource.
constexpr GeneratedResourceKind kDocugenerateKinds[] = {
    {"document_template", "DocuGenerate document template"},
};
// Two of these words equal DocsAutomator's, so a search for "document template" matches both
// providers; the name tells them apart.
constexpr Sv kDocugenerateAliases[] = {"docugenerate", "document template", "template list"};
// The default already ends in the version, /v1. A path joined to it must not repeat the version,
// or the address would contain it twice.
constexpr GeneratedField kDocugenerateConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific DocuGenerate API base URL.",
     .default_value = "https://api.docugenerate.com/v1",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The row behind this key sets action_ready, unlike DocsAutomator's, although the two blocks have
// the same shape.
constexpr GeneratedField kDocugenerateCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "DocuGenerate API credential",
     .description = "Least-privilege read-only credential for DocuGenerate.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Documenso
constexpr GeneratedAction kDocumensoActions[] = {
    {"document.list", "List Documenso documents", "resource", "signed_document_results"},
};
// The kind says "signed_document" while the action is plain document.list. The listing needs both,
// as they are separate members of an entry.
constexpr GeneratedResourceKind kDocumensoKinds[] = {
    {"signed_document", "Documenso signed document"},
};
// The third word, "document list", is also a DocRaptor alias, since both providers have an action
// named document.list.
constexpr Sv kDocumensoAliases[] = {"documenso", "signed document", "document list"};
// The API sits on the application's host under /api/v2, so the default carries a path as well as a
// host. Shortening it to the host would change where requests go.
constexpr GeneratedField kDocumensoConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Documenso API base URL.",
     .default_value = "https://app.documenso.com/api/v2",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The secret flag, not the "password" type alone, is what marks the value as one to protect; the
// two are set together on each credential field in this file.
constexpr GeneratedField kDocumensoCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Documenso API credential",
     .description = "Least-privilege read-only credential for Documenso.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Document360
constexpr GeneratedAction kDocument360Actions[] = {
    {"article.list", "List Document360 articles", "resource", "knowledge_article_results"},
};
// The kind is longer than the action's noun: article.list returns knowledge_article_results, named
// after the kind and not after the action.
constexpr GeneratedResourceKind kDocument360Kinds[] = {
    {"knowledge_article", "Document360 knowledge article"},
};
// The digits are part of the name, in the alias and the id alike.
constexpr Sv kDocument360Aliases[] = {"document360", "knowledge article", "article list"};
// Requests go to the "apihub" host under .io, while the row's website and documentation links use
// .com.
constexpr GeneratedField kDocument360Config[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Document360 API base URL.",
     .default_value = "https://apihub.document360.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The row leaves action_ready unset, so the provider has a catalog entry and a credential form
// without being declared ready for actions.
constexpr GeneratedField kDocument360Credentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Document360 API credential",
     .description = "Least-privilege read-only credential for Document360.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// DocuSeal
constexpr GeneratedAction kDocusealActions[] = {
    {"submission.list", "List DocuSeal submissions", "resource", "signature_submission_results"},
};
// The kind differs from Dropbox Sign's signature_request, though both rows have the category
// "E-Signature".
constexpr GeneratedResourceKind kDocusealKinds[] = {
    {"signature_submission", "DocuSeal signature submission"},
};
// Built from the kind signature_submission and the action submission.list by replacing the
// underscore and the dot with spaces.
constexpr Sv kDocusealAliases[] = {"docuseal", "signature submission", "submission list"};
// Like the other defaults, this is a starting value the connection can replace; the description
// allows for an account-specific address.
constexpr GeneratedField kDocusealConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific DocuSeal API base URL.",
     .default_value = "https://api.docuseal.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Used by a provider whose row sets action_ready, so a renamed key here can break connections as
// well as the form.
constexpr GeneratedField kDocusealCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "DocuSeal API credential",
     .description = "Least-privilege read-only credential for DocuSeal.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// DocuSign
constexpr GeneratedAction kDocusignActions[] = {
    {"envelope.search", "Read DocuSign envelope", "query", "envelope_results"},
};
// A singular label for a single kind; the one action, envelope.search, takes a "query" and returns
// envelope_results.
constexpr GeneratedResourceKind kDocusignKinds[] = {
    {"envelope", "DocuSign envelope"},
};
// The third word is just the action's verb, "search", which is broad: it is the provider's name
// that makes a match specific.
constexpr Sv kDocusignAliases[] = {"docusign", "envelope", "search"};
// OAuth again replaces the base URL with a client ID. The row's official_base_url is on
// docusign.net, a different domain from the authorization host below.
constexpr GeneratedField kDocusignConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "DocuSign client ID",
     .description = "OAuth client ID for DocuSign.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// Order 3 keeps the secret after the client ID, which has 1; the number 2 is not used by either
// array.
constexpr GeneratedField kDocusignCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "DocuSign client secret",
     .description = "OAuth client secret for DocuSign.",
     .order = 3,
     .secret = true,
     .doc_section = "oauth"},
};
// This list is wider than the listing's kSignature, which holds "signature" alone. The two serve
// different ends, what the connection requests and what the action needs, so one cannot simply be
// copied over the other.
constexpr Sv kDocusignOAuthScopes[] = {"signature", "extended"};
// Has the same eight keys as Discord's definition, and differs in the endpoints and scopes. The
// separator turns the scope list into "signature extended". The refresh URL repeats the token URL,
// so a change of the token host has to be made in both members.
constexpr GeneratedOAuthMember kDocusignOAuth[] = {
    {.key = "authorizationUrl", .text = "https://account.docusign.com/oauth/auth"},
    {.key = "tokenUrl", .text = "https://account.docusign.com/oauth/token"},
    {.key = "refreshTokenUrl", .text = "https://account.docusign.com/oauth/token"},
    {.key = "scopes", .texts = kDocusignOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// Dovetail
constexpr GeneratedAction kDovetailActions[] = {
    {"project.list", "List Dovetail research projects", "resource", "research_project_results"},
};
// The kind is research_project, while the action is project.list; the row's category is
// "Research".
constexpr GeneratedResourceKind kDovetailKinds[] = {
    {"research_project", "Dovetail research project"},
};
// "project list" comes from the action id, without the word "research" that the kind adds.
constexpr Sv kDovetailAliases[] = {"dovetail", "research project", "project list"};
// The "api." host serves requests; the row's documentation links point at a "developers." host,
// which is not interchangeable with it.
constexpr GeneratedField kDovetailConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Dovetail API base URL.",
     .default_value = "https://api.dovetail.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// One key and one base URL make up the whole connection form for this provider.
constexpr GeneratedField kDovetailCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Dovetail API credential",
     .description = "Least-privilege read-only credential for Dovetail.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Drata
constexpr GeneratedAction kDrataActions[] = {
    {"control.list", "List Drata controls", "resource", "compliance_control_results"},
};
// The kind names what is listed, a compliance control, and gives the result name
// compliance_control_results.
constexpr GeneratedResourceKind kDrataKinds[] = {
    {"compliance_control", "Drata compliance control"},
};
// The bare word "control" is not an alias; it appears together with "compliance" or "list".
constexpr Sv kDrataAliases[] = {"drata", "compliance control", "control list"};
// The host is "public-api", with a hyphen, and not the "api." form that several neighbours use.
constexpr GeneratedField kDrataConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Drata API base URL.",
     .default_value = "https://public-api.drata.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Carries doc_section "credential", where the OAuth providers' secrets carry "oauth".
constexpr GeneratedField kDrataCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Drata API credential",
     .description = "Least-privilege read-only credential for Drata.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Dropbox
constexpr GeneratedAction kDropboxActions[] = {
    {"file.search", "Search Dropbox files", "query", "file_results"},
    {"file.metadata.read", "Read Dropbox file metadata", "file", "file_summary"},
};
// Both Dropbox actions work on this kind, but with different inputs: file.search takes a "query"
// and returns file_results, while file.metadata.read takes a "file" and returns file_summary.
constexpr GeneratedResourceKind kDropboxKinds[] = {
    {"file", "Dropbox files"},
};
// The last word is Chinese for "file", so a search in that language finds the provider too.
constexpr Sv kDropboxAliases[] = {"dropbox", "files", "documents", "文件"};
// The client ID belongs to an app the customer registers, as the row's delivery_mode "byo_oauth"
// indicates. Discord and DocuSign are set up in the same way.
constexpr GeneratedField kDropboxConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Dropbox client ID",
     .description = "OAuth client ID for the Dropbox app connected to Nuvra.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// The secret is used for two exchanges, the first authorization code and later refreshes, so a
// wrong value can also stop a working connection from renewing.
constexpr GeneratedField kDropboxCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Dropbox client secret",
     .description =
         "OAuth client secret for exchanging Dropbox authorization codes and refresh tokens.",
     .order = 2,
     .secret = true,
     .doc_section = "oauth"},
};
// The scope covers names, paths and other metadata, not file contents. It must stay equal to
// kDropboxScopes in the listing; an action that reads contents would need a further scope in both
// places.
constexpr Sv kDropboxOAuthScopes[] = {"files.metadata.read"};
// Dropbox issues a refresh token when token_access_type is "offline". Without this parameter the
// connection would end with its short-lived access token, and refreshTokenUrl would have nothing
// to send.
constexpr GeneratedOAuthText kDropboxAuthorizationParams[] = {{"token_access_type", "offline"}};
constexpr GeneratedOAuthMember kDropboxOAuth[] = {
    {.key = "authorizationUrl", .text = "https://www.dropbox.com/oauth2/authorize"},
    {.key = "tokenUrl", .text = "https://api.dropboxapi.com/oauth2/token"},
    {.key = "refreshTokenUrl", .text = "https://api.dropboxapi.com/oauth2/token"},
    {.key = "scopes", .texts = kDropboxOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
    {.key = "authorizationParams", .members = kDropboxAuthorizationParams},
};

// Dropbox Sign
constexpr GeneratedAction kDropboxSignActions[] = {
    {"signature_request.list", "List Dropbox Sign requests", "resource",
     "signature_request_results"},
};
// The underscore is part of the action id as well: signature_request.list, with a dot only before
// the verb.
constexpr GeneratedResourceKind kDropboxSignKinds[] = {
    {"signature_request", "Dropbox Sign signature request"},
};
// The third word keeps the underscore of the action id and replaces the dot alone, so it differs
// from the second word in more than the added "list".
constexpr Sv kDropboxSignAliases[] = {"dropbox sign", "signature request",
                                      "signature_request list"};
// The API host is under hellosign.com, as are the row's documentation links, while the website is
// sign.dropbox.com. The provider is also separate from "dropbox": it has its own id, its own key
// and no OAuth definition.
constexpr GeneratedField kDropboxSignConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Dropbox Sign API base URL.",
     .default_value = "https://api.hellosign.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// An API key, in contrast to Dropbox's client ID and secret; credentials of one provider do not
// fit the other's form.
constexpr GeneratedField kDropboxSignCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Dropbox Sign API credential",
     .description = "Least-privilege read-only credential for Dropbox Sign.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// In registration order.
constexpr std::array<GeneratedProvider, 19> kProviders = {{
    {.id = "dailybot",
     .display_name = "Dailybot",
     .category = "Communication",
     .actions = kDailybotActions,
     .resource_kinds = kDailybotKinds,
     .aliases = kDailybotAliases,
     .docs_connect = "https://www.dailybot.com",
     .setup_guide_url = "https://www.dailybot.com",
     .official_base_url = "https://www.dailybot.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.dailybot.com",
     .local_asset = "/connection-brands/apps/dailybot.svg",
     .auth_label = "Dailybot connection credential",
     .connection_config = kDailybotConfig,
     .credential_fields = kDailybotCredentials,
     .manifest_fingerprint = "22a9c64991f69bf67807ee6ffd3f0c8ca3a7ce9b16d75fd892e089266e7a8186"},
    {.id = "data247",
     .display_name = "Data247",
     .category = "Data",
     .actions = kData247Actions,
     .resource_kinds = kData247Kinds,
     .aliases = kData247Aliases,
     .docs_connect = "https://www.data247.com",
     .setup_guide_url = "https://www.data247.com",
     .official_base_url = "https://www.data247.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.data247.com",
     .local_asset = "/connection-brands/apps/data247.png",
     .auth_label = "Data247 connection credential",
     .connection_config = kData247Config,
     .credential_fields = kData247Credentials,
     .manifest_fingerprint = "8e226d086ffefad5a863aaac700d7cdfce04c15a84ad02b354983905cb667e81"},
    {.id = "databricks",
     .display_name = "Databricks",
     .category = "Data Platform",
     .actions = kDatabricksActions,
     .resource_kinds = kDatabricksKinds,
     .aliases = kDatabricksAliases,
     .docs_connect = "https://docs.databricks.com/dev-tools/auth/",
     .setup_guide_url = "https://docs.databricks.com/api/workspace/introduction",
     .official_base_url = "https://{workspaceHost}",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_data_readonly_v1",
     .provider_pack = "nuvra_data_apps_v1",
     .website_url = "https://www.databricks.com",
     .local_asset = "/connection-brands/apps/databricks.svg",
     .auth_label = "Databricks API credential",
     .connection_config = kDatabricksConfig,
     .credential_fields = kDatabricksCredentials,
     .manifest_fingerprint = "f391b69a72b321077372b6c69826650a70a00b5d59554584677d1fc43ae253ff"},
    {.id = "datadog",
     .display_name = "Datadog",
     .category = "Observability",
     .actions = kDatadogActions,
     .resource_kinds = kDatadogKinds,
     .manifest_version = "0.3.0",
     .aliases = kDatadogAliases,
     .docs_connect = "https://docs.datadoghq.com/account_management/api-app-keys/",
     .setup_guide_url = "https://docs.datadoghq.com/api/latest/",
     .official_base_url = "https://api.datadoghq.com",
     .brand_color = "#632CA6",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://www.datadoghq.com",
     .local_asset = "/connection-brands/apps/datadog.svg",
     .auth_label = "Datadog API key",
     .connection_config = kDatadogConfig,
     .credential_fields = kDatadogCredentials,
     .action_ready = true,
     .manifest_fingerprint = "8066e60b1deccce8269507c7901345b26911e5d0da2699a3a5b029c8ece17ec8"},
    {.id = "dingtalk_bot",
     .display_name = "DingTalk Bot",
     .category = "Communication",
     .actions = kDingtalkBotActions,
     .resource_kinds = kDingtalkBotKinds,
     .aliases = kDingtalkBotAliases,
     .docs_connect = "https://open.dingtalk.com",
     .setup_guide_url = "https://open.dingtalk.com",
     .official_base_url = "https://open.dingtalk.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://open.dingtalk.com",
     .local_asset = "/connection-brands/apps/dingtalk_bot.svg",
     .auth_label = "DingTalk Bot connection credential",
     .connection_config = kDingtalkBotConfig,
     .credential_fields = kDingtalkBotCredentials,
     .manifest_fingerprint = "74fd381f0d0ce2f3abba2b57cd04b1373c236ed6ebcd13b52636b18cdb6efc1c"},
    {.id = "discord",
     .display_name = "Discord",
     .category = "Communication",
     .auth_type = "oauth2",
     .actions = kDiscordActions,
     .resource_kinds = kDiscordKinds,
     .aliases = kDiscordAliases,
     .docs_connect = "https://discord.com/developers/docs/topics/oauth2",
     .setup_guide_url = "https://discord.com/developers/docs/intro",
     .official_base_url = "https://discord.com",
     .brand_color = "#5865F2",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://discord.com",
     .local_asset = "/connection-brands/apps/discord.svg",
     .auth_label = "Discord OAuth",
     .oauth = kDiscordOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kDiscordConfig,
     .credential_fields = kDiscordCredentials,
     .action_ready = true,
     .manifest_fingerprint = "93bd8c3f20086a3afaa74794d508ceab06c9bd25073aef911e2cd793d74a11d9"},
    {.id = "dixa",
     .display_name = "Dixa",
     .category = "Customer Support",
     .actions = kDixaActions,
     .resource_kinds = kDixaKinds,
     .aliases = kDixaAliases,
     .docs_connect = "https://www.dixa.com",
     .setup_guide_url = "https://www.dixa.com",
     .official_base_url = "https://www.dixa.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.dixa.com",
     .local_asset = "/connection-brands/apps/dixa.png",
     .auth_label = "Dixa connection credential",
     .connection_config = kDixaConfig,
     .credential_fields = kDixaCredentials,
     .manifest_fingerprint = "dfb257b47592db6d56ecf7117b0829141672dfa5dab8bd3a21b6bb9d83d1794a"},
    {.id = "docker_hub",
     .display_name = "Docker Hub",
     .category = "Developer",
     .actions = kDockerHubActions,
     .resource_kinds = kDockerHubKinds,
     .aliases = kDockerHubAliases,
     .docs_connect = "https://docs.docker.com/security/for-developers/access-tokens/",
     .setup_guide_url = "https://docs.docker.com/docker-hub/api/latest/",
     .official_base_url = "https://hub.docker.com",
     .brand_color = "#2496ED",
     .pack_tier = "commercial_readonly_expansion_v2",
     .provider_pack = "nuvra_common_apps_v2",
     .website_url = "https://hub.docker.com",
     .local_asset = "/connection-brands/apps/docker_hub.svg",
     .auth_label = "Docker Hub API credential",
     .connection_config = kDockerHubConfig,
     .credential_fields = kDockerHubCredentials,
     .action_ready = true,
     .manifest_fingerprint = "c2268b8a30800275d9f0df77fdba87aea32f7053ba494c48e25a9b8e0b108746"},
    {.id = "docraptor",
     .display_name = "DocRaptor",
     .category = "Document",
     .actions = kDocraptorActions,
     .resource_kinds = kDocraptorKinds,
     .aliases = kDocraptorAliases,
     .docs_connect = "https://docraptor.com/documentation",
     .setup_guide_url = "https://docraptor.com/documentation/api",
     .official_base_url = "https://api.docraptor.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://docraptor.com",
     .local_asset = "/connection-brands/apps/docraptor.png",
     .auth_label = "DocRaptor API credential",
     .connection_config = kDocraptorConfig,
     .credential_fields = kDocraptorCredentials,
     .manifest_fingerprint = "afe0658281704a4dc68c46fbf61009f3df74ed632c9c0432e371fa1177a05373"},
    {.id = "docs_automator",
     .display_name = "DocsAutomator",
     .category = "Document",
     .actions = kDocsAutomatorActions,
     .resource_kinds = kDocsAutomatorKinds,
     .aliases = kDocsAutomatorAliases,
     .docs_connect = "https://www.docsautomator.co",
     .setup_guide_url = "https://www.docsautomator.co",
     .official_base_url = "https://api.docsautomator.co",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://www.docsautomator.co",
     .local_asset = "/connection-brands/apps/docs_automator.png",
     .auth_label = "DocsAutomator API credential",
     .connection_config = kDocsAutomatorConfig,
     .credential_fields = kDocsAutomatorCredentials,
     .manifest_fingerprint = "54c4b8f717b577c05cd7569ceff0f36c492f3420d85a8ecb207c5611cdc65bc3"},
    {.id = "docugenerate",
     .display_name = "DocuGenerate",
     .category = "Document",
     .actions = kDocugenerateActions,
     .resource_kinds = kDocugenerateKinds,
     .aliases = kDocugenerateAliases,
     .docs_connect = "https://www.docugenerate.com/docs/api",
     .setup_guide_url = "https://www.docugenerate.com/docs/api",
     .official_base_url = "https://api.docugenerate.com/v1",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://www.docugenerate.com",
     .local_asset = "/connection-brands/apps/docugenerate.svg",
     .auth_label = "DocuGenerate API credential",
     .connection_config = kDocugenerateConfig,
     .credential_fields = kDocugenerateCredentials,
     .action_ready = true,
     .manifest_fingerprint = "96f1dd038633b0054e658ae66fc24a2ef592c4058dab0693c79cb5ed1d97441b"},
    {.id = "documenso",
     .display_name = "Documenso",
     .category = "E-Signature",
     .actions = kDocumensoActions,
     .resource_kinds = kDocumensoKinds,
     .aliases = kDocumensoAliases,
     .docs_connect = "https://docs.documenso.com/developers/public-api",
     .setup_guide_url = "https://docs.documenso.com/developers/public-api",
     .official_base_url = "https://app.documenso.com/api/v2",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://documenso.com",
     .local_asset = "/connection-brands/apps/documenso.png",
     .auth_label = "Documenso API credential",
     .connection_config = kDocumensoConfig,
     .credential_fields = kDocumensoCredentials,
     .action_ready = true,
     .manifest_fingerprint = "9e3c45770012af3a309d232eb662d78f949f79e4b738bb0fb5b00805a7fe7562"},
    {.id = "document360",
     .display_name = "Document360",
     .category = "Knowledge Base",
     .actions = kDocument360Actions,
     .resource_kinds = kDocument360Kinds,
     .aliases = kDocument360Aliases,
     .docs_connect = "https://apidocs.document360.com",
     .setup_guide_url = "https://apidocs.document360.com",
     .official_base_url = "https://apihub.document360.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://document360.com",
     .local_asset = "/connection-brands/apps/document360.png",
     .auth_label = "Document360 API credential",
     .connection_config = kDocument360Config,
     .credential_fields = kDocument360Credentials,
     .manifest_fingerprint = "41a7cf31cfe11ed4a901f19a6ece805037e852215a5f4346fafc72170db609ef"},
    {.id = "docuseal",
     .display_name = "DocuSeal",
     .category = "E-Signature",
     .actions = kDocusealActions,
     .resource_kinds = kDocusealKinds,
     .aliases = kDocusealAliases,
     .docs_connect = "https://www.docuseal.com/docs/api",
     .setup_guide_url = "https://www.docuseal.com/docs/api",
     .official_base_url = "https://api.docuseal.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://www.docuseal.com",
     .local_asset = "/connection-brands/apps/docuseal.svg",
     .auth_label = "DocuSeal API credential",
     .connection_config = kDocusealConfig,
     .credential_fields = kDocusealCredentials,
     .action_ready = true,
     .manifest_fingerprint = "7c5d8d15045f77ba60416e1d08fe4c467228ccb3a0480c214115871474bba33f"},
    {.id = "docusign",
     .display_name = "DocuSign",
     .category = "Productivity",
     .auth_type = "oauth2",
     .actions = kDocusignActions,
     .resource_kinds = kDocusignKinds,
     .manifest_version = "1.0.0",
     .aliases = kDocusignAliases,
     .docs_connect = "https://developers.docusign.com/docs/esign-rest-api/",
     .setup_guide_url = "https://developers.docusign.com/docs/esign-rest-api/",
     .official_base_url = "https://www.docusign.net",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://www.docusign.com",
     .local_asset = "/connection-brands/apps/docusign.png",
     .auth_label = "DocuSign OAuth",
     .oauth = kDocusignOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kDocusignConfig,
     .credential_fields = kDocusignCredentials,
     .action_ready = true,
     .manifest_fingerprint = "a9dea5aec282979d369566b1a90c3a2a9a4b0c784fb9f5a8aafff93a694ed97b"},
    {.id = "dovetail",
     .display_name = "Dovetail",
     .category = "Research",
     .actions = kDovetailActions,
     .resource_kinds = kDovetailKinds,
     .aliases = kDovetailAliases,
     .docs_connect = "https://developers.dovetail.com",
     .setup_guide_url = "https://developers.dovetail.com",
     .official_base_url = "https://api.dovetail.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://dovetail.com",
     .local_asset = "/connection-brands/apps/dovetail.svg",
     .auth_label = "Dovetail API credential",
     .connection_config = kDovetailConfig,
     .credential_fields = kDovetailCredentials,
     .manifest_fingerprint = "c1fddc7512e92c71de6f22676436143cb7165ffcdd470ff4e89af32acd2f7fd1"},
    {.id = "drata",
     .display_name = "Drata",
     .category = "Security",
     .actions = kDrataActions,
     .resource_kinds = kDrataKinds,
     .aliases = kDrataAliases,
     .docs_connect = "https://developers.drata.com",
     .setup_guide_url = "https://developers.drata.com",
     .official_base_url = "https://public-api.drata.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://drata.com",
     .local_asset = "/connection-brands/apps/drata.png",
     .auth_label = "Drata API credential",
     .connection_config = kDrataConfig,
     .credential_fields = kDrataCredentials,
     .manifest_fingerprint = "f456390fd08331a3644e2bba788904b8023f73e09c50e317411bc6cf81519ddb"},
    {.id = "dropbox",
     .display_name = "Dropbox",
     .category = "File Storage",
     .auth_type = "oauth2",
     .actions = kDropboxActions,
     .resource_kinds = kDropboxKinds,
     .manifest_version = "0.2.0",
     .aliases = kDropboxAliases,
     .docs_connect = "https://developers.dropbox.com/oauth-guide",
     .setup_guide_url = "https://www.dropbox.com/developers/documentation/http/documentation",
     .official_base_url = "https://api.dropboxapi.com",
     .brand_color = "#0061FF",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://www.dropbox.com",
     .local_asset = "/connection-brands/apps/dropbox.svg",
     .auth_label = "Dropbox OAuth",
     .oauth = kDropboxOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kDropboxConfig,
     .credential_fields = kDropboxCredentials,
     .action_ready = true,
     .manifest_fingerprint = "7dfc31e1f8ffac7df5ecf3887b93deed5b25545e4e38f4ca6ead1046687b621c"},
    {.id = "dropbox_sign",
     .display_name = "Dropbox Sign",
     .category = "E-Signature",
     .actions = kDropboxSignActions,
     .resource_kinds = kDropboxSignKinds,
     .aliases = kDropboxSignAliases,
     .docs_connect = "https://developers.hellosign.com/api/reference/authentication/",
     .setup_guide_url = "https://developers.hellosign.com/api/reference/",
     .official_base_url = "https://api.hellosign.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://sign.dropbox.com",
     .local_asset = "/connection-brands/apps/dropbox_sign.png",
     .auth_label = "Dropbox Sign API credential",
     .connection_config = kDropboxSignConfig,
     .credential_fields = kDropboxSignCredentials,
     .manifest_fingerprint = "cc66d6188c81ff740e124ab6878733f32c15cdda567f69bc846a6f0da297928a"},
}};

}  // namespace

// Gives a view of the constant table without copying it; the table lasts for the whole program, so
// the span may be kept. Its size is fixed at 19: a further row does not compile until the number
// is raised, and a removed one leaves a blank provider at the end, which registration would then
// build. The ids also stand in ascending byte order: "documenso" precedes "document360" because
// they first differ at 's' and 't'. A new row should keep that order, and needs its listing
// entries as well.
std::span<const GeneratedProvider> letter_d_providers() { return kProviders; }

}  // namespace nuvra::domain::connectors::provider_pool::generated
