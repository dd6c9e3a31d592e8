// The sandbox desktop's storage checks, ahead of the sandbox machines subsystem: folders walked
// without following links (their handles held while a caller works in them), the session
// mailbox inside a workspace, and file reads and removals that never follow a link.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra::domain::shared_helpers {

// The size in the header of a desktop frame's PNG picture: the signature, "IHDR", width and
// height each 1 to 8,192; none for anything else.
std::optional<image_codec::ImageSize> png_dimensions(std::string_view bytes);

// Open descriptors of every folder from "/" down to the checked one; closed on destruction.
class HeldFolders {
 public:
  HeldFolders() = default;
  HeldFolders(HeldFolders&& other) noexcept : fds_(std::move(other.fds_)) { other.fds_.clear(); }
  HeldFolders& operator=(HeldFolders&& other) noexcept;
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;
  ~HeldFolders();
  // The checked folder itself.
  int last() const { return fds_.empty() ? -1 : fds_.back(); }
  void push(int fd) { fds_.push_back(fd); }
  // The descriptors, root first, for a caller that keeps them its own way.
  std::vector<int> release() { return std::exchange(fds_, {}); }

 private:
  std::vector<int> fds_;
};

// One step down the storage folder walk: `name` opened below the open folder `dir` as a
// folder, never through a link, with `open_flags` (O_RDONLY or O_PATH) added. "." and ".."
// are refused like a link, so no step ever leaves the path it names.
enum class StorageFolderStep { kOk, kMissing, kNotAFolder, kRefused };
StorageFolderStep open_storage_folder_step(int dir, std::string_view name, int open_flags, int& fd);
// True for an absolute path whose parts are all plain names: no "." or ".." anywhere. Checked
// before any folder is opened, so such a path is refused whatever lies on its way.
bool storage_path_parts_plain(const std::filesystem::path& folder);
// The storage error text of a failed step: "[sandbox_storage_invalid] The folder is not
// there.", "[sandbox_storage_invalid] That is not a folder." or
// "[sandbox_storage_windows_folder] Choose an existing local folder without links.".
std::string storage_folder_step_refusal(StorageFolderStep step);

// The folder's drive must be a fixed disk, or a removable one unless `refuse_removable` (project
// folders given to the VM); a network drive is "[sandbox_storage_network] Choose a folder on a
// local disk.", any other drive the windows_folder text. Then each folder on the way must
// exist and be a folder, not a link, and the path must hold no "." or ".." part; a refusal is
// the failed step's storage error text.
Result<HeldFolders> validate_sandbox_storage_folder(const std::filesystem::path& folder,
                                                    bool refuse_removable = false);

struct SandboxMailbox {
  std::filesystem::path path;
  HeldFolders folders;
};
// Where the sandbox desktop component is installed: <base>/runtime/sandbox-vm/desktop.
std::filesystem::path sandbox_vm_desktop_dir(const std::filesystem::path& base);

// A mailbox identifier: 8 to 64 characters of "-", digits and a to z.
bool valid_desktop_mailbox_id(std::string_view id);

// <workspace root>/.nuvra/vm-desktop/<session>; codes "sandbox_desktop_session_invalid",
// "sandbox_desktop_workspace_invalid",
// "sandbox_desktop_mailbox_missing", "sandbox_desktop_mailbox_invalid".
Result<SandboxMailbox> sandbox_desktop_mailbox_path(std::string_view workspace_root,
                                                    std::string_view session);

// Stops the open VM desktop when it belongs to this chat session, with the reason; false when
// no desktop of this chat is open (or the desktop commands are not registered).
bool desktop_session_id_matches(std::string_view chat_session_id, std::string_view reason);
// Stops the open VM desktop at application exit; nothing when none is open.
void stop_vm_desktop_on_exit();
// The VM desktop commands install how both are done.
void install_chat_desktop_stopper(std::function<bool(std::string_view, std::string_view)> stop,
                                  std::function<void()> stop_on_exit);

// At application exit: the open LAN desktop's final project sync, as the LAN commands install
// it; nothing when they are not registered.
void close_lan_desktop_on_exit();
void install_lan_desktop_exit_sync(std::function<void()> close_on_exit);

// A regular file with one hard link, not a link itself, of at most `max_bytes`, in folders
// that pass the storage check; none for anything else.
std::optional<std::string> read_regular_file_bounded(const std::filesystem::path& path,
                                                     std::size_t max_bytes);

// Removes the file (a link is removed, not followed) when its folders pass the storage check;
// failures are ignored.
void remove_file_no_follow(const std::filesystem::path& path);

}  // namespace nuvra::domain::shared_helpers
