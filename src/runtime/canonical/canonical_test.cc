// The agent client protocol mapping, the event's written forms and the emission order.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "invoke/app_handle.h"
#include "runtime/canonical/acp_mapping.h"
#include "runtime/canonical/canonical_event.h"
#include "runtime/canonical/emit.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::runtime::canonical {
namespace {

// Checks the mapping, the two written forms and the emission by comparing exact JSON text, so a
// changed field order or an extra key fails a test. The mapping table runs through this helper,
// which parses a message, maps it and writes the resulting events as text. An empty result
// therefore means that no event was produced. The later tests build their events directly, and the
// emission test records what reaches the interface through a fake app handle.
std::string mapped(std::string_view message, std::int64_t now = 1000) {
  auto value = json::parse(message);
  EXPECT_TRUE(value) << message;
  std::string out;
  for (const CanonicalChatEvent& e : map_acp_message_to_canonical_events(*value, now)) {
    // The separator makes a second event visible in the comparison instead of letting it blend
    // into the first.
    if (!out.empty()) out += "|";
    out += write_canonical_chat_event_json(e);
  }
  return out;
}

// The cases pair inputs that differ in one detail: a whitespace text inside an object is a delta
// but a bare " " is not understood, and a failed status counts as an error unless a flag says
// otherwise. Payloads of unknown messages show their keys sorted, since they are written from a
// JSON value.
TEST(AcpMapping, MessagesToEvents) {
  struct Case {
    std::string_view message;
    std::string_view events;
  } cases[] = {
      {R"({"id":3,"result":{"stopReason":"end_turn"}})",
       R"({"type":"turn.completed","reason":"stop","stopReason":"end_turn","ts":1000})"},
      {R"({"id":3,"result":{"stop_reason":" cancelled "}})",
       R"({"type":"turn.completed","reason":"cancelled","error":"cancelled","stopReason":"cancelled","ts":1000})"},
      {R"({"id":3,"result":{"sessionId":"s"}})", ""},
      {R"({"id":3,"error":{"code":1}})", ""},
      {R"("text")", ""},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":" "}}}})",
       R"({"type":"message.delta","delta":" ","ts":1000})"},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":" "}}})",
       R"({"type":"diagnostic.unknown","sourceEventType":"acp.session/update:agent_message_chunk","payload":{"method":"session/update","params":{"update":{"content":" ","sessionUpdate":"agent_message_chunk"}}}})"},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":[{"text":"a"},{"text":"b"}]}}})",
       R"({"type":"message.delta","delta":"a\nb","ts":1000})"},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_thought_chunk","delta":"hm"}}})",
       R"({"type":"reasoning.delta","delta":"hm","ts":1000})"},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call"}}})",
       R"({"type":"tool.started","toolCallId":"acp:tool:42","name":"tool","title":"tool","ts":42})"},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update","status":"failed","toolCallId":"t"}}})",
       R"({"type":"tool.completed","toolCallId":"t","isError":true,"ts":1000})"},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update","status":"failed","isError":false,"toolCallId":"t"}}})",
       R"({"type":"tool.completed","toolCallId":"t","isError":false,"ts":1000})"},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update","status":"completed","toolCallId":"t","rawOutput":{"a":1}}}})",
       R"({"type":"tool.completed","toolCallId":"t","result":{"a":1},"resultText":"{\"a\":1}","isError":false,"ts":1000})"},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"usage","usage":{"input_tokens":12,"outputTokens":3.9}}}})",
       R"({"type":"usage.updated","inputTokens":12,"outputTokens":3,"ts":1000})"},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"plan","entries":[1]}}})",
       R"({"type":"turn.status","stage":"analyzing","label":"Agent plan updated","ts":1000})"},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"file"}}})",
       R"({"type":"diagnostic.unknown","sourceEventType":"acp.session/update:file","payload":{"method":"session/update","params":{"update":{"sessionUpdate":"file"}}}})"},
      {R"({"method":"session/request_permission"})",
       R"({"type":"permission.requested","permission":{"acpSessionId":"","permissionId":"permission-1000","status":"requested","title":"Permission requested"},"ts":1000})"},
      {R"({"method":"x/y","id":1})",
       R"({"type":"diagnostic.unknown","sourceEventType":"acp.x/y","payload":{"id":1,"method":"x/y"}})"},
  };
  for (const Case& c : cases) {
    // The update without a tool call id runs at 42 instead of 1000, which shows that the fallback
    // id follows the clock value passed in.
    const std::int64_t now = c.events.find("acp:tool:42") != std::string_view::npos ? 42 : 1000;
    EXPECT_EQ(mapped(c.message, now), c.events) << c.message;
  }
}

TEST(CanonicalEvent, WrittenForms) {
  // An event with neither fields nor a timestamp is written as its type alone, with no null
  // placeholders.
  CanonicalChatEvent usage{.type = "usage.updated", .fields = {}, .ts = std::nullopt};
  EXPECT_EQ(write_canonical_chat_event_json(usage), R"({"type":"usage.updated"})");
  // All optional parts are given here, so the text shows the complete order: type, reason, error,
  // stopReason, ts.
  const CanonicalChatEvent done = turn_completed_event("error", "late", "timeout", 7);
  EXPECT_EQ(
      write_canonical_chat_event_json(done),
      R"({"type":"turn.completed","reason":"error","error":"late","stopReason":"timeout","ts":7})");
  const boost::json::value value = serialize_canonical_chat_event_value(done);
  EXPECT_EQ(value.as_object().at("stopReason").as_string(), "timeout");
  // The timestamp remains a number in the value form; as_int64 would throw if it had become a
  // string.
  EXPECT_EQ(value.as_object().at("ts").as_int64(), 7);
}

