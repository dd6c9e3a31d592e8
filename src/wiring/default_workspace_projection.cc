// The one-time projection of the legacy default workspace folder.
#include "wiring/default_workspace_projection.h"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "domain/company/default_workspace.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "storage_plane/data_dir.h"

namespace nuvra::wiring {

namespace fs = std::filesystem;

namespace {

// Copies the legacy default workspace into its user-visible root and points the project row there,
// as one app.db migration step. The step makes the target, copies the content and updates the row
// last, so a failed copy leaves the stored root as it was. Tree and entry copies call each other
// down to single files, and the first error ends the whole walk. A file is written only where
// nothing stands, so a repeated run adds just what is absent.
Status create_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    return fail(fmt::format("create default workspace projection directory failed ({}): {}",
                            path.string(), ec.message()));
  }
  return ok();
}

// One listing entry: directories recurse, links are passed over, the rest are files.
Status copy_entry(const fs::directory_entry& entry, const fs::path& destination) {
  std::error_code ec;
  // The status is that of the link itself, so a link to a folder is passed over here and can't
  // lead the recursion out of the tree or into a loop.
  const fs::file_status status = entry.symlink_status(ec);
  if (ec) return fail("read default workspace entry failed: " + ec.message());
  if (fs::is_symlink(status)) return ok();
  const fs::path target = destination / entry.path().filename();
  if (fs::is_directory(status)) return copy_projection_tree(entry.path(), target);
  return copy_projection_file(entry.path(), target);
}

template <typename Each>
Status each_entry(const fs::path& folder, Each each) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  const auto listing_failed = [&] {
    return fail(fmt::format("read default workspace legacy projection failed ({}): {}",
                            folder.string(), ec.message()));
  };
  if (ec) return listing_failed();
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail("read default workspace entry failed: " + ec.message());
    NUVRA_TRY(each(*it));
  }
  // A failed increment turns the iterator into the end one and leaves the loop, so only this check
  // tells a broken listing from a finished one.
  if (ec) return fail("read default workspace entry failed: " + ec.message());
  return ok();
}

// Doesn't follow links, so a dangling link counts as present and keeps its place at a destination.
// A path whose status can't be read counts as absent.
bool exists_in_any_form(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && fs::exists(status);
}

Status project_default_workspace(storage::Connection& connection) {
  const fs::path target = domain::company::default_project_workspace_dir("default-workspace");
  NUVRA_TRY(create_folder(target));
  NUVRA_TRY(project_legacy_default_workspace(target));
  // Backslashes (char 92) are compared as slashes, so a legacy root stored in Windows form matches
  // the suffix too. A root the user chose elsewhere matches none of the conditions and stays.
  auto s = connection.prepare(
      "UPDATE projects SET workspace_root = ?1 WHERE slug = 'default-workspace' AND company_id "
      "IN (SELECT id FROM companies WHERE slug = 'local-company') AND (workspace_root IS NULL OR "
      "trim(workspace_root) = '' OR workspace_root = ?2 OR replace(workspace_root, char(92), "
      "'/') LIKE ?3)");
  if (!s) return fail(s.error());
  NUVRA_TRY(s->bind_text(1, target.string()));
  NUVRA_TRY(s->bind_text(2, domain::company::kLegacyDefaultWorkspaceRoot));
  NUVRA_TRY(s->bind_text(3, "%" + std::string(domain::company::kLegacyDefaultWorkspaceSuffix)));
  return s->run();
}

constexpr std::array<storage::Migration, 1> kProjectionMigrations{{
    {.position = 510, .id = kDefaultWorkspaceProjectionMigration, .run = &project_default_workspace},
}};

}  // namespace

fs::path legacy_default_workspace_dir() {
  return storage_plane::data_dir() / "companies" / "local-company" / "projects" /
         "default-workspace";
}

Status copy_projection_file(const fs::path& source, const fs::path& destination) {
  if (exists_in_any_form(destination)) return ok();
  NUVRA_TRY(create_folder(destination.parent_path()));
  std::error_code ec;
  // With no copy options an existing destination is an error, so a file that appears after the
  // check above is reported, not overwritten.
  fs::copy_file(source, destination, fs::copy_options::none, ec);
  if (ec) {
    return fail(fmt::format("copy default workspace projection file failed ({} -> {}): {}",
                            source.string(), destination.string(), ec.message()));
  }
  return ok();
}

Status copy_projection_tree(const fs::path& source, const fs::path& destination) {
  if (!exists_in_any_form(source)) return ok();
  std::error_code a;
  std::error_code b;
  // Resolving both paths catches a destination that is a link to the source. A destination that
  // doesn't exist yet sets the error code, which just skips the comparison.
  const fs::path from = fs::canonical(source, a);
  const fs::path to = fs::canonical(destination, b);
  if (!a && !b && from == to) return ok();
  NUVRA_TRY(create_folder(destination));
  return each_entry(source, [&](const fs::directory_entry& entry) {
    return copy_entry(entry, destination);
  });
}

Status project_legacy_default_workspace(const fs::path& target) {
  const fs::path legacy = legacy_default_workspace_dir();
  if (!exists_in_any_form(legacy)) return ok();
  NUVRA_TRY(create_folder(target));
  NUVRA_TRY(each_entry(legacy, [&](const fs::directory_entry& entry) -> Status {
    // Exact and case-sensitive: "Artifacts" is copied like any other entry.
    if (entry.path().filename() == "artifacts") return ok();
    return copy_entry(entry, target);
  }));
  // Runs after the general pass, so a file already copied from a legacy "Artifacts/staging" wins
  // over its namesake in "artifacts/staging". A missing "live" or "staging" folder is success.
  NUVRA_TRY(copy_projection_tree(legacy / "artifacts" / "live", target / "Artifacts" / ".nuvra" / "live"));
  return copy_projection_tree(legacy / "artifacts" / "staging", target / "Artifacts" / "staging");
}

Status register_default_workspace_projection_migration() {
  return storage::register_app_migrations(kProjectionMigrations);
}

}  // namespace nuvra::wiring
