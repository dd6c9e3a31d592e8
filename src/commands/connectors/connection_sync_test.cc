// The scheduled resource sync through its commands and its run: policies, the due listing,
// the batch limit, each outcome recorded, and a restart reading the stored states back.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/connectors/connection_sync.h"
#include "commands/connectors/connection_test_support.h"
#include "storage/app_database.h"
#include "testing/commands/command_harness.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"

namespace nuvra::commands::connectors {
namespace {

// A store that keeps nothing and says so before any write.
class ClosedMemory : public domain::execution::ContextMemoryStore {
 public:
  // Fails with the same text as `refusal`. The run asks `refusal` first and stops there, so this
  // write is not reached through a sync.
  Status remember_context_record(const domain::execution::ContextMemoryRecord&) override {
    return fail("context_memory_unavailable: closed");
  }
  std::optional<std::string> refusal() const override {
    return std::string("context_memory_unavailable: closed");
  }
};

// One static object serves every test. It holds no state, so sharing it carries nothing from one
// test to the next.
domain::execution::ContextMemoryStore& no_memory() {
  static ClosedMemory closed;
  return closed;
}

namespace bj = boost::json;

// Writes instances and grants straight into the tables, so a test can set up any status or scope,
// but enables syncs through the real command.
class ConnectionSyncTest : public ConnectionsTest {
 protected:
  // The id is bound as the display name as well, which is why later titles and bodies read
  // "Connection a:1". A failed ASSERT leaves this helper only; the calling test goes on.
  void instance(const std::string& id, const std::string& connector = "svc",
                const std::string& status = "configured") {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    auto s = db->prepare(
        "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, "
        "display_name, status, auth_kind, created_at, updated_at) VALUES (?1, ?2, 'app', "
        "'provider-api', ?1, ?3, 'api_key', 't', 't')");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_text(1, id));
    ASSERT_TRUE(s->bind_text(2, connector));
    ASSERT_TRUE(s->bind_text(3, status));
    ASSERT_TRUE(s->run());
  }
  // Gives the instance one active grant with the id "g-" plus the instance id, for role "r1"; the
  // expected grant ids and scopes below follow from this.
  void grant(const std::string& id) {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->exec("INSERT INTO app_connection_grants (id, instance_id, scope_kind, "
                 "scope_id, status, created_at, updated_at) VALUES ('g-" +
                 id + "', '" + id + "', 'role', 'r1', 'active', 't', 't')"));
  }
  // Runs a command that is expected to succeed and returns its parsed answer. On failure the test
  // is marked failed with the command and its output, and a null value comes back.
  bj::value ok(const std::string& command, const std::string& args = "{}") {
    auto out = h_.call(command, args);
    EXPECT_TRUE(out.ok) << command << ": " << out.json;
    return out.ok ? *json::parse(out.json) : bj::value(nullptr);
  }
  // The instance must exist before this call, because the policy command refuses an unknown id.
  // The interval of 600 seconds keeps a synced connection from being due again within a test.
  void enable(const std::string& id) {
    ok("connection_sync_upsert_policy",
       R"({"input":{"instanceId":")" + id + R"(","enabled":true,"intervalSeconds":600}})");
  }

  nuvra::testing::CommandHarness h_;
};

// Discovery that answers two resources for "a:*" instances, refuses "u:*" as unsupported and
// fails the rest.
Result<bj::value> fake_discovery(const DiscoverConnectionResourcesInput& in) {
  // Checked on each call, so every test that reaches this fake also pins the page size and the
  // persist flag the run sends.
  EXPECT_EQ(in.page_size, 50u);
  EXPECT_EQ(in.persist, true);
  if (in.instance_id.starts_with("a:")) {
    return bj::value(
        bj::object{{"message", "found 2"},
                   {"resources", bj::array{bj::object{{"id", "r1"}}, bj::object{{"id", "r2"}}}}});
  }
  // Contains the phrase `sync_one` searches for, so the outcome is a skip; the plain text below
  // lacks it and gives a failure.
  if (in.instance_id.starts_with("u:")) return fail("连接不支持资源发现: {}", in.instance_id);
  return fail("upstream 502");
}

