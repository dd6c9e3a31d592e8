/*
 * Fetches pictures and pages over HTTPS from hosts that resolve to public addresses.
 * screened_website_get drives a fetch: for each hop it resolves and screens the host, pins a
 * WebsiteClient to the addresses that passed, sends the request, and lets the caller's rules judge
 * a redirect's target. import_website_image builds on it, adding the picture rules for addresses,
 * a size cap and the check or drawing of the bytes. Name lookup and connection go through
 * website_network(), which can be replaced.
 */
#include "domain/image_materials/website_images.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <boost/url.hpp>

#include "domain/image_materials/material_profile.h"
#include "domain/image_materials/website_address.h"
#include "platform/override.h"
#include "utils/http_client/http_client.h"
#include "utils/text.h"

namespace nuvra::domain::image_materials {
namespace {

namespace http = utils::http_client;

// 20 * 1024 * 1024 bytes, the "20 MB" of the messages.
constexpr std::size_t kDownloadLimit = 20'971'520;
constexpr int kMaxRequests = 4;  // the first and three redirects
constexpr std::string_view kUserAgent = "Nuvra Brand Kit Import/1.0";
constexpr std::string_view kAccept =
    "image/svg+xml,image/avif,image/webp,image/apng,image/png,image/jpeg";

bool public_v4(const std::array<std::uint8_t, 4>& a) {
  const auto in = [&](std::uint8_t first, std::uint8_t second_from, std::uint8_t second_to) {
    return a[0] == first && a[1] >= second_from && a[1] <= second_to;
  };
  const bool all = std::ranges::all_of(a, [](std::uint8_t b) { return b == 255; });
  const bool none = std::ranges::all_of(a, [](std::uint8_t b) { return b == 0; });
  return !(none || all || a[0] == 10 || in(172, 16, 31) || in(192, 168, 168) || a[0] == 127 ||
           in(169, 254, 254) || (a[0] >= 224 && a[0] <= 239) || in(100, 64, 127) ||
           (a[0] == 192 && a[1] == 0 && a[2] == 2) || (a[0] == 198 && a[1] == 51 && a[2] == 100) ||
           (a[0] == 203 && a[1] == 0 && a[2] == 113));
}

bool allowed_location_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }

// The location resolved against the current address; none when it does not parse.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  // Control characters other than tab, and bytes outside ASCII, make the whole location invalid.
  if (location.empty() || !std::ranges::all_of(location, [](char c) {
        return allowed_location_byte(static_cast<unsigned char>(c));
      })) {
    return std::nullopt;
  }
  // Tabs are dropped and what the strict parser refuses is encoded, as a browser does.
  std::string kept;
  std::ranges::copy_if(location, std::back_inserter(kept), [](char c) { return c != '\t'; });
  auto prepared = prepare_url_text(kept);
  if (!prepared) return std::nullopt;
  auto base_url = boost::urls::parse_uri(base);
  auto reference = boost::urls::parse_uri_reference(*prepared);
  if (!base_url || !reference) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*base_url, *reference, out)) return std::nullopt;
  return std::string(out.buffer());
}

// Empty when the address does not parse. screened_website_get calls it after
// resolve_public_website_addresses has parsed the same text.
std::string host_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed ? ascii_lowercase(parsed->encoded_host()) : std::string();
}

// Adds nothing to the base class, whose own methods already use the system's resolver.
class SystemNetwork : public WebsiteNetwork {};

}  // namespace

bool is_public_ip_address(std::string_view ip) {
  const std::string text(ip);
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return public_v4(v4);
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return false;
  constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), v6.begin())) {
    return public_v4({v6[12], v6[13], v6[14], v6[15]});
  }
  const bool zero_head = std::all_of(v6.begin(), v6.begin() + 15, [](auto b) { return b == 0; });
  if (zero_head && (v6[15] == 0 || v6[15] == 1)) return false;  // :: and ::1
  if (v6[0] == 0xff) return false;                              // multicast
  // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0xbf & 0xc0 is
  // 0x80.
  if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return false;    // link-local
  // Dropping the lowest bit lets one comparison cover both fc and fd.
  if ((v6[0] & 0xfe) == 0xfc) return false;                     // unique local
  if (v6[0] == 0x20 && v6[1] == 0x01 && v6[2] == 0x0d && v6[3] == 0xb8) return false;
  return true;
}

Result<std::vector<std::string>> WebsiteNetwork::resolve(std::string_view host,
                                                         std::uint16_t port) const {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With a socket type set, the resolver does not list each address once for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(host);
  if (getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return fail("The website could not be resolved");
  }
  std::vector<std::string> ips;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* address =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (inet_ntop(a->ai_family, address, text, sizeof text) == nullptr) continue;
    // Repeated addresses are dropped while the resolver's order is kept.
    if (std::ranges::find(ips, std::string(text)) == ips.end()) ips.emplace_back(text);
  }
  // The list belongs to the resolver's library and is released before either return below; the
  // texts are copies.
  freeaddrinfo(found);
  if (ips.empty()) return fail("The website could not be resolved");
  return ips;
}

