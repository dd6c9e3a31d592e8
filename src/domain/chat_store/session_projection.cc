// The chat session folder: its path, manifest, transcript and run summaries.
#include "domain/chat_store/session_projection.h"

#include <system_error>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/json_compaction.h"
#include "domain/chat_store/threads.h"
#include "domain/company/project_workspace.h"
#include "storage_plane/state_layout.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::chat_store {
namespace fs = std::filesystem;

using storage::Connection;
using storage::Statement;
using storage::StepResult;

namespace {

// Projects a project chat thread from its database rows into a folder: a manifest, a Markdown
// transcript and one JSON summary per run. A refresh reads the thread and hands it to
// project_chat_session, which finds the project's roots and then either notes the thread id in the
// open batch or writes the files at once. The batch lives in t_batch: no value means no batch,
// while an empty set means an open one with nothing collected yet. It is thread-local, so a batch
// opened on one OS thread doesn't hold back projections on another. Ids taken from a batch have
// had no files written by it, so the caller must project them afterwards.
thread_local std::optional<std::set<std::string>> t_batch;

Result<std::vector<ChatMessageRecord>> list_session_messages_for_projection(
    Connection& c, std::string_view session_key, std::size_t limit) {
  // The inner query keeps the newest rows and the outer one puts them back in reading order: with
  // limit 2 and messages at t1, t2 and t3, it picks t3 and t2 and returns t2, t3. The rowid is
  // carried out as row_order so that messages with equal times keep a fixed order. Matching is by
  // session key, so messages of several unarchived threads sharing a key come out as one list.
  NUVRA_TRY_LET(
      Statement s,
      c.prepare(fmt::format(
          "SELECT {} FROM (SELECT m.*, m.rowid AS row_order FROM chat_messages m JOIN "
          "chat_threads t ON t.thread_id = m.thread_id WHERE t.source_session_key = ?1 AND "
          "t.status <> 'archived' ORDER BY m.created_at DESC, m.rowid DESC LIMIT ?2) ORDER BY "
          "created_at ASC, row_order ASC",
          message_rows().select_list())));
  NUVRA_TRY(s.bind_text(1, session_key));
  NUVRA_TRY(s.bind_int64(2, static_cast<std::int64_t>(limit)));
  std::vector<ChatMessageRecord> out;
  while (true) {
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) break;
    NUVRA_TRY_LET(ChatMessageRecord m, read_chat_message_row(s));
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<ChatRunRecord>> list_thread_runs_for_projection(Connection& c,
                                                                   std::string_view thread_id,
                                                                   std::size_t limit) {
  // A run that hasn't finished has no finished_at, so COALESCE places it by its start time. Unlike
  // the messages, the runs stay newest first.
  NUVRA_TRY_LET(Statement s, c.prepare(std::string(kRunSelect) +
                                       "WHERE r.thread_id = ?1 ORDER BY COALESCE(r.finished_at, "
                                       "r.started_at) DESC, r.rowid DESC LIMIT ?2"));
  NUVRA_TRY(s.bind_text(1, thread_id));
  NUVRA_TRY(s.bind_int64(2, static_cast<std::int64_t>(limit)));
  std::vector<ChatRunRecord> out;
  while (true) {
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) break;
    NUVRA_TRY_LET(ChatRunRecord run, read_chat_run_row(s));
    out.push_back(std::move(run));
  }
  return out;
}

// Fails on the first run, in rowid order, that has no chat execution row naming it as owner. A run
// whose execution_run_id is null matches no row and so counts as missing; a thread without runs
// passes.
Status preflight_chat_execution_owners(Connection& c, std::string_view thread_id) {
  auto prepared = c.prepare(
      "SELECT r.run_id, EXISTS(SELECT 1 FROM execution_runs e WHERE e.id = r.execution_run_id "
      "AND e.kind = 'chat' AND e.owner_kind = 'chat_run' AND e.owner_id = r.run_id) FROM "
      "chat_runs r WHERE r.thread_id = ?1 ORDER BY r.rowid");
  if (!prepared) return fail("查询 Chat execution owner preflight 失败: {}", prepared.error());
  NUVRA_TRY(prepared->bind_text(1, thread_id));
  while (true) {
    auto r = prepared->step();
    if (!r) return fail("读取 Chat execution owner preflight 失败: {}", r.error());
    if (*r != StepResult::kRow) return ok();
    if (prepared->column_int64(1) == 0) {
      return fail("Chat execution owner link 缺失: {}", prepared->column_text(0));
    }
  }
}

// Copies a chosen set of fields. Absent optional values are written as null instead of being left
// out, so a reader finds the same keys in every summary.
boost::json::object build_chat_run_projection(const ChatRunRecord& run) {
  boost::json::object doc;
  doc["schemaVersion"] = 1;
  doc["kind"] = "chat_run_projection";
  doc["runId"] = run.run_id;
  doc["threadId"] = run.thread_id;
  doc["source"] = run.source;
  doc["runtimeFamily"] = run.runtime_family;
  doc["runtimeBackend"] = run.runtime_backend;
  doc["origin"] = run.origin;
  doc["environment"] = run.environment;
  doc["state"] = run.state;
  doc["startedAt"] = run.started_at;
  doc["assistantMessageId"] = text_or_null(run.assistant_message_id);
  doc["finishedAt"] = text_or_null(run.finished_at);
  doc["abortReason"] = text_or_null(run.abort_reason);
  doc["errorCode"] = text_or_null(run.error_code);
  doc["errorMessage"] = text_or_null(run.error_message);
  doc["metrics"] =
      run.metrics_json ? compact_json_for_storage(*run.metrics_json) : boost::json::value(nullptr);
  doc["transport"] = run.transport_meta_json ? compact_json_for_storage(*run.transport_meta_json)
                                             : boost::json::value(nullptr);
  doc["note"] =
      "Redacted run summary. Raw provider payloads, secrets, prompts, file contents, and full "
      "stderr are intentionally excluded.";
  return doc;
}

}  // namespace

