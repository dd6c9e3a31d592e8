// The practice review: the due rule and evidence rule as tables, the ranking, a pass with the
// job queue's stand-in (nothing queued, said once), and passes over a fixture with a job
// queue of the test's own under a fixed clock: personal reviews and their weekly reference,
// the 7-day gap, settings and pauses, covered and web-only evidence, and the project budget,
// ranking and filters; the two review switches and their commands.
#include "commands/skills/practices/review/practice_review.h"

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/skills/practices/personal_agents.h"
#include "commands/skills/practices/practice_store.h"
#include "commands/skills/practices/practice_test_fixture.h"
#include "commands/skills/practices/review/review_settings.h"
#include "platform/override.h"
#include "storage/app_database.h"
#include "utils/json_reader.h"
#include "utils/logging.h"

namespace nuvra::commands::skills::practices::review {
namespace {

namespace bj = boost::json;
namespace ep = episodes;
using ep::PracticeEpisode;
using ep::PracticeEpisodeKind;
using std::chrono::hours;

// A day of March 2026, at noon unless an hour is given. The 20th is the Friday of ISO week 12,
// which runs from the 16th to the 22nd.
Timestamp day(int d, int h = 12) {
  return Timestamp(std::chrono::sys_days(std::chrono::year(2026) / 3 / d)) + hours(h);
}

TEST(PracticeReviewRulesTest, DueRule) {
  const Timestamp now = day(20);
  // The open job is 19 days old, well past the gap, so in_flight alone must be what refuses it.
  const ScheduledJobState open{day(1), true};
  const ScheduledJobState untimed{std::nullopt, false};
  // One hour short of seven days; the next state sits exactly on the limit, so together they pin
  // the comparison to "less than".
  const ScheduledJobState recent{now - hours(7 * 24 - 1), false};
  const ScheduledJobState week{now - hours(7 * 24), false};
  struct Case {
    std::optional<ScheduledJobState> last;
    std::optional<Timestamp> evidence;
    bool due;
  };
  // In order: no evidence, first review, open job, job without a time, gap not over, then three
  // cases exactly at the gap. Those last three differ in the evidence alone: newer than the review
  // is due, while the same instant or a day earlier is not.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {std::nullopt, day(19), true},
      {open, day(19), false},
      {untimed, day(1), true},
      {recent, day(19), false},
      {week, day(19), true},
      {week, now - hours(7 * 24), false},
      {week, now - hours(8 * 24), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(practice_review_due(now, cases[i].last, cases[i].evidence), cases[i].due)
        << "case " << i;
  }
}

TEST(PracticeReviewRulesTest, EvidenceAndRanking) {
  PracticeEpisode web;
  web.kind = PracticeEpisodeKind::kToolFailed;
  web.fingerprint = "tool:web_fetch:web_http_status";
  EXPECT_FALSE(counts_as_review_evidence(web));
  web.fingerprint = "tool:web_fetch:web_http_failed";
  EXPECT_FALSE(counts_as_review_evidence(web));
  web.fingerprint = "tool:web_fetch:connection_refused";
  EXPECT_TRUE(counts_as_review_evidence(web));
  // The same ending on a failed run counts, because the web exclusion is limited to failed tools.
  web.kind = PracticeEpisodeKind::kRunFailed;
  web.fingerprint = "tool:x:web_http_status";
  EXPECT_TRUE(counts_as_review_evidence(web));

  // Two corrections put "b" first although its evidence is the oldest. Among the rest, "c" and "d"
  // (day 12) beat "a" (day 10), and their own tie keeps the input order, so a limit of 3 cuts "a".
  const std::vector<PracticeReviewCandidate> candidates = {
      {"a", 1, day(10)}, {"b", 2, day(5)}, {"c", 1, day(12)}, {"d", 1, day(12)}};
  EXPECT_EQ(rank_review_projects(candidates, 3), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(rank_review_projects(candidates, 0), std::vector<std::string>{});
}

TEST(PracticeReviewRulesTest, RequestTexts) {
  EXPECT_EQ(personal_review_request(false),
            "Look back at what went wrong lately and the work you keep doing, and draft the ways "
            "of working worth keeping.");
  EXPECT_EQ(project_review_request(false, "Atlas"),
            "Look back at what went wrong or was corrected lately in the project \"Atlas\", and "
            "draft the ways of working this project should keep.");
  EXPECT_EQ(
      project_review_request(true, "Atlas"),
      "回顾项目「Atlas」里最近没做好、被纠正过的地方，把值得这个项目以后照着做的做法起草出来。");
}

// A queue over the test's job table, as the personal agents' queue inserts its rows.
class TableJobs final : public PersonalAgentJobs {
 public:
  bool available() const override { return true; }
  // A repeated idempotency key inserts no row, yet the call still succeeds and is recorded in
  // requests. A request count therefore shows accepted calls, not rows.
  Status enqueue_personal_agent_job(const PersonalAgentJobRequest& r) const override {
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    NUVRA_TRY_LET(storage::Statement s,
                  db.prepare("INSERT INTO personal_agent_jobs (id, project_id, role_id, source, "
                             "source_ref, idempotency_key, request_text, status, created_at, "
                             "updated_at) VALUES ('job-' || ?4, 'p', ?1, ?2, ?3, ?4, ?5, "
                             "'queued', ?6, ?6) ON CONFLICT(idempotency_key) DO NOTHING"));
    // Reads the clock the fixture has replaced, so created_at follows the test's time. The pass
    // depends on that column to find the newest job and to count the week's project reviews.
    const std::string now = format_rfc3339(nuvra::now());
    NUVRA_TRY(s.bind_text(1, r.role_id));
    NUVRA_TRY(s.bind_text(2, r.source));
    NUVRA_TRY(s.bind_text(3, r.source_ref.value_or("")));
    NUVRA_TRY(s.bind_text(4, r.idempotency_key));
    NUVRA_TRY(s.bind_text(5, r.request_text));
    NUVRA_TRY(s.bind_text(6, now));
    NUVRA_TRY(s.run());
    // Recorded after the insert has run, so a failed statement leaves no request behind.
    requests.push_back(r);
    return ok();
  }
  // Mutable because the interface makes the enqueue call const.
  mutable std::vector<PersonalAgentJobRequest> requests;
};

class PracticeReviewTest : public testing::PracticeTest {
 protected:
  void SetUp() override {
    PracticeTest::SetUp();
    // The week in a reference comes from local time, so the zone is fixed to keep the expected
    // stamps the same on every machine.
    env_.set("TZ", "UTC");
    env_.set("NUVRA_LOCALE", "en");
    create_job_table();
    clock_.set(day(20));
  }

  // A failed tool on two days in the role's own conversation.
  void role_with_evidence(const std::string& role, std::string_view extra = "",
                          std::string_view error = "Error: connection_refused") {
    add_personal_agent(role, "resident", extra);
    const std::string thread = "personal-agent:" + role;
    add_thread(thread);
    const std::string parts = json::write(bj::array{
        bj::object{{"toolName", "web_fetch"}, {"state", "output-error"}, {"errorText", error}}});
    // The ids, here "<role>-a" and "<role>-b", matter: a draft that names them as evidence covers
    // the episode.
    add_message(role + "-a", thread, "assistant", format_rfc3339(day(12)), parts);
    add_message(role + "-b", thread, "assistant", format_rfc3339(day(14)), parts);
  }
  // A project whose user corrected an answer on two days from `first_day`; with `two_kinds`
  // also a page on the two days after: two user_corrected episodes.
  void project_with_corrections(const std::string& id, int first_day, bool two_kinds = false) {
    add_project(id, "Name " + id);
    const std::string thread = "th-" + id;
    add_thread(thread, id);
    const int turns = two_kinds ? 4 : 2;
    for (int i = 0; i < turns; ++i) {
      // The first two answers have no parts and the later two create a page, which is what splits
      // the corrections into two episodes. With first_day 10 and two_kinds, the turns fall on the
      // 10th to the 13th.
      const std::string parts =
          i < 2 ? "[]" : R"([{"toolName":"create_page","state":"output-available"}])";
      add_message(fmt::format("{}-a{}", id, i), thread, "assistant",
                  format_rfc3339(day(first_day + i)), parts);
      // The complaint comes an hour after the answer it corrects, so the order within each day is
      // unambiguous.
      add_message(fmt::format("{}-u{}", id, i), thread, "user",
                  format_rfc3339(day(first_day + i) + hours(1)),
                  R"([{"type":"text","text":"wrong again"}])");
    }
  }
  std::size_t pass() {
    // A failed pass is reported as a test failure and returned as 0, so the expectations that
    // follow can still run.
    auto queued = run_practice_review(clock_.now());
    EXPECT_TRUE(queued) << queued.error().text();
    return queued ? *queued : 0;
  }
  std::vector<std::string> refs() const {
    std::vector<std::string> out;
    // Dereferenced without a check because run_practice_review sets source_ref on both kinds of
    // job. The result keeps the order of queueing.
    for (const auto& r : jobs_.requests) out.push_back(*r.source_ref);
    return out;
  }

  // The declaration order matters: members are destroyed in reverse, so each override goes before
  // the clock or queue it refers to.
  ManualClock clock_;
  ScopedClockForTesting scoped_clock_{clock_};
  TableJobs jobs_;
  platform::ScopedOverride<PersonalAgentJobs> jobs_override_{jobs_};
};

using PracticeReviewStandinTest = testing::PracticeTest;

// Uses the plain practice fixture, without the job queue override, so the pass meets an
// unavailable queue.
TEST_F(PracticeReviewStandinTest, WithoutAJobQueueNothingIsQueuedAndThatIsSaidOnce) {
  log::CaptureSink sink("info");
  EXPECT_EQ(*run_practice_review(day(20)), 0u);
  EXPECT_EQ(*run_practice_review(day(20)), 0u);
  int said = 0;
  for (const std::string& line : sink.lines()) {
    said += line.find("[Practices] practice review queues nothing") != std::string::npos;
  }
  // At most one and not exactly one: the flag lasts for the whole process, so an earlier test may
  // already have used up the message.
  EXPECT_LE(said, 1);
}

TEST_F(PracticeReviewTest, ARoleIsReviewedOncePerWeek) {
  // The assistant has no episodes of its own here, so the single job expected below must be the
  // one for r1.
  add_personal_agent("pa", "personal_assistant");
  role_with_evidence("r1");
  EXPECT_EQ(pass(), 1u);
  ASSERT_EQ(jobs_.requests.size(), 1u);
  const PersonalAgentJobRequest& job = jobs_.requests[0];
  EXPECT_EQ(job.role_id, "r1");
  EXPECT_EQ(job.source, "schedule");
  EXPECT_EQ(job.source_ref, "practice-review:r1:2026-W12");
  EXPECT_EQ(job.idempotency_key, "practice-review:r1:2026-W12");
  EXPECT_EQ(job.request_text, personal_review_request(false));
  // The job is still queued: not again.
  EXPECT_EQ(pass(), 0u);
  // Finished at 13:00, an hour after the pass at noon. The gap runs from this time and not from
  // when the job was created.
  exec(
      "UPDATE personal_agent_jobs SET status = 'completed', finished_at = "
      "'2026-03-20T13:00:00+00:00'");
  // One hour after the finish: the job is no longer open, so now the gap is what refuses the role.
  clock_.set(day(20) + hours(2));
  EXPECT_EQ(pass(), 0u);
  // Six days and 23 hours later, with new evidence: still too soon; at seven days it is due.
  add_message("r1-c", "personal-agent:r1", "assistant", format_rfc3339(day(25)),
              json::write(bj::array{bj::object{{"toolName", "web_fetch"},
                                               {"state", "output-error"},
                                               {"errorText", "Error: connection_refused"}}}));
  // 27 March 12:00, one hour before the gap ends; the next step moves to 13:00, exactly seven days
  // after the finish.
  clock_.set(day(20) + hours(1 + 7 * 24 - 1));
  EXPECT_EQ(pass(), 0u);
  clock_.set(day(20) + hours(1 + 7 * 24));
  EXPECT_EQ(pass(), 1u);
  // The new date lies in week 13, so the idempotency key differs from the first one and the queue
  // accepts a second row.
  EXPECT_EQ(refs().back(), "practice-review:r1:2026-W13");
}

TEST_F(PracticeReviewTest, SettingsPausesAndWhatCountsAsEvidence) {
  // A JSON false turns the review off. The string "false" on the next role does not, which is why
  // text-off is the one role still reviewed at the end.
  role_with_evidence("off", R"(,"practiceReview":false)");
  role_with_evidence("text-off", R"(,"practiceReview":"false")");
  role_with_evidence("paused", R"(,"paused":{"since":"x"})");
  // This text makes the failures web status ones, which counts_as_review_evidence drops.
  role_with_evidence("web", "", "web_http_status 502");
  role_with_evidence("covered");
  // Evidence of its own, but another owner's: never reviewed here.
  role_with_evidence("stranger");
  exec(
      "UPDATE company_roles SET config_json = json_set(config_json, '$.personalAgent.ownerRef', "
      "'user:u2') WHERE id = 'stranger'");
  // The draft has the role as its scope and both of its messages as evidence, which marks the
  // episode as covered and leaves nothing new to review.
  PracticeDraft draft;
  draft.id = "pd-1";
  draft.scope = {PracticeScopeKind::kRole, "covered"};
  draft.evidence = {"covered-a", "covered-b"};
  draft.created_at = "2026-03-15T00:00:00+00:00";
  ASSERT_TRUE(write_practice_draft(practice_drafts_dir() / "pd-1.json", draft));
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(refs(), std::vector<std::string>{"practice-review:text-off:2026-W12"});
}

TEST_F(PracticeReviewTest, ProjectReviewsShareAWeeklyBudgetOnTheAssistant) {
  add_personal_agent("pa", "personal_assistant");
  // One correction episode on the 10th and 11th. p-rich has two episodes, and p-late has one with
  // newer evidence, so the ranking has a real choice to make.
  project_with_corrections("p-two", 10);
  project_with_corrections("p-rich", 10, true);
  project_with_corrections("p-late", 15);
  // Would rank high on its corrections, but the id prefix keeps it out of the list.
  project_with_corrections("personal-project-x", 15, true);
  project_with_corrections("p-archived", 15, true);
  // The value need not be a time: the query merely tests for NULL.
  exec("UPDATE projects SET archived_at = 'x' WHERE id = 'p-archived'");
  // Both jobs were created within seven days of the 20th, which leaves a budget of 1. The second
  // carries W11 although the 16th is in week 12: the count goes by created_at, not by the week in
  // the reference.
  add_job("practice-review:project:old-1:2026-W11", "completed", format_rfc3339(day(15)));
  add_job("practice-review:project:old-2:2026-W11", "completed", format_rfc3339(day(16)));
  // One review left this week: the project with the most corrections, not the latest one.
  EXPECT_EQ(pass(), 1u);
  ASSERT_EQ(jobs_.requests.size(), 1u);
  EXPECT_EQ(jobs_.requests[0].role_id, "pa");
  EXPECT_EQ(refs(), std::vector<std::string>{"practice-review:project:p-rich:2026-W12"});
  EXPECT_EQ(jobs_.requests[0].request_text, project_review_request(false, "Name p-rich"));
  // Three project reviews in seven days: none more.
  EXPECT_EQ(pass(), 0u);
}

TEST_F(PracticeReviewTest, ProjectRankingAndTheProjectSwitch) {
  add_personal_agent("pa", "personal_assistant");
  // Both projects have a single correction episode, so the date of the evidence decides and p-late
  // comes first. The budget of 3 is not reached, so a project missing from the result was filtered
  // out and not cut off.
  project_with_corrections("p-two", 10);
  project_with_corrections("p-late", 15);
  // Only repeated tasks: enough for a role, never for a project.
  add_project("p-tasks", "Tasks");
  add_thread("th-tasks", "p-tasks");
  for (int i = 0; i < 3; ++i) {
    add_message(fmt::format("t{}", i), "th-tasks", "assistant", format_rfc3339(day(10 + i)),
                R"([{"toolName":"create_page","state":"output-available"}])");
    add_message(fmt::format("tu{}", i), "th-tasks", "user", format_rfc3339(day(10 + i) + hours(1)),
                R"([{"type":"text","text":"thanks"}])");
  }
  // A project bound to a cloud workspace is reviewed there, never here.
  project_with_corrections("p-cloud", 16);
  exec(
      "INSERT INTO cloud_workspace_links (id, local_tenant_id, local_company_id, "
      "local_project_id, account_id, cloud_organization_id, cloud_workspace_id, last_synced_at, "
      "created_at, updated_at) VALUES ('l1', 't1', 'c1', 'p-cloud', 'a', 'o', 'w', 'x', 'x', 'x')");
  EXPECT_EQ(pass(), 2u);
  EXPECT_EQ(refs(), (std::vector<std::string>{"practice-review:project:p-late:2026-W12",
                                              "practice-review:project:p-two:2026-W12"}));
  // Without this the open jobs would refuse both projects by themselves, and a result of 0 would
  // prove nothing about the switch.
  exec("DELETE FROM personal_agent_jobs");
  jobs_.requests.clear();
  ASSERT_TRUE(set_project_practice_review(false));
  EXPECT_EQ(pass(), 0u);
}

TEST_F(PracticeReviewTest, ChineseRequestsAndReadOnly) {
  env_.set("NUVRA_LOCALE", "zh-CN");
  role_with_evidence("r1");
  // The role already has evidence that is due, as the pass after the switch back shows, so
  // read-only mode alone explains the 0.
  set_read_only(true);
  EXPECT_EQ(pass(), 0u);
  set_read_only(false);
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(jobs_.requests.at(0).request_text, personal_review_request(true));
}

TEST_F(PracticeReviewTest, LastScheduledJobOfAPrefix) {
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  // The table exists but holds no such job: the call succeeds and the optional inside is empty.
  EXPECT_FALSE(*last_scheduled_job(*db, "practice-review:r1:"));
  add_job("practice-review:r1:2026-W10", "completed", "2026-03-02T00:00:00+00:00",
          "2026-03-02T05:00:00+00:00");
  // Newer than the r1 job and still open. Were it matched by the r1 prefix, in_flight would be
  // true; the closing colon keeps it out.
  add_job("practice-review:r10:2026-W11", "queued", "2026-03-09T00:00:00+00:00");
  auto last = last_scheduled_job(*db, "practice-review:r1:");
  ASSERT_TRUE(last && *last);
  EXPECT_FALSE((*last)->in_flight);
  EXPECT_EQ((*last)->time, parse_rfc3339("2026-03-02T05:00:00+00:00").value());
  // The newest r1 job now has no finish time and an unreadable update time, so the state is open
  // with no time, and the older job's time is not borrowed.
  add_job("practice-review:r1:2026-W11", "claimed", "2026-03-09T00:00:00+00:00", "", "not a time");
  last = last_scheduled_job(*db, "practice-review:r1:");
  EXPECT_TRUE((*last)->in_flight);
  EXPECT_FALSE((*last)->time);
  // Makes the statement fail to prepare, which must come back as an error and not as "no job yet".
  exec("DROP TABLE personal_agent_jobs");
  EXPECT_EQ(last_scheduled_job(*db, "x").error().text(), "personal_agent_job_unavailable");
}

TEST_F(PracticeReviewTest, SwitchesStoreBooleansAndNothingElse) {
  add_personal_agent("pa", "personal_assistant", R"(,"other":{"kept":1})");
  add_personal_agent("res", "resident");
  auto stored = [&](const char* role) {
    auto v = json::parse(storage::first_column_text(
        fmt::format("SELECT config_json FROM company_roles WHERE id = '{}'", role)));
    EXPECT_TRUE(v);
    return v ? *v : bj::value();
  };
  // Without a role id the switch goes to the personal assistant, and the call returns the value it
  // stored.
  EXPECT_EQ(*set_practice_review(std::nullopt, false), false);
  EXPECT_EQ(stored("pa").at("personalAgent").at("practiceReview"), false);
  // The unrelated key survives, so the setter edits the settings in place and does not rewrite
  // them.
  EXPECT_EQ(stored("pa").at("personalAgent").at("other").at("kept"), 1);
  // The padded id still finds the role, and the switch lands on "res" and not on the assistant.
  EXPECT_EQ(*set_practice_review(" res ", true), true);
  EXPECT_EQ(stored("res").at("personalAgent").at("practiceReview"), true);
  EXPECT_EQ(set_practice_review("nope", true).error().text(), "personal_agent_scope_unavailable");
  // A role that fails its scope check is refused with the check's text and keeps its document.
  add_role("stray", R"({"personalAgent":{"purpose":"resident","ownerRef":"user:someone",)"
                    R"("projectId":"agents-home"}})");
  EXPECT_EQ(set_practice_review("stray", false).error().text(),
            "personal_scope_local_bound_role_required");
  EXPECT_FALSE(stored("stray").at("personalAgent").as_object().contains("practiceReview"));
  auto answer = call("assistant_set_project_practice_review", R"({"enabled":false})");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "false");
  // The two switches live under separate keys: turning off project reviews leaves the assistant's
  // own setting as it was.
  EXPECT_EQ(stored("pa").at("personalAgent").at("practiceReviewProjects"), false);
  EXPECT_EQ(stored("pa").at("personalAgent").at("practiceReview"), false);
  // A null roleId acts like a missing one and picks the assistant. This also stores the true that
  // the last check relies on.
  EXPECT_EQ(call("assistant_set_practice_review", R"({"roleId":null,"enabled":true})").json,
            "true");
  set_read_only(true);
  EXPECT_EQ(call("assistant_set_practice_review", R"({"enabled":false})").error(),
            "当前处于只读模式，已阻止写操作: personal_agent.practice_review");
  EXPECT_EQ(set_project_practice_review(true).error().text(),
            "当前处于只读模式，已阻止写操作: personal_agent.practice_review");
  // Still the true stored before read-only mode, so the refused call to turn it off changed
  // nothing.
  EXPECT_EQ(stored("pa").at("personalAgent").at("practiceReview"), true);
}

}  // namespace
}  // namespace nuvra::commands::skills::practices::review
