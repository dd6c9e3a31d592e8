// The client side of a connection to a LAN node: TLS 1.3 to the node's private address with the
// exact certificate the cloud authority listed for it (no certificate authority takes part),
// and one JSON request line answered by one JSON reply line, bounded in size and time, while
// the session it serves keeps being checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include <boost/json/value.hpp>

#include "commands/sandbox/lan/lan_owner.h"
#include "utils/error.h"
#include "utils/record.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace nuvra::commands::sandbox {

// One node the cloud authority lists for the account.
struct Node {
  std::string organization_id;
  std::string organization_name;
  std::string node_id;
  std::string host;
  std::uint16_t port = 0;
  std::string tls_server_name;
  std::string tls_cert_der_base64;
  friend bool operator==(const Node&, const Node&) = default;
};
NUVRA_RECORD(Node, "Node", field("organizationId", &T::organization_id),
             field("organizationName", &T::organization_name), field("nodeId", &T::node_id),
             field("host", &T::host), field("port", &T::port),
             field("tlsServerName", &T::tls_server_name),
             field("tlsCertDerBase64", &T::tls_cert_der_base64))

// The certificate's DER bytes; "lan_discovery_invalid" for more than 32,768 characters or text
// that is not padded standard Base64.
Result<std::vector<std::uint8_t>> decode_lan_node_certificate(const Node& node);

// 10/8, 172.16/12, 192.168/16, 169.254/16, 100.64/10, fc00::/7 and fe80::/10; never loopback,
// mapped or public addresses.
bool is_private_lan_address(const sockaddr* address);
bool is_private_lan_address(std::string_view ip_text);

struct LanTlsConfig {
  std::shared_ptr<SSL_CTX> context;
  std::string server_name;
  bool server_name_is_ip = false;
};
Result<LanTlsConfig> build_lan_tls_config(const Node& node);

class LanConnection {
 public:
  LanConnection();
  ~LanConnection();
  LanConnection(LanConnection&&) noexcept;
  LanConnection& operator=(LanConnection&&) noexcept;
  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The one connection of a session; empty while an exchange runs and for good after any
// exchange that did not read a whole reply line.
using LanConnectionSlot = std::optional<LanConnection>;

inline constexpr auto kLanConnectLimit = std::chrono::seconds(12);

// Resolves the node's host, refuses any address outside the private LAN ranges, then connects
// within `limit`.
Result<LanConnection> connect_lan_node(const Node& node, const LanTlsConfig& tls,
                                       std::chrono::milliseconds limit = kLanConnectLimit);
// TCP to these addresses in order and the handshake, within `limit`: the part after the
// address check.
Result<LanConnection> connect_lan_addresses(const std::vector<sockaddr_storage>& addresses,
                                            const LanTlsConfig& tls,
                                            std::chrono::milliseconds limit);

struct LanLeaseView {
  std::string run;
  std::string token;
  std::int64_t expires_at = 0;
};

// What an exchange keeps re-checking while it waits: the lease, the owner, then the project
// (its snapshot and its held directory).
struct LanSessionWatch {
  LanOwner owner;
  std::function<Status()> project;
  std::chrono::milliseconds interval{500};
};

// The reply line's fields, or "lan_response_invalid".
struct LanReply {
  std::uint16_t status = 0;
  boost::json::value data;
  boost::json::value error;
};
NUVRA_RECORD(LanReply, "Reply", field("status", &T::status), field("data", &T::data).defaulted(),
             field("error", &T::error).defaulted())
Result<LanReply> parse_lan_reply(std::string_view line);
// The result of a parsed reply by its status.
Result<boost::json::value> map_lan_reply(LanReply reply);

struct LanOpLimits {
  std::size_t reply_bytes;
  std::chrono::milliseconds timeout;
};
LanOpLimits lan_op_limits(std::string_view op);

// One request line and its reply. `watch_failed` tells whether the watch ended it.
Result<boost::json::value> send_lan_request(LanConnectionSlot& slot, std::string_view op,
                                            const boost::json::value& args,
                                            const LanLeaseView& lease,
                                            const LanSessionWatch& watch,
                                            bool* watch_failed = nullptr);

}  // namespace nuvra::commands::sandbox
