// The records of the update folder and of the update commands: the release identity, the
// partial-download checkpoint (package.part.json), the package cache header, the portable
// channel's manifest, the progress event, the install result and the command arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/app_update/self_update_state.h"
#include "utils/error.h"
#include "utils/hash.h"
#include "utils/record.h"

namespace nuvra::domain::app_update {

// One published release for one installation; two identities are the same release only when
// all five texts are equal byte for byte.
struct ReleaseIdentity {
  std::string version;
  std::string current_version;
  std::string target;
  std::string url;
  std::string signature;
  friend bool operator==(const ReleaseIdentity&, const ReleaseIdentity&) = default;
};
NUVRA_RECORD(ReleaseIdentity, "ReleaseIdentity", field("version", &T::version),
             field("current_version", &T::current_version), field("target", &T::target),
             field("url", &T::url), field("signature", &T::signature))

// Where a partial download can resume: `size` leading bytes of "package.part" with their digest.
struct Checkpoint {
  std::uint32_t schema_version = 1;
  ReleaseIdentity identity;
  std::uint64_t size = 0;
  Sha256Digest sha256{};
  std::optional<std::uint64_t> total;
  std::optional<std::string> etag;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};
NUVRA_RECORD(Checkpoint, "Checkpoint", field("schema_version", &T::schema_version),
             field("identity", &T::identity), field("size", &T::size), field("sha256", &T::sha256),
             field("total", &T::total), field("etag", &T::etag))

// The JSON header in front of the package bytes in "package.cache".
struct Header {
  ReleaseIdentity identity;
  std::uint64_t size = 0;
  Sha256Digest sha256{};
  friend bool operator==(const Header&, const Header&) = default;
};
NUVRA_RECORD(Header, "Header", field("identity", &T::identity), field("size", &T::size),
             field("sha256", &T::sha256))

inline constexpr std::size_t kMaxCheckpointBytes = 16384;
inline constexpr std::size_t kMaxCacheHeaderBytes = 16384;
inline constexpr std::uint64_t kMaxCachedPackageBytes = 2147483648ULL;

// Compact text of each, refused over its 16 KiB limit ("Partial update metadata too large",
// "Update cache header too large").
Result<std::string> checkpoint_text(const Checkpoint& checkpoint);
Result<std::string> cache_header_text(const Header& header);
// Readers that also refuse what no writer produces: another schema, over the limit, a header
// whose package size is outside 1 byte to 2 GiB.
Result<Checkpoint> read_checkpoint(std::string_view text);
Result<Header> read_cache_header(std::string_view text);

// The portable channel's manifest; only read. "notes_localized" stays raw for the check.
struct PortableReleaseManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<RawJson> notes_localized;
  std::optional<std::string> pub_date;
  std::string file;
};
NUVRA_RECORD(PortableReleaseManifest, "PortableReleaseManifest", field("version", &T::version),
             field("notes", &T::notes), field("notes_localized", &T::notes_localized),
             field("pub_date", &T::pub_date), field("file", &T::file))

// The payload of "app-self-update-event"; only written.
struct AppSelfUpdateProgressEvent {
  std::string phase;
  std::optional<std::string> version;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> chunk_bytes;
  std::optional<double> percent;
  std::optional<std::string> message;
  friend bool operator==(const AppSelfUpdateProgressEvent&,
                         const AppSelfUpdateProgressEvent&) = default;
};
NUVRA_RECORD(AppSelfUpdateProgressEvent, "AppSelfUpdateProgressEvent", field("phase", &T::phase),
             field("version", &T::version), field("downloadedBytes", &T::downloaded_bytes),
             field("totalBytes", &T::total_bytes), field("chunkBytes", &T::chunk_bytes),
             field("percent", &T::percent), field("message", &T::message))

// The event a download sends when it begins.
AppSelfUpdateProgressEvent download_started_event(std::optional<std::string> version);

// The result of `install_app_self_update`; only written.
struct AppSelfUpdateInstallResult {
  bool success = false;
  std::string message;
  bool restart_required = false;
  std::optional<std::string> error;
  bool portable_mode = false;
  friend bool operator==(const AppSelfUpdateInstallResult&,
                         const AppSelfUpdateInstallResult&) = default;
};
NUVRA_RECORD(AppSelfUpdateInstallResult, "AppSelfUpdateInstallResult",
             field("success", &T::success), field("message", &T::message),
             field("restartRequired", &T::restart_required), field("error", &T::error),
             field("portableMode", &T::portable_mode))

enum class AppSelfUpdateCheckReason { kManual, kForeground, kOnline };
NUVRA_STRING_ENUM(AppSelfUpdateCheckReason, "AppSelfUpdateCheckReason",
                  value(AppSelfUpdateCheckReason::kManual, "manual"),
                  value(AppSelfUpdateCheckReason::kForeground, "foreground"),
                  value(AppSelfUpdateCheckReason::kOnline, "online"))

enum class AppSelfUpdateNoticeAction { kPresented, kLater };
NUVRA_STRING_ENUM(AppSelfUpdateNoticeAction, "AppSelfUpdateNoticeAction",
                  value(AppSelfUpdateNoticeAction::kPresented, "presented"),
                  value(AppSelfUpdateNoticeAction::kLater, "later"))

// The lower-case hex SHA-256 over version, current_version, target and signature, each as its
// 8-byte little-endian length and its bytes; the url is left out so that a mirror keeps the key.
std::string candidate_key(const ReleaseIdentity& identity);

// The state's "candidateKey": the identity's key for a pending installer update, else
// "portable:" + the latest version when the check found an update, else none.
std::optional<std::string> state_candidate_key(const std::optional<ReleaseIdentity>& pending,
                                               const std::optional<AppSelfUpdateInfo>& info);

}  // namespace nuvra::domain::app_update
