// The fourteen runnable letter-t actions: one constant request specification per (provider,
// short action) pair, the path its one proxy pattern and the method its one proxy method.
#include <array>

#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/generated_request.h"
#include "domain/connectors/provider_pool/generated/t/letter_t.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Answers whether a (provider, short action) pair can be run and, if so, with which request. The
// constants feed rows(), a fixed table built on its first call: each row starts from
// generated_request with the dotted id, base URL, path and method, and with_request then hands
// that specification to a lambda that fills in what differs. The three public lookups all search
// this one table through the shared row helpers, so they cannot drift apart on what is runnable.
// Nothing here sends a request; a specification describes one.
constexpr Sv kGet[] = {"GET"};
constexpr Sv kPost[] = {"POST"};
constexpr NameValue kAcceptJson[] = {{"Accept", "application/json"}};
constexpr NameValue kLimit20[] = {{"limit", "20"}};
constexpr Sv kQuery[] = {"query"};
constexpr Sv kBoardId[] = {"boardId"};
constexpr Sv kFormId[] = {"formId"};
// Trello returns the board fields named here, and board.read takes its title, summary and url from
// name, dateLastActivity and url. Dropping one of those three from the list leaves its path with
// nothing to read.
constexpr NameValue kTrelloBoardQuery[] = {{"fields", "name,desc,url,dateLastActivity"}};
constexpr NameValue kTrelloSearchQuery[] = {
    {"query", "{query}"}, {"modelTypes", "cards"}, {"cards_limit", "20"}};
constexpr NameValue kTwilioQuery[] = {{"PageSize", "20"}};
// Ties the {accountSid} placeholder in kTwilioPath to the config key of the same name. The account
// belongs to the connection, so message.list has no required input, unlike {boardId} and {formId},
// which the caller supplies.
constexpr NameValue kTwilioAccount[] = {{"accountSid", "accountSid"}};
constexpr NameValue kTwochatQuery[] = {{"results_per_page", "20"}};
constexpr NameValue kTwochatKey[] = {{"X-User-API-Key", "apiKey"}};
constexpr NameValue kTypeformSearch[] = {{"search", "{query}"}};

// Paths are arrays of one because the same text becomes both the path template and the single
// allowed proxy pattern. Editing a path therefore moves the two together.
constexpr Sv kTallyPath[] = {"/forms"};
constexpr Sv kTavilyPath[] = {"/search"};
constexpr Sv kTelnyxPath[] = {"/v2/number_orders"};
constexpr Sv kTicktickPath[] = {"/open/v1/project"};
constexpr Sv kTiktokPath[] = {"/v2/video/list/"};
constexpr Sv kTodoistPath[] = {"/api/v1/projects"};
constexpr Sv kTogglPath[] = {"/api/v9/me/projects"};
constexpr Sv kTrelloBoardPath[] = {"/1/boards/{boardId}"};
constexpr Sv kTrelloSearchPath[] = {"/1/search"};
constexpr Sv kTwilioPath[] = {"/2010-04-01/Accounts/{accountSid}/Messages.json"};
constexpr Sv kTwochatPath[] = {"/open/contacts"};
constexpr Sv kTypeformFormsPath[] = {"/forms"};
constexpr Sv kTypeformResponsesPath[] = {"/forms/{formId}/responses"};
constexpr Sv kTypefullyPath[] = {"/v1/drafts/"};
// Stands for "no such path" in request_items, either as the list pointer or as the url path.
constexpr std::optional<Sv> kNone = std::nullopt;

// Trello's key and token go through its own runtime, with no prefix.
constexpr void trello(ProviderRequestSpec& s) {
  // Runs before the executor fields are set, so the two assignments below have the last word on
  // which runtime handles the request.
  token_request(s, "Authorization", "");
  s.executor = "custom_code";
  s.transient_executor = "trello_key_token_v1";
}

using Row = ProviderPoolRow;

