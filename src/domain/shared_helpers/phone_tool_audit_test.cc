/*
 * Writes audit rows through record_phone_tool_audit into a migrated test database and reads them
 * back with SQL. The fixture prepares the tables before each test, and row() fetches the latest
 * matching row, so each check has to follow the call it examines directly.
 */
#include "domain/shared_helpers/phone_tool_audit.h"

#include <string>

#include <gtest/gtest.h>

#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::shared_helpers {
namespace {

class PhoneToolAuditTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // Takes an SQL expression that yields a single text; the tests join several columns with '|' to
  // compare them at once. The highest rowid is the row written last.
  std::string row(const std::string& columns) {
    auto c = storage::open_app_database();
    auto st = c->prepare("SELECT " + columns +
                         " FROM audit_events WHERE event_type = 'phone.tool.changed' ORDER BY "
                         "rowid DESC LIMIT 1");
    EXPECT_TRUE(st);
    auto step = st->step();
    EXPECT_TRUE(step && *step == storage::StepResult::kRow);
    return st->column_text(0);
  }
};

TEST_F(PhoneToolAuditTest, LongIdsAreCutToTwoHundredCharactersAndTheRunIsOptional) {
  // Multi-byte characters: the cut counts characters, not bytes.
  std::string session;
  // Each turn adds one two-byte character, giving 250 characters in 500 bytes. A cut by bytes
  // would leave 100 characters, not 200.
  for (int i = 0; i < 250; ++i) session += "\xC3\xA9";
  record_phone_tool_audit("calendar.create", "ok", session, std::nullopt);
  EXPECT_EQ(row("length(scope_id) || '|' || coalesce(related_scope_kind, '-') || '|' || "
                "json_extract(details_json, '$.method') || '|' || scope_kind"),
            "200|-|calendar.create|chat_session");
  record_phone_tool_audit("reminders.update", "failed", "s1", std::string(300, 'r'));
  EXPECT_EQ(row("related_scope_kind || '|' || length(related_scope_id) || '|' || "
                "json_extract(details_json, '$.outcome')"),
            "chat_run|200|failed");
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
