/*
 * Drives run_nuvra_command from request to result against a temporary store and workspace, with a
 * recording fake in place of the sandbox VM. The fixture installs the fake, binds run ids to the
 * workspace and turns approval requests into stored records. A test then sends an envelope and
 * checks the result, the progress events kept by the app handle, and what reached the fake.
 * Further tests take the workflow road through PipelineCommandRunner, check archive paths, and
 * read envelopes from JSON without the fixture.
 */
#include "domain/command_runs/command_pipeline.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <optional>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "domain/command_runs/command_approvals.h"
#include "domain/command_runs/workflow_commands.h"
#include "domain/company/approval_records.h"
#include "domain/company/company_test_fixture.h"
#include "domain/execution_ledger/run_workspace_bindings.h"
#include "invoke/app_handle.h"
#include "storage_plane/roots.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::command_runs {
namespace {
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for the sandbox helper: records what it was asked and answers as told.
class FakeSandbox final : public SandboxCommandRunner {
 public:
  Result<SandboxCommandResult> run_sandbox_project_command(
      const SandboxCommandRun& run) const override {
    {
      // The run is recorded before any waiting, so a test can poll runs() to learn that the
      // command has started. The lock is needed because the cancel test reads the list from its
      // own thread while the pipeline calls in from another.
      std::lock_guard lock(mutex_);
      runs_.push_back(run);
    }
    if (wait_for_cancel_) {
      // The wait is bounded at 500 steps of 10 ms, about 5 seconds, so a cancel that never arrives
      // fails the test instead of hanging it. The flag pointer is tested for null before it is
      // read.
      for (int i = 0; i < 500 && !(run.cancel && run.cancel->load()); ++i)
        std::this_thread::sleep_for(10ms);
      SandboxCommandResult cancelled;
      // Reports what the flag says, not that the loop ended: if the bound runs out first, this
      // stays false and the test that expects a cancelled result fails.
      cancelled.cancelled = run.cancel && run.cancel->load();
      cancelled.evidence = evidence();
      return cancelled;
    }
    SandboxCommandResult r;
    // The bearer line gives the redaction checks something to find, and the closing newline shows
    // whether the preview is trimmed.
    r.stdout_text = "## main\nAuthorization: Bearer abcdefghijklmnop\n";
    r.exit_code = 0;
    r.evidence = evidence();
    return r;
  }
  static bj::object evidence() {
    return bj::object{{"imageDigest", std::string(64, 'a')}, {"policyId", "project-command-v1"}};
  }
  // Returns a copy taken under the lock, so a caller can index it while the runner thread may
  // still be adding entries.
  std::vector<SandboxCommandRun> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  // Read without the mutex, so it must be set before the thread that runs the command is started.
  bool wait_for_cancel_ = false;

