// The user's sandbox preferences in "sandbox-settings.json": shape, defaults, validation with
// its messages, the atomic write, the host rule of the sandbox network, the allow-list that
// ships with the program and the digest of the effective allow-list.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::sandbox {

enum class SandboxNetwork { kAllowlist, kNone };
NUVRA_STRING_ENUM(SandboxNetwork, "SandboxNetwork", value(SandboxNetwork::kAllowlist, "allowlist"),
                  value(SandboxNetwork::kNone, "none"))

enum class DesktopResolution { k1080p, k720p };
NUVRA_STRING_ENUM(DesktopResolution, "DesktopResolution",
                  value(DesktopResolution::k1080p, "1080p"),
                  value(DesktopResolution::k720p, "720p"))

struct SandboxSettings {
  std::uint32_t schema_version = 1;
  SandboxNetwork default_network = SandboxNetwork::kAllowlist;
  std::uint32_t max_command_minutes = 60;
  std::vector<std::string> user_hosts;
  bool keep_tool_cache = true;
  std::uint32_t desktop_idle_minutes = 30;
  std::uint32_t desktop_max_hours = 8;
  DesktopResolution desktop_resolution = DesktopResolution::k1080p;
  std::optional<std::string> storage_root;
  std::vector<std::string> previous_storage_roots;
  // Written by older versions only; folded into previous_storage_roots on reading.
  std::optional<std::string> previous_storage_root;
  friend bool operator==(const SandboxSettings&, const SandboxSettings&) = default;
};
NUVRA_RECORD(SandboxSettings, "SandboxSettings", field("schemaVersion", &T::schema_version),
             field("defaultNetwork", &T::default_network),
             field("maxCommandMinutes", &T::max_command_minutes),
             field("userHosts", &T::user_hosts).defaulted(),
             field("keepToolCache", &T::keep_tool_cache).defaulted(),
             field("desktopIdleMinutes", &T::desktop_idle_minutes).defaulted(),
             field("desktopMaxHours", &T::desktop_max_hours).defaulted(),
             field("desktopResolution", &T::desktop_resolution).defaulted(),
             field("storageRoot", &T::storage_root).omit_if_none(),
             field("previousStorageRoots", &T::previous_storage_roots).defaulted().omit_if_empty(),
             field("previousStorageRoot", &T::previous_storage_root).omit_if_none())

inline constexpr std::size_t kMaxUserHosts = 50;

// The normalized host, or nothing: trimmed, trailing dots removed, ASCII lower-cased, 1 to 253
// bytes, no IP address, labels of 1 to 63 bytes of a-z, 0-9 and "-" that neither start nor
// end with "-", and a last label with a letter.
std::optional<std::string> validate_allowlist_host(std::string_view text);

// validate_allowlist_host plus the user-host rules: "sandbox_host_invalid" (not valid, or a
// single label) or "sandbox_host_private" (a reserved name or one of its sub-domains).
std::expected<std::string, std::string_view> normalize_user_host(std::string_view text);

// The allow-list document compiled into the program ("schemaVersion", "port", "hosts",
// "subdomainSuffixes").
std::string_view shipped_allowlist_document();

// The hosts and suffixes of an egress allow-list document; its other keys are skipped.
struct BundledAllowlist {
  std::vector<std::string> hosts;
  std::vector<std::string> subdomain_suffixes;
  friend bool operator==(const BundledAllowlist&, const BundledAllowlist&) = default;
};
NUVRA_RECORD(BundledAllowlist, "BundledAllowlist", field("hosts", &T::hosts),
             field("subdomainSuffixes", &T::subdomain_suffixes))

// The compiled-in document read once; the program stops when it does not read.
const BundledAllowlist& shipped_allowlist();

// "sha256:" + 64 lower-case hex digits over the shipped hosts and suffixes and `user_hosts`.
std::string egress_allowlist_digest(const std::vector<std::string>& user_hosts);

// <state>/sandbox-settings.json.
std::filesystem::path sandbox_settings_path();

// Never fails and never writes: a file missing, unreadable, unparseable or invalid in any way
// reads as the defaults, as a whole.
SandboxSettings read_sandbox_settings(const std::filesystem::path& path);
SandboxSettings load_sandbox_settings();

// The first failing check's "[code] sentence", or nothing.
std::optional<std::string> validate_sandbox_settings(const SandboxSettings& settings);

// Validates, then replaces the file atomically (unique temporary file, flushed, renamed, the
// folder flushed). Errors: the validation message or "[sandbox_settings_write_failed] ...".
Status write_sandbox_settings(const std::filesystem::path& path, const SandboxSettings& settings);
Status save_sandbox_settings(const SandboxSettings& settings);

// The written form: two-space pretty JSON in the fixed key order, schemaVersion 1, no
// previousStorageRoot.
std::string sandbox_settings_text(const SandboxSettings& settings);

// The settings command's change: the given hosts normalized and de-duplicated, the stored
// storage folders kept, saved, and what is stored then read back.
Result<SandboxSettings> update_sandbox_settings(const std::filesystem::path& path,
                                                SandboxSettings requested);

}  // namespace nuvra::sandbox