TEST(CanonicalEmit, EnvelopeKeysInOrderWithEscapedTexts) {
  struct Case {
    std::vector<CanonicalChatEvent> events;
    std::string_view text;
  };
  // The inputs contain real quotes, a newline and a backslash, and the expected raw strings show
  // them escaped while the non-ASCII text stays as it is. The second case lists "b" before "a" to
  // prove that events keep their batch order and are not sorted.
  const Case cases[] = {
      {{},
       R"({"schemaVersion":1,"source":"src \"q\"","threadId":"线程\n1","runId":"r\\1",)"
       R"("lane":"main","events":[]})"},
      {{CanonicalChatEvent{.type = "b", .fields = {}, .ts = std::nullopt},
        CanonicalChatEvent{.type = "a", .fields = {}, .ts = std::nullopt}},
       R"({"schemaVersion":1,"source":"src \"q\"","threadId":"线程\n1","runId":"r\\1",)"
       R"("lane":"main","events":[{"type":"b"},{"type":"a"}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_event_envelope_json("src \"q\"", "线程\n1", "r\\1", "main", c.events),
              c.text);
  }
}

TEST(CanonicalEmit, OneInterfaceEventPerBatchWhateverTheLedgersSay) {
  invoke::RecordingAppHandle app;
  // An empty batch must not reach the interface, not even as an envelope with an empty list.
  emit_canonical_chat_event(app, "nuvra_runtime", "thread", "run", "acp", {});
  EXPECT_TRUE(app.events().empty());
  // Three different event types go in together, so emitting one by one would give three interface
  // events instead of one.
  std::vector<CanonicalChatEvent> batch = {
      turn_completed_event("stop", std::nullopt, "end_turn", 1),
      CanonicalChatEvent{.type = "usage.updated", .fields = {}, .ts = 2},
      CanonicalChatEvent{.type = "message.delta", .fields = {{"delta", "x"}}, .ts = 3}};
  // No chat run exists: the run ledger refuses, the interface still gets the batch.
  EXPECT_EQ(append_canonical_run_ledger(" run ", batch).error().text(), "chat_runs 不存在: run");
  // A blank run id is accepted even though no run exists, while the named run above is refused.
  // The spaces around " run " are gone from that error text.
  EXPECT_TRUE(append_canonical_run_ledger(" ", batch));
  emit_canonical_chat_event(app, "nuvra_runtime", "thread", "run", "acp", batch);
  const auto events = app.events();
  // ASSERT ends the test here if the count is wrong; the lines below index the first element and
  // must not run on an empty list.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, kCanonicalEventName);
  // The whole batch sits in one envelope, each event with its own timestamp and in the order
  // given.
  EXPECT_EQ(
      events[0].payload_json,
      R"({"schemaVersion":1,"source":"nuvra_runtime","threadId":"thread","runId":"run","lane":"acp","events":[)"
      R"({"type":"turn.completed","reason":"stop","stopReason":"end_turn","ts":1},)"
      R"({"type":"usage.updated","ts":2},{"type":"message.delta","delta":"x","ts":3}]})");
}

// An absent status and an empty one are different: the first leaves out the key, the second writes
// "status":"".
TEST(CanonicalPlanItem, AStatusIsWrittenOnlyWhenKnown) {
  struct Case {
    CanonicalPlanItem item;
    std::string_view text;   // record order
    std::string_view value;  // key-sorted
  } cases[] = {
      {{"Read the brief", "done"}, R"({"title":"Read the brief","status":"done"})",
       R"({"status":"done","title":"Read the brief"})"},
      {{"Draft", std::nullopt}, R"({"title":"Draft"})", R"({"title":"Draft"})"},
      {{"", ""}, R"({"title":"","status":""})", R"({"status":"","title":""})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json_text(c.item), c.text);
    EXPECT_EQ(json::write(to_json_value(c.item)), c.value);
    // Reading the text back must give an equal item, so a missing key has to return as no status
    // rather than as an empty string.
    EXPECT_EQ(from_json_text<CanonicalPlanItem>(c.text).value(), c.item) << c.text;
  }
  CanonicalChatEvent event{"plan.updated", {}, 5};
  // An empty plan is still written as "items":[], because set adds the field whatever its value
  // is.
  event.set("items", to_json_value(std::vector<CanonicalPlanItem>{}));
  EXPECT_EQ(write_canonical_chat_event_json(event), R"({"type":"plan.updated","items":[],"ts":5})");
  // set appends and does not replace, so without this the event would hold "items" twice.
  event.fields.clear();
  event.set("items", to_json_value(std::vector<CanonicalPlanItem>{{"Draft", std::nullopt}}));
  // The value form sorts "items", "ts", "type", whereas the text form above starts with the type.
  // The item without a status has no such key here either.
  EXPECT_EQ(json::write(serialize_canonical_chat_event_value(event)),
            R"({"items":[{"title":"Draft"}],"ts":5,"type":"plan.updated"})");
}

}  // namespace
}  // namespace nuvra::runtime::canonical
