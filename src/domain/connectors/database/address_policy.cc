// The database address guard and name resolution.
#include "domain/connectors/database/address_policy.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <future>

#include "domain/connectors/database/database_errors.h"
#include "utils/blocking_future.h"

namespace nuvra::domain::connectors::database {
namespace {

// Decides whether a database host may be contacted and with which addresses. A host is read as a
// numeric address or else looked up by name, and the results pass first the refusal of forbidden
// ranges, then the classification as local, private or public. For a name, the widest class found
// among its addresses stands for the whole target, and a public target is refused unless the TLS
// mode verifies the certificate. The refusal must run before the classification, since some
// forbidden addresses lie inside ranges that classify as private.
constexpr std::string_view kForbidden =
    "This address is link-local or a cloud metadata service; Nuvra does not connect to it.";
constexpr std::string_view kTlsRequired =
    "This database is on the internet, so the connection must be encrypted with a verified "
    "certificate. Choose \"Encrypted, verify certificate\".";

std::optional<std::uint32_t> ipv4_of(const DatabaseAddress& a) {
  if (a.storage.ss_family == AF_INET) {
    return ntohl(reinterpret_cast<const sockaddr_in&>(a.storage).sin_addr.s_addr);
  }
  if (a.storage.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a.storage).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::uint32_t v4;
      // The IPv4 part is the last 4 of the 16 bytes, in network order; it is copied out because
      // the byte array need not be aligned for a 32-bit read.
      std::memcpy(&v4, v6.s6_addr + 12, 4);
      return ntohl(v4);
    }
  }
  return std::nullopt;
}

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}
constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
         std::uint32_t(d);
}

const in6_addr* ipv6_of(const DatabaseAddress& a) {
  if (a.storage.ss_family != AF_INET6) return nullptr;
  return &reinterpret_cast<const sockaddr_in6&>(a.storage).sin6_addr;
}

// Compares byte by byte until the prefix is used up. For a 10-bit prefix the first byte is
// compared whole and the second with mask 0xC0, so fe80:: to febf:: match. A network text that
// does not parse matches nothing.
bool in_v6(const in6_addr& a, std::string_view net, int bits) {
  in6_addr n{};
  if (::inet_pton(AF_INET6, std::string(net).c_str(), &n) != 1) return false;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF;
    if ((a.s6_addr[i] & mask) != (n.s6_addr[i] & mask)) return false;
  }
  return true;
}

// The caller must pass an IPv4 or IPv6 address whose length fits the storage: other families would
// be read as IPv6. The port is written here because neither the literal parser nor the lookup sets
// one. The text is filled too, since equality of addresses rests on text and port.
DatabaseAddress from_sockaddr(const sockaddr* sa, socklen_t length, std::uint16_t port) {
  DatabaseAddress out;
  std::memcpy(&out.storage, sa, length);
  out.length = length;
  out.port = port;
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(out.storage);
    in.sin_port = htons(port);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out.storage);
    in6.sin6_port = htons(port);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  }
  out.text = text;
  return out;
}

// Orders the classes by how far the connection reaches, so that the widest one wins when a name
// has several addresses.
int rank(DatabaseNetworkClass c) {
  switch (c) {
    case DatabaseNetworkClass::kLocal:
      return 0;
    case DatabaseNetworkClass::kPublic:
      return 2;
    default:
      return 1;
  }
}

}  // namespace

std::string_view database_network_class_id(DatabaseNetworkClass value) {
  switch (value) {
    case DatabaseNetworkClass::kLocal:
      return "local";
    case DatabaseNetworkClass::kPrivate:
      return "private";
    case DatabaseNetworkClass::kPublic:
      return "public";
    case DatabaseNetworkClass::kSsh:
      return "ssh";
  }
  // Reached for a value outside the enum, which is then reported as the widest class.
  return "public";
}

std::optional<DatabaseAddress> parse_ip_literal(std::string_view host, std::uint16_t port) {
  // inet_pton needs a terminated string, which a view does not promise. Brackets or a shortened
  // form such as 127.1 do not parse, so such a host goes on to the name lookup and its results are
  // checked there.
  const std::string text(host);
  sockaddr_in in{};
  if (::inet_pton(AF_INET, text.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    return from_sockaddr(reinterpret_cast<sockaddr*>(&in), sizeof in, port);
  }
  sockaddr_in6 in6{};
  if (::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    return from_sockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6, port);
  }
  return std::nullopt;
}

bool is_forbidden_database_address(const DatabaseAddress& address) {
  if (auto a = ipv4_of(address)) {
    return *a == 0 || *a == 0xFFFFFFFFu || in_v4(*a, v4(224, 0, 0, 0), 4) ||
           in_v4(*a, v4(169, 254, 0, 0), 16) || *a == v4(100, 100, 100, 200);
  }
  const in6_addr* a = ipv6_of(address);
  // An address of neither family is refused, not let through.
  if (a == nullptr) return true;
  // The last entry is a single address inside fc00::/7, so without this line it would pass as a
  // private one.
  return IN6_IS_ADDR_UNSPECIFIED(a) || in_v6(*a, "ff00::", 8) || in_v6(*a, "fe80::", 10) ||
         in_v6(*a, "fd00:ec2::254", 128);
}

