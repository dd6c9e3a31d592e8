// The letter-b providers as constant rows, in ascending byte order of the id ("better_stack"
// before "bettercontact"). Values that follow from the id (record summary, manifest id, i18n
// keys, ids of the app connection and resource handle) are formed by the shared builder;
// everything else is written here.
#include "domain/connectors/provider_pool/generated/b/letter_b_rows.h"

#include <array>

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// BambooHR
constexpr GeneratedAction kBamboohrActions[] = {
    {"employee.list", "Read BambooHR employee", "query", "employee_results"},
};
// The BambooHR entry in letter_b_listing.cc names the same kind string, "employee". Nothing ties
// the two at compile time, so renaming a kind means editing both files.
constexpr GeneratedResourceKind kBamboohrKinds[] = {
    {"employee", "BambooHR employee"},
};
// The action id employee.list is split into two separate words here, while Bannerbear keeps
// "template list" together as one phrase. The alias texts in these tables are written in lower
// case.
constexpr Sv kBamboohrAliases[] = {"bamboohr", "employee", "list"};
// This base URL has no default_value because the address differs for each BambooHR account. The
// provider row leaves out official_base_url to match. The other baseUrl fields in these tables do
// carry a default.
constexpr GeneratedField kBamboohrConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Account-specific BambooHR API base URL.",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Order continues from the config table: the base URL is 1 and the key is 2, so the two arrays
// form one sequence when shown together. Secret fields are kept in their own array, apart from the
// plain settings.
constexpr GeneratedField kBamboohrCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "BambooHR API credential",
     .description = "Least-privilege read credential for BambooHR.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Bannerbear
constexpr GeneratedAction kBannerbearActions[] = {
    {"template.list", "List Bannerbear templates", "resource", "design_template_results"},
};
// The result name in the action row, design_template_results, is this kind plus "_results".
// Employee_results and product_results are formed the same way, so a renamed kind normally changes
// the result name too.
constexpr GeneratedResourceKind kBannerbearKinds[] = {
    {"design_template", "Bannerbear design template"},
};
// Aliases are written as a person would type them: the underscore of design_template and the dot
// of template.list both become spaces.
constexpr Sv kBannerbearAliases[] = {"bannerbear", "design template", "template list"};
// The default repeats official_base_url in the Bannerbear row. It is the API host and differs from
// website_url, so a changed API address needs two edits and leaves the website alone.
constexpr GeneratedField kBannerbearConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Bannerbear API base URL.",
     .default_value = "https://api.bannerbear.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The text asks for a read-only credential because template.list, the one action here, only lists
// templates. The provider row sets action_ready.
constexpr GeneratedField kBannerbearCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Bannerbear API credential",
     .description = "Least-privilege read-only credential for Bannerbear.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Baremetrics
constexpr GeneratedAction kBaremetricsActions[] = {
    {"account.read", "Read Baremetrics account status", "resource", "account_status"},
};
// Provider_account is shared by 21 providers, so the kind alone does not tell whose account is
// meant. The display text and the provider id do that.
constexpr GeneratedResourceKind kBaremetricsKinds[] = {
    {"provider_account", "Baremetrics account"},
};
// Pattern for most account.read providers: the name, then the category in lower case, then the
// last word of the kind. Here the category "Analytics" gives "analytics" and provider_account
// gives "account". A changed category should be carried over to this list.
constexpr Sv kBaremetricsAliases[] = {"baremetrics", "analytics", "account"};
// One address serves as this default and as official_base_url, docs_connect, setup_guide_url and
// website_url in the Baremetrics row. If the service moves, those five places have to be looked at
// together.
constexpr GeneratedField kBaremetricsConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Baremetrics API base URL.",
     .default_value = "https://baremetrics.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The words "a future ... executor" go together with a row that does not set action_ready. When a
// provider gains an executor, both the description and the flag need changing; Bitrise shows the
// finished form, with text that speaks of the action and the flag set to true.
constexpr GeneratedField kBaremetricsCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Baremetrics credential",
     .description = "Least-privilege credential for a future Baremetrics read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Bark
constexpr GeneratedAction kBarkActions[] = {
    {"account.read", "Read Bark account status", "resource", "account_status"},
};
// Communication_account goes with the pack tier commercial_communication_catalog_v1. The six
// providers that have this kind also have that tier, and the provider_account ones are in the
// mixed tier.
constexpr GeneratedResourceKind kBarkKinds[] = {
    {"communication_account", "Bark account"},
};
// The second alias follows the category and the third follows the kind. Bark's category is
// Communication and its kind is communication_account, so both positions come out as the same
// word.
constexpr Sv kBarkAliases[] = {"bark", "communication", "communication"};
// The default is a plain setting with secret = false, so it may be displayed. The description
// allows regional or self-hosted addresses, which means the stored value can differ from
// official_base_url.
constexpr GeneratedField kBarkConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Bark API base URL.",
     .default_value = "https://www.bark.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The field title "Bark credential" and the row's auth_label "Bark connection credential" are two
// separate texts. Changing one does not change the other.
constexpr GeneratedField kBarkCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Bark credential",
     .description = "Least-privilege credential for a future Bark read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// BaseLinker
constexpr GeneratedAction kBaselinkerActions[] = {
    {"account.read", "Read BaseLinker account status", "resource", "account_status"},
};
// The action reads the account's status and no catalog data, so the kind is an account here even
// though the category is Commerce. BigCommerce, in the same category, lists products and has the
// kind "product".
constexpr GeneratedResourceKind kBaselinkerKinds[] = {
    {"provider_account", "BaseLinker account"},
};
// An alias need not be unique: "commerce" also appears for Best Buy and Booqable, and "account"
// for many more. Of these three words just "baselinker" singles out one provider of this table.
constexpr Sv kBaselinkerAliases[] = {"baselinker", "commerce", "account"};
// Field keys are the same from one provider to the next, so code that reads a stored connection
// can look up "baseUrl" without knowing which provider it belongs to.
constexpr GeneratedField kBaselinkerConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted BaseLinker API base URL.",
     .default_value = "https://baselinker.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The key name "apiKey" is shared by the 41 providers that do not use OAuth. The three OAuth
// providers store "clientSecret" instead.
constexpr GeneratedField kBaselinkerCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "BaseLinker credential",
     .description = "Least-privilege credential for a future BaseLinker read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Baserow
constexpr GeneratedAction kBaserowActions[] = {
    {"account.read", "Read Baserow account status", "resource", "account_status"},
};
// Baserow follows BaseLinker in byte order: the ids agree on "base", and then 'l' is less than
// 'r'. The blocks here are in the same order as the rows of kProviders, which makes a missing one
// easier to spot.
constexpr GeneratedResourceKind kBaserowKinds[] = {
    {"provider_account", "Baserow account"},
};
// "database" comes from the category Database. It is the only alias here that says what the
// service is, as the kind gives just "account".
constexpr Sv kBaserowAliases[] = {"baserow", "database", "account"};
// The default is a starting value and not a fixed target: the description explicitly allows a
// self-hosted Baserow, whose address the user types over it.
constexpr GeneratedField kBaserowConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Baserow API base URL.",
     .default_value = "https://baserow.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Type "password" and secret = true go together in each credential table here. A new credential
// field needs both, because they are set independently of each other.
constexpr GeneratedField kBaserowCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Baserow credential",
     .description = "Least-privilege credential for a future Baserow read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Basin
constexpr GeneratedAction kBasinActions[] = {
    {"account.read", "Read Basin account status", "resource", "account_status"},
};
// The id "basin" sorts after "baserow" because 'i' is greater than 'e' at the fourth byte. Length
// plays no part in the order: the shorter id comes second.
constexpr GeneratedResourceKind kBasinKinds[] = {
    {"provider_account", "Basin account"},
};
// "forms" is shared with BoloForms, the other provider whose category is Forms, so searching by
// that word should expect more than one match.
constexpr Sv kBasinAliases[] = {"basin", "forms", "account"};
// The host name is not the provider id with a suffix, so the address cannot be formed from the id.
// It has to be written out here and again in the provider row.
constexpr GeneratedField kBasinConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Basin API base URL.",
     .default_value = "https://usebasin.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The description asks for least privilege because the listed action does no more than read the
// account status.
constexpr GeneratedField kBasinCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Basin credential",
     .description = "Least-privilege credential for a future Basin read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Beaconcha.in
constexpr GeneratedAction kBeaconchainActions[] = {
    {"account.read", "Read Beaconcha.in account status", "resource", "account_status"},
};
// The display text keeps the dot of the service's name, while the provider id and the array names
// drop it: "Beaconcha.in" against "beaconchain".
constexpr GeneratedResourceKind kBeaconchainKinds[] = {
    {"provider_account", "Beaconcha.in account"},
};
// The first alias carries the dotted name, which differs from the id "beaconchain". Text typed
// either way can be covered, one by the alias and the other by the id itself.
constexpr Sv kBeaconchainAliases[] = {"beaconcha.in", "blockchain data", "account"};
// Unlike most providers here, the service's name is itself a host name, and the default is simply
// that host. The id, without its dot, could not be used to build it.
constexpr GeneratedField kBeaconchainConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Beaconcha.in API base URL.",
     .default_value = "https://beaconcha.in",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The secret comes after the base URL, as order 2 follows order 1. Inserting another config field
// means renumbering this one, as the BigCommerce tables show.
constexpr GeneratedField kBeaconchainCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Beaconcha.in credential",
     .description = "Least-privilege credential for a future Beaconcha.in read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Beamer
constexpr GeneratedAction kBeamerActions[] = {
    {"account.read", "Read Beamer account status", "resource", "account_status"},
};
// The category is Customer Messaging, yet the kind is communication_account, as for Bark and Bird.
// The kind groups providers more broadly than the category does.
constexpr GeneratedResourceKind kBeamerKinds[] = {
    {"communication_account", "Beamer account"},
};
// A two-word category stays one alias, "customer messaging", and is not split. The third alias
// comes from the kind, so it is "communication" where provider_account tables have "account".
constexpr Sv kBeamerAliases[] = {"beamer", "customer messaging", "communication"};
// The host carries a prefix that the id "beamer" lacks, so the address has to be spelled out and
// cannot be derived.
constexpr GeneratedField kBeamerConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Beamer API base URL.",
     .default_value = "https://www.getbeamer.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The row's auth_label says "connection credential", the wording used with account.read catalog
// entries. Providers with a concrete list or search action mostly say "API credential".
constexpr GeneratedField kBeamerCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Beamer credential",
     .description = "Least-privilege credential for a future Beamer read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Beehiiv
constexpr GeneratedAction kBeehiivActions[] = {
    {"publication.list", "List Beehiiv publications", "resource", "publication_results"},
};
// The kind is singular although publication.list returns several. Kinds name one item, and the
// plural is carried by the result name, publication_results.
constexpr GeneratedResourceKind kBeehiivKinds[] = {
    {"publication", "Beehiiv publication"},
};
// The kind and the action share a word, so "publication" is contained in "publication list".
// Matching by prefix would hit both aliases of the same provider, which a caller that counts
// matches has to allow for.
constexpr Sv kBeehiivAliases[] = {"beehiiv", "publication", "publication list"};
// The default is the API host, which is not the website_url of the row. The "advanced" section
// marks it as a setting that can normally be left as it is.
constexpr GeneratedField kBeehiivConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Beehiiv API base URL.",
     .default_value = "https://api.beehiiv.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// In the Beehiiv row docs_connect leads to the authentication page and setup_guide_url to the
