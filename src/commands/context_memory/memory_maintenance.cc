// The memory maintenance task.
#include "commands/context_memory/memory_maintenance.h"

#include <atomic>

#include <boost/json.hpp>

#include "commands/context_memory/assistant_memory.h"
#include "commands/context_memory/memory_scope.h"
#include "domain/company/local_tenant.h"
#include "domain/context_memory/memory_store.h"
#include "domain/context_memory/tidy.h"
#include "storage/app_database.h"
#include "storage/audit_events.h"
#include "utils/background_task.h"
#include "utils/blocking.h"
#include "utils/logging.h"
#include "utils/time.h"

namespace nuvra::commands::context_memory {

namespace bj = boost::json;

namespace {

constexpr std::string_view kTarget = "nuvra::commands::context_memory::tidy";

}  // namespace

// Cleans the unscoped store, then adds up the report by kind. Counts of 2 and 3 for two kinds give
// n = 5, one log line and one audit event carrying both counts. With no report or a total of 0 it
// returns before the application database is opened.
Status upgrade_memory_store() {
  NUVRA_TRY_LET(std::optional<cm::RemovalReport> report,
                cm::cleanup_context_memory_store(
                    cm::unscoped_context_memory_store(cm::context_memory_records_path())));
  if (!report) return ok();
  std::uint64_t n = 0;
  bj::object by_kind;
  for (const auto& [kind, count] : *report) {
    n += count;
    by_kind[kind] = count;
  }
  if (n == 0) return ok();
  NUVRA_LOG_INFO(kTarget, "[Memory] memory store cleaned: {} system record(s) removed", n);
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto local, domain::company::ensure_local_tenant(c));
  storage::AuditEventInput event;
  event.tenant_id = local.tenant_id;
  event.actor_type = "system";
  event.actor_id = "context_memory";
  event.event_type = "context_memory.store.cleaned";
  event.scope_kind = "context_memory";
  event.scope_id = "records";
  event.severity = "info";
  event.message = fmt::format("Removed {} record(s) that were stored as memory.", n);
  event.details = bj::object{{"removedByKind", std::move(by_kind)}};
  event.occurred_at = format_rfc3339(now());
  // The records are already gone at this point; an error from here only says that the audit event
  // was not stored.
  return storage::record_audit_event(c, event);
}

// Works through the namespaces in order. An error from one refresh ends the pass and is returned
// in place of the count, so the namespaces after it wait for the next check.
Result<std::uint64_t> run_weekly_memory_check() {
  NUVRA_TRY_LET(AccountMemoryStore account, context_memory_for_account());
  NUVRA_TRY_LET(std::vector<std::string> namespaces, cm::list_record_namespaces(account.store));
  std::uint64_t pending = 0;
  for (const std::string& ns : namespaces) {
    NUVRA_TRY_LET(cm::NuvraMemoryTidyProposal p, cm::refresh_tidy_proposal(account.store, ns));
    // While a proposal waits, the role's file is left alone; applying or dismissing the proposal
    // refreshes it through the tidy commands.
    if (p.status == "pending") {
      ++pending;
    } else if (ns.starts_with("role:")) {
      write_assistant_memory_file(account.store, std::string_view(ns).substr(5));
    }
  }
  return pending;
}

void start_memory_maintenance() {
  static std::atomic<bool> started{false};
  // exchange returns the previous value, so only the first caller sees false, even when several
  // threads call at once.
  if (started.exchange(true)) return;
  run_blocking(
      "context_memory_upgrade", [] { return upgrade_memory_store(); },
      [](Status result) {
        // A failed upgrade is only logged, and the check below is started all the same. The prefix
        // of the error text tells an interrupted worker from an upgrade that returned an error, so
        // it must match the text the worker produces.
        if (!result) {
          if (result.error().text().starts_with("context_memory_upgrade_worker_failed")) {
            NUVRA_LOG_WARN(kTarget, "[Memory] memory store upgrade interrupted");
          } else {
            NUVRA_LOG_WARN(kTarget, "[Memory] memory store upgrade unavailable: {}",
                           result.error().text());
          }
        }
        BackgroundTask check;
        check.name = "memory-maintenance";
        check.interval = kCheckInterval;
        check.first_delay = kFirstCheckDelay;
        // The check logs its own outcome under the memory target; a check that crashed is
        // told apart from one that failed, and neither stops the hourly loop.
        check.tick = []() -> Status {
          try {
            auto pending = run_weekly_memory_check();
            if (!pending) {
              NUVRA_LOG_WARN(kTarget, "[Memory] weekly memory check unavailable: {}",
                             pending.error().text());
            } else if (*pending > 0) {
              NUVRA_LOG_INFO(kTarget, "[Memory] {} memory tidy proposal(s) wait for the user",
                             *pending);
            }
          } catch (...) {
            NUVRA_LOG_WARN(kTarget, "[Memory] weekly memory check interrupted");
          }
          return ok();
        };
        (void)start_background_task_once(runtime::Runtime::shared(), std::move(check));
      });
}

}  // namespace nuvra::commands::context_memory