 private:
  mutable std::mutex mutex_;
  // Mutable because the runner interface is const, yet recording a call changes the list.
  mutable std::vector<SandboxCommandRun> runs_;
};

// Gives each test its own workspace, fake sandbox and recording app handle on top of the company
// store. No run is bound by default: a test calls bind first, or its requests are refused for want
// of a binding.
class CommandPipelineTest : public company::CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    workspace_ = temp_path() / "workspace";
    fs::create_directories(workspace_ / "sub");
    // Canonical form needs an existing path, so the folders are created first. Tests compare this
    // path as text with the one handed to the sandbox, and a symbolic link in the temporary path
    // would make the two differ.
    workspace_ = fs::canonical(workspace_);
    install_sandbox_command_runner(&sandbox_);
  }
  void TearDown() override {
    // The installed runner is a plain pointer to a fixture member, so it is taken out before the
    // fixture is destroyed; otherwise it would dangle into the next test.
    install_sandbox_command_runner(nullptr);
    CompanyStoreTest::TearDown();
  }

  // Stores a binding from the run id to the workspace. With a profile, the binding also lists the
  // policy ids that the run may use. A failed ASSERT here leaves only this helper, and the calling
  // test goes on.
  void bind(std::string run_id, std::optional<std::vector<std::string>> profile = std::nullopt) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    execution_ledger::RunWorkspaceBinding b;
    b.run_id = std::move(run_id);
    b.path = workspace_.string();
    b.created_by = "test";
    b.created_at = b.updated_at = "2025-03-07T09:00:00Z";
    if (profile) {
      b.execution_workspace_profile_ref = "profile-1";
      b.execution_workspace_policy_ids = *profile;
    }
    auto s = execution_ledger::upsert_run_workspace_binding_row(*c, b);
    ASSERT_TRUE(s) << s.error().text();
  }

  // Each call takes the next number for its id, "req-1", then "req-2", so separate requests do not
  // collide in the check for active ids. The confirmation is left unset, so a test that wants an
  // approved run must add one.
  ComputerUseRequestEnvelope request(bj::object input, std::optional<std::string> run_id = "run-1",
                                     std::string mode = "desktop") {
    ComputerUseRequestEnvelope e;
    e.request_id = "req-" + std::to_string(++requests_);
    e.capability_id = "computer.command.run";
    e.run_id = std::move(run_id);
    e.input = std::move(input);
    e.caller = "chat";
    e.mode = std::move(mode);
    return e;
  }
  // Two calls with the same message give equal inputs. The approval tests rely on that, because a
  // record is tied to the digest of the input it was requested for.
  bj::object commit(std::string message = "fix things") {
    return bj::object{{"policyId", "nuvra.git.commit"},
                      {"cwd", workspace_.string()},
                      {"message", std::move(message)}};
  }

  // An approved record holding the payload the approval request carried.
  std::string approve(const bj::object& approval_request, std::string status = "approved",
                      std::chrono::seconds expires_in = 600s) {
    auto c = storage::open_app_database();
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns a string. On a failed insert the helper gives back an empty id.
    EXPECT_TRUE(c);
    company::NewApprovalRecord r;
    r.tenant_id = tenant_.tenant_id;
    r.company_id = std::string(approval_request.at("companyId").as_string());
    r.scope_kind = "company";
    r.scope_id = *r.company_id;
    r.trigger_kind = "manual_review";
    r.status = std::move(status);
    r.requested_by = tenant_.owner_user_id;
    r.approved_by = tenant_.owner_user_id;
    // The payload is stored as the approval request carried it, since its commandApprovalV1 part
    // holds the policy id and input digest that tie the record to one command.
    r.payload = approval_request.at("payloadJson");
    r.requested_at = format_rfc3339(nuvra::now());
    r.decided_at = format_rfc3339(nuvra::now() - 1s);
    // Zero or a negative duration makes a record that has already run out: 0s expires at the
    // moment it is made, -5s five seconds earlier.
    r.expires_at = format_rfc3339(nuvra::now() + expires_in);
    auto record = company::create_approval_record(*c, r);
    EXPECT_TRUE(record) << record.error().text();
    return record ? record->id : "";
  }

  // Parses the recorded payloads in the order they were sent, and checks on the way that each one
  // went out under the progress event name.
  std::vector<bj::object> events() {
    std::vector<bj::object> out;
    for (const auto& e : app_->events()) {
      EXPECT_EQ(e.event, kCommandProgressEvent);
      out.push_back(json::parse(e.payload_json)->as_object());
    }
    return out;
  }

  fs::path workspace_;
  FakeSandbox sandbox_;
  std::shared_ptr<invoke::RecordingAppHandle> app_ = std::make_shared<invoke::RecordingAppHandle>();
  int requests_ = 0;
};

