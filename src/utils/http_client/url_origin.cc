/*
 * Reduces an absolute http or https URL to its lower-case scheme, host and non-default port,
 * dropping the rest, so spellings that differ only there give equal text.
 */
#include "utils/http_client/url_origin.h"

#include <charconv>
#include <cstdint>

#include <boost/url/parse.hpp>

#include "utils/text.h"

namespace nuvra::utils::http_client {

std::optional<std::string> url_origin(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(trim(url));
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = ascii_lowercase(u.scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!u.has_authority()) return std::nullopt;
  std::string host = ascii_lowercase(u.encoded_host_address());
  if (host.empty()) return std::nullopt;
  // The host address comes without brackets, and "::1" followed by ":8080" would be ambiguous.
  if (u.host_type() == boost::urls::host_type::ipv6) host = "[" + host + "]";
  std::string origin = scheme + "://" + host;
  if (u.has_port() && !u.port().empty()) {
    // A port that does not fit 16 bits makes the text no URL.
    const std::string_view digits = u.port();
    std::uint32_t port = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end != digits.data() + digits.size() || port > 65535) {
      return std::nullopt;
    }
    const std::uint32_t standard = scheme == "https" ? 443 : 80;
    // Compared as numbers: https with 443 or 0443 drops the port, http with 443 keeps it.
    if (port != standard) origin += ":" + std::to_string(port);
  }
  return origin;
}

}  // namespace nuvra::utils::http_client
