// The Pinterest transient browsing runtime: one bounded page of the user's boards or pins for
// temporary viewing, normalized (ids, titles, links, checked thumbnail links), never the
// provider's payload, and no detail of what failed beyond its code.
#include <cstdlib>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "domain/connectors/provider_pool/custom_runtime_support.h"
#include "domain/connectors/provider_pool/request_building.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::provider_pool {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

// Serves one Pinterest call with a single GET: run_pinterest has build_pinterest_request_url
// choose the path and the kind, compares the URL with what the call declares, sends it, collects
// the body up to this limit (262144 bytes, 256 KiB) and hands it to map_pinterest_page. The kind
// picked with the URL decides how the answer is mapped, so the two travel as a pair. The bookmark
// check is shared by the request and the response. Failures found here leave as a pinterest_error
// text, whose bracketed code is the only part that varies.
constexpr std::size_t kPinterestBodyLimit = 262144;

// The environment is read on each call, with nothing cached. An unset or blank variable gives the
// fallback, and other values are trimmed.
std::string setting(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value && !is_blank(value) ? std::string(trim(value)) : std::string(fallback);
}

// Accepts a JSON string of 1 to 32 ASCII digits, so "42" passes and the number 42 does not. The id
// goes into URL paths unescaped, and this check is what keeps slashes and percent signs out of
// them.
bool digits_id(const bj::value* v) {
  if (!v || !v->is_string()) return false;
  const std::string_view s = v->as_string();
  return !s.empty() && s.size() <= 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string pinterest_api_origin() {
  return setting("NUVRA_ENDPOINT_PINTEREST_API", "https://api.pinterest.com");
}
std::string pinterest_web_origin() {
  return setting("NUVRA_ENDPOINT_PINTEREST_WEB", "https://www.pinterest.com");
}
// A bare domain without a scheme. The thumbnail check lowercases the host but not this value, so
// an override has to be given in lowercase to match.
std::string pinterest_image_domain() {
  return setting("NUVRA_ENDPOINT_PINTEREST_IMAGES", "pinimg.com");
}

std::string pinterest_error(std::string_view code) {
  return fmt::format(
      "[{}] Pinterest browsing could not complete. Check the connection and retry in Media.", code);
}

// None: no bookmark; a text: the bookmark; an error: invalid.
Result<std::optional<std::string>> validate_pinterest_bookmark(const bj::value* value) {
  // Absent, null and "" all count as no bookmark, both for a first request and for a last page.
  if (!value || value->is_null() || (value->is_string() && value->as_string().empty())) {
    return std::optional<std::string>();
  }
  if (!value->is_string() || value->as_string().size() > 1024) return fail("invalid");
  for (char c : value->as_string()) {
    // Printable ASCII without the space. Bytes of 0x80 and above are refused whether char is
    // signed (below 33) or unsigned (above 126).
    if (c < 33 || c > 126) return fail("invalid");
  }
  return std::optional<std::string>(std::string(value->as_string()));
}

// A refused link is nullopt rather than an error, so the caller can try its next candidate and
// keep the page.
std::optional<std::string> validate_pinterest_thumbnail_url(const bj::value* value) {
  if (!value || !value->is_string() || value->as_string().size() > 1024) return std::nullopt;
  const std::string_view text = value->as_string();
  std::size_t i = 0;
  while (i < text.size()) {
    // The loop has no step of its own: next_utf8_scalar must move i forward. Decoding matters
    // because 0x80 to 0x9f are control characters as code points but ordinary continuation bytes
    // inside other characters.
    const char32_t c = next_utf8_scalar(text, i);
    if (c == '\\' || c < 0x20 || (c >= 0x7f && c <= 0x9f)) return std::nullopt;
  }
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed || parsed->scheme() != "https" || parsed->has_userinfo() || parsed->has_port() ||
      parsed->has_fragment()) {
    return std::nullopt;
  }
  const std::string host = ascii_lowercase(parsed->encoded_host());
  const std::string domain = pinterest_image_domain();
  // The added dot keeps the match on a label boundary: with "pinimg.com", the host "i.pinimg.com"
  // passes and "notpinimg.com" does not.
  if (host != domain && !host.ends_with("." + domain)) return std::nullopt;
  boost::urls::url normal(*parsed);
  normal.normalize();
  return std::string(normal.buffer());
}

