// Signed sandbox images in the service: the image folder reached through its volume path one
// folder at a time, its signed manifest (proto/sandbox_image.h) verified, and its SBOM and boot
// files (kernel, initial RAM disk, root disk) checked against the sizes and digests listed
// there, the folders and boot files held open while a VM may use them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_handle.h"
#include "proto/sandbox_image.h"
#include "session_transport/transport.h"

namespace nuvra::sandbox_vm {

using namespace ::nuvra::sandbox_image;

// The verified, pinned boot files of one image.
struct BootAttachments {
  BootAttachments() = default;
  BootAttachments(BootAttachments&&) = default;
  BootAttachments& operator=(BootAttachments&&) = default;
  // Closes the held handles in the order they were opened.
  ~BootAttachments() {
    for (auto& handle : held_handles) handle.close();
  }

  std::string kernel_path;
  std::string initrd_path;
  std::string root_disk_path;
  // Every folder below the volume root, "image", then the kernel, initrd and root disk.
  std::vector<platform::FileHandle> held_handles;
  std::string manifest_digest;
  std::string runner_sha256;
  // Of the kernel, initrd and root disk.
  std::array<platform::FileIdentity, 3> identities;
  bool desktop_role = false;
};

// Verifies the image folder (its volume path as the storage profile spells it: the volume's
// root "/" and one plain name per folder) and its files; on failure nothing stays open.
IoResult<BootAttachments> load_boot_attachments(std::string_view image_dir,
                                                std::uint64_t minimum_release_sequence);

// The three boot paths still lead to the recorded files; returns their identities, or "HCS
// input object changed".
IoResult<std::array<platform::FileIdentity, 3>> check_boot_inputs_unchanged(
    const BootAttachments& boot);

// A path opened once, from the volume's root through no link and not following one at its end,
// for reading; "unexpected boot path type" for a link, or for a folder where a file is expected
// (or the reverse).
IoResult<platform::FileHandle> open_boot_path(std::string_view path, bool expect_directory);
// The handle's identity; "boot attachment must have one link" unless it has exactly one.
IoResult<platform::FileIdentity> read_file_identity(const platform::FileHandle& handle);
// A file opened with open_boot_path and read whole; "receipt too large" above `limit` bytes.
IoResult<std::string> read_small_file(std::string_view path, std::size_t limit);
// The first entry of the manifest's files with exactly that path.
const SandboxImageFile* find_manifest_file(const SandboxImageManifest& manifest,
                                           std::string_view path);

}  // namespace nuvra::sandbox_vm
