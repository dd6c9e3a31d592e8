/*
 * Delivers a finished brief artifact into a chat thread as one assistant message. Control first
 * passes a chain of checks on the artifact, the agent session, the manifest summary, the company
 * role and any thread already stored under the session id. The thread's existing chat runs then
 * decide which role the thread row may carry. Only after that are the thread row and the message
 * written, together in one transaction. The message id comes from the artifact id alone, so
 * projecting the same artifact again addresses the same message.
 */
#include "commands/workflow/personal_brief_projection.h"

#include <boost/json.hpp>

#include "domain/chat_store/storage_boundary.h"
#include "domain/chat_store/store_openers.h"
#include "domain/chat_store/threads.h"
#include "domain/company/company_service.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace chat = domain::chat_store;

constexpr std::string_view kSource = "nuvra_runtime";

std::unexpected<Error> unavailable() { return fail(std::string(kProjectionUnavailable)); }

// A key the summary lacks becomes JSON null instead of vanishing, so the message metadata keeps
// the same set of keys whatever the summary holds.
bj::value summary_member(const bj::object& summary, std::string_view key) {
  const bj::value* v = summary.if_contains(key);
  return v ? *v : bj::value(nullptr);
}

// The thread's time unless both parse and the artifact's is later.
std::optional<std::string> last_message_time(const std::optional<std::string>& thread_time,
                                             const std::string& artifact_created) {
  if (!thread_time) return artifact_created;
  // Comparing parsed times rather than strings keeps the order right across differing UTC offsets.
  // A thread time of 2026-04-30T00:00:00+00:00 gives way to an artifact of
  // 2026-05-01T08:00:00+00:00, while an unparsable "yesterday" stays as it is.
  auto a = parse_rfc3339(*thread_time);
  auto b = parse_rfc3339(artifact_created);
  if (a && b && *a < *b) return artifact_created;
  return thread_time;
}

chat::AppendChatMessageInput projection_message(const domain::live_artifacts::LiveArtifactRecord& a,
                                                std::string_view thread_id,
                                                std::string_view workflow_run_id,
                                                const bj::object& summary) {
  chat::AppendChatMessageInput m;
  m.message_id = personal_brief_projection_message_id(a.artifact_id);
  m.thread_id = std::string(thread_id);
  m.role = "assistant";
  m.source = std::string(kSource);
  m.source_message_id = m.message_id;
  m.status = "complete";
  m.message_schema_version = 1;
  m.protocol_version = 1;
  m.parts_json =
      bj::array{bj::object{{"type", "data-nuvra-artifact"},
                           {"id", a.artifact_id},
                           {"data", bj::object{{"artifactId", a.artifact_id},
                                               {"title", a.title},
                                               {"kind", a.kind},
                                               {"status", "created"},
                                               {"primaryPreview", "markdown"},
                                               {"exportDerivatives", bj::array()},
                                               {"previewPath", text_or_null(a.preview_path)},
                                               {"manifestPath", text_or_null(a.manifest_path)}}}}};
  // The redaction flags are fixed values, not measured from the content, so they must be
  // reconsidered whenever a field is added to the parts or the metadata.
  m.metadata_json = bj::object{
      {"nuvra", bj::object{{"source", "personal_brief_projection"},
                           {"threadId", thread_id},
                           {"redaction", bj::object{{"rawSourceIncluded", false},
                                                    {"rawPromptIncluded", false},
                                                    {"rawAdapterPayloadIncluded", false},
                                                    {"rawToolOutputIncluded", false},
                                                    {"secretsIncluded", false}}}}},
      {"personalBrief", bj::object{{"artifactId", a.artifact_id},
                                   {"workflowRunId", workflow_run_id},
                                   {"coverage", summary_member(summary, "coverage")},
                                   {"observedAt", summary_member(summary, "observedAt")},
                                   {"messageCount", summary_member(summary, "messageCount")},
                                   {"itemCount", summary_member(summary, "itemCount")}}}};
  // The artifact's own times are used, not the clock, so a rerun with the same record stores the
  // same times.
  m.created_at = a.created_at;
  m.updated_at = a.updated_at;
  return m;
}

}  // namespace

std::string personal_brief_projection_message_id(std::string_view artifact_id) {
  return "personal-brief:" + std::string(artifact_id) + ":assistant";
}

