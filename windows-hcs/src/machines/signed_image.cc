#include "machines/signed_image.h"

#include <array>
#include <cstring>
#include <set>

#include <fmt/core.h>
#include <boost/json/value.hpp>

#include "proto/setup_request.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::sandbox_vm {

namespace fs = std::filesystem;

namespace {

const SandboxImageFile* find_manifest_file(const SandboxImageManifest& m, std::string_view path) {
  for (const auto& f : m.files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

std::unexpected<IoError> image_failure(std::string_view message) { return refuse(message); }

}  // namespace

IoResult<SignedVolumeImage> open_signed_image(const fs::path& image_dir,
                                              std::uint64_t minimum_release_sequence) {
  SignedVolumeImage image;
  NUVRA_TRY_LET(platform::FileHandle dir, platform::FileHandle::open_directory(image_dir));
  image.held.push_back(std::move(dir));
  const auto read_small = [&](const fs::path& path, std::size_t limit) -> IoResult<std::string> {
    NUVRA_TRY_LET(auto entry, platform::FileHandle::open_entry_no_follow(path));
    NUVRA_TRY_LET(auto attributes, entry.attributes());
    if (attributes.is_reparse_point || attributes.is_directory)
      return image_failure("unexpected boot path type");
    NUVRA_TRY_LET(auto file, platform::FileHandle::open_read(path));
    auto bytes = file.read_all(limit);
    if (!bytes) return image_failure("receipt too large");
    return bytes;
  };
  NUVRA_TRY_LET(std::string manifest_bytes, read_small(image_dir / "manifest.json", 1'048'576));
  NUVRA_TRY_LET(std::string signature_bytes, read_small(image_dir / "manifest.sig", 4'096));
  auto key = image_signing_key();
  auto verified = key ? verify_signed_manifest(*key, manifest_bytes, signature_bytes, 1,
                                               minimum_release_sequence)
                      : std::unexpected(SandboxImageError::kSignatureInvalid);
  if (!verified) return image_failure(image_error_text(verified.error()));
  const SandboxImageManifest& manifest = verified->manifest;

  NUVRA_TRY_LET(platform::FileHandle image_folder,
                platform::FileHandle::open_directory(image_dir / "image"));
  image.held.push_back(std::move(image_folder));
  const SandboxImageFile* sbom_entry = find_manifest_file(manifest, "image/sbom.spdx.json");
  if (!sbom_entry) return image_failure("missing signed SBOM");
  NUVRA_TRY_LET(std::string sbom, read_small(image_dir / "image" / "sbom.spdx.json", 16'777'216));
  if (sbom.size() != sbom_entry->size || sha256_hex_bytes(sbom) != sbom_entry->sha256)
    return image_failure("image SBOM digest mismatch");
  auto sbom_value = json::parse(sbom);
  if (!sbom_value) return image_failure(sbom_value.error().text());
  const auto* name =
      sbom_value->is_object() ? sbom_value->as_object().if_contains("name") : nullptr;
  if (name && name->is_string() && name->as_string() == "nuvra-sandbox-vm-x86_64") {
    image.desktop_image = false;
  } else if (name && name->is_string() && name->as_string() == "nuvra-sandbox-vm-desktop-x86_64") {
    image.desktop_image = true;
  } else {
    return image_failure("unrecognized signed image role");
  }
  for (const char* boot : {"image/kernel", "image/initrd", "image/root-disk.vhdx"}) {
    const SandboxImageFile* entry = find_manifest_file(manifest, boot);
    if (!entry) return image_failure("missing attachment");
    const fs::path path = image_dir / boot;
    NUVRA_TRY_LET(auto link_check, platform::entry_attributes_no_follow(path));
    if (link_check.is_reparse_point || link_check.is_directory)
      return image_failure("unexpected boot path type");
    NUVRA_TRY_LET(platform::FileHandle file, platform::FileHandle::open_read(path));
    struct LinkCount {
      static std::uint64_t of(const fs::path& p) {
        std::error_code ec;
        return fs::hard_link_count(p, ec);
      }
    };
    if (LinkCount::of(path) != 1) return image_failure("boot attachment must have one link");
    NUVRA_TRY_LET(std::uint64_t size, file.size());
    if (size != entry->size) return image_failure("attachment length mismatch");
    auto digest = sha256_hex_of_fd(file.handle());
    if (!digest || *digest != entry->sha256) return image_failure("attachment digest mismatch");
    if (std::string_view(boot) == "image/kernel") image.kernel_path = path;
    if (std::string_view(boot) == "image/initrd") image.initrd_path = path;
    if (std::string_view(boot) == "image/root-disk.vhdx") image.root_disk_path = path;
    NUVRA_TRY_LET(platform::FileIdentity identity, file.identity());
    image.pinned.emplace_back(path, identity);
    image.held.push_back(std::move(file));
  }
  const SandboxImageFile* runner = find_manifest_file(manifest, "image/nuvra-guest-command-runner");
  if (!runner) return image_failure("missing guest runner");
  image.runner_sha256 = runner->sha256;
  image.identity = verified->manifest_digest;
  return image;
}

}  // namespace nuvra::sandbox_vm
