// The letter-a listing: every provider's actions as policy entries, in catalog action order.
#include <array>

#include "domain/connectors/provider_pool/generated/a/letter_a.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Default scope list, shared by 42 of the 48 rows: everything except the airtable, asana and
// aws_s3 rows, which use the provider-specific lists below. Changing this array therefore changes
// the scopes of all 42 at once, so a provider that needs a different scope should get its own
// array. These arrays sit at namespace scope and so have static storage, which lets a constexpr
// table refer to them for the whole life of the program.
constexpr Sv kRead[] = {"read"};
// Airtable splits its scopes by action: record.list carries this one, while base.read carries
// kSchemaRead, so neither row lists the scope of the other.
constexpr Sv kRecordsRead[] = {"data.records:read"};
constexpr Sv kSchemaRead[] = {"schema.bases:read"};
// Asana is split the same way, with task.search using this list and project.list using
// kProjectsRead. Its two rows are also the only ones whose last field is "oauth2".
constexpr Sv kTasksRead[] = {"tasks:read"};
constexpr Sv kProjectsRead[] = {"projects:read"};
// The only list with two scopes. Both aws_s3 rows share it, so object.search and bucket.read each
// carry the full pair, and an edit here affects both.
constexpr Sv kS3Read[] = {"s3:GetObject", "s3:ListBucket"};

// Grouped by provider, providers in ascending byte order.
constexpr std::array<GeneratedListingEntry, 48> kEntries = {{
    {"a_leads", "lead", "lead.list", "List A-Leads leads", kRead, "api_key"},
    {"ably", "channel", "channel.list", "List Ably channels", kRead, "api_key"},
    {"abstract", "project", "project.list", "List Abstract projects", kRead, "api_key"},
    {"abuseipdb", "security_finding", "ip.check", "Check IP reputation", kRead, "api_key"},
    {"abyssale", "design", "design.list", "List Abyssale designs", kRead, "api_key"},
    {"accredible", "credential", "credential.list", "List Accredible credentials", kRead,
     "api_key"},
    {"acculynx", "job", "job.list", "List AccuLynx jobs", kRead, "api_key"},
    {"accuweather", "location", "location.search", "Search AccuWeather locations", kRead,
     "api_key"},
    {"activecampaign", "marketing_asset", "campaign.list", "List ActiveCampaign campaigns", kRead,
     "api_key"},
    {"activecampaign", "marketing_asset", "list.list", "List ActiveCampaign lists", kRead,
     "api_key"},
    {"activetrail", "marketing_group", "group.list", "List ActiveTrail groups", kRead, "api_key"},
    {"adafruit_io", "iot_feed", "feed.list", "List Adafruit IO feeds", kRead, "api_key"},
    {"addressfinder", "address", "address.search", "Search Addressfinder addresses", kRead,
     "api_key"},
    {"addresszen", "address", "address.search", "Search AddressZen addresses", kRead, "api_key"},
    {"adobe_commerce", "product", "product.list", "List Adobe Commerce products", kRead, "api_key"},
    {"adyen", "merchant", "merchant.list", "List Adyen merchants", kRead, "api_key"},
    {"adyntel", "advertiser", "advertiser.list", "List Adyntel advertisers", kRead, "api_key"},
    {"aeroleads", "prospect", "prospect.list", "List AeroLeads prospects", kRead, "api_key"},
    {"affinda", "document", "document.list", "List Affinda documents", kRead, "api_key"},
    {"affinity", "crm_list", "list.read", "List Affinity lists", kRead, "api_key"},
    {"aftership", "tracking", "tracking.list", "List AfterShip trackings", kRead, "api_key"},
    {"agentmail", "inbox", "inbox.list", "List AgentMail inboxes", kRead, "api_key"},
    {"agentql", "usage", "usage.read", "Read AgentQL usage", kRead, "api_key"},
    {"agenty", "data_agent", "agent.list", "List Agenty agents", kRead, "api_key"},
    {"agiled", "project", "project.list", "List Agiled projects", kRead, "api_key"},
    {"agora", "communication_account", "account.read", "Read Agora account status", kRead,
     "api_key"},
    {"ahrefs", "seo_account", "subscription.read", "Read Ahrefs subscription usage", kRead,
     "api_key"},
    {"aimfox", "campaign", "campaign.list", "List Aimfox campaigns", kRead, "api_key"},
    {"aircall", "user", "user.list", "List Aircall users", kRead, "api_key"},
    {"aircall", "user", "number.list", "List Aircall numbers", kRead, "api_key"},
    {"airtable", "base", "record.list", "List Airtable records", kRecordsRead, "api_key"},
    {"airtable", "base", "base.read", "Read Airtable base schema", kSchemaRead, "api_key"},
    {"algolia", "search_index", "index.list", "List Algolia indexes", kRead, "api_key"},
    {"alibaba_cloud", "storage_bucket", "bucket.list", "List Alibaba Cloud OSS buckets", kRead,
     "api_key"},
    {"amplemarket", "sequence", "sequence.list", "List Amplemarket sequences", kRead, "api_key"},
    {"amplitude", "chart", "chart.read", "Read Amplitude chart", kRead, "custom_credential"},
    {"apollo", "organization", "organization.search", "Search Apollo organizations", kRead,
     "api_key"},
    {"asana", "workspace", "task.search", "Search Asana tasks", kTasksRead, "oauth2"},
    {"asana", "workspace", "project.list", "List Asana projects", kProjectsRead, "oauth2"},
    {"ashby", "candidate", "candidate.search", "Read Ashby candidate", kRead, "api_key"},
    {"asin_data_api", "product", "product.read", "Read Amazon product data", kRead, "api_key"},
    {"atlas_so", "communication_account", "account.read", "Read Atlas.so account status", kRead,
     "api_key"},
    {"attio", "record", "record.search", "Read Attio record", kRead, "api_key"},
    {"autobound", "sales_account", "account.read", "Read Autobound account metadata", kRead,
     "api_key"},
    {"autom", "workflow", "workflow.list", "List Autom workflows", kRead, "api_key"},
    {"aws_s3", "bucket", "object.search", "Search S3 objects", kS3Read, "api_key"},
    {"aws_s3", "bucket", "bucket.read", "Read S3 bucket location", kS3Read, "api_key"},
    {"ayrshare", "social_profile", "profile.list", "List Ayrshare profiles", kRead, "api_key"},
}};

}  // namespace

// Does no matching of its own: it ties the letter-a table to the shared listing helper, so an id
// such as "airtable" or one absent from the table takes the same path. The id arrives as a view,
// so the caller must keep its characters alive for the duration of the call.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_a(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  // The helper receives the whole table and its result is returned unchanged, including an empty
  // optional. Rows for one provider must stay adjacent and in catalog action order, as with
  // aircall, where user.list comes before number.list. The array size is written by hand: a 49th
  // row without raising 48 does not compile, while raising it without adding a row leaves a blank
  // entry at the end, after ayrshare, which breaks the ascending order.
  return generated_provider_listing(kEntries, provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
