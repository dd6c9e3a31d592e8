// recall_personal_agent_projects: candidates by membership, ranked by context memory hits.
#include "commands/personal_agents/project_recall.h"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "domain/company/deliverables.h"
#include "domain/company/personal_agent_scope.h"
#include "domain/company/records.h"
#include "domain/company/workspace_access.h"
#include "domain/context_memory/memory_query.h"
#include "domain/context_memory/memory_store.h"
#include "domain/context_memory/memory_writes.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::personal_agents {

namespace bj = boost::json;
namespace co = domain::company;
namespace cm = domain::context_memory;

namespace {

constexpr std::string_view kRecallLogTarget = "nuvra::commands::opc_templates::personal_agent";
constexpr std::uint64_t kMemoriesPerProject = 5;

struct Candidate {
  co::Project project;
  std::vector<cm::NuvraContextMemoryRecord> memories;
  std::uint64_t hits = 0;
};

}  // namespace

Result<bj::value> recall_personal_agent_projects(std::string_view project_id,
                                                 std::string_view role_id, std::string_view query) {
  const std::string text(trim(query));
  if (text.empty() || char_count(text) > kRecallQueryMaxChars) {
    return fail("personal_agent_recall_invalid_query");
  }
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY(co::check_personal_agent_role_scope(c, project_id, role_id,
                                                co::MemberAction::kStartExecution));
  std::string tenant_id;
  std::vector<co::Project> projects;
  {
    NUVRA_TRY_LET(storage::Statement s, c.prepare("SELECT tenant_id FROM projects WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, project_id));
    if (!storage::step_to_row(s)) return fail("personal_agent_scope_unavailable");
    tenant_id = s.column_text(0);
    NUVRA_TRY_LET(storage::Statement list,
                  c.prepare("SELECT * FROM projects WHERE tenant_id = ?1 AND archived_at IS NULL "
                            "ORDER BY updated_at DESC LIMIT ?2"));
    NUVRA_TRY(list.bind_text(1, tenant_id));
    NUVRA_TRY(list.bind_int64(2, static_cast<std::int64_t>(kRecallProjectCap) + 1));
    NUVRA_TRY_ASSIGN(
        projects, storage::collect_rows(list, co::map_project_row,
                                        "Failed to query project: ", "Failed to read project: "));
  }
  if (projects.size() > kRecallProjectCap) return fail("personal_agent_recall_scope_too_large");

  std::vector<Candidate> candidates;
  for (co::Project& p : projects) {
    if (p.id == project_id) continue;
    NUVRA_TRY_LET(co::WorkScopeMembershipDecision decision,
                  co::resolve_project_membership_owner(c, p.id, co::MemberAction::kReadWorkspace));
    if (decision.decision == "allow") candidates.push_back({std::move(p), {}, 0});
  }
  if (candidates.empty()) {
    return bj::value(
        bj::object{{"projects", bj::array()}, {"candidateCount", 0}, {"omittedCount", 0}});
  }

  const cm::ContextMemoryStore store =
      cm::unscoped_context_memory_store(cm::context_memory_records_path());
  std::vector<std::string> used;
  for (Candidate& candidate : candidates) {
    cm::NuvraContextMemoryQuery q;
    q.namespaces = {"project:" + candidate.project.id};
    q.text = text;
    q.limit = kMemoriesPerProject;
    NUVRA_TRY_LET(cm::ContextMemoryQueryResult found, cm::query_context_memory(store, q));
    candidate.hits = found.matched_count;
    candidate.memories = std::move(found.records);
    for (const auto& record : candidate.memories) used.push_back(record.id);
  }
  // More hits first; the listing's newest-first order among equals.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.hits > b.hits; });
  if (!used.empty()) {
    if (Status marked = cm::mark_memory_records_used(store, used); !marked) {
      NUVRA_LOG_WARN(kRecallLogTarget, "context memory use was not recorded: {}",
                     marked.error().text());
    }
  }

  bj::array shown;
  for (std::size_t i = 0; i < candidates.size() && i < kRecallShown; ++i) {
    const Candidate& candidate = candidates[i];
    const co::Project& p = candidate.project;
    bj::array memories;
    for (const auto& record : candidate.memories) memories.push_back(to_json_value(record));
    bj::value latest = nullptr;
    NUVRA_TRY_LET(std::vector<co::Deliverable> delivered,
                  co::list_deliverables(c, tenant_id, {std::nullopt, p.id, 1}));
    if (!delivered.empty()) {
      const co::Deliverable& d = delivered.front();
      latest = bj::object{
          {"id", d.id}, {"title", d.title}, {"status", d.status}, {"updatedAt", d.updated_at}};
    }
    shown.push_back(bj::object{{"projectId", p.id},
                               {"companyId", p.company_id},
                               {"title", p.name},
                               {"summary", p.summary},
                               {"updatedAt", p.updated_at},
                               {"memories", std::move(memories)},
                               {"latestDelivery", std::move(latest)}});
  }
  const std::size_t count = candidates.size();
  return bj::value(bj::object{{"projects", std::move(shown)},
                              {"candidateCount", count},
                              {"omittedCount", count > kRecallShown ? count - kRecallShown : 0}});
}

}  // namespace nuvra::commands::personal_agents
