// Link v2 invoke commands. They reach the server only through its state, never a session.
#include "commands/nuvra_link/link_v2_commands.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "commands/nuvra_link/link_host.h"
#include "commands/nuvra_link/link_v2_server.h"
#include "commands/nuvra_link/phone_tools.h"
#include "domain/nuvra_link/link_files.h"
#include "domain/nuvra_link/pairing.h"
#include "invoke/handler_frame.h"
#include "utils/aead.h"
#include "utils/time.h"

namespace nuvra::commands::nuvra_link {

namespace link = domain::nuvra_link;

namespace {

// Serves the commands that pair, list and forget phones. Creating an invite first makes sure the
// listener runs, since its port goes into the invite, then opens a random code in the server core
// and packs hosts, key and code into a link that is also drawn as a QR code. Listing joins the
// stored phone registry with the live server's presence, and works without a server. Forgetting
// removes the stored record before it tells the server. All of them are registered as blocking
// commands.
struct LinkInviteReply {
  std::string uri;
  std::string qr_svg;
  std::int64_t expires_at = 0;
  std::string desktop_id;
  std::string desktop_name;
  std::string fingerprint;
};
// The quoted names are the keys a reader of the reply sees; they don't follow a renamed C++ member
// by themselves.
NUVRA_RECORD(LinkInviteReply, "LinkInviteReply", field("uri", &T::uri), field("qrSvg", &T::qr_svg),
             field("expiresAt", &T::expires_at), field("desktopId", &T::desktop_id),
             field("desktopName", &T::desktop_name), field("fingerprint", &T::fingerprint));

// `online` is worked out anew for each listing and is not part of the stored record.
struct PhoneListEntry {
  link::PhoneRecord record;
  bool online = false;
};
NUVRA_RECORD(PhoneListEntry, "PhoneListEntry", field("record", &T::record).flatten(),
             field("online", &T::online));

// The LAN address first, then every interface address in 100.64.0.0/10 not yet listed.
std::vector<std::string> link_invite_hosts(std::uint16_t port) {
  std::vector<std::uint32_t> addresses;
  // Addresses are kept as host-order integers until the end, so a duplicate is found by plain
  // comparison. The LAN address goes in first and stays first.
  if (auto lan = link_host().lan_address()) addresses.push_back(*lan);
  ifaddrs* list = nullptr;
  // If the interfaces can't be read, the invite simply carries the LAN address, or no host at all
  // when that is missing too.
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      // An interface may have no address, so the null test must come before the family is read,
      // and the family test before the cast to an IPv4 address.
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
      const std::uint32_t ip =
          ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
      const bool shared_space =
          (ip >> 24) == 100 && ((ip >> 16) & 0xff) >= 64 && ((ip >> 16) & 0xff) <= 127;
      if (shared_space && std::find(addresses.begin(), addresses.end(), ip) == addresses.end()) {
        addresses.push_back(ip);
      }
    }
    ::freeifaddrs(list);
  }
  std::vector<std::string> hosts;
  for (std::uint32_t ip : addresses)
    hosts.push_back(fmt::format("{}:{}", link::ipv4_text(ip), port));
  return hosts;
}

Result<LinkInviteReply> create_invite() {
  NUVRA_TRY_LET(auto server, link_server_state());
  // The listener comes before the invite: its port is needed for the host list, and a failure here
  // returns with no invite opened.
  NUVRA_TRY_LET(std::uint16_t port, ensure_link_v2_listener(*server));
  auto random = secure_random_bytes(16);
  if (!random) return fail("nuvra_link_v2_invite: random source failed");
  // The core takes a fixed array; the 16 bytes asked for above fill it exactly, so the two sizes
  // must change together.
  std::array<std::uint8_t, 16> code{};
  std::copy(random->begin(), random->end(), code.begin());
  link::LinkServerCore& core = server_core(*server);
  const link::PendingInvite invite =
      core.open_invite(code, static_cast<std::int64_t>(now_epoch_millis()));
  // Woken only after open_invite, so that the invite is already pending when the relay looks.
  wake_link_relay(*server);
  link::LinkInvite url_parts;
  url_parts.name = server_desktop_info(*server).name;
  url_parts.hosts = link_invite_hosts(port);
  // The link carries the same public key that the fingerprint below is made from, so the two can
  // be compared.
  url_parts.key = core.keys().public_key;
  url_parts.code = code;
  LinkInviteReply reply;
  reply.uri = link::build_link_invite_url(url_parts);
  NUVRA_TRY_ASSIGN(reply.qr_svg, link_host().qr_svg(reply.uri));
  reply.expires_at = invite.expires_at;
  reply.desktop_id = core.desktop_id();
  reply.desktop_name = url_parts.name;
  reply.fingerprint = link::link_key_fingerprint(core.keys().public_key);
  return reply;
}

Result<std::vector<PhoneListEntry>> list_phones() {
  auto server = existing_link_server_state();
  std::vector<PhoneListEntry> out;
  for (link::PhoneRecord& record : link::load_phone_registry()) {
    // Read before the record is moved into the entry on the next line, which would leave its id
    // unspecified. Without a running server each phone is listed as offline.
    const bool online = server && server_core(*server).online(record.id);
    out.push_back(PhoneListEntry{std::move(record), online});
  }
  // The most recently seen phone comes first; the stable sort keeps registry order between equal
  // times.
  std::stable_sort(out.begin(), out.end(), [](const PhoneListEntry& a, const PhoneListEntry& b) {
    return a.record.last_seen_at > b.record.last_seen_at;
  });
  return out;
}

Result<bool> forget_phone(const std::string& phone_id) {
  NUVRA_TRY_LET(auto server, link_server_state());
  // The record goes first, and an error here returns before anything is announced. An id that was
  // not in the registry gives false, yet the announcement is still made.
  NUVRA_TRY_LET(bool removed, link::remove_phone_record(phone_id));
  announce_phone_unpaired(*server, phone_id);
  return removed;
}

}  // namespace

Status register_link_v2_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  // Each step returns on its first failure, so commands after it are not added while those before
  // it have already been handed to the table.
  NUVRA_TRY(register_phone_tool_commands(table));
  NUVRA_TRY(invoke::add_blocking_command(table, "nuvra_link_v2_create_invite",
                                         "nuvra_link_v2_invite", &create_invite));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "nuvra_link_v2_cancel_invite", "nuvra_link_v2_init",
      []() -> Result<OrderedJson> {
        NUVRA_TRY_LET(auto server, link_server_state());
        // Cancelling has no result to report, so the reply is a JSON null.
        server_core(*server).cancel_invite();
        return OrderedJson(nullptr);
      }));
  NUVRA_TRY(invoke::add_blocking_command(table, "nuvra_link_v2_list_phones",
                                         "nuvra_link_v2_list_phones", &list_phones));
  return invoke::add_blocking_command(table, "nuvra_link_v2_forget_phone",
                                      "nuvra_link_v2_forget_phone", &forget_phone,
                                      json_arg<std::string>("phoneId"));
}

}  // namespace nuvra::commands::nuvra_link
