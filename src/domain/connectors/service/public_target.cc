// The public-address check of outside calls.
#include "domain/connectors/service/public_target.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "utils/text.h"

namespace nuvra::domain::connectors::service {
namespace {

// Every refused address or name gets this one answer, so the caller does not learn which rule
// applied. Only a failed lookup has its own code.
PublicTargetRefusal private_refusal() {
  return {"web_http_private_address",
          "Only public websites can be read; local and private network addresses are refused."};
}

// Expects the octets in written order, a[0] being the leftmost. Whatever no rule below names
// counts as public.
bool public_v4(const std::array<unsigned char, 4>& a) {
  // The benchmarking range is public by rule: test networks use it as a stand-in internet.
  if (a[0] == 198 && (a[1] == 18 || a[1] == 19)) return true;
  if (a[0] == 0 || a[0] == 10 || a[0] == 127) return false;
  // The mask keeps the top two bits, so second octets 64 to 127 match: 100 gives 64 and is
  // refused, 128 gives 128 and passes.
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return false;  // shared address space
  if (a[0] == 169 && a[1] == 254) return false;
  // Second octets 16 to 31: 20 & 0xF0 is 16, while 32 stays 32 and passes.
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;
  if (a[0] == 192 && a[1] == 168) return false;
  if (a[0] == 192 && a[1] == 0 && (a[2] == 0 || a[2] == 2)) return false;
  if (a[0] == 198 && a[1] == 51 && a[2] == 100) return false;
  if (a[0] == 203 && a[1] == 0 && a[2] == 113) return false;
  if (a[0] >= 224) return false;  // multicast and reserved
  return true;
}

// Reads 16 bytes in network order.
bool public_v6(const unsigned char* b) {
  static const unsigned char kZero[16] = {};
  // 2001:2::/48, the IPv6 benchmarking range, is public like 198.18.0.0/15.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x02 && b[4] == 0 && b[5] == 0) {
    return true;
  }
  // Covers "::" and "::1".
  if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return false;
  const bool mapped = std::memcmp(b, kZero, 10) == 0 && b[10] == 0xFF && b[11] == 0xFF;
  if (mapped) return public_v4({b[12], b[13], b[14], b[15]});
  if ((b[0] & 0xFE) == 0xFC) return false;                                         // unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;                         // link-local
  if (b[0] == 0xFF) return false;                                                  // multicast
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // docs
  return true;
}

}  // namespace

// Text that is neither form, such as a host name, is not public.
bool is_public_ip_address(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    std::array<unsigned char, 4> a;
    // inet_pton writes network order, so the bytes can be copied without swapping.
    std::memcpy(a.data(), &v4, 4);
    return public_v4(a);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return public_v6(v6.s6_addr);
  return false;
}

std::expected<std::vector<std::string>, PublicTargetRefusal> check_public_web_target(
    const std::string& host_text, std::uint16_t port) {
  // Lowercase makes the name checks below independent of case. The brackets go because inet_pton
  // does not accept them: "[::1]" becomes "::1".
  std::string host = ascii_lowercase(host_text);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) {
    return std::unexpected(private_refusal());
  }
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (!is_public_ip_address(host)) return std::unexpected(private_refusal());
    return std::vector<std::string>{host};
  }
  addrinfo hints{};
  // Asks for both families, so a private IPv6 address beside a public IPv4 one is seen.
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the lookup may list each address several times.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
    return std::unexpected(
        PublicTargetRefusal{"web_http_dns_failed", "The site's name could not be resolved."});
  }
  std::vector<std::string> addresses;
  bool refused = false;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
    // One private address refuses the whole name. The loop runs on so that the list is always
    // freed below.
    if (!is_public_ip_address(text)) refused = true;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  freeaddrinfo(found);
  if (refused || addresses.empty()) return std::unexpected(private_refusal());
  // The addresses that were checked, without repeats; another lookup of the name could answer
  // differently.
  return addresses;
}

}  // namespace nuvra::domain::connectors::service
