// Run scopes, memory admission, its diagnostic and the admission cache.
#include "domain/workflow/memory_admission.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

#include <boost/json/object.hpp>

#include "domain/execution_ledger/ledger_service.h"
#include "domain/workflow/workflow_projections.h"
#include "storage/app_database.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {
namespace {

namespace el = execution_ledger;

// Decides which stored memory a workflow run may use and settles its skill and work scope. Ids
// from the run become scope strings, the injected services select entries for them, and the
// outcome is cached per run and written to the execution ledger as marker events. The cache
// answers repeated calls in one process; the markers answer when the cache has no entry. An
// admission is also reduced to counts, which can be read back strictly from record text or
// leniently from an event payload.
constexpr std::string_view kLogTarget = "nuvra::commands::workflow";
// Both marker names are written as events and searched for in SQL here, so renaming them would
// hide the markers already stored and let those runs be admitted memory again.
constexpr std::string_view kResolutionStarted = "workflow.memory.resolution_started";
constexpr std::string_view kAdmitted = "workflow.memory.admitted";

// The order matters: an admission's diagnostic lists each entry's kinds in this order, whatever
// order the entry has. A kind missing here is dropped both when the diagnostic is built and when a
// payload is read.
constexpr std::array<std::string_view, 13> kSourceRefKinds{
    "run",       "workflow",       "workflow_version",    "node",
    "artifact",  "scheduled_task", "scheduled_task_run",  "company",
    "project",   "role",           "connection_instance", "grant",
    "source_url"};

// A null pointer, a non-object, an absent key, a non-string and a blank string all give nullopt,
// so callers can pass a missing scope straight in.
std::optional<std::string> trimmed_string_member(const boost::json::value* object,
                                                 std::string_view key) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  const auto* v = object->get_object().if_contains(key);
  if (v == nullptr || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(trim(v->get_string()));
}

const boost::json::value* execution_scope_of(const WorkflowRun& run) {
  if (!run.context.is_object()) return nullptr;
  return run.context.get_object().if_contains("executionScope");
}

template <class T>
boost::json::array json_array_of(const std::vector<T>& items) {
  boost::json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

struct AdmissionCache {
  std::mutex mutex;
  std::unordered_map<std::string, WorkflowMemoryAdmission> entries;
};

AdmissionCache& admission_cache() {
  static AdmissionCache cache;
  return cache;
}

// Parsed JSON holds an integer as int64 or, above INT64_MAX, as uint64, so both forms are
// accepted. A negative number, a double such as 2.0 and a string give 0.
std::uint64_t count_member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

// Walks the given names, not the object's keys, so an unknown key is ignored. A count of 0 leaves
// no map entry: title_match 0 with exact_keyword 2 gives just exact_keyword 2.
template <std::size_t N>
std::map<std::string, std::uint64_t> positive_counts(const boost::json::object& o,
                                                     std::string_view key,
                                                     const std::array<std::string_view, N>& names) {
  std::map<std::string, std::uint64_t> out;
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_object()) return out;
  for (std::string_view name : names) {
    if (const std::uint64_t n = count_member(v->get_object(), name); n > 0) {
      out.emplace(std::string(name), n);
    }
  }
  return out;
}

}  // namespace

// Strict reading: a missing or malformed count is an error here, where memory_admission_of_payload
// would put 0.
Result<WorkflowMemoryAdmissionDiagnostic> read_workflow_memory_admission(std::string_view text) {
  return from_json_text<WorkflowMemoryAdmissionDiagnostic>(text);
}

Result<std::optional<WorkflowMemoryAdmissionDiagnostic>> read_optional_workflow_memory_admission(
    std::string_view text) {
  return from_json_text<std::optional<WorkflowMemoryAdmissionDiagnostic>>(text);
}

boost::json::value write_workflow_memory_admission(const WorkflowMemoryAdmissionDiagnostic& d) {
  boost::json::value out = to_json_value(d);
  // The event payload names the unavailable reason, or null when there was none.
  if (!d.diagnostic) out.as_object()["diagnostic"] = nullptr;
  return out;
}

