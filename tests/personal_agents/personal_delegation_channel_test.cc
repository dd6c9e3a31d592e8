// The personal delegation commands as the assistant page calls them on head-less
// nuvra_desktop: preparation checks the request and the agent before any connection, a draft
// the program did not sign is refused, and status and pause know only stored delegations. With
// Gmail signed in on a loopback provider and a model saved, a delegation is prepared, confirmed,
// confirmed again and paused, the program killed between the steps; a confirmed one is followed
// up from its thread's Gmail history.
#include <signal.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/personal_agents/personal_delegation.h"
#include "commands/scheduled_tasks/background_workers.h"
#include "domain/company/work_pack_instances.h"
#include "domain/workflow/definitions_store.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/fake_oauth_server.h"
#include "testing/loopback_client.h"
#include "utils/hash.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Drives the personal delegation commands the way the page does, by calling the running program
// and comparing whole answers or exact error texts. The basic fixture only builds a request, while
// the connected one also signs in, saves a model and grants both to the assistant's role. Control
// then passes from a prepared draft to a confirmed instance with its scheduled task, whose rows
// the tests read straight from the app database. The loopback servers belong to the test process
// and outlive restarts of the program. Where a test runs domain code or a follow-up pass itself,
// it stops the program first.
class PersonalDelegationChannelTest : public testing::DesktopChannelTest {
 protected:
  PersonalDelegationChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // Builds a request that passes the input checks, so a test can spoil one field and know which
  // check answered. The address has spaces and capitals and the thread ids mix cases on purpose,
  // since such input is accepted. The optional locale is left out.
  static bj::object input(const std::string& project, const std::string& role) {
    // The same connection stands for both Gmail and the model, and no grant with this id is ever
    // created. A request that gets through the earlier checks therefore ends at the connection
    // step instead of producing a draft.
    const bj::object connection{{"instanceId", "app:gmail"},
                                {"resourceId", "app:gmail:mailbox:me"},
                                {"grantId", "grant-1"}};
    return bj::object{{"projectId", project},    {"roleId", role},
                      {"accountEmail", " Me@Example.com "},
                      {"threadIds", bj::array{"0F", "0a"}},
                      {"dailyTime", "07:30"},    {"timezone", "Europe/Berlin"},
                      {"preference", "standard"}, {"gmail", connection},
                      {"model", connection}};
  }
};

