// The personal assistant and its job queue as the assistant page drives them on head-less
// nuvra_desktop: open (once one project and role), new conversations, twin enqueues and twin
// claims from two connections, bind and finish, kills with claimed jobs, scheduled chat
// targets and executor results queued as jobs.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/json_keys.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

// An id made of `prefix` and `digits` lower-case hexadecimal digits, no hyphen among them.
::testing::AssertionResult hex_id(const bj::value& id, std::string_view prefix,
                                  std::size_t digits) {
  // A value that is not a string is taken as its JSON text, so the failure message can show what
  // came instead; a null becomes `null`, which cannot start with the letter prefixes passed in
  // this document.
  const std::string text = id.is_string() ? std::string(id.as_string()) : bj::serialize(id);
  // The length must match exactly, so a longer id fails as well as a shorter one: `personal-job-`
  // has 13 characters and with 32 digits the text must have 45. The loop then starts behind the
  // prefix and stops at the first wrong character, because `ok` is part of its condition.
  bool ok = text.starts_with(prefix) && text.size() == prefix.size() + digits;
  for (std::size_t i = prefix.size(); ok && i < text.size(); ++i) {
    ok = (text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f');
  }
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << text << " is not " << prefix << " and " << digits << " lower-case hexadecimal digits";
}

// A time as the queue and the pairing store write it: UTC with "+00:00", and no fraction or
// 3, 6 or 9 digits of one.
bool store_time(const bj::value& time) {
  // Static, so the pattern is compiled once for the whole run. It checks the shape and not the
  // calendar: month 13 would pass, while `2030-01-01T09:00:00Z` and a fraction such as `.12` would
  // not.
  static const std::regex form(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  // The kind is tested before the text is taken, so a null time makes the answer false instead of
  // throwing out of the test. `regex_match` must cover the whole string, so nothing may stand
  // before or behind the time.
  return time.is_string() && std::regex_match(std::string(time.as_string()), form);
}

// `prefix` and the first `chars` characters of a lower-case hyphenated UUID.
::testing::AssertionResult uuid_token(const bj::value& id, std::string_view prefix,
                                      std::size_t chars) {
  const std::string text = id.is_string() ? std::string(id.as_string()) : bj::serialize(id);
  // The size is settled before the loop reads `text[prefix.size() + i]`; with a wrong size `ok` is
  // false and the loop does not run, which keeps the index inside the text.
  bool ok = text.starts_with(prefix) && text.size() == prefix.size() + chars;
  for (std::size_t i = 0; ok && i < chars; ++i) {
    const char c = text[prefix.size() + i];
    // A UUID is grouped 8-4-4-4-12, so its hyphens stand at 8, 13, 18 and 23. With 24 characters
    // the last one, index 23, is a hyphen; with 12 the text is eight digits, a hyphen and three
    // digits.
    ok = (i == 8 || i == 13 || i == 18 || i == 23)
             ? c == '-'
             : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  }
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text << " is not " << prefix << " and the first " << chars
                                       << " characters of a hyphenated UUID";
}

// The base fixture supplies the running program, its connections and the call helpers. Added here
// are a view of the job queue read through the page's own list command, and a way to have two
// calls under way at once, which the helpers that wait for their answer cannot give.
class PersonalAgentChannelTest : public testing::DesktopChannelTest {
 protected:
  PersonalAgentChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // Asks for at most 50 jobs, so a test that counts with it must stay below that. An answer that
  // is no array becomes an empty list, and a size check then fails in plain numbers instead of
  // throwing.
  bj::array jobs() {
    bj::value v = ok("personal_agent_job_list", bj::object{{"limit", 50}});
    return v.is_array() ? v.as_array() : bj::array{};
  }
  // Reads the queue afresh on each call, so two calls in a row may see two states of the job. An
  // unknown id gives an empty object, on which `.at("status")` throws; check `empty()` first where
  // the job may be absent. The job is returned as a copy because the listing ends with the call.
  bj::object job(const std::string& id) {
    for (const bj::value& j : jobs()) {
      if (j.at("id").as_string() == id) return j.as_object();
    }
    return {};
  }
  // Sends the same call on both connections before reading either answer.
  std::pair<bj::object, bj::object> twins(std::string_view command, bj::object args0,
                                          bj::object args1) {
    // Gives each pair of calls two ids of its own: the first pair gets 5002 and 5003, the second
    // 5004 and 5005. A repeated id could let a later pair accept an answer meant for an earlier
    // one.
    const int a = 5000 + 2 * ++twin_;
    const int b = a + 1;
    // Nothing may be read between this send and the next. Waiting for the first answer here would
    // put the calls one after the other, and the race the tests are about would be gone.
    EXPECT_TRUE(channel(0).send(
        bj::object{{"id", a}, {"window", "main"}, {"command", command}, {"args", args0}}));
    EXPECT_TRUE(channel(1).send(
        bj::object{{"id", b}, {"window", "main"}, {"command", command}, {"args", args1}}));
    // Builds the test for one answer. Events come over the same connection without a matching
    // `id`, so the key is looked up with `if_contains`, which gives a null pointer for an absent
    // key, and its kind is checked before the number is read.
    auto answer = [](int id) {
      return [id](const bj::object& o) {
        const bj::value* got = o.if_contains("id");
        return got && got->is_int64() && got->as_int64() == id;
      };
    };
    auto first = channel(0).next(answer(a));
    auto second = channel(1).next(answer(b));
    EXPECT_TRUE(first && second);
    // With an answer missing, the pair holds two empty objects. The expectation above has already
    // failed by then, and a caller's `.at("ok")` on them throws, so the test cannot go on with
    // half a pair.
    if (!first || !second) return {};
    return {first->as_object(), second->as_object()};
  }
  // Counts the pairs sent so far. It is raised before use, so the first pair counts as 1, and the
  // ids in `twins` depend on it not being reset within a test.
  int twin_ = 0;
};

// Follows jobs through one data folder in three stages: a job taken by one of two pages and
// finished, a job killed after a run was bound to it, and a job killed while merely claimed. Each
// stage relies on the one before having left no queued job, since the claims do not name the job
// they want.
TEST_F(PersonalAgentChannelTest, OpenTheAssistantAndRunItsJobsAcrossKills) {
  start_desktop(2);
  const bj::value opened = ok("personal_agent_open", bj::object{});
  ASSERT_TRUE(opened.is_object()) << bj::serialize(opened);
  const std::string role_id(opened.at("roleId").as_string());
  EXPECT_EQ(opened.at("kind"), "assistant");
  EXPECT_EQ(opened.at("sessionId").as_string(), "personal-agent:" + role_id);
  // A role id of blanks counts as no role id: the second connection is given the same role and
  // project as the first instead of a refusal. An id that names no role, tried next, is refused
  // and does not create one.
  const bj::value again = ok(1, "personal_agent_open", bj::object{{"roleId", "  "}});
  EXPECT_EQ(again.at("roleId"), opened.at("roleId"));
  EXPECT_EQ(again.at("projectId"), opened.at("projectId"));
  EXPECT_EQ(refused("personal_agent_open", bj::object{{"roleId", "nobody"}}),
            "personal_agent_scope_unavailable");

  const bj::value fresh = ok("personal_agent_new_conversation", bj::object{});
  const std::string session(fresh.at("sessionId").as_string());
  // `rfind` with position 0 can match at the very start alone, so this is a prefix check. A new
  // conversation keeps the assistant's session id and adds `:c:` and a part of its own.
  EXPECT_EQ(session.rfind("personal-agent:" + role_id + ":c:", 0), 0u);
  // The new conversation becomes the current one: opening without arguments now answers its
  // session and no longer the plain `personal-agent:` id from the first open.
  EXPECT_EQ(ok("personal_agent_open", bj::object{}).at("sessionId").as_string(), session);

  // The same client request from two connections at once is one job.
  auto [e0, e1] = twins("personal_agent_job_enqueue",
                        {{"request", "summarise my day"}, {"clientRequestId", "req-1"}},
                        {{"request", "summarise my day"}, {"clientRequestId", "req-1"}});
  // `twins` hands back whole answers, so success and value are looked up here by hand. These are
  // assertions because a refused call could leave no `value` to read the job id from.
  ASSERT_TRUE(e0.at("ok").as_bool()) << bj::serialize(e0);
  ASSERT_TRUE(e1.at("ok").as_bool()) << bj::serialize(e1);
  const std::string first_id(e0.at("value").at("id").as_string());
  EXPECT_TRUE(hex_id(e0.at("value").at("id"), "personal-job-", 32));
  // The second caller gets the existing job's id as a normal success, so a page that sends its
  // request again need not treat the repeat as an error.
  EXPECT_EQ(e1.at("value").at("id").as_string(), first_id);
  EXPECT_EQ(jobs().size(), 1u);
  // Were this request queued in spite of the refusal, the twin claim below would find two jobs,
  // and both pages could win one.
  EXPECT_EQ(refused("personal_agent_job_enqueue",
                    bj::object{{"request", "x"}, {"clientRequestId", std::string(129, 'c')}}),
            "personal_agent_job_invalid_input");
  // Every enqueue tells the page, on every connection.
  for (int index : {0, 1}) {
    // The announcement may have arrived before the twin answers were read, so it is searched for
    // with a cursor starting at 0, set anew for each connection.
    std::size_t cursor = 0;
    EXPECT_TRUE(channel(index).next_from(cursor, [](const bj::object& o) {
      const bj::value* event = o.if_contains("event");
      return event && *event == "personal-agent-job-queued";
    })) << index;
  }

  // Two pages claim at once: one gets the job.
  auto [c0, c1] = twins("personal_agent_job_claim", {{"pageInstanceId", "page-a"}},
                        {{"pageInstanceId", "page-b"}});
  // Finding nothing to claim is a success with a null value and not a refusal, so both answers
  // must be `ok` whichever page was first.
  ASSERT_TRUE(c0.at("ok").as_bool() && c1.at("ok").as_bool());
  const bool a_won = !c0.at("value").is_null();
  // For two booleans, being unequal means that exactly one is true. Both pages winning gives true
  // and true, neither winning gives false and false, and both cases fail here.
  EXPECT_NE(a_won, !c1.at("value").is_null());
  const std::string winner = a_won ? "page-a" : "page-b";
  const std::string loser = a_won ? "page-b" : "page-a";
  EXPECT_EQ((a_won ? c0 : c1).at("value").at("claimedBy").as_string(), winner);

  // The losing page tries first, while no run is bound yet, so the refusal can come from nothing
  // but the claim being held by the other page.
  EXPECT_EQ(refused("personal_agent_job_bind_run",
                    bj::object{{"jobId", first_id}, {"pageInstanceId", loser}, {"chatRunId", "r"}}),
            "personal_agent_job_claim_changed");
  const bj::value bound =
      ok("personal_agent_job_bind_run",
         bj::object{{"jobId", first_id}, {"pageInstanceId", winner}, {"chatRunId", "run-1"}});
  EXPECT_EQ(bound.at("chatRunId"), "run-1");
  // `done` is no status a job can finish with. The refusal leaves the claim as it was, which is
  // why the same page can finish the job properly in the next call.
  EXPECT_EQ(
      refused("personal_agent_job_finish",
              bj::object{{"jobId", first_id}, {"pageInstanceId", winner}, {"status", "done"}}),
      "personal_agent_job_invalid_status");
  const bj::value finished = ok("personal_agent_job_finish", bj::object{{"jobId", first_id},
                                                                        {"pageInstanceId", winner},
                                                                        {"status", "completed"},
                                                                        {"outcomeCode", "quiet"}});
  EXPECT_EQ(finished.at("status"), "completed");
  EXPECT_EQ(finished.at("outcomeCode"), "quiet");
  // Finishing gives up the claim: the holder is null again, though `winner` was the page that
  // finished the job.
  EXPECT_EQ(finished.at("claimedBy"), nullptr);

  // A claimed and bound job is failed by the restart; an unbound one is queued again.
  const std::string bound_id(
      ok("personal_agent_job_enqueue", bj::object{{"request", "one"}, {"clientRequestId", "req-2"}})
          .at("id")
          .as_string());
  // The first job is completed, so the one just queued is what a claim must return. An assertion,
  // since the bind, the kill and the checks after the restart all speak of this id.
  ASSERT_EQ(
      ok("personal_agent_job_claim", bj::object{{"pageInstanceId", "page-a"}}).at("id").as_string(),
      bound_id);
  // Binding a run is the one step that sets this job apart from `loose_id` further down, and it
  // decides what the restart makes of the claim.
  ok("personal_agent_job_bind_run",
     bj::object{{"jobId", bound_id}, {"pageInstanceId", "page-a"}, {"chatRunId", "run-2"}});
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  // SIGKILL gives the program no chance to tidy up, so whatever happens to the claim must happen
  // at this start. The old process was waited for first, so that two programs do not work on the
  // same data folder.
  start_desktop(1);
  EXPECT_EQ(job(bound_id).at("status"), "failed");
  EXPECT_EQ(job(bound_id).at("outcomeCode"), "job_interrupted");
  // The count is exactly 1: of the two jobs made so far the first was finished and holds no claim,
  // and the second is the one cut off.
  EXPECT_NE(
      testing::read_file(log_).find("[PersonalAgent] recovered 1 job claim(s) after a restart"),
      std::string::npos)
      << testing::read_file(log_);

  const std::string loose_id(
      ok("personal_agent_job_enqueue", bj::object{{"request", "two"}, {"clientRequestId", "req-3"}})
          .at("id")
          .as_string());
  // The job failed by the restart is still in the list, yet the claim passes it over and returns
  // the new one; a failed job is not handed out again.
  ASSERT_EQ(
      ok("personal_agent_job_claim", bj::object{{"pageInstanceId", "page-c"}}).at("id").as_string(),
      loose_id);
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  start_desktop(1);
  // Taken once, so the status, the holder and the attempts below belong to one reading of the
  // queue.
  const bj::object loose = job(loose_id);
  EXPECT_EQ(loose.at("status"), "queued");
  EXPECT_EQ(loose.at("claimedBy"), nullptr);
  // The attempt was counted when the job was claimed, and being queued again does not take it
  // back. The claim below therefore makes it 2, which lets repeated interruptions be seen.
  EXPECT_EQ(loose.at("attempts"), 1);
  const bj::value reclaimed = ok("personal_agent_job_claim", bj::object{{"pageInstanceId", "p"}});
  EXPECT_EQ(reclaimed.at("id").as_string(), loose_id);
  EXPECT_EQ(reclaimed.at("attempts"), 2);
  // The opened assistant survived the kills as it was.
  EXPECT_EQ(ok("personal_agent_open", bj::object{}).at("roleId").as_string(), role_id);
}

// Opens at once on a fresh data folder race to make the assistant and its template copy: each
// finds what the first one made, and all answer the one assistant.
TEST_F(PersonalAgentChannelTest, SixOpensAtOnceMakeOneAssistant) {
  constexpr int kOpens = 6;
  // One connection for each open, so that no request has to wait for another on the same channel.
  start_desktop(kOpens);
  for (int i = 0; i < kOpens; ++i) {
    // All six requests, with ids 7000 to 7005, go out before the first answer is read. Reading
    // inside this loop would let the first open finish making the assistant before the second was
    // sent.
    EXPECT_TRUE(channel(i).send(bj::object{{"id", 7000 + i},
                                           {"window", "main"},
                                           {"command", "personal_agent_open"},
                                           {"args", bj::object{}}}));
  }
  std::vector<std::string> roles;
  for (int i = 0; i < kOpens; ++i) {
    // The predicate takes `i` by value and accepts just the id this connection sent, passing over
    // events that come in between.
    auto answer = channel(i).next([i](const bj::object& o) {
      const bj::value* id = o.if_contains("id");
      return id && id->is_int64() && id->as_int64() == 7000 + i;
    });
    ASSERT_TRUE(answer) << i;
    ASSERT_TRUE(answer->at("ok").as_bool()) << bj::serialize(*answer);
    roles.emplace_back(answer->at("value").at("roleId").as_string());
  }
  // Comparing with the first is enough to prove them all equal. The assertions in the loop above
  // guarantee six entries, so `front()` has something to return.
  for (const std::string& role : roles) EXPECT_EQ(role, roles.front());
  const bj::value templates = ok("opc_template_list", bj::object{});
  std::size_t copies = 0;
  if (templates.is_array()) {
    // Each comparison adds 0 or 1, so `copies` counts the template copies. An answer that is no
    // array leaves it at 0, and the check below fails and prints what came.
    for (const bj::value& t : templates.as_array()) copies += t.at("sourceKind") == "builtin_copy";
  }
  EXPECT_EQ(copies, 1u) << bj::serialize(templates);
}

// Two ways a job gets into the queue without the page asking: a scheduled task aimed at chat, and
// the report of an executor's result. Each job says where it came from in `sourceRef`, by the
// task's id for the first and by the session's id for the second.
TEST_F(PersonalAgentChannelTest, ScheduledChatTargetsAndExecutorResultsBecomeJobs) {
  start_desktop(1);
  const std::string role_id(ok("personal_agent_open", bj::object{}).at("roleId").as_string());
  // The payload names the assistant and carries a request of its own. That request, with its outer
  // blanks removed, becomes the job's text, and `plain prompt` does not. The scheduled time plays
  // no part, because the task is run by hand next.
  const bj::value task =
      ok("scheduled_task_create",
         bj::object{{"input", bj::object{{"title", "Morning"},
                                         {"prompt", "plain prompt"},
                                         {"scheduleType", "once"},
                                         {"scheduleValue", "2030-01-01 09:00"},
                                         {"targetKind", "chat"},
                                         {"executionPayloadJson",
                                          bj::object{{"personalAgent",
                                                      bj::object{{"roleId", role_id},
                                                                 {"request", " check in "}}}}}}}});
  ASSERT_TRUE(task.is_object()) << bj::serialize(task);
  const bj::value run =
      ok("scheduled_task_run_now", bj::object{{"taskId", task.at("id")}, {"requestId", "r-1"}});
  ASSERT_TRUE(run.is_object()) << bj::serialize(run);
  EXPECT_EQ(run.at("status"), "success") << bj::serialize(run);
  // The run reports the id of the job it queued, and its own success means the job was handed
  // over. The job must then be found in the queue under that very id.
  const std::string job_id(run.at("outputJson").at("personalAgentJobId").as_string());
  const bj::object queued = job(job_id);
  // `job` gives an empty object for an id it cannot find, and the reads below would throw on that
  // instead of failing with a clear check.
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.at("source"), "schedule");
  EXPECT_EQ(queued.at("requestText"), "check in");
  EXPECT_EQ(queued.at("sourceRef").as_string(),
            "scheduled-task:" + std::string(task.at("id").as_string()));

  // A cancelled result with an empty summary is still worth a job: the text is worded from the
  // status and says the work was stopped. The reference is made from the session id `s-1`, not
  // from the turn id.
  const bj::value reported = ok("assistant_report_executor_result",
                                bj::object{{"input", bj::object{{"roleId", role_id},
                                                                {"sessionId", "s-1"},
                                                                {"turnId", "t-1"},
                                                                {"title", "Fix the build"},
                                                                {"executor", "Codex"},
                                                                {"status", "cancelled"},
                                                                {"summary", ""},
                                                                {"external", false}}}});
  EXPECT_EQ(reported.at("sourceRef"), "executor-result:s-1");
  EXPECT_NE(std::string(reported.at("requestText").as_string()).find("was stopped"),
            std::string::npos);
  // Without "external" the answer came from Chat.
  const bj::value from_chat = ok("assistant_report_executor_result",
                                 bj::object{{"input", bj::object{{"roleId", role_id},
                                                                 {"sessionId", "s-2"},
                                                                 {"turnId", "t-2"},
                                                                 {"title", "Fix the docs"},
                                                                 {"executor", "Codex"},
                                                                 {"status", "completed"},
                                                                 {"summary", "done"}}}});
  ASSERT_TRUE(from_chat.is_object()) << bj::serialize(from_chat);
  const std::string chat_text(from_chat.at("requestText").as_string());
  // Neither the title `Fix the docs`, the executor `Codex` nor the summary contains `Chat`, so the
  // word must come from the wording chosen when `external` is left out. The two checks below look
  // for the opposite wording in English and in Chinese, so they hold for both languages.
  EXPECT_TRUE(chat_text.find("Chat") != std::string::npos) << chat_text;
  EXPECT_EQ(chat_text.find("outside Nuvra"), std::string::npos) << chat_text;
  EXPECT_EQ(chat_text.find("Nuvra 以外"), std::string::npos) << chat_text;
  // The turn id is blank and the executor is empty; the code that comes back is the general one
  // for bad input and does not tell which field was at fault.
  EXPECT_EQ(refused("assistant_report_executor_result",
                    bj::object{{"input", bj::object{{"roleId", role_id},
                                                    {"sessionId", "s-1"},
                                                    {"turnId", " "},
                                                    {"title", "x"},
                                                    {"executor", ""},
                                                    {"status", "completed"},
                                                    {"summary", ""},
                                                    {"external", true}}}}),
            "personal_agent_job_invalid_input");
}

// Builds one small company step by step, and later counts depend on it: the assistant, three
// residents and two groups make the six listed entries, and the five without the assistant are
// those a general pause reaches. Adding a role or group further up changes both numbers.
TEST_F(PersonalAgentChannelTest, ResidentsGroupsAndPause) {
  start_desktop(1);
  const std::string assistant(ok("personal_agent_open", bj::object{}).at("roleId").as_string());
  // Makes a resident and leaves `cadence` or `color` out altogether when null is passed, so the
  // defaults are tested with an absent key and not with a null one.
  auto resident = [&](std::string name, bj::value cadence, bj::value color) {
    bj::object input{{"name", std::move(name)}, {"mission", "keep watch"}};
    if (!cadence.is_null()) input["cadence"] = cadence;
    if (!color.is_null()) input["color"] = color;
    return ok("resident_role_create", bj::object{{"input", std::move(input)}});
  };
  const bj::value scout = resident("Scout", "hourly", nullptr);
  ASSERT_TRUE(scout.is_object()) << bj::serialize(scout);
  // One UUID gives the resident's ids and slugs: its first 24 characters (ending in a hyphen)
  // and its first 12.
  EXPECT_TRUE(uuid_token(scout.at("roleId"), "resident-role-", 24));
  EXPECT_TRUE(uuid_token(scout.at("projectId"), "resident-project-", 24));
  // `resident-role-` is 14 characters long, so what follows is the 24-character token. The project
  // id must carry the same token behind its own prefix, which ties the two together.
  const std::string token = std::string(scout.at("roleId").as_string()).substr(14);
  EXPECT_EQ(scout.at("projectId"), bj::value("resident-project-" + token));
  // Finds a row's slug in a list command's answer. An id that is not there gives null, which
  // differs from the expected string and so fails the comparison. The answer is held in `rows`
  // because the loop walks an array inside it.
  auto slug_of = [&](std::string_view command, const bj::value& id) -> bj::value {
    const bj::value rows = ok(command, bj::object{});
    for (const bj::value& row : rows.as_array()) {
      if (row.at("id") == id) return row.at("slug");
    }
    return nullptr;
  };
  EXPECT_EQ(slug_of("opc_company_role_list", scout.at("roleId")),
            bj::value("resident-" + token.substr(0, 12)));
  EXPECT_EQ(slug_of("opc_project_list", scout.at("projectId")),
            bj::value("nuvra-resident-" + token.substr(0, 12)));
  EXPECT_EQ(scout.at("color"), "teal");
  // An hourly resident has a scheduled task behind it. For the self-paced one below the key is
  // absent altogether, not null, so a reader has to test for the key.
  EXPECT_TRUE(scout.as_object().contains("scheduledTaskId"));
  const bj::value pacer = resident("Pacer", "self_paced", " berry ");
  // A colour that is given is kept without its outer blanks. Without one the program chooses:
  // Scout got teal, and Third gets violet and not teal again.
  EXPECT_EQ(pacer.at("color"), "berry");
  EXPECT_FALSE(pacer.as_object().contains("scheduledTaskId"));
  const bj::value third = resident("Third", nullptr, nullptr);
  EXPECT_EQ(third.at("color"), "violet");
  EXPECT_EQ(
      refused("resident_role_create",
              bj::object{
                  {"input", bj::object{{"name", "x"}, {"mission", "y"}, {"cadence", "weekly"}}}}),
      "resident_role_invalid_input");
  // The reader's own words, before any store is touched.
  const struct {
    // The input may be of any JSON kind, since the cases cover objects, arrays and a bare string.
    // An array is read as the record's fields in order, six in number, so four elements are too
    // few and seven too many.
    bj::value input;
    const char* error;
  } unreadable[] = {
      {bj::object{{"name", "x"}}, "missing field `mission`"},
      {bj::array{"x", "y", nullptr, nullptr},
       "invalid length 4, expected struct "
       "ResidentRoleCreateInput with 6 elements"},
      {bj::array{"x", "y", nullptr, nullptr, nullptr, nullptr, nullptr},
       "invalid length 7, expected fewer elements in array"},
      {bj::object{{"name", "x"}, {"mission", "y"}, {"sites", "a.example"}},
       "invalid type: string \"a.example\", expected a sequence"},
      {bj::object{{"name", 3}, {"mission", "y"}}, "invalid type: integer `3`, expected a string"},
      {bj::value("Scout"),
       "invalid type: string \"Scout\", expected struct ResidentRoleCreateInput"},
  };
  for (const auto& u : unreadable) {
    // The whole sentence is compared: a fixed opening naming the argument and the command,
    // followed by the reason from the table. Changing either part of the wording breaks these
    // cases.
    EXPECT_EQ(refused("resident_role_create", bj::object{{"input", u.input}}),
              std::string("invalid args `input` for command `resident_role_create`: ") + u.error)
        << bj::serialize(u.input);
  }
  const std::string scout_id(scout.at("roleId").as_string());
  const std::string pacer_id(pacer.at("roleId").as_string());
  const std::string third_id(third.at("roleId").as_string());

  // Starts from the four real roles, adds made-up ones from `extra-4` on, and cuts the list to
  // `n`. So 2 gives the assistant and Scout, 4 the real roles, and 6 the real roles with `extra-4`
  // and `extra-5`; for `n` below 4 it is the final resize that does the work.
  auto members = [&](int n) {
    bj::array out{bj::value(assistant), bj::value(scout_id), bj::value(pacer_id),
                  bj::value(third_id)};
    for (int i = 4; i < n; ++i) out.emplace_back("extra-" + std::to_string(i));
    out.resize(static_cast<std::size_t>(n));
    return out;
  };
  // The host is Scout whatever the size. With one member the list holds the assistant alone, so
  // the host is then not among the members either.
  auto group = [&](int n) {
    return bj::object{{"input", bj::object{{"name", "Desk"},
                                           {"projectId", scout.at("projectId")},
                                           {"memberRoleIds", members(n)},
                                           {"hostRoleId", scout_id}}}};
  };
  EXPECT_EQ(refused("assistant_group_create", group(1)), "assistant_group_invalid_input");
  // Seven members include unknown roles too, yet the answer is the one for bad input: the size is
  // judged before the members are looked up. Six pass the size check and fail on the lookup
  // instead.
  EXPECT_EQ(refused("assistant_group_create", group(7)), "assistant_group_invalid_input");
  // Six members name two roles that do not exist.
  EXPECT_EQ(refused("assistant_group_create", group(6)), "assistant_group_member_unavailable");
  const bj::value desk = ok("assistant_group_create", group(2));
  ASSERT_TRUE(desk.is_object()) << bj::serialize(desk);
  EXPECT_EQ(desk.at("kind"), "group");
  EXPECT_EQ(desk.at("group").at("hostRoleId").as_string(), scout_id);
  const bj::value four = ok("assistant_group_create", group(4));
  EXPECT_EQ(four.at("group").at("memberRoleIds").as_array().size(), 4u);
  // A turn of one team handed to another: one job of the receiving team, a repeat the same job.
  auto forward = [&](const bj::value& from, const bj::value& to, std::string turn) {
    return bj::object{{"input", bj::object{{"fromGroupId", from},
                                           {"toGroupId", to},
                                           {"turnId", std::move(turn)},
                                           {"message", " carry on "}}}};
  };
  // A group is addressed by its role id, as a resident is. The job made here belongs to the
  // receiving group, and the sending one appears in the call alone.
  const bj::value forwarded =
      ok("assistant_group_forward", forward(desk.at("roleId"), four.at("roleId"), "t1"));
  EXPECT_EQ(forwarded.at("roleId"), four.at("roleId")) << bj::serialize(forwarded);
  EXPECT_EQ(forwarded.at("status"), "queued");
  EXPECT_NE(forwarded.at("requestText").as_string().find("carry on"), std::string::npos);
  EXPECT_EQ(
      ok("assistant_group_forward", forward(desk.at("roleId"), four.at("roleId"), "t1")).at("id"),
      forwarded.at("id"));
  // The cases are a group forwarding to itself, a blank turn id, and a receiver that is a resident
  // and not a group. Their turn ids differ from `t1`, so none can be answered with the job already
  // made for that turn.
  struct Refusal {
    bj::value args;
    std::string text;
  } refusals[] = {
      {forward(desk.at("roleId"), desk.at("roleId"), "t2"), "assistant_group_forward_invalid"},
      {forward(desk.at("roleId"), four.at("roleId"), " "), "assistant_group_forward_invalid"},
      {forward(desk.at("roleId"), bj::value(scout_id), "t3"), "assistant_group_unavailable"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(refused("assistant_group_forward", r.args), r.text) << bj::serialize(r.args);
  }
  // Every assistant record refuses a key it does not know, before any body runs.
  struct Unknown {
    // The inputs are JSON text with made-up ids such as `r` and `p`. A body that ran would have to
    // look these up, so an answer about `note` shows that the record was refused while being read.
    const char* command;
    const char* input;
  } unknown[] = {
      {"assistant_plan_next_check", R"({"roleId":"r","at":"t","reason":"x","note":1})"},
      {"assistant_report_executor_result",
       R"({"roleId":"r","sessionId":"s","turnId":"t","title":"x","executor":"e","status":"s",)"
       R"("summary":"y","note":1})"},
      {"assistant_set_paused", R"({"paused":true,"note":1})"},
      {"assistant_group_create",
       R"({"name":"n","projectId":"p","memberRoleIds":[],"hostRoleId":"h","note":1})"},
      {"assistant_group_forward",
       R"({"fromGroupId":"a","toGroupId":"b","turnId":"t","message":"m","note":1})"},
      {"assistant_handoff_propose", R"({"task":"t","why":"w","note":1})"},
  };
  for (const Unknown& u : unknown) {
    const std::string text = refused(u.command, bj::object{{"input", bj::parse(u.input)}});
    // Checks the opening alone, by a search fixed to position 0. The names of the expected fields
    // follow it and are left open, so a new field in a record does not break this loop.
    EXPECT_EQ(text.rfind(std::string("invalid args `input` for command `") + u.command +
                             "`: unknown field `note`, expected ",
                         0),
              0u)
        << text;
  }
  // Three fields are absent here, `toGroupId`, `turnId` and `message`, and the first of them in
  // the record's order is the one named.
  EXPECT_EQ(
      refused("assistant_group_forward", bj::object{{"input", bj::object{{"fromGroupId", "a"}}}}),
      "invalid args `input` for command `assistant_group_forward`: missing field `toGroupId`");

  bj::array list = ok("resident_role_list", bj::value(nullptr)).as_array();
  // One assistant, three residents and the groups `desk` and `four`. The refused creations above
  // must have left nothing behind, or the count would be higher.
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].at("roleId").as_string(), assistant);
  EXPECT_EQ(list[0].at("kind"), "assistant");

  // Pause one by name, then everybody, then resume everybody.
  const bj::value one =
      ok("assistant_set_paused",
         bj::object{
             {"input", bj::object{{"roleIds", bj::array{bj::value(scout_id)}}, {"paused", true}}}});
  ASSERT_EQ(one.as_array().size(), 1u);
  EXPECT_EQ(one.at(0).at("result"), "paused");
  // The personal assistant is never paused: named, it answers as a failure of its own.
  const bj::value only_assistant =
      ok("assistant_set_paused",
         bj::object{{"input",
                     bj::object{{"roleIds", bj::array{bj::value(assistant)}}, {"paused", true}}}});
  // The call as a whole succeeds and the failure sits in the role's own entry, so a caller has to
  // read the result of each entry and not just whether the call went through.
  ASSERT_EQ(only_assistant.as_array().size(), 1u) << bj::serialize(only_assistant);
  EXPECT_EQ(only_assistant.at(0).at("result"), "failed");
  EXPECT_EQ(only_assistant.at(0).at("error"), "assistant_not_pausable");
  // Scout is named first here and was paused above. The assistant's failure does not keep Scout
  // from being dealt with, and pausing it a second time is reported as such and is no error.
  const bj::value with_scout =
      ok("assistant_set_paused",
         bj::object{
             {"input", bj::object{{"roleIds", bj::array{bj::value(scout_id), bj::value(assistant)}},
                                  {"paused", true}}}});
  ASSERT_EQ(with_scout.as_array().size(), 2u) << bj::serialize(with_scout);
  // "personal-role-..." comes before "resident-role-..." in byte order.
  EXPECT_EQ(with_scout.at(0).at("roleId"), bj::value(assistant));
  EXPECT_EQ(with_scout.at(0).at("result"), "failed");
  EXPECT_EQ(with_scout.at(1).at("roleId"), bj::value(scout_id));
  EXPECT_EQ(with_scout.at(1).at("result"), "already_paused");
  // Without `roleIds` the call reaches the three residents and two groups. The assistant is left
  // out silently this time, where naming it gave a failed entry.
  const bj::value all =
      ok("assistant_set_paused", bj::object{{"input", bj::object{{"paused", true}}}});
  ASSERT_EQ(all.as_array().size(), 5u);
  int already = 0;
  for (const bj::value& o : all.as_array()) already += o.at("result") == "already_paused";
  // Scout is the one already paused by the earlier calls; the other four change state now.
  EXPECT_EQ(already, 1);
  // The text "true" is not taken for the boolean. `find` giving 0 means the message opens with the
  // reader's refusal, so nobody's state was touched.
  EXPECT_EQ(refused("assistant_set_paused", bj::object{{"input", bj::object{{"paused", "true"}}}})
                .find("invalid args `input`"),
            0u);
  const bj::value paused_list = ok("resident_role_list", bj::value(nullptr));
  for (const bj::value& item : paused_list.as_array()) {
    // Compares two truths for each entry: whoever is not the assistant must be paused, and the
    // assistant must not be.
    EXPECT_EQ(item.at("paused"), item.at("kind") != "assistant") << bj::serialize(item);
  }
  const bj::value resumed =
      ok("assistant_set_paused", bj::object{{"input", bj::object{{"paused", false}}}});
  // Holds for each entry because the general pause above left none of them running; had one been
  // active, its result could not be a resume.
  for (const bj::value& o : resumed.as_array())
    EXPECT_EQ(o.at("result"), "resumed") << bj::serialize(o);
  // The setting is echoed by the call and then read back through an open, which shows that it was
  // stored with the assistant.
  EXPECT_EQ(ok("assistant_set_approval_mode", bj::object{{"mode", "full_access"}}), "full_access");
  EXPECT_EQ(ok("personal_agent_open", bj::object{}).at("approvalMode"), "full_access");
}

