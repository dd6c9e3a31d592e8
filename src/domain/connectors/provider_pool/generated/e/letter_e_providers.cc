// The letter-e providers as constant rows, in the order they are registered. Values that
// follow from the id (record summary, manifest id, i18n keys, ids of the app connection and
// resource handles) are formed by the shared builder; everything else is written here.
#include "domain/connectors/provider_pool/generated/e/letter_e_rows.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// EasyPost
constexpr GeneratedAction kEasypostActions[] = {
    {"tracker.list", "List EasyPost trackers", "resource", "tracker_results"},
};
// The kind id is the same string that the letter-e listing gives as the second value of its
// tracker.list entry. The two are separate literals with no compile-time link, so a rename has to
// be made in both. The action's "tracker_results" is built on it too.
constexpr GeneratedResourceKind kEasypostKinds[] = {
    {"tracker", "EasyPost tracker"},
};
// Aliases are written in lower case, and the first one is the display name lowered: "EasyPost"
// gives "easypost". The last one is a free phrase here, not the words of the action id.
constexpr Sv kEasypostAliases[] = {"easypost", "tracker", "tracking status"};
// Designated initializers must follow the order in which GeneratedField declares its members, so a
// new line cannot go just anywhere; a member left out keeps its default. The default_value repeats
// official_base_url in the EasyPost row of kProviders. They are two literals, so a change of host
// means editing both.
constexpr GeneratedField kEasypostConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific EasyPost API base URL.",
     .default_value = "https://api.easypost.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The order value 2 carries on from the base URL's 1: the config and credential arrays are
// separate, but their numbers form one sequence. With .secret true and type "password" the field
// is marked as sensitive, and it has no default_value because a key belongs to one account.
constexpr GeneratedField kEasypostCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "EasyPost API credential",
     .description = "Least-privilege read-only credential for EasyPost.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Elasticsearch
constexpr GeneratedAction kElasticsearchActions[] = {
    {"index.list", "List Elasticsearch indices", "resource", "search_index_results"},
    {"cluster.health.read", "Read Elasticsearch cluster health", "resource", "cluster_health"},
};
// One kind serves both actions. The listing also files cluster.health.read under search_index,
// although its result is named "cluster_health" and not after the kind.
constexpr GeneratedResourceKind kElasticsearchKinds[] = {
    {"search_index", "Elasticsearch search index"},
};
// The second alias is the kind id with its underscore turned into a space, and the third is
// index.list with its dot turned into a space. The health action adds no alias of its own.
constexpr Sv kElasticsearchAliases[] = {"elasticsearch", "search index", "index list"};
// There is no default_value because each deployment has its own endpoint, so no single address
// would suit everyone. The .example text only shows the expected shape. For the same reason the
// Elasticsearch row sets no official_base_url, which means the address has to come from this
// field.
constexpr GeneratedField kElasticsearchConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "HTTPS endpoint for the Elasticsearch deployment, such as an Elastic Cloud "
                    "deployment URL.",
     .example = "https://my-deployment.es.my-region.elastic-cloud.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// "Encoded" matters: Elasticsearch hands out an API key as an id and a secret, and the encoded
// form is the Base64 of the two joined by a colon, so id "abc" with secret "xyz" is encoded from
// "abc:xyz". The monitor privileges named here are the ones the listing expresses through
// kMonitor; widen or narrow both together.
constexpr GeneratedField kElasticsearchCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Elasticsearch API key",
     .description =
         "Encoded Elasticsearch API key with cluster monitor and index monitor privileges only.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// ElevenLabs
constexpr GeneratedAction kElevenlabsActions[] = {
    {"voice.list", "Read ElevenLabs voice", "resource", "voice_results"},
};
// The voice id ties three places together: this table, the "voice_results" name in the action
// above, and the ElevenLabs entry of the listing.
constexpr GeneratedResourceKind kElevenlabsKinds[] = {
    {"voice", "ElevenLabs voice"},
};
constexpr Sv kElevenlabsAliases[] = {"elevenlabs", "voice", "list"};
// This is the provider's only field, as ElevenLabs has no config table and its row leaves
// connection_config out. The order stays at 2 even though no field holds 1, so the numbers must
// not be read as positions in a list. The API address is still recorded, as official_base_url in
// the row.
constexpr GeneratedField kElevenlabsCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "ElevenLabs API credential",
     .description = "Least-privilege read credential for ElevenLabs.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Elevio
