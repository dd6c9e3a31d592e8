// Resolution of the data directory, work root and portable root.
#include "storage_plane/data_dir.h"

#include <system_error>

#include "platform/environment.h"
#include "platform/executable.h"
#include "platform/known_folders.h"
#include "storage_plane/once_cell.h"
#include "storage_plane/package_identity.h"

namespace nuvra::storage_plane {
namespace {

namespace fs = std::filesystem;

// Links followed; an unreadable entry counts as absent.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The profile folder joined with `name`, or the relative "./<name>" when the profile folder
// is unknown.
fs::path in_profile(std::string_view name) {
  auto profile = platform::known_folders().profile();
  return (profile ? *profile : fs::path(".")) / fs::path(name);
}

std::optional<fs::path> compute_portable_root() {
  // A failed identity query is not "unpackaged": portable mode stays off.
  auto identity = windows_package_identity();
  if (!identity || *identity) return std::nullopt;
  if (auto root = platform::env_text("NUVRA_PORTABLE_ROOT")) {
    if (entry_exists(*root)) return fs::path(*root);
  }
  auto exe = platform::current_executable_path();
  if (!exe) return std::nullopt;
  fs::path folder = exe->parent_path();
  if (folder.empty()) return std::nullopt;
  if (entry_exists(folder / "portable.marker")) return folder;
  return std::nullopt;
}

// The data directory an unpackaged process is told by variable, if any.
std::optional<fs::path> variable_data_dir() {
  if (auto dir = platform::env_text("NUVRA_DATA_DIR")) return fs::path(*dir);
  if (auto dir = platform::env_text("TESSAROLY_MANAGER_DIR")) return fs::path(*dir);
  return std::nullopt;
}

OnceCell<std::optional<fs::path>>& portable_cell() {
  static OnceCell<std::optional<fs::path>> cell;
  return cell;
}

}  // namespace

std::optional<fs::path> portable_root() {
  return portable_cell().get_or_init(compute_portable_root);
}

Result<fs::path> resolve_data_dir() {
  std::optional<fs::path> packaged;
  NUVRA_TRY_ASSIGN(packaged, msix_private_data_dir());
  if (packaged) return *packaged;
  if (auto dir = variable_data_dir()) return *dir;
  if (auto root = portable_root()) return *root / "data";
  return profile_data_dir();
}

fs::path profile_data_dir() { return in_profile(".Nuvra"); }

fs::path data_dir_identity(const fs::path& dir) {
  std::error_code ec;
  fs::path out = fs::absolute(dir, ec);
  if (ec) out = dir;
  // Made absolute first: a relative folder none of whose parts exists stays relative here.
  fs::path canonical = fs::weakly_canonical(out, ec);
  out = ec ? out.lexically_normal() : std::move(canonical);
  // "/a/b/" and "/a/b" are one folder.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

Result<fs::path> resolve_work_root() {
  if (auto root = platform::env_text("NUVRA_WORK_ROOT")) return fs::path(*root);
  if (auto root = portable_root()) return *root / "Nuvra";
  const fs::path base = in_profile("Nuvra");
  std::optional<std::string> family;
  NUVRA_TRY_ASSIGN(family, windows_package_identity());
  if (!family) {
    // A data directory of its own keeps its work files too: the profile's work root holds the
    // profile installation's default workspace, whose manifest no other database may claim.
    if (auto own = variable_data_dir();
        own && data_dir_identity(*own) != data_dir_identity(profile_data_dir())) {
      return *own / "Nuvra";
    }
    return base;
  }
  auto dir = package_work_dir(base, *family);
  if (!dir) return fail(std::string(kPackageWorkDirRefusal));
  return dir;
}

fs::path data_dir() {
  auto dir = resolve_data_dir();
  if (!dir) stop_program(dir.error().text());
  return std::move(*dir);
}

fs::path work_root() {
  auto root = resolve_work_root();
  if (!root) stop_program(root.error().text());
  return std::move(*root);
}

Result<fs::path> package_work_dir(const fs::path& base, std::optional<std::string_view> family) {
  if (!family) return base;
  NUVRA_TRY(validate_package_family(*family));
  return base / "Store" / fs::path(std::string(*family));
}

void reset_caches_for_testing() {
  portable_cell().reset_for_testing();
  reset_package_caches_for_testing();
}

}  // namespace nuvra::storage_plane
