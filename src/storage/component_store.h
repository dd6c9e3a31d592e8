// The versioned component store under <data dir>/components: the active record with its
// previous pair, leases on installed versions, the prune plan and the desktop lease heartbeat.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/atomic_file.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::storage {

inline constexpr std::string_view kRuntimePayloadComponentId = "runtime-payload";
inline constexpr std::string_view kActiveManifestFileName = "active.json";
inline constexpr std::string_view kLeaseFileName = ".lease";
// The previous pair is kept until the active pair has been healthy this long.
inline constexpr std::chrono::seconds kPreviousRetention{86400};
inline constexpr std::chrono::seconds kDesktopLeaseLength{7200};
inline constexpr std::chrono::seconds kLeaseHeartbeatInterval{1800};

// An instant in a store record: written in UTC with "Z" and 0, 3, 6 or 9 fraction digits,
// read from any RFC 3339 text (an offset is converted to UTC).
struct StoreTimestamp {
  Timestamp value{};
  StoreTimestamp() = default;
  StoreTimestamp(Timestamp t) : value(t) {}  // NOLINT: stands in for the instant it holds
  operator Timestamp() const { return value; }
  friend bool operator==(const StoreTimestamp&, const StoreTimestamp&) = default;
};

// "active.json", pretty; absent optional keys are left out. The previous pair is both present
// or both absent.
struct ComponentActiveManifest {
  std::uint32_t schema_version = 1;
  std::string active_version;
  std::string active_target;
  StoreTimestamp activated_at;
  std::optional<StoreTimestamp> healthy_since;
  std::optional<std::string> previous_version;
  std::optional<std::string> previous_target;
  friend bool operator==(const ComponentActiveManifest&, const ComponentActiveManifest&) = default;
};

// ".lease" in a version folder, compact.
struct ComponentLeaseManifest {
  std::uint32_t schema_version = 1;
  std::uint32_t owner_pid = 0;
  std::string process_instance_id;
  StoreTimestamp expires_at;
  friend bool operator==(const ComponentLeaseManifest&, const ComponentLeaseManifest&) = default;
};

// "manifest.json" of a temp operation root, pretty; written by write_temp_operation_manifest
// (storage/atomic_file.h).
struct TempOperationManifest {
  std::uint32_t schema_version = 1;
  std::string owner;
  std::string operation_id;
  StoreTimestamp created_at;
  friend bool operator==(const TempOperationManifest&, const TempOperationManifest&) = default;
};

// An activation request (in memory only).
struct ComponentActivation {
  std::string version;
  std::string target;
  Timestamp activated_at{};
  std::optional<Timestamp> healthy_since;
};

// The pair, activated now, not yet healthy.
ComponentActivation new_component_activation(std::string_view version, std::string_view target);

// The active record together with its folder <root>/<id>/<activeVersion>/<activeTarget>.
struct ActiveComponent {
  ComponentActiveManifest manifest;
  std::filesystem::path dir;
};

// "invalid component id path segment" and so on for the first of the three that is refused.
Status validate_component_coordinates(std::string_view id, std::string_view version,
                                      std::string_view target);
inline Status component_fields_present(std::string_view id, std::string_view version,
                                       std::string_view target) {
  return validate_component_coordinates(id, version, target);
}

// <root>/<id>/<version>/<target>; pure path arithmetic.
std::filesystem::path join_component_path(const std::filesystem::path& root, std::string_view id,
                                          std::string_view version, std::string_view target);

// Reads <root>/<id>/active.json and checks it: none when the component has no active record,
// else the record, or "read component active manifest failed: ", "parse component active
// manifest failed: " + cause, a segment refusal, "component previous version and target must
// be paired". A writer stopped after moving the old record aside leaves it in
// "active.json.previous"; that copy is read then, so the component never looks uninstalled.
Result<std::optional<ComponentActiveManifest>> load_component_active_manifest(
    const std::filesystem::path& root, std::string_view id);

Result<std::optional<ActiveComponent>> load_active_component(const std::filesystem::path& root,
                                                             std::string_view id);

// Creates <root>/<id> and replaces active.json through active.json.tmp and
// active.json.previous. Errors: "create component root failed: ", "encode component active
// manifest failed: ", "write component active manifest failed: ", "remove stale active
// manifest failed: ", "stage active manifest failed: ", "activate component manifest failed: ",
// each followed by the cause. A record the reader would refuse is not written.
Status write_component_active_manifest(const std::filesystem::path& root, std::string_view id,
                                       const ComponentActiveManifest& manifest);

// Makes the requested pair active. The previous pair becomes the pair that was active, stays
// as it was when the same pair is activated again, and is absent when nothing was active.
Result<ComponentActiveManifest> activate_component_version(const std::filesystem::path& root,
                                                           std::string_view id,
                                                           const ComponentActivation& activation);

// Sets healthySince to `now` when it is absent, keeping everything else; none when there is
// no active record.
Result<std::optional<ComponentActiveManifest>> mark_component_healthy(
    const std::filesystem::path& root, std::string_view id, Timestamp now);
inline Result<std::optional<ComponentActiveManifest>> mark_active_component_healthy(
    const std::filesystem::path& root, std::string_view id, Timestamp now) {
  return mark_component_healthy(root, id, now);
}

// Swaps the active and previous pairs (activatedAt now, healthySince cleared); none when
// there is no record, no previous pair or the previous pair's folder is gone.
Result<std::optional<ComponentActiveManifest>> rollback_component(const std::filesystem::path& root,
                                                                  std::string_view id);