TEST_F(ConnectionSyncTest, ListingShowsDefaultsAndPoliciesAreStored) {
  instance("a:1");
  // A connector id that sorts before "svc", so the listing has to put "b:1" ahead of "a:1":
  // connector first, then instance id.
  instance("b:1", "alpha");
  // Its instance status is not "configured", so it must be missing from the listing: seven
  // built-in entries plus "a:1" and "b:1" make nine.
  instance("off:1", "svc", "disabled");
  bj::value listed = ok("connection_sync_list_status", R"({"query":null})");
  // The built-in browser automation and web search connections and the five launchable local
  // agent runtimes are configured from the start.
  ASSERT_EQ(listed.as_array().size(), 9u);
  // By connector, then instance id.
  EXPECT_EQ(listed.at(0).at("instanceId"), "agent.claude.local-default");
  EXPECT_EQ(listed.at(4).at("instanceId"), "agent.pi.local-default");
  EXPECT_EQ(listed.at(5).at("instanceId"), "b:1");
  EXPECT_EQ(listed.at(6).at("instanceId"), "app:browser_automation");
  EXPECT_EQ(listed.at(7).at("instanceId"), "app:nuvra-search");
  // Entry 8 is "a:1". The "disabled" here is the status of its default sync state, not of the
  // instance, and the reason and interval checked next are defaults too, as no policy is stored
  // yet.
  EXPECT_EQ(listed.at(8).at("status"), "disabled");
  EXPECT_EQ(listed.at(8).at("summaryJson"), (bj::object{{"reason", "not_opted_in"}}));
  EXPECT_EQ(listed.at(8).at("intervalSeconds"), 1200);

  // The spaces around the id are deliberate: the policy must land on "a:1" all the same.
  bj::value stored = ok("connection_sync_upsert_policy",
                        R"({"input":{"instanceId":" a:1 ","enabled":true,"intervalSeconds":90}})");
  EXPECT_EQ(stored.at("enabled"), true);
  EXPECT_EQ(stored.at("intervalSeconds"), 90);
  EXPECT_EQ(stored.at("syncMode"), "polling");
  // A connection that was just enabled and has never synced is due at once; the others were not
  // enabled, so only "a:1" remains.
  EXPECT_EQ(ok("connection_sync_list_status", R"({"query":{"enabled":true,"dueOnly":true}})")
                .as_array()
                .size(),
            1u);
  // Refused while the arguments are decoded, before the handler runs: `enabled` has no default.
  EXPECT_EQ(h_.call("connection_sync_upsert_policy", R"({"input":{"instanceId":"a:1"}})").error(),
            "invalid args `input` for command `connection_sync_upsert_policy`: missing field "
            "`enabled`");
  EXPECT_EQ(
      h_.call("connection_sync_upsert_policy", R"({"input":{"instanceId":"nope","enabled":true}})")
          .error(),
      "连接实例不存在: nope");
  // A blank id has its own message and is not reported as an instance that does not exist.
  EXPECT_EQ(
      h_.call("connection_sync_upsert_policy", R"({"input":{"instanceId":" ","enabled":true}})")
          .error(),
      "连接实例不能为空");
}