Result<std::pair<std::string, std::string>> build_pinterest_request_url(std::string_view action_ref,
                                                                        const bj::value& input) {
  std::string path;
  std::string kind;
  const bj::value* board = input.is_object() ? input.as_object().if_contains("boardId") : nullptr;
  if (action_ref == "pinterest.boards.list") {
    path = "/v5/boards";
    kind = "boards";
  } else if (action_ref == "pinterest.board.pins.list") {
    // Only the pins action needs a boardId; the boards action ignores one.
    if (!digits_id(board)) return fail(pinterest_error("provider_input_invalid"));
    path = fmt::format("/v5/boards/{}/pins", std::string_view(board->as_string()));
    kind = "pins";
  } else {
    return fail(pinterest_error("provider_input_invalid"));
  }
  auto bookmark = validate_pinterest_bookmark(
      input.is_object() ? input.as_object().if_contains("bookmark") : nullptr);
  if (!bookmark) return fail(pinterest_error("provider_input_invalid"));
  std::string url = pinterest_api_origin() + path + "?page_size=20";
  // The outer Result was checked above; this tests the optional inside it. Encoding is needed
  // because a bookmark may hold '&' or '=', which would otherwise split the query.
  if (*bookmark) url += "&bookmark=" + form_encode(**bookmark);
  // The origin can come from the environment, so the assembled text is parsed once more before it
  // is returned.
  if (!boost::urls::parse_absolute_uri(url)) return fail(pinterest_error("provider_input_invalid"));
  return std::pair{url, kind};
}

Result<bj::object> map_pinterest_page(const bj::value& response, std::string_view kind) {
  const bj::value* items =
      response.is_object() ? response.as_object().if_contains("items") : nullptr;
  if (!items || !items->is_array()) return fail(pinterest_error("provider_http_invalid_json"));
  // The same 20 as page_size in the request URL; the two have to change together.
  if (items->as_array().size() > 20)
    return fail(pinterest_error("provider_http_response_too_large"));
  // A non-null items already proves that the response is an object, so as_object cannot throw
  // here.
  auto bookmark = validate_pinterest_bookmark(response.as_object().if_contains("bookmark"));
  if (!bookmark) return fail(pinterest_error("provider_http_invalid_json"));
  const bool boards = kind == "boards";
  bj::array out;
  for (const bj::value& item : items->as_array()) {
    const bj::value* id = item.is_object() ? item.as_object().if_contains("id") : nullptr;
    // One bad id fails the whole page, whereas a missing title or thumbnail only changes its own
    // entry.
    if (!digits_id(id)) return fail(pinterest_error("provider_http_invalid_json"));
    const bj::value* title_value = item.as_object().if_contains(boards ? "name" : "title");
    const std::string raw =
        title_value && title_value->is_string() ? std::string(title_value->as_string()) : "";
    // Cutting comes before trimming, so a blank left at the cut is removed too and the title may
    // end up shorter than 160.
    std::string title(trim(truncate_chars(raw, 160)));
    if (title.empty()) title = boards ? "Pinterest board" : "Pinterest Pin";
    // A pin with id "42" links to {web origin}/pin/42/. A board links only to the site's root.
    bj::object entry{{"id", *id},
                     {"title", title},
                     {"url", boards ? pinterest_web_origin() + "/"
                                    : fmt::format("{}/pin/{}/", pinterest_web_origin(),
                                                  std::string_view(id->as_string()))}};
    // JSON pointers in order of preference: the first link that passes the check is used, and if
    // none does the entry has no thumbnailUrl.
    const auto candidates = boards ? std::vector<std::string_view>{"/media/image_cover_url"}
                                   : std::vector<std::string_view>{
                                         "/media/images/400x300/url", "/media/images/600x/url",
                                         "/media/images/150x150/url", "/media/cover_image_url"};
    for (std::string_view pointer : candidates) {
      boost::system::error_code ec;
      // With an error code argument a missing path gives null instead of throwing, and the
      // validator turns null into nullopt.
      const bj::value* candidate = item.find_pointer(pointer, ec);
      if (auto thumbnail = validate_pinterest_thumbnail_url(candidate)) {
        entry["thumbnailUrl"] = *thumbnail;
        break;
      }
    }
    out.push_back(std::move(entry));
  }
  return bj::object{{"bounded", true},
                    {"items", std::move(out)},
                    {"kind", kind},
                    {"nextCursor", *bookmark ? bj::value(**bookmark) : bj::value(nullptr)},
                    {"rawConnectorPayloadIncluded", false}};
}

