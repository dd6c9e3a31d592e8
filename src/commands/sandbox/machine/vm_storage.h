// Where the sandbox VM store lives (<root>/runtime/sandbox-vm) and how it moves: a chosen folder
// is validated, the recorded images are copied into a staging folder and each copy checked
// against its signature before anything at the destination is replaced by rename; the old
// store stays behind as an earlier copy the user may remove. Every failure is
// "[code] sentence".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/sandbox/image_store.h"

namespace nuvra::commands::sandbox {

// The two settings fields the storage operations read and change.
struct SandboxStorageSettings {
  std::optional<std::string> storage_root;
  std::vector<std::string> previous_storage_roots;
  friend bool operator==(const SandboxStorageSettings&, const SandboxStorageSettings&) = default;
};

struct PreviousStorageCopy {
  std::string path;
  std::uint64_t size_bytes = 0;
  bool is_default = false;
  friend bool operator==(const PreviousStorageCopy&, const PreviousStorageCopy&) = default;
};

struct StorageMove {
  SandboxStorageSettings settings;
  std::uint64_t bytes_copied = 0;
};

struct StorageOverview {
  std::optional<std::string> storage_root;
  std::vector<PreviousStorageCopy> previous;
  bool available = true;
};

// One image a store records: its folder relative to the store and what its copy is checked
// against.
struct SandboxImageEntry {
  std::string id;
  std::string path;
  // The earlier store form: "sha256:" + the digest of the folder's files, as "state.json" lists
  // it.
  std::string signature;
  // The slot form: the image's signed manifest, its identity, architecture and release
  // sequence as the slot names them.
  std::optional<nuvra::sandbox::SandboxImageSlot> slot;
};
// A store's "state.json": at most three image entries, from its "images" list or, in the slot
// form (read and validated as the image store reads it), from its current, last known good
// and candidate slots.
std::expected<std::vector<SandboxImageEntry>, std::string> read_sandbox_store_images(
    const std::filesystem::path& store);
// The earlier form's signature of an image folder: SHA-256 over its files' relative paths and
// digests, in path order.
std::expected<std::string, std::string> sandbox_image_signature(
    const std::filesystem::path& folder);

// A store is busy while its "runs" folder lists any entry; a missing or unreadable one is not.
bool sandbox_runs_in_progress(const std::filesystem::path& store);

// What one move copies into its staging folder.
struct SandboxStorageCopyPlan {
  std::filesystem::path staging_root;
  std::filesystem::path source_root;
  // The desktop component's store, when that component is installed.
  std::optional<std::filesystem::path> desktop_source;
  std::vector<SandboxImageEntry> store_images;
  std::filesystem::path store_image_folder;
  std::vector<SandboxImageEntry> desktop_images;
  std::filesystem::path desktop_image_folder;
};
// The state files and every distinct image, each copy checked: a slot's image against its
// signed manifest (every file at its size and digest, nothing else), an earlier-form entry
// against its recorded digest. The first error ends the copy; what was copied stays for the
// staging guard to remove.
std::expected<void, std::string> copy_sandbox_storage(const SandboxStorageCopyPlan& plan);

// The folder handles held during a move and its staging folder: at the end of the scope the
// handles are closed and, unless the move marked it kept, the staging folder is removed.
class SandboxStorageStagingGuard {
 public:
  SandboxStorageStagingGuard(std::filesystem::path staging, std::shared_ptr<bool> kept);
  SandboxStorageStagingGuard(const SandboxStorageStagingGuard&) = delete;
  SandboxStorageStagingGuard& operator=(const SandboxStorageStagingGuard&) = delete;
  ~SandboxStorageStagingGuard();
  void hold(std::vector<int> descriptors);

 private:
  std::vector<int> descriptors_;
  std::filesystem::path staging_;
  std::shared_ptr<bool> kept_;
};

std::expected<std::string, std::string> validate_storage_destination(const std::string& folder);
// The chosen storage root's first problem: a folder on the way, then its disk (unreadable,
// read-only, not an NTFS-like file system); nothing when it can hold the VM's files.
std::optional<std::string> check_sandbox_storage_root(const std::filesystem::path& folder);
// A destination's own store is refused unless it is the default or an earlier root.
std::expected<void, std::string> check_destination_store(const std::filesystem::path& destination,
                                                         const SandboxStorageSettings& settings,
                                                         const std::filesystem::path& default_root);
std::expected<StorageMove, std::string> relocate_sandbox_vm_storage(
    const SandboxStorageSettings& settings, const std::optional<std::string>& destination,
    const std::filesystem::path& default_root);
std::vector<PreviousStorageCopy> list_previous_storage_copies(
    const SandboxStorageSettings& settings, const std::filesystem::path& default_root);
std::expected<std::uint64_t, std::string> remove_previous_storage_copy(
    const SandboxStorageSettings& settings, const std::filesystem::path& default_root,
    const std::string& folder);
StorageOverview storage_overview(const SandboxStorageSettings& settings);

std::filesystem::path current_storage_root(const SandboxStorageSettings& settings);
std::filesystem::path storage_root_or_default(const SandboxStorageSettings& settings,
                                              const std::filesystem::path& default_root);

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
bool is_skipped_metadata_file(std::string_view name);

}  // namespace nuvra::commands::sandbox
