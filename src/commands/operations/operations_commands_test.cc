// The operations commands through the dispatcher, as the web interface calls them.
#include "commands/operations/operations_commands.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/operations/audit_log.h"
#include "domain/operations/system_mode.h"
#include "invoke/dispatch.h"
#include "storage/read_only_guard.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::commands::operations {
namespace {

namespace ops = domain::operations;
using ::testing::StartsWith;

class OperationsCommandsTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(register_operations_commands(table_));
    state_ = std::make_shared<ops::OperationsState>(ops::operations_system_mode_path());
    ASSERT_TRUE(app_.states().manage(state_));
  }

  // Dispatches one call and returns its answer; sync commands answer inside the call.
  invoke::Answer call(std::string command, std::string_view payload) {
    std::optional<invoke::Answer> answer;
    auto value = json::parse(payload);
    EXPECT_TRUE(value);
    invoke::Invocation inv{command,
                           invoke::Payload(std::move(*value)),
                           invoke::Resolver(command, [&](invoke::Answer a) { answer = a; }),
                           {"main", "main"},
                           {},
                           app_};
    EXPECT_TRUE(invoke::dispatch_invoke_command(std::move(inv), table_));
    EXPECT_TRUE(answer) << command << " did not answer inside the dispatch";
    return answer.value_or(invoke::Answer{});
  }

  invoke::CommandTable table_;
  invoke::RecordingAppHandle app_;
  std::shared_ptr<ops::OperationsState> state_;
};

TEST_F(OperationsCommandsTest, GetWithoutFileAnswersNotReadOnly) {
  invoke::Answer a = call("operations_get_system_mode", "{}");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, R"({"readOnly":false,"dangerUnlockUntil":null})");
  EXPECT_FALSE(std::filesystem::exists(ops::operations_system_mode_path()));
}

TEST_F(OperationsCommandsTest, SetOnlyReadOnlyStoresNullUnlockAndGetAgrees) {
  invoke::Answer set = call("operations_set_system_mode", R"({"input":{"readOnly":true}})");
  EXPECT_TRUE(set.ok) << set.json;
  EXPECT_EQ(set.json, R"({"readOnly":true,"dangerUnlockUntil":null})");
  EXPECT_EQ(call("operations_get_system_mode", "{}").json, set.json);
  // Array form of the record argument.
  set = call("operations_set_system_mode", R"({"input":[false,"later"]})");
  EXPECT_EQ(set.json, R"({"readOnly":false,"dangerUnlockUntil":"later"})");
}

TEST_F(OperationsCommandsTest, SetReadOnlyRefusesGuardedWritesUntilSetBack) {
  ASSERT_TRUE(call("operations_set_system_mode", R"({"input":{"readOnly":true}})").ok);
  Status refused = storage::guard_read_only_write("operations.link_document");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "当前处于只读模式，已阻止写操作: operations.link_document");
  // Set is not guarded, so it works while read-only; the refusal lifts at once.
  invoke::Answer off = call("operations_set_system_mode", R"({"input":{"readOnly":false}})");
  EXPECT_TRUE(off.ok) << off.json;
  EXPECT_TRUE(storage::guard_read_only_write("operations.link_document"));
}

TEST_F(OperationsCommandsTest, SetWithoutReadOnlyIsRefusedAndTouchesNothing) {
  struct Case {
    std::string payload;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"input":{"dangerUnlockUntil":"x"}})",
            "invalid args `input` for command `operations_set_system_mode`: missing field "
            "`readOnly`"},
           {R"({})",
            "invalid args `input` for command `operations_set_system_mode`: command "
            "operations_set_system_mode missing required key input"},
           {R"({"input":null})",
            "invalid args `input` for command `operations_set_system_mode`: invalid type: null, "
            "expected struct SetOperationsSystemModeInput"},
           {R"({"input":{"readOnly":"true"}})",
            "invalid args `input` for command `operations_set_system_mode`: invalid type: "
            "string \"true\", expected a boolean"},
       }) {
    invoke::Answer a = call("operations_set_system_mode", c.payload);
    EXPECT_FALSE(a.ok);
    std::string expected;
    json::append_string(expected, c.error);
    EXPECT_EQ(a.json, expected) << c.payload;
  }
  EXPECT_FALSE(std::filesystem::exists(ops::operations_system_mode_path()));
  EXPECT_FALSE(std::filesystem::exists(storage::state_system_mode_path()));
}

