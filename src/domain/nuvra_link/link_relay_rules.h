// The rules of the cloud relay's tickets and announcements, apart from the sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::nuvra_link {

struct RelayTicket {
  std::string ticket;
  // Without trailing "/".
  std::string url;
  std::uint64_t expires_at = 0;
};

// Trailing "/" removed, then "wss://", or plain "ws://" only to this machine with a port.
bool relay_url_allowed(std::string_view url);
std::string trim_relay_url(std::string_view url);
// Exactly 16 characters of "0"-"9" and "a"-"f".
bool valid_relay_conn(std::string_view conn);
// The reply of the ticket request: "relay ticket unreadable" or "relay url refused". `text`,
// the reply's text when it names a key twice, is read instead of the parsed reply, which kept
// only the last value: a ticket that names a key twice is unreadable.
Result<RelayTicket> read_relay_ticket(const boost::json::value& reply,
                                      std::optional<std::string_view> text = std::nullopt);
// A cloud failure that means the relay is not offered to this account (401, 403, 503).
bool relay_unavailable_error(std::string_view error);
// The conn of a control-socket text message announcing a phone; empty when it announces none.
std::string relay_incoming_conn(std::string_view message);

}  // namespace nuvra::domain::nuvra_link
