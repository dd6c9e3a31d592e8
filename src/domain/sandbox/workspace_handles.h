// The workspace a sandbox run exposes to its VM, pinned to the identity of the folder that was
// opened so that a folder swapped, replaced by a link or moved before use is noticed; the run
// references that name sandbox runs; and per-run scratch folders inside the workspace that are
// removed again only while they are still the folders that were made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_handle.h"
#include "utils/error.h"

namespace nuvra::sandbox {

struct DirectoryIdentity {
  std::uint64_t volume_serial = 0;
  std::uint64_t file_id_high = 0;
  std::uint64_t file_id_low = 0;
  friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;
};

struct OpenedDirectory {
  platform::FileHandle handle;
  DirectoryIdentity identity;
};

// Opens an absolute path from "/" one component at a time, each relative to its parent, never
// through a link, on a fixed local volume that keeps access rights. Every component must be a
// normal name (not "." or ".."), at most 255 UTF-16 units, not ending in a space or a dot, free
// of control characters and of " * / : < > ? \ |. Every object on the way is a folder; the last
// may be a file with exactly one hard link. Errors name the refused step.
Result<OpenedDirectory> open_directory_without_links(const std::filesystem::path& path);

struct SandboxWorkspace {
  std::filesystem::path path;  // canonical
  DirectoryIdentity identity;
  bool chat_shell = false;
};

// "windows:<16 hex volume>:<32 hex file id>", as the setup request carries it.
std::string workspace_identity_text(const DirectoryIdentity& identity);

// Every failure of these is "workspace_sandbox_prepare_failed".
Result<DirectoryIdentity> directory_identity(const std::filesystem::path& path);
bool directory_identity_matches(const std::filesystem::path& path,
                                const DirectoryIdentity& identity);
Result<SandboxWorkspace> open_sandbox_workspace(std::string_view path, bool chat_shell);
Status check_sandbox_workspace_unchanged(const SandboxWorkspace& workspace);

// "run-" and 16 lower-case hex digits: SipHash-1-3 of the workspace identity, the process id,
// a process-wide counter and the time, so concurrent runs never share a name.
std::string new_sandbox_run_ref(const SandboxWorkspace& workspace);

// <workspace>/.nuvra-sandbox/<run reference>, removed when the guard goes unless one of the
// three folders is no longer the one that was there when it was made.
class SandboxScratchDir {
 public:
  SandboxScratchDir(SandboxScratchDir&& other) noexcept;
  SandboxScratchDir& operator=(SandboxScratchDir&&) = delete;
  SandboxScratchDir(const SandboxScratchDir&) = delete;
  SandboxScratchDir& operator=(const SandboxScratchDir&) = delete;
  ~SandboxScratchDir();

  const std::filesystem::path& run_dir() const { return run_dir_; }
  const std::filesystem::path& scratch_root() const { return scratch_root_; }

 private:
  friend Result<SandboxScratchDir> create_sandbox_scratch_dir(const SandboxWorkspace& workspace);
  SandboxScratchDir() = default;

  bool armed_ = false;
  std::filesystem::path workspace_;
  DirectoryIdentity workspace_identity_;
  std::filesystem::path scratch_root_;
  DirectoryIdentity scratch_identity_;
  std::filesystem::path run_dir_;
  DirectoryIdentity run_identity_;
};

Result<SandboxScratchDir> create_sandbox_scratch_dir(const SandboxWorkspace& workspace);

}  // namespace nuvra::sandbox
