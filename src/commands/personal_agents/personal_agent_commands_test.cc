// The personal agent commands through the command table: their arguments' exact texts and the
// read-only refusals.
#include "commands/personal_agents/personal_agent_commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "domain/context_memory/memory_store.h"
#include "domain/context_memory/memory_writes.h"
#include "domain/personal_agents/job_store.h"
#include "storage/app_database.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::personal_agents {
namespace {

using nuvra::testing::write_file;

// Calls the commands by name with JSON text and checks their answers, the events they emit and the
// exact error texts. The fixture prepares the resources and migrations, and a test that needs
// project and role ids gets them by calling personal_agent_open first. Where no command is used to
// reach a state, the test writes it directly: a second assistant or a cloud link by SQL, jobs and
// memories through their stores, read-only mode as a file. The command is then called again to see
// the effect.
class PersonalAgentCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The built-in template packs, wherever the test runs from.
    env_.set("NUVRA_RESOURCE_DIR", NUVRA_TEST_RESOURCES);
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
};

TEST_F(PersonalAgentCommandsTest, Cases) { run_cases(NUVRA_PERSONAL_AGENT_CASES); }

// Every enqueue announces the queue, the repeated request too, which answers the same job; a
// refused request announces nothing.
TEST_F(PersonalAgentCommandsTest, EnqueueAnnouncesTheQueueEachTime) {
  // The payload is the JSON text null: the event says that there is work and not which job it is.
  const invoke::EmittedEvent queued{"personal-agent-job-queued", "null"};
  auto first = call("personal_agent_job_enqueue",
                    R"({"request":"summarise my day","clientRequestId":"c-1"})");
  ASSERT_TRUE(first.ok) << first.json;
  // Compared with a list of one, so a second event from the same call would fail as well.
  EXPECT_EQ(first.events, std::vector<invoke::EmittedEvent>{queued});
  auto again = call("personal_agent_job_enqueue",
                    R"({"request":"summarise my day","clientRequestId":"c-1"})");
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(again.events, std::vector<invoke::EmittedEvent>{queued});
  // The same clientRequestId answers the job that already exists, although the event went out
  // twice.
  EXPECT_EQ(json::parse(again.json).value().at("id"), json::parse(first.json).value().at("id"));
  // Three spaces count as an empty request. The id c-2 is new, so the refusal cannot come from its
  // being a repeat.
  auto empty = call("personal_agent_job_enqueue", R"({"request":"   ","clientRequestId":"c-2"})");
  EXPECT_FALSE(empty.ok);
  EXPECT_TRUE(empty.events.empty());
}

// The brief preference: only the two names, the same one again unchanged, a new one with a new
// version; kept for the agent's own project and role only.
TEST_F(PersonalAgentCommandsTest, BriefPreferenceIsSetOnceAndKeptPerAgent) {
  auto opened = call("personal_agent_open", "{}");
  ASSERT_TRUE(opened.ok) << opened.json;
  const boost::json::value view = json::parse(opened.json).value();
  const std::string project(view.at("projectId").as_string());
  const std::string role(view.at("roleId").as_string());
  // The project is fixed and the role is a parameter, so a later call can pair the right project
  // with an unknown role. The doubled braces are fmt's way of writing a literal brace.
  auto set = [&](std::string preference, std::string role_id) {
    return call("personal_agent_set_preference",
                fmt::format(R"({{"projectId":"{}","roleId":"{}","preference":"{}"}})", project,
                            role_id, preference));
  };
  auto concise = set("concise", role);
  ASSERT_TRUE(concise.ok) << concise.json;
  const boost::json::value first = json::parse(concise.json).value();
  EXPECT_EQ(first.at("schemaVersion"), 1);
  EXPECT_EQ(first.at("projectId").as_string(), project);
  EXPECT_EQ(first.at("roleId").as_string(), role);
  EXPECT_EQ(first.at("preference"), "concise");
  // The record id is computed from project and role alone, without the preference, so it stays the
  // same when the choice changes.
  EXPECT_EQ(first.at("memoryRecordId").as_string(),
            workflow::personal_brief_preference_id(project, role));
  // The whole answer is compared as text, so setting the same preference again must not produce a
  // new version either.
  EXPECT_EQ(set("concise", role).json, concise.json);
  auto standard = set("standard", role);
  ASSERT_TRUE(standard.ok) << standard.json;
  EXPECT_NE(json::parse(standard.json).value().at("preferenceVersion"),
            first.at("preferenceVersion"));
  // The names are matched with their case, so a capital letter is enough for a refusal.
  EXPECT_EQ(set("Concise", role).error(), "personal_agent_invalid_preference");
  EXPECT_FALSE(set("concise", "no-such-role").ok);
  // Writing this file puts the data directory into read-only mode. It comes last because the calls
  // before it need to write.
  write_file(data_dir() / "state" / "operations" / "system-mode.json", R"({"readOnly":true})");
  // The preference and the role are both valid, so only the mode can be the reason. The text says
  // that read-only mode blocked a write, and it ends with the operation's name.
  EXPECT_EQ(set("concise", role).error(),
            "当前处于只读模式，已阻止写操作: personal_agent.set_preference");
}

