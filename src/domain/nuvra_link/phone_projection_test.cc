// The phone's view of a chat v2 session: message choice and texts, events in order with their
// limits, cards, the active run, the cursors, the stand-in view and the thread list entry.
#include "domain/nuvra_link/phone_projection.h"

#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_writer.h"

namespace nuvra::domain::nuvra_link {
namespace {

namespace bj = boost::json;

// Gives a session with fixed id, source, title and times, its messages read from JSON text. The
// text must be a JSON array, or as_array() throws and the test fails. Nothing else is filled in,
// so a test that needs another source or an active run sets it on the result.
SessionSummary session(std::string messages_json) {
  SessionSummary s;
  s.session_id = "s1";
  s.source_id = "nuvra_runtime";
  s.title = "Trip";
  s.created_at = "2026-01-01T00:00:00Z";
  s.updated_at = "2026-01-02T00:00:00Z";
  const bj::value parsed = bj::parse(messages_json);
  for (const auto& m : parsed.as_array()) s.messages.push_back(m);
  return s;
}

// Keeps the ids in the order of the projection's "events", so a comparison checks the order of
// events as well as which ones are there. The at() calls throw when the field is missing, which
// fails the test.
std::vector<std::string> event_ids(const bj::object& projection) {
  std::vector<std::string> out;
  for (const auto& e : projection.at("events").as_array()) {
    out.emplace_back(e.at("id").as_string());
  }
  return out;
}

TEST(PhoneAttachments, EachCardFieldFallsBackOnlyWhenItsFirstKeyIsMissing) {
  struct Case {
    const char* attachment;
    std::vector<std::string> card;  // id, kind, title, subtitle
  };
  // The rows go from no keys (all defaults), through both keys present (the first wins), and only
  // the second keys present (they are used), to first keys holding the wrong type.
  const std::vector<Case> cases = {
      {R"({})", {"attachment_1", "file", "Attachment", "From desktop"}},
      {R"({"id":"a","kind":"image","title":"T","subtitle":"S","type":"x","name":"n",
           "mimeType":"m"})",
       {"a", "image", "T", "S"}},
      {R"({"type":"pdf","name":"r.pdf","mimeType":"application/pdf"})",
       {"attachment_1", "pdf", "r.pdf", "application/pdf"}},
      // Present but not a string: the default, and the second key is not read.
      {R"({"id":7,"kind":null,"type":"pdf","title":3,"name":"r.pdf","subtitle":[],
           "mimeType":"text/plain"})",
       {"attachment_1", "file", "Attachment", "From desktop"}},
  };
  for (const Case& c : cases) {
    // The attachment is wrapped in a list of its own, so its position is 1 and a card without an
    // id is "attachment_1". The limit of 6 plays no part here.
    const bj::array cards = summarize_attachments(bj::array{bj::parse(c.attachment)}, 6);
    // ASSERT rather than EXPECT: with no card, the cards[0] below would read past the end.
    ASSERT_EQ(cards.size(), 1u) << c.attachment;
    const bj::object& card = cards[0].as_object();
    EXPECT_EQ((std::vector<std::string>{std::string(card.at("id").as_string()),
                                        std::string(card.at("kind").as_string()),
                                        std::string(card.at("title").as_string()),
                                        std::string(card.at("subtitle").as_string())}),
              c.card)
        << c.attachment;
  }
  // Positions count over the whole list.
  const bj::array third = summarize_attachments(bj::parse(R"([{"id":"x"},{},{}])"), 6);
  // The first attachment has its own id "x" but still takes position 1, so the third one is
  // numbered 3 and not 2.
  EXPECT_EQ(third.at(2).at("id"), "attachment_3");
}

