// Practice episodes over a chat-store fixture spanning days and time zones: the turn readers
// (tool failures, error codes, delivery checks, task tools, replies), the walk over a scope's
// threads (corrections, rewinds, replies in other threads), the grouping rules (two days,
// three messages for repeated tasks, the 30-day window, limits) and the covered flags.
#include "commands/skills/practices/episodes/practice_episodes.h"

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/skills/practices/practice_store.h"
#include "commands/skills/practices/practice_test_fixture.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::skills::practices::episodes {
namespace {

namespace bj = boost::json;

// Malformed JSON is reported as a non-fatal failure that prints the text, and a null value is
// returned, so the caller carries on without dereferencing an empty result.
bj::value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : bj::value();
}

TEST(PracticeTurnReaderTest, ToolFailuresChecksAndTaskTools) {
  // Tool names come in both forms, "tool-web_fetch" as a type and "web_fetch" as a toolName. The
  // inner "deliveryChecks" repeats "charts" with another status, so the expectations also settle
  // how two reports of one check are merged.
  const bj::value parts = parse(R"([
    {"type":"text","text":"hi"},
    {"type":"tool-web_fetch","state":"output-error","errorText":"Error: connection_refused_9"},
    {"toolName":"web_fetch","state":"output-error","errorText":"connection_refused"},
    {"toolName":"remember","state":"output-error","errorText":"boom_failure"},
    {"toolName":"browser","state":"output-error","errorText":"tool_execution_failed"},
    {"toolName":"vision","state":"output-error","errorText":"visual_review_blocked"},
    {"toolName":"shell","state":"output-error","errorText":"Permission denied by user"},
    {"toolName":"write_file","state":"output-available"},
    {"toolName":"create_page","state":"output-available"},
    {"meta":{"deliveryChecks":{"charts":"needs_review","links":"passed"},
             "nested":{"deliveryChecks":{"charts":"failed","alt":"failed"}}}}
  ])");
  const AssistantTurnOutcome turn = read_assistant_turn(parts);
  // Both web_fetch failures reduce to the code connection_refused and give a single pair. The
  // failures of remember, browser and vision are expected to leave no trace.
  EXPECT_EQ(turn.tool_failures,
            (std::vector<std::pair<std::string, std::string>>{{"web_fetch", "connection_refused"},
                                                              {"shell", "permission_denied_by"}}));
  // write_file and create_page both finished; the one that comes first in the parts is the task
  // tool.
  EXPECT_EQ(turn.task_tool, "write_file");
  // "charts" is needs_review outside and failed inside, and one entry with failed remains. "links"
  // passed and is left out. The result is ordered by check name, since "alt" comes before "charts"
  // although it is read later.
  EXPECT_EQ(turn.failed_checks, (std::vector<std::pair<std::string, std::string>>{
                                    {"alt", "failed"}, {"charts", "failed"}}));
  // A value that is no array yields the default outcome instead of an error; the comparison uses
  // the struct's defaulted operator==.
  EXPECT_EQ(read_assistant_turn(parse("null")), AssistantTurnOutcome{});
}

TEST(PracticeTurnReaderTest, ChecksDeeperThanEightLevelsAreNotSeen) {
  std::string deep = R"({"deliveryChecks":{"x":"failed"}})";
  // Nine arrays put the checks object beyond the depth limit, while the seven used below keep it
  // within, so the two halves bracket the limit from both sides.
  for (int i = 0; i < 9; ++i) deep = "[" + deep + "]";
  EXPECT_TRUE(read_assistant_turn(parse(deep)).failed_checks.empty());
  std::string shallow = R"({"deliveryChecks":{"x":"failed"}})";
  for (int i = 0; i < 7; ++i) shallow = "[" + shallow + "]";
  EXPECT_EQ(read_assistant_turn(parse(shallow)).failed_checks.size(), 1u);
}

