// The companion projection's previews, run and message predicates, the event conversion and
// the reply notification, workflow matching and proxy header names.
#include "domain/shared_helpers/companion_routines.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;

// Parsing throws on malformed JSON, so a bad literal ends the test with an exception. The default
// run id is the one the expected source object names.
CompanionChatMessage message_with(const char* metadata, std::optional<std::string> run_id = "r1") {
  return CompanionChatMessage{"m1", "assistant", "done", std::move(run_id), bj::parse(metadata)};
}

TEST(CompanionPreview, TheArtifactNodeAndItsFallbacks) {
  // With two candidate nodes "/artifact" comes first, so the title is "A". The node has no id of
  // its own, hence the message's "m1".
  auto both = message_artifact_preview(
      "t1", "d1", message_with(R"({"artifact":{"title":"A"},"deliverable":{"title":"D"}})"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->at("title"), "A");
  EXPECT_EQ(both->at("id"), "m1");
  EXPECT_EQ(both->at("actionLabel"), "View");
  EXPECT_EQ(both->at("route"), "artifactPreview");
  EXPECT_EQ(both->at("source"), bj::parse(R"({"threadId":"t1","runId":"r1","desktopId":"d1"})"));
  EXPECT_EQ(
      message_artifact_preview("t1", "d1", message_with(R"({"nuvra":{"artifact":{"id":"x"}}})"))
          ->at("id"),
      "x");
  EXPECT_FALSE(message_artifact_preview("t1", "d1", message_with(R"({"other":1})")));

  // One artifact node, and the value a single member of the resulting card must have.
  struct Case {
    const char* node;
    const char* member;
    bj::value expected;
  };
  // Separates an absent member from one of the wrong type. {"summary":"S"} falls through to the
  // summary, while a null subtitle or a numeric kind stops at the default, although the next name
  // holds text. The empty title shows that an empty string is not replaced.
  const Case cases[] = {
      {R"({"title":7})", "title", "Deliverable"},
      {R"({"subtitle":null,"summary":"S"})", "subtitle", "From desktop"},
      {R"({"summary":"S"})", "subtitle", "S"},
      {R"({"type":"chart"})", "kind", "chart"},
      {R"({"kind":1,"type":"chart"})", "kind", "summary"},
      {R"({})", "status", "ready"},
      {R"({"title":""})", "title", ""},
  };
  for (const Case& c : cases) {
    const std::string metadata = std::string(R"({"artifact":)") + c.node + "}";
    auto preview = message_artifact_preview("t", std::nullopt, message_with(metadata.c_str()));
    ASSERT_TRUE(preview) << c.node;
    EXPECT_EQ(preview->at(c.member), c.expected) << c.node;
  }

  // 300 characters must be cut to 240, while the thumbnail address keeps its surrounding spaces.
  bj::object node{{"previewText", std::string(300, 'p')}, {"thumbnailUrl", " u "}};
  bj::value metadata = bj::object{{"artifact", node}};
  auto long_text = message_artifact_preview(
      "t", std::nullopt, CompanionChatMessage{"m", "assistant", "", std::nullopt, metadata});
  EXPECT_EQ(long_text->at("previewText"), bj::value(std::string(240, 'p')));
  EXPECT_EQ(long_text->at("thumbnailUrl"), " u ");
  // Absent ids appear in the source as null members; they are not left out.
  EXPECT_TRUE(long_text->at("source").at("runId").is_null());
  EXPECT_TRUE(long_text->at("source").at("desktopId").is_null());
  // The numeric "previewText" hides the usable "preview", so the card has no preview text at all.
  auto number = message_artifact_preview(
      "t", std::nullopt, message_with(R"({"artifact":{"previewText":3,"preview":"p"}})"));
  EXPECT_FALSE(number->as_object().contains("previewText"));
}

TEST(CompanionPreview, TheFirstArtifactPartThatGivesOne) {
  // Three parts fail for different reasons: a capital letter in the type, no artifact node, and a
  // node under the wrong type. Only the fourth qualifies, and its id falls back to the message's
  // "m9".
  const bj::value message = bj::parse(R"({"id":"m9","parts":[
      {"type":"Artifact","artifact":{"title":"skipped"}},
      {"type":"artifact"},
      {"type":"text","artifact":{"title":"not an artifact part"}},
      {"type":"artifact","artifact":{"title":"second"}}]})");
  auto preview = first_message_artifact_preview("t", "d", "r", message);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->at("title"), "second");
  EXPECT_EQ(preview->at("id"), "m9");
  // "parts" must be an array; an object gives no preview.
  EXPECT_FALSE(first_message_artifact_preview("t", "d", "r", bj::parse(R"({"parts":{}})")));
}