// The snapshot: four members while there is no personal assistant, the agent's scope and
// preference once there is one, and a refusal when two claim the place.
TEST_F(PersonalAgentCommandsTest, SnapshotShowsTheOnePersonalAssistant) {
  // Has to run before personal_agent_open, while there is no assistant to show.
  auto empty = call("personal_agent_snapshot", "{}");
  ASSERT_TRUE(empty.ok) << empty.json;
  const boost::json::value none = json::parse(empty.json).value();
  // The exact count catches a member added to the empty answer, which the single checks below
  // would not notice.
  ASSERT_EQ(none.as_object().size(), 4u) << empty.json;
  EXPECT_EQ(none.at("scope"), nullptr);
  EXPECT_EQ(none.at("briefs"), boost::json::array());
  EXPECT_EQ(none.at("delegation"), nullptr);

  auto opened = call("personal_agent_open", "{}");
  ASSERT_TRUE(opened.ok) << opened.json;
  const boost::json::value view = json::parse(opened.json).value();
  const std::string role(view.at("roleId").as_string());
  const std::string project(view.at("projectId").as_string());
  // Stored before the snapshots are taken, so that their preference member has a value to show.
  ASSERT_TRUE(call("personal_agent_set_preference",
                   fmt::format(R"({{"projectId":"{}","roleId":"{}","preference":"concise"}})",
                               project, role))
                  .ok);
  // Three ways of asking for the same agent: no role, a null role, and the role's id with a space
  // on either side, which has to be trimmed before it is looked up.
  for (const std::string& args : {std::string("{}"), std::string(R"({"roleId":null})"),
                                  fmt::format(R"({{"roleId":" {} "}})", role)}) {
    auto got = call("personal_agent_snapshot", args);
    ASSERT_TRUE(got.ok) << args << ": " << got.json;
    const boost::json::value snapshot = json::parse(got.json).value();
    const auto& scope = snapshot.at("scope");
    EXPECT_EQ(scope.at("roleId").as_string(), role) << args;
    EXPECT_EQ(scope.at("projectId").as_string(), project) << args;
    EXPECT_EQ(scope.at("sessionId"), view.at("sessionId")) << args;
    EXPECT_EQ(scope.at("approvalMode"), "ask") << args;
    EXPECT_EQ(scope.at("memoryReview"), true) << args;
    EXPECT_EQ(snapshot.at("preference").at("preference"), "concise") << args;
    // No brief run has been stored in this test, so there is no check to report even though the
    // agent exists.
    EXPECT_EQ(snapshot.at("lastCheck"), nullptr) << args;
  }

  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // Copies the agent's own row and changes only id and slug, so the second role has everything
  // that made the first one the personal assistant.
  ASSERT_TRUE(c->exec(fmt::format(
      "INSERT INTO company_roles (id, tenant_id, company_id, slug, title, headcount_mode, status, "
      "config_json, created_by, updated_by, created_at, updated_at) SELECT 'second-assistant', "
      "tenant_id, company_id, 'second-assistant', title, headcount_mode, status, config_json, "
      "created_by, updated_by, created_at, updated_at FROM company_roles WHERE id = '{}'",
      role)));
  // The call names no role and two now fit, so the command must refuse and not pick one of them.
  EXPECT_EQ(call("personal_agent_snapshot", "{}").error(), "personal_agent_scope_ambiguous");
}