// general API documentation, so the two links are not interchangeable when this credential is
// explained.
constexpr GeneratedField kBeehiivCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Beehiiv API credential",
     .description = "Least-privilege read-only credential for Beehiiv.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Beeminder
constexpr GeneratedAction kBeeminderActions[] = {
    {"account.read", "Read Beeminder account status", "resource", "account_status"},
};
// Beeminder sorts after Beehiiv since the ids part at the fourth byte, 'h' before 'm'. Both come
// before Benchmark Email, whose third byte 'n' is greater than 'e'.
constexpr GeneratedResourceKind kBeeminderKinds[] = {
    {"provider_account", "Beeminder account"},
};
// "productivity" is the category in lower case. BambooHR has the same category but no such alias,
// so an alias search for the word finds Beeminder and a category search finds both.
constexpr Sv kBeeminderAliases[] = {"beeminder", "productivity", "account"};
// The same address stands in the row as official_base_url and as the documentation links, so the
// row offers no separate API reference.
constexpr GeneratedField kBeeminderConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Beeminder API base URL.",
     .default_value = "https://www.beeminder.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// This is the one credential Beeminder declares, so a connection consists of the base URL and this
// key and nothing else.
constexpr GeneratedField kBeeminderCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Beeminder credential",
     .description = "Least-privilege credential for a future Beeminder read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Benchmark Email
constexpr GeneratedAction kBenchmarkEmailActions[] = {
    {"contact.list", "List Benchmark Email contacts", "resource", "contact_results"},
};
// The kind "contact" matches the entry in the listing file, where the id is written
// benchmark_email with an underscore. The display text uses a space.
constexpr GeneratedResourceKind kBenchmarkEmailKinds[] = {
    {"contact", "Benchmark Email contact"},
};
// "benchmark email" replaces the underscore of the id with a space. The longer phrase "contact
// list" stands before "contact" here, while BigCommerce has the short word first, so no meaning
// should be read into the position.
constexpr Sv kBenchmarkEmailAliases[] = {"benchmark email", "contact list", "contact"};
// The default is the client API host. It differs from the website and from the developer
// documentation, which the provider row keeps in their own members.
constexpr GeneratedField kBenchmarkEmailConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Benchmark Email API base URL.",
     .default_value = "https://clientapi.benchmarkemail.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Readiness does not follow from the pack. Beehiiv is in the same pack tier and sets action_ready,
// while the Benchmark Email row leaves it at the type's default.
constexpr GeneratedField kBenchmarkEmailCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Benchmark Email API credential",
     .description = "Least-privilege read-only credential for Benchmark Email.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Benzinga
constexpr GeneratedAction kBenzingaActions[] = {
    {"account.read", "Read Benzinga account status", "resource", "account_status"},
};
// Benzinga follows Benchmark Email because the ids part at the fourth byte, 'c' against 'z'. A row
// added between them, such as an id beginning "bend", would go between the two blocks.
constexpr GeneratedResourceKind kBenzingaKinds[] = {
    {"provider_account", "Benzinga account"},
};
// The category "Financial Data" becomes the single lower-case alias "financial data", with its
// space kept.
constexpr Sv kBenzingaAliases[] = {"benzinga", "financial data", "account"};
// Default and official_base_url are equal text in two places. A differing pair would offer the
// user one address in the form while the row states another.
constexpr GeneratedField kBenzingaConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Benzinga API base URL.",
     .default_value = "https://www.benzinga.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The account status is the sole thing listed for Benzinga, so neither the kind nor the credential
// text speaks of market or news data.
constexpr GeneratedField kBenzingaCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Benzinga credential",
     .description = "Least-privilege credential for a future Benzinga read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Best Buy
constexpr GeneratedAction kBestBuyActions[] = {
    {"account.read", "Read Best Buy account status", "resource", "account_status"},
};
// The id best_buy comes before the two "better" ids: at the third byte 's' is less than 't', and
// the underscore later on is never reached in that comparison.
constexpr GeneratedResourceKind kBestBuyKinds[] = {
    {"provider_account", "Best Buy account"},
};
// Written with a space, since the id best_buy has an underscore that a person would not type.
// "commerce" is shared with BaseLinker and Booqable.
constexpr Sv kBestBuyAliases[] = {"best buy", "commerce", "account"};
// The developer site is the default here, and the row uses the same address for website_url too.
// There is no separate shop address in the row.
constexpr GeneratedField kBestBuyConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Best Buy API base URL.",
     .default_value = "https://developer.bestbuy.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The section "credential" keeps the key apart from the base URL, which is in "advanced". The
// OAuth providers put both of their fields in one section, "oauth".
constexpr GeneratedField kBestBuyCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Best Buy credential",
     .description = "Least-privilege credential for a future Best Buy read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Better Proposals
constexpr GeneratedAction kBetterProposalsActions[] = {
    {"account.read", "Read Better Proposals account status", "resource", "account_status"},
};
// The id better_proposals has 16 bytes and is the longest in the letter. It sets the upper length
// limit in provider_pool_listing_b, so replacing it with a longer id means raising that limit.
constexpr GeneratedResourceKind kBetterProposalsKinds[] = {
    {"provider_account", "Better Proposals account"},
};
// "document" is singular because the category is "Document". BidSketch has the same category and
// the same alias.
constexpr Sv kBetterProposalsAliases[] = {"better proposals", "document", "account"};
// The base URL is the only plain setting, so the form needs one value with a default and one
// secret without.
constexpr GeneratedField kBetterProposalsConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Better Proposals API base URL.",
     .default_value = "https://betterproposals.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// No default_value is given, as for the other credential fields in these tables. A key must come
// from the user.
constexpr GeneratedField kBetterProposalsCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Better Proposals credential",
     .description = "Least-privilege credential for a future Better Proposals read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Better Stack
constexpr GeneratedAction kBetterStackActions[] = {
    {"account.read", "Read Better Stack account status", "resource", "account_status"},
};
// The underscore is 0x5F and lower-case letters start at 0x61, so the underscore ids come first:
// better_proposals, better_stack, then bettercontact. A sort that ignored the underscore would put
// bettercontact in front and break the order.
constexpr GeneratedResourceKind kBetterStackKinds[] = {
    {"provider_account", "Better Stack account"},
};
// The alias has a space where the id better_stack has an underscore. "observability" comes from
// the category and is used by no other provider in these tables.
constexpr Sv kBetterStackAliases[] = {"better stack", "observability", "account"};
// The address has no underscore or space, unlike the id and the display name. That is a further
// case where the three forms of a name cannot be derived from one another.
constexpr GeneratedField kBetterStackConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Better Stack API base URL.",
     .default_value = "https://betterstack.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The description names Better Stack in its display form. These texts are written out per
// provider, so a renamed service has to be corrected in the titles, descriptions, kind and row one
// by one.
constexpr GeneratedField kBetterStackCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Better Stack credential",
     .description = "Least-privilege credential for a future Better Stack read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// BetterContact
constexpr GeneratedAction kBettercontactActions[] = {
    {"account.read", "Read BetterContact account", "resource", "sales_account_results"},
};
// BetterContact has the action account.read but its own kind, sales_account, and the result
// sales_account_results where the other account.read providers return account_status. Code must
// not take the kind from the action id alone.
constexpr GeneratedResourceKind kBettercontactKinds[] = {
    {"sales_account", "BetterContact sales account"},
};
// These aliases follow the kind and the action, sales_account and account.read, and not the
// category as with the other account.read providers. A search for the bare word "sales" therefore
// has no exact alias here.
constexpr Sv kBettercontactAliases[] = {"bettercontact", "sales account", "account read"};
constexpr GeneratedField kBettercontactConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific BetterContact API base URL.",
     .default_value = "https://app.bettercontact.rocks",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Here the text says "read-only credential" and speaks of no future executor, and the row sets
// action_ready. Together with Bitrise this is one of two account.read providers marked ready.
constexpr GeneratedField kBettercontactCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "BetterContact API credential",
     .description = "Least-privilege read-only credential for BetterContact.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// BidSketch
constexpr GeneratedAction kBidsketchActions[] = {
    {"account.read", "Read BidSketch account status", "resource", "account_status"},
};
// The source spells the service two ways on purpose of case alone: "BidSketch" for display and
// "bidsketch" for the id, which is compared byte by byte and so must be lower case.
constexpr GeneratedResourceKind kBidsketchKinds[] = {
    {"provider_account", "BidSketch account"},
};
// Shares "document" and "account" with Better Proposals, so the name is the one alias that
// separates the two.
constexpr Sv kBidsketchAliases[] = {"bidsketch", "document", "account"};
// The address equals official_base_url in the row. A user with a regional address replaces the
// value in the connection and not in this table.
constexpr GeneratedField kBidsketchConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted BidSketch API base URL.",
     .default_value = "https://www.bidsketch.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Order 2 places the key after the base URL at order 1. The numbers count from 1 for each provider
// and do not run on from the previous one.
constexpr GeneratedField kBidsketchCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "BidSketch credential",
     .description = "Least-privilege credential for a future BidSketch read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// BigCommerce
constexpr GeneratedAction kBigcommerceActions[] = {
    {"product.list", "List BigCommerce products", "resource", "product_results"},
};
// The kind is "product", matching product.list and product_results. Unlike an account kind, it
// tells the listing what sort of data the action returns.
constexpr GeneratedResourceKind kBigcommerceKinds[] = {
    {"product", "BigCommerce product"},
};
// "product" comes from the kind and "product list" from the action id with its dot turned into a
// space. The category Commerce is not among the aliases, so a search for "commerce" finds
// BaseLinker but not this provider.
constexpr Sv kBigcommerceAliases[] = {"bigcommerce", "product", "product list"};
// The one provider here with two plain settings. The store hash says which store is meant and has
// no default, because no value would fit two stores. It takes order 1 and the section
// "connection", and the base URL moves to 2.
constexpr GeneratedField kBigcommerceConfig[] = {
    {.key = "storeHash",
     .type = "string",
     .title = "BigCommerce store hash",
     .description = "Store hash used to scope read-only catalog requests.",
     .order = 1,
     .secret = false,
     .doc_section = "connection"},
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific BigCommerce API base URL.",
     .default_value = "https://api.bigcommerce.com",
     .order = 2,
     .secret = false,
     .doc_section = "advanced"},
};
// Order is 3 and not the usual 2, because the store hash and the base URL already hold 1 and 2.
// With 2 the key would tie with the base URL and their relative place would be undefined for code
// that sorts by order.
constexpr GeneratedField kBigcommerceCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "BigCommerce API credential",
     .description = "Least-privilege read-only credential for BigCommerce.",
     .order = 3,
     .secret = true,
     .doc_section = "credential"},
};