TEST(PracticeTurnReaderTest, ErrorCodes) {
  struct Case {
    const char* part;
    const char* code;
  };
  // A word such as a_b_c is taken as the code itself, and a trailing number is dropped, so
  // connection_refused_9 and connection_refused share a fingerprint. Plain prose gives up to three
  // lower-case words joined by underscores: "Permission denied by user" becomes
  // permission_denied_by, and "HTTP 500 Not Found here" skips the number and gives http_not_found.
  // Blank, absent, non-string or purely numeric texts fall back to "error".
  const Case cases[] = {
      {R"({"errorText":"Error: connection_refused_9"})", "connection_refused"},
      {R"({"errorText":"Permission denied by user"})", "permission_denied_by"},
      {R"({"errorText":"  "})", "error"},
      {R"({})", "error"},
      {R"({"errorText":42})", "error"},
      {R"({"errorText":"a_b_c failed"})", "a_b_c"},
      {R"({"errorText":"ab_c 9x_yyyy HTTP 500 Not Found here"})", "http_not_found"},
      {R"({"errorText":"Timeout__42__"})", "timeout"},
      {R"({"errorText":"404 500"})", "error"},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_error_code(parse(c.part)), c.code) << c.part;
}

TEST(PracticeTurnReaderTest, EpisodeRecordsWriteTheirKeysInOrder) {
  // The first candidate has no reply, so its text has no "reply" key at all; the second shows the
  // key in last place.
  const struct {
    PracticeEpisodeCandidate candidate;
    std::string text;
  } candidates[] = {
      {{"m1", "2026-03-10", CorrectionSignal::kUndone, std::nullopt},
       R"({"messageId":"m1","day":"2026-03-10","signal":"undone"})"},
      {{"m2", "2026-03-11", CorrectionSignal::kWords, "no, shorter"},
       R"({"messageId":"m2","day":"2026-03-11","signal":"words","reply":"no, shorter"})"},
  };
  for (const auto& c : candidates) {
    EXPECT_EQ(to_json_text(c.candidate), c.text);
    // Reading the written text back must give an equal record, so a field added to the struct but
    // not to NUVRA_RECORD shows up here once a row gives it a value other than its default.
    auto read = from_json_text<PracticeEpisodeCandidate>(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    EXPECT_EQ(*read, c.candidate);
  }
  // A missing signal is refused although the struct member has a default value: only the record
  // declaration decides what may be left out. A reply may be absent but not null.
  const struct {
    std::string text;
    std::string error;
  } refusals[] = {
      {R"({"messageId":"m","day":"d","signal":"typed"})",
       "unknown variant `typed`, expected `undone` or `words`"},
      {R"({"messageId":"m","day":"d"})", "missing field `signal`"},
      {R"({"messageId":"m","day":"d","signal":"words","reply":null})", "invalid type: null"},
  };
  for (const auto& c : refusals) {
    auto read = from_json_value<PracticeEpisodeCandidate>(json::parse(c.text).value());
    ASSERT_FALSE(read) << c.text;
    // Just the start of the message is compared, so a refusal may carry further detail after the
    // expected words.
    EXPECT_EQ(read.error().text().substr(0, c.error.size()), c.error) << read.error().text();
  }
  // The values are matched to the members by position, so reordering the fields of PracticeEpisode
  // changes what this line means.
  PracticeEpisode episode{"fp", PracticeEpisodeKind::kUserCorrected, {"m2"}, {"2026-03-11"},
                          "2026-03-11T02:00:00+00:00", {candidates[1].candidate}, true};
  const std::string text =
      R"({"fingerprint":"fp","kind":"user_corrected","messageIds":["m2"],"days":["2026-03-11"],)"
      R"("latestAt":"2026-03-11T02:00:00+00:00","candidates":[)" + candidates[1].text +
      R"(],"covered":true})";
  EXPECT_EQ(to_json_text(episode), text);
  auto read = from_json_text<PracticeEpisode>(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, episode);
  // "candidates" is absent here too, which the record allows because that field is defaulted; the
  // refusal therefore comes from the unknown kind alone.
  auto unknown = from_json_value<PracticeEpisode>(
      json::parse(R"({"fingerprint":"fp","kind":"other","messageIds":[],"days":[],)"
                  R"("latestAt":"t","covered":false})")
          .value());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "unknown variant `other`, expected one of `tool_failed`, `delivery_check_failed`, "
            "`run_failed`, `user_corrected`, `repeated_task`");
}

