// The phone's event, card, thread and message records as the phone reads them: keys in their
// order, left out or null by the rules, and every form reading back to the same record.
#include "domain/nuvra_link/phone_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/record_cases.h"
#include "utils/record.h"

namespace nuvra::domain::nuvra_link {
namespace {

// The two times differ by one second, so a mix-up of createdAt and emittedAt shows in the text.
// With no argument the run is absent, which is the form kEnvelope spells out.
MobileChatEventEnvelope envelope(std::optional<std::string> run = std::nullopt) {
  return {"e1", "2026-01-02T03:04:05Z", "t1", std::move(run), 7, "2026-01-02T03:04:06Z", "inline"};
}
// The bare key list without braces, to be set between the tag and the variant's keys by
// event_text. It must match envelope() called without a run; a change to one needs the same change
// in the other.
constexpr const char* kEnvelope =
    R"("id":"e1","createdAt":"2026-01-02T03:04:05Z","threadId":"t1","runId":null,"sequence":7,)"
    R"("emittedAt":"2026-01-02T03:04:06Z","display":"inline")";

// The card with its four optional values absent, two of its own and two in its source. Other cases
// copy it and fill these in.
MobileResultCard bare_card() {
  return {
      "c1",   "Report",     "From desktop", "artifact",        "created",
      "View", std::nullopt, std::nullopt,   "artifactPreview", {"t1", std::nullopt, std::nullopt}};
}
// Shows both rules side by side: no trace of "previewText" or "thumbnailUrl", yet "runId" and
// "desktopId" are there as null.
constexpr const char* kBareCard =
    R"({"id":"c1","title":"Report","subtitle":"From desktop","kind":"artifact",)"
    R"("status":"created","actionLabel":"View","route":"artifactPreview",)"
    R"("source":{"threadId":"t1","runId":null,"desktopId":null}})";

MobileApprovalCard approval() {
  return {"a1", "Run command", "ls", "medium", "2026-01-02T03:04:05Z", std::nullopt, "pending"};
}
// A complete object with its braces, unlike kEnvelope, because it stands as the value of
// "approval". The absent expiry is written as null.
constexpr const char* kApproval =
    R"({"id":"a1","title":"Run command","subtitle":"ls","risk":"medium",)"
    R"("requestedAt":"2026-01-02T03:04:05Z","expiresAt":null,"status":"pending"})";

// Builds the expected object by hand, so that the expectation does not lean on the writer under
// test. own is the variant's keys without braces or a leading comma, which is added only if own is
// not empty. For "run_status" the result is {"type":"run_status", then the envelope, a comma, own
// and the closing brace. Nothing is escaped, so the arguments must already be valid JSON text.
std::string event_text(std::string type, std::string own) {
  return R"({"type":")" + type + R"(",)" + kEnvelope + (own.empty() ? "" : ",") + own + "}";
}

// Each of the twelve timeline variants has a row, and test results have two, with and without a
// duration. The numbers sit at the limits on purpose: 4294967295 is the largest 32-bit count and
// 18446744073709551615 the largest 64-bit duration, so a narrower or signed type on the way would
// show. The diff's summary says +1 beside that huge count and still passes, as the summary is
// plain text that is not checked against the numbers.
TEST(MobileChatEventForm, TagThenEnvelopeThenTheVariantKeys) {
  const struct {
    MobileChatEvent event;
    std::string text;
  } cases[] = {
      {MobileRunStatus{envelope(), "running", "Desktop run", "Working"},
       event_text("run_status",
                  R"("status":"running","title":"Desktop run","subtitle":"Working")")},
      {MobileToolResult{envelope(), "call-1", "failed", "grep", "no match"},
       event_text(
           "tool_call_result",
           R"("toolCallId":"call-1","status":"failed","title":"grep","summary":"no match")")},
      {MobileToolStarted{envelope(), "call-1", "grep", "Starting", "other"},
       event_text(
           "tool_call_started",
           R"("toolCallId":"call-1","title":"grep","subtitle":"Starting","toolKind":"other")")},
      {MobileToolProgress{envelope(), "call-1", "grep", "Working"},
       event_text("tool_call_progress",
                  R"("toolCallId":"call-1","title":"grep","progressLabel":"Working")")},
      {MobileTerminalChunk{envelope(), "$ make", "ok", "stderr", true, std::nullopt},
       event_text("terminal_chunk",
                  R"("title":"$ make","text":"ok","stream":"stderr","truncated":true,)"
                  R"("detailCursor":null)")},
      {MobileDiffReady{envelope(), "a.cc", 1, 4294967295u, 0, "a.cc · +1 -0", "ref"},
       event_text("diff_ready",
                  R"("title":"a.cc","filesChanged":1,"additions":4294967295,"deletions":0,)"
                  R"("summary":"a.cc · +1 -0","detailRef":"ref")")},
      {MobileTestResult{envelope(), "tests", "passed", 3, 0, 18446744073709551615u, "ok",
                        std::nullopt},
       event_text("test_result",
                  R"("title":"tests","status":"passed","passed":3,"failed":0,)"
                  R"("durationMs":18446744073709551615,"summary":"ok","detailRef":null)")},
      {MobileTestResult{envelope(), "tests", "failed", 0, 2, std::nullopt, "", "r"},
       event_text("test_result", R"("title":"tests","status":"failed","passed":0,"failed":2,)"
                                 R"("durationMs":null,"summary":"","detailRef":"r")")},
      {MobileScreenshotAdded{envelope(), "Shot", std::nullopt, "img-1", "Desktop screenshot"},
       event_text("screenshot_added", R"("title":"Shot","thumbnailUrl":null,"fullSizeRef":"img-1",)"
                                      R"("alt":"Desktop screenshot")")},
      {MobileAssistantMessageCompleted{envelope(), "m1"},
       event_text("assistant_message_completed", R"("messageId":"m1")")},
      {MobileApprovalRequested{envelope(), approval()},
       event_text("approval_requested", std::string(R"("approval":)") + kApproval)},
      {MobileDeliverableReady{envelope(), bare_card()},
       event_text("deliverable_ready", std::string(R"("card":)") + kBareCard)},
      {MobileRuntimeError{envelope(), "Run failed", "boom", false},
       event_text("runtime_error", R"("title":"Run failed","message":"boom","recoverable":false)")},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the checks below share their lines for all rows.
    SCOPED_TRACE(c.text);
    // Compares the whole text, so the order of the keys counts and not just their presence.
    EXPECT_EQ(to_json_text(c.event), c.text);
    auto back = from_json_text<MobileChatEvent>(c.text);
    // Must be an ASSERT: the next line dereferences the result, which holds no record after a
    // failed read. A failure here ends the test and leaves the later rows unchecked.
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.event);
    // The second way round goes through a JSON value instead of text, where the flattened envelope
    // and the tag have to be taken apart again without the text reader.
    auto from_value = from_json_value<MobileChatEvent>(to_json_value(c.event));
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(*from_value, c.event);
  }
}

// Nine stream variants in eleven rows. Started and completed messages come twice to fix their
// differing rules: a started message without text has no "text" key and one with an empty text has
// "text":"", while a completed message without text says "finalText":null.
TEST(MobileChatStreamEventForm, ToolEventsTakeTheirStreamNames) {
  const struct {
    MobileChatStreamEvent event;
    std::string text;
  } cases[] = {
      {MobileMessageStarted{envelope(), "m1", "assistant", std::nullopt},
       event_text("message_started", R"("messageId":"m1","role":"assistant")")},
      {MobileMessageStarted{envelope(), "m1", "assistant", ""},
       event_text("message_started", R"("messageId":"m1","role":"assistant","text":"")")},
      {MobileMessageDelta{envelope(), "m1", "hé", 80, 1},
       event_text("message_delta", R"("messageId":"m1","delta":"hé","offset":80,"chunkIndex":1)")},
      {MobileMessageCompleted{envelope(), "m1", std::nullopt},
       event_text("message_completed", R"("messageId":"m1","finalText":null)")},
      {MobileMessageCompleted{envelope(), "m1", "done"},
       event_text("message_completed", R"("messageId":"m1","finalText":"done")")},
      {MobileToolResult{envelope(), "call-1", "succeeded", "grep", "Tool updated"},
       event_text("tool_result", R"("toolCallId":"call-1","status":"succeeded","title":"grep",)"
                                 R"("summary":"Tool updated")")},
      {MobileToolStarted{envelope(), "call-1", "grep", "Starting", "other"},
       event_text(
           "tool_started",
           R"("toolCallId":"call-1","title":"grep","subtitle":"Starting","toolKind":"other")")},
      {MobileToolProgress{envelope(), "call-1", "grep", "Working"},
       event_text("tool_progress",
                  R"("toolCallId":"call-1","title":"grep","progressLabel":"Working")")},
      {MobileRunStatus{envelope(), "running", "Desktop run", "Preparing work"},
       event_text("run_status",
                  R"("status":"running","title":"Desktop run","subtitle":"Preparing work")")},
      {MobileApprovalRequested{envelope(), approval()},
       event_text("approval_requested", std::string(R"("approval":)") + kApproval)},
      {MobileRuntimeError{envelope(), "Run blocked", "wait", true},
       event_text("runtime_error", R"("title":"Run blocked","message":"wait","recoverable":true)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_json_text(c.event), c.text);
    // The empty started text has to come back as an empty string and not as nullopt; the
    // comparison two lines down would tell them apart.
    auto back = from_json_text<MobileChatStreamEvent>(c.text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.event);
  }
  // A timeline-only kind is no stream event, and a stream name no timeline event.
  EXPECT_FALSE(from_json_text<MobileChatStreamEvent>(
      event_text("tool_call_result", R"("toolCallId":"c","status":"s","title":"t","summary":"")")));
  // The keys are those of a complete tool result, valid under the other name, so only the tag can
  // be the cause of the refusal. The check above does the same in the other direction.
  EXPECT_FALSE(from_json_text<MobileChatEvent>(
      event_text("tool_result", R"("toolCallId":"c","status":"s","title":"t","summary":"")")));
}

TEST(MobileChatEventForm, TheEnvelopeCarriesTheRunWhenThereIsOne) {
  const MobileChatEvent event = MobileAssistantMessageCompleted{envelope("run-1"), "m1"};
  const std::string text = to_json_text(event);
  // Looks for the run id together with the key after it, which also pins their order. The rows
  // above use an absent run, so this is where a set one is checked on an event.
  EXPECT_NE(text.find(R"("runId":"run-1","sequence":7)"), std::string::npos) << text;
  // The envelope sits at the event's own level, never under a key of its own.
  EXPECT_EQ(text.find("envelope"), std::string::npos) << text;
}

// Beyond the two written forms, the cases at the end read cards back: an empty second string
// expects success, any other the error text. The failing card lacks the preview, the thumbnail and
// the source, but the error names only `source`, since the other two may be missing.
TEST(MobileResultCardForm, PreviewAndThumbnailAreLeftOutWhenAbsent) {
  EXPECT_EQ(to_json_text(bare_card()), kBareCard);
  MobileResultCard full = bare_card();
  full.preview_text = "first lines";
  full.thumbnail_url = "https://x/y.png";
  // Fills the whole source, so that its optional ids appear as strings where the bare card has
  // null.
  full.source = {"t1", "run-1", "desk-1"};
  EXPECT_EQ(to_json_text(full),
            R"({"id":"c1","title":"Report","subtitle":"From desktop","kind":"artifact",)"
            R"("status":"created","actionLabel":"View","previewText":"first lines",)"
            R"("thumbnailUrl":"https://x/y.png","route":"artifactPreview",)"
            R"("source":{"threadId":"t1","runId":"run-1","desktopId":"desk-1"}})");
  ::nuvra::testing::expect_record_cases<MobileResultCard>({
      {kBareCard, ""},
      {R"({"id":"c1","title":"","subtitle":"","kind":"","status":"","actionLabel":"",)"
       R"("route":"r"})",
       "missing field `source`"},
  });
}

// The first message drops both optional keys, the second carries both. Its createdAt is just "c",
// which passes because the time is kept as a plain string and never parsed.
TEST(MobileChatMessageForm, StatusAndAttachmentsAreLeftOutWhenAbsentOrEmpty) {
  const struct {
    MobileChatMessage message;
    std::string text;
  } cases[] = {
      {{"m1", "user", "2026-01-02T03:04:05Z", "hi", std::nullopt, {}},
       R"({"id":"m1","role":"user","createdAt":"2026-01-02T03:04:05Z","text":"hi"})"},
      {{"m1", "assistant", "c", "", "streaming", {{"a1", "file", "a.txt", "text/plain"}}},
       R"({"id":"m1","role":"assistant","createdAt":"c","text":"","status":"streaming",)"
       R"("attachments":[{"id":"a1","kind":"file","title":"a.txt","subtitle":"text/plain"}]})"},
  };
  for (const auto& c : cases) {
    // Writing is checked here and reading by the helper on the next line, with an empty string for
    // no expected error.
    EXPECT_EQ(to_json_text(c.message), c.text);
    ::nuvra::testing::expect_record_case<MobileChatMessage>(c.text, "");
  }
}

// The last case leaves out the optional labels as well, yet the error it expects is about the
// count of -1, which does not fit the unsigned field.
TEST(MobileThreadForms, SummaryKeysAndTheGroupAroundThem) {
  MobileThreadSummary summary{
      "t1",
      "Refactor",
      "Office",
      std::nullopt,
      "Office",
      "hello",
      "2026-01-02T03:04:05Z",
      "running",
      2,
      "Desktop run",
      "Codex",
      MobileRuntimeAdapterSelection{"codex_local", "codex", "codex", std::nullopt}};
  // Kept in a variable because it is used three times: as the summary's own text, inside the
  // group's text and as input to read back. The absent project label and runtime backend are both
  // null here.
  const std::string summary_text =
      R"({"threadId":"t1","title":"Refactor","subtitle":"Office","projectLabel":null,)"
      R"("desktopLabel":"Office","lastMessagePreview":"hello","updatedAt":"2026-01-02T03:04:05Z",)"
      R"("status":"running","pendingApprovalCount":2,"activeRunTitle":"Desktop run",)"
      R"("runtimeLabel":"Codex","runtimeAdapter":{"sourceId":"codex_local","adapterType":"codex",)"
      R"("runtimeFamily":"codex","runtimeBackend":null}})";
  EXPECT_EQ(to_json_text(summary), summary_text);
  const MobileThreadGroup group{"currentDesktop", "Current desktop", {summary}};
  // The group's text is put together around the summary's, which shows that a thread is written
  // the same way inside a group as on its own.
  EXPECT_EQ(to_json_text(group), R"({"id":"currentDesktop","title":"Current desktop","threads":[)" +
                                     summary_text + "]}");
  ::nuvra::testing::expect_record_cases<MobileThreadSummary>({
      {summary_text, ""},
      {R"({"threadId":"t1","title":"","subtitle":"","lastMessagePreview":"","updatedAt":"",)"
       R"("status":"idle","pendingApprovalCount":-1})",
       "invalid value: integer `-1`, expected u32"},
  });
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link