// BigDataCloud
constexpr GeneratedAction kBigdatacloudActions[] = {
    {"client_info.read", "Read BigDataCloud client data", "resource", "location_data_results"},
};
// The kind and the action use different words: client_info.read returns something of the kind
// location_data. The result name, location_data_results, follows the kind and not the action.
constexpr GeneratedResourceKind kBigdatacloudKinds[] = {
    {"location_data", "BigDataCloud location data"},
};
// In "client_info read" the dot became a space but the underscore stayed, whereas location_data
// was written as "location data". Text typed as "client info" is therefore not an exact match for
// the alias.
constexpr Sv kBigdatacloudAliases[] = {"bigdatacloud", "location data", "client_info read"};
// The description speaks of a cluster address and not of a self-hosted one, wording shared with
// Bitquery. Both belong to the data pack tier.
constexpr GeneratedField kBigdatacloudConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or cluster BigDataCloud base URL.",
     .default_value = "https://api.bigdatacloud.net",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The title says "BigDataCloud credential" while the auth_label in the row says "BigDataCloud API
// credential". The row does not set action_ready, though the text describes a read-only
// credential.
constexpr GeneratedField kBigdatacloudCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "BigDataCloud credential",
     .description = "Least-privilege read-only credential for BigDataCloud.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// BigMailer
constexpr GeneratedAction kBigmailerActions[] = {
    {"campaign.list", "List BigMailer campaigns", "resource", "campaign_results"},
};
// BigMailer and Brevo both have an action campaign.list, but with different kinds: "campaign" here
// and "marketing_asset" there. An action has to be looked up by provider id and action id
// together.
constexpr GeneratedResourceKind kBigmailerKinds[] = {
    {"campaign", "BigMailer campaign"},
};
// The action id campaign.list gives "campaign list". The provider name is the first alias, as it
// is in the other alias tables here.
constexpr Sv kBigmailerAliases[] = {"bigmailer", "campaign", "campaign list"};
// The default is the API host, while documentation and website have hosts of their own in the row.
// Mixing them up would send requests to pages and not to the API.
constexpr GeneratedField kBigmailerConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific BigMailer API base URL.",
     .default_value = "https://api.bigmailer.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The credential text is the read-only form used in the marketing tier, yet the row leaves
// action_ready unset. The text alone does not show whether the action can be run.
constexpr GeneratedField kBigmailerCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "BigMailer API credential",
     .description = "Least-privilege read-only credential for BigMailer.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// BigPicture.io
constexpr GeneratedAction kBigpictureIoActions[] = {
    {"company.search", "Search BigPicture.io companies", "query", "company_results"},
};
// The kind "company" is what company.search finds. The action row marks a search as "query", where
// list and read actions mostly have "resource"; BambooHR's employee.list is an exception.
constexpr GeneratedResourceKind kBigpictureIoKinds[] = {
    {"company", "BigPicture.io company"},
};
// The alias has the dot of the name, and the id bigpicture_io has an underscore in its place. In
// Beaconcha.in the dot was dropped instead, so there is no single rule from name to id.
constexpr Sv kBigpictureIoAliases[] = {"bigpicture.io", "company", "company search"};
// The default host is made for company data and differs from both the website and the
// documentation host in the row.
constexpr GeneratedField kBigpictureIoConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific BigPicture.io API base URL.",
     .default_value = "https://company.bigpicture.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The title carries the dotted display name. The id form with the underscore appears in the row,
// in the asset path and in the listing, but not in text shown to a user.
constexpr GeneratedField kBigpictureIoCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "BigPicture.io API credential",
     .description = "Least-privilege read-only credential for BigPicture.io.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Bird
constexpr GeneratedAction kBirdActions[] = {
    {"account.read", "Read Bird account status", "resource", "account_status"},
};
// The listing entry for Bird uses the shared constant kCommunicationAccount, whose text must stay
// equal to the literal here.
constexpr GeneratedResourceKind kBirdKinds[] = {
    {"communication_account", "Bird account"},
};
// As with Bark, the category and the kind both yield "communication", so the second and third
// positions hold the same word. Code that builds a set from the list gets two distinct aliases and
// not three.
constexpr Sv kBirdAliases[] = {"bird", "communication", "communication"};
// Default, official_base_url and website_url are the same address for Bird. The id has 4 bytes,
// well inside the length check of the listing.
constexpr GeneratedField kBirdConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Bird API base URL.",
     .default_value = "https://bird.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The account status is read with this one key. As in the other catalog-only tables, the
// description and the absent action_ready flag belong together.
constexpr GeneratedField kBirdCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Bird credential",
     .description = "Least-privilege credential for a future Bird read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Bitbucket
constexpr GeneratedAction kBitbucketActions[] = {
    {"repository.search", "Search Bitbucket repositories", "query", "repository_results"},
    {"pull_request.search", "Search Bitbucket pull requests", "query", "pull_request_results"},
};
// One kind covers both actions: pull requests are listed under "repository" too. What tells them
// apart is the result name, repository_results or pull_request_results, so adding a pull request
// kind here would also need a change in the listing.
constexpr GeneratedResourceKind kBitbucketKinds[] = {
    {"repository", "Bitbucket repositories"},
};
// The last alias is Chinese and takes 9 bytes in UTF-8 for its 3 characters. A string_view counts
// and compares bytes, so code that cuts or lowers aliases must not work on single bytes of it.
constexpr Sv kBitbucketAliases[] = {"bitbucket", "repo", "pull requests", "代码库"};
// The client ID is a plain setting since OAuth shows it in the authorization request anyway. There
// is no baseUrl field, because the OAuth addresses are fixed in kBitbucketOAuth.
constexpr GeneratedField kBitbucketConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Bitbucket client ID",
     .description = "OAuth client ID for the Bitbucket app connected to Nuvra.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// The secret is used twice in a connection's life: when the authorization code is exchanged, and
