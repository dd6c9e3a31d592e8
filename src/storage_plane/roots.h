// The storage roots under the data directory, their creation, and the fixed paths of the
// shared layout that every store starts from.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "utils/error.h"

namespace nuvra::storage_plane {

// The nine folders that live directly under the data directory, in creation order.
inline constexpr std::array<std::string_view, 9> kStorageRootNames = {
    "state",         "secrets",  "components", "cache", "temp",
    "observability", "archives", "backups",    "locks"};

struct StoragePlaneRoots {
  std::filesystem::path data_dir;
  std::filesystem::path work_root;
  std::filesystem::path backups_dir;
};

// Resolves the data directory and work root. An unpackaged process always succeeds; a packaged
// one fails with the packaged refusal text when its private folders cannot be established.
Result<StoragePlaneRoots> storage_plane_roots();

// Creates the nine storage roots (and missing parents) under roots.data_dir; existing folders
// are left alone. Error: "failed to create <root> storage root: <system error text>".
Status storage_plane_layout(const StoragePlaneRoots& roots);
// Both, for a program's start: whichever program runs first on a data directory makes it, and
// its roots, the user's own.
Status prepare_storage_plane_layout();

// Pure path arithmetic on data_dir(): nothing is created, checked or opened.
std::filesystem::path state_dir();          // <data>/state
std::filesystem::path runtime_state_dir();  // <data>/state/runtime
std::filesystem::path app_db_path();        // <data>/state/app.db
std::filesystem::path cache_dir();          // <data>/cache
std::filesystem::path cache_db_path();      // <data>/cache/cache.db
std::filesystem::path locks_dir();          // <data>/locks
std::filesystem::path components_dir();     // <data>/components
std::filesystem::path temp_dir();           // <data>/temp
// Where chat attachments and staged datasets are written before a chat uses them.
std::filesystem::path chat_attachments_dir();  // <data>/temp/chat-attachments
std::filesystem::path backups_dir();        // <data>/backups
std::filesystem::path archives_dir();       // <data>/archives
std::filesystem::path secrets_dir();        // <data>/secrets
std::filesystem::path observability_dir();  // <data>/observability

}  // namespace nuvra::storage_plane
