// The one-read openers: a chat's project found by thread id or by session key, and a run's
// checkpoint manifest read through its own connection.
#include "domain/chat_store/store_openers.h"

#include <gtest/gtest.h>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "testing/files.h"

namespace nuvra::domain::chat_store {
namespace {

namespace fs = std::filesystem;

class StoreOpenersTest : public ChatStoreTest {};

// Rows are written through the fixture's connection and read back through the one the opener
// makes, so this also shows that both reach the same database.
TEST_F(StoreOpenersTest, TheProjectOfAChatByThreadOrSessionKey) {
  thread("t1", project_id_);
  // Filled in by hand because this thread needs a session key.
  UpsertChatThreadInput keyed;
  keyed.thread_id = "t2";
  keyed.source_session_key = "agent:main:desk";
  keyed.source = "chat_v2";
  keyed.title = "Keyed";
  keyed.status = "active";
  keyed.project_id = project_id_;
  ASSERT_TRUE(upsert_chat_thread_row(c_, keyed));
  thread("t3");

  // The first key has spaces around it to cover the trimming. The last two give the same empty
  // result for different reasons: t3 exists without a project, while "nobody" matches no thread.
  struct Case {
    const char* key;
    std::optional<std::string> project;
  } cases[] = {{" t1 ", project_id_},
               {"agent:main:desk", project_id_},
               {"t3", std::nullopt},
               {"nobody", std::nullopt}};
  for (const Case& c : cases) {
    auto project = resolve_chat_project_id(c.key);
    ASSERT_TRUE(project) << c.key << ": " << project.error().text();
    EXPECT_EQ(*project, c.project) << c.key;
  }
}

TEST_F(StoreOpenersTest, CheckpointEntryPoints) {
  thread("t1", project_id_);
  ASSERT_TRUE(start("r1", "t1"));
  auto none = read_chat_file_checkpoint_entry("t1", "r1");
  ASSERT_TRUE(none) << none.error().text();
  // A run without a captured file is no error; the manifest is simply absent.
  EXPECT_FALSE(*none);
  // canonical() needs an existing path, so it is applied to the workspace and the file name is
  // added afterwards. It resolves symbolic links in a temporary directory's path.
  const fs::path file = fs::canonical(workspace_) / "notes.txt";
  testing::write_file(file, "before");
  auto captured = capture_chat_file_checkpoint_entry("t1", "r1", file.string());
  ASSERT_TRUE(captured) << captured.error().text();
  auto read = read_chat_file_checkpoint_entry("t1", "r1");
  ASSERT_TRUE(read && *read);
  // The manifest returned by the capture must equal the one read later over another connection.
  EXPECT_EQ(**read, *captured);
  // The run id is checked before anything is looked up.
  EXPECT_EQ(read_chat_file_checkpoint_entry("t1", "../r1").error().text(),
            "file_checkpoint_failed");
}

TEST_F(StoreOpenersTest, ACancelRequestInTheRunsJournal) {
  thread("t1", project_id_);
  ASSERT_TRUE(start("r1", "t1"));
  ASSERT_TRUE(start("r2", "t1"));
  // Inserts journal rows directly, so the test controls the exact event type. The id joins run and
  // sequence, as in "r1-2", which keeps the rows distinct.
  auto event = [&](std::string run, int sequence, std::string type) {
    auto s = c_.prepare(
        "INSERT INTO chat_run_events (id, run_id, sequence, event_type, payload_json, "
        "occurred_at) VALUES (?1, ?2, ?3, ?4, '{}', '2026-01-01T00:00:00+00:00')");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_text(1, run + "-" + std::to_string(sequence)));
    ASSERT_TRUE(s->bind_text(2, run));
    ASSERT_TRUE(s->bind_int64(3, sequence));
    ASSERT_TRUE(s->bind_text(4, type));
    ASSERT_TRUE(s->run());
  };
  event("r1", 1, "run.started");
  EXPECT_EQ(chat_run_cancel_requested(c_, "r1"), false);
  event("r1", 2, "run.cancel_requested");
  // Starts with a real cancel type but is longer, so r2 must still answer false.
  event("r2", 1, "run.cancel.requested.later");
  EXPECT_EQ(chat_run_cancel_requested(c_, "r1"), true);
  EXPECT_EQ(chat_run_cancel_requested(c_, "r2"), false);
  event("r2", 2, "run.cancel.requested");
  EXPECT_EQ(chat_run_cancel_requested(c_, "r2"), true);
}

}  // namespace
}  // namespace nuvra::domain::chat_store
