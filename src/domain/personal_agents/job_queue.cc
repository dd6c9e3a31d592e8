// The personal-agent job queue's operations over its store.
#include "domain/personal_agents/job_queue.h"

#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "desktop_lifecycle/background_notice.h"
#include "domain/chat_store/admitted_runs.h"
#include "domain/chat_store/restart_recovery.h"
#include "domain/company/personal_agent_scope.h"
#include "domain/personal_agents/delegated_job_message.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "domain/personal_agents/residents.h"
#include "invoke/app_handle.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "storage_plane/app_locale.h"
#include "storage_plane/data_dir.h"
#include "utils/blocking.h"
#include "utils/installed_hooks.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::personal_agents {

namespace bj = boost::json;

namespace {

// Surrounds the job store with what each queue step needs: resolving and checking the agent's
// role, opening a connection per call, and telling the page or the user. Producers go through
// enqueue_personal_agent_job, which stores a job and sends the queued event. A page then claims
// the job, binds it to a chat run and finishes it under the same page id, which may also record an
// outcome and post a notice. The jobs live in the database; the state shared in memory is the app
// handle, guarded by its mutex.
constexpr std::string_view kLog = "nuvra::personal_agents";

struct EventCell {
  std::mutex mutex;
  std::shared_ptr<invoke::AppHandle> app;
};

// The cell is allocated once and never freed, so a thread still running while the process exits
// cannot meet a destroyed mutex.
EventCell& event_cell() {
  static auto& cell = *new EventCell();
  return cell;
}

// Returns a copy of the pointer, so the lock is held only for the copy and the handle stays alive
// for the caller even if it is replaced meanwhile.
std::shared_ptr<invoke::AppHandle> event_app() {
  std::lock_guard lock(event_cell().mutex);
  return event_cell().app;
}

// The payload is ready-made JSON text, which is why the queued event passes "null". A failed send
// is only logged, so an enqueue that has stored its job still succeeds.
void emit(std::string_view event, std::string_view payload) {
  const std::shared_ptr<invoke::AppHandle> app = event_app();
  if (!app) return;
  if (Status sent = app->emit(event, payload); !sent) {
    NUVRA_LOG_WARN(kLog, "[PersonalAgent] failed to send {}: {}", event, sent.error());
  }
}

// Writes the time of the latest claim call to a file. The claim calls this before it opens the
// database, so a poll that then fails or finds no job is recorded too.
void record_page_poll() {
  const std::filesystem::path path = storage_plane::data_dir() / "desktop" / "resident-page-seen";
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // The error_code overload above does not throw; its message is put into the same Status as a
  // failed write, so one log line serves both.
  Status written =
      ec ? Status(fail(ec.message())) : storage::write_file_atomic(path, now_rfc3339_millis());
  if (!written) {
    NUVRA_LOG_WARN(kLog, "[ResidentPage] failed to record the page poll: {}", written.error());
  }
}

// Best effort: a failure here is logged and the claim goes on.
void end_exited_chat_runs(storage::Connection& c) {
  auto ended = chat_store::recover_exited_chat_runs(c);
  if (!ended) {
    NUVRA_LOG_WARN(kLog, "[PersonalAgent] exited owner recovery failed: {}", ended.error());
  } else if (!ended->empty()) {
    NUVRA_LOG_INFO(kLog, "[PersonalAgent] ended {} chat run(s) left by an exited process",
                   ended->size());
  }
}

// ASCII letters, digits and "_", at most 96 bytes; anything else is dropped without an error.
std::optional<std::string> usable_outcome_code(const std::optional<std::string>& code) {
  // "needs_user" passes and "new-result" is dropped for its hyphen. An empty string also passes,
  // because the loop finds nothing to reject.
  if (!code || code->size() > 96) return std::nullopt;
  for (char ch : *code) {
    const bool fits = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '_';
    if (!fits) return std::nullopt;
  }
  return code;
}

// How the agent's work ended, told to a user who is not looking: the hand-off texts when it
// needs them, else the agent's title and its headline. The delivery may wait for the notice
// companion, so it runs on the blocking pool and never holds up the finish.
std::string resident_notice_default_body(std::string_view outcome, bool chinese) {
  if (outcome == "failed") {
    return chinese ? "这次没有完成，打开 Nuvra 查看原因。"
                   : "Could not finish this time — open Nuvra to see why.";
  }
  if (outcome == "needs_you") return chinese ? "需要你处理一下。" : "Needs you.";
  // Every outcome but "failed" and "needs_you" ends here; "quiet" does not arrive, as
  // post_outcome_notice returns before asking for a text.
  return chinese ? "有新结果。" : "Has a new result.";
}

void post_outcome_notice(const PersonalAgentJob& job, const RecordedOutcome& recorded,
                         bool chinese) {
  if (recorded.outcome == "quiet") return;
  const std::shared_ptr<invoke::AppHandle> app = event_app();
  if (!app) return;
  // The role's title as it stands; the headline, or a word on the outcome without one.
  std::string body(trim(recorded.headline.value_or("")));
  if (body.empty()) body = resident_notice_default_body(recorded.outcome, chinese);
  desktop_lifecycle::NoticeContent content{recorded.title, std::move(body)};
  // The task may run after this function has returned, so it captures copies; job and recorded are
  // references that may be gone by then.
  auto deliver = [shell = app->state<desktop_lifecycle::NoticeShell>(),
                  places = desktop_lifecycle::NoticePlaces::current(), content = std::move(content),
                  role = job.role_id, label = "resident " + recorded.outcome] {
    desktop_lifecycle::deliver_background_notice(
        shell, places, [&] { return content; }, "personalAgent", bj::object{{"roleId", role}},
        label);
  };
  run_blocking("personal_agent_notice", std::move(deliver),
               [](BlockingResult<decltype(deliver)> r) {
                 // The finish does not wait for this result, so a failure can only go to the log.
                 if (!r)
                   NUVRA_LOG_WARN(kLog, "[PersonalAgent] notice task failed: {}", r.error().text());
               });
}

// The length is taken before trimming, so padding counts towards the 200 bytes.
bool bounded_id(std::string_view text) { return text.size() <= 200 && !trim(text).empty(); }

}  // namespace