TEST_F(CommandPipelineTest, RefusalsAreBlockedResultsWithTheirCodes) {
  bind("run-1");
  bind("run-profile", std::vector<std::string>{"nuvra.git.diff"});
  const auto status_in = [&](std::string cwd) {
    return bj::object{{"policyId", "nuvra.git.status"}, {"cwd", std::move(cwd)}};
  };
  struct Case {
    ComputerUseRequestEnvelope envelope;
    std::string code;
    std::string message;
  };
  // Policy, folder and binding are all valid here, so the capability is the one thing left to
  // refuse.
  auto other = request(status_in(workspace_.string()));
  other.capability_id = "computer.app.open";
  const std::string denied = "Nuvra command policy denied execution: ";
  // Each row spoils one thing. The temporary folder exists but lies above the workspace, while
  // "absent" lies inside it but does not exist; both give the same code. A run id padded with
  // spaces is a mismatch, not a missing binding. Where a reason has a detail after a colon, as in
  // command_policy_denied:nuvra.rm.rf, the code is the part before the colon and the message keeps
  // the whole text.
  std::vector<Case> cases{
      {other, "capability_mismatch", "nuvra_command_run only accepts computer.command.run."},
      {request(bj::object{}), "command_policy_required", denied + "command_policy_required."},
      {request(bj::object{{"policyId", "nuvra.rm.rf"}}), "command_policy_denied",
       denied + "command_policy_denied:nuvra.rm.rf."},
      {request(status_in(workspace_.string()), std::nullopt), "run_workspace_binding_required",
       denied + "run_workspace_binding_required."},
      {request(status_in(workspace_.string()), "run-unbound"), "run_workspace_binding_required",
       denied + "run_workspace_binding_required."},
      {request(status_in(temp_path().string())), "command_cwd_binding_mismatch",
       denied + "command_cwd_binding_mismatch."},
      {request(status_in((workspace_ / "absent").string())), "command_cwd_binding_mismatch",
       denied + "command_cwd_binding_mismatch."},
      {request(status_in(workspace_.string()), "run-profile"), "workspace_profile_policy_conflict",
       denied + "workspace_profile_policy_conflict:command_policy_denied."},
      {request(status_in(workspace_.string()), " run-1 "), "run_workspace_binding_mismatch",
       denied + "run_workspace_binding_mismatch."},
      {request(commit()), "permission_required", std::string(kApprovalRequiredMessage)},
  };
  for (auto& c : cases) {
    auto result = run_nuvra_command(c.envelope, app_);
    // A refusal must arrive as a value with status "blocked"; an error here would mean that the
    // pipeline itself had failed.
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->at("status"), "blocked") << c.code;
    EXPECT_EQ(result->at("error").at("code"), bj::value(c.code));
    EXPECT_EQ(result->at("error").at("message"), bj::value(c.message));
    EXPECT_TRUE(result->at("evidenceRefs").as_array().empty());
  }
  // Checked after all the rows: a refusal comes before any side effect, so nothing is announced,
  // started or written as private evidence.
  EXPECT_TRUE(app_->events().empty());
  EXPECT_TRUE(sandbox_.runs().empty());
  EXPECT_FALSE(fs::exists(storage_plane::observability_dir() / "private-evidence"));
}

TEST_F(CommandPipelineTest, AVmPolicyRunsAtTheWorkspaceRootWithCappedLimits) {
  bind("run-1");
  auto e = request(
      bj::object{{"policyId", " nuvra.git.status "}, {"cwd", (workspace_ / "sub").string()}});
  auto result = run_nuvra_command(e, app_);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->at("status"), "completed");
  const auto runs = sandbox_.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The request named the "sub" folder, yet the VM is given the bound workspace root. The spaces
  // around the policy id did not stop it from being found.
  EXPECT_EQ(runs[0].workspace, workspace_.string());
  // The request sets no limits, so the 10 seconds and 4096 of output budget are supplied by the
  // pipeline.
  EXPECT_EQ(runs[0].timeout_ms, 10'000u);
  EXPECT_EQ(runs[0].output_budget, 4'096u);
  const auto& cr = result->at("commandResult").as_object();
  // The fake's second line, "Authorization: Bearer abcdefghijklmnop", keeps its header name and
  // loses the scheme and token together, and the final newline is trimmed.
  EXPECT_EQ(cr.at("stdoutPreview"), "## main\nAuthorization: [REDACTED_SECRET]");
  EXPECT_EQ(cr.at("riskTier"), "readonly");
  EXPECT_EQ(cr.at("verificationMethod"), "exit_status_readonly");

  const auto ev = events();
  ASSERT_EQ(ev.size(), 4u);
  std::vector<std::string> stages;
  for (std::size_t i = 0; i < ev.size(); ++i) {
    // Sequence numbers start at 1 and have no gaps, so event 0 carries 1 and event 3 carries 4.
    EXPECT_EQ(ev[i].at("sequence"), i + 1);
    EXPECT_EQ(ev[i].at("requestId"), bj::value(e.request_id));
    stages.emplace_back(ev[i].at("stage").as_string());
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"policy_selected", "command_started", "stdout",
                                              "command_finished"}));
  EXPECT_EQ(ev[0].at("metadata").at("sandboxProfile"), "nuvra-vm-v1");
  EXPECT_EQ(ev[3].at("status"), "completed");
  // Event 2 is the "stdout" stage. Redaction has to cover progress events as well as the final
  // preview, since both carry command output.
  EXPECT_EQ(json::write(ev[2]).find("abcdefghijklmnop"), std::string::npos);

  // The same run without an application announces nothing and answers the same way.
  auto quiet = run_nuvra_command(request(bj::object{{"policyId", "nuvra.git.status"}}), nullptr);
  ASSERT_TRUE(quiet) << quiet.error().text();
  EXPECT_EQ(quiet->at("status"), "completed");
  // Still the four events of the first run. This second request also leaves out "cwd" and
  // completes, so the folder is optional for this policy.
  EXPECT_EQ(app_->events().size(), 4u);
}

