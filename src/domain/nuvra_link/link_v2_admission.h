// Who may stay after the handshake: a known phone, or a new one with the open invite's code;
// the shared tables of the server that admission and the commands read (invite, presence).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "domain/nuvra_link/link_v2_files.h"
#include "domain/nuvra_link/link_v2_protocol.h"

namespace nuvra::domain::nuvra_link {

inline constexpr std::uint64_t kInviteLifetimeMillis = 300'000;
inline constexpr std::uint32_t kInviteAttempts = 5;

struct PendingInvite {
  std::array<std::uint8_t, 16> code{};
  std::int64_t expires_at = 0;
  std::uint32_t attempts = 0;
};

// The server's identity and the tables guarded one mutex each.
class LinkServerCore {
 public:
  explicit LinkServerCore(StaticKeyPair keys);

  const StaticKeyPair& keys() const { return keys_; }
  const std::string& desktop_id() const { return desktop_id_; }

  // Opens a fresh invite, replacing any; the new invite.
  PendingInvite open_invite(std::array<std::uint8_t, 16> code, std::int64_t now);
  void cancel_invite();
  std::optional<PendingInvite> pending_invite() const;
  // Checks and, on a match, consumes the invite.
  HandshakeOutcome try_invite_code(std::string_view code, std::int64_t now);

  void record_machine_name(std::string name);
  std::optional<std::string> machine_name() const;

  void add_presence(const std::string& phone_id);
  void drop_presence(const std::string& phone_id);
  bool online(const std::string& phone_id) const;

 private:
  StaticKeyPair keys_;
  std::string desktop_id_;
  mutable std::mutex invite_mutex_;
  std::optional<PendingInvite> invite_;
  mutable std::mutex name_mutex_;
  std::optional<std::string> machine_name_;
  mutable std::mutex presence_mutex_;
  std::map<std::string, std::uint32_t> presence_;
};

// The name the phone sees: the host's name unless blank or the stock "Nuvra Desktop", then
// the recorded machine name, then "Nuvra".
DesktopInfo desktop_info_for_phone(const LinkServerCore& core,
                                   const std::optional<std::string>& host_name,
                                   std::string version);

struct AdmissionRequest {
  Hello hello;
  X25519Key phone_key{};
};

struct AdmissionResult {
  HandshakeOutcome outcome = HandshakeOutcome::kUnknownDevice;
  // The new record when the phone was paired now.
  std::optional<PhoneRecord> paired;
};

// Blocking: reads and may rewrite the registry and the invite.
AdmissionResult decide_link_admission(LinkServerCore& core, const AdmissionRequest& request,
                                      std::int64_t now);

}  // namespace nuvra::domain::nuvra_link
