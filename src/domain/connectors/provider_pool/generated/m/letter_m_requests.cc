// The runnable letter-m actions. Every Microsoft 365 action runs on the one "microsoft_outlook"
// connection: its short action names the product ("teams.channel.list") and its dotted id the
// product's own provider ("microsoft_teams.channel.list").
#include <array>

#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/generated/m/letter_m.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kGet[] = {"GET"};
constexpr Sv kPost[] = {"POST"};
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};
constexpr Sv kQuery[] = {"query"};
constexpr Sv kAccountId[] = {"accountId"};
constexpr Sv kMessageId[] = {"messageId"};
constexpr Sv kFileId[] = {"fileId"};
constexpr Sv kSiteAndQuery[] = {"siteId", "query"};
constexpr Sv kTeamId[] = {"teamId"};

constexpr Sv kGraph = "https://graph.microsoft.com/v1.0";
constexpr Sv kMondayApi = "https://api.monday.com";

constexpr NameValue kCount20[] = {{"count", "20"}};
constexpr NameValue kMessageReadQuery[] = {
    {"$select", "id,subject,bodyPreview,receivedDateTime,from,toRecipients,webLink"}};
// The quotes around the query belong to the value.
constexpr NameValue kMessageSearchQuery[] = {
    {"$search", R"("{query}")"},
    {"$top", "20"},
    {"$select", "id,subject,bodyPreview,receivedDateTime,from,webLink"}};
constexpr NameValue kFileReadQuery[] = {
    {"$select", "id,name,description,file,folder,size,lastModifiedDateTime,webUrl"}};
// The OneDrive search and the SharePoint document search share it.
constexpr NameValue kFileSearchQuery[] = {
    {"$top", "20"},
    {"$select", "id,name,description,file,folder,size,lastModifiedDateTime,webUrl"}};
constexpr NameValue kSiteSearchQuery[] = {
    {"search", "{query}"}, {"$top", "20"}, {"$select", "id,displayName,name,description,webUrl"}};
constexpr NameValue kTeamListQuery[] = {{"$top", "20"},
                                        {"$select", "id,displayName,description,webUrl"}};
constexpr NameValue kChannelListQuery[] = {
    {"$top", "20"}, {"$select", "id,displayName,description,webUrl,membershipType"}};
constexpr NameValue kTextBody[] = {{"Prefer", R"(outlook.body-content-type="text")"}};
constexpr NameValue kSearchHeaders[] = {{"ConsistencyLevel", "eventual"},
                                        {"Prefer", R"(outlook.body-content-type="text")"}};

constexpr Sv kMailchimpCampaignPath[] = {"/3.0/campaigns"};
constexpr Sv kMailchimpListPath[] = {"/3.0/lists"};
constexpr Sv kMailersendPath[] = {"/v1/me"};
constexpr Sv kMetaAdsPath[] = {"/v22.0/act_{accountId}/insights"};
constexpr Sv kMessageReadPath[] = {"/me/messages/{messageId}"};
constexpr Sv kMessageSearchPath[] = {"/me/messages"};
constexpr Sv kFileReadPath[] = {"/me/drive/items/{fileId}"};
constexpr Sv kFileSearchPath[] = {"/me/drive/root/search(q='{query}')"};
constexpr Sv kSiteSearchPath[] = {"/sites"};
constexpr Sv kDocumentSearchPath[] = {"/sites/{siteId}/drive/root/search(q='{query}')"};
constexpr Sv kTeamListPath[] = {"/me/joinedTeams"};
constexpr Sv kChannelListPath[] = {"/teams/{teamId}/channels"};
constexpr Sv kMiroPath[] = {"/v2/boards"};
constexpr Sv kMixpanelPath[] = {"/api/2.0/events/properties/top"};
constexpr Sv kMondayPath[] = {"/v2"};
constexpr Sv kAtlasPath[] = {"/api/atlas/v2/groups"};

constexpr Sv kMondayBoardsBody =
    R"({"query":"query NuvraBoards { boards(limit: 20) { id name description url } }"})";
constexpr Sv kMondayItemsBody =
    R"({"query":"query NuvraItems { items_page(limit: 20) { items { id name state url } } }"})";

constexpr std::optional<Sv> kNone = std::nullopt;

// Mailchimp's two lists: only the connection's data-centre origin, through its runtime.
constexpr void mailchimp_list(ProviderRequestSpec& s, Sv list, Sv title, Sv summary, Sv url) {
  s.default_query = kCount20;
  token_request(s, "Authorization", "");
  s.executor = "custom_code";
  s.transient_executor = "mailchimp_dynamic_dc_v1";
  request_items(s, list, title, summary, url);
}

// Monday's GraphQL: a fixed POST body through its runtime.
constexpr void monday_query(ProviderRequestSpec& s, Sv body, Sv list, Sv summary) {
  s.body_template = body;
  s.executor = "custom_code";
  s.transient_executor = "monday_graphql_v1";
  request_items(s, list, "name", summary, "url");
}

