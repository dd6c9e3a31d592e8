// The command policy table.
#include "domain/workflow/command_policies.h"

#include <array>
#include <vector>

namespace nuvra::domain::workflow {
namespace {

// The views point at string literals, which live as long as the program, so a row owns no text. A
// row built from temporary strings would dangle.
struct PolicyRow {
  std::string_view capability;
  std::string_view target;
  std::vector<std::string_view> policies;
};

// Built on the first call and shared afterwards; C++ makes this initialization thread-safe.
const std::array<PolicyRow, 4>& policy_table() {
  static const std::array<PolicyRow, 4> table{{
      {"computer.system.inspect",
       "local.computer.system.inspect",
       {"nuvra.system.tool.check", "nuvra.system.software.plan", "nuvra.system.disk.inspect",
        "nuvra.system.downloads.inspect", "nuvra.system.cache.inspect",
        "nuvra.system.trash.inspect", "nuvra.project.setup.plan"}},
      {"computer.system.cleanup",
       "local.computer.system.cleanup.plan",
       {"nuvra.system.cleanup.plan", "nuvra.system.cleanup.verify"}},
      {"computer.system.cleanup",
       "local.computer.system.cleanup.execute",
       {"nuvra.system.cleanup.execute"}},
      {"computer.command.run_controlled",
       "local.computer.command.bounded_dev",
       {"nuvra.project.test", "nuvra.project.typecheck", "nuvra.project.build", "nuvra.git.status",
        "nuvra.git.diff", "nuvra.git.clone", "nuvra.package.install", "nuvra.package.install_all",
        "nuvra.system.homebrew.install"}},
  }};
  return table;
}

}  // namespace

std::vector<std::string> allowed_command_policies(std::optional<std::string_view> capability_id,
                                                  std::optional<std::string_view> target_id) {
  if (!capability_id || !target_id) return {};
  for (const auto& row : policy_table()) {
    // Both sides must match, because "computer.system.cleanup" has two rows: with the plan target
    // it allows planning and verifying, with the execute target only executing.
    if (row.capability == *capability_id && row.target == *target_id) {
      // Copies the views into strings, so the caller's list is independent of the table.
      return {row.policies.begin(), row.policies.end()};
    }
  }
  return {};
}

}  // namespace nuvra::domain::workflow
