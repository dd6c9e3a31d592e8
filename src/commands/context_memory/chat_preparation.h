// The memory of one chat turn in one call (a summary query and a retrieval projection over
// one reading of the store), and the deferred use recording: the uses of one store handle
// that arrive within 1.5 s of the first are written together.
#pragma once

#include <chrono>

#include "domain/context_memory/memory_inputs.h"
#include "utils/error.h"

namespace nuvra::commands::context_memory {

namespace cm = domain::context_memory;

inline constexpr std::chrono::milliseconds kUseFlushDelay{1500};

Result<cm::ContextMemoryChatPreparation> prepare_chat_memory(
    const cm::ContextMemoryStore& store, const cm::NuvraContextMemoryChatPreparationInput& input);

// Never fails: a failed flush is logged as "context memory use was not recorded: ...".
void defer_memory_use(const cm::ContextMemoryStore& store,
                      const cm::MemoryRetrievalProjection& projection);

}  // namespace nuvra::commands::context_memory
