// Which addresses the database connector may reach: link-local and cloud metadata addresses
// are refused, local, private and public ones classified, and a public one needs verified TLS.
// The client is then given exactly the checked addresses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connectors/database/database_settings.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::database {

enum class DatabaseNetworkClass { kLocal, kPrivate, kPublic, kSsh };
std::string_view database_network_class_id(DatabaseNetworkClass value);

struct DatabaseAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  // Numeric form without brackets ("127.0.0.1", "::1").
  std::string text;
  std::uint16_t port = 0;
  friend bool operator==(const DatabaseAddress& a, const DatabaseAddress& b) {
    return a.text == b.text && a.port == b.port;
  }
};

struct DatabaseTarget {
  std::vector<DatabaseAddress> addresses;
  DatabaseNetworkClass network_class = DatabaseNetworkClass::kLocal;
};

// A numeric IPv4 or IPv6 address, or none.
std::optional<DatabaseAddress> parse_ip_literal(std::string_view host, std::uint16_t port);

bool is_forbidden_database_address(const DatabaseAddress& address);
DatabaseNetworkClass classify_database_address(const DatabaseAddress& address);

// `strict`: the TLS mode is other than verify, so a public address is refused.
Result<DatabaseTarget> check_database_address(const DatabaseAddress& address, bool strict);

// The system resolver within `limit`; at most `max` addresses in resolver order. The error
// says whether the lookup timed out.
struct LookupFailure {
  bool timed_out = false;
};
std::expected<std::vector<DatabaseAddress>, LookupFailure> lookup_host(
    std::string_view host, std::uint16_t port, std::chrono::milliseconds limit);

// A direct connection's target (no jump host).
Result<DatabaseTarget> resolve_database_target(std::string_view host, std::uint16_t port,
                                               DatabaseTlsMode tls);

}  // namespace nuvra::domain::connectors::database
