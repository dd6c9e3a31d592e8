// The personal-agent job request of chat and role targets, and the role heartbeat prompt.
#include "commands/scheduled_tasks/personal_agent_target.h"

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "domain/company/role_config.h"
#include "domain/personal_agents/job_queue.h"
#include "domain/scheduled_tasks/workspace_access.h"
#include "utils/text.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace json = boost::json;

// Turns a scheduled run into a queued personal-agent job; success means the job was queued, not
// that it finished. Both targets build a request text and pass it to
// submit_scheduled_personal_agent_job, which derives the idempotency key from the run. The chat
// target lets the payload override text and role, while the role target takes its role from
// targetRef and joins the prompt with the role's heartbeat template if one can be read. The limit
// below applies to that joined text.
constexpr std::size_t kMaxRolePromptChars = 4'000;

// Null covers a payload that is no object, a missing member and a member of another type, so
// callers need one check. The pointer refers into the payload and must not outlive it.
const json::object* personal_agent_member(const json::value& payload) {
  if (!payload.is_object()) return nullptr;
  const json::value* v = payload.get_object().if_contains("personalAgent");
  return v && v->is_object() ? &v->get_object() : nullptr;
}

json::object job_output(const PersonalAgentJob& job) {
  return json::object{{"personalAgentJobId", job.id}, {"jobStatus", job.status}};
}

ScheduledTaskExecutionOutcome job_outcome(json::object output, const PersonalAgentJob& job) {
  return ScheduledTaskExecutionOutcome{"success", std::string("personal_agent_job"), job.id,
                                       std::nullopt, std::move(output)};
}

}  // namespace

Result<PersonalAgentJob> enqueue_personal_agent_job(const PersonalAgentJobRequest& request) {
  NUVRA_TRY_LET(domain::personal_agents::PersonalAgentJob job,
                domain::personal_agents::enqueue_personal_agent_job(
                    domain::personal_agents::PersonalAgentJobRequest{
                        .role_id = request.role_id,
                        .source = request.source,
                        .source_ref = request.source_ref,
                        .idempotency_key = request.idempotency_key,
                        .request_text = request.request,
                        .inbox_task_id = std::nullopt}));
  return PersonalAgentJob{job.id, job.status};
}

Result<PersonalAgentJob> submit_scheduled_personal_agent_job(
    const std::optional<std::string>& role_id, const domain::scheduled_tasks::ScheduledTask& task,
    const domain::scheduled_tasks::ScheduledTaskRun& run, std::string_view request) {
  // The key comes from the run, not the task: run r1 sends "scheduled-run:r1" each time it is
  // executed, and the task's next run sends a different key.
  return enqueue_personal_agent_job(
      PersonalAgentJobRequest{role_id, "schedule", "scheduled-task:" + task.id,
                              "scheduled-run:" + run.id, std::string(request)});
}

Result<ScheduledTaskExecutionOutcome> execute_chat_target(
    const domain::scheduled_tasks::ScheduledTask& task,
    const domain::scheduled_tasks::ScheduledTaskRun& run) {
  std::string request(trim(task.prompt));
  std::optional<std::string> role;
  if (const json::object* agent = personal_agent_member(task.execution_payload_json)) {
    const json::value* text = agent->if_contains("request");
    // A missing, non-string or blank request leaves the prompt in place, while " Summarize "
    // replaces it with "Summarize".
    if (text && text->is_string() && !is_blank(text->get_string())) {
      request = std::string(trim(text->get_string()));
    }
    const json::value* r = agent->if_contains("roleId");
    if (r && r->is_string()) role = std::string(r->get_string());
  }
  NUVRA_TRY_LET(PersonalAgentJob job,
                submit_scheduled_personal_agent_job(role, task, run, request));
  return job_outcome(job_output(job), job);
}

Result<ScheduledTaskExecutionOutcome> execute_role_target(
    const domain::scheduled_tasks::ScheduledTask& task,
    const domain::scheduled_tasks::ScheduledTaskRun& run) {
  if (!task.target_ref || is_blank(*task.target_ref)) return fail("role 目标需要填写 targetRef");
  const std::string role(trim(*task.target_ref));
  NUVRA_TRY_LET(std::string project,
                domain::scheduled_tasks::resolve_task_project(task.project_id, task.company_id));
  RoleHeartbeatPrompt prompt = compose_role_heartbeat_prompt(role, project, task.prompt);
  // A joined text over the limit drops the template whole instead of cutting it. With 3,900
  // characters of template and 200 of prompt, the bare prompt is sent and the template path is
  // cleared; the bare prompt is not measured again.
  if (char_count(prompt.text) > kMaxRolePromptChars) {
    prompt = RoleHeartbeatPrompt{task.prompt, std::nullopt};
  }
  auto job = submit_scheduled_personal_agent_job(role, task, run, prompt.text);
  if (!job) {
    // The match is on the exact error text, so changing that code in the queue would show users
    // the raw code instead of this advice.
    if (job.error().text() == "personal_agent_scope_unavailable") {
      return fail("这个角色不存在或还不是助理：请先把它设为常驻助理，定时任务才能运行。");
    }
    return fail(job.error());
  }
  json::object output = job_output(*job);
  output["roleId"] = role;
  // Written in both cases; null says the job got the prompt without a template.
  output["heartbeatTemplatePath"] =
      prompt.template_path ? json::value(*prompt.template_path) : json::value(nullptr);
  return job_outcome(std::move(output), *job);
}

Result<std::optional<std::string>> resolve_role_heartbeat_template(
    std::string_view role_id, const std::optional<std::string>& project_id) {
  NUVRA_TRY_LET(domain::company::RoleAssetConfig config,
                domain::company::resolve_role_asset_config(role_id, project_id));
  return std::move(config.heartbeat_md_path);
}

RoleHeartbeatPrompt compose_role_heartbeat_prompt(std::string_view role_id,
                                                  const std::optional<std::string>& project_id,
                                                  std::string_view prompt) {
  // Keeps the prompt untrimmed, unlike the joined text. Every failure below falls back to it, so a
  // template problem cannot stop the run.
  RoleHeartbeatPrompt unchanged{std::string(prompt), std::nullopt};
  auto path = resolve_role_heartbeat_template(role_id, project_id);
  if (!path || !*path || is_blank(**path)) return unchanged;
  const std::string trimmed_path(trim(**path));
  std::ifstream in(trimmed_path, std::ios::binary);
  if (!in) return unchanged;
  std::ostringstream content;
  content << in.rdbuf();
  if (!in.good() && !in.eof()) return unchanged;
  const std::string text = content.str();
  // An empty file ends here too, since its text is blank.
  if (!is_valid_utf8(text) || is_blank(text)) return unchanged;
  return RoleHeartbeatPrompt{
      fmt::format("Nuvra scheduled role heartbeat template from {}:\n\n{}\n\nScheduled task "
                  "prompt:\n\n{}",
                  trimmed_path, trim(text), trim(prompt)),
      trimmed_path};
}

}  // namespace nuvra::commands::scheduled_tasks
