/*
 * Turns a signed image folder into boot file paths whose files are verified and held open. The
 * folder path is split into ever longer prefixes, opened from the outermost inwards; the manifest
 * and its signature are then read under size caps, and no manifest entry is used before the
 * signature has passed. The SBOM decides the role, and the kernel, initrd and root disk are
 * compared by length and digest while their identities are recorded. A later check reopens the
 * three paths and compares identities alone, without hashing again.
 */
#include "machines/signed_image.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/relative_file.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::sandbox_vm {

namespace pl = ::nuvra::platform;
using pl::FileHandle;
using pl::FileIdentity;

namespace {

// The link count is left out of the comparison, as read_file_identity has already required it to
// be one on both sides.
bool same_file(const FileIdentity& a, const FileIdentity& b) {
  return a.volume_serial == b.volume_serial && a.file_id_high == b.file_id_high &&
         a.file_id_low == b.file_id_low;
}

// The image folder's path as the folder paths below the volume root, outermost first. The
// stand-in's volume is the file system with "/" as its name: a path that does not begin with
// exactly one "/" (a relative path, or "//" as the network form) is not on a local volume.
IoResult<std::vector<std::string>> store_folder_paths(std::string_view image_dir) {
  // The empty test comes first because front() on an empty view is undefined.
  if (image_dir.empty() || image_dir.front() != '/' || image_dir.starts_with("//"))
    return refuse("local volume GUID required");
  std::vector<std::string> paths;
  std::string path;
  std::size_t i = 1;
  // "/a/b/" gives "/a" and "/a/b": the last round starts at the end of the text, finds an empty
  // name and is skipped. "/" alone gives an empty list.
  while (i <= image_dir.size()) {
    // For the last name find returns npos, which min turns into the end of the text.
    const std::size_t end = std::min(image_dir.find('/', i), image_dir.size());
    const std::string_view name = image_dir.substr(i, end - i);
    // Moves on before the skip below, or an empty name would repeat the same round for ever.
    i = end + 1;
    // Repeated and trailing separators do not count.
    if (name.empty()) continue;
    // The explicit length 3 keeps the NUL in the set of refused characters; without it the literal
    // would end at the backslash. Refusing "." and ".." means each stored path lies directly below
    // the one before it.
    if (!is_valid_utf8(name) || name == "." || name == ".." ||
        name.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos)
      return refuse("invalid store name");
    path += "/";
    path += name;
    paths.push_back(path);
  }
  return paths;
}

// The SHA-256 of a file read through its handle from the first byte to the end, and how many
// bytes that was; a failing read keeps the system's error.
IoResult<std::pair<std::string, std::uint64_t>> hash_whole_file(const FileHandle& file) {
  Sha256Hasher hasher;
  std::vector<char> buffer(65536);
  std::uint64_t read = 0;
  for (;;) {
    // pread takes its offset from the count of bytes hashed so far, so the handle's own file
    // position plays no part, and a short read just continues where it stopped.
    const ssize_t n =
        ::pread(file.handle(), buffer.data(), buffer.size(), static_cast<off_t>(read));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pl::io_fail_errno(errno);
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    read += static_cast<std::uint64_t>(n);
  }
  return std::pair{hasher.hex_final(), read};
}

}  // namespace