TEST(CompanionPredicates, RunsAndMessages) {
  for (const char* s : {"queued", "running", "needsApproval", "failed"}) {
    EXPECT_TRUE(run_needs_attention(s)) << s;
  }
  // The comparison is exact, so a capital letter is enough to fail.
  for (const char* s : {"Running", "done", ""}) EXPECT_FALSE(run_needs_attention(s)) << s;
  EXPECT_TRUE(is_finished_assistant_message({"m", "assistant", "", std::nullopt, {}}));
  EXPECT_TRUE(is_finished_assistant_message({"m", "assistant", "failed", std::nullopt, {}}));
  EXPECT_FALSE(is_finished_assistant_message({"m", "assistant", "streaming", std::nullopt, {}}));
  EXPECT_FALSE(is_finished_assistant_message({"m", "Assistant", "done", std::nullopt, {}}));
}

TEST(CompanionEvents, ConversionAndNotification) {
  // Covers blank text, a repeated id of which the first entry must win, mixed Latin and Chinese
  // text, and Cyrillic, which is non-ASCII but holds no ideograph.
  const std::vector<CompanionMessageText> messages = {
      {"blank", "   "}, {"m1", "Done 好 ok"}, {"m1", "later copy"}, {"ru", "Готово"}};
  // All seven envelope members, one of them null. The text has no braces or trailing comma because
  // the helper below adds them around the body.
  const char* envelope = R"("id":"e1","createdAt":"c","threadId":"t1","emittedAt":"e",
                            "display":true,"runId":null,"sequence":4)";
  auto convert = [&](const std::string& body) {
    return activity_event_to_stream_event(
        messages, bj::parse("{" + std::string(envelope) + "," + body + "}"));
  };
  // "extra" is not among the members listed for this type, so it must not reach the stream event.
  auto tool = convert(R"("type":"tool_call_result","toolCallId":"c1","status":"ok","title":"T",
                         "summary":"S","extra":1)");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->at("type"), "tool_result");
  EXPECT_EQ(tool->at("sequence"), 4);
  EXPECT_EQ(tool->at("display"), true);
  EXPECT_FALSE(tool->as_object().contains("extra"));
  EXPECT_EQ(tool->at("summary"), "S");
  // A type without a conversion gives no event rather than an empty one.
  EXPECT_FALSE(convert(R"("type":"terminal_chunk","chunk":"x")"));

  auto blank = convert(R"("type":"assistant_message_completed","messageId":"blank")");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->at("type"), "message_completed");
  EXPECT_TRUE(blank->at("finalText").is_null());
  auto mixed = convert(R"("type":"assistant_message_completed","messageId":"m1")");
  EXPECT_EQ(mixed->at("finalText"), "Done 好 ok");

  auto note = desktop_reply_notification(*mixed);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note,
            (DesktopReplyNotification{"t1:m1", "t1", "Nuvra", "桌面上的对话有新回复，打开看看。"}));
  // Three routes to the English body: text without ideographs, blank text that leaves the final
  // text null, and an id that no message has.
  for (const char* id : {"ru", "blank", "missing"}) {
    auto other =
        convert(std::string(R"("type":"assistant_message_completed","messageId":")") + id + "\"");
    EXPECT_EQ(desktop_reply_notification(*other)->body, "A desktop chat has a new reply.") << id;
  }
  // Works on a copy so that the converted event stays intact. Hiragana lies outside the ideograph
  // range, so Japanese text without kanji gets the English body.
  bj::value kana = *mixed;
  kana.as_object()["finalText"] = "ありがとう";
  EXPECT_EQ(desktop_reply_notification(kana)->body, "A desktop chat has a new reply.");
  EXPECT_FALSE(desktop_reply_notification(bj::parse(R"({"type":"message_started"})")));
}

TEST(CompanionMatching, WorkflowsAndHeaders) {
  EXPECT_TRUE(workflow_id_or_name_matches("daily report", "wf-1", "Daily Report"));
  // The trailing space in the name is not trimmed, so it prevents the match.
  EXPECT_FALSE(workflow_id_or_name_matches("daily report", "wf-1", "Daily Report "));
  // Lower-case é is C3 A9 and upper-case É is C3 89. ASCII lowering leaves both as they are, so
  // the first letters differ and the names do not match.
  EXPECT_FALSE(workflow_id_or_name_matches("\xC3\xA9t\xC3\xA9", "wf", "\xC3\x89t\xC3\xA9"));
  EXPECT_TRUE(workflow_id_matches("wf-1", "WF-1"));
  EXPECT_FALSE(workflow_id_matches("wf-1", " WF-1"));
  EXPECT_TRUE(is_proxy_authorization_header("proxy-AUTHORIZATION"));
  EXPECT_FALSE(is_proxy_authorization_header("Proxy-Authorization "));
  EXPECT_TRUE(is_connection_header("CONNECTION"));
  // A name that merely ends in "Connection" must not be taken for that header.
  EXPECT_FALSE(is_connection_header("Proxy-Connection"));
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
