// recall_personal_agent_projects: candidates by membership, ranked by name and memory hits.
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
#include "domain/context_memory/recall/projection.h"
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
// Limits what is shown, not what is ranked: a project's place comes from its first hit, however
// many more it has.
constexpr std::size_t kMemoriesPerProject = 2;

// A score of 0 means that neither the project's name or slug nor its memory matched the question.
struct Candidate {
  co::Project project;
  int score = 0;
};

// Used both to build the memory query and to match the records back to projects, so the two sides
// agree on the form, for example "project:p1".
std::string project_namespace(std::string_view project_id) {
  return "project:" + std::string(project_id);
}

// States outside the four known ones are folded into "active", so "draft" comes out as "active".
std::string delivery_status(std::string_view state) {
  for (std::string_view known : {"pending_approval", "approved", "completed", "blocked"}) {
    if (state == known) return std::string(known);
  }
  return "active";
}

// The candidate project a recalled record belongs to, by its namespaces.
std::optional<std::string> project_of(const cm::NuvraContextMemoryRecord& record,
                                      const std::vector<Candidate>& candidates) {
  // The primary namespace goes to the front, so it decides when a record belongs to several
  // candidates: with primary "project:a" and a further "project:b" the record counts for a. The
  // list is a copy, which leaves the record unchanged.
  std::vector<std::string> spaces = record.namespaces;
  spaces.insert(spaces.begin(), record.primary_namespace);
  for (const std::string& ns : spaces) {
    for (const Candidate& c : candidates) {
      if (ns == project_namespace(c.project.id)) return c.project.id;
    }
  }
  return std::nullopt;
}

}  // namespace