constexpr GeneratedAction kElevioActions[] = {
    {"article.list", "List Elevio articles", "resource", "knowledge_article_results"},
};
constexpr GeneratedResourceKind kElevioKinds[] = {
    {"knowledge_article", "Elevio knowledge article"},
};
// The last two aliases come from different strings: "knowledge article" from the kind id and
// "article list" from the action id.
constexpr Sv kElevioAliases[] = {"elevio", "knowledge article", "article list"};
// The base URL is an ordinary setting, so .secret is false and it sits in the "advanced" section,
// while the key goes under "credential". Its default must stay equal to the Elevio row's
// official_base_url if both are to name the same host.
constexpr GeneratedField kElevioConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Elevio API base URL.",
     .default_value = "https://api.elev.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The title is the same text as auth_label in the Elevio row, so a change of wording belongs in
// both places.
constexpr GeneratedField kElevioCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Elevio API credential",
     .description = "Least-privilege read-only credential for Elevio.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Elorus
constexpr GeneratedAction kElorusActions[] = {
    {"invoice.list", "List Elorus invoices", "resource", "invoice_results"},
};
// Kind and action share the noun here: invoice, invoice.list and "invoice_results" all start from
// the same word.
constexpr GeneratedResourceKind kElorusKinds[] = {
    {"invoice", "Elorus invoice"},
};
// With a one-word kind, the second alias is simply the kind id, and the third is invoice.list with
// a space for the dot.
constexpr Sv kElorusAliases[] = {"elorus", "invoice", "invoice list"};
constexpr GeneratedField kElorusConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Elorus API base URL.",
     .default_value = "https://api.elorus.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// No default or example is given, so the field starts without a value and the description is the
// only hint about which key to supply: one limited to reading.
constexpr GeneratedField kElorusCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Elorus API credential",
     .description = "Least-privilege read-only credential for Elorus.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// EmailListVerify
constexpr GeneratedAction kEmailListVerifyActions[] = {
    {"account.read", "Read EmailListVerify account status", "resource", "account_status"},
};
// The id communication_account is shared by four providers: EmailListVerify, Emailable,
// EmailOctopus and Encharge. The display text tells them apart and shortens the kind to "account".
// A rename of the id has to cover all four tables and their listing entries.
constexpr GeneratedResourceKind kEmailListVerifyKinds[] = {
    {"communication_account", "EmailListVerify account"},
};
// The first alias, "emaillistverify", differs from the provider id, which is email_list_verify
// with underscores. Code that matches on the id will therefore not match this alias, and the two
// must not be swapped for each other.
constexpr Sv kEmailListVerifyAliases[] = {"emaillistverify", "email verification", "communication"};
// The tables of this provider stand ahead of Emailable's, but that has no effect on registration.
// The position of the row in kProviders decides it, and there EmailListVerify comes after
// EmailOctopus. The default URL is repeated in four members of that row: docs_connect,
// setup_guide_url, official_base_url and website_url.
constexpr GeneratedField kEmailListVerifyConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted EmailListVerify API base URL.",
     .default_value = "https://www.emaillistverify.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The description speaks of a future executor, and the row matches it by not setting
// .action_ready. If the provider is made ready, this text needs to change along with the flag.
constexpr GeneratedField kEmailListVerifyCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "EmailListVerify credential",
     .description = "Least-privilege credential for a future EmailListVerify read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Emailable
constexpr GeneratedAction kEmailableActions[] = {
    {"account.read", "Read Emailable account status", "resource", "account_status"},
};
constexpr GeneratedResourceKind kEmailableKinds[] = {
    {"communication_account", "Emailable account"},
};
// The second alias is the row's category in lower case, "Email Verification", and the third is the
// broad group word that all four account-status providers carry. Emailable and EmailListVerify
// therefore differ only in their first alias.
constexpr Sv kEmailableAliases[] = {"emailable", "email verification", "communication"};
// The description allows regional, workspace and self-hosted addresses, so the default is a
// starting value that the user may replace and not a fixed endpoint. The same URL also fills four
// link members of the Emailable row.
constexpr GeneratedField kEmailableConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Emailable API base URL.",
     .default_value = "https://emailable.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The title reads "Emailable credential", while auth_label in the row reads "Emailable connection
// credential". The two texts differ across this group of four, unlike most other providers here,
// so one cannot be copied from the other.
constexpr GeneratedField kEmailableCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Emailable credential",
     .description = "Least-privilege credential for a future Emailable read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// EmailOctopus
