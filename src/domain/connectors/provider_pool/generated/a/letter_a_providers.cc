// The letter-a providers as constant rows, in ascending byte order of the id. Values that
// follow from the id (record summary, manifest id, i18n keys, ids of the app connection and
// resource handles) are formed by the shared builder; everything else is written here.
#include "domain/connectors/provider_pool/generated/a/letter_a_rows.h"

#include <array>

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// A-Leads
constexpr GeneratedAction kALeadsActions[] = {
    {"lead.list", "List A-Leads leads", "resource", "lead_results"},
};
// Entries are positional: the id comes first and the label second. Swapping the two strings would
// still compile, because a literal is accepted in both places. The id is tied to the action table
// above: lead.list names its result lead_results, which is the kind id lead plus _results. The
// compiler counts the entries, so adding a kind needs no size change.
constexpr GeneratedResourceKind kALeadsKinds[] = {
    {"lead", "A-Leads lead"},
};
// The three entries follow a pattern that many later tables repeat: the display name in lower
// case, the kind id as words, and the action key with its dot turned into a space. Here A-Leads
// gives a-leads, the kind gives lead, and lead.list gives lead list. The views point at string
// literals, which live as long as the program, so no storage has to be kept alive for them.
constexpr Sv kALeadsAliases[] = {"a-leads", "lead", "lead list"};
// Settings that are not secret go here, apart from the credentials. C++20 designated initializers
// must follow the order in which the members are declared, so moving a line such as .order above
// .title breaks the build. The default_value is the same text as official_base_url in the a_leads
// row, but the two are separate literals and a change to one must be repeated in the other.
constexpr GeneratedField kALeadsConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific A-Leads API base URL.",
     .default_value = "https://api.a-leads.co",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The order value continues the count begun in the config array: baseUrl is 1, so apiKey is 2. A
// field added to the config array therefore shifts the numbers here. The secret flag and the
// password type are set together, and no default_value is given for a credential. The key apiKey
// is repeated by many providers, so it identifies a field only together with the provider id.
constexpr GeneratedField kALeadsCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "A-Leads API credential",
     .description = "Least-privilege read-only credential for A-Leads.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Ably
constexpr GeneratedAction kAblyActions[] = {
    {"channel.list", "List Ably channels", "resource", "channel_results"},
};
// The kind id is the singular noun of the action key: channel.list gives channel. The plural
// appears in the action title alone.
constexpr GeneratedResourceKind kAblyKinds[] = {
    {"channel", "Ably channel"},
};
constexpr Sv kAblyAliases[] = {"ably", "channel", "channel list"};
// Each pair is a variant id and its label. Variants belong to this provider and to aws_s3; the
// other rows leave the .variants member out. Both Ably variants share one config array and one
// credential array, so a connection has a single base URL and a single key whichever variant is
// meant.
constexpr GeneratedVariant kAblyVariants[] = {{"realtime", "Ably Realtime"},
                                              {"control", "Ably Control API"}};
// The default is the REST host, and there is no second field for the control variant. The same
// text is repeated as official_base_url in the ably row.
constexpr GeneratedField kAblyConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Ably API base URL.",
     .default_value = "https://rest.ably.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kAblyCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Ably API credential",
     .description = "Least-privilege read-only credential for Ably.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Abstract
constexpr GeneratedAction kAbstractActions[] = {
    {"project.list", "List Abstract projects", "resource", "project_results"},
};
// The action key project.list and the kind id project are used again by Agiled, and Asana has a
// project.list as well. Neither string is unique in the pool, so a lookup needs the provider id
// next to it.
constexpr GeneratedResourceKind kAbstractKinds[] = {
    {"project", "Abstract project"},
};
// Two of these three aliases, project and project list, also stand in the Agiled table. An alias
// can therefore match more than one provider, and just the first entry here tells Abstract apart.
constexpr Sv kAbstractAliases[] = {"abstract", "project", "project list"};
constexpr GeneratedField kAbstractConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Abstract API base URL.",
     .default_value = "https://api.goabstract.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The abstract row that takes this array also sets blocker_code, which no other row in the table
// does, and it leaves action_ready out. Keep the two in step: a row that gains action_ready = true
// should not go on carrying a blocker.
constexpr GeneratedField kAbstractCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Abstract API credential",
     .description = "Least-privilege read-only credential for Abstract.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// AbuseIPDB
constexpr GeneratedAction kAbuseipdbActions[] = {
    {"ip.check", "Check IP reputation", "query", "security_finding_results"},
};
// The kind names what a check returns, not what is checked. The action is ip.check, yet the kind
// is security_finding and the result is security_finding_results, so the noun in an action key
// cannot be used to find the kind.
constexpr GeneratedResourceKind kAbuseipdbKinds[] = {
    {"security_finding", "AbuseIPDB security finding"},
};
// The underscore of the kind id becomes a space here, so security_finding is written as security
// finding. The last alias comes from the action key instead: ip.check turns into ip check.
constexpr Sv kAbuseipdbAliases[] = {"abuseipdb", "security finding", "ip check"};
constexpr GeneratedField kAbuseipdbConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific AbuseIPDB API base URL.",
     .default_value = "https://api.abuseipdb.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The row's local_asset is a fixed folder, the provider id and a file extension: abuseipdb ends in
// .png while ably ends in .svg. Because the extension varies, the path is written out in each row
// and cannot be formed from the id alone. A replaced image of another format needs the row changed
// too.
constexpr GeneratedField kAbuseipdbCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "AbuseIPDB API credential",
     .description = "Least-privilege read-only credential for AbuseIPDB.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Abyssale
constexpr GeneratedAction kAbyssaleActions[] = {
    {"design.list", "List Abyssale designs", "resource", "design_results"},
};
constexpr GeneratedResourceKind kAbyssaleKinds[] = {
    {"design", "Abyssale design"},
};
// The second and third aliases do not follow the kind and action names. The pattern would give
// design and design list, but the table holds design template and template list, so these words
// must be maintained by hand when the action or kind is renamed.
constexpr Sv kAbyssaleAliases[] = {"abyssale", "design template", "template list"};
constexpr GeneratedField kAbyssaleConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Abyssale API base URL.",
     .default_value = "https://api.abyssale.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kAbyssaleCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Abyssale API credential",
     .description = "Least-privilege read-only credential for Abyssale.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Accredible Certificates
constexpr GeneratedAction kAccredibleActions[] = {
    {"credential.list", "List Accredible credentials", "resource", "credential_results"},
};
// The word credential means the objects this provider issues and lists, not the secret used to log
// in. The kind id credential and the result credential_results belong to that domain object; the
// login secret is in kAccredibleCredentials.
constexpr GeneratedResourceKind kAccredibleKinds[] = {
    {"credential", "Accredible Certificates credential"},
};
// The first alias comes from the display name, Accredible Certificates, and not from the shorter
// id accredible. The bare word accredible is not an entry of its own.
constexpr Sv kAccredibleAliases[] = {"accredible certificates", "credential", "credential list"};
constexpr GeneratedField kAccredibleConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Accredible Certificates API base URL.",
     .default_value = "https://api.accredible.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// This is the API key for the connection. Despite the similar wording it has nothing to do with
// the credential resource kind above.
constexpr GeneratedField kAccredibleCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Accredible Certificates API credential",
     .description = "Least-privilege read-only credential for Accredible Certificates.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// AccuLynx
constexpr GeneratedAction kAcculynxActions[] = {
    {"job.list", "List AccuLynx jobs", "resource", "job_results"},
};
// The constants of a provider are named after its id, with each part between underscores
// capitalised: acculynx gives kAcculynx, adafruit_io gives kAdafruitIo and aws_s3 gives kAwsS3.
// The brand's own capitals, as in AccuLynx, appear in the visible text but not in the identifiers.
constexpr GeneratedResourceKind kAcculynxKinds[] = {
    {"job", "AccuLynx job"},
};
constexpr Sv kAcculynxAliases[] = {"acculynx", "job", "job list"};
constexpr GeneratedField kAcculynxConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific AccuLynx API base URL.",
     .default_value = "https://api.acculynx.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kAcculynxCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "AccuLynx API credential",
     .description = "Least-privilege read-only credential for AccuLynx.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// AccuWeather
constexpr GeneratedAction kAccuweatherActions[] = {
    {"location.search", "Search AccuWeather locations", "query", "location_results"},
};
// The action that yields this kind is a search, and its third string is query where the list
// actions around it have resource. The result still follows the kind: location gives
// location_results.
constexpr GeneratedResourceKind kAccuweatherKinds[] = {
    {"location", "AccuWeather location"},
};
// The last alias takes the verb from the action key, so location.search gives location search and
// not location list.
constexpr Sv kAccuweatherAliases[] = {"accuweather", "location", "location search"};
constexpr GeneratedField kAccuweatherConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific AccuWeather API base URL.",
     .default_value = "https://dataservice.accuweather.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The accuweather row sets neither action_ready nor blocker_code. Both members can be absent
// together, so the lack of a blocker must not be read as a sign that the action is ready.
constexpr GeneratedField kAccuweatherCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "AccuWeather API credential",
     .description = "Least-privilege read-only credential for AccuWeather.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// ActiveCampaign
constexpr GeneratedAction kActivecampaignActions[] = {
    {"campaign.list", "List ActiveCampaign campaigns", "resource", "campaign_results"},
    {"list.list", "List ActiveCampaign lists", "resource", "marketing_list_results"},
};
// One kind covers both actions, campaign.list and list.list. Their results are campaign_results
// and marketing_list_results, and neither is formed from marketing_asset, so the kind plus
// _results rule does not hold here. Code that needs the result name has to take it from the action
// entry.
constexpr GeneratedResourceKind kActivecampaignKinds[] = {
    {"marketing_asset", "ActiveCampaign marketing assets"},
};
constexpr Sv kActivecampaignAliases[] = {"activecampaign", "contact", "contact list"};
// The host differs for each account, so the field has an example and no default_value, and the
// activecampaign row leaves official_base_url out. Text in .example is a sample with a made-up
// account name and must not be used as a fallback address. A connection needs the user to enter a
// value.
constexpr GeneratedField kActivecampaignConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Account-specific ActiveCampaign API URL shown on the Developer settings page.",
     .example = "https://youraccountname.api-us1.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The description limits the token to campaign and list metadata, which matches the two actions
// above. If an action that reads other data is added, this sentence has to change with it. The
// field title says token, while the row's auth_label says credential; the two labels are separate
// literals.
constexpr GeneratedField kActivecampaignCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "ActiveCampaign API token",
     .description = "Account API token used only for bounded read-only campaign and list metadata.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// ActiveTrail