// Recall: the other projects the user may use, those whose memory the question finds first,
// four shown and the rest counted; a question of 513 characters is refused.
TEST_F(PersonalAgentCommandsTest, RecallRanksTheOtherProjectsByWhatTheirMemoryHolds) {
  auto opened = call("personal_agent_open", "{}");
  ASSERT_TRUE(opened.ok) << opened.json;
  const boost::json::value view = json::parse(opened.json).value();
  const std::string role(view.at("roleId").as_string());
  const std::string project(view.at("projectId").as_string());
  auto companies = json::parse(call("opc_company_list").json).value();
  ASSERT_FALSE(companies.as_array().empty());
  const std::string company(companies.at(0).at("id").as_string());
  std::vector<std::string> made;
  // made[i] follows the order of creation, so made[5] is the newest project. The later check on
  // the order of unscored projects depends on that.
  for (int i = 0; i < 6; ++i) {
    auto created =
        call("opc_project_create", fmt::format(R"({{"input":{{"companyId":"{}","name":"Recall {}",)"
                                               R"("workspaceMode":"external"}}}})",
                                               company, i));
    ASSERT_TRUE(created.ok) << created.json;
    made.emplace_back(json::parse(created.json).value().at("id").as_string());
  }
  namespace cm = domain::context_memory;
  // Opens the records at the app's own path, so that what the test puts there is what the recall
  // command finds.
  const auto store = cm::unscoped_context_memory_store(cm::context_memory_records_path());
  // The lambda must return void, since a GoogleTest ASSERT leaves its function with a bare return.
  auto remember = [&](const std::string& in_project, int n) {
    for (int i = 0; i < n; ++i) {
      cm::NuvraContextMemoryPutInput entry;
      // The namespace carries the project id, which is what makes a record count as that project's
      // memory.
      entry.primary_namespace = "project:" + in_project;
      entry.namespaces = {entry.primary_namespace};
      entry.record_kind = "project_fact";
      entry.title = fmt::format("Invoice rule {}", i);
      entry.summary = fmt::format("Invoices are sent on day {}", i + 1);
      ASSERT_TRUE(cm::put_memory_record(store, entry));
    }
  };
  // The newer project gets one memory and the older one two. made[1] can then only come first by
  // what its memory holds, not by its age.
  remember(made[4], 1);
  remember(made[1], 2);

  auto recall = [&](std::string query) {
    return call(
        "personal_agent_recall_projects",
        fmt::format(R"({{"projectId":"{}","roleId":"{}","query":"{}"}})", project, role, query));
  };
  // Sent with spaces around it and in lower case, while the stored titles and summaries write
  // Invoice and Invoices.
  auto found = recall("  invoices  ");
  ASSERT_TRUE(found.ok) << found.json;
  const boost::json::value answer = json::parse(found.json).value();
  // Only the projects with memories stay once any project scores.
  const auto& shown = answer.at("projects").as_array();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown.at(0).at("projectId").as_string(), made[1]);
  const auto& memories = shown.at(0).at("memories").as_array();
  ASSERT_EQ(memories.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& m : memories.at(0).as_object()) keys.emplace_back(m.key());
  // Compared in order, so this fixes the six members of a memory and their alphabetical order.
  EXPECT_EQ(keys, (std::vector<std::string>{"conflict", "freshness", "id", "kind", "summary",
                                            "title"}));
  EXPECT_EQ(memories.at(0).at("kind"), "project_fact");
  EXPECT_EQ(shown.at(1).at("projectId").as_string(), made[4]);
  EXPECT_EQ(shown.at(1).at("latestDelivery"), nullptr);
  // The candidates are counted after the projects without a match have dropped out: two remain,
  // both are shown and none is omitted.
  EXPECT_EQ(answer.at("candidateCount"), 2);
  EXPECT_EQ(answer.at("omittedCount"), 0);

  // Nothing named and nothing remembered: every candidate, newest first, four shown.
  const boost::json::value plain = json::parse(recall("weather").json).value();
  const auto candidates = plain.at("candidateCount").to_number<std::int64_t>();
  // A lower bound only, since projects other than the six made here may exist as well.
  EXPECT_GE(candidates, 6);
  // Shown and omitted add up to the candidates: with exactly six, four are shown and two are
  // counted as omitted.
  EXPECT_EQ(plain.at("omittedCount").to_number<std::int64_t>(), candidates - 4);
  ASSERT_EQ(plain.at("projects").as_array().size(), 4u);
  EXPECT_EQ(plain.at("projects").at(0).at("projectId").as_string(), made[5]);
  // The agent's own project is where the question comes from, so it must not be offered back.
  for (const auto& p : plain.at("projects").as_array()) {
    EXPECT_NE(p.at("projectId").as_string(), project);
  }
  // A project linked to a cloud workspace is never offered.
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // Links made[1], the project that ranked first above. If it vanishes now, the link excluded it,
  // because its two memories are still there.
  ASSERT_TRUE(c->exec("INSERT INTO cloud_workspace_links (id, local_tenant_id, local_company_id, "
                      "local_project_id, account_id, cloud_organization_id, cloud_workspace_id, "
                      "last_synced_at, created_at, updated_at) SELECT 'link-1', tenant_id, "
                      "company_id, id, 'acct', 'org', 'ws', 'now', 'now', 'now' FROM projects "
                      "WHERE id = '" + made[1] + "'"));
  const boost::json::value unlinked = json::parse(recall("invoices").json).value();
  ASSERT_EQ(unlinked.at("projects").as_array().size(), 1u);
  EXPECT_EQ(unlinked.at("projects").at(0).at("projectId").as_string(), made[4]);

  // A project the question names outranks those with memories only.
  auto created = call("opc_project_create",
                      fmt::format(R"({{"input":{{"companyId":"{}","name":"Invoices",)"
                                  R"("workspaceMode":"external"}}}})",
                                  company));
  ASSERT_TRUE(created.ok) << created.json;
  const std::string invoices(json::parse(created.json).value().at("id").as_string());
  // The new project matches by its name and has no memories at all, so its first place shows that
  // a name counts for more than a remembered fact.
  const boost::json::value named = json::parse(recall("invoices").json).value();
  ASSERT_EQ(named.at("projects").as_array().size(), 2u);
  EXPECT_EQ(named.at("projects").at(0).at("projectId").as_string(), invoices);
  EXPECT_EQ(named.at("projects").at(0).at("memories"), boost::json::array());
  EXPECT_EQ(named.at("projects").at(1).at("projectId").as_string(), made[4]);

  // The limit lies between the two lengths tried here: 513 characters are refused and 512 pass. A
  // query of spaces is refused with the same code as one that is too long.
  EXPECT_EQ(recall(std::string(513, 'a')).error(), "personal_agent_recall_invalid_query");
  EXPECT_EQ(recall("   ").error(), "personal_agent_recall_invalid_query");
  // A question that matches no memory still succeeds; only its form can make it invalid.
  EXPECT_TRUE(recall(std::string(512, 'a')).ok);
  // The query is fine here, so the unknown role alone has to cause the refusal.
  EXPECT_FALSE(
      call("personal_agent_recall_projects",
           fmt::format(R"({{"projectId":"{}","roleId":"no-such-role","query":"x"}})", project))
          .ok);
}