constexpr GeneratedAction kEmailoctopusActions[] = {
    {"account.read", "Read EmailOctopus account status", "resource", "account_status"},
};
// The pair is an id followed by its display text. The id is what the listing entry repeats, so the
// display text can be reworded without touching the listing.
constexpr GeneratedResourceKind kEmailoctopusKinds[] = {
    {"communication_account", "EmailOctopus account"},
};
// The middle alias follows the row's category, which is "Email" here and not "Email Verification"
// as for the two verification services.
constexpr Sv kEmailoctopusAliases[] = {"emailoctopus", "email", "communication"};
// The key "baseUrl" is the same string in each config table of this file, so code that reads
// settings can use one name for all providers. Renaming it for one provider would break that
// uniformity.
constexpr GeneratedField kEmailoctopusConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted EmailOctopus API base URL.",
     .default_value = "https://emailoctopus.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The key "apiKey" is likewise shared by all the credential tables, and it goes with the "api_key"
// that the listing gives as the last value of each entry. The spellings differ, camel case here
// and snake case there, so they are not interchangeable.
constexpr GeneratedField kEmailoctopusCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "EmailOctopus credential",
     .description = "Least-privilege credential for a future EmailOctopus read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Encharge
constexpr GeneratedAction kEnchargeActions[] = {
    {"account.read", "Read Encharge account status", "resource", "account_status"},
};
// Encharge is in the "Marketing" category but still uses the account kind, since its one action
// reads account status and no campaign data.
constexpr GeneratedResourceKind kEnchargeKinds[] = {
    {"communication_account", "Encharge account"},
};
// "marketing" is the row's category in lower case, and "communication" is the group word shared
// with the three email providers above.
constexpr Sv kEnchargeAliases[] = {"encharge", "marketing", "communication"};
// As with the other account-status providers, this one URL is written five times in the file: here
// and in four members of the Encharge row. They are independent literals, so a move of only the
// API host should change this default and official_base_url, and leave the site and documentation
// links alone.
constexpr GeneratedField kEnchargeConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Encharge API base URL.",
     .default_value = "https://encharge.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The wording matches a row that does not set .action_ready: the field describes a key for an
// executor still to come, limited to reading.
constexpr GeneratedField kEnchargeCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Encharge credential",
     .description = "Least-privilege credential for a future Encharge read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Encodian
constexpr GeneratedAction kEncodianActions[] = {
    {"template.list", "List Encodian templates", "resource", "document_template_results"},
};
// The kind is document_template while the action is template.list, so the listing entry has to
// spell out both. The result name takes the longer form, "document_template_results".
constexpr GeneratedResourceKind kEncodianKinds[] = {
    {"document_template", "Encodian document template"},
};
// "document template" comes from the kind and "template list" from the action id, which gives one
// phrase for the thing and one for the operation.
constexpr Sv kEncodianAliases[] = {"encodian", "document template", "template list"};
// The API host is on the domain apps-encodian.com, not on encodian.com where the website and
// support pages are. It cannot be formed by putting "api" in front of the site's domain.
constexpr GeneratedField kEncodianConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Encodian API base URL.",
     .default_value = "https://api.apps-encodian.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The credential is kept out of kEncodianConfig so that secret and plain values stay in separate
// arrays. The row passes them through separate members, connection_config and credential_fields.
constexpr GeneratedField kEncodianCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Encodian API credential",
     .description = "Least-privilege read-only credential for Encodian.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// ERPNext
constexpr GeneratedAction kErpnextActions[] = {
    {"project.list", "List ERPNext projects", "resource", "project_results"},
};
// The plain id project belongs to ERPNext. Everhour uses time_project for its own kind, although
// both providers name their action project.list, so an action id alone does not identify a kind.
constexpr GeneratedResourceKind kErpnextKinds[] = {
    {"project", "ERPNext project"},
};
// The last two aliases also describe other project tools, so only "erpnext" singles this provider
// out.
constexpr Sv kErpnextAliases[] = {"erpnext", "project", "project list"};
constexpr GeneratedField kErpnextConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific ERPNext API base URL.",
     .default_value = "https://{siteDomain}",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// An ERPNext key is issued by one particular site, so it is only of use together with the base URL
// of that same site.
constexpr GeneratedField kErpnextCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "ERPNext API credential",
     .description = "Least-privilege read-only credential for ERPNext.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// eSignatures.io
