// The letter-f providers as constant rows, in ascending byte order of the id. Values that
// follow from the id (record summary, manifest id, i18n keys, ids of the app connection and
// resource handles) are formed by the shared builder; everything else is written here.
#include "domain/connectors/provider_pool/generated/f/letter_f_rows.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Feathery
constexpr GeneratedAction kFeatheryActions[] = {
    {"form.list", "List Feathery forms", "resource", "form_results"},
};
// The kind form is written a second time in the listing table, as the second column of the
// feathery entry. Nothing links the two at compile time, so a rename has to be made in both. The
// second string is a label for people, here the display name followed by the kind.
constexpr GeneratedResourceKind kFeatheryKinds[] = {
    {"form", "Feathery form"},
};
// For a list-style provider the three aliases are the display name in lower case, the kind with
// spaces for underscores, and the action id with a space for its dot: form.list gives form list.
// Fillout has the same last two, so an alias does not identify a single provider.
constexpr Sv kFeatheryAliases[] = {"feathery", "form", "form list"};
// Designated initializers have to follow the member order of GeneratedField: a member may be left
// out but not moved. One that is left out, such as example here, takes the default from the
// struct. The default URL repeats official_base_url of the feathery row in kProviders, so the two
// change together.
constexpr GeneratedField kFeatheryConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Feathery API base URL.",
     .default_value = "https://api.feathery.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Order 2 puts the credential behind the base URL, which has order 1. The numbers run across the
// config and credential arrays of one provider and do not restart in each array. The title is the
// same text as auth_label in the provider's row.
constexpr GeneratedField kFeatheryCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Feathery API credential",
     .description = "Least-privilege read-only credential for Feathery.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Featurebase
constexpr GeneratedAction kFeaturebaseActions[] = {
    {"feedback.list", "List Featurebase feedback", "resource", "feedback_results"},
};
// The word feedback also begins the action id feedback.list and the result name feedback_results,
// and it returns in the aliases and in the listing entry. A rename of the kind has to follow it
// through all of these.
constexpr GeneratedResourceKind kFeaturebaseKinds[] = {
    {"feedback", "Featurebase feedback"},
};
// The elements are string views on literals. Literals live as long as the program, so the array
// owns no text and nothing has to be kept alive for it.
constexpr Sv kFeaturebaseAliases[] = {"featurebase", "feedback", "feedback list"};
// The host begins with do, where Feathery's and Fellow's begin with api. An API address can
// therefore not be built from the provider id, and each one is written out.
constexpr GeneratedField kFeaturebaseConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Featurebase API base URL.",
     .default_value = "https://do.featurebase.app",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The featurebase row does not write action_ready, so that member keeps the struct's default, even
// though this text already describes a read-only credential. The text is no sign that the action
// can be run.
constexpr GeneratedField kFeaturebaseCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Featurebase API credential",
     .description = "Least-privilege read-only credential for Featurebase.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Fellow
constexpr GeneratedAction kFellowActions[] = {
    {"meeting.list", "List Fellow meetings", "resource", "meeting_results"},
};
// One kind serves the one action, and meeting.list yields meeting_results. Fireflies is in the
// category Meetings as well but has the kind provider_account, so the category does not tell which
// kind a provider offers.
constexpr GeneratedResourceKind kFellowKinds[] = {
    {"meeting", "Fellow meeting"},
};
// The singular meeting comes from the kind. Fireflies has the plural meetings, taken from its
// category, so under plain string equality the two providers do not share this alias.
constexpr Sv kFellowAliases[] = {"fellow", "meeting", "meeting list"};
// The fellow row holds addresses with different roles: docs_connect and setup_guide_url lead to
// the developer pages, website_url to the product, and official_base_url to the API. This default
// is paired with the last one, and a move of the others leaves it alone.
constexpr GeneratedField kFellowConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Fellow API base URL.",
     .default_value = "https://api.fellow.app",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Every provider here uses the key apiKey, while each listing entry says api_key. The two
// spellings belong to different tables and are not interchangeable, so comparing one with the
// other directly never matches.
constexpr GeneratedField kFellowCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Fellow API credential",
     .description = "Least-privilege read-only credential for Fellow.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Felt
constexpr GeneratedAction kFeltActions[] = {
    {"map.list", "List Felt maps", "resource", "map_results"},
};
// The category is Maps, so map means a geographic map here and not a key-value container. The
// result name map_results is the kind with _results added, which holds for the list-style
// providers in general.
constexpr GeneratedResourceKind kFeltKinds[] = {
    {"map", "Felt map"},
};
constexpr Sv kFeltAliases[] = {"felt", "map", "map list"};
// For this provider the API address, the official base URL and the website are one and the same
// string. They are still separate values: if only the website moves, this default and
// official_base_url have to stay as they are.
constexpr GeneratedField kFeltConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Felt API base URL.",
     .default_value = "https://felt.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The fixed words API credential after the display name mark a list-style provider. Account-status
// providers such as Fern have the display name and credential alone, so the form of the title
// shows which group a provider was written for.
constexpr GeneratedField kFeltCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Felt API credential",
     .description = "Least-privilege read-only credential for Felt.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Fern
constexpr GeneratedAction kFernActions[] = {
    {"account.read", "Read Fern account status", "resource", "account_status"},
};
// Fern is the first account-status provider. In this group the kind is provider_account, the label
// drops the word provider, and the action account.read yields account_status. The whole tier
// commercial_f_catalog_v1 follows this pattern, except that Firecrawl has another action id.
constexpr GeneratedResourceKind kFernKinds[] = {
    {"provider_account", "Fern account"},
};
// In the account-status group the second alias is the category of the row in lower case, and the
// third is the fixed word account. The category Developer gives developer, which Flagsmith and
// Fly.io have as well.
constexpr Sv kFernAliases[] = {"fern", "developer", "account"};
// The text is wider than the one for list-style providers: regional, workspace and self-hosted
// addresses are allowed too. The default is thus a starting value, and code that uses the
// connection has to expect a host that differs from it.
constexpr GeneratedField kFernConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Fern API base URL.",
     .default_value = "https://buildwithfern.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The wording speaks of a future executor, and the fern row does not write action_ready. The two
// belong together: when a row gets action_ready = true, this sentence has to be replaced by one
// that says what the credential is used for, as Firecrawl's does.
constexpr GeneratedField kFernCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Fern credential",
     .description = "Least-privilege credential for a future Fern read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// FFHub
constexpr GeneratedAction kFfhubActions[] = {
    {"account.read", "Read FFHub account status", "resource", "account_status"},
};
// The kind provider_account occurs for 24 providers in this table. It says nothing about which
// provider is meant, so it has to be read together with the provider id.
constexpr GeneratedResourceKind kFfhubKinds[] = {
    {"provider_account", "FFHub account"},
};
// The category Data gives the very general alias data. Under plain equality it belongs to FFHub
// alone, but a substring search for it would also hit financial data, sports data and location
// data.
constexpr Sv kFfhubAliases[] = {"ffhub", "data", "account"};
constexpr GeneratedField kFfhubConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted FFHub API base URL.",
     .default_value = "https://ffhub.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Title and auth_label are two different texts in this group: FFHub credential here, FFHub
// connection credential in the row. For Feathery they are equal, so a change to one of them must
// not be copied to the other without a look at the group.
constexpr GeneratedField kFfhubCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "FFHub credential",
     .description = "Least-privilege credential for a future FFHub read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Fiber AI
constexpr GeneratedAction kFiberAiActions[] = {
    {"account.read", "Read Fiber AI account status", "resource", "account_status"},
};
// The label is free text and has the display name with its space, Fiber AI. Lookups and the
// listing table work with the id fiber_ai, so the label must not be used as a key.
constexpr GeneratedResourceKind kFiberAiKinds[] = {
    {"provider_account", "Fiber AI account"},
};
// The first alias is the display name in lower case and so has a space where the id has an
// underscore. The id fiber_ai itself is not in the list. The alias sales is shared with Findymail.
constexpr Sv kFiberAiAliases[] = {"fiber ai", "sales", "account"};
// The key is camel case, while ids and struct members have underscores. It is plain text to the
// compiler, so a misspelt key still builds and would only show up when something looks for baseUrl
// and does not find it.
constexpr GeneratedField kFiberAiConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Fiber AI API base URL.",
     .default_value = "https://fiber.ai",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kFiberAiCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Fiber AI credential",
     .description = "Least-privilege credential for a future Fiber AI read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Fidel API
constexpr GeneratedAction kFidelApiActions[] = {
    {"account.read", "Read Fidel API account status", "resource", "account_status"},
};
// The word API in this label is the end of the display name, Fidel API, and not an addition for
// the kind. The rule of the group still holds: display name, then account.
constexpr GeneratedResourceKind kFidelApiKinds[] = {
    {"provider_account", "Fidel API account"},
};
// The alias financial data is the category in lower case and is shared by four providers: Fidel
// API, Finage, Financial Modeling Prep and Fixer. A search by it can match more than one row.
constexpr Sv kFidelApiAliases[] = {"fidel api", "financial data", "account"};
constexpr GeneratedField kFidelApiConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Fidel API API base URL.",
     .default_value = "https://fidelapi.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The title looks like the list-style form with API credential at the end, but API belongs to the
// display name. It is the account-status form, Fidel API followed by credential, and the row's
// auth_label accordingly inserts connection between the two.
constexpr GeneratedField kFidelApiCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Fidel API credential",
     .description = "Least-privilege credential for a future Fidel API read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Figma
