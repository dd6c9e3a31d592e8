// Pictures taken from a brand's or product's public website: addresses screened to public
// network addresses (every redirect hop again), the request pinned to what was screened, and
// the picture checked like a local file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/image_materials/material_set_store.h"
#include "utils/error.h"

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

struct WebsiteImage {
  ReferenceImageFile file;  // an SVG already drawn as PNG
  std::string url;          // the address finally read, after redirects
};
// One picture over public HTTPS, at most three redirects, each hop screened again.
Result<WebsiteImage> import_website_image(std::string_view address, std::string_view website);

}  // namespace nuvra::domain::image_materials
