#include "domain/command_runs/command_results.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "domain/computer_use/process_identity.h"
#include "invoke/app_handle.h"
#include "storage_plane/roots.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::command_runs {
using computer_use::sanitize_evidence_segment;
namespace {
namespace bj = boost::json;
namespace fs = std::filesystem;

std::string text(const bj::value& v) { return v.is_string() ? std::string(v.get_string()) : ""; }

PreparedCommand command(std::string policy_id) {
  const auto* p = workflow_capabilities::find_command_policy(policy_id);
  PreparedCommand c;
  c.policy_id = policy_id;
  c.label = p ? p->label : "Unknown";
  c.action = p ? p->action : 0;
  c.max_output_bytes = p ? p->max_output_bytes : 64'000;
  c.requires_confirmation = p && p->requires_confirmation;
  c.preview = "git status --short --branch";
  c.cwd = "/work/project";
  return c;
}

ComputerUseRequestEnvelope envelope(std::string request_id, std::optional<std::string> run_id) {
  ComputerUseRequestEnvelope e;
  e.request_id = std::move(request_id);
  e.capability_id = "computer.command.run";
  e.run_id = std::move(run_id);
  e.caller = "chat";
  e.mode = "desktop";
  return e;
}

class CommandResultTest : public testing::TestEnvironment {
 protected:
  bj::object evidence_of(const bj::object& result, const ComputerUseRequestEnvelope& e) {
    const auto& ref = result.at("evidenceRefs").as_array().at(0).as_object();
    const std::string scope = e.run_id && !is_blank(*e.run_id) ? *e.run_id : e.request_id;
    const fs::path file = storage_plane::observability_dir() / "private-evidence" / "computer-use" /
                          sanitize_evidence_segment(scope) /
                          (std::string(ref.at("evidenceId").as_string()) + ".json");
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = json::parse(text.str());
    EXPECT_TRUE(doc) << file;
    return doc ? doc->as_object() : bj::object{};
  }
};

TEST_F(CommandResultTest, StatusMessageAndErrorFollowTheOutcome) {
  struct Case {
    std::string policy;
    std::optional<std::int32_t> exit;
    bool timed_out, cancelled;
    std::string status, result_status, message;
    std::optional<std::string> error_code;
    std::string private_exit;
  };
  const std::vector<Case> cases{
      {"nuvra.git.status", 0, false, false, "completed", "completed",
       "Command completed and verification passed.", std::nullopt, "Some(0)"},
      {"nuvra.system.homebrew.install", 0, false, false, "completed", "completed",
       "Command completed but verification needs review.", std::nullopt, "Some(0)"},
      {"nuvra.project.test", 2, false, false, "failed", "failed",
       "Command finished with a recoverable failure.", "command_failed", "Some(2)"},
      {"nuvra.git.status", 1, true, true, "cancelled", "cancelled",
       "Command cancellation completed for the process tree.", "command_cancelled", "Some(1)"},
      {"nuvra.git.status", 1, true, false, "timed_out", "failed",
       "Command finished with a recoverable failure.", "command_timeout", "Some(1)"},
      {"nuvra.git.status", std::nullopt, false, false, "failed", "failed",
       "Command finished with a recoverable failure.", "command_failed", "None"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto cmd = command(c.policy);
    CommandRunOutcome outcome;
    outcome.exit_code = c.exit;
    outcome.timed_out = c.timed_out;
    outcome.cancelled = c.cancelled;
    outcome.duration_ms = 84;
    outcome.cwd = "/work/project";
    const auto verification = verify_command_outcome(cmd, outcome);
    auto e = envelope("req-" + std::to_string(++n), "run-1");
    auto app = std::make_shared<invoke::RecordingAppHandle>();
    auto result = build_command_run_result(e, cmd, outcome, verification,
                                           make_command_progress_sink(app, e.request_id, c.policy));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(text(result->at("status")), c.result_status) << c.policy;
    const auto& cr = result->at("commandResult").as_object();
    EXPECT_EQ(text(cr.at("status")), c.status) << c.policy;
    const auto& receipt = result->at("receipt").as_object();
    EXPECT_EQ(text(receipt.at("privateSummary")), "policyId=" + c.policy + "; status=" + c.status +
                                                      "; exitCode=" + c.private_exit +
                                                      "; durationMs=84");
    EXPECT_EQ(text(receipt.at("publicSummary")),
              c.error_code ? "Nuvra command finished with a recoverable failure."
                           : "Nuvra command completed under policy.");
    if (c.error_code) {
      EXPECT_EQ(text(result->at("error").at("code")), *c.error_code);
      EXPECT_EQ(text(result->at("error").at("message")),
                "Nuvra command policy " + c.policy + " finished with status " + c.status + ".");
    } else {
      EXPECT_TRUE(result->at("error").is_null());
    }
    const auto evidence = evidence_of(*result, e);
    EXPECT_EQ(evidence.at("payload").at("verificationSummary"), bj::value(verification.message));
    const auto events = app->events();
    ASSERT_EQ(events.size(), 1u);
    const auto finished = json::parse(events[0].payload_json)->as_object();
    EXPECT_EQ(finished.at("stage"), "command_finished");
    EXPECT_EQ(text(finished.at("summary")), c.message) << c.policy;
    EXPECT_EQ(text(finished.at("status")), c.status);
  }
}

TEST_F(CommandResultTest, OutputIsCutToTheBudgetAndRedactedBeforeItIsKeptOrShown) {
  auto cmd = command("nuvra.git.status");
  cmd.max_output_bytes = 200;
  CommandRunOutcome outcome;
  outcome.exit_code = 0;
  outcome.cwd = "/work/project";
  outcome.stdout_bytes = "ok\ntoken=abc123secretvalue\n";
  outcome.stderr_bytes =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\n";
  auto e = envelope("run 42/A", "  ");
  auto result = build_command_run_result(e, cmd, outcome, verify_command_outcome(cmd, outcome), {});
  ASSERT_TRUE(result) << result.error().text();
  const auto& cr = result->at("commandResult").as_object();
  EXPECT_EQ(cr.at("stdoutPreview"), "ok\n[REDACTED_SECRET]");
  EXPECT_EQ(cr.at("stderrPreview"), "[REDACTED_PRIVATE_KEY]");
  EXPECT_EQ(cr.at("redactionReport").at("textRedactions"), 2);
  EXPECT_EQ(cr.at("redactionReport").at("blockedSecretHits"), 1);
  const std::string text = json::write(*result);
  EXPECT_EQ(text.find("abc123secretvalue"), std::string::npos);
  EXPECT_EQ(text.find("MIIEowIBAAKCAQEA"), std::string::npos);

  // A blank run id files the evidence under the request id's segment.
  const auto evidence = evidence_of(*result, e);
  EXPECT_EQ(evidence.at("evidenceId"), "evidence-run-42-A-command_result");
  EXPECT_EQ(evidence.at("sensitivity"), "command_output");
  EXPECT_EQ(evidence.at("payload").at("cwd"), "/work/project");
  EXPECT_FALSE(evidence.at("payload").as_object().contains("sandboxVm"));
  const std::string stored = json::write(evidence);
  EXPECT_EQ(stored.find("abc123secretvalue"), std::string::npos);
  EXPECT_EQ(stored.find("MIIEowIBAAKCAQEA"), std::string::npos);

  // The budget comes first: a key block cut by it is no longer a block.
  cmd.max_output_bytes = 40;
  outcome.stdout_bytes = "   \n\t";
  auto cut = build_command_run_result(e, cmd, outcome, verify_command_outcome(cmd, outcome), {});
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->at("commandResult").at("stdoutPreview").is_null());
  EXPECT_EQ(cut->at("commandResult").at("redactionReport").at("blockedSecretHits"), 0);

  // A VM run keeps its sandbox evidence instead of the working directory.
  outcome.sandbox_evidence = bj::object{{"imageDigest", "d"}};
  auto vm = build_command_run_result(e, cmd, outcome, verify_command_outcome(cmd, outcome), {});
  ASSERT_TRUE(vm);
  const auto vm_evidence = evidence_of(*vm, e);
  EXPECT_EQ(vm_evidence.at("payload").at("sandboxVm").at("imageDigest"), "d");
  EXPECT_FALSE(vm_evidence.at("payload").as_object().contains("cwd"));
  EXPECT_FALSE(vm->at("commandResult").as_object().contains("sandboxEvidence"));
}

TEST_F(CommandResultTest, BlockedResultsWriteNothing) {
  auto e = envelope("req-b", "run-b");
  e.confirmation = workflow_capabilities::ComputerUseConfirmation{true, {}, {}, {}, "apr-1"};
  const auto blocked = computer_use_blocked_result(e, "capability_mismatch", "no");
  EXPECT_EQ(blocked.at("status"), "blocked");
  EXPECT_TRUE(blocked.at("target").is_null());
  EXPECT_FALSE(blocked.contains("commandResult"));
  EXPECT_EQ(blocked.at("approvalRecordId"), "apr-1");
  EXPECT_EQ(blocked.at("receipt").at("blockerCode"), "blocked");
  EXPECT_EQ(blocked.at("receipt").at("actionPerformed"), false);
  EXPECT_FALSE(fs::exists(storage_plane::observability_dir() / "private-evidence"));
}

// A refusal delivered nothing: it may be sent again, and it carries the evidence policy the
// catalogue gives its capability (the default one for a capability it does not know).
TEST_F(CommandResultTest, ABlockedReceiptIsNotDeliveredRetrySafeAndUnderTheCapabilityPolicy) {
  struct Case {
    std::string capability;
    bj::object policy;
  };
  const Case cases[] = {
      {"computer.window.screenshot",
       {{"sensitivity", "screenshot"},
        {"artifactPolicy", "private_run_evidence"},
        {"cloudSyncPolicy", "never"},
        {"sharePolicy", "never"}}},
      {"computer.nothing.known",
       {{"sensitivity", "none"},
        {"artifactPolicy", "none"},
        {"cloudSyncPolicy", "never"},
        {"sharePolicy", "never"}}},
  };
  for (const Case& c : cases) {
    auto e = envelope("req-b", "run-b");
    e.capability_id = c.capability;
    const bj::object receipt =
        computer_use_blocked_result(e, "capability_mismatch", "no").at("receipt").as_object();
    EXPECT_EQ(receipt.at("policy"), c.policy) << c.capability;
    EXPECT_EQ(receipt.at("delivery"), "not_delivered") << c.capability;
    EXPECT_EQ(receipt.at("retrySafe"), true) << c.capability;
    EXPECT_FALSE(receipt.contains("alreadySatisfied")) << c.capability;
    // The delivery keys close the receipt, after the policy.
    std::vector<std::string> keys;
    for (const auto& m : receipt) keys.emplace_back(m.key());
    EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
              (std::vector<std::string>{"policy", "delivery", "retrySafe"}));
  }
}

