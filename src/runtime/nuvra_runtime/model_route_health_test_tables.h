// The connection store's two tables as route health tests need them: routes belong to rows of
// these, and the store checks that before every write.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "storage/sqlite.h"

namespace nuvra::runtime::nuvra_runtime {

inline void create_connection_route_tables(storage::Connection& db, std::string_view rows) {
  Status created = db.exec(
      "CREATE TABLE app_connection_instances (id TEXT PRIMARY KEY, connector_id TEXT NOT NULL);"
      "CREATE TABLE app_connection_resources (id TEXT PRIMARY KEY, instance_id TEXT NOT NULL,"
      " connector_id TEXT NOT NULL);");
  ASSERT_TRUE(created) << created.error().text();
  Status inserted = db.exec(rows);
  ASSERT_TRUE(inserted) << inserted.error().text();
}

}  // namespace nuvra::runtime::nuvra_runtime
