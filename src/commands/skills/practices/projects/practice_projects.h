// The practices view's list of projects: every project with practice drafts waiting or kept
// practices, with both counts. It only reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::skills::practices::projects {

struct PracticeProjectSummary {
  std::string project_id;
  std::string name;
  std::uint64_t drafts = 0;
  std::uint64_t kept = 0;
  friend bool operator==(const PracticeProjectSummary&, const PracticeProjectSummary&) = default;
};
NUVRA_RECORD(PracticeProjectSummary, "PracticeProjectSummary", field("projectId", &T::project_id),
             field("name", &T::name), field("drafts", &T::drafts), field("kept", &T::kept));

// Most drafts first, then most kept, then name; projects app.db does not name are left out.
Result<std::vector<PracticeProjectSummary>> practice_projects();

Status register_practice_project_commands(invoke::CommandTable& table);
invoke::CommandFamily practice_project_command_family();

}  // namespace nuvra::commands::skills::practices::projects
