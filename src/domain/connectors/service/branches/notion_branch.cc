// Notion: search the pages the integration sees, read one page with its blocks, append blocks
// to the granted page; directly against the Notion API or relayed through the Composio proxy.
#include <cstdlib>
#include <deque>
#include <set>
#include <vector>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/catalog/notion_properties.h"
#include "domain/connectors/service/branches/branch_support.h"
#include "domain/connectors/service/branches/branches.h"
#include "domain/connectors/service/branches/notion_support.h"
#include "utils/http_client/http_client.h"
#include "utils/json_helpers.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service::branches {

namespace bj = boost::json;
namespace http = utils::http_client;

namespace {

constexpr std::chrono::seconds kNotionTimeout{30};
// Upper bound on children requests in one read, follow-up pages of a long list included. At the
// requested 100 blocks each, that is at most 3200 blocks.
constexpr int kMaxBlockPages = 32;
// The page's own blocks have depth 0. Blocks at depth 4 are still listed, but their children are
// not requested.
constexpr std::size_t kMaxBlockDepth = 4;

// Trailing slashes are cut because the caller appends a path that begins with one.
std::string composio_base() {
  return trim_trailing_slashes(
      endpoint_setting("NUVRA_ENDPOINT_COMPOSIO_API", "https://backend.composio.dev"));
}

// Query pairs appended in order, each name and value form-encoded.
std::string with_query(std::string url, const NotionQuery& query) {
  // The url may already carry a query string. Adding b=2 to "/v1/x?a=1" must give "/v1/x?a=1&b=2",
  // not a second question mark.
  bool first = url.find('?') == std::string::npos;
  for (const auto& [name, value] : query) {
    url += first ? "?" : "&";
    first = false;
    url += form_encode(name) + "=" + form_encode(value);
  }
  return url;
}

// Works by cutting everything up to and including "://", so the constant must have a scheme and
// hold nothing after its host. A path or port there would make the host comparison in
// notion_composio_proxy_request fail for every call.
std::string_view notion_public_host() {
  std::string_view origin = kNotionPublicApi;
  origin.remove_prefix(origin.find("://") + 3);
  return origin;
}

// A broken transfer is reported before the status is looked at, since the body can't be relied on
// then. The body is parsed before the status check because Notion's error answers carry their code
// and message in it.
Result<bj::value> read_notion_response(const http::HttpReply& reply) {
  if (reply.failure) {
    return fail("读取 Notion API 响应失败: {}", http_error_reason_text(*reply.failure));
  }
  bj::value body = parse_provider_body(reply.body);
  if (reply.status < 200 || reply.status > 299) {
    // Each part of the error text has a fallback, the message trying "raw" before the fixed words.
    // A 502 whose body has none of these fields reads "Notion API 502 notion_api_error: unknown
    // Notion API error".
    std::string code = string_member(body, "code").value_or("notion_api_error");
    std::string message =
        string_member(body, "message")
            .value_or(string_member(body, "raw").value_or("unknown Notion API error"));
    return fail("Notion API {} {}: {}", reply.status, code, message);
  }
  return body;
}

// The single point where the route is chosen: a credential with a composio_account goes through
// the proxy, any other straight to its base_url. Callers get the Notion body either way and need
// not know which route was taken. A null body means that the request has none.
Result<bj::value> notion_request(const NotionCredential& credential, std::string method,
                                 std::string_view path, const NotionQuery& query,
                                 const bj::value* body) {
  // On this route base_url is not used, and the token serves as the Composio key instead of a
  // Notion bearer token.
  if (credential.composio_account) {
    return notion_composio_proxy_request(credential, method, path, query, body);
  }
  http::HttpRequest request =
      json_request(std::move(method), with_query(credential.base_url + std::string(path), query),
                   body, kNotionTimeout);
  request.headers.emplace_back("Authorization", "Bearer " + credential.token);
  request.headers.emplace_back("Notion-Version", credential.api_version);
  http::HttpReply reply = http::fetch(request);
  // Status 0 with a failure means that no answer came at all. A failure that arrives with a status
  // is left to read_notion_response, which words it as an unreadable response.
  if (reply.failure && reply.status == 0) {
    return fail("Notion API 请求失败: {}", http_error_reason_text(*reply.failure));
  }
  return read_notion_response(reply);
}

// Integers are pulled into 1 to 20, while a missing, negative or non-integer limit gives the
// default 10. So 0 becomes 1 and 50 becomes 20, but -3, 2.5 and "5" all become 10.
std::int64_t search_limit(const bj::value& input) {
  const bj::value* v = value_at_pointer(input, "/limit");
  if (v == nullptr) return 10;
  std::int64_t n = 0;
  if (v->is_int64() && v->as_int64() >= 0) {
    n = v->as_int64();
  } else if (v->is_uint64()) {
    // The cap comes before the cast, because a value above the signed range would otherwise turn
    // negative and be clamped to 1 instead of 20.
    n = static_cast<std::int64_t>(std::min<std::uint64_t>(v->as_uint64(), 20));
  } else {
    return 10;
  }
  return std::clamp<std::int64_t>(n, 1, 20);
}

struct NotionSetup {
  NotionCredential credential;
};

// A disabled connection is refused before the auth registry is loaded, so no credential is looked
// up for it. Each action calls this anew, and a configuration change therefore takes effect on the
// next action.
Result<NotionCredential> notion_setup(const ConnectionActionEnv& env,
                                      const records::ResolvedConnectionRoute& route) {
  NUVRA_TRY_LET(bj::value config, action_configuration(env));
  // section is a plain pointer obtained from config, so config has to stay alive until the
  // credential is resolved.
  const bj::object* section = notion_config_section(config);
  if (!notion_config_enabled(section)) return fail("Notion connection 已禁用");
  NUVRA_TRY_LET(auth::ConnectionAuthRegistry registry,
                auth::load_current_connection_auth_registry());
  return resolve_notion_credential(section, route.instance.id, registry);
}

bj::object notion_provenance(const records::ResolvedConnectionRoute& route) {
  return route_provenance(route, true);
}

}  // namespace

