// The offline extension package: checked file by file, installed whole or not at all.
#include "domain/browser_extension/offline_package.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "platform/executable.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr std::string_view kManifestName = "offline-manifest.json";

// The path's components split at "/" or "\"; none when one is empty, ".", "..", or names a
// drive, so the joined path cannot leave the folder by its name.
std::optional<std::vector<std::string>> plain_components(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Every bad shape ends here. "/etc/passwd" starts with an empty part, "js//a.js" has one in
    // the middle, "js/" ends with one, and "C:x.js" holds a colon. Cutting at backslashes too
    // makes "js\..\x" give "js", ".." and "x", so it is refused although Linux would take it as
    // one odd file name.
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string_view::npos) {
      return std::nullopt;
    }
    parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// lstat looks at the link and not at what it points to. A path that does not exist gives false, so
// callers go on and meet the absence at their next step, such as the open in read_listed_file.
bool is_link_itself(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The file's bytes when every step from `folder` to it is a real folder or file, not a link
// that could lead outside.
Result<std::string> read_listed_file(const fs::path& folder, const std::string& listed,
                                     const std::vector<std::string>& parts) {
  fs::path at = folder;
  for (const std::string& part : parts) {
    at /= part;
    // Each step is tested because lstat still follows links in the leading folders. If "lib" were
    // a link, a single test of "lib/secret.txt" would see a plain file. `folder` itself is not
    // tested here.
    if (is_link_itself(at)) return fail("offline package has an unsafe path: {}", listed);
  }
  std::ifstream in(at, std::ios::binary);
  if (!in) {
    // errno is taken directly after the failed open, before another call can overwrite it.
    const std::error_code ec(errno, std::generic_category());
    return fail("offline package file unavailable ({}): {}", listed, ec.message());
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("offline package file unavailable ({}): read failed", listed);
  return bytes;
}

// A hidden name next to the target, such as ".Nuvra Browser Use.staging-" and 32 hex digits. The
// shared parent folder lets a rename move the whole tree without copying, and the fresh id keeps
// this install apart from leftovers of earlier ones.
fs::path sibling(const fs::path& target, std::string_view kind) {
  std::string id = new_uuid_v4();
  std::erase(id, '-');
  return target.parent_path() / fmt::format(".{}.{}-{}", target.filename().string(), kind, id);
}

// For leftover folders only: the error is dropped so that it can neither turn a finished swap into
// a failure nor hide the first cause of one.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Reads the source again instead of keeping the bytes from the earlier check, so
// install_offline_package verifies the result once more. Files the manifest does not list stay
// behind.
Status copy_listed_files(const fs::path& from, const fs::path& to, const BundleManifest& manifest) {
  for (const auto& [listed, digest] : manifest.files) {
    auto parts = plain_components(listed);
    if (!parts) return fail("offline package has an unsafe path: {}", listed);
    NUVRA_TRY_LET(std::string bytes, read_listed_file(from, listed, *parts));
    fs::path out = to;
    for (const std::string& part : *parts) out /= part;
    std::error_code ec;
    // The first file also creates the staging folder itself. A folder that already exists is no
    // error.
    fs::create_directories(out.parent_path(), ec);
    if (ec) return fail("{}", ec.message());
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the last buffered bytes, so a full disk may show only now. The stream keeps
    // its failed state, so the one test below covers the open, the write and the close.
    file.close();
    if (!file) return fail("write {} failed", listed);
  }
  return ok();
}

// Expects a finished, verified staging folder beside the target. On failure the staging folder is
// left for the caller to delete.
Status swap_into_place(const fs::path& staging, const fs::path& target) {
  std::error_code ec;
  // symlink_status does not follow links, so even a link that leads nowhere counts as something
  // present.
  if (!fs::exists(fs::symlink_status(target))) {
    fs::rename(staging, target, ec);
    if (ec) return fail("{}", ec.message());
    return ok();
  }
  // One atomic exchange: the folder is always one whole copy, the old one ends in staging.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    // After the exchange the staging name holds the old copy, so this deletes the old files and
    // not the new ones.
    remove_quietly(staging);
    return ok();
  }
  // Reached when the exchange is refused, for example by a file system that does not support it.
  // The old folder has to move aside first because a rename cannot replace a folder that still has
  // files in it.
  const fs::path old = sibling(target, "old");
  fs::rename(target, old, ec);
  if (ec) return fail("offline package folder is in use: {}", ec.message());
  fs::rename(staging, target, ec);
  if (ec) {
    std::error_code back;
    // Puts the old copy back. A failure here goes into its own code so the caller still gets the
    // reason the new copy could not move in.
    fs::rename(old, target, back);
    return fail("{}", ec.message());
  }
  remove_quietly(old);
  return ok();
}

}  // namespace

