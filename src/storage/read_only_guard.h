// The read-only write guard: every state-changing operation passes it first, and it refuses
// while the stored operations system mode says read-only.
#pragma once

#include <filesystem>
#include <string_view>

#include "utils/error.h"

namespace nuvra::storage {

inline constexpr std::string_view kReadOnlyRefusal = "当前处于只读模式，已阻止写操作: ";

// <data dir>/state/operations/system-mode.json.
std::filesystem::path state_system_mode_path();

// True while the state file says readOnly true. Read on every call, never cached, no lock;
// a missing, unreadable or malformed file counts as not read-only.
bool system_mode_is_read_only();

// Refuses with kReadOnlyRefusal + operation while read-only; otherwise succeeds. Writes nothing.
Status guard_read_only_write(std::string_view operation);

}  // namespace nuvra::storage
