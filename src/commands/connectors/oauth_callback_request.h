// The one request of an OAuth loopback callback and the answer to it: reading at most 16,384
// bytes up to the blank line, parsing the request line's path and query, the two pages, and
// the exact bytes of the HTTP answer. No sockets here: reads come through a callback, so the
// reader is the same for a socket, a test and the fuzz target.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace nuvra::commands::connectors {

inline constexpr std::size_t kOAuthCallbackRequestLimit = 16384;

// The query of a callback: the last value of a repeated key wins. `pairs` keeps every pair as
// given, in order, for a signature that covers them all.
struct OAuthCallbackQuery : std::map<std::string, std::string> {
  using std::map<std::string, std::string>::map;
  std::vector<std::pair<std::string, std::string>> pairs;
};

// Fills `buffer` with up to `size` bytes: the count (0 at the end of the stream) or the read's
// error text.
using CallbackReadFn = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// Reads until CR LF CR LF, the end of the stream or 16,384 bytes; everything read must be UTF-8.
// Errors: "读取 OAuth callback 请求失败: " + cause, "OAuth callback 请求不是有效 UTF-8: " + cause.
Result<std::string> read_oauth_callback_request(const CallbackReadFn& read);

// The request line's target joined to "http://localhost" must have exactly `path`. Errors:
// "OAuth callback 请求为空", "OAuth callback 请求缺少路径", "解析 OAuth callback URL 失败: " +
// cause, "OAuth callback 路径错误: " + path.
Result<OAuthCallbackQuery> parse_oauth_callback_request(std::string_view request,
                                                        std::string_view path);

// A form-encoded query as a map, a name that repeats keeping its last value, and as its pairs.
OAuthCallbackQuery decode_oauth_callback_query(std::string_view encoded_query);

// "&" first, then "<", ">", the double quote and the apostrophe ("&#39;") as references.
std::string escape_oauth_page_text(std::string_view text);
// The title of the connection callbacks' pages; the provider sign-in listener has its own.
inline constexpr std::string_view kConnectionOAuthPageTitle = "Nuvra Connection OAuth";
inline constexpr std::string_view kProviderOAuthPageTitle = "Nuvra OAuth";
std::string render_oauth_success_page(std::string_view message,
                                      std::string_view title = kConnectionOAuthPageTitle);
std::string render_oauth_failure_page(std::string_view message,
                                      std::string_view title = kConnectionOAuthPageTitle);
// "HTTP/1.1 <status>", the type, the length in bytes, "Connection: close", the page.
std::string oauth_callback_response(std::string_view status_line, std::string_view page);

inline constexpr std::string_view kStatusOk = "200 OK";
inline constexpr std::string_view kStatusBadRequest = "400 Bad Request";
inline constexpr std::string_view kStatusServerError = "500 Internal Server Error";

// The message of a managed provider's refused claim.
std::string managed_oauth_claim_message(std::string_view claim_error);

}  // namespace nuvra::commands::connectors
