// The answer builders every route uses: the status line and header layout, JSON answers and
// error bodies, and the two sets of cross-origin headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

namespace nuvra::tavrel {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";

using Headers = std::vector<std::pair<std::string, std::string>>;

// "OK" for a status the table does not name.
std::string_view reason_phrase(int status);

std::string http_response(int status, std::optional<std::string_view> content_type,
                          std::string_view body, const Headers& extra = {});
std::string json_response(int status, const boost::json::value& value, const Headers& extra = {});
// {"error":{"code":…,"message":…},"ok":false}
std::string json_error_response(int status, std::string_view code, std::string_view message,
                                const Headers& extra = {});
std::string text_response(int status, std::string_view body, const Headers& extra = {});

// Allow-origin and Vary for an Origin that matched the allowed list; nothing otherwise.
Headers cors_headers(const std::optional<std::string>& matched_origin);
// The same for an Origin of a browser-extension scheme.
Headers extension_cors_headers(const std::string* raw_origin);

}  // namespace nuvra::tavrel
