// The phone link's files in "<state>/nuvra-link": the desktop identity, the paired phones and
// the saved listener port; the LAN address offered to phones; the route error answers and the
// link's time text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"
#include "utils/uint128.h"

namespace nuvra::domain::nuvra_link {

struct PairingInvite;

struct DesktopIdentity {
  std::string desktop_id;
  std::string desktop_name;
  friend bool operator==(const DesktopIdentity&, const DesktopIdentity&) = default;
};
NUVRA_RECORD(DesktopIdentity, "DesktopIdentity", field("desktopId", &T::desktop_id),
             field("desktopName", &T::desktop_name));

struct DesktopIdentityFile {
  std::uint32_t schema_version = 1;
  DesktopIdentity payload;
};
NUVRA_RECORD(DesktopIdentityFile, "DesktopIdentityFile", field("schemaVersion", &T::schema_version),
             field("payload", &T::payload));

struct MobileDeviceRecord {
  std::string mobile_device_id;
  std::string mobile_label;
  std::string mobile_public_key;
  std::optional<std::string> mobile_signing_public_key;
  std::string request_id;
  std::string nonce;
  std::string fingerprint;
  std::string desktop_registry_id;
  Uint128 paired_at_millis = 0;
  std::optional<Uint128> last_seen_at_millis;
  friend bool operator==(const MobileDeviceRecord&, const MobileDeviceRecord&) = default;
};
NUVRA_RECORD(MobileDeviceRecord, "MobileDeviceRecord",
             field("mobileDeviceId", &T::mobile_device_id), field("mobileLabel", &T::mobile_label),
             field("mobilePublicKey", &T::mobile_public_key),
             field("mobileSigningPublicKey", &T::mobile_signing_public_key).omit_if_none(),
             field("requestId", &T::request_id), field("nonce", &T::nonce),
             field("fingerprint", &T::fingerprint),
             field("desktopRegistryId", &T::desktop_registry_id),
             field("pairedAtMillis", &T::paired_at_millis),
             field("lastSeenAtMillis", &T::last_seen_at_millis));

// What a phone sends to finish its pairing (body of "/nuvra-link/v1/pairing/complete").
struct PairingCompletionPayload {
  std::string protocol;
  std::string request_id;
  std::string desktop_id;
  std::string nonce;
  std::string desktop_public_key;
  std::string fingerprint;
  std::string mobile_device_id;
  std::string mobile_public_key;
  std::optional<std::string> mobile_signing_public_key;
  std::string mobile_label;
  Uint128 completed_at_millis = 0;
};
NUVRA_RECORD(PairingCompletionPayload, "PairingCompletionPayload", field("protocol", &T::protocol),
             field("requestId", &T::request_id), field("desktopId", &T::desktop_id),
             field("nonce", &T::nonce), field("desktopPublicKey", &T::desktop_public_key),
             field("fingerprint", &T::fingerprint), field("mobileDeviceId", &T::mobile_device_id),
             field("mobilePublicKey", &T::mobile_public_key),
             field("mobileSigningPublicKey", &T::mobile_signing_public_key),
             field("mobileLabel", &T::mobile_label),
             field("completedAtMillis", &T::completed_at_millis));

// An invoke answer that only reports an outcome.
struct LinkOutcome {
  std::string status;
  std::string message;
  friend bool operator==(const LinkOutcome&, const LinkOutcome&) = default;
};
NUVRA_RECORD(LinkOutcome, "LinkOutcome", field("status", &T::status),
             field("message", &T::message));

// The answer of every v1 route: an HTTP status and a JSON body, written in the order it was
// built: sorted for a free value (mobile_json_response), the routes' own order where they give
// one (the pairing answers).
struct MobileLinkResponse {
  std::uint16_t status = 200;
  OrderedJson body;
};

std::filesystem::path link_files_dir();
std::filesystem::path desktop_identity_path();
std::filesystem::path mobile_devices_path();
std::filesystem::path listener_port_path();

Result<DesktopIdentity> load_or_create_desktop_identity();
Status write_desktop_identity(const std::filesystem::path& path, const DesktopIdentityFile& file);
Result<LinkOutcome> update_desktop_name(std::string_view name);

Result<std::vector<MobileDeviceRecord>> load_mobile_device_registry();
Status save_mobile_device_registry(const std::vector<MobileDeviceRecord>& devices);
Result<MobileDeviceRecord> register_mobile_device(const PairingCompletionPayload& payload,
                                                  const PairingInvite& session);
Status touch_mobile_device(std::string_view mobile_device_id);
Result<LinkOutcome> forget_mobile_device(std::string_view mobile_device_id);

// The saved listener port; none when missing, unreadable or 0. Writing is best effort.
std::optional<std::uint16_t> read_saved_listener_port();
void save_listener_port(std::uint16_t port);

int lan_address_score(std::uint32_t host_order_ipv4);
// The best of `candidates` (first-seen order): highest score, the later one on a tie; none
// when empty or the best scores 0.
std::optional<std::uint32_t> best_lan_address(const std::vector<std::uint32_t>& candidates);
std::optional<std::uint32_t> detect_lan_ipv4();
std::string ipv4_text(std::uint32_t host_order_ipv4);

MobileLinkResponse link_error_answer(std::string_view code, std::string_view reason);
MobileLinkResponse link_failure_answer(std::string_view reason);

// RFC 3339 in UTC with "+00:00"; a value the calendar cannot hold gives the current time.
std::string millis_to_rfc3339(std::uint64_t millis);

}  // namespace nuvra::domain::nuvra_link
