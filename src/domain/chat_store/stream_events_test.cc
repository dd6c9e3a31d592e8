// Stream events: sequences taken inside the transaction, batches all or nothing, the payload
// bound at its limit and one past, and the exact refusal texts.
#include "domain/chat_store/stream_events.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/chat_store/json_compaction.h"
#include "domain/chat_store/session_projection.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::chat_store {
namespace {

// Builds a valid event that a case then bends in one place. The payload has no `turnId`, so the
// check of row turn against payload turn has nothing to compare unless a test adds one.
AppendChatV2StreamEventInput ev(std::string session, std::optional<std::int64_t> sequence = {},
                                std::optional<std::int64_t> min = {}) {
  AppendChatV2StreamEventInput in;
  in.session_id = std::move(session);
  in.turn_id = "t1";
  in.message_id = "m1";
  in.event_type = "message_delta";
  in.sequence = sequence;
  in.min_sequence = min;
  in.payload_json = boost::json::object{{"delta", "x"}};
  return in;
}

class StreamEventsTest : public ChatStoreTest {};

// Traces one session: the empty stream gives 1, a minimum of 10 lifts the next to 10, and the
// append after it continues at 11. An explicit 3 may still land below that highest number.
TEST_F(StreamEventsTest, SequencesMinSequenceAndReplaceInPlace) {
  EXPECT_EQ(append_chat_v2_stream_event(c_, ev("s"))->sequence, 1);
  EXPECT_EQ(append_chat_v2_stream_event(c_, ev("s", {}, 10))->sequence, 10);
  EXPECT_EQ(append_chat_v2_stream_event(c_, ev("s"))->sequence, 11);
  auto first = append_chat_v2_stream_event(c_, ev("s", 3));
  // Same session and sequence again: the row takes the new payload but keeps the `created_at` of
  // the first write.
  auto in = ev("s", 3);
  in.payload_json = boost::json::object{{"delta", "second"}};
  auto second = append_chat_v2_stream_event(c_, in);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_EQ(second->payload_json.as_object().at("delta").as_string(), "second");
  // The id is built from cleaned parts: the space inside "s 1" becomes an underscore, while the
  // blanks around the turn id are trimmed off.
  auto spaced = ev("s 1");
  spaced.turn_id = " t1 ";
  spaced.sequence = 4;
  auto r = append_chat_v2_stream_event(c_, spaced);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "chatv2_stream_s_1_t1_4");
  EXPECT_EQ(r->turn_id, "t1");
}

