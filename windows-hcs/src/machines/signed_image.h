// Signed sandbox images in the service: the image's files (SBOM, kernel, initial RAM disk, root
// disk) checked against the sizes and digests of its verified manifest (proto/sandbox_image.h)
// and held open while a VM may use them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_handle.h"
#include "proto/sandbox_image.h"
#include "session_transport/transport.h"

namespace nuvra::sandbox_vm {

using namespace ::nuvra::sandbox_image;

// The signed image a run boots: its identity (the manifest's digest), its role, the runner's
// digest, the paths of its boot files and the handles that hold them.
struct SignedVolumeImage {
  std::string identity;
  bool desktop_image = false;
  std::string runner_sha256;
  std::filesystem::path kernel_path;
  std::filesystem::path initrd_path;
  std::filesystem::path root_disk_path;
  std::vector<platform::FileHandle> held;
  // The boot files by path with the identity they had when verified.
  std::vector<std::pair<std::filesystem::path, platform::FileIdentity>> pinned;
};

// Verifies the image folder's signed manifest and its files.
IoResult<SignedVolumeImage> open_signed_image(const std::filesystem::path& image_dir,
                                              std::uint64_t minimum_release_sequence);

}  // namespace nuvra::sandbox_vm