// The job and the pause outcome answer in the order of their records; the plan of a next check
// is a map, its keys sorted.
TEST_F(PersonalAgentChannelTest, AnswersKeepTheRecordsKeyOrder) {
  start_desktop(1);
  ok("personal_agent_open", bj::object{});
  const bj::value scout =
      ok("resident_role_create", bj::object{{"input", bj::object{{"name", "Scout"},
                                                                 {"mission", "keep watch"},
                                                                 {"cadence", "daily_morning"}}}});
  const std::string scout_id(scout.at("roleId").as_string());
  // The order matters, not just the names, since a vector is compared element by element. Keys
  // without a value yet are present too: a job just queued has `claimedBy` and `finishedAt` like a
  // finished one.
  const std::vector<std::string> job_keys{"id",        "projectId",   "roleId",      "source",
                                          "sourceRef", "requestText", "status",      "claimedBy",
                                          "attempts",  "chatRunId",   "inboxTaskId", "outcomeCode",
                                          "createdAt", "updatedAt",   "finishedAt"};
  const bj::value enqueued = ok("personal_agent_job_enqueue",
                                bj::object{{"request", "one"}, {"clientRequestId", "keys-1"}});
  const bj::value claimed = ok("personal_agent_job_claim", bj::object{{"pageInstanceId", "p"}});
  // Planned before the pause: a paused assistant plans nothing.
  const bj::value planned = ok("assistant_plan_next_check",
                               bj::object{{"input", bj::object{{"roleId", scout_id},
                                                               {"at", "2099-01-01T00:00:00Z"},
                                                               {"reason", "check"}}}});
  const bj::value paused =
      ok("assistant_set_paused",
         bj::object{
             {"input", bj::object{{"roleIds", bj::array{bj::value(scout_id)}}, {"paused", true}}}});
  ASSERT_TRUE(paused.is_array() && !paused.as_array().empty()) << bj::serialize(paused);
  // The answers are collected first and compared in one loop. The job record is seen from three
  // commands, which must agree, and `error` is expected in the pause outcome although that pause
  // succeeds.
  const struct {
    const char* what;
    bj::value answer;
    std::vector<std::string> keys;
  } rows[] = {
      {"personal_agent_job_enqueue", enqueued, job_keys},
      {"personal_agent_job_claim", claimed, job_keys},
      {"personal_agent_job_list", jobs().at(0), job_keys},
      {"assistant_set_paused",
       paused.at(0),
       {"roleId", "title", "result", "cancelledJobs", "stoppedRun", "error"}},
      {"assistant_plan_next_check",
       planned,
       {"adjusted", "at", "plansLeftToday", "reason", "replaced", "status"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(testing::keys_of(row.answer), row.keys)
        << row.what << ": " << bj::serialize(row.answer);
  }
  // The queue writes its times as "+00:00" with no fraction or 3, 6 or 9 digits.
  const bj::value finished =
      ok("personal_agent_job_finish",
         bj::object{{"jobId", claimed.at("id")}, {"pageInstanceId", "p"}, {"status", "completed"}});
  // Times from three moments in the job's life, so that a command writing its time in another form
  // is caught and named by its label.
  const struct {
    const char* what;
    bj::value time;
  } times[] = {
      {"enqueued createdAt", enqueued.at("createdAt")},
      {"enqueued updatedAt", enqueued.at("updatedAt")},
      {"claimed updatedAt", claimed.at("updatedAt")},
      {"finished finishedAt", finished.at("finishedAt")},
      {"finished updatedAt", finished.at("updatedAt")},
  };
  for (const auto& row : times) EXPECT_TRUE(store_time(row.time)) << row.what << ": " << row.time;
  // Queueing writes both times from one reading of the clock, and finishing does the same with its
  // two. Two separate readings could differ in the fraction and make these checks fail now and
  // then.
  EXPECT_EQ(enqueued.at("createdAt"), enqueued.at("updatedAt"));
  EXPECT_EQ(finished.at("finishedAt"), finished.at("updatedAt"));
}

// Walks through the smaller commands of the page in turn: a resident's settings, its planned
// check, a hand-off, the pairing of a channel and a stored switch. Scout is shared by the first
// three parts; the pairing needs nothing from them.
TEST_F(PersonalAgentChannelTest, SettingsChecksHandOffsAndPairing) {
  start_desktop(1);
  const std::string assistant(ok("personal_agent_open", bj::object{}).at("roleId").as_string());
  const bj::value scout =
      ok("resident_role_create", bj::object{{"input", bj::object{{"name", "Scout"},
                                                                 {"mission", "keep watch"},
                                                                 {"cadence", "daily_morning"}}}});
  const std::string scout_id(scout.at("roleId").as_string());
  // Read before the update, so the scheduled task's id can be compared afterwards.
  const bj::value settings = ok("resident_role_settings", bj::object{{"roleId", scout_id}});
  EXPECT_EQ(settings.at("cadence"), "daily_morning");
  // Taking the cadence away pauses the resident but keeps its scheduled task: the id is the same
  // as before, so the task is not deleted and made anew.
  const bj::value updated =
      ok("resident_role_update",
         bj::object{{"input",
                     bj::object{{"roleId", scout_id}, {"cadence", "none"}, {"name", "Scout 2"}}}});
  EXPECT_EQ(updated.at("cadence"), "none");
  EXPECT_EQ(updated.at("paused"), true);
  EXPECT_EQ(updated.at("name"), "Scout 2");
  EXPECT_EQ(updated.at("scheduledTaskId"), settings.at("scheduledTaskId"));
  // The assistant is a role as well, but no resident, and its settings are not to be had through
  // this command.
  EXPECT_EQ(refused("resident_role_settings", bj::object{{"roleId", assistant}}),
            "resident_role_unavailable");

  // A time long past is not refused; the check is planned with the time moved, and `adjusted` says
  // so. The reason is tidied on the way: ` a  b ` loses its outer blanks and its double blank
  // becomes one, giving `a b`.
  const bj::value planned = ok("assistant_plan_next_check",
                               bj::object{{"input", bj::object{{"roleId", scout_id},
                                                               {"at", "2020-01-01T00:00:00Z"},
                                                               {"reason", " a  b "}}}});
  EXPECT_EQ(planned.at("status"), "planned");
  EXPECT_EQ(planned.at("adjusted"), true);
  EXPECT_EQ(planned.at("reason"), "a b");
  EXPECT_EQ(ok("assistant_cancel_next_check", bj::object{{"roleId", scout_id}}), nullptr);

  const bj::value handoff =
      ok("assistant_handoff_propose", bj::object{{"input", bj::object{{"fromRoleId", scout_id},
                                                                      {"task", "call the shop"},
                                                                      {"why", "it is yours"}}}});
  // The proposal names no receiver, and it goes to the personal assistant.
  EXPECT_EQ(handoff.at("toRoleId").as_string(), assistant);
  EXPECT_EQ(ok("assistant_handoff_list", bj::value(nullptr)).as_array().size(), 1u);
  // Accepting turns the proposal into a job and takes it off the list, which had one entry before
  // and has none after.
  const bj::value accepted =
      ok("assistant_handoff_decide",
         bj::object{{"handoffId", handoff.at("handoffId")}, {"accept", true}});
  EXPECT_EQ(accepted.at("status"), "approved");
  EXPECT_TRUE(accepted.at("jobId").is_string());
  EXPECT_EQ(ok("assistant_handoff_list", bj::value(nullptr)).as_array().size(), 0u);

  // Blanks around the channel's name are dropped, but its letter case counts: `Telegram` with a
  // capital is refused as unsupported.
  const bj::value pairing =
      ok("personal_agent_channel_pairing_start", bj::object{{"channel", " telegram "}});
  EXPECT_EQ(pairing.at("code").as_string().size(), 6u);
  EXPECT_TRUE(store_time(pairing.at("expiresAt"))) << pairing;
  EXPECT_TRUE(hex_id(pairing.at("linkId"), "personal-link-", 32));
  EXPECT_EQ(refused("personal_agent_channel_pairing_start", bj::object{{"channel", "Telegram"}}),
            "personal_agent_channel_unsupported");
  // A pairing that was started but not completed is no link yet and is not listed, though it
  // already has a link id by which it can be withdrawn.
  EXPECT_EQ(ok("personal_agent_channel_links", bj::value(nullptr)), bj::array{});
  EXPECT_EQ(ok("personal_agent_channel_revoke", bj::object{{"linkId", pairing.at("linkId")}}),
            true);
  // The second withdrawal of the same id answers false and is no error, so the answer tells
  // whether there was something left to withdraw.
  EXPECT_EQ(ok("personal_agent_channel_revoke", bj::object{{"linkId", pairing.at("linkId")}}),
            false);
  EXPECT_EQ(ok("assistant_set_memory_review", bj::object{{"enabled", false}}), false);
  EXPECT_EQ(ok("personal_agent_open", bj::object{}).at("memoryReview"), false);
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// A resident's sites in the assistant browser from creation to archive, marking it seen, and
// an archived resident gone from the list.
TEST_F(PersonalAgentChannelTest, ResidentSitesSeenAndArchive) {
  start_desktop(1);
  const bj::value made =
      ok("resident_role_create",
         bj::object{{"input", bj::object{{"name", " Scout "},
                                         {"mission", "watch prices"},
                                         {"sites", bj::array{"https://www.Shop.example/x",
                                                             "news.example", "shop.example"}}}}});
  EXPECT_FALSE(made.as_object().contains("sitesError"));
  const std::string id(made.at("roleId").as_string());
  EXPECT_EQ(ok("resident_role_settings", bj::object{{"roleId", id}}).at("sites"),
            (bj::array{"news.example", "shop.example"}));
  EXPECT_EQ(refused("resident_role_create",
                    bj::object{{"input", bj::object{{"name", "Other"},
                                                    {"mission", "m"},
                                                    {"sites", bj::array{"not a host"}}}}}),
            "resident_role_invalid_sites");
  bj::array many;
  // Each of the 51 names is a well-formed host, like those accepted above, so it is their number
  // that is refused.
  for (int i = 0; i < 51; ++i) many.push_back(bj::value("s" + std::to_string(i) + ".example"));
  EXPECT_EQ(refused("resident_role_update",
                    bj::object{{"input", bj::object{{"roleId", id}, {"sites", many}}}}),
            "resident_role_invalid_sites");
  // An update replaces the list of sites and does not add to it: the two from the creation are
  // gone and `b.example` stands alone.
  EXPECT_EQ(ok("resident_role_update",
               bj::object{{"input", bj::object{{"roleId", id}, {"sites", bj::array{"b.example"}}}}})
                .at("sites"),
            bj::array{"b.example"});

  EXPECT_EQ(ok("resident_role_mark_seen", bj::object{{"roleId", " " + id + " "}}), nullptr);
  // An unknown role gets the same null as a real one, so the answer does not tell whether
  // something was marked.
  EXPECT_EQ(ok("resident_role_mark_seen", bj::object{{"roleId", "nobody"}}), nullptr);
  // Collects the listed role ids in their order. The answer is kept in `list` while the loop runs,
  // because walking an array inside a temporary value would leave the loop with a destroyed
  // object.
  auto listed = [&] {
    std::vector<std::string> ids;
    const bj::value list = ok("resident_role_list", bj::value(nullptr));
    for (const bj::value& item : list.as_array()) {
      ids.emplace_back(item.at("roleId").as_string());
    }
    return ids;
  };
  const std::vector<std::string> before = listed();
  // The refused creation of `Other` must not have left a role behind; the list would then have
  // three entries.
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[1], id);
  const bj::value list = ok("resident_role_list", bj::value(nullptr));
  const bj::value& item = list.as_array()[1];
  EXPECT_EQ(item.at("title"), "Scout");
  EXPECT_EQ(item.at("kind"), "resident");
  EXPECT_EQ(item.at("state"), "idle");

  // Recall across the other projects: the resident's own is never offered.
  const bj::object recall_args{{"projectId", made.at("projectId")}, {"roleId", id}};
  // The shared arguments are copied for each question, so the blank query cannot slip into the
  // real one.
  bj::object blank = recall_args;
  blank["query"] = "   ";
  EXPECT_EQ(refused("personal_agent_recall_projects", blank),
            "personal_agent_recall_invalid_query");
  bj::object asked = recall_args;
  asked["query"] = "what am I working on";
  const bj::value recalled = ok("personal_agent_recall_projects", asked);
  ASSERT_TRUE(recalled.is_object()) << bj::serialize(recalled);
  // The loop may well meet no project, and that is no failure; it says that the resident's own
  // project is not among those offered and that an offered one carries its memories as an array.
  for (const bj::value& p : recalled.at("projects").as_array()) {
    EXPECT_NE(p.at("projectId"), made.at("projectId"));
    EXPECT_TRUE(p.at("memories").is_array());
  }
  EXPECT_TRUE(recalled.at("candidateCount").is_number());
  EXPECT_TRUE(recalled.at("omittedCount").is_number());

  EXPECT_EQ(ok("resident_role_archive", bj::object{{"roleId", id}}), nullptr);
  // Just the entry that stood before the resident is left, which shows that archiving removed this
  // one role and nothing else.
  EXPECT_EQ(listed(), std::vector<std::string>{before[0]});
  // An archived role is no active member of its project any more.
  EXPECT_EQ(refused("resident_role_settings", bj::object{{"roleId", id}}),
            "personal_scope_local_bound_role_required");
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// The assistant page's reads and switches on the channel: the queue announced after an
// enqueue, the brief preference and the snapshot, the assistant's practices listed and a
// draft dismissed, and the same answers after the program is killed and started again.
TEST_F(PersonalAgentChannelTest, SnapshotPreferenceAndPracticesLiveThroughARestart) {
  start_desktop(1);
  bj::value view = ok("personal_agent_open", bj::object{});
  const std::string role(view.at("roleId").as_string());
  const std::string project(view.at("projectId").as_string());

  ok("personal_agent_job_enqueue",
     bj::object{{"request", "summarise my day"}, {"clientRequestId", "announce-1"}});
  std::size_t cursor = 0;
  auto announced = channel(0).next_from(cursor, [](const bj::object& o) {
    const bj::value* event = o.if_contains("event");
    return event && *event == "personal-agent-job-queued";
  });
  EXPECT_TRUE(announced) << "no queue announcement";

  bj::value preference =
      ok("personal_agent_set_preference",
         bj::object{{"projectId", project}, {"roleId", role}, {"preference", "concise"}});
  EXPECT_EQ(preference.at("preference"), "concise");
  // Gathers the names in the order the answer holds them. The list is used again below to show
  // that the preference inside the snapshot keeps the same order.
  std::vector<std::string> keys;
  for (const auto& member : preference.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "projectId", "roleId", "preference",
                                            "preferenceVersion", "memoryRecordId"}));
  EXPECT_EQ(preference.at("schemaVersion"), 1);
  EXPECT_EQ(preference.at("projectId"), bj::value(project));
  EXPECT_EQ(preference.at("roleId"), bj::value(role));
  const bj::object scope{{"kind", "role"}, {"id", role}};
  const bj::value empty = bj::object{{"drafts", bj::array()}, {"published", bj::array()}};
  EXPECT_EQ(ok("practice_list", bj::object{{"scope", scope}}), empty);
  // Dismissing a draft that does not exist answers true, so the call can be repeated without harm
  // to the page.
  EXPECT_EQ(ok("practice_dismiss", bj::object{{"draftId", "pd-none"}}), true);
  // The evidence `m1` names no turn of this conversation, so the draft is refused. Nothing of it
  // may be kept: the practices are still compared with `empty` after the restart.
  EXPECT_EQ(refused("practice_propose",
                    bj::object{{"request",
                                bj::object{{"scope", scope},
                                           {"origin", "chat"},
                                           {"sessionId", "s"},
                                           {"turnId", "t"},
                                           {"draft", bj::object{{"title", "Check links"},
                                                                {"when", "before sending a report"},
                                                                {"steps", bj::array{"open each"}},
                                                                {"evidence", bj::array{"m1"}}}}}}}),
            "practice_evidence_unknown: m1: is not a turn of this conversation's assistant or "
            "project");

  // Takes out the two parts that must be the same before and after the restart, and leaves the
  // rest of the snapshot out of the comparison.
  auto snapshot_scope = [&] {
    bj::value snapshot = ok("personal_agent_snapshot", bj::object{{"roleId", role}});
    return std::make_pair(snapshot.at("scope"), snapshot.at("preference"));
  };
  const auto before = snapshot_scope();
  EXPECT_EQ(before.first.at("projectId"), bj::value(project));
  EXPECT_EQ(before.second, preference);
  // The snapshot is a map in sorted key order; the stored preference in it keeps the record's.
  const bj::value whole = ok("personal_agent_snapshot", bj::object{{"roleId", role}});
  // Boost.JSON compares objects without regard to the order of their keys, so the equality checks
  // above would not notice a changed order; it has to be checked on the list of names.
  EXPECT_EQ(testing::keys_of(whole),
            (std::vector<std::string>{"asOf", "briefs", "delegation", "followUp", "lastCheck",
                                      "preference", "scope"}));
  EXPECT_EQ(testing::keys_of(whole.at("preference")), keys);
  EXPECT_TRUE(testing::sorted_at_every_level(whole.at("scope")));

  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  // The killed process has been waited for, so its id is dropped before the next start gives the
  // fixture a new one.
  pid_ = -1;
  start_desktop(1);
  EXPECT_EQ(snapshot_scope(), before);
  EXPECT_EQ(ok("practice_list", bj::object{{"scope", scope}}), empty);
  // Setting the same preference again answers the same record as the first time, version and
  // memory record id included, so a repeat after the restart makes no new version.
  EXPECT_EQ(ok("personal_agent_set_preference",
               bj::object{{"projectId", project}, {"roleId", role}, {"preference", "concise"}}),
            preference);

  // The stored preference names a key twice: it is unavailable, as a preference of any other
  // malformed shape, rather than read with the last value.
  const std::filesystem::path records = data_dir() / "state" / "context-memory" / "records.json";
  std::string stored = testing::read_file(records);
  // The file is changed as text because a parsed Boost.JSON object cannot hold a key twice. The
  // first occurrence is enough, and the assertion keeps `insert` from being called with `npos`.
  const std::size_t at = stored.find("\"preferenceVersion\"");
  ASSERT_NE(at, std::string::npos) << stored;
  // The extra entry goes in front, so the genuine value stays the last one. A reader that lets the
  // last value win would accept the file and the refusal below would not come.
  stored.insert(at, R"("preferenceVersion": "personal-brief-preference-v1:earlier", )");
  testing::write_file(records, stored);
  // The program was not restarted after the file was rewritten, so the refusal also shows that the
  // snapshot reads the stored record again.
  EXPECT_EQ(refused("personal_agent_snapshot", bj::object{{"roleId", role}}),
            "personal_agent_preference_unavailable");
}

// Follows two files named in an assistant's answer, one fit to be collected and one not. A
// collected file is taken out of the inbox, and a skipped one stays where it was and is accounted
// for by a code.
TEST_F(PersonalAgentChannelTest, FilesAnExternalAssistantHandsBackAreCollected) {
  start_desktop();
  const bj::value opened = ok("personal_agent_open", bj::object{});
  const std::string role(opened.at("roleId").as_string());
  const std::filesystem::path inbox = work_root() / "Inbox" / "external-assistants";
  std::filesystem::create_directories(inbox);
  std::ofstream(inbox / "summary.md") << "# Summary\n";
  // The length is passed because a plain literal would end at the zero byte. That byte is what
  // makes the file something other than the text its name promises. Each stream is a temporary,
  // closed at the end of its statement, so the files are complete before the call.
  std::ofstream(inbox / "raw.txt", std::ios::binary) << std::string("a\0b", 3);
  // The second path is followed by the full stop of the sentence, which must not be taken as part
  // of the file name, or `raw.txt` would not be found and judged.
  const std::string text =
      "Wrote " + (inbox / "summary.md").string() + " and " + (inbox / "raw.txt").string() + ".";
  const bj::value collected =
      ok("assistant_collect_external_files",
         bj::object{{"input", bj::object{{"roleId", role}, {"text", text}}}});
  ASSERT_TRUE(collected.is_object()) << bj::serialize(collected);
  const bj::array& files = collected.at("files").as_array();
  ASSERT_EQ(files.size(), 1u) << bj::serialize(collected);
  EXPECT_EQ(files[0].at("from"), "folder");
  EXPECT_EQ(files[0].at("kind"), "document");
  EXPECT_TRUE(std::filesystem::exists(std::string(files[0].at("path").as_string())));
  EXPECT_EQ(collected.at("skipped"), bj::array{"external_file_not_that_type"});
  // The document was moved and not copied: it exists at the answered path, checked above, and no
  // longer in the inbox.
  EXPECT_FALSE(std::filesystem::exists(inbox / "summary.md"));
  EXPECT_TRUE(std::filesystem::exists(inbox / "raw.txt"));

  EXPECT_EQ(refused("assistant_collect_external_files",
                    bj::object{{"input", bj::object{{"roleId", " "}, {"text", text}}}}),
            "personal_agent_job_invalid_input");
  // The role and the text are good, so the unknown key `x` is the one reason to refuse. The
  // wording is left open here; it just must not be `<ok>`.
  EXPECT_NE(refused("assistant_collect_external_files",
                    bj::object{{"input", bj::object{{"roleId", role}, {"text", text}, {"x", 1}}}}),
            "<ok>");
}

// A document link on a local or private host is skipped in the public-address guard's words,
// before any request is sent and with nothing stored.
TEST_F(PersonalAgentChannelTest, DocumentLinksOnPrivateHostsAreSkippedByTheGuard) {
  start_desktop();
  const bj::value opened = ok("personal_agent_open", bj::object{});
  const std::string role(opened.at("roleId").as_string());
  struct Case {
    const char* link;
    const char* skipped;
  };
  const Case cases[] = {
      {"https://127.0.0.1:9/files/report.PDF", "web_http_private_address"},
      {"https://localhost/notes.txt", "web_http_private_address"},
      {"https://127.0.0.2:9/sheet.xlsx", "web_http_private_address"},
  };
  for (const Case& c : cases) {
    const bj::value collected =
        ok("assistant_collect_external_files",
           bj::object{
               {"input", bj::object{{"roleId", role}, {"text", std::string("See ") + c.link}}}});
    ASSERT_TRUE(collected.is_object()) << c.link << ": " << bj::serialize(collected);
    // The call succeeds although its one link was turned down; the refusal shows in `skipped`, and
    // `files` is an empty array and not null.
    EXPECT_EQ(collected.at("files"), bj::array()) << c.link;
    EXPECT_EQ(collected.at("skipped"), bj::array{c.skipped}) << c.link;
  }
}

// A brief item check answers its one code for a brief that is not there, also in read-only mode,
// which it does not refuse (it writes nothing); an argument without its index is the invoke
// layer's refusal.
TEST_F(PersonalAgentChannelTest, BriefItemCheckRefusesWithItsOneCode) {
  start_desktop();
  const bj::value opened = ok("personal_agent_open", bj::object{});
  // A complete set of arguments with a real project and role, so the brief id that names nothing
  // is the sole fault. The later cases change one thing about it at a time.
  const bj::object check{{"projectId", opened.at("projectId")},
                         {"roleId", opened.at("roleId")},
                         {"artifactId", "personal-brief-none"},
                         {"itemIndex", 0}};
  EXPECT_EQ(refused("personal_agent_verify_brief_item", bj::object{{"input", check}}),
            "personal_agent_brief_verification_unavailable");
  const auto mode = data_dir() / "state" / "operations" / "system-mode.json";
  std::filesystem::create_directories(mode.parent_path());
  // The mode is switched by writing its file under the running program. The stream is a temporary
  // and is closed with this statement, so the file is whole before the next call.
  std::ofstream(mode) << R"({"readOnly":true})";
  EXPECT_EQ(refused("personal_agent_verify_brief_item", bj::object{{"input", check}}),
            "personal_agent_brief_verification_unavailable");
  // Back to normal mode before the last case, so that its refusal can be put down to the absent
  // index alone.
  std::filesystem::remove(mode);
  bj::object partial = check;
  partial.erase("itemIndex");
  EXPECT_EQ(refused("personal_agent_verify_brief_item", bj::object{{"input", partial}}),
            "invalid args `input` for command `personal_agent_verify_brief_item`: missing field "
            "`itemIndex`");
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// Recall keeps the projects the question names; a name matches in any letter case of its
// script, as the question is lower-cased the same way.
TEST_F(PersonalAgentChannelTest, RecallMatchesProjectNamesInAnyLetterCase) {
  start_desktop(1);
  const bj::value made =
      ok("resident_role_create",
         bj::object{{"input", bj::object{{"name", "Scout"}, {"mission", "watch prices"}}}});
  const std::string role(made.at("roleId").as_string());
  std::string company;
  // The new projects must go into the resident's company, and that is found by looking up the
  // resident's project in the list. Should the project not be there, `company` stays empty and the
  // assertion stops the test.
  const bj::value projects = ok("opc_project_list", bj::object{});
  for (const bj::value& p : projects.as_array()) {
    if (p.at("id") == made.at("projectId")) company = p.at("companyId").as_string();
  }
  ASSERT_FALSE(company.empty());
  // One project that the question names and one that it does not. The names are Cyrillic, so
  // lower-casing the letters A to Z alone would leave `Проект Север` different from `проект север`
  // and recall would miss it.
  for (const char* name : {"Проект Север", "Другое"}) {
    ok("opc_project_create",
       bj::object{{"input", bj::object{{"companyId", company}, {"name", name}}}});
  }
  // The question holds the name in small letters with a question mark right behind it, so the name
  // has to be found inside the text and not as the whole of it.
  const bj::value recalled =
      ok("personal_agent_recall_projects", bj::object{{"projectId", made.at("projectId")},
                                                      {"roleId", role},
                                                      {"query", "что нового в проект север?"}});
  ASSERT_EQ(recalled.at("projects").as_array().size(), 1u) << bj::serialize(recalled);
  EXPECT_EQ(recalled.at("projects").at(0).at("title"), "Проект Север");
  // Counts the projects that matched, not those that were searched: `Другое` is in the same
  // company and is not counted. The title above comes back with its capitals, so the lower-casing
  // is for the comparison alone.
  EXPECT_EQ(recalled.at("candidateCount"), 1);
}

}  // namespace
}  // namespace nuvra