constexpr GeneratedAction kFigmaActions[] = {
    {"file.read", "Read Figma file metadata", "file", "file_summary"},
    {"project.files.list", "List Figma project files", "project", "file_results"},
};
// One kind covers both actions: file.read looks at one file, project.files.list at the files of a
// project, and both listing entries carry file. The third string of the action rows tells them
// apart, file against project, where every other action in this table has resource.
constexpr GeneratedResourceKind kFigmaKinds[] = {
    {"file", "Figma files"},
};
// These four do not follow the name, kind, action pattern and stand in byte order instead. The
// last one is the Chinese word for design. In UTF-8 it takes 6 bytes for its 2 characters, so its
// view has size 6, and the source has to stay in UTF-8 for the alias to match.
constexpr Sv kFigmaAliases[] = {"design", "figma", "files", "设计"};
// Figma has no config array and its row leaves connection_config out, so the credential is the
// first field and has order 1, not 2. If a base URL field with order 1 is ever added, this number
// has to move up to keep the order unique. The API address is still given, as official_base_url in
// the row.
constexpr GeneratedField kFigmaCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Figma personal access token",
     .description = "Read-only token used by Nuvra to call Figma APIs through App Connections.",
     .order = 1,
     .secret = true,
     .doc_section = "credential"},
};

// Files.com
constexpr GeneratedAction kFilesComActions[] = {
    {"file.list", "List Files.com files", "resource", "file_results"},
};
// Figma has the kind file too, and both providers name file_results as the result of their listing
// action. The action ids differ, file.list here and project.files.list there, so code has to
// choose by id and not by result name.
constexpr GeneratedResourceKind kFilesComKinds[] = {
    {"file", "Files.com file"},
};
// The dot in files.com is part of the display name and stays, whereas the dot in the action id
// file.list turns into a space. The provider id files_com has an underscore in the place of the
// first dot.
constexpr Sv kFilesComAliases[] = {"files.com", "file", "file list"};
// The API base is on the app host and the website on the www host of the same domain. They are
// easy to confuse, and the value to keep in step with this default is official_base_url, not
// website_url.
constexpr GeneratedField kFilesComConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Files.com API base URL.",
     .default_value = "https://app.files.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The listing entry of this provider asks for the scope read and nothing else. A credential with
// write rights would thus carry more than file.list asks for, which is what the words
// least-privilege tell the user.
constexpr GeneratedField kFilesComCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Files.com API credential",
     .description = "Least-privilege read-only credential for Files.com.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Fillout
constexpr GeneratedAction kFilloutActions[] = {
    {"form.list", "List Fillout forms", "resource", "form_results"},
};
// Kind and result name are the same as Feathery's, form and form_results. A consumer can handle
// the forms of both in one way and needs the provider id to keep their records apart.
constexpr GeneratedResourceKind kFilloutKinds[] = {
    {"form", "Fillout form"},
};
// Two of the three aliases repeat Feathery's, and fillout is the one that is peculiar to this
// provider. Formcarry, Formsite and Formspree have the plural forms, which comes from their
// category.
constexpr Sv kFilloutAliases[] = {"fillout", "form", "form list"};
// The fillout row sets action_ready = true, so this address is the starting value for an action
// that is offered as usable. A wrong host here has more effect than one in a row without that
// flag.
constexpr GeneratedField kFilloutConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Fillout API base URL.",
     .default_value = "https://api.fillout.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The wording is the same as Feathery's, although Fillout's action is marked ready and Feathery's
// is not. In the list-style group the text gives no hint of readiness, so action_ready in the row
// is the place to look.
constexpr GeneratedField kFilloutCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Fillout API credential",
     .description = "Least-privilege read-only credential for Fillout.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Finage
constexpr GeneratedAction kFinageActions[] = {
    {"account.read", "Read Finage account status", "resource", "account_status"},
};
// The financial data itself has no kind here. The one action reads the status of the account that
// the credential belongs to, which is why the category Financial Data does not show up in the kind
// or in the label.
constexpr GeneratedResourceKind kFinageKinds[] = {
    {"provider_account", "Finage account"},
};
// Fidel API, Financial Modeling Prep and Fixer end with the same two aliases, so the first one
// alone separates Finage from them.
constexpr Sv kFinageAliases[] = {"finage", "financial data", "account"};
// This address stands in five places for Finage: here and, in the row, as docs_connect,
// setup_guide_url, official_base_url and website_url. If the site moves, all five have to be
// looked at, since none is derived from another.
constexpr GeneratedField kFinageConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Finage API base URL.",
     .default_value = "https://finage.co.uk",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kFinageCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Finage credential",
     .description = "Least-privilege credential for a future Finage read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Financial Modeling Prep
constexpr GeneratedAction kFinancialModelingPrepActions[] = {
    {"account.read", "Read Financial Modeling Prep account status", "resource", "account_status"},
};
// The label spells out the three-word display name. The id joins the same words with underscores,
// financial_modeling_prep, and that is the form the listing entry and the image path in the row
// contain.
constexpr GeneratedResourceKind kFinancialModelingPrepKinds[] = {
    {"provider_account", "Financial Modeling Prep account"},
};
// The line break is layout only. The list has three elements like its neighbours, and the array
// length follows from the initializer, so no number has to be kept in step when an alias is added.
constexpr Sv kFinancialModelingPrepAliases[] = {"financial modeling prep", "financial data",
                                                "account"};
// The description has a line of its own because of its length, but it is a single literal. No
// space at a join has to be watched, unlike in the credential texts of Freshdesk and Freshservice,
// which are made of two literals.
constexpr GeneratedField kFinancialModelingPrepConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description =
         "Official, regional, workspace, or self-hosted Financial Modeling Prep API base URL.",
     .default_value = "https://financialmodelingprep.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The display name occurs in the title and again in the description, and both are written by hand.
// A change of display_name in the row does not reach either of them, nor the kind label or the
// action title.
constexpr GeneratedField kFinancialModelingPrepCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Financial Modeling Prep credential",
     .description =
         "Least-privilege credential for a future Financial Modeling Prep read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Findymail
constexpr GeneratedAction kFindymailActions[] = {
    {"account.read", "Read Findymail account status", "resource", "account_status"},
};
// Findymail is in the category Sales and offers no kind for contacts or mail addresses. A consumer
// that wants such records finds only the account status behind this provider.
constexpr GeneratedResourceKind kFindymailKinds[] = {
    {"provider_account", "Findymail account"},
};
// The alias sales follows the category Sales. Freshsales does not have it in spite of its name,
// because its category is CRM and its second alias is therefore crm.
constexpr Sv kFindymailAliases[] = {"findymail", "sales", "account"};
// The www prefix is part of the default and also of official_base_url. Fiber AI, in the same
// category, has none, so the prefix is no rule that could be applied to every provider.
constexpr GeneratedField kFindymailConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Findymail API base URL.",
     .default_value = "https://www.findymail.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kFindymailCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Findymail credential",
     .description = "Least-privilege credential for a future Findymail read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Fireberry
constexpr GeneratedAction kFireberryActions[] = {
    {"account.list", "List Fireberry accounts", "resource", "crm_account_results"},
};
// A crm_account is a record kept in the CRM and not the account behind the credential, which other
// providers call provider_account. The action id is just account.list, so the kind and the result
// name crm_account_results are what carry the difference.
constexpr GeneratedResourceKind kFireberryKinds[] = {
    {"crm_account", "Fireberry crm account"},
};
// The nouns differ between the two derived aliases: the kind crm_account gives crm account, but
// the action id account.list gives account list. Feathery's pair, form and form list, has one noun
// for both.
constexpr Sv kFireberryAliases[] = {"fireberry", "crm account", "account list"};
// Three hosts of one domain are in use for this provider: api for requests, developers for the
// documentation and www for the product. The field takes the first.
constexpr GeneratedField kFireberryConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Fireberry API base URL.",
     .default_value = "https://api.fireberry.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kFireberryCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Fireberry API credential",
     .description = "Least-privilege read-only credential for Fireberry.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Firecrawl
constexpr GeneratedAction kFirecrawlActions[] = {
    {"credit_usage.read", "Read Firecrawl credit usage", "resource", "account_status"},
};
constexpr GeneratedResourceKind kFirecrawlKinds[] = {
    {"provider_account", "Firecrawl account"},
};
// The third alias is account although the action id does not contain the word. It comes from the
// pattern of the group, name, category and account, and not from the action.
constexpr Sv kFirecrawlAliases[] = {"firecrawl", "web", "account"};
constexpr GeneratedField kFirecrawlConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official Firecrawl API base URL.",
     .default_value = "https://api.firecrawl.dev",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// This is the one provider of the tier commercial_f_catalog_v1 whose row sets action_ready = true,
// and the text says what the key is used for in place of the words on a future executor. It tells
// the user that nothing but credit usage is read, so a further action here has to come with a new
// text.
constexpr GeneratedField kFirecrawlCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Firecrawl credential",
     .description = "Firecrawl API key used only to read bounded team credit usage.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Fireflies
constexpr GeneratedAction kFirefliesActions[] = {
    {"account.read", "Read Fireflies account status", "resource", "account_status"},
};
// The category is Meetings, but there is no meeting kind. The action reads the status of the
// account, and meetings cannot be listed through this provider as Fellow's can.
constexpr GeneratedResourceKind kFirefliesKinds[] = {
    {"provider_account", "Fireflies account"},
};
constexpr Sv kFirefliesAliases[] = {"fireflies", "meetings", "account"};
// The default equals the website and the documentation link. It has no separate API host, so a
// connection that needs one has to set it in this field.
constexpr GeneratedField kFirefliesConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Fireflies API base URL.",
     .default_value = "https://fireflies.ai",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kFirefliesCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Fireflies credential",
     .description = "Least-privilege credential for a future Fireflies read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// FireHydrant
