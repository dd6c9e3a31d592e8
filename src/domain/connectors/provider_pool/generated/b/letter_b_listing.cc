// The letter-b listing: every provider's actions as policy entries, in catalog action order,
// catalog-only providers included.
#include <array>

#include "domain/connectors/provider_pool/generated/b/letter_b.h"
#include "domain/connectors/provider_pool/generated/generated_listing.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;
using Entry = GeneratedListingEntry;

// Scope list carried by the 42 api_key rows of kEntries; the five oauth2 rows name their own lists
// instead. The array sits at namespace scope and so has static storage, which lets a constexpr
// entry refer to it for the life of the program.
constexpr Sv kRead[] = {"read"};
// Scopes belong to the action, not to the provider: Bitbucket repository search names this single
// scope, while pull request search in the next row names two.
constexpr Sv kRepository[] = {"repository"};
// Same two scopes, in the same order, as kBitbucketOAuthScopes in letter_b_providers.cc, which is
// what the sign-in asks for. A scope added here and not there would name a permission that the
// user is never asked to grant.
constexpr Sv kRepositoryAndPulls[] = {"repository", "pullrequest"};
// Shared by both Box rows, since searching files and reading file metadata need the same
// permission. It equals kBoxOAuthScopes in letter_b_providers.cc.
constexpr Sv kRootReadonly[] = {"root_readonly"};
// The Brex sign-in list, kBrexOAuthScopes, also holds offline_access. That scope concerns refresh
// tokens and not card data, so the action does not name it here.
constexpr Sv kCardTransactions[] = {"transactions.card.readonly"};

// Action id shared by 28 rows. The action tables in letter_b_providers.cc spell the same text out
// as literals, so a change here does not reach them and has to be made in both files.
constexpr Sv kAccount = "account.read";
// Resource kind of 21 account.read rows. It must stay equal to the kind string in the matching
// resource kind tables of letter_b_providers.cc.
constexpr Sv kProviderAccount = "provider_account";
// Kind of the six messaging and social rows: Bark, Beamer, Bird, Bluesky, BotStar and Bouncer.
// BetterContact is the one account.read row that uses neither shared kind; it has sales_account.
constexpr Sv kCommunicationAccount = "communication_account";