TEST_F(OperationsCommandsTest, GetReportsAnUnparsableFile) {
  std::filesystem::create_directories(data_dir());
  std::ofstream(ops::operations_system_mode_path()) << "{oops";
  invoke::Answer a = call("operations_get_system_mode", "{}");
  EXPECT_FALSE(a.ok);
  EXPECT_THAT(a.json, StartsWith("\"解析 system mode 失败: "));
}

TEST_F(OperationsCommandsTest, CommandsNeedTheManagedState) {
  invoke::RecordingAppHandle bare;
  std::optional<invoke::Answer> answer;
  invoke::Invocation inv{"operations_get_system_mode",
                         invoke::Payload(boost::json::object{}),
                         invoke::Resolver("x", [&](invoke::Answer a) { answer = a; }),
                         {},
                         {},
                         bare};
  ASSERT_TRUE(invoke::dispatch_invoke_command(std::move(inv), table_));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json,
            "\"state `state` is not managed for command `operations_get_system_mode`\"");
}

ops::OperationsAuditEvent make_event(std::string id, std::string at, ops::OperationsAuditSource s) {
  ops::OperationsAuditEvent e;
  e.id = std::move(id);
  e.source = s;
  e.action = "a.b";
  e.summary = "s";
  e.occurred_at = std::move(at);
  return e;
}

TEST_F(OperationsCommandsTest, ListAnswersNewestFirstWithFiltersAndLimit) {
  using S = ops::OperationsAuditSource;
  ASSERT_TRUE(ops::append_operations_audit_event(make_event("old", "2025-01-01", S::kOperations)));
  ASSERT_TRUE(ops::append_operations_audit_event(make_event("new", "2025-03-01", S::kSkill)));
  ASSERT_TRUE(ops::append_operations_audit_event(make_event("mid", "2025-02-01", S::kOperations)));
  struct Case {
    std::string payload;
    std::vector<std::string> ids;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", {"new", "mid", "old"}},
           {R"({"query":null})", {"new", "mid", "old"}},
           {R"({"query":{"limit":0}})", {}},
           {R"({"query":{"source":"operations"}})", {"mid", "old"}},
           {R"({"query":{"source":"operations","limit":1,"extra":true}})", {"mid"}},
           {R"({"query":{"level":"error"}})", {}},
       }) {
    invoke::Answer a = call("operations_list_audit_events", c.payload);
    ASSERT_TRUE(a.ok) << a.json;
    auto value = json::parse(a.json);
    ASSERT_TRUE(value && value->is_array()) << a.json;
    std::vector<std::string> ids;
    for (const auto& e : value->as_array()) ids.emplace_back(e.as_object().at("id").as_string());
    EXPECT_EQ(ids, c.ids) << c.payload;
  }
  invoke::Answer bad = call("operations_list_audit_events", R"({"query":{"source":"Operations"}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_THAT(bad.json, StartsWith("\"invalid args `query` for command "
                                   "`operations_list_audit_events`: unknown variant `Operations`"));
}

TEST_F(OperationsCommandsTest, ListAndSetAnswerThePoisonedLock) {
  try {
    auto guard = state_->lock();
    throw std::runtime_error("a body failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  for (std::string command : {"operations_list_audit_events", "operations_set_system_mode"}) {
    invoke::Answer a = call(command, R"({"input":{"readOnly":true}})");
    EXPECT_EQ(a.json, "\"poisoned lock: another task failed inside\"") << command;
  }
  // Get does not take the lock.
  EXPECT_TRUE(call("operations_get_system_mode", "{}").ok);
  EXPECT_FALSE(std::filesystem::exists(ops::operations_system_mode_path()));
}

TEST_F(OperationsCommandsTest, RegisteringTwiceIsRefused) {
  Status again = register_operations_commands(table_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "duplicate invoke command: operations_get_system_mode");
}

}  // namespace
}  // namespace nuvra::commands::operations
