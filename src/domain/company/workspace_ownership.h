// Which project owns a workspace folder: an index over every project's stored root by path and
// by the folder's file identity, so two projects never claim one folder, also not through two
// paths to it. A root that cannot be examined (other than by not existing) leaves the index
// incomplete, and an incomplete index proves nothing and allows no claim.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::company {

struct WorkspaceOwnershipIndex {
  // Project id to its stored root, as stored.
  std::map<std::string, std::filesystem::path> roots;
  // Stored root path to the number of projects storing it (compared as paths, no case folding,
  // no link resolution).
  std::map<std::filesystem::path, std::size_t> path_claims;
  // Folder identity ("<volume>-<file id>") to the number of roots that open as it.
  std::map<std::string, std::size_t> directory_claims;
  bool incomplete = false;
};

enum class WorkspaceRootOwner { kRegisteredOwner, kDuplicateOwners, kNotProven };

// Every project with a workspace root, archived ones included; the statement's error text.
Result<WorkspaceOwnershipIndex> build_workspace_ownership_index(storage::Connection& c);
WorkspaceRootOwner classify_workspace_root_owner(const WorkspaceOwnershipIndex& index,
                                                 std::string_view project_id,
                                                 const std::filesystem::path& candidate);
bool may_claim_workspace_root(const WorkspaceOwnershipIndex& index, std::string_view project_id,
                              const std::filesystem::path& candidate);

}  // namespace nuvra::domain::company