// Rebuilds the path as a full public Notion url, checks it, and posts it to Composio as a JSON
// envelope naming the account, endpoint, method and body. Two statuses then have to pass: the HTTP
// status of the proxy itself, and the status inside its answer, which tells how Notion replied.
Result<bj::value> notion_composio_proxy_request(const NotionCredential& credential,
                                                std::string_view method, std::string_view path,
                                                const NotionQuery& query, const bj::value* body) {
  // The pilot switch is checked on each call, so turning it off stops accounts that are already
  // connected as well.
  if (!composio_notion_pilot_enabled()) return fail("Composio Notion pilot is disabled.");
  if (!credential.composio_account) return fail("Composio connected account is missing.");
  const std::string text = std::string(kNotionPublicApi) + std::string(path);
  // The check works on the parsed url rather than the raw text, so the host compared is the one
  // the url really names. A path that began with "@other.example/" would otherwise turn the Notion
  // host into user info.
  auto parsed_url = boost::urls::parse_absolute_uri(text);
  if (!parsed_url) return fail("Invalid Notion API path.");
  // Only the public Notion API may be relayed; ".." could step out of its "/v1/" tree.
  if (parsed_url->encoded_host() != notion_public_host() ||
      !parsed_url->encoded_path().starts_with("/v1/") ||
      parsed_url->encoded_path().find("..") != std::string_view::npos) {
    return fail("Invalid Notion API endpoint.");
  }
  // The endpoint keeps the path and its query but not the scheme and host. with_query runs after
  // the checks and form-encodes its pairs, so they cannot alter the path just checked.
  std::string endpoint = with_query(std::string(parsed_url->encoded_resource()), query);
  const bj::value proxy_value = bj::object{{"connected_account_id", *credential.composio_account},
                                           {"endpoint", std::move(endpoint)},
                                           {"method", method},
                                           {"body", body != nullptr ? *body : bj::value(nullptr)}};
  http::HttpRequest request = json_request(
      "POST", composio_base() + "/api/v3.1/tools/execute/proxy", &proxy_value, kNotionTimeout);
  request.headers.emplace_back("x-api-key", credential.token);
  http::HttpReply reply = http::fetch(request);
  if (reply.failure && reply.status == 0) return fail("Composio request failed.");
  // This status speaks for the proxy alone; a Notion error can still sit inside a 200 answer and
  // is caught further down.
  if (reply.status < 200 || reply.status > 299) {
    return fail("Composio proxy returned HTTP {}.", reply.status);
  }
  auto parsed = json::parse(utf8_lossy(reply.body));
  if (!parsed) return fail("Composio proxy response is invalid.");
  // Starts at 0 so that a missing, negative or non-integer status fails the range check below
  // instead of passing as success.
  std::uint64_t status = 0;
  if (const bj::value* s = value_at_pointer(*parsed, "/status")) {
    if (s->is_uint64()) status = s->as_uint64();
    if (s->is_int64() && s->as_int64() >= 0) status = static_cast<std::uint64_t>(s->as_int64());
  }
  if (status < 200 || status > 299) {
    return fail("Notion through Composio returned HTTP {}.", status);
  }
  // Returning the inner data strips the envelope, which lets callers read "/results" or
  // "/next_cursor" just as they do on the direct route.
  const bj::value* data = value_at_pointer(*parsed, "/data");
  if (data == nullptr) return fail("Composio proxy response has no data.");
  return *data;
}