// Null is accepted and turns events and notices off; only a real handle is noted as an installed
// hook.
void set_personal_agent_event_handle(std::shared_ptr<invoke::AppHandle> app) {
  if (app) note_hook_installed("personal_agent_event_handle");
  std::lock_guard lock(event_cell().mutex);
  event_cell().app = std::move(app);
}

// Pause, scope and insert are checked in that order, and a failure in one returns before the event
// is sent. The stored project and role ids come from the resolved scope, not from the request,
// which may name no role at all.
Result<PersonalAgentJob> enqueue_personal_agent_job(const PersonalAgentJobRequest& request) {
  NUVRA_TRY_LET(PersonalAgentScope scope, resolve_personal_agent_role(request.role_id));
  // Executor results and group forwards carry this source as well, so a pause refuses them too.
  if (request.source == "schedule" && is_personal_agent_paused(scope.role.config_json)) {
    return fail("assistant_paused");
  }
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // The claim repeats this check, because the role can change while the job waits in the queue.
  NUVRA_TRY(
      company::check_personal_agent_role_scope(c, scope.project.id, scope.role.id, kAssignment));
  NUVRA_TRY_LET(
      PersonalAgentJob job,
      insert_personal_agent_job(c, NewPersonalAgentJob{.project_id = scope.project.id,
                                                       .role_id = scope.role.id,
                                                       .source = request.source,
                                                       .source_ref = request.source_ref,
                                                       .idempotency_key = request.idempotency_key,
                                                       .request_text = request.request_text,
                                                       .inbox_task_id = request.inbox_task_id}));
  // Sent after the insert, so a page that answers it with a claim finds the job stored. The event
  // names no job; the claim decides which one the page gets.
  emit(kJobQueuedEvent, "null");
  return job;
}

Result<PersonalAgentJob> enqueue_work_bar_job(std::string_view request,
                                              std::string_view client_request_id) {
  NUVRA_TRY(storage::guard_read_only_write("personal_agent.job_enqueue"));
  const std::string_view id = trim(client_request_id);
  // The limit applies to the trimmed id without the prefix: 128 bytes pass and give a key of 137.
  if (id.empty() || id.size() > 128) return fail("personal_agent_job_invalid_input");
  // The "work_bar:" prefix keeps client ids apart from the keys that executor results and group
  // forwards build from turn ids.
  return enqueue_personal_agent_job(
      PersonalAgentJobRequest{.role_id = std::nullopt,
                              .source = "work_bar",
                              .source_ref = std::nullopt,
                              .idempotency_key = "work_bar:" + std::string(id),
                              .request_text = std::string(request),
                              .inbox_task_id = std::nullopt});
}

// Does its housekeeping first, then claims. An empty optional means that no job may start now and
// is not an error.
Result<std::optional<PersonalAgentJob>> claim_next_personal_agent_job(
    std::string_view page_instance_id) {
  record_page_poll();
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  end_exited_chat_runs(c);
  // Unlike the run recovery above, a failure here ends the claim.
  NUVRA_TRY(expire_retired_page_claims(c, &chat_store::is_reloaded_page_claimant));
  NUVRA_TRY_LET(std::optional<PersonalAgentJob> job, claim_personal_agent_job(c, page_instance_id));
  if (!job) return job;
  // The job is already claimed here, so it is finished as failed instead of being left to hold its
  // claim. The row gets "personal_scope_changed" while the caller gets the scope check's own
  // error, whether or not that finish works. Using the store's finish directly also means that no
  // outcome is recorded and no notice posted.
  if (Status scope =
          company::check_personal_agent_role_scope(c, job->project_id, job->role_id, kAssignment);
      !scope) {
    (void)finish_personal_agent_job(c, job->id, page_instance_id, "failed",
                                    std::string("personal_scope_changed"));
    return fail(scope.error());
  }
  return job;
}

