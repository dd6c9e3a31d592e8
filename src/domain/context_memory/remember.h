// Remembering from a chat turn: a user fact or preference in the user's own namespace, or a
// project fact an assistant learned, replacing the earlier record on the same matter, with
// provenance; unconfirmed user facts become candidates. Each remember can be undone once.
#pragma once

#include <string_view>

#include "domain/context_memory/memory_inputs.h"
#include "utils/error.h"

namespace nuvra::domain::context_memory {

inline constexpr std::size_t kUndoRegistryCapacity = 64;

Result<MemoryRememberResult> remember_memory_record(const ContextMemoryStore& store,
                                                    const NuvraMemoryRememberInput& input);
// False for an unknown or already used token.
Result<bool> undo_remember(const ContextMemoryStore& store, std::string_view token);

}  // namespace nuvra::domain::context_memory
