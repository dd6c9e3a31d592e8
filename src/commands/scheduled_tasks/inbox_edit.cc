// inbox_update_task, inbox_delete_task, the triage automation settings commands and the triage
// commands' registration.
#include "commands/scheduled_tasks/inbox_edit.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "commands/scheduled_tasks/inbox_triage.h"
#include "domain/company/local_tenant.h"
#include "domain/inbox/inbox_store.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::scheduled_tasks {

namespace inbox = domain::inbox;
namespace wf = domain::workflow;

namespace {

// Tasks from these sources take the widest set of status changes, "failed" included. Entries are
// compared as whole strings, so each must be spelled exactly as it is stored on the task.
constexpr std::array<std::string_view, 3> kUserSources = {"chat", "manual",
                                                          "nuvra_triage_decision"};
// Editable and deletable like the user's own sources, but a task from one of these cannot be moved
// to "failed" by hand, because is_user_managed_inbox_source does not look at this list.
constexpr std::array<std::string_view, 4> kManagedSources = {
    "chat_restore", "execution_reconciliation", "personal_agent", "scheduled_task"};

// The span owns nothing, so the list must outlive the call. The constants do, and so do the
// temporary arrays in inbox_status_change_allowed, which live until their full return expression
// ends.
bool one_of(std::span<const std::string_view> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool is_user_managed_inbox_source(std::string_view source) {
  return one_of(kUserSources, trim(source));
}

// Connections and the companion are matched by prefix: "app_connection.x" passes, a bare
// "app_connection" does not. Widening this test also widens which tasks delete_inbox_task accepts.
bool is_editable_inbox_source(std::string_view source) {
  const std::string_view s = trim(source);
  return one_of(kUserSources, s) || s.starts_with("app_connection.") ||
         s.starts_with("companion_") || one_of(kManagedSources, s);
}

// Judges only the wanted status; the current one is not known here. For example, "manual" may go
// to "failed", while "personal_agent" may go to "done" but not to "failed". A source in none of
// the groups is refused whatever the status.
bool inbox_status_change_allowed(std::string_view source, std::string_view status) {
  source = trim(source);
  status = trim(status);
  if (is_user_managed_inbox_source(source)) {
    return one_of(
        std::array<std::string_view, 5>{"open", "done", "failed", "canceled", "in_progress"},
        status);
  }
  // A companion review may also be handed back for approval; its other moves are those of
  // every editable source.
  if (source == "companion_review_required" && status == "waiting_approval") return true;
  // The user's own sources have already returned above, so this branch serves the managed,
  // connection and companion ones.
  if (is_editable_inbox_source(source)) {
    return one_of(std::array<std::string_view, 4>{"open", "done", "canceled", "in_progress"},
                  status);
  }
  return false;
}

// The stored task's source decides what is allowed, so the task is read before the status is
// checked, and any failure up to that point returns before the update.
Result<inbox::InboxTask> edit_inbox_task(const InboxTaskUpdateCommandInput& input) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(domain::company::LocalTenantContext local, domain::company::ensure_local_tenant(c));
  NUVRA_TRY_LET(inbox::InboxTask current, inbox::get_inbox_task(c, input.id));
  const std::string_view wanted = input.status ? trim(*input.status) : std::string_view();
  // A status equal to the stored one is let through whatever the source, so a caller may send the
  // whole task back with only its title changed.
  if (!wanted.empty() && wanted != current.status &&
      !inbox_status_change_allowed(current.source, wanted)) {
    return fail(std::string(kInboxSourceControlled));
  }
  // Turns blank text into an absent value, which leaves the stored text alone. Text that is not
  // blank goes on untrimmed.
  auto given = [](const std::optional<std::string>& text) {
    return text && !is_blank(*text) ? text : std::nullopt;
  };
  inbox::InboxTaskUpdate update{.task_id = input.id, .acting_user = local.owner_user_id};
  update.title = given(input.title);
  update.body = given(input.body);
  update.kind = input.kind;
  // Unlike the fields below, which are passed on as sent, the status is stored trimmed, and a
  // blank one counts as not given.
  if (!wanted.empty()) update.status = std::string(wanted);
  update.priority = input.priority;
  update.assignee = input.assignee;
  update.due_at = input.due_at;
  update.checklist = input.checklist;
  update.assignee_role_id = input.assignee_role_id;
  update.assignee_display_name = input.assignee_display_name;
  update.project_id = input.project_id;
  update.workflow_run_id = input.workflow_run_id;
  return inbox::update_inbox_task(update);
}

Result<bool> delete_inbox_task(std::string_view id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(domain::company::LocalTenantContext local, domain::company::ensure_local_tenant(c));
  NUVRA_TRY_LET(inbox::InboxTask current, inbox::get_inbox_task(c, id));
  // Tested before the archived check, so a task controlled by its source is refused even when it
  // is already archived.
  if (!is_editable_inbox_source(current.source)) {
    return fail(std::string(kInboxSourceNotDeletable));
  }
  // A second delete finds the task archived and leaves it as it is.
  if (current.archived_at) return true;
  NUVRA_TRY(inbox::archive_inbox_task(current.id, local.owner_user_id));
  return true;
}

Result<wf::InboxTriageAutomationSettings> save_inbox_triage_automation_settings(
    wf::InboxTriageAutomationSettings settings) {
  // The guard comes first so that a refused save does not even create the settings directory.
  NUVRA_TRY(storage::guard_read_only_write("inbox.save_triage_automation_settings"));
  // Both stamps overwrite whatever the caller sent, and the returned settings carry them too.
  settings.schema_version = 1;
  settings.updated_at = now_rfc3339();
  const std::filesystem::path file = wf::inbox_triage_automation_settings_file();
  std::error_code ec;
  // The error_code overload reports failure without throwing, and a directory that already exists
  // is not an error.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail("failed to create Nuvra settings directory: {}", ec.message());
  if (Status written =
          storage::write_file_atomic(file, to_json_text(settings, json::Style::kPretty));
      !written) {
    return fail("failed to write Inbox triage automation settings: {}", written.error());
  }
  return settings;
}

// These answer on the thread that delivers the call, as the page expects of Inbox edits.
Status register_inbox_edit_commands(invoke::CommandTable& table) {
  using invoke::add_sync_command;
  using invoke::json_arg;
  NUVRA_TRY(add_sync_command(
      table, "inbox_update_task",
      [](const InboxTaskUpdateCommandInput& input) { return edit_inbox_task(input); },
      json_arg<InboxTaskUpdateCommandInput>("input")));
  NUVRA_TRY(add_sync_command(
      table, "inbox_delete_task", [](const std::string& id) { return delete_inbox_task(id); },
      json_arg<std::string>("id")));
  NUVRA_TRY(add_sync_command(table, "inbox_get_triage_automation_settings", [] {
    return Result<wf::InboxTriageAutomationSettings>(wf::load_inbox_triage_automation_settings());
  }));
  NUVRA_TRY(add_sync_command(
      table, "inbox_save_triage_automation_settings",
      [](wf::InboxTriageAutomationSettings settings) {
        return save_inbox_triage_automation_settings(std::move(settings));
      },
      json_arg<wf::InboxTriageAutomationSettings>("input")));
  // The triage commands join the same table last, so one call to this function registers both
  // groups, and their status becomes the result.
  return register_inbox_triage_commands(table);
}

}  // namespace nuvra::commands::scheduled_tasks
