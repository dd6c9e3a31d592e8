// The letter-m providers as constant rows, in ascending byte order of the id. Values that follow
// from the id (record summary, manifest id, i18n keys, ids of the app connection and handles) are
// formed by the shared builder; everything else is written here.
#include "domain/connectors/provider_pool/generated/m/letter_m_rows.h"

#include <array>

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// MailBluster
constexpr GeneratedAction kMailblusterActions[] = {
    {"account.read", "Read MailBluster account status", "resource", "account_status"},
};
// The id "communication_account" is the same text as kAccount in the letter's listing, which
// spells it separately. The compiler does not notice when only one side is renamed, so a change
// has to be made in both places for the action and its kind to keep naming the same thing.
constexpr GeneratedResourceKind kMailblusterKinds[] = {
    {"communication_account", "MailBluster account"},
};
// The communication catalog providers follow one pattern: the display name in lower case, then the
// row's category in lower case, then the fixed word "communication". Here "MailBluster" and the
// category "Email" give "mailbluster" and "email". The words are plain literals, so changing the
// category in the row leaves this list as it was.
constexpr Sv kMailblusterAliases[] = {"mailbluster", "email", "communication"};
// The base URL is plain configuration, which is why secret is false and the field sits apart from
// the credential. Its default repeats the official_base_url of the row in kProviders. Neither is
// derived from the other, so a new address has to be entered in both.
constexpr GeneratedField kMailblusterConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted MailBluster API base URL.",
     .default_value = "https://mailbluster.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The order values run on across the two field arrays: the base URL has 1 and the key has 2, so
// sorting the joined fields by order puts the URL first. No default, example or pattern is named
// here, and with designated initializers such members keep whatever the struct gives them by
// default.
constexpr GeneratedField kMailblusterCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "MailBluster credential",
     .description = "Least-privilege credential for a future MailBluster read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Mailboxlayer
constexpr GeneratedAction kMailboxlayerActions[] = {
    {"account.read", "Read Mailboxlayer account status", "resource", "account_status"},
};
// What ties this table to the provider is its mention in the row's resource_kinds; the prefix in
// the constant's name has no effect of its own. When a block is copied for a new provider, the row
// has to be changed too, or it goes on using the old provider's tables.
constexpr GeneratedResourceKind kMailboxlayerKinds[] = {
    {"communication_account", "Mailboxlayer account"},
};
// The middle alias comes from the category "Email Verification", so the term is shared with
// MailboxValidator, Mailcheck and MxToolbox. A search on it alone cannot tell these four apart;
// only the first alias is particular to the provider.
constexpr Sv kMailboxlayerAliases[] = {"mailboxlayer", "email verification", "communication"};
// The default address stands in five separate literals: this one and the row's docs_connect,
// setup_guide_url, official_base_url and website_url. If the provider moves, each has to be looked
// at on its own, since only the base URL members concern where requests go.
constexpr GeneratedField kMailboxlayerConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Mailboxlayer API base URL.",
     .default_value = "https://mailboxlayer.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The key name "apiKey" is the same for the other providers that take a single API key, so a
// stored value has meaning only together with the provider id. The title and description are what
// tell the user whose key is wanted.
constexpr GeneratedField kMailboxlayerCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Mailboxlayer credential",
     .description = "Least-privilege credential for a future Mailboxlayer read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// MailboxValidator
constexpr GeneratedAction kMailboxvalidatorActions[] = {
    {"account.read", "Read MailboxValidator account status", "resource", "account_status"},
};
// One kind is enough because account.read, the provider's single action, concerns the account as a
// whole. The label keeps the capitals of the display name, while the id in front of it is the
// shared lower-case term.
constexpr GeneratedResourceKind kMailboxvalidatorKinds[] = {
    {"communication_account", "MailboxValidator account"},
};
// The list is three elements broken over two lines for width. The comma at the line end matters:
// without it the adjacent literals would still compile, but join into the single alias "email
// verificationcommunication" and leave only two elements.
constexpr Sv kMailboxvalidatorAliases[] = {"mailboxvalidator", "email verification",
                                           "communication"};
// The default keeps the "www" prefix, while Mailboxlayer's has none. Addresses are taken exactly
// as written and nothing in this table normalizes them, so the prefix has to agree with the row's
// official_base_url by hand.
constexpr GeneratedField kMailboxvalidatorConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted MailboxValidator API base URL.",
     .default_value = "https://www.mailboxvalidator.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The type "password" and the flag secret = true are set separately, and neither is derived from
// the other here. Throughout this letter they go together: the password fields are secret, the url
// and string fields are not. A new credential field needs both.
constexpr GeneratedField kMailboxvalidatorCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "MailboxValidator credential",
     .description = "Least-privilege credential for a future MailboxValidator read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Mailcheck
constexpr GeneratedAction kMailcheckActions[] = {
    {"account.read", "Read Mailcheck account status", "resource", "account_status"},
};
// The account.read action above holds no kind id. The link between the action and
// "communication_account" is made in the letter's listing entry, which names provider, kind and
// action side by side, so adding a second kind here does not by itself say which action uses it.
constexpr GeneratedResourceKind kMailcheckKinds[] = {
    {"communication_account", "Mailcheck account"},
};
// The terms are in lower case, as in the letter's other alias lists. Nothing here shows whether a
// lookup folds case, so a new alias is best written in the same form.
constexpr Sv kMailcheckAliases[] = {"mailcheck", "email verification", "communication"};
// Designated initializers have to follow the order in which GeneratedField declares its members.
// So default_value stays ahead of order, secret and doc_section when the field is edited; swapping
// two of them is an error in C++20, not a matter of style.
constexpr GeneratedField kMailcheckConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Mailcheck API base URL.",
     .default_value = "https://www.mailcheck.co",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The description speaks of a future executor, and the row sets no action_ready. MailerSend shows
// the other state, with a reworded description and action_ready = true, so the two should change
// together when an executor is added.
constexpr GeneratedField kMailcheckCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Mailcheck credential",
     .description = "Least-privilege credential for a future Mailcheck read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Mailchimp
constexpr GeneratedAction kMailchimpActions[] = {
    {"campaign.list", "List Mailchimp campaigns", "campaign", "campaign_results"},
    {"audience.list", "List Mailchimp audiences", "audience", "audience_results"},
};
// Both actions, campaign.list and audience.list, are listed under this one kind, since campaigns
// and audiences are reached through the same account. The row follows Mailcheck's because the ids
// are in byte order and first differ at the seventh letter, 'e' before 'i'.
constexpr GeneratedResourceKind kMailchimpKinds[] = {
    {"marketing", "Mailchimp account"},
};
// Unlike the communication catalog lists, this one leaves out the provider's own name and holds
// subject terms, the last being Chinese for "marketing". The list is therefore no substitute for
// matching the id or display name. In UTF-8 the last alias has a size of 6, not 2, because
// string_view counts bytes.
constexpr Sv kMailchimpAliases[] = {"email marketing", "campaigns", "audience", "营销"};
// There is no default, because the host depends on the account's data center; for the same reason
// the row has no official_base_url. The pattern wants https, one label of lower-case letters,
// digits or hyphens, and then the fixed domain with nothing after it. With the label "us21" the
// example matches, while a trailing slash, a path, plain http or a second label before "api"
// fails. The raw string keeps each backslash as typed, so the dots are matched literally and not
// as any character.
constexpr GeneratedField kMailchimpConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Mailchimp data center URL",
     .description =
         "Your account-specific Marketing API origin, for example https://us21.api.mailchimp.com.",
     .example = "https://us21.api.mailchimp.com",
     .pattern = R"(^https://[a-z0-9-]+\.api\.mailchimp\.com$)",
     .order = 1,
     .secret = false,
     .doc_section = "credential"},
};
// The key shares the "credential" section with the base URL, where the catalog providers put their
// URL under "advanced": here the user has to supply both, as neither has a default. The order
// values 1 and 2 ask for the data center URL first and the key second.
constexpr GeneratedField kMailchimpCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Mailchimp API key",
     .description = "A Mailchimp Marketing API key stored in the Nuvra Connection Secret Vault.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Mailercloud
constexpr GeneratedAction kMailercloudActions[] = {
    {"account.read", "Read Mailercloud account status", "resource", "account_status"},
};
// After Mailchimp the tables return to the shape of the communication catalog: the shared account
// kind and a single account.read action. Mailchimp's "marketing" kind does not carry over, so code
// that looks for "communication_account" finds Mailercloud but not Mailchimp.
constexpr GeneratedResourceKind kMailercloudKinds[] = {
    {"communication_account", "Mailercloud account"},
};
// The middle term "email" follows from the category "Email" and is common to several providers of
// this letter, Outlook among them. It widens a search; it does not identify Mailercloud.
constexpr Sv kMailercloudAliases[] = {"mailercloud", "email", "communication"};
// The field is in the "advanced" section and has a default, so it has a value even when the user
// enters none. Someone with a regional or self-hosted address replaces the default here, and the
// row's official_base_url stays what it was.
constexpr GeneratedField kMailercloudConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Mailercloud API base URL.",
     .default_value = "https://www.mailercloud.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The text speaks of a least-privilege credential, but nothing in this table checks what a key may
