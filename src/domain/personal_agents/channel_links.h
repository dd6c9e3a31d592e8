// Channel links of the personal assistant: pairing a messaging account by a six-digit code,
// redeeming it, the active links and their revocation, and the channels' polling cursors. The code
// itself is stored nowhere, only its digest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::personal_agents {

struct PersonalAgentChannelLink {
  std::string id;
  std::string channel;
  std::optional<std::string> actor_id;
  std::string status;
  std::optional<std::string> pairing_expires_at;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> paired_at;
  friend bool operator==(const PersonalAgentChannelLink&,
                         const PersonalAgentChannelLink&) = default;
};
NUVRA_RECORD(PersonalAgentChannelLink, "PersonalAgentChannelLink", field("id", &T::id),
             field("channel", &T::channel), field("actorId", &T::actor_id),
             field("status", &T::status), field("pairingExpiresAt", &T::pairing_expires_at),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("pairedAt", &T::paired_at))

struct PersonalAgentChannelPairing {
  std::string link_id;
  std::string channel;
  std::string code;
  std::string expires_at;
  friend bool operator==(const PersonalAgentChannelPairing&,
                         const PersonalAgentChannelPairing&) = default;
};
NUVRA_RECORD(PersonalAgentChannelPairing, "PersonalAgentChannelPairing",
             field("linkId", &T::link_id), field("channel", &T::channel), field("code", &T::code),
             field("expiresAt", &T::expires_at))

Status register_channel_link_migrations();

// "sha256:" + hex SHA-256 of channel ":" code.
std::string pairing_code_digest(std::string_view channel, std::string_view code);
// Six digits with leading zeros of a 32-bit draw.
std::string pairing_code_of(std::uint32_t draw);

// Store statements on the caller's connection.
Result<PersonalAgentChannelPairing> start_channel_pairing(storage::Connection& c,
                                                          std::string_view channel);
Result<std::vector<PersonalAgentChannelLink>> list_active_channel_links(storage::Connection& c);
Result<bool> revoke_channel_link(storage::Connection& c, std::string_view link_id);
// The link a "/pair" code activates for the sender: none for a wrong, expired or superseded
// code (which counts against the channel's pending pairing: five revoke it) and for a sender
// the channel cannot name. A sender already linked keeps the old link.
Result<std::optional<PersonalAgentChannelLink>> redeem_personal_agent_pairing_code(
    storage::Connection& c, std::string_view channel, std::string_view code,
    std::string_view actor_id);
Result<std::optional<PersonalAgentChannelLink>> find_active_personal_agent_link(
    storage::Connection& c, std::string_view channel, std::string_view actor_id);
Result<std::optional<PersonalAgentChannelLink>> get_personal_agent_channel_link(
    storage::Connection& c, std::string_view link_id);
// An active link, or a pending pairing that has not expired.
Result<bool> channel_has_active_link(storage::Connection& c, std::string_view channel);
Result<std::optional<std::string>> get_personal_agent_channel_cursor(storage::Connection& c,
                                                                     std::string_view channel);
Status upsert_personal_agent_channel_cursor(storage::Connection& c, std::string_view channel,
                                         std::string_view cursor);

// The commands' bodies; pairing and revoking are refused in read-only mode.
Result<PersonalAgentChannelPairing> start_personal_agent_channel_pairing(std::string_view channel);
Result<std::vector<PersonalAgentChannelLink>> personal_agent_channel_links();
Result<bool> revoke_personal_agent_channel_link(std::string_view link_id);

}  // namespace nuvra::domain::personal_agents