constexpr GeneratedAction kEsignaturesActions[] = {
    {"contract.list", "List eSignatures contracts", "resource", "contract_results"},
};
// The display text uses the full name "eSignatures.io", while the action title above and the
// listing say "eSignatures". The id is shorter still, esignatures, with no dot.
constexpr GeneratedResourceKind kEsignaturesKinds[] = {
    {"contract", "eSignatures.io contract"},
};
// The first alias is the lowered display name and so keeps ".io". It is not equal to the provider
// id; apart from EmailListVerify, this is the only provider in the file where the two differ.
constexpr Sv kEsignaturesAliases[] = {"esignatures.io", "contract", "contract list"};
// The API base and the website share one host, so default_value, official_base_url and website_url
// are the same string, while the documentation links add /docs.
constexpr GeneratedField kEsignaturesConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific eSignatures.io API base URL.",
     .default_value = "https://esignatures.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Title and auth_label both use the name with ".io", following display_name and not the id.
constexpr GeneratedField kEsignaturesCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "eSignatures.io API credential",
     .description = "Least-privilege read-only credential for eSignatures.io.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// EspoCRM
constexpr GeneratedAction kEspocrmActions[] = {
    {"account.list", "List EspoCRM accounts", "resource", "crm_account_results"},
};
// crm_account is a different kind from the communication_account used by the email providers. Here
// accounts are records to be listed, so the action is account.list with "crm_account_results";
// there account.read reports the status of the connected account itself.
constexpr GeneratedResourceKind kEspocrmKinds[] = {
    {"crm_account", "EspoCRM crm account"},
};
// "account list" follows the action id, and "crm account" keeps the qualifier that the action id
// drops.
constexpr Sv kEspocrmAliases[] = {"espocrm", "crm account", "account list"};
// EspoCRM is reached at the user's own site, so the default holds the same {siteDomain}
// placeholder as ERPNext. It must be filled in before the text is a usable URL, and code that
// treats default_value as ready to call would fail on these two providers.
constexpr GeneratedField kEspocrmConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific EspoCRM API base URL.",
     .default_value = "https://{siteDomain}",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The key belongs to one EspoCRM site, so changing the base URL to another site normally calls for
// a new credential too.
constexpr GeneratedField kEspocrmCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "EspoCRM API credential",
     .description = "Least-privilege read-only credential for EspoCRM.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Evenium
constexpr GeneratedAction kEveniumActions[] = {
    {"event.list", "List Evenium events", "resource", "event_results"},
};
// The kind id event is shared by Evenium, Eventee, Eventzilla and ExpoFP, whose action ids and
// result names are the same as well. Telling their entries apart therefore needs the provider id,
// as event.list or "event_results" alone matches four providers.
constexpr GeneratedResourceKind kEveniumKinds[] = {
    {"event", "Evenium event"},
};
// The second and third aliases are identical for the four event providers, so a search for "event
// list" can match all of them and only the first alias is specific.
constexpr Sv kEveniumAliases[] = {"evenium", "event", "event list"};
// The row's documentation links point at the website, while this default points at the api host.
// The two should not be brought into line with each other.
constexpr GeneratedField kEveniumConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Evenium API base URL.",
     .default_value = "https://api.evenium.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// This has the same shape as the other credential tables, but it is a separate array, so a
// provider that later needs a second secret can add a field without affecting the rest.
constexpr GeneratedField kEveniumCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Evenium API credential",
     .description = "Least-privilege read-only credential for Evenium.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Eventee
constexpr GeneratedAction kEventeeActions[] = {
    {"event.list", "List Eventee events", "resource", "event_results"},
};
// The display text is the display name followed by the kind, which keeps otherwise identical event
// kinds readable side by side.
constexpr GeneratedResourceKind kEventeeKinds[] = {
    {"event", "Eventee event"},
};
// The first alias equals the provider id here, because the display name has no dot and the id has
// no underscore.
constexpr Sv kEventeeAliases[] = {"eventee", "event", "event list"};
// The default is api.eventee.com, while the site and documentation links in the row use the bare
// domain.
constexpr GeneratedField kEventeeConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Eventee API base URL.",
     .default_value = "https://api.eventee.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Only .title and .description vary between Eventee and the other event providers; key, type,
// order, secret and section are the same, so one form layout can serve them all.
constexpr GeneratedField kEventeeCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Eventee API credential",
     .description = "Least-privilege read-only credential for Eventee.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Eventzilla
