// The app.db migration list of the whole system: one registration call per store, made from
// the one function every program calls before it first opens app.db.
#pragma once

#include "utils/error.h"

namespace nuvra::wiring {

// Registers the steps of every store that keeps tables in app.db, so whichever store opens
// app.db first, the complete list applies in position order. The first clash of ids or
// positions between two stores' steps is returned (and every later open fails with it);
// calling again is a no-op. The cache store's key scope, the local tenant of app.db, is
// installed with them.
Status register_all_app_migrations();

}  // namespace nuvra::wiring