constexpr GeneratedAction kFirehydrantActions[] = {
    {"incident.list", "List FireHydrant incidents", "resource", "incident_results"},
};
// The label keeps the inner capital of the display name FireHydrant. The id and the alias are all
// lower case, and the C++ names have Firehydrant, so a text search for one spelling misses the
// others unless it ignores case.
constexpr GeneratedResourceKind kFirehydrantKinds[] = {
    {"incident", "FireHydrant incident"},
};
// No other provider in this table has the alias incident or incident list. Unlike the aliases of
// the form providers, each of these three leads to one row.
constexpr Sv kFirehydrantAliases[] = {"firehydrant", "incident", "incident list"};
// The API host ends in io, while the documentation and the website end in com. Copying the domain
// from one of those links would give a different address from official_base_url in the row.
constexpr GeneratedField kFirehydrantConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific FireHydrant API base URL.",
     .default_value = "https://api.firehydrant.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The firehydrant row sets action_ready = true, so this credential serves an action that is
// offered as ready. The title has to stay equal to the row's auth_label, FireHydrant API
// credential, if the two places are to show the same name.
constexpr GeneratedField kFirehydrantCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "FireHydrant API credential",
     .description = "Least-privilege read-only credential for FireHydrant.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Firstbase
constexpr GeneratedAction kFirstbaseActions[] = {
    {"asset.list", "List Firstbase assets", "resource", "asset_results"},
};
// The kind asset has nothing to do with the member local_asset in the row, which holds the path of
// the provider's image. The word has two meanings in this table, which matters in a search and
// replace.
constexpr GeneratedResourceKind kFirstbaseKinds[] = {
    {"asset", "Firstbase asset"},
};
constexpr Sv kFirstbaseAliases[] = {"firstbase", "asset", "asset list"};
constexpr GeneratedField kFirstbaseConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Firstbase API base URL.",
     .default_value = "https://api.firstbase.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kFirstbaseCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Firstbase API credential",
     .description = "Least-privilege read-only credential for Firstbase.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Fixer
constexpr GeneratedAction kFixerActions[] = {
    {"account.read", "Read Fixer account status", "resource", "account_status"},
};
// Currency or market data has no kind of its own here. As for the other providers with the alias
// financial data, the one kind stands for the account that the credential opens.
constexpr GeneratedResourceKind kFixerKinds[] = {
    {"provider_account", "Fixer account"},
};
constexpr Sv kFixerAliases[] = {"fixer", "financial data", "account"};
// The default is the root of the website and not a separate API host as for Feathery. The value
// goes with official_base_url in the row, and a connection for another host overrides it here.
constexpr GeneratedField kFixerConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Fixer API base URL.",
     .default_value = "https://fixer.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kFixerCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Fixer credential",
     .description = "Least-privilege credential for a future Fixer read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Flagsmith
constexpr GeneratedAction kFlagsmithActions[] = {
    {"account.read", "Read Flagsmith account status", "resource", "account_status"},
};
// No kind for feature flags is present. The pair provider_account and account.read is the same as
// Fern's, so these two Developer providers differ in id, names and addresses but not in what can
// be asked of them.
constexpr GeneratedResourceKind kFlagsmithKinds[] = {
    {"provider_account", "Flagsmith account"},
};
constexpr Sv kFlagsmithAliases[] = {"flagsmith", "developer", "account"};
// Self-hosted installations are named in the text, so a value outside the provider's own domain is
// legitimate. A check that accepted just the host of the default would turn such connections away.
constexpr GeneratedField kFlagsmithConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Flagsmith API base URL.",
     .default_value = "https://www.flagsmith.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kFlagsmithCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Flagsmith credential",
     .description = "Least-privilege credential for a future Flagsmith read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Float
constexpr GeneratedAction kFloatActions[] = {
    {"project.list", "List Float projects", "resource", "resource_project_results"},
};
// The kind resource_project is one unit: a project in a tool whose category is Resource Planning.
// The string resource in the action row above is a separate value that does not come from this
// kind, since Feathery's action has it too.
constexpr GeneratedResourceKind kFloatKinds[] = {
    {"resource_project", "Float resource project"},
};
// The kind gives resource project and the action id project.list gives project list. The word
// float is harmless as a string, and the prefix k keeps the C++ names in this block clear of the
// keyword.
constexpr Sv kFloatAliases[] = {"float", "resource project", "project list"};
constexpr GeneratedField kFloatConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Float API base URL.",
     .default_value = "https://api.float.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The result name follows the kind and not the action id: resource_project_results and not
// project_results. A consumer that handles the response has to expect the longer name.
constexpr GeneratedField kFloatCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Float API credential",
     .description = "Least-privilege read-only credential for Float.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// flomo
constexpr GeneratedAction kFlomoActions[] = {
    {"memo.list", "List flomo memos", "resource", "memo_results"},
};
// The display name begins with a small letter, and the label, the action title and the credential
// texts follow it. Capitalising it to match the neighbours would make these texts differ from
// display_name in the row.
constexpr GeneratedResourceKind kFlomoKinds[] = {
    {"memo", "flomo memo"},
};
constexpr Sv kFlomoAliases[] = {"flomo", "memo", "memo list"};
// The default is the bare domain, which is the website as well. The help host in the row is for
// documentation and is not an address for requests.
constexpr GeneratedField kFlomoConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific flomo API base URL.",
     .default_value = "https://flomoapp.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kFlomoCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "flomo API credential",
     .description = "Least-privilege read-only credential for flomo.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// FlowiseAI
constexpr GeneratedAction kFlowiseAiActions[] = {
    {"account.read", "Read FlowiseAI account status", "resource", "account_status"},
};
// The display name FlowiseAI has no space, but the id is flowise_ai. Lower-casing the name gives
// flowiseai, which is the alias and not the id, so an id must be read from the row and not
// computed from the name.
constexpr GeneratedResourceKind kFlowiseAiKinds[] = {
    {"provider_account", "FlowiseAI account"},
};
// The alias ai is the category in lower case and has two letters. Under plain equality it belongs
// to this provider, but a substring search would also find it in fiber ai and in many ordinary
// words.
constexpr Sv kFlowiseAiAliases[] = {"flowiseai", "ai", "account"};
// The text allows a self-hosted address, and in that case the default must not be used for the
// connection. The value entered has to win over both this default and official_base_url.
constexpr GeneratedField kFlowiseAiConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted FlowiseAI API base URL.",
     .default_value = "https://flowiseai.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kFlowiseAiCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "FlowiseAI credential",
     .description = "Least-privilege credential for a future FlowiseAI read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Fluxguard
constexpr GeneratedAction kFluxguardActions[] = {
    {"account.read", "Read Fluxguard account status", "resource", "account_status"},
};
// The kind says that the account of the monitoring tool is read. Monitored pages or alerts have no
// kind in this table and so cannot be addressed.
constexpr GeneratedResourceKind kFluxguardKinds[] = {
    {"provider_account", "Fluxguard account"},
};
// Here monitoring is the category in lower case and occurs for no other provider in the table. The
// last alias, account, is the one shared by the whole account-status group.
constexpr Sv kFluxguardAliases[] = {"fluxguard", "monitoring", "account"};
constexpr GeneratedField kFluxguardConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Fluxguard API base URL.",
     .default_value = "https://fluxguard.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kFluxguardCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Fluxguard credential",
     .description = "Least-privilege credential for a future Fluxguard read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Fly.io
constexpr GeneratedAction kFlyIoActions[] = {
    {"account.read", "Read Fly.io account status", "resource", "account_status"},
};
// The label has the dot of the display name, Fly.io, while the id is fly_io. In this case, as for
// Files.com, turning the dot into an underscore and lower-casing the name does give the id;
// football-data.org shows that this is no general rule.
constexpr GeneratedResourceKind kFlyIoKinds[] = {
    {"provider_account", "Fly.io account"},
};
// The alias keeps the dot. A search for fly io with a space or for the id fly_io does not equal
// any of these strings, so a lookup by id has to go through the row's id and not through the
// aliases.
constexpr Sv kFlyIoAliases[] = {"fly.io", "developer", "account"};
constexpr GeneratedField kFlyIoConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Fly.io API base URL.",
     .default_value = "https://fly.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kFlyIoCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Fly.io credential",
     .description = "Least-privilege credential for a future Fly.io read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// folk
constexpr GeneratedAction kFolkActions[] = {
    {"group.list", "List folk groups", "resource", "crm_group_results"},
};
// Freshdesk also has an action called group.list, but its groups are of the kind support_group and
// the result is group_results, against crm_group_results here. Code that chooses by the action id
// alone would mix the two, so the provider id has to be part of the choice.
constexpr GeneratedResourceKind kFolkKinds[] = {
    {"crm_group", "folk crm group"},
};
// The alias group list comes from the action id. Freshdesk has the same action but not this alias,
// because the communication providers build their aliases from name, category and a fixed word.
constexpr Sv kFolkAliases[] = {"folk", "crm group", "group list"};
constexpr GeneratedField kFolkConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific folk API base URL.",
     .default_value = "https://api.folk.app",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The small first letter of folk is kept at the beginning of the title as well. The title equals
