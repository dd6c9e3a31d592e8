// The practice projects listing and its command.
#include "commands/skills/practices/projects/practice_projects.h"

#include <algorithm>
#include <map>

#include "commands/skills/practices/practice_store.h"
#include "domain/company/project_lookups.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"

namespace nuvra::commands::skills::practices::projects {

namespace company = domain::company;

// Tallies project drafts and kept practices by project id, asks app.db for each name, and sorts by
// drafts, kept and name. The command registered below returns this same list and takes no
// arguments. An unreadable kept list or database fails the whole call, so no partial counts are
// shown.
Result<std::vector<PracticeProjectSummary>> practice_projects() {
  // The pair holds drafts first, kept second. A new id starts at 0 and 0, so a project with only
  // kept practices still gets an entry.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counts;
  for (const PracticeDraft& draft : list_practice_drafts()) {
    if (draft.scope.kind == PracticeScopeKind::kProject) ++counts[draft.scope.id].first;
  }
  NUVRA_TRY_LET(std::vector<std::string> kept, list_kept_practice_project_ids());
  for (const std::string& id : kept) ++counts[id].second;
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  std::vector<PracticeProjectSummary> out;
  for (const auto& [id, n] : counts) {
    auto named = company::attach_project_name(db, {id, n.first, n.second});
    if (!named) continue;
    out.push_back({std::move(named->entry.project_id), std::move(named->name), named->entry.first,
                   named->entry.second});
  }
  // The map delivers ids in ascending order and the sort is stable, so projects equal in both
  // counts and name stay in id order.
  std::stable_sort(out.begin(), out.end(),
                   [](const PracticeProjectSummary& a, const PracticeProjectSummary& b) {
                     if (a.drafts != b.drafts) return a.drafts > b.drafts;
                     if (a.kept != b.kept) return a.kept > b.kept;
                     return a.name < b.name;
                   });
  return out;
}

Status register_practice_project_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(table, "practice_projects", "practice_projects",
                                      [] { return practice_projects(); });
}

invoke::CommandFamily practice_project_command_family() {
  return invoke::CommandFamily{"practice projects", &register_practice_project_commands, {}};
}

}  // namespace nuvra::commands::skills::practices::projects
