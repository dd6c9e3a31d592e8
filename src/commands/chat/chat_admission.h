// The chat command bodies around the store: project resolution and workspace access, thread
// admission with its one-time project binding, run admission, the page run registry and the
// ledger append that resolves the session's project.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/chat_store/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::commands::chat {

// "work_scope_membership_unresolved:connect_or_sync_membership" unless the project's tenant is
// the local single user's.
Status check_workspace_access(storage::Connection& c, std::optional<std::string_view> project_id,
                              bool write);

Status bind_chat_thread_project(std::string_view thread_id, std::string_view project_id);

Result<domain::chat_store::ChatThreadRecord> admit_chat_thread(
    domain::chat_store::UpsertChatThreadInput input);

Result<domain::chat_store::ChatRunRecord> admit_chat_run(
    const domain::chat_store::StartChatRunInput& input);

// Page run registry: which page instance owns which admitted run.
void record_admitted_chat_run(std::string_view page_label, std::string_view run_id);
void bind_page_instance(std::string_view page_label, std::string_view page_instance_id);

// The page instance the window shows now claims the run.
void claim_lean_chat_run(std::string_view page_label, std::string_view page_instance_id,
                         std::string_view run_id);
// The store work of a page reload: lean runs no live page owns end
// "lean_run_orphaned_by_page_reload", then runs whose worker exited; the ids of both, in that
// order. Ended runs leave the registry and the next listing repairs the history again.
Result<std::vector<std::string>> end_page_orphaned_lean_runs();
// The window reloaded: the page's new instance is bound, its orphaned runs end and the
// assistant steps a reloaded page held are released; the ids of the ended runs, in the order
// the store ended them.
Result<std::vector<std::string>> end_orphaned_lean_chat_runs(std::string_view page_label,
                                                             std::string_view page_instance_id);
// True when the lean run was still running unheld and ended "user_cancelled_without_page_loop".
Result<bool> stop_lean_chat_run_without_page_loop(std::string_view run_id,
                                                  std::string_view page_instance_id);

// The start-up recovery the desktop's setup hook runs once: lean runs whose holder is gone,
// then runs whose worker exited; ended runs leave the registry. A failure is logged.
void recover_lean_chat_runs();

// Holds the process-wide ledger-append lock for the whole append.
Result<domain::chat_store::ChatV2LedgerEventRecord> append_ledger_event_with_project(
    domain::chat_store::AppendChatV2LedgerEventInput input);

}  // namespace nuvra::commands::chat
