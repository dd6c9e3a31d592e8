// Where a project's workspace folder goes by default, which stored roots are the legacy
// location, the default workspace layout and the owner role's four documents.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::domain::company {

inline constexpr std::string_view kLegacyDefaultWorkspaceRoot =
    "~/.Nuvra/companies/local-company/projects/default-workspace";
inline constexpr std::string_view kLegacyDefaultWorkspaceSuffix =
    "/.Nuvra/companies/local-company/projects/default-workspace";

inline constexpr std::array<std::string_view, 6> kDefaultWorkspaceFolders = {
    "Chat", "Roles", "Code", "Artifacts", "Deliverables", "Exports"};
inline constexpr std::array<std::string_view, 4> kOwnerRoleFiles = {"AGENTS.md", "HEARTBEAT.md",
                                                                    "TOOLS.md", "MEMORY.md"};

// The longest folder name a file system takes (in bytes), and how many hex digits of the
// digest end a name that was cut to it.
inline constexpr std::size_t kMaxProjectFolderName = 255;
inline constexpr std::size_t kFolderDigestLength = 16;

// The cleaned folder name of a project name: the text after the last "/" or "\", every
// character but ASCII letters, digits and "_" turned into "-", "-" stripped from both ends,
// "project" when nothing remains. A cleaned name longer than kMaxProjectFolderName keeps its
// first 238 characters ("-" stripped from their end), then "-" and the first 16 hex digits of
// the SHA-256 of the whole cleaned name. Always a safe single path segment.
std::string default_project_folder_name(std::string_view name);

// <work root>/Projects/<cleaned name>.
std::filesystem::path default_project_workspace_dir(std::string_view name);

// True for an absent or empty root and for the legacy location (backslashes read as slashes,
// exact case).
bool needs_default_workspace_root_repair(const std::optional<std::string>& root);

// Creates W, its six folders and Artifacts/staging; existing folders are fine.
Status ensure_default_project_folders(const std::filesystem::path& workspace_root);

// Creates Roles/owner and whichever of the four documents is missing; existing ones belong to
// the user and are never rewritten.
Status ensure_default_owner_role_files(const std::filesystem::path& workspace_root);

// The text written for a missing owner document, by file name; empty for any other name.
std::string_view default_owner_document(std::string_view file_name);

}  // namespace nuvra::domain::company