TEST_F(PersonalDelegationChannelTest, PrepareConfirmStatusAndPauseAnswerOverTheChannel) {
  start_desktop();
  const bj::value opened = ok("personal_agent_open", bj::object{});
  // Stops here if the answer is not an object, because the at() calls below would throw on it and
  // hide what the program replied.
  ASSERT_TRUE(opened.is_object()) << bj::serialize(opened);
  const std::string project(opened.at("projectId").as_string());
  const std::string role(opened.at("roleId").as_string());

  // The agent and the method pass; the named grants do not exist.
  EXPECT_EQ(refused("personal_delegation_prepare", bj::object{{"input", input(project, role)}}),
            "personal_delegation_connection_unavailable");
  // This request names the same missing grant as the one above, so getting the role error instead
  // of the connection error shows that the role is checked before the connections.
  EXPECT_EQ(refused("personal_delegation_prepare",
                    bj::object{{"input", input(project, "not-a-personal-agent")}}),
            "personal_scope_local_bound_role_required");

  // One spoiled field and the exact error it must give. An input that slipped past its check would
  // answer with the connection error, as the unspoiled request does, so the expected texts also
  // prove that these checks run before the connections are looked up.
  struct Case {
    const char* key;
    bj::value value;
    const char* error;
  };
  // "ABC" and "abc" are refused as one thread named twice: capitals alone are fine, since "0F"
  // passes in the base request. "7:30" fails where "07:30" is accepted, so the hour needs two
  // digits. An unknown zone has an error of its own, and an unknown key is refused with the list
  // of accepted fields, in which locale appears although the base request omits it.
  const Case cases[] = {
      {"threadIds", bj::array{"ABC", "abc"}, "personal_delegation_invalid_input"},
      {"dailyTime", "7:30", "personal_delegation_invalid_input"},
      {"locale", "zh-cn", "personal_delegation_invalid_input"},
      {"timezone", "Nowhere/City", "scheduled_task_invalid_iana_timezone"},
      {"extra", true,
       "invalid args `input` for command `personal_delegation_prepare`: unknown field `extra`, "
       "expected one of `projectId`, `roleId`, `accountEmail`, `threadIds`, `dailyTime`, "
       "`timezone`, `preference`, `gmail`, `model`, `locale`"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh request, so an earlier spoiled field cannot cause a later
    // refusal. The assignment below replaces a key that exists and adds one that does not, as with
    // locale and extra.
    bj::object in = input(project, role);
    in[c.key] = c.value;
    EXPECT_EQ(refused("personal_delegation_prepare", bj::object{{"input", in}}), c.error)
        << c.key;
  }

  // A draft with every required field present and of the right type, so that it decodes and is
  // refused for not being the program's own. The two times lie 900 apart, as they do in a real
  // draft.
  bj::object draft{{"schemaVersion", 1},
                   {"input", input(project, role)},
                   {"actorRef", "user:someone"},
                   {"methodDigest", "sha256:" + std::string(64, '0')},
                   {"connections", bj::object{}},
                   {"requestDigest", "sha256:" + std::string(64, '0')},
                   {"preparedAt", 1},
                   {"expiresAt", 901},
                   {"confirmationToken", std::string(64, 'a')},
                   {"blockers", bj::array{}}};
  EXPECT_EQ(refused("personal_delegation_confirm",
                    bj::object{{"draft", draft}, {"requestId", "req-1"}}),
            "personal_delegation_reprepare_required");
  // The same draft without a request id gets an argument error instead of the reprepare error, so
  // missing arguments are reported before the draft is judged.
  EXPECT_EQ(refused("personal_delegation_confirm", bj::object{{"draft", draft}}),
            "invalid args `requestId` for command `personal_delegation_confirm`: command "
            "personal_delegation_confirm missing required key requestId");
  // Changes the shared draft in place, so uses that need the complete draft must come before this.
  // From here on decoding fails first, and the missing field is named instead of a new preparation
  // being asked for.
  draft.erase("blockers");
  EXPECT_EQ(refused("personal_delegation_confirm",
                    bj::object{{"draft", draft}, {"requestId", "req-1"}}),
            "invalid args `draft` for command `personal_delegation_confirm`: missing field "
            "`blockers`");

  // The id has the form of a real one, the prefix followed by 64 hex digits, so the refusals below
  // are about a delegation that is not stored and not about a malformed id.
  const bj::object missing{{"instanceId", "personal-delegation-" + std::string(64, 'f')}};
  EXPECT_EQ(refused("personal_delegation_status", missing),
            "personal_delegation_preparation_not_found");
  EXPECT_EQ(refused("personal_delegation_pause", missing),
            "personal_delegation_preparation_not_found");
  EXPECT_EQ(refused("personal_delegation_status", bj::object{}),
            "invalid args `instanceId` for command `personal_delegation_status`: command "
            "personal_delegation_status missing required key instanceId");
}

// The assistant opened by the program, the model provider saved and Google signed in on the
// loopback provider, and the assistant's role granted its mailbox read and its model.
class ConnectedDelegationTest : public PersonalDelegationChannelTest {
 protected:
  // The addresses and the port have to be in the environment before connect() starts the program,
  // because a process receives its environment at launch. The client and the mailbox address
  // registered here must match the credentials and the account that connect() and request() use.
  void SetUp() override {
    PersonalDelegationChannelTest::SetUp();
    provider_.add_client("gcid", "gsecret-1");
    provider_.set_gmail_address("person@example.com");
    env_.set("NUVRA_ENDPOINT_GOOGLE_ACCOUNTS", provider_.origin());
    env_.set("NUVRA_ENDPOINT_GOOGLE_OAUTH_TOKEN", provider_.origin() + "/token");
    env_.set("NUVRA_ENDPOINT_GOOGLE_APIS", provider_.origin());
    // Takes a port that is free at this moment for the sign-in callback, so that a fixed port
    // already in use on the machine cannot fail the test.
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_GOOGLE", std::to_string(testing::free_loopback_port()));
    // Registration holds for one process only, and these tests open the app database in their own
    // process too, through scalar() and open_app_database().
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }

  // SIGKILL cannot be caught, so the program gets no chance to save anything on the way out, and
  // only what it had already stored can be read after the restart. The wait makes sure the old
  // process is gone before a new one starts on the same data.
  void kill_and_restart() {
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    // Forgets the ended process. start_desktop() must run before pid_ is passed to kill() again,
    // because kill() takes -1 to mean every process the caller may signal.
    pid_ = -1;
    start_desktop();
  }

  // Returns the target of the last line in the record of opened pages, which holds one JSON object
  // per line. A missing or empty file gives an empty string. After the OAuth start command the
  // last target is the sign-in page, so it must be read before something else is opened.
  std::string last_opened() const {
    std::ifstream in(standin_root() / "shell" / "opened.jsonl");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last.empty() ? std::string() : std::string(bj::parse(last).at("target").as_string());
  }

  // Runs one query in the test process and returns the first column as text. Idle connections are
  // closed after the read, so this process does not keep the database open while the program goes
  // on working with it.
  std::string scalar(const std::string& sql) {
    const std::string v = storage::first_column_text(sql);
    storage::close_idle_connections();
    return v;
  }

  // Grants one capability on one resource to the assistant's role and returns the stored grant,
  // whose id the requests need. role_ must be set before the call, so connect() opens the
  // assistant first.
  bj::value grant(const std::string& instance, const std::string& resource,
                  const std::string& capability) {
    return ok("connection_upsert_grant",
              bj::object{{"input", bj::object{{"instanceId", instance},
                                              {"resourceId", resource},
                                              {"capabilityId", capability},
                                              {"scopeKind", "role"},
                                              {"scopeId", role_}}}});
  }

  // Brings the program to the point where a delegation can be prepared, in an order the steps
  // depend on: the role must exist before it can be granted anything, and Gmail must be configured
  // before its mailbox is granted. A failed ASSERT here only leaves this helper, so each caller
  // checks HasFatalFailure() before going on.
  void connect() {
    start_desktop();
    const bj::value opened = ok("personal_agent_open", bj::object{});
    ASSERT_TRUE(opened.is_object()) << bj::serialize(opened);
    project_ = std::string(opened.at("projectId").as_string());
    role_ = std::string(opened.at("roleId").as_string());
    // The provider name and model id chosen here come back in the ids used below: "fake" and "m1"
    // give the instance ai-provider:fake and the resource ai-provider:fake:model:m1. Changing one
    // means changing the grant and request() too.
    ok("save_provider",
       bj::object{{"providerName", "fake"},
                  {"baseUrl", model_.base_url()},
                  {"apiKey", "sk-delegate-1"},
                  {"apiType", "openai-completions"},
                  {"models", bj::array{bj::object{{"id", "m1"}, {"name", "Model One"}}}}});
    ok("connection_start_oauth", bj::object{{"input", bj::object{{"instanceId", "app:gmail"},
                                                                 {"clientId", "gcid"},
                                                                 {"clientSecret", "gsecret-1"}}}});
    // The loopback provider plays the browser: it follows the sign-in page the program opened and
    // hands back what the program's callback answered.
    const std::string page = provider_.follow(last_opened()).callback_response;
    ASSERT_NE(page.find("Google OAuth connected successfully."), std::string::npos) << page;
    std::string status;
    // The success page alone is not taken as proof that the connection is stored as configured.
    // The loop asks up to 100 times with pauses of 100 ms, about ten seconds, and the assertion
    // after it reports the last status seen.
    for (int i = 0; i < 100 && status != "configured"; ++i) {
      const bj::value instance =
          ok("connection_get_instance", bj::object{{"instanceId", "app:gmail"}});
      status = std::string(instance.at("status").as_string());
      if (status != "configured") std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(status, "configured");
    mail_grant_ = std::string(
        grant("app:gmail", "app:gmail:mailbox:me", "message.read").at("id").as_string());
    model_grant_ = std::string(
        grant("ai-provider:fake", "ai-provider:fake:model:m1", "chat.generate").at("id").as_string());
  }

  // The request used with real grants, valid only after connect() has filled in the ids. Its
  // address is deliberately untidy so the draft can show the normalised form, and its empty thread
  // list asks for inbox triage instead of chosen threads.
  bj::object request() const {
    return bj::object{
        {"projectId", project_},
        {"roleId", role_},
        {"accountEmail", " Person@Example.COM "},
        {"threadIds", bj::array{}},
        {"dailyTime", "07:30"},
        {"timezone", "Europe/Berlin"},
        {"preference", "concise"},
        {"gmail", bj::object{{"instanceId", "app:gmail"},
                             {"resourceId", "app:gmail:mailbox:me"},
                             {"grantId", mail_grant_}}},
        {"model", bj::object{{"instanceId", "ai-provider:fake"},
                             {"resourceId", "ai-provider:fake:model:m1"},
                             {"grantId", model_grant_}}}};
  }
  bj::value prepare() { return ok("personal_delegation_prepare", bj::object{{"input", request()}}); }
  bj::value confirm(const bj::value& draft, std::string request_id) {
    return ok("personal_delegation_confirm",
              bj::object{{"draft", draft}, {"requestId", std::move(request_id)}});
  }
  std::string refused_confirm(const bj::value& draft, std::string request_id) {
    return refused("personal_delegation_confirm",
                   bj::object{{"draft", draft}, {"requestId", std::move(request_id)}});
  }

  // What changes on any write to the delegation's rows.
  std::string rows_state(const std::string& instance) {
    // Joins the columns into one string, so that comparing two results shows whether anything
    // changed. In SQL a NULL operand turns the whole concatenation into NULL, hence the COALESCE
    // around the run time. The join relies on the task id being the instance id with "schedule-"
    // in front.
    return scalar("SELECT i.status || '|' || i.updated_at || '|' || t.status || '|' || "
                  "t.updated_at || '|' || t.backend_config_json || '|' || "
                  "COALESCE(t.next_run_at, '') FROM work_pack_instances i JOIN scheduled_tasks t "
                  "ON t.id = 'schedule-' || i.id WHERE i.id = '" +
                  instance + "'");
  }

  // Both servers live in the test object, so their routes and recorded requests survive each kill
  // and restart of the program.
  testing::FakeOAuthServer provider_;
  testing::FakeModelServer model_;
  std::string project_, role_, mail_grant_, model_grant_;
};

TEST_F(ConnectedDelegationTest, PreparedConfirmedRepeatedAndPausedAcrossKills) {
  connect();
  ASSERT_FALSE(HasFatalFailure());

  // The draft: fields in their order, the request normalised, the grants pinned.
  const bj::value first = prepare();
  ASSERT_TRUE(first.is_object()) << bj::serialize(first);
  // Comparing two JSON objects ignores the order of their keys, so the order is checked separately
  // by collecting the keys as they come.
  std::vector<std::string> keys;
  for (const auto& m : first.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "input", "actorRef", "methodDigest",
                                            "connections", "requestDigest", "preparedAt",
                                            "expiresAt", "confirmationToken", "blockers"}));
  // The tenant and the owner are read from the database so that the test can work out the
  // delegation's id for itself further down.
  const std::string tenant = scalar("SELECT tenant_id FROM projects WHERE id = '" + project_ + "'");
  const std::string owner = scalar("SELECT id FROM users WHERE role_kind = 'owner'");
  EXPECT_EQ(first.at("actorRef"), bj::value("user:" + owner));
  EXPECT_EQ(first.at("input").at("accountEmail"), "person@example.com");
  EXPECT_EQ(first.at("expiresAt").to_number<std::int64_t>() -
                first.at("preparedAt").to_number<std::int64_t>(),
            900);
  EXPECT_EQ(first.at("confirmationToken").as_string().size(), 64u);
  EXPECT_EQ(first.at("blockers"), bj::array{});
  const bj::value& pinned = first.at("connections");
  EXPECT_EQ(pinned.at("gmail").at("grantId"), bj::value(mail_grant_));
  // Only the model's pin carries a destination fingerprint; the Gmail pin must not have the key at
  // all.
  EXPECT_FALSE(pinned.at("gmail").as_object().contains("modelDestinationFingerprint"));
  EXPECT_TRUE(pinned.at("model").at("modelDestinationFingerprint").is_string());

  // Drafts die with the program that signed them; the refusal stores nothing.
  kill_and_restart();
  EXPECT_EQ(refused_confirm(first, "req-1"), "personal_delegation_reprepare_required");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM work_pack_instances"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM scheduled_tasks"), "0");

  const bj::value draft = prepare();
  // The same request gives the same digest after a restart, so the digest does not depend on when
  // or by which process the draft was made, although the first draft itself is no longer accepted.
  EXPECT_EQ(draft.at("requestDigest"), first.at("requestDigest"));
  struct BadId {
    std::string id;
  };
  // One id of 129 characters, one with a slash and an empty one. The draft is valid, so only the
  // id can cause the refusal, and the draft stays usable: the confirmation below succeeds with it.
  for (const BadId& bad : {BadId{std::string(129, 'r')}, BadId{"req/1"}, BadId{""}}) {
    EXPECT_EQ(refused_confirm(draft, bad.id), "personal_delegation_request_id_required") << bad.id;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM work_pack_instances"), "0");

  // One delegation per tenant, owner and role: its id is the digest of the four.
  const std::string instance =
      "personal-delegation-" +
      sha256_hex_of_bytes(bj::serialize(bj::array{bj::value(tenant), bj::value(owner),
                                                  bj::value(role_), "gmail_morning_brief"}));
  // "req-1" was already sent with the refused first draft, so a refusal does not use up a request
  // id.
  const bj::value confirmed = confirm(draft, "req-1");
  ASSERT_TRUE(confirmed.is_object()) << bj::serialize(confirmed);
  // The next run time depends on the clock, so it is copied from the answer, and the check after
  // the comparison only asks that it be a string. The other fields are fixed independently of this
  // answer.
  bj::object expected{{"schemaVersion", 1},
                      {"instanceId", instance},
                      {"projectId", project_},
                      {"roleId", role_},
                      {"scheduledTaskId", "schedule-" + instance},
                      {"enabled", true},
                      {"status", "active"},
                      {"input", draft.at("input")},
                      {"reused", false},
                      {"nextRunAt", confirmed.at("nextRunAt")},
                      {"blockers", bj::array{}}};
  EXPECT_EQ(confirmed, bj::value(expected)) << bj::serialize(confirmed);
  EXPECT_TRUE(confirmed.at("nextRunAt").is_string());
  // The daily time becomes a cron expression with the minute first: "07:30" is stored as "30 07 *
  // * *". The prompt is compared as text, so the order of its keys counts as well, and the empty
  // thread list shows up as the input mode inbox_triage.
  EXPECT_EQ(scalar("SELECT schedule_value || '|' || timezone || '|' || target_kind || '|' || "
                   "target_ref || '|' || execution_payload_json || '|' || prompt FROM "
                   "scheduled_tasks WHERE id = 'schedule-" +
                   instance + "'"),
            "30 07 * * *|Europe/Berlin|work_pack_instance|" + instance + "|{\"roleId\":\"" + role_ +
                "\"}|{\"accountEmail\":\"person@example.com\",\"goal\":\"gmail_morning_brief\","
                "\"inputMode\":\"inbox_triage\",\"preference\":\"concise\",\"threadIds\":[]}");
  // The instance row says "assigned" while the command answers "active", so the two status words
  // must not be compared with each other.
  EXPECT_EQ(scalar("SELECT status || '|' || workflow_id FROM work_pack_instances WHERE id = '" +
                   instance + "'"),
            "assigned|workflow-" + instance);
  const std::string active = rows_state(instance);
  EXPECT_NE(active.find("{\"personalDelegationActivation\":\"confirmed\"}"), std::string::npos)
      << active;

  // Confirmed again: the status as it stands, "reused", and not one row touched.
  bj::object repeated = expected;
  repeated["reused"] = true;
  // A new request id with the same draft still finds the existing delegation, so reuse does not
  // hang on repeating the id.
  EXPECT_EQ(confirm(draft, "req-2"), bj::value(repeated));
  EXPECT_EQ(rows_state(instance), active);

  // After a kill the stored delegation reads the same; the old draft is refused and a new one
  // leads to the same delegation, unchanged.
  kill_and_restart();
  EXPECT_EQ(ok("personal_delegation_status", bj::object{{"instanceId", instance}}),
            bj::value(repeated));
  EXPECT_EQ(ok("personal_agent_snapshot", bj::object{{"roleId", role_}}).at("delegation"),
            bj::value(repeated));
  EXPECT_EQ(refused_confirm(draft, "req-3"), "personal_delegation_reprepare_required");
  EXPECT_EQ(confirm(prepare(), "req-3"), bj::value(repeated));
  EXPECT_EQ(rows_state(instance), active);

  // Paused: the run time is kept, and confirming afterwards does not wake it.
  bj::object paused = repeated;
  // Only these two fields differ from the earlier answer. Because whole objects are compared, the
  // unchanged nextRunAt is what proves that the run time was kept.
  paused["enabled"] = false;
  paused["status"] = "paused";
  EXPECT_EQ(ok("personal_delegation_pause", bj::object{{"instanceId", instance}}),
            bj::value(paused));
  kill_and_restart();
  EXPECT_EQ(confirm(prepare(), "req-4"), bj::value(paused));
  EXPECT_EQ(ok("personal_delegation_status", bj::object{{"instanceId", instance}}),
            bj::value(paused));
  // The task's backend configuration held "confirmed" before the pause and must still hold
  // "paused" after the later confirmation.
  EXPECT_NE(rows_state(instance).find("{\"personalDelegationActivation\":\"paused\"}"),
            std::string::npos);
}

