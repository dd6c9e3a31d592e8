// The app.db steps of the Inbox tasks store: the table, its columns as they were added, its
// indexes and the identity of scheduled loop escalations.
#pragma once

#include "utils/error.h"

namespace nuvra::domain::inbox {

Status register_inbox_migrations();

}  // namespace nuvra::domain::inbox