// auth_label in the row, folk API credential, so both have to be edited together.
constexpr GeneratedField kFolkCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "folk API credential",
     .description = "Least-privilege read-only credential for folk.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Fomo
constexpr GeneratedAction kFomoActions[] = {
    {"account.read", "Read Fomo account status", "resource", "account_status"},
};
// With the category Marketing the provider still exposes just its account. Of the strings in this
// block, provider_account is the one that the listing table repeats.
constexpr GeneratedResourceKind kFomoKinds[] = {
    {"provider_account", "Fomo account"},
};
constexpr Sv kFomoAliases[] = {"fomo", "marketing", "account"};
// The folk and Fomo blocks stand next to each other but belong to different groups. This text
// allows regional and self-hosted addresses, and folk's allows official or account-specific ones,
// so the sentence must not be copied across.
constexpr GeneratedField kFomoConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Fomo API base URL.",
     .default_value = "https://fomo.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kFomoCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Fomo credential",
     .description = "Least-privilege credential for a future Fomo read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// football-data.org
constexpr GeneratedAction kFootballDataActions[] = {
    {"account.read", "Read football-data.org account status", "resource", "account_status"},
};
// The label has the full display name with hyphen and domain ending. The id football_data turns
// the hyphen into an underscore and drops the ending, while fly_io and files_com keep theirs. No
// single rule leads from name to id, so both are written out.
constexpr GeneratedResourceKind kFootballDataKinds[] = {
    {"provider_account", "football-data.org account"},
};
// The first alias has the hyphen and the ending of the display name. A search for football data
// with a space equals none of the three, and sports data comes from the category.
constexpr Sv kFootballDataAliases[] = {"football-data.org", "sports data", "account"};
constexpr GeneratedField kFootballDataConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted football-data.org API base URL.",
     .default_value = "https://www.football-data.org",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kFootballDataCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "football-data.org credential",
     .description = "Least-privilege credential for a future football-data.org read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Forem
constexpr GeneratedAction kForemActions[] = {
    {"account.read", "Read Forem account status", "resource", "account_status"},
};
// Articles and members have no kind here, although the category is Community. The one action reads
// the state of the account, the same as in the rest of the group.
constexpr GeneratedResourceKind kForemKinds[] = {
    {"provider_account", "Forem account"},
};
constexpr Sv kForemAliases[] = {"forem", "community", "account"};
// The www host is the official base URL in the row too. A community that runs at an address of its
// own falls under the self-hosted case in the text and has to be entered in this field.
constexpr GeneratedField kForemConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Forem API base URL.",
     .default_value = "https://www.forem.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kForemCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Forem credential",
     .description = "Least-privilege credential for a future Forem read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Formbricks
constexpr GeneratedAction kFormbricksActions[] = {
    {"survey.list", "List Formbricks surveys", "resource", "survey_results"},
};
// The category is Forms but the kind is survey. A search over kinds for form finds Feathery and
// Fillout and passes over this provider.
constexpr GeneratedResourceKind kFormbricksKinds[] = {
    {"survey", "Formbricks survey"},
};
// Neither form nor forms is in the list, in spite of the category. Someone who searches by those
// words reaches Formbricks through the category, or for form through a substring match on the
// name.
constexpr Sv kFormbricksAliases[] = {"formbricks", "survey", "survey list"};
// As for Files.com, requests go to the app host. The documentation link in the row is a path on
// the bare domain, so neither its host nor its path belongs in this value.
constexpr GeneratedField kFormbricksConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Formbricks API base URL.",
     .default_value = "https://app.formbricks.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The row marks survey.list as ready. The text stays general and does not name surveys, so it
// remains true if another read-only action is added; Firecrawl's text, which names its one
// purpose, would not.
constexpr GeneratedField kFormbricksCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Formbricks API credential",
     .description = "Least-privilege read-only credential for Formbricks.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Formcarry
constexpr GeneratedAction kFormcarryActions[] = {
    {"account.read", "Read Formcarry account status", "resource", "account_status"},
};
// The category Forms might suggest that forms can be listed, but the action is account.read and
// the kind is the account. Feathery and Fillout are the two with the kind form.
constexpr GeneratedResourceKind kFormcarryKinds[] = {
    {"provider_account", "Formcarry account"},
};
// Formcarry, Formsite and Formspree have the aliases forms and account in common and differ in the
// first one alone. A lookup by forms returns a choice of three under plain equality.
constexpr Sv kFormcarryAliases[] = {"formcarry", "forms", "account"};
constexpr GeneratedField kFormcarryConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Formcarry API base URL.",
     .default_value = "https://formcarry.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The formcarry row does not write action_ready, in line with the words on a future executor.
// Formbricks has the same category and is marked ready, so readiness belongs to the provider and
// not to the category.
constexpr GeneratedField kFormcarryCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Formcarry credential",
     .description = "Least-privilege credential for a future Formcarry read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Formsite
constexpr GeneratedAction kFormsiteActions[] = {
    {"account.read", "Read Formsite account status", "resource", "account_status"},
};
// Apart from the name, the strings of this block match Formcarry's and Formspree's closely. When
// one block is copied to make another, the display name has to be replaced in the action title,
// the label and both field arrays.
constexpr GeneratedResourceKind kFormsiteKinds[] = {
    {"provider_account", "Formsite account"},
};
constexpr Sv kFormsiteAliases[] = {"formsite", "forms", "account"};
// Here the default has the www prefix, whereas Formcarry and Formspree have the bare domain. The
// three blocks look alike, but the address cannot be made by swapping the name.
constexpr GeneratedField kFormsiteConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Formsite API base URL.",
     .default_value = "https://www.formsite.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kFormsiteCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Formsite credential",
     .description = "Least-privilege credential for a future Formsite read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Formspree
constexpr GeneratedAction kFormspreeActions[] = {
    {"account.read", "Read Formspree account status", "resource", "account_status"},
};
// Submissions have no kind here. What account.read yields is account_status, a description of the
// account and not of the forms in it.
constexpr GeneratedResourceKind kFormspreeKinds[] = {
    {"provider_account", "Formspree account"},
};
constexpr Sv kFormspreeAliases[] = {"formspree", "forms", "account"};
// The domain ends in io, unlike Formcarry's and Formsite's, which end in com. The same address is
// repeated four times in the row, for the documentation, the guide, the API and the website.
constexpr GeneratedField kFormspreeConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Formspree API base URL.",
     .default_value = "https://formspree.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kFormspreeCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Formspree credential",
     .description = "Least-privilege credential for a future Formspree read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Foursquare
constexpr GeneratedAction kFoursquareActions[] = {
    {"account.read", "Read Foursquare account status", "resource", "account_status"},
};
// Places and venues have no kind, although the category is Location Data. A feature that needs
// them has to add an action and a kind here and an entry in the listing table.
constexpr GeneratedResourceKind kFoursquareKinds[] = {
    {"provider_account", "Foursquare account"},
};
// The two words of the category stay one alias, location data. Under plain equality neither
// location nor data alone matches it, and data belongs to FFHub.
constexpr Sv kFoursquareAliases[] = {"foursquare", "location data", "account"};
constexpr GeneratedField kFoursquareConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Foursquare API base URL.",
     .default_value = "https://foursquare.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kFoursquareCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Foursquare credential",
     .description = "Least-privilege credential for a future Foursquare read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Foxit Cloud API
constexpr GeneratedAction kFoxitCloudApiActions[] = {
    {"account.read", "Read Foxit Cloud API account status", "resource", "account_status"},
};
// As with Fidel API, the display name ends in API, so the label reads Foxit Cloud API account. The
// id has the word too, foxit_cloud_api, and it must not be cut off there.
constexpr GeneratedResourceKind kFoxitCloudApiKinds[] = {
    {"provider_account", "Foxit Cloud API account"},
};
// The alias document comes from the category Document. It is not tied to the pack
// nuvra_document_apps_v1, which this provider is not part of: its row names
// nuvra_extended_apps_v1.
constexpr Sv kFoxitCloudApiAliases[] = {"foxit cloud api", "document", "account"};
// The host begins with na1 and serves in the row as documentation link, guide, official base URL
// and website as well. A connection that belongs to another host has to override this value,
// because nothing in the table picks a host by region.
constexpr GeneratedField kFoxitCloudApiConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Foxit Cloud API API base URL.",
     .default_value = "https://na1.fusion.foxit.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The title follows the account-status form, display name and then credential. The word API comes
// from the name, so it must not be taken for the list-style ending.
constexpr GeneratedField kFoxitCloudApiCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Foxit Cloud API credential",
     .description = "Least-privilege credential for a future Foxit Cloud API read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// FraudLabs Pro
constexpr GeneratedAction kFraudlabsProActions[] = {
    {"account.read", "Read FraudLabs Pro account status", "resource", "account_status"},
};
// The label keeps the capitals and the space of FraudLabs Pro, while the id is fraudlabs_pro and
// the C++ names begin with kFraudlabsPro. The listing entry uses the id together with
// provider_account.
constexpr GeneratedResourceKind kFraudlabsProKinds[] = {
    {"provider_account", "FraudLabs Pro account"},
};
// The category Security gives the alias security, which no other provider in this table has. The
// name alias has a space, fraudlabs pro, where the id has an underscore.
constexpr Sv kFraudlabsProAliases[] = {"fraudlabs pro", "security", "account"};
constexpr GeneratedField kFraudlabsProConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted FraudLabs Pro API base URL.",
     .default_value = "https://www.fraudlabspro.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The word security is the provider's category and says nothing about this field. What marks the