Result<ThreadRunRoles> count_thread_runs_by_role(storage::Connection& c, std::string_view thread_id,
                                                 std::string_view role_id) {
  // The matching conditions sit in the ON clause, so a run without a matching execution run still
  // gives a row, with e.id NULL. A run of some other role adds to the first count alone, and SUM
  // over no rows is NULL, which COALESCE turns to 0.
  NUVRA_TRY_LET(
      storage::Statement s,
      c.prepare("SELECT COUNT(r.run_id), COALESCE(SUM(CASE WHEN e.id IS NULL THEN 1 ELSE 0 END), "
                "0), COALESCE(SUM(CASE WHEN e.id IS NOT NULL AND e.role_id IS NULL THEN 1 ELSE 0 "
                "END), 0), COALESCE(SUM(CASE WHEN e.role_id = ?2 THEN 1 ELSE 0 END), 0) FROM "
                "chat_runs r LEFT JOIN execution_runs e ON e.id = r.execution_run_id AND e.kind = "
                "'chat' AND e.owner_kind = 'chat_run' AND e.owner_id = r.run_id WHERE "
                "r.thread_id = ?1"));
  NUVRA_TRY(s.bind_text(1, thread_id));
  NUVRA_TRY(s.bind_text(2, role_id));
  NUVRA_TRY_LET(storage::StepResult step, s.step());
  // An aggregate without GROUP BY yields one row even for a thread with no runs, so a missing row
  // is an error and not a count of zero.
  if (step != storage::StepResult::kRow) return fail("thread run count gave no row");
  ThreadRunRoles out;
  out.runs = s.column_int64(0);
  out.without_execution_run = s.column_int64(1);
  out.without_role = s.column_int64(2);
  out.of_role = s.column_int64(3);
  return out;
}

Status project_personal_brief_conversation(
    const domain::live_artifacts::LiveArtifactRecord& artifact,
    const PreparedPersonalBriefRun& prepared, std::string_view workflow_run_id,
    const PersonalAgentServices& services) {
  if (!artifact.project_id || *artifact.project_id != prepared.project_id || !artifact.run_id ||
      *artifact.run_id != workflow_run_id || artifact.archived_at) {
    return unavailable();
  }
  auto session = services.get_personal_agent_session(prepared.project_id, prepared.role_id);
  if (!session) return unavailable();
  const std::string thread_id = *session;
  if (artifact.session_id && *artifact.session_id != thread_id) return unavailable();
  if (!artifact.manifest_path) return unavailable();
  auto summary = services.read_personal_brief_projection_summary(*artifact.manifest_path);
  if (!summary) return unavailable();
  auto role = domain::company::get_company_role(prepared.role_id);
  if (!role) return unavailable();
  auto existing = chat::load_chat_thread_snapshot(thread_id);
  if (!existing) return unavailable();
  const std::optional<chat::ChatThreadRecord>& thread = *existing;
  if (thread) {
    // A stored thread with no project or no role passes here, since only a differing value
    // refuses; source and status have no such leniency.
    if ((thread->project_id && *thread->project_id != prepared.project_id) ||
        (thread->role_id && *thread->role_id != prepared.role_id) || thread->source != kSource ||
        thread->status == "deleted" || thread->status == "archived") {
      return unavailable();
    }
  }
  auto c = storage::open_app_database();
  if (!c) return unavailable();

  std::optional<std::string> role_id = prepared.role_id;
  if (thread) {
    auto counts = count_thread_runs_by_role(*c, thread_id, prepared.role_id);
    // A run without its execution run has no known role, so one such run is enough to refuse.
    if (!counts || counts->without_execution_run > 0) return unavailable();
    if (counts->runs == 0) {
      // Nothing has run yet, so the stored role stays, even when it is absent.
      role_id = thread->role_id;
    } else if (counts->without_role == counts->runs) {
      role_id.reset();
    } else if (counts->of_role != counts->runs) {
      // With two runs, one role-less and one of this role, without_role and of_role are both 1
      // against runs of 2, so neither matches and the thread is refused.
      return unavailable();
    }
  }

  chat::UpsertChatThreadInput in;
  in.thread_id = thread_id;
  in.source_session_key = thread_id;
  in.source = std::string(kSource);
  // The title is taken afresh from the role, whereas label, pin and metadata are carried over from
  // an existing thread so that the upsert doesn't wipe them.
  in.title = role->title;
  in.label = thread ? thread->label : std::nullopt;
  in.pinned = thread && thread->pinned;
  in.role_id = role_id;
  in.project_id = prepared.project_id;
  in.runtime_family = "nuvra-runtime";
  in.runtime_backend = "nuvra_native";
  in.status = "active";
  in.last_message_at =
      last_message_time(thread ? thread->last_message_at : std::nullopt, artifact.created_at);
  in.metadata_json =
      thread ? thread->metadata_json
             : bj::value(bj::object{{"nuvra", bj::object{{"source", "personal_agent"}}}});

  // One transaction: a thread without its message is never left behind.
  auto tx = c->begin(storage::TransactionMode::kImmediate);
  // Returning before the commit drops the transaction, which undoes the thread row when the
  // message can't be stored.
  if (!tx) return unavailable();
  if (!chat::upsert_chat_thread_row(*c, in)) return unavailable();
  if (!chat::store_chat_message(
          *c, projection_message(artifact, thread_id, workflow_run_id, *summary))) {
    return unavailable();
  }
  if (!tx->commit()) return unavailable();
  return ok();
}

}  // namespace nuvra::commands::workflow