TEST_F(ConnectionSyncTest, RunRecordsEachOutcomeAndNeverStopsOnAFailure) {
  for (std::string id : {"a:1", "u:1", "f:1", "n:1"}) instance(id);
  // "n:1" gets no grant on purpose, so its sync is skipped before discovery is asked.
  for (std::string id : {"a:1", "u:1", "f:1"}) grant(id);
  for (std::string id : {"a:1", "u:1", "f:1", "n:1"}) enable(id);

  auto run = run_due_connection_syncs(RunConnectionSyncInput{}, fake_discovery, no_memory());
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->scanned_count, 4u);
  EXPECT_EQ(run->synced_count, 1u);
  // The two skips are "u:1", whose discovery is unsupported, and "n:1", which has no grant; "f:1"
  // is the one failure.
  EXPECT_EQ(run->skipped_count, 2u);
  EXPECT_EQ(run->failed_count, 1u);
  // Indexed by id so that the checks do not depend on the order of the items.
  std::map<std::string, domain::connectors::store::ConnectionSyncState> by_id;
  for (const auto& s : run->items) by_id[s.instance_id] = s;
  EXPECT_EQ(by_id["a:1"].status, "succeeded");
  EXPECT_EQ(by_id["a:1"].summary_json->at("resourceIds"), (bj::array{"r1", "r2"}));
  EXPECT_EQ(by_id["a:1"].summary_json->at("grantIds"), (bj::array{"g-a:1"}));
  EXPECT_EQ(by_id["a:1"].summary_json->at("discoveredCount"), 2);
  EXPECT_TRUE(by_id["a:1"].last_success_at.has_value());
  EXPECT_TRUE(by_id["a:1"].next_sync_at.has_value());
  EXPECT_EQ(by_id["u:1"].summary_json->at("reason"), "resource_discovery_unsupported");
  EXPECT_EQ(by_id["n:1"].summary_json->at("reason"), "no_active_grant");
  EXPECT_EQ(by_id["f:1"].status, "failed");
  EXPECT_EQ(by_id["f:1"].last_error, "upstream 502");
  EXPECT_EQ(by_id["f:1"].summary_json->at("reason"), "resource_discovery_failed");

  // Nothing is due again until the interval passes; forcing runs every enabled one.
  auto again = run_due_connection_syncs(RunConnectionSyncInput{}, fake_discovery, no_memory());
  ASSERT_TRUE(again);
  // Zero covers the skipped and failed connections as well: each recorded outcome, not just a
  // success, puts off the next sync.
  EXPECT_EQ(again->scanned_count, 0u);
  RunConnectionSyncInput forced;
  forced.force = true;
  // Forcing lifts the due check but the id still narrows the run, so one connection is scanned and
  // not all four.
  forced.instance_id = "a:1";
  EXPECT_EQ(run_due_connection_syncs(forced, fake_discovery, no_memory())->scanned_count, 1u);

  // A restart reads the stored states back through the listing.
  storage_plane::reset_caches_for_testing();
  // Asked after the caches were reset; the failure and its error have to come from what the first
  // run stored.
  bj::value listed = ok("connection_sync_list_status", R"({"query":{"instanceId":"f:1"}})");
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.at(0).at("status"), "failed");
  EXPECT_EQ(listed.at(0).at("lastError"), "upstream 502");
}

// An instance row that cannot be read fails its own sync only, with the read's error; the
// summaries are stored as this text.
TEST_F(ConnectionSyncTest, ADamagedInstanceFailsOnlyItsOwnSync) {
  // The damaged instance sits in the middle of the run order, so the success of "a:3" shows that
  // the loop went on after the failure.
  for (std::string id : {"a:1", "a:2", "a:3"}) {
    instance(id);
    grant(id);
    enable(id);
  }
  {
    // Damaged only after `enable`, because the policy command reads the instance itself. The inner
    // block ends this connection's life before the run opens its own.
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("UPDATE app_connection_instances SET metadata_json = 'not json' WHERE "
                         "id = 'a:2'"));
  }
  auto run = run_due_connection_syncs(RunConnectionSyncInput{}, fake_discovery, no_memory());
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->synced_count, 2u);
  EXPECT_EQ(run->failed_count, 1u);
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  // Reads one raw column of the state table, past the listing and its decoding, so the stored text
  // itself is compared.
  auto stored = [&](const std::string& id, const std::string& column) {
    auto s = db->prepare("SELECT " + column +
                         " FROM app_connection_sync_states WHERE instance_id = ?1");
    EXPECT_TRUE(s && s->bind_text(1, id) && s->step());
    return s ? s->column_text(0) : std::string();
  };
  // An exact text comparison, so the order of the keys counts too; it is the order in which
  // `sync_one` writes them into the summary.
  EXPECT_EQ(stored("a:1", "summary_json"),
            R"({"connectorId":"svc","discoveredCount":2,"grantIds":["g-a:1"],)"
            R"("instanceId":"a:1","message":"found 2","resourceIds":["r1","r2"],)"
            R"("status":"succeeded"})");
  EXPECT_EQ(stored("a:3", "status"), "succeeded");
  // The read error is recorded twice, as the state's last error and inside the summary with the
  // reason "scheduler_error", since it came from the store and not from discovery.
  const std::string error = stored("a:2", "last_error");
  EXPECT_TRUE(error.starts_with("读取连接实例失败: ")) << error;
  EXPECT_NE(error.find("metadata_json"), std::string::npos) << error;
  EXPECT_EQ(stored("a:2", "summary_json"),
            json::write(bj::object{{"error", error}, {"reason", "scheduler_error"},
                                   {"status", "failed"}}));
}