// do. The wording is the only place where the user learns that a read-only key is enough.
constexpr GeneratedField kMailercloudCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Mailercloud credential",
     .description = "Least-privilege credential for a future Mailercloud read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// MailerLite
constexpr GeneratedAction kMailerliteActions[] = {
    {"account.read", "Read MailerLite account status", "resource", "account_status"},
};
// The listing entry for "mailerlite" uses the same kind id and the same action title as the tables
// here. The titles are separate copies as well, so a reworded "Read MailerLite account status" has
// to be changed in both files to read the same everywhere.
constexpr GeneratedResourceKind kMailerliteKinds[] = {
    {"communication_account", "MailerLite account"},
};
// The first alias is identical to the provider id because the display name is one word. That is a
// result of the name and no rule: "Modio AI" gives the alias "modio ai" with a space, while its id
// has an underscore.
constexpr Sv kMailerliteAliases[] = {"mailerlite", "email", "communication"};
// The description mentions the provider by its display name, as do the labels around it. These are
// literals for people to read, so renaming the provider in the row does not reach them.
constexpr GeneratedField kMailerliteConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted MailerLite API base URL.",
     .default_value = "https://www.mailerlite.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The row names no auth_type and relies on the struct's default, while the listing entry says
// "api_key" outright. If this provider moves to another kind of login, the row, the listing entry
// and this field array all have to change together.
constexpr GeneratedField kMailerliteCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "MailerLite credential",
     .description = "Least-privilege credential for a future MailerLite read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// MailerSend
constexpr GeneratedAction kMailersendActions[] = {
    {"account.read", "Read MailerSend account status", "resource", "account_status"},
};
// MailerSend has the same kind and the same single action as its neighbors, but its row sets
// action_ready = true. The difference lies in that flag alone; nothing in the kind or action
// tables shows that the action can be run.
constexpr GeneratedResourceKind kMailersendKinds[] = {
    {"communication_account", "MailerSend account"},
};
// The aliases keep the catalog pattern even though the provider is marked ready for actions: the
// pattern follows the display name and category, not the state of the integration.
constexpr Sv kMailersendAliases[] = {"mailersend", "email", "communication"};
// Here the default matches official_base_url and website_url only. The row's docs_connect and
// setup_guide_url lead to the developer reference, so replacing one address throughout the block,
// as would work for MailerLite, would lose those two.
constexpr GeneratedField kMailersendConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted MailerSend API base URL.",
     .default_value = "https://www.mailersend.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The description names the existing read-only action where the other communication catalog
// providers speak of a future executor. It agrees with action_ready = true in the row, and the two
// have to stay in agreement if the action is ever withdrawn.
constexpr GeneratedField kMailersendCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "MailerSend credential",
     .description = "Least-privilege credential for the MailerSend read-only action.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Mailgun
constexpr GeneratedAction kMailgunActions[] = {
    {"account.read", "Read Mailgun account status", "resource", "account_status"},
};
// The table is a real array of one element and not a single value, so a further kind is added as
// another line and the row needs no change. The listing still needs its own entry for each action
// on the new kind.
constexpr GeneratedResourceKind kMailgunKinds[] = {
    {"communication_account", "Mailgun account"},
};
// The lower-cased display name stands first, ahead of the two broader terms. If a reader of the
// list gives weight to position, the most specific term is therefore the first it meets.
constexpr Sv kMailgunAliases[] = {"mailgun", "email", "communication"};
// The key "baseUrl" is shared with the other providers that have a configurable address, Mailchimp
// included. Code that looks for this key by name finds it there, but not in the OAuth providers'
// tables, which hold "clientId" instead.
constexpr GeneratedField kMailgunConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Mailgun API base URL.",
     .default_value = "https://www.mailgun.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The order value 2 is written out and not taken from the array position: the key is the first
// element of its own array, yet comes second among the provider's fields. Renumbering it to 1
// would tie it with the base URL.
constexpr GeneratedField kMailgunCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Mailgun credential",
     .description = "Least-privilege credential for a future Mailgun read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Mails
constexpr GeneratedAction kMailsActions[] = {
    {"account.read", "Read Mails account status", "resource", "account_status"},
};
// The provider id "mails" is also the beginning of "mailsaur". In byte order the shorter string
// comes first, which is why this block and its row stand directly before Mailsaur's. It also means
// that ids have to be compared whole, because a prefix test for "mails" would accept both.
constexpr GeneratedResourceKind kMailsKinds[] = {
    {"communication_account", "Mails account"},
};
// "mails" is an ordinary word as well as the provider's name, so a text search is likely to meet
// it in other contexts. The id, compared as a whole, remains the exact way to name this provider.
constexpr Sv kMailsAliases[] = {"mails", "email", "communication"};
// The default is a complete address with its scheme, as in the other base URL fields. The field
// names no pattern, unlike Mailchimp's, so this table sets no limit on the form of a replacement
// value.
constexpr GeneratedField kMailsConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Mails API base URL.",
     .default_value = "https://mails.so",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The array is named in the row's credential_fields, while the base URL goes to connection_config.
// Keeping to that split matters more than the flag alone: a secret placed in the config array
// would travel with the ordinary settings.
constexpr GeneratedField kMailsCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Mails credential",
     .description = "Least-privilege credential for a future Mails read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Mailsaur
constexpr GeneratedAction kMailsaurActions[] = {
    {"account.read", "Read Mailsaur account status", "resource", "account_status"},
};
// The kind table is complete, but the row has no local_asset and sets has_local_asset = false.
// Modio AI is the only other provider of this letter in that state. When a logo is added, the path
// and the flag have to be changed together.
constexpr GeneratedResourceKind kMailsaurKinds[] = {
    {"communication_account", "Mailsaur account"},
};
// The category "Email Testing" gives the middle alias, which Mailtrap shares. The term differs
// from the plain "email" of the sending services, so an exact match on "email" does not find this
// provider, although a substring match would.
constexpr Sv kMailsaurAliases[] = {"mailsaur", "email testing", "communication"};
// The field is independent of the missing brand asset in the row: the address and the logo are
// separate members, and the one gives no hint about the other.
constexpr GeneratedField kMailsaurConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Mailsaur API base URL.",
     .default_value = "https://mailsaur.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The key has no default or example, so the table never puts a sample value into a secret field.
// This holds for the other secret fields of the letter as well and is worth keeping, since these
// strings are compiled into the program.
constexpr GeneratedField kMailsaurCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Mailsaur credential",
     .description = "Least-privilege credential for a future Mailsaur read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Mailtrap
constexpr GeneratedAction kMailtrapActions[] = {
    {"account.read", "Read Mailtrap account status", "resource", "account_status"},
};
// Mailtrap and Mailsaur have the same category, kind and action. Only the id, the names and the
// addresses separate them, so a block copied between them needs its strings checked one by one,
// since a leftover name would still compile.
constexpr GeneratedResourceKind kMailtrapKinds[] = {
    {"communication_account", "Mailtrap account"},
};
// The words "email testing" form one alias with a space inside. Code that splits a query into
// single words has to compare against the parts too, or it will not find this term.
constexpr Sv kMailtrapAliases[] = {"mailtrap", "email testing", "communication"};
// secret = false is written out even though it is only a setting. That keeps the choice visible at
// each field, so nobody has to look up the default in the struct to learn whether a value is
// treated as confidential.
constexpr GeneratedField kMailtrapConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Mailtrap API base URL.",
     .default_value = "https://mailtrap.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Together with the base URL this makes up the provider's whole input: two fields with the order
// values 1 and 2. There is no OAuth table, and the row accordingly sets neither oauth nor
// delivery_mode.
constexpr GeneratedField kMailtrapCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Mailtrap credential",
     .description = "Least-privilege credential for a future Mailtrap read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Mattermost
constexpr GeneratedAction kMattermostActions[] = {
    {"account.read", "Read Mattermost account status", "resource", "account_status"},
};
// A messaging server uses the same kind id as the mail services. The kind describes what is read,
// an account status, and not what the service does; that is left to the category, here
// "Communication".
constexpr GeneratedResourceKind kMattermostKinds[] = {
    {"communication_account", "Mattermost account"},
};
// The pattern of name, category and fixed last word gives "communication" twice here, because the
// category itself is "Communication". The list thus has three elements but two distinct terms.
// Code that counts aliases or uses them as unique keys has to allow for that.
constexpr Sv kMattermostAliases[] = {"mattermost", "communication", "communication"};
// The default names the provider's public site. A workspace on its own server needs its own
// address in this field, which the description allows for with "workspace, or self-hosted".
constexpr GeneratedField kMattermostConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Mattermost API base URL.",
     .default_value = "https://mattermost.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The credential is separate from the address so that the address can change without the key being
// touched. With a self-hosted workspace the two belong together all the same: a key issued by one
// server means nothing to another.
constexpr GeneratedField kMattermostCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Mattermost credential",
     .description = "Least-privilege credential for a future Mattermost read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Meta Ads