WorkflowMemoryAdmissionDiagnostic memory_admission_of_payload(const boost::json::value& payload) {
  WorkflowMemoryAdmissionDiagnostic d;
  if (!payload.is_object()) return d;
  const boost::json::object& o = payload.get_object();
  d.scope_count = count_member(o, "scopeCount");
  d.used_count = count_member(o, "usedCount");
  d.omitted_count = count_member(o, "omittedCount");
  // The diagnostic builder counts reasons and freshness words as they come, but reading back keeps
  // just these. A new word must be added here too, or its count is lost on the way back.
  static constexpr std::array<std::string_view, 7> kReasons{
      "active_project_scope", "active_session_scope", "active_scope",  "exact_keyword",
      "title_match",          "keyword_match",        "fallback_scope"};
  static constexpr std::array<std::string_view, 2> kFreshness{"current", "stale"};
  d.selection_reason_counts = positive_counts(o, "selectionReasonCounts", kReasons);
  d.freshness_counts = positive_counts(o, "freshnessCounts", kFreshness);
  d.conflict_count = count_member(o, "conflictCount");
  if (const auto* kinds = o.if_contains("sourceRefKinds"); kinds && kinds->is_array()) {
    for (const auto& item : kinds->get_array()) {
      if (!item.is_string()) continue;
      const std::string_view kind = item.get_string();
      if (std::find(kSourceRefKinds.begin(), kSourceRefKinds.end(), kind) !=
          kSourceRefKinds.end()) {
        d.source_ref_kinds.emplace_back(kind);
      }
    }
  }
  d.text_redactions = count_member(o, "textRedactions");
  d.blocked_sensitive_count = count_member(o, "blockedSensitiveCount");
  if (const auto* v = o.if_contains("diagnostic");
      v && v->is_string() && v->get_string() == kMemoryRetrievalUnavailable) {
    d.diagnostic = std::string(kMemoryRetrievalUnavailable);
  }
  return d;
}

Result<std::optional<WorkflowMemoryAdmissionDiagnostic>> read_workflow_memory_admission(
    storage::Connection& c, std::string_view run_id) {
  // The query runs in a lambda so that a failure in any of its steps gets the one prefix below. A
  // payload that can't be read afterwards is returned without that prefix.
  auto latest = [&]() -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(auto st, c.prepare("SELECT payload_json FROM execution_events WHERE run_id = "
                                     "?1 AND event_type = ?2 ORDER BY sequence DESC LIMIT 1"));
    NUVRA_TRY(st.bind_text(1, run_id));
    NUVRA_TRY(st.bind_text(2, kAdmitted));
    NUVRA_TRY_LET(auto step, st.step());
    if (step != storage::StepResult::kRow) return std::optional<std::string>();
    return std::optional<std::string>(st.column_text(0));
  }();
  if (!latest) return fail(latest.error().with_prefix("读取 Workflow memory admission 失败: "));
  if (!*latest) return std::optional<WorkflowMemoryAdmissionDiagnostic>();
  NUVRA_TRY_LET(const boost::json::value payload, read_workflow_external_projection(**latest));
  return std::optional<WorkflowMemoryAdmissionDiagnostic>(memory_admission_of_payload(payload));
}

Result<bool> has_workflow_memory_resolution_marker(std::string_view run_id) {
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  auto exists = [&]() -> Result<bool> {
    // Either marker is enough. The started one alone means that the process stopped, or the second
    // append failed, after resolution had begun.
    NUVRA_TRY_LET(auto st, c.prepare("SELECT EXISTS(SELECT 1 FROM execution_events WHERE run_id "
                                     "= ?1 AND event_type IN (?2, ?3))"));
    NUVRA_TRY(st.bind_text(1, run_id));
    NUVRA_TRY(st.bind_text(2, kResolutionStarted));
    NUVRA_TRY(st.bind_text(3, kAdmitted));
    // SELECT EXISTS yields exactly one row, so the column is read without checking for a row.
    NUVRA_TRY(st.step());
    return st.column_int64(0) != 0;
  }();
  if (!exists) {
    return fail(exists.error().with_prefix("读取 Workflow memory resolution marker 失败: "));
  }
  return *exists;
}

// With project " p1 ", no role and workflow wf_1, the primary scope is project:p1 and the
// additional ones are workflow:wf_1 and user:local.
std::pair<std::optional<std::string>, std::vector<std::string>> workflow_memory_scopes(
    const WorkflowMemoryRunScope& scope) {
  std::vector<std::string> all;
  auto add = [&](std::string_view prefix, const std::optional<std::string>& value) {
    if (value && !is_blank(*value)) all.push_back(std::string(prefix) + std::string(trim(*value)));
  };
  add("project:", scope.project_id);
  add("role:", scope.role_id);
  add("workflow:", scope.workflow_id);
  // Added without a condition, so the list is never empty and front() below is valid even when the
  // three ids are absent or blank.
  all.emplace_back("user:local");
  std::optional<std::string> primary = std::move(all.front());
  all.erase(all.begin());
  return {std::move(primary), std::move(all)};
}