// Ties the claimed job to the chat run that carries it out. forward_to_assistant_group looks jobs
// up by this run id to tell whether a turn came from a forward.
Result<PersonalAgentJob> bind_job_run(std::string_view job_id, std::string_view page_instance_id,
                                      std::string_view chat_run_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return bind_personal_agent_job_run(c, job_id, page_instance_id, chat_run_id);
}

Result<PersonalAgentJob> finish_job(std::string_view job_id, std::string_view page_instance_id,
                                    std::string_view status,
                                    const std::optional<std::string>& outcome_code,
                                    const std::optional<std::string>& headline) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // An unusable outcome code is stored as none; it does not make the finish fail.
  NUVRA_TRY_LET(PersonalAgentJob job, finish_personal_agent_job(c, job_id, page_instance_id, status,
                                                                usable_outcome_code(outcome_code)));
  // Reviews leave no outcome on the agent; nothing after the finish fails it.
  const std::string_view ref = job.source_ref ? std::string_view(*job.source_ref) : "";
  // Executor results and group forwards are "schedule" jobs too, so the source alone does not mark
  // a review and the prefix has to be tested.
  if (job.source == "schedule" &&
      (ref.starts_with("memory-review:") || ref.starts_with("practice-review:"))) {
    return job;
  }
  // Without a recorded outcome there is nothing to pass on, so both the hand-off and the notice
  // are skipped.
  if (auto recorded = record_resident_outcome(c, job, headline)) {
    const bool chinese = storage_plane::app_locale_is_chinese();
    hand_off_resident_outcome(job, *recorded, chinese);
    post_outcome_notice(job, *recorded, chinese);
  }
  return job;
}

Result<std::vector<PersonalAgentJob>> list_jobs(std::optional<std::uint32_t> limit) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return list_personal_agent_jobs(c, limit.value_or(kDefaultJobListLimit));
}

// Takes the language as an argument and reads no shared state, so the same input gives either
// text. The external flag changes how the message says where the answer came from.
std::string build_executor_result_request(const AssistantExecutorResultInput& input, bool chinese) {
  return delegated_job_result_message({.executor_name = input.executor,
                                       .work_title = input.title,
                                       .status = input.status,
                                       .answer = input.summary,
                                       .chinese = chinese,
                                       .from_outside = input.external});
}

Result<PersonalAgentJob> report_executor_result(const AssistantExecutorResultInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("personal_agent.executor_result"));
  // Only the ids and the title are required. Executor, status and summary go on unchecked, and the
  // message builder has wording for empty ones, such as "Executor" for a blank name.
  if (!bounded_id(input.role_id) || !bounded_id(input.session_id) || !bounded_id(input.turn_id) ||
      is_blank(input.title)) {
    return fail("personal_agent_job_invalid_input");
  }
  return enqueue_personal_agent_job(PersonalAgentJobRequest{
      .role_id = std::string(trim(input.role_id)),
      .source = "schedule",
      .source_ref = "executor-result:" + std::string(trim(input.session_id)),
      .idempotency_key = "executor-result:" + std::string(trim(input.turn_id)),
      .request_text = build_executor_result_request(input, storage_plane::app_locale_is_chinese()),
      .inbox_task_id = std::nullopt});
}

// Run this before a page starts claiming: it resolves claims whose lease is still running, so a
// live page would lose its job.
void recover_personal_agent_jobs() {
  auto c = storage::open_app_database();
  if (!c) {
    NUVRA_LOG_WARN(kLog, "[PersonalAgent] job recovery failed: {}", c.error());
    return;
  }
  auto count = recover_personal_agent_job_claims(*c);
  if (!count) {
    NUVRA_LOG_WARN(kLog, "[PersonalAgent] job recovery failed: {}", count.error());
  } else if (*count > 0) {
    NUVRA_LOG_INFO(kLog, "[PersonalAgent] recovered {} job claim(s) after a restart", *count);
  }
}

// The id goes through the JSON writer, so a quote in it cannot break the payload.
void send_personal_agent_job_stop(std::string_view job_id) {
  emit(kJobStopEvent, json::write(bj::object{{"jobId", job_id}}));
}

}  // namespace nuvra::domain::personal_agents
