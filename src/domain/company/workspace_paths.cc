// Workspace folder checks and the project root index.
#include "domain/company/workspace_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "storage_plane/package_identity.h"
#include "utils/text.h"
#include "utils/paths.h"

namespace nuvra::domain::company {
namespace fs = std::filesystem;

Result<std::optional<std::string>> read_regular_file_capped(const fs::path& path) {
  std::error_code ec;
  // Looks at the entry itself without following a link, so a link is recognised and refused below.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) {
    // A parent that is a file gives not_a_directory and counts as missing too. Absence is accepted
    // both as an error here and as the type not_found below.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return std::optional<std::string>();
    }
    return fail("io");
  }
  if (status.type() == fs::file_type::not_found) return std::optional<std::string>();
  if (status.type() == fs::file_type::directory || status.type() == fs::file_type::symlink) {
    return fail("unsafe_path");
  }
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return fail("io");
  if (size > kManifestReadCap) return fail("too_large");

  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("io");
  // Never more than one byte past the cap, whatever the file grew to since the size check.
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t total = 0;
  while (total < kManifestReadCap + 1) {
    // Reached only when the file grew after the size check. The buffer doubles, 11 to 22, but
    // stops at the cap plus one, which is enough to prove the file too large.
    if (total == bytes.size()) bytes.resize(std::min(bytes.size() * 2, kManifestReadCap + 1));
    in.read(bytes.data() + total, static_cast<std::streamsize>(bytes.size() - total));
    const std::streamsize got = in.gcount();
    total += static_cast<std::size_t>(got);
    // A short read at the end of the file also fails the stream; only the bad bit means a real
    // read error.
    if (!in) {
      if (in.bad()) return fail("io");
      break;
    }
  }
  if (total > kManifestReadCap) return fail("too_large");
  // Cuts off the unused tail, which is longer if the file shrank meanwhile.
  bytes.resize(total);
  return std::optional<std::string>(std::move(bytes));
}

namespace {

// Test 1 of the folder check: the folder's own entry, not following links.
std::optional<std::string> plain_directory_or_missing(const fs::path& directory) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(directory, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return "io";
  }
  if (status.type() == fs::file_type::not_found || ec) return std::nullopt;
  if (status.type() != fs::file_type::directory) return "unsafe_path";
  return std::nullopt;
}


}  // namespace

std::optional<std::string> check_workspace_directory_safe(const fs::path& directory,
                                                          const fs::path& root) {
  if (auto code = plain_directory_or_missing(directory)) return code;
  // Refused as text, because lexical normalisation folds "link/.." away while the file system
  // would go through the link's target.
  for (const fs::path& part : directory) {
    if (part == "..") return "unsafe_path";
  }
  // Outside the root only the folder's own entry has been checked, not its parents.
  if (!path_is_under(root, directory)) return std::nullopt;
  const fs::path root_normal = root.lexically_normal();
  fs::path current = directory;
  // Walks upward and checks before comparing, so the root itself must be plain too: for root /w
  // and folder /w/a/b it checks b, a and w. The other two stops end the walk at the top of the
  // file system.
  while (true) {
    if (auto code = plain_directory_or_missing(current)) return code;
    if (current.lexically_normal() == root_normal || !current.has_relative_path()) break;
    fs::path parent = current.parent_path();
    if (parent == current) break;
    current = std::move(parent);
  }
  return std::nullopt;
}

bool workspace_root_matches(const std::optional<std::string>& stored_root,
                            std::string_view canonical_root) {
  if (!stored_root) return false;
  const std::string_view trimmed = trim(*stored_root);
  if (trimmed.empty()) return false;
  std::error_code ec;
  // Resolving needs an existing path and follows links, so a stored link to the folder matches. If
  // it fails, the trimmed text must equal the canonical root exactly.
  const fs::path canonical = fs::canonical(fs::path(std::string(trimmed)), ec);
  if (ec) return trimmed == canonical_root;
  return canonical.string() == canonical_root;
}

namespace {

// A value that is not valid UTF-8 counts as unset, but a variable set to nothing gives an empty
// string, a difference the fallback below depends on.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool non_blank_env(const char* name) {
  auto value = env_value(name);
  return value && !is_blank(*value);
}

}  // namespace

bool data_dir_redirected_without_work_root() {
  auto packaged = storage_plane::msix_private_data_dir();
  // A private data directory of the package settles the answer before any variable is read; a
  // failed or empty lookup goes on to the variables.
  if (packaged && packaged->has_value()) return false;
  std::optional<std::string> data = env_value("NUVRA_DATA_DIR");
  // The second variable is read only when the first gives no value. A first one set to blanks
  // hides it and counts as not redirected.
  if (!data) data = env_value("TESSAROLY_MANAGER_DIR");
  const bool redirected = data && !is_blank(*data);
  // A blank work root variable counts as not set.
  return redirected && !non_blank_env("NUVRA_WORK_ROOT");
}

}  // namespace nuvra::domain::company