constexpr GeneratedAction kEventzillaActions[] = {
    {"event.list", "List Eventzilla events", "resource", "event_results"},
};
// The listing entry for Eventzilla repeats this id, and the action's "event_results" starts with
// it, so both follow a rename.
constexpr GeneratedResourceKind kEventzillaKinds[] = {
    {"event", "Eventzilla event"},
};
// Adding an alias needs no change elsewhere in this file, since the length comes from the
// initializer and the row refers to the array by name.
constexpr Sv kEventzillaAliases[] = {"eventzilla", "event", "event list"};
// The domain ends in .net, for the API as well as for the website and the developer page.
constexpr GeneratedField kEventzillaConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Eventzilla API base URL.",
     .default_value = "https://api.eventzilla.net",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The label text appears again as auth_label in the Eventzilla row.
constexpr GeneratedField kEventzillaCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Eventzilla API credential",
     .description = "Least-privilege read-only credential for Eventzilla.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Everhour
constexpr GeneratedAction kEverhourActions[] = {
    {"project.list", "List Everhour projects", "resource", "time_project_results"},
};
// The qualifier in time_project keeps Everhour's projects apart from ERPNext's project kind. It
// carries over into "time_project_results" but not into the action id.
constexpr GeneratedResourceKind kEverhourKinds[] = {
    {"time_project", "Everhour time project"},
};
// "project list" is also an ERPNext alias, so the phrase leads to both providers, while "time
// project" leads only to this one.
constexpr Sv kEverhourAliases[] = {"everhour", "time project", "project list"};
// The documentation is hosted on another domain altogether, so this host cannot be inferred from
// docs_connect in the row.
constexpr GeneratedField kEverhourConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Everhour API base URL.",
     .default_value = "https://api.everhour.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The order value 2 places the key after the base URL, which holds 1 in kEverhourConfig.
constexpr GeneratedField kEverhourCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Everhour API credential",
     .description = "Least-privilege read-only credential for Everhour.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// ExpoFP
constexpr GeneratedAction kExpofpActions[] = {
    {"event.list", "List ExpoFP events", "resource", "event_results"},
};
// This is the last of the four event tables; a change to the shared id has to reach this one too,
// together with the ExpoFP listing entry.
constexpr GeneratedResourceKind kExpofpKinds[] = {
    {"event", "ExpoFP event"},
};
// As with the other event providers, "expofp" is the only alias that does not also belong to a
// competitor in the same list.
constexpr Sv kExpofpAliases[] = {"expofp", "event", "event list"};
// The base address uses the app host and not an api host as the other event providers do, so a
// rule that puts "api" in front of the domain would give the wrong address here.
constexpr GeneratedField kExpofpConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific ExpoFP API base URL.",
     .default_value = "https://app.expofp.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// A literal .secret = true is needed in each credential table: the flag is set per field and does
// not follow from the type "password" or from the array's name.
constexpr GeneratedField kExpofpCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "ExpoFP API credential",
     .description = "Least-privilege read-only credential for ExpoFP.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Each row ties a provider's tables together by name, so those tables must be declared above it.
