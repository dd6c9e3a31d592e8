// The app.db steps of the connection store: the three tables of instances, resources and
// grants, and the tenant columns the durable local scope adds to them.
#pragma once

#include "utils/error.h"

namespace nuvra::domain::connectors::store {

// Adds the connection store's steps to the app.db migration list. Idempotent.
Status register_connection_store_migrations();

}  // namespace nuvra::domain::connectors::store