TEST(PhoneTexts, ExcerptsAndCompaction) {
  // Both "\r\n" and a lone "\r" count as one line break and come out as "\n".
  EXPECT_EQ(tail_excerpt("a\r\nb\rc", 10), "a\nb\nc");
  std::string thirteen;
  for (int i = 0; i < 13; ++i) thirteen += fmt::format("{}\n", static_cast<char>('a' + i));
  // Drops the last newline, so that the text is exactly the thirteen lines "a" to "m" with no
  // empty line after them.
  thirteen.pop_back();
  // The text is far below 100 characters, so it is the line limit that acts: the last twelve lines
  // stay and "a" goes.
  EXPECT_EQ(tail_excerpt(thirteen, 100), "b\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\nm");
  // The end of the text is kept, yet the dots still follow it. They come on top of the limit: 3
  // kept characters give a result of 6.
  EXPECT_EQ(tail_excerpt("abcdef", 3), "def...");
  // Runs of blanks shrink to one and each line is trimmed, but the line break itself survives.
  EXPECT_EQ(compact_text("  x   y \n z", 100), "x y\nz");
  // Unlike tail_excerpt, this keeps the start of the text; the dots are again added beyond the
  // limit.
  EXPECT_EQ(compact_text("abcdef", 3), "abc...");
  // 1700000000123 ms is 1700000000 s plus 123 ms; the milliseconds appear as a fraction.
  EXPECT_EQ(activity_time_text(bj::parse(R"({"updatedAt":1700000000123})"), "f"),
            "2023-11-14T22:13:20.123+00:00");
  // An "updatedAt" that is not a number is passed over and the next key is tried. Zero is a real
  // time, the epoch, and does not lead to the fallback; with no milliseconds left, no fraction is
  // written.
  EXPECT_EQ(activity_time_text(bj::parse(R"({"updatedAt":"x","createdAt":0})"), "f"),
            "1970-01-01T00:00:00+00:00");
  // A negative time is raised to 0, in line with json_get_u64, so it shows the epoch instead of a
  // date before 1970.
  EXPECT_EQ(activity_time_text(bj::parse(R"({"finishedAt":-5})"), "f"),
            "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(activity_time_text(bj::parse(R"({"other":1})"), "fallback"), "fallback");
  EXPECT_EQ(tool_result_status("canceled"), "cancelled");
  // An unknown status is reported as a success, so a new failing status needs its own mapping.
  EXPECT_EQ(tool_result_status("whatever"), "succeeded");
  EXPECT_EQ(run_status_caption("idle"), "Desktop session synced");
}

TEST(PhoneMessages, WhichAreShownAndHow) {
  struct Case {
    const char* message;
    const char* shown;  // the projected JSON, or "" when not shown
  };
  // In row order: blanks are compacted and a blank part adds nothing; when the text part is blank
  // the reasoning text is shown, and "updatedAt" fills in for a missing "createdAt"; an assistant
  // message without text is hidden; a system message is shown even when "parts" is not an array,
  // with empty text; a role that is not shown and an id that is not a string each hide the
  // message.
  const Case cases[] = {
      {R"({"id":"m","role":"user","createdAt":"c","status":"complete",
           "parts":[{"type":"text","text":"  hi  there "},{"type":"text","text":" "}]})",
       R"({"createdAt":"c","id":"m","role":"user","text":"hi there"})"},
      {R"({"id":"m","role":"assistant","updatedAt":"u","status":"completed",
           "parts":[{"type":"reasoning","text":"think"},{"type":"text","text":"  "}]})",
       R"({"createdAt":"u","id":"m","role":"assistant","status":"completed","text":"think"})"},
      {R"({"id":"m","role":"assistant","parts":[]})", ""},
      {R"({"id":"m","role":"system","parts":"x"})",
       R"({"createdAt":"","id":"m","role":"system","text":""})"},
      {R"({"id":"m","role":"tool","parts":[{"type":"text","text":"x"}]})", ""},
      {R"({"id":7,"role":"user","parts":[{"type":"text","text":"x"}]})", ""},
  };
  for (const Case& c : cases) {
    auto shown = project_session_message(bj::parse(c.message));
    // A hidden message is turned into an empty string to match the "" of its row. Shown ones are
    // compared as text with sorted keys, so a field too many fails as surely as a missing one.
    EXPECT_EQ(shown ? json::write(*shown) : std::string(), c.shown) << c.message;
  }
}

