// Stored stream events as the phone's kinds, the deltas made up from a streaming reply, and
// the sequence cursor.
#include "domain/nuvra_link/phone_stream_events.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_writer.h"

namespace nuvra::domain::nuvra_link {
namespace {

namespace bj = boost::json;

// Builds a stored event with fixed ids, so a case varies only in type, payload and sequence. The
// payload must be valid JSON, because this form of parse throws on bad input.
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
  // The cases check fallbacks as much as types: a missing role becomes "assistant", final_text
  // works in place of finalText, the frame's name beats the outer one, and failed is honoured for
  // tool.completed but not for tool.output.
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
    // An empty kind marks a payload that must give no event: a delta without text, or the unknown
    // type "run.blocked".
    if (*c.kind == '\0') {
      EXPECT_FALSE(mapped) << c.type;
      continue;
    }
    // ASSERT stops the test here, because the lines below dereference the optional.
    ASSERT_TRUE(mapped) << c.type;
    EXPECT_EQ(mapped->at("type"), c.kind) << c.type;
    EXPECT_EQ(mapped->at(c.key), c.value) << c.type;
    EXPECT_EQ(mapped->at("threadId"), "s1");
    EXPECT_EQ(mapped->at("display"), "inline");
  }
  // One step below and one step above the 32-bit range: -1 and 4294967296 are both refused.
  EXPECT_FALSE(map_stream_event(stored("run.started", "{}", -1)));
  EXPECT_FALSE(map_stream_event(stored("run.started", "{}", 4294967296LL)));
  // The numeric role must not break the mapping, and with no text in the payload the key is left
  // out of the object instead of being null.
  auto started = map_stream_event(stored("message_started", R"({"role":7})"));
  EXPECT_FALSE(started->contains("text"));
}

// Holds the fields that the two projection readers need; the empty events array makes
// snapshot_version_text end in 0 until a test replaces it.
bj::object projection_with(std::string messages) {
  return bj::object{{"threadId", "s1"},
                    {"updatedAt", "u"},
                    {"events", bj::array()},
                    {"messages", bj::parse(messages)}};
}

// The streaming reply is third in the list, so its base is 10000 + 2 × 1000 = 12000. The user
// message and the finished reply give no events but still count for the position.
TEST(PhoneStreamEvents, SynthesizedFromAStreamingReply) {
  const std::string text(200, 'a');
  auto projection = projection_with(R"([{"id":"u","role":"user","text":"q"},
      {"id":"x","role":"assistant","status":"final","text":"old"},
      {"id":"m","role":"assistant","status":"streaming","createdAt":"c","text":")" +
                                    text + R"("}])");
  auto all = synthesize_stream_events(projection, std::nullopt);
  // One started event plus three deltas, since 200 letters split into 80, 80 and 40.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].at("sequence"), 12000);
  EXPECT_EQ(all[0].at("id"), "stream_m_started");
  EXPECT_EQ(all[3].at("sequence"), 12003);
  EXPECT_EQ(all[3].at("offset"), 160);
  EXPECT_EQ(all[3].at("delta").as_string().size(), 40u);
  // The cursor 12001 covers the started event and the first delta. The second delta must still
  // report offset 80, although the piece before it was not sent.
  auto later = synthesize_stream_events(projection, 12001);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].at("offset"), 80);
  // A character outside the basic plane counts two units in the offsets.
  std::string wide;
  // These four bytes are one character above 0xFFFF. With 81 of them the first delta takes 80
  // characters, which is 160 UTF-16 units, and the second holds the last one.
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
  // Covers a sign the parser refuses, no digits, letters, a lone plus, one above the 32-bit
  // maximum, another prefix and no prefix.
  for (const char* bad : {"seq:-1", "seq:", "seq:x", "seq:+", "seq:4294967296", "event:a", "7"}) {
    EXPECT_FALSE(parse_sequence_cursor(bad)) << bad;
  }
  auto projection = projection_with("[]");
  EXPECT_EQ(snapshot_version_text(projection), "s1:u:0");
  // Only the last element's sequence reaches the version text, so 9 appears and 1 does not.
  projection["events"] = bj::parse(R"([{"sequence":1},{"sequence":9}])");
  EXPECT_EQ(snapshot_version_text(projection), "s1:u:9");
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link

