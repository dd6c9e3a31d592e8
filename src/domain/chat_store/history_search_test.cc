// The chat history index: the mixed CJK tokenizer, the incremental indexer that follows edits
// and leaves out job prompts, and the search within the asking conversation's scope.
#include "domain/chat_store/history_search.h"

#include <gtest/gtest.h>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/chat_store_test_fixture.h"

namespace nuvra::domain::chat_store {
namespace {

using Tokens = std::vector<std::string>;

// Checks the chat history index from the tokenizer up to the search. The tokenizer cases call pure
// functions on fixed texts. The other tests write rows straight into chat_threads and
// chat_messages over the fixture's connection, let the indexer catch up and compare the message
// ids that come back. Most of them go through found(), which indexes before it searches, so a test
// may change rows and ask again at once. The quote test runs the indexer itself, once its rows are
// in place.
TEST(HistoryTokenizer, WordsAndCjkBigrams) {
  struct Case {
    std::string text;
    Tokens tokens;
  };
  const Case cases[] = {
      {"Hello, World 项目计划", {"hello", "world", "项目", "目计", "计划"}},
      {"Ünïcode ÄBC", {"ünïcode", "äbc"}},
      {"a的b", {"a", "的", "b"}},
      {"かなカナ", {"かな", "なカ", "カナ"}},
      {"emoji🙂here", {"emoji", "here"}},
      {"İstanbul", {"i\xCC\x87stanbul"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize_mixed_cjk_text(c.text), c.tokens) << c.text;
  // "b" and "a" fall out as single letters, the second "zz" as a duplicate, while the lone "的"
  // stays because it is CJK. The order is by bytes, so digits and Latin letters come before it.
  EXPECT_EQ(query_search_tokens("b a zz, zz 的 x9"), (Tokens{"x9", "zz", "的"}));
  EXPECT_TRUE(query_search_tokens("!!! a b").empty());
  // Length alone does not settle it for CJK: both bigrams have two characters, yet only one
  // counts. For Latin words the step from two to three letters makes the difference.
  EXPECT_TRUE(is_significant_search_token("项目"));
  EXPECT_FALSE(is_significant_search_token("我的"));
  EXPECT_FALSE(is_significant_search_token("ab"));
  EXPECT_TRUE(is_significant_search_token("abc"));
  // The image part adds no empty line between the two texts.
  EXPECT_EQ(message_parts_plain_text(
                R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}])"),
            "a\nb");
  EXPECT_EQ(message_parts_plain_text("{not json"), "");
}

class HistorySearchTest : public ChatStoreTest {
 protected:
  // The id also fills source_session_key and the title. Both times are the dummy 'x', so no test
  // here can lean on thread dates. A failed ASSERT leaves only this helper, and the calling test
  // goes on.
  void thread_row(std::string id, std::optional<std::string> project,
                  std::string status = "active") {
    ASSERT_TRUE(run_with_texts(
        c_,
        "INSERT INTO chat_threads (thread_id, source_session_key, source, title, project_id, "
        "status, created_at, updated_at) VALUES (?1, ?1, 'chat_v2', 'Title ' || ?1, ?2, ?3, 'x', "
        "'x')",
        {id, project, status}));
  }
  // SQLite builds the parts JSON, so texts with line breaks or quotes need no escaping here. `at`
  // becomes both created_at and updated_at. The bound values follow the placeholder numbers, which
  // is why status comes last as ?6.
  void message(std::string id, std::string thread_id, std::string text, std::string at,
               std::string role = "user", std::string status = "complete") {
    ASSERT_TRUE(run_with_texts(
        c_,
        "INSERT INTO chat_messages (message_id, thread_id, role, source, status, "
        "schema_version, protocol_version, parts_json, metadata_json, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'chat_v2', ?6, 1, 1, json_array(json_object('type', 'text', 'text', "
        "?4)), '{}', ?5, ?5)",
        {id, thread_id, role, text, at, status}));
  }
  std::vector<std::string> found(std::string thread_id, std::string query,
                                 std::uint32_t exclude_recent = 0, bool rare = false) {
    // The budget is far more than a handful of rows needs; a false result would mean that rows
    // were left over and the search below would prove nothing.
    auto caught_up = index_pending_chat_messages(c_, std::chrono::seconds(5));
    EXPECT_TRUE(caught_up && *caught_up);
    ChatHistorySearchRequest request;
    request.thread_id = thread_id;
    request.query = query;
    // Above the default of 5, because some tests expect six hits.
    request.limit = 20;
    request.exclude_recent = exclude_recent;
    request.rare_terms_only = rare;
    auto hits = search_chat_history(c_, request);
    EXPECT_TRUE(hits) << hits.error().text();
    std::vector<std::string> ids;
    for (const auto& h : hits.value_or(std::vector<ChatHistoryHit>{})) ids.push_back(h.message_id);
    // Sorted by id so that expectations do not depend on ranking; these tests say nothing about
    // the order of hits.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

// One message with the same text in each conversation, so the scope alone decides what is found.
TEST_F(HistorySearchTest, ScopesFollowTheAskingConversation) {
  thread_row("p-a", "proj");
  thread_row("p-b", "proj");
  thread_row("personal-agent:resident-role-r1", "proj");
  thread_row("personal-agent:resident-role-r1:day2", std::nullopt);
  thread_row("personal-agent:resident-role-r10", std::nullopt);
  thread_row("alone", std::nullopt);
  thread_row("gone", "proj", "deleted");
  const std::string ids[] = {"p-a",
                             "p-b",
                             "personal-agent:resident-role-r1",
                             "personal-agent:resident-role-r1:day2",
                             "personal-agent:resident-role-r10",
                             "alone",
                             "gone"};
  int n = 0;
  // The number is the position in ids: m0 belongs to "p-a", m4 to the r10 conversation and m6 to
  // the deleted one.
  for (const std::string& id : ids) message("m" + std::to_string(n++), id, "budget review", "t1");

  // m2 stays out although its conversation has the same project, and m6 because its conversation
  // is deleted.
  EXPECT_EQ(found("p-a", "Budget"), (std::vector<std::string>{"m0", "m1"}));
  // The r1 conversation and its day2 sibling see each other. m4 guards against a bare prefix
  // match, since "r10" also begins with "r1".
  EXPECT_EQ(found("personal-agent:resident-role-r1:day2", "budget"),
            (std::vector<std::string>{"m2", "m3"}));
  EXPECT_EQ(found("alone", "budget"), (std::vector<std::string>{"m5"}));
  thread_row("personal-agent:personal-role-me", std::nullopt);
  // This conversation reaches across all the scopes above: m0 to m5, without the deleted m6.
  EXPECT_EQ(found("personal-agent:personal-role-me", "budget").size(), 6u);
  // No token survives from this query, and that must give no hits rather than every message.
  EXPECT_TRUE(found("p-a", "! a").empty());
}

TEST_F(HistorySearchTest, IndexFollowsEditsAndLeavesOutJobPrompts) {
  thread_row("t", std::nullopt);
  message("m1", "t", "first draft of the plan", "t1");
  message("m2", "t", "streaming words plan", "t2", "assistant", "streaming");
  message("m3", "t", "[nuvra:job:7] plan the week", "t3");
  EXPECT_EQ(found("t", "plan"), (std::vector<std::string>{"m1"}));
  // Two rows although the search finds one message: being recorded as seen does not mean being
  // searchable.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_message_search_seen"), "2");
  // The edit changes updated_at together with the text, so this does not show what happens when
  // the text changes alone.
  ASSERT_TRUE(run_with_texts(c_,
                             "UPDATE chat_messages SET parts_json = json_array(json_object("
                             "'type', 'text', 'text', 'final version')), updated_at = 't9' WHERE "
                             "message_id = 'm1'",
                             {}));
  EXPECT_TRUE(found("t", "plan").empty());
  EXPECT_EQ(found("t", "final"), (std::vector<std::string>{"m1"}));
  ASSERT_TRUE(run_with_texts(c_, "DELETE FROM chat_messages WHERE message_id = 'm1'", {}));
  EXPECT_TRUE(found("t", "final").empty());
  // Zero also proves that neither the streaming message nor the job prompt left a row in the
  // index.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_message_search"), "0");
}

TEST_F(HistorySearchTest, RecentMessagesOfTheAskingConversationCanBeLeftOut) {
  thread_row("t", std::nullopt);
  message("m1", "t", "topic one", "2025-01-01");
  message("m2", "t", "topic two", "2025-01-02");
  message("m3", "t", "topic three", "2025-01-03");
  message("m4", "t", "topic four", "2025-01-03");
  // m3 and m4 share a date, yet they count as two messages, so exactly m1 and m2 remain.
  EXPECT_EQ(found("t", "topic", 2), (std::vector<std::string>{"m1", "m2"}));
  // Leaving out more messages than the conversation has gives an empty result, not an error.
  EXPECT_TRUE(found("t", "topic", 9).empty());
}

// Of the 8 messages "zebra" is in 2 and "quartz" in 1, so both are rare. Asking for both drops m2,
// which holds only one of them; asking for "zebra" alone keeps it.
TEST_F(HistorySearchTest, RareTermsNeedTwoOfThemWhenTwoAreLeft) {
  thread_row("t", std::nullopt);
  message("m1", "t", "zebra quartz", "t1");
  message("m2", "t", "zebra only", "t2");
  for (int i = 0; i < 6; ++i) message("c" + std::to_string(i), "t", "common words", "t3");
  EXPECT_EQ(found("t", "zebra quartz", 0, true), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(found("t", "zebra", 0, true), (std::vector<std::string>{"m1", "m2"}));
  // "common" is in 6 of 8 documents, above the threshold of 5.
  EXPECT_TRUE(found("t", "common", 0, true).empty());
  EXPECT_EQ(found("t", "common").size(), 6u);
}

TEST_F(HistorySearchTest, QuotesAreTheUsersOwnWordsAndNotEchoes) {
  thread_row("t", std::nullopt);
  thread_row("gone", std::nullopt, "deleted");
  message("a1", "t", "The launch moves to Friday after the review", "2026-01-01T09:00:00+00:00",
          "assistant");
  // Repeats a1 a day later with another case and a line break, so the echo check has to see past
  // both.
  message("u1", "t", "the launch moves to\nFriday after the review", "2026-01-02T09:00:00+00:00");
  message("u2", "t", "We ship the blue\nbuild on Monday, 项目计划 too",
          "2026-01-03T09:00:00+00:00");
  message("u3", "t", "We ship the blue build on Monday again", "2026-01-04T09:00:00+00:00");
  message("u4", "gone", "secret plan from a deleted talk", "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(index_pending_chat_messages(c_, std::chrono::seconds(5)));

  EXPECT_TRUE(is_assistant_echo(c_, "the launch moves to Friday", "2026-01-02T09:00:00+00:00"));
  // Only assistant messages written before the bound count, and short texts never echo.
  EXPECT_FALSE(is_assistant_echo(c_, "the launch moves to Friday", "2025-12-31T00:00:00+00:00"));
  EXPECT_FALSE(is_assistant_echo(c_, "launch", "2026-01-02T09:00:00+00:00"));

  struct Case {
    std::string quote;
    std::string message_id;  // empty: no match
    std::string day;
  } cases[] = {
      {"we ship the BLUE build", "u2", "2026-01-03"},  // across the line break, oldest first
      {"项目计划", "u2", "2026-01-03"},
      {"launch moves to Friday after", "", ""},  // the user only repeated the assistant
      {"abc", "", ""},                           // too short to check
      {"secret plan from", "", ""},              // a deleted conversation
      {"blue Tuesday build", "", ""},
  };
  for (const Case& c : cases) {
    auto matches = verify_user_quotes(c_, {c.quote});
    ASSERT_TRUE(matches) << matches.error().text();
    // An expected miss ends here, before the element access below.
    if (c.message_id.empty()) {
      EXPECT_TRUE(matches->empty()) << c.quote;
      continue;
    }
    ASSERT_EQ(matches->size(), 1u) << c.quote;
    EXPECT_EQ((*matches)[0].quote, c.quote);
    EXPECT_EQ((*matches)[0].message_id, c.message_id) << c.quote;
    EXPECT_EQ((*matches)[0].day, c.day) << c.quote;
  }
  // A quote without a match leaves no placeholder: "abc" is skipped and entry 0 belongs to the
  // second quote. Callers must pair results by the quote field, not by position.
  auto both = verify_user_quotes(c_, {"abc", "blue build on Monday again", "项目计划"});
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].message_id, "u3");
  EXPECT_EQ((*both)[1].message_id, "u2");
}

}  // namespace
}  // namespace nuvra::domain::chat_store
