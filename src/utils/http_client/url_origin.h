// The origin of an http(s) URL as text: the scheme, "://" and the host, with ":" and the port
// when the URL names one other than its scheme's default.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuvra::utils::http_client {

// The URL is trimmed first; none for text that is no URL, another scheme, or no host. Scheme
// and host come out in lower case (an IPv6 host keeps its brackets).
std::optional<std::string> url_origin(std::string_view url);

}  // namespace nuvra::utils::http_client
