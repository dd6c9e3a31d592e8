// Test support for stores of app.db: a fresh app.db in the test's own data directory, with
// small helpers to run SQL and read one value back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/app_database.h"
#include "storage/migrations.h"
#include "testing/test_environment.h"

namespace nuvra::storage {

// The first column of the first row, "<null>" or "<no row>", or what went wrong: a value a test
// can compare and print as it is.
inline std::string first_column_text(Connection& c, std::string_view sql) {
  auto s = c.prepare(sql);
  if (!s) return "prepare failed: " + s.error().text();
  auto r = s->step();
  if (!r || *r != StepResult::kRow) return "<no row>";
  return s->column_is_null(0) ? "<null>" : s->column_text(0);
}
// The same on a connection of its own to the current data directory's app.db.
inline std::string first_column_text(std::string_view sql) {
  auto c = open_app_database();
  if (!c) return "open failed: " + c.error().text();
  return first_column_text(*c, sql);
}

class AppDbTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    reset_app_migrations_for_testing();
    auto db = open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }
  void TearDown() override { reset_app_migrations_for_testing(); }

  void exec(std::string_view sql) {
    Status s = db_.exec(sql);
    ASSERT_TRUE(s) << s.error().text() << "\n" << sql;
  }
  std::int64_t count(std::string_view sql) {
    auto s = db_.prepare(sql);
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return -1;
    auto r = s->step();
    EXPECT_TRUE(r && *r == StepResult::kRow);
    return s->column_int64(0);
  }

  Connection db_;
};

}  // namespace nuvra::storage
