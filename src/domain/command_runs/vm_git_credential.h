// Which GitHub token a VM shell run's git access may use: the user's GitHub connection
// ("app:github" first), connected, with a "repo.read" grant for the run's project. The guest
// never sees the token; the git proxy of the run's egress injects it.
#pragma once

#include <optional>
#include <string>

#include "utils/error.h"

namespace nuvra::domain::command_runs {

struct VmGitCredential {
  enum class Kind {
    kNone,         // no usable GitHub connection
    kNoReadGrant,  // a connection, but no grant lets it read repositories
    kToken,
  };
  Kind kind = Kind::kNone;
  std::string token;
  bool allow_push = false;
};

// Errors: "sandbox_git_credential_unavailable" (also for a "repo.read" grant switched off).
Result<VmGitCredential> resolve_vm_git_credential(const std::optional<std::string>& project_id,
                                                  bool allow_push);

}  // namespace nuvra::domain::command_runs
