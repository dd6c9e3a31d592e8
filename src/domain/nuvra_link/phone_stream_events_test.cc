// Stored stream events as the phone's kinds, the deltas made up from a streaming reply, and
// the sequence cursor.
#include "domain/nuvra_link/phone_stream_events.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_writer.h"

namespace nuvra::domain::nuvra_link {
namespace {

namespace bj = boost::json;

chat_store::ChatV2StreamEventRecord stored(std::string type, std::string payload,
                                           std::int64_t sequence = 3) {
  chat_store::ChatV2StreamEventRecord e;
  e.id = "e1";
  e.session_id = "s1";
  e.message_id = "m1";
  e.event_type = std::move(type);
  e.sequence = sequence;
  e.payload_json = bj::parse(payload);
  e.occurred_at = "t";
  return e;
}

TEST(PhoneStreamEvents, StoredEventsByType) {
  struct Case {
    const char* type;
    const char* payload;
    const char* kind;  // "" when skipped
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"message_started", R"({"text":"hi"})", "message_started", "role", "assistant"},
      {"message_delta", R"({})", "", "", ""},
      {"message_completed", R"({"final_text":"done"})", "message_completed", "finalText", "done"},
      {"tool.started", R"({"streamFrame":{"payload":{"name":"grep"}},"name":"other"})",
       "tool_started", "title", "grep"},
      {"tool.progress", R"({"summary":"half way"})", "tool_progress", "progressLabel", "half way"},
      {"tool.completed", R"({"failed":true})", "tool_result", "status", "failed"},
      {"tool.output", R"({"failed":true})", "tool_result", "status", "succeeded"},
      {"run.started", R"({})", "run_status", "subtitle", "Preparing work"},
      {"blocked", R"({})", "runtime_error", "message",
       "Desktop needs attention before this run can continue."},
      {"run.blocked", R"({})", "", "", ""},
  };
  for (const Case& c : cases) {
    auto mapped = map_stream_event(stored(c.type, c.payload));
    if (*c.kind == '\0') {
      EXPECT_FALSE(mapped) << c.type;
      continue;
    }
    ASSERT_TRUE(mapped) << c.type;
    EXPECT_EQ(mapped->at("type"), c.kind) << c.type;
    EXPECT_EQ(mapped->at(c.key), c.value) << c.type;
    EXPECT_EQ(mapped->at("threadId"), "s1");
    EXPECT_EQ(mapped->at("display"), "inline");
  }
  EXPECT_FALSE(map_stream_event(stored("run.started", "{}", -1)));
  EXPECT_FALSE(map_stream_event(stored("run.started", "{}", 4294967296LL)));
  auto started = map_stream_event(stored("message_started", R"({"role":7})"));
  EXPECT_FALSE(started->contains("text"));
}

bj::object projection_with(std::string messages) {
  return bj::object{{"threadId", "s1"},
                    {"updatedAt", "u"},
                    {"events", bj::array()},
                    {"messages", bj::parse(messages)}};
}

TEST(PhoneStreamEvents, SynthesizedFromAStreamingReply) {
  const std::string text(200, 'a');
  auto projection = projection_with(R"([{"id":"u","role":"user","text":"q"},
      {"id":"x","role":"assistant","status":"final","text":"old"},
      {"id":"m","role":"assistant","status":"streaming","createdAt":"c","text":")" + text + R"("}])");
  auto all = synthesize_stream_events(projection, std::nullopt);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].at("sequence"), 12000);
  EXPECT_EQ(all[0].at("id"), "stream_m_started");
  EXPECT_EQ(all[3].at("sequence"), 12003);
  EXPECT_EQ(all[3].at("offset"), 160);
  EXPECT_EQ(all[3].at("delta").as_string().size(), 40u);
  auto later = synthesize_stream_events(projection, 12001);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].at("offset"), 80);
  // A character outside the basic plane counts two units in the offsets.
  std::string wide;
  for (int i = 0; i < 81; ++i) wide += "\xf0\x9f\x98\x80";
  auto emoji = synthesize_stream_events(
      projection_with(R"([{"id":"m","role":"assistant","status":"streaming","text":")" + wide +
                      R"("}])"),
      std::nullopt);
  ASSERT_EQ(emoji.size(), 3u);
  EXPECT_EQ(emoji[2].at("offset"), 160);
}

TEST(PhoneStreamEvents, SequenceCursorAndSnapshotVersion) {
  EXPECT_EQ(parse_sequence_cursor(" seq:7 "), 7u);
  EXPECT_EQ(parse_sequence_cursor("seq:+7"), 7u);
  EXPECT_EQ(parse_sequence_cursor("seq:0"), 0u);
  for (const char* bad : {"seq:-1", "seq:", "seq:x", "seq:+", "seq:4294967296", "event:a", "7"}) {
    EXPECT_FALSE(parse_sequence_cursor(bad)) << bad;
  }
  auto projection = projection_with("[]");
  EXPECT_EQ(snapshot_version_text(projection), "s1:u:0");
  projection["events"] = bj::parse(R"([{"sequence":1},{"sequence":9}])");
  EXPECT_EQ(snapshot_version_text(projection), "s1:u:9");
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link