namespace nuvra::domain::nuvra_link {
namespace {

// Supplies the values that an activity falls back to when it has no time, run or id of its own.
chat_store::ChatMessageRecord assistant_with_state() {
  chat_store::ChatMessageRecord m;
  m.message_id = "m1";
  m.run_id = "run-1";
  m.role = "assistant";
  m.updated_at = "fallback-time";
  return m;
}

// Wraps one activity in a state and returns its event, numbered 5. With no event it returns an
// empty object, so a later at() throws and the test fails.
boost::json::object first_event(const std::string& activity) {
  auto state = boost::json::parse(R"({"activities":{"a":)" + activity + "}}");
  auto events = build_projection_state_events("t1", assistant_with_state(), state, 5);
  if (events.empty()) return {};
  return events[0].as_object();
}

TEST(PhoneStateEvents, ActivitiesByKind) {
  // The title marks this as a test run. "1.5s" is a single word at the end, so no number and unit
  // pair is found and the duration stays null.
  auto test = first_event(
      R"({"title":"Run tests","detail":"test result: ok. 12 passed; 0 failed; finished in 1.5s"})");
  EXPECT_EQ(test.at("type"), "test_result");
  EXPECT_EQ(test.at("passed"), 12);
  EXPECT_EQ(test.at("failed"), 0);
  EXPECT_EQ(test.at("status"), "passed");
  EXPECT_EQ(test.at("durationMs"), nullptr);
  EXPECT_EQ(test.at("sequence"), 5);
  EXPECT_EQ(test.at("createdAt"), "fallback-time");
  EXPECT_EQ(test.at("runId"), "run-1");
  // With a space before the unit, 1.5 seconds becomes 1500, and the single counted failure sets
  // the status although none was stored.
  auto timed =
      first_event(R"({"title":"Run tests","detail":"ok. 3 passed; 1 failed; finished in 1.5 s"})");
  EXPECT_EQ(timed.at("durationMs"), 1500);
  EXPECT_EQ(timed.at("status"), "failed");
  auto failed = first_event(R"({"title":"$ make","detail":"boom","status":"failed"})");
  EXPECT_EQ(failed.at("type"), "terminal_chunk");
  EXPECT_EQ(failed.at("stream"), "stderr");
  EXPECT_EQ(first_event(R"({"title":"$ make","detail":"ok","status":"done"})").at("stream"),
            "summary");
  // A blank detail leaves nothing to show as output, so the same command falls through to a plain
  // tool result.
  EXPECT_EQ(first_event(R"({"title":"$ make","detail":" ","status":"done"})").at("type"),
            "tool_call_result");
  // The stored time in milliseconds replaces the message's time, and the missing ids lead to one
  // built from m1.
  auto queued = first_event(R"({"title":"Search","status":"queued","updatedAt":1700000000123})");
  EXPECT_EQ(queued.at("type"), "tool_call_started");
  EXPECT_EQ(queued.at("subtitle"), "Starting");
  EXPECT_EQ(queued.at("createdAt"), "2023-11-14T22:13:20.123+00:00");
  EXPECT_EQ(queued.at("id"), "event_activity_m1_tool");
  std::string lines;
  // The doubled backslash leaves an escape for the JSON parser, which turns it into a newline. The
  // 13 lines come to 26 characters, far below the 700 passed to tail_excerpt, so being marked
  // truncated does not depend on that length alone.
  for (int i = 0; i < 13; ++i) lines += "l\\n";
  auto long_output = first_event(R"({"title":"$ ls","detail":")" + lines + R"("})");
  EXPECT_EQ(long_output.at("truncated"), true);
}

TEST(PhoneStateEvents, NewestSixAndArtifacts) {
  std::string activities;
  // Times fall as the index rises, from 99 for a1 to 94 for a6, so the expected order is the
  // reverse of the order in the map.
  for (int i = 0; i < 7; ++i) {
    if (i > 0) activities += ",";
    activities += fmt::format(R"("k{0}":{{"id":"a{0}","status":"done"{1}}})", i,
                              i == 0 ? "" : fmt::format(R"(,"updatedAt":{})", 100 - i));
  }
  // The diff has header lines that must not be counted, the chart must be skipped, and the
  // screenshot has no artifact id and takes one from the message.
  auto state = boost::json::parse(
      "{\"activities\":{" + activities +
      "},\"artifacts\":{"
      R"("d":{"kind":"diff","artifactId":"d1","preview":{"text":"+++ b/x\n+a\n-b\n--- a/x"}},)"
      R"("c":{"kind":"image","title":"Chart","mimeType":"image/png"},)"
      R"("s":{"kind":"image","title":"Screenshot 3","uri":"https://x.test/s.png"}}})");
  auto events = build_projection_state_events("t1", assistant_with_state(), state, 1);
  std::vector<std::string> ids;
  for (const auto& e : events) ids.emplace_back(e.at("id").as_string());
  // a0 has no time and is dropped; the rest rise by time (a6 is the oldest).
  EXPECT_EQ(ids, (std::vector<std::string>{"event_a6_tool", "event_a5_tool", "event_a4_tool",
                                           "event_a3_tool", "event_a2_tool", "event_a1_tool",
                                           "event_d1_diff", "event_artifact_m1_screenshot"}));
  EXPECT_EQ(events[6].at("additions"), 1);
  EXPECT_EQ(events[6].at("deletions"), 1);
  EXPECT_EQ(events[7].at("alt"), "Desktop screenshot");
  EXPECT_EQ(events[7].at("thumbnailUrl"), "https://x.test/s.png");
  // Six activities take 1 to 6 and the diff takes 7. The skipped chart uses no number, so the
  // screenshot gets 8.
  EXPECT_EQ(events[7].at("sequence"), 8);
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link
