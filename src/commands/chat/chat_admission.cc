// Chat command bodies: admission, project binding, page registry and the ledger append.
#include "commands/chat/chat_admission.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "domain/chat_store/admitted_runs.h"
#include "domain/chat_store/history_repair.h"
#include "domain/chat_store/reloaded_page_steps.h"
#include "domain/chat_store/restart_recovery.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/stream_ledger.h"
#include "domain/chat_store/threads.h"
#include "domain/company/company_service.h"
#include "domain/company/workspace_access.h"
#include "storage/app_database.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::chat {
namespace fs = std::filesystem;
namespace cs = domain::chat_store;

using storage::Connection;

namespace {

// Two layers of outcome: an error means the database could not be opened or read, an empty
// optional means the thread is not stored yet. Callers treat the second as a normal case.
Result<std::optional<cs::ChatThreadRecord>> load_chat_thread_snapshot(std::string_view thread_id) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  return cs::query_chat_thread_snapshot(c, thread_id);
}

// Which instance each page label currently has, and the runs admitted before a label had one. Both
// maps are guarded by the mutex. The transparent comparator lets find take a string_view without
// building a string.
struct PageRunRegistry {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> current_instance;
  std::map<std::string, std::vector<std::string>, std::less<>> pending;
};

// A function-local static: built on first use, with initialisation guarded by the language, and
// shared by the whole process.
PageRunRegistry& page_registry() {
  static PageRunRegistry r;
  return r;
}

// Kept apart from the registry mutex, so a slow append does not hold up page binding.
std::mutex& ledger_append_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

Status check_workspace_access(Connection& c, std::optional<std::string_view> project_id,
                              bool write) {
  (void)write;  // the local single user may read and write alike
  return domain::company::check_workspace_access(c, project_id);
}

Status bind_chat_thread_project(std::string_view thread_id, std::string_view project_id) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  // Checked before the write, so a refused project leaves the thread's binding as it was.
  NUVRA_TRY(check_workspace_access(c, project_id, true));
  return cs::bind_chat_thread_project(c, thread_id, project_id);
}

// The project is chosen in order: the one in the input, else the one stored with the thread, else
// whatever the resolver gives for no candidate. Blank ids count as missing at each step.
Result<cs::ChatThreadRecord> admit_chat_thread(cs::UpsertChatThreadInput input) {
  const std::optional<std::string> given = trimmed_non_blank_owned(input.project_id);
  NUVRA_TRY_LET(auto stored, load_chat_thread_snapshot(input.thread_id));
  std::optional<std::string> candidate = given;
  if (!candidate && stored) candidate = trimmed_non_blank_owned(stored->project_id);
  NUVRA_TRY_LET(std::string resolved, domain::company::resolve_request_project_id(candidate));
  input.project_id = resolved;
  // Compares the stored id untrimmed, so a blank or padded one is rebound as well. Rebinding comes
  // before the upsert: if it fails, the row is not written.
  if (stored && stored->project_id != resolved) {
    NUVRA_TRY(bind_chat_thread_project(stored->thread_id, resolved));
  }
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  return cs::upsert_chat_thread_row(c, input);
}

Result<cs::ChatRunRecord> admit_chat_run(const cs::StartChatRunInput& input) {
  NUVRA_TRY_LET(auto thread, load_chat_thread_snapshot(input.thread_id));
  // A thread that is not stored skips the project steps and goes straight to the insert.
  if (thread) {
    const std::optional<std::string> stored = trimmed_non_blank_owned(thread->project_id);
    NUVRA_TRY_LET(std::string project, domain::company::resolve_request_project_id(stored));
    // Only a thread without a project is bound here; one that has a project keeps it.
    if (!stored) NUVRA_TRY(bind_chat_thread_project(input.thread_id, project));
    NUVRA_TRY_LET(Connection access, storage::open_app_database());
    // Binding makes this check itself, but it is skipped for threads that already have a project,
    // so the check has to stand here too.
    NUVRA_TRY(check_workspace_access(access, project, true));
  }
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  return cs::insert_chat_run_transaction(c, input);
}

void record_admitted_chat_run(std::string_view page_label, std::string_view run_id) {
  PageRunRegistry& r = page_registry();
  // Held across the lookup and the owner binding, so the page cannot switch instance between them.
  // The mutex is not recursive: nothing called under it may come back into the registry functions.
  std::lock_guard lock(r.mutex);
  if (auto it = r.current_instance.find(page_label); it != r.current_instance.end()) {
    cs::bind_chat_run_owner(run_id, it->second);
  } else {
    // No instance is known yet, so the run waits under the label until bind_page_instance hands it
    // over.
    r.pending[std::string(page_label)].emplace_back(run_id);
  }
}

void bind_page_instance(std::string_view page_label, std::string_view page_instance_id) {
  PageRunRegistry& r = page_registry();
  std::lock_guard lock(r.mutex);
  std::optional<std::string> previous;
  if (auto it = r.current_instance.find(page_label); it != r.current_instance.end()) {
    // Copied, because the assignment below overwrites the entry.
    previous = it->second;
  }
  r.current_instance.insert_or_assign(std::string(page_label), std::string(page_instance_id));
  // Binding the same instance again retires nothing. Only a change, say from "a" to "b", retires
  // the token "a".
  if (previous && *previous != page_instance_id) cs::retire_owner_token(*previous);
  std::vector<std::string> pending;
  if (auto it = r.pending.find(page_label); it != r.pending.end()) {
    // Moved out and erased, so each waiting run is handed over once.
    pending = std::move(it->second);
    r.pending.erase(it);
  }
  // Runs wait only while a label has no instance, and labels are not removed from the map, so the
  // first binding is the one that can find any waiting.
  if (!previous) {
    for (const std::string& run : pending) cs::bind_chat_run_owner(run, page_instance_id);
  }
}

