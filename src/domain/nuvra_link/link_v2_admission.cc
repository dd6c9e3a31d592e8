// Admission of a handshaken phone and the server tables it touches.
#include "domain/nuvra_link/link_v2_admission.h"

#include "utils/hash.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::domain::nuvra_link {

LinkServerCore::LinkServerCore(StaticKeyPair keys)
    : keys_(keys), desktop_id_(link_id_for_key(LinkIdKind::kDesktop, keys.public_key)) {}

// Opened at 1000, the invite expires at 301000. The attempt count starts again at zero, and the
// caller gets a copy made while the lock is held.
PendingInvite LinkServerCore::open_invite(std::array<std::uint8_t, 16> code, std::int64_t now) {
  std::lock_guard<std::mutex> lock(invite_mutex_);
  invite_ = PendingInvite{code, now + static_cast<std::int64_t>(kInviteLifetimeMillis), 0};
  return *invite_;
}

void LinkServerCore::cancel_invite() {
  std::lock_guard<std::mutex> lock(invite_mutex_);
  invite_.reset();
}

std::optional<PendingInvite> LinkServerCore::pending_invite() const {
  std::lock_guard<std::mutex> lock(invite_mutex_);
  return invite_;
}

// The check and the reset happen under one lock, so of several phones presenting the right code at
// once only one gets kPaired; the others find no invite.
HandshakeOutcome LinkServerCore::try_invite_code(std::string_view code, std::int64_t now) {
  std::lock_guard<std::mutex> lock(invite_mutex_);
  if (!invite_) return HandshakeOutcome::kPairingCodeInvalid;
  // The expiry millisecond itself still counts as open. After five wrong codes the invite stays in
  // place until the next call, which closes it here even if that call brings the right code.
  if (invite_->expires_at < now || invite_->attempts >= kInviteAttempts) {
    invite_.reset();
    return HandshakeOutcome::kPairingCodeInvalid;
  }
  // Every byte is compared whatever the outcome, so timing says nothing of the code.
  std::uint8_t diff = code.size() == invite_->code.size() ? 0 : 1;
  // The loop length follows the invite, with zero standing in for missing bytes. A 15-byte code
  // could match a final zero that way, but the size check has already made diff nonzero.
  for (std::size_t i = 0; i < invite_->code.size(); ++i) {
    const std::uint8_t presented = i < code.size() ? static_cast<std::uint8_t>(code[i]) : 0;
    diff |= static_cast<std::uint8_t>(presented ^ invite_->code[i]);
  }
  if (diff != 0) {
    ++invite_->attempts;
    return HandshakeOutcome::kPairingCodeInvalid;
  }
  invite_.reset();
  return HandshakeOutcome::kPaired;
}

// The first name recorded stays; later calls change nothing.
void LinkServerCore::record_machine_name(std::string name) {
  std::lock_guard<std::mutex> lock(name_mutex_);
  if (!machine_name_) machine_name_ = std::move(name);
}

std::optional<std::string> LinkServerCore::machine_name() const {
  std::lock_guard<std::mutex> lock(name_mutex_);
  return machine_name_;
}

void LinkServerCore::add_presence(const std::string& phone_id) {
  std::lock_guard<std::mutex> lock(presence_mutex_);
  ++presence_[phone_id];
}

// Presence is a count, so a phone with two sessions stays online after one ends. The entry goes at
// the last drop, and a further drop finds nothing instead of wrapping the unsigned count.
void LinkServerCore::drop_presence(const std::string& phone_id) {
  std::lock_guard<std::mutex> lock(presence_mutex_);
  auto it = presence_.find(phone_id);
  if (it == presence_.end()) return;
  if (it->second <= 1) {
    presence_.erase(it);
  } else {
    --it->second;
  }
}

bool LinkServerCore::online(const std::string& phone_id) const {
  std::lock_guard<std::mutex> lock(presence_mutex_);
  auto it = presence_.find(phone_id);
  return it != presence_.end() && it->second > 0;
}

DesktopInfo desktop_info_for_phone(const LinkServerCore& core,
                                   const std::optional<std::string>& host_name,
                                   std::string version) {
  DesktopInfo info{core.desktop_id(), "Nuvra", std::move(version)};
  // Trimming serves only the blank test: the stock name is compared exactly and a host name is
  // passed on with its spaces.
  if (host_name && !trim(*host_name).empty() && *host_name != "Nuvra Desktop") {
    info.name = *host_name;
  } else if (auto machine = core.machine_name()) {
    info.name = *machine;
  }
  return info;
}

AdmissionResult decide_link_admission(LinkServerCore& core, const AdmissionRequest& request,
                                      std::int64_t now) {
  const Hello& hello = request.hello;
  // The phone's range must include this protocol, so a newer phone that still accepts it passes.
  // This comes before the registry and the invite are touched.
  if (hello.protocol < kLinkV2Protocol || hello.min_protocol > kLinkV2Protocol) {
    return {HandshakeOutcome::kProtocolUnsupported, std::nullopt};
  }
  // The key is looked up before any code, so a paired phone that sends one again does not use up
  // the invite. A failed update of its record does not keep it out.
  if (auto known = find_phone_by_public_key(request.phone_key)) {
    (void)touch_phone_record(known->id, hello.device.name, hello.app.version,
                             static_cast<std::uint64_t>(now));
    return {HandshakeOutcome::kOk, std::nullopt};
  }
  if (!hello.pairing_code) return {HandshakeOutcome::kUnknownDevice, std::nullopt};
  // Text that does not decode is turned away before try_invite_code, so it costs the invite no
  // attempt.
  auto code = base64url_decode_unpadded(*hello.pairing_code);
  if (!code) return {HandshakeOutcome::kUnknownDevice, std::nullopt};
  if (core.try_invite_code(*code, now) != HandshakeOutcome::kPaired) {
    return {HandshakeOutcome::kPairingCodeInvalid, std::nullopt};
  }
  PhoneRecord record;
  record.id = link_id_for_key(LinkIdKind::kPhone, request.phone_key);
  record.public_key = key_text(request.phone_key);
  record.name = stored_phone_name(hello.device.name);
  record.platform = std::string(truncate_chars(hello.device.platform, 20));
  record.app_version = stored_app_version(hello.app.version);
  record.paired_at = static_cast<std::uint64_t>(now);
  record.last_seen_at = record.paired_at;
  // Pairing counts only once the record is saved; otherwise the phone would be unknown at its next
  // handshake.
  if (!add_phone_record(record)) return {HandshakeOutcome::kPairingCodeInvalid, std::nullopt};
  NUVRA_LOG_INFO("nuvra_link_desktop::server", "[NuvraLinkV2] paired {} with {}", record.id,
                 core.desktop_id());
  return {HandshakeOutcome::kPaired, std::move(record)};
}

}  // namespace nuvra::domain::nuvra_link
