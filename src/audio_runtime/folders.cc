// Folder choice of the audio runtime; nothing here creates or fails.
#include "audio_runtime/folders.h"

#include <sys/stat.h>

#include <cstdlib>

#include <boost/json/value.hpp>

#include "audio_runtime/whisper_runner/whisper_runner.h"
#include "platform/process.h"
#include "runtime_payload/paths.h"
#include "storage_plane/data_dir.h"
#include "utils/json_reader.h"

namespace nuvra::audio_runtime {

namespace fs = std::filesystem;

namespace {

// Chooses the audio runtime's folders from the environment and from what is on disk at the moment
// of the call; nothing is remembered, so the answer can change once files are installed or
// removed. An override from the environment wins in each choice and is returned without a look at
// its content. Otherwise marker files in the active payload decide, with the components folder as
// the fallback. The markers are checked without following links, so a symbolic link in the place
// of a marker counts as missing.
bool regular_file_no_follow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

fs::path audio_runtime_dir() { return runtime_payload::audio_runtime_dir(); }

fs::path components_runtime_dir() { return storage_plane::data_dir() / "components" / "runtime"; }

bool read_runtime_component_manifest(const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  // A bare name such as "audio" has an empty parent, and the root folder is its own parent;
  // neither has a manifest beside it.
  if (parent.empty() || parent == dir) return false;
  const fs::path manifest = parent / "manifest.json";
  if (!regular_file_no_follow(manifest)) return false;
  std::FILE* file = std::fopen(manifest.c_str(), "rb");
  if (file == nullptr) return false;
  std::string text;
  char buffer[8192];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  std::fclose(file);
  auto value = json::parse(text);
  if (!value || !value->is_object()) return false;
  const boost::json::value* audio = value->as_object().if_contains("audioRuntime");
  const boost::json::object* object = audio ? audio->if_object() : nullptr;
  const boost::json::value* version = object ? object->if_contains("sidecarCliVersion") : nullptr;
  if (version == nullptr) return false;
  // Both integer forms of the parser are accepted, while 2.0 or "2" is not an integer and fails.
  if (version->is_uint64()) return version->as_uint64() == 2;
  return version->is_int64() && version->as_int64() == 2;
}

std::optional<fs::path> audio_runtime_dir_override() {
  const char* value = std::getenv("NUVRA_AUDIO_RUNTIME_DIR");
  // A variable set to nothing counts as unset; otherwise the empty path would be taken as the
  // chosen folder.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

bool has_audio_sidecar_layout(const fs::path& dir) {
  return regular_file_no_follow(dir / "python" / platform::virtual_env_python()) &&
         regular_file_no_follow(dir / "sidecar" / "app.py");
}

fs::path pick_audio_sidecar_dir(const fs::path& a, const fs::path& b,
                                const std::optional<fs::path>& chosen) {
  if (chosen) return *chosen;
  // The fallback is returned even when it has no layout either, so a caller cannot take the result
  // as proof of an installation.
  return has_audio_sidecar_layout(a) ? a : b;
}

fs::path audio_sidecar_install_dir() {
  return pick_audio_sidecar_dir(audio_runtime_dir(), components_runtime_dir() / "audio",
                                audio_runtime_dir_override());
}

fs::path audio_runtime_data_dir() {
  if (auto chosen = audio_runtime_dir_override()) return *chosen;
  const fs::path b = components_runtime_dir() / "audio";
  const fs::path p = pick_audio_sidecar_dir(audio_runtime_dir(), b, std::nullopt);
  // If the chosen folder sits beside a version 2 manifest, the data goes to the components folder
  // instead. An unreadable or different manifest leaves the choice as it is.
  return read_runtime_component_manifest(p) ? b : p;
}

fs::path audio_whisper_runner_root() {
  if (auto chosen = audio_runtime_dir_override()) return *chosen;
  const fs::path a = audio_runtime_dir();
  // The runner of this build's target ("whisper-cli.exe" where the target is windows-x64).
  const std::string runner(whisper_runner::runner_file_name(whisper_runner::host_runner_target()));
  if (regular_file_no_follow(a / "bin" / "whisper-cpp" / runner)) return a;
  return components_runtime_dir() / "audio";
}

}  // namespace nuvra::audio_runtime
