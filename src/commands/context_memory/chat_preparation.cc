// Chat memory preparation and deferred use recording.
#include "commands/context_memory/chat_preparation.h"

#include <map>
#include <mutex>

#include "domain/context_memory/memory_query.h"
#include "domain/context_memory/memory_store.h"
#include "domain/context_memory/memory_writes.h"
#include "domain/context_memory/recall/projection.h"
#include "utils/blocking.h"
#include "utils/logging.h"
#include "utils/runtime.h"

namespace nuvra::commands::context_memory {

// Gathers the memory one chat turn needs and records which memory records were used.
// prepare_chat_memory resolves every namespace first, reads the visible records once, then builds
// the projection and the summary from that one vector. defer_memory_use merges entry ids into a
// process-wide table guarded by a mutex; the first use for a store handle schedules
// flush_memory_uses, which takes that handle's entry out of the table and writes it on a blocking
// worker.
Result<cm::ContextMemoryChatPreparation> prepare_chat_memory(
    const cm::ContextMemoryStore& store, const cm::NuvraContextMemoryChatPreparationInput& input) {
  NUVRA_TRY_LET(std::vector<std::string> namespaces,
                cm::resolve_namespace_list(store, input.summary_query.namespaces));
  // A copy, because the input is const and its namespaces are replaced by their resolved forms
  // before the projection is built.
  cm::NuvraMemoryRetrievalProjectionInput retrieval = input.retrieval_input;
  if (retrieval.active_namespace)
    NUVRA_TRY_ASSIGN(retrieval.active_namespace,
                     cm::resolve_record_namespace(store, *retrieval.active_namespace));
  NUVRA_TRY_ASSIGN(retrieval.fallback_namespaces,
                   cm::resolve_namespace_list(store, retrieval.fallback_namespaces));
  NUVRA_TRY_LET(std::vector<cm::NuvraContextMemoryRecord> records,
                cm::read_visible_context_memory(store));
  NUVRA_TRY_LET(cm::MemoryRetrievalProjection projection,
                cm::build_memory_projection(records, retrieval));
  std::vector<std::string> ids;
  for (const auto& e : projection.entries) ids.push_back(e.id);
  // The ids are taken before the projection is moved into the answer below. The caller's mark_used
  // flag is passed on, so this path does not go through the deferred table.
  cm::note_memory_use(store, retrieval.mark_used, ids);
  cm::ContextMemoryChatPreparation out;
  out.summary = cm::query_memory_records(records, namespaces, input.summary_query);
  out.retrieval = std::move(projection);
  return out;
}

namespace {

using UseMap = std::map<std::string, Timestamp>;

struct PendingUses {
  std::mutex mutex;
  // Keyed by the store handle, so uses of different handles are kept and written apart.
  std::map<cm::ContextMemoryStore, UseMap> table;
};

PendingUses& pending_uses() {
  static PendingUses pending;
  return pending;
}

void log_unrecorded(const std::string& cause) {
  NUVRA_LOG_WARN("nuvra::commands::context_memory", "context memory use was not recorded: {}",
                 cause);
}

void flush_memory_uses(const cm::ContextMemoryStore& store) {
  UseMap uses;
  {
    PendingUses& p = pending_uses();
    std::lock_guard lock(p.mutex);
    auto it = p.table.find(store);
    if (it == p.table.end()) return;
    uses = std::move(it->second);
    // Erased under the same lock that took the uses: the next defer_memory_use then inserts a new
    // entry and schedules its own flush.
    p.table.erase(it);
  }
  run_blocking(
      "context_memory_mark_used",
      [store, uses = std::move(uses)]() { return cm::mark_memory_records_used_at(store, uses); },
      [](Status result) {
        if (!result) log_unrecorded(result.error().text());
      });
}

}  // namespace

void defer_memory_use(const cm::ContextMemoryStore& store,
                      const cm::MemoryRetrievalProjection& projection) {
  const Timestamp t = now();
  bool first = false;
  {
    PendingUses& p = pending_uses();
    std::lock_guard lock(p.mutex);
    auto [it, inserted] = p.table.try_emplace(store);
    first = inserted;
    for (const auto& e : projection.entries) {
      auto [use, fresh] = it->second.try_emplace(e.id, t);
      // The time is read before the lock is taken, so a thread with an earlier time may arrive
      // second; the later time is kept.
      if (!fresh && use->second < t) use->second = t;
    }
  }
  // Only the call that created the entry schedules a flush. Three calls within the delay give one
  // write with the merged ids.
  if (!first) return;
  runtime::Runtime::shared().run_after(kUseFlushDelay, [store] { flush_memory_uses(store); });
}

}  // namespace nuvra::commands::context_memory