// Checks the question and the caller's role, gathers the other projects the user may read, runs
// one memory query over all of them, then scores, sorts and cuts the list. An error from the
// database, a membership check or the memory query fails the whole call; only a failure to record
// memory use is tolerated.
Result<bj::value> recall_personal_agent_projects(std::string_view project_id,
                                                 std::string_view role_id, std::string_view query) {
  const std::string text(trim(query));
  // The length is counted in characters after trimming, so 512 characters pass in any script and
  // 513 do not.
  if (text.empty() || char_count(text) > kRecallQueryMaxChars) {
    return fail("personal_agent_recall_invalid_query");
  }
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // The caller needs the right to start execution in its own project; for the candidates below,
  // the right to read the workspace is enough.
  NUVRA_TRY(co::check_personal_agent_role_scope(c, project_id, role_id,
                                                co::MemberAction::kStartExecution));
  std::string tenant_id;
  std::vector<co::Project> projects;
  {
    // The tenant is taken from the caller's project, and the list below is confined to it.
    NUVRA_TRY_LET(storage::Statement s, c.prepare("SELECT tenant_id FROM projects WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, project_id));
    if (!storage::step_to_row(s)) return fail("personal_agent_scope_unavailable");
    tenant_id = s.column_text(0);
    NUVRA_TRY_LET(storage::Statement list,
                  c.prepare("SELECT * FROM projects WHERE tenant_id = ?1 AND archived_at IS NULL "
                            "AND status = 'active' ORDER BY updated_at DESC LIMIT ?2"));
    NUVRA_TRY(list.bind_text(1, tenant_id));
    // One row more than the cap is asked for, so that exactly 1000 projects can be told from too
    // many. The 1001st row makes the recall fail below instead of ranking a list that was silently
    // cut.
    NUVRA_TRY(list.bind_int64(2, static_cast<std::int64_t>(kRecallProjectCap) + 1));
    NUVRA_TRY_ASSIGN(
        projects, storage::collect_rows(list, co::map_project_row,
                                        "Failed to query project: ", "Failed to read project: "));
  }
  if (projects.size() > kRecallProjectCap) return fail("personal_agent_recall_scope_too_large");

  std::vector<Candidate> candidates;
  for (co::Project& p : projects) {
    // The caller's own project is left out only here, so it still counts towards the cap.
    if (p.id == project_id) continue;
    // A project the user may not read, or one linked to a cloud workspace, is passed over quietly,
    // but an error while finding out ends the recall.
    NUVRA_TRY_LET(co::WorkScopeMembershipDecision decision,
                  co::resolve_project_membership_owner(c, p.id, co::MemberAction::kReadWorkspace));
    if (!decision.allowed()) continue;
    NUVRA_TRY_LET(bool linked, co::is_project_linked_to_cloud_workspace(c, p.id));
    if (!linked) candidates.push_back({std::move(p), 0});
  }
  // Ends before a memory query with an empty namespace list would be built. The reply has the same
  // three keys as the full one.
  if (candidates.empty()) {
    return bj::value(
        bj::object{{"projects", bj::array()}, {"candidateCount", 0}, {"omittedCount", 0}});
  }

  // One recall over every candidate's memory; a project ranks by its first hit.
  const cm::ContextMemoryStore store =
      cm::unscoped_context_memory_store(cm::context_memory_records_path());
  // The records the question matches, then ranked and cut to the few hits of one recall.
  cm::NuvraContextMemoryQuery matching;
  for (const Candidate& candidate : candidates) {
    matching.namespaces.push_back(project_namespace(candidate.project.id));
  }
  matching.text = text;
  // 1000 times 10, so at most 10000 records, counted over all candidates together and not for each
  // one.
  matching.limit = kRecallProjectCap * 10;
  NUVRA_TRY_LET(cm::ContextMemoryQueryResult matched, cm::query_context_memory(store, matching));
  const std::vector<cm::NuvraContextMemoryRecord>& records = matched.records;
  cm::NuvraMemoryRetrievalProjectionInput recall;
  recall.fallback_namespaces = matching.namespaces;
  recall.query = text;
  NUVRA_TRY_LET(cm::MemoryRetrievalProjection hits, cm::build_memory_projection(records, recall));
  // The pointers lead into hits.entries, so hits has to stay alive and unchanged until the reply
  // is built. Both lists keep the order of the projection; ranked_projects holds each project
  // once, at its first hit.
  std::vector<std::pair<const cm::MemoryRetrievalEntry*, std::string>> placed_hits;
  std::vector<std::string> ranked_projects;
  for (const cm::MemoryRetrievalEntry& entry : hits.entries) {
    auto record = std::ranges::find(records, entry.id, &cm::NuvraContextMemoryRecord::id);
    if (record == records.end()) continue;
    auto owner = project_of(*record, candidates);
    if (!owner) continue;
    placed_hits.emplace_back(&entry, *owner);
    if (std::ranges::find(ranked_projects, *owner) == ranked_projects.end()) {
      ranked_projects.push_back(*owner);
    }
  }

  // The question and the names are lower-cased alike, so a name in any script matches.
  const std::string lowered = lowercase_unicode(text);
  bool any = false;
  for (Candidate& candidate : candidates) {
    const std::string name = lowercase_unicode(trim(candidate.project.name));
    const std::string slug = lowercase_unicode(trim(candidate.project.slug));
    // An empty name or slug has to be excluded, because find would locate an empty string in every
    // question. The name must occur in the question, not the question in the name.
    if ((!name.empty() && lowered.find(name) != std::string::npos) ||
        (!slug.empty() && lowered.find(slug) != std::string::npos)) {
      candidate.score = 100;
    }
    if (auto at = std::ranges::find(ranked_projects, candidate.project.id);
        at != ranked_projects.end()) {
      // The first project by memory gets 20, the second 19, the third 18. A name match alone, at
      // 100, beats any memory match alone, and a named project with the first hit reaches 120.
      candidate.score += 20 - static_cast<int>(at - ranked_projects.begin());
    }
    any = any || candidate.score > 0;
  }
  // Projects without a score are dropped only if another one has a score. When nothing matched
  // they all stay, tied at 0, and the most recently updated ones are shown.
  if (any) std::erase_if(candidates, [](const Candidate& c) { return c.score <= 0; });
  std::ranges::sort(candidates, [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.project.updated_at != b.project.updated_at) {
      return a.project.updated_at > b.project.updated_at;
    }
    // Ids are unique, so this last tie-break leaves no two candidates equal and the order does not
    // depend on the sort algorithm.
    return a.project.id < b.project.id;
  });

  bj::array shown;
  std::vector<std::string> used;
  for (std::size_t i = 0; i < candidates.size() && i < kRecallShown; ++i) {
    const co::Project& p = candidates[i].project;
    bj::array memories;
    // Hits are visited in recall order, so each project shows its two best placed ones. Only these
    // go into used; hits beyond the limit are not marked.
    for (const auto& [entry, owner] : placed_hits) {
      if (owner != p.id || memories.size() >= kMemoriesPerProject) continue;
      memories.push_back(bj::object{{"id", entry->id},
                                    {"kind", entry->record_kind},
                                    {"title", entry->title},
                                    {"summary", entry->summary},
                                    {"freshness", entry->freshness},
                                    {"conflict", entry->conflict}});
      used.push_back(entry->id);
    }
    bj::value latest = nullptr;
    // At most one deliverable is asked for. Without one, latestDelivery stays null.
    NUVRA_TRY_LET(std::vector<co::Deliverable> delivered,
                  co::list_deliverables(c, tenant_id, {std::nullopt, p.id, 1}));
    if (!delivered.empty()) {
      const co::Deliverable& d = delivered.front();
      latest = bj::object{{"id", d.id},
                          {"title", d.title},
                          {"status", delivery_status(d.status)},
                          {"updatedAt", d.updated_at}};
    }
    shown.push_back(bj::object{{"projectId", p.id},
                               {"companyId", p.company_id},
                               {"title", p.name},
                               {"summary", p.summary},
                               {"updatedAt", p.updated_at},
                               {"memories", std::move(memories)},
                               {"latestDelivery", std::move(latest)}});
  }
  if (!used.empty()) {
    // The recall is complete by now, so a failure to record the use is logged and the answer is
    // still returned.
    if (Status marked = cm::mark_memory_records_used(store, used); !marked) {
      NUVRA_LOG_WARN(kRecallLogTarget, "context memory use was not recorded: {}",
                     marked.error().text());
    }
  }
  // Counted after the unscored projects were dropped: with 6 left, 4 are shown and 2 omitted. The
  // comparison below keeps the unsigned subtraction from wrapping when fewer than 4 remain.
  const std::size_t count = candidates.size();
  return bj::value(bj::object{{"projects", std::move(shown)},
                              {"candidateCount", count},
                              {"omittedCount", count > kRecallShown ? count - kRecallShown : 0}});
}

}  // namespace nuvra::commands::personal_agents