TEST(PhoneProjection, IdleSessionHasNoEventsOrCursors) {
  auto p = project_session(session("[]"), {}, std::string("desktop_1"));
  EXPECT_EQ(p.at("status"), "idle");
  EXPECT_TRUE(p.at("events").as_array().empty());
  // bj::serialize writes keys in the order they were inserted, so this also pins the key order of
  // "pagination".
  EXPECT_EQ(
      bj::serialize(p.at("pagination")),
      R"({"beforeCursor":null,"afterCursor":null,"hasMoreBefore":false,"hasMoreAfter":false})");
  // The key must be there and hold null: at() would throw if it were left out.
  EXPECT_EQ(p.at("activeRun"), nullptr);
  EXPECT_EQ(p.at("runtimeLabel"), "Nuvra Runtime");
  EXPECT_EQ(p.at("desktopId"), "desktop_1");
}

TEST(PhoneProjection, ApprovalsToolsArtifactsAndTheActiveRun) {
  // One message with a part of each kind that makes an event: a tool call without a status and
  // with a 100-character id, a queued tool call, a requested permission, a failed artifact and an
  // error. The message is still streaming, so no completed event is expected for it.
  SessionSummary s = session(R"([
    {"id":"u1","role":"user","createdAt":"t1","parts":[{"type":"text","text":"go"}]},
    {"id":"a1","role":"assistant","updatedAt":"t2","status":"streaming","parts":[
      {"type":"tool","toolCallId":")" +
                             std::string(100, 'x') + R"(","name":"grep"},
      {"type":"tool","toolCallId":"t-q","status":"queued"},
      {"type":"permission","status":"requested","permissionId":"p1","title":"Write"},
      {"type":"artifact","status":"failed","artifact":{"title":"Report","primaryPreview":"body"}},
      {"type":"error"}]}])");
  s.active_run = MobileRunReference{"s1", "turn-1", "run-1"};
  std::vector<MobileApprovalCard> pending = {
      {"rec-1", "Pay", "invoice", "low", "t0", std::nullopt, "pending"}};
  auto p = project_session(s, pending, std::nullopt);
  // Waiting approvals outrank both the active run and the streaming message.
  EXPECT_EQ(p.at("status"), "needsApproval");
  // One comes from the pending list, the other from the permission part "p1" inside the message.
  EXPECT_EQ(p.at("approvals").as_array().size(), 2u);
  const auto ids = event_ids(p);
  // The run status leads, then the approvals, pending list first, then the parts in message order,
  // and last the ready event. "p1" appears twice, once as an approval and once as a part; the
  // differing id prefixes keep the two events distinct. The long tool call id is cut to 80
  // characters within the event id.
  const std::vector<std::string> expected = {
      "event_chatv2_s1_status",   "event_approval_rec-1",
      "event_approval_p1",        "event_chatv2_" + std::string(80, 'x') + "_tool",
      "event_chatv2_t-q_tool",    "event_chatv2_approval_p1",
      "event_chatv2_a1_artifact", "event_chatv2_a1_error",
      "event_chatv2_a1_ready",
  };
  EXPECT_EQ(ids, expected);
  const auto& events = p.at("events").as_array();
  // Only the event id is shortened; the field keeps all 100 characters, so it still matches the
  // tool call.
  EXPECT_EQ(events[3].at("toolCallId").as_string().size(), 100u);
  // A tool part without a status is taken as a finished, successful call with a general summary.
  EXPECT_EQ(events[3].at("type"), "tool_call_result");
  EXPECT_EQ(events[3].at("status"), "succeeded");
  EXPECT_EQ(events[3].at("summary"), "Tool status updated");
  EXPECT_EQ(events[4].at("type"), "tool_call_started");
  // Sequences start at 1 and run on across all kinds of events, so the event at index 8 has number
  // 9.
  EXPECT_EQ(events[8].at("sequence"), 9);
  EXPECT_EQ(events[0].at("runId"), "run-1");
  const auto& card = p.at("resultCards").as_array().at(0);
  EXPECT_EQ(card.at("subtitle"), "Failed to create");
  EXPECT_EQ(card.at("status"), "failed");
  EXPECT_EQ(card.at("previewText"), "body");
  // The card takes the id of the message that holds the artifact.
  EXPECT_EQ(card.at("id"), "a1");
  EXPECT_EQ(p.at("activeRun").at("identity").at("turnId"), "turn-1");
  // Forward paging continues from the last event, marked by the "event:" prefix; backward paging
  // uses the creation time of the oldest message shown.
  EXPECT_EQ(p.at("pagination").at("afterCursor"), "event:event_chatv2_a1_ready");
  EXPECT_EQ(p.at("pagination").at("beforeCursor"), "t1");
}