// Keeps every record written; refuses them all when asked to.
class RecordingMemory : public domain::execution::ContextMemoryStore {
 public:
  std::vector<domain::execution::ContextMemoryRecord> records;
  // Does not change `refusal`, so the run finds out only when a record is written; this exercises
  // the triage failure path, where `ClosedMemory` exercises the early return.
  bool refuse = false;
  Status remember_context_record(const domain::execution::ContextMemoryRecord& r) override {
    if (refuse) return fail("memory store is full");
    records.push_back(r);
    return ok();
  }
};

TEST_F(ConnectionSyncTest, ASuccessLeavesAMemorySummaryAndATriagedTrigger) {
  // "a:1" succeeds and "f:1" fails, so whatever is in the memory afterwards has to come from
  // "a:1".
  for (std::string id : {"a:1", "f:1"}) {
    instance(id);
    grant(id);
    enable(id);
  }
  {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    // Stored with "doc.read" first, while the scopes are expected with "doc.list" first, which
    // shows the sorting.
    ASSERT_TRUE(db->exec(
        "UPDATE app_connection_instances SET capability_ids_json = '[\"doc.read\",\"doc.list\"]' "
        "WHERE id = 'a:1'"));
    // With the role grant from the helper this makes four grants: "company" has to turn into an
    // "org:" scope and "workspace" into none.
    ASSERT_TRUE(db->exec(
        "INSERT INTO app_connection_grants (id, instance_id, scope_kind, scope_id, status, "
        "created_at, updated_at) VALUES ('g2', 'a:1', 'company', 'c1', 'active', 't', 't'), "
        "('g3', 'a:1', 'role', 'r2', 'active', 't', 't'), "
        "('g4', 'a:1', 'workspace', 'w1', 'active', 't', 't')"));
  }
  RecordingMemory memory;
  auto run = run_due_connection_syncs(RunConnectionSyncInput{}, fake_discovery, memory);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->synced_count, 1u);
  // The failed sync leaves nothing; the success its summary, then the triage decision.
  ASSERT_EQ(memory.records.size(), 2u);
  // The summary is written before the triage, so it is the first record and the triage decision
  // the second.
  const auto& summary = memory.records[0];
  EXPECT_EQ(summary.id, "ctxmem-connection-sync-a:1");
  EXPECT_EQ(summary.kind, "connectionSyncSummary");
  EXPECT_EQ(summary.title, "Connection sync a:1");
  EXPECT_EQ(summary.scope.connection_instance_id, "a:1");
  EXPECT_EQ(summary.content.at("source"), "connection:a:1");
  EXPECT_EQ(summary.content.at("body"),
            "Connection a:1 synced 2 resource summaries for connector svc. Raw external payload "
            "was not stored in context memory.");
  EXPECT_EQ(summary.content.at("tags"), (bj::array{"svc", "a:1", "connection-sync"}));
  // Six scopes in text order: two capabilities, the connection, one organisation and two roles.
  // The workspace grant "w1" has none.
  EXPECT_EQ(summary.content.at("scopes"),
            (bj::array{"capability:doc.list", "capability:doc.read", "connection:a:1", "org:c1",
                       "role:r1", "role:r2"}));
  // Counts all four grants, including the workspace grant that is missing from the scopes.
  EXPECT_EQ(summary.content.at_pointer("/metadata/grantCount"), 4);
  EXPECT_EQ(summary.content.at_pointer("/metadata/syncSummary/discoveredCount"), 2);
  // The triage record takes its connection from the scope set on the trigger event.
  EXPECT_EQ(memory.records[1].scope.connection_instance_id, "a:1");
  EXPECT_NE(memory.records[1].id, summary.id);
}

