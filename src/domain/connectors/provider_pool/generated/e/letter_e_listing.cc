// The letter-e listing: every provider's actions as policy entries, in catalog action order.
#include <array>

#include "domain/connectors/provider_pool/generated/e/letter_e.h"
#include "domain/connectors/provider_pool/generated/generated_listing.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// The 17 entries outside Elasticsearch pass this array as their fifth value, so editing the string
// changes all of them at once. An entry that needs something else gets its own array, as kMonitor
// shows.
constexpr Sv kRead[] = {"read"};
// Both Elasticsearch entries use this in place of "read". It agrees with the credential text in
// the providers table, which asks for a key limited to the cluster and index monitor privileges.
constexpr Sv kMonitor[] = {"monitor"};

// Grouped by provider, providers in ascending byte order.
constexpr std::array<GeneratedListingEntry, 19> kEntries = {{
    {"easypost", "tracker", "tracker.list", "List EasyPost trackers", kRead, "api_key"},
    {"elasticsearch", "search_index", "index.list", "List Elasticsearch indices", kMonitor,
     "api_key"},
    {"elasticsearch", "search_index", "cluster.health.read", "Read Elasticsearch cluster health",
     kMonitor, "api_key"},
    {"elevenlabs", "voice", "voice.list", "Read ElevenLabs voice", kRead, "api_key"},
    {"elevio", "knowledge_article", "article.list", "List Elevio articles", kRead, "api_key"},
    {"elorus", "invoice", "invoice.list", "List Elorus invoices", kRead, "api_key"},
    {"emailable", "communication_account", "account.read", "Read Emailable account status", kRead,
     "api_key"},
    {"emailoctopus", "communication_account", "account.read", "Read EmailOctopus account status",
     kRead, "api_key"},
    {"email_list_verify", "communication_account", "account.read",
     "Read EmailListVerify account status", kRead, "api_key"},
    {"encharge", "communication_account", "account.read", "Read Encharge account status", kRead,
     "api_key"},
    {"encodian", "document_template", "template.list", "List Encodian templates", kRead, "api_key"},
    {"erpnext", "project", "project.list", "List ERPNext projects", kRead, "api_key"},
    {"esignatures", "contract", "contract.list", "List eSignatures contracts", kRead, "api_key"},
    {"espocrm", "crm_account", "account.list", "List EspoCRM accounts", kRead, "api_key"},
    {"evenium", "event", "event.list", "List Evenium events", kRead, "api_key"},
    {"eventee", "event", "event.list", "List Eventee events", kRead, "api_key"},
    {"eventzilla", "event", "event.list", "List Eventzilla events", kRead, "api_key"},
    {"everhour", "time_project", "project.list", "List Everhour projects", kRead, "api_key"},
    {"expofp", "event", "event.list", "List ExpoFP events", kRead, "api_key"},
}};

}  // namespace

// Nothing here is derived from the provider rows, so an action added there is not listed until
// kEntries gets a row as well. The array size is written by hand: 18 providers give 19 entries
// because Elasticsearch has two actions. One row too many fails to compile, while a size left too
// large pads the end with empty entries.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_e(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  // Lookup, filtering and the choice between a value and an empty optional are all left to
  // generated_listing.
  return generated_listing(kEntries, provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