// A confirmed delegation that watches one thread is followed up from the thread's Gmail
// history: the first pass is the baseline, read through the delegation's own grant and kept as
// the checkpoint the next pass starts from; it starts no run. A stored pin that names a key
// twice stops the pass.
TEST_F(ConnectedDelegationTest, TheFollowUpReadsTheWatchedThreadFromGmail) {
  connect();
  ASSERT_FALSE(HasFatalFailure());
  constexpr std::string_view kThread = "18c0ffee00000001";
  bj::object in = request();
  in["threadIds"] = bj::array{bj::value(kThread)};
  // A zone in which it is about noon now: follow-ups keep quiet at night.
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  // Etc/GMT names carry the opposite sign to the offset: Etc/GMT-3 is three hours ahead of UTC. At
  // 09 UTC ahead is 3, giving Etc/GMT-3 and 12 local time; at 20 UTC it is -8, giving Etc/GMT+8
  // and again 12. The hours 0 to 23 need offsets from 12 to -11, all of which exist as zones.
  const int ahead = 12 - utc.tm_hour;
  in["timezone"] = ahead == 0  ? std::string("Etc/GMT")
                   : ahead > 0 ? "Etc/GMT-" + std::to_string(ahead)
                               : "Etc/GMT+" + std::to_string(-ahead);
  const bj::value draft = ok("personal_delegation_prepare", bj::object{{"input", in}});
  const bj::value confirmed = confirm(draft, "req-follow");
  ASSERT_EQ(confirmed.at("status"), "active") << bj::serialize(confirmed);

  // Gmail gives a message's internalDate as milliseconds since the epoch written as a string, so
  // the messages below are dated back from this value: 3600000 is an hour ago, 60000 a minute ago.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The mailbox stands at 5001, just past the thread's message at 5000, and this mailbox value is
  // the one the baseline must keep as its checkpoint.
  provider_.route("/gmail/v1/users/me/profile",
                  {200, "application/json",
                   R"({"emailAddress":"person@example.com","historyId":"5001"})"});
  const std::string thread_path = "/gmail/v1/users/me/threads/" + std::string(kThread);
  provider_.route(thread_path,
                  {200, "application/json",
                   bj::serialize(bj::object{
                       {"id", kThread},
                       {"messages", bj::array{bj::object{{"id", "18c0ffee00000002"},
                                                         {"threadId", kThread},
                                                         {"historyId", "5000"},
                                                         {"internalDate",
                                                          std::to_string(now_ms - 3600000)}}}}})});
  // The program is stopped; this process runs one follow-up pass over the same data.
  ::kill(pid_, SIGTERM);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  auto observed = commands::scheduled_tasks::run_personal_followup_tick();
  ASSERT_TRUE(observed) << observed.error().text();
  // The count is of follow-ups carried out and not of runs started: the baseline pass counts as 1
  // although the run table stays empty.
  EXPECT_EQ(*observed, 1u);
  EXPECT_EQ(provider_.requests_to(thread_path).size(), 1u);
  // The COALESCE turns an absent error into "-", since a NULL would blank the whole string.
  // SQLite's json_extract returns a JSON true as 1, which is the last value expected here.
  EXPECT_EQ(scalar("SELECT status || '|' || COALESCE(last_error, '-') || '|' || "
                   "json_extract(checkpoint_json, '$.mailboxHistoryId') || '|' || "
                   "json_extract(summary_json, '$.deferredReason') || '|' || "
                   "json_extract(summary_json, '$.baseline') FROM "
                   "app_connection_content_sync_checkpoints WHERE sync_key = 'gmail:app:gmail'"),
            "succeeded|-|5001|baseline_deferred_to_morning_brief|1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM scheduled_task_runs"), "0");

  // A reply arrives: the mailbox history names the thread, the thread is read again and the new
  // message is dispatched as one change to the delegation's run.
  provider_.route("/gmail/v1/users/me/profile",
                  {200, "application/json",
                   R"({"emailAddress":"person@example.com","historyId":"5002"})"});
  provider_.route("/gmail/v1/users/me/history",
                  {200, "application/json",
                   bj::serialize(bj::object{
                       {"history",
                        bj::array{bj::object{
                            {"id", "5002"},
                            {"messagesAdded",
                             bj::array{bj::object{
                                 {"message", bj::object{{"id", "18c0ffee00000003"},
                                                        {"threadId", kThread}}}}}}}}},
                       {"historyId", "5002"}})});
  // The old message is sent again beside the new one, so the single change expected below shows
  // that a message already covered by the baseline is not dispatched a second time.
  bj::array messages{
      bj::object{{"id", "18c0ffee00000002"}, {"threadId", kThread}, {"historyId", "5000"},
                 {"internalDate", std::to_string(now_ms - 3600000)}},
      bj::object{{"id", "18c0ffee00000003"}, {"threadId", kThread}, {"historyId", "5002"},
                 {"internalDate", std::to_string(now_ms - 60000)}}};
  provider_.route(thread_path, {200, "application/json",
                                bj::serialize(bj::object{{"id", kThread}, {"messages", messages}})});
  observed = commands::scheduled_tasks::run_personal_followup_tick();
  ASSERT_TRUE(observed) << observed.error().text();
  EXPECT_EQ(*observed, 1u);
  // The server's record adds up over passes, so 2 means one read of the thread in each pass so
  // far.
  EXPECT_EQ(provider_.requests_to(thread_path).size(), 2u);
  EXPECT_EQ(scalar("SELECT json_extract(checkpoint_json, '$.mailboxHistoryId') || '|' || "
                   "json_extract(summary_json, '$.lastChangeCount') || '|' || "
                   "json_array_length(json_extract(summary_json, '$.dispatchedChangeKeys')) FROM "
                   "app_connection_content_sync_checkpoints WHERE sync_key = 'gmail:app:gmail'"),
            "5002|1|1");
  EXPECT_EQ(scalar("SELECT json_extract(summary_json, '$.deferredReason') FROM "
                   "app_connection_content_sync_checkpoints"),
            "source_change");
  EXPECT_EQ(scalar("SELECT COUNT(*) || '|' || trigger_kind FROM scheduled_task_runs"),
            "1|source_change");

  // The instance's stored Gmail pin names a key twice: the pass fails on it as on a pin that
  // does not read, rather than following up with its last value.
  {
    // The edit puts a second key in front of the real one: "grantUpdatedAt":X becomes
    // "grantUpdatedAt":"earlier","grantUpdatedAt":X. A reader that keeps the last value would see
    // the right pin and carry on, so only one that refuses repeated keys stops. The block lets go
    // of the connection before the idle ones are closed.
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->exec(
        "UPDATE work_pack_instances SET runtime_snapshot_json = replace(runtime_snapshot_json, "
        "'\"grantUpdatedAt\":', '\"grantUpdatedAt\":\"earlier\",\"grantUpdatedAt\":')"));
  }
  storage::close_idle_connections();
  // SQL replace leaves the text as it was when it finds no match, and instr returns 0 for text
  // that is not there, so this confirms that the edit took hold before the pass is judged by it.
  ASSERT_NE(scalar("SELECT instr(runtime_snapshot_json, '\"grantUpdatedAt\":\"earlier\"') FROM "
                   "work_pack_instances"),
            "0");
  observed = commands::scheduled_tasks::run_personal_followup_tick();
  ASSERT_TRUE(observed) << observed.error().text();
  // The tick itself succeeds; the unreadable pin shows only in the count of 0 and in the thread
  // not being read a third time.
  EXPECT_EQ(*observed, 0u);
  EXPECT_EQ(provider_.requests_to(thread_path).size(), 2u);
}

