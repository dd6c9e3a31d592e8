// The runtime payload's documents: the index beside the archives (manifest.json), its per
// target asset with the optional runtime metadata, the install marker (install.json), and the
// readiness status every payload operation answers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/record.h"

namespace nuvra::runtime_payload {

// Holds the plain data of the runtime payload and maps each struct to its JSON form. An index
// names a payload version and holds one asset per target; the asset's optional blocks say which
// extra runtimes belong to it. Installing turns an asset into an install marker. The status then
// puts what the index expects beside what is installed, names the source in effect and lists the
// differences as drift flags. The structs hold no logic beyond member-wise equality. The
// NUVRA_RECORD lists below them fix key names, key order and which keys may be missing, so a new
// member needs an entry there too.
struct RuntimePayloadVideoRuntimeMetadata {
  std::optional<std::string> remote_resolver_executable_path;
  std::optional<std::string> remote_resolver_version;
  std::optional<std::string> render_sidecar_executable_path;
  std::optional<std::string> render_sidecar_version;
  std::optional<std::string> ffmpeg_executable_path;
  std::optional<std::string> ffmpeg_version;
  std::vector<std::string> required_filters;
  friend bool operator==(const RuntimePayloadVideoRuntimeMetadata&,
                         const RuntimePayloadVideoRuntimeMetadata&) = default;
};

struct RuntimePayloadAudioRuntimeMetadata {
  // Stays empty when the key is missing, so a reader can tell "not stated" from version 0.
  std::optional<std::uint32_t> sidecar_cli_version;
  std::optional<std::string> whisper_cpp_executable_path;
  // A missing key reads as false, but an explicit null is refused, because the member is a plain
  // bool and not an optional.
  bool model_weights_bundled = false;
  friend bool operator==(const RuntimePayloadAudioRuntimeMetadata&,
                         const RuntimePayloadAudioRuntimeMetadata&) = default;
};

// The mere presence of this block in an asset matters, even with every member empty: an asset with
// "coreTools":{} already makes the status report missing core tools when python or git is not
// there.
struct RuntimePayloadCoreToolsMetadata {
  std::optional<std::string> python_executable_path;
  std::optional<std::string> pip_executable_path;
  std::optional<std::string> git_executable_path;
  std::optional<std::string> uv_executable_path;
  std::optional<std::string> uvx_executable_path;
  std::optional<std::string> python_version;
  std::optional<std::string> pip_version;
  std::optional<std::string> git_version;
  std::optional<std::string> uv_version;
  std::optional<std::string> uvx_version;
  friend bool operator==(const RuntimePayloadCoreToolsMetadata&,
                         const RuntimePayloadCoreToolsMetadata&) = default;
};

// The three archive members must be given; the rest are optionals and read as empty when their key
// is missing or null. An asset without an OpenClaw version is valid and can become ready without
// that runtime.
struct RuntimePayloadAsset {
  std::string archive_file;
  std::string archive_format;
  // Unsigned, so a size of -1 makes the whole index unreadable rather than wrapping to a huge
  // number.
  std::uint64_t archive_size = 0;
  std::optional<std::string> node_version;
  std::optional<std::string> openclaw_version;
  std::optional<RuntimePayloadVideoRuntimeMetadata> video_runtime;
  std::optional<RuntimePayloadAudioRuntimeMetadata> audio_runtime;
  std::optional<RuntimePayloadCoreToolsMetadata> core_tools;
  friend bool operator==(const RuntimePayloadAsset&, const RuntimePayloadAsset&) = default;
};

// Targets are kept ordered by name; a name given twice keeps the later entry.
struct RuntimePayloadIndex {
  std::string kind;
  // Must fit 32 bits: 4294967295 is the largest value read, and 4294967296 fails the whole
  // document.
  std::uint32_t version = 0;
  std::string payload_version;
  std::string app_version;
  std::string built_at;
  // May be missing from the document, which gives an empty map, but may not be null. The key is a
  // target name such as "windows-x64"; an index that lacks this platform's key still supplies its
  // payload version for comparison.
  std::map<std::string, RuntimePayloadAsset> targets;
  friend bool operator==(const RuntimePayloadIndex&, const RuntimePayloadIndex&) = default;
};

// Written as the last proof of an install: without this document the payload counts as not
// installed, even when its files and the active version are in place.
struct RuntimePayloadInstallMarker {
  std::uint32_t version = 1;
  std::string payload_version;
  std::string target;
  // Text with a "+00:00" offset. It is part of equality and of the written bytes, so two installs
  // of the same payload at different times give different markers.
  std::string installed_at;
  std::string source;
  std::optional<std::string> node_version;
  std::optional<std::string> openclaw_version;
  std::optional<std::string> video_remote_resolver_version;
  std::optional<std::string> video_render_sidecar_version;
  std::optional<std::string> video_ffmpeg_version;
  // This flag and the next come from whether the asset had the matching block, not from its
  // contents. A marker that lacks the keys reads them as false.
  bool audio_runtime_installed = false;
  bool core_tools_installed = false;
  // Has no default when read: a marker without this key is refused as a whole.
  std::string status;
  friend bool operator==(const RuntimePayloadInstallMarker&,
                         const RuntimePayloadInstallMarker&) = default;
};

// What the index asks for on this platform. The required flags are kept apart from the version
// strings, because a runtime can be required without a version being stated.
struct RuntimePayloadExpected {
  // False without an index, and also when the index has no asset for this target. In the second
  // case payload_version is still filled, so do not take a filled version as a sign of
  // availability.
  bool available = false;
  std::optional<std::string> payload_version;
  std::string target;
  std::optional<std::string> node_version;
  std::optional<std::string> openclaw_version;
  bool openclaw_required = false;
  std::optional<std::string> video_remote_resolver_version;
  std::optional<std::string> video_render_sidecar_version;
  std::optional<std::string> video_ffmpeg_version;
  bool audio_runtime_required = false;
  bool core_tools_required = false;
  friend bool operator==(const RuntimePayloadExpected&, const RuntimePayloadExpected&) = default;
};

// Mirrors the marker without its own format version. The marker's plain strings are optionals
// here, so that "nothing installed" can be shown as empty values instead of as empty text.
struct RuntimePayloadInstalledView {
  std::optional<std::string> payload_version;
  std::optional<std::string> target;
  std::optional<std::string> installed_at;
  std::optional<std::string> source;
  std::optional<std::string> status;
  std::optional<std::string> node_version;
  std::optional<std::string> openclaw_version;
  std::optional<std::string> video_remote_resolver_version;
  std::optional<std::string> video_render_sidecar_version;
  std::optional<std::string> video_ffmpeg_version;
  bool audio_runtime_installed = false;
  bool core_tools_installed = false;
  friend bool operator==(const RuntimePayloadInstalledView&,
                         const RuntimePayloadInstalledView&) = default;
};

struct RuntimePayloadEffective {
  // The tests show "unknown" without an index, "bundled" for a ready payload and "system" when the
  // installed folders lack what is needed.
  std::string source;
  std::optional<std::string> node_path;
  // May be empty in a ready status, namely when the asset brings no OpenClaw.
  std::optional<std::string> openclaw_path;
  friend bool operator==(const RuntimePayloadEffective&, const RuntimePayloadEffective&) = default;
};

// Each flag stands by itself and several can be set at once; a fresh, uninstalled payload, for
// instance, reports its missing Node runtime here.
struct RuntimePayloadDrift {
  bool missing_node_runtime = false;
  bool missing_openclaw_runtime = false;
  bool missing_audio_runtime = false;
  bool missing_core_tools = false;
  // Can be true while expected.available is false, because the comparison needs just the index's
  // payload version and not an asset for this target.
  bool version_mismatch = false;
  bool runtime_source_contaminated = false;
  friend bool operator==(const RuntimePayloadDrift&, const RuntimePayloadDrift&) = default;
};

struct RuntimePayloadStatus {
  RuntimePayloadExpected expected;
  RuntimePayloadInstalledView installed;
  RuntimePayloadEffective effective;
  RuntimePayloadDrift drift;
  // Not enough alone: the preparation mode treats ready together with needs_hydration as a
  // failure, so read both flags.
  bool ready = false;
  bool needs_hydration = false;
  std::optional<std::string> message;
  friend bool operator==(const RuntimePayloadStatus&, const RuntimePayloadStatus&) = default;
};

// In this and the following lists, T is the record being described. Order matters twice: keys are
// written in it, and a JSON array is read by position in it. An optional member may be missing or
// null; defaulted() lets another member be missing but not null; the remaining ones must be
// present. Unknown keys are skipped, while a known key given twice is an error. No list uses
// omit_if_none, so an empty optional does not drop its key when written.
NUVRA_RECORD(RuntimePayloadVideoRuntimeMetadata, "RuntimePayloadVideoRuntimeMetadata",
             field("remoteResolverExecutablePath", &T::remote_resolver_executable_path),
             field("remoteResolverVersion", &T::remote_resolver_version),
             field("renderSidecarExecutablePath", &T::render_sidecar_executable_path),
             field("renderSidecarVersion", &T::render_sidecar_version),
             field("ffmpegExecutablePath", &T::ffmpeg_executable_path),
             field("ffmpegVersion", &T::ffmpeg_version),
             field("requiredFilters", &T::required_filters).defaulted())

NUVRA_RECORD(RuntimePayloadAudioRuntimeMetadata, "RuntimePayloadAudioRuntimeMetadata",
             field("sidecarCliVersion", &T::sidecar_cli_version).defaulted(),
             field("whisperCppExecutablePath", &T::whisper_cpp_executable_path),
             field("modelWeightsBundled", &T::model_weights_bundled).defaulted())

NUVRA_RECORD(RuntimePayloadCoreToolsMetadata, "RuntimePayloadCoreToolsMetadata",
             field("pythonExecutablePath", &T::python_executable_path),
             field("pipExecutablePath", &T::pip_executable_path),
             field("gitExecutablePath", &T::git_executable_path),
             field("uvExecutablePath", &T::uv_executable_path),
             field("uvxExecutablePath", &T::uvx_executable_path),
             field("pythonVersion", &T::python_version), field("pipVersion", &T::pip_version),
             field("gitVersion", &T::git_version), field("uvVersion", &T::uv_version),
             field("uvxVersion", &T::uvx_version))

NUVRA_RECORD(RuntimePayloadAsset, "RuntimePayloadAsset", field("archiveFile", &T::archive_file),
             field("archiveFormat", &T::archive_format), field("archiveSize", &T::archive_size),
             field("nodeVersion", &T::node_version), field("openclawVersion", &T::openclaw_version),
             field("videoRuntime", &T::video_runtime), field("audioRuntime", &T::audio_runtime),
             field("coreTools", &T::core_tools))

NUVRA_RECORD(RuntimePayloadIndex, "RuntimePayloadIndex", field("kind", &T::kind),
             field("version", &T::version), field("payloadVersion", &T::payload_version),
             field("appVersion", &T::app_version), field("builtAt", &T::built_at),
             field("targets", &T::targets).defaulted())

NUVRA_RECORD(RuntimePayloadInstallMarker, "RuntimePayloadInstallMarker",
             field("version", &T::version), field("payloadVersion", &T::payload_version),
             field("target", &T::target), field("installedAt", &T::installed_at),
             field("source", &T::source), field("nodeVersion", &T::node_version),
             field("openclawVersion", &T::openclaw_version),
             field("videoRemoteResolverVersion", &T::video_remote_resolver_version),
             field("videoRenderSidecarVersion", &T::video_render_sidecar_version),
             field("videoFfmpegVersion", &T::video_ffmpeg_version),
             field("audioRuntimeInstalled", &T::audio_runtime_installed).defaulted(),
             field("coreToolsInstalled", &T::core_tools_installed).defaulted(),
             field("status", &T::status))

NUVRA_RECORD(RuntimePayloadExpected, "RuntimePayloadExpected", field("available", &T::available),
             field("payloadVersion", &T::payload_version), field("target", &T::target),
             field("nodeVersion", &T::node_version), field("openclawVersion", &T::openclaw_version),
             field("openclawRequired", &T::openclaw_required),
             field("videoRemoteResolverVersion", &T::video_remote_resolver_version),
             field("videoRenderSidecarVersion", &T::video_render_sidecar_version),
             field("videoFfmpegVersion", &T::video_ffmpeg_version),
             field("audioRuntimeRequired", &T::audio_runtime_required),
             field("coreToolsRequired", &T::core_tools_required))

NUVRA_RECORD(RuntimePayloadInstalledView, "RuntimePayloadInstalledView",
             field("payloadVersion", &T::payload_version), field("target", &T::target),
             field("installedAt", &T::installed_at), field("source", &T::source),
             field("status", &T::status), field("nodeVersion", &T::node_version),
             field("openclawVersion", &T::openclaw_version),
             field("videoRemoteResolverVersion", &T::video_remote_resolver_version),
             field("videoRenderSidecarVersion", &T::video_render_sidecar_version),
             field("videoFfmpegVersion", &T::video_ffmpeg_version),
             field("audioRuntimeInstalled", &T::audio_runtime_installed),
             field("coreToolsInstalled", &T::core_tools_installed))

NUVRA_RECORD(RuntimePayloadEffective, "RuntimePayloadEffective", field("source", &T::source),
             field("nodePath", &T::node_path), field("openclawPath", &T::openclaw_path))

NUVRA_RECORD(RuntimePayloadDrift, "RuntimePayloadDrift",
             field("missingNodeRuntime", &T::missing_node_runtime),
             field("missingOpenclawRuntime", &T::missing_openclaw_runtime),
             field("missingAudioRuntime", &T::missing_audio_runtime),
             field("missingCoreTools", &T::missing_core_tools),
             field("versionMismatch", &T::version_mismatch),
             field("runtimeSourceContaminated", &T::runtime_source_contaminated))

NUVRA_RECORD(RuntimePayloadStatus, "RuntimePayloadStatus", field("expected", &T::expected),
             field("installed", &T::installed), field("effective", &T::effective),
             field("drift", &T::drift), field("ready", &T::ready),
             field("needsHydration", &T::needs_hydration), field("message", &T::message))

}  // namespace nuvra::runtime_payload
