// The personal brief preference frozen once per run in the execution ledger: the first freeze
// stores, later ones return it, and every refusal stores nothing and says one code.
#include "commands/workflow/personal_brief_freeze.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "domain/context_memory/memory_store.h"
#include "domain/context_memory/memory_writes.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_model.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::workflow {
namespace {

namespace el = domain::execution_ledger;

// The preference as memory metadata: exactly its six keys, a schema version of 32 bits, the
// required keys checked in their order once everything present has read.
TEST(PersonalAgentPreferenceRecord, ReadsStrictlyAndWritesAllSixKeys) {
  // The four required string keys, without braces or a schema version, so that a case puts its own
  // `schemaVersion` in front and may add further keys behind. `memoryRecordId` is left out here,
  // which reads as unset.
  const std::string five =
      R"("projectId":"p1","roleId":"r1","preference":"concise","preferenceVersion":"v1")";
  struct Case {
    std::string metadata;
    std::optional<std::string> error;  // none: it reads
  };
  // 4294967295 is 2^32 - 1, the largest value of the field, so one more is out of range. Version 0
  // still reads: only the type's range is enforced here, and that the schema is 1 is left to
  // `check_frozen_preference`. Where several required keys are missing, the error names the first
  // in declared order: `projectId` rather than `roleId`, and `schemaVersion` for an empty object.
  const std::vector<Case> cases = {
      {R"({"schemaVersion":1,)" + five + "}", std::nullopt},
      {R"({"schemaVersion":0,)" + five + R"(,"memoryRecordId":null})", std::nullopt},
      {R"({"schemaVersion":4294967295,)" + five + "}", std::nullopt},
      {R"({"schemaVersion":4294967296,)" + five + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"schemaVersion":-1,)" + five + "}", "invalid value: integer `-1`, expected u32"},
      {R"({"schemaVersion":1.0,)" + five + "}", "invalid type: floating point `1.0`, expected u32"},
      {R"({"schemaVersion":1,"preference":"concise","preferenceVersion":"v1"})",
       "missing field `projectId`"},
      {R"({"schemaVersion":1,)" + five + R"(,"note":"kept beside"})",
       "unknown field `note`, expected one of `schemaVersion`, `projectId`, `roleId`, "
       "`preference`, `preferenceVersion`, `memoryRecordId`"},
      {R"({"schemaVersion":1,"projectId":"p1","roleId":"r1","preference":{},)"
       R"("preferenceVersion":"v1"})",
       "invalid type: map, expected a string"},
      {"{}", "missing field `schemaVersion`"},
  };
  for (const Case& c : cases) {
    // `boost::json::parse` throws on malformed text, so the metadata of a case has to be valid
    // JSON; the expected errors come from reading the record.
    auto read = from_json_value<PersonalAgentPreference>(boost::json::parse(c.metadata));
    if (!c.error) {
      ASSERT_TRUE(read) << c.metadata << ": " << read.error().text();
      // A missing key and an explicit null both give an unset id.
      EXPECT_EQ(read->memory_record_id, std::nullopt) << c.metadata;
    } else {
      ASSERT_FALSE(read) << c.metadata;
      EXPECT_EQ(read.error().text(), *c.error) << c.metadata;
    }
  }
  // Writing checks no values: version 7 goes out as it stands, although a freeze would not accept
  // it.
  EXPECT_EQ(to_json_text(PersonalAgentPreference{7, "p1", "r1", "standard", "v2", std::nullopt}),
            R"({"schemaVersion":7,"projectId":"p1","roleId":"r1","preference":"standard",)"
            R"("preferenceVersion":"v2","memoryRecordId":null})");
}

// Services with a fixed personal agent and a fixed memory store. What isn't overridden keeps the
// base class behaviour, so `preference_memory_id` is still the program's own.
class PersonalAgents final : public PersonalAgentServices {
 public:
  Status check_personal_agent_role_scope(storage::Connection&, const std::optional<std::string>&,
                                         const std::optional<std::string>& role,
                                         bool) const override {
    // Comparing optionals refuses an unset role as well as another one. The project isn't looked
    // at.
    if (role != std::optional<std::string>("brief-role")) return fail("not a personal agent");
    return ok();
  }
  Result<std::optional<PersonalAgentPreference>> load_personal_agent_preference(
      storage::Connection&, const std::optional<std::string>&,
      const std::optional<std::string>&) const override {
    // Empty unless a test sets it, and then the freeze takes the preference of its request.
    return stored;
  }
  Result<std::vector<ContextMemoryRecord>> read_context_memory_store() const override {
    // Two records, so that finding "m2" proves a match by id and not just a hit on the first
    // entry.
    return std::vector<ContextMemoryRecord>{{"m1", "one"}, {"m2", "two"}};
  }
  std::optional<PersonalAgentPreference> stored;
};

