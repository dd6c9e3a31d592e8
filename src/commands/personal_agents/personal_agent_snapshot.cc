// personal_agent_snapshot: the role's scope and switches, its briefs and last check, its
// preference, delegation and the delegation's mail follow-up sync.
#include "commands/personal_agents/personal_agent_snapshot.h"

#include <vector>

#include <boost/json.hpp>

#include "commands/personal_agents/brief_preference.h"
#include "commands/personal_agents/brief_verification.h"
#include "commands/personal_agents/personal_delegation.h"
#include "commands/workflow/personal_brief_execution.h"
#include "commands/workflow/personal_brief_freeze.h"
#include "domain/company/personal_agent_scope.h"
#include "domain/connectors/store/sync_states.h"
#include "domain/live_artifacts/store.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "domain/workflow/workflow_execution_store.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "utils/json_reader.h"
#include "utils/ordered_json.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::commands::personal_agents {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace pa = domain::personal_agents;
namespace wfd = domain::workflow;

namespace {

// The ids of the live personal assistants of the local workspace, at most two.
Result<std::vector<std::string>> find_personal_agent_roles() {
  // Opening, preparing and stepping all fail with the same scope-unavailable code, so the caller
  // can't tell these causes apart.
  auto c = storage::open_app_database();
  if (!c) return fail(std::string(pa::kScopeUnavailable));
  // Two rows are enough to tell none, one and ambiguous apart, so the query stops there.
  // json_valid screens out a role whose config isn't JSON, on which json_extract would raise an
  // error and fail the whole lookup.
  auto s = c->prepare(
      "SELECT r.id FROM company_roles r JOIN tenants t ON t.id = r.tenant_id WHERE t.slug = "
      "'local-default' AND r.archived_at IS NULL AND r.status = 'active' AND json_valid("
      "r.config_json) AND json_extract(r.config_json, '$.personalAgent.purpose') = "
      "'personal_assistant' ORDER BY r.id LIMIT 2");
  if (!s) return fail(std::string(pa::kScopeUnavailable));
  std::vector<std::string> ids;
  while (true) {
    auto step = s->step();
    if (!step) return fail(std::string(pa::kScopeUnavailable));
    if (*step != storage::StepResult::kRow) break;
    ids.push_back(s->column_text(0));
  }
  return ids;
}

// Cap on the documents fetched, not on the briefs kept: read_briefs filters afterwards, so 20
// documents of which 3 are briefs give 3 entries.
constexpr std::uint32_t kBriefArtifacts = 20;
// Has to agree with the literal LIMIT 200 in read_last_check; the smaller of the two decides how
// far back the search goes.
constexpr int kLastCheckRuns = 200;

// "coverage", "observedAt" and "messageCount" of a brief's provenance.json, each null unless it
// has its one accepted form.
bj::object read_brief_provenance(const fs::path& file) {
  // The three keys are present from the start, so a missing, unreadable or malformed file gives
  // the same shape with nulls.
  bj::object out{{"coverage", nullptr}, {"observedAt", nullptr}, {"messageCount", nullptr}};
  auto text = storage::read_file_if_exists(file);
  if (!text || !*text) return out;
  auto parsed = json::parse(**text);
  if (!parsed || !parsed->is_object()) return out;
  const bj::object& o = parsed->as_object();
  if (const bj::value* v = o.if_contains("coverage");
      v && v->is_string() && (v->get_string() == "partial" || v->get_string() == "complete")) {
    out["coverage"] = *v;
  }
  if (const bj::value* v = o.if_contains("observedAt"); v && v->is_string()) out["observedAt"] = *v;
  // Whole numbers parse as int64, or as uint64 when too large for it, so both are accepted: 12 is
  // kept, while -1 and 12.0 leave the null.
  if (const bj::value* v = o.if_contains("messageCount");
      v && ((v->is_int64() && v->get_int64() >= 0) || v->is_uint64())) {
    out["messageCount"] = *v;
  }
  return out;
}

// The project's newest live documents that are the briefs of the agent's follow-up runs.
Result<bj::array> read_briefs(const pa::PersonalAgentScope& scope) {
  domain::live_artifacts::LiveArtifactListQuery query;
  query.project_id = scope.project.id;
  query.kind = "live_document";
  query.limit = kBriefArtifacts;
  NUVRA_TRY_LET(auto artifacts, domain::live_artifacts::list_live_artifacts(query));
  bj::array briefs;
  for (const auto& artifact : artifacts) {
    // A document without a run can't be traced to the agent, so it is passed over.
    if (!artifact.run_id) continue;
    // A failed load ends the whole read with that error, while a run that isn't found just drops
    // its document.
    NUVRA_TRY_LET(auto stored, wfd::load_workflow_run(*artifact.run_id));
    if (!stored) continue;
    const wfd::WorkflowRun& run = stored->detail.run;
    // Both tests are needed: the id derived from the run rejects other documents of the same run,
    // and the run test rejects briefs of another project or role.
    if (artifact.artifact_id != workflow::personal_brief_artifact_id(run.id, "private-brief") ||
        !is_personal_brief_run_of(run, scope.project.id, scope.role.id)) {
      continue;
    }
    bj::object entry{{"artifactId", artifact.artifact_id},
                     {"title", artifact.title},
                     {"status", artifact.status},
                     {"createdAt", artifact.created_at},
                     {"runId", *artifact.run_id},
                     {"projectId", scope.project.id},
                     {"previewPath", text_or_null(artifact.preview_path)},
                     {"manifestPath", text_or_null(artifact.manifest_path)}};
    bj::object provenance{{"coverage", nullptr}, {"observedAt", nullptr}, {"messageCount", nullptr}};
    bj::value items = nullptr;
    if (artifact.manifest_path) {
      const fs::path folder = fs::path(*artifact.manifest_path).parent_path();
      provenance = read_brief_provenance(folder / "provenance.json");
      // items stays null when the data can't be read, which keeps the brief listed by its title
      // and status.
      if (auto read = read_brief_data_items(folder / "data.json")) items = std::move(*read);
    }
    for (auto& [key, value] : provenance) entry[key] = value;
    entry["items"] = std::move(items);
    briefs.push_back(std::move(entry));
  }
  return briefs;
}

// The newest of the project's workflow runs that is the agent's follow-up, as the last check.
Result<bj::value> read_last_check(storage::Connection& c, const pa::PersonalAgentScope& scope,
                                  const bj::array& briefs) {
  // Ids are gathered first and the statement is closed at the end of the block, before the runs
  // are loaded over the same connection.
  std::vector<std::string> ids;
  {
    auto s = c.prepare(
        "SELECT id FROM execution_runs WHERE kind = 'workflow' AND project_id = ?1 ORDER BY "
        "started_at DESC, created_at DESC LIMIT 200");
    if (!s) return fail(s.error());
    NUVRA_TRY(s->bind_text(1, scope.project.id));
    while (ids.size() < kLastCheckRuns) {
      NUVRA_TRY_LET(storage::StepResult step, s->step());
      if (step != storage::StepResult::kRow) break;
      ids.push_back(s->column_text(0));
    }
  }
  // Newest first, so the first match is the answer and older runs aren't loaded. A run of another
  // role or another workflow costs a load and is skipped.
  for (const std::string& id : ids) {
    NUVRA_TRY_LET(auto stored, wfd::load_workflow_execution_run(c, id));
    if (!stored) continue;
    const wfd::WorkflowRun& run = stored->detail.run;
    if (!is_personal_brief_run_of(run, scope.project.id, scope.role.id)) continue;
    const std::string brief_id = workflow::personal_brief_artifact_id(run.id, "private-brief");
    // The id is given only when that brief is in the list read before. It stays null for a run
    // without such a document and for one whose document fell outside the 20 fetched.
    bj::value brief = nullptr;
    for (const bj::value& b : briefs) {
      if (b.at("artifactId").as_string() == brief_id) brief = bj::value(brief_id);
    }
    return bj::value(bj::object{{"runId", run.id},
                                {"status", run.status},
                                {"startedAt", run.started_at},
                                {"finishedAt", text_or_null(run.finished_at)},
                                {"briefArtifactId", std::move(brief)}});
  }
  return bj::value(nullptr);
}

// The mail follow-up's sync of the delegation's instance; "not_started" before its first pass.
Result<bj::value> read_follow_up(storage::Connection& c, std::string_view instance_id) {
  NUVRA_TRY_LET(auto checkpoint, domain::connectors::store::read_content_sync_checkpoint(
                                     c, "gmail:" + std::string(instance_id)));
  // Only two members here, since there is no checkpoint to take times or coverage from.
  if (!checkpoint) {
    return bj::value(bj::object{{"status", "not_started"}, {"pendingChangeCount", 0}});
  }
  // A summary that isn't an object gives a null pointer, and member then answers null for each key
  // instead of failing.
  const bj::object* summary = checkpoint->summary.if_object();
  auto member = [&](std::string_view key) -> bj::value {
    const bj::value* v = summary ? summary->if_contains(key) : nullptr;
    return v ? *v : bj::value(nullptr);
  };
  // The references themselves stay out of the snapshot; only their number goes in, 0 when the
  // member isn't an array.
  const bj::value pending = member("pendingChangeRefs");
  const bj::value last = member("lastChangeCount");
  const bool counted = (last.is_int64() && last.get_int64() >= 0) || last.is_uint64();
  return bj::value(bj::object{
      {"status", checkpoint->status},
      {"lastSyncAt", text_or_null(checkpoint->last_sync_at)},
      {"lastSuccessAt", text_or_null(checkpoint->last_success_at)},
      {"coverage", member("coverage")},
      {"deferredReason", member("deferredReason")},
      {"pendingChangeCount", pending.is_array() ? pending.get_array().size() : 0},
      {"lastChangeCount", counted ? last : bj::value(0)}});
}

// Gathers the parts in a fixed order, because the last check needs the briefs and the follow-up
// needs the delegation's instance id. An error from one reader fails the whole snapshot, so a
// caller gets either all parts or none.
Result<OrderedJson> build_snapshot(const pa::PersonalAgentScope& scope) {
  const bj::value& config = scope.role.config_json;
  const bj::object* agent = pa::personal_agent_object(config);
  // The role's config has to name its project as a string, though the value isn't compared here;
  // scope.project is what the reads below use.
  const bj::value* project = agent ? agent->if_contains("projectId") : nullptr;
  if (project == nullptr || !project->is_string()) {
    return fail(std::string(pa::kScopeUnavailable));
  }
  auto c = storage::open_app_database();
  if (!c) return fail(c.error());
  // Runs before anything is read for the role, so that a role outside the work-pack scope yields
  // no data.
  NUVRA_TRY(domain::company::check_personal_agent_role_scope(*c, scope.project.id, scope.role.id,
                                                             pa::kWorkPack));
  NUVRA_TRY_LET(bj::array briefs, read_briefs(scope));
  NUVRA_TRY_LET(bj::value last_check, read_last_check(*c, scope, briefs));
  NUVRA_TRY_LET(std::optional<workflow::PersonalAgentPreference> preference,
                read_personal_agent_preference(*c, scope.project.id, scope.role.id));
  NUVRA_TRY_LET(std::optional<PersonalDelegationStatus> delegation,
                find_personal_delegation(*c, scope.project.id, scope.role.id));
  // No delegation means a null follow-up, distinct from the not_started object of a delegation
  // whose sync has no checkpoint yet.
  bj::value follow_up = nullptr;
  if (delegation) NUVRA_TRY_ASSIGN(follow_up, read_follow_up(*c, delegation->instance_id));
  NUVRA_TRY_LET(std::string session,
                domain::company::get_personal_agent_session(scope.project.id, scope.role.id));
  // A map written in sorted key order; the two records in it keep their own order and every
  // free value in it stays sorted.
  const bj::value scope_json = bj::object{
      {"projectId", scope.project.id},
      {"roleId", scope.role.id},
      {"sessionId", session},
      {"title", scope.role.title},
      {"workspaceRoot", scope.project.workspace_root ? bj::value(*scope.project.workspace_root)
                                                     : bj::value(nullptr)},
      {"approvalMode", pa::personal_agent_approval_mode(config)},
      {"commandTarget", pa::personal_agent_command_target(config)},
      {"memoryReview", pa::memory_review_enabled(config)},
      {"practiceReview", pa::practice_review_enabled(config)},
      {"practiceReviewProjects", pa::practice_review_projects_enabled(config)},
  };
  // asOf is taken after the reads, so it marks the end of gathering, not its start.
  return sorted_members(bj::object{
      {"asOf", now_rfc3339()},
      {"briefs", to_ordered_json(bj::value(std::move(briefs)))},
      {"delegation", delegation ? bj::value(to_ordered_json(*delegation)) : bj::value(nullptr)},
      {"followUp", to_ordered_json(follow_up)},
      {"lastCheck", to_ordered_json(last_check)},
      {"preference", preference ? bj::value(to_ordered_json(*preference)) : bj::value(nullptr)},
      {"scope", to_ordered_json(scope_json)},
  });
}

}  // namespace

// A given role goes straight to resolution, while the lookup by purpose runs only without one. In
// both cases build_snapshot gets a resolved scope.
Result<OrderedJson> personal_agent_snapshot(const std::optional<std::string>& role_id) {
  if (role_id) {
    NUVRA_TRY_LET(pa::PersonalAgentScope scope, pa::resolve_personal_agent_role(role_id));
    return build_snapshot(scope);
  }
  NUVRA_TRY_LET(std::vector<std::string> roles, find_personal_agent_roles());
  if (roles.size() > 1) return fail("personal_agent_scope_ambiguous");
  // No role is created on this path: an empty workspace gets a plain result, without the followUp,
  // lastCheck and preference members of a full snapshot.
  if (roles.empty()) {
    return OrderedJson(bj::object{{"asOf", now_rfc3339()},
                                  {"briefs", bj::array()},
                                  {"delegation", nullptr},
                                  {"scope", nullptr}});
  }
  NUVRA_TRY_LET(pa::PersonalAgentScope scope, pa::resolve_personal_agent_role(roles.front()));
  return build_snapshot(scope);
}

}  // namespace nuvra::commands::personal_agents
