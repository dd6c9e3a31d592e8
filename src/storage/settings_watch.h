// Whether a connection's use may have changed its settings, for the pool that hands it out
// again: a PRAGMA (read or set), a temporary object or an attached database compiled on it, or
// a kept statement that was compiled so run again. Every connection starts as changed.
#pragma once

#include "storage/sqlite.h"

namespace nuvra::storage {

bool settings_may_have_changed(const Connection& connection);
// From here on only what runs next counts.
void forget_settings_changes(const Connection& connection);

}  // namespace nuvra::storage