// What a confirmed delegation was built from is checked again before any of its runs: the
// stored instance and workflow pass as confirmed, the workflow's status aside, and stop passing
// once the workflow, the grant or the instance changes.
TEST_F(ConnectedDelegationTest, TheStoredDelegationChecksOutUntilWhatItWasBuiltFromChanges) {
  namespace pd = commands::personal_agents;
  namespace wf = domain::workflow;
  connect();
  ASSERT_FALSE(HasFatalFailure());
  const bj::value confirmed = confirm(prepare(), "req-check");
  ASSERT_EQ(confirmed.at("status"), "active") << bj::serialize(confirmed);
  const std::string instance_id(confirmed.at("instanceId").as_string());
  ::kill(pid_, SIGTERM);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;

  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  auto instance = domain::company::read_work_pack_instance(*c, instance_id);
  ASSERT_TRUE(instance) << instance.error().text();
  auto stored = wf::find_workflow_definition("workflow-" + instance_id);
  // The lookup can fail, or succeed without finding a workflow, so both layers are checked before
  // the definition is used.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->status, "active");
  // Turns a stored definition into the draft type through its JSON form, because the first check
  // below compares a draft and not a stored definition.
  auto draft_of = [](const wf::WorkflowDefinition& d) {
    return from_json_value<wf::WorkflowDefinitionDraft>(to_json_value(d)).value();
  };
  EXPECT_TRUE(pd::check_prepared_personal_delegation(*c, *instance, draft_of(**stored)));
  EXPECT_TRUE(pd::check_personal_delegation_assignment(*c, *instance));
  EXPECT_TRUE(pd::is_prepared_personal_delegation_workflow(**stored));

  // One edit to the confirmed workflow, with whether it should still count as the prepared one.
  struct Case {
    const char* name;
    std::function<void(wf::WorkflowDefinition&)> edit;
    bool prepared;
  };
  // Status and version may move without breaking the match, while a node's name and the run time
  // limit are part of what was confirmed.
  const std::vector<Case> cases = {
      {"status draft", [](wf::WorkflowDefinition& d) { d.status = "draft"; }, true},
      {"another version", [](wf::WorkflowDefinition& d) { d.version += 3; }, true},
      {"a node renamed", [](wf::WorkflowDefinition& d) { d.nodes.at(0).name = "Mine"; }, false},
      {"a longer time budget",
       [](wf::WorkflowDefinition& d) { d.settings.max_run_time_ms = 600000; }, false},
  };
  for (const Case& k : cases) {
    // Each edit works on its own copy, so edits do not add up and the stored definition stays as
    // it was read.
    wf::WorkflowDefinition edited = **stored;
    k.edit(edited);
    EXPECT_EQ(pd::is_prepared_personal_delegation_workflow(edited), k.prepared) << k.name;
  }

  // Archived, the instance no longer binds, even with everything else as confirmed.
  domain::company::WorkPackInstance archived = *instance;
  // Only the copy in memory is marked archived. The stored row and *instance stay untouched,
  // because the last check needs them as confirmed.
  archived.archived_at = "2026-12-30T00:00:00Z";
  EXPECT_EQ(pd::check_prepared_personal_delegation(*c, archived, std::nullopt).error().text(),
            "personal_delegation_prepared_binding_changed");
  storage::close_idle_connections();

  // A grant written again gets a new update time, which the instance's snapshot pinned.
  start_desktop();
  // Giving the grant's id rewrites the existing grant instead of adding another. Its values are
  // the ones it was created with, so the new update time is the difference that the check has to
  // notice.
  ok("connection_upsert_grant",
     bj::object{{"input", bj::object{{"id", mail_grant_},
                                     {"instanceId", "app:gmail"},
                                     {"resourceId", "app:gmail:mailbox:me"},
                                     {"capabilityId", "message.read"},
                                     {"scopeKind", "role"},
                                     {"scopeId", role_},
                                     {"status", "active"}}}});
  ::kill(pid_, SIGTERM);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  auto again = storage::open_app_database();
  ASSERT_TRUE(again);
  // *instance was read before the grant was rewritten and still carries the old pin, so the
  // mismatch comes from the grant now in the database.
  EXPECT_EQ(pd::check_prepared_personal_delegation(*again, *instance, std::nullopt).error().text(),
            "personal_delegation_prepared_binding_changed");
}

}  // namespace
}  // namespace nuvra