DatabaseNetworkClass classify_database_address(const DatabaseAddress& address) {
  if (auto a = ipv4_of(address)) {
    if (in_v4(*a, v4(127, 0, 0, 0), 8)) return DatabaseNetworkClass::kLocal;
    if (in_v4(*a, v4(10, 0, 0, 0), 8) || in_v4(*a, v4(172, 16, 0, 0), 12) ||
        in_v4(*a, v4(192, 168, 0, 0), 16) || in_v4(*a, v4(100, 64, 0, 0), 10) ||
        in_v4(*a, v4(169, 254, 0, 0), 16)) {
      return DatabaseNetworkClass::kPrivate;
    }
    return DatabaseNetworkClass::kPublic;
  }
  const in6_addr* a = ipv6_of(address);
  if (a == nullptr) return DatabaseNetworkClass::kPublic;
  if (IN6_IS_ADDR_LOOPBACK(a)) return DatabaseNetworkClass::kLocal;
  if (in_v6(*a, "fc00::", 7) || in_v6(*a, "fe80::", 10) || in_v6(*a, "fd7a:115c:a1e0::", 48)) {
    return DatabaseNetworkClass::kPrivate;
  }
  return DatabaseNetworkClass::kPublic;
}

Result<DatabaseTarget> check_database_address(const DatabaseAddress& address, bool strict) {
  if (is_forbidden_database_address(address)) {
    return fail(database_error("database_address_not_allowed", kForbidden));
  }
  const DatabaseNetworkClass c = classify_database_address(address);
  if (c == DatabaseNetworkClass::kPublic && strict) {
    return fail(database_error("database_tls_required", kTlsRequired));
  }
  return DatabaseTarget{{address}, c};
}

// Success gives the addresses in resolver order, none of them checked yet. A timeout sets
// timed_out; a failed lookup or one the runtime refused leaves it false, and the caller picks its
// message by that flag.
std::expected<std::vector<DatabaseAddress>, LookupFailure> lookup_host(
    std::string_view host, std::uint16_t port, std::chrono::milliseconds limit) {
  using Answer = std::optional<std::vector<DatabaseAddress>>;
  // The lookup cannot be interrupted; past the limit it finishes on its own and is dropped. It
  // is blocking work of the shared runtime, whose stop awaits it.
  std::future<Result<Answer>> answer =
      run_blocking_future("database_host_lookup", [name = std::string(host), port]() -> Answer {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Asking for stream sockets keeps the resolver from listing the same address again for
        // other socket types.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
        std::vector<DatabaseAddress> out;
        for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
          if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
            out.push_back(from_sockaddr(a->ai_addr, a->ai_addrlen, port));
          }
        }
        ::freeaddrinfo(found);
        return out;
      });
  if (answer.wait_for(limit) != std::future_status::ready) {
    return std::unexpected(LookupFailure{true});
  }
  // Refused at the program's stop: as a name that could not be looked up.
  Result<Answer> ran = answer.get();
  if (!ran) return std::unexpected(LookupFailure{false});
  Answer result = std::move(*ran);
  if (!result) return std::unexpected(LookupFailure{false});
  return std::move(*result);
}

Result<DatabaseTarget> resolve_database_target(std::string_view host, std::uint16_t port,
                                               DatabaseTlsMode tls) {
  // A literal needs no lookup and has a single address, so the TLS rule can be applied at once.
  if (auto literal = parse_ip_literal(host, port)) {
    return check_database_address(*literal, tls != DatabaseTlsMode::kVerify);
  }
  auto found = lookup_host(host, port, std::chrono::seconds(5));
  if (!found) {
    return fail(database_error("database_unreachable",
                               found.error().timed_out
                                   ? "Looking up the server name took too long."
                                   : "The server name could not be found. Check the host."));
  }
  DatabaseTarget target;
  bool first = true;
  // At most the first 8 addresses are checked and handed on; later ones are left out of the target
  // altogether. One forbidden address among the 8 refuses the whole name.
  for (std::size_t i = 0; i < found->size() && i < 8; ++i) {
    // The TLS rule is put off with strict set to false and applied once below, when the class of
    // the whole target is known.
    NUVRA_TRY_LET(DatabaseTarget one, check_database_address((*found)[i], false));
    const DatabaseAddress& address = one.addresses.front();
    if (std::find(target.addresses.begin(), target.addresses.end(), address) ==
        target.addresses.end()) {
      target.addresses.push_back(address);
    }
    // The widest class is kept: a name with one private and one public address becomes public,
    // whichever comes first, and then needs verified TLS for both.
    if (first || rank(one.network_class) > rank(target.network_class)) {
      target.network_class = one.network_class;
    }
    first = false;
  }
  // The lookup can succeed and still give nothing usable, since addresses of other families were
  // dropped.
  if (target.addresses.empty()) {
    return fail(database_error("database_unreachable", "The server name has no address."));
  }
  if (target.network_class == DatabaseNetworkClass::kPublic && tls != DatabaseTlsMode::kVerify) {
    return fail(database_error("database_tls_required", kTlsRequired));
  }
  return target;
}

}  // namespace nuvra::domain::connectors::database
