// The chat projection of a finished scheduled run.
#include "commands/scheduled_tasks/chat_delivery.h"

#include <vector>

#include <boost/json.hpp>

#include "commands/scheduled_tasks/run_finish.h"
#include "domain/chat_store/business_links.h"
#include "domain/chat_store/json_compaction.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/storage_boundary.h"
#include "domain/chat_store/threads.h"
#include "domain/scheduled_tasks/task_store.h"
#include "domain/scheduled_tasks/workspace_access.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace json = boost::json;
namespace cs = domain::chat_store;
namespace st = domain::scheduled_tasks;
using st::ScheduledTask;
using st::ScheduledTaskRun;

constexpr std::string_view kChatDeliveryLog = "nuvra::commands::scheduled_tasks::chat_delivery";

// The value under the key without surrounding blanks, so " ok " gives "ok". A non-object, a
// missing key, a non-string and a blank text all give none, which lets callers try one source
// after another without checking shapes.
std::optional<std::string> trimmed_text(const json::value& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const json::value* v = value.get_object().if_contains(key);
  if (!v || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(trim(v->get_string()));
}

// An absent text becomes an explicit null, so the key stays in the stored JSON and readers can
// count on the same set of keys.
json::value text_or_null(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// "<kind>: <name>" of a context link, or none for an element without a sourceRef.
std::optional<std::string> context_link_label(const json::value& element) {
  if (!element.is_object()) return std::nullopt;
  const json::value* ref = element.get_object().if_contains("sourceRef");
  if (!ref) return std::nullopt;
  // These defaults show when sourceRef is there but tells nothing: even a sourceRef that is not an
  // object gives "context: -" rather than no label.
  std::string kind = "context";
  std::string name = "-";
  if (ref->is_object()) {
    const json::object& o = ref->get_object();
    if (const json::value* k = o.if_contains("sourceKind"); k && k->is_string()) {
      kind = std::string(k->get_string());
    }
    const json::value* title = o.if_contains("title");
    const json::value* id = o.if_contains("sourceId");
    // A title that is not blank wins, then the source id. With kind "doc", title " " and id "d7"
    // the label is "doc: d7".
    if (title && title->is_string() && !is_blank(title->get_string())) {
      name = std::string(title->get_string());
    } else if (id && id->is_string()) {
      name = std::string(id->get_string());
    }
  }
  return kind + ": " + name;
}

const json::value* context_links_of(const json::value& output) {
  boost::system::error_code ec;
  // With the error code passed in, a path that does not exist gives null instead of an exception.
  // The pointer returned points into the given output and is valid only while that output lives
  // unchanged.
  const json::value* links = output.find_pointer("/nuvra/contextLinks", ec);
  return links && links->is_array() ? links : nullptr;
}

struct ChatIds {
  std::string thread;
  std::string user_message;
  std::string assistant_message;
  std::string chat_run;
};

// The ids are built from the task and run ids alone, so delivering the same run again addresses
// the same rows. Task t1 and run r1 give the thread "scheduled:t1", the messages
// "scheduled:t1:r1:user" and "scheduled:t1:r1:assistant", and the chat run "scheduled-chat:r1".
// The thread leaves out the run id, so all runs of a task share one thread.
ChatIds chat_ids(const ScheduledTask& task, const ScheduledTaskRun& run) {
  return ChatIds{"scheduled:" + task.id, fmt::format("scheduled:{}:{}:user", task.id, run.id),
                 fmt::format("scheduled:{}:{}:assistant", task.id, run.id),
                 "scheduled-chat:" + run.id};
}

// Shared by the thread and message metadata so that both describe the origin alike. The thread
// passes the id of its assistant message, a message passes its own.
json::value source_object(std::string_view source, const ScheduledTask& task,
                          std::string_view thread_id, std::string_view message_id) {
  return json::object{{"sourceId", source},
                      {"runtimeFamily", "scheduled"},
                      {"runtimeBackend", task.backend},
                      {"sourceSessionKey", thread_id},
                      {"sourceMessageId", message_id}};
}

// Stores one finished message with a single text part. The message has no source outside this
// projection, so its own id serves as the source message id too, and the creation time is also its
// update time.
Status store_message(storage::Connection& c, const ChatIds& ids, std::string_view source,
                     const ScheduledTask& task, const ScheduledTaskRun& run,
                     std::string_view message_id, std::string_view role, std::string_view text,
                     std::string_view created_at) {
  cs::AppendChatMessageInput message;
  message.message_id = std::string(message_id);
  message.thread_id = ids.thread;
  message.run_id = ids.chat_run;
  message.role = std::string(role);
  message.source = std::string(source);
  message.source_message_id = std::string(message_id);
  message.status = "complete";
  message.message_schema_version = 1;
  message.protocol_version = 1;
  message.parts_json = json::array{json::object{{"type", "text"}, {"text", text}}};
  // The metadata is given the same thread, source and message id as the columns above; the two
  // must not drift apart.
  message.metadata_json =
      scheduled_chat_message_metadata(ids.thread, source, message_id, task, run);
  message.created_at = std::string(created_at);
  message.updated_at = std::string(created_at);
  NUVRA_TRY(cs::store_chat_message(c, message));
  return ok();
}

bool is_chat_run_in_progress(const std::optional<cs::ChatRunRecord>& run) {
  return run && run->state == "in_progress";
}

// Ends the chat run unless it is already final: the chat store moves a run only once.
Status finish_chat_run(storage::Connection& c, const cs::FinishChatRunInput& end) {
  NUVRA_TRY_LET(auto current, cs::query_chat_runs_for_recovery(c, end.run_id));
  // A chat run that does not exist counts as done as well, so this reports an error only if the
  // lookup or the final write fails.
  if (!current || cs::is_terminal_chat_run_state(current->state)) return ok();
  NUVRA_TRY(cs::commit_chat_run_terminal(c, end));
  return ok();
}

// The order matters: both messages are stored first, then the assistant message is bound to the
// chat run, and only then is the run ended. The first failure returns at once and can leave the
// run in progress, which the caller then ends as an error.
Status write_scheduled_chat_messages(storage::Connection& c, const ScheduledTaskRun& run,
                                     std::string_view delivered_at, const ChatIds& ids,
                                     std::string_view source, const ScheduledTask& task,
                                     std::string_view summary_text) {
  // Both messages carry this one time, the run's end or else the time of delivery, so the creation
  // time does not tell the prompt from the answer.
  const std::string created = run.finished_at.value_or(std::string(delivered_at));
  NUVRA_TRY(
      store_message(c, ids, source, task, run, ids.user_message, "user", task.prompt, created));
  NUVRA_TRY(store_message(c, ids, source, task, run, ids.assistant_message, "assistant",
                          summary_text, created));
  NUVRA_TRY(cs::bind_chat_run_assistant_message(c, ids.chat_run, ids.assistant_message));
  cs::FinishChatRunInput end;
  end.run_id = ids.chat_run;
  end.assistant_message_id = ids.assistant_message;
  // Only "success" ends the chat run as complete; every other status of the scheduled run ends it
  // as an error.
  end.state = run.status == "success" ? "complete" : "error";
  end.finished_at = created;
  return finish_chat_run(c, end);
}

// Returns nothing on purpose: by now the messages are stored, so a link that can't be saved is
// logged and the delivery still succeeds.
void write_scheduled_chat_business_link(storage::Connection& c, const ChatIds& ids,
                                        const ScheduledTask& task, const ScheduledTaskRun& run,
                                        const ScheduledChatSummary& summary) {
  cs::SaveChatV2BusinessLinkInput link;
  link.session_id = ids.thread;
  link.message_id = ids.assistant_message;
  link.source_kind = "scheduled_task_run";
  // The link's source is the task, and the single run is named apart in source_run_id, so links of
  // several runs share a source id.
  link.source_id = task.id;
  link.source_run_id = run.id;
  link.title = summary.title;
  const std::string text = scheduled_run_result_text(run).value_or(summary.text);
  link.summary = std::string(truncate_chars(trim(text), 500));
  link.status = run.status;
  link.metadata_json =
      json::object{{"schemaVersion", 1},
                   {"source", "scheduled_task"},
                   {"taskId", task.id},
                   {"runId", run.id},
                   {"triggerKind", run.trigger_kind},
                   {"backend", run.backend},
                   {"executionRefKind", text_or_null(run.execution_ref_kind)},
                   {"executionRefId", text_or_null(run.execution_ref_id)},
                   {"contextSourceRefs", scheduled_task_context_refs(task.execution_payload_json)},
                   {"rawPayloadIncluded", false},
                   {"rawOutputIncluded", false},
                   {"rawContextContentIncluded", false}};
  if (auto saved = cs::save_chat_business_link(c, link); !saved) {
    NUVRA_LOG_WARN(
        kChatDeliveryLog,
        "[ScheduledTasks] failed to write chat_v2 business link task_id={} run_id={}: {}", task.id,
        run.id, saved.error());
  }
}

}  // namespace

std::optional<std::string> scheduled_run_result_text(const ScheduledTaskRun& run) {
  // The order is the preference, and the first text that is not blank wins. With a blank
  // resultText and the message "done" the result is "done"; stdoutTail is used only when nothing
  // better is there.
  for (std::string_view key :
       {"resultText", "assistantText", "message", "validationError", "stdoutTail"}) {
    if (auto text = trimmed_text(run.output_json, key)) return text;
  }
  return std::nullopt;
}

Result<ScheduledChatSummary> build_scheduled_chat_summary(const ScheduledTask& task,
                                                          const ScheduledTaskRun& run) {
  ScheduledChatSummary summary;
  // Only the status "failed" gets the failure title; all other statuses get the result title.
  summary.title = (run.status == "failed" ? "计划任务失败：" : "计划任务结果：") + task.title;
  summary.adapter_type = trimmed_text(run.output_json, "adapterType");
  // What the run reported goes before what the task was set up with. Both may be missing; the
  // adapter type then stays empty and the delivery picks its own default source.
  if (!summary.adapter_type) {
    summary.adapter_type = trimmed_text(task.execution_payload_json, "adapterType");
  }
  std::string body;
  // The mere presence of the loop contract decides the branch, whatever its value. From then on
  // the body is the safe summary or the build fails; falling through to the branches below would
  // put the loop's ordinary output into the message body.
  if (run.output_json.is_object() && run.output_json.get_object().contains("loopContractV1")) {
    boost::system::error_code ec;
    const json::value* safe = run.output_json.find_pointer("/loopContractV1/safeSummary", ec);
    if (!safe || !safe->is_string() || is_blank(safe->get_string())) {
      return fail("这次循环运行没有可投递的安全摘要。");
    }
    body = std::string(trim(safe->get_string()));
  } else if (auto text = scheduled_run_result_text(run)) {
    body = *text;
  } else {
    // Last resort: the whole output as JSON, so a run whose output has none of the known text keys
    // still shows something.
    body = nuvra::json::write(run.output_json);
  }
  // An empty output object is written as "{}", which is no result worth a message, so it is
  // refused together with a blank body. The caller builds the summary before it writes to the
  // chat, so such a run leaves no thread behind.
  if (is_blank(body) || trim(body) == "{}") return fail("这次运行没有可投递的结果内容。");
  std::vector<std::string> lines;
  lines.push_back("任务：" + task.title);
  lines.push_back("状态：" + run.status);
  lines.push_back("触发：" + run.trigger_kind);
  // The finish time, the error and the context sources get a line only when there is something to
  // show, while task, status and trigger are always listed.
  if (run.finished_at) lines.push_back("完成时间：" + *run.finished_at);
  if (run.error && !is_blank(*run.error)) lines.push_back("错误：" + std::string(trim(*run.error)));
  std::vector<std::string> labels;
  if (const json::value* links = context_links_of(run.output_json)) {
    for (const json::value& element : links->get_array()) {
      // Links without a sourceRef give no label and drop out of the text; the message metadata
      // still carries the full list.
      if (auto label = context_link_label(element)) labels.push_back(std::move(*label));
    }
  }
  if (!labels.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < labels.size(); ++i) joined += (i ? "；" : "") + labels[i];
    lines.push_back("上下文来源：" + joined);
  }
  // The empty entry becomes the blank line between the heading lines and the body.
  lines.emplace_back();
  lines.push_back(body);
  // Line breaks go between the lines only, with none at the end. With no finish time, error or
  // links, the text is three heading lines, a blank line and the body.
  for (std::size_t i = 0; i < lines.size(); ++i) summary.text += (i ? "\n" : "") + lines[i];
  return summary;
}

