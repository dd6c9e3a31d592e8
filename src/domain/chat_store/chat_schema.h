// The chat store's app.db tables and their numbered migrations.
#pragma once

#include "utils/error.h"

namespace nuvra::domain::chat_store {

// Adds the chat tables' steps to the one app.db migration list.
Status register_chat_migrations();

}  // namespace nuvra::domain::chat_store