TEST(PracticeTurnReaderTest, RepliesAndPunctuation) {
  // Full-width and typographic marks are stripped along with ASCII ones and spaces, but a leading
  // slash stays, so a command such as "/redo" can still be told from ordinary words.
  EXPECT_EQ(strip_leading_punctuation("  ，。“不对"), "不对");
  EXPECT_EQ(strip_leading_punctuation("…!? wrong"), "wrong");
  EXPECT_EQ(strip_leading_punctuation("/redo"), "/redo");
  // The image part is passed over and the two texts are joined by a newline.
  EXPECT_EQ(user_reply_text(parse(R"([{"type":"text","text":"a"},{"type":"image"},)"
                                  R"({"type":"text","text":"b"}])")),
            "a\nb");
  // Prompts the program sends itself must read as empty, or they would be taken for the user's
  // reply to a turn. The bracketed marker is recognised even after leading spaces.
  EXPECT_EQ(user_reply_text(parse(R"([{"type":"text","text":"  [nuvra:job:1] go"}])")), "");
  EXPECT_EQ(user_reply_text(parse(R"([{"type":"text","text":"Do your scheduled check now."}])")),
            "");
  EXPECT_TRUE(message_text_parts(parse("{}")).empty());
}

// Goes through the JSON writer instead of pasting strings together, so quotes or backslashes in
// the text are escaped.
std::string text_part(std::string_view text) {
  bj::array parts{bj::object{{"type", "text"}, {"text", text}}};
  return json::write(parts);
}

// Seeds one project with one thread; each test adds messages to the chat store and reads them back
// through the collector, the grouping or the listing. The time zone is eight hours ahead of UTC,
// so a message at 16:00 UTC or later belongs to the next local day.
class PracticeEpisodeTest : public testing::PracticeTest {
 protected:
  void SetUp() override {
    PracticeTest::SetUp();
    env_.set("TZ", "Asia/Shanghai");
    add_project("p1", "Project One");
    add_thread("th-1", "p1");
  }

  // 2026-03-20 12:00 UTC, which is 20:00 in Shanghai.
  Timestamp now() const {
    return Timestamp(std::chrono::sys_days(std::chrono::year(2026) / 3 / 20)) +
           std::chrono::hours(12);
  }
  // The offset is UTC, so tests state times in UTC and the code under test turns them into local
  // days. The padded fields matter: at(9, 8) gives "2026-03-09T08:00:00+00:00", which sorts
  // correctly as text.
  static std::string at(int day, int hour, int minute = 0) {
    return fmt::format("2026-03-{:02d}T{:02d}:{:02d}:00+00:00", day, hour, minute);
  }
  // With its default arguments the turn yields the fingerprint
  // "tool:web_fetch:connection_refused".
  static std::string failed_tool(std::string_view tool = "web_fetch",
                                 std::string_view error = "Error: connection_refused") {
    return json::write(
        bj::array{bj::object{{"toolName", tool}, {"state", "output-error"}, {"errorText", error}}});
  }
  static std::string finished_tool(std::string_view tool) {
    return json::write(bj::array{bj::object{{"toolName", tool}, {"state", "output-available"}}});
  }

  // Opens the database again on each call, so messages added between two calls are seen. The time
  // is passed in, which keeps the 60-day window independent of the machine's clock.
  std::vector<PracticeObservation> observe(PracticeScope scope = {PracticeScopeKind::kProject,
                                                                  "p1"}) {
    auto db = storage::open_app_database();
    EXPECT_TRUE(db);
    auto out = collect_practice_observations(*db, scope, now());
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : std::vector<PracticeObservation>{};
  }
  std::vector<PracticeEpisode> episodes() {
    // The date must be the local day of now(). 12:00 UTC falls on the 20th in Shanghai and in UTC
    // alike, so it also holds for the test that switches zones.
    return group_practice_episodes(observe(), "2026-03-20");
  }

  // For the tests that go through list_practice_episodes or a command, neither of which takes a
  // time. As a member it outlives the ScopedClockForTesting that a test body creates over it.
  ManualClock manual_;
};