// value as confidential is secret = true, which every credential field in the table sets.
constexpr GeneratedField kFraudlabsProCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "FraudLabs Pro credential",
     .description = "Least-privilege credential for a future FraudLabs Pro read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Freshdesk
constexpr GeneratedAction kFreshdeskActions[] = {
    {"group.list", "List Freshdesk groups", "resource", "group_results"},
    {"product.list", "List Freshdesk products", "resource", "product_results"},
};
// The prefix support_ is part of the kind but appears neither in the labels nor in the result
// names group_results and product_results. Folk keeps its prefix in crm_group_results, so the
// result name cannot be derived in the same way for every provider.
constexpr GeneratedResourceKind kFreshdeskKinds[] = {
    {"support_group", "Freshdesk group"},
    {"support_product", "Freshdesk product"},
};
// The communication providers have a third pattern: the name, the category in lower case and the
// fixed word communication. Front shares the last two, and Freshservice differs in the middle one.
// The actions do not show up here, so group list is no alias of this provider.
constexpr Sv kFreshdeskAliases[] = {"freshdesk", "customer support", "communication"};
// There is no default_value, because the address contains the name of the customer's account and
// no single value could suit everyone. The example shows the form and is not a fallback. The row
// leaves out official_base_url as well, so code that reads either one gets the struct's default
// and has to insist on a configured address.
constexpr GeneratedField kFreshdeskConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description =
         "HTTPS URL for the Freshdesk account, such as https://yourcompany.freshdesk.com.",
     .example = "https://yourcompany.freshdesk.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The key fills the username half of Basic authentication, and the password is a fixed one that
// the program adds, so one secret field is enough and the user is not asked for a password. The
// compiler joins the two literals as they stand, and the space at the end of the first keeps
// supplies and the apart.
constexpr GeneratedField kFreshdeskCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Freshdesk API key",
     .description = "Freshdesk API key used as the Basic authentication username. Nuvra supplies "
                    "the documented fixed password internally.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Freshsales
constexpr GeneratedAction kFreshsalesActions[] = {
    {"account.read", "Read Freshsales account status", "resource", "account_status"},
};
// The category is CRM, but unlike Fireberry and folk this provider offers no kind for CRM records.
// Its one action reads the status of the account.
constexpr GeneratedResourceKind kFreshsalesKinds[] = {
    {"provider_account", "Freshsales account"},
};
constexpr Sv kFreshsalesAliases[] = {"freshsales", "crm", "account"};
// Freshdesk and Freshservice have no default address, but this provider has one, equal to its
// official base URL and its website. It also belongs to the tier commercial_f_catalog_v1 and not
// to the communication tier, so the similar names are no reason to treat the three alike.
constexpr GeneratedField kFreshsalesConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Freshsales API base URL.",
     .default_value = "https://www.freshsales.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The text follows the account-status group and does not speak of Basic authentication. What the
// Freshdesk and Freshservice texts say about username and password must not be assumed for this
// key.
constexpr GeneratedField kFreshsalesCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Freshsales credential",
     .description = "Least-privilege credential for a future Freshsales read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Freshservice
constexpr GeneratedAction kFreshserviceActions[] = {
    {"department.list", "List Freshservice departments", "resource", "department_results"},
};
// The prefix service_ is in the kind alone. The label reads Freshservice department, the action is
// department.list and the result is department_results, so the listing entry's second column is
// the place where the full form returns.
constexpr GeneratedResourceKind kFreshserviceKinds[] = {
    {"service_department", "Freshservice department"},
};
// The category IT Service gives it service in lower case. A search that throws out short common
// words such as it would be left with service and no longer equal the alias.
constexpr Sv kFreshserviceAliases[] = {"freshservice", "it service", "communication"};
// As for Freshdesk, the address depends on the account, so there is an example but no default, and
// the row has no official_base_url. A connection without a baseUrl value gets no usable address
// from this table, although action_ready is true.
constexpr GeneratedField kFreshserviceConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description =
         "HTTPS URL for the Freshservice account, such as https://yourcompany.freshservice.com.",
     .example = "https://yourcompany.freshservice.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// One secret field suffices here for the same reason as for Freshdesk: the key is the username and
// the program adds the fixed password. The two literals are split after Nuvra, and the space
// before the closing quote has to stay or the two words run together.
constexpr GeneratedField kFreshserviceCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Freshservice credential",
     .description = "Freshservice API key used as the Basic authentication username. Nuvra "
                    "supplies the documented fixed password internally.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Front
constexpr GeneratedAction kFrontActions[] = {
    {"account.list", "List Front accounts", "resource", "account_results"},
};
// These are accounts kept in Front, listed by account.list. They are neither the provider_account
// behind a credential nor Fireberry's crm_account, although Fireberry has the same action id. The
// result names differ too, account_results here and crm_account_results there.
constexpr GeneratedResourceKind kFrontKinds[] = {
    {"communication_account", "Front account"},
};
// The aliases customer support and communication are Freshdesk's as well, so front is the one that
// leads to this provider alone. Since it is also an ordinary word, a substring search for it can
// hit unrelated text.
constexpr Sv kFrontAliases[] = {"front", "customer support", "communication"};
// Unlike the other two communication providers, Front has a default address, and the text names
// the official one alone. The API host is on another domain than the website in the row, so
// neither can be derived from the other.
constexpr GeneratedField kFrontConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official Front Core API base URL.",
     .default_value = "https://api2.frontapp.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The text tells the user that the token is used for reading account metadata and for nothing
// else. The row is marked ready, so an action that goes further needs a new text here along with
// its new entry.
constexpr GeneratedField kFrontCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Front credential",
     .description = "Front API token used only for bounded account metadata reads.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Each of the 41 rows ties one provider's arrays together through actions, resource_kinds,
