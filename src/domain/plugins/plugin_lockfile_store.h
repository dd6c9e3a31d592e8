// The plugin lockfile ("state/plugins/lockfile.json") as the plugin store reads and writes it:
// a schema version and the installed records keyed by plugin id. Records are kept as the JSON
// objects that were stored, so members this build does not know survive a rewrite. Every read
// and write runs inside the lockfile's two locks (the process mutex, then the lock file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/plugins/plugin_installed_record.h"
#include "utils/error.h"

namespace nuvra::domain::plugins {

inline constexpr std::uint64_t kPluginLockfileSchemaVersion = 1;
inline constexpr std::size_t kPluginLockfileRecordLimit = 10000;
inline constexpr std::uintmax_t kPluginLockfileByteLimit = 8u * 1024u * 1024u;

struct StrictPluginLockfile {
  std::uint64_t schema_version = kPluginLockfileSchemaVersion;
  std::map<std::string, boost::json::object> plugins;
  // Under the plugin id; only for a plugin installed from a hub release.
  std::map<std::string, PluginHubReleaseEvidence> hub_release_evidence;
};

// A missing file is an empty lockfile; over 8 MiB "plugin_lockfile_too_large"; unreadable JSON
// "parse plugin lockfile failed: ..."; then the validation below.
Result<StrictPluginLockfile> read_strict_plugin_lockfile(const std::filesystem::path& path);
// Schema version 1, at most 10,000 records, each stored under its own "pluginId".
Status validate_strict_plugin_lockfile(const StrictPluginLockfile& lockfile);
// Through a temporary file beside it that replaces the old one.
Status save_strict_plugin_lockfile(const std::filesystem::path& path,
                                   const StrictPluginLockfile& lockfile);

// Takes the two locks, reads the lockfile, runs `change` and, when it succeeds, validates and
// saves the result. A failed change writes nothing.
template <class T>
Result<T> update_plugin_lockfile(const std::function<Result<T>(StrictPluginLockfile&)>& change);
Status update_plugin_lockfile_status(const std::function<Status(StrictPluginLockfile&)>& change);

// The lockfile read under the two locks.
Result<StrictPluginLockfile> load_strict_plugin_lockfile();

// Hands the lockfile read to the readers that cannot depend on the plugin store (MCP tool
// admission) and the capability deactivation to the lockfile lock's own library. Called once
// at program start; calling it again changes nothing.
void install_plugin_store_readers();

// A text member of a stored object (a view into it), or none.
std::optional<std::string_view> text_member(const boost::json::object& object,
                                            std::string_view key);
// A list member of a stored object, or an empty list.
const boost::json::array& list_member(const boost::json::object& object, std::string_view key);
// A member that is a non-negative whole number, or none.
std::optional<std::uint64_t> whole_number_member(const boost::json::object& object,
                                                 std::string_view key);
// A lifecycle state text as its type name ("installed-disabled" is "InstalledDisabled"), the
// form refusals name a state in.
std::string lifecycle_state_type_name(std::string_view state);
// A text member of a stored value that is an object, copied; empty otherwise.
std::string text_member_or_empty(const boost::json::value& value, std::string_view key);
// The record's review status; empty when it has no review.
std::string plugin_review_status(const boost::json::object& record);

template <class T>
Result<T> update_plugin_lockfile(const std::function<Result<T>(StrictPluginLockfile&)>& change) {
  std::optional<T> out;
  NUVRA_TRY(update_plugin_lockfile_status([&](StrictPluginLockfile& lockfile) -> Status {
    NUVRA_TRY_LET(T value, change(lockfile));
    out.emplace(std::move(value));
    return ok();
  }));
  return std::move(*out);
}

}  // namespace nuvra::domain::plugins
