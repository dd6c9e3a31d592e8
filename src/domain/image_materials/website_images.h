// What the website imports fetch from a brand's or product's public website: addresses
// screened to public network addresses (every redirect hop again), each request pinned to what
// was screened, and pictures checked like a local file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/image_materials/material_set_store.h"
#include "utils/error.h"
#include "utils/http_client/http_client.h"

namespace nuvra::domain::image_materials {

// Not loopback, private, link-local, shared, multicast, documentation, unspecified or
// broadcast; "::ffff:a.b.c.d" is judged as a.b.c.d. False for text that is no IP address.
bool is_public_ip_address(std::string_view ip);

// The system's name resolver and where a request connects; tests replace it.
class WebsiteNetwork {
 public:
  virtual ~WebsiteNetwork() = default;
  // The host's addresses in the resolver's order (an IP literal gives itself).
  virtual Result<std::vector<std::string>> resolve(std::string_view host, std::uint16_t port) const;
  // A "host:port:connect-host:connect-port" entry that sends the screened request elsewhere;
  // none in a real run.
  virtual std::optional<std::string> connect_to(std::string_view host, std::uint16_t port) const;
};
const WebsiteNetwork& website_network();

struct WebsiteAddress {
  std::string ip;
  std::uint16_t port = 443;
};
// The URL's host resolved to its public addresses only; "The website must be publicly
// reachable" for localhost and .local names, "The website could not be resolved", "The
// website must resolve to a public address".
Result<std::vector<WebsiteAddress>> resolve_public_website_addresses(std::string_view url);

// An address found on a page made absolute against the page: HTTPS, no credentials, port 443,
// no fragment; GIF and ICO pictures (and SVG unless allowed) give none.
std::optional<std::string> resolve_website_image_url(std::string_view address,
                                                     std::string_view page_url, bool allow_svg);

// Requests to one screened host: 12 seconds each, never through a proxy, the host reaching
// only its screened public addresses. Further requests through it stay on those addresses.
class WebsiteClient {
 public:
  WebsiteClient() = default;
  WebsiteClient(std::string host, std::uint16_t port, const std::vector<WebsiteAddress>& addresses);
  // A GET of `url` (on the pinned host) sending only these headers and, when not empty, the
  // user agent.
  utils::http_client::HttpRequest get(std::string url,
                                      std::vector<std::pair<std::string, std::string>> headers,
                                      std::string user_agent = "") const;

 private:
  std::vector<std::string> resolve_;
  std::vector<std::string> connect_to_;
};

// How a screened GET treats the hops of its redirects.
struct ScreenedGetRules {
  std::string accept;
  // Followed by the client's text: sending failed.
  std::string read_failed;
  std::string invalid_redirect;
  std::string too_many_redirects;
  // A redirect target, already resolved against the current address, screened and put in
  // the form the next request uses; its error ends the fetch.
  std::function<Result<std::string>(const std::string&)> next_hop;
};

struct ScreenedAnswer {
  std::unique_ptr<utils::http_client::HttpExchange> exchange;  // started; not a redirect
  std::string url;                                             // of the last request
  WebsiteClient client;                                        // that made it
};
// GET of an already screened address with the import's user agent, "Accept-Encoding:
// identity" and the rules' "Accept", each hop's host screened again and pinned; at most three
// redirects.
Result<ScreenedAnswer> screened_website_get(std::string url, const ScreenedGetRules& rules);

// True when the answer declares a body longer than `limit`.
bool declares_body_over(const utils::http_client::HttpExchange& exchange, std::size_t limit);
// The body, read through a cap of `limit` + 1 bytes: `too_large` when more arrives,
// `read_failed` followed by the client's text when reading fails.
Result<std::string> read_capped_body(utils::http_client::HttpExchange& exchange, std::size_t limit,
                                     std::string_view read_failed, std::string_view too_large);

struct WebsiteImage {
  ReferenceImageFile file;  // an SVG already drawn as PNG
  std::string url;          // the address finally read, after redirects
};
// One picture over public HTTPS, at most three redirects, each hop screened again.
Result<WebsiteImage> import_website_image(std::string_view address, std::string_view website);

}  // namespace nuvra::domain::image_materials