// aliases, connection_config and credential_fields. A row that names a neighbour's array still
// compiles, so check all five after copying. Members left out take the struct's default: figma has
// no connection_config, freshdesk and freshservice no official_base_url, and eight rows set
// action_ready. The image path uses the id, but its extension varies between png and svg.
// Fingerprints are literals, so editing a row does not change its fingerprint.
constexpr GeneratedProvider kProviders[] = {
    {.id = "feathery",
     .display_name = "Feathery",
     .category = "Forms",
     .actions = kFeatheryActions,
     .resource_kinds = kFeatheryKinds,
     .aliases = kFeatheryAliases,
     .docs_connect = "https://docs.feathery.io/developers/api",
     .setup_guide_url = "https://docs.feathery.io/developers/api",
     .official_base_url = "https://api.feathery.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://www.feathery.io",
     .local_asset = "/connection-brands/apps/feathery.png",
     .auth_label = "Feathery API credential",
     .connection_config = kFeatheryConfig,
     .credential_fields = kFeatheryCredentials,
     .manifest_fingerprint = "01cd972871a33d17d5ecd952f4147fb2125f65befe959ab204e5c72f9e7fbfd4",
     .source_root = ""},
    {.id = "featurebase",
     .display_name = "Featurebase",
     .category = "Customer Feedback",
     .actions = kFeaturebaseActions,
     .resource_kinds = kFeaturebaseKinds,
     .aliases = kFeaturebaseAliases,
     .docs_connect = "https://docs.featurebase.app",
     .setup_guide_url = "https://docs.featurebase.app",
     .official_base_url = "https://do.featurebase.app",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://www.featurebase.app",
     .local_asset = "/connection-brands/apps/featurebase.svg",
     .auth_label = "Featurebase API credential",
     .connection_config = kFeaturebaseConfig,
     .credential_fields = kFeaturebaseCredentials,
     .manifest_fingerprint = "477082b811ed5b26112e13564aab315a44caa16cbca2792fae9a9d5b540d68bd",
     .source_root = ""},
    {.id = "fellow",
     .display_name = "Fellow",
     .category = "Meetings",
     .actions = kFellowActions,
     .resource_kinds = kFellowKinds,
     .aliases = kFellowAliases,
     .docs_connect = "https://developers.fellow.app",
     .setup_guide_url = "https://developers.fellow.app",
     .official_base_url = "https://api.fellow.app",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://fellow.app",
     .local_asset = "/connection-brands/apps/fellow.png",
     .auth_label = "Fellow API credential",
     .connection_config = kFellowConfig,
     .credential_fields = kFellowCredentials,
     .manifest_fingerprint = "ced197edff71a8070eedf90b0e8131d67b89fc30a7bd3393aaee08ae885c18e6",
     .source_root = ""},
    {.id = "felt",
     .display_name = "Felt",
     .category = "Maps",
     .actions = kFeltActions,
     .resource_kinds = kFeltKinds,
     .aliases = kFeltAliases,
     .docs_connect = "https://feltmaps.notion.site/Felt-Public-API-reference",
     .setup_guide_url = "https://feltmaps.notion.site/Felt-Public-API-reference",
     .official_base_url = "https://felt.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://felt.com",
     .local_asset = "/connection-brands/apps/felt.svg",
     .auth_label = "Felt API credential",
     .connection_config = kFeltConfig,
     .credential_fields = kFeltCredentials,
     .manifest_fingerprint = "16fb0cf1dc1bc46f116bf9ecf3f3a88319751c8fc50186a99aa01c163714b529",
     .source_root = ""},
    {.id = "fern",
     .display_name = "Fern",
     .category = "Developer",
     .actions = kFernActions,
     .resource_kinds = kFernKinds,
     .aliases = kFernAliases,
     .docs_connect = "https://buildwithfern.com",
     .setup_guide_url = "https://buildwithfern.com",
     .official_base_url = "https://buildwithfern.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://buildwithfern.com",
     .local_asset = "/connection-brands/apps/fern.png",
     .auth_label = "Fern connection credential",
     .connection_config = kFernConfig,
     .credential_fields = kFernCredentials,
     .manifest_fingerprint = "74f9f20a906ead3637f5ed98507444c0878bc071f070a7211d804e3a74e1bbc9",
     .source_root = ""},
    {.id = "ffhub",
     .display_name = "FFHub",
     .category = "Data",
     .actions = kFfhubActions,
     .resource_kinds = kFfhubKinds,
     .aliases = kFfhubAliases,
     .docs_connect = "https://ffhub.io",
     .setup_guide_url = "https://ffhub.io",
     .official_base_url = "https://ffhub.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://ffhub.io",
     .local_asset = "/connection-brands/apps/ffhub.png",
     .auth_label = "FFHub connection credential",
     .connection_config = kFfhubConfig,
     .credential_fields = kFfhubCredentials,
     .manifest_fingerprint = "17814458a39d2620ad7884537b7fc3b15cb2dfcf2b4208661fce7db6c5277453",
     .source_root = ""},
    {.id = "fiber_ai",
     .display_name = "Fiber AI",
     .category = "Sales",
     .actions = kFiberAiActions,
     .resource_kinds = kFiberAiKinds,
     .aliases = kFiberAiAliases,
     .docs_connect = "https://fiber.ai",
     .setup_guide_url = "https://fiber.ai",
     .official_base_url = "https://fiber.ai",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://fiber.ai",
     .local_asset = "/connection-brands/apps/fiber_ai.png",
     .auth_label = "Fiber AI connection credential",
     .connection_config = kFiberAiConfig,
     .credential_fields = kFiberAiCredentials,
     .manifest_fingerprint = "f9eef561eb8524730cd11ed4bcb8894f69ef45aa04e69658c5beff620d401fac",
     .source_root = ""},
    {.id = "fidel_api",
     .display_name = "Fidel API",
     .category = "Financial Data",
     .actions = kFidelApiActions,
     .resource_kinds = kFidelApiKinds,
     .aliases = kFidelApiAliases,
     .docs_connect = "https://fidelapi.com",
     .setup_guide_url = "https://fidelapi.com",
     .official_base_url = "https://fidelapi.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://fidelapi.com",
     .local_asset = "/connection-brands/apps/fidel_api.png",
     .auth_label = "Fidel API connection credential",
     .connection_config = kFidelApiConfig,
     .credential_fields = kFidelApiCredentials,
     .manifest_fingerprint = "eac88b5c6c814faf47ceab9c7dd2c6173d8e1a0b59443ae4cb77b07c9733870c",
     .source_root = ""},
    {.id = "figma",
     .display_name = "Figma",
     .category = "Design",
     .actions = kFigmaActions,
     .resource_kinds = kFigmaKinds,
     .manifest_version = "0.2.0",
     .aliases = kFigmaAliases,
     .docs_connect = "https://www.figma.com/developers/api#access-tokens",
     .setup_guide_url = "https://www.figma.com/developers/api",
     .official_base_url = "https://api.figma.com",
     .brand_color = "#A259FF",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://www.figma.com",
     .local_asset = "/connection-brands/apps/figma.svg",
     .auth_label = "Figma personal access token",
     .credential_fields = kFigmaCredentials,
     .action_ready = true,
     .manifest_fingerprint = "7b3f829e9e20b8654c16311b6a621a40bf282cad519a323c6556b73da7e397c1",
     .source_root = ""},
    {.id = "files_com",
     .display_name = "Files.com",
     .category = "Cloud Storage",
     .actions = kFilesComActions,
     .resource_kinds = kFilesComKinds,
     .aliases = kFilesComAliases,
     .docs_connect = "https://developers.files.com",
     .setup_guide_url = "https://developers.files.com",
     .official_base_url = "https://app.files.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://www.files.com",
     .local_asset = "/connection-brands/apps/files_com.svg",
     .auth_label = "Files.com API credential",
     .connection_config = kFilesComConfig,
     .credential_fields = kFilesComCredentials,
     .manifest_fingerprint = "0290d97a7a555dbbe3d3a7690a2fc04f8b6b245698a6f5d3e22f593b50881a49",
     .source_root = ""},
    {.id = "fillout",
     .display_name = "Fillout",
     .category = "Forms",
     .actions = kFilloutActions,
     .resource_kinds = kFilloutKinds,
     .aliases = kFilloutAliases,
     .docs_connect = "https://www.fillout.com/help/fillout-rest-api",
     .setup_guide_url = "https://www.fillout.com/help/fillout-rest-api",
     .official_base_url = "https://api.fillout.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://www.fillout.com",
     .local_asset = "/connection-brands/apps/fillout.svg",
     .auth_label = "Fillout API credential",
     .connection_config = kFilloutConfig,
     .credential_fields = kFilloutCredentials,
     .action_ready = true,
     .manifest_fingerprint = "e054598c65b049130f651c2ace47ae07410c952f2ec98472eaefda732bdb8bf9",
     .source_root = ""},
    {.id = "finage",
     .display_name = "Finage",
     .category = "Financial Data",
     .actions = kFinageActions,
     .resource_kinds = kFinageKinds,
     .aliases = kFinageAliases,
     .docs_connect = "https://finage.co.uk",
     .setup_guide_url = "https://finage.co.uk",
     .official_base_url = "https://finage.co.uk",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://finage.co.uk",
     .local_asset = "/connection-brands/apps/finage.png",
     .auth_label = "Finage connection credential",
     .connection_config = kFinageConfig,
     .credential_fields = kFinageCredentials,
     .manifest_fingerprint = "5560210fa19ba4b3bcc3f6151ea1af1685574418c1f27ba016b62e3acca1a20a",
     .source_root = ""},
    {.id = "financial_modeling_prep",
     .display_name = "Financial Modeling Prep",
     .category = "Financial Data",
     .actions = kFinancialModelingPrepActions,
     .resource_kinds = kFinancialModelingPrepKinds,
     .aliases = kFinancialModelingPrepAliases,
     .docs_connect = "https://financialmodelingprep.com",
     .setup_guide_url = "https://financialmodelingprep.com",
     .official_base_url = "https://financialmodelingprep.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://financialmodelingprep.com",
     .local_asset = "/connection-brands/apps/financial_modeling_prep.png",
     .auth_label = "Financial Modeling Prep connection credential",
     .connection_config = kFinancialModelingPrepConfig,
     .credential_fields = kFinancialModelingPrepCredentials,
     .manifest_fingerprint = "2c45d7b5153de54d214eb1d75f7dfb23b7971d2edf5af711ed32f4e34e927de3",
     .source_root = ""},
    {.id = "findymail",
     .display_name = "Findymail",
     .category = "Sales",
     .actions = kFindymailActions,
     .resource_kinds = kFindymailKinds,
     .aliases = kFindymailAliases,
     .docs_connect = "https://www.findymail.com",
     .setup_guide_url = "https://www.findymail.com",
     .official_base_url = "https://www.findymail.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://www.findymail.com",
     .local_asset = "/connection-brands/apps/findymail.png",
     .auth_label = "Findymail connection credential",
     .connection_config = kFindymailConfig,
     .credential_fields = kFindymailCredentials,
     .manifest_fingerprint = "4d557389aa21c9d694ae329e456cac3ee4b1e3a353f7fb3ea2568cb04dccde71",
     .source_root = ""},
    {.id = "fireberry",
     .display_name = "Fireberry",
     .category = "CRM",
     .actions = kFireberryActions,
     .resource_kinds = kFireberryKinds,
     .aliases = kFireberryAliases,
     .docs_connect = "https://developers.fireberry.com",
     .setup_guide_url = "https://developers.fireberry.com",
     .official_base_url = "https://api.fireberry.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://www.fireberry.com",
     .local_asset = "/connection-brands/apps/fireberry.png",
     .auth_label = "Fireberry API credential",
     .connection_config = kFireberryConfig,
     .credential_fields = kFireberryCredentials,
     .manifest_fingerprint = "9c3efcb3cc87b143d853035f2122f95684f688ef58c189dd8c062d61c8e08075",
     .source_root = ""},
    {.id = "firecrawl",
     .display_name = "Firecrawl",
     .category = "Web",
     .actions = kFirecrawlActions,
     .resource_kinds = kFirecrawlKinds,
     .aliases = kFirecrawlAliases,
     .docs_connect = "https://www.firecrawl.dev",
     .setup_guide_url = "https://www.firecrawl.dev",
     .official_base_url = "https://api.firecrawl.dev",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://www.firecrawl.dev",
     .local_asset = "/connection-brands/apps/firecrawl.png",
     .auth_label = "Firecrawl connection credential",
     .connection_config = kFirecrawlConfig,
     .credential_fields = kFirecrawlCredentials,
     .action_ready = true,
     .manifest_fingerprint = "fec70c7a9d696c16356d43c57d5ba9558aa7a5e5394892507e759a4b5e8f95e6",
     .source_root = ""},
    {.id = "fireflies",
     .display_name = "Fireflies",
     .category = "Meetings",
     .actions = kFirefliesActions,
     .resource_kinds = kFirefliesKinds,
     .aliases = kFirefliesAliases,
     .docs_connect = "https://fireflies.ai",
     .setup_guide_url = "https://fireflies.ai",
     .official_base_url = "https://fireflies.ai",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://fireflies.ai",
     .local_asset = "/connection-brands/apps/fireflies.png",
     .auth_label = "Fireflies connection credential",
     .connection_config = kFirefliesConfig,
     .credential_fields = kFirefliesCredentials,
     .manifest_fingerprint = "981d9cfbb8c61e3c10028d12f892486fdd4576039a04d53458d1f1ca6475d588",
     .source_root = ""},
    {.id = "firehydrant",
     .display_name = "FireHydrant",
     .category = "Incident Management",
     .actions = kFirehydrantActions,
     .resource_kinds = kFirehydrantKinds,
     .aliases = kFirehydrantAliases,
     .docs_connect = "https://docs.firehydrant.com",
     .setup_guide_url = "https://docs.firehydrant.com",
     .official_base_url = "https://api.firehydrant.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://firehydrant.com",
     .local_asset = "/connection-brands/apps/firehydrant.png",
     .auth_label = "FireHydrant API credential",
     .connection_config = kFirehydrantConfig,
     .credential_fields = kFirehydrantCredentials,
     .action_ready = true,
     .manifest_fingerprint = "60c6c4542e180ecf964990e174130e0eb60842098ee5030900c90e3c245bad06"},
    {.id = "firstbase",
     .display_name = "Firstbase",
     .category = "Business Operations",
     .actions = kFirstbaseActions,
     .resource_kinds = kFirstbaseKinds,
     .aliases = kFirstbaseAliases,
     .docs_connect = "https://www.firstbase.com",
     .setup_guide_url = "https://www.firstbase.com",
     .official_base_url = "https://api.firstbase.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://www.firstbase.com",
     .local_asset = "/connection-brands/apps/firstbase.png",
     .auth_label = "Firstbase API credential",
     .connection_config = kFirstbaseConfig,
     .credential_fields = kFirstbaseCredentials,
     .manifest_fingerprint = "94124727a908089f7b20143bc1c503179c8937d300700ff53461e31ab286ff18"},
    {.id = "fixer",
     .display_name = "Fixer",
     .category = "Financial Data",
     .actions = kFixerActions,
     .resource_kinds = kFixerKinds,
     .aliases = kFixerAliases,
     .docs_connect = "https://fixer.io",
     .setup_guide_url = "https://fixer.io",
     .official_base_url = "https://fixer.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://fixer.io",
     .local_asset = "/connection-brands/apps/fixer.png",
     .auth_label = "Fixer connection credential",
     .connection_config = kFixerConfig,
     .credential_fields = kFixerCredentials,
     .manifest_fingerprint = "5247b85e142f940ce192ff845d2c21abbdf69f58297e54f157042e70a33c8a7d"},
    {.id = "flagsmith",
     .display_name = "Flagsmith",
     .category = "Developer",
     .actions = kFlagsmithActions,
     .resource_kinds = kFlagsmithKinds,
     .aliases = kFlagsmithAliases,
     .docs_connect = "https://www.flagsmith.com",
     .setup_guide_url = "https://www.flagsmith.com",
     .official_base_url = "https://www.flagsmith.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://www.flagsmith.com",
     .local_asset = "/connection-brands/apps/flagsmith.png",
     .auth_label = "Flagsmith connection credential",
     .connection_config = kFlagsmithConfig,
     .credential_fields = kFlagsmithCredentials,
     .manifest_fingerprint = "66942bd6cdf440a5868e8e7581d16e9b036e6848c8118742e52d0b2bb1ae25c2"},
    {.id = "float",
     .display_name = "Float",
     .category = "Resource Planning",
     .actions = kFloatActions,
     .resource_kinds = kFloatKinds,
     .aliases = kFloatAliases,
     .docs_connect = "https://developer.float.com",
     .setup_guide_url = "https://developer.float.com",
     .official_base_url = "https://api.float.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://www.float.com",
     .local_asset = "/connection-brands/apps/float.png",
     .auth_label = "Float API credential",
     .connection_config = kFloatConfig,
     .credential_fields = kFloatCredentials,
     .manifest_fingerprint = "f40fc090f269effa256f1cabd29b32bc1dc8430ffb3952ea4dbdb611b478ddb0"},
    {.id = "flomo",
     .display_name = "flomo",
     .category = "Notes",
     .actions = kFlomoActions,
     .resource_kinds = kFlomoKinds,
     .aliases = kFlomoAliases,
     .docs_connect = "https://help.flomoapp.com",
     .setup_guide_url = "https://help.flomoapp.com",
     .official_base_url = "https://flomoapp.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://flomoapp.com",
     .local_asset = "/connection-brands/apps/flomo.png",
     .auth_label = "flomo API credential",
     .connection_config = kFlomoConfig,
     .credential_fields = kFlomoCredentials,
     .manifest_fingerprint = "8e7623ee6babc6c0239ec7bb7c3db3d470e95013aad5cdf0645c6065eca82da0"},
    {.id = "flowise_ai",
     .display_name = "FlowiseAI",
     .category = "AI",
     .actions = kFlowiseAiActions,
     .resource_kinds = kFlowiseAiKinds,
     .aliases = kFlowiseAiAliases,
     .docs_connect = "https://flowiseai.com",
     .setup_guide_url = "https://flowiseai.com",
     .official_base_url = "https://flowiseai.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://flowiseai.com",
     .local_asset = "/connection-brands/apps/flowise_ai.png",
     .auth_label = "FlowiseAI connection credential",
     .connection_config = kFlowiseAiConfig,
     .credential_fields = kFlowiseAiCredentials,
     .manifest_fingerprint = "727961fa7a513aeb1eb3acb7ab0b3c523bc0ca59b028d76f789ca0c21747658a"},
    {.id = "fluxguard",
     .display_name = "Fluxguard",
     .category = "Monitoring",
     .actions = kFluxguardActions,
     .resource_kinds = kFluxguardKinds,
     .aliases = kFluxguardAliases,
     .docs_connect = "https://fluxguard.com",
     .setup_guide_url = "https://fluxguard.com",
     .official_base_url = "https://fluxguard.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://fluxguard.com",
     .local_asset = "/connection-brands/apps/fluxguard.png",
     .auth_label = "Fluxguard connection credential",
     .connection_config = kFluxguardConfig,
     .credential_fields = kFluxguardCredentials,
     .manifest_fingerprint = "2420c832a954e7685d6c1d4897e5f84899d4f51104ff0fb479cde078434720e9"},
    {.id = "fly_io",
     .display_name = "Fly.io",
     .category = "Developer",
     .actions = kFlyIoActions,
     .resource_kinds = kFlyIoKinds,
     .aliases = kFlyIoAliases,
     .docs_connect = "https://fly.io",
     .setup_guide_url = "https://fly.io",
     .official_base_url = "https://fly.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://fly.io",
     .local_asset = "/connection-brands/apps/fly_io.svg",
     .auth_label = "Fly.io connection credential",
     .connection_config = kFlyIoConfig,
     .credential_fields = kFlyIoCredentials,
     .manifest_fingerprint = "5463e70fab4f4f71506d11d567d35b6a0a60c441e23dad2bc7b1aace483d7dda"},
    {.id = "folk",
     .display_name = "folk",
     .category = "CRM",
     .actions = kFolkActions,
     .resource_kinds = kFolkKinds,
     .aliases = kFolkAliases,
     .docs_connect = "https://developer.folk.app",
     .setup_guide_url = "https://developer.folk.app",
     .official_base_url = "https://api.folk.app",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://www.folk.app",
     .local_asset = "/connection-brands/apps/folk.png",
     .auth_label = "folk API credential",
     .connection_config = kFolkConfig,
     .credential_fields = kFolkCredentials,
     .manifest_fingerprint = "538b5d2bb981fae038287f18f8665e08d7939feb19cc5bf681ad067f89fb8e89"},
    {.id = "fomo",
     .display_name = "Fomo",
     .category = "Marketing",
     .actions = kFomoActions,
     .resource_kinds = kFomoKinds,
     .aliases = kFomoAliases,
     .docs_connect = "https://fomo.com",
     .setup_guide_url = "https://fomo.com",
     .official_base_url = "https://fomo.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://fomo.com",
     .local_asset = "/connection-brands/apps/fomo.svg",
     .auth_label = "Fomo connection credential",
     .connection_config = kFomoConfig,
     .credential_fields = kFomoCredentials,
     .manifest_fingerprint = "65ee0fddb25882537ecf172dd5f5ba5d40ab1aa842152501467f7108fcb2964d"},
    {.id = "football_data",
     .display_name = "football-data.org",
     .category = "Sports Data",
     .actions = kFootballDataActions,
     .resource_kinds = kFootballDataKinds,
     .aliases = kFootballDataAliases,
     .docs_connect = "https://www.football-data.org",
     .setup_guide_url = "https://www.football-data.org",
     .official_base_url = "https://www.football-data.org",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://www.football-data.org",
     .local_asset = "/connection-brands/apps/football_data.png",
     .auth_label = "football-data.org connection credential",
     .connection_config = kFootballDataConfig,
     .credential_fields = kFootballDataCredentials,
     .manifest_fingerprint = "589af33cbb0a680e0e0b9ec0c7ea2221bab1c11d8c5f326b92c4ed08c727ce29"},
    {.id = "forem",
     .display_name = "Forem",
     .category = "Community",
     .actions = kForemActions,
     .resource_kinds = kForemKinds,
     .aliases = kForemAliases,
     .docs_connect = "https://www.forem.com",
     .setup_guide_url = "https://www.forem.com",
     .official_base_url = "https://www.forem.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://www.forem.com",
     .local_asset = "/connection-brands/apps/forem.png",
     .auth_label = "Forem connection credential",
     .connection_config = kForemConfig,
     .credential_fields = kForemCredentials,
     .manifest_fingerprint = "ed5362de3705cc75210352dc7b2440a560269fca6aac971e78494c31f20c515f"},
    {.id = "formbricks",
     .display_name = "Formbricks",
     .category = "Forms",
     .actions = kFormbricksActions,
     .resource_kinds = kFormbricksKinds,
     .aliases = kFormbricksAliases,
     .docs_connect = "https://formbricks.com/docs/api-reference",
     .setup_guide_url = "https://formbricks.com/docs/api-reference",
     .official_base_url = "https://app.formbricks.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_document_readonly_v1",
     .provider_pack = "nuvra_document_apps_v1",
     .website_url = "https://formbricks.com",
     .local_asset = "/connection-brands/apps/formbricks.svg",
     .auth_label = "Formbricks API credential",
     .connection_config = kFormbricksConfig,
     .credential_fields = kFormbricksCredentials,
     .action_ready = true,
     .manifest_fingerprint = "f978a429d353e0684a6eee64e684e71f45d9791091d1141dfadbbc6b1cf18c01"},
    {.id = "formcarry",
     .display_name = "Formcarry",
     .category = "Forms",
     .actions = kFormcarryActions,
     .resource_kinds = kFormcarryKinds,
     .aliases = kFormcarryAliases,
     .docs_connect = "https://formcarry.com",
     .setup_guide_url = "https://formcarry.com",
     .official_base_url = "https://formcarry.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://formcarry.com",
     .local_asset = "/connection-brands/apps/formcarry.png",
     .auth_label = "Formcarry connection credential",
     .connection_config = kFormcarryConfig,
     .credential_fields = kFormcarryCredentials,
     .manifest_fingerprint = "84e27773715d4bde1936299187d0841f737ce06e109fad1d121a1cac5e593098"},
    {.id = "formsite",
     .display_name = "Formsite",
     .category = "Forms",
     .actions = kFormsiteActions,
     .resource_kinds = kFormsiteKinds,
     .aliases = kFormsiteAliases,
     .docs_connect = "https://www.formsite.com",
     .setup_guide_url = "https://www.formsite.com",
     .official_base_url = "https://www.formsite.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://www.formsite.com",
     .local_asset = "/connection-brands/apps/formsite.png",
     .auth_label = "Formsite connection credential",
     .connection_config = kFormsiteConfig,
     .credential_fields = kFormsiteCredentials,
     .manifest_fingerprint = "09245bf71f50d26781058edc21efee32c8e5ce697f59d1b2cc8f6bb78798ab1d"},
    {.id = "formspree",
     .display_name = "Formspree",
     .category = "Forms",
     .actions = kFormspreeActions,
     .resource_kinds = kFormspreeKinds,
     .aliases = kFormspreeAliases,
     .docs_connect = "https://formspree.io",
     .setup_guide_url = "https://formspree.io",
     .official_base_url = "https://formspree.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://formspree.io",
     .local_asset = "/connection-brands/apps/formspree.svg",
     .auth_label = "Formspree connection credential",
     .connection_config = kFormspreeConfig,
     .credential_fields = kFormspreeCredentials,
     .manifest_fingerprint = "ff13c6714fe53bdcb633dd09d573f7e964972ffc8533980378af0b4611899d04"},
    {.id = "foursquare",
     .display_name = "Foursquare",
     .category = "Location Data",
     .actions = kFoursquareActions,
     .resource_kinds = kFoursquareKinds,
     .aliases = kFoursquareAliases,
     .docs_connect = "https://foursquare.com",
     .setup_guide_url = "https://foursquare.com",
     .official_base_url = "https://foursquare.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://foursquare.com",
     .local_asset = "/connection-brands/apps/foursquare.svg",
     .auth_label = "Foursquare connection credential",
     .connection_config = kFoursquareConfig,
     .credential_fields = kFoursquareCredentials,
     .manifest_fingerprint = "0dada23dc4790054c7e1c92e88c4d4c8d2eef24458a7d8cc937aefec87cc1588"},
    {.id = "foxit_cloud_api",
     .display_name = "Foxit Cloud API",
     .category = "Document",
     .actions = kFoxitCloudApiActions,
     .resource_kinds = kFoxitCloudApiKinds,
     .aliases = kFoxitCloudApiAliases,
     .docs_connect = "https://na1.fusion.foxit.com",
     .setup_guide_url = "https://na1.fusion.foxit.com",
     .official_base_url = "https://na1.fusion.foxit.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://na1.fusion.foxit.com",
     .local_asset = "/connection-brands/apps/foxit_cloud_api.png",
     .auth_label = "Foxit Cloud API connection credential",
     .connection_config = kFoxitCloudApiConfig,
     .credential_fields = kFoxitCloudApiCredentials,
     .manifest_fingerprint = "fea611dbbbe8eac458b02d8372baaa6559bda9c22a7057a40a9778a065283e9d"},
    {.id = "fraudlabs_pro",
     .display_name = "FraudLabs Pro",
     .category = "Security",
     .actions = kFraudlabsProActions,
     .resource_kinds = kFraudlabsProKinds,
     .aliases = kFraudlabsProAliases,
     .docs_connect = "https://www.fraudlabspro.com",
     .setup_guide_url = "https://www.fraudlabspro.com",
     .official_base_url = "https://www.fraudlabspro.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://www.fraudlabspro.com",
     .local_asset = "/connection-brands/apps/fraudlabs_pro.png",
     .auth_label = "FraudLabs Pro connection credential",
     .connection_config = kFraudlabsProConfig,
     .credential_fields = kFraudlabsProCredentials,
     .manifest_fingerprint = "6daa971b414cf1007e33a78b8363515111fb4a006f22aad95dabbd20f2c20c1f"},
    {.id = "freshdesk",
     .display_name = "Freshdesk",
     .category = "Customer Support",
     .actions = kFreshdeskActions,
     .resource_kinds = kFreshdeskKinds,
     .manifest_version = "0.2.0",
     .aliases = kFreshdeskAliases,
     .docs_connect =
         "https://support.freshdesk.com/support/solutions/articles/215517-how-to-find-your-api-key",
     .setup_guide_url = "https://developers.freshdesk.com/api/",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.freshdesk.com",
     .local_asset = "/connection-brands/apps/freshdesk.png",
     .auth_label = "Freshdesk connection credential",
     .connection_config = kFreshdeskConfig,
     .credential_fields = kFreshdeskCredentials,
     .action_ready = true,
     .manifest_fingerprint = "7d9923059cbcdcf3bbfaab76fc940c12c4310b3b7eb8139c57e6ea6c416042e8"},
    {.id = "freshsales",
     .display_name = "Freshsales",
     .category = "CRM",
     .actions = kFreshsalesActions,
     .resource_kinds = kFreshsalesKinds,
     .aliases = kFreshsalesAliases,
     .docs_connect = "https://www.freshsales.io",
     .setup_guide_url = "https://www.freshsales.io",
     .official_base_url = "https://www.freshsales.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_f_catalog_v1",
     .provider_pack = "nuvra_extended_apps_v1",
     .website_url = "https://www.freshsales.io",
     .local_asset = "/connection-brands/apps/freshsales.png",
     .auth_label = "Freshsales connection credential",
     .connection_config = kFreshsalesConfig,
     .credential_fields = kFreshsalesCredentials,
     .manifest_fingerprint = "5b660443bca1742d70a0cc2856e6e877ed75a27a9d2b91d3e15d0065c676a7f2"},
    {.id = "freshservice",
     .display_name = "Freshservice",
     .category = "IT Service",
     .actions = kFreshserviceActions,
     .resource_kinds = kFreshserviceKinds,
     .aliases = kFreshserviceAliases,
     .docs_connect = "https://www.freshservice.com",
     .setup_guide_url = "https://www.freshservice.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.freshservice.com",
     .local_asset = "/connection-brands/apps/freshservice.png",
     .auth_label = "Freshservice connection credential",
     .connection_config = kFreshserviceConfig,
     .credential_fields = kFreshserviceCredentials,
     .action_ready = true,
     .manifest_fingerprint = "5832f10af0bcab4dee9178f06568a0250ed7a3212eadc62094c79c24a623ed2e"},
    {.id = "front",
     .display_name = "Front",
     .category = "Customer Support",
     .actions = kFrontActions,
     .resource_kinds = kFrontKinds,
     .aliases = kFrontAliases,
     .docs_connect = "https://front.com",
     .setup_guide_url = "https://front.com",
     .official_base_url = "https://api2.frontapp.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://front.com",
     .local_asset = "/connection-brands/apps/front.svg",
     .auth_label = "Front connection credential",
     .connection_config = kFrontConfig,
     .credential_fields = kFrontCredentials,
     .action_ready = true,
     .manifest_fingerprint = "713431669156967d3a0618c13cfdef706c05338ad7f4e630a1cfdb43da4a6f2e"},
};

}  // namespace

// Returns a view and copies nothing. The length comes from the array, so a new row needs no change
// here. The array is constexpr at namespace scope and has static storage, which keeps the span
// valid for the whole run, and the const element type stops callers from altering rows. The
// unnamed namespace hides the array, so other source files reach it through this function.
std::span<const GeneratedProvider> letter_f_providers() { return kProviders; }

}  // namespace nuvra::domain::connectors::provider_pool::generated