TEST_F(PracticeEpisodeTest, DaysAreLocalDays) {
  // 16:30 and 17:00 UTC on the 10th are both the 11th in Shanghai: one day.
  add_message("a1", "th-1", "assistant", at(10, 16, 30), failed_tool());
  add_message("a2", "th-1", "assistant", at(10, 17), failed_tool());
  EXPECT_TRUE(episodes().empty());
  // 23:30 UTC on the 11th is the 12th there: a second day.
  add_message("a3", "th-1", "assistant", at(11, 23, 30), failed_tool());
  const std::vector<PracticeEpisode> found = episodes();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].fingerprint, "tool:web_fetch:connection_refused");
  EXPECT_EQ(found[0].kind, PracticeEpisodeKind::kToolFailed);
  // Days run from oldest to newest, while the message ids below run from newest to oldest.
  EXPECT_EQ(found[0].days, (std::vector<std::string>{"2026-03-11", "2026-03-12"}));
  EXPECT_EQ(found[0].message_ids, (std::vector<std::string>{"a3", "a2", "a1"}));
  EXPECT_EQ(found[0].latest_at, at(11, 23, 30));
  // In UTC the same messages fall on the 10th and the 11th.
  env_.set("TZ", "UTC");
  // Days are worked out when the messages are read, so the same rows regroup under the new zone
  // without being stored again.
  EXPECT_EQ(episodes().at(0).days, (std::vector<std::string>{"2026-03-10", "2026-03-11"}));
}

TEST_F(PracticeEpisodeTest, RepeatedTasksNeedThreeMessagesOnTwoDaysWithinThirtyDays) {
  // This is 47 days before now(): inside the 60 days that are collected but outside the 30 days
  // that count for repeated tasks. It therefore tests the grouping rule and not the collector's
  // window.
  add_message("old", "th-1", "assistant", "2026-02-01T08:00:00+00:00",
              finished_tool("create_page"));
  add_message("t1", "th-1", "assistant", at(14, 8), finished_tool("create_page"));
  add_message("t2", "th-1", "assistant", at(15, 8), finished_tool("create_page"));
  // Three messages, but the oldest is past the 30-day window.
  EXPECT_TRUE(episodes().empty());
  // The third message shares its day with t2, which is enough: three messages on the 14th and 15th
  // meet both conditions.
  add_message("t3", "th-1", "assistant", at(15, 9), finished_tool("create_page"));
  const std::vector<PracticeEpisode> found = episodes();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, PracticeEpisodeKind::kRepeatedTask);
  EXPECT_EQ(found[0].message_ids, (std::vector<std::string>{"t3", "t2", "t1"}));
  // "covered" is written even when false, whereas an empty candidate list is dropped from the
  // text.
  EXPECT_NE(to_json_text(found[0]).find("\"covered\":false"), std::string::npos);
  EXPECT_EQ(to_json_text(found[0]).find("candidates"), std::string::npos);
}

TEST_F(PracticeEpisodeTest, CorrectionsByWordsAndByRewind) {
  add_message("a1", "th-1", "assistant", at(12, 2), finished_tool("create_page"));
  // The leading spaces and the full-width comma must not hide the correcting words that follow
  // them.
  add_message("u1", "th-1", "user", at(12, 3), text_part("  ，不对，标题太长了"));
  add_message("a2", "th-1", "assistant", at(13, 2), "[]");
  // A slash command is not read as a correction, so a2 is expected to yield none.
  add_message("u2", "th-1", "user", at(13, 3), text_part("/redo please"));
  add_message("a3", "th-1", "assistant", at(14, 2), "[]");
  // The telling words come at the very end of 162 characters, and no correction is expected. The
  // reply u4 is longer still, 256 characters, but opens with "Wrong" and does count, so length
  // alone does not rule a reply out.
  add_message("u3", "th-1", "user", at(14, 3), text_part(std::string(153, 'x') + " too long"));
  add_message("a4", "th-1", "assistant", at(15, 2), "[]");
  add_message("u4", "th-1", "user", at(15, 3), text_part("Wrong " + std::string(250, 'y')));
  // Two assistant turns in a row: the first has no reply, but its run was rewound.
  add_run("run-5", "th-1", "complete");
  mark_rewound("run-5");
  add_message("a5", "th-1", "assistant", at(16, 2), "[]", "run-5");
  add_message("a6", "th-1", "assistant", at(16, 4), "[]");
  std::vector<PracticeObservation> seen;
  for (PracticeObservation& o : observe()) {
    // a1 also finished create_page, the tool the repeated-task rule counts, so observations of
    // other kinds are set aside here.
    if (o.kind == PracticeEpisodeKind::kUserCorrected) seen.push_back(o);
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].message_id, "a1");
  // The fingerprint names the turn's task tool; turns without one, such as a4 and a5, share
  // "corrected:answer".
  EXPECT_EQ(seen[0].fingerprint, "corrected:create_page");
  EXPECT_EQ(seen[0].signal, CorrectionSignal::kWords);
  // The spaces around the reply are gone but its leading comma is kept: punctuation is skipped for
  // matching, not removed from the quoted text.
  EXPECT_EQ(seen[0].reply, "，不对，标题太长了");
  EXPECT_EQ(seen[1].message_id, "a4");
  EXPECT_EQ(seen[1].fingerprint, "corrected:answer");
  // 256 characters are cut to 200 and the ellipsis makes 201. The count is in characters, as the
  // ellipsis alone takes three bytes in UTF-8.
  EXPECT_EQ(char_count(*seen[1].reply), 201u);
  EXPECT_TRUE(seen[1].reply->ends_with("…"));
  EXPECT_EQ(seen[2].message_id, "a5");
  EXPECT_EQ(seen[2].signal, CorrectionSignal::kUndone);
  EXPECT_FALSE(seen[2].reply);

  const std::vector<PracticeEpisode> found = episodes();
  // Only "corrected:answer" can form an episode: a4 and a5 fall on two days, while
  // "corrected:create_page" has the single message a1.
  const auto corrected = std::find_if(found.begin(), found.end(), [](const PracticeEpisode& e) {
    return e.fingerprint == "corrected:answer";
  });
  ASSERT_NE(corrected, found.end());
  ASSERT_EQ(corrected->candidates.size(), 2u);
  // Candidates are listed newest first, so the rewound turn of the 16th precedes the worded
  // correction of the 15th.
  EXPECT_EQ(corrected->candidates[0].message_id, "a5");
  EXPECT_EQ(corrected->candidates[0].signal, CorrectionSignal::kUndone);
  EXPECT_EQ(to_json_text(corrected->candidates[0]).find("reply"), std::string::npos);
}

