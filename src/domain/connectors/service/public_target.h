// Where an outside call may go: a host's addresses when every one of them is public.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace nuvra::domain::connectors::service {

struct PublicTargetRefusal {
  std::string code;
  std::string message;
};

// Loopback, private, link-local, shared, multicast, unspecified and reserved addresses, in
// IPv4 or IPv6 text form (IPv4-mapped IPv6 judged as its IPv4 address).
bool is_public_ip_address(const std::string& address);

// localhost, ".localhost" and ".local" names refused; an address literal stands for itself;
// a name is resolved and refused unless it gives addresses and all of them are public.
std::expected<std::vector<std::string>, PublicTargetRefusal> check_public_web_target(
    const std::string& host, std::uint16_t port);

}  // namespace nuvra::domain::connectors::service
