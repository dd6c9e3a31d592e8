// The letter-f listing: every provider's actions as policy entries, in catalog action order.
#include <array>

#include "domain/connectors/provider_pool/generated/f/letter_f.h"
#include "domain/connectors/provider_pool/generated/generated_listing.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Of the 43 entries in this table, 41 share this one-element array; the two Figma entries are the
// exceptions. Adding a scope here would therefore widen the scope list of 41 entries at once. A
// provider that needs something narrower gets an array of its own.
constexpr Sv kRead[] = {"read"};
// Used by Figma's file.read entry alone. Both Figma actions carry the kind file and the value
// api_key, so the scope list is what separates reading one file's metadata from listing a project.
constexpr Sv kFileMetadataRead[] = {"file_metadata:read"};
// Used by Figma's project.files.list entry alone. The scope names projects although the entry's
// kind is file, so a scope cannot be worked out from the kind column and has to be chosen for each
// entry.
constexpr Sv kProjectsRead[] = {"projects:read"};

// Grouped by provider, providers in ascending byte order.
constexpr std::array<GeneratedListingEntry, 43> kEntries = {{
    {"feathery", "form", "form.list", "List Feathery forms", kRead, "api_key"},
    {"featurebase", "feedback", "feedback.list", "List Featurebase feedback", kRead, "api_key"},
    {"fellow", "meeting", "meeting.list", "List Fellow meetings", kRead, "api_key"},
    {"felt", "map", "map.list", "List Felt maps", kRead, "api_key"},
    {"fern", "provider_account", "account.read", "Read Fern account status", kRead, "api_key"},
    {"ffhub", "provider_account", "account.read", "Read FFHub account status", kRead, "api_key"},
    {"fiber_ai", "provider_account", "account.read", "Read Fiber AI account status", kRead,
     "api_key"},
    {"fidel_api", "provider_account", "account.read", "Read Fidel API account status", kRead,
     "api_key"},
    {"figma", "file", "file.read", "Read Figma file metadata", kFileMetadataRead, "api_key"},
    {"figma", "file", "project.files.list", "List Figma project files", kProjectsRead, "api_key"},
    {"files_com", "file", "file.list", "List Files.com files", kRead, "api_key"},
    {"fillout", "form", "form.list", "List Fillout forms", kRead, "api_key"},
    {"finage", "provider_account", "account.read", "Read Finage account status", kRead, "api_key"},
    {"financial_modeling_prep", "provider_account", "account.read",
     "Read Financial Modeling Prep account status", kRead, "api_key"},
    {"findymail", "provider_account", "account.read", "Read Findymail account status", kRead,
     "api_key"},
    {"fireberry", "crm_account", "account.list", "List Fireberry accounts", kRead, "api_key"},
    {"firecrawl", "provider_account", "credit_usage.read", "Read Firecrawl credit usage", kRead,
     "api_key"},
    {"fireflies", "provider_account", "account.read", "Read Fireflies account status", kRead,
     "api_key"},
    {"firehydrant", "incident", "incident.list", "List FireHydrant incidents", kRead, "api_key"},
    {"firstbase", "asset", "asset.list", "List Firstbase assets", kRead, "api_key"},
    {"fixer", "provider_account", "account.read", "Read Fixer account status", kRead, "api_key"},
    {"flagsmith", "provider_account", "account.read", "Read Flagsmith account status", kRead,
     "api_key"},
    {"float", "resource_project", "project.list", "List Float projects", kRead, "api_key"},
    {"flomo", "memo", "memo.list", "List flomo memos", kRead, "api_key"},
    {"flowise_ai", "provider_account", "account.read", "Read FlowiseAI account status", kRead,
     "api_key"},
    {"fluxguard", "provider_account", "account.read", "Read Fluxguard account status", kRead,
     "api_key"},
    {"fly_io", "provider_account", "account.read", "Read Fly.io account status", kRead, "api_key"},
    {"folk", "crm_group", "group.list", "List folk groups", kRead, "api_key"},
    {"fomo", "provider_account", "account.read", "Read Fomo account status", kRead, "api_key"},
    {"football_data", "provider_account", "account.read", "Read football-data.org account status",
     kRead, "api_key"},
    {"forem", "provider_account", "account.read", "Read Forem account status", kRead, "api_key"},
    {"formbricks", "survey", "survey.list", "List Formbricks surveys", kRead, "api_key"},
    {"formcarry", "provider_account", "account.read", "Read Formcarry account status", kRead,
     "api_key"},
    {"formsite", "provider_account", "account.read", "Read Formsite account status", kRead,
     "api_key"},
    {"formspree", "provider_account", "account.read", "Read Formspree account status", kRead,
     "api_key"},
    {"foursquare", "provider_account", "account.read", "Read Foursquare account status", kRead,
     "api_key"},
    {"foxit_cloud_api", "provider_account", "account.read", "Read Foxit Cloud API account status",
     kRead, "api_key"},
    {"fraudlabs_pro", "provider_account", "account.read", "Read FraudLabs Pro account status",
     kRead, "api_key"},
    {"freshdesk", "support_group", "group.list", "List Freshdesk groups", kRead, "api_key"},
    {"freshdesk", "support_group", "product.list", "List Freshdesk products", kRead, "api_key"},
    {"freshsales", "provider_account", "account.read", "Read Freshsales account status", kRead,
     "api_key"},
    {"freshservice", "service_department", "department.list", "List Freshservice departments",
     kRead, "api_key"},
    {"front", "communication_account", "account.list", "List Front accounts", kRead, "api_key"},
}};

}  // namespace

// The return type has two ways to say that there is nothing: no value at all, and a vector without
// elements. A caller has to treat them as different answers. Which one a given id or request leads
// to is decided in generated_listing, since this function adds no check of its own.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_f(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  // The table passed here has 43 entries for 41 providers, because figma and freshdesk have two
  // each. Its size is written out in the type: one more entry without raising 43 does not compile,
  // while a number set too high compiles and leaves value-initialised entries at the end. Keep a
  // provider's entries next to each other and in the order of its actions in the provider table.
  return generated_listing(kEntries, provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
