// Tests that read public websites from a loopback HTTPS server: every name (not an address
// literal) resolves to a private and a public address (only the public one may be used),
// "private.example.com" to a private one alone, "unknown.example.com" to nothing, and the screened
// request for any name is sent to the server, whose certificate names `kSiteHost`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/image_materials/website_images.h"
#include "platform/override.h"
#include "testing/tls_server.h"
#include "utils/http_client/http_client.h"

namespace nuvra::domain::image_materials {

class LoopbackNetwork : public WebsiteNetwork {
 public:
  explicit LoopbackNetwork(std::uint16_t port) : port_(port) {}
  Result<std::vector<std::string>> resolve(std::string_view host, std::uint16_t) const override {
    // An address literal gives itself, as with the system resolver.
    if (host.find_first_not_of("0123456789.") == std::string_view::npos ||
        host.find(':') != std::string_view::npos) {
      return std::vector<std::string>{std::string(host)};
    }
    if (host == "unknown.example.com") return fail("The website could not be resolved");
    if (host == "private.example.com") return std::vector<std::string>{"192.168.1.5"};
    return std::vector<std::string>{"192.168.1.5", "93.184.216.34"};
  }
  std::optional<std::string> connect_to(std::string_view host, std::uint16_t port) const override {
    return fmt::format("{}:{}:127.0.0.1:{}", host, port, port_);
  }

 private:
  std::uint16_t port_;
};

// A whole HTTP answer with its length and the connection closed.
inline std::string http_answer(std::string_view status, std::string_view headers,
                               std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                     headers, body.size(), body);
}

// The server standing in for public sites, reached through the address screen's seam.
class LoopbackWebsite {
 public:
  explicit LoopbackWebsite(const std::string& host)
      : server(host), network_(server.port()), scoped_(network_) {
    utils::http_client::use_ca_bundle_for_testing(server.certificate_file().string());
  }
  ~LoopbackWebsite() { utils::http_client::use_ca_bundle_for_testing(""); }

  testing::TlsServer server;

 private:
  LoopbackNetwork network_;
  platform::ScopedOverride<WebsiteNetwork> scoped_;
};

}  // namespace nuvra::domain::image_materials