inline Result<std::optional<ComponentActiveManifest>> rollback_component_to_previous(
    const std::filesystem::path& root, std::string_view id) {
  return rollback_component(root, id);
}
inline Result<std::optional<ComponentActiveManifest>> rollback_active_component(
    const std::filesystem::path& root, std::string_view id) {
  return rollback_component(root, id);
}

// Writes <root>/<id>/<version>/<target>/.lease for this process, expiring at now + length,
// and returns its path. Errors: segment refusals (the instance id as "component lease process
// instance"), "component lease target is not installed", "encode component lease failed: ",
// "write component lease failed: " + cause, or the swap's system message.
Result<std::filesystem::path> acquire_component_lease(const std::filesystem::path& root,
                                                      std::string_view id, std::string_view version,
                                                      std::string_view target,
                                                      std::string_view process_instance_id,
                                                      Timestamp now,
                                                      std::chrono::nanoseconds length);

struct ComponentLease {
  std::filesystem::path path;
  ComponentLeaseManifest manifest;
};

// A lease on the active pair; none when the component has no active record.
Result<std::optional<ComponentLease>> acquire_active_component_lease(
    const std::filesystem::path& root, std::string_view id, std::string_view process_instance_id,
    Timestamp now, std::chrono::nanoseconds length);
inline Result<std::optional<ComponentLease>> lease_active_component(
    const std::filesystem::path& root, std::string_view id, std::string_view process_instance_id,
    Timestamp now, std::chrono::nanoseconds length) {
  return acquire_active_component_lease(root, id, process_instance_id, now, length);
}

// One installed <version>/<target> folder of a component.
struct ComponentInstall {
  std::string version;
  std::string target;
  std::filesystem::path dir;
  friend bool operator==(const ComponentInstall&, const ComponentInstall&) = default;
};

// Every installed folder except the active one, in one of three lists, each sorted by version
// then target. A folder with a live lease is leased even when it is also the previous pair.
struct ComponentPrunePlan {
  std::vector<ComponentInstall> prunable;
  std::vector<ComponentInstall> retained_previous;
  std::vector<ComponentInstall> leased;
};

// The three lists are empty when the component has no active record. A lease is live while
// its expiresAt is later than now - grace; expired or unreadable lease files are deleted on
// the way. Directory errors: "read component versions failed: ", "read component version
// entry failed: ", "read component targets failed: ", "read component target entry failed: ".
Result<ComponentPrunePlan> plan_component_prune(const std::filesystem::path& root,
                                                std::string_view id, Timestamp now,
                                                std::chrono::nanoseconds grace);

// Renews the lease on the pair every 1,800 s for 7,200 s, logging a failed renewal as
// "[RuntimePayload] component lease heartbeat failed: " + error. Returns once
// stop_component_lease_heartbeat() is called.
void run_component_lease_heartbeat(std::filesystem::path root, std::string id,
                                   std::string version, std::string target,
                                   std::string process_instance_id);

// Leases the active "runtime-payload" pair for "desktop-<pid>" for 7,200 s and, after the
// first success in the process, starts the heartbeat thread ("nuvra-lease-hb"). Nothing
// happens without an active record; read and lease errors are returned.
Status start_runtime_payload_lease_heartbeat(const std::filesystem::path& root);
inline Status start_component_lease_heartbeat(const std::filesystem::path& root) {
  return start_runtime_payload_lease_heartbeat(root);
}

// The program's exit: the heartbeat thread is woken, ends and is joined; no heartbeat starts
// after it. The lease stays until it runs out.
void stop_component_lease_heartbeat();

// Test seam: how the heartbeat waits between renewals (nullptr restores the real sleep), and
// a way to let the next start run the thread again (the running one is stopped and joined
// first).
void set_lease_heartbeat_sleep_for_testing(std::function<void(std::chrono::seconds)> sleep);
void reset_lease_heartbeat_for_testing();

}  // namespace nuvra::storage

namespace nuvra::record {

template <>
struct Codec<storage::StoreTimestamp> {
  static bool read(json::TextReader& r, storage::StoreTimestamp& out);
  static bool read(ValueReader& r, const boost::json::value& v, storage::StoreTimestamp& out);
  static void write(json::Writer& w, const storage::StoreTimestamp& v);
  static void to_value(boost::json::value& out, const storage::StoreTimestamp& v);
};

}  // namespace nuvra::record

namespace nuvra::storage {

NUVRA_RECORD(ComponentActiveManifest, "ComponentActiveManifest",
             field("schemaVersion", &T::schema_version), field("activeVersion", &T::active_version),
             field("activeTarget", &T::active_target), field("activatedAt", &T::activated_at),
             field("healthySince", &T::healthy_since).omit_if_none(),
             field("previousVersion", &T::previous_version).omit_if_none(),
             field("previousTarget", &T::previous_target).omit_if_none())

NUVRA_RECORD(ComponentLeaseManifest, "ComponentLeaseManifest",
             field("schemaVersion", &T::schema_version), field("ownerPid", &T::owner_pid),
             field("processInstanceId", &T::process_instance_id),
             field("expiresAt", &T::expires_at))

NUVRA_RECORD(TempOperationManifest, "TempOperationManifest",
             field("schemaVersion", &T::schema_version), field("owner", &T::owner),
             field("operationId", &T::operation_id), field("createdAt", &T::created_at))

}  // namespace nuvra::storage