// The result points into manifest.files, so it is valid only while that manifest lives unchanged;
// nullptr means the path is not listed.
const SandboxImageFile* find_manifest_file(const SandboxImageManifest& manifest,
                                           std::string_view path) {
  for (const auto& f : manifest.files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// The type is checked on an opened entry, and the readable handle is reopened from that entry
// instead of from the path, so a path that changes in between does not swap the object that was
// checked.
IoResult<FileHandle> open_boot_path(std::string_view path, bool expect_directory) {
  NUVRA_TRY_LET(FileHandle entry, pl::open_final_path(path));
  NUVRA_TRY_LET(pl::EntryAttributes attributes, entry.attributes());
  if (attributes.is_reparse_point || attributes.is_directory != expect_directory)
    return refuse("unexpected boot path type");
  return pl::reopen_file(entry, pl::RelativeAccess::kRead);
}

// A second hard link would give the same file another name, possibly outside the image folder,
// through which its bytes could change.
IoResult<FileIdentity> read_file_identity(const FileHandle& handle) {
  NUVRA_TRY_LET(FileIdentity identity, handle.identity());
  if (identity.links != 1) return refuse("boot attachment must have one link");
  return identity;
}

IoResult<std::string> read_small_file(std::string_view path, std::size_t limit) {
  NUVRA_TRY_LET(FileHandle file, open_boot_path(path, false));
  // One byte past the limit tells a file that is too large; nothing more is read.
  std::string bytes;
  std::vector<char> buffer(65536);
  for (;;) {
    // With a limit of 3, a file of 4 bytes yields 4 and is refused; one of 3 yields 3, then asks
    // for 1 and gets the end. The size is at most the limit here, so want stays at least 1 and a
    // zero result does mean the end.
    const std::size_t want = std::min(buffer.size(), limit + 1 - bytes.size());
    const ssize_t n = ::pread(file.handle(), buffer.data(), want, static_cast<off_t>(bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pl::io_fail_errno(errno);
    if (n == 0) return bytes;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
    if (bytes.size() > limit) return refuse("receipt too large");
  }
}

IoResult<BootAttachments> load_boot_attachments(std::string_view image_dir,
                                                std::uint64_t minimum_release_sequence) {
  // Owns the handles from the first one on, so an early return closes what was opened up to then.
  BootAttachments boot;
  NUVRA_TRY_LET(std::vector<std::string> folders, store_folder_paths(image_dir));
  for (const auto& folder : folders) {
    NUVRA_TRY_LET(FileHandle held, open_boot_path(folder, true));
    boot.held_handles.push_back(std::move(held));
  }
  // The path "/" has no folders, and the empty store then makes "/manifest.json"; back() on an
  // empty vector would be undefined.
  const std::string store = folders.empty() ? std::string() : folders.back();
  NUVRA_TRY_LET(std::string manifest_bytes, read_small_file(store + "/manifest.json", 1'048'576));
  NUVRA_TRY_LET(std::string signature_bytes, read_small_file(store + "/manifest.sig", 4'096));
  auto key = image_signing_key();
  // A missing key is reported like a bad signature, so no image loads without one. The 1 is the
  // service's contract version, which must lie in the manifest's range.
  auto verified = key ? verify_signed_manifest(*key, manifest_bytes, signature_bytes, 1,
                                               minimum_release_sequence)
                      : std::unexpected(SandboxImageError::kSignatureInvalid);
  if (!verified) return refuse(image_error_text(verified.error()));
  const SandboxImageManifest& manifest = verified->manifest;

  NUVRA_TRY_LET(FileHandle image_folder, open_boot_path(store + "/image", true));
  boot.held_handles.push_back(std::move(image_folder));
  const SandboxImageFile* sbom_entry = find_manifest_file(manifest, "image/sbom.spdx.json");
  if (!sbom_entry) return refuse("missing signed SBOM");
  NUVRA_TRY_LET(std::string sbom, read_small_file(store + "/image/sbom.spdx.json", 16'777'216));
  // The bytes hashed here are the same ones parsed below, as the file is not read a second time.
  if (sbom.size() != sbom_entry->size || sha256_hex_bytes(sbom) != sbom_entry->sha256)
    return refuse("image SBOM digest mismatch");
  auto sbom_value = json::parse(sbom);
  if (!sbom_value) return refuse(sbom_value.error().text());
  // as_object() throws on other kinds of value, hence the test first. An array, a missing name and
  // a name that is no string all end in the role refusal.
  const auto* name =
      sbom_value->is_object() ? sbom_value->as_object().if_contains("name") : nullptr;
  if (name && name->is_string() && name->as_string() == "nuvra-sandbox-vm-x86_64") {
    boot.desktop_role = false;
  } else if (name && name->is_string() && name->as_string() == "nuvra-sandbox-vm-desktop-x86_64") {
    boot.desktop_role = true;
  } else {
    return refuse("unrecognized signed image role");
  }
  // Pairs each manifest path with the member it fills. The order must match the path list in
  // check_boot_inputs_unchanged, since the index also selects the entry in identities.
  const struct {
    std::string_view manifest_path;
    std::string BootAttachments::*path;
  } kBootFiles[] = {
      {"image/kernel", &BootAttachments::kernel_path},
      {"image/initrd", &BootAttachments::initrd_path},
      {"image/root-disk.vhdx", &BootAttachments::root_disk_path},
  };
  for (std::size_t k = 0; k < std::size(kBootFiles); ++k) {
    const auto& boot_file = kBootFiles[k];
    const SandboxImageFile* entry = find_manifest_file(manifest, boot_file.manifest_path);
    if (!entry) return refuse("missing attachment");
    // The stand-in's separator is the manifest's own "/".
    const std::string path = store + "/" + std::string(boot_file.manifest_path);
    NUVRA_TRY_LET(FileHandle file, open_boot_path(path, false));
    NUVRA_TRY_LET(boot.identities[k], read_file_identity(file));
    NUVRA_TRY_LET(std::uint64_t size, file.size());
    // Compared before hashing, so a file of the wrong length is refused without being read.
    if (size != entry->size) return refuse("attachment length mismatch");
    NUVRA_TRY_LET(auto hashed, hash_whole_file(file));
    // The count is compared again because the length could change between size() and the end of
    // the read.
    if (hashed.second != entry->size || hashed.first != entry->sha256)
      return refuse("attachment digest mismatch");
    if (!is_valid_utf8(path)) return refuse("invalid HCS path");
    boot.*boot_file.path = path;
    // Comes last, since file can no longer be used once it is moved from.
    boot.held_handles.push_back(std::move(file));
  }
  boot.manifest_digest = verified->manifest_digest;
  const SandboxImageFile* runner = find_manifest_file(manifest, "image/nuvra-guest-command-runner");
  if (!runner) return refuse("missing guest runner");
  // The digest is taken from the signed manifest; the runner file itself is not opened here.
  boot.runner_sha256 = runner->sha256;
  return boot;
}

IoResult<std::array<FileIdentity, 3>> check_boot_inputs_unchanged(const BootAttachments& boot) {
  std::array<FileIdentity, 3> now;
  const std::string* paths[] = {&boot.kernel_path, &boot.initrd_path, &boot.root_disk_path};
  for (std::size_t k = 0; k < 3; ++k) {
    NUVRA_TRY_LET(FileHandle file, open_boot_path(*paths[k], false));
    NUVRA_TRY_LET(now[k], read_file_identity(file));
    // This handle was needed for the identity alone; boot still holds the one opened at
    // verification.
    file.close();
    if (!same_file(now[k], boot.identities[k])) return refuse("HCS input object changed");
  }
  return now;
}

}  // namespace nuvra::sandbox_vm