TEST(PhoneProjection, SixtyMessagesAtMostAndEighteenPartEvents) {
  bj::array messages;
  // One message more than the limit. The two-digit padding makes the times "c00" to "c60", so the
  // cursor tells which message comes first. Doubled braces are literal braces to fmt.
  for (int i = 0; i < 61; ++i) {
    messages.push_back(bj::parse(fmt::format(
        R"({{"id":"m{0}","role":"assistant","createdAt":"c{0:02}","status":"completed",
            "parts":[{{"type":"text","text":"x"}},{{"type":"tool","toolCallId":"t{0}"}}]}})",
        i)));
  }
  SessionSummary s = session(bj::serialize(messages));
  auto p = project_session(s, {}, std::nullopt);
  EXPECT_EQ(p.at("messages").as_array().size(), 60u);
  // The newest 60 are kept, which drops m0; the cursor is therefore the time of m1, and
  // hasMoreBefore reports the one left out.
  EXPECT_EQ(p.at("pagination").at("beforeCursor"), "c01");
  EXPECT_EQ(p.at("pagination").at("hasMoreBefore"), true);
  // The run status, then a tool and a completed event a message until a tool event finds 17
  // already there: the walk ends after the ninth message.
  const auto& events = p.at("events").as_array();
  // Status plus two events for each of eight messages makes 17; the ninth message still adds both
  // of its events, giving 19.
  EXPECT_EQ(events.size(), 1u + 18u);
  // m8 is the ninth message counting from m0, so events are gathered from the oldest message on,
  // including one that the message list itself no longer shows.
  EXPECT_EQ(events.back().at("id"), "event_chatv2_m8_completed");
}

// Each pending approval becomes an item after those already listed, numbered on from the base.
TEST(PhoneProjection, ApprovalItems) {
  std::vector<MobileApprovalRequested> items;
  append_phone_approval_items(items, {}, "t", std::nullopt, 7);
  EXPECT_TRUE(items.empty());
  const MobileApprovalCard a{"a1", "Allow send?", "", "low", "t-req", std::nullopt, "pending"};
  // The two approvals differ in id alone, so the checks below show that each item carries its own.
  MobileApprovalCard b = a;
  b.id = "b2";
  append_phone_approval_items(items, {a, b}, "thread", std::string("run-1"), 7);
  ASSERT_EQ(items.size(), 2u);
  // The request time fills both the created and the emitted time, while thread, run and first
  // sequence come from the call.
  EXPECT_EQ(items[0].envelope,
            (MobileChatEventEnvelope{"event_approval_a1", "t-req", "thread", std::string("run-1"),
                                     7, "t-req", "inline"}));
  EXPECT_EQ(items[0].approval, a);
  EXPECT_EQ(items[1].envelope.id, "event_approval_b2");
  EXPECT_EQ(items[1].envelope.sequence, 8u);
  EXPECT_EQ(items[1].approval, b);
}