constexpr GeneratedAction kMetaAdsActions[] = {
    {"insight.read", "Read Meta Ads insight", "query", "insight_results"},
};
// The kind "insight" is also the first part of the action id insight.read, and the listing entry
// repeats both. The three strings are written independently, so a new name for the kind has to be
// carried into the listing.
constexpr GeneratedResourceKind kMetaAdsKinds[] = {
    {"insight", "Meta Ads insight"},
};
// The aliases are made from the display name in lower case and the two halves of the action id:
// insight.read gives "insight" and "read". "read" is very broad and is shared with Mixpanel, so by
// itself it does not point to this provider.
constexpr Sv kMetaAdsAliases[] = {"meta ads", "insight", "read"};
// The client ID is public in OAuth, where it appears in the browser's authorization URL, so it is
// ordinary configuration with secret = false. The row's delivery_mode is "byo_oauth", and there is
// no default: the ID has to come from the app registration used for the connection.
constexpr GeneratedField kMetaAdsConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Meta Ads client ID",
     .description = "OAuth client ID for Meta Ads.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// The order jumps from 1 for the client ID to 3 here, as it does for Miro. Order values are only
// compared in size, so the gap still puts the secret after the ID, but code must not treat them as
// consecutive positions or as array indexes.
constexpr GeneratedField kMetaAdsCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Meta Ads client secret",
     .description = "OAuth client secret for Meta Ads.",
     .order = 3,
     .secret = true,
     .doc_section = "oauth"},
};
// The scopes have an array of their own because the OAuth table refers to it by name, so it has to
// be declared first. The one scope is the same text as kAdsRead in the listing. Were the listing
// to ask for more than is requested here, a connection would lack the permission the action names.
constexpr Sv kMetaAdsOAuthScopes[] = {"ads_read"};
// The table is a list of key and value pairs: a single string goes into text, a list into texts,
// and "scopes" is the one member that uses texts. No refreshTokenUrl is given, unlike for Monday
// and the Microsoft products, so a reader of the table has to cope with the key being absent. The
// segment "v22.0" stands in both URLs and has to be raised in both. With only one scope the
// separator has nothing to separate.
constexpr GeneratedOAuthMember kMetaAdsOAuth[] = {
    {.key = "authorizationUrl", .text = "https://www.facebook.com/v22.0/dialog/oauth"},
    {.key = "tokenUrl", .text = "https://graph.facebook.com/v22.0/oauth/access_token"},
    {.key = "scopes", .texts = kMetaAdsOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// Microsoft OneDrive
constexpr GeneratedAction kMicrosoftOnedriveActions[] = {
    {"onedrive.file.search", "Search OneDrive files", "query", "file_results",
     "microsoft_onedrive.file.search"},
    {"onedrive.file.read", "Read OneDrive file metadata", "file", "file_summary",
     "microsoft_onedrive.file.read"},
};
// The listing uses the kind "drive" under the provider id "microsoft_outlook", whose own kind
// table has only "mailbox". Code that starts from a listing entry therefore finds this kind in the
// OneDrive row and not in the Outlook one. The short action ids, such as onedrive.file.search, are
// the ones used in the listing; the prefixed ids in the action table are a second form.
constexpr GeneratedResourceKind kMicrosoftOnedriveKinds[] = {
    {"drive", "OneDrive files"},
};
// "microsoft 365" appears in the alias lists of all four Microsoft products, so a search for it
// can bring up each of them. The last term is Chinese for "files"; it needs the source to be kept
// in UTF-8, where its two characters take 6 bytes.
constexpr Sv kMicrosoftOnedriveAliases[] = {"onedrive", "drive", "files", "microsoft 365", "文件"};
// These fields describe an app for OneDrive alone, while the row's connection_owner is
// "microsoft_outlook". The shared client ID is described in the Outlook block, so a change to the
// common registration's wording belongs there.
constexpr GeneratedField kMicrosoftOnedriveConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Microsoft OneDrive client ID",
     .description = "OAuth client ID for the Microsoft OneDrive app connected to Nuvra.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// The description is two adjacent literals that the compiler joins. The space at the end of the
// first is part of the text: without it the words would run together as "andrefresh". The same
// care is needed in the other descriptions that are split this way.
constexpr GeneratedField kMicrosoftOnedriveCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Microsoft OneDrive client secret",
     .description = "OAuth client secret for exchanging Microsoft OneDrive authorization codes and "
                    "refresh tokens.",
     .order = 2,
     .secret = true,
     .doc_section = "oauth"},
};
// offline_access is what makes the Microsoft identity platform issue a refresh token; without it
// the connection would end when the access token expires. User.Read covers the signed-in user's
// profile, and Files.Read is the scope that the listing names for both file actions. Joined by the
// separator, the list reads "offline_access User.Read Files.Read".
constexpr Sv kMicrosoftOnedriveOAuthScopes[] = {"offline_access", "User.Read", "Files.Read"};
// refreshTokenUrl repeats the address of tokenUrl, because both grants go to the same endpoint,
// but it is a member of its own and has to be edited separately. client_secret_post means that the
// secret is sent in the request body and not in a Basic header, and S256 is the hashed form of the
// PKCE challenge. The segment "common" in the URLs leaves the tenant open, so accounts from
// different organizations can sign in.
constexpr GeneratedOAuthMember kMicrosoftOnedriveOAuth[] = {
    {.key = "authorizationUrl",
     .text = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"},
    {.key = "tokenUrl", .text = "https://login.microsoftonline.com/common/oauth2/v2.0/token"},
    {.key = "refreshTokenUrl",
     .text = "https://login.microsoftonline.com/common/oauth2/v2.0/token"},
    {.key = "scopes", .texts = kMicrosoftOnedriveOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// Microsoft Outlook
constexpr GeneratedAction kMicrosoftOutlookActions[] = {
    {"outlook.message.search", "Search Outlook messages", "query", "message_results",
     "microsoft_outlook.message.search"},
    {"outlook.message.read", "Read Outlook message", "message", "message_detail",
     "microsoft_outlook.message.read"},
};
// This names the mailbox alone, although the connection also serves drives, sites and teams. Those
// kinds stay in the tables of their own products. The wider reach of the connection is expressed
// by the OAuth scopes and the instance action list below, not by adding kinds here.
constexpr GeneratedResourceKind kMicrosoftOutlookKinds[] = {
    {"mailbox", "Outlook mailbox"},
};
// The six terms are laid out in columns over two lines, so the wide gaps are alignment only. The
// term "calendar" widens the search but has no action behind it: the two actions above both
// concern messages. The last term is Chinese for "mail".
constexpr Sv kMicrosoftOutlookAliases[] = {"outlook",  "email",         "mail",
                                           "calendar", "microsoft 365", "邮件"};
// The title says Microsoft 365 and not Outlook because one client ID serves all four products,
// whose rows name "microsoft_outlook" as connection_owner. Replacing this ID therefore affects
// OneDrive, SharePoint and Teams actions as much as mail.
constexpr GeneratedField kMicrosoftOutlookConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Microsoft 365 client ID",
     .description = "OAuth client ID shared by Outlook, Teams, OneDrive, and SharePoint in Nuvra.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// As with the client ID, one secret serves the four products, both for the first exchange of the
// authorization code and for later refreshes. If the secret expires or is replaced with a wrong
// one, all eight actions of the shared connection lose their way to new tokens at once.
constexpr GeneratedField kMicrosoftOutlookCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Microsoft 365 client secret",
     .description = "OAuth client secret for the shared Microsoft 365 authorization code and "
                    "refresh-token lifecycle.",
     .order = 2,
     .secret = true,
     .doc_section = "oauth"},
};
// The list is the union of what the four products need: the common offline_access and User.Read,
// one mail scope, two file scopes, two for teams and channels, and one for sites, eight in all.
// Each Microsoft scope named in the letter's listing has to be in it, because those actions run on
// this connection. Files.Read and Files.Read.All both stay, since the listing asks for the first
// for OneDrive and the second for SharePoint documents.
constexpr Sv kMicrosoftOutlookOAuthScopes[] = {
    "offline_access", "User.Read",          "Mail.ReadBasic",        "Files.Read",
    "Files.Read.All", "Team.ReadBasic.All", "Channel.ReadBasic.All", "Sites.Read.All"};
// The endpoints and methods are the same as for the three other Microsoft products; what sets this
// table apart is its scope array. Connections made before a scope is added hold tokens granted for
// the old list, so widening the array generally means that users have to consent again before a
// new action can work.
constexpr GeneratedOAuthMember kMicrosoftOutlookOAuth[] = {
    {.key = "authorizationUrl",
     .text = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"},
    {.key = "tokenUrl", .text = "https://login.microsoftonline.com/common/oauth2/v2.0/token"},
    {.key = "refreshTokenUrl",
     .text = "https://login.microsoftonline.com/common/oauth2/v2.0/token"},
    {.key = "scopes", .texts = kMicrosoftOutlookOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};
// The one Microsoft 365 connection offers the actions of all four products.
constexpr Sv kMicrosoftOutlookInstanceActions[] = {
    "onedrive.file.search", "onedrive.file.read",     "outlook.message.search",
    "outlook.message.read", "sharepoint.site.search", "sharepoint.document.search",
    "teams.team.list",      "teams.channel.list",
};

// Microsoft SharePoint
constexpr GeneratedAction kMicrosoftSharepointActions[] = {
    {"sharepoint.site.search", "Search SharePoint sites", "query", "site_results",
     "microsoft_sharepoint.site.search"},
    {"sharepoint.document.search", "Search SharePoint documents", "query", "document_results",
     "microsoft_sharepoint.document.search"},
};
// The kind "site" covers both actions, site search and document search, and the listing uses it
// for both. Documents have no kind of their own, so code that sorts actions by kind puts the
// document search beside the site search and not beside OneDrive's files.
constexpr GeneratedResourceKind kMicrosoftSharepointKinds[] = {
    {"site", "SharePoint sites"},
};
// The last term is Chinese for "knowledge base", in line with the row's category "Knowledge Base".
// It is three characters but 9 bytes in UTF-8, so any length limit applied to string_view::size
// would count it as nine.
constexpr Sv kMicrosoftSharepointAliases[] = {"sharepoint", "sites", "documents", "microsoft 365",
                                              "知识库"};
// The client ID is marked as not secret, and the secret follows in the next array with the order
// value 2. The text speaks of a SharePoint app, while the row hands the connection to
// "microsoft_outlook", whose own client ID field is worded for all four products.
constexpr GeneratedField kMicrosoftSharepointConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Microsoft SharePoint client ID",
     .description = "OAuth client ID for the Microsoft SharePoint app connected to Nuvra.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// The split between the two literals falls after "codes" here, with the space again kept at the
// end of the first line. Reflowing the text has to preserve exactly one space at the join.
constexpr GeneratedField kMicrosoftSharepointCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Microsoft SharePoint client secret",
     .description = "OAuth client secret for exchanging Microsoft SharePoint authorization codes "
                    "and refresh tokens.",
     .order = 2,
     .secret = true,
     .doc_section = "oauth"},
};
// Files.Read.All is wider than OneDrive's Files.Read: it covers files that the user can reach, not
// just the user's own, and a document search across sites needs that. Sites.Read.All finds the
// sites themselves. Document search names both in the listing, while site search names only
// Sites.Read.All.
constexpr Sv kMicrosoftSharepointOAuthScopes[] = {"offline_access", "User.Read", "Files.Read.All",
                                                  "Sites.Read.All"};
// The member "scopes" points at the SharePoint array just above, the only line that differs from
// the neighboring Microsoft tables. When such a table is copied, a forgotten change on that line
// would still compile and would ask for another product's permissions.
constexpr GeneratedOAuthMember kMicrosoftSharepointOAuth[] = {
    {.key = "authorizationUrl",
     .text = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"},
    {.key = "tokenUrl", .text = "https://login.microsoftonline.com/common/oauth2/v2.0/token"},
    {.key = "refreshTokenUrl",
     .text = "https://login.microsoftonline.com/common/oauth2/v2.0/token"},
    {.key = "scopes", .texts = kMicrosoftSharepointOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// Microsoft Teams
constexpr GeneratedAction kMicrosoftTeamsActions[] = {
    {"teams.team.list", "List joined Teams", "account", "team_results",
     "microsoft_teams.team.list"},
    {"teams.channel.list", "List Teams channels", "team", "channel_results",
     "microsoft_teams.channel.list"},
};
// Channels are listed under the kind "team" as well: a channel exists inside a team, and the
// listing places teams.team.list and teams.channel.list under the same kind. No separate channel
// kind exists for other code to look up.
constexpr GeneratedResourceKind kMicrosoftTeamsKinds[] = {
    {"team", "Teams workspace"},
};
// "chat" and "meeting" are search terms only. The two actions list teams and channels, and the
// scopes requested for Teams do not reach chats or meetings. The last term is Chinese for "team".
constexpr Sv kMicrosoftTeamsAliases[] = {"teams", "chat", "meeting", "microsoft 365", "团队"};
// The four Microsoft products each carry a client ID field with the same key, "clientId". Values
// are therefore told apart by provider id, and merging the fields of several products into one map
// by key would leave only one of them.
constexpr GeneratedField kMicrosoftTeamsConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Microsoft Teams client ID",
     .description = "OAuth client ID for the Microsoft Teams app connected to Nuvra.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// doc_section is "oauth" for both the ID and the secret, while API key providers use "credential"
// for the key. Code that gathers help texts by section therefore finds this secret under "oauth",
// and has to go by the secret flag and not the section to recognize a confidential value.
constexpr GeneratedField kMicrosoftTeamsCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Microsoft Teams client secret",
     .description = "OAuth client secret for exchanging Microsoft Teams authorization codes and "
                    "refresh tokens.",
     .order = 2,
     .secret = true,
     .doc_section = "oauth"},
};
// The two actions need one scope each: Team.ReadBasic.All to list the joined teams and
// Channel.ReadBasic.All to list channels. Dropping the second would leave the team list working
// and make only the channel list fail. Both scopes also stand in the shared Outlook list.
constexpr Sv kMicrosoftTeamsOAuthScopes[] = {"offline_access", "User.Read", "Team.ReadBasic.All",
                                             "Channel.ReadBasic.All"};
// The scope array is handed over through texts, and the separator next to it says how the entries
// are joined for the request. The separator is a single space, as OAuth prescribes, so no scope
// may itself contain a space.
constexpr GeneratedOAuthMember kMicrosoftTeamsOAuth[] = {
    {.key = "authorizationUrl",
     .text = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize"},
    {.key = "tokenUrl", .text = "https://login.microsoftonline.com/common/oauth2/v2.0/token"},
    {.key = "refreshTokenUrl",
     .text = "https://login.microsoftonline.com/common/oauth2/v2.0/token"},
    {.key = "scopes", .texts = kMicrosoftTeamsOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// Miro
constexpr GeneratedAction kMiroActions[] = {
    {"board.list", "Read Miro board", "resource", "board_results"},
};
// The label is in the singular, "Miro board", while Monday's label for the same kind id reads
// "Monday boards". Since "board" serves two providers, a lookup by kind has to include the
// provider id, or it would mix the two.
constexpr GeneratedResourceKind kMiroKinds[] = {
    {"board", "Miro board"},
};
// The second and third terms are the halves of the action id board.list. "board" comes close to
// Monday's "boards" but is not the same string, so an exact match on either form finds just one of
// the two providers.
constexpr Sv kMiroAliases[] = {"miro", "board", "list"};
// There is no base URL field, as with the other OAuth providers of this letter. The API address is
// fixed in the row's official_base_url, and the user supplies only the identity of the app.
constexpr GeneratedField kMiroConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Miro client ID",
     .description = "OAuth client ID for Miro.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// The order value is 3 with no 2 in between, just as for Meta Ads. Sorting still gives the ID
// before the secret. A new field between them could take 2 without renumbering the others.
constexpr GeneratedField kMiroCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Miro client secret",
     .description = "OAuth client secret for Miro.",
     .order = 3,
     .secret = true,
     .doc_section = "oauth"},
};
// The scope has the form resource, colon, verb, which is Miro's own notation and is sent exactly
// as it stands. It has to remain identical to kBoardsRead in the listing, where it is written a
// second time.
constexpr Sv kMiroOAuthScopes[] = {"boards:read"};
// The authorization page and the token endpoint are on different hosts, so one cannot be derived
// from the other and both are given in full. There is no refreshTokenUrl member: code that renews
// a token must check for the key before using it and must not assume that every OAuth table has
// one.
constexpr GeneratedOAuthMember kMiroOAuth[] = {
    {.key = "authorizationUrl", .text = "https://miro.com/oauth/authorize"},
    {.key = "tokenUrl", .text = "https://api.miro.com/v1/oauth/token"},
    {.key = "scopes", .texts = kMiroOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// Missive
constexpr GeneratedAction kMissiveActions[] = {
    {"account.read", "Read Missive account status", "resource", "account_status"},
};
// Missive comes after Miro because 'r' sorts before 's' in the third letter. Its tables go back to
// the API key form, so neighboring rows can differ in auth type, and code that walks the rows
// cannot carry that over from one to the next.
constexpr GeneratedResourceKind kMissiveKinds[] = {
    {"communication_account", "Missive account"},
};
// As with Mattermost, the category "Communication" and the fixed last word coincide, so the list
// has three elements and two distinct terms.
constexpr Sv kMissiveAliases[] = {"missive", "communication", "communication"};
// The address fields of the catalog providers differ only in the provider name and the default.
// That sameness is why a wrong default is easy to miss: the compiler accepts another provider's
// address here without complaint, so it has to be compared with the row by eye.
constexpr GeneratedField kMissiveConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Missive API base URL.",
     .default_value = "https://missiveapp.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The provider needs this one key besides the address; there is no user name or second half, as
// there is for MongoDB Atlas. If a provider asks for two values, each gets its own element with
// its own key and order.
constexpr GeneratedField kMissiveCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Missive credential",
     .description = "Least-privilege credential for a future Missive read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Mixpanel
constexpr GeneratedAction kMixpanelActions[] = {
    {"report.read", "Read Mixpanel report", "resource", "report_results"},
};
// The kind "report" matches the listing entry, which carries the auth type "custom_credential"
// where most non-OAuth entries say "api_key". The kind itself says nothing about the login, so
// code must not infer one from the other.
constexpr GeneratedResourceKind kMixpanelKinds[] = {
    {"report", "Mixpanel report"},
};
// As for Meta Ads, the terms are the name and the two halves of the action id: report.read gives
// "report" and "read".
constexpr Sv kMixpanelAliases[] = {"mixpanel", "report", "read"};
// This is the provider's only field, and its order is 2 although there is no field with 1, so the
// smallest order value is not necessarily 1. There is no config array at all: C++ has no arrays of
// zero length, so a provider without settings leaves connection_config out of its row and does not
// name an empty table. Code that reads the settings has to handle that case.
constexpr GeneratedField kMixpanelCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Mixpanel API credential",
     .description = "Least-privilege read credential for Mixpanel.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Mocean
constexpr GeneratedAction kMoceanActions[] = {
    {"account.read", "Read Mocean account status", "resource", "account_status"},
};
// Mocean precedes Modio AI in the rows because the ids first differ at the third letter, 'c'
// before 'd'. A new id has to be placed by the same whole-string comparison, since the letter's
// rows are kept in ascending byte order.
constexpr GeneratedResourceKind kMoceanKinds[] = {
    {"communication_account", "Mocean account"},
};
// The category is "Communication", so the middle and last terms coincide here too. The service's
// field of work is not expressed in any alias; it can be found by its name or by the broad term
// only.
constexpr Sv kMoceanAliases[] = {"mocean", "communication", "communication"};
// The default here has no "www" prefix, in agreement with the row's official_base_url. Both are
// literals, and a correction to one leaves the other untouched.
constexpr GeneratedField kMoceanConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Mocean API base URL.",
     .default_value = "https://moceanapi.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The key is asked for after the address, by the order values 1 and 2. Since the row sets no
// action_ready, having a stored key does not in itself mean that the action can be run.
constexpr GeneratedField kMoceanCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Mocean credential",
     .description = "Least-privilege credential for a future Mocean read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Modio AI
constexpr GeneratedAction kModioAiActions[] = {
    {"account.read", "Read Modio AI account status", "resource", "account_status"},
};
// The label "Modio AI account" has a space, while the provider id is "modio_ai" with an
// underscore. Labels are for display and must not be used to rebuild an id.
constexpr GeneratedResourceKind kModioAiKinds[] = {
    {"communication_account", "Modio AI account"},
};
// The first alias is "modio ai" with a space, which shows that it follows the display name and not
// the id "modio_ai". A lookup that compares only aliases would not find the underscore form, so
// the id has to be compared as well.
constexpr Sv kModioAiAliases[] = {"modio ai", "communication", "communication"};
// The tables are as complete as for the other catalog providers, though the row has no local_asset
// and sets has_local_asset = false. A user interface therefore has to handle a provider that can
// be configured but has no bundled logo.
constexpr GeneratedField kModioAiConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Modio AI API base URL.",
     .default_value = "https://modio.ai",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The constant is called kModioAiCredentials while its single entry has the key "apiKey". Only the
// key and the provider id exist outside this translation unit; the constant's name is local to the
// unnamed namespace and can be changed together with its row.
constexpr GeneratedField kModioAiCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Modio AI credential",
     .description = "Least-privilege credential for a future Modio AI read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Monday.com
constexpr GeneratedAction kMondayActions[] = {
    {"board.list", "List Monday boards", "account", "board_results"},
    {"item.list", "List Monday items", "account", "item_results"},
};
// Both actions are listed under "board", item.list included, since items live on boards. There is
// no item kind, so an authorization or filter by kind treats boards and their items alike.
constexpr GeneratedResourceKind kMondayKinds[] = {
    {"board", "Monday boards"},
};
// "boards" and "tasks" are plural search words, and the last term is Chinese for "project", which
// matches the category "Project Management". The provider id is "monday" although the display name
// is "Monday.com", and the alias follows the id.
constexpr Sv kMondayAliases[] = {"monday", "boards", "tasks", "项目"};
// With no default, the value has to come from the user's own app registration, in line with the
// row's delivery_mode "byo_oauth". The field is a plain string and names no pattern, so this table
// sets no rule for its form.
constexpr GeneratedField kMondayConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Monday.com client ID",
     .description = "OAuth client ID for the Monday.com app connected to Nuvra.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// The order is 2 here, directly after the client ID, while Meta Ads and Miro use 3 for the same
// field. Code must therefore find the client secret by its key and never by its order value.
constexpr GeneratedField kMondayCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Monday.com client secret",
     .description =
         "OAuth client secret for exchanging Monday.com authorization codes and refresh tokens.",
     .order = 2,
     .secret = true,
     .doc_section = "oauth"},
};
// The single scope "read" is spelled the same as kRead in the listing, which many api_key entries
// also use. For Monday the word is actually sent to the authorization server, so renaming it in
// the listing for the sake of the others would break the match with this table.
constexpr Sv kMondayOAuthScopes[] = {"read"};
// The token and refresh addresses are the same, but both keys are present, which tells a reader of
// the table that refreshing is available; Meta Ads and Miro leave the second key out. The OAuth
// host is also different from the API address in official_base_url, so neither can be built from
// the other.
constexpr GeneratedOAuthMember kMondayOAuth[] = {
    {.key = "authorizationUrl", .text = "https://auth.monday.com/oauth2/authorize"},
    {.key = "tokenUrl", .text = "https://auth.monday.com/oauth2/token"},
    {.key = "refreshTokenUrl", .text = "https://auth.monday.com/oauth2/token"},
    {.key = "scopes", .texts = kMondayOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// MongoDB Atlas Administration
constexpr GeneratedAction kMongodbAtlasActions[] = {
    {"project.list", "List MongoDB Atlas projects", "resource", "database_project_results"},
};
// The kind is "database_project", but the action id is project.list without the prefix. Code
// cannot get the kind by cutting the action id at the dot, as happens to work for report.read and
// board.list.
constexpr GeneratedResourceKind kMongodbAtlasKinds[] = {
    {"database_project", "MongoDB Atlas Administration database project"},
};
// The first term is the full display name in lower case, the second is the kind id with its
// underscore turned into a space, and the third is the action id with its dot turned into a space:
// project.list gives "project list". The short form "mongodb atlas" has no entry of its own, so an
// exact alias match on it finds nothing here.
constexpr Sv kMongodbAtlasAliases[] = {"mongodb atlas administration", "database project",
                                       "project list"};
// The default is the same address as the row's official_base_url, while the row's documentation
// links and website differ from it. This is an administration address; it lists projects and is
// not the address of a database cluster that an application connects to.
constexpr GeneratedField kMongodbAtlasConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description =
         "Official, regional, workspace, or cluster MongoDB Atlas Administration base URL.",
     .default_value = "https://cloud.mongodb.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Digest authentication needs both halves, the public key as the user name and the private key as
// the password, so one without the other is of no use. The public half is marked secret as well,
// which keeps both out of the plain configuration. The order continues over the arrays: base URL
// 1, public key 2, private key 3. Code that expects exactly one credential per provider fails
// here.
constexpr GeneratedField kMongodbAtlasCredentials[] = {
    {.key = "publicKey",
     .type = "password",
     .title = "MongoDB Atlas public key",
     .description = "Public half of a least-privilege MongoDB Atlas Administration API key.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
    {.key = "privateKey",
     .type = "password",
     .title = "MongoDB Atlas private key",
     .description = "Private half of the MongoDB Atlas Administration API key used only in memory "
                    "for Digest authentication.",
     .order = 3,
     .secret = true,
     .doc_section = "credential"},
};

// Moosend
constexpr GeneratedAction kMoosendActions[] = {
    {"account.read", "Read Moosend account status", "resource", "account_status"},
};
// The block returns to the communication catalog after MongoDB Atlas. The listing is arranged
// differently: there Moosend stands among the shared-kind entries at the top, ahead of Mailchimp,
// so positions in the two files cannot be matched by index.
constexpr GeneratedResourceKind kMoosendKinds[] = {
    {"communication_account", "Moosend account"},
};
// The middle term is "email", from the category "Email", although the id does not begin with
// "mail" as the other mail services' ids do. The alias is thus what lets a search for mail
// services find it.
constexpr Sv kMoosendAliases[] = {"moosend", "email", "communication"};
// The field is optional in effect, because the default fills it. The default serves as a starting
// value only and does not change any connection that already has its own address stored, unless
// other code applies it again.
constexpr GeneratedField kMoosendConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Moosend API base URL.",
     .default_value = "https://moosend.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The secret has its own array, so code that shows or exports settings can pass over
// credential_fields as a whole and does not have to pick single fields out by flag.
constexpr GeneratedField kMoosendCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Moosend credential",
     .description = "Least-privilege credential for a future Moosend read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// MSG91
constexpr GeneratedAction kMsg91Actions[] = {
    {"account.read", "Read MSG91 account status", "resource", "account_status"},
};
// The label writes the name in capitals, "MSG91", as the display name does, while the id and alias
// are in lower case. A comparison between label and id would have to fold case to succeed.
constexpr GeneratedResourceKind kMsg91Kinds[] = {
    {"communication_account", "MSG91 account"},
};
// Three elements and two distinct terms again, because the category is "Communication". Removing
// the category term and keeping the fixed one would leave the set of terms the same.
constexpr Sv kMsg91Aliases[] = {"msg91", "communication", "communication"};
// The default and the row's official_base_url agree, and digits in the name have no special
// treatment anywhere in the block: the id "msg91" sorts by its bytes like any other, after
// "moosend" and before "mxtoolbox".
constexpr GeneratedField kMsg91Config[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted MSG91 API base URL.",
     .default_value = "https://msg91.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The description is the text that differs from provider to provider while key, type, order and
// section stay the same. That regularity lets one form and one storage path serve all the
// single-key providers.
constexpr GeneratedField kMsg91Credentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "MSG91 credential",
     .description = "Least-privilege credential for a future MSG91 read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// MxToolbox
constexpr GeneratedAction kMxtoolboxActions[] = {
    {"account.read", "Read MxToolbox account status", "resource", "account_status"},
};
// This is the last block of the letter. Its row has to stay last as well while the ids are in
// ascending order, since 'x' follows the 's' of "msg91" in second place.
constexpr GeneratedResourceKind kMxtoolboxKinds[] = {
    {"communication_account", "MxToolbox account"},
};
// The category is "Email Verification", so the list shares its middle term with Mailboxlayer,
// MailboxValidator and Mailcheck. An edit to the wording of that term should cover all four, or a
// search would start to find only some of them.
constexpr Sv kMxtoolboxAliases[] = {"mxtoolbox", "email verification", "communication"};
// The setting is written out in full and not shared with the other providers through a common
// constant, because title, description and default all live in one literal element. A change meant
// for all base URL fields therefore has to be repeated in each block.
constexpr GeneratedField kMxtoolboxConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted MxToolbox API base URL.",
     .default_value = "https://mxtoolbox.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The array must be defined before kProviders, whose row names it; the same holds for the other
// tables, which is why the rows come after all the blocks.
constexpr GeneratedField kMxtoolboxCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "MxToolbox credential",
     .description = "Least-privilege credential for a future MxToolbox read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// In the order the letter registers them.
const std::array<GeneratedProvider, 28> kProviders = {{
    {.id = "mailbluster",
     .display_name = "MailBluster",
     .category = "Email",
     .actions = kMailblusterActions,
     .resource_kinds = kMailblusterKinds,
     .manifest_version = "0.1.0",
     .aliases = kMailblusterAliases,
     .docs_connect = "https://mailbluster.com",
     .setup_guide_url = "https://mailbluster.com",
     .official_base_url = "https://mailbluster.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://mailbluster.com",
     .local_asset = "/connection-brands/apps/mailbluster.png",
     .auth_label = "MailBluster connection credential",
     .connection_config = kMailblusterConfig,
     .credential_fields = kMailblusterCredentials,
     .manifest_fingerprint = "707c80f297483b95d122467c399ac448bbdbf60086ce0fa2cebcac6a4a23e5c3"},
    {.id = "mailboxlayer",
     .display_name = "Mailboxlayer",
     .category = "Email Verification",
     .actions = kMailboxlayerActions,
     .resource_kinds = kMailboxlayerKinds,
     .manifest_version = "0.1.0",
     .aliases = kMailboxlayerAliases,
     .docs_connect = "https://mailboxlayer.com",
     .setup_guide_url = "https://mailboxlayer.com",
     .official_base_url = "https://mailboxlayer.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://mailboxlayer.com",
     .local_asset = "/connection-brands/apps/mailboxlayer.png",
     .auth_label = "Mailboxlayer connection credential",
     .connection_config = kMailboxlayerConfig,
     .credential_fields = kMailboxlayerCredentials,
     .manifest_fingerprint = "4c9e56505fe71dead672446c1ee7e8b91e6bb4d2c7e66ce13aa262ef019f9446"},
    {.id = "mailboxvalidator",
     .display_name = "MailboxValidator",
     .category = "Email Verification",
     .actions = kMailboxvalidatorActions,
     .resource_kinds = kMailboxvalidatorKinds,
     .manifest_version = "0.1.0",
     .aliases = kMailboxvalidatorAliases,
     .docs_connect = "https://www.mailboxvalidator.com",
     .setup_guide_url = "https://www.mailboxvalidator.com",
     .official_base_url = "https://www.mailboxvalidator.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.mailboxvalidator.com",
     .local_asset = "/connection-brands/apps/mailboxvalidator.png",
     .auth_label = "MailboxValidator connection credential",
     .connection_config = kMailboxvalidatorConfig,
     .credential_fields = kMailboxvalidatorCredentials,
     .manifest_fingerprint = "c2e1622cb398b816e2a1d6d085dc068ddbdf16aa7985364f1dca716e7e3fd9b8"},
    {.id = "mailcheck",
     .display_name = "Mailcheck",
     .category = "Email Verification",
     .actions = kMailcheckActions,
     .resource_kinds = kMailcheckKinds,
     .manifest_version = "0.1.0",
     .aliases = kMailcheckAliases,
     .docs_connect = "https://www.mailcheck.co",
     .setup_guide_url = "https://www.mailcheck.co",
     .official_base_url = "https://www.mailcheck.co",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.mailcheck.co",
     .local_asset = "/connection-brands/apps/mailcheck.png",
     .auth_label = "Mailcheck connection credential",
     .connection_config = kMailcheckConfig,
     .credential_fields = kMailcheckCredentials,
     .manifest_fingerprint = "73089ed9b73562e047b4933e4b10a34d145cdd4684fdca6c2297aa59e1906d4d"},
    {.id = "mailchimp",
     .display_name = "Mailchimp",
     .category = "Marketing",
     .actions = kMailchimpActions,
     .resource_kinds = kMailchimpKinds,
     .manifest_version = "0.1.0",
     .aliases = kMailchimpAliases,
     .docs_connect = "https://mailchimp.com/developer/marketing/guides/access-user-data-oauth-2/",
     .setup_guide_url = "https://mailchimp.com/developer/marketing/api/",
     .brand_color = "#FFE01B",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://mailchimp.com",
     .local_asset = "/connection-brands/apps/mailchimp.svg",
     .auth_label = "Mailchimp Marketing API key",
     .connection_config = kMailchimpConfig,
     .credential_fields = kMailchimpCredentials,
     .action_ready = true,
     .manifest_fingerprint = "20bdf1278faf57ba835c9c05b2fd606b540f2fc9a6c8d563080688764964cfbb"},
    {.id = "mailercloud",
     .display_name = "Mailercloud",
     .category = "Email",
     .actions = kMailercloudActions,
     .resource_kinds = kMailercloudKinds,
     .manifest_version = "0.1.0",
     .aliases = kMailercloudAliases,
     .docs_connect = "https://www.mailercloud.com",
     .setup_guide_url = "https://www.mailercloud.com",
     .official_base_url = "https://www.mailercloud.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.mailercloud.com",
     .local_asset = "/connection-brands/apps/mailercloud.png",
     .auth_label = "Mailercloud connection credential",
     .connection_config = kMailercloudConfig,
     .credential_fields = kMailercloudCredentials,
     .manifest_fingerprint = "0292d1461e7e3e2319cd83835250bef0a983191ddbec439ab89e3726c90671b4"},
    {.id = "mailerlite",
     .display_name = "MailerLite",
     .category = "Email",
     .actions = kMailerliteActions,
     .resource_kinds = kMailerliteKinds,
     .manifest_version = "0.1.0",
     .aliases = kMailerliteAliases,
     .docs_connect = "https://www.mailerlite.com",
     .setup_guide_url = "https://www.mailerlite.com",
     .official_base_url = "https://www.mailerlite.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.mailerlite.com",
     .local_asset = "/connection-brands/apps/mailerlite.png",
     .auth_label = "MailerLite connection credential",
     .connection_config = kMailerliteConfig,
     .credential_fields = kMailerliteCredentials,
     .manifest_fingerprint = "155140beaeabd53308d1566bfb82bc3ebf2d6e37157482b5d5af7043b8985b17"},
    {.id = "mailersend",
     .display_name = "MailerSend",
     .category = "Email",
     .actions = kMailersendActions,
     .resource_kinds = kMailersendKinds,
     .manifest_version = "0.1.0",
     .aliases = kMailersendAliases,
     .docs_connect = "https://developers.mailersend.com/api/v1/",
     .setup_guide_url = "https://developers.mailersend.com/api/v1/",
     .official_base_url = "https://www.mailersend.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.mailersend.com",
     .local_asset = "/connection-brands/apps/mailersend.svg",
     .auth_label = "MailerSend connection credential",
     .connection_config = kMailersendConfig,
     .credential_fields = kMailersendCredentials,
     .action_ready = true,
     .manifest_fingerprint = "fb6b45fef835a0cac5d247648383b8027f9652a70c31982bda1f287a3af95eb9"},
    {.id = "mailgun",
     .display_name = "Mailgun",
     .category = "Email",
     .actions = kMailgunActions,
     .resource_kinds = kMailgunKinds,
     .manifest_version = "0.1.0",
     .aliases = kMailgunAliases,
     .docs_connect = "https://www.mailgun.com",
     .setup_guide_url = "https://www.mailgun.com",
     .official_base_url = "https://www.mailgun.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.mailgun.com",
     .local_asset = "/connection-brands/apps/mailgun.svg",
     .auth_label = "Mailgun connection credential",
     .connection_config = kMailgunConfig,
     .credential_fields = kMailgunCredentials,
     .manifest_fingerprint = "e61c8873adf81523f84426ba9b6a57413643480900ee2c42d71dd56528429d5a"},
    {.id = "mails",
     .display_name = "Mails",
     .category = "Email",
     .actions = kMailsActions,
     .resource_kinds = kMailsKinds,
     .manifest_version = "0.1.0",
     .aliases = kMailsAliases,
     .docs_connect = "https://mails.so",
     .setup_guide_url = "https://mails.so",
     .official_base_url = "https://mails.so",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://mails.so",
     .local_asset = "/connection-brands/apps/mails.png",
     .auth_label = "Mails connection credential",
     .connection_config = kMailsConfig,
     .credential_fields = kMailsCredentials,
     .manifest_fingerprint = "f9c7e5bd4407624ddb308fe8f29494bfcbaed0b3cf68b8c9d658541fa7438309"},
    {.id = "mailsaur",
     .display_name = "Mailsaur",
     .category = "Email Testing",
     .actions = kMailsaurActions,
     .resource_kinds = kMailsaurKinds,
     .manifest_version = "0.1.0",
     .aliases = kMailsaurAliases,
     .docs_connect = "https://mailsaur.com",
     .setup_guide_url = "https://mailsaur.com",
     .official_base_url = "https://mailsaur.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://mailsaur.com",
     .auth_label = "Mailsaur connection credential",
     .connection_config = kMailsaurConfig,
     .credential_fields = kMailsaurCredentials,
     .manifest_fingerprint = "dec2da64d4d5a12c86f1495ec824766b6ffa0ce535f6f5801ffb4753dbad4b08",
     .has_local_asset = false},
    {.id = "mailtrap",
     .display_name = "Mailtrap",
     .category = "Email Testing",
     .actions = kMailtrapActions,
     .resource_kinds = kMailtrapKinds,
     .manifest_version = "0.1.0",
     .aliases = kMailtrapAliases,
     .docs_connect = "https://mailtrap.io",
     .setup_guide_url = "https://mailtrap.io",
     .official_base_url = "https://mailtrap.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://mailtrap.io",
     .local_asset = "/connection-brands/apps/mailtrap.svg",
     .auth_label = "Mailtrap connection credential",
     .connection_config = kMailtrapConfig,
     .credential_fields = kMailtrapCredentials,
     .manifest_fingerprint = "23c1700350e211268cbc1413c62cd781e9ed7278615bc2a5a878d2a308d7d999"},
    {.id = "mattermost",
     .display_name = "Mattermost",
     .category = "Communication",
     .actions = kMattermostActions,
     .resource_kinds = kMattermostKinds,
     .manifest_version = "0.1.0",
     .aliases = kMattermostAliases,
     .docs_connect = "https://mattermost.com",
     .setup_guide_url = "https://mattermost.com",
     .official_base_url = "https://mattermost.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://mattermost.com",
     .local_asset = "/connection-brands/apps/mattermost.svg",
     .auth_label = "Mattermost connection credential",
     .connection_config = kMattermostConfig,
     .credential_fields = kMattermostCredentials,
     .manifest_fingerprint = "24f5106b6752546a4caa412f691a776f8d374dcb34d4aa2032e8ed11532e1e05"},
    {.id = "meta_ads",
     .display_name = "Meta Ads",
     .category = "Marketing",
     .auth_type = "oauth2",
     .actions = kMetaAdsActions,
     .resource_kinds = kMetaAdsKinds,
     .manifest_version = "1.0.0",
     .aliases = kMetaAdsAliases,
     .docs_connect = "https://developers.facebook.com/docs/marketing-apis/",
     .setup_guide_url = "https://developers.facebook.com/docs/marketing-apis/",
     .official_base_url = "https://graph.facebook.com",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://www.facebook.com",
     .local_asset = "/connection-brands/apps/meta_ads.svg",
     .auth_label = "Meta Ads OAuth",
     .oauth = kMetaAdsOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kMetaAdsConfig,
     .credential_fields = kMetaAdsCredentials,
     .action_ready = true,
     .manifest_fingerprint = "a1e11e8183d883fae8e24e086c1cd9dd9cf92c162ee5647ff00c7140ef136a2b"},
    {.id = "microsoft_onedrive",
     .display_name = "Microsoft OneDrive",
     .category = "File Storage",
     .auth_type = "oauth2",
     .actions = kMicrosoftOnedriveActions,
     .resource_kinds = kMicrosoftOnedriveKinds,
     .manifest_version = "0.2.0",
     .aliases = kMicrosoftOnedriveAliases,
     .docs_connect =
         "https://learn.microsoft.com/en-us/entra/identity-platform/v2-oauth2-auth-code-flow",
     .setup_guide_url = "https://learn.microsoft.com/en-us/graph/api/resources/onedrive",
     .official_base_url = "https://graph.microsoft.com/v1.0",
     .brand_color = "#0078D4",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://www.microsoft.com/microsoft-365/onedrive",
     .icon_url = "https://www.microsoft.com/microsoft-365/onedrive/favicon.ico",
     .favicon_url = "https://www.microsoft.com/favicon.ico",
     .local_asset = "/connection-brands/apps/microsoft_onedrive.svg",
     .auth_label = "Microsoft OneDrive OAuth",
     .oauth = kMicrosoftOnedriveOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kMicrosoftOnedriveConfig,
     .credential_fields = kMicrosoftOnedriveCredentials,
     .action_ready = true,
     .manifest_fingerprint = "c785b282f5c2fd733c43d131af51c0e5f944f62b6238d28d35d5ef5dc359e034",
     .connection_owner = "microsoft_outlook"},
    {.id = "microsoft_outlook",
     .display_name = "Microsoft Outlook",
     .category = "Communication",
     .auth_type = "oauth2",
     .actions = kMicrosoftOutlookActions,
     .resource_kinds = kMicrosoftOutlookKinds,
     .manifest_version = "0.2.0",
     .aliases = kMicrosoftOutlookAliases,
     .docs_connect =
         "https://learn.microsoft.com/en-us/entra/identity-platform/v2-oauth2-auth-code-flow",
     .setup_guide_url = "https://learn.microsoft.com/en-us/graph/api/resources/mail-api-overview",
     .official_base_url = "https://graph.microsoft.com/v1.0",
     .brand_color = "#0078D4",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://outlook.office.com",
     .icon_url = "https://outlook.office.com/favicon.ico",
     .favicon_url = "https://outlook.office.com/favicon.ico",
     .local_asset = "/connection-brands/apps/microsoft_outlook.png",
     .auth_label = "Microsoft Outlook OAuth",
     .oauth = kMicrosoftOutlookOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kMicrosoftOutlookConfig,
     .credential_fields = kMicrosoftOutlookCredentials,
     .action_ready = true,
     .manifest_fingerprint = "19e1c31044fa342048563305f0a65facde2f8c5d7356a21aff487a7999c07112",
     .connection_owner = "microsoft_outlook",
     .instance_capability_ids = kMicrosoftOutlookInstanceActions,
     .instance_resource_count = 4},
    {.id = "microsoft_sharepoint",
     .display_name = "Microsoft SharePoint",
     .category = "Knowledge Base",
     .auth_type = "oauth2",
     .actions = kMicrosoftSharepointActions,
     .resource_kinds = kMicrosoftSharepointKinds,
     .manifest_version = "0.2.0",
     .aliases = kMicrosoftSharepointAliases,
     .docs_connect =
         "https://learn.microsoft.com/en-us/entra/identity-platform/v2-oauth2-auth-code-flow",
     .setup_guide_url = "https://learn.microsoft.com/en-us/graph/api/resources/sharepoint",
     .official_base_url = "https://graph.microsoft.com/v1.0",
     .brand_color = "#038387",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://www.microsoft.com/microsoft-365/sharepoint/collaboration",
     .icon_url = "https://www.microsoft.com/microsoft-365/sharepoint/collaboration/favicon.ico",
     .favicon_url = "https://www.microsoft.com/favicon.ico",
     .local_asset = "/connection-brands/apps/microsoft_sharepoint.png",
     .auth_label = "Microsoft SharePoint OAuth",
     .oauth = kMicrosoftSharepointOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kMicrosoftSharepointConfig,
     .credential_fields = kMicrosoftSharepointCredentials,
     .action_ready = true,
     .manifest_fingerprint = "f50929cc4da67954f4000b73cc9c7ab37e3f58709fb69d8129d0f07f4ca9779a",
     .connection_owner = "microsoft_outlook"},
    {.id = "microsoft_teams",
     .display_name = "Microsoft Teams",
     .category = "Communication",
     .auth_type = "oauth2",
     .actions = kMicrosoftTeamsActions,
     .resource_kinds = kMicrosoftTeamsKinds,
     .manifest_version = "0.2.0",
     .aliases = kMicrosoftTeamsAliases,
     .docs_connect =
         "https://learn.microsoft.com/en-us/entra/identity-platform/v2-oauth2-auth-code-flow",
     .setup_guide_url = "https://learn.microsoft.com/en-us/graph/api/resources/teams-api-overview",
     .official_base_url = "https://graph.microsoft.com/v1.0",
     .brand_color = "#6264A7",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://www.microsoft.com/microsoft-teams",
     .icon_url = "https://www.microsoft.com/microsoft-teams/favicon.ico",
     .favicon_url = "https://www.microsoft.com/favicon.ico",
     .local_asset = "/connection-brands/apps/microsoft_teams.svg",
     .auth_label = "Microsoft Teams OAuth",
     .oauth = kMicrosoftTeamsOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kMicrosoftTeamsConfig,
     .credential_fields = kMicrosoftTeamsCredentials,
     .action_ready = true,
     .manifest_fingerprint = "565a9e7514bca248baddad78eb21d42a73f6ee432491cfcfd782b6fd64609443",
     .connection_owner = "microsoft_outlook"},
    {.id = "miro",
     .display_name = "Miro",
     .category = "Productivity",
     .auth_type = "oauth2",
     .actions = kMiroActions,
     .resource_kinds = kMiroKinds,
     .manifest_version = "1.0.0",
     .aliases = kMiroAliases,
     .docs_connect = "https://developers.miro.com/reference/api-reference",
     .setup_guide_url = "https://developers.miro.com/reference/api-reference",
     .official_base_url = "https://api.miro.com",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://miro.com",
     .local_asset = "/connection-brands/apps/miro.svg",
     .auth_label = "Miro OAuth",
     .oauth = kMiroOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kMiroConfig,
     .credential_fields = kMiroCredentials,
     .action_ready = true,
     .manifest_fingerprint = "2c9d0fbbbca4bbf8f1970877cd5de9332ec1bf15b7f5a2fe59c5db779e958e47"},
    {.id = "missive",
     .display_name = "Missive",
     .category = "Communication",
     .actions = kMissiveActions,
     .resource_kinds = kMissiveKinds,
     .manifest_version = "0.1.0",
     .aliases = kMissiveAliases,
     .docs_connect = "https://missiveapp.com",
     .setup_guide_url = "https://missiveapp.com",
     .official_base_url = "https://missiveapp.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://missiveapp.com",
     .local_asset = "/connection-brands/apps/missive.png",
     .auth_label = "Missive connection credential",
     .connection_config = kMissiveConfig,
     .credential_fields = kMissiveCredentials,
     .manifest_fingerprint = "b46f3cd80492070fd09659481621b3990a3001b7b9680cdc8119364f8489c0c2"},
    {.id = "mixpanel",
     .display_name = "Mixpanel",
     .category = "Data",
     .auth_type = "custom_credential",
     .actions = kMixpanelActions,
     .resource_kinds = kMixpanelKinds,
     .manifest_version = "1.0.0",
     .aliases = kMixpanelAliases,
     .docs_connect = "https://developer.mixpanel.com/reference/overview",
     .setup_guide_url = "https://developer.mixpanel.com/reference/overview",
     .official_base_url = "https://mixpanel.com",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://mixpanel.com",
     .local_asset = "/connection-brands/apps/mixpanel.svg",
     .auth_label = "Mixpanel API credential",
     .credential_fields = kMixpanelCredentials,
     .action_ready = true,
     .manifest_fingerprint = "b47993635d98daec114f6d022d852e9b1855db73f3f93540781052f827b29849"},
    {.id = "mocean",
     .display_name = "Mocean",
     .category = "Communication",
     .actions = kMoceanActions,
     .resource_kinds = kMoceanKinds,
     .manifest_version = "0.1.0",
     .aliases = kMoceanAliases,
     .docs_connect = "https://moceanapi.com",
     .setup_guide_url = "https://moceanapi.com",
     .official_base_url = "https://moceanapi.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://moceanapi.com",
     .local_asset = "/connection-brands/apps/mocean.png",
     .auth_label = "Mocean connection credential",
     .connection_config = kMoceanConfig,
     .credential_fields = kMoceanCredentials,
     .manifest_fingerprint = "5048c7fe2f6ad62d6a141336265948f0cbf8e6a4abfad591d350ccc501725224"},
    {.id = "modio_ai",
     .display_name = "Modio AI",
     .category = "Communication",
     .actions = kModioAiActions,
     .resource_kinds = kModioAiKinds,
     .manifest_version = "0.1.0",
     .aliases = kModioAiAliases,
     .docs_connect = "https://modio.ai",
     .setup_guide_url = "https://modio.ai",
     .official_base_url = "https://modio.ai",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://modio.ai",
     .auth_label = "Modio AI connection credential",
     .connection_config = kModioAiConfig,
     .credential_fields = kModioAiCredentials,
     .manifest_fingerprint = "22e97a54588d67eeccdf3266d1891343d66a27c993c00864d510fff4e1092723",
     .has_local_asset = false},
    {.id = "monday",
     .display_name = "Monday.com",
     .category = "Project Management",
     .auth_type = "oauth2",
     .actions = kMondayActions,
     .resource_kinds = kMondayKinds,
     .manifest_version = "0.1.0",
     .aliases = kMondayAliases,
     .docs_connect = "https://developer.monday.com/api-reference/docs/oauth",
     .setup_guide_url = "https://developer.monday.com/api-reference/docs",
     .official_base_url = "https://api.monday.com",
     .brand_color = "#FF3D57",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://monday.com",
     .local_asset = "/connection-brands/apps/monday.svg",
     .auth_label = "Monday.com OAuth",
     .oauth = kMondayOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kMondayConfig,
     .credential_fields = kMondayCredentials,
     .action_ready = true,
     .manifest_fingerprint = "0f5b33f78fd95b6a67151299c238e5967a0000a2ea7c21896d65b7e01de293bf"},
    {.id = "mongodb_atlas",
     .display_name = "MongoDB Atlas Administration",
     .category = "Database",
     .actions = kMongodbAtlasActions,
     .resource_kinds = kMongodbAtlasKinds,
     .manifest_version = "0.1.0",
     .aliases = kMongodbAtlasAliases,
     .docs_connect = "https://www.mongodb.com/docs/atlas/configure-api-access/",
     .setup_guide_url = "https://www.mongodb.com/docs/atlas/api/",
     .official_base_url = "https://cloud.mongodb.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_data_readonly_v1",
     .provider_pack = "nuvra_data_apps_v1",
     .website_url = "https://www.mongodb.com",
     .local_asset = "/connection-brands/apps/mongodb_atlas.svg",
     .auth_label = "MongoDB Atlas Administration API credential",
     .connection_config = kMongodbAtlasConfig,
     .credential_fields = kMongodbAtlasCredentials,
     .action_ready = true,
     .manifest_fingerprint = "1fd70012b2e8f620874310c7583f8c4e2a8f67050ee333a662a79896f523605d"},
    {.id = "moosend",
     .display_name = "Moosend",
     .category = "Email",
     .actions = kMoosendActions,
     .resource_kinds = kMoosendKinds,
     .manifest_version = "0.1.0",
     .aliases = kMoosendAliases,
     .docs_connect = "https://moosend.com",
     .setup_guide_url = "https://moosend.com",
     .official_base_url = "https://moosend.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://moosend.com",
     .local_asset = "/connection-brands/apps/moosend.png",
     .auth_label = "Moosend connection credential",
     .connection_config = kMoosendConfig,
     .credential_fields = kMoosendCredentials,
     .manifest_fingerprint = "fadf0099d0399cfb67741e4beae9cc3a6d1b19969980deb937f9182ce08f419b"},
    {.id = "msg91",
     .display_name = "MSG91",
     .category = "Communication",
     .actions = kMsg91Actions,
     .resource_kinds = kMsg91Kinds,
     .manifest_version = "0.1.0",
     .aliases = kMsg91Aliases,
     .docs_connect = "https://msg91.com",
     .setup_guide_url = "https://msg91.com",
     .official_base_url = "https://msg91.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://msg91.com",
     .local_asset = "/connection-brands/apps/msg91.svg",
     .auth_label = "MSG91 connection credential",
     .connection_config = kMsg91Config,
     .credential_fields = kMsg91Credentials,
     .manifest_fingerprint = "96325449b6fa5ab8a033c392b55a01ee9d496396b1b1e8b995cae3a717535be9"},
    {.id = "mxtoolbox",
     .display_name = "MxToolbox",
     .category = "Email Verification",
     .actions = kMxtoolboxActions,
     .resource_kinds = kMxtoolboxKinds,
     .manifest_version = "0.1.0",
     .aliases = kMxtoolboxAliases,
     .docs_connect = "https://mxtoolbox.com",
     .setup_guide_url = "https://mxtoolbox.com",
     .official_base_url = "https://mxtoolbox.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://mxtoolbox.com",
     .local_asset = "/connection-brands/apps/mxtoolbox.svg",
     .auth_label = "MxToolbox connection credential",
     .connection_config = kMxtoolboxConfig,
     .credential_fields = kMxtoolboxCredentials,
     .manifest_fingerprint = "84d70592824e933b7fa32006d428897ea72d7ecc266056ca9529d8534dd9d1cd"},
}};

}  // namespace

// Returns a view of kProviders without copying. The array has static storage, so the span stays
// valid after the call, and its elements are const, so callers cannot alter the rows. The size 28
// in the array type is written by hand: a 29th row without raising it fails to compile, but a
// removed row without lowering it leaves a default-filled row with no id at the end, which the
// span would include. Each manifest_fingerprint is a literal too, so editing a provider's tables
// does not update it.
std::span<const GeneratedProvider> letter_m_providers() { return kProviders; }

}  // namespace nuvra::domain::connectors::provider_pool::generated