std::optional<std::string> WebsiteNetwork::connect_to(std::string_view, std::uint16_t) const {
  return std::nullopt;
}

const WebsiteNetwork& website_network() {
  static SystemNetwork system;
  return platform::current_or<WebsiteNetwork>(system);
}

// A host with both public and private addresses is accepted, but only the public ones are
// returned, and the client is pinned to those. A successful result holds at least one address.
Result<std::vector<WebsiteAddress>> resolve_public_website_addresses(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->encoded_host().empty()) return fail("Enter a valid public HTTPS website");
  std::string host = ascii_lowercase(parsed->encoded_host());
  // Refused by name, before any lookup is made.
  if (host == "localhost" || host.ends_with(".local")) {
    return fail("The website must be publicly reachable");
  }
  // A bracketed IPv6 literal resolves without its brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::uint16_t port = 443;
  if (parsed->has_port()) port = parsed->port_number();
  NUVRA_TRY_LET(auto ips, website_network().resolve(host, port));
  std::vector<WebsiteAddress> kept;
  for (std::string& ip : ips) {
    if (is_public_ip_address(ip)) kept.push_back({std::move(ip), port});
  }
  if (kept.empty()) return fail("The website must resolve to a public address");
  return kept;
}

// The address is resolved first and judged afterwards, so a relative one is held to the same rules
// as an absolute one. The host may differ from the page's, as with pictures served from a CDN.
std::optional<std::string> resolve_website_image_url(std::string_view address,
                                                     std::string_view page_url, bool allow_svg) {
  auto prepared = prepare_url_text(trim(address));
  if (!prepared) return std::nullopt;
  auto base = boost::urls::parse_uri(page_url);
  auto reference = boost::urls::parse_uri_reference(*prepared);
  if (!base || !reference) return std::nullopt;
  boost::urls::url url;
  if (!boost::urls::resolve(*base, *reference, url)) return std::nullopt;
  if (ascii_lowercase(url.scheme()) != "https" || url.encoded_host().empty() ||
      url.has_userinfo() || (url.has_port() && url.port() != "443")) {
    return std::nullopt;
  }
  url.remove_fragment();
  url.remove_port();
  url.set_encoded_host(ascii_lowercase(url.encoded_host()));
  url.set_scheme("https");
  // The ending is judged in lower case; the address keeps its own letters.
  const std::string path = ascii_lowercase(url.encoded_path());
  // Only the path is looked at, so a query that ends in ".gif" does not rule a picture out.
  if (path.ends_with(".gif") || path.ends_with(".ico")) return std::nullopt;
  if (path.ends_with(".svg") && !allow_svg) return std::nullopt;
  if (url.encoded_path().empty()) url.set_encoded_path("/");
  return std::string(url.buffer());
}

WebsiteClient::WebsiteClient(std::string host, std::uint16_t port,
                             const std::vector<WebsiteAddress>& addresses) {
  std::string pinned = host + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) pinned += ",";
    const bool v6 = addresses[i].ip.find(':') != std::string::npos;
    pinned += v6 ? "[" + addresses[i].ip + "]" : addresses[i].ip;
  }
  resolve_ = {std::move(pinned)};
  if (auto elsewhere = website_network().connect_to(host, port)) connect_to_ = {*elsewhere};
}

http::HttpRequest WebsiteClient::get(std::string url,
                                     std::vector<std::pair<std::string, std::string>> headers,
                                     std::string user_agent) const {
  http::HttpRequest get;
  get.url = std::move(url);
  get.timeout = std::chrono::seconds(12);
  get.https_proxy = "";  // never through a proxy: the screened addresses are the ones reached
  get.http_proxy = "";
  get.user_agent = std::move(user_agent);
  get.headers = std::move(headers);
  // Copied rather than moved, so that one client can make several requests to its host.
  get.resolve = resolve_;
  get.connect_to = connect_to_;
  return get;
}