fs::path offline_package_folder() {
  return storage_plane::work_root() / "Extensions" / "Nuvra Browser Use";
}

bool is_offline_package_source(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / kManifestName, ec);
}

std::optional<fs::path> find_shipped_offline_package() {
  Result<fs::path> found = platform::app_resource_dir();
  if (!found) return std::nullopt;
  const fs::path& resources = *found;
  for (const fs::path& candidate :
       {resources / "resources" / "browser-extension", resources / "browser-extension"}) {
    if (is_offline_package_source(candidate)) return candidate;
  }
  return std::nullopt;
}

// An absent file and a malformed one give different messages. Text without a "files" member is
// malformed, not an empty package.
Result<BundleManifest> read_offline_manifest(const fs::path& source) {
  std::ifstream in(source / kManifestName, std::ios::binary);
  if (!in) {
    const std::error_code ec(errno, std::generic_category());
    return fail("offline package manifest unavailable: {}", ec.message());
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto manifest = from_json_text<BundleManifest>(text);
  if (!manifest) return fail("offline package manifest is invalid: {}", manifest.error().text());
  return manifest;
}

// Drops the reason of a failure: a missing or broken shipped manifest simply has no version.
std::optional<std::string> shipped_offline_version(const fs::path& source) {
  auto manifest = read_offline_manifest(source);
  if (!manifest) return std::nullopt;
  return manifest->version;
}

// Reads the extension's own manifest.json, since an install copies only what lies under package/
// and offline-manifest.json stays with the source. An absent file, a failed read, bad JSON and a
// version that is not text all give none.
std::optional<std::string> installed_offline_version(const fs::path& target) {
  auto text = storage::read_file_if_exists(target / "manifest.json");
  if (!text || !*text) return std::nullopt;
  auto parsed = json::parse(**text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const bj::value* version = parsed->as_object().if_contains("version");
  if (version == nullptr || !version->is_string()) return std::nullopt;
  return std::string(version->as_string());
}

// "1.10.0" against "1.9.9" becomes {1,10,0} against {1,9,9}. The first difference is 10 over 9, so
// it is newer, where a comparison as text would say the opposite.
bool offline_version_is_newer(std::string_view candidate, std::string_view installed) {
  const auto parts = [](std::string_view v) {
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = v.find('.', start);
      const std::string_view part =
          v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      // A part that is not a number counts as 0, so "1.x.1" reads as {1,0,1} and beats "1.0.0".
      // Empty text gives {0}.
      out.push_back(parse_plus_decimal_u64(part).value_or(0));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return out;
  };
  const std::vector<std::uint64_t> a = parts(candidate);
  const std::vector<std::uint64_t> b = parts(installed);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // The shorter version is filled up with zeros, which makes "1.2" and "1.2.0" equal.
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

Status verify_offline_package(const fs::path& folder, const BundleManifest& manifest) {
  // Without this an empty list would pass the loop with nothing checked.
  if (manifest.files.empty()) return fail("offline package is empty");
  for (const auto& [listed, digest] : manifest.files) {
    auto parts = plain_components(listed);
    if (!parts) return fail("offline package has an unsafe path: {}", listed);
    NUVRA_TRY_LET(std::string bytes, read_listed_file(folder, listed, *parts));
    // Compared as text, so a correct digest written in upper case is refused.
    if (sha256_hex_of_bytes(bytes) != digest) {
      return fail("offline package digest mismatch: {}", listed);
    }
  }
  return ok();
}

// The source is checked in full before the first write, so a bad package does not even create the
// parent folder. All writing then goes to staging until the swap, which keeps the installed copy
// in place while files are copied.
Result<std::string> install_offline_package(const fs::path& source, const fs::path& target) {
  NUVRA_TRY_LET(BundleManifest manifest, read_offline_manifest(source));
  const fs::path package = source / "package";
  NUVRA_TRY(verify_offline_package(package, manifest));
  if (is_link_itself(target)) return fail("offline package folder is a symbolic link");
  // "/" is its own parent and a bare name has none. Neither leaves a place for the staging
  // sibling.
  if (!target.has_parent_path() || target.parent_path() == target) {
    return fail("offline package folder has no parent");
  }
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail("{}", ec.message());
  const fs::path staging = sibling(target, "staging");
  Status done = copy_listed_files(package, staging, manifest);
  // Checks what was really written, which catches a source that changed after the first check.
  if (done) done = verify_offline_package(staging, manifest);
  if (done) done = swap_into_place(staging, target);
  if (!done) {
    remove_quietly(staging);
    return fail(done.error());
  }
  return manifest.version;
}

// An empty optional inside a success means there was nothing to do. A failure means that a copy is
// installed but the shipped package could not be read or put in place.
Result<std::optional<std::string>> update_offline_package_if_newer(const fs::path& source,
                                                                   const fs::path& target) {
  const std::optional<std::string> installed = installed_offline_version(target);
  if (!installed) return std::optional<std::string>();
  NUVRA_TRY_LET(BundleManifest manifest, read_offline_manifest(source));
  // The shipped side comes from offline-manifest.json and the installed side from manifest.json. A
  // package must carry the same version in both: with 1.1.0 in the first and 1.0.0 in the second,
  // every call would install again.
  if (!offline_version_is_newer(manifest.version, *installed)) {
    return std::optional<std::string>();
  }
  NUVRA_TRY_LET(std::string version, install_offline_package(source, target));
  return std::optional<std::string>(std::move(version));
}

Status remove_offline_package(const fs::path& target) {
  // Nothing there is a success, so removing twice is fine.
  if (!fs::exists(fs::symlink_status(target))) return ok();
  // Comes before the read below, which would follow the link and judge the folder behind it.
  if (is_link_itself(target)) return fail("offline package folder is a symbolic link");
  auto text = storage::read_file_if_exists(target / "manifest.json");
  auto parsed = text && *text ? json::parse(**text) : Result<bj::value>(fail("missing"));
  // The presence of "key" marks the folder as one to delete; its value is not looked at. A missing
  // or unreadable manifest.json was turned into a failed parse above and is refused here as well.
  if (!parsed || !parsed->is_object() || !parsed->as_object().contains("key")) {
    return fail("this folder is not a Nuvra offline package");
  }
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) return fail("{}", ec.message());
  return ok();
}

// The path is filled in even when nothing is installed there.
BrowserExtensionOfflineStatus offline_package_status() {
  BrowserExtensionOfflineStatus status;
  if (auto source = find_shipped_offline_package()) {
    status.bundled_version = shipped_offline_version(*source);
  }
  const fs::path folder = offline_package_folder();
  status.installed_version = installed_offline_version(folder);
  status.path = folder.string();
  return status;
}

std::optional<std::string> extension_channel(std::string_view extension_id) {
  // The ids compared below all have 32 characters, so another length cannot match. An unknown id
  // of the right length gives none too.
  if (extension_id.size() != 32) return std::nullopt;
  if (std::ranges::find(kStoreExtensionIds, extension_id) != kStoreExtensionIds.end()) {
    return "store";
  }
  if (extension_id == kOfflineExtensionId) return "offline";
  return std::nullopt;
}

}  // namespace nuvra::domain::browser_extension
