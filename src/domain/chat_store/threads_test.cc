// The thread upsert: its required texts in order with nothing written on a refusal, trimmed and
// blank-as-NULL optional texts, the kept last message time and the code worktree binding that
// no caller can replace.
#include "domain/chat_store/threads.h"

#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"

namespace nuvra::domain::chat_store {
namespace {

namespace bj = boost::json;

// Every text here is padded with spaces, so a test that reads the stored row back also proves the
// trimming: " t1 " has to come out as "t1".
UpsertChatThreadInput complete_input() {
  UpsertChatThreadInput in;
  in.thread_id = " t1 ";
  in.source_session_key = " key-1 ";
  in.source = " chat_v2 ";
  in.title = " Trip ";
  in.status = " active ";
  return in;
}

// Each case blanks one field fewer from the front than the case before it, and the error has to
// name the first blank one. That pins the order thread_id, source_session_key, source, title.
TEST_F(ChatStoreTest, ThreadUpsertRefusesBlankRequiredTextsInOrder) {
  struct Case {
    const char* name;
    void (*blank)(UpsertChatThreadInput&);
    const char* error;
  };
  const Case cases[] = {
      {"everything blank",
       [](UpsertChatThreadInput& in) {
         in.thread_id = " ";
         in.source_session_key = "";
         in.source = "\t";
         in.title = "";
       },
       "chat thread_id 不能为空"},
      {"key, source and title",
       [](UpsertChatThreadInput& in) {
         in.source_session_key = " ";
         in.source = "";
         in.title = "";
       },
       "chat source_session_key 不能为空"},
      {"source and title",
       [](UpsertChatThreadInput& in) {
         in.source = " ";
         in.title = " ";
       },
       "chat source 不能为空"},
      {"title", [](UpsertChatThreadInput& in) { in.title = " \n "; }, "chat title 不能为空"},
  };
  for (const Case& c : cases) {
    UpsertChatThreadInput in = complete_input();
    c.blank(in);
    auto stored = upsert_chat_thread_row(c_, in);
    ASSERT_FALSE(stored) << c.name;
    EXPECT_EQ(stored.error().text(), c.error) << c.name;
  }
  // Counted once after the loop, so a row left behind by any of the refused calls would show here.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_threads"), "0");
}

TEST_F(ChatStoreTest, ThreadUpsertKeepsTheStoredWorktreeAndLastMessageTime) {
  UpsertChatThreadInput in = complete_input();
  // A label of spaces only is expected back as nullopt, while the padded role id below is kept as
  // "role-1".
  in.label = "  ";
  in.role_id = " role-1 ";
  in.last_message_at = "2026-01-01T00:00:00+00:00";
  // No row exists yet that could supply a binding, so the caller's codeWorktree is dropped and
  // only {"a":1} remains.
  in.metadata_json = bj::parse(R"({"a":1,"codeWorktree":{"path":"from-caller"}})");
  auto first = upsert_chat_thread_row(c_, in);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->thread_id, "t1");
  EXPECT_EQ(first->source_session_key, "key-1");
  EXPECT_EQ(first->title, "Trip");
  EXPECT_EQ(first->status, "active");
  EXPECT_EQ(first->label, std::nullopt);
  EXPECT_EQ(first->role_id, "role-1");
  // A caller never writes the binding itself.
  EXPECT_EQ(first->metadata_json, bj::parse(R"({"a":1})"));

  // The binding is planted with direct SQL because the upsert drops one that comes from a caller.
  ASSERT_TRUE(c_.exec(
      R"(UPDATE chat_threads SET metadata_json = '{"codeWorktree":{"path":"/w/t1"}}' WHERE thread_id = 't1')"));
  struct Case {
    const char* name;
    std::optional<bj::value> metadata;
    const char* stored;
  };
  // The cases share one row and run in order. The first leaves "b" in the metadata and the second
  // expects it gone, so metadata is replaced on each write and only the binding is carried over.
  const Case cases[] = {
      {"new keys beside the binding", bj::parse(R"({"b":2,"codeWorktree":{"path":"other"}})"),
       R"({"b":2,"codeWorktree":{"path":"/w/t1"}})"},
      {"no metadata", std::nullopt, R"({"codeWorktree":{"path":"/w/t1"}})"},
      {"null metadata", bj::value(nullptr), R"({"codeWorktree":{"path":"/w/t1"}})"},
  };
  for (const Case& c : cases) {
    // This input has no last_message_at, so the time expected below can only come from the first
    // upsert.
    UpsertChatThreadInput again = complete_input();
    again.title = "Trip, renamed";
    again.metadata_json = c.metadata;
    auto stored = upsert_chat_thread_row(c_, again);
    ASSERT_TRUE(stored) << c.name << stored.error().text();
    EXPECT_EQ(stored->metadata_json, bj::parse(c.stored)) << c.name;
    EXPECT_EQ(stored->title, "Trip, renamed") << c.name;
    EXPECT_EQ(stored->last_message_at, "2026-01-01T00:00:00+00:00") << c.name;
    EXPECT_EQ(stored->created_at, first->created_at) << c.name;
  }
  // Metadata that is no object is kept as given.
  UpsertChatThreadInput listed = complete_input();
  // An array has no place for a codeWorktree key, so the stored value is the bare list without the
  // binding.
  listed.metadata_json = bj::parse("[1,2]");
  auto stored = upsert_chat_thread_row(c_, listed);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->metadata_json, bj::parse("[1,2]"));
  // Five upserts of the same thread id end in one row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_threads"), "1");
}

}  // namespace
}  // namespace nuvra::domain::chat_store
