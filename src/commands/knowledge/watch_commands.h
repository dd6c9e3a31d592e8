// Turning a base's watcher on and off, and listing the running watchers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/knowledge/knowledge_watch.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::knowledge {

struct KnowledgeWatchSetInput {
  std::string knowledge_base_id;
  bool enabled = false;
  std::optional<std::uint64_t> poll_interval_ms;
  std::optional<std::uint64_t> debounce_ms;
};
NUVRA_RECORD(KnowledgeWatchSetInput, "KnowledgeWatchSetInput",
             field("knowledgeBaseId", &T::knowledge_base_id), field("enabled", &T::enabled),
             field("pollIntervalMs", &T::poll_interval_ms), field("debounceMs", &T::debounce_ms))

Result<domain::knowledge::KnowledgeWatchStatus> knowledge_watch_set(
    const KnowledgeWatchSetInput& input);

// The desktop's start-up restore, with its log lines; never stops the start-up.
void restore_knowledge_watchers_on_startup();

Status register_knowledge_watch_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::knowledge