void claim_lean_chat_run(std::string_view page_label, std::string_view page_instance_id,
                         std::string_view run_id) {
  // The page is bound first, so a replaced instance is retired before the run gets its new owner.
  // The registry lock is already released when the run is bound.
  bind_page_instance(page_label, page_instance_id);
  cs::bind_chat_run_owner(run_id, page_instance_id);
}

Result<std::vector<std::string>> end_page_orphaned_lean_runs() {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  // Neither a run nor an instance is named, so the settling is not narrowed to one page, unlike in
  // stop_lean_chat_run_without_page_loop.
  NUVRA_TRY_LET(std::vector<std::string> ended,
                cs::settle_lean_chat_runs(c, std::nullopt, std::nullopt, cs::kPageReloadReason));
  NUVRA_TRY_LET(std::vector<std::string> exited, cs::recover_exited_chat_runs(c));
  ended.insert(ended.end(), exited.begin(), exited.end());
  // Covers both groups: the runs settled above and those recovered as exited.
  for (const std::string& run : ended) cs::forget_admitted_chat_run(run);
  cs::clear_history_repair_memo();
  return ended;
}

Result<std::vector<std::string>> end_orphaned_lean_chat_runs(std::string_view page_label,
                                                             std::string_view page_instance_id) {
  // Must come before the settling, so that the token of the instance being replaced is already
  // retired when orphaned runs are looked for.
  bind_page_instance(page_label, page_instance_id);
  NUVRA_TRY_LET(std::vector<std::string> ended, end_page_orphaned_lean_runs());
  // Best effort: the ended runs stay ended whatever becomes of the release.
  auto released = [&]() -> Result<std::uint64_t> {
    // Inside the lambda a failed open returns from the lambda alone; directly in the function it
    // would discard the list of ended runs.
    NUVRA_TRY_LET(Connection c, storage::open_app_database());
    return cs::release_reloaded_page_agent_steps(c);
  }();
  if (!released) {
    log::log(log::Level::kWarn, "nuvra::commands::chat::store",
             "[Workflow] could not release assistant steps after a page reload: {}",
             released.error().text());
  } else if (*released > 0) {
    log::log(log::Level::kInfo, "nuvra::commands::chat::store",
             "[Workflow] {} assistant step(s) held by a reloaded page will run again", *released);
  }
  if (!ended.empty()) {
    log::log(log::Level::kInfo, "nuvra::commands::chat::store",
             "[Chat] ended {} lean run(s) orphaned by a page reload", ended.size());
  }
  return ended;
}

Result<bool> stop_lean_chat_run_without_page_loop(std::string_view run_id,
                                                  std::string_view page_instance_id) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  NUVRA_TRY_LET(std::vector<std::string> ended,
                cs::settle_lean_chat_runs(c, run_id, page_instance_id, cs::kUserStopReason));
  for (const std::string& run : ended) cs::forget_admitted_chat_run(run);
  // True only if this call ended the run; false means there was nothing to settle for that run and
  // instance.
  return !ended.empty();
}

void recover_lean_chat_runs() {
  auto ended = [&]() -> Result<std::vector<std::string>> {
    // The lambda turns an early error return into a value, which this void function can log. After
    // a failure no run is forgotten.
    NUVRA_TRY_LET(Connection c, storage::open_app_database());
    return cs::recover_orphaned_lean_chat_runs(c);
  }();
  if (!ended) {
    log::log(log::Level::kWarn, "nuvra::commands::chat::store",
             "[Chat] lean restart recovery failed: {}", ended.error().text());
    return;
  }
  for (const std::string& run : *ended) cs::forget_admitted_chat_run(run);
}

Result<cs::ChatV2LedgerEventRecord> append_ledger_event_with_project(
    cs::AppendChatV2LedgerEventInput input) {
  // Taken before the project is worked out and held through the append, so appends made here run
  // one at a time.
  std::lock_guard lock(ledger_append_lock());
  // A given workspace root is kept, and the project id beside it is left untouched.
  if (!trimmed_non_blank_owned(input.project_workspace_root)) {
    std::error_code ec;
    const std::optional<std::string> cwd = trimmed_non_blank_owned(input.cwd);
    // A relative path is refused because it would be read against the process's own directory. The
    // error-code overload makes an unreadable path count as no directory instead of throwing.
    if (cwd && fs::path(*cwd).is_absolute() && fs::is_directory(*cwd, ec)) {
      fs::path canonical = fs::canonical(*cwd, ec);
      // canonical resolves links and dot parts, so "/w/a/../b" is stored as "/w/b" when no links
      // are involved. If that fails, the trimmed path is used.
      input.project_workspace_root = ec ? *cwd : canonical.string();
    } else {
      NUVRA_TRY_LET(std::string project_id,
                    domain::company::resolve_request_project_id(std::nullopt));
      NUVRA_TRY_LET(auto project, domain::company::get_active_project(project_id));
      // Id and root are both taken from the resolved project, replacing any id in the input, so
      // that the two belong together.
      input.project_id = project.id;
      input.project_workspace_root = project.workspace_root;
    }
  }
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  return cs::append_chat_v2_ledger_event(c, input);
}

}  // namespace nuvra::commands::chat