constexpr GeneratedAction kActivetrailActions[] = {
    {"group.list", "List ActiveTrail groups", "resource", "marketing_group_results"},
};
// The kind is more specific than the action noun: group.list works on groups, while the kind is
// marketing_group and the result marketing_group_results. The longer name keeps it apart from
// other sorts of group.
constexpr GeneratedResourceKind kActivetrailKinds[] = {
    {"marketing_group", "ActiveTrail marketing group"},
};
// The two longer aliases come from different sources: marketing group from the kind id, group list
// from the action key. Renaming one of those strings affects just one alias.
constexpr Sv kActivetrailAliases[] = {"activetrail", "marketing group", "group list"};
// The default host is on a different domain from the row's website_url, so it cannot be worked out
// from the brand name or the id. The same host is also used by the row's documentation links, so a
// move of the service touches several literals.
constexpr GeneratedField kActivetrailConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific ActiveTrail API base URL.",
     .default_value = "https://webapi.mymarketing.co.il",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kActivetrailCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "ActiveTrail API credential",
     .description = "Least-privilege read-only credential for ActiveTrail.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Adafruit IO
constexpr GeneratedAction kAdafruitIoActions[] = {
    {"feed.list", "List Adafruit IO feeds", "resource", "iot_feed_results"},
};
// The label is the display name followed by the kind id with its underscore as a space: iot_feed
// gives Adafruit IO iot feed. The words keep the lower case of the id.
constexpr GeneratedResourceKind kAdafruitIoKinds[] = {
    {"iot_feed", "Adafruit IO iot feed"},
};
constexpr Sv kAdafruitIoAliases[] = {"adafruit io", "iot feed", "feed list"};
// There are two settings here, so the numbering differs from the usual tables: username is 1,
// baseUrl is 2 and the key that follows is 3. The username has no default and is not marked
// optional, because Adafruit IO addresses feeds under the account name and a key alone does not
// say which account's feeds to read. The two fields also go to different sections, connection and
// advanced.
constexpr GeneratedField kAdafruitIoConfig[] = {
    {.key = "username",
     .type = "string",
     .title = "Adafruit IO username",
     .description = "Account username used to scope feed reads.",
     .order = 1,
     .secret = false,
     .doc_section = "connection"},
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Adafruit IO API base URL.",
     .default_value = "https://io.adafruit.com",
     .order = 2,
     .secret = false,
     .doc_section = "advanced"},
};
// The order is 3 because the config array already uses 1 and 2. Giving it the usual 2 would make
// it collide with baseUrl.
constexpr GeneratedField kAdafruitIoCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Adafruit IO API credential",
     .description = "Least-privilege read-only credential for Adafruit IO.",
     .order = 3,
     .secret = true,
     .doc_section = "credential"},
};

// Addressfinder
constexpr GeneratedAction kAddressfinderActions[] = {
    {"address.search", "Search Addressfinder addresses", "query", "address_results"},
};
// The action and kind strings are the same as those of AddressZen: address.search, address and
// address_results. Results of the two providers can be told apart by provider id, not by kind.
constexpr GeneratedResourceKind kAddressfinderKinds[] = {
    {"address", "Addressfinder address"},
};
// The entries address and address search are repeated in the AddressZen table. The brand name is
// the one alias that selects this provider.
constexpr Sv kAddressfinderAliases[] = {"addressfinder", "address", "address search"};
constexpr GeneratedField kAddressfinderConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Addressfinder API base URL.",
     .default_value = "https://api.addressfinder.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kAddressfinderCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Addressfinder API credential",
     .description = "Least-privilege read-only credential for Addressfinder.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// AddressZen
constexpr GeneratedAction kAddresszenActions[] = {
    {"address.search", "Search AddressZen addresses", "query", "address_results"},
};
// The tables for Addressfinder and AddressZen are kept separate although the action, kind and
// result strings agree. The labels and base URLs differ, so one cannot stand in for the other.
constexpr GeneratedResourceKind kAddresszenKinds[] = {
    {"address", "AddressZen address"},
};
constexpr Sv kAddresszenAliases[] = {"addresszen", "address", "address search"};
// This default host and the one for Addressfinder belong to different services. Take care when
// copying one block to make the other, since everything but the names and the host looks alike.
constexpr GeneratedField kAddresszenConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific AddressZen API base URL.",
     .default_value = "https://api.addresszen.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kAddresszenCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "AddressZen API credential",
     .description = "Least-privilege read-only credential for AddressZen.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Adobe Commerce
constexpr GeneratedAction kAdobeCommerceActions[] = {
    {"product.list", "List Adobe Commerce products", "resource", "product_results"},
};
// The kind id product is used again by ASIN Data API, where the action is product.read and not
// product.list. The shared kind does not mean that the same actions exist.
constexpr GeneratedResourceKind kAdobeCommerceKinds[] = {
    {"product", "Adobe Commerce product"},
};
constexpr Sv kAdobeCommerceAliases[] = {"adobe commerce", "product", "product list"};
// The default is a template and not an address: {storeDomain} stands where the host name belongs.
// It cannot be connected to as it is and has to be replaced by the host of a concrete store. The
// adobe_commerce row repeats the same template as official_base_url, so code that reads that
// member meets the braces as well.
constexpr GeneratedField kAdobeCommerceConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Adobe Commerce API base URL.",
     .default_value = "https://{storeDomain}",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// In the row that uses this array, docs_connect is split over two adjacent literals. C++ joins
// them into one string, so no comma may stand between them and the first part must keep its
// closing slash. That row also sets favicon_url, which otherwise appears in the aws_s3 row alone.
constexpr GeneratedField kAdobeCommerceCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Adobe Commerce API credential",
     .description = "Least-privilege read-only credential for Adobe Commerce.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Adyen
constexpr GeneratedAction kAdyenActions[] = {
    {"merchant.list", "List Adyen merchants", "resource", "merchant_results"},
};
// The singular rule holds here: merchant.list gives the kind merchant and the result
// merchant_results.
constexpr GeneratedResourceKind kAdyenKinds[] = {
    {"merchant", "Adyen merchant"},
};
constexpr Sv kAdyenAliases[] = {"adyen", "merchant", "merchant list"};
// The default host has test in its name, and the adyen row has the same text as official_base_url.
// Change both literals together, or the value offered for the connection and the one recorded for
// the provider will differ.
constexpr GeneratedField kAdyenConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Adyen API base URL.",
     .default_value = "https://management-test.adyen.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The adyen row sets action_ready = true, while the adyntel row just after it does not. The field
// arrays of the two have the same shape, so readiness cannot be concluded from the credentials.
constexpr GeneratedField kAdyenCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Adyen API credential",
     .description = "Least-privilege read-only credential for Adyen.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Adyntel
constexpr GeneratedAction kAdyntelActions[] = {
    {"advertiser.list", "List Adyntel advertisers", "resource", "advertiser_results"},
};
// The noun is a third party, the advertiser whose adverts are looked up, and not the connected
// account. The result is named to match: advertiser_results.
constexpr GeneratedResourceKind kAdyntelKinds[] = {
    {"advertiser", "Adyntel advertiser"},
};
constexpr Sv kAdyntelAliases[] = {"adyntel", "advertiser", "advertiser list"};
// The default is an API host, while both documentation links in the adyntel row lead to the plain
// website. A link and a request address are different things here even when they share a domain.
constexpr GeneratedField kAdyntelConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Adyntel API base URL.",
     .default_value = "https://api.adyntel.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kAdyntelCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Adyntel API credential",
     .description = "Least-privilege read-only credential for Adyntel.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// AeroLeads
constexpr GeneratedAction kAeroleadsActions[] = {
    {"prospect.list", "List AeroLeads prospects", "resource", "prospect_results"},
};
// The kind is prospect where A-Leads uses lead, although both rows are in the category Sales. The
// two kinds are separate ids, so code that handles one does not cover the other.
constexpr GeneratedResourceKind kAeroleadsKinds[] = {
    {"prospect", "AeroLeads prospect"},
};
constexpr Sv kAeroleadsAliases[] = {"aeroleads", "prospect", "prospect list"};
// The default_value, official_base_url and website_url of this provider are the same text, because
// the API is reached on the main host. They still have separate roles: pointing the API at another
// host must leave website_url as it is.
constexpr GeneratedField kAeroleadsConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific AeroLeads API base URL.",
     .default_value = "https://aeroleads.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kAeroleadsCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "AeroLeads API credential",
     .description = "Least-privilege read-only credential for AeroLeads.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Affinda
constexpr GeneratedAction kAffindaActions[] = {
    {"document.list", "List Affinda documents", "resource", "document_results"},
};
// The kind document follows the action noun, and the result is document_results. The affinda row's
// category, Document AI, is free text with a space, so it cannot be used as an id.
constexpr GeneratedResourceKind kAffindaKinds[] = {
    {"document", "Affinda document"},
};
constexpr Sv kAffindaAliases[] = {"affinda", "document", "document list"};
constexpr GeneratedField kAffindaConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Affinda API base URL.",
     .default_value = "https://api.affinda.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kAffindaCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Affinda API credential",
     .description = "Least-privilege read-only credential for Affinda.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Affinity
constexpr GeneratedAction kAffinityActions[] = {
    {"list.read", "List Affinity lists", "resource", "crm_list_results"},
};
// The kind is crm_list, which avoids the bare word list that also serves as a verb in other action
// keys. The action key here is list.read, with list as the noun, and its result is
// crm_list_results. The label takes the id as words, giving Affinity crm list.
constexpr GeneratedResourceKind kAffinityKinds[] = {
    {"crm_list", "Affinity crm list"},
};
// The last alias follows the key and not the title. The action is titled List Affinity lists, but
// its key is list.read, so the alias is list read.
constexpr Sv kAffinityAliases[] = {"affinity", "crm list", "list read"};
constexpr GeneratedField kAffinityConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Affinity API base URL.",
     .default_value = "https://api.affinity.co",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kAffinityCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Affinity API credential",
     .description = "Least-privilege read-only credential for Affinity.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// AfterShip
constexpr GeneratedAction kAftershipActions[] = {
    {"tracking.list", "List AfterShip trackings", "resource", "tracking_results"},
};
// The title makes a plural of tracking, but the key, the kind and the aliases use the singular.
// Text comparisons should rest on the key tracking.list and not on the title.
constexpr GeneratedResourceKind kAftershipKinds[] = {
    {"tracking", "AfterShip tracking"},
};
constexpr Sv kAftershipAliases[] = {"aftership", "tracking", "tracking list"};
constexpr GeneratedField kAftershipConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific AfterShip API base URL.",
     .default_value = "https://api.aftership.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The aftership row has one page for both docs_connect and setup_guide_url. The members are still
// filled separately, so a move of that page means two edits.
constexpr GeneratedField kAftershipCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "AfterShip API credential",
     .description = "Least-privilege read-only credential for AfterShip.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// AgentMail
