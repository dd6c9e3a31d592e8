// The tables of the interface's saved chat state: one snapshot row holding the session index,
// one gzip detail row per session, and their numbered migrations.
#pragma once

#include "utils/error.h"

namespace nuvra::domain::chat_store {

Status register_chat_snapshot_migrations();

}  // namespace nuvra::domain::chat_store