// Gives each test an open app database with the migrations registered. The registration is reset
// before and after a test, so none is carried over into the next.
class PreferenceFreeze : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage::reset_app_migrations_for_testing();
    // Has to come before the open below: nothing later in the fixture creates the tables that the
    // tests write to.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    db_.emplace(std::move(*c));
  }
  void TearDown() override { storage::reset_app_migrations_for_testing(); }

  // Creates a run for the same project and role that `request` names by default, then puts it into
  // the wanted state. The id is pasted into the SQL text, so use plain ids without quotes.
  void run(const std::string& id, el::ExecutionRunState state) {
    el::NewExecutionRun r;
    r.id = id;
    r.kind = el::ExecutionRunKind::kWorkflow;
    r.owner_kind = "workflow_run";
    r.owner_id = id;
    r.project_id = "p1";
    r.role_id = "brief-role";
    r.initial_state = el::ExecutionRunState::kQueued;
    ASSERT_TRUE(el::create_execution_run(*db_, r));
    // Written straight to the row, so a test gets its state without going through the steps that
    // lead there from queued.
    ASSERT_TRUE(db_->exec(fmt::format("UPDATE execution_runs SET state = '{}' WHERE id = '{}'",
                                      el::execution_run_state_name(state), id)));
  }
  // Project "p1" and version "v1" are fixed; a test varies the preference and the role.
  FreezePreferenceRequest request(std::string preference, std::string role = "brief-role") {
    return {std::string("p1"), std::move(role), std::move(preference), "v1"};
  }
  // Tells a freeze that stored from one that only returned the stored copy, as both give the same
  // result to the caller.
  int frozen_events(const std::string& id) {
    auto st = db_->prepare(fmt::format(
        "SELECT count(*) FROM execution_events WHERE run_id = '{}' AND event_type = '{}'", id,
        kPreferenceFrozenEvent));
    // The step's result can be dropped: a plain `count(*)` yields one row even when no event
    // matches, with 0 in it.
    EXPECT_TRUE(st);
    (void)st->step();
    return static_cast<int>(st->column_int64(0));
  }
  // Empty until `SetUp` has opened the database.
  std::optional<storage::Connection> db_;
  PersonalAgents agents_;
};

TEST_F(PreferenceFreeze, FirstFreezeHoldsForTheRun) {
  run("r1", el::ExecutionRunState::kRunning);
  // `agents_.stored` is empty, so the preference comes from the request, while the schema version
  // 1 and the unset memory record id are filled in by the freeze.
  auto first = freeze_personal_brief_preference(*db_, "r1", request("standard"), agents_);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->preference, "standard");
  EXPECT_EQ(first->schema_version, 1);
  EXPECT_FALSE(first->memory_record_id);
  // The user changed the preference meanwhile: the run keeps the first one.
  auto later = freeze_personal_brief_preference(*db_, "r1", request("concise"), agents_);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->preference, "standard");
  // Still one event after two freezes: the second was answered from the ledger.
  EXPECT_EQ(frozen_events("r1"), 1);

  // A stored preference of the role wins over the request.
  run("r2", el::ExecutionRunState::kRunning);
  // Needs a run of its own, since "r1" would go on returning its frozen copy. Version "v9" against
  // the request's "v1" shows that the stored preference is taken whole, not just its length
  // setting.
  agents_.stored = PersonalAgentPreference{1, "p1", "brief-role", "concise", "v9", std::nullopt};
  auto stored = freeze_personal_brief_preference(*db_, "r2", request("standard"), agents_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->preference, "concise");
  EXPECT_EQ(stored->preference_version, "v9");
}

