// The operations commands as the web interface calls them: the exact-text cases are in
// testdata/operations.cases; the ones that need set-up or a look around in code are here.
#include "commands/operations/operations_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/company/company_creation.h"
#include "domain/company/company_service.h"
#include "domain/operations/audit_log.h"
#include "domain/operations/system_mode.h"
#include "invoke/dispatch.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::operations {
namespace {

namespace ops = domain::operations;

// Each test drives commands by name through the fixture's call(), which gives back ok and the
// answer as JSON text.
class OperationsCommandsTest : public testing::CommandTest {};

TEST_F(OperationsCommandsTest, Cases) { run_cases(NUVRA_OPERATIONS_CASES); }

// Covers the mode switch end to end: the command changes it, and the storage guard, called
// directly here, must see the change without a restart or reload.
TEST_F(OperationsCommandsTest, SetReadOnlyRefusesGuardedWritesUntilSetBack) {
  ASSERT_TRUE(call("operations_set_system_mode", R"({"input":{"readOnly":true}})").ok);
  // The guard takes the operation's name only to report it, so the same name comes back at the end
  // of the refusal text.
  Status refused = storage::guard_read_only_write("operations.link_document");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "当前处于只读模式，已阻止写操作: operations.link_document");
  // Set is not guarded, so it works while read-only; the refusal lifts at once.
  testing::CommandOutcome off =
      call("operations_set_system_mode", R"({"input":{"readOnly":false}})");
  // A refusal here would mean that read-only mode could not be left through this command.
  EXPECT_TRUE(off.ok) << off.json;
  EXPECT_TRUE(storage::guard_read_only_write("operations.link_document"));
}

TEST_F(OperationsCommandsTest, UnlinkIsRefusedWhileReadOnlyAndTargetsStillList) {
  ASSERT_TRUE(call("operations_set_system_mode", R"({"input":{"readOnly":true}})").ok);
  // No binding "b" is created here, yet the answer is the read-only refusal.
  testing::CommandOutcome refused = call("operations_unlink_document", R"({"bindingId":"b"})");
  EXPECT_FALSE(refused.ok);
  // An error answer is itself JSON text, so the expected value includes the surrounding quotes
  // that error().text() does not have.
  EXPECT_EQ(refused.json, "\"当前处于只读模式，已阻止写操作: operations.unlink_document\"");
  // Listing only reads, so read-only mode must not stop it. The check goes no further than the
  // opening bracket, which an empty list has too.
  testing::CommandOutcome targets = call("operations_list_link_targets");
  EXPECT_TRUE(targets.ok) << targets.json;
  EXPECT_TRUE(targets.json.starts_with("[")) << targets.json;
}

TEST_F(OperationsCommandsTest, GoalsAndTemplateDraftsAreLinkTargets) {
  // Registration comes before the calls that need the database, since the inserts below rely on
  // the goals, role_templates and opc_drafts tables.
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto tenant = domain::company::resolve_local_tenant_context();
  ASSERT_TRUE(tenant) << tenant.error().text();
  auto company = domain::company::create_company("Acme", std::nullopt);
  ASSERT_TRUE(company) << company.error().text();
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // The rows are written as plain SQL, with {0} the tenant, {1} the company and {2} the owner. The
  // template goes in before the draft, because the draft refers to it as tpl-1.
  ASSERT_TRUE(c->exec(fmt::format(
      "INSERT INTO goals (id, tenant_id, company_id, slug, title, status, priority, created_by, "
      "updated_by, created_at, updated_at) VALUES ('goal-1', '{0}', '{1}', 'g', 'Grow', "
      "'active', 'high', '{2}', '{2}', 'x', 'x');"
      "INSERT INTO role_templates (id, tenant_id, source_kind, source_ref, slug, title, status, "
      "created_by, updated_by, created_at, updated_at) VALUES ('tpl-1', '{0}', 'local', 'r', "
      "'t', 'T', 'active', '{2}', '{2}', 'x', 'x');"
      "INSERT INTO opc_drafts (id, tenant_id, template_id, draft_kind, title, status, "
      "created_by, updated_by, created_at, updated_at) VALUES ('draft-1', '{0}', 'tpl-1', "
      "'company', 'Plan', 'draft', '{2}', '{2}', 'x', 'x')",
      tenant->tenant_id, company->id, tenant->owner_user_id)));
  testing::CommandOutcome targets = call("operations_list_link_targets");
  ASSERT_TRUE(targets.ok) << targets.json;
  // The label is the row's title. Matching a substring leaves the order of the targets, and what
  // else is listed, open.
  EXPECT_THAT(targets.json,
              ::testing::HasSubstr(R"({"id":"goal-1","kind":"goal","label":"Grow"})"));
  EXPECT_THAT(targets.json,
              ::testing::HasSubstr(R"({"id":"draft-1","kind":"template_draft","label":"Plan"})"));
}