// at each later refresh. It shares the section "oauth" with the client ID so that the pair is
// shown together.
constexpr GeneratedField kBitbucketCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Bitbucket client secret",
     .description =
         "OAuth client secret for exchanging Bitbucket authorization codes and refresh tokens.",
     .order = 2,
     .secret = true,
     .doc_section = "oauth"},
};
// Scopes requested at sign-in must cover the needs of both actions: repository search names the
// first, and pull request search names both. With "pullrequest" left out, the second action would
// lack a permission that its listing entry states.
constexpr Sv kBitbucketOAuthScopes[] = {"repository", "pullrequest"};
// Each member holds either one text or, for scopes, a list. Joined with the separator, the request
// asks for "repository pullrequest". With client_secret_basic the client ID and secret travel in
// the HTTP Authorization header. The value "none" for pkce means no code challenge is sent, unlike
// Box and Brex. Token and refresh use the same address, which is given twice.
constexpr GeneratedOAuthMember kBitbucketOAuth[] = {
    {.key = "authorizationUrl", .text = "https://bitbucket.org/site/oauth2/authorize"},
    {.key = "tokenUrl", .text = "https://bitbucket.org/site/oauth2/access_token"},
    {.key = "refreshTokenUrl", .text = "https://bitbucket.org/site/oauth2/access_token"},
    {.key = "scopes", .texts = kBitbucketOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_basic"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "none"},
};

// Bitly
constexpr GeneratedAction kBitlyActions[] = {
    {"group.list", "List Bitly groups", "resource", "link_group_results"},
};
// The kind is link_group although the action is called group.list. The result name
// link_group_results and the listing entry follow the kind.
constexpr GeneratedResourceKind kBitlyKinds[] = {
    {"link_group", "Bitly link group"},
};
// "link group" comes from the kind and "group list" from the action. A search for the full phrase
// "link group list" would match neither exactly.
constexpr Sv kBitlyAliases[] = {"bitly", "link group", "group list"};
// The default host has a form that cannot be worked out from the id or the website address, so it
// should be copied from the row's official_base_url and not retyped from memory.
constexpr GeneratedField kBitlyConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Bitly API base URL.",
     .default_value = "https://api-ssl.bitly.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The row points docs_connect at the authentication guide, which is the page that fits this field,
// and setup_guide_url at the API reference.
constexpr GeneratedField kBitlyCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Bitly API credential",
     .description = "Least-privilege read-only credential for Bitly.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Bitquery
constexpr GeneratedAction kBitqueryActions[] = {
    {"dataset.read", "Read Bitquery blockchain dataset", "resource", "blockchain_data_results"},
};
// The action dataset.read has the kind blockchain_data. As with BigDataCloud, the kind tells what
// comes back and the action id tells what is asked.
constexpr GeneratedResourceKind kBitqueryKinds[] = {
    {"blockchain_data", "Bitquery blockchain data"},
};
// "blockchain data" is both the kind and the category in words. Beaconcha.in and Blocknative have
// the same alias, so it finds three providers of this letter.
constexpr Sv kBitqueryAliases[] = {"bitquery", "blockchain data", "dataset read"};
// The default is the streaming host and not the website. The description permits another cluster
// address, so code should use the connection's value in preference to this one.
constexpr GeneratedField kBitqueryConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or cluster Bitquery base URL.",
     .default_value = "https://streaming.bitquery.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Title and auth_label differ by the word "API", as for BigDataCloud. The row does not set
// action_ready.
constexpr GeneratedField kBitqueryCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Bitquery credential",
     .description = "Least-privilege read-only credential for Bitquery.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Bitrise
constexpr GeneratedAction kBitriseActions[] = {
    {"account.read", "Read Bitrise account status", "resource", "account_status"},
};
// The kind and the result are the same as for the catalog-only providers, although Bitrise is
// marked ready. Readiness is therefore to be read from the row's flag and not from the kind.
constexpr GeneratedResourceKind kBitriseKinds[] = {
    {"provider_account", "Bitrise account"},
};
// "developer" mirrors the category Developer, shared with BlazeMeter. Bitbucket's category is
// "Developer Tools", a different text, and it does not carry this alias.
constexpr Sv kBitriseAliases[] = {"bitrise", "developer", "account"};
// The row keeps separate API documentation links for Bitrise, while the default is the same
// address as website_url.
constexpr GeneratedField kBitriseConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Bitrise API base URL.",
     .default_value = "https://bitrise.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// This text names "the Bitrise read-only action" and no future executor, in step with action_ready
// = true in the row. Of the 21 provider_account tables this is the only one worded that way.
constexpr GeneratedField kBitriseCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Bitrise credential",
     .description = "Least-privilege credential for the Bitrise read-only action.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Bland AI
constexpr GeneratedAction kBlandAiActions[] = {
    {"account.read", "Read Bland AI account status", "resource", "account_status"},
};
// The category is Communication but the kind is provider_account, because Bland AI is in the mixed
// pack tier and not in the communication one. Bolna is set up in the same way.
constexpr GeneratedResourceKind kBlandAiKinds[] = {
    {"provider_account", "Bland AI account"},
};
// "communication" comes from the category and "account" from the kind. The space in "bland ai"
// stands for the underscore of the id bland_ai.
constexpr Sv kBlandAiAliases[] = {"bland ai", "communication", "account"};
// In the address the two words of the name are separated differently from the id, so neither form
// can stand in for the other.
constexpr GeneratedField kBlandAiConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Bland AI API base URL.",
     .default_value = "https://www.bland.ai",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The id bland_ai sorts before blazemeter: both begin "bla", and 'n' is less than 'z'. The order
// of the blocks follows from that.
constexpr GeneratedField kBlandAiCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Bland AI credential",
     .description = "Least-privilege credential for a future Bland AI read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// BlazeMeter
constexpr GeneratedAction kBlazemeterActions[] = {
    {"account.read", "Read BlazeMeter account status", "resource", "account_status"},
};
// The single kind serves the whole account and does not depend on the variants below. The listing
// likewise has one BlazeMeter entry and not three.
constexpr GeneratedResourceKind kBlazemeterKinds[] = {
    {"provider_account", "BlazeMeter account"},
};
// The variant names are not repeated among the aliases, so a search for "performance" has to look
// at kBlazemeterVariants and not at this list.
constexpr Sv kBlazemeterAliases[] = {"blazemeter", "developer", "account"};
// The only variant table of this letter; the other rows leave the variants member at its default.
// Each pair is an id in lower case with underscores and a display text that starts with the
// provider's name. The ids should stay stable if anything stores them, while the texts can change
// freely.
constexpr GeneratedVariant kBlazemeterVariants[] = {
    {"functional", "BlazeMeter Functional"},
    {"performance", "BlazeMeter Performance"},
    {"service_virtualization", "BlazeMeter Service Virtualization"},
};
// One base URL is shared by the three variants, since a variant carries just an id and a text and
// no address of its own.
constexpr GeneratedField kBlazemeterConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted BlazeMeter API base URL.",
     .default_value = "https://www.blazemeter.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The credential is shared by the variants too. Choosing another variant does not bring another
// key field with it.
constexpr GeneratedField kBlazemeterCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "BlazeMeter credential",
     .description = "Least-privilege credential for a future BlazeMeter read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Blocknative
constexpr GeneratedAction kBlocknativeActions[] = {
    {"account.read", "Read Blocknative account status", "resource", "account_status"},
};
// Blocknative sorts after BlazeMeter, as 'a' is less than 'o' at the third byte, and before
// Bluesky, since 'o' is less than 'u'.
constexpr GeneratedResourceKind kBlocknativeKinds[] = {
    {"provider_account", "Blocknative account"},
};
// The second alias is the two-word category, kept as one string. It is the same text as for
// Beaconcha.in and Bitquery and must be spelled alike in all three for a common search to find
// them.
constexpr Sv kBlocknativeAliases[] = {"blocknative", "blockchain data", "account"};
// The base URL description is the same sentence as in other catalog tables with the name replaced,
// so a change of wording has to be made table by table.
constexpr GeneratedField kBlocknativeConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Blocknative API base URL.",
     .default_value = "https://www.blocknative.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Secret and type are set on the field and not on the array. Code that hides values should look at
// the secret member and not rely on which table a field came from.
constexpr GeneratedField kBlocknativeCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Blocknative credential",
     .description = "Least-privilege credential for a future Blocknative read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Bluesky
constexpr GeneratedAction kBlueskyActions[] = {
    {"account.read", "Read Bluesky account status", "resource", "account_status"},
};
// The category is Social and the kind is communication_account. Bluesky's place in the
// communication pack tier explains the kind.
constexpr GeneratedResourceKind kBlueskyKinds[] = {
    {"communication_account", "Bluesky account"},
};
// Both words differ here, "social" from the category and "communication" from the kind, whereas
// for Bird the two coincide.
constexpr Sv kBlueskyAliases[] = {"bluesky", "social", "communication"};
// The host is a short form that shares little with the id "bluesky", so it must be written out.
// The same address serves for the documentation links in the row.
constexpr GeneratedField kBlueskyConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Bluesky API base URL.",
     .default_value = "https://bsky.app",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The declared credential is a key under "apiKey", and the listing states "api_key" for the
// provider. Moving to another sign-in method would mean changing both, together with auth_type in
// the row.
constexpr GeneratedField kBlueskyCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Bluesky credential",
     .description = "Least-privilege credential for a future Bluesky read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Bolna
constexpr GeneratedAction kBolnaActions[] = {
    {"account.read", "Read Bolna account status", "resource", "account_status"},
};
// Like Bland AI, a Communication provider with the kind provider_account. The listing entry
// follows suit with kProviderAccount and not kCommunicationAccount.
constexpr GeneratedResourceKind kBolnaKinds[] = {
    {"provider_account", "Bolna account"},
};
// With the category Communication and the kind provider_account, a search for "communication"
// finds Bolna, though a filter on communication_account does not.
constexpr Sv kBolnaAliases[] = {"bolna", "communication", "account"};
// The default is the same text as official_base_url in the Bolna row, so the form starts out with
// the official address.
constexpr GeneratedField kBolnaConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Bolna API base URL.",
     .default_value = "https://www.bolna.ai",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// A connection that leaves the base URL at its default still needs this value, as no default is
// given for a secret.
constexpr GeneratedField kBolnaCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Bolna credential",
     .description = "Least-privilege credential for a future Bolna read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// BoloForms
constexpr GeneratedAction kBoloformsActions[] = {
    {"account.read", "Read BoloForms account status", "resource", "account_status"},
};
// "bolna" comes before "boloforms": the ids agree on "bol", and then 'n' is less than 'o'. Here
// the shorter id happens to be first, but the byte decides.
constexpr GeneratedResourceKind kBoloformsKinds[] = {
    {"provider_account", "BoloForms account"},
};
// Same category words as Basin, "forms" and "account". The display name BoloForms is written in
// lower case for the alias.
constexpr Sv kBoloformsAliases[] = {"boloforms", "forms", "account"};
// Default, documentation links and website are one address here. A real API host, once known,
// would go into this field and into official_base_url together.
constexpr GeneratedField kBoloformsConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted BoloForms API base URL.",
     .default_value = "https://www.boloforms.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The provider row points to this table by its array name, so a copied block whose row still names
// another provider's array would compile and show the wrong text.
constexpr GeneratedField kBoloformsCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "BoloForms credential",
     .description = "Least-privilege credential for a future BoloForms read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Bookingmood
constexpr GeneratedAction kBookingmoodActions[] = {
    {"account.read", "Read Bookingmood account status", "resource", "account_status"},
};
// Bookingmood comes before Booqable, as 'k' is less than 'q' at the fourth byte. Both follow
// BoloForms, since 'l' is less than 'o' at the third.
constexpr GeneratedResourceKind kBookingmoodKinds[] = {
    {"provider_account", "Bookingmood account"},
};
// "scheduling" is the category in lower case and is not used by another provider here, so within
// this letter it leads straight to Bookingmood.
constexpr Sv kBookingmoodAliases[] = {"bookingmood", "scheduling", "account"};
// The order numbers are written by hand and not taken from the position in the array. Moving
// fields around leaves the displayed order as the numbers state it.
constexpr GeneratedField kBookingmoodConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Bookingmood API base URL.",
     .default_value = "https://www.bookingmood.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The text is specific to one provider, but key, type, order and section are the same as in the
// neighbouring tables, which lets one form handle them alike.
constexpr GeneratedField kBookingmoodCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Bookingmood credential",
     .description = "Least-privilege credential for a future Bookingmood read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Booqable
constexpr GeneratedAction kBooqableActions[] = {
    {"account.read", "Read Booqable account status", "resource", "account_status"},
};
// Booqable lists no products or orders, just its account, so the kind is provider_account despite
// the category Commerce.
constexpr GeneratedResourceKind kBooqableKinds[] = {
    {"provider_account", "Booqable account"},
};
// Third provider with "commerce" beside BaseLinker and Best Buy. BigCommerce has the category but
// not the alias.
constexpr Sv kBooqableAliases[] = {"booqable", "commerce", "account"};
// The trailing path is left off the default, as in the other tables. Code that adds a path has to
// supply the slash itself.
constexpr GeneratedField kBooqableConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Booqable API base URL.",
     .default_value = "https://booqable.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The title and description both contain the provider name, so reusing this array for a second
// provider would show the wrong name to the user.
constexpr GeneratedField kBooqableCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Booqable credential",
     .description = "Least-privilege credential for a future Booqable read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Botpress
constexpr GeneratedAction kBotpressActions[] = {
    {"account.read", "Read Botpress account status", "resource", "account_status"},
};
// The three "bot" ids are ordered by their next bytes: 'p' in botpress is less than 's', and then
// 'o' in botsonic is less than 't' in botstar.
constexpr GeneratedResourceKind kBotpressKinds[] = {
    {"provider_account", "Botpress account"},
};
// The alias "ai" has just two letters and occurs inside longer words such as "email". Aliases like
// this need comparing as whole words, since a substring search would match far too much.
constexpr Sv kBotpressAliases[] = {"botpress", "ai", "account"};
// The description offers a self-hosted address, so the value may point to a host other than the
// official one that the row records.
constexpr GeneratedField kBotpressConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Botpress API base URL.",
     .default_value = "https://botpress.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Botpress and Botsonic differ in names and addresses but have the same shape of credential,
// category and kind. Copying between the two blocks needs care with the names.
constexpr GeneratedField kBotpressCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Botpress credential",
     .description = "Least-privilege credential for a future Botpress read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Botsonic
constexpr GeneratedAction kBotsonicActions[] = {
    {"account.read", "Read Botsonic account status", "resource", "account_status"},
};
// The kind is provider_account while BotStar, next in order, has communication_account. The
// similar names do not mean the same kind or the same pack tier.
constexpr GeneratedResourceKind kBotsonicKinds[] = {
    {"provider_account", "Botsonic account"},
};
// Shares "ai" and "account" with Botpress, so the first alias is the only one that tells the two
// apart.
constexpr Sv kBotsonicAliases[] = {"botsonic", "ai", "account"};
// Default and official_base_url agree, and the row's asset path uses the id, so the address and
// the picture are found by different names if the service changes its host.
constexpr GeneratedField kBotsonicConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Botsonic API base URL.",
     .default_value = "https://botsonic.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The provider is catalog-only: the listing has an entry for account.read, and the row leaves
// action_ready at its default.
constexpr GeneratedField kBotsonicCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Botsonic credential",
     .description = "Least-privilege credential for a future Botsonic read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// BotStar
constexpr GeneratedAction kBotstarActions[] = {
    {"account.read", "Read BotStar account status", "resource", "account_status"},
};
// Kind and pack tier both belong to the communication group, in contrast to Botpress and Botsonic
// just before.
constexpr GeneratedResourceKind kBotstarKinds[] = {
    {"communication_account", "BotStar account"},
};
// The category Communication and the kind communication_account lead to the same word in the
// second and third positions, as for Bark and Bird.
constexpr Sv kBotstarAliases[] = {"botstar", "communication", "communication"};
// The display name has a capital inside, "BotStar", while the id and the host are in lower case.
// Comparing an id with the display text would fail.
constexpr GeneratedField kBotstarConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted BotStar API base URL.",
     .default_value = "https://botstar.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// One secret and one address make up the connection, the same shape as the other catalog
// providers.
constexpr GeneratedField kBotstarCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "BotStar credential",
     .description = "Least-privilege credential for a future BotStar read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Bouncer
constexpr GeneratedAction kBouncerActions[] = {
    {"account.read", "Read Bouncer account status", "resource", "account_status"},
};
// An email verification service, yet it has the kind communication_account because it is in the
// communication pack tier. The narrower sense is given by the category.
constexpr GeneratedResourceKind kBouncerKinds[] = {
    {"communication_account", "Bouncer account"},
};
// "email verification" is the category kept as one phrase. A search for the word "email" alone
// matches it as a substring but not as a whole alias, whereas Brevo has "email" by itself.
constexpr Sv kBouncerAliases[] = {"bouncer", "email verification", "communication"};
// The host has a prefix in front of the provider's name, as with Basin and Beamer, so it cannot be
// formed from the id "bouncer".
constexpr GeneratedField kBouncerConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Bouncer API base URL.",
     .default_value = "https://www.usebouncer.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Bouncer is the last catalog block of this letter whose text speaks of a future executor; the
// providers that follow it all set action_ready.
constexpr GeneratedField kBouncerCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Bouncer credential",
     .description = "Least-privilege credential for a future Bouncer read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Box
constexpr GeneratedAction kBoxActions[] = {
    {"file.search", "Search Box files", "query", "file_results"},
    {"file.read", "Read Box file metadata", "file", "file_summary"},
};
// Both actions share the kind "file". Search returns file_results, but file.read returns
// file_summary, so the "_results" ending must not be assumed. The action row for file.read is also
// the one marked "file" where others have "query" or "resource".
constexpr GeneratedResourceKind kBoxKinds[] = {
    {"file", "Box files"},
};
// The last alias is Chinese, 2 characters in 6 bytes of UTF-8. The English words are plural,
// "files" and "documents", so the singular "file" has no exact match.
constexpr Sv kBoxAliases[] = {"box", "files", "documents", "文件"};
// The user brings an own Box app, which is why the client ID is asked for; the row's delivery_mode
// byo_oauth says the same. No default is possible, since the ID differs for each app.
constexpr GeneratedField kBoxConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Box client ID",
     .description = "OAuth client ID for the Box app connected to Nuvra.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// Order 2 follows the client ID at 1. The key is clientSecret and not apiKey, so code that looks
// for "apiKey" in a Box connection finds nothing.
constexpr GeneratedField kBoxCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Box client secret",
     .description =
         "OAuth client secret for exchanging Box authorization codes and refresh tokens.",
     .order = 2,
     .secret = true,
     .doc_section = "oauth"},
};
// A single scope covers search and metadata. It must match kRootReadonly in the listing file,
// which states what the two actions need.
constexpr Sv kBoxOAuthScopes[] = {"root_readonly"};
// The authorization page is on a different host from the token address, so one cannot be derived
// from the other. With client_secret_post the client ID and secret go into the form body. The pkce
// value S256 means a hashed challenge is sent first and the plain verifier at the token exchange,
// so the verifier must be kept between the two steps. With one scope the separator is not used.
constexpr GeneratedOAuthMember kBoxOAuth[] = {
    {.key = "authorizationUrl", .text = "https://account.box.com/api/oauth2/authorize"},
    {.key = "tokenUrl", .text = "https://api.box.com/oauth2/token"},
    {.key = "refreshTokenUrl", .text = "https://api.box.com/oauth2/token"},
    {.key = "scopes", .texts = kBoxOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// Brandfetch
constexpr GeneratedAction kBrandfetchActions[] = {
    {"brand.search", "Search Brandfetch brands", "query", "brand_results"},
};
// The kind is "brand" and the result brand_results, the regular pair for brand.search.
constexpr GeneratedResourceKind kBrandfetchKinds[] = {
    {"brand", "Brandfetch brand"},
};
// The name itself begins with "brand", so a prefix search for that word matches each of the three
// aliases.
constexpr Sv kBrandfetchAliases[] = {"brandfetch", "brand", "brand search"};
// The default API host has another domain ending than the website in the row. Replacing one by the
// other would look right at a glance and lead to the wrong host.
constexpr GeneratedField kBrandfetchConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Brandfetch API base URL.",
     .default_value = "https://api.brandfetch.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The field title and the row's auth_label have the same text here, "Brandfetch API credential".
// They are still two strings to keep in step.
constexpr GeneratedField kBrandfetchCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Brandfetch API credential",
     .description = "Least-privilege read-only credential for Brandfetch.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Brave Search
constexpr GeneratedAction kBraveSearchActions[] = {
    {"web.search", "Search Brave web index", "query", "search_result_results"},
};
// The kind search_result already contains the word "result", so the usual ending gives
// search_result_results, and the display text repeats "search" after the service name. Both come
// from the naming pattern; shortening one here would no longer match the action row or the
// listing.
constexpr GeneratedResourceKind kBraveSearchKinds[] = {
    {"search_result", "Brave Search search result"},
};
// "web search" comes from web.search and "search result" from the kind. The underscore of the id
// brave_search is a space in the first alias.
constexpr Sv kBraveSearchAliases[] = {"brave search", "search result", "web search"};
// The description names only the official address and, unlike most, offers no regional or
// account-specific one. The user can still edit the field, as nothing here locks it.
constexpr GeneratedField kBraveSearchConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official Brave Search API base URL.",
     .default_value = "https://api.search.brave.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The service calls this value a subscription token, but it is stored under "apiKey" like the
// others. Renaming the key to fit the description would break the common lookup.
constexpr GeneratedField kBraveSearchCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Brave Search credential",
     .description =
         "Brave Search API subscription token used only for bounded web search requests.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Brevo
constexpr GeneratedAction kBrevoActions[] = {
    {"campaign.list", "List Brevo campaigns", "resource", "campaign_results"},
    {"list.list", "List Brevo contact lists", "resource", "marketing_list_results"},
};
// Campaigns and contact lists share one kind, marketing_asset, so the result names cannot be
// formed from it: the actions return campaign_results and marketing_list_results.
constexpr GeneratedResourceKind kBrevoKinds[] = {
    {"marketing_asset", "Brevo marketing assets"},
};
// "email" is the category and "communication" a wider word, though the kind is marketing_asset.
// Neither action id appears among the aliases, so "campaign" finds BigMailer but not Brevo.
constexpr Sv kBrevoAliases[] = {"brevo", "email", "communication"};
// The default equals official_base_url. The Brevo row gives no pack_tier or provider_pack, unlike
// the other rows, so code that groups by pack has to cope with the defaults.
constexpr GeneratedField kBrevoConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official Brevo API base URL.",
     .default_value = "https://api.brevo.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The title says "API key" while auth_label says "API credential". The description limits use to
// campaign and list metadata, which is what campaign.list and list.list cover.
constexpr GeneratedField kBrevoCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Brevo API key",
     .description = "Brevo API key used only for bounded read-only campaign and list metadata.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Brex
constexpr GeneratedAction kBrexActions[] = {
    {"transaction.list", "Read Brex transaction", "resource", "transaction_results"},
};
// Kind, action and result agree: "transaction", transaction.list and transaction_results. The
// action title is in the singular although the action lists several.
constexpr GeneratedResourceKind kBrexKinds[] = {
    {"transaction", "Brex transaction"},
};
// The action id is split into "transaction" and "list", as in the BambooHR table, and not kept as
// "transaction list".
constexpr Sv kBrexAliases[] = {"brex", "transaction", "list"};
// The only plain setting is the client ID. There is no base URL field, so the API address comes
// from official_base_url in the row and is on another host than the OAuth addresses.
constexpr GeneratedField kBrexConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Brex client ID",
     .description = "OAuth client ID for Brex.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// Order is 3 while the client ID has 1. The numbers rank the fields and need not be consecutive:
// sorted by order, the ID still comes before the secret. Code must not use order as an array
// index.
constexpr GeneratedField kBrexCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Brex client secret",
     .description = "OAuth client secret for Brex.",
     .order = 3,
     .secret = true,
     .doc_section = "oauth"},
};
// offline_access asks for a refresh token, so that access can be renewed without the user. It is
// absent from kCardTransactions in the listing, which names the data permission alone. Dropping it
// here would leave the refresh address below without a token to send.
constexpr Sv kBrexOAuthScopes[] = {"offline_access", "transactions.card.readonly"};
// Joined with a space, the scopes read "offline_access transactions.card.readonly". The settings
// for client_secret_post, form and S256 are the same as for Box; the addresses differ, and here
// authorization and token are on one host. The refresh address equals the token address and has to
// be changed with it.
constexpr GeneratedOAuthMember kBrexOAuth[] = {
    {.key = "authorizationUrl",
     .text = "https://accounts-api.brex.com/oauth2/default/v1/authorize"},
    {.key = "tokenUrl", .text = "https://accounts-api.brex.com/oauth2/default/v1/token"},
    {.key = "refreshTokenUrl", .text = "https://accounts-api.brex.com/oauth2/default/v1/token"},
    {.key = "scopes", .texts = kBrexOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// One row per provider, tying together the tables above by name. The count must equal the rows: a
// surplus row fails to compile, but a missing one leaves an empty row at the end. Designated
// initializers must keep the order in which the members are declared, and a member left out takes
// its default, as auth_type does except for Bitbucket, Box and Brex. The manifest_fingerprint is
// stored text; editing a row does not recompute it.
const std::array<GeneratedProvider, 44> kProviders = {{
    {.id = "bamboohr",
     .display_name = "BambooHR",
     .category = "Productivity",
     .actions = kBamboohrActions,
     .resource_kinds = kBamboohrKinds,
     .manifest_version = "1.0.0",
     .aliases = kBamboohrAliases,
     .docs_connect = "https://documentation.bamboohr.com/reference/getting-started",
     .setup_guide_url = "https://documentation.bamboohr.com/reference/getting-started",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://www.bamboohr.com",
     .local_asset = "/connection-brands/apps/bamboohr.png",
     .auth_label = "BambooHR API credential",
     .connection_config = kBamboohrConfig,
     .credential_fields = kBamboohrCredentials,
     .action_ready = true,
     .manifest_fingerprint = "00c69670813d738953f68cc1a90c9e4d588c4ac258eee4949708e5d5f78d1acf"},
    {.id = "bannerbear",
     .display_name = "Bannerbear",
     .category = "Design",
     .actions = kBannerbearActions,
     .resource_kinds = kBannerbearKinds,
     .aliases = kBannerbearAliases,
     .docs_connect = "https://developers.bannerbear.com/",
     .setup_guide_url = "https://developers.bannerbear.com/",
     .official_base_url = "https://api.bannerbear.com",
     .brand_color = "#111111",
     .pack_tier = "commercial_marketing_readonly_v1",
     .provider_pack = "nuvra_marketing_apps_v1",
     .website_url = "https://www.bannerbear.com",
     .local_asset = "/connection-brands/apps/bannerbear.png",
     .auth_label = "Bannerbear API credential",
     .connection_config = kBannerbearConfig,
     .credential_fields = kBannerbearCredentials,
     .action_ready = true,
     .manifest_fingerprint = "acd2de79c1fcc93e7384a75899227ef3ef75f2f2170b52793edb643d2547643a"},
    {.id = "baremetrics",
     .display_name = "Baremetrics",
     .category = "Analytics",
     .actions = kBaremetricsActions,
     .resource_kinds = kBaremetricsKinds,
     .aliases = kBaremetricsAliases,
     .docs_connect = "https://baremetrics.com",
     .setup_guide_url = "https://baremetrics.com",
     .official_base_url = "https://baremetrics.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://baremetrics.com",
     .local_asset = "/connection-brands/apps/baremetrics.svg",
     .auth_label = "Baremetrics connection credential",
     .connection_config = kBaremetricsConfig,
     .credential_fields = kBaremetricsCredentials,
     .manifest_fingerprint = "6b0f8aa1513136d55f314d4800e9f028834a06847ec2ce6c0cf960726b227881"},
    {.id = "bark",
     .display_name = "Bark",
     .category = "Communication",
     .actions = kBarkActions,
     .resource_kinds = kBarkKinds,
     .aliases = kBarkAliases,
     .docs_connect = "https://www.bark.com",
     .setup_guide_url = "https://www.bark.com",
     .official_base_url = "https://www.bark.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.bark.com",
     .local_asset = "/connection-brands/apps/bark.png",
     .auth_label = "Bark connection credential",
     .connection_config = kBarkConfig,
     .credential_fields = kBarkCredentials,
     .manifest_fingerprint = "88cb0d311cba74d8133bfe42eee00349e862f4a5e057407a126af886fb07a8a3"},
    {.id = "baselinker",
     .display_name = "BaseLinker",
     .category = "Commerce",
     .actions = kBaselinkerActions,
     .resource_kinds = kBaselinkerKinds,
     .aliases = kBaselinkerAliases,
     .docs_connect = "https://baselinker.com",
     .setup_guide_url = "https://baselinker.com",
     .official_base_url = "https://baselinker.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://baselinker.com",
     .local_asset = "/connection-brands/apps/baselinker.png",
     .auth_label = "BaseLinker connection credential",
     .connection_config = kBaselinkerConfig,
     .credential_fields = kBaselinkerCredentials,
     .manifest_fingerprint = "e060c5820d8ad59b7047a96e242fbad80245842eec0a857229a44ec34018718f"},
    {.id = "baserow",
     .display_name = "Baserow",
     .category = "Database",
     .actions = kBaserowActions,
     .resource_kinds = kBaserowKinds,
     .aliases = kBaserowAliases,
     .docs_connect = "https://baserow.io",
     .setup_guide_url = "https://baserow.io",
     .official_base_url = "https://baserow.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://baserow.io",
     .local_asset = "/connection-brands/apps/baserow.svg",
     .auth_label = "Baserow connection credential",
     .connection_config = kBaserowConfig,
     .credential_fields = kBaserowCredentials,
     .manifest_fingerprint = "a30dba1bfb441961111da6843faaa4b02f220d2f92a54c75b8e7fdfe55c2afef"},
    {.id = "basin",
     .display_name = "Basin",
     .category = "Forms",
     .actions = kBasinActions,
     .resource_kinds = kBasinKinds,
     .aliases = kBasinAliases,
     .docs_connect = "https://usebasin.com",
     .setup_guide_url = "https://usebasin.com",
     .official_base_url = "https://usebasin.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://usebasin.com",
     .local_asset = "/connection-brands/apps/basin.png",
     .auth_label = "Basin connection credential",
     .connection_config = kBasinConfig,
     .credential_fields = kBasinCredentials,
     .manifest_fingerprint = "316d5bf6a6d33d0388b746f06dae158f000821ac16cbacf5e96c83a7b2b10da1",
     .source_root = ""},
    {.id = "beaconchain",
     .display_name = "Beaconcha.in",
     .category = "Blockchain Data",
     .actions = kBeaconchainActions,
     .resource_kinds = kBeaconchainKinds,
     .aliases = kBeaconchainAliases,
     .docs_connect = "https://beaconcha.in",
     .setup_guide_url = "https://beaconcha.in",
     .official_base_url = "https://beaconcha.in",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://beaconcha.in",
     .local_asset = "/connection-brands/apps/beaconchain.png",
     .auth_label = "Beaconcha.in connection credential",
     .connection_config = kBeaconchainConfig,
     .credential_fields = kBeaconchainCredentials,
     .manifest_fingerprint = "1c50f127b22d041487e2fd604c5c8321865e37ef2e7c3137c493fbd3622c6999",
     .source_root = ""},
    {.id = "beamer",
     .display_name = "Beamer",
     .category = "Customer Messaging",
     .actions = kBeamerActions,
     .resource_kinds = kBeamerKinds,
     .aliases = kBeamerAliases,
     .docs_connect = "https://www.getbeamer.com",
     .setup_guide_url = "https://www.getbeamer.com",
     .official_base_url = "https://www.getbeamer.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.getbeamer.com",
     .local_asset = "/connection-brands/apps/beamer.png",
     .auth_label = "Beamer connection credential",
     .connection_config = kBeamerConfig,
     .credential_fields = kBeamerCredentials,
     .manifest_fingerprint = "44226dacf9981adebf6fddbb7efa2a7e546c41e98868578e2acffab0cebb4589",
     .source_root = ""},
    {.id = "beehiiv",
     .display_name = "Beehiiv",
     .category = "Marketing",
     .actions = kBeehiivActions,
     .resource_kinds = kBeehiivKinds,
     .aliases = kBeehiivAliases,
     .docs_connect = "https://developers.beehiiv.com/docs/v2/authentication",
     .setup_guide_url = "https://developers.beehiiv.com/docs/v2",
     .official_base_url = "https://api.beehiiv.com",
     .brand_color = "#1B1534",
     .pack_tier = "commercial_marketing_readonly_v1",
     .provider_pack = "nuvra_marketing_apps_v1",
     .website_url = "https://www.beehiiv.com",
     .local_asset = "/connection-brands/apps/beehiiv.png",
     .auth_label = "Beehiiv API credential",
     .connection_config = kBeehiivConfig,
     .credential_fields = kBeehiivCredentials,
     .action_ready = true,
     .manifest_fingerprint = "db331bcb86c167010c30af3f2f605b621e3de975be63685a48555064024393ed"},
    {.id = "beeminder",
     .display_name = "Beeminder",
     .category = "Productivity",
     .actions = kBeeminderActions,
     .resource_kinds = kBeeminderKinds,
     .aliases = kBeeminderAliases,
     .docs_connect = "https://www.beeminder.com",
     .setup_guide_url = "https://www.beeminder.com",
     .official_base_url = "https://www.beeminder.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://www.beeminder.com",
     .local_asset = "/connection-brands/apps/beeminder.png",
     .auth_label = "Beeminder connection credential",
     .connection_config = kBeeminderConfig,
     .credential_fields = kBeeminderCredentials,
     .manifest_fingerprint = "2b6d8e68427bad1ccae1a6b21ac6cd7cfb12ea62e1613469aadfda7c669c97ae"},
    {.id = "benchmark_email",
     .display_name = "Benchmark Email",
     .category = "Marketing",
     .actions = kBenchmarkEmailActions,
     .resource_kinds = kBenchmarkEmailKinds,
     .aliases = kBenchmarkEmailAliases,
     .docs_connect = "https://developer.benchmarkemail.com/",
     .setup_guide_url = "https://developer.benchmarkemail.com/",
     .official_base_url = "https://clientapi.benchmarkemail.com",
     .brand_color = "#2855A6",
     .pack_tier = "commercial_marketing_readonly_v1",
     .provider_pack = "nuvra_marketing_apps_v1",
     .website_url = "https://www.benchmarkemail.com",
     .local_asset = "/connection-brands/apps/benchmark_email.png",
     .auth_label = "Benchmark Email API credential",
     .connection_config = kBenchmarkEmailConfig,
     .credential_fields = kBenchmarkEmailCredentials,
     .manifest_fingerprint = "f6b4986048462411f6f1b1448bf1afbe65edb3695ad41a95a70105f4cc06143e"},
    {.id = "benzinga",
     .display_name = "Benzinga",
     .category = "Financial Data",
     .actions = kBenzingaActions,
     .resource_kinds = kBenzingaKinds,
     .aliases = kBenzingaAliases,
     .docs_connect = "https://www.benzinga.com",
     .setup_guide_url = "https://www.benzinga.com",
     .official_base_url = "https://www.benzinga.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://www.benzinga.com",
     .local_asset = "/connection-brands/apps/benzinga.png",
     .auth_label = "Benzinga connection credential",
     .connection_config = kBenzingaConfig,
     .credential_fields = kBenzingaCredentials,
     .manifest_fingerprint = "01f3b0b5cad3a2005b970dcc67958a68b6d1b9091874423dddc74b4e43f39a79",
     .source_root = ""},
    {.id = "best_buy",
     .display_name = "Best Buy",
     .category = "Commerce",
     .actions = kBestBuyActions,
     .resource_kinds = kBestBuyKinds,
     .aliases = kBestBuyAliases,
     .docs_connect = "https://developer.bestbuy.com",
     .setup_guide_url = "https://developer.bestbuy.com",
     .official_base_url = "https://developer.bestbuy.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://developer.bestbuy.com",
     .local_asset = "/connection-brands/apps/best_buy.png",
     .auth_label = "Best Buy connection credential",
     .connection_config = kBestBuyConfig,
     .credential_fields = kBestBuyCredentials,
     .manifest_fingerprint = "5fd1959ec7b8a9ce81b2da4b783bf58867c951f7eac02a87b3e1abc151d14d82",
     .source_root = ""},
    {.id = "better_proposals",
     .display_name = "Better Proposals",
     .category = "Document",
     .actions = kBetterProposalsActions,
     .resource_kinds = kBetterProposalsKinds,
     .aliases = kBetterProposalsAliases,
     .docs_connect = "https://betterproposals.io",
     .setup_guide_url = "https://betterproposals.io",
     .official_base_url = "https://betterproposals.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://betterproposals.io",
     .local_asset = "/connection-brands/apps/better_proposals.png",
     .auth_label = "Better Proposals connection credential",
     .connection_config = kBetterProposalsConfig,
     .credential_fields = kBetterProposalsCredentials,
     .manifest_fingerprint = "88b24f9ef05998cc1c76b60433c1044d1c9f3e8f52b9510ba33b773472e8bc6f",
     .source_root = ""},
    {.id = "better_stack",
     .display_name = "Better Stack",
     .category = "Observability",
     .actions = kBetterStackActions,
     .resource_kinds = kBetterStackKinds,
     .aliases = kBetterStackAliases,
     .docs_connect = "https://betterstack.com",
     .setup_guide_url = "https://betterstack.com",
     .official_base_url = "https://betterstack.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://betterstack.com",
     .local_asset = "/connection-brands/apps/better_stack.svg",
     .auth_label = "Better Stack connection credential",
     .connection_config = kBetterStackConfig,
     .credential_fields = kBetterStackCredentials,
     .manifest_fingerprint = "d67ca24fec47ebaad1d592faae8819ca4fcbfb456abba69c638b4b13f474fbb3",
     .source_root = ""},
    {.id = "bettercontact",
     .display_name = "BetterContact",
     .category = "Sales",
     .actions = kBettercontactActions,
     .resource_kinds = kBettercontactKinds,
     .aliases = kBettercontactAliases,
     .docs_connect = "https://doc.bettercontact.rocks/",
     .setup_guide_url = "https://doc.bettercontact.rocks/",
     .official_base_url = "https://app.bettercontact.rocks",
     .brand_color = "#8A5CF6",
     .pack_tier = "commercial_marketing_readonly_v1",
     .provider_pack = "nuvra_marketing_apps_v1",
     .website_url = "https://bettercontact.rocks",
     .local_asset = "/connection-brands/apps/bettercontact.png",
     .auth_label = "BetterContact API credential",
     .connection_config = kBettercontactConfig,
     .credential_fields = kBettercontactCredentials,
     .action_ready = true,
     .manifest_fingerprint = "050f9d58ecb81672cfac1dc9a5b5c5ed98980f9d820b8f23e463600ec230e468"},
    {.id = "bidsketch",
     .display_name = "BidSketch",
     .category = "Document",
     .actions = kBidsketchActions,
     .resource_kinds = kBidsketchKinds,
     .aliases = kBidsketchAliases,
     .docs_connect = "https://www.bidsketch.com",
     .setup_guide_url = "https://www.bidsketch.com",
     .official_base_url = "https://www.bidsketch.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://www.bidsketch.com",
     .local_asset = "/connection-brands/apps/bidsketch.png",
     .auth_label = "BidSketch connection credential",
     .connection_config = kBidsketchConfig,
     .credential_fields = kBidsketchCredentials,
     .manifest_fingerprint = "9c5ec9a4bde43e4dbcd244e854b8012381df3eedaab4a6d1b1f7dd9b68f6f650"},
    {.id = "bigcommerce",
     .display_name = "BigCommerce",
     .category = "Commerce",
     .actions = kBigcommerceActions,
     .resource_kinds = kBigcommerceKinds,
     .aliases = kBigcommerceAliases,
     .docs_connect = "https://developer.bigcommerce.com/docs/start/authentication",
     .setup_guide_url = "https://developer.bigcommerce.com/docs/rest-management",
     .official_base_url = "https://api.bigcommerce.com",
     .brand_color = "#121118",
     .pack_tier = "commercial_marketing_readonly_v1",
     .provider_pack = "nuvra_marketing_apps_v1",
     .website_url = "https://www.bigcommerce.com",
     .local_asset = "/connection-brands/apps/bigcommerce.svg",
     .auth_label = "BigCommerce API credential",
     .connection_config = kBigcommerceConfig,
     .credential_fields = kBigcommerceCredentials,
     .action_ready = true,
     .manifest_fingerprint = "e1bb758a822ee40800a43c924b04a51e1e9cf61a33e39a5e2b54415bcc0ab973"},
    {.id = "bigdatacloud",
     .display_name = "BigDataCloud",
     .category = "Data",
     .actions = kBigdatacloudActions,
     .resource_kinds = kBigdatacloudKinds,
     .aliases = kBigdatacloudAliases,
     .docs_connect = "https://docs.bigdatacloud.com/docs",
     .setup_guide_url = "https://docs.bigdatacloud.com/docs",
     .official_base_url = "https://api.bigdatacloud.net",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_data_readonly_v1",
     .provider_pack = "nuvra_data_apps_v1",
     .website_url = "https://www.bigdatacloud.com",
     .local_asset = "/connection-brands/apps/bigdatacloud.png",
     .auth_label = "BigDataCloud API credential",
     .connection_config = kBigdatacloudConfig,
     .credential_fields = kBigdatacloudCredentials,
     .manifest_fingerprint = "8ba834acecc1d6ecc53e1fc17e47f40a97ae80b3be6ea210b03793ec639cbaca"},
    {.id = "bigmailer",
     .display_name = "BigMailer",
     .category = "Marketing",
     .actions = kBigmailerActions,
     .resource_kinds = kBigmailerKinds,
     .aliases = kBigmailerAliases,
     .docs_connect = "https://docs.bigmailer.io/",
     .setup_guide_url = "https://docs.bigmailer.io/",
     .official_base_url = "https://api.bigmailer.io",
     .brand_color = "#2684FF",
     .pack_tier = "commercial_marketing_readonly_v1",
     .provider_pack = "nuvra_marketing_apps_v1",
     .website_url = "https://www.bigmailer.io",
     .local_asset = "/connection-brands/apps/bigmailer.png",
     .auth_label = "BigMailer API credential",
     .connection_config = kBigmailerConfig,
     .credential_fields = kBigmailerCredentials,
     .manifest_fingerprint = "425b4c6dfe3f4f1c00303ab4e9c068ad795ce33d68a642b54202eff2b270320d"},
    {.id = "bigpicture_io",
     .display_name = "BigPicture.io",
     .category = "Sales",
     .actions = kBigpictureIoActions,
     .resource_kinds = kBigpictureIoKinds,
     .aliases = kBigpictureIoAliases,
     .docs_connect = "https://docs.bigpicture.io/",
     .setup_guide_url = "https://docs.bigpicture.io/",
     .official_base_url = "https://company.bigpicture.io",
     .brand_color = "#0B8ACB",
     .pack_tier = "commercial_marketing_readonly_v1",
     .provider_pack = "nuvra_marketing_apps_v1",
     .website_url = "https://bigpicture.io",
     .local_asset = "/connection-brands/apps/bigpicture_io.png",
     .auth_label = "BigPicture.io API credential",
     .connection_config = kBigpictureIoConfig,
     .credential_fields = kBigpictureIoCredentials,
     .manifest_fingerprint = "6a1fa762f528f8244f1f815263eff866ace46f04bd9930697c10f53ff7e5bdea"},
    {.id = "bird",
     .display_name = "Bird",
     .category = "Communication",
     .actions = kBirdActions,
     .resource_kinds = kBirdKinds,
     .aliases = kBirdAliases,
     .docs_connect = "https://bird.com",
     .setup_guide_url = "https://bird.com",
     .official_base_url = "https://bird.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://bird.com",
     .local_asset = "/connection-brands/apps/bird.svg",
     .auth_label = "Bird connection credential",
     .connection_config = kBirdConfig,
     .credential_fields = kBirdCredentials,
     .manifest_fingerprint = "d8546ba8b47a5ca0140738909c9e153d02d72ded78f8d894de59a260e14d6188"},
    {.id = "bitbucket",
     .display_name = "Bitbucket",
     .category = "Developer Tools",
     .auth_type = "oauth2",
     .actions = kBitbucketActions,
     .resource_kinds = kBitbucketKinds,
     .aliases = kBitbucketAliases,
     .docs_connect = "https://developer.atlassian.com/cloud/bitbucket/oauth-2/",
     .setup_guide_url = "https://developer.atlassian.com/cloud/bitbucket/rest/intro/",
     .official_base_url = "https://api.bitbucket.org",
     .brand_color = "#0052CC",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://bitbucket.org",
     .local_asset = "/connection-brands/apps/bitbucket.svg",
     .auth_label = "Bitbucket OAuth",
     .oauth = kBitbucketOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kBitbucketConfig,
     .credential_fields = kBitbucketCredentials,
     .action_ready = true,
     .manifest_fingerprint = "480e74cf22fa2ae2f04ec6de0fc7303e7f71673adf9d4d4ab87aef82b03a4481"},
    {.id = "bitly",
     .display_name = "Bitly",
     .category = "Marketing",
     .actions = kBitlyActions,
     .resource_kinds = kBitlyKinds,
     .aliases = kBitlyAliases,
     .docs_connect = "https://dev.bitly.com/docs/getting-started/authentication/",
     .setup_guide_url = "https://dev.bitly.com/api-reference/",
     .official_base_url = "https://api-ssl.bitly.com",
     .brand_color = "#EE6123",
     .pack_tier = "commercial_marketing_readonly_v1",
     .provider_pack = "nuvra_marketing_apps_v1",
     .website_url = "https://bitly.com",
     .local_asset = "/connection-brands/apps/bitly.svg",
     .auth_label = "Bitly API credential",
     .connection_config = kBitlyConfig,
     .credential_fields = kBitlyCredentials,
     .action_ready = true,
     .manifest_fingerprint = "a3455a47097ad112b94e99d8fb84d222faeb2eba5c1958ad2c2c565490f36b1f"},
    {.id = "bitquery",
     .display_name = "Bitquery",
     .category = "Blockchain Data",
     .actions = kBitqueryActions,
     .resource_kinds = kBitqueryKinds,
     .aliases = kBitqueryAliases,
     .docs_connect = "https://docs.bitquery.io/docs/authorisation/how-to-generate/",
     .setup_guide_url = "https://docs.bitquery.io/docs/start/first-query/",
     .official_base_url = "https://streaming.bitquery.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_data_readonly_v1",
     .provider_pack = "nuvra_data_apps_v1",
     .website_url = "https://bitquery.io",
     .local_asset = "/connection-brands/apps/bitquery.png",
     .auth_label = "Bitquery API credential",
     .connection_config = kBitqueryConfig,
     .credential_fields = kBitqueryCredentials,
     .manifest_fingerprint = "1da60a8fa76f2fbc84013ba2f1cbc42753cb3e91a8604c047e3233bccece858e"},
    {.id = "bitrise",
     .display_name = "Bitrise",
     .category = "Developer",
     .actions = kBitriseActions,
     .resource_kinds = kBitriseKinds,
     .aliases = kBitriseAliases,
     .docs_connect = "https://devcenter.bitrise.io/api/",
     .setup_guide_url = "https://devcenter.bitrise.io/api/",
     .official_base_url = "https://bitrise.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://bitrise.io",
     .local_asset = "/connection-brands/apps/bitrise.svg",
     .auth_label = "Bitrise connection credential",
     .connection_config = kBitriseConfig,
     .credential_fields = kBitriseCredentials,
     .action_ready = true,
     .manifest_fingerprint = "37023848e9a576134a5f5d55032ce764afb583cd66419407e48357af72e3aca8"},
    {.id = "bland_ai",
     .display_name = "Bland AI",
     .category = "Communication",
     .actions = kBlandAiActions,
     .resource_kinds = kBlandAiKinds,
     .aliases = kBlandAiAliases,
     .docs_connect = "https://www.bland.ai",
     .setup_guide_url = "https://www.bland.ai",
     .official_base_url = "https://www.bland.ai",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://www.bland.ai",
     .local_asset = "/connection-brands/apps/bland_ai.png",
     .auth_label = "Bland AI connection credential",
     .connection_config = kBlandAiConfig,
     .credential_fields = kBlandAiCredentials,
     .manifest_fingerprint = "648537676bb2ce59a973ea3f92db3497c11e76b3ab5041a77ec3e78498688b3c"},
    {.id = "blazemeter",
     .display_name = "BlazeMeter",
     .category = "Developer",
     .actions = kBlazemeterActions,
     .resource_kinds = kBlazemeterKinds,
     .aliases = kBlazemeterAliases,
     .variants = kBlazemeterVariants,
     .docs_connect = "https://www.blazemeter.com",
     .setup_guide_url = "https://www.blazemeter.com",
     .official_base_url = "https://www.blazemeter.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://www.blazemeter.com",
     .local_asset = "/connection-brands/apps/blazemeter.svg",
     .auth_label = "BlazeMeter connection credential",
     .connection_config = kBlazemeterConfig,
     .credential_fields = kBlazemeterCredentials,
     .manifest_fingerprint = "27486f6264829e97b0faac03e87acdead4e22ba572807281560929c7a28e5690"},
    {.id = "blocknative",
     .display_name = "Blocknative",
     .category = "Blockchain Data",
     .actions = kBlocknativeActions,
     .resource_kinds = kBlocknativeKinds,
     .aliases = kBlocknativeAliases,
     .docs_connect = "https://www.blocknative.com",
     .setup_guide_url = "https://www.blocknative.com",
     .official_base_url = "https://www.blocknative.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://www.blocknative.com",
     .local_asset = "/connection-brands/apps/blocknative.png",
     .auth_label = "Blocknative connection credential",
     .connection_config = kBlocknativeConfig,
     .credential_fields = kBlocknativeCredentials,
     .manifest_fingerprint = "71f036bcb18a7a75da50d0e4426a5655953ed5ebe9ee721fdb9c25b865b06dc2"},
    {.id = "bluesky",
     .display_name = "Bluesky",
     .category = "Social",
     .actions = kBlueskyActions,
     .resource_kinds = kBlueskyKinds,
     .aliases = kBlueskyAliases,
     .docs_connect = "https://bsky.app",
     .setup_guide_url = "https://bsky.app",
     .official_base_url = "https://bsky.app",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://bsky.app",
     .local_asset = "/connection-brands/apps/bluesky.svg",
     .auth_label = "Bluesky connection credential",
     .connection_config = kBlueskyConfig,
     .credential_fields = kBlueskyCredentials,
     .manifest_fingerprint = "39798839e35f2be99d531a227cc5b24d3e8be59d855bb9ca94a6e5c83022e4cc"},
    {.id = "bolna",
     .display_name = "Bolna",
     .category = "Communication",
     .actions = kBolnaActions,
     .resource_kinds = kBolnaKinds,
     .aliases = kBolnaAliases,
     .docs_connect = "https://www.bolna.ai",
     .setup_guide_url = "https://www.bolna.ai",
     .official_base_url = "https://www.bolna.ai",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://www.bolna.ai",
     .local_asset = "/connection-brands/apps/bolna.svg",
     .auth_label = "Bolna connection credential",
     .connection_config = kBolnaConfig,
     .credential_fields = kBolnaCredentials,
     .manifest_fingerprint = "3705c793012f43746b586c18b57965cab204c4a8b49edb8f100d54ef267644d2"},
    {.id = "boloforms",
     .display_name = "BoloForms",
     .category = "Forms",
     .actions = kBoloformsActions,
     .resource_kinds = kBoloformsKinds,
     .aliases = kBoloformsAliases,
     .docs_connect = "https://www.boloforms.com",
     .setup_guide_url = "https://www.boloforms.com",
     .official_base_url = "https://www.boloforms.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://www.boloforms.com",
     .local_asset = "/connection-brands/apps/boloforms.svg",
     .auth_label = "BoloForms connection credential",
     .connection_config = kBoloformsConfig,
     .credential_fields = kBoloformsCredentials,
     .manifest_fingerprint = "923f9706b3c2f97a2307615c136acf06a87b1e29c67e726365816dca8539bddc"},
    {.id = "bookingmood",
     .display_name = "Bookingmood",
     .category = "Scheduling",
     .actions = kBookingmoodActions,
     .resource_kinds = kBookingmoodKinds,
     .aliases = kBookingmoodAliases,
     .docs_connect = "https://www.bookingmood.com",
     .setup_guide_url = "https://www.bookingmood.com",
     .official_base_url = "https://www.bookingmood.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://www.bookingmood.com",
     .local_asset = "/connection-brands/apps/bookingmood.svg",
     .auth_label = "Bookingmood connection credential",
     .connection_config = kBookingmoodConfig,
     .credential_fields = kBookingmoodCredentials,
     .manifest_fingerprint = "db27d38ee4f80154bd0987c0ad430411626a4e5b9582bea657c36d78b3d1edf7"},
    {.id = "booqable",
     .display_name = "Booqable",
     .category = "Commerce",
     .actions = kBooqableActions,
     .resource_kinds = kBooqableKinds,
     .aliases = kBooqableAliases,
     .docs_connect = "https://booqable.com",
     .setup_guide_url = "https://booqable.com",
     .official_base_url = "https://booqable.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://booqable.com",
     .local_asset = "/connection-brands/apps/booqable.svg",
     .auth_label = "Booqable connection credential",
     .connection_config = kBooqableConfig,
     .credential_fields = kBooqableCredentials,
     .manifest_fingerprint = "125f0872322c378cff2bbe777383c71d29db373639dddfb4c6d86bf2d9a41212"},
    {.id = "botpress",
     .display_name = "Botpress",
     .category = "AI",
     .actions = kBotpressActions,
     .resource_kinds = kBotpressKinds,
     .aliases = kBotpressAliases,
     .docs_connect = "https://botpress.com",
     .setup_guide_url = "https://botpress.com",
     .official_base_url = "https://botpress.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://botpress.com",
     .local_asset = "/connection-brands/apps/botpress.png",
     .auth_label = "Botpress connection credential",
     .connection_config = kBotpressConfig,
     .credential_fields = kBotpressCredentials,
     .manifest_fingerprint = "7eeece6df805b3133e26b824641ec3f242dba4d798d1fd88a2ccb49ce7f00833"},
    {.id = "botsonic",
     .display_name = "Botsonic",
     .category = "AI",
     .actions = kBotsonicActions,
     .resource_kinds = kBotsonicKinds,
     .aliases = kBotsonicAliases,
     .docs_connect = "https://botsonic.com",
     .setup_guide_url = "https://botsonic.com",
     .official_base_url = "https://botsonic.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_mixed_catalog_v1",
     .provider_pack = "nuvra_mixed_apps_v1",
     .website_url = "https://botsonic.com",
     .local_asset = "/connection-brands/apps/botsonic.svg",
     .auth_label = "Botsonic connection credential",
     .connection_config = kBotsonicConfig,
     .credential_fields = kBotsonicCredentials,
     .manifest_fingerprint = "bd84d9bf136f492f9fe2f1973ceb5c7c7bcd4d8c5af67d6decbe115c11606a13"},
    {.id = "botstar",
     .display_name = "BotStar",
     .category = "Communication",
     .actions = kBotstarActions,
     .resource_kinds = kBotstarKinds,
     .aliases = kBotstarAliases,
     .docs_connect = "https://botstar.com",
     .setup_guide_url = "https://botstar.com",
     .official_base_url = "https://botstar.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://botstar.com",
     .local_asset = "/connection-brands/apps/botstar.png",
     .auth_label = "BotStar connection credential",
     .connection_config = kBotstarConfig,
     .credential_fields = kBotstarCredentials,
     .manifest_fingerprint = "5d8365cf1f54039d1b8c3fb1e7c48d1e82ca8ef15d58b57269e342e25d7e7b51"},
    {.id = "bouncer",
     .display_name = "Bouncer",
     .category = "Email Verification",
     .actions = kBouncerActions,
     .resource_kinds = kBouncerKinds,
     .aliases = kBouncerAliases,
     .docs_connect = "https://www.usebouncer.com",
     .setup_guide_url = "https://www.usebouncer.com",
     .official_base_url = "https://www.usebouncer.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.usebouncer.com",
     .local_asset = "/connection-brands/apps/bouncer.png",
     .auth_label = "Bouncer connection credential",
     .connection_config = kBouncerConfig,
     .credential_fields = kBouncerCredentials,
     .manifest_fingerprint = "42e90cb762170336e9bcfd9bf525c8c653fdbab27f04ce91960a885c29e1a264"},
    {.id = "box",
     .display_name = "Box",
     .category = "File Storage",
     .auth_type = "oauth2",
     .actions = kBoxActions,
     .resource_kinds = kBoxKinds,
     .manifest_version = "0.2.0",
     .aliases = kBoxAliases,
     .docs_connect = "https://developer.box.com/guides/authentication/oauth2/",
     .setup_guide_url = "https://developer.box.com/reference/",
     .official_base_url = "https://api.box.com",
     .brand_color = "#0061D5",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://www.box.com",
     .local_asset = "/connection-brands/apps/box.svg",
     .auth_label = "Box OAuth",
     .oauth = kBoxOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kBoxConfig,
     .credential_fields = kBoxCredentials,
     .action_ready = true,
     .manifest_fingerprint = "957cef5307e71b37689764ca36d9dfa47880c804499f28400a169c77f38c66f3"},
    {.id = "brandfetch",
     .display_name = "Brandfetch",
     .category = "Brand Data",
     .actions = kBrandfetchActions,
     .resource_kinds = kBrandfetchKinds,
     .aliases = kBrandfetchAliases,
     .docs_connect = "https://docs.brandfetch.com/docs/authentication",
     .setup_guide_url = "https://docs.brandfetch.com/",
     .official_base_url = "https://api.brandfetch.io",
     .brand_color = "#111111",
     .pack_tier = "commercial_marketing_readonly_v1",
     .provider_pack = "nuvra_marketing_apps_v1",
     .website_url = "https://brandfetch.com",
     .local_asset = "/connection-brands/apps/brandfetch.svg",
     .auth_label = "Brandfetch API credential",
     .connection_config = kBrandfetchConfig,
     .credential_fields = kBrandfetchCredentials,
     .action_ready = true,
     .manifest_fingerprint = "be6d228e26f10a11eb56c590808bca056929343d40fd24e926004afe7fbf924d"},
    {.id = "brave_search",
     .display_name = "Brave Search",
     .category = "Search",
     .actions = kBraveSearchActions,
     .resource_kinds = kBraveSearchKinds,
     .aliases = kBraveSearchAliases,
     .docs_connect = "https://api.search.brave.com/app/keys",
     .setup_guide_url = "https://api-dashboard.search.brave.com/app/documentation",
     .official_base_url = "https://api.search.brave.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_data_readonly_v1",
     .provider_pack = "nuvra_data_apps_v1",
     .website_url = "https://brave.com",
     .local_asset = "/connection-brands/apps/brave_search.svg",
     .auth_label = "Brave Search API credential",
     .connection_config = kBraveSearchConfig,
     .credential_fields = kBraveSearchCredentials,
     .action_ready = true,
     .manifest_fingerprint = "8432f9f1e1b8f256ca2afc30f1579c850a1d6555ff7a8b3375d45a3f5018b9be"},
    {.id = "brevo",
     .display_name = "Brevo",
     .category = "Email",
     .actions = kBrevoActions,
     .resource_kinds = kBrevoKinds,
     .manifest_version = "0.2.0",
     .aliases = kBrevoAliases,
     .docs_connect = "https://developers.brevo.com/docs/getting-started",
     .setup_guide_url = "https://developers.brevo.com/docs/getting-started",
     .official_base_url = "https://api.brevo.com",
     .brand_color = "#0B996E",
     .website_url = "https://www.brevo.com",
     .local_asset = "/connection-brands/apps/brevo.svg",
     .auth_label = "Brevo API credential",
     .connection_config = kBrevoConfig,
     .credential_fields = kBrevoCredentials,
     .action_ready = true,
     .manifest_fingerprint = "319f8e1d276d23dfebb4d44e13b967f4a9466b7191c8d2586768529d13638dff"},
    {.id = "brex",
     .display_name = "Brex",
     .category = "Sales",
     .auth_type = "oauth2",
     .actions = kBrexActions,
     .resource_kinds = kBrexKinds,
     .manifest_version = "1.0.0",
     .aliases = kBrexAliases,
     .docs_connect = "https://developer.brex.com/openapi/transactions_api/",
     .setup_guide_url = "https://developer.brex.com/openapi/transactions_api/",
     .official_base_url = "https://platform.brexapis.com",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://www.brex.com",
     .local_asset = "/connection-brands/apps/brex.svg",
     .auth_label = "Brex OAuth",
     .oauth = kBrexOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kBrexConfig,
     .credential_fields = kBrexCredentials,
     .action_ready = true,
     .manifest_fingerprint = "ece287cbbb7acd37026fe13d21bf827c017dec4cab8e4afb941e0220aea75f73"},
}};

}  // namespace

// Returns a view and copies nothing. The array has static storage, so the span and the rows behind
// it stay valid for the rest of the program, and const elements keep callers from changing them.
// The rows come in the byte order of their ids, from "bamboohr" to "brex", which a caller may rely
// on for a binary search as long as kProviders keeps that order.
std::span<const GeneratedProvider> letter_b_providers() { return kProviders; }

}  // namespace nuvra::domain::connectors::provider_pool::generated