TEST(PhoneProjection, DesktopEmptyView) {
  std::vector<MobileApprovalCard> pending = {{"a", "A", "", "low", "t", std::nullopt, "pending"},
                                             {"b", "B", "", "low", "t", std::nullopt, "pending"}};
  auto p = desktop_empty_projection(pending, std::nullopt);
  EXPECT_EQ(p.at("threadId"), "desktop-empty");
  EXPECT_EQ(p.at("status"), "needsApproval");
  // The approvals are the only events here: unlike a real session with a run, no status event
  // precedes them.
  EXPECT_EQ(event_ids(p), (std::vector<std::string>{"event_approval_a", "event_approval_b"}));
  EXPECT_EQ(p.at("events").as_array()[1].at("threadId"), "desktop-empty");
  EXPECT_EQ(p.at("pagination").at("afterCursor"), "event:event_approval_b");
  EXPECT_EQ(desktop_empty_projection({}, std::nullopt).at("status"), "idle");
}

TEST(PhoneThreadSummary, FromASession) {
  // The second message is newer, but its role is not a shown one, so the preview has to come from
  // the first.
  SessionSummary s = session(R"([
    {"id":"u","role":"user","parts":[{"type":"text","text":"see /home/u/a.txt now"}]},
    {"id":"x","role":"tool","parts":[{"type":"text","text":"ignored"}]}])");
  s.source_id = "openclaw_gateway";
  auto entry = to_json_value(build_thread_summary(s, std::nullopt, 2)).as_object();
  EXPECT_EQ(entry.at("status"), "needsApproval");
  // A file path in the preview is cut to its last component, so the phone's list does not show the
  // desktop's folders.
  EXPECT_EQ(entry.at("lastMessagePreview"), "see .../a.txt now");
  // Without a desktop label the subtitle falls back to a fixed name, while "desktopLabel" itself
  // stays null.
  EXPECT_EQ(entry.at("subtitle"), "Nuvra Desktop");
  EXPECT_EQ(entry.at("desktopLabel"), nullptr);
  EXPECT_EQ(entry.at("pendingApprovalCount"), 2);
  EXPECT_EQ(entry.at("activeRunTitle"), "Waiting for approval");
  EXPECT_EQ(entry.at("runtimeLabel"), "Desktop default");
  auto idle =
      to_json_value(build_thread_summary(session("[]"), std::string("Office"), 0)).as_object();
  EXPECT_EQ(idle.at("lastMessagePreview"), "Desktop session synced.");
  EXPECT_EQ(idle.at("activeRunTitle"), nullptr);
  EXPECT_EQ(idle.at("subtitle"), "Office");
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link

