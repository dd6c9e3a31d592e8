// Package identity, family-name validation and the packaged private data folder.
#include "storage_plane/package_identity.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "platform/file_security.h"
#include "platform/file_system.h"
#include "platform/known_folders.h"
#include "platform/package_identity.h"
#include "storage_plane/once_cell.h"
#include "utils/text.h"

namespace nuvra::storage_plane {
namespace {

namespace fs = std::filesystem;

// Finds out whether the process runs as a package and establishes the private folder for a
// packaged one. The system's answer is probed for size, fetched, mapped to text and cached; the
// family name is validated before it becomes a path element, and the folders are then checked or
// created from the package folder downwards. Two once-cells keep the identity and the folder,
// failures included, so a failed first attempt is final for the process. The cached functions
// return fixed refusal texts, the uncached ones the specific cause.
constexpr uint32_t kMaxIdentityLength = 1024;

// Plain range checks do not depend on the locale, unlike isalnum(), and the bytes of a non-ASCII
// UTF-8 character fall outside all of them.
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

bool is_publisher_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The path and each of its ancestors must be real folders: a link (the stand-in of a
// reparse point) anywhere above the private folder could redirect it.
Status check_plain_directory_ancestors(const fs::path& path) {
  fs::path current = path;
  while (true) {
    auto entry = platform::read_entry_no_follow(current);
    if (!entry) {
      return fail("Inspect MSIX directory {}: {}", current.string(), entry.error().text());
    }
    if (!entry->is_directory || entry->is_reparse_point) {
      return fail("MSIX data directory has reparse/non-directory ancestor");
    }
    fs::path parent = current.parent_path();
    // The root is its own parent and a relative path runs out to an empty one; either ends the
    // walk. For /a/b the entries read are /a/b, /a and /.
    if (parent.empty() || parent == current) return ok();
    current = std::move(parent);
  }
}

}  // namespace

// The stand-in's DACL is the mode bits: a protected user-only folder grants nothing to group
// or others, and full access (rwx) to its owner, the current user.
Status verify_private_directory_dacl(const fs::path& path) {
  // Mode and owner are both read through one open handle, so they describe the same entry even if
  // the path is changed meanwhile.
  auto handle = platform::open_no_follow(path);
  if (!handle) return std::unexpected(handle.error());
  auto security = platform::handle_security(*handle);
  if (!security) return fail("Cannot inspect MSIX private DACL inheritance");
  // 0755 & 077 is 055 and is refused; 0700 gives 0 and passes. A mode of 0500 also passes here but
  // fails the owner test below.
  if ((security->mode & 077) != 0) return fail("MSIX private directory DACL is not protected");
  if (security->owner != platform::current_user() || (security->mode & 0700) != 0700) {
    return fail("MSIX private DACL must grant full owner/system access");
  }
  return ok();
}

namespace {

Status create_private_package_directory(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return fail("Missing MSIX private root parent");
  // Checked before anything is created, so that no folder is made on the far side of a link.
  NUVRA_TRY(check_plain_directory_ancestors(parent));
  auto created = platform::create_user_only_directory(path);
  if (!created) return fail("Cannot create private MSIX state root: {}", created.error().text());
  // An existing entry is accepted only when it is a plain, user-only folder.
  NUVRA_TRY(check_plain_directory_ancestors(path));
  return verify_private_directory_dacl(path);
}

OnceCell<Result<std::optional<std::string>>>& identity_cell() {
  static OnceCell<Result<std::optional<std::string>>> cell;
  return cell;
}

// Filling this cell also fills identity_cell(), taking that lock while holding this one. The
// identity query must not call back here, or threads could deadlock.
OnceCell<Result<std::optional<fs::path>>>& private_dir_cell() {
  static OnceCell<Result<std::optional<fs::path>>> cell;
  return cell;
}

}  // namespace

bool is_valid_package_family(std::string_view family) {
  // Earlier underscores stay in the name part, where is_name_char() refuses them, so
  // "My_App_0123456789abc" is invalid.
  const size_t split = family.rfind('_');
  if (split == std::string_view::npos) return false;
  const std::string_view name = family.substr(0, split);
  const std::string_view publisher = family.substr(split + 1);
  if (name.size() < 3 || name.size() > 50 || publisher.size() != 13) return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  for (char c : publisher) {
    if (!is_publisher_char(c)) return false;
  }
  return true;
}

Status validate_package_family(std::string_view family) {
  if (!is_valid_package_family(family)) return fail(std::string(kInvalidPackageFamily));
  return ok();
}

Result<std::optional<std::string>> map_package_identity_result(int32_t code,
                                                               std::u16string_view buffer) {
  if (code == platform::kAppModelErrorNoPackage) return std::nullopt;
  if (code != platform::kErrorSuccess) return fail("Windows package identity error: {}", code);
  // Without a terminator this is npos, and substr() then takes the whole buffer.
  const size_t end = buffer.find(u'\0');
  auto text = utf16_to_utf8(buffer.substr(0, end));
  if (!text) return fail(std::string(kInvalidIdentityBuffer));
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::string>> query_package_family_name() {
  const platform::PackageIdentity& identity = platform::package_identity();
  uint32_t length = 0;
  int32_t code = identity.get_current_package_family_name(&length, nullptr);
  if (code != platform::kErrorInsufficientBuffer) return map_package_identity_result(code, {});
  // A length of 0 has no room even for the terminator, and the upper bound keeps a wrong length
  // from causing a huge allocation.
  if (length < 1 || length > kMaxIdentityLength) return fail(std::string(kInvalidIdentityBuffer));
  std::u16string buffer(length, u'\0');
  code = identity.get_current_package_family_name(&length, buffer.data());
  // Never read past what was allocated, whatever length the second answer reports.
  return map_package_identity_result(code, buffer);
}

Result<std::optional<std::string>> windows_package_identity() {
  return identity_cell().get_or_init([]() -> Result<std::optional<std::string>> {
    auto answer = query_package_family_name();
    // The cause is replaced before the result is stored, so cached answers do not carry the error
    // code.
    if (!answer) return fail(std::string(kPackageIdentityRefusal));
    return answer;
  });
}

std::optional<std::string> current_package_family() {
  auto identity = windows_package_identity();
  if (!identity) stop_program(identity.error().text());
  return *identity;
}

Result<fs::path> package_private_data_path(const fs::path& base, std::string_view family) {
  // Validated before joining: a name with a slash, such as "../../x", could otherwise lead out of
  // base.
  NUVRA_TRY(validate_package_family(family));
  return base / "Packages" / fs::path(std::string(family)) / "LocalState" / "Nuvra" / "manager";
}

Result<fs::path> resolve_package_private_root(std::string_view family) {
  auto local = platform::known_folders().local_app_data_unredirected();
  if (!local) return fail("LocalAppData lookup failed: {}", local.error().text());
  fs::path root;
  NUVRA_TRY_ASSIGN(root, package_private_data_path(*local, family));

  const fs::path nuvra = root.parent_path();
  const fs::path local_state = nuvra.parent_path();
  const fs::path package = local_state.parent_path();
  if (nuvra.empty()) return fail("Missing private root");
  if (local_state.empty()) return fail("Missing LocalState");
  if (package.empty()) return fail("Missing package directory");

  // The package folder comes with the installation; its absence is not ours to repair: the
  // ancestor check names it.
  NUVRA_TRY(check_plain_directory_ancestors(package));
  std::error_code ec;

  // Links are not followed, so a dangling link counts as present and is left for the ancestor
  // check to refuse.
  if (fs::symlink_status(local_state, ec).type() == fs::file_type::not_found) {
    // Another process may create the folder first; false with a clear error code means it already
    // exists.
    if (!fs::create_directory(local_state, ec) && ec && ec != std::errc::file_exists) {
      return fail("Create LocalState: {}", ec.message());
    }
  }
  // "Nuvra" has to exist and be verified before "manager" is created inside it.
  NUVRA_TRY(create_private_package_directory(nuvra));
  NUVRA_TRY(create_private_package_directory(root));
  return root;
}

Result<std::optional<fs::path>> msix_private_data_dir() {
  return private_dir_cell().get_or_init([]() -> Result<std::optional<fs::path>> {
    auto family = windows_package_identity();
    if (!family) return fail(std::string(kPrivateDataDirRefusal));
    if (!*family) return std::optional<fs::path>();
    auto root = resolve_package_private_root(**family);
    if (!root) return fail(std::string(kPrivateDataDirRefusal));
    return std::optional<fs::path>(std::move(*root));
  });
}

// Cleared together, since a folder kept from the old identity would contradict the new one.
void reset_package_caches_for_testing() {
  identity_cell().reset_for_testing();
  private_dir_cell().reset_for_testing();
}

void stop_program(std::string_view text) {
  fmt::print(stderr, "{}\n", text);
  // Flushed by hand because abort() need not flush open streams.
  std::fflush(stderr);
  std::abort();
}

}  // namespace nuvra::storage_plane