TEST_F(ConnectionSyncTest, AMemoryOrTriageFailureNeverChangesTheOutcome) {
  instance("a:1");
  grant("a:1");
  enable("a:1");
  RecordingMemory memory;
  memory.refuse = true;
  // Has to exist before the run, since it collects what is logged while it is alive.
  log::CaptureSink logs("warn");
  auto run = run_due_connection_syncs(RunConnectionSyncInput{}, fake_discovery, memory);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->synced_count, 1u);
  EXPECT_EQ(run->items.at(0).status, "succeeded");
  bool logged = false;
  // Other warnings may be captured as well, so the loop looks for one record with exactly this
  // target and text.
  for (const auto& r : logs.records()) {
    if (r.target == "nuvra::domain::connectors::service" &&
        r.message ==
            "[TriggerTriage] failed to triage connection sync for a:1: memory store is "
            "full") {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

// A store that refuses every record gives one warning per run and cause, not one per
// connection; each run warns again, with the text a single failure has. A store without memory
// at all warns the same way.
TEST_F(ConnectionSyncTest, ARepeatedTriageFailureIsLoggedOncePerRun) {
  for (std::string id : {"a:1", "a:2", "a:3"}) {
    instance(id);
    grant(id);
    enable(id);
  }
  RecordingMemory full;
  full.refuse = true;
  struct Case {
    domain::execution::ContextMemoryStore* memory;
    std::string cause;
  };
  // The two causes take different paths: the first store fails at the triage's write, the second
  // is turned away by `refusal` before anything is built. Both must log alike.
  const Case cases[] = {
      {&full, "memory store is full"},
      {&no_memory(), "context_memory_unavailable: closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    // A new sink for each case, so the lines of one cause are not counted with those of the other.
    log::CaptureSink logs("warn");
    RunConnectionSyncInput forced;
    // Without forcing, the second run would find nothing due, sync nothing and log nothing.
    forced.force = true;
    // Two runs show that the memory of logged texts lasts for one run only.
    for (int run = 0; run < 2; ++run) {
      auto out = run_due_connection_syncs(forced, fake_discovery, *c.memory);
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(out->synced_count, 3u);
    }
    std::vector<std::string> lines;
    for (const auto& r : logs.records()) {
      if (r.target == "nuvra::domain::connectors::service") lines.push_back(r.message);
    }
    // Names "a:1" because it comes first in the run order; "a:2" and "a:3" fail with the same text
    // and stay silent.
    const std::string line = "[TriggerTriage] failed to triage connection sync for a:1: " + c.cause;
    // Two runs over three connections give two lines; logging each failure would give six.
    EXPECT_EQ(lines, (std::vector<std::string>{line, line}));
  }
  EXPECT_TRUE(full.records.empty());
}

TEST_F(ConnectionSyncTest, BatchLimits) {
  // 55 is above the upper bound of 50, so the last case can tell a capped limit from one that
  // merely ran out of connections. None has a grant, so every sync is a skip and discovery is not
  // called.
  for (int i = 0; i < 55; ++i) {
    const std::string id = "n:" + std::to_string(100 + i);
    instance(id);
    enable(id);
  }
  // Pairs of limit and expected scan count: the default, the lower bound and the upper bound.
  const std::vector<std::pair<std::optional<std::uint32_t>, std::uint32_t>> cases = {
      {std::nullopt, 10}, {0, 1}, {80, 50}};
  for (const auto& [limit, scanned] : cases) {
    RunConnectionSyncInput input;
    input.limit = limit;
    // Needed because the cases share their connections: the first two runs put off up to 11 of the
    // 55, which could leave 44 due, fewer than the 50 the last case expects.
    input.force = true;
    auto run = run_due_connection_syncs(input, fake_discovery, no_memory());
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->scanned_count, scanned);
  }
}

TEST_F(ConnectionSyncTest, CommandsAndReadOnlyMode) {
  instance("u:1");
  grant("u:1");
  enable("u:1");
  // The real discovery has no adapter for this connector, so the sync is skipped.
  bj::value report = ok("connection_sync_run_due");
  // Only "u:1" is scanned; the built-in connections are configured but not enabled.
  EXPECT_EQ(report.at("scannedCount"), 1);
  EXPECT_EQ(report.at("skippedCount"), 1);
  EXPECT_EQ(report.at_pointer("/items/0/summaryJson/reason"), "resource_discovery_unsupported");
  ASSERT_TRUE(h_.call("operations_set_system_mode", R"({"input":{"readOnly":true}})").ok);
  // The guard answers before the run starts, and the operation name at the end of the message is
  // the one the handler passes to it.
  EXPECT_EQ(h_.call("connection_sync_run_due").error(),
            "当前处于只读模式，已阻止写操作: connection.sync.run");
  EXPECT_EQ(
      h_.call("connection_sync_upsert_policy", R"({"input":{"instanceId":"u:1","enabled":false}})")
          .error(),
      "当前处于只读模式，已阻止写操作: connection.sync.policy.upsert");
  // The listing carries no write guard, so it still works after the switch to read-only mode.
  EXPECT_TRUE(h_.call("connection_sync_list_status").ok);
}

}  // namespace
}  // namespace nuvra::commands::connectors