// The record keeps its order; only the free-form values inside it are sorted, all the way down.
TEST(ComputerUseResultText, RecordOrderKeptFreeFormSorted) {
  bj::object result{
      {"requestId", "r"},
      {"status", "completed"},
      {"receipt", bj::object{{"action", "a"}, {"delivery", "x"}}},
      {"appState", bj::object{{"z", 1}, {"a", bj::array{bj::object{{"y", 1}, {"b", 2}}}}}},
      {"appInventory", bj::object{{"windows", 1}, {"apps", 2}}},
      {"commandResult", bj::object{{"status", "s"},
                                   {"redactionReport", bj::object{{"stdout", 1}, {"stderr", 2}}},
                                   {"sandboxEvidence", bj::object{{"vm", 1}, {"image", 2}}}}},
      {"error", nullptr}};
  EXPECT_EQ(to_json_text(serialize_computer_use_result(result)),
            R"({"requestId":"r","status":"completed","receipt":{"action":"a","delivery":"x"},)"
            R"("appState":{"a":[{"b":2,"y":1}],"z":1},"appInventory":{"apps":2,"windows":1},)"
            R"("commandResult":{"status":"s","redactionReport":{"stderr":2,"stdout":1},)"
            R"("sandboxEvidence":{"image":2,"vm":1}},"error":null})");
}

