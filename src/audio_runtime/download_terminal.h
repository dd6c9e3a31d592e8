// The download terminal of an audio runtime artifact: a PowerShell script that fetches the
// artifact's files into place, each checked against its SHA-256 before it replaces anything,
// opened in a visible PowerShell window for the user to watch. The PowerShell start is only
// recorded on this machine, so the same download runs as a shell script (curl and sha256sum)
// in a terminal window, whose output lands in that window's log.
#pragma once

#include <string>
#include <string_view>

#include "audio_runtime/models.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::audio_runtime {

struct AudioRuntimeOpenDownloadTerminalInput {
  std::string artifact_id;
};
NUVRA_RECORD(AudioRuntimeOpenDownloadTerminalInput, "AudioRuntimeOpenDownloadTerminalInput",
             field("artifactId", &T::artifact_id))

struct AudioRuntimeDownloadTerminalResult {
  std::string artifact_id;
  std::string runtime_dir;
  std::string target_relpath;
  std::string script_path;
  std::string message;
};
NUVRA_RECORD(AudioRuntimeDownloadTerminalResult, "AudioRuntimeDownloadTerminalResult",
             field("artifactId", &T::artifact_id), field("runtimeDir", &T::runtime_dir),
             field("targetRelpath", &T::target_relpath), field("scriptPath", &T::script_path),
             field("message", &T::message))

// The script text for the artifact, its target folder and the runtime folder of the Kokoro
// dependency repair.
std::string audio_download_script(const AudioArtifactSpec& artifact, std::string_view target_dir,
                                  std::string_view runtime_home);

// The same steps as a POSIX shell script.
std::string audio_download_shell_script(const AudioArtifactSpec& artifact,
                                        std::string_view target_dir, std::string_view runtime_home);

Result<AudioRuntimeDownloadTerminalResult> open_audio_download_terminal(
    std::string_view artifact_id,
    const AudioArtifactTableProvider& table = builtin_audio_artifact_catalog());

}  // namespace nuvra::audio_runtime