TEST_F(CommandPipelineTest, WithoutAnInstalledImageAVmRunIsRefusedNeverFaked) {
  bind("run-1");
  // Null puts the real sandbox service back in place of the fake. With no image to run, the
  // outcome is an error and not a blocked result, because it is a failure of the infrastructure
  // and not a refusal by policy.
  install_sandbox_command_runner(nullptr);
  auto result = run_nuvra_command(request(bj::object{{"policyId", "nuvra.git.status"}}), app_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("workspace_sandbox_unavailable"))
      << result.error().text();
  EXPECT_FALSE(fs::exists(storage_plane::observability_dir() / "private-evidence"));
}

TEST_F(CommandPipelineTest, AConfirmingPolicyRunsOnlyWithItsOwnApproval) {
  bind("run-1");
  auto e = request(commit());
  // The first attempt has no confirmation and is refused with permission_required, which is the
  // refusal that the attach step turns into an approval request.
  auto blocked = run_nuvra_command(e, app_);
  ASSERT_TRUE(blocked);
  auto attached = attach_command_approval_request(e, *blocked);
  ASSERT_TRUE(attached.contains("approvalRequest")) << json::write(attached);
  const auto approval_request = attached.at("approvalRequest").as_object();
  EXPECT_EQ(approval_request.at("expiresAt"),
            bj::value(format_rfc3339(nuvra::now() + std::chrono::seconds(600))));
  EXPECT_TRUE(approval_request.at("projectId").is_null());
  const auto& bound = approval_request.at("payloadJson").at("commandApprovalV1");
  EXPECT_EQ(bound.at("policyId"), "nuvra.git.commit");
  EXPECT_EQ(bound.at("inputDigest").as_string().size(), 64u);

  // Browser mode, or an input that already names a record, gets no approval request.
  auto browser = request(commit(), "run-1", "browser");
  EXPECT_FALSE(attach_command_approval_request(browser, *run_nuvra_command(browser, app_))
                   .contains("approvalRequest"));
  auto named = commit();
  named["approvalRecordId"] = "stale";
  auto with_name = request(named);
  EXPECT_FALSE(attach_command_approval_request(with_name, *run_nuvra_command(with_name, app_))
                   .contains("approvalRequest"));

  const std::string record = approve(approval_request);
  // The fields are given in order: confirmed first, the record id last, and the three between them
  // left empty.
  e.confirmation = workflow_capabilities::ComputerUseConfirmation{true, {}, {}, {}, record};
  auto ran = run_nuvra_command(e, app_);
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->at("status"), "completed") << json::write(*ran);
  EXPECT_EQ(ran->at("approvalRecordId"), bj::value(record));
  ASSERT_EQ(sandbox_.runs().size(), 1u);
  EXPECT_EQ(sandbox_.runs()[0].args, (std::vector<std::string>{"commit", "-m", "fix things"}));

  // The same record names only that input: another message, another working folder value
  // or another mode is refused; the record id inside the input does not change the digest.
  struct Variant {
    bj::object input;
    std::string mode;
    bool runs;
  };
  auto with_id = commit();
  with_id["approvalRecordId"] = record;
  for (const auto& v : std::vector<Variant>{{commit("other message"), "desktop", false},
                                            {commit(), "browser", false},
                                            {with_id, "desktop", true}}) {
    // Copies the confirmed envelope, so the approval record stays the same and the input or the
    // mode is what varies.
    auto changed = e;
    changed.request_id = e.request_id;
    changed.input = v.input;
    changed.mode = v.mode;
    auto out = run_nuvra_command(changed, app_);
    ASSERT_TRUE(out) << out.error().text();
    // The variant that runs reuses both the request id and the approval record of the completed
    // run: an id is free again once its run ends, and a record is not used up by one run.
    EXPECT_EQ(out->at("status") == "completed", v.runs) << json::write(v.input) << v.mode;
    if (!v.runs) {
      EXPECT_EQ(out->at("error").at("code"), "permission_required");
      // A refused result does not echo the record that the confirmation named; the field is filled
      // when the approval was accepted, as in the completed run above.
      EXPECT_TRUE(out->at("approvalRecordId").is_null());
    }
  }
}

