#include "commands/code_mode/code_command_runs.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "commands/code_mode/code_dev_services.h"
#include "testing/commands/command_cases.h"
#include "testing/commands/command_harness.h"
#include "utils/json_reader.h"

namespace nuvra::commands::code_mode {
namespace {

class CodeCommandRunTest : public nuvra::testing::CommandTest {
 protected:
  void TearDown() override {
    set_nuvra_command_runner(nullptr);
    CommandTest::TearDown();
  }
  // Installs a runner that answers `result` and counts its calls.
  void runner_answers(Result<boost::json::object> result) {
    set_nuvra_command_runner(
        [this, result](const domain::workflow_capabilities::ComputerUseRequestEnvelope& request) {
          ++calls_;
          seen_run_id_ = request.run_id.value_or("");
          return result;
        });
  }
  int calls_ = 0;
  std::string seen_run_id_;
};

TEST_F(CodeCommandRunTest, TheFreeCommandLineNeverRuns) {
  runner_answers(boost::json::object{{"status", "completed"}});
  nuvra::testing::CommandHarness h;
  auto r = h.call("code_mode_run_command",
                  R"({"input":{"sessionId":"s","projectId":"p","workspaceRoot":"/w","cwd":"/w",)"
                  R"("program":"touch","args":["/tmp/should-not-exist"],)"
                  R"("approval":{"status":"approved","approvalId":"a"}}})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(
      r.json,
      R"({"status":"blocked","exitCode":null,"outputRefs":[],"verification":{"status":"skipped",)"
      R"("summary":"command_policy_required","evidenceRefs":[]},)"
      R"("timedOut":false,"cancelSupported":true,"rawOutputIncluded":false})");
  EXPECT_EQ(calls_, 0);
  auto neither = h.call("code_mode_run_command", R"({"input":{"program":"x"}})");
  EXPECT_FALSE(neither.ok);
  EXPECT_NE(neither.json.find("data did not match any variant of untagged enum "
                              "CodeModeRunCommandInput"),
            std::string::npos)
      << neither.json;
}

// A request envelope with every required key, bound to `run_id` (none when empty).
std::string envelope_with_run(std::string_view run_id) {
  std::string out =
      R"({"requestId":"q1","capabilityId":"computer.command.run","input":{},"caller":"chat",)"
      R"("mode":"desktop")";
  if (!run_id.empty()) out += R"(,"runId":")" + std::string(run_id) + "\"";
  return out + "}";
}

TEST_F(CodeCommandRunTest, TheRunBindingIsCheckedBeforeTheRunner) {
  runner_answers(boost::json::object{{"status", "completed"}});
  struct Case {
    std::string input;
    bool passes;
  };
  const std::vector<Case> cases = {
      {R"({"runId":" r1 ","request":)" + envelope_with_run("r1") + "}", true},
      {R"({"runId":"r1","request":)" + envelope_with_run(" r1 ") + "}", false},
      {R"({"runId":"r1","request":)" + envelope_with_run("") + "}", false},
      {R"({"runId":"  ","request":)" + envelope_with_run(" ") + "}", false},
      {R"({"runId":"r1","request":)" + envelope_with_run("r2") + "}", false},
  };
  nuvra::testing::CommandHarness h;
  for (const Case& c : cases) {
    auto r = h.call("code_mode_run_command", R"({"input":)" + c.input + "}");
    EXPECT_EQ(r.ok, c.passes) << c.input << " " << r.json;
    if (!c.passes) {
      EXPECT_EQ(r.json, "\"run_workspace_binding_mismatch\"") << c.input;
    }
  }
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(seen_run_id_, "r1");
}

TEST_F(CodeCommandRunTest, RunnerOutcomesTranslate) {
  namespace bj = boost::json;
  const auto command = [](bj::value exit_code, bool verified, bool timed_out) {
    return bj::object{{"policyId", "nuvra.process.list"},
                      {"verified", verified},
                      {"verificationSummary", verified ? "Exit code 0." : "Needs review."},
                      {"exitCode", std::move(exit_code)},
                      {"timedOut", timed_out},
                      {"stdoutPreview", "secret output"}};
  };
  const bj::array evidence{bj::object{{"evidenceId", "ev-1"}, {"kind", "command_result"}},
                           bj::object{{"kind", "no id"}}};
  struct Case {
    bj::object ran;
    std::string status;
    std::string verification;  // status, then the summary after a colon
    std::optional<std::int32_t> exit_code;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {{{"status", "completed"}}, "completed", "passed:", std::nullopt, false},
      {{{"status", "completed"}, {"commandResult", command(0, true, false)}},
       "completed",
       "passed:Exit code 0.",
       0,
       false},
      // Completed but not verified: the status stays, the verification fails.
      {{{"status", "completed"}, {"commandResult", command(0, false, false)}},
       "completed",
       "failed:Needs review.",
       0,
       false},
      {{{"status", "failed"}, {"commandResult", command(nullptr, false, true)}},
       "timed_out",
       "failed:Needs review.",
       std::nullopt,
       true},
      {{{"status", "failed"}, {"commandResult", command(2, false, false)}},
       "failed",
       "failed:Needs review.",
       2,
       false},
      {{{"status", "cancelled"}, {"error", bj::object{{"message", "Cancelled by the user."}}}},
       "failed",
       "failed:Cancelled by the user.",
       std::nullopt,
       false},
      {{{"status", "blocked"}, {"error", bj::object{{"code", "command_policy_required"}}}},
       "blocked",
       "skipped:command_policy_required",
       std::nullopt,
       false},
  };
  CodeModeNamedPolicyCommandInput input{.run_id = "r"};
  input.request.envelope.run_id = "r";
  for (const Case& c : cases) {
    bj::object ran = c.ran;
    ran["evidenceRefs"] = evidence;
    runner_answers(ran);
    auto r = run_code_mode_command(input);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status) << bj::serialize(c.ran);
    EXPECT_EQ(r->verification.status + ":" + r->verification.summary, c.verification)
        << bj::serialize(c.ran);
    EXPECT_EQ(r->verification.evidence_refs, std::vector<std::string>{"ev-1"});
    EXPECT_EQ(r->exit_code, c.exit_code) << bj::serialize(c.ran);
    EXPECT_EQ(r->timed_out, c.timed_out) << bj::serialize(c.ran);
    EXPECT_TRUE(r->output_refs.empty());
    EXPECT_TRUE(r->cancel_supported);
    EXPECT_FALSE(r->raw_output_included);
    EXPECT_EQ(to_json_text(*r).find("secret output"), std::string::npos);
  }
  // The runner's error text is the command's, unchanged.
  runner_answers(fail("nuvra_command_join_failed:spawn refused"));
  EXPECT_EQ(run_code_mode_command(input).error().text(), "nuvra_command_join_failed:spawn refused");
}

