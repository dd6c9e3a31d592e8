// Handlers of the watcher commands.
#include "commands/knowledge/watch_commands.h"

#include <algorithm>

#include "domain/knowledge/knowledge_store.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::knowledge {

namespace dk = domain::knowledge;

// Both branches start from the status kept on the base record, so an interval left out of the
// input keeps its last stored value. Enabling needs a base with an existing index, because the
// watcher gets its sources from that index.
Result<dk::KnowledgeWatchStatus> knowledge_watch_set(const KnowledgeWatchSetInput& input) {
  // The guard comes first, so a refused call neither opens the database nor touches a watcher.
  NUVRA_TRY(storage::guard_read_only_write("knowledge.watch_set"));
  const std::string id(trim(input.knowledge_base_id));
  if (id.empty()) return fail("Knowledge Base id is required for watch.");
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  if (input.enabled) {
    NUVRA_TRY_LET(auto base, dk::get_knowledge_base(c, id));
    if (!base) return fail("Knowledge Base 不存在");
    if (!base->index_id) return fail("Knowledge Base {} 尚未建立索引", base->title);
    NUVRA_TRY_LET(auto index, dk::get_knowledge_index(c, *base->index_id));
    if (!index) return fail("Knowledge Index {} 不存在", *base->index_id);
    NUVRA_TRY_LET(auto sources, dk::list_knowledge_index_sources(c, *base->index_id));
    const dk::KnowledgeWatchStatus stored = dk::knowledge_watch_status_from_base(*base);
    // Polling has a floor of one second: 0 and 999 become 1000, while 1001 stays. The debounce has
    // no floor, so 0 is kept.
    const std::uint64_t poll =
        std::max<std::uint64_t>(input.poll_interval_ms.value_or(stored.poll_interval_ms), 1000);
    const std::uint64_t debounce = input.debounce_ms.value_or(stored.debounce_ms);
    return dk::start_knowledge_watcher(c, *base, sources, poll, debounce);
  }
  // The stop comes before the base is read, so it is requested even if the lookup then fails.
  dk::stop_knowledge_watcher(id);
  NUVRA_TRY_LET(auto base, dk::get_knowledge_base(c, id));
  if (!base) return fail("Knowledge Base 不存在");
  // Only the fields set below change; the rest of the stored status, such as the last refresh run,
  // is carried into the stopped record.
  dk::KnowledgeWatchStatus status = dk::knowledge_watch_status_from_base(*base);
  status.enabled = false;
  status.status = "stopped";
  status.error_message.reset();
  if (input.poll_interval_ms)
    status.poll_interval_ms = std::max<std::uint64_t>(*input.poll_interval_ms, 1000);
  if (input.debounce_ms) status.debounce_ms = *input.debounce_ms;
  NUVRA_TRY(dk::stop_and_save_knowledge_watcher(c, id, status));
  return status;
}

// A failure ends in a warning and a restore of nothing logs no line; the caller gets no result
// either way.
void restore_knowledge_watchers_on_startup() {
  auto restored = dk::restore_knowledge_watchers();
  if (!restored) {
    NUVRA_LOG_WARN("nuvra::knowledge", "[KnowledgeWatch] startup restore failed: {}",
                   restored.error().text());
  } else if (!restored->empty()) {
    NUVRA_LOG_INFO("nuvra::knowledge", "[KnowledgeWatch] restored {} watcher(s) on startup",
                   restored->size());
  }
}

Status register_knowledge_watch_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(table, "knowledge_watch_set", "knowledge_watch_set",
                                         knowledge_watch_set,
                                         invoke::json_arg<KnowledgeWatchSetInput>("input")));
  // Registered as a sync command, unlike the setter, which opens the database and goes through the
  // blocking registration.
  NUVRA_TRY(invoke::add_sync_command(table, "knowledge_watch_list",
                                     [] { return dk::knowledge_watch_list(); }));
  return ok();
}

}  // namespace nuvra::commands::knowledge