TEST_F(CommandPipelineTest, ApprovalRecordsMustBeDecidedCurrentAndApproved) {
  bind("run-1");
  auto e = request(commit());
  auto approval_request = attach_command_approval_request(e, *run_nuvra_command(e, app_))
                              .at("approvalRequest")
                              .as_object();
  struct Case {
    std::string status;
    std::chrono::seconds expires_in;
  };
  // The pending record has time left, so only its status can refuse it. The approved ones fail on
  // expiry alone, and the 0s row pins the boundary: a record expiring right now no longer counts.
  for (const auto& c : std::vector<Case>{{"pending", 600s}, {"approved", 0s}, {"approved", -5s}}) {
    auto attempt = e;
    attempt.confirmation = workflow_capabilities::ComputerUseConfirmation{
        true, {}, {}, {}, approve(approval_request, c.status, c.expires_in)};
    auto out = run_nuvra_command(attempt, app_);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->at("error").at("code"), "permission_required") << c.status;
  }
  // Unconfirmed, or a confirmation id that differs from the input's.
  auto record = approve(approval_request);
  auto unconfirmed = e;
  unconfirmed.confirmation =
      workflow_capabilities::ComputerUseConfirmation{false, {}, {}, {}, record};
  EXPECT_EQ(run_nuvra_command(unconfirmed, app_)->at("error").at("code"), "permission_required");
  auto differing = e;
  auto input = commit();
  // The input names one record and the confirmation another. The two must agree, even though the
  // one in the confirmation would be valid by itself.
  input["approvalRecordId"] = "another";
  differing.input = input;
  differing.confirmation = workflow_capabilities::ComputerUseConfirmation{true, {}, {}, {}, record};
  EXPECT_EQ(run_nuvra_command(differing, app_)->at("error").at("code"), "permission_required");
  EXPECT_TRUE(sandbox_.runs().empty());
}

TEST_F(CommandPipelineTest, CancelStopsTheRunningCommandAndFreesItsId) {
  bind("run-1");
  sandbox_.wait_for_cancel_ = true;
  auto e = request(bj::object{{"policyId", "nuvra.git.log"}});
  // Written by the runner thread and read here only after join, so it needs no lock.
  std::optional<Result<bj::object>> result;
  std::thread runner([&] { result = run_nuvra_command(e, app_); });
  // Waits up to 200 steps of 10 ms, about 2 seconds, for the fake to record the run. From then on
  // the request id is known to be active, which the twin and the cancel below depend on.
  for (int i = 0; i < 200 && sandbox_.runs().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sandbox_.runs().size(), 1u);
  // A second run of the same id is refused while the first is active.
  auto twin = run_nuvra_command(e, app_);
  // A duplicate of an active id is an error and not a blocked result, and the first run carries on
  // undisturbed.
  ASSERT_FALSE(twin);
  EXPECT_EQ(twin.error().text(), "command_request_already_active");
  // The id is accepted with spaces around it. True means that an active run was found and its flag
  // set, which ends the fake's wait.
  EXPECT_TRUE(*cancel_command_request("  " + e.request_id + " "));
  runner.join();
  ASSERT_TRUE(result && *result) << (*result).error().text();
  EXPECT_EQ((*result)->at("status"), "cancelled");
  EXPECT_EQ((*result)->at("error").at("code"), "command_cancelled");
  // The id is released when its run ends, so a late cancel finds nothing and answers false without
  // an error.
  EXPECT_FALSE(*cancel_command_request(e.request_id));
}