TEST_F(PracticeEpisodeTest, RepliesInOtherThreadsAndOtherScopes) {
  add_thread("th-2", "p1");
  add_thread("th-web", "p1", "chat_v2");
  add_thread("th-gone", "p1", "nuvra_runtime", true);
  // Both role threads are recognised by their id: the first is stored under project p1 yet must
  // not count for it, and the second, with no project, still belongs to role r1.
  add_thread("personal-agent:r1", "p1");
  add_thread("personal-agent:r1:c:7", "");
  // The "wrong" replies follow this turn in time but sit in other threads, so they must not be
  // taken as corrections of it.
  add_message("a1", "th-1", "assistant", at(12, 2), "[]");
  add_message("u-other", "th-2", "user", at(12, 3), text_part("wrong"));
  add_message("u-web", "th-web", "user", at(12, 4), text_part("wrong"));
  // Each of these failures would be an observation if its thread were picked for the project, so
  // the empty result below shows that all three threads are left out.
  for (const char* thread : {"th-web", "th-gone", "personal-agent:r1"}) {
    add_message(std::string("f-") + thread, thread, "assistant", at(12, 5), failed_tool());
    add_message(std::string("g-") + thread, thread, "assistant", at(13, 5), failed_tool());
  }
  add_message("sub", "personal-agent:r1:c:7", "assistant", at(14, 5), failed_tool());
  EXPECT_TRUE(observe().empty());
  const std::vector<PracticeObservation> role = observe({PracticeScopeKind::kRole, "r1"});
  // Two failures from the role's own thread and one from its ":c:7" thread. Observations come in
  // the order they were made, which puts "sub", the latest, at the end.
  ASSERT_EQ(role.size(), 3u);
  EXPECT_EQ(role[2].message_id, "sub");

  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  EXPECT_TRUE(*is_scope_assistant_turn(*db, {PracticeScopeKind::kProject, "p1"}, "a1"));
  EXPECT_FALSE(*is_scope_assistant_turn(*db, {PracticeScopeKind::kProject, "p1"}, "u-other"));
  EXPECT_FALSE(*is_scope_assistant_turn(*db, {PracticeScopeKind::kRole, "r1"}, "a1"));
  // The message is an assistant turn and its thread carries project p1, but the thread is the
  // role's, so the answer for the project is still no.
  EXPECT_FALSE(
      *is_scope_assistant_turn(*db, {PracticeScopeKind::kProject, "p1"}, "f-personal-agent:r1"));
}