TEST(CommandVerification, TheActionDecides) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "tool" / ".git");
  struct Case {
    std::string policy;
    bj::value input;
    std::optional<std::int32_t> exit;
    bool timed_out;
    std::string stdout_text;
    bool verified;
    std::string message;
  };
  const std::vector<Case> cases{
      {"nuvra.git.clone", bj::object{{"repoUrl", "https://github.com/o/tool.git/"}}, 0, false, "",
       true, "Cloned repository metadata was found."},
      {"nuvra.git.clone",
       bj::object{{"directoryName", "  "}, {"repoUrl", "https://github.com/o/tool"}}, 0, false, "",
       true, "Cloned repository metadata was found."},
      {"nuvra.git.clone", bj::object{{"directoryName", "other"}}, 0, false, "", false,
       "Clone completed but repository metadata was not found."},
      {"nuvra.system.cleanup.execute", nullptr, 0, false, R"({"status":"completed"})", true,
       "Cleanup execution returned a completed candidate-digest report."},
      {"nuvra.system.cleanup.execute", nullptr, 0, false, R"({"status":"complete"})", false,
       "Cleanup execution did not return a completed report."},
      {"nuvra.system.cleanup.execute", nullptr, 0, false, "not json", false,
       "Cleanup execution did not return a completed report."},
      {"nuvra.system.homebrew.install", nullptr, 0, false, "", false,
       "Homebrew command succeeded; package listing was not confirmed."},
      {"nuvra.git.status", nullptr, 0, true, "", false, "Command timed out before verification."},
      {"nuvra.project.test", nullptr, 2, false, "", false, "Command exited with Some(2)."},
      {"nuvra.project.test", nullptr, std::nullopt, false, "", false, "Command exited with None."},
  };
  for (const auto& c : cases) {
    auto cmd = command(c.policy);
    cmd.cwd = dir.path();
    cmd.input = c.input;
    CommandRunOutcome outcome;
    outcome.exit_code = c.exit;
    outcome.timed_out = c.timed_out;
    outcome.stdout_bytes = c.stdout_text;
    const auto v = verify_command_outcome(cmd, outcome);
    EXPECT_EQ(v.verified, c.verified) << c.policy << " " << json::write(c.input);
    EXPECT_EQ(v.message, c.message) << c.policy << " " << json::write(c.input);
    EXPECT_EQ(v.method, workflow_capabilities::command_verification_method(cmd.action));
  }
}