// The job list answers 20 without a limit, one for 0 and at most 100 however many are asked.
TEST_F(PersonalAgentCommandsTest, JobListLimitsAreHeldToTheirBounds) {
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // Two more than the upper bound, so that an answer of 100 comes from the cap and not from
  // running out of jobs.
  for (int i = 0; i < 102; ++i) {
    // Goes to the store directly, without the enqueue command. The key differs in each round so
    // that every insert is a job of its own and not a repeat.
    auto job = domain::personal_agents::insert_personal_agent_job(
        *c, {.project_id = "p",
             .role_id = "r",
             .source = "work_bar",
             .idempotency_key = fmt::format("key-{}", i),
             .request_text = "summarise my day"});
    ASSERT_TRUE(job) << job.error().text();
  }
  // Answers 0 when the reply is not a list, so a broken reply fails the comparison below instead
  // of ending the test with an exception.
  auto count = [&](std::string args) -> std::size_t {
    auto listed = call("personal_agent_job_list", std::move(args));
    EXPECT_TRUE(listed.ok) << listed.json;
    auto value = json::parse(listed.json);
    return value && value->is_array() ? value->as_array().size() : 0;
  };
  EXPECT_EQ(count("{}"), 20u);
  EXPECT_EQ(count(R"({"limit":0})"), 1u);
  EXPECT_EQ(count(R"({"limit":500})"), 100u);
  // 4294967296 is 2 to the power of 32, whose low 32 bits are all zero. A handler that narrowed
  // the number before bounding it would list one job here.
  EXPECT_EQ(count(R"({"limit":4294967296})"), 100u);
}

}  // namespace
}  // namespace nuvra::commands::personal_agents
