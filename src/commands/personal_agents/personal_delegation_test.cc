// A stored personal delegation: its daily task created or found again inside a transaction,
// its status before activation and after a pause, and the built-in method it carries.
#include "commands/personal_agents/personal_delegation.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "domain/personal_agents/delegation_contract.h"
#include "domain/scheduled_tasks/task_store.h"
#include "storage/app_database.h"
#include "testing/commands/command_cases.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::personal_agents {
namespace {

namespace bj = boost::json;
namespace st = domain::scheduled_tasks;

// Fixture for tests that start from an opened personal agent. SetUp keeps its project and role
// ids; draft() turns them into input, store_instance() writes an instance row for them, and
// ensure() gives that row its daily task. The tests then change the tables with plain SQL and look
// at the outcome through commands or the loading functions.
class PersonalDelegationTest : public testing::CommandTest {
 protected:
  // The base set-up comes first because env_ belongs to it, and the resource directory and
  // migrations are in place before personal_agent_open, the first command called. A failed ASSERT
  // in SetUp makes gtest skip the test body, so no test runs with empty ids.
  void SetUp() override {
    CommandTest::SetUp();
    env_.set("NUVRA_RESOURCE_DIR", NUVRA_TEST_RESOURCES);
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto opened = call("personal_agent_open", "{}");
    ASSERT_TRUE(opened.ok) << opened.json;
    const bj::value view = json::parse(opened.json).value();
    project_ = std::string(view.at("projectId").as_string());
    role_ = std::string(view.at("roleId").as_string());
  }

  // Only the time varies between drafts. store_instance() always records the default 07:30 in the
  // row, so a test that passes "00:05" to ensure() has one time in the instance and another in the
  // task.
  PersonalDelegationDraft draft(std::string daily_time = "07:30") const {
    PersonalDelegationDraft d;
    d.input.project_id = project_;
    d.input.role_id = role_;
    d.input.account_email = "me@example.com";
    d.input.thread_ids = {"0a"};
    d.input.daily_time = std::move(daily_time);
    d.input.timezone = "Europe/Berlin";
    d.input.preference = "concise";
    d.input.gmail = {"app:gmail", "app:gmail:mailbox:me", "grant-g"};
    d.input.model = {"ai:main", "ai:main:model:x", "grant-m"};
    return d;
  }

  // The instance row as confirmation stores it, without the connection checks.
  domain::company::WorkPackInstance store_instance(const std::string& id) {
    // The checks in this helper are EXPECT, not ASSERT, because gtest's ASSERT macros return
    // without a value and so need a void function.
    auto c = storage::open_app_database();
    EXPECT_TRUE(c);
    // Tenant, company and owner come from the resolver rather than from fixed text, so the row
    // agrees with the scope of the agent opened in SetUp. A scope without a company is stored as
    // an empty string.
    auto scope = resolve_personal_delegation_scope(*c, project_, role_);
    EXPECT_TRUE(scope) << scope.error().text();
    // The version has to be the integer 1: the test on foreign instances further down shows that
    // 2, 1.0 and "1" are all refused on loading.
    const bj::value snapshot = bj::object{
        {"personalDelegation", bj::object{{"schemaVersion", 1}, {"input", to_json_value(draft().input)}}}};
    // The values are formatted straight into quoted SQL literals, so a single quote inside one
    // would end its literal early. The doubled braces are fmt's escape and reach the database as
    // {}.
    EXPECT_TRUE(c->exec(fmt::format(
        "INSERT INTO work_pack_instances (id, schema_version, tenant_id, company_id, project_id, "
        "role_id, work_pack_id, title, status, work_pack_json, selected_capability_ids_json, "
        "runtime_snapshot_json, created_by, updated_by, created_at, updated_at) VALUES ('{}', 1, "
        "'{}', '{}', '{}', '{}', 'nuvra.scenario.personal-gmail-followup', 't', 'blocked', '{{}}', "
        "'[]', '{}', '{}', '{}', 'now', 'now')",
        id, scope->tenant_id, scope->company_id.value_or(""), project_, role_, json::write(snapshot),
        scope->owner_user_id, scope->owner_user_id)));
    auto instance = domain::company::read_work_pack_instance(*c, id);
    EXPECT_TRUE(instance);
    return *instance;
  }

  // Runs one preparation from spec to commit. The bool in the result says whether the task was
  // already there: false on the first call, true on an unchanged repeat. A failing step returns
  // before the commit.
  Result<std::pair<st::ScheduledTask, bool>> ensure(const domain::company::WorkPackInstance& i,
                                                    const PersonalDelegationDraft& d) {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    NUVRA_TRY_LET(st::ScheduledTaskCreateInput spec, build_personal_delegation_task(i, d));
    // The transaction has to be open before the next call, which refuses to work outside one; the
    // first test checks that refusal at its end.
    NUVRA_TRY_LET(storage::Transaction tx, storage::Transaction::immediate(c));
    NUVRA_TRY_LET(auto task, ensure_prepared_work_pack_task(c, "schedule-" + i.id, spec));
    NUVRA_TRY(tx.commit());
    return task;
  }