// Without a stand-in the program's own runner answers: a request without a policy never runs.
TEST_F(CodeCommandRunTest, TheControlledCommandRunnerAnswersTheNamedForm) {
  nuvra::testing::CommandHarness h;
  auto r = h.call("code_mode_run_command",
                  R"({"input":{"runId":"r1","request":)" + envelope_with_run("r1") + "}}");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(
      r.json,
      R"({"status":"blocked","exitCode":null,"outputRefs":[],"verification":{"status":"skipped",)"
      R"("summary":"command_policy_required","evidenceRefs":[]},)"
      R"("timedOut":false,"cancelSupported":true,"rawOutputIncluded":false})");
}

TEST_F(CodeCommandRunTest, DevServiceStartsAreRefusedAndStopsAcknowledged) {
  nuvra::testing::CommandHarness h;
  const std::string start =
      R"({"serviceId":"web","sessionId":"s","projectId":"p","workspaceRoot":"/w","cwd":"/w",)"
      R"("program":"python3","port":8000,"healthPath":"/","startupTimeoutMs":1000,"approval":)";
  auto approved = h.call("code_mode_start_dev_service",
                         R"({"input":)" + start + R"({"status":"approved","approvalId":"a"}}})");
  ASSERT_TRUE(approved.ok) << approved.json;
  const boost::json::value v = *json::parse(approved.json);
  EXPECT_EQ(v.at("status"), "blocked");
  EXPECT_EQ(v.at("reasonCode"), "command_policy_required");
  EXPECT_EQ(v.at("pid"), nullptr);
  EXPECT_EQ(v.at("localUrl"), "");
  auto missing =
      h.call("code_mode_start_dev_service", R"({"input":)" + start + R"({"status":"missing"}}})");
  EXPECT_EQ(json::parse(missing.json)->at("reasonCode"), "approval_required");
  auto far_port =
      h.call("code_mode_start_dev_service",
             R"({"input":{"serviceId":"web","sessionId":"s","projectId":"p","workspaceRoot":"/w",)"
             R"("cwd":"/w","program":"x","port":70000,"healthPath":"/","startupTimeoutMs":1,)"
             R"("approval":{"status":"missing"}}})");
  EXPECT_FALSE(far_port.ok);
  auto stopped = h.call("code_mode_stop_dev_service",
                        R"({"input":["never-seen",{"status":"approved","approvalId":"a"}]})");
  ASSERT_TRUE(stopped.ok) << stopped.json;
  EXPECT_EQ(stopped.json,
            R"({"status":"stopped","serviceId":"never-seen","sessionId":null,"projectId":null,)"
            R"("pid":null,"localUrl":"","reasonCode":null,"summary":"Dev service stopped.",)"
            R"("rawLogsIncluded":false,"ownsDeliveryTruth":false})");
  auto refused = h.call("code_mode_stop_dev_service",
                        R"({"input":{"serviceId":"w","approval":{"status":"missing"}}})");
  EXPECT_EQ(json::parse(refused.json)->at("status"), "blocked");
}

}  // namespace
}  // namespace nuvra::commands::code_mode