constexpr GeneratedAction kAgentmailActions[] = {
    {"inbox.list", "List AgentMail inboxes", "resource", "inbox_results"},
};
// The plural inboxes is irregular and appears in the action title alone. Kind and result are built
// from the singular: inbox and inbox_results.
constexpr GeneratedResourceKind kAgentmailKinds[] = {
    {"inbox", "AgentMail inbox"},
};
constexpr Sv kAgentmailAliases[] = {"agentmail", "inbox", "inbox list"};
constexpr GeneratedField kAgentmailConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific AgentMail API base URL.",
     .default_value = "https://api.agentmail.to",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The agentmail row sets action_ready = true, and the agentql row after it omits it. The two also
// have the same brand_color, so neither colour nor field layout distinguishes them.
constexpr GeneratedField kAgentmailCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "AgentMail API credential",
     .description = "Least-privilege read-only credential for AgentMail.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// AgentQL
constexpr GeneratedAction kAgentqlActions[] = {
    {"usage.read", "Read AgentQL usage", "resource", "usage_results"},
};
// This is a read of a single figure and not a list, yet the result keeps the plural form
// usage_results. The suffix _results therefore says nothing about how many items come back.
constexpr GeneratedResourceKind kAgentqlKinds[] = {
    {"usage", "AgentQL usage"},
};
// The verb in the last alias is read, since the key is usage.read. A search for usage list has no
// exact entry here.
constexpr Sv kAgentqlAliases[] = {"agentql", "usage", "usage read"};
constexpr GeneratedField kAgentqlConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific AgentQL API base URL.",
     .default_value = "https://api.agentql.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kAgentqlCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "AgentQL API credential",
     .description = "Least-privilege read-only credential for AgentQL.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Agenty
constexpr GeneratedAction kAgentyActions[] = {
    {"agent.list", "List Agenty agents", "resource", "data_agent_results"},
};
// The key noun is the short agent, while the kind is data_agent and the result data_agent_results.
// The result follows the kind, as it does for ActiveTrail.
constexpr GeneratedResourceKind kAgentyKinds[] = {
    {"data_agent", "Agenty data agent"},
};
// The second alias comes from data_agent and the third from agent.list. The combination data agent
// list is not present as one phrase.
constexpr Sv kAgentyAliases[] = {"agenty", "data agent", "agent list"};
constexpr GeneratedField kAgentyConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Agenty API base URL.",
     .default_value = "https://api.agenty.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kAgentyCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Agenty API credential",
     .description = "Least-privilege read-only credential for Agenty.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Agiled
constexpr GeneratedAction kAgiledActions[] = {
    {"project.list", "List Agiled projects", "resource", "project_results"},
};
// The action, kind and result strings are the same as for Abstract: project.list, project and
// project_results. The rows differ in category, Business Management here and Design there, so the
// category and the id carry the difference.
constexpr GeneratedResourceKind kAgiledKinds[] = {
    {"project", "Agiled project"},
};
constexpr Sv kAgiledAliases[] = {"agiled", "project", "project list"};
// The default host begins with my and not with the api prefix used by many of the neighbours. Host
// names follow no common scheme in this table, so each one has to be copied from its provider.
constexpr GeneratedField kAgiledConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Agiled API base URL.",
     .default_value = "https://my.agiled.app",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kAgiledCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Agiled API credential",
     .description = "Least-privilege read-only credential for Agiled.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Agora
constexpr GeneratedAction kAgoraActions[] = {
    {"account.read", "Read Agora account status", "resource", "account_status"},
};
// The kind is communication_account, while account.read yields account_status. That result has
// neither the kind name nor the _results ending, so it is another case where the name has to be
// taken from the action entry. From this provider on, the rows also set pack_tier and
// provider_pack, except for apollo.
constexpr GeneratedResourceKind kAgoraKinds[] = {
    {"communication_account", "Agora account"},
};
constexpr Sv kAgoraAliases[] = {"agora", "communication", "communication"};
constexpr GeneratedField kAgoraConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Agora API base URL.",
     .default_value = "https://www.agora.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kAgoraCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Agora credential",
     .description = "Least-privilege credential for a future Agora read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Ahrefs
constexpr GeneratedAction kAhrefsActions[] = {
    {"subscription.read", "Read Ahrefs subscription usage", "resource", "seo_account_results"},
};
// The key noun is subscription, but the kind is seo_account and the result seo_account_results. In
// the ahrefs row the two pack members go in pairs: commercial_marketing_readonly_v1 with
// nuvra_marketing_apps_v1. Other pairs in the table are just as fixed, for example
// commercial_data_readonly_v1 with nuvra_data_apps_v1, so change both members together.
constexpr GeneratedResourceKind kAhrefsKinds[] = {
    {"seo_account", "Ahrefs seo account"},
};
// The kind id and the action key share no word here, so the second and third aliases look
// unrelated: seo account comes from seo_account and subscription read from subscription.read.
constexpr Sv kAhrefsAliases[] = {"ahrefs", "seo account", "subscription read"};
constexpr GeneratedField kAhrefsConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Ahrefs API base URL.",
     .default_value = "https://api.ahrefs.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The ahrefs row uses two documentation pages, one for docs_connect and one for setup_guide_url.
// Where a provider has such a split, the two members must not be filled from one another.
constexpr GeneratedField kAhrefsCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Ahrefs API credential",
     .description = "Least-privilege read-only credential for Ahrefs.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Aimfox
constexpr GeneratedAction kAimfoxActions[] = {
    {"campaign.list", "List Aimfox campaigns", "resource", "campaign_results"},
};
// ActiveCampaign has the same action key and result, campaign.list and campaign_results, but files
// them under the kind marketing_asset. Here the kind is campaign. The same result name can thus
// belong to different kinds.
constexpr GeneratedResourceKind kAimfoxKinds[] = {
    {"campaign", "Aimfox campaign"},
};
constexpr Sv kAimfoxAliases[] = {"aimfox", "campaign", "campaign list"};
constexpr GeneratedField kAimfoxConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Aimfox API base URL.",
     .default_value = "https://api.aimfox.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The aimfox row is in the same pack as ahrefs but does not set action_ready. Membership of a pack
// therefore does not tell whether a provider's actions can be used.
constexpr GeneratedField kAimfoxCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Aimfox API credential",
     .description = "Least-privilege read-only credential for Aimfox.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Aircall
constexpr GeneratedAction kAircallActions[] = {
    {"user.list", "List Aircall users", "resource", "user_results"},
    {"number.list", "List Aircall numbers", "resource", "number_results"},
};
// There is one kind for each action: user.list belongs to user and number.list to phone_number.
// The second result is number_results, taken from the action noun and not from the kind id, so
// phone_number_results would find nothing.
constexpr GeneratedResourceKind kAircallKinds[] = {
    {"user", "Aircall user"},
    {"phone_number", "Aircall number"},
};
constexpr Sv kAircallAliases[] = {"aircall", "communication", "communication"};
// The base URL stays at order 1, and the two credential fields follow as 2 and 3.
constexpr GeneratedField kAircallConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official Aircall API base URL.",
     .default_value = "https://api.aircall.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Both values are needed for one login. HTTP Basic authentication joins them with a colon, the ID
// before it and the token after it, and encodes the pair in Base64, so swapping the two fields
// makes the login fail. The ID is marked secret and typed password as well, although it plays the
// part of a user name. Neither field is marked optional.
constexpr GeneratedField kAircallCredentials[] = {
    {.key = "apiId",
     .type = "password",
     .title = "Aircall API ID",
     .description = "Aircall API ID used as the Basic authentication username.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
    {.key = "apiToken",
     .type = "password",
     .title = "Aircall API token",
     .description = "Aircall API token used as the Basic authentication password.",
     .order = 3,
     .secret = true,
     .doc_section = "credential"},
};

// Airtable
constexpr GeneratedAction kAirtableActions[] = {
    {"record.list", "List Airtable records", "table", "record_results"},
    {"base.read", "Read Airtable base schema", "base", "base_summary"},
};
// The third string of base.read is base, the same as this kind id. The other action, record.list,
// has table there, for which no kind is listed. Do not assume that this string always names an
// entry in the kinds table. The label is in the plural, Airtable bases, unlike the singular labels
// of most neighbours.
constexpr GeneratedResourceKind kAirtableKinds[] = {
    {"base", "Airtable bases"},
};
// These entries are chosen by hand: two general words come first, and the provider name is third.
// Code must not take the first alias as the name. The last entry is Chinese for table. A
// string_view counts bytes, so in UTF-8 it has length 6 and not 2, and the source has to be saved
// and compiled as UTF-8.
constexpr Sv kAirtableAliases[] = {"database", "tables", "airtable", "表格"};
// There is no config array for this provider, so the credential has order 1 and the airtable row
// leaves .connection_config out. The base URL is given by official_base_url in the row and is not
// offered as a field. The title here and the row's auth_label are the same text in two literals.
constexpr GeneratedField kAirtableCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Airtable personal access token",
     .description = "Read-only token used by Nuvra to call Airtable APIs through App Connections.",
     .order = 1,
     .secret = true,
     .doc_section = "credential"},
};

// Algolia
constexpr GeneratedAction kAlgoliaActions[] = {
    {"index.list", "List Algolia indexes", "resource", "search_index_results"},
};
// The key is index.list, while the kind and the result use the longer search_index. This keeps the
// term apart from an index in a database.
constexpr GeneratedResourceKind kAlgoliaKinds[] = {
    {"search_index", "Algolia search index"},
};
// The words of search_index and of index.list overlap in index. A change of the kind id alters the
// second alias, and a change of the key alters the third.
constexpr Sv kAlgoliaAliases[] = {"algolia", "search index", "index list"};
// Each application has its own host, so the default contains the marker {applicationId} in place
// of the first host label. With an application ID of ABC123, for example, the label would be
// ABC123. The marker has to be replaced before a request can be sent, and the algolia row repeats
// it in official_base_url.
constexpr GeneratedField kAlgoliaConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or cluster Algolia base URL.",
     .default_value = "https://{applicationId}.algolia.net",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The title Algolia credential differs from the row's auth_label, Algolia API credential, so one
// cannot be used to look up the other. The row's brand_color is shared with agora, alibaba_cloud
// and atlas_so, which means that a colour does not identify a provider.
constexpr GeneratedField kAlgoliaCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Algolia credential",
     .description = "Least-privilege read-only credential for Algolia.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Alibaba Cloud
constexpr GeneratedAction kAlibabaCloudActions[] = {
    {"bucket.list", "List Alibaba Cloud OSS buckets", "resource", "storage_bucket_results"},
};
// The kind is storage_bucket, though Amazon S3 uses plain bucket for the same idea. Code that
// treats buckets of both clouds alike has to accept both ids.
constexpr GeneratedResourceKind kAlibabaCloudKinds[] = {
    {"storage_bucket", "Alibaba Cloud storage bucket"},
};
// The display name keeps its space here, alibaba cloud, where the id has an underscore,
// alibaba_cloud. A text compared with the id must be changed accordingly first.
constexpr Sv kAlibabaCloudAliases[] = {"alibaba cloud", "storage bucket", "bucket list"};
// The region is part of the default host name, so this address stands for one region. Buckets in
// another region need another host, which is entered by replacing the whole URL; unlike Amazon S3
// there is no separate region field.
constexpr GeneratedField kAlibabaCloudConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or cluster Alibaba Cloud base URL.",
     .default_value = "https://oss-cn-hangzhou.aliyuncs.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// There is a single secret field for this provider, in contrast to the access key ID and secret