  std::string project_;
  std::string role_;
};

// An identical repeat finds the stored task again, while a different time or an edited title is
// reported as a conflict and the stored task is left as it is.
TEST_F(PersonalDelegationTest, TaskIsCreatedPausedAndFoundAgainUnlessEdited) {
  const auto instance = store_instance("personal-delegation-a");
  auto first = ensure(instance, draft("00:05"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->second);
  const st::ScheduledTask& task = first->first;
  EXPECT_EQ(task.id, "schedule-personal-delegation-a");
  EXPECT_EQ(task.status, "paused");
  EXPECT_EQ(task.schedule_type, "cron");
  // Cron puts the minute before the hour, so 00:05 turns into "05 00". A time with two different
  // halves would expose a swap, and its leading zeros show that the digits are carried over
  // unchanged.
  EXPECT_EQ(task.schedule_value, "05 00 * * *");
  EXPECT_EQ(task.timezone, "Europe/Berlin");
  EXPECT_EQ(task.target_kind, "work_pack_instance");
  EXPECT_EQ(task.target_ref, instance.id);
  EXPECT_EQ(task.execution_payload_json, (bj::value(bj::object{{"roleId", role_}})));
  // Compared as parsed JSON, so spacing and key order in the stored prompt do not matter.
  EXPECT_EQ(json::parse(task.prompt).value(),
            json::parse(R"({"goal":"gmail_morning_brief","accountEmail":"me@example.com",
                            "threadIds":["0a"],"inputMode":"transient_selected_threads",
                            "preference":"concise"})")
                .value());

  // The activation marker takes no part in the comparison.
  auto c = storage::open_app_database();
  // No WHERE is needed, as the table holds just the task made above.
  ASSERT_TRUE(c->exec("UPDATE scheduled_tasks SET backend_config_json = "
                      "'{\"personalDelegationActivation\":\"confirmed\"}'"));
  auto again = ensure(instance, draft("00:05"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->second);

  // The task id depends on the instance alone, so this call meets the same row, but "00 08 * * *"
  // is not the stored "05 00 * * *". The row keeps its old time, which is why the last ensure()
  // below can go back to 00:05 and fail on the title alone.
  auto other_time = ensure(instance, draft("08:00"));
  ASSERT_FALSE(other_time);
  EXPECT_EQ(other_time.error().text(), "prepared_work_pack_task_conflict");
  ASSERT_TRUE(c->exec("UPDATE scheduled_tasks SET title = 'Edited'"));
  EXPECT_EQ(ensure(instance, draft("00:05")).error().text(), "prepared_work_pack_task_conflict");

  // This connection has no transaction open. The id "schedule-x" is unused, so the refusal cannot
  // come from a conflict with a stored task.
  auto spec = build_personal_delegation_task(instance, draft());
  ASSERT_TRUE(spec);
  EXPECT_EQ(ensure_prepared_work_pack_task(*c, "schedule-x", *spec).error().text(),
            "prepared_work_pack_task_transaction_required");
}

// The task row is created paused, so its own status cannot tell a delegation that was never
// activated from one the user paused. The same row reads as "preparing" at first and as "paused"
// once the pause command has run.
TEST_F(PersonalDelegationTest, StatusIsPreparingUntilMarkedAndPauseMarksIt) {
  const auto instance = store_instance("personal-delegation-b");
  ASSERT_TRUE(ensure(instance, draft()));
  auto before = call("personal_delegation_status", R"({"instanceId":"personal-delegation-b"})");
  ASSERT_TRUE(before.ok) << before.json;
  const bj::value s = json::parse(before.json).value();
  EXPECT_EQ(s.at("status"), "preparing");
  EXPECT_EQ(s.at("enabled"), false);
  // True although this test has just made the task: the status call reports a delegation that is
  // already stored.
  EXPECT_EQ(s.at("reused"), true);
  EXPECT_EQ(s.at("scheduledTaskId"), "schedule-personal-delegation-b");
  EXPECT_EQ(s.at("input").at("accountEmail"), "me@example.com");
  // Keys in the record's order, the input's too.
  EXPECT_EQ(before.json.find("{\"schemaVersion\":1,\"instanceId\":"), 0u) << before.json;
  // Key order is checked on the raw text, since comparing parsed objects ignores it. If the
  // project and role keys were not next to each other, find would give npos and the comparison
  // would fail.
  EXPECT_LT(before.json.find("\"projectId\":\"" + project_ + "\",\"roleId\""),
            before.json.find("\"accountEmail\"")) << before.json;

  auto paused = call("personal_delegation_pause", R"({"instanceId":"personal-delegation-b"})");
  ASSERT_TRUE(paused.ok) << paused.json;
  EXPECT_EQ(json::parse(paused.json).value().at("status"), "paused");
  EXPECT_EQ(json::parse(paused.json).value().at("enabled"), false);
  // Compared byte for byte: pause answers in the same form as status, and reading the status again
  // changes nothing in it.
  auto after = call("personal_delegation_status", R"({"instanceId":"personal-delegation-b"})");
  EXPECT_EQ(after.json, paused.json);

  // A task retargeted elsewhere no longer belongs to the delegation.
  auto c = storage::open_app_database();
  // The task keeps its id, so it is still found; what gives it away is that its target is no
  // longer this instance.
  ASSERT_TRUE(c->exec("UPDATE scheduled_tasks SET target_ref = 'other'"));
  EXPECT_EQ(call("personal_delegation_status", R"({"instanceId":"personal-delegation-b"})").error(),
            "personal_delegation_schedule_changed");
  // With the row gone the error names the id that was looked for, "schedule-" plus the instance
  // id. The Chinese text says that the scheduled task does not exist.
  ASSERT_TRUE(c->exec("DELETE FROM scheduled_tasks"));
  EXPECT_EQ(call("personal_delegation_pause", R"({"instanceId":"personal-delegation-b"})").error(),
            "计划任务不存在: schedule-personal-delegation-b");
}

// The page finds the agent's delegation by its request key, and its mail sync not started yet.
TEST_F(PersonalDelegationTest, SnapshotShowsTheAgentsDelegationAndItsFollowUp) {
  // Returns a value, so it uses EXPECT and falls back to a null value when the call fails; the
  // at() calls that follow would then throw.
  auto snapshot = [&] {
    auto got = call("personal_agent_snapshot", bj::serialize(bj::object{{"roleId", role_}}));
    EXPECT_TRUE(got.ok) << got.json;
    return got.ok ? json::parse(got.json).value() : bj::value();
  };
  const bj::value none = snapshot();
  EXPECT_EQ(none.at("delegation"), nullptr);
  EXPECT_EQ(none.at("followUp"), nullptr);
  // Another instance of the role is not the one its request key names.
  ASSERT_TRUE(ensure(store_instance("personal-delegation-other"), draft()));
  EXPECT_EQ(snapshot().at("delegation"), nullptr);

  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  auto scope = resolve_personal_delegation_scope(*c, project_, role_);
  ASSERT_TRUE(scope) << scope.error().text();
  // Tenant, owner, role and goal have to be digested in the order the command uses. With another
  // order or goal text the id below would differ and the snapshot would show no delegation.
  const std::string key = domain::personal_agents::canonical_array_digest(
      bj::array{bj::string(scope->tenant_id), bj::string(scope->owner_user_id),
                bj::string(role_), "gmail_morning_brief"});
  // The first seven characters are the "sha256:" prefix, which is not part of the instance id.
  const std::string id = "personal-delegation-" + key.substr(7);
  // Only the task of the other instance goes. Its instance row stays, so the snapshot has to pick
  // between two instances of the same role.
  ASSERT_TRUE(c->exec("DELETE FROM scheduled_tasks"));
  ASSERT_TRUE(ensure(store_instance(id), draft()));
  const bj::value found = snapshot();
  ASSERT_TRUE(found.at("delegation").is_object()) << bj::serialize(found);
  EXPECT_EQ(found.at("delegation").at("instanceId"), bj::value(id));
  EXPECT_EQ(found.at("delegation").at("status"), "preparing");
  EXPECT_EQ(found.at("delegation").at("reused"), true);
  EXPECT_EQ(found.at("followUp"), (bj::value{{"pendingChangeCount", 0}, {"status", "not_started"}}));
  // A delegation whose task went missing is an error of the snapshot, not an empty one.
  ASSERT_TRUE(c->exec("DELETE FROM scheduled_tasks"));
  EXPECT_EQ(call("personal_agent_snapshot", bj::serialize(bj::object{{"roleId", role_}})).error(),
            "计划任务不存在: schedule-" + id);
}

// The untouched row loads first, which shows that each later refusal is due to the one edit made
// to it.
TEST_F(PersonalDelegationTest, InstanceOfAnotherPackOrOwnerIsNotADelegation) {
  store_instance("personal-delegation-c");
  auto c = storage::open_app_database();
  ASSERT_TRUE(load_personal_delegation_instance(*c, "personal-delegation-c"));
  // The last three edits narrow the version down: another number, a floating-point 1.0 and a
  // string are each refused, although 1.0 equals 1 as a number.
  const char* edits[] = {
      "created_by = 'someone-else'",
      "work_pack_id = 'other.pack'",
      "role_id = NULL",
      "runtime_snapshot_json = '{}'",
      "runtime_snapshot_json = '{\"personalDelegation\":{\"schemaVersion\":2}}'",
      "runtime_snapshot_json = '{\"personalDelegation\":{\"schemaVersion\":1.0}}'",
      "runtime_snapshot_json = '{\"personalDelegation\":{\"schemaVersion\":\"1\"}}'",
  };
  for (const char* edit : edits) {
    // The savepoint gives each edit the original row to start from. The load uses the same
    // connection and therefore sees the uncommitted edit. ROLLBACK TO undoes the change but leaves
    // the savepoint open, hence the RELEASE after it.
    ASSERT_TRUE(c->exec("SAVEPOINT edit"));
    ASSERT_TRUE(c->exec(std::string("UPDATE work_pack_instances SET ") + edit));
    auto loaded = load_personal_delegation_instance(*c, "personal-delegation-c");
    ASSERT_FALSE(loaded) << edit;
    EXPECT_EQ(loaded.error().text(), "personal_delegation_scope_unavailable") << edit;
    ASSERT_TRUE(c->exec("ROLLBACK TO edit; RELEASE edit"));
  }
}

TEST_F(PersonalDelegationTest, MethodIsTheBuiltInPackWithItsOneFlow) {
  auto method = load_personal_delegation_method();
  ASSERT_TRUE(method) << method.error().text();
  EXPECT_TRUE(is_sha256_digest_text(method->digest));
  EXPECT_EQ(method->work_pack.at("id").as_string(), kDelegationWorkPackId);
  // Arrays compare in order, so message.read has to stay ahead of chat.generate in the pack.
  EXPECT_EQ(method->work_pack.at("roles").at(0).at("requiredCapabilities"),
            (bj::value(bj::array{"message.read", "chat.generate"})));
  // No instance with this id is stored here: building the workflow takes nothing but the id, which
  // ends up behind "workflow-".
  auto workflow = build_personal_delegation_workflow("personal-delegation-z");
  ASSERT_TRUE(workflow) << workflow.error().text();
  EXPECT_EQ(workflow->id, "workflow-personal-delegation-z");
  const bj::value form = to_json_value(*workflow);
  EXPECT_EQ(form.at("nodes").as_array().size(), 1u);
  EXPECT_EQ(form.at("nodes").at(0).at("id"), "private-brief");
  EXPECT_EQ(form.at("nodes").at(0).at("capabilityId"), "chat.generate");
}

TEST_F(PersonalDelegationTest, PreparationStopsAtTheMissingConnectionsAndWritesNothing) {
  PersonalDelegationInput input = draft().input;
  auto prepared = prepare_personal_delegation(input);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text(), "personal_delegation_connection_unavailable");
  auto c = storage::open_app_database();
  // Both counts are added in one query. Neither can be negative, so a sum of 0 proves that both
  // tables are empty, and also that opening the agent in SetUp leaves no rows in them.
  auto count = c->prepare("SELECT (SELECT COUNT(*) FROM work_pack_instances) + "
                          "(SELECT COUNT(*) FROM scheduled_tasks)");
  ASSERT_TRUE(count && count->step());
  EXPECT_EQ(count->column_int64(0), 0);
}

// Only a delegation workflow whose stored instance still checks out is a prepared one; the
// instance here names grants that do not exist.
TEST_F(PersonalDelegationTest, EngineSeesNoPreparedWorkflowWithoutAValidInstance) {
  store_instance("personal-delegation-d");
  auto workflow = build_personal_delegation_workflow("personal-delegation-d");
  ASSERT_TRUE(workflow);
  // The check takes a full WorkflowDefinition, so the built workflow goes through JSON and is
  // given a version and both timestamps on the way.
  auto definition = from_json_value<domain::workflow::WorkflowDefinition>(
      [&] {
        bj::value v = to_json_value(*workflow);
        v.as_object()["version"] = 1;
        v.as_object()["createdAt"] = "now";
        v.as_object()["updatedAt"] = "now";
        return v;
      }());
  ASSERT_TRUE(definition) << definition.error().text();
  // In turn: an instance that is stored but whose grants do not hold, the prefix with an empty
  // instance id, an id without the prefix, and a well-formed id for which no instance is stored.
  for (const char* id : {"workflow-personal-delegation-d", "workflow-personal-delegation-",
                         "workflow-other", "workflow-personal-delegation-none"}) {
    definition->id = id;
    EXPECT_FALSE(is_prepared_personal_delegation_workflow(*definition)) << id;
  }
}

}  // namespace
}  // namespace nuvra::commands::personal_agents