json::value scheduled_chat_message_metadata(std::string_view thread_id, std::string_view source,
                                            std::string_view message_id, const ScheduledTask& task,
                                            const ScheduledTaskRun& run) {
  // Starts as an empty array so that the key always holds a list. Links that are found are copied,
  // not moved, because the run belongs to the caller and is still read below.
  json::value links = json::array();
  if (const json::value* found = context_links_of(run.output_json)) links = *found;
  // Two different run ids go in here: nuvra.run.runId is the id of the execution the run refers
  // to, null if there is none, while scheduledTask.runId is the id of the scheduled run itself. A
  // reader that mixes them up looks in the wrong store.
  return json::object{
      {"source", source},
      {"sourceMessageId", message_id},
      {"gatewayMessageId", message_id},
      {"sourceSessionKey", thread_id},
      {"nuvra",
       json::object{{"threadId", thread_id},
                    {"source", source_object(source, task, thread_id, message_id)},
                    {"run", json::object{{"runId", text_or_null(run.execution_ref_id)},
                                         {"status", run.status == "failed" ? "error" : "complete"},
                                         {"startedAt", run.started_at},
                                         {"finishedAt", text_or_null(run.finished_at)}}},
                    {"diagnostics", json::object{{"protocolVersion", 1}, {"schemaVersion", 1}}}}},
      {"contextRefs", scheduled_task_context_refs(task.execution_payload_json)},
      {"contextLinks", std::move(links)},
      {"scheduledTask", json::object{{"taskId", task.id},
                                     {"runId", run.id},
                                     {"status", run.status},
                                     {"executionRefKind", text_or_null(run.execution_ref_kind)},
                                     {"executionRefId", text_or_null(run.execution_ref_id)}}}};
}