// Returns the first answer that is not a redirect, whatever its status: a 404 is a success here,
// so callers have to check the status themselves.
Result<ScreenedAnswer> screened_website_get(std::string url, const ScreenedGetRules& rules) {
  for (int request = 1;; ++request) {
    // Done inside the loop because a redirect may lead to another host. Pinning the request to
    // this very result prevents a second lookup from giving an address that was not screened.
    NUVRA_TRY_LET(auto addresses, resolve_public_website_addresses(url));
    WebsiteClient client(host_of(url), addresses.front().port, addresses);
    // "identity" asks for an uncompressed body, so the size limits count the bytes of the file
    // itself.
    auto exchange = std::make_unique<http::HttpExchange>(client.get(
        url, {{"Accept", rules.accept}, {"Accept-Encoding", "identity"}}, std::string(kUserAgent)));
    if (auto started = exchange->start(); !started) {
      return fail("{}{}", rules.read_failed, started.error().message);
    }
    const long status = exchange->status();
    if (status < 300 || status > 399) {
      return ScreenedAnswer{std::move(exchange), std::move(url), std::move(client)};
    }
    auto location = exchange->header("location");
    auto next = location ? resolve_location(url, *location) : std::nullopt;
    // A 3xx answer without a location, such as a 304, ends here too.
    if (!next) return fail(rules.invalid_redirect);
    // The hop rule may rewrite the address, and the next pass screens and requests what it
    // returns.
    NUVRA_TRY_ASSIGN(url, rules.next_hop(*next));
    // The fourth request may still be answered, but not with another redirect. The target is
    // judged first, so a bad one is reported as such even on the last request.
    if (request == kMaxRequests) return fail(rules.too_many_redirects);
  }
}

// False also when the length is missing or not a plain number, so the body must still be read
// through read_capped_body. At most 18 digits reach std::stoull, which therefore cannot overflow.
bool declares_body_over(const http::HttpExchange& exchange, std::size_t limit) {
  auto length = exchange.header("content-length");
  if (!length || length->empty() ||
      !std::ranges::all_of(*length, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // More digits than any limit has is over it too.
  return length->size() > 18 || std::stoull(std::string(*length)) > limit;
}

Result<std::string> read_capped_body(http::HttpExchange& exchange, std::size_t limit,
                                     std::string_view read_failed, std::string_view too_large) {
  std::string body;
  while (true) {
    auto piece = exchange.read_some();
    if (!piece) return fail("{}{}", read_failed, piece.error().message);
    // A piece without a value marks the end of the body; a body of exactly `limit` bytes is still
    // returned.
    if (!*piece) return body;
    // Only what fits under the cap counts: one byte past the limit settles it.
    body.append(**piece, 0, std::min((*piece)->size(), limit + 1 - body.size()));
    // Leaves at most `limit` bytes for the next pass, so the subtraction above cannot wrap. With a
    // limit of 10, 8 bytes held and 5 arriving, 3 are added and the 11 bytes fail.
    if (body.size() > limit) return fail(std::string(too_large));
  }
}

Result<WebsiteImage> import_website_image(std::string_view address, std::string_view website) {
  auto first = resolve_website_image_url(address, website, /*allow_svg=*/true);
  if (!first) return fail("Website image must be a public HTTPS image from the official website");
  // The hop rule refers to the local `website`, so these rules must not outlive this call.
  const ScreenedGetRules rules{
      std::string(kAccept),
      "Could not read website image: ", "The website image redirect is invalid",
      "The website image redirected too many times",
      [&](const std::string& next) -> Result<std::string> {
        // The target is already absolute, so the website serves only as a formal base here; what
        // counts is the screening of scheme, port and ending.
        auto screened = resolve_website_image_url(next, website, /*allow_svg=*/true);
        if (!screened) return fail("Website image redirects must use a public HTTPS image");
        return std::move(*screened);
      }};
  NUVRA_TRY_LET(ScreenedAnswer answer, screened_website_get(std::move(*first), rules));
  http::HttpExchange& exchange = *answer.exchange;
  const long status = exchange.status();
  if (status < 200 || status > 299) {
    return fail("Could not read website image (HTTP {})", status);
  }
  // Spares the download when the answer itself admits to being too large.
  if (declares_body_over(exchange, kDownloadLimit))
    return fail("Website image must be at most 20 MB");
  // The address came out of resolve_website_image_url, so it parses again. After a redirect, the
  // ending of the final address decides, not that of the first.
  const std::string path = ascii_lowercase(boost::urls::parse_uri(answer.url)->encoded_path());
  const auto type = exchange.header("content-type");
  // Either sign is enough, since an SVG may be served from an address without the ending.
  // Parameters after the type, as in "image/svg+xml; charset=utf-8", do no harm.
  const bool svg =
      path.ends_with(".svg") || (type && type->size() > 12 && type->starts_with("image/svg+xml"));
  NUVRA_TRY_LET(std::string body,
                read_capped_body(exchange, kDownloadLimit, "Could not read website image: ",
                                 "Website image must be at most 20 MB"));
  // SVG is drawn into a picture, while other bodies go through the check of their bytes, whatever
  // type the server declared.
  NUVRA_TRY_LET(ReferenceImageFile file, svg ? rasterize_svg_logo(std::move(body))
                                             : validate_reference_image_bytes(std::move(body)));
  return WebsiteImage{std::move(file), std::move(answer.url)};
}

}  // namespace nuvra::domain::image_materials