Result<ProviderPoolActionResult> run_pinterest(const CustomRuntimeCall& call) {
  NUVRA_TRY_LET(auto page, build_pinterest_request_url(call.spec->action_ref, *call.input));
  std::string_view base = call.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  auto parsed = boost::urls::parse_absolute_uri(page.first);
  // Runs before the token is read, so the Authorization header is built only for a GET to the
  // configured origin. The path is compared without its query, for example "/v5/boards".
  if (call.spec->method != "GET" || base != pinterest_api_origin() || !parsed ||
      parsed->path() != call.path) {
    return fail(pinterest_error("provider_input_invalid"));
  }
  const auth::ConnectionSecretValue* secret =
      call.credentials && call.credentials->secret ? &*call.credentials->secret : nullptr;
  if (!secret || !secret->access_token || secret->access_token->empty()) {
    return fail(pinterest_error("provider_access_token_missing"));
  }
  http::HttpRequest request;
  request.url = page.first;
  request.headers = {{"Authorization", "Bearer " + *secret->access_token},
                     {"Cache-Control", "no-store"}};
  request.timeout = std::chrono::seconds(20);
  http::HttpExchange exchange(std::move(request));
  if (auto started = exchange.start(); !started) {
    return fail(pinterest_error(started.error().kind == http::HttpFailure::Kind::kTimedOut
                                    ? "provider_http_timeout"
                                    : "provider_http_network_failed"));
  }
  const long status = exchange.status();
  if (status < 200 || status > 299) return fail(pinterest_error(provider_http_error_code(status)));
  if (auto length = exchange.header("content-length")) {
    // An early refusal before any body is read. "262145" is too large; "99999999999" does not fit
    // 32 bits and, being longer than 9 characters, also counts as too large; a short unreadable
    // value such as "abc" is reported as invalid JSON.
    if (auto n = parse_decimal_u32(*length); !n || *n > kPinterestBodyLimit) {
      if (!n && length->size() <= 9) return fail(pinterest_error("provider_http_invalid_json"));
      return fail(pinterest_error("provider_http_response_too_large"));
    }
  }
  std::string body;
  while (true) {
    auto piece = exchange.read_some();
    if (!piece) return fail(pinterest_error("provider_http_read_failed"));
    // A successful read without a piece marks the end of the body.
    if (!*piece) break;
    // Checked before appending, so the body never grows past the limit even when no length was
    // announced. Exactly 262144 bytes are accepted.
    if (body.size() + (*piece)->size() > kPinterestBodyLimit) {
      return fail(pinterest_error("provider_http_response_too_large"));
    }
    body += **piece;
  }
  // The "utf-8" text stays inside this function: the next check replaces it with the invalid JSON
  // code.
  auto json_body = is_valid_utf8(body) ? json::parse(body) : Result<bj::value>(fail("utf-8"));
  if (!json_body) return fail(pinterest_error("provider_http_invalid_json"));
  NUVRA_TRY_LET(bj::object document, map_pinterest_page(*json_body, page.second));
  ProviderPoolActionResult result;
  result.action = call.request->action;
  result.request = *call.request;
  result.summary = "Pinterest page ready for temporary viewing in Media.";
  result.output = std::move(document);
  // attempts and requestCount are constants because one exchange is made and nothing is retried; a
  // retry loop would have to count them.
  result.metadata = bj::object{{"actionId", call.spec->action_ref},
                               {"adapterId", "nuvra_provider_pool"},
                               {"attempts", 1},
                               {"customExecutorId", "pinterest_transient_browser_v1"},
                               {"dataPolicy", bj::object{{"retention", "transient_only"}}},
                               {"httpStatus", status},
                               {"rawConnectorPayloadIncluded", false},
                               {"readOnly", true},
                               {"requestCount", 1}};
  return result;
}

}  // namespace nuvra::domain::connectors::provider_pool