Result<cs::ChatThreadRecord> deliver_scheduled_run_to_chat(std::string_view run_id) {
  // Read-only mode is checked before anything is loaded, so a refused delivery does no work at
  // all.
  NUVRA_TRY(storage::guard_read_only_write("scheduled_task.deliver_chat"));
  NUVRA_TRY_LET(ScheduledTaskRun run, st::load_scheduled_task_run(run_id));
  NUVRA_TRY_LET(ScheduledTask task, st::load_scheduled_task(run.task_id));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // The right to write to the task's project is needed before the summary is built or a chat row
  // is touched.
  NUVRA_TRY(domain::company::request_workspace_access(
      c, task.project_id, domain::company::MemberAction::kWriteProject));
  NUVRA_TRY_LET(ScheduledChatSummary summary, build_scheduled_chat_summary(task, run));
  const std::string now = now_rfc3339();
  const ChatIds ids = chat_ids(task, run);
  // The fallback applies when neither the run's output nor the task's payload names an adapter.
  // The same source then goes to the thread, the chat run and both messages.
  const std::string source = summary.adapter_type.value_or("codex_local");
  // The last step that can refuse the delivery before the thread is written.
  NUVRA_TRY_LET(std::string project, st::resolve_task_project(task.project_id, task.company_id));

  cs::UpsertChatThreadInput thread;
  // One row per task: a later run comes to the same thread id, which is why this is an upsert, and
  // hands over its own title, time and run id. The thread must be stored before the chat run and
  // the messages that name it.
  thread.thread_id = ids.thread;
  thread.source_session_key = ids.thread;
  thread.source = source;
  thread.title = summary.title;
  thread.label = summary.title;
  thread.pinned = false;
  thread.role_id = trimmed_text(task.execution_payload_json, "roleId");
  thread.project_id = project;
  thread.runtime_family = "scheduled";
  thread.runtime_backend = task.backend;
  thread.status = "idle";
  thread.last_message_at = run.finished_at.value_or(now);
  thread.metadata_json = json::object{
      {"nuvra",
       json::object{{"threadId", ids.thread},
                    {"source", source_object(source, task, ids.thread, ids.assistant_message)}}},
      {"scheduledTask",
       json::object{{"taskId", task.id}, {"runId", run.id}, {"status", run.status}}}};
  NUVRA_TRY_LET(cs::ChatThreadRecord stored_thread, cs::upsert_chat_thread_row(c, thread));

  NUVRA_TRY_LET(auto chat_run, cs::query_chat_runs_for_recovery(c, ids.chat_run));
  // On a repeated delivery the chat run is already there and must not be inserted again; its id
  // depends only on the scheduled run.
  if (!chat_run) {
    cs::StartChatRunInput start;
    start.run_id = ids.chat_run;
    start.thread_id = ids.thread;
    start.source = source;
    start.runtime_family = "scheduled";
    start.runtime_backend = task.backend;
    // Inserted as in progress although the scheduled run is over, because the steps below do the
    // ending: finish_chat_run leaves a final run alone, and the clean-up after a failure acts only
    // on this state.
    start.state = "in_progress";
    start.started_at = run.started_at;
    start.transport_meta_json =
        json::object{{"scheduledTaskId", task.id},
                     {"scheduledTaskRunId", run.id},
                     {"executionRefKind", text_or_null(run.execution_ref_kind)},
                     {"executionRefId", text_or_null(run.execution_ref_id)}};
    NUVRA_TRY(cs::insert_chat_run_transaction(c, start));
  }
  if (Status written = write_scheduled_chat_messages(c, run, now, ids, source, task, summary.text);
      !written) {
    // The chat run is read again because the failed write may have stopped at any step, even after
    // the run was ended. Only a run still in progress is closed, and if this read fails too, the
    // clean-up is skipped.
    auto again = cs::query_chat_runs_for_recovery(c, ids.chat_run);
    if (again && is_chat_run_in_progress(*again)) {
      cs::FinishChatRunInput end;
      // No assistant message is named here, since the failure may have come before it was stored.
      end.run_id = ids.chat_run;
      end.state = "error";
      end.finished_at = now_rfc3339();
      end.error_code = "scheduled_chat_delivery_failed";
      end.error_message = "The scheduled result could not be added to this chat.";
      if (auto ended = cs::commit_chat_run_terminal(c, end); !ended) {
        NUVRA_LOG_WARN(kChatDeliveryLog,
                       "[ScheduledTasks] could not end chat projection run {} after a failed "
                       "delivery: {}",
                       ids.chat_run, ended.error());
      }
    }
    // The caller gets the error that stopped the delivery; trouble in the clean-up is only logged
    // and never replaces it.
    return fail(written.error());
  }
  // Comes after the messages because the link names the assistant message. The audit line follows
  // last, so it is written only for runs whose messages were stored.
  write_scheduled_chat_business_link(c, ids, task, run, summary);
  storage::append_manager_audit_line(
      "scheduled_task.deliver_chat",
      fmt::format("task_id={}, run_id={}, thread_id={}", task.id, run.id, ids.thread));
  // This is the thread as the upsert returned it, taken before the messages were added.
  return stored_thread;
}

}  // namespace nuvra::commands::scheduled_tasks