Result<std::optional<ChatRoots>> read_project_chat_roots(Connection& c,
                                                         std::string_view project_id) {
  NUVRA_TRY_LET(auto info, company::read_project_workspace_info(c, project_id));
  if (!info) return std::optional<ChatRoots>();
  ChatRoots roots{std::move(info->workspace_root), std::move(info->external_root)};
  // Only a project with a legacy root can have an earlier folder, so the slug query is skipped for
  // the others.
  if (roots.legacy_root) {
    // Earlier builds named an external project's folder by its slug alone.
    NUVRA_TRY_LET(auto slug,
                  query_text(c, "SELECT slug FROM projects WHERE id = ?1", {project_id}));
    const std::string name = storage_slug(slug.value_or(""));
    // A missing or empty slug, or one that storage_slug reduces to nothing, falls back to
    // "project"; otherwise the path would be the projects directory itself.
    roots.earlier_root = storage_plane::projects_dir() / (name.empty() ? "project" : name);
    // When both names lead to the same folder the earlier root is dropped, so one folder isn't
    // offered as two places.
    if (*roots.earlier_root == roots.chat_root) roots.earlier_root.reset();
  }
  return std::optional<ChatRoots>(std::move(roots));
}

// A missing thread, a blank project id and a project without roots give an empty optional, while
// database errors are returned as errors. The folder is only worked out here, not created by this
// method.
Result<std::optional<fs::path>> session_folder_for_thread(Connection& c,
                                                          std::string_view thread_id) {
  NUVRA_TRY_LET(auto thread, query_chat_thread_snapshot(c, thread_id));
  if (!thread || !thread->project_id || is_blank(*thread->project_id)) {
    return std::optional<fs::path>();
  }
  NUVRA_TRY_LET(auto roots, read_project_chat_roots(c, trim(*thread->project_id)));
  if (!roots) return std::optional<fs::path>();
  return std::optional<fs::path>(resolve_chat_folder(*roots, *thread));
}