TEST_F(PracticeEpisodeTest, RunsThatEndedBadly) {
  const struct {
    const char* state;
    const char* code;
    const char* fingerprint;
  } runs[] = {{"error", "provider_refused", "run:provider_refused"},
              {"blocked", "", "run:blocked"},
              {"error", "lean_model_failed", nullptr},
              {"error", "model_transport_reset", nullptr},
              {"complete", "whatever", nullptr}};
  int n = 0;
  for (const auto& r : runs) {
    const std::string run = fmt::format("run-{}", n++);
    add_run(run, "th-1", r.state, r.code);
    // n has already been incremented, so run-0 is answered at 01:00, run-1 at 02:00 and so on;
    // these distinct hours fix the order the expected list relies on.
    add_message("m-" + run, "th-1", "assistant", at(12, n), "[]", run);
  }
  std::vector<std::string> fingerprints;
  for (const PracticeObservation& o : observe()) fingerprints.push_back(o.fingerprint);
  EXPECT_EQ(fingerprints, (std::vector<std::string>{"run:provider_refused", "run:blocked"}));
}

TEST_F(PracticeEpisodeTest, LimitsOfAListing) {
  // Fourteen fingerprints on two days each.
  for (int i = 0; i < 14; ++i) {
    const std::string tool = fmt::format("tool_{:02d}", i);
    add_message("x" + tool, "th-1", "assistant", at(10, i), failed_tool(tool));
    add_message("y" + tool, "th-1", "assistant", at(11, i), failed_tool(tool));
  }
  // Ten messages of one episode: only the eight newest are listed.
  for (int i = 0; i < 10; ++i) {
    // Even numbers fall on the 12th and odd ones on the 13th, so age does not follow the number.
    // Newest first the order is 9, 7, 5, 3, 1, 8, 6, 4, 2, 0, and the limit of eight drops many-2
    // and many-0.
    add_message(fmt::format("many-{}", i), "th-1", "assistant", at(12 + (i % 2), i),
                failed_tool("many"));
  }
  ScopedClockForTesting clock_scope(manual_);
  manual_.set(now());
  auto listed = list_practice_episodes({PracticeScopeKind::kProject, "p1"});
  ASSERT_TRUE(listed) << listed.error().text();
  // Fifteen episodes qualify and twelve are listed. "many" leads because its latest message is of
  // the 13th, against the 11th for the others.
  ASSERT_EQ(listed->size(), 12u);
  EXPECT_EQ(listed->at(0).fingerprint, "tool:many:connection_refused");
  EXPECT_EQ(listed->at(0).message_ids.size(), 8u);
  EXPECT_EQ(listed->at(0).message_ids.front(), "many-9");
  EXPECT_FALSE(listed->at(0).covered);

  // A draft citing all eight covers the episode; one citing only some does not.
  PracticeDraft draft;
  draft.id = "pd-1";
  draft.scope = {PracticeScopeKind::kProject, "p1"};
  // Coverage is judged on the eight listed ids, so the two messages the limit dropped need not be
  // cited.
  draft.evidence = listed->at(0).message_ids;
  draft.created_at = "2026-03-20T00:00:00+00:00";
  ASSERT_TRUE(write_practice_draft(practice_drafts_dir() / "pd-1.json", draft));
  PracticeDraft partial = draft;
  partial.id = "pd-2";
  // One of the episode's two messages is cited, which must leave it uncovered. The new id and file
  // name keep this draft apart from pd-1.
  partial.evidence = {listed->at(1).message_ids.front()};
  ASSERT_TRUE(write_practice_draft(practice_drafts_dir() / "pd-2.json", partial));
  listed = list_practice_episodes({PracticeScopeKind::kProject, "p1"});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->at(0).covered);
  EXPECT_FALSE(listed->at(1).covered);

  EXPECT_EQ(list_practice_episodes({PracticeScopeKind::kProject, "nope"}).error().text(),
            "practice_scope_unavailable");
}