Result<bj::value> notion_get(const NotionCredential& credential, std::string_view path,
                             const NotionQuery& query) {
  return notion_request(credential, "GET", path, query, nullptr);
}

Result<bj::value> notion_post(const NotionCredential& credential, std::string_view path,
                              const bj::value& body) {
  return notion_request(credential, "POST", path, {}, &body);
}

// Turns one search hit into a resource entry for the instance, or into nothing when the hit is not
// a page, is in the trash or has no id.
std::optional<records::ResourceHandle> keep_notion_page(std::string_view instance_id,
                                                        const bj::value& result) {
  // This has to come first: the as_object call below would throw on a hit that is not an object.
  if (!is_notion_page_object(result)) return std::nullopt;
  // A page in the trash is gone for the user, whatever the search still returns.
  const bj::value* trash = result.as_object().if_contains("in_trash");
  // A flag that is missing or not a boolean counts as not in the trash, so the page is kept.
  if (trash != nullptr && trash->is_bool() && trash->as_bool()) return std::nullopt;
  std::optional<std::string> id = string_member(result, "id");
  if (!id) return std::nullopt;
  catalog::NotionPageSpec page;
  // An id that does not normalize is kept in trimmed form, so the page still shows up rather than
  // being lost.
  page.page_id = normalize_notion_page_id(*id).value_or(std::string(trim(*id)));
  page.title = notion_page_title_text(result).value_or("Untitled Notion page");
  page.url = string_member(result, "url");
  page.source = "notion-search";
  return catalog::notion_page_resource_entry(instance_id, page);
}

// Fetches one page of results per call and does not loop. To go on, the caller passes the
// nextCursor of the summary back as page_token, which is sent to Notion as start_cursor.
Result<catalog::NotionPageSearch> search_notion_pages_for_discovery(
    const NotionCredential& credential, const catalog::ResourceDiscoveryRequest& request,
    std::string_view instance_id) {
  bj::object body{{"filter", bj::object{{"property", "object"}, {"value", "page"}}},
                  {"page_size", catalog::notion_discovery_page_size(request.page_size)}};
  // Blank text is treated as no query and left out of the body; the same holds for the page token
  // below.
  if (request.query && !is_blank(*request.query)) body["query"] = trim(*request.query);
  if (request.page_token && !is_blank(*request.page_token)) {
    body["start_cursor"] = trim(*request.page_token);
  }
  const bj::value value(std::move(body));
  NUVRA_TRY_LET(bj::value answer, notion_post(credential, "/v1/search", value));
  catalog::NotionPageSearch out;
  // Counted before the page filter: databases and other hits are results too.
  std::size_t result_count = 0;
  if (const bj::value* list = value_at_pointer(answer, "/results"); list && list->is_array()) {
    result_count = list->as_array().size();
    for (const bj::value& result : list->as_array()) {
      if (auto page = keep_notion_page(instance_id, result)) {
        out.resources.push_back(std::move(*page));
      }
    }
  }
  const bj::value* cursor = value_at_pointer(answer, "/next_cursor");
  const bj::value* more = value_at_pointer(answer, "/has_more");
  // resultCount can exceed the number of resources: ten hits of which two are in the trash give 10
  // here and eight entries. nextCursor is copied as it came, so it is null when Notion sends null
  // or leaves it out.
  out.summary = bj::object{{"apiVersion", credential.api_version},
                           {"endpoint", "search"},
                           {"hasMore", more && more->is_bool() && more->as_bool()},
                           {"nextCursor", cursor ? *cursor : bj::value(nullptr)},
                           {"resultCount", result_count},
                           {"status", "success"}};
  return out;
}