// Sorted by provider id, then by short action (byte order).
const std::array<Row, 14>& rows() {
  // Built once, on the first call, and shared by later lookups; the language makes that
  // initialization thread-safe. The 14 in the type must follow the entries: a fifteenth does not
  // compile, while removing one without lowering the number leaves a blank row at the end.
  static const std::array<Row, 14> table = {{
      {"tally", "form.list",
       with_request(generated_request("tally.form.list", "https://api.tally.so", kTallyPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.default_query = kLimit20;
                      s.static_headers = kAcceptJson;
                      request_items(s, "items", "name", "status", kNone);
                    })},
      {"tavily", "web.search",
       with_request(
           generated_request("tavily.web.search", "https://api.tavily.com", kTavilyPath, kPost),
           [](ProviderRequestSpec& s) {
             s.required_input_fields = kQuery;
             request_items(s, "results", "title", "content", "url");
             s.executor = "custom_code";
             s.transient_executor = "tavily_web_search_v1";
             // Bounds the wait to one try of 12 seconds. A row that keeps the defaults may take
             // two tries of 20 seconds plus the 250 ms backoff, so about 40 seconds.
             s.timeout_ms = 12000;
             s.max_attempts = 1;
           })},
      {"telnyx", "number_order.list",
       with_request(generated_request("telnyx.number_order.list", "https://api.telnyx.com",
                                      kTelnyxPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.static_headers = kAcceptJson;
                      request_items(s, "data", "id", "status", kNone);
                      s.response_byte_limit = 32768;
                      s.max_attempts = 1;
                    })},
      {"ticktick", "project.list",
       with_request(generated_request("ticktick.project.list", "https://api.ticktick.com",
                                      kTicktickPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.static_headers = kAcceptJson;
                      request_items(s, kNone, "name", "kind", kNone);
                    })},
      {"tiktok", "video.list",
       with_request(generated_request("tiktok.video.list", "https://open.tiktokapis.com",
                                      kTiktokPath, kPost),
                    [](ProviderRequestSpec& s) {
                      s.static_headers = kAcceptJson;
                      request_items(s, kNone, "title", "video_description", "share_url");
                    })},
      {"todoist", "project.list",
       with_request(
           generated_request("todoist.project.list", "https://api.todoist.com", kTodoistPath, kGet),
           [](ProviderRequestSpec& s) {
             s.default_query = kLimit20;
             request_items(s, "results", "name", "description", "url");
             // The value found at next_cursor in one response goes out as the cursor parameter of
             // the next request. With limit 20 and two pages, at most 40 projects are read.
             s.pagination_kind = "cursor";
             s.cursor_param = "cursor";
             s.next_cursor_path = "next_cursor";
             s.max_pages = 2;
           })},
      // Basic of the API token and the fixed password "api_token".
      {"toggl_track", "project.list",
       with_request(generated_request("toggl_track.project.list", "https://api.track.toggl.com",
                                      kTogglPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.header_scheme = "basic";
                      s.header_prefix = "Basic ";
                      // The user name is the name of a credential field to look up, while the
                      // password is the literal text itself, so no second credential is asked for.
                      s.basic_username_field = "apiKey";
                      s.basic_password_value = "api_token";
                      request_items(s, "$", "name", "status", kNone);
                    })},
      {"trello", "board.read",
       with_request(
           generated_request("trello.board.read", "https://api.trello.com", kTrelloBoardPath, kGet),
           [](ProviderRequestSpec& s) {
             s.required_input_fields = kBoardId;
             s.default_query = kTrelloBoardQuery;
             request_items(s, kNone, "name", "dateLastActivity", "url");
             trello(s);
           })},
      {"trello", "card.search",
       with_request(generated_request("trello.card.search", "https://api.trello.com",
                                      kTrelloSearchPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kQuery;
                      s.default_query = kTrelloSearchQuery;
                      request_items(s, "cards", "name", "dateLastActivity", "url");
                      trello(s);
                    })},
      // Basic of the key and secret; the account SID from the connection's config.
      {"twilio", "message.list",
       with_request(
           generated_request("twilio.message.list", "https://api.twilio.com", kTwilioPath, kGet),
           [](ProviderRequestSpec& s) {
             s.default_query = kTwilioQuery;
             s.header_scheme = "basic";
             s.header_prefix = "Basic ";
             s.basic_username_field = "apiKey";
             s.basic_password_field = "apiSecret";
             s.config_placeholders = kTwilioAccount;
             request_items(s, "messages", "sid", "status", "uri");
           })},
      {"twochat", "contact.list",
       with_request(
           generated_request("twochat.contact.list", "https://api.p.2chat.io", kTwochatPath, kGet),
           [](ProviderRequestSpec& s) {
             s.default_query = kTwochatQuery;
             s.static_headers = kAcceptJson;
             s.header_scheme = "named_headers";
             // The header name stands here and again as the key in kTwochatKey, which maps it to
             // the apiKey credential; change both together.
             s.header_name = "X-User-API-Key";
             s.header_prefix = "";
             s.named_headers = kTwochatKey;
             request_items(s, "contacts", "first_name", "channel_uuid", kNone);
           })},
      {"typeform", "form.search",
       with_request(generated_request("typeform.form.search", "https://api.typeform.com",
                                      kTypeformFormsPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kQuery;
                      // {query} takes the value of the input field that kQuery makes required, so
                      // the placeholder and that field must keep the same name.
                      s.default_query = kTypeformSearch;
                      request_items(s, "items", "title", "settings.language", "_links.display");
                      s.pagination_kind = "page";
                      s.page_param = "page";
                      s.max_pages = 2;
                    })},
      {"typeform", "response.read",
       with_request(generated_request("typeform.response.read", "https://api.typeform.com",
                                      kTypeformResponsesPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.required_input_fields = kFormId;
                      request_items(s, "items", "response_id", "submitted_at", "landing_id");
                    })},
      {"typefully", "draft.list",
       with_request(generated_request("typefully.draft.list", "https://api.typefully.com",
                                      kTypefullyPath, kGet),
                    [](ProviderRequestSpec& s) {
                      s.static_headers = kAcceptJson;
                      request_items(s, "results", "content", "status", "id");
                    })},
  }};
  return table;
}

}  // namespace

// A provider can be in the catalog and still give false here: talenthr is registered but has no
// row.
bool provider_pool_supports_t(Sv provider_id, Sv action) {
  return row_supports(rows(), provider_id, action);
}

// The pair ("trello", "card.search") gives "trello.card.search"; a pair without a row gives
// nullopt.
std::optional<Sv> provider_pool_action_id_t(Sv provider_id, Sv action) {
  return row_action_id(rows(), provider_id, action);
}

// The specification is returned by value, so a caller that adjusts its fields leaves the shared
// row as it was.
std::optional<ProviderRequestSpec> provider_pool_request_spec_t(Sv provider_id, Sv action) {
  return row_request_spec(rows(), provider_id, action);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