// Collects the lines first and joins them afterwards. The list ends with an empty line both with
// and without messages, so the text closes with a newline.
std::string render_chat_transcript(const ChatThreadRecord& thread,
                                   const std::vector<ChatMessageRecord>& messages) {
  std::vector<std::string> lines = {"# " + thread.title,
                                    "",
                                    "- Thread ID: `" + thread.thread_id + "`",
                                    "- Source Session: `" + thread.source_session_key + "`",
                                    "- Project ID: `" + thread.project_id.value_or("") + "`",
                                    ""};
  for (const ChatMessageRecord& m : messages) {
    lines.push_back(fmt::format("## {} · {}", trim(m.role), trim(m.created_at)));
    lines.emplace_back();
    std::string text = text_of_parts(m.parts_json);
    // An empty text gets a placeholder, so its heading doesn't run straight into the next one.
    lines.push_back(text.empty() ? "_No text content._" : std::move(text));
    lines.emplace_back();
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Threads without a project or roots have no folder and count as success. That is settled before
// the batch is looked at, so such threads never enter the batch set.
Status project_chat_session(Connection& c, const ChatThreadRecord& thread) {
  if (!thread.project_id || is_blank(*thread.project_id)) return ok();
  NUVRA_TRY_LET(auto roots, read_project_chat_roots(c, trim(*thread.project_id)));
  if (!roots) return ok();
  // In a batch the owner check runs at the first projection of a thread, and its failure reaches
  // the caller right there. The id is inserted only after the check passes, so a failed thread is
  // checked again next time, and repeated changes to a passed one cost no further query.
  if (t_batch) {
    if (!t_batch->contains(thread.thread_id)) {
      NUVRA_TRY(preflight_chat_execution_owners(c, thread.thread_id));
      t_batch->insert(thread.thread_id);
    }
    return ok();
  }
  const fs::path folder = resolve_chat_folder(*roots, thread);
  // Creating the subfolders also creates the session folder above them. A directory that already
  // exists isn't an error, so repeated projections pass through here.
  for (std::string_view sub : {"runs", "attachments", "artifacts", "messages"}) {
    std::error_code ec;
    fs::create_directories(folder / sub, ec);
    if (ec) return fail("创建 Chat {} 投影目录失败: {}", sub, ec.message());
  }
  NUVRA_TRY_LET(auto messages, list_session_messages_for_projection(c, thread.source_session_key,
                                                                    kProjectionListLimit));
  NUVRA_TRY_LET(auto runs,
                list_thread_runs_for_projection(c, thread.thread_id, kProjectionListLimit));
  boost::json::object manifest;
  manifest["schemaVersion"] = 1;
  manifest["product"] = "Nuvra";
  manifest["kind"] = "chat_session_projection";
  manifest["threadId"] = thread.thread_id;
  manifest["sourceSessionKey"] = thread.source_session_key;
  manifest["projectId"] = text_or_null(thread.project_id);
  manifest["roleId"] = text_or_null(thread.role_id);
  manifest["source"] = thread.source;
  manifest["runtimeFamily"] = text_or_null(thread.runtime_family);
  manifest["runtimeBackend"] = text_or_null(thread.runtime_backend);
  manifest["status"] = thread.status;
  manifest["title"] = thread.title;
  // Both counts are the sizes of the lists just read, which stop at kProjectionListLimit: a
  // session with 1500 messages shows 1000 here, matching the transcript.
  manifest["messageCount"] = static_cast<std::int64_t>(messages.size());
  manifest["runCount"] = static_cast<std::int64_t>(runs.size());
  manifest["createdAt"] = thread.created_at;
  manifest["updatedAt"] = thread.updated_at;
  manifest["lastMessageAt"] = text_or_null(thread.last_message_at);
  manifest["note"] =
      "SQLite remains the structured source of truth. This folder is a user-visible projection.";
  // The manifest goes first, then the transcript, then the runs. The first failure returns at once
  // and leaves the files already written in place.
  NUVRA_TRY(write_projection_file(folder / "session.nuvra.json",
                                  json::write(manifest, json::Style::kPretty)));
  NUVRA_TRY(
      write_projection_file(folder / "transcript.md", render_chat_transcript(thread, messages)));
  // Writes a file for each listed run and deletes none, so summaries of runs that have dropped out
  // of the list stay in the folder.
  for (const ChatRunRecord& run : runs) {
    NUVRA_TRY(
        write_projection_file(folder / "runs" / (storage_slug(run.run_id) + ".json"),
                              json::write(build_chat_run_projection(run), json::Style::kPretty)));
  }
  return ok();
}

Status refresh_chat_thread_projection(Connection& c, std::string_view thread_id) {
  NUVRA_TRY_LET(auto thread, query_chat_thread_snapshot(c, thread_id));
  if (!thread) return ok();
  return project_chat_session(c, *thread);
}

// False means a batch is already open on this thread. Its collected ids are left alone, and a
// nested caller can tell that the batch isn't its own to close.
bool begin_projection_batch() {
  if (t_batch) return false;
  t_batch.emplace();
  return true;
}

std::set<std::string> take_projection_batch() {
  std::set<std::string> out;
  // Moving the set out leaves the optional still holding a value, so the reset below is what
  // closes the batch. With no open batch the result is an empty set, the same as for a batch that
  // collected nothing.
  if (t_batch) out = std::move(*t_batch);
  t_batch.reset();
  return out;
}

// Drops whatever was collected without projecting it. Calling it after take_projection_batch, or
// with no batch open, changes nothing.
void end_projection_batch() { t_batch.reset(); }

}  // namespace nuvra::domain::chat_store
