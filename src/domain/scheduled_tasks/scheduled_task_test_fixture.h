// Test support for the scheduled task store: a fresh app.db with every migration, a clock the
// test moves, the local zone fixed to UTC, and a task made from a few fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "domain/scheduled_tasks/task_records.h"
#include "domain/scheduled_tasks/task_store.h"
#include "platform/time_zones.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "testing/test_environment.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::scheduled_tasks {

class ScheduledTaskStoreTest : public testing::TestEnvironment {
 protected:
  ScheduledTaskStoreTest() : clock_(*parse_rfc3339("2026-03-02T10:00:00+00:00")) {}

  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }

  void exec(std::string_view sql) {
    Status s = db_.exec(sql);
    ASSERT_TRUE(s) << s.error().text() << "\n" << sql;
  }
  std::int64_t count(std::string_view sql) {
    return std::stoll(storage::first_column_text(db_, sql));
  }

  ScheduledTaskCreateInput input(std::string type = "interval", std::string value = "10") const {
    ScheduledTaskCreateInput in;
    in.title = "Morning report";
    in.prompt = "Summarise the night";
    in.schedule_type = std::move(type);
    in.schedule_value = std::move(value);
    return in;
  }

  ScheduledTask create(const ScheduledTaskCreateInput& in) {
    auto made = create_scheduled_task(in);
    EXPECT_TRUE(made) << made.error().text();
    return made ? *made : ScheduledTask{};
  }

  // The error text of a result that must fail.
  template <class T>
  static std::string error_of(const Result<T>& r) {
    return r ? std::string("<ok>") : r.error().text();
  }

  std::string text(std::string_view sql) { return storage::first_column_text(db_, sql); }

  storage::Connection db_;
  ManualClock clock_;
  ScopedClockForTesting installed_{clock_};
  platform::ScopedLocalTimeZone utc_{"UTC"};
};

}  // namespace nuvra::domain::scheduled_tasks
