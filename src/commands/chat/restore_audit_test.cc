// A file checkpoint restore leaves its audit event, also when it rewinds nothing.
#include <string>

#include <gtest/gtest.h>

#include "storage/app_database.h"
#include "testing/commands/command_cases.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::chat {
namespace {

// Restores the file checkpoint of a run that has no checkpointed files, then reads the audit event
// back from the app database. audit_row joins the event's columns into one string, so the test
// compares the whole row at once.
class RestoreAuditTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  std::string audit_row() {
    auto c = storage::open_app_database();
    // COALESCE turns a NULL project into "-". Without it the whole concatenation would be NULL,
    // and a stored blank would not stand apart from no project.
    auto s = c->prepare(
        "SELECT event_type || '|' || severity || '|' || message || '|' || "
        "COALESCE(project_id, '-') || '|' || scope_kind || ':' || scope_id FROM audit_events "
        "WHERE event_type = 'chat.files.rewound'");
    EXPECT_TRUE(s);
    if (!s || *s->step() != storage::StepResult::kRow) return "<none>";
    return s->column_text(0);
  }
};

TEST_F(RestoreAuditTest, ARestoreThatRewindsNothingRecordsCountZeroWithoutABlankProject) {
  ASSERT_TRUE(call("upsert_chat_thread", R"({"input":{"threadId":"s1","sourceSessionKey":"s1",
      "source":"chat_v2","title":"T","pinned":false,"status":"active"}})")
                  .ok);
  ASSERT_TRUE(call("start_chat_run", R"({"input":{"runId":"r1","threadId":"s1",
      "source":"chat_v2","runtimeFamily":"nuvra","runtimeBackend":"local",
      "state":"in_progress"}})")
                  .ok);
  // The project id is three blanks, and the row must still show "-": a blank id is recorded as no
  // project.
  auto restored =
      call("chat_file_checkpoint_restore", R"({"sessionId":"s1","runId":"r1","projectId":"   "})");
  ASSERT_TRUE(restored.ok) << restored.error();
  EXPECT_EQ(audit_row(),
            "chat.files.rewound|info|Rewound 0 file(s) to before this chat turn.|-|chat_run:r1");
}

}  // namespace
}  // namespace nuvra::commands::chat