WorkflowMemoryAdmission unavailable_workflow_memory_admission(const WorkflowMemoryRunScope& scope) {
  WorkflowMemoryAdmission admission;
  std::tie(admission.primary_scope, admission.additional_scopes) = workflow_memory_scopes(scope);
  admission.unavailable_reason = std::string(kMemoryRetrievalUnavailable);
  return admission;
}

WorkflowMemoryAdmission admit_workflow_memory(const WorkflowRunContextServices& services,
                                              const WorkflowMemoryRecords& records,
                                              const WorkflowMemoryRunScope& scope) {
  WorkflowMemoryAdmission admission;
  std::tie(admission.primary_scope, admission.additional_scopes) = workflow_memory_scopes(scope);
  WorkflowMemoryQuery query{
      admission.primary_scope,
      admission.additional_scopes,
      {"run_summary", "user_preference", "user_fact", "project_fact", "active_goal"},
      std::nullopt};
  auto selected = services.select_context_memory(query, records);
  // A failed selection becomes an unavailable admission and is not passed on as an error, so the
  // caller can go on without memory.
  if (!selected) {
    admission.unavailable_reason = std::string(kMemoryRetrievalUnavailable);
    return admission;
  }
  admission.used = std::move(selected->used);
  admission.omitted_count = selected->omitted_count;
  return admission;
}

WorkflowMemoryAdmissionDiagnostic workflow_memory_admission_diagnostic(
    const WorkflowMemoryAdmission& admission) {
  WorkflowMemoryAdmissionDiagnostic d;
  d.scope_count = admission.additional_scopes.size() + (admission.primary_scope ? 1 : 0);
  d.used_count = admission.used.size();
  d.omitted_count = admission.omitted_count;
  // Compares before adding, because unsigned addition would wrap: with sum at UINT64_MAX - 1 and n
  // = 2 the room left is 1, so sum becomes UINT64_MAX.
  auto saturating_add = [](std::uint64_t& sum, std::uint64_t n) {
    sum = n > UINT64_MAX - sum ? UINT64_MAX : sum + n;
  };
  for (const auto& entry : admission.used) {
    ++d.selection_reason_counts[entry.selection_reason];
    ++d.freshness_counts[entry.freshness];
    saturating_add(d.conflict_count, entry.conflict_count);
    saturating_add(d.text_redactions, entry.text_redactions);
    saturating_add(d.blocked_sensitive_count, entry.blocked_sensitive_count);
    // Looping over the fixed table sets the order within one entry; a later entry appends only the
    // kinds not seen yet.
    for (std::string_view kind : kSourceRefKinds) {
      const bool carried = std::find(entry.source_ref_kinds.begin(), entry.source_ref_kinds.end(),
                                     kind) != entry.source_ref_kinds.end();
      const bool seen = std::find(d.source_ref_kinds.begin(), d.source_ref_kinds.end(), kind) !=
                        d.source_ref_kinds.end();
      if (carried && !seen) d.source_ref_kinds.emplace_back(kind);
    }
  }
  d.diagnostic = admission.unavailable_reason;
  return d;
}

// Does not fall back to run.project_id: a run without a scope project gets no project memory
// scope, though workflow_run_scope_ids still names its project for skills.
WorkflowMemoryRunScope execution_scope_project_id(const WorkflowRun& run) {
  const auto* scope = execution_scope_of(run);
  return {trimmed_string_member(scope, "projectId"), trimmed_string_member(scope, "roleId"),
          run.workflow_id};
}

WorkflowRunScopeIds workflow_run_scope_ids(const WorkflowRun& run) {
  const auto* scope = execution_scope_of(run);
  std::optional<std::string> project_id = trimmed_string_member(scope, "projectId");
  if (!project_id) project_id = run.project_id;
  return {std::move(project_id), trimmed_string_member(scope, "roleId")};
}

Status resolve_workflow_run_scopes(const WorkflowRunContextServices& services,
                                   WorkflowRunDetail& detail) {
  return resolve_workflow_run_scopes(services, detail, workflow_run_scope_ids(detail.run));
}