// pair that Amazon S3 declares. The alibaba_cloud row does not set action_ready.
constexpr GeneratedField kAlibabaCloudCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Alibaba Cloud credential",
     .description = "Least-privilege read-only credential for Alibaba Cloud.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Amplemarket
constexpr GeneratedAction kAmplemarketActions[] = {
    {"sequence.list", "List Amplemarket sequences", "resource", "sequence_results"},
};
// The kind sequence follows the key noun of sequence.list, and the result is sequence_results.
constexpr GeneratedResourceKind kAmplemarketKinds[] = {
    {"sequence", "Amplemarket sequence"},
};
// The order of the last two aliases is reversed compared with the usual tables: sequence list
// comes before sequence. Code must not rely on the second position holding the kind.
constexpr Sv kAmplemarketAliases[] = {"amplemarket", "sequence list", "sequence"};
constexpr GeneratedField kAmplemarketConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Amplemarket API base URL.",
     .default_value = "https://api.amplemarket.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kAmplemarketCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Amplemarket API credential",
     .description = "Least-privilege read-only credential for Amplemarket.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Amplitude
constexpr GeneratedAction kAmplitudeActions[] = {
    {"chart.read", "Read Amplitude chart", "query", "chart_results"},
};
// The action is chart.read, but its third string is query, which is otherwise found mostly with
// searches. The verb in the key and that string are independent, so neither can be derived from
// the other.
constexpr GeneratedResourceKind kAmplitudeKinds[] = {
    {"chart", "Amplitude chart"},
};
// The last alias is the bare verb read and not chart read. Such a general word matches loosely, so
// the first entry is the one that points clearly to this provider.
constexpr Sv kAmplitudeAliases[] = {"amplitude", "chart", "read"};
// No config array exists, yet the order is 2 and not 1 as for Airtable. The number therefore must
// not be computed from the count of fields. The amplitude row also states auth_type as
// custom_credential and leaves .connection_config out, with the base URL coming from
// official_base_url.
constexpr GeneratedField kAmplitudeCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Amplitude API credential",
     .description = "Least-privilege read credential for Amplitude.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Apollo
constexpr GeneratedAction kApolloActions[] = {
    {"organization.search", "Search Apollo organizations", "query", "organization_results"},
};
// The label is in the plural, Apollo organizations, while the id is the singular organization.
// Labels are display text and follow no strict form.
constexpr GeneratedResourceKind kApolloKinds[] = {
    {"organization", "Apollo organizations"},
};
// The second alias is company search, an everyday synonym, and the kind word organization does not
// stand alone. The third follows the key organization.search.
constexpr Sv kApolloAliases[] = {"apollo", "company search", "organization search"};
// The description says official and not account-specific, since the service has one host for its
// customers. The default is again the same text as official_base_url in the row.
constexpr GeneratedField kApolloConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official Apollo API base URL.",
     .default_value = "https://api.apollo.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The wording limits the key to organization search, the one action declared for Apollo. The
// apollo row is also the exception among its neighbours in having no pack_tier or provider_pack,
// so a reader of the table must cope with both members being absent.
constexpr GeneratedField kApolloCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Apollo API key",
     .description = "Apollo API key used only for bounded read-only organization search.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Asana
constexpr GeneratedAction kAsanaActions[] = {
    {"task.search", "Search Asana tasks", "query", "task_results"},
    {"project.list", "List Asana projects", "workspace", "project_results"},
};
// The kind is neither of the things the actions return. Tasks and projects come back as
// task_results and project_results, while workspace matches the third string of project.list. It
// is the place in which a listing is made.
constexpr GeneratedResourceKind kAsanaKinds[] = {
    {"workspace", "Asana workspace"},
};
// The general words come first in the plural and the provider name is third. The last entry is
// Chinese for task and takes 6 bytes in UTF-8, so cutting it by a character count could split a
// character.
constexpr Sv kAsanaAliases[] = {"tasks", "projects", "asana", "任务"};
// In OAuth the client ID is public, since it is sent in the browser's authorization address, and
// so secret is false and the type is string. There is no default: the row's delivery_mode is
// byo_oauth, and each installation supplies the ID of its own app. No base URL field is offered
// for this provider.
constexpr GeneratedField kAsanaConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Asana client ID",
     .description = "OAuth client ID for the Asana app connected to Nuvra.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// The secret belongs to the same app as clientId, and the two have to be replaced together. It is
