// The runnable letter-z actions: Zeplin's project list and Zoom's meeting and recording lists,
// the two Zoom ones paged by cursor over at most two pages.
#include <array>

#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/generated/z/letter_z.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kGet[] = {"GET"};
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};
constexpr NameValue kLimit20[] = {{"limit", "20"}};
constexpr NameValue kMeetingQuery[] = {{"type", "scheduled"}, {"page_size", "30"}};
constexpr NameValue kRecordingQuery[] = {
    {"from", "{fromDate}"}, {"to", "{toDate}"}, {"page_size", "30"}};
constexpr Sv kDateRange[] = {"fromDate", "toDate"};
constexpr Sv kZeplinPath[] = {"/v1/users/me/projects"};
constexpr Sv kMeetingsPath[] = {"/v2/users/me/meetings"};
constexpr Sv kRecordingsPath[] = {"/v2/users/me/recordings"};

constexpr void zoom_pages(ProviderRequestSpec& s) {
  token_request(s, "Authorization", "Bearer ");
  s.pagination_kind = "cursor";
  s.cursor_param = "next_page_token";
  s.next_cursor_path = "next_page_token";
  s.max_pages = 2;
}

// Sorted by provider id, then by short action (byte order).
const std::array<ProviderPoolRow, 3>& rows() {
  static const std::array<ProviderPoolRow, 3> table = {{
      {"zeplin", "project.list",
       with_request(
           generated_request("zeplin.project.list", "https://api.zeplin.dev", kZeplinPath, kGet),
           [](ProviderRequestSpec& s) {
             s.default_query = kLimit20;
             s.static_headers = kAcceptJson;
             token_request(s, "Authorization", "Bearer ");
             request_items(s, std::nullopt, "name", "status", std::nullopt);
           })},
      {"zoom", "meeting.list",
       with_request(
           generated_request("zoom.meeting.list", "https://api.zoom.us", kMeetingsPath, kGet),
           [](ProviderRequestSpec& s) {
             s.default_query = kMeetingQuery;
             zoom_pages(s);
             request_items(s, "meetings", "topic", "start_time", "id");
           })},
      {"zoom", "recording.list",
       with_request(
           generated_request("zoom.recording.list", "https://api.zoom.us", kRecordingsPath, kGet),
           [](ProviderRequestSpec& s) {
             s.required_input_fields = kDateRange;
             s.default_query = kRecordingQuery;
             zoom_pages(s);
             request_items(s, "meetings", "topic", "start_time", "uuid");
           })},
  }};
  return table;
}

}  // namespace

bool provider_pool_supports_z(Sv provider_id, Sv action) {
  return row_supports(rows(), provider_id, action);
}

std::optional<Sv> provider_pool_action_id_z(Sv provider_id, Sv action) {
  return row_action_id(rows(), provider_id, action);
}

std::optional<ProviderRequestSpec> provider_pool_request_spec_z(Sv provider_id, Sv action) {
  return row_request_spec(rows(), provider_id, action);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