// Sorted by provider id, then by short action (byte order).
const std::array<ProviderPoolRow, 17>& rows() {
  static const std::array<ProviderPoolRow, 17> table = {{
      {"mailchimp", "audience.list",
       with_request(generated_request("mailchimp.audience.list", kNone, kMailchimpListPath, kGet),
                    [](ProviderRequestSpec& s) {
                      mailchimp_list(s, "lists", "name", "stats.member_count", "id");
                    })},
      {"mailchimp", "campaign.list",
       with_request(
           generated_request("mailchimp.campaign.list", kNone, kMailchimpCampaignPath, kGet),
           [](ProviderRequestSpec& s) {
             mailchimp_list(s, "campaigns", "settings.title", "status", "archive_url");
           })},
      {"mailersend", "account.read",
       with_request(generated_request("mailersend.account.read", "https://api.mailersend.com",
                                      kMailersendPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.static_headers = kAcceptJson;
                      request_items(s, kNone, "data.account.name", "data.account.type", kNone);
                      s.max_attempts = 1;
                      s.response_byte_limit = 32768;
                    })},
      {"meta_ads", "insight.read",
       with_request(generated_request("meta_ads.insight.read", "https://graph.facebook.com",
                                      kMetaAdsPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kAccountId;
                      s.static_headers = kAcceptJson;
                      request_items(s, "data", "campaign_name", "spend", kNone);
                    })},
      {"microsoft_outlook", "onedrive.file.read",
       with_request(generated_request("microsoft_onedrive.file.read", kGraph, kFileReadPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kFileId;
                      s.default_query = kFileReadQuery;
                      request_items(s, kNone, "name", "description", "webUrl");
                    })},
      {"microsoft_outlook", "onedrive.file.search",
       with_request(
           generated_request("microsoft_onedrive.file.search", kGraph, kFileSearchPath, kGet),
           [](ProviderRequestSpec& s) {
             s.required_input_fields = kQuery;
             s.default_query = kFileSearchQuery;
             request_items(s, "value", "name", "file.mimeType", "webUrl");
           })},
      {"microsoft_outlook", "outlook.message.read",
       with_request(
           generated_request("microsoft_outlook.message.read", kGraph, kMessageReadPath, kGet),
           [](ProviderRequestSpec& s) {
             s.required_input_fields = kMessageId;
             s.default_query = kMessageReadQuery;
             s.static_headers = kTextBody;
             request_items(s, kNone, "subject", "bodyPreview", "webLink");
           })},
      {"microsoft_outlook", "outlook.message.search",
       with_request(
           generated_request("microsoft_outlook.message.search", kGraph, kMessageSearchPath, kGet),
           [](ProviderRequestSpec& s) {
             s.required_input_fields = kQuery;
             s.default_query = kMessageSearchQuery;
             s.static_headers = kSearchHeaders;
             request_items(s, "value", "subject", "bodyPreview", "webLink");
           })},
      {"microsoft_outlook", "sharepoint.document.search",
       with_request(generated_request("microsoft_sharepoint.document.search", kGraph,
                                      kDocumentSearchPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kSiteAndQuery;
                      s.default_query = kFileSearchQuery;
                      request_items(s, "value", "name", "file.mimeType", "webUrl");
                    })},
      {"microsoft_outlook", "sharepoint.site.search",
       with_request(
           generated_request("microsoft_sharepoint.site.search", kGraph, kSiteSearchPath, kGet),
           [](ProviderRequestSpec& s) {
             s.required_input_fields = kQuery;
             s.default_query = kSiteSearchQuery;
             request_items(s, "value", "displayName", "description", "webUrl");
           })},
      {"microsoft_outlook", "teams.channel.list",
       with_request(
           generated_request("microsoft_teams.channel.list", kGraph, kChannelListPath, kGet),
           [](ProviderRequestSpec& s) {
             s.required_input_fields = kTeamId;
             s.default_query = kChannelListQuery;
             request_items(s, "value", "displayName", "description", "webUrl");
           })},
      {"microsoft_outlook", "teams.team.list",
       with_request(generated_request("microsoft_teams.team.list", kGraph, kTeamListPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.default_query = kTeamListQuery;
                      request_items(s, "value", "displayName", "description", "webUrl");
                    })},
      {"miro", "board.list",
       with_request(generated_request("miro.board.list", "https://api.miro.com", kMiroPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.static_headers = kAcceptJson;
                      request_items(s, "data", "name", "description", "viewLink");
                    })},
      {"mixpanel", "report.read",
       with_request(
           generated_request("mixpanel.report.read", "https://mixpanel.com", kMixpanelPath, kGet),
           [](ProviderRequestSpec& s) {
             s.static_headers = kAcceptJson;
             // The stored secret follows the prefix unchanged.
             token_request(s, "Authorization", "Basic ");
             request_items(s, kNone, "event", "count", kNone);
           })},
      {"monday", "board.list",
       with_request(generated_request("monday.board.list", kMondayApi, kMondayPath, kPost),
                    [](ProviderRequestSpec& s) {
                      monday_query(s, kMondayBoardsBody, "data.boards", "description");
                    })},
      {"monday", "item.list",
       with_request(generated_request("monday.item.list", kMondayApi, kMondayPath, kPost),
                    [](ProviderRequestSpec& s) {
                      monday_query(s, kMondayItemsBody, "data.items_page.items", "state");
                    })},
      {"mongodb_atlas", "project.list",
       with_request(generated_request("mongodb_atlas.project.list", "https://cloud.mongodb.com",
                                      kAtlasPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.executor = "custom_code";
                      s.transient_executor = "mongodb_atlas_digest_v1";
                      request_items(s, "results", "name", "id", kNone);
                      s.max_attempts = 1;
                    })},
  }};
  return table;
}

}  // namespace

bool provider_pool_supports_m(Sv provider_id, Sv action) {
  return row_supports(rows(), provider_id, action);
}

std::optional<Sv> provider_pool_action_id_m(Sv provider_id, Sv action) {
  return row_action_id(rows(), provider_id, action);
}

std::optional<ProviderRequestSpec> provider_pool_request_spec_m(Sv provider_id, Sv action) {
  return row_request_spec(rows(), provider_id, action);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
