// Default workspace folders, the legacy root test and the owner role files.
#include "domain/company/default_workspace.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "storage/atomic_file.h"
#include "storage_plane/state_layout.h"
#include "utils/hash.h"

namespace nuvra::domain::company {
namespace fs = std::filesystem;

std::string default_project_folder_name(std::string_view name) {
  if (const auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) {
    name = name.substr(cut + 1);
  }
  std::string cleaned;
  cleaned.reserve(name.size());
  // One "-" per character, not per byte: UTF-8 continuation bytes add nothing.
  for (unsigned char c : name) {
    if ((c & 0xC0) == 0x80) continue;
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    cleaned.push_back(keep ? static_cast<char>(c) : '-');
  }
  const auto first = cleaned.find_first_not_of('-');
  if (first == std::string::npos) return "project";
  const auto last = cleaned.find_last_not_of('-');
  cleaned = cleaned.substr(first, last - first + 1);
  if (cleaned.size() <= kMaxProjectFolderName) return cleaned;
  // A name past the file system's limit keeps its head and ends in a digest of the whole
  // name, so two long names that share their head still get folders of their own.
  const std::string digest = sha256_hex_of_bytes(cleaned).substr(0, kFolderDigestLength);
  std::string head = cleaned.substr(0, kMaxProjectFolderName - kFolderDigestLength - 1);
  head.erase(head.find_last_not_of('-') + 1);
  return head + "-" + digest;
}

fs::path default_project_workspace_dir(std::string_view name) {
  return storage_plane::projects_dir() / default_project_folder_name(name);
}

bool needs_default_workspace_root_repair(const std::optional<std::string>& root) {
  if (!root || root->empty()) return true;
  std::string slashed = *root;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  if (slashed == kLegacyDefaultWorkspaceRoot) return true;
  return slashed.size() >= kLegacyDefaultWorkspaceSuffix.size() &&
         slashed.ends_with(kLegacyDefaultWorkspaceSuffix);
}

Status ensure_default_project_folders(const fs::path& workspace_root) {
  std::error_code ec;
  fs::create_directories(workspace_root, ec);
  if (ec) return fail("Failed to create default project workspace: {}", ec.message());
  for (std::string_view folder : kDefaultWorkspaceFolders) {
    const fs::path path = workspace_root / folder;
    fs::create_directories(path, ec);
    if (ec) {
      return fail("Failed to create default project workspace directory '{}': {}", path.string(),
                  ec.message());
    }
  }
  const fs::path staging = workspace_root / "Artifacts" / "staging";
  fs::create_directories(staging, ec);
  if (ec) {
    return fail("Failed to create default project artifact directory '{}': {}", staging.string(),
                ec.message());
  }
  return ok();
}

Status ensure_default_owner_role_files(const fs::path& workspace_root) {
  const fs::path owner = workspace_root / "Roles" / "owner";
  std::error_code ec;
  fs::create_directories(owner, ec);
  if (ec) return fail("Failed to create default owner role directory: {}", ec.message());
  for (std::string_view file : kOwnerRoleFiles) {
    const fs::path path = owner / file;
    if (fs::exists(fs::symlink_status(path, ec))) continue;
    // A file that appeared since the check (another process making the same workspace) is
    // kept as it is, and never replaced.
    if (Result<bool> created = storage::create_file_once(path, default_owner_document(file));
        !created) {
      return fail("Failed to create default owner file '{}': {}", path.string(), created.error());
    }
  }
  return ok();
}

}  // namespace nuvra::domain::company