// The workflow road: the step's request is prepared against the run's binding and runs through
// the same pipeline, silently; the step gets only what the run reports, never its output.
TEST_F(CommandPipelineTest, AWorkflowStepRunsThroughThePipelineAndKeepsItsOutputPrivate) {
  bind("run-1");
  // The runner is built without an app handle, which is why the event list is still empty at the
  // end of the run.
  const PipelineCommandRunner runner;
  workflow::ControlledCommandRequest step;
  step.request_id = "workflow-run-1-node-1-command";
  step.capability_id = "computer.command.run";
  step.run_id = "run-1";
  step.workflow_id = "wf-1";
  step.node_id = "node-1";
  step.policy_id = "nuvra.git.status";
  // On this road the policy id travels in its own field of the step, so the input holds just the
  // folder.
  step.input = bj::object{{"cwd", workspace_.string()}};

  auto unbound = step;
  unbound.run_id = "run-unbound";
  // Authorizing a step applies the same binding rule as a run, but reports the refusal as an error
  // whose text matches the blocked result's message.
  auto denied = runner.authorize_controlled_command(unbound);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(),
            "Nuvra command policy denied execution: run_workspace_binding_required.");
  auto authorized = runner.authorize_controlled_command(step);
  ASSERT_TRUE(authorized) << authorized.error().text();
  EXPECT_FALSE(authorized->requires_approval);
  auto commit_step = step;
  commit_step.policy_id = "nuvra.git.commit";
  commit_step.input = commit();
  // Authorizing only reports that the policy needs approval; it neither refuses the step nor runs
  // the command.
  EXPECT_TRUE(runner.authorize_controlled_command(commit_step)->requires_approval);

  auto ran = runner.run_nuvra_command(step);
  // Two layers are checked: the outer one holds an error, the inner one may hold no result at all.
  // Both must pass before the double dereference below.
  ASSERT_TRUE(ran && *ran) << (ran ? "no result" : ran.error());
  const auto& result = **ran;
  EXPECT_FALSE(result.failed);
  EXPECT_EQ(result.policy_id, "nuvra.git.status");
  EXPECT_EQ(result.risk_tier, "readonly");
  EXPECT_EQ(result.verification.method, "exit_status_readonly");
  EXPECT_TRUE(result.verification.verified);
  EXPECT_EQ(result.summary, "Nuvra command completed under policy.");
  ASSERT_EQ(result.evidence_refs.size(), 1u);
  EXPECT_EQ(result.evidence_refs.at(0).at("kind"), "command_result");
  const std::string shown = json::write(result.receipt) + json::write(result.evidence_refs);
  // "## main" is the first line of the fake's output. Neither it nor the workspace path may show
  // up in what the step is given.
  EXPECT_EQ(shown.find("## main"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(workspace_.string()), std::string::npos) << shown;
  ASSERT_EQ(sandbox_.runs().size(), 1u);
  EXPECT_EQ(sandbox_.runs()[0].workspace, workspace_.string());
  EXPECT_TRUE(app_->events().empty());
  // The output's evidence goes to a private file instead, in a folder named after the run and a
  // file named after the evidence id that the step receives.
  const fs::path evidence = storage_plane::observability_dir() / "private-evidence" /
                            "computer-use" / "run-1" /
                            (std::string(result.evidence_refs.at(0).at("evidenceId").as_string()) +
                             ".json");
  EXPECT_TRUE(fs::exists(evidence)) << evidence;

  // A confirming policy has no command approval record on this road: the run is refused.
  auto refused = runner.run_nuvra_command(commit_step);
  // The refusal comes back as a result marked failed, not as an error, and still names the policy
  // and its risk tier.
  ASSERT_TRUE(refused && *refused);
  EXPECT_TRUE((*refused)->failed);
  EXPECT_EQ((*refused)->error_code, "permission_required");
  EXPECT_EQ((*refused)->policy_id, "nuvra.git.commit");
  EXPECT_EQ((*refused)->risk_tier, "local_mutation");
  // The count is unchanged from the first run, so the refused commit did not reach the sandbox.
  EXPECT_EQ(sandbox_.runs().size(), 1u);
}

TEST(ArchiveWorkspacePath, OnlyPlainRelativePaths) {
  // Spaces around the path are trimmed before the check, and the trimmed text is what comes back.
  EXPECT_EQ(*check_archive_workspace_path(" build/out.zip "), "build/out.zip");
  // The rows cover an absolute path, a drive letter, a backslash, a "." part, an empty part in the
  // middle and at the end, a ".." part, and text that is empty or blank once trimmed.
  for (std::string_view bad :
       {"/tmp/a.zip", "C:/a.zip", "a\\b.zip", "./a.zip", "a//b.zip", "a/", "../a.zip", "", "   "})
    EXPECT_EQ(check_archive_workspace_path(bad).error().text(), "archive_workspace_path_denied")
        << bad;
}