namespace nuvra::domain::nuvra_link {
namespace {

// Builds a message of thread "t1" and run "run-1" with the text "hello". Its times are derived
// from its id, "c-m1" and "u-m1" for "m1", so an expected cursor shows which message it came from.
chat_store::ChatMessageRecord stored_message(std::string id, std::string role, std::string status,
                                             std::string metadata = "{}") {
  chat_store::ChatMessageRecord m;
  m.message_id = std::move(id);
  m.thread_id = "t1";
  m.run_id = "run-1";
  m.role = std::move(role);
  m.status = std::move(status);
  m.parts_json = boost::json::parse(R"([{"type":"text","text":"hello"}])");
  m.metadata_json = boost::json::parse(metadata);
  // Reads m.message_id because the parameter `id` has already been moved from.
  m.created_at = "c-" + m.message_id;
  m.updated_at = "u-" + m.message_id;
  return m;
}

TEST(PhoneStoredThread, RunsMessagesAndCards) {
  chat_store::ChatThreadRecord t;
  t.thread_id = "t1";
  t.source_session_key = "t1";
  t.source = "codex_local";
  t.title = "Refactor";
  t.status = "active";
  t.updated_at = "t-updated";
  chat_store::ChatRunRecord run;
  run.run_id = "run-1";
  run.thread_id = "t1";
  run.state = "in_progress";
  run.started_at = "s";
  // Longer than the 80 characters that the status event's subtitle may hold.
  run.error_message = std::string(100, 'e');
  // The nested turn id is blank, so the outer "turn-9" has to be picked up.
  run.transport_meta_json = boost::json::parse(R"({"nuvra":{"turnId":" "},"turnId":"turn-9"})");
  // m1 has a role the phone does not use, m2 carries an artifact with a preview of 300 characters,
  // and m4 and m5 are the streaming and the failed cases among otherwise complete replies.
  std::vector<chat_store::ChatMessageRecord> messages = {
      stored_message("m1", "tool", "in_progress"),
      stored_message("m2", "assistant", "complete",
                     R"({"nuvra":{"artifact":{"title":"Patch","preview":")" +
                         std::string(300, 'p') + R"("}}})"),
      stored_message("m3", "assistant", "complete"),
      stored_message("m4", "assistant", "streaming"),
      stored_message("m5", "assistant", "failed"),
      stored_message("m6", "assistant", "complete"),
  };
  messages[0].attachments_json =
      boost::json::parse(R"([{"name":"a.txt"},{},{},{},{},{},{},{},{}])");
  auto p = project_stored_thread(t, messages, {run}, {}, std::string("desktop_1"));
  EXPECT_EQ(p.at("status"), "running");
  EXPECT_EQ(p.at("runtimeLabel"), "Codex");
  const auto& shown = p.at("messages").as_array();
  // A stored "tool" message is shown with the role "user", and its "in_progress" becomes
  // "streaming". In a live session, project_session_message hides that role instead.
  EXPECT_EQ(shown[0].at("role"), "user");
  EXPECT_EQ(shown[0].at("status"), "streaming");
  EXPECT_EQ(shown[0].at("attachments").as_array().size(), 6u);
  EXPECT_EQ(shown[0].at("attachments").as_array()[0].at("title"), "a.txt");
  EXPECT_EQ(shown[0].at("attachments").as_array()[1].at("id"), "attachment_2");
  EXPECT_EQ(shown[4].at("status"), "failed");
  // A message without attachments has no such key at all, not an empty list.
  EXPECT_FALSE(shown[1].as_object().contains("attachments"));
  std::vector<std::string> ids;
  for (const auto& e : p.at("events").as_array()) ids.emplace_back(e.at("id").as_string());
  // m1 and m4 are unfinished and give no event. The failed m5 still gets a completed event, and m2
  // appears through the ready event of its artifact, after the others.
  EXPECT_EQ(ids, (std::vector<std::string>{"event_run-1_status", "event_m3_completed",
                                           "event_m5_completed", "event_m6_completed",
                                           "event_m2_ready"}));
  EXPECT_EQ(p.at("events").as_array()[0].at("subtitle").as_string(), std::string(80, 'e'));
  const auto& card = p.at("resultCards").as_array().at(0);
  EXPECT_EQ(card.at("title"), "Patch");
  EXPECT_EQ(card.at("kind"), "summary");
  EXPECT_EQ(card.at("previewText").as_string().size(), 240u);
  EXPECT_EQ(p.at("activeRun").at("identity").at("turnId"), "turn-9");
  // The run has a start time and no later one, so the start counts as its last event.
  EXPECT_EQ(p.at("activeRun").at("lastEventAt"), "s");
  EXPECT_EQ(p.at("updatedAt"), "t-updated");
  EXPECT_EQ(p.at("pagination").at("beforeCursor"), "c-m1");
  // Without runs: the thread's own status; a pending approval wins over everything.
  EXPECT_EQ(project_stored_thread(t, {}, {}, {}, std::nullopt).at("status"), "idle");
  std::vector<MobileApprovalCard> pending = {{"a", "A", "", "low", "r", std::nullopt, "pending"}};
  EXPECT_EQ(project_stored_thread(t, {}, {run}, pending, std::nullopt).at("status"),
            "needsApproval");
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link

