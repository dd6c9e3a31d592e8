// The storage roots: resolution and creation of the nine folders under the data directory.
#include "storage_plane/roots.h"

#include <system_error>

#include "platform/private_files.h"
#include "storage_plane/data_dir.h"

namespace nuvra::storage_plane {

namespace fs = std::filesystem;

// Turns the resolved data directory and work root into a StoragePlaneRoots, then creates the
// storage folders from it with user-only access. prepare_storage_plane_layout() runs both steps,
// while storage_plane_layout() alone accepts a struct the caller has changed. The path helpers at
// the end only join names onto data_dir() and never see that struct.
Result<StoragePlaneRoots> storage_plane_roots() {
  StoragePlaneRoots roots;
  NUVRA_TRY_ASSIGN(roots.data_dir, resolve_data_dir());
  NUVRA_TRY_ASSIGN(roots.work_root, resolve_work_root());
  roots.backups_dir = roots.data_dir / "backups";
  return roots;
}

// Stops at the first folder that fails and names it in the error; roots made before it stay on
// disk.
Status storage_plane_layout(const StoragePlaneRoots& roots) {
  // The data directory is one user's own: it and its roots are user-only folders, also when an
  // older version left them open to others.
  for (std::string_view name : kStorageRootNames) {
    // Only backups can be redirected; an empty backups_dir falls back to the data directory.
    const fs::path path = name == "backups" && !roots.backups_dir.empty()
                              ? roots.backups_dir
                              : roots.data_dir / fs::path(name);
    if (Status made = platform::ensure_private_directory(path); !made) {
      return fail("failed to create {} storage root: {}", name, made.error());
    }
  }
  // Comes after the loop because a missing data directory first appears as the parent of a root.
  if (Status narrowed = platform::restrict_to_user(roots.data_dir); !narrowed) {
    return fail("failed to narrow the data directory: {}", narrowed.error());
  }
  return ok();
}

Status prepare_storage_plane_layout() {
  NUVRA_TRY_LET(StoragePlaneRoots roots, storage_plane_roots());
  return storage_plane_layout(roots);
}

fs::path state_dir() { return data_dir() / "state"; }
fs::path runtime_state_dir() { return state_dir() / "runtime"; }
fs::path app_db_path() { return state_dir() / "app.db"; }
fs::path cache_dir() { return data_dir() / "cache"; }
fs::path cache_db_path() { return cache_dir() / "cache.db"; }
fs::path locks_dir() { return data_dir() / "locks"; }
fs::path components_dir() { return data_dir() / "components"; }
fs::path temp_dir() { return data_dir() / "temp"; }
fs::path chat_attachments_dir() { return temp_dir() / "chat-attachments"; }
// Ignores a redirected StoragePlaneRoots::backups_dir.
fs::path backups_dir() { return data_dir() / "backups"; }
fs::path archives_dir() { return data_dir() / "archives"; }
fs::path secrets_dir() { return data_dir() / "secrets"; }
fs::path observability_dir() { return data_dir() / "observability"; }

}  // namespace nuvra::storage_plane