namespace {

// The resource is checked before credentials are loaded or a request is made. Failures at any step
// become a plain_failure outcome carrying the error's text.
ExecutorOutcome notion_search(const ConnectionActionEnv& env,
                              const records::ResolvedConnectionRoute& route,
                              const bj::value& input) {
  if (!route.resource) return plain_failure("document.search 需要 Notion 工作区");
  const records::ResourceHandle& resource = *route.resource;
  // Search needs the workspace resource; one that stands for a single page is refused even when it
  // is configured.
  if (resource.connector_id != "notion" || resource.kind != "notion.workspace" ||
      resource.status != "configured") {
    return plain_failure(fmt::format("Notion 资源不支持 document.search: {}", resource.id));
  }
  auto credential = notion_setup(env, route);
  if (!credential) return plain_failure(credential.error().text());
  std::optional<std::string> query;
  // The first of these members that holds a string decides, even if it is blank. {"query": " ",
  // "q": "plan"} therefore searches with no query at all, while a number under "query" is passed
  // over and "q" is used.
  for (std::string_view pointer : {"/query", "/q", "/search"}) {
    const bj::value* v = value_at_pointer(input, pointer);
    if (v == nullptr || !v->is_string()) continue;
    std::string_view text = trim(v->as_string());
    // The cut counts characters, not bytes, so a long query in a multi-byte script is not split
    // inside a character.
    if (!text.empty()) query = std::string(truncate_chars(text, 200));
    break;
  }
  // The same limit shapes the request and bounds the summaries made from the answer.
  const std::int64_t limit = search_limit(input);
  const bj::value body = notion_search_request_body(query, limit);
  auto answer = notion_post(*credential, "/v1/search", body);
  if (!answer) return plain_failure(answer.error().text());
  bj::array pages = notion_page_summaries(*answer, limit);
  // Counted here because pages is moved into output just below and could no longer be asked for
  // its size.
  const std::size_t count = pages.size();
  const bj::value* more = value_at_pointer(*answer, "/has_more");
  bj::object output{{"query", query ? bj::value(*query) : bj::value(nullptr)},
                    {"pages", std::move(pages)},
                    {"hasMore", more != nullptr ? *more : bj::value(false)}};
  bj::object detail{{"adapterId", "notion"},
                    {"action", "document.search"},
                    {"transport", "notion-api"},
                    {"endpoints", bj::array{"search"}},
                    {"credentialSource", credential->credential_source},
                    {"apiVersion", credential->api_version},
                    {"resultCount", count},
                    {"provenance", notion_provenance(route)}};
  std::string message =
      count == 0 ? std::string(
                       "No Notion pages found. Only the pages the user shared with Nuvra "
                       "when connecting Notion can be found; they can share more in "
                       "Notion (the page's ··· menu → Connections).")
                 : fmt::format("Found {} Notion page(s).", count);
  return completed_result(route, std::move(message), std::move(output), std::move(detail));
}

// Gate for an action that needs a granted page. The action name is also looked up in
// capability_ids, so a page that lists document.read alone is refused for document.write. The
// caller must pass the exact capability id, since it serves as both lookup key and error text.
Status check_notion_page_resource(const records::ResolvedConnectionRoute& route,
                                  std::string_view action) {
  if (!route.resource) return fail("{} 需要明确的 Notion page resource", action);
  const records::ResourceHandle& r = *route.resource;
  if (r.connector_id != "notion" || (r.kind != "page" && r.kind != "notion.page")) {
    return fail("Notion {} 需要 notion.page resource: {}", action, r.id);
  }
  if (r.status != "configured" || std::find(r.capability_ids.begin(), r.capability_ids.end(),
                                            action) == r.capability_ids.end()) {
    return fail("Notion page resource 不支持 {}: {}", action, r.id);
  }
  return ok();
}

// Resource, page id, credential and block plan are all settled before the single PATCH, so a
// failure in any of them leaves the page unchanged.
ExecutorOutcome notion_write(const ConnectionActionEnv& env,
                             const records::ResolvedConnectionRoute& route,
                             const bj::value& input) {
  if (auto checked = check_notion_page_resource(route, "document.write"); !checked) {
    return plain_failure(checked.error().text());
  }
  auto page_id = resolve_notion_page_id(*route.resource, input);
  if (!page_id) return plain_failure(page_id.error().text());
  auto credential = notion_setup(env, route);
  if (!credential) return plain_failure(credential.error().text());
  auto plan = plan_notion_block_append(*page_id, input);
  if (!plan) return plain_failure(plan.error().text());
  const bj::value body = bj::object{{"children", plan->blocks}};
  // The blocks go under the plan's parent_block_id, which is kept apart from the page id and
  // reported separately in the output. notion_request is called directly because notion_get and
  // notion_post do not cover PATCH.
  auto answer = notion_request(*credential, "PATCH",
                               "/v1/blocks/" + plan->parent_block_id + "/children", {}, &body);
  if (!answer) return plain_failure(answer.error().text());
  // Results without a string id are skipped, so this list can be shorter than blockCount, which
  // counts the blocks sent.
  bj::array appended;
  if (const bj::value* results = value_at_pointer(*answer, "/results");
      results && results->is_array()) {
    for (const bj::value& r : results->as_array()) {
      if (auto id = string_member(r, "id")) appended.emplace_back(*id);
    }
  }
  bj::object output{{"pageId", *page_id},
                    {"mode", plan->mode},
                    {"operation", "append_blocks"},
                    {"parentBlockId", plan->parent_block_id},
                    {"blockCount", plan->blocks.size()},
                    {"textLength", plan->text_length},
                    {"appendedBlockIds", std::move(appended)}};
  const auto& ref = route.resource->source_ref;
  // The answer is moved into rawResponse here, so the appended ids must be read from it
  // beforehand.
  bj::object detail{{"adapterId", "notion"},
                    {"action", "document.write"},
                    {"transport", "notion-api"},
                    {"endpoint", "blocks.children.append"},
                    {"operation", "append_blocks"},
                    {"credentialSource", credential->credential_source},
                    {"apiVersion", credential->api_version},
                    {"baseUrl", credential->base_url},
                    {"resourceRef", ref ? bj::value(*ref) : bj::value(nullptr)},
                    {"rawResponse", std::move(*answer)},
                    {"writeOperation", true},
                    {"approvalRequired", true},
                    {"provenance", notion_provenance(route)}};
  return completed_result(route, "Notion document.write completed.", std::move(output),
                          std::move(detail));
}

Result<std::string> notion_read_page_id(const records::ResolvedConnectionRoute& route,
                                        const bj::value& input) {
  NUVRA_TRY_LET(records::ResourceHandle resource, check_notion_read_resource(route.resource));
  return resolve_notion_read_page_id(resource, input);
}

// The page's title, else the label of the page resource it was read through.
bj::value notion_read_title(const bj::value& page, const records::ResolvedConnectionRoute& route) {
  if (auto title = notion_page_title_text(page)) return bj::value(*title);
  // A workspace label names the whole workspace and would be misleading as a page title, so null
  // is returned instead.
  if (route.resource && route.resource->kind != "notion.workspace") {
    std::string_view label = trim(route.resource->display_name);
    if (!label.empty()) return bj::value(label);
  }
  return nullptr;
}

// The page's url, else the url its resource recorded for the same page.
bj::value notion_read_url(const bj::value& page, const records::ResolvedConnectionRoute& route,
                          std::string_view page_id) {
  if (auto url = string_member(page, "url")) return bj::value(*url);
  if (route.resource) {
    const bj::value& metadata = route.resource->metadata_json;
    auto recorded = string_member(metadata, "pageId");
    auto url = string_member(metadata, "url");
    // The recorded url is used only if the metadata names the page that was read; otherwise the
    // caller would get a link to some other page.
    if (recorded && url && notion_page_ids_equal(*recorded, page_id)) return bj::value(*url);
  }
  return nullptr;
}

// Reads the page object first, then walks its blocks through a queue of children lists. A failed
// request at any point fails the whole read, and the blocks gathered so far are dropped. Running
// out of the request budget is different: it ends the walk and returns what was read, marked as
// truncated.
ExecutorOutcome notion_read(const ConnectionActionEnv& env,
                            const records::ResolvedConnectionRoute& route, const bj::value& input) {
  auto page_id = notion_read_page_id(route, input);
  if (!page_id) return plain_failure(page_id.error().text());
  auto credential = notion_setup(env, route);
  if (!credential) return plain_failure(credential.error().text());
  auto page = notion_get(*credential, "/v1/pages/" + *page_id);
  if (!page) return plain_failure(page.error().text());

  // Breadth first; the rest of one children list is read before the next block's.
  struct Entry {
    std::string block_id;
    std::size_t depth = 0;
    // Unset for the first page of a children list; otherwise the place where the next request for
    // the same block goes on.
    std::optional<std::string> cursor;
  };
  std::deque<Entry> queue;
  // Notion accepts a page id where a block id is expected, so the page itself is the root of the
  // walk.
  queue.push_back({*page_id, 0, std::nullopt});
  bj::array blocks;
  // The non-blank lines joined by new lines as they come.
  std::string joined;
  bool any_line = false;
  // The ordered set makes blockTypes distinct and sorted by name, whatever order the blocks come
  // in. std::less<> lets contains take a string_view without building a string for each block.
  std::set<std::string, std::less<>> types;
  int fetched = 0;
  bool truncated = false;
  while (!queue.empty()) {
    // Tested while work is still queued, so a page that needs exactly 32 requests ends with an
    // empty queue and is not marked truncated.
    if (fetched == kMaxBlockPages) {
      truncated = true;
      break;
    }
    // Moved out before pop_front destroys the element; the entry is needed for the rest of the
    // round, including the pushes below.
    Entry entry = std::move(queue.front());
    queue.pop_front();
    NotionQuery query{{"page_size", "100"}};
    if (entry.cursor) query.emplace_back("start_cursor", *entry.cursor);
    // Follow-up pages of one list count as well as new blocks, so a single very long list can use
    // up the budget.
    ++fetched;
    auto children = notion_get(*credential, "/v1/blocks/" + entry.block_id + "/children", query);
    if (!children) return plain_failure(children.error().text());
    if (const bj::value* results = value_at_pointer(*children, "/results");
        results && results->is_array()) {
      for (const bj::value& block : results->as_array()) {
        const bj::object* fields = block.if_object();
        if (const bj::value* type = fields != nullptr ? fields->if_contains("type") : nullptr;
            type != nullptr && type->is_string()) {
          const std::string_view name = type->get_string();
          if (!types.contains(name)) types.emplace(name);
        }
        // Read once: the line and the block's summary both need it.
        std::optional<std::string> text = notion_block_plain_text(block);
        // Blank texts add no line to the joined text, but the block itself still gets its summary
        // below.
        if (text && !is_blank(*text)) {
          if (any_line) joined += '\n';
          joined += *text;
          any_line = true;
        }
        const bj::value* has_children = value_at_pointer(block, "/has_children");
        if (has_children && has_children->is_bool() && has_children->as_bool() &&
            entry.depth < kMaxBlockDepth) {
          if (auto child_id = string_member(block, "id")) {
            // Children wait at the back, so their text follows that of the level above instead of
            // sitting under its parent. With blocks A and B where A has a child a, the joined text
            // runs A, B, a.
            queue.push_back({std::move(*child_id), entry.depth + 1, std::nullopt});
          }
        }
        // text is moved away here, so this must stay after the line has been added to joined. The
        // depth passed on is how a reader of the flat list can tell nested blocks from top ones.
        blocks.push_back(notion_block_summary(block, entry.depth, std::move(text)));
      }
    }
    const bj::value* more = value_at_pointer(*children, "/has_more");
    auto next = string_member(*children, "next_cursor");
    // Both signs are needed: has_more without a cursor would ask for the first page again and add
    // its blocks twice.
    if (more && more->is_bool() && more->as_bool() && next) {
      // Put at the front with the same depth, ahead of the children just queued. A page with 250
      // top blocks thus takes three requests before any nested list is read, which keeps the
      // blocks of one list together.
      queue.push_front({entry.block_id, entry.depth, std::move(*next)});
    }
  }
  const std::string plain(trim(joined));
  bj::array block_types;
  for (const std::string& type : types) block_types.emplace_back(type);
  // Members the page lacks become null, so these output keys are present for every page.
  const auto copy = [&](std::string_view pointer) {
    const bj::value* v = value_at_pointer(*page, pointer);
    return v != nullptr ? *v : bj::value(nullptr);
  };
  // Taken before blocks is moved into output, as its size could not be relied on afterwards.
  const std::size_t block_count = blocks.size();
  // plainText and content carry the same text. truncated tells the caller that the block budget
  // ran out, while propertiesTruncated concerns the page's properties and is worked out
  // separately.
  bj::object output{{"pageId", *page_id},
                    {"title", notion_read_title(*page, route)},
                    {"url", notion_read_url(*page, route, *page_id)},
                    {"plainText", plain},
                    {"content", plain},
                    {"blockCount", block_count},
                    {"blockTypes", std::move(block_types)},
                    {"blocks", std::move(blocks)},
                    {"truncated", truncated},
                    {"createdTime", copy("/created_time")},
                    {"lastEditedTime", copy("/last_edited_time")},
                    {"inTrash", copy("/in_trash")},
                    {"properties", catalog::notion_page_properties(*page)},
                    {"propertiesTruncated", catalog::notion_properties_truncated(*page)}};
  // fetchedBlockPages counts children requests alone, not the one that fetched the page, so it can
  // be compared directly with maxBlockPages.
  bj::object detail{{"adapterId", "notion"},
                    {"action", "document.read"},
                    {"transport", "notion-api"},
                    {"endpoints", bj::array{"pages.retrieve", "blocks.children.list"}},
                    {"credentialSource", credential->credential_source},
                    {"apiVersion", credential->api_version},
                    {"baseUrl", credential->base_url},
                    {"fetchedBlockPages", fetched},
                    {"maxBlockPages", kMaxBlockPages},
                    {"maxBlockDepth", kMaxBlockDepth},
                    {"writeOperation", false},
                    {"provenance", notion_provenance(route)}};
  return completed_result(route, "Notion document.read completed.", std::move(output),
                          std::move(detail));
}

}  // namespace

// Picks the handler from the route's connector and capability, not from the unnamed request
// parameter. A new capability needs its own line here, or it ends in the failure below, which
// names the refused pair.
ExecutorOutcome execute_notion_action(const ConnectionActionEnv& env,
                                      const ExecuteConnectionCapabilityInput&,
                                      const records::ResolvedConnectionRoute& route,
                                      const bj::value& input_json) {
  if (route.connector_id == "notion") {
    if (route.capability_id == "document.search") return notion_search(env, route, input_json);
    if (route.capability_id == "document.write") return notion_write(env, route, input_json);
    if (route.capability_id == "document.read") return notion_read(env, route, input_json);
  }
  return plain_failure(
      fmt::format("Notion adapter 不支持执行 {}/{}", route.connector_id, route.capability_id));
}

}  // namespace nuvra::domain::connectors::service::branches
