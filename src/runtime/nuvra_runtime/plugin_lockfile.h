// Access to the plugin lockfile ("state/plugins/lockfile.json"): the folder chain from the data
// directory down to "plugins" must be private to the current user, the lock file beside it a
// private regular file opened without following links, and all work on the lockfile runs under
// a process-wide mutex and an exclusive lock of the whole lock file, both released on every path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_security.h"
#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

std::filesystem::path plugin_lockfile_path();   // <data>/state/plugins/lockfile.json
std::filesystem::path plugin_lock_file_path();  // <data>/state/plugins/lockfile.lock

Status check_plugin_lockfile_dir(const std::filesystem::path& folder, bool strict);
Status ensure_plugin_lockfile_dir(const std::filesystem::path& folder);
Status inspect_plugin_lockfile_dir(const std::filesystem::path& plugins_folder);
Result<std::filesystem::path> prepare_plugin_lockfile_dir();
Status verify_plugin_lockfile_handle(const platform::FileHandle& handle,
                                     const std::filesystem::path& path);
Result<platform::FileHandle> open_plugin_lockfile(const std::filesystem::path& path);

// The lockfile itself for reading, a link at its place refused ("plugin_lockfile_target_symlink")
// and the open handle checked; none when there is no lockfile.
Result<std::optional<platform::FileHandle>> open_plugin_lockfile_target(
    const std::filesystem::path& path);
// Reads the open lockfile whole: "plugin_lockfile_too_large" above `limit` bytes, by its size
// and by what arrived (never more than one byte past the limit is taken).
Result<std::string> read_plugin_lockfile_target(platform::FileHandle& handle,
                                                const std::filesystem::path& path,
                                                std::uint64_t limit);
// Publishes `text` as the lockfile: a fresh "lockfile.tmp.<pid>.<n>" beside it, written, flushed
// and checked, then renamed over the lockfile and the folder flushed; the published file is
// opened and checked again. The temporary file is gone after a failure.
Status publish_plugin_lockfile(const std::filesystem::path& path, std::string_view text);

// Runs `work` with the lockfile path inside the lock sequence and answers its result.
template <class T>
Result<T> with_plugin_lockfile_lock(
    const std::function<Result<T>(const std::filesystem::path&)>& work);
Status with_plugin_lockfile_lock_status(
    const std::function<Status(const std::filesystem::path&)>& work);

// The plugin package ids of a lockfile's "plugins" records in text order; refuses a 10,001st
// record ("too many plugin records") and a repeated id ("duplicate plugin package ID: {id}").
Result<std::vector<std::string>> plugin_lockfile_record_ids(std::string_view lockfile_text);

// The plugin store's share of a capability deactivation, handed down because this library
// sits below the store: `work` changes the lockfile under the lock and answers the updated
// record as JSON text; `audit` gets that text after the lock is released, only when the work
// succeeded (its failure fails the call although the lockfile is saved).
struct PluginCapabilityDeactivation {
  std::function<Result<std::string>(const std::filesystem::path& lockfile,
                                    std::string_view plugin_id, std::string_view capability)>
      work;
  std::function<Status(std::string_view record)> audit;
};
// Called by the plugin store once per process; a later call replaces the earlier one.
void install_plugin_capability_deactivation(PluginCapabilityDeactivation deactivation);

// Deactivates a runtime capability of a plugin under the lock, then audits it. Without the
// store's share installed it refuses ("plugin store is not available").
Result<std::string> plugin_deactivate_runtime_capability(std::string_view plugin_id,
                                                         std::string_view capability);

template <class T>
Result<T> with_plugin_lockfile_lock(
    const std::function<Result<T>(const std::filesystem::path&)>& work) {
  std::optional<Result<T>> out;
  Status ran = with_plugin_lockfile_lock_status([&](const std::filesystem::path& path) -> Status {
    out.emplace(work(path));
    return ok();
  });
  if (!ran) return fail(ran.error());
  return std::move(*out);
}

}  // namespace nuvra::runtime::nuvra_runtime