namespace nuvra::domain::nuvra_link {
namespace {

TEST(PhoneThreadGroups, CurrentProjectsAndRecent) {
  std::vector<MobileThreadSummary> candidates;
  // Thirty threads are enough to overflow "recent"; five of them have a project label, including
  // the very first.
  for (int i = 0; i < 30; ++i) {
    MobileThreadSummary c;
    c.thread_id = fmt::format("t{}", i);
    c.status = "idle";
    if (i == 0 || i == 3 || i == 5 || i == 7 || i == 9) c.project_label = "P";
    candidates.push_back(std::move(c));
  }
  auto groups = group_thread_summaries(candidates);
  ASSERT_EQ(groups.size(), 3u);
  // Holds `groups` by reference, so after the reassignment further down it reads the new groups.
  auto ids = [&](std::size_t g) {
    std::vector<std::string> out;
    for (const auto& t : groups[g].threads) out.push_back(t.thread_id);
    return out;
  };
  // When no thread needs the user, the first candidate alone fills this group. It has a project
  // label, yet is not repeated among the projects.
  EXPECT_EQ(ids(0), (std::vector<std::string>{"t0"}));
  EXPECT_EQ(groups[1].title, "Project thread");
  EXPECT_EQ(ids(1), (std::vector<std::string>{"t3", "t5", "t7", "t9"}));
  EXPECT_EQ(ids(2).size(), 12u);
  EXPECT_EQ(ids(2).front(), "t1");
  // Threads already placed are skipped: t1, t2, t4, t6 and t8 make five, and t10 to t16 bring the
  // total to twelve.
  EXPECT_EQ(ids(2).back(), "t16");
  // Threads that need the user lead, three at most.
  candidates[4].status = "running";
  candidates[8].status = "failed";
  groups = group_thread_summaries(candidates);
  // The two that need attention replace t0; the third place stays open and is not filled with an
  // idle thread.
  EXPECT_EQ(ids(0), (std::vector<std::string>{"t4", "t8"}));
  // Without candidates there are no groups at all, rather than three empty ones.
  EXPECT_TRUE(group_thread_summaries({}).empty());
}

TEST(PhoneThreadGroups, StoredThreadEntry) {
  chat_store::ChatThreadRecord t;
  t.thread_id = "t1";
  t.source = "chat_v2";
  t.title = "  ";
  t.status = "active";
  t.updated_at = "u";
  t.metadata_json = boost::json::parse(R"({"project":{"name":"Launch"}})");
  auto idle = to_json_value(stored_thread_summary(t, {}, std::nullopt, 0, std::string("Office")))
                  .as_object();
  EXPECT_EQ(idle.at("status"), "idle");
  EXPECT_EQ(idle.at("title"), "Nuvra session");
  EXPECT_EQ(idle.at("projectLabel"), "Launch");
  // The project name takes precedence over the desktop label "Office".
  EXPECT_EQ(idle.at("subtitle"), "Launch");
  EXPECT_EQ(idle.at("lastMessagePreview"), "Desktop session synced.");
  EXPECT_EQ(idle.at("updatedAt"), "u");
  chat_store::ChatRunRecord run;
  run.state = "queued";
  auto queued = to_json_value(stored_thread_summary(t, {}, run, 2, std::nullopt)).as_object();
  EXPECT_EQ(queued.at("status"), "needsApproval");
  // The approvals decide the status, but the title still describes the queued run, unlike the
  // entry built from a live session, which says "Waiting for approval".
  EXPECT_EQ(queued.at("activeRunTitle"), "Mobile request received; waiting for the desktop");
  EXPECT_EQ(queued.at("pendingApprovalCount"), 2);
}

TEST(JsonGetU64, NumbersAreClampedAndTruncatedOthersAreNone) {
  constexpr std::uint64_t kMax = 18446744073709551615u;
  // 18446744073709551616 is 2^64, one above the largest value, and is clamped like 1e30.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes out right only if
  // integers are read without passing through a double. A null, a string and an array around the
  // object give none, not 0.
  const struct {
    std::string_view json;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {R"({"n":3.9})", 3},
      {R"({"n":-2})", 0},
      {R"({"n":-0.5})", 0},
      {R"({"n":1e30})", kMax},
      {R"({"n":18446744073709551615})", kMax},
      {R"({"n":18446744073709551616})", kMax},
      {R"({"n":9007199254740993})", 9007199254740993u},
      {R"({"n":0})", 0},
      {R"({"n":"3"})", std::nullopt},
      {R"({"n":null})", std::nullopt},
      {R"({"m":1})", std::nullopt},
      {R"([{"n":1}])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json_get_u64(bj::parse(c.json), "n"), c.value);
  }
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link
