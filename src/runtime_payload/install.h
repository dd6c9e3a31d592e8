// The hydrate: unpack the payload for this platform into a staging folder, validate it, swap
// it into the component store as a new active version and write the install marker, all
// under the runtime payload lock; and the desktop program's start-up check.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime_payload/records.h"
#include "utils/error.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::runtime_payload {

inline constexpr std::string_view kSourceBundledApp = "bundled-app";
inline constexpr std::string_view kSourceInstaller = "installer";
inline constexpr std::string_view kStartupRepairMessage = "runtime payload needs repair or upgrade";

// Returns the status after the work, or the first error. Blocking: call it on the blocking pool.
Result<RuntimePayloadStatus> hydrate_runtime_payload(bool force, std::string_view source);

Status run_runtime_payload_install_steps(const std::filesystem::path& archive,
                                         const RuntimePayloadAsset& asset,
                                         const std::filesystem::path& payload_dir,
                                         std::string_view payload_version, std::string_view target,
                                         std::string_view source);

// Moves the staged folder in as <components>/runtime-payload/<version>/<target> and makes it
// active; an older folder of the same pair is moved aside and back on failure.
Result<std::filesystem::path> install_runtime_payload_component(
    const std::filesystem::path& payload_dir, std::string_view payload_version,
    std::string_view target);

Result<std::filesystem::path> create_runtime_payload_staging_root();
Status remove_dir_if_exists(const std::filesystem::path& path);

// True when <dir>/../manifest.json is a regular file whose audioRuntime.sidecarCliVersion is
// the integer 2.
bool read_runtime_component_manifest(const std::filesystem::path& dir);

// Refuses a payload whose sidecar generation keeps its models in the shared folder while the
// active version still holds model files that are not there yet ("audio-model-migration-
// required: ..."); moves nothing.
Status check_audio_model_migration(const std::filesystem::path& components,
                                   const std::filesystem::path& staged_payload,
                                   const std::optional<std::string>& audio_runtime_dir_env);

// The start-up check: restores a vanished active folder, smoke-tests a ready installation,
// records health and starts the lease heartbeat, and starts the background hydrate when the
// payload needs it. `start_background` runs the background hydrate (force flag).
Result<RuntimePayloadStatus> check_runtime_payload_on_startup(
    const std::function<void(bool force)>& start_background);

// The background start-up hydrate on the shared runtime, logging its outcome; the result is
// not passed on.
void run_background_startup_hydrate(std::shared_ptr<invoke::AppHandle> app, bool force);

// Test seam: replaces the marker writer of the install steps (nullptr restores it).
void set_marker_writer_for_testing(
    std::function<Status(const RuntimePayloadInstallMarker&)> writer);

}  // namespace nuvra::runtime_payload