TEST_F(PracticeEpisodeTest, TheCommandReadsTheScopeRecord) {
  add_message("a1", "th-1", "assistant", at(10, 2), failed_tool());
  add_message("a2", "th-1", "assistant", at(12, 2), failed_tool());
  ScopedClockForTesting clock_scope(manual_);
  manual_.set(now());
  auto answer = call("practice_episodes", R"({"scope":{"kind":"project","id":"p1"}})");
  ASSERT_TRUE(answer.ok) << answer.json;
  // "latestAt" repeats the stored UTC text, while "days" holds local dates.
  EXPECT_EQ(answer.json,
            R"([{"fingerprint":"tool:web_fetch:connection_refused","kind":"tool_failed",)"
            R"("messageIds":["a2","a1"],"days":["2026-03-10","2026-03-12"],)"
            R"("latestAt":"2026-03-12T02:00:00+00:00","covered":false}])");
  // A record may also be sent as an array with its fields in declared order; both forms must give
  // the same answer.
  EXPECT_EQ(call("practice_episodes", R"({"scope":["project","p1"]})").json, answer.json);
  auto bad = call("practice_episodes", R"({"scope":{"kind":"team","id":"p1"}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.error().starts_with("invalid args `scope` for command `practice_episodes`"));
}

// A turn read back: the user's message around it, its tool calls and failed checks, how its run
// ended, each text clipped with credentials masked; other messages are no turn of the scope.
TEST_F(PracticeEpisodeTest, ATurnIsReadBackAsPlainLines) {
  // An older user message that must not appear: the turn is told with the nearest one before it,
  // u1, whose runs of white space become single spaces.
  add_message("u0", "th-1", "user", at(10, 1), R"([{"type":"text","text":"old ask"}])");
  add_message("u1", "th-1", "user", at(10, 2), R"([{"type":"text","text":"make the   chart\nnow"}])");
  add_run("run-a", "th-1", "blocked", "approval_needed");
  // The text holds a string shaped like a credential to exercise the masking, and the checks are
  // written out of name order to show that the output sorts them.
  const std::string parts = json::write(bj::array{
      bj::object{{"type", "text"}, {"text", "Here it is with sk-abcdefghijklmnopqrstuvwxyz123456"}},
      bj::object{{"toolName", "web_fetch"}, {"state", "output-error"}, {"errorText", "x_y_z"}},
      bj::object{{"type", "tool-create_page"}, {"state", "output-available"}},
      bj::object{{"meta", bj::object{{"deliveryChecks", bj::object{{"links", "failed"},
                                                                   {"alt", "needs_review"},
                                                                   {"size", "passed"}}}}}}});
  add_message("a1", "th-1", "assistant", at(10, 3), parts, "run-a");
  add_message("u2", "th-1", "user", at(10, 4), json::write(bj::array{bj::object{
                                                   {"type", "text"}, {"text", std::string(700, 'n')}}}));
  // Two user messages follow a1 and only the first, u2, is its next message; this one serves as
  // the question of a2.
  add_message("u3", "th-1", "user", at(10, 5), R"([{"type":"text","text":"later"}])");
  add_message("a2", "th-1", "assistant", at(10, 6), R"([{"type":"text","text":"done"}])");
  add_thread("th-other", "p2");
  add_project("p2", "Project Two");
  add_message("a9", "th-other", "assistant", at(10, 3), R"([{"type":"text","text":"x"}])");

  const PracticeScope scope{PracticeScopeKind::kProject, "p1"};
  auto turn = read_practice_turn(scope, "a1");
  ASSERT_TRUE(turn) << turn.error().text();
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = turn->find('\n', start);
    // On the last pass end is npos, and substr limits the resulting huge length to what is left of
    // the text, so the final line is kept before the loop ends.
    lines.push_back(turn->substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // This check is fatal because those below index lines[0] to lines[6].
  ASSERT_EQ(lines.size(), 7u) << *turn;
  EXPECT_EQ(lines[0], "Turn a1 on 2026-03-10.");
  EXPECT_EQ(lines[1], "The user asked: make the chart now");
  // A failed call shows its error text, a finished one its state in brackets.
  EXPECT_EQ(lines[2],
            "Tool calls, in order: web_fetch failed: x_y_z; create_page (output-available)");
  EXPECT_EQ(lines[3], "Delivery checks not passed: alt needs_review, links failed");
  EXPECT_EQ(lines[4], "The turn ended blocked (approval_needed).");
  EXPECT_TRUE(lines[5].starts_with("The answer: Here it is with ")) << lines[5];
  EXPECT_EQ(lines[5].find("sk-abcdefghijklmnopqrstuvwxyz123456"), std::string::npos) << lines[5];
  EXPECT_EQ(lines[6], "The user's next message: " + std::string(600, 'n') + "…");

  // Without a run, a user message before it or one after it, those lines are left out.
  auto last = read_practice_turn(scope, "a2");
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(*last, "Turn a2 on 2026-03-10.\nThe user asked: later\nThe answer: done");
  // A user message, a turn of another project and an id that does not exist all give the same
  // error.
  for (const char* id : {"u1", "a9", "nope"}) {
    auto refused = read_practice_turn(scope, id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().text(), "practice_turn_unknown") << id;
  }
  auto answer = call("practice_turn_read", R"({"scope":["project","p1"],"messageId":"a2"})");
  ASSERT_TRUE(answer.ok) << answer.json;
  // The turn is returned as one JSON string, so its newlines arrive escaped.
  EXPECT_EQ(answer.json, json::write(bj::value(*last)));
  EXPECT_TRUE(call("practice_turn_read", R"({"scope":["project","p1"]})")
                  .error()
                  .starts_with("invalid args `messageId` for command `practice_turn_read`: "));
}

// Only the answer's first 30 parts are looked at for tool calls; an error text is put on one
// line and clipped; a blank user message and a run that ended in error without a code.
TEST_F(PracticeEpisodeTest, ATurnsToolCallsEndingAndClippingFollowTheirBounds) {
  add_message("u1", "th-1", "user", at(10, 1), R"([{"type":"text","text":"   "}])");
  // No code is given for this run, which is why the ending below shows empty brackets.
  add_run("run-e", "th-1", "error");
  bj::array parts;
  parts.push_back(bj::object{{"toolName", "lookup"},
                             {"state", "output-error"},
                             {"errorText", "first line\n  second\tline " + std::string(300, 'e')}});
  // Without a "state" the call is still listed, as "unknown".
  parts.push_back(bj::object{{"toolName", "plain"}});
  // The two tool parts take places 0 and 1 and these fill 2 to 29, so "late" is the 31st part, the
  // first one past the bound.
  for (int i = 2; i < 30; ++i) parts.push_back(bj::object{{"type", "text"}, {"text", "a"}});
  parts.push_back(bj::object{{"toolName", "late"}, {"state", "output-available"}});
  add_message("a1", "th-1", "assistant", at(10, 2), json::write(parts), "run-e");
  // Exactly 2000 characters is the longest answer shown whole; a3, with 2500, is cut to 2000 and
  // marked with the ellipsis.
  add_message("a2", "th-1", "assistant", at(10, 3),
              json::write(bj::array{bj::object{{"type", "text"}, {"text", std::string(2000, 'x')}}}));
  add_message("a3", "th-1", "assistant", at(10, 4),
              json::write(bj::array{bj::object{{"type", "text"}, {"text", std::string(2500, 'y')}}}));
  const PracticeScope scope{PracticeScopeKind::kProject, "p1"};

  auto first = read_practice_turn(scope, "a1");
  ASSERT_TRUE(first) << first.error().text();
  const std::string error_line = "first line second line " + std::string(300, 'e');
  // The blank user message gives no "The user asked" line. The error text is flattened to one line
  // first and clipped afterwards: 23 characters of words and 177 of the e's make up the 200. Only
  // the start is compared, so how the 28 short text parts are joined in the answer is left open.
  EXPECT_TRUE(first->starts_with(
      "Turn a1 on 2026-03-10.\nTool calls, in order: lookup failed: " +
      error_line.substr(0, 200) + "…; plain (unknown)\nThe turn ended error ().\nThe answer: "))
      << *first;
  EXPECT_EQ(first->find("late"), std::string::npos) << *first;
  struct Case {
    std::string id;
    std::string answer;
  };
  for (const Case& c : std::vector<Case>{{"a2", std::string(2000, 'x')},
                                         {"a3", std::string(2000, 'y') + "…"}}) {
    auto turn = read_practice_turn(scope, c.id);
    ASSERT_TRUE(turn) << turn.error().text();
    EXPECT_EQ(*turn, "Turn " + c.id + " on 2026-03-10.\nThe answer: " + c.answer) << c.id;
  }
}

}  // namespace
}  // namespace nuvra::commands::skills::practices::episodes
