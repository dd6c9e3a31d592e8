/*
 * Decides whether a project may use a folder from two kinds of evidence: the stored path and the
 * identity of the directory that the path opens as. Building the index reads the projects once and
 * counts claims of both kinds. The later questions use those counts but open the candidate afresh
 * on each call, so the index is a snapshot while the candidate's identity is current. The claim
 * check starts from the classification and goes on to settle the cases it leaves unproven.
 */
#include "domain/company/workspace_ownership.h"

#include <optional>

#include "platform/file_handle.h"
#include "storage/rows.h"

namespace nuvra::domain::company {
namespace {

namespace fs = std::filesystem;

// Missing and failed are kept apart because a missing root leaves the index complete, while a
// failed one makes it incomplete.
enum class Resolution { kResolved, kMissing, kFailed };

struct Resolved {
  Resolution outcome = Resolution::kFailed;
  std::string identity;
};

// The folder's identity through a handle closed again at once.
Resolved resolve_identity(const fs::path& root) {
  auto handle = platform::FileHandle::open_read(root);
  if (!handle) {
    return {handle.error().kind() == platform::IoErrorKind::kNotFound ? Resolution::kMissing
                                                                      : Resolution::kFailed,
            {}};
  }
  auto identity = handle->identity();
  if (!identity) return {Resolution::kFailed, {}};
  return {Resolution::kResolved, identity->text()};
}

// Looks up without inserting, which the const maps require; an absent key counts as zero claims.
std::size_t count_of(const auto& claims, const auto& key) {
  auto found = claims.find(key);
  return found == claims.end() ? 0 : found->second;
}

}  // namespace

Result<WorkspaceOwnershipIndex> build_workspace_ownership_index(storage::Connection& c) {
  NUVRA_TRY_LET(storage::Statement st,
                c.prepare("SELECT id, workspace_root FROM projects WHERE workspace_root IS NOT "
                          "NULL"));
  WorkspaceOwnershipIndex index;
  for (;;) {
    NUVRA_TRY_LET(storage::StepResult step, st.step());
    if (step != storage::StepResult::kRow) break;
    const fs::path root(st.column_text(1));
    index.roots[st.column_text(0)] = root;
    const Resolved resolved = resolve_identity(root);
    if (resolved.outcome == Resolution::kResolved) {
      ++index.directory_claims[resolved.identity];
    } else if (resolved.outcome == Resolution::kFailed) {
      index.incomplete = true;
    }
    // Counted whatever the outcome above, so a deleted folder's path still belongs to the project
    // that stores it.
    ++index.path_claims[root];
  }
  return index;
}

WorkspaceRootOwner classify_workspace_root_owner(const WorkspaceOwnershipIndex& index,
                                                 std::string_view project_id,
                                                 const fs::path& candidate) {
  const Resolved resolved = resolve_identity(candidate);
  // Duplicates are tested first and even on an incomplete index: two claims already counted stay
  // two, whatever the unexamined roots are.
  if (resolved.outcome == Resolution::kResolved &&
      count_of(index.directory_claims, resolved.identity) >= 2) {
    return WorkspaceRootOwner::kDuplicateOwners;
  }
  if (count_of(index.path_claims, candidate) >= 2) return WorkspaceRootOwner::kDuplicateOwners;
  if (!index.incomplete) {
    auto own = index.roots.find(std::string(project_id));
    // Compares paths only. A project that reaches its own folder through a link is therefore not
    // proven here, and may_claim_workspace_root settles it by identity.
    if (own != index.roots.end() && own->second == candidate) {
      return WorkspaceRootOwner::kRegisteredOwner;
    }
  }
  return WorkspaceRootOwner::kNotProven;
}

bool may_claim_workspace_root(const WorkspaceOwnershipIndex& index, std::string_view project_id,
                              const fs::path& candidate) {
  if (index.incomplete) return false;
  switch (classify_workspace_root_owner(index, project_id, candidate)) {
    case WorkspaceRootOwner::kRegisteredOwner:
      return true;
    case WorkspaceRootOwner::kDuplicateOwners:
      return false;
    case WorkspaceRootOwner::kNotProven:
      break;
  }
  // Stored by another project: this one's own root did not match.
  if (count_of(index.path_claims, candidate) > 0) return false;
  const Resolved resolved = resolve_identity(candidate);
  // A folder that does not exist yet has no identity to compare, so the path check above decides
  // alone.
  if (resolved.outcome != Resolution::kResolved) return true;
  const std::size_t claims = count_of(index.directory_claims, resolved.identity);
  if (claims == 0) return true;
  if (claims >= 2) return false;
  // One root opens as this folder, under another path. It is this project's only if its own stored
  // root opens as the same identity: with "a" stored and "twin" linking to it, the project storing
  // "a" may claim "twin" and others may not.
  auto own = index.roots.find(std::string(project_id));
  if (own == index.roots.end()) return false;
  const Resolved mine = resolve_identity(own->second);
  return mine.outcome == Resolution::kResolved && mine.identity == resolved.identity;
}

}  // namespace nuvra::domain::company