// The row order is the registration order. Members left out keep their defaults: only EasyPost,
// Elasticsearch and ElevenLabs set .action_ready, and only the last two set .manifest_version.
// Asset paths use the provider id, but the extension is .svg or .png, so it is written out.
// Nothing here recomputes manifest_fingerprint when a row changes. A new provider needs its
// tables, a row here and entries in the letter-e listing.
constexpr GeneratedProvider kProviders[] = {
    {.id = "easypost",
     .display_name = "EasyPost",
     .category = "Logistics",
     .actions = kEasypostActions,
     .resource_kinds = kEasypostKinds,
     .aliases = kEasypostAliases,
     .docs_connect = "https://docs.easypost.com/docs/api#authentication",
     .setup_guide_url = "https://docs.easypost.com/docs/api",
     .official_base_url = "https://api.easypost.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://www.easypost.com",
     .local_asset = "/connection-brands/apps/easypost.svg",
     .auth_label = "EasyPost API credential",
     .connection_config = kEasypostConfig,
     .credential_fields = kEasypostCredentials,
     .action_ready = true,
     .manifest_fingerprint = "dd209afee7dff15e4d859c7c1ce7964616e47ba01958e56c78b84579a204f22a"},
    {.id = "elasticsearch",
     .display_name = "Elasticsearch",
     .category = "Search",
     .actions = kElasticsearchActions,
     .resource_kinds = kElasticsearchKinds,
     .manifest_version = "0.2.0",
     .aliases = kElasticsearchAliases,
     .docs_connect = "https://www.elastic.co/docs/deploy-manage/api-keys",
     .setup_guide_url = "https://www.elastic.co/docs/api/doc/elasticsearch/",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_data_readonly_v1",
     .provider_pack = "nuvra_data_apps_v1",
     .website_url = "https://elastic.co",
     .local_asset = "/connection-brands/apps/elasticsearch.svg",
     .auth_label = "Elasticsearch API credential",
     .connection_config = kElasticsearchConfig,
     .credential_fields = kElasticsearchCredentials,
     .action_ready = true,
     .manifest_fingerprint = "a3f6da462c169a93dc2f7c3ac4492dc6f3114f8b1b8dbd62b54496f82fa98505"},
    {.id = "elevenlabs",
     .display_name = "ElevenLabs",
     .category = "Communication",
     .actions = kElevenlabsActions,
     .resource_kinds = kElevenlabsKinds,
     .manifest_version = "1.0.0",
     .aliases = kElevenlabsAliases,
     .docs_connect = "https://elevenlabs.io/docs/api-reference/introduction",
     .setup_guide_url = "https://elevenlabs.io/docs/api-reference/introduction",
     .official_base_url = "https://api.elevenlabs.io",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://elevenlabs.io",
     .local_asset = "/connection-brands/apps/elevenlabs.svg",
     .auth_label = "ElevenLabs API credential",
     .credential_fields = kElevenlabsCredentials,
     .action_ready = true,
     .manifest_fingerprint = "3d8f8151d667f0a81a3683ebc04c09527341fc2466008ab82e64741ddc6ed7e8"},
    {.id = "elevio",
     .display_name = "Elevio",
     .category = "Knowledge Base",
     .actions = kElevioActions,
     .resource_kinds = kElevioKinds,
     .aliases = kElevioAliases,
     .docs_connect = "https://api-docs.elev.io",
     .setup_guide_url = "https://api-docs.elev.io",
     .official_base_url = "https://api.elev.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://elev.io",
     .local_asset = "/connection-brands/apps/elevio.png",
     .auth_label = "Elevio API credential",
     .connection_config = kElevioConfig,
     .credential_fields = kElevioCredentials,
     .manifest_fingerprint = "d4a55232371813415356f08df6099e14819c3ed0794b837bfeddc3ef8df63a85"},
    {.id = "elorus",
     .display_name = "Elorus",
     .category = "Business Management",
     .actions = kElorusActions,
     .resource_kinds = kElorusKinds,
     .aliases = kElorusAliases,
     .docs_connect = "https://developer.elorus.com",
     .setup_guide_url = "https://developer.elorus.com",
     .official_base_url = "https://api.elorus.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://www.elorus.com",
     .local_asset = "/connection-brands/apps/elorus.png",
     .auth_label = "Elorus API credential",
     .connection_config = kElorusConfig,
     .credential_fields = kElorusCredentials,
     .manifest_fingerprint = "be5caf74b6e747b26133b46424d4ac02b6f967b0b66519a99a8567a11d62f2cd"},
    {.id = "emailable",
     .display_name = "Emailable",
     .category = "Email Verification",
     .actions = kEmailableActions,
     .resource_kinds = kEmailableKinds,
     .aliases = kEmailableAliases,
     .docs_connect = "https://emailable.com",
     .setup_guide_url = "https://emailable.com",
     .official_base_url = "https://emailable.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://emailable.com",
     .local_asset = "/connection-brands/apps/emailable.png",
     .auth_label = "Emailable connection credential",
     .connection_config = kEmailableConfig,
     .credential_fields = kEmailableCredentials,
     .manifest_fingerprint = "6846a1442b380f158c15221dffd08813ec4ae478e5680fc1f2e0f23df3c14e96"},
    {.id = "emailoctopus",
     .display_name = "EmailOctopus",
     .category = "Email",
     .actions = kEmailoctopusActions,
     .resource_kinds = kEmailoctopusKinds,
     .aliases = kEmailoctopusAliases,
     .docs_connect = "https://emailoctopus.com",
     .setup_guide_url = "https://emailoctopus.com",
     .official_base_url = "https://emailoctopus.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://emailoctopus.com",
     .local_asset = "/connection-brands/apps/emailoctopus.svg",
     .auth_label = "EmailOctopus connection credential",
     .connection_config = kEmailoctopusConfig,
     .credential_fields = kEmailoctopusCredentials,
     .manifest_fingerprint = "a9a9adf553a051508f0a10b19ff44b5d264764d83291c31051ee4968aca40c59"},
    {.id = "email_list_verify",
     .display_name = "EmailListVerify",
     .category = "Email Verification",
     .actions = kEmailListVerifyActions,
     .resource_kinds = kEmailListVerifyKinds,
     .aliases = kEmailListVerifyAliases,
     .docs_connect = "https://www.emaillistverify.com",
     .setup_guide_url = "https://www.emaillistverify.com",
     .official_base_url = "https://www.emaillistverify.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.emaillistverify.com",
     .local_asset = "/connection-brands/apps/email_list_verify.svg",
     .auth_label = "EmailListVerify connection credential",
     .connection_config = kEmailListVerifyConfig,
     .credential_fields = kEmailListVerifyCredentials,
     .manifest_fingerprint = "517730e558fabfb02da3f634cec82b13efecec6f03a5fb452c8164e7c267321a"},
    {.id = "encharge",
     .display_name = "Encharge",
     .category = "Marketing",
     .actions = kEnchargeActions,
     .resource_kinds = kEnchargeKinds,
     .aliases = kEnchargeAliases,
     .docs_connect = "https://encharge.io",
     .setup_guide_url = "https://encharge.io",
     .official_base_url = "https://encharge.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://encharge.io",
     .local_asset = "/connection-brands/apps/encharge.png",
     .auth_label = "Encharge connection credential",
     .connection_config = kEnchargeConfig,
     .credential_fields = kEnchargeCredentials,
     .manifest_fingerprint = "294dcb9637fa58a1fa051986f975ce94f8180f3eace2a44e465e937a7bdcd91b",
     .source_root = ""},
    {.id = "encodian",
     .display_name = "Encodian",
     .category = "Document",
     .actions = kEncodianActions,
     .resource_kinds = kEncodianKinds,
     .aliases = kEncodianAliases,
     .docs_connect = "https://support.encodian.com",
     .setup_guide_url = "https://support.encodian.com",
     .official_base_url = "https://api.apps-encodian.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://www.encodian.com",
     .local_asset = "/connection-brands/apps/encodian.png",
     .auth_label = "Encodian API credential",
     .connection_config = kEncodianConfig,
     .credential_fields = kEncodianCredentials,
     .manifest_fingerprint = "c68242eda05570823c3e1451db0ee29ac53c856759a10895cfb0203bef558d2b",
     .source_root = ""},
    {.id = "erpnext",
     .display_name = "ERPNext",
     .category = "Business Management",
     .actions = kErpnextActions,
     .resource_kinds = kErpnextKinds,
     .aliases = kErpnextAliases,
     .docs_connect = "https://docs.frappe.io/framework/user/en/api/rest",
     .setup_guide_url = "https://docs.frappe.io/framework/user/en/api/rest",
     .official_base_url = "https://{siteDomain}",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://erpnext.com",
     .local_asset = "/connection-brands/apps/erpnext.svg",
     .auth_label = "ERPNext API credential",
     .connection_config = kErpnextConfig,
     .credential_fields = kErpnextCredentials,
     .manifest_fingerprint = "67f780afe18f25ce25cb4503b62e145aaa13fedc30bbfef4f14dfea3b5eed534",
     .source_root = ""},
    {.id = "esignatures",
     .display_name = "eSignatures.io",
     .category = "E-Signature",
     .actions = kEsignaturesActions,
     .resource_kinds = kEsignaturesKinds,
     .aliases = kEsignaturesAliases,
     .docs_connect = "https://esignatures.io/docs",
     .setup_guide_url = "https://esignatures.io/docs",
     .official_base_url = "https://esignatures.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://esignatures.io",
     .local_asset = "/connection-brands/apps/esignatures.svg",
     .auth_label = "eSignatures.io API credential",
     .connection_config = kEsignaturesConfig,
     .credential_fields = kEsignaturesCredentials,
     .manifest_fingerprint = "e0e29604cce4d1010dadc3cb2536997be87eb24559b44223577bf36135466322",
     .source_root = ""},
    {.id = "espocrm",
     .display_name = "EspoCRM",
     .category = "CRM",
     .actions = kEspocrmActions,
     .resource_kinds = kEspocrmKinds,
     .aliases = kEspocrmAliases,
     .docs_connect = "https://docs.espocrm.com/development/api/",
     .setup_guide_url = "https://docs.espocrm.com/development/api/",
     .official_base_url = "https://{siteDomain}",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://www.espocrm.com",
     .local_asset = "/connection-brands/apps/espocrm.png",
     .auth_label = "EspoCRM API credential",
     .connection_config = kEspocrmConfig,
     .credential_fields = kEspocrmCredentials,
     .manifest_fingerprint = "6be6a26969244960fd9ee039839c438a7f0197300caed2458168b7fda490d3dc",
     .source_root = ""},
    {.id = "evenium",
     .display_name = "Evenium",
     .category = "Events",
     .actions = kEveniumActions,
     .resource_kinds = kEveniumKinds,
     .aliases = kEveniumAliases,
     .docs_connect = "https://www.evenium.com",
     .setup_guide_url = "https://www.evenium.com",
     .official_base_url = "https://api.evenium.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://www.evenium.com",
     .local_asset = "/connection-brands/apps/evenium.png",
     .auth_label = "Evenium API credential",
     .connection_config = kEveniumConfig,
     .credential_fields = kEveniumCredentials,
     .manifest_fingerprint = "80a8732caf09d3f75d81fcb770a4f63b257df3ead899bc9175c597c7b265dc55",
     .source_root = ""},
    {.id = "eventee",
     .display_name = "Eventee",
     .category = "Events",
     .actions = kEventeeActions,
     .resource_kinds = kEventeeKinds,
     .aliases = kEventeeAliases,
     .docs_connect = "https://eventee.com",
     .setup_guide_url = "https://eventee.com",
     .official_base_url = "https://api.eventee.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://eventee.com",
     .local_asset = "/connection-brands/apps/eventee.png",
     .auth_label = "Eventee API credential",
     .connection_config = kEventeeConfig,
     .credential_fields = kEventeeCredentials,
     .manifest_fingerprint = "196609566f69b43d49303c09ef955040d83198371bc10724ae0b6c958d95d7df",
     .source_root = ""},
    {.id = "eventzilla",
     .display_name = "Eventzilla",
     .category = "Events",
     .actions = kEventzillaActions,
     .resource_kinds = kEventzillaKinds,
     .aliases = kEventzillaAliases,
     .docs_connect = "https://www.eventzilla.net/developer",
     .setup_guide_url = "https://www.eventzilla.net/developer",
     .official_base_url = "https://api.eventzilla.net",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://www.eventzilla.net",
     .local_asset = "/connection-brands/apps/eventzilla.svg",
     .auth_label = "Eventzilla API credential",
     .connection_config = kEventzillaConfig,
     .credential_fields = kEventzillaCredentials,
     .manifest_fingerprint = "d5089ba6c26cd34ae57e7122467c6899cd70d48df6e71a2f7df54edce5c5d40d",
     .source_root = ""},
    {.id = "everhour",
     .display_name = "Everhour",
     .category = "Time Tracking",
     .actions = kEverhourActions,
     .resource_kinds = kEverhourKinds,
     .aliases = kEverhourAliases,
     .docs_connect = "https://everhour.docs.apiary.io",
     .setup_guide_url = "https://everhour.docs.apiary.io",
     .official_base_url = "https://api.everhour.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://everhour.com",
     .local_asset = "/connection-brands/apps/everhour.svg",
     .auth_label = "Everhour API credential",
     .connection_config = kEverhourConfig,
     .credential_fields = kEverhourCredentials,
     .manifest_fingerprint = "60c863c67fd7b8991e48b78a8c699e93adbd96f6a9f9b3a63e6a26a45cbdca32",
     .source_root = ""},
    {.id = "expofp",
     .display_name = "ExpoFP",
     .category = "Events",
     .actions = kExpofpActions,
     .resource_kinds = kExpofpKinds,
     .aliases = kExpofpAliases,
     .docs_connect = "https://expofp.com",
     .setup_guide_url = "https://expofp.com",
     .official_base_url = "https://app.expofp.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://expofp.com",
     .local_asset = "/connection-brands/apps/expofp.png",
     .auth_label = "ExpoFP API credential",
     .connection_config = kExpofpConfig,
     .credential_fields = kExpofpCredentials,
     .manifest_fingerprint = "7453a2f5fc93f9c7e53fe3ae26a9203c153059c1337e89dd2684c041caa34e6c",
     .source_root = ""},
};

}  // namespace

// The array converts to a span whose length comes from its type, 18 rows now, so adding a row
// needs no count to be updated. The data is static and constant: the span stays valid for the
// whole run, and the caller neither owns nor frees it.
std::span<const GeneratedProvider> letter_e_providers() { return kProviders; }

}  // namespace nuvra::domain::connectors::provider_pool::generated
