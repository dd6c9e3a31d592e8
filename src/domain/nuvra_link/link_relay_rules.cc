#include "domain/nuvra_link/link_relay_rules.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "utils/json_reader.h"
#include "utils/record.h"

namespace nuvra::domain::nuvra_link {

namespace {

struct TicketReply {
  std::string ticket;
  std::string url;
  std::uint64_t expires_at = 0;
};
NUVRA_RECORD(TicketReply, "Ticket", field("ticket", &T::ticket), field("url", &T::url),
             field("expiresAt", &T::expires_at));

struct Incoming {
  std::string t;
  std::string conn;
};
NUVRA_RECORD(Incoming, "Incoming", field("t", &T::t), field("conn", &T::conn));

}  // namespace

std::string trim_relay_url(std::string_view url) {
  std::string out(url);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

bool relay_url_allowed(std::string_view url) {
  const std::string u = trim_relay_url(url);
  return u.starts_with("wss://") || u.starts_with("ws://127.0.0.1:") ||
         u.starts_with("ws://localhost:");
}

bool valid_relay_conn(std::string_view conn) {
  return conn.size() == 16 && std::all_of(conn.begin(), conn.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<RelayTicket> read_relay_ticket(const boost::json::value& reply,
                                      std::optional<std::string_view> text) {
  auto read = text ? from_json_text<TicketReply>(*text) : from_json_value<TicketReply>(reply);
  if (!read) return fail("relay ticket unreadable");
  if (!relay_url_allowed(read->url)) return fail("relay url refused");
  return RelayTicket{std::move(read->ticket), trim_relay_url(read->url), read->expires_at};
}

bool relay_unavailable_error(std::string_view error) {
  return error.ends_with("401") || error.ends_with("403") || error.ends_with("503");
}

std::string relay_incoming_conn(std::string_view message) {
  auto incoming = from_json_text<Incoming>(message);
  if (!incoming || incoming->t != "incoming" || !valid_relay_conn(incoming->conn)) return {};
  return incoming->conn;
}

}  // namespace nuvra::domain::nuvra_link