TEST_F(StreamEventsTest, RefusalTexts) {
  struct Case {
    AppendChatV2StreamEventInput in;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({ev(" "), "chat_v2 stream event sessionId cannot be empty"});
  auto t = ev("s");
  t.event_type = "";
  cases.push_back({t, "chat_v2 stream event type cannot be empty"});
  cases.push_back({ev("s", 0), "chat_v2 stream event sequence must be positive"});
  // The minimum is checked even though an explicit, valid sequence of 5 is given beside it.
  cases.push_back({ev("s", 5, 0), "chat_v2 stream event minSequence must be positive"});
  auto turn = ev("s");
  turn.payload_json = boost::json::object{{"turnId", "t2"}};
  cases.push_back({turn,
                   "chat_v2 stream event turnId mismatch: row turn_id 't1' does not match "
                   "payload turnId 't2'"});
  for (const Case& c : cases) {
    auto r = append_chat_v2_stream_event(c_, c.in);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The same t1/t2 mismatch is accepted once the payload declares a cross-turn projection whose
  // source is its own `turnId` and whose target is the row's turn.
  turn.payload_json =
      json::parse(
          R"({"turnId":"t2","crossTurnProjection":true,"projectedFromTurnId":"t2","projectedToTurnId":"t1"})")
          .value();
  EXPECT_TRUE(append_chat_v2_stream_event(c_, turn));
}

TEST_F(StreamEventsTest, ABatchIsAllOrNothing) {
  // The first two events are valid and the third is refused for its sequence of 0, so a row count
  // of zero shows that the good ones did not stay behind.
  std::vector<AppendChatV2StreamEventInput> batch = {ev("s"), ev("s"), ev("s", 0)};
  auto failed = append_chat_v2_stream_events(c_, batch);
  ASSERT_FALSE(failed);
  EXPECT_EQ(scalar("SELECT count(*) FROM chat_v2_stream_events"), "0");
  batch.pop_back();
  auto stored = append_chat_v2_stream_events(c_, batch);
  ASSERT_TRUE(stored);
  // Numbering starts at 1, so the failed batch used up no sequences.
  EXPECT_EQ(stored->at(0).sequence, 1);
  EXPECT_EQ(stored->at(1).sequence, 2);
  EXPECT_TRUE(append_chat_v2_stream_events(c_, {})->empty());
}

TEST_F(StreamEventsTest, EightConcurrentAppendsTakeDistinctSequences) {
  std::vector<std::thread> threads;
  std::mutex m;
  std::set<std::int64_t> seen;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Every thread opens its own connection, so the appends compete as separate writers instead
      // of sharing one transaction state.
      auto c = storage::open_app_database();
      for (int i = 0; i < 20; ++i) {
        auto r = append_chat_v2_stream_event(*c, ev("shared"));
        ASSERT_TRUE(r) << r.error().text();
        std::lock_guard lock(m);
        EXPECT_TRUE(seen.insert(r->sequence).second) << r->sequence;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads with 20 appends each give 160 distinct numbers. With 160 also the highest and 1
  // the lowest allowed, the run has no gaps.
  EXPECT_EQ(seen.size(), 160u);
  EXPECT_EQ(*seen.rbegin(), 160);
}

TEST_F(StreamEventsTest, PayloadBoundAndItsEnvelope) {
  // The empty wrapper takes 12 bytes, so 65524 letters serialize to exactly 65536 bytes and pass
  // unchanged, while one letter more gives 65537 and is compacted.
  const std::size_t overhead = std::string(R"({"delta":""})").size();
  auto in = ev("loose");
  in.payload_json =
      boost::json::object{{"delta", std::string(kStreamPayloadMaxBytes - overhead, 'd')}};
  ASSERT_EQ(json_serialized_len(in.payload_json), kStreamPayloadMaxBytes);
  EXPECT_EQ(append_chat_v2_stream_event(c_, in)->payload_json, in.payload_json);
  in.payload_json.as_object()["delta"] = std::string(kStreamPayloadMaxBytes - overhead + 1, 'd');
  auto cut = append_chat_v2_stream_event(c_, in);
  ASSERT_TRUE(cut);
  const auto& env = cut->payload_json.as_object()
                        .at("nuvra")
                        .at("storageBoundary")
                        .at("streamEventPayload")
                        .as_object();
  // The session "loose" was given no thread or project, so there is no folder for the full copy
  // and the envelope says so instead of naming a file.
  EXPECT_EQ(env.at("externalized").as_bool(), false);
  EXPECT_EQ(env.at("reason").as_string(), "projection_dir_unavailable");
  EXPECT_EQ(env.at("maxBytes").to_number<std::int64_t>(), 65536);

  // A session whose thread has a project keeps the full payload in the chat folder.
  const ChatThreadRecord t = thread("s1", project_id_);
  auto external = ev("s1");
  // The slash and the space must not reach the file name; both turn into dashes, and the 1 after
  // them is the event's sequence.
  external.message_id = "a/b c";
  external.payload_json = boost::json::array{std::string(kStreamPayloadMaxBytes, 'e')};
  auto stored = append_chat_v2_stream_event(c_, external);
  ASSERT_TRUE(stored) << stored.error().text();
  const auto& o = stored->payload_json.as_object();
  EXPECT_EQ(o.size(), 1u);  // an array payload becomes an object holding only the envelope
  const auto& e = o.at("nuvra").at("storageBoundary").at("streamEventPayload").as_object();
  EXPECT_EQ(e.at("relativePath").as_string(), "events/a-b-c.1.stream-event-payload.json");
  auto folder = session_folder_for_thread(c_, "s1");
  std::string text = testing::read_file(**folder / "events" / "a-b-c.1.stream-event-payload.json");
  // The file holds the whole original array, not the envelope that went into the row.
  EXPECT_EQ(*json::parse(text), external.payload_json);
}

}  // namespace
}  // namespace nuvra::domain::chat_store
