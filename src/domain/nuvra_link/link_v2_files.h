// Link v2's own files in "<state>/nuvra-link/v2": the desktop's static key, the paired phones
// and the last listener port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/nuvra_link/link_v2_protocol.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::nuvra_link {

inline constexpr std::string_view kKeyUnreadable = "nuvra_link_v2_key_unreadable";

struct PhoneRecord {
  std::string id;
  std::string public_key;
  std::string name;
  std::string platform;
  std::string app_version;
  std::uint64_t paired_at = 0;
  std::uint64_t last_seen_at = 0;
  std::vector<std::string> capabilities;
  friend bool operator==(const PhoneRecord&, const PhoneRecord&) = default;
};
NUVRA_RECORD(PhoneRecord, "PhoneRecord", field("id", &T::id), field("publicKey", &T::public_key),
             field("name", &T::name), field("platform", &T::platform),
             field("appVersion", &T::app_version), field("pairedAt", &T::paired_at),
             field("lastSeenAt", &T::last_seen_at),
             field("capabilities", &T::capabilities).defaulted());

std::filesystem::path link_v2_state_dir();

// Temporary file "<stem>.tmp" renamed over the target; "nuvra_link_v2_state: <cause>".
// `secret`: readable by the user alone from its first byte.
Status write_link_state_file(const std::filesystem::path& path, std::string_view bytes,
                             bool secret = false);

// Reads "static.key" or creates it when missing; an existing file is never replaced.
Result<StaticKeyPair> load_or_create_link_static_key();

// Every failure reads as no phone.
std::vector<PhoneRecord> load_phone_registry();
Status save_phone_registry(const std::vector<PhoneRecord>& phones);
std::optional<PhoneRecord> find_phone_by_public_key(const X25519Key& public_key);
Status touch_phone_record(std::string_view phone_id, std::string_view name,
                          std::string_view app_version, std::uint64_t now);
Status add_phone_record(const PhoneRecord& record);
Result<bool> remove_phone_record(std::string_view phone_id);
Status set_phone_capabilities(std::string_view phone_id, const std::vector<std::string>& caps);

void save_link_listener_port(std::uint16_t port);
std::optional<std::uint16_t> load_link_listener_port();

// The stored forms of a name and an app version: trimmed and cut to 80, cut to 40 characters.
std::string stored_phone_name(std::string_view name);
std::string stored_app_version(std::string_view version);

}  // namespace nuvra::domain::nuvra_link