// used in the server's calls to the token endpoint and must not reach the browser. Both fields are
// in the section oauth and not in credential, so a filter on the section name alone would miss
// this secret; use the secret flag.
constexpr GeneratedField kAsanaCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Asana client secret",
     .description =
         "OAuth client secret for exchanging Asana authorization codes and refresh tokens.",
     .order = 2,
     .secret = true,
     .doc_section = "oauth"},
};
// The scopes match the two actions: tasks:read for task.search and projects:read for project.list.
// A new action that reads something else needs its scope added here, and connections already
// granted must be authorized again to receive it. The array has to stand before kAsanaOAuth, which
// refers to it by name.
constexpr Sv kAsanaOAuthScopes[] = {"tasks:read", "projects:read"};
// Each entry fills either .text with one string or .texts with a list, so a reader has to know by
// key which to use; scopes is the entry with a list. Joined with the separator, a space, the
// scopes become tasks:read projects:read. Refreshing uses the same endpoint as the first exchange.
// With client_secret_post the ID and secret travel in the form body, not in a header. S256 sends
// the SHA-256 hash of the verifier in the authorization step and the verifier itself in the token
// request.
constexpr GeneratedOAuthMember kAsanaOAuth[] = {
    {.key = "authorizationUrl", .text = "https://app.asana.com/-/oauth_authorize"},
    {.key = "tokenUrl", .text = "https://app.asana.com/-/oauth_token"},
    {.key = "refreshTokenUrl", .text = "https://app.asana.com/-/oauth_token"},
    {.key = "scopes", .texts = kAsanaOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// Ashby
constexpr GeneratedAction kAshbyActions[] = {
    {"candidate.search", "Read Ashby candidate", "query", "candidate_results"},
};
// The key is candidate.search, although the title says Read Ashby candidate. Kind and result
// follow the key noun: candidate and candidate_results.
constexpr GeneratedResourceKind kAshbyKinds[] = {
    {"candidate", "Ashby candidate"},
};
// As with Amplitude, the last alias is the bare verb of the key, here search. It occurs in the
// Attio table too, so it does not select a provider.
constexpr Sv kAshbyAliases[] = {"ashby", "candidate", "search"};
// The order is 2 without a config field before it, and the ashby row has no .connection_config.
// Unlike the amplitude row it does not state an auth_type and leaves that member at its default.
constexpr GeneratedField kAshbyCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Ashby API credential",
     .description = "Least-privilege read credential for Ashby.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// ASIN Data API
constexpr GeneratedAction kAsinDataApiActions[] = {
    {"product.read", "Read Amazon product data", "query", "product_results"},
};
// The data comes from a third-party service and describes Amazon products, so the label names the
// service while the action title names Amazon. The action has the third string query, although its
// verb is read.
constexpr GeneratedResourceKind kAsinDataApiKinds[] = {
    {"product", "ASIN Data API product"},
};
// The key form product read stands before the kind product, the reverse of the usual order. The id
// asin_data_api is written with spaces in the first entry.
constexpr Sv kAsinDataApiAliases[] = {"asin data api", "product read", "product"};
constexpr GeneratedField kAsinDataApiConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific ASIN Data API API base URL.",
     .default_value = "https://api.asindataapi.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The name of this provider already ends in API. Texts built from the display name therefore have
// to be compared with the literals as they stand here and in the row's auth_label.
constexpr GeneratedField kAsinDataApiCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "ASIN Data API API credential",
     .description = "Least-privilege read-only credential for ASIN Data API.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Atlas.so
constexpr GeneratedAction kAtlasSoActions[] = {
    {"account.read", "Read Atlas.so account status", "resource", "account_status"},
};
// The id is atlas_so, but the display name and the first alias keep the dot, Atlas.so and
// atlas.so. The dot cannot be restored from the id, because an underscore stands for a space in
// other ids such as adafruit_io. The kind is the same one Agora uses, communication_account.
constexpr GeneratedResourceKind kAtlasSoKinds[] = {
    {"communication_account", "Atlas.so account"},
};
constexpr Sv kAtlasSoAliases[] = {"atlas.so", "communication", "communication"};
constexpr GeneratedField kAtlasSoConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Atlas.so API base URL.",
     .default_value = "https://atlas.so",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kAtlasSoCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Atlas.so credential",
     .description = "Least-privilege credential for a future Atlas.so read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Attio
constexpr GeneratedAction kAttioActions[] = {
    {"record.search", "Read Attio record", "query", "record_results"},
};
// The result is record_results, the same as for Airtable's record.list, but there the kind is
// base. Here the kind is record itself, so the result name alone does not lead to one kind.
constexpr GeneratedResourceKind kAttioKinds[] = {
    {"record", "Attio record"},
};
// The last alias is just search, taken from the verb of record.search. The phrase record search is
// not an entry of its own.
constexpr Sv kAttioAliases[] = {"attio", "record", "search"};
// The key field again has order 2 with no config array. The rows amplitude, ashby and attio agree
// in this, and also in manifest_version 1.0.0 and in their pair of pack values, so a change to one
// of the three is a reason to look at the other two.
constexpr GeneratedField kAttioCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Attio API credential",
     .description = "Least-privilege read credential for Attio.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Autobound
constexpr GeneratedAction kAutoboundActions[] = {
    {"account.read", "Read Autobound account metadata", "resource", "sales_account_results"},
};
// The key account.read is also used by Agora and Atlas.so, where the result is account_status.
// Here the result is sales_account_results and the kind sales_account. An action key has no fixed
// meaning across providers.
constexpr GeneratedResourceKind kAutoboundKinds[] = {
    {"sales_account", "Autobound sales account"},
};
// The second entry carries the longer kind name, sales account, and the third the shorter key
// noun, account read.
constexpr Sv kAutoboundAliases[] = {"autobound", "sales account", "account read"};
// The default is the same text as official_base_url. The documentation has a host of its own in
// the row, so a link there is no guide to the request address.
constexpr GeneratedField kAutoboundConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Autobound API base URL.",
     .default_value = "https://api.autobound.ai",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kAutoboundCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Autobound API credential",
     .description = "Least-privilege read-only credential for Autobound.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Autom
constexpr GeneratedAction kAutomActions[] = {
    {"workflow.list", "List Autom workflows", "resource", "workflow_results"},
};
// The kind workflow and the result workflow_results follow the key workflow.list directly. The
// label adds the display name in front.
constexpr GeneratedResourceKind kAutomKinds[] = {
    {"workflow", "Autom workflow"},
};
// The alias autom is also the beginning of longer common words such as automation, so a prefix
// match would find this provider where an exact comparison would not.
constexpr Sv kAutomAliases[] = {"autom", "workflow", "workflow list"};
constexpr GeneratedField kAutomConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Autom API base URL.",
     .default_value = "https://api.autom.dev",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// The autom row does not set action_ready, although it has the same pair of pack values as
// ayrshare, which does.
constexpr GeneratedField kAutomCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Autom API credential",
     .description = "Least-privilege read-only credential for Autom.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Amazon S3
constexpr GeneratedAction kAwsS3Actions[] = {
    {"object.search", "Search S3 objects", "query", "object_results"},
    {"bucket.read", "Read S3 bucket location", "bucket", "bucket_summary"},
};
// The third string of bucket.read is bucket, equal to this id, and its result is bucket_summary
// and not bucket_results. The objects found by object.search have no kind of their own. The
// visible name is Amazon S3, but the id is aws_s3, and that places this block after Autom and not
// near the other names that begin with Am.
constexpr GeneratedResourceKind kAwsS3Kinds[] = {
    {"bucket", "S3 buckets"},
};
// These aliases cover abbreviations and general terms, and the display name Amazon S3 is not among
// them. The last entry is Chinese for object storage; its 4 characters take 12 bytes in UTF-8.
constexpr Sv kAwsS3Aliases[] = {"s3", "aws", "bucket", "storage", "对象存储"};
// The second variant is the service that issues temporary credentials. Those credentials come with
// a session token, which is why the credential array has an optional third field. Both variants
// share the same config and credential arrays.
constexpr GeneratedVariant kAwsS3Variants[] = {{"s3", "Amazon S3"},
                                               {"sts", "AWS Security Token Service"}};
// The region is a value of its own because AWS Signature Version 4 includes it in the signed text:
// a request signed for one region is refused by a bucket in another, even if the keys are right.
// The default pair fits together, since the global endpoint belongs to us-east-1. When the region
// is changed, the endpoint may need to change as well. A compatible service from another vendor is
// reached by replacing baseUrl.
constexpr GeneratedField kAwsS3Config[] = {
    {.key = "region",
     .type = "string",
     .title = "AWS region",
     .description = "Region used to sign S3 requests.",
     .default_value = "us-east-1",
     .order = 1,
     .secret = false,
     .doc_section = "connection"},
    {.key = "baseUrl",
     .type = "url",
     .title = "S3 endpoint",
     .description = "Official S3 endpoint or a compatible HTTPS endpoint.",
     .default_value = "https://s3.amazonaws.com",
     .order = 2,
     .secret = false,
     .doc_section = "advanced"},
};
// The numbers run on from the two settings: 3, 4 and 5. The first two fields always belong
// together, as the ID says which secret signed a request. The session token is needed just for
// temporary credentials; with long-term keys it stays empty, and so .optional is true for this
// field. If temporary keys are used without it, AWS refuses the request. All three are marked
// secret, the key ID included.
constexpr GeneratedField kAwsS3Credentials[] = {
    {.key = "accessKeyId",
     .type = "password",
     .title = "AWS access key ID",
     .description = "Access key ID for a least-privilege S3 principal.",
     .order = 3,
     .secret = true,
     .doc_section = "credential"},
    {.key = "secretAccessKey",
     .type = "password",
     .title = "AWS secret access key",
     .description = "Secret paired with the AWS access key ID.",
     .order = 4,
     .secret = true,
     .doc_section = "credential"},
    {.key = "sessionToken",
     .type = "password",
     .title = "AWS session token",
     .description = "Optional session token for temporary AWS credentials.",
     .order = 5,
     .secret = true,
     .doc_section = "credential",
     .optional = true},
};

// Ayrshare
constexpr GeneratedAction kAyrshareActions[] = {
    {"profile.list", "List Ayrshare profiles", "resource", "social_profile_results"},
};
// The key noun is the short profile, while the kind and the result say social_profile and
// social_profile_results. This separates it from a user profile.
constexpr GeneratedResourceKind kAyrshareKinds[] = {
    {"social_profile", "Ayrshare social profile"},
};
// The second alias takes its words from social_profile and the third from profile.list, so each
// changes with a different string.
constexpr Sv kAyrshareAliases[] = {"ayrshare", "social profile", "profile list"};
// The default host begins with app, the same prefix other services use for their web interface. It
// is nevertheless the value that official_base_url repeats for requests.
constexpr GeneratedField kAyrshareConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Ayrshare API base URL.",
     .default_value = "https://app.ayrshare.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// This is the last credential array. The ayrshare row that takes it is also the last of the table
// and sets action_ready = true.
constexpr GeneratedField kAyrshareCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Ayrshare API credential",
     .description = "Least-privilege read-only credential for Ayrshare.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// The size 43 must match the number of rows: one row more fails to compile, while one fewer leaves
// an empty provider at the end without a warning. Byte order can surprise: ably precedes abstract
// because l sorts before s, and a_leads comes first because the underscore sorts before lower-case
// letters. Members have to follow their declared order, so .manifest_version stands between
// .resource_kinds and .aliases. Omitted members keep their defaults. The manifest_fingerprint is a
// plain literal, so editing a row does not update it. The double braces belong to std::array and
// its inner array.
const std::array<GeneratedProvider, 43> kProviders = {{
    {.id = "a_leads",
     .display_name = "A-Leads",
     .category = "Sales",
     .actions = kALeadsActions,
     .resource_kinds = kALeadsKinds,
     .aliases = kALeadsAliases,
     .docs_connect = "https://a-leads.co",
     .setup_guide_url = "https://a-leads.co",
     .official_base_url = "https://api.a-leads.co",
     .brand_color = "#168DE2",
     .website_url = "https://a-leads.co",
     .local_asset = "/connection-brands/apps/a_leads.png",
     .auth_label = "A-Leads API credential",
     .connection_config = kALeadsConfig,
     .credential_fields = kALeadsCredentials,
     .manifest_fingerprint = "2a50a35fe316573972f208bb5521b5c08f58253d5ae947ec930e9c75d41b8727"},
    {.id = "ably",
     .display_name = "Ably",
     .category = "Communication",
     .actions = kAblyActions,
     .resource_kinds = kAblyKinds,
     .aliases = kAblyAliases,
     .variants = kAblyVariants,
     .docs_connect = "https://ably.com/docs/auth",
     .setup_guide_url = "https://ably.com/docs/api",
     .official_base_url = "https://rest.ably.io",
     .brand_color = "#FF5416",
     .website_url = "https://ably.com",
     .local_asset = "/connection-brands/apps/ably.svg",
     .auth_label = "Ably API credential",
     .connection_config = kAblyConfig,
     .credential_fields = kAblyCredentials,
     .manifest_fingerprint = "42a1328eedc7ad798eba9e211b9f6924a14a5248edb91782faa291d37aa72bd7"},
    {.id = "abstract",
     .display_name = "Abstract",
     .category = "Design",
     .actions = kAbstractActions,
     .resource_kinds = kAbstractKinds,
     .aliases = kAbstractAliases,
     .docs_connect = "https://sdk.goabstract.com/docs/authentication/",
     .setup_guide_url = "https://sdk.goabstract.com/docs/",
     .official_base_url = "https://api.goabstract.com",
     .brand_color = "#00C775",
     .website_url = "https://www.abstract.com",
     .local_asset = "/connection-brands/apps/abstract.svg",
     .auth_label = "Abstract API credential",
     .connection_config = kAbstractConfig,
     .credential_fields = kAbstractCredentials,
     .blocker_code = "provider_official_api_contract_unverified",
     .manifest_fingerprint = "68ab81098bb1dce26ddb405c7ffa4a19fa09c00d6061cc31934304c17d609801"},
    {.id = "abuseipdb",
     .display_name = "AbuseIPDB",
     .category = "Security",
     .actions = kAbuseipdbActions,
     .resource_kinds = kAbuseipdbKinds,
     .aliases = kAbuseipdbAliases,
     .docs_connect = "https://www.abuseipdb.com/account/api",
     .setup_guide_url = "https://docs.abuseipdb.com/",
     .official_base_url = "https://api.abuseipdb.com",
     .brand_color = "#D71920",
     .website_url = "https://www.abuseipdb.com",
     .local_asset = "/connection-brands/apps/abuseipdb.png",
     .auth_label = "AbuseIPDB API credential",
     .connection_config = kAbuseipdbConfig,
     .credential_fields = kAbuseipdbCredentials,
     .action_ready = true,
     .manifest_fingerprint = "2c975344419a8c1ca05a545a236d490adbf7b454f5ca81b83e770c9cfd5ec8d4"},
    {.id = "abyssale",
     .display_name = "Abyssale",
     .category = "Design",
     .actions = kAbyssaleActions,
     .resource_kinds = kAbyssaleKinds,
     .aliases = kAbyssaleAliases,
     .docs_connect = "https://developers.abyssale.com/",
     .setup_guide_url = "https://developers.abyssale.com/",
     .official_base_url = "https://api.abyssale.com",
     .brand_color = "#00A98F",
     .website_url = "https://www.abyssale.com",
     .local_asset = "/connection-brands/apps/abyssale.png",
     .auth_label = "Abyssale API credential",
     .connection_config = kAbyssaleConfig,
     .credential_fields = kAbyssaleCredentials,
     .action_ready = true,
     .manifest_fingerprint = "4ac93988115cdaf96e23ab30e8de2de77ffc695753f9f3157a1f8970f9e82d17"},
    {.id = "accredible",
     .display_name = "Accredible Certificates",
     .category = "Education",
     .actions = kAccredibleActions,
     .resource_kinds = kAccredibleKinds,
     .aliases = kAccredibleAliases,
     .docs_connect = "https://docs.api.accredible.com/docs/api",
     .setup_guide_url = "https://docs.api.accredible.com/docs/api",
     .official_base_url = "https://api.accredible.com",
     .brand_color = "#5846F9",
     .website_url = "https://www.accredible.com",
     .local_asset = "/connection-brands/apps/accredible.png",
     .auth_label = "Accredible Certificates API credential",
     .connection_config = kAccredibleConfig,
     .credential_fields = kAccredibleCredentials,
     .action_ready = true,
     .manifest_fingerprint = "d75fd3dabba4a472e7e46bbff3535e2ff97747edd8a61377f8c9a134a56b4ab3"},
    {.id = "acculynx",
     .display_name = "AccuLynx",
     .category = "Construction",
     .actions = kAcculynxActions,
     .resource_kinds = kAcculynxKinds,
     .aliases = kAcculynxAliases,
     .docs_connect = "https://www.acculynx.com/api/",
     .setup_guide_url = "https://www.acculynx.com/api/",
     .official_base_url = "https://api.acculynx.com",
     .brand_color = "#6B7280",
     .website_url = "https://www.acculynx.com",
     .local_asset = "/connection-brands/apps/acculynx.png",
     .auth_label = "AccuLynx API credential",
     .connection_config = kAcculynxConfig,
     .credential_fields = kAcculynxCredentials,
     .manifest_fingerprint = "c45e30666ece8a3554250c1c922344827280d8e1a5d6143549a2b35f0fae0ab2"},
    {.id = "accuweather",
     .display_name = "AccuWeather",
     .category = "Weather",
     .actions = kAccuweatherActions,
     .resource_kinds = kAccuweatherKinds,
     .aliases = kAccuweatherAliases,
     .docs_connect = "https://developer.accuweather.com/",
     .setup_guide_url = "https://developer.accuweather.com/apis",
     .official_base_url = "https://dataservice.accuweather.com",
     .brand_color = "#F15A24",
     .website_url = "https://www.accuweather.com",
     .local_asset = "/connection-brands/apps/accuweather.svg",
     .auth_label = "AccuWeather API credential",
     .connection_config = kAccuweatherConfig,
     .credential_fields = kAccuweatherCredentials,
     .manifest_fingerprint = "8aefad694df59c59008eb259edb9432afd742431836f47b0be016ebc9e66f934"},
    {.id = "activecampaign",
     .display_name = "ActiveCampaign",
     .category = "Marketing",
     .actions = kActivecampaignActions,
     .resource_kinds = kActivecampaignKinds,
     .manifest_version = "0.2.0",
     .aliases = kActivecampaignAliases,
     .docs_connect = "https://developers.activecampaign.com/reference/authentication",
     .setup_guide_url = "https://developers.activecampaign.com/reference/overview",
     .brand_color = "#356AE6",
     .website_url = "https://www.activecampaign.com",
     .local_asset = "/connection-brands/apps/activecampaign.svg",
     .auth_label = "ActiveCampaign API credential",
     .connection_config = kActivecampaignConfig,
     .credential_fields = kActivecampaignCredentials,
     .action_ready = true,
     .manifest_fingerprint = "faaa3809e5a35d25a19a66cd51ae968ff1c2ad474d1a648163cf20242d79e426"},
    {.id = "activetrail",
     .display_name = "ActiveTrail",
     .category = "Marketing",
     .actions = kActivetrailActions,
     .resource_kinds = kActivetrailKinds,
     .aliases = kActivetrailAliases,
     .docs_connect = "https://webapi.mymarketing.co.il/api/docs",
     .setup_guide_url = "https://webapi.mymarketing.co.il/api/docs",
     .official_base_url = "https://webapi.mymarketing.co.il",
     .brand_color = "#1E293B",
     .website_url = "https://www.activetrail.com",
     .local_asset = "/connection-brands/apps/activetrail.png",
     .auth_label = "ActiveTrail API credential",
     .connection_config = kActivetrailConfig,
     .credential_fields = kActivetrailCredentials,
     .manifest_fingerprint = "bbda509d871846e08b583ee8ddf24dbff4902be9b22a673a55512a7f1ff3c989"},
    {.id = "adafruit_io",
     .display_name = "Adafruit IO",
     .category = "IoT",
     .actions = kAdafruitIoActions,
     .resource_kinds = kAdafruitIoKinds,
     .aliases = kAdafruitIoAliases,
     .docs_connect = "https://io.adafruit.com/api/docs/#authentication",
     .setup_guide_url = "https://io.adafruit.com/api/docs/",
     .official_base_url = "https://io.adafruit.com",
     .brand_color = "#000000",
     .website_url = "https://io.adafruit.com",
     .local_asset = "/connection-brands/apps/adafruit_io.png",
     .auth_label = "Adafruit IO API credential",
     .connection_config = kAdafruitIoConfig,
     .credential_fields = kAdafruitIoCredentials,
     .action_ready = true,
     .manifest_fingerprint = "486079358ceda735166e56e52168470a2051851b275f00df6a2cbda76b33bf35"},
    {.id = "addressfinder",
     .display_name = "Addressfinder",
     .category = "Data",
     .actions = kAddressfinderActions,
     .resource_kinds = kAddressfinderKinds,
     .aliases = kAddressfinderAliases,
     .docs_connect = "https://addressfinder.com.au/api/",
     .setup_guide_url = "https://addressfinder.com.au/api/",
     .official_base_url = "https://api.addressfinder.io",
     .brand_color = "#2447A5",
     .website_url = "https://addressfinder.com",
     .local_asset = "/connection-brands/apps/addressfinder.svg",
     .auth_label = "Addressfinder API credential",
     .connection_config = kAddressfinderConfig,
     .credential_fields = kAddressfinderCredentials,
     .manifest_fingerprint = "735902c55ccd517491c82ee97037450eed649a613836f1548de50d2e267b9373"},
    {.id = "addresszen",
     .display_name = "AddressZen",
     .category = "Data",
     .actions = kAddresszenActions,
     .resource_kinds = kAddresszenKinds,
     .aliases = kAddresszenAliases,
     .docs_connect = "https://docs.addresszen.com/",
     .setup_guide_url = "https://docs.addresszen.com/",
     .official_base_url = "https://api.addresszen.com",
     .brand_color = "#3155A6",
     .website_url = "https://addresszen.com",
     .local_asset = "/connection-brands/apps/addresszen.svg",
     .auth_label = "AddressZen API credential",
     .connection_config = kAddresszenConfig,
     .credential_fields = kAddresszenCredentials,
     .manifest_fingerprint = "acf505f6c3a3f7a97caa3c22434f2bec88965273c4904c0caf79ee69f4319f0c"},
    {.id = "adobe_commerce",
     .display_name = "Adobe Commerce",
     .category = "Commerce",
     .actions = kAdobeCommerceActions,
     .resource_kinds = kAdobeCommerceKinds,
     .aliases = kAdobeCommerceAliases,
     .docs_connect = "https://developer.adobe.com/commerce/webapi/get-started/authentication/"
                     "gs-authentication-token/",
     .setup_guide_url = "https://developer.adobe.com/commerce/webapi/rest/",
     .official_base_url = "https://{storeDomain}",
     .brand_color = "#EB1000",
     .website_url = "https://business.adobe.com/products/magento/magento-commerce.html",
     .favicon_url = "https://business.adobe.com/favicon.ico",
     .local_asset = "/connection-brands/apps/adobe_commerce.svg",
     .auth_label = "Adobe Commerce API credential",
     .connection_config = kAdobeCommerceConfig,
     .credential_fields = kAdobeCommerceCredentials,
     .manifest_fingerprint = "8a8d01d7c8d8da2a0fae8b4f1276af46cba6d106e4a5370f212cfcb556c71ea1"},
    {.id = "adyen",
     .display_name = "Adyen",
     .category = "Payments",
     .actions = kAdyenActions,
     .resource_kinds = kAdyenKinds,
     .aliases = kAdyenAliases,
     .docs_connect = "https://docs.adyen.com/development-resources/api-credentials/",
     .setup_guide_url = "https://docs.adyen.com/api-explorer/",
     .official_base_url = "https://management-test.adyen.com",
     .brand_color = "#0ABF53",
     .website_url = "https://www.adyen.com",
     .local_asset = "/connection-brands/apps/adyen.svg",
     .auth_label = "Adyen API credential",
     .connection_config = kAdyenConfig,
     .credential_fields = kAdyenCredentials,
     .action_ready = true,
     .manifest_fingerprint = "13bdb0182522a6d3a2794bbed0caf7d244a04b14303cdfeeeef643ad8373086c"},
    {.id = "adyntel",
     .display_name = "Adyntel",
     .category = "Advertising",
     .actions = kAdyntelActions,
     .resource_kinds = kAdyntelKinds,
     .aliases = kAdyntelAliases,
     .docs_connect = "https://adyntel.com",
     .setup_guide_url = "https://adyntel.com",
     .official_base_url = "https://api.adyntel.com",
     .brand_color = "#C8FF32",
     .website_url = "https://adyntel.com",
     .local_asset = "/connection-brands/apps/adyntel.png",
     .auth_label = "Adyntel API credential",
     .connection_config = kAdyntelConfig,
     .credential_fields = kAdyntelCredentials,
     .manifest_fingerprint = "0a0e76b8d4b1ff2f949d4124955534c7e5114ddc1ba9a81981d50d87c03b03d2"},
    {.id = "aeroleads",
     .display_name = "AeroLeads",
     .category = "Sales",
     .actions = kAeroleadsActions,
     .resource_kinds = kAeroleadsKinds,
     .aliases = kAeroleadsAliases,
     .docs_connect = "https://aeroleads.com/api/",
     .setup_guide_url = "https://aeroleads.com/api/",
     .official_base_url = "https://aeroleads.com",
     .brand_color = "#D9272E",
     .website_url = "https://aeroleads.com",
     .local_asset = "/connection-brands/apps/aeroleads.png",
     .auth_label = "AeroLeads API credential",
     .connection_config = kAeroleadsConfig,
     .credential_fields = kAeroleadsCredentials,
     .manifest_fingerprint = "588e85a30cb6ae804ae9ee8ac20a6b8039a202ceada1146cb43a6cbd577ec0f0"},
    {.id = "affinda",
     .display_name = "Affinda",
     .category = "Document AI",
     .actions = kAffindaActions,
     .resource_kinds = kAffindaKinds,
     .aliases = kAffindaAliases,
     .docs_connect = "https://docs.affinda.com/api-reference/authentication",
     .setup_guide_url = "https://docs.affinda.com/api-reference",
     .official_base_url = "https://api.affinda.com",
     .brand_color = "#5B4BFF",
     .website_url = "https://www.affinda.com",
     .local_asset = "/connection-brands/apps/affinda.png",
     .auth_label = "Affinda API credential",
     .connection_config = kAffindaConfig,
     .credential_fields = kAffindaCredentials,
     .action_ready = true,
     .manifest_fingerprint = "e4f1d5253a4ee740b32e6a754686bf45d4540f26a5663bce0e61c0be8b4bfaab"},
    {.id = "affinity",
     .display_name = "Affinity",
     .category = "CRM",
     .actions = kAffinityActions,
     .resource_kinds = kAffinityKinds,
     .aliases = kAffinityAliases,
     .docs_connect = "https://api-docs.affinity.co/#authentication",
     .setup_guide_url = "https://api-docs.affinity.co/",
     .official_base_url = "https://api.affinity.co",
     .brand_color = "#4169E1",
     .website_url = "https://www.affinity.co",
     .local_asset = "/connection-brands/apps/affinity.png",
     .auth_label = "Affinity API credential",
     .connection_config = kAffinityConfig,
     .credential_fields = kAffinityCredentials,
     .action_ready = true,
     .manifest_fingerprint = "707decadbf2cfcc1f431f3f5a8eea27d3be6acf1aab7852a3daabb52eede1090"},
    {.id = "aftership",
     .display_name = "AfterShip",
     .category = "Logistics",
     .actions = kAftershipActions,
     .resource_kinds = kAftershipKinds,
     .aliases = kAftershipAliases,
     .docs_connect = "https://www.aftership.com/docs/tracking/quickstart/api-quick-start",
     .setup_guide_url = "https://www.aftership.com/docs/tracking/quickstart/api-quick-start",
     .official_base_url = "https://api.aftership.com",
     .brand_color = "#FF6B35",
     .website_url = "https://www.aftership.com",
     .local_asset = "/connection-brands/apps/aftership.svg",
     .auth_label = "AfterShip API credential",
     .connection_config = kAftershipConfig,
     .credential_fields = kAftershipCredentials,
     .manifest_fingerprint = "352d73bc417cb776cce9980143867429c1b0d2f0355684a6e6cf6863233ef388"},
    {.id = "agentmail",
     .display_name = "AgentMail",
     .category = "Communication",
     .actions = kAgentmailActions,
     .resource_kinds = kAgentmailKinds,
     .aliases = kAgentmailAliases,
     .docs_connect = "https://docs.agentmail.to/",
     .setup_guide_url = "https://docs.agentmail.to/",
     .official_base_url = "https://api.agentmail.to",
     .brand_color = "#111111",
     .website_url = "https://agentmail.to",
     .local_asset = "/connection-brands/apps/agentmail.png",
     .auth_label = "AgentMail API credential",
     .connection_config = kAgentmailConfig,
     .credential_fields = kAgentmailCredentials,
     .action_ready = true,
     .manifest_fingerprint = "941803c9b7ce06e78e539c3490867b0cb745d556c2693ad5f03ded8954835694"},
    {.id = "agentql",
     .display_name = "AgentQL",
     .category = "Developer",
     .actions = kAgentqlActions,
     .resource_kinds = kAgentqlKinds,
     .aliases = kAgentqlAliases,
     .docs_connect = "https://docs.agentql.com/quick-start",
     .setup_guide_url = "https://docs.agentql.com/",
     .official_base_url = "https://api.agentql.com",
     .brand_color = "#111111",
     .website_url = "https://www.agentql.com",
     .local_asset = "/connection-brands/apps/agentql.png",
     .auth_label = "AgentQL API credential",
     .connection_config = kAgentqlConfig,
     .credential_fields = kAgentqlCredentials,
     .manifest_fingerprint = "0ad5a569c216c6a7ec224466bcddb478b2b4c40ddc93cb09e61950cdcae95b4a"},
    {.id = "agenty",
     .display_name = "Agenty",
     .category = "Data",
     .actions = kAgentyActions,
     .resource_kinds = kAgentyKinds,
     .aliases = kAgentyAliases,
     .docs_connect = "https://www.agenty.com/docs/api/",
     .setup_guide_url = "https://www.agenty.com/docs/api/",
     .official_base_url = "https://api.agenty.com",
     .brand_color = "#FF7A32",
     .website_url = "https://www.agenty.com",
     .local_asset = "/connection-brands/apps/agenty.png",
     .auth_label = "Agenty API credential",
     .connection_config = kAgentyConfig,
     .credential_fields = kAgentyCredentials,
     .manifest_fingerprint = "99eb21095f8af53fc4a2bdb67e3d091740e3ef57dedaa4688989e60218948921"},
    {.id = "agiled",
     .display_name = "Agiled",
     .category = "Business Management",
     .actions = kAgiledActions,
     .resource_kinds = kAgiledKinds,
     .aliases = kAgiledAliases,
     .docs_connect = "https://agiled.app/api-docs",
     .setup_guide_url = "https://agiled.app/api-docs",
     .official_base_url = "https://my.agiled.app",
     .brand_color = "#111111",
     .website_url = "https://agiled.app",
     .local_asset = "/connection-brands/apps/agiled.png",
     .auth_label = "Agiled API credential",
     .connection_config = kAgiledConfig,
     .credential_fields = kAgiledCredentials,
     .manifest_fingerprint = "9b852548e94a397a1e380d6092bb14b0db013f232f81939f013862fe8e90766b"},
    {.id = "agora",
     .display_name = "Agora",
     .category = "Communication",
     .actions = kAgoraActions,
     .resource_kinds = kAgoraKinds,
     .aliases = kAgoraAliases,
     .docs_connect = "https://www.agora.io",
     .setup_guide_url = "https://www.agora.io",
     .official_base_url = "https://www.agora.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.agora.io",
     .local_asset = "/connection-brands/apps/agora.svg",
     .auth_label = "Agora connection credential",
     .connection_config = kAgoraConfig,
     .credential_fields = kAgoraCredentials,
     .manifest_fingerprint = "a585fa2843178626ade106180a0b0c831237751afc290fa6a8dab928dd13450e"},
    {.id = "ahrefs",
     .display_name = "Ahrefs",
     .category = "Marketing",
     .actions = kAhrefsActions,
     .resource_kinds = kAhrefsKinds,
     .aliases = kAhrefsAliases,
     .docs_connect = "https://ahrefs.com/api",
     .setup_guide_url = "https://docs.ahrefs.com/docs/api/reference/introduction",
     .official_base_url = "https://api.ahrefs.com",
     .brand_color = "#FF8800",
     .pack_tier = "commercial_marketing_readonly_v1",
     .provider_pack = "nuvra_marketing_apps_v1",
     .website_url = "https://ahrefs.com",
     .local_asset = "/connection-brands/apps/ahrefs.svg",
     .auth_label = "Ahrefs API credential",
     .connection_config = kAhrefsConfig,
     .credential_fields = kAhrefsCredentials,
     .action_ready = true,
     .manifest_fingerprint = "90c568fcc6eaef2c005bb80e4b46ba85b0af1ef97f0fbad0cf176fd14a7a53c7"},
    {.id = "aimfox",
     .display_name = "Aimfox",
     .category = "Marketing",
     .actions = kAimfoxActions,
     .resource_kinds = kAimfoxKinds,
     .aliases = kAimfoxAliases,
     .docs_connect = "https://aimfox.com",
     .setup_guide_url = "https://aimfox.com",
     .official_base_url = "https://api.aimfox.com",
     .brand_color = "#FF4B1F",
     .pack_tier = "commercial_marketing_readonly_v1",
     .provider_pack = "nuvra_marketing_apps_v1",
     .website_url = "https://aimfox.com",
     .local_asset = "/connection-brands/apps/aimfox.svg",
     .auth_label = "Aimfox API credential",
     .connection_config = kAimfoxConfig,
     .credential_fields = kAimfoxCredentials,
     .manifest_fingerprint = "5f1a2aa7b1d62f95ca5f5ad71f749e5f7dd7f803fe9346b9beaa9c43f499c6b4"},
    {.id = "aircall",
     .display_name = "Aircall",
     .category = "Communication",
     .actions = kAircallActions,
     .resource_kinds = kAircallKinds,
     .manifest_version = "0.2.0",
     .aliases = kAircallAliases,
     .docs_connect = "https://developer.aircall.io/api-references/",
     .setup_guide_url = "https://developer.aircall.io/api-references/",
     .official_base_url = "https://api.aircall.io",
     .brand_color = "#00B388",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://aircall.io",
     .local_asset = "/connection-brands/apps/aircall.svg",
     .auth_label = "Aircall connection credential",
     .connection_config = kAircallConfig,
     .credential_fields = kAircallCredentials,
     .action_ready = true,
     .manifest_fingerprint = "fe935f6bf88e0fb70a1efea37575a4fc33cc92bdd06abdbcea1d7a0041673e63"},
    {.id = "airtable",
     .display_name = "Airtable",
     .category = "Database",
     .actions = kAirtableActions,
     .resource_kinds = kAirtableKinds,
     .manifest_version = "0.2.0",
     .aliases = kAirtableAliases,
     .docs_connect = "https://airtable.com/developers/web/api/authentication",
     .setup_guide_url = "https://airtable.com/developers/web/api/introduction",
     .official_base_url = "https://api.airtable.com",
     .brand_color = "#18BFFF",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://airtable.com",
     .local_asset = "/connection-brands/apps/airtable.svg",
     .auth_label = "Airtable personal access token",
     .credential_fields = kAirtableCredentials,
     .action_ready = true,
     .manifest_fingerprint = "216e53470b8e845d4b355f73848f6b8324f004b24e9b72c81e9602f09226807d"},
    {.id = "algolia",
     .display_name = "Algolia",
     .category = "Search",
     .actions = kAlgoliaActions,
     .resource_kinds = kAlgoliaKinds,
     .aliases = kAlgoliaAliases,
     .docs_connect = "https://www.algolia.com/doc/guides/security/api-keys/",
     .setup_guide_url = "https://www.algolia.com/doc/rest-api/search/",
     .official_base_url = "https://{applicationId}.algolia.net",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_data_readonly_v1",
     .provider_pack = "nuvra_data_apps_v1",
     .website_url = "https://algolia.com",
     .local_asset = "/connection-brands/apps/algolia.svg",
     .auth_label = "Algolia API credential",
     .connection_config = kAlgoliaConfig,
     .credential_fields = kAlgoliaCredentials,
     .manifest_fingerprint = "7bb10bb2a0318f4c24ac1e80c6225fff9bce6978a2a5ee36e63018f1d26662fe"},
    {.id = "alibaba_cloud",
     .display_name = "Alibaba Cloud",
     .category = "Cloud Storage",
     .actions = kAlibabaCloudActions,
     .resource_kinds = kAlibabaCloudKinds,
     .aliases = kAlibabaCloudAliases,
     .docs_connect = "https://www.alibabacloud.com/help/en/ram/user-guide/create-an-accesskey-pair",
     .setup_guide_url = "https://www.alibabacloud.com/help/en/oss/developer-reference/",
     .official_base_url = "https://oss-cn-hangzhou.aliyuncs.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_data_readonly_v1",
     .provider_pack = "nuvra_data_apps_v1",
     .website_url = "https://alibabacloud.com",
     .local_asset = "/connection-brands/apps/alibaba_cloud.svg",
     .auth_label = "Alibaba Cloud API credential",
     .connection_config = kAlibabaCloudConfig,
     .credential_fields = kAlibabaCloudCredentials,
     .manifest_fingerprint = "e5d72140d03efcc58f2062759f8d365424408c9d41848190034d7f8ca19482d1"},
    {.id = "amplemarket",
     .display_name = "Amplemarket",
     .category = "Sales",
     .actions = kAmplemarketActions,
     .resource_kinds = kAmplemarketKinds,
     .aliases = kAmplemarketAliases,
     .docs_connect = "https://docs.amplemarket.com/",
     .setup_guide_url = "https://docs.amplemarket.com/",
     .official_base_url = "https://api.amplemarket.com",
     .brand_color = "#111111",
     .pack_tier = "commercial_marketing_readonly_v1",
     .provider_pack = "nuvra_marketing_apps_v1",
     .website_url = "https://www.amplemarket.com",
     .local_asset = "/connection-brands/apps/amplemarket.png",
     .auth_label = "Amplemarket API credential",
     .connection_config = kAmplemarketConfig,
     .credential_fields = kAmplemarketCredentials,
     .manifest_fingerprint = "09073840313d4eec4e195d7071d7a584d150c98cee06a82af04495033729fbfa"},
    {.id = "amplitude",
     .display_name = "Amplitude",
     .category = "Data",
     .auth_type = "custom_credential",
     .actions = kAmplitudeActions,
     .resource_kinds = kAmplitudeKinds,
     .manifest_version = "1.0.0",
     .aliases = kAmplitudeAliases,
     .docs_connect = "https://www.docs.developers.amplitude.com/analytics/apis/",
     .setup_guide_url = "https://www.docs.developers.amplitude.com/analytics/apis/",
     .official_base_url = "https://amplitude.com",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://amplitude.com",
     .local_asset = "/connection-brands/apps/amplitude.svg",
     .auth_label = "Amplitude API credential",
     .credential_fields = kAmplitudeCredentials,
     .action_ready = true,
     .manifest_fingerprint = "8a43a47226c8c9fb91da32b8e047ed0565a0867663193fe1e8c0d0111a722cc7"},
    {.id = "apollo",
     .display_name = "Apollo",
     .category = "Sales",
     .actions = kApolloActions,
     .resource_kinds = kApolloKinds,
     .manifest_version = "0.2.0",
     .aliases = kApolloAliases,
     .docs_connect = "https://docs.apollo.io/reference/api-overview",
     .setup_guide_url = "https://docs.apollo.io/reference/api-overview",
     .official_base_url = "https://api.apollo.io",
     .brand_color = "#F9EF00",
     .website_url = "https://www.apollo.io",
     .local_asset = "/connection-brands/apps/apollo.png",
     .auth_label = "Apollo API credential",
     .connection_config = kApolloConfig,
     .credential_fields = kApolloCredentials,
     .action_ready = true,
     .manifest_fingerprint = "4800affb25d215b11d60035d7b7a1336ab19246c8af8333d901e9b323f9735f4"},
    {.id = "asana",
     .display_name = "Asana",
     .category = "Project Management",
     .auth_type = "oauth2",
     .actions = kAsanaActions,
     .resource_kinds = kAsanaKinds,
     .manifest_version = "0.2.0",
     .aliases = kAsanaAliases,
     .docs_connect = "https://developers.asana.com/docs/oauth",
     .setup_guide_url = "https://developers.asana.com/reference/rest-api-reference",
     .official_base_url = "https://app.asana.com",
     .brand_color = "#F06A6A",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://asana.com",
     .local_asset = "/connection-brands/apps/asana.svg",
     .auth_label = "Asana OAuth",
     .oauth = kAsanaOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kAsanaConfig,
     .credential_fields = kAsanaCredentials,
     .action_ready = true,
     .manifest_fingerprint = "a54dac8b461a1945d40e55c169c8f8b72f92648273384c5ef13a8f5e8bece977"},
    {.id = "ashby",
     .display_name = "Ashby",
     .category = "Productivity",
     .actions = kAshbyActions,
     .resource_kinds = kAshbyKinds,
     .manifest_version = "1.0.0",
     .aliases = kAshbyAliases,
     .docs_connect = "https://developers.ashbyhq.com/reference/introduction",
     .setup_guide_url = "https://developers.ashbyhq.com/reference/introduction",
     .official_base_url = "https://api.ashbyhq.com",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://www.ashbyhq.com",
     .local_asset = "/connection-brands/apps/ashby.png",
     .auth_label = "Ashby API credential",
     .credential_fields = kAshbyCredentials,
     .action_ready = true,
     .manifest_fingerprint = "d62782d413a622c07a4b2618863a270f81e62e78d801e9f2747397df5d59dac8"},
    {.id = "asin_data_api",
     .display_name = "ASIN Data API",
     .category = "Commerce",
     .actions = kAsinDataApiActions,
     .resource_kinds = kAsinDataApiKinds,
     .aliases = kAsinDataApiAliases,
     .docs_connect = "https://www.asindataapi.com/docs",
     .setup_guide_url = "https://www.asindataapi.com/docs",
     .official_base_url = "https://api.asindataapi.com",
     .brand_color = "#FF9900",
     .pack_tier = "commercial_marketing_readonly_v1",
     .provider_pack = "nuvra_marketing_apps_v1",
     .website_url = "https://www.asindataapi.com",
     .local_asset = "/connection-brands/apps/asin_data_api.png",
     .auth_label = "ASIN Data API API credential",
     .connection_config = kAsinDataApiConfig,
     .credential_fields = kAsinDataApiCredentials,
     .manifest_fingerprint = "be5b671e71f106015093e0875354f2769fce10732cc922db7d2f12e9d9756a09"},
    {.id = "atlas_so",
     .display_name = "Atlas.so",
     .category = "Communication",
     .actions = kAtlasSoActions,
     .resource_kinds = kAtlasSoKinds,
     .aliases = kAtlasSoAliases,
     .docs_connect = "https://atlas.so",
     .setup_guide_url = "https://atlas.so",
     .official_base_url = "https://atlas.so",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://atlas.so",
     .local_asset = "/connection-brands/apps/atlas_so.png",
     .auth_label = "Atlas.so connection credential",
     .connection_config = kAtlasSoConfig,
     .credential_fields = kAtlasSoCredentials,
     .manifest_fingerprint = "36d1a98b003c0b07515de2cbc860b65460fa3a4ed4a5a93216e27d3de02ae3f9"},
    {.id = "attio",
     .display_name = "Attio",
     .category = "Sales",
     .actions = kAttioActions,
     .resource_kinds = kAttioKinds,
     .manifest_version = "1.0.0",
     .aliases = kAttioAliases,
     .docs_connect = "https://docs.attio.com/rest-api/overview",
     .setup_guide_url = "https://docs.attio.com/rest-api/overview",
     .official_base_url = "https://api.attio.com",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://attio.com",
     .local_asset = "/connection-brands/apps/attio.png",
     .auth_label = "Attio API credential",
     .credential_fields = kAttioCredentials,
     .action_ready = true,
     .manifest_fingerprint = "8d2f92fc610ae226faab4088d7b484bb52d0ab09fb97147549d1eacbc737a4b7"},
    {.id = "autobound",
     .display_name = "Autobound",
     .category = "Sales",
     .actions = kAutoboundActions,
     .resource_kinds = kAutoboundKinds,
     .aliases = kAutoboundAliases,
     .docs_connect = "https://docs.autobound.ai/",
     .setup_guide_url = "https://docs.autobound.ai/",
     .official_base_url = "https://api.autobound.ai",
     .brand_color = "#58BFE5",
     .pack_tier = "commercial_marketing_readonly_v1",
     .provider_pack = "nuvra_marketing_apps_v1",
     .website_url = "https://www.autobound.ai",
     .local_asset = "/connection-brands/apps/autobound.png",
     .auth_label = "Autobound API credential",
     .connection_config = kAutoboundConfig,
     .credential_fields = kAutoboundCredentials,
     .manifest_fingerprint = "2d236c7c30b80a386952c043179c649704ccb4352d4d2bd3894367caec8afaab"},
    {.id = "autom",
     .display_name = "Autom",
     .category = "Marketing",
     .actions = kAutomActions,
     .resource_kinds = kAutomKinds,
     .aliases = kAutomAliases,
     .docs_connect = "https://autom.dev",
     .setup_guide_url = "https://autom.dev",
     .official_base_url = "https://api.autom.dev",
     .brand_color = "#5B7CFA",
     .pack_tier = "commercial_marketing_readonly_v1",
     .provider_pack = "nuvra_marketing_apps_v1",
     .website_url = "https://autom.dev",
     .local_asset = "/connection-brands/apps/autom.png",
     .auth_label = "Autom API credential",
     .connection_config = kAutomConfig,
     .credential_fields = kAutomCredentials,
     .manifest_fingerprint = "9d64858d36c280f9b8f9409355ceeeca0240198619f41ddd9189396a619c2248"},
    {.id = "aws_s3",
     .display_name = "Amazon S3",
     .category = "Cloud Storage",
     .actions = kAwsS3Actions,
     .resource_kinds = kAwsS3Kinds,
     .aliases = kAwsS3Aliases,
     .variants = kAwsS3Variants,
     .docs_connect =
         "https://docs.aws.amazon.com/IAM/latest/UserGuide/id_credentials_access-keys.html",
     .setup_guide_url = "https://docs.aws.amazon.com/AmazonS3/latest/API/Welcome.html",
     .official_base_url = "https://s3.amazonaws.com",
     .brand_color = "#FF9900",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://aws.amazon.com/s3/",
     .icon_url = "https://aws.amazon.com/s3/favicon.ico",
     .favicon_url = "https://aws.amazon.com/favicon.ico",
     .local_asset = "/connection-brands/apps/aws_s3.svg",
     .auth_label = "AWS access key or scoped S3 token",
     .connection_config = kAwsS3Config,
     .credential_fields = kAwsS3Credentials,
     .action_ready = true,
     .manifest_fingerprint = "4507006ef7eb242242d51a71a19f64af70b1f745c6f3fe449519834117e247b0"},
    {.id = "ayrshare",
     .display_name = "Ayrshare",
     .category = "Social",
     .actions = kAyrshareActions,
     .resource_kinds = kAyrshareKinds,
     .aliases = kAyrshareAliases,
     .docs_connect = "https://www.ayrshare.com/docs/apis/overview",
     .setup_guide_url = "https://www.ayrshare.com/docs/apis/overview",
     .official_base_url = "https://app.ayrshare.com",
     .brand_color = "#193B7A",
     .pack_tier = "commercial_marketing_readonly_v1",
     .provider_pack = "nuvra_marketing_apps_v1",
     .website_url = "https://www.ayrshare.com",
     .local_asset = "/connection-brands/apps/ayrshare.svg",
     .auth_label = "Ayrshare API credential",
     .connection_config = kAyrshareConfig,
     .credential_fields = kAyrshareCredentials,
     .action_ready = true,
     .manifest_fingerprint = "9747916460f2a85c9c8a7a36b86152d8648d1e6e0ebabb9b96b93d61c7180169"},
}};

}  // namespace

// The array converts to a span of 43 rows without copying them. The rows have static storage and
// are const, so the span stays valid until the program ends and callers neither free nor change
// anything. Rows come in table order. As kProviders is const and not constexpr, a static
// initializer in another source file should not count on the table being ready when it calls this.
std::span<const GeneratedProvider> letter_a_providers() { return kProviders; }

}  // namespace nuvra::domain::connectors::provider_pool::generated
