// Support trace compaction: which messages are chosen, what the summary keeps, and the
// batches of 200.
#include "domain/chat_store/support_traces.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/storage_boundary.h"
#include "utils/json_reader.h"

namespace nuvra::domain::chat_store {
namespace {

namespace bj = boost::json;

// Adds the thread "t1" after the base set-up, because each message stored here belongs to it.
class SupportTracesTest : public ChatStoreTest {
 protected:
  void SetUp() override {
    ChatStoreTest::SetUp();
    thread("t1");
  }
  void message(std::string id, std::string role, bj::value metadata) {
    AppendChatMessageInput in;
    in.message_id = std::move(id);
    in.thread_id = "t1";
    in.role = std::move(role);
    in.source = "chat_v2";
    in.status = "complete";
    in.message_schema_version = 1;
    in.protocol_version = 1;
    in.parts_json = bj::array{};
    in.metadata_json = std::move(metadata);
    auto stored = store_chat_message(c_, in);
    ASSERT_TRUE(stored) << stored.error().text();
  }
  bj::value metadata(std::string_view id) {
    auto text =
        scalar(fmt::format("SELECT metadata_json FROM chat_messages WHERE message_id = '{}'", id));
    // Text that does not parse becomes a JSON null, so the comparison in the test fails with a
    // readable difference.
    return json::parse(text).value_or(bj::value());
  }
  // The trace sits next to "keep" and "other", so comparing the whole metadata also shows that its
  // neighbours were left alone.
  static bj::value traced(bj::value trace) {
    return bj::object{{"keep", 1}, {"nuvra", bj::object{{"other", "x"}, {"supportTrace", trace}}}};
  }
};

TEST_F(SupportTracesTest, FullTracesBecomeSummaries) {
  // Holds the six sections the update removes, plus turnId, which is not on that list and has to
  // survive.
  bj::object full{{"events", bj::array{1, 2, 3, 4, 5, 6, 7}},
                  {"resilience", bj::object{}},
                  {"lifecycleDiagnostics", bj::array{}},
                  {"loopPresence", 1},
                  {"heartbeatSummary", "h"},
                  {"runReadiness", true},
                  {"turnId", "turn-1"}};
  message("full", "assistant", traced(full));
  // Here events is a string, so there is nothing to count: eventCount must become 0 and replace
  // the 99 already stored.
  message("odd", "assistant", traced(bj::object{{"events", "not a list"}, {"eventCount", 99}}));
  // Each of these misses one condition of the select. "done" has a storedForm, whose value does
  // not matter; "text" and "list" are not objects; "user" holds a full trace under the wrong role.
  const std::pair<const char*, bj::value> untouched[] = {
      {"done", traced(bj::object{{"events", bj::array{1}}, {"storedForm", "full"}})},
      {"text", traced("a string trace")},
      {"list", traced(bj::array{1, 2})},
      {"user", traced(full)},
  };
  message("done", "assistant", untouched[0].second);
  message("text", "assistant", untouched[1].second);
  message("list", "assistant", untouched[2].second);
  message("user", "user", untouched[3].second);

  auto compacted = compact_support_traces(c_);
  ASSERT_TRUE(compacted) << compacted.error().text();
  EXPECT_EQ(*compacted, 2u);
  // Boost.JSON compares objects without regard to key order, so the order in which json_set adds
  // its keys is irrelevant.
  EXPECT_EQ(metadata("full"), traced(bj::object{{"turnId", "turn-1"},
                                                {"events", bj::array{}},
                                                {"eventCount", 7},
                                                {"storedForm", "summary"}}));
  const bj::value odd = metadata("odd").at("nuvra").at("supportTrace");
  EXPECT_EQ(odd.at("eventCount"), 0);
  EXPECT_EQ(odd.at("events"), bj::array{});
  for (const auto& [id, stored] : untouched) EXPECT_EQ(metadata(id), stored) << id;
  EXPECT_EQ(*compact_support_traces(c_), 0u);  // summaries are never taken again
}

// 200 rows fill one batch exactly, so the loop cannot stop on a short batch. A second, empty
// select has to end it with the total still at 200.
TEST_F(SupportTracesTest, ExactlyOneFullBatch) {
  for (int i = 0; i < 200; ++i) {
    message(fmt::format("m{}", i), "assistant", traced(bj::object{{"events", bj::array{i}}}));
  }
  auto compacted = compact_support_traces(c_);
  ASSERT_TRUE(compacted) << compacted.error().text();
  EXPECT_EQ(*compacted, 200u);
  EXPECT_EQ(scalar("SELECT count(*) FROM chat_messages WHERE "
                   "json_extract(metadata_json, '$.nuvra.supportTrace.storedForm') = 'summary'"),
            "200");
}

}  // namespace
}  // namespace nuvra::domain::chat_store
