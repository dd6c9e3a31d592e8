// The letter-z listing: Zoom's and Zendesk's two entries each (one OAuth scope an entry), one
// for Zeplin and ZeroBounce.
#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/z/letter_z.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Shared by Zendesk, Zeplin and ZeroBounce. For Zendesk it repeats the scope of the OAuth block;
// the other two use an API key and have no OAuth block.
constexpr Sv kRead[] = {"read"};
// Each Zoom entry names only the scope its own action needs; the two together are the scopes the
// Zoom connection asks for.
constexpr Sv kMeetingsRead[] = {"meeting:read:list_meetings"};
constexpr Sv kRecordingsRead[] = {"cloud_recording:read:list_user_recordings"};

// Entries of one provider follow the order of its action rows, such as meeting.list before
// recording.list. ZeroBounce is listed although its provider row does not mark it action ready.
constexpr GeneratedListingEntry kEntries[] = {
    {"zoom", "meeting", "meeting.list", "List Zoom meetings", kMeetingsRead, "oauth2"},
    {"zoom", "meeting", "recording.list", "List Zoom cloud recordings", kRecordingsRead, "oauth2"},
    {"zeplin", "design_project", "project.list", "List Zeplin projects", kRead, "api_key"},
    {"zendesk", "support", "ticket.search", "Search Zendesk tickets", kRead, "oauth2"},
    {"zendesk", "support", "ticket.read", "Read Zendesk ticket", kRead, "oauth2"},
    {"zerobounce", "communication_account", "account.read", "Read ZeroBounce account status", kRead,
     "api_key"},
};

}  // namespace

std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_z(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  return generated_listing(kEntries, provider_id, request);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