// Grouped by provider, providers in ascending byte order.
constexpr std::array<Entry, 47> kEntries = {{
    {"bamboohr", "employee", "employee.list", "Read BambooHR employee", kRead, "api_key"},
    {"bannerbear", "design_template", "template.list", "List Bannerbear templates", kRead,
     "api_key"},
    {"baremetrics", kProviderAccount, kAccount, "Read Baremetrics account status", kRead,
     "api_key"},
    {"bark", kCommunicationAccount, kAccount, "Read Bark account status", kRead, "api_key"},
    {"baselinker", kProviderAccount, kAccount, "Read BaseLinker account status", kRead, "api_key"},
    {"baserow", kProviderAccount, kAccount, "Read Baserow account status", kRead, "api_key"},
    {"basin", kProviderAccount, kAccount, "Read Basin account status", kRead, "api_key"},
    {"beaconchain", kProviderAccount, kAccount, "Read Beaconcha.in account status", kRead,
     "api_key"},
    {"beamer", kCommunicationAccount, kAccount, "Read Beamer account status", kRead, "api_key"},
    {"beehiiv", "publication", "publication.list", "List Beehiiv publications", kRead, "api_key"},
    {"beeminder", kProviderAccount, kAccount, "Read Beeminder account status", kRead, "api_key"},
    {"benchmark_email", "contact", "contact.list", "List Benchmark Email contacts", kRead,
     "api_key"},
    {"benzinga", kProviderAccount, kAccount, "Read Benzinga account status", kRead, "api_key"},
    {"best_buy", kProviderAccount, kAccount, "Read Best Buy account status", kRead, "api_key"},
    {"better_proposals", kProviderAccount, kAccount, "Read Better Proposals account status", kRead,
     "api_key"},
    {"better_stack", kProviderAccount, kAccount, "Read Better Stack account status", kRead,
     "api_key"},
    {"bettercontact", "sales_account", kAccount, "Read BetterContact account", kRead, "api_key"},
    {"bidsketch", kProviderAccount, kAccount, "Read BidSketch account status", kRead, "api_key"},
    {"bigcommerce", "product", "product.list", "List BigCommerce products", kRead, "api_key"},
    {"bigdatacloud", "location_data", "client_info.read", "Read BigDataCloud client data", kRead,
     "api_key"},
    {"bigmailer", "campaign", "campaign.list", "List BigMailer campaigns", kRead, "api_key"},
    {"bigpicture_io", "company", "company.search", "Search BigPicture.io companies", kRead,
     "api_key"},
    {"bird", kCommunicationAccount, kAccount, "Read Bird account status", kRead, "api_key"},
    {"bitbucket", "repository", "repository.search", "Search Bitbucket repositories", kRepository,
     "oauth2"},
    {"bitbucket", "repository", "pull_request.search", "Search Bitbucket pull requests",
     kRepositoryAndPulls, "oauth2"},
    {"bitly", "link_group", "group.list", "List Bitly groups", kRead, "api_key"},
    {"bitquery", "blockchain_data", "dataset.read", "Read Bitquery blockchain dataset", kRead,
     "api_key"},
    {"bitrise", kProviderAccount, kAccount, "Read Bitrise account status", kRead, "api_key"},
    {"bland_ai", kProviderAccount, kAccount, "Read Bland AI account status", kRead, "api_key"},
    {"blazemeter", kProviderAccount, kAccount, "Read BlazeMeter account status", kRead, "api_key"},
    {"blocknative", kProviderAccount, kAccount, "Read Blocknative account status", kRead,
     "api_key"},
    {"bluesky", kCommunicationAccount, kAccount, "Read Bluesky account status", kRead, "api_key"},
    {"bolna", kProviderAccount, kAccount, "Read Bolna account status", kRead, "api_key"},
    {"boloforms", kProviderAccount, kAccount, "Read BoloForms account status", kRead, "api_key"},
    {"bookingmood", kProviderAccount, kAccount, "Read Bookingmood account status", kRead,
     "api_key"},
    {"booqable", kProviderAccount, kAccount, "Read Booqable account status", kRead, "api_key"},
    {"botpress", kProviderAccount, kAccount, "Read Botpress account status", kRead, "api_key"},
    {"botsonic", kProviderAccount, kAccount, "Read Botsonic account status", kRead, "api_key"},
    {"botstar", kCommunicationAccount, kAccount, "Read BotStar account status", kRead, "api_key"},
    {"bouncer", kCommunicationAccount, kAccount, "Read Bouncer account status", kRead, "api_key"},
    {"box", "file", "file.search", "Search Box files", kRootReadonly, "oauth2"},
    {"box", "file", "file.read", "Read Box file metadata", kRootReadonly, "oauth2"},
    {"brandfetch", "brand", "brand.search", "Search Brandfetch brands", kRead, "api_key"},
    {"brave_search", "search_result", "web.search", "Search Brave web index", kRead, "api_key"},
    {"brevo", "marketing_asset", "campaign.list", "List Brevo campaigns", kRead, "api_key"},
    {"brevo", "marketing_asset", "list.list", "List Brevo contact lists", kRead, "api_key"},
    {"brex", "transaction", "transaction.list", "Read Brex transaction", kCardTransactions,
     "oauth2"},
}};

}  // namespace

// Rejects an id by length before the table is consulted. "box" sets the lower bound with 3 bytes
// and "better_proposals" the upper with 16, both inclusive. A new provider whose id is shorter or
// longer must widen the check, or its rows in kEntries can never be reached. An empty id has size
// 0 and gives nullopt.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_b(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  // Letter b's ids are 3 to 16 bytes long.
  if (provider_id.size() < 3 || provider_id.size() > 16) return std::nullopt;
  // Passing the length check does not mean the id is known: "basket" has 6 bytes and gets this far
  // without a row. The shared generated_listing decides the answer for such ids. It receives the
  // whole table, where 44 providers fill 47 entries because Bitbucket, Box and Brevo have two
  // actions each.
  return generated_listing(kEntries, provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