// Builds its own table and a bare app handle in place of the fixture's, so the command is
// registered but its state is absent.
TEST_F(OperationsCommandsTest, CommandsNeedTheManagedState) {
  invoke::CommandTable table;
  ASSERT_TRUE(register_operations_commands(table));
  invoke::RecordingAppHandle bare;
  // Declared before the invocation because the resolver's lambda writes to it by reference.
  std::optional<invoke::Answer> answer;
  invoke::Invocation inv{"operations_get_system_mode",
                         invoke::Payload(boost::json::object{}),
                         invoke::Resolver("x", [&](invoke::Answer a) { answer = a; }),
                         {},
                         {},
                         bare};
  // Dispatch succeeds even though the command fails: the status says that the command was
  // dispatched, and the failure itself arrives through the resolver.
  ASSERT_TRUE(invoke::dispatch_invoke_command(std::move(inv), table));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json,
            "\"state `state` is not managed for command `operations_get_system_mode`\"");
}

// Sets no level, which the level filter case below relies on. The dates are year first and zero
// padded, so their text order is also their time order.
ops::OperationsAuditEvent make_event(std::string id, std::string at, ops::OperationsAuditSource s) {
  ops::OperationsAuditEvent e;
  e.id = std::move(id);
  e.source = s;
  e.action = "a.b";
  e.summary = "s";
  e.occurred_at = std::move(at);
  return e;
}

// The events are appended as old, new, mid, so neither the order of insertion nor its reverse
// gives the expected new, mid, old.
TEST_F(OperationsCommandsTest, ListAnswersNewestFirstWithFiltersAndLimit) {
  using S = ops::OperationsAuditSource;
  ASSERT_TRUE(ops::append_operations_audit_event(make_event("old", "2025-01-01", S::kOperations)));
  ASSERT_TRUE(ops::append_operations_audit_event(make_event("new", "2025-03-01", S::kSkill)));
  ASSERT_TRUE(ops::append_operations_audit_event(make_event("mid", "2025-02-01", S::kOperations)));
  struct Case {
    std::string payload;
    std::vector<std::string> ids;
  };
  // A missing query and a null one both mean no filter, while limit 0 means no events rather than
  // no limit. The filter applies before the limit: with source operations and limit 1 the answer
  // is mid, whereas cutting to one event first would leave only new, which the filter drops. The
  // unknown key "extra" is ignored.
  for (const Case& c : std::vector<Case>{
           {"{}", {"new", "mid", "old"}},
           {R"({"query":null})", {"new", "mid", "old"}},
           {R"({"query":{"limit":0}})", {}},
           {R"({"query":{"source":"operations"}})", {"mid", "old"}},
           {R"({"query":{"source":"operations","limit":1,"extra":true}})", {"mid"}},
           {R"({"query":{"level":"error"}})", {}},
       }) {
    testing::CommandOutcome a = call("operations_list_audit_events", c.payload);
    ASSERT_TRUE(a.ok) << a.json;
    auto value = json::parse(a.json);
    ASSERT_TRUE(value && value->is_array()) << a.json;
    std::vector<std::string> ids;
    for (const auto& e : value->as_array()) ids.emplace_back(e.as_object().at("id").as_string());
    EXPECT_EQ(ids, c.ids) << c.payload;
  }
}

TEST_F(OperationsCommandsTest, ListAndSetAnswerThePoisonedLock) {
  // This must be the state that the called commands use, as poisoning another instance would not
  // affect them.
  std::shared_ptr<ops::OperationsState> state = harness().state<ops::OperationsState>();
  ASSERT_NE(state, nullptr);
  try {
    // The guard is still held when the exception leaves the block, so it is released during
    // unwinding, and that marks the lock as poisoned.
    auto guard = state->lock();
    throw std::runtime_error("a body failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  // Both commands get the same payload. The list command finds no query in it, which is valid, so
  // its error comes from the lock alone.
  for (std::string command : {"operations_list_audit_events", "operations_set_system_mode"}) {
    testing::CommandOutcome a = call(command, R"({"input":{"readOnly":true}})");
    EXPECT_EQ(a.json, "\"poisoned lock: another task failed inside\"") << command;
  }
  // Get does not take the lock.
  EXPECT_TRUE(call("operations_get_system_mode", "{}").ok);
  // The refused set must stop before it writes anything, so the mode file was never created.
  EXPECT_FALSE(std::filesystem::exists(ops::operations_system_mode_path()));
}

TEST_F(OperationsCommandsTest, RegisteringTwiceIsRefused) {
  invoke::CommandTable table;
  ASSERT_TRUE(register_operations_commands(table));
  // The first registration filled the table, so the second stops at a name already present, and
  // the error gives that name.
  Status again = register_operations_commands(table);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "duplicate invoke command: operations_get_system_mode");
}

}  // namespace
}  // namespace nuvra::commands::operations