TEST(CommandEnvelope, RequiredKeysAndValues) {
  // The unknown key "extra" is there to show that the reader ignores keys it does not know.
  auto full = json::parse(R"({"requestId":"r","capabilityId":"computer.command.run",
    "input":{"policyId":"nuvra.git.status"},"caller":"chat","mode":"desktop","extra":1,
    "confirmation":{"confirmed":true,"confirmedBy":"user","confirmedAt":"t","approvalRecordId":"a"},
    "interactionBoundary":{"sessionId":"s","mode":"target_rect","rect":{"x":1,"y":2,"width":3,"height":4},
      "locked":true,"userVisible":false}})");
  auto e = read_command_envelope(*full);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->confirmation->approval_record_id, "a");
  EXPECT_EQ(e->interaction_boundary->session_id, "s");
  EXPECT_EQ(e->interaction_boundary->rect->height, 4);
  for (std::string_view key : {"requestId", "capabilityId", "input", "caller", "mode"}) {
    // Starts from the full object each time, so exactly one key is missing and the error must name
    // that key.
    auto copy = full->as_object();
    copy.erase(key);
    auto missing = read_command_envelope(copy);
    ASSERT_FALSE(missing) << key;
    EXPECT_EQ(missing.error().text(), "missing field `" + std::string(key) + "`");
  }
  auto bad_mode = full->as_object();
  bad_mode["mode"] = "phone";
  EXPECT_FALSE(read_command_envelope(bad_mode));
}

// A confirmation needs only "confirmed"; who and when are each text, null or left out, as an
// object or its five fields in order.
TEST(CommandEnvelope, AConfirmationNeedsOnlyConfirmed) {
  struct Case {
    std::string confirmation;
    std::string error;  // empty: read
    std::optional<std::string> by = std::nullopt;
    std::optional<std::string> at = std::nullopt;
  };
  // The object form may leave out everything but "confirmed", while the array form must have
  // exactly five elements, with null for an absent one. Four and six elements fail with different
  // texts. A number for "confirmedBy" is refused, not turned into text.
  const Case cases[] = {
      {R"({"confirmed":true,"confirmedBy":"user","confirmedAt":"unix-ms:1"})", "", "user",
       "unix-ms:1"},
      {R"([true,"user","unix-ms:1",null,"apr-1"])", "", "user", "unix-ms:1"},
      {R"({"confirmed":true,"confirmedAt":"unix-ms:1"})", "", std::nullopt, "unix-ms:1"},
      {R"({"confirmed":true,"confirmedBy":"user"})", "", "user"},
      {R"({"confirmed":true,"confirmedBy":null,"confirmedAt":null,"approvalRecordId":"apr-1"})",
       ""},
      {R"([true,null,null,null,"apr-1"])", ""},
      {R"({"confirmed":true,"confirmedBy":7})",
       "invalid type for `confirmedBy`: expected a string"},
      {R"({"confirmedBy":"user","confirmedAt":"unix-ms:1"})", "missing field `confirmed`"},
      {R"([true,"user","unix-ms:1",null])",
       "invalid length 4, expected struct ComputerUseConfirmation with 5 elements"},
      {R"([true,"user","unix-ms:1",null,null,1])",
       "invalid length 6, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    auto envelope = json::parse(
        R"({"requestId":"r","capabilityId":"computer.command.run","input":null,"caller":"chat",)"
        R"("mode":"desktop","confirmation":)" +
        c.confirmation + "}");
    ASSERT_TRUE(envelope) << c.confirmation;
    auto read = read_command_envelope(*envelope);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.confirmation << ": " << read.error().text();
      EXPECT_TRUE(read->confirmation->confirmed) << c.confirmation;
      EXPECT_EQ(read->confirmation->confirmed_by, c.by) << c.confirmation;
      EXPECT_EQ(read->confirmation->confirmed_at, c.at) << c.confirmation;
      // The envelope's "input" is null in every case here. A null counts as present, so the reader
      // does not report the field as missing.
      EXPECT_TRUE(read->input.is_null());
    } else {
      ASSERT_FALSE(read) << c.confirmation;
      EXPECT_EQ(read.error().text(), c.error) << c.confirmation;
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::command_runs