Status resolve_workflow_run_scopes(const WorkflowRunContextServices& services,
                                   WorkflowRunDetail& detail, const WorkflowRunScopeIds& ids) {
  WorkflowRun& run = detail.run;
  // Resolved before anything is written, so a failure here leaves the run context as it was.
  NUVRA_TRY_LET(auto skills, services.resolve_governed_skill_scope(ids.project_id, ids.role_id));
  boost::json::object by_skill;
  for (const auto& [skill, refs] : skills.required_capability_refs_by_skill) {
    by_skill[skill] = json_array_of(refs);
  }
  boost::json::object visibility{
      {"schemaVersion", skills.schema_version},
      {"selectedRevisionRefs", json_array_of(skills.selected_revision_refs)},
      {"selectedSkillIds", json_array_of(skills.selected_skill_ids)},
      {"requiredCapabilityRefs", json_array_of(skills.required_capability_refs)},
      {"requiredCapabilityRefsBySkill", std::move(by_skill)},
      {"shadowedRevisionRefs", json_array_of(skills.shadowed_revision_refs)},
      {"omissions", boost::json::array(skills.omissions.begin(), skills.omissions.end())},
      {"resolvedAt", now_rfc3339()},
      {"redaction", "metadata_only"}};
  // get_object below needs an object, so a string, array or null context is replaced and its old
  // value is lost.
  if (!run.context.is_object()) run.context = boost::json::object();
  auto& context = run.context.get_object();
  context["skillVisibility"] = visibility;
  context["resolvedWorkScope"] = skills.work_scope;
  // The context in detail is already changed when the events are appended, and the first event may
  // be stored when the second fails. An error from here therefore doesn't mean that nothing was
  // done.
  NUVRA_TRY(el::append_execution_projection_event(
      run.id, "workflow.skills.resolved", "Workflow governed skill scope resolved", visibility));
  NUVRA_TRY(el::append_execution_projection_event(run.id, "workflow.work_scope.resolved",
                                                  "Workflow resolved work scope projected",
                                                  skills.work_scope));
  return ok();
}

WorkflowMemoryAdmission resolve_workflow_memory_admission(
    const WorkflowRunContextServices& services, std::string_view run_id,
    const WorkflowMemoryRunScope& scope) {
  AdmissionCache& cache = admission_cache();
  // Held through the ledger and memory calls, so two threads can't both find no marker and admit
  // the run twice. Other runs wait as well, and the services must not call back into this
  // function, since the mutex is not recursive.
  std::lock_guard lock(cache.mutex);
  if (auto it = cache.entries.find(std::string(run_id)); it != cache.entries.end()) {
    return it->second;
  }
  // A worker that restarted finds the markers of the first admission: the run does not get
  // memory a second time.
  if (auto exists = has_workflow_memory_resolution_marker(run_id); exists && *exists) {
    // Not put in the cache, so a later call looks at the ledger again.
    return unavailable_workflow_memory_admission(scope);
  }
  WorkflowMemoryAdmission admission;
  // Written before memory is read: if the process stops in between, the marker alone tells a later
  // process not to admit the run.
  if (auto started = el::append_execution_projection_event(
          run_id, kResolutionStarted, "Workflow memory resolution started", boost::json::object());
      !started) {
    log::log(log::Level::kWarn, kLogTarget,
             "[Workflow] failed to append memory resolution marker for {}: {}", run_id,
             started.error().text());
    // Without the marker a later process couldn't tell that memory had been given, so none is
    // given now.
    admission = unavailable_workflow_memory_admission(scope);
  } else {
    auto records = services.context_memory_for_account();
    // The result may hold a null pointer, which is tested before the dereference and counts as
    // unavailable.
    admission = records && *records ? admit_workflow_memory(services, **records, scope)
                                    : unavailable_workflow_memory_admission(scope);
    if (auto admitted = el::append_execution_projection_event(
            run_id, kAdmitted, "Workflow memory binding admitted",
            write_workflow_memory_admission(workflow_memory_admission_diagnostic(admission)));
        !admitted) {
      // Only logged, because the started marker is already stored and the admission stands without
      // this event.
      log::log(log::Level::kWarn, kLogTarget,
               "[Workflow] failed to append memory admission event for {}: {}", run_id,
               admitted.error().text());
    }
  }
  // An unavailable outcome is cached too, so a failed memory read is not tried again while the
  // entry lasts.
  cache.entries.insert_or_assign(std::string(run_id), admission);
  return admission;
}

// Drops only the cached answer. The markers stay in the ledger, so resolving the run afterwards
// gives an unavailable admission, not a new selection.
void forget_workflow_run_context(std::string_view run_id) {
  AdmissionCache& cache = admission_cache();
  std::lock_guard lock(cache.mutex);
  cache.entries.erase(std::string(run_id));
}

}  // namespace nuvra::domain::workflow