TEST_F(PreferenceFreeze, RefusalsStoreNothing) {
  // This run exists and has the right role; its state alone makes the freeze refuse.
  run("waiting", el::ExecutionRunState::kWaitingApproval);
  run("r", el::ExecutionRunState::kRunning);
  struct Case {
    std::string run_id;
    FreezePreferenceRequest request;
    // A pointer, so that a case can choose between the fixture's services and the program's.
    const PersonalAgentServices* services;
  } cases[] = {
      {"waiting", request("standard"), &agents_},
      {"missing", request("standard"), &agents_},
      {"r", request("standard", "other-role"), &agents_},
      {"r", request("verbose"), &agents_},                     // the check refuses it
      {"r", request("standard"), &personal_agent_services()},  // the role is no personal agent
  };
  for (const Case& c : cases) {
    auto got = freeze_personal_brief_preference(*db_, c.run_id, c.request, *c.services);
    ASSERT_FALSE(got) << c.run_id;
    // The caller gets the same code whatever the reason, including the scope check's own "not a
    // personal agent".
    EXPECT_EQ(got.error().text(), kPreferenceUnavailable);
  }
  // Three of the cases share run "r", so this one count covers them all.
  EXPECT_EQ(frozen_events("r"), 0);
  EXPECT_EQ(frozen_events("waiting"), 0);

  // A stored payload that is no JSON fails every later freeze of the run.
  ASSERT_TRUE(db_->exec(fmt::format(
      "INSERT INTO execution_events (id, run_id, sequence, event_type, payload_json, occurred_at) "
      "SELECT 'ev-junk', 'r', coalesce(max(sequence), 0) + 1, '{}', 'not json', 'now' "
      "FROM execution_events WHERE run_id = 'r'",
      kPreferenceFrozenEvent)));
  // The request itself is valid for this running run. The event already there decides: an
  // unreadable payload isn't replaced by the request or by a new event.
  EXPECT_EQ(
      freeze_personal_brief_preference(*db_, "r", request("standard"), agents_).error().text(),
      kPreferenceUnavailable);
}

TEST_F(PreferenceFreeze, ContextMemoryRecords) {
  // The id is trimmed before the check, so blanks alone count as empty; for the same reason " m2 "
  // finds "m2" below.
  EXPECT_EQ(get_context_memory_record(agents_, "   ").error().text(),
            "context memory id cannot be empty");
  EXPECT_EQ(get_context_memory_record(agents_, " m2 ")->value().text, "two");
  // An unknown id is a success without a record, which callers must tell from an error.
  EXPECT_FALSE(get_context_memory_record(agents_, "m3")->has_value());
  // The default reads the context memory store itself: nothing there yet, then a preference.
  const auto& store_services = personal_agent_services();
  EXPECT_FALSE(get_context_memory_record(store_services, "m1")->has_value());
  // The record has to be put under exactly this id, because the load looks a role's preference up
  // by it.
  const std::string id = store_services.preference_memory_id("p1", "brief-role");
  domain::context_memory::NuvraContextMemoryPutInput in;
  in.id = id;
  in.primary_namespace = "project:p1";
  in.namespaces = {"project:p1", "role:brief-role"};
  in.source_refs = domain::context_memory::NuvraContextMemorySourceRefs{};
  in.source_refs->project_id = "p1";
  in.source_refs->role_id = "brief-role";
  in.searchable = false;
  in.record_kind = "user_preference";
  in.title = "Brief length";
  in.summary = "concise";
  // The load takes the preference from this metadata and not from the summary, so it must keep to
  // the record's strict keys; one more key and it would be no preference.
  in.metadata = boost::json::parse(
      R"({"schemaVersion":1,"projectId":"p1","roleId":"brief-role","preference":"concise",)"
      R"("preferenceVersion":"v2"})");
  ASSERT_TRUE(domain::context_memory::put_memory_record(
      domain::context_memory::unscoped_context_memory_store(
          domain::context_memory::context_memory_records_path()),
      in));
  EXPECT_EQ(get_context_memory_record(store_services, id)->value().text, "concise");
  auto loaded = store_services.load_personal_agent_preference(*db_, "p1", "brief-role");
  ASSERT_TRUE(loaded) << loaded.error().text();
  // Two layers: the result says that the load worked, the optional inside says that a preference
  // was found.
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->preference, "concise");
  EXPECT_EQ((*loaded)->preference_version, "v2");
  EXPECT_FALSE(store_services.load_personal_agent_preference(*db_, "p1", "other")->has_value());
}

}  // namespace
TEST(PersonalBriefPreferenceIdTest, OneIdPerProjectAndRolePair) {
  // The literal digest pins the exact text that is hashed. If that text changed, even by a space,
  // preferences already stored under the old ids would no longer be found.
  EXPECT_EQ(personal_brief_preference_id("proj-1", "role-1"),
            "personal-brief-preference-"
            "797075e4c4e7402f1a52edb51fbcba736b68ab76d9c00385763fddf2a7c73938");
  EXPECT_EQ(personal_brief_preference_id("proj-1", "role-1"),
            personal_brief_preference_id("proj-1", "role-1"));
  // The order counts: project first, then role.
  EXPECT_NE(personal_brief_preference_id("role-1", "proj-1"),
            personal_brief_preference_id("proj-1", "role-1"));
  // The pair is JSON, so a separator inside an id cannot make two pairs one.
  EXPECT_NE(personal_brief_preference_id("a:b", "c"), personal_brief_preference_id("a", "b:c"));
}

}  // namespace nuvra::commands::workflow