TEST(CommandProgress, PayloadsAndOutputEvents) {
  const auto payload = command_progress_payload(
      "r", "p", 3,
      CommandProgress{std::string(900, 'x'), "command_finished", std::nullopt,
                      bj::value(bj::object{{"status", "completed"}, {"exitCode", 0}})});
  EXPECT_EQ(payload.at("summary").as_string().size(), 800u);
  EXPECT_EQ(payload.at("status"), "completed");
  EXPECT_EQ(payload.at("exitCode"), 0);
  EXPECT_EQ(payload.at("metadata").at("status"), "completed");
  EXPECT_TRUE(payload.at("stream").is_null());
  EXPECT_FALSE(payload.contains("durationMs"));

  auto app = std::make_shared<invoke::RecordingAppHandle>();
  const auto sink = make_command_progress_sink(app, "req", "nuvra.git.status");
  report_output_chunk_progress("stdout", "\n  \n\t\n", sink);
  EXPECT_TRUE(app->events().empty());
  report_output_chunk_progress("stdout", "first\nsecret=hunter2hunter2\n   \n", sink);
  report_output_chunk_progress("stderr", std::string(2000, 'e'), sink);
  const auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, kCommandProgressEvent);
  auto first = json::parse(events[0].payload_json)->as_object();
  EXPECT_EQ(first.at("sequence"), 1);
  EXPECT_EQ(first.at("summary"), "[REDACTED_SECRET]");
  EXPECT_EQ(first.at("stage"), "stdout");
  EXPECT_EQ(first.at("metadata").at("bytes"), 32);
  EXPECT_FALSE(first.contains("status"));
  auto second = json::parse(events[1].payload_json)->as_object();
  EXPECT_EQ(second.at("sequence"), 2);
  EXPECT_EQ(second.at("summary").as_string().size(), 500u);
  EXPECT_EQ(second.at("stream"), "stderr");
}

}  // namespace
}  // namespace nuvra::domain::command_runs
