// The artifacts the local audio runtime needs on disk (Python environment, sidecar, runner
// bundle, models), their inspection against sentinels and pinned digests, and downloads that
// only move a file into place once its SHA-256 matches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_runtime/state.h"
#include "utils/error.h"

namespace nuvra::audio_runtime {

struct AudioArtifactFile {
  std::string relpath;
  std::optional<std::uint64_t> size;
  std::string url;
  std::string sha256;
  std::string license;
};

struct AudioArtifactSpec {
  std::string id;
  AudioRuntimeArtifactKind kind = AudioRuntimeArtifactKind::kPythonVenv;
  std::string target;
  std::optional<std::uint64_t> approximate_size;
  std::string description;
  std::optional<std::string> url;
  std::optional<std::string> sha256;
  std::vector<AudioArtifactFile> files;
};

// Where the artifact table comes from; the commands and dictation pass their own. The list is
// the provider's own and outlives the call.
class AudioArtifactTableProvider {
 public:
  virtual ~AudioArtifactTableProvider() = default;
  virtual const std::vector<AudioArtifactSpec>& artifacts() const = 0;
};

// The built-in table: nine specs built once and never changed. Its hosts and digests are
// deployment values; a file whose digest is not filled in is never downloaded.
const AudioArtifactTableProvider& builtin_audio_artifact_catalog();

Result<AudioRuntimeArtifactReport> inspect_audio_artifacts(
    const AudioArtifactTableProvider& table, const AudioRuntimePrepareOptions& options);

bool is_placeholder_sha256(std::string_view text);
Status download_artifact_file(const std::string& url, const std::filesystem::path& destination,
                              std::string_view expected_sha256);
Result<bool> artifact_files_satisfied(const AudioArtifactSpec& spec,
                                      const std::filesystem::path& dir);
Result<bool> file_sha256_matches(const std::filesystem::path& path, AudioRuntimeArtifactKind kind,
                                 std::string_view expected);
Status require_artifact_sentinel(const std::filesystem::path& dir,
                                 const std::vector<std::string>& candidates, std::string_view id);
// The sentinel candidates of an artifact id, in order (empty for the runner).
const std::vector<std::string>& artifact_sentinel_candidates(std::string_view id,
                                                             AudioRuntimeArtifactKind kind);

}  // namespace nuvra::audio_runtime
