// The workspace shell over a real company store, local processes and the PowerShell stand-in:
// which requests are refused and why, the scope an approval is bound to, a command run once
// its own record is approved, live output read in pieces, and the result's statuses.
#include "domain/command_runs/workspace_shell.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "domain/command_runs/vm_shell.h"
#include "domain/company/approval_records.h"
#include "domain/company/company_service.h"
#include "domain/company/company_test_fixture.h"
#include "domain/sandbox/settings.h"
#include "invoke/app_handle.h"
#include "platform/powershell_command.h"
#include "storage/app_database.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::command_runs {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

class WorkspaceShellTest : public company::CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    cwd_ = fs::canonical(temp_path()) / "work";
    fs::create_directories(cwd_ / "sub");
  }
  ComputerUseRequestEnvelope request(bj::object input, std::string mode = "desktop") {
    ComputerUseRequestEnvelope e;
    e.request_id = "shell-" + std::to_string(++requests_);
    e.capability_id = "computer.command.run";
    e.run_id = "run-1";
    if (!input.contains("cwd")) input["cwd"] = cwd_.string();
    e.input = std::move(input);
    e.mode = std::move(mode);
    e.caller = "chat";
    return e;
  }
  // The refusal code, or "ok" with the request.
  std::string refusal(const ComputerUseRequestEnvelope& e, ShellRunRequest* out = nullptr) {
    auto v = validate_shell_run_request(e);
    if (auto* r = std::get_if<ShellRunRequest>(&v)) {
      if (out) *out = *r;
      return "ok";
    }
    return std::string(std::get<bj::object>(v).at("error").at("code").as_string());
  }
  std::string approve(const bj::object& approval_request) {
    auto c = storage::open_app_database();
    EXPECT_TRUE(c);
    company::NewApprovalRecord r;
    r.tenant_id = tenant_.tenant_id;
    r.company_id = std::string(approval_request.at("companyId").as_string());
    r.scope_kind = "company";
    r.scope_id = *r.company_id;
    r.trigger_kind = "manual_review";
    r.status = "approved";
    r.requested_by = tenant_.owner_user_id;
    r.approved_by = tenant_.owner_user_id;
    r.payload = approval_request.at("payloadJson");
    r.requested_at = format_rfc3339(nuvra::now());
    r.decided_at = format_rfc3339(nuvra::now() - 1s);
    r.expires_at = format_rfc3339(nuvra::now() + 600s);
    auto record = company::create_approval_record(*c, r);
    EXPECT_TRUE(record) << record.error().text();
    return record ? record->id : "";
  }
  // Runs the command through the approval round trip: refused first, then approved and run.
  bj::object run_approved(ComputerUseRequestEnvelope e) {
    auto first = run_workspace_shell(e, app_);
    EXPECT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->at("error").at("code"), "permission_required") << json::write(*first);
    EXPECT_TRUE(first->contains("approvalRequest")) << json::write(*first);
    e.confirmation = workflow_capabilities::ComputerUseConfirmation{
        true, {}, {}, {}, approve(first->at("approvalRequest").as_object())};
    auto ran = run_workspace_shell(e, app_);
    EXPECT_TRUE(ran) << ran.error().text();
    return ran ? *ran : bj::object{};
  }

  std::string make_project(const std::string& root) {
    auto owner = company::ensure_default_company(tenant_.tenant_id, tenant_.owner_user_id);
    EXPECT_TRUE(owner);
    company::NewProject p;
    p.tenant_id = tenant_.tenant_id;
    p.company_id = owner->id;
    p.workspace_root = root;
    p.workspace_mode = "external";
    p.slug = "shell";
    p.name = "Shell project";
    p.status = "active";
    p.created_by = p.updated_by = tenant_.owner_user_id;
    auto project = company::create_project(p);
    EXPECT_TRUE(project) << project.error().text();
    return project ? project->id : "";
  }

  fs::path cwd_;
  int requests_ = 0;
  std::shared_ptr<invoke::RecordingAppHandle> app_ = std::make_shared<invoke::RecordingAppHandle>();
};

TEST_F(WorkspaceShellTest, RequestsAreRefusedInOrderWithTheirCodes) {
  const std::string longest(kMaxShellCommandBytes, 'x');
  const auto with = [](bj::object o, std::string_view k, bj::value v) {
    o[k] = std::move(v);
    return o;
  };
  const bj::object echo{{"command", "echo hi"}};
  const struct {
    const char* name;
    bj::object input;
    std::string mode;
    std::string expected;
  } cases[] = {
      {"browser mode", echo, "browser", "shell_desktop_only"},
      {"blank command", {{"command", "   "}}, "desktop", "shell_command_invalid"},
      {"NUL in the command", {{"command", std::string("a\0b", 3)}}, "desktop", "shell_command_invalid"},
      {"longest command", {{"command", longest}}, "desktop", "ok"},
      {"one byte longer", {{"command", longest + "x"}}, "desktop", "shell_command_invalid"},
      {"relative cwd", with(echo, "cwd", "work"), "desktop", "shell_cwd_invalid"},
      {"cwd missing", with(echo, "cwd", bj::value((cwd_ / "nope").string())), "desktop", "shell_cwd_invalid"},
      {"target in capitals", with(echo, "executionTarget", "VM"), "desktop",
       "shell_execution_target_invalid"},
      {"null target is the host", with(echo, "executionTarget", nullptr), "desktop", "ok"},
      {"allowPush as text", with(echo, "allowPush", "yes"), "desktop", "shell_allow_push_invalid"},
      {"allowPush on the host", with(echo, "allowPush", true), "desktop",
       "shell_allow_push_requires_vm"},
      {"allowPush null", with(echo, "allowPush", nullptr), "desktop", "ok"},
      {"environment on the host", with(echo, "inheritEnvironment", true), "desktop", "ok"},
      {"environment in the VM",
       with(with(echo, "executionTarget", "vm"), "inheritEnvironment", true), "desktop",
       "sandbox_environment_not_allowed"},
      {"network ignored on the host", with(echo, "network", 7), "desktop", "ok"},
      {"network invalid in the VM", with(with(echo, "executionTarget", "vm"), "network", "open"),
       "desktop", "shell_network_invalid"},
      {"public HTTPS for another command",
       with(with(echo, "executionTarget", "vm"), "network", "public_https"), "desktop",
       "shell_network_invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(request(c.input, c.mode)), c.expected) << c.name;
  auto no_run = request(echo);
  no_run.run_id = " ";
  EXPECT_EQ(refusal(no_run), "shell_run_required");

  const std::string agent = "/usr/libexec/nuvra-desktop-agent --mailbox .nuvra/vm-desktop/abc-1234";
  bj::object desktop{{"command", agent}, {"executionTarget", "vm"}, {"network", "public_https"}};
  EXPECT_EQ(refusal(request(desktop)), "ok");
  EXPECT_EQ(refusal(request(with(desktop, "executionTarget", "vm_machine"))), "shell_network_invalid");
  EXPECT_EQ(refusal(request(with(desktop, "allowPush", true))), "shell_network_invalid");
  EXPECT_EQ(refusal(request(with(desktop, "command", bj::value(agent.substr(0, agent.size() - 1) + "A")))),
            "shell_network_invalid");
}

TEST_F(WorkspaceShellTest, TimeOutsAndTheScopeTheApprovalIsBoundTo) {
  const struct {
    bj::value seconds;
    bool background;
    bool vm;
    std::uint64_t expected;
  } cases[] = {
      {0, false, false, 1'000},        {3'600, true, false, 3'600'000},
      {3'600, false, false, 600'000},  {"30", false, false, 120'000},
      {-5, false, false, 120'000},     {1.5, false, false, 120'000},
      {7'200, true, true, 3'600'000},  {nullptr, false, false, 120'000},
  };
  for (const auto& c : cases) {
    bj::object input{{"command", "true"}, {"timeoutSeconds", c.seconds}, {"background", c.background}};
    if (c.vm) input["executionTarget"] = "vm";
    ShellRunRequest r;
    ASSERT_EQ(refusal(request(input), &r), "ok");
    EXPECT_EQ(r.timeout_ms, c.expected) << json::write(c.seconds);
  }
  sandbox::SandboxSettings ten;
  ten.max_command_minutes = 10;
  ASSERT_TRUE(sandbox::save_sandbox_settings(ten).has_value());
  ShellRunRequest vm;
  ASSERT_EQ(refusal(request({{"command", "make"}, {"timeoutSeconds", 3'000}, {"background", true},
                             {"executionTarget", "vm"}}),
                    &vm),
            "ok");
  EXPECT_EQ(vm.timeout_ms, 600'000u);
  EXPECT_EQ(json::write(vm.scope_input),
            R"({"allowPush":false,"background":true,"command":"make","egressAllowlistDigest":")" +
                sandbox::egress_allowlist_digest({}) +
                R"(","executionTarget":"vm","inheritEnvironment":false,"network":"allowlist","timeoutMs":600000,"toolCache":"project"})");
  EXPECT_EQ(vm.program, "/bin/bash");
  ASSERT_EQ(vm.args.size(), 2u);
  EXPECT_TRUE(vm.args[1].ends_with("\nmake"));

  ShellRunRequest host;
  ASSERT_EQ(refusal(request({{"command", "echo é"}}), &host), "ok");
  EXPECT_EQ(json::write(host.scope_input),
            R"({"background":false,"command":"echo é","executionTarget":"host","inheritEnvironment":false,"timeoutMs":120000})");
  // The command reaches PowerShell only encoded; the stand-in turns it back into the text.
  EXPECT_EQ(host.program, "powershell.exe");
  EXPECT_EQ(std::find(host.args.begin(), host.args.end(), "echo é"), host.args.end());
  auto bash = platform::powershell_encoded_command_standin(host.program, host.args);
  ASSERT_TRUE(bash.has_value());
  EXPECT_EQ(bash->args, (std::vector<std::string>{"-c", "echo é"}));
}

TEST_F(WorkspaceShellTest, AProjectBindsTheWorkingFolder) {
  const fs::path root = cwd_ / "project";
  fs::create_directories(root / "inner");
  fs::create_directories(cwd_ / "projectX");
  auto project = make_project(root.string());
  auto e = request({{"command", "ls"}, {"cwd", (root / "inner").string()}});
  e.project_id = project;
  EXPECT_EQ(refusal(e), "ok");
  auto outside = request({{"command", "ls"}, {"cwd", (cwd_ / "projectX").string()}});
  outside.project_id = project;
  EXPECT_EQ(refusal(outside), "shell_cwd_outside_project");
}

TEST_F(WorkspaceShellTest, AHostCommandRunsOnlyWithItsOwnApproval) {
  auto e = request({{"command", "echo out; echo err >&2; printf 'token=ghp_abcdefghijklmnopqrstuvwxyz0123456789'"}});
  const bj::object ran = run_approved(e);
  EXPECT_EQ(ran.at("status"), "completed") << json::write(ran);
  const auto& result = ran.at("commandResult").as_object();
  EXPECT_EQ(result.at("policyId"), "nuvra.shell.run");
  EXPECT_EQ(result.at("verificationSummary"), "Exit code Some(0).");
  EXPECT_EQ(result.at("stderrPreview"), "err");
  EXPECT_EQ(result.at("stdoutPreview").as_string().find("ghp_abcdefghij"), bj::string::npos);
  EXPECT_GE(result.at("redactionReport").at("textRedactions").to_number<std::int64_t>(), 1);
  EXPECT_TRUE(ran.at("error").is_null());
  EXPECT_EQ(ran.at("receipt").at("publicSummary"), "Workspace shell command finished.");

  // Another command under the same record is not approved.
  auto other = e;
  other.confirmation = workflow_capabilities::ComputerUseConfirmation{
      true, {}, {}, {}, std::string(ran.at("approvalRecordId").as_string())};
  other.input.as_object()["command"] = "echo something else";
  auto refused = run_workspace_shell(other, app_);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("error").at("code"), "permission_required");
  EXPECT_FALSE(refused->contains("approvalRequest"));  // the call named a record already
}

TEST_F(WorkspaceShellTest, BackgroundOutputIsReadInPiecesWhileItRuns) {
  // The runner hands output on in 4,096-byte chunks; the first one ends with the first byte
  // of "é", which a reader gets only once its second byte is there.
  auto e = request({{"command", "head -c 4095 /dev/zero | tr '\\0' a; printf '\\303'; sleep 1; "
                                "head -c 4095 /dev/zero | tr '\\0' b; printf '\\251'"},
                    {"background", true}});
  auto first = run_workspace_shell(e, app_);
  ASSERT_TRUE(first);
  e.confirmation = workflow_capabilities::ComputerUseConfirmation{
      true, {}, {}, {}, approve(first->at("approvalRequest").as_object())};
  std::optional<Result<bj::object>> ran;
  std::thread runner([&] { ran = run_workspace_shell(e, app_); });
  std::string seen;
  std::uint64_t offset = 0;
  for (int i = 0; i < 300 && seen.empty(); ++i) {
    auto read = read_shell_live_output(e.request_id, offset);
    ASSERT_TRUE(read);
    if (*read) {
      seen = (*read)->text;
      offset = (*read)->next_offset;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen, std::string(4095, 'a'));
  EXPECT_EQ(offset, 4095u);
  // A second run under the same request id cannot start meanwhile.
  auto again = run_workspace_shell(e, app_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "command_request_already_active");
  runner.join();
  ASSERT_TRUE(ran && *ran);
  EXPECT_EQ((*ran)->at("status"), "completed") << json::write(**ran);
  // Once the command is over, nobody reads its buffer any more.
  EXPECT_FALSE(read_shell_live_output(e.request_id, 0)->has_value());
}

TEST(ShellLiveOutput, AnUnfinishedLastCharacterWaitsOnlyAfterValidText) {
  const struct {
    const char* name;
    std::string bytes;
    std::uint64_t offset;
    std::string text;
    std::uint64_t next;
  } cases[] = {
      {"whole text", "ab\xc3\xa9", 0, "ab\xc3\xa9", 4},
      {"two of three bytes wait", "ab\xe2\x82", 0, "ab", 2},
      {"one of four bytes waits", "\xf0", 0, "", 0},
      {"offset past the end", "abc", 99, "", 3},
      {"offset inside the text", "abc\xe2\x82", 1, "bc", 3},
      {"invalid byte before the tail", "a\xff\xe2\x82", 0, "a\xef\xbf\xbd\xef\xbf\xbd", 4},
      {"a tail that can never be valid", "a\xe0\x80", 0,
       "a\xef\xbf\xbd\xef\xbf\xbd", 3},
      {"a lead byte that is never valid", "a\xc0", 0, "a\xef\xbf\xbd", 2},
  };
  for (const auto& c : cases) {
    const std::string id = std::string("live-") + c.name;
    auto buffer = register_shell_live_output(id);
    ASSERT_TRUE(buffer);
    {
      std::lock_guard hold((*buffer)->mutex);
      (*buffer)->bytes = c.bytes;
    }
    auto read = read_shell_live_output(id, c.offset);
    unregister_shell_live_output(id);
    ASSERT_TRUE(read && *read) << c.name;
    EXPECT_EQ((*read)->text, c.text) << c.name;
    EXPECT_EQ((*read)->next_offset, c.next) << c.name;
  }
}

TEST_F(WorkspaceShellTest, ResultStatusesAndErrors) {
  const auto e = request({{"command", "x"}});
  const struct {
    const char* name;
    CommandRunOutcome outcome;
    std::string status;
    std::string code;
  } cases[] = {
      {"zero with stderr", {"", "warn", "", 0, {}, 5, false, false, false}, "completed", ""},
      {"exit one", {"", "", "", 1, {}, 5, false, false, false}, "failed", "command_failed"},
      {"host time-out", {"", "", "", {}, {}, 5, true, false, false}, "failed", "command_timeout"},
      {"vm time-out", {"", "", "", {}, bj::value(bj::object{{"target", "vm"}}), 5, true, false, false},
       "failed", "sandbox_command_timeout"},
      {"cancelled and timed out", {"", "", "", {}, {}, 5, true, true, false}, "cancelled",
       "command_cancelled"},
      {"no exit code", {"", "", "", {}, {}, 5, false, false, false}, "failed", "command_failed"},
  };
  for (const auto& c : cases) {
    auto r = build_shell_run_result(e, c.outcome);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->at("status"), bj::value(c.status)) << c.name;
    if (c.code.empty())
      EXPECT_TRUE(r->at("error").is_null()) << c.name;
    else
      EXPECT_EQ(r->at("error").at("code"), bj::value(c.code)) << c.name;
  }
  CommandRunOutcome vm{" \n ", "", "", {}, bj::value(bj::object{{"target", "vm"}}), 1250, true, false, false};
  auto r = build_shell_run_result(e, vm);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->at("commandResult").as_object().contains("stdoutPreview"));
  EXPECT_EQ(r->at("receipt").at("privateSummary"),
            "policyId=nuvra.shell.run; target=vm; status=timed_out; exitCode=None; durationMs=1250");
  EXPECT_EQ(r->at("error").at("message"), "Shell command finished with status timed_out.");

  // A private key block counts once among the redactions and once as a blocked secret; the
  // evidence keeps the redacted output untrimmed.
  CommandRunOutcome keyed{"  -----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"
                          "-----END PRIVATE KEY-----\n",
                          "", "", 0, {}, 3, false, false, false};
  auto with_key = build_shell_run_result(e, keyed);
  ASSERT_TRUE(with_key) << with_key.error().text();
  const auto& report = with_key->at("commandResult").at("redactionReport");
  EXPECT_EQ(report.at("textRedactions"), 1);
  EXPECT_EQ(report.at("blockedSecretHits"), 1);
  const std::string preview(with_key->at("commandResult").at("stdoutPreview").as_string());
  EXPECT_EQ(preview.find("MIIEvQ"), std::string::npos);
  const std::string evidence_id(with_key->at("evidenceRefs").at(0).at("evidenceId").as_string());
  std::optional<std::string> stored;
  for (const auto& f : fs::recursive_directory_iterator(data_dir() / "observability"))
    if (f.path().filename() == evidence_id + ".json") {
      std::ifstream in(f.path());
      stored.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  ASSERT_TRUE(stored);
  const auto doc = json::parse(*stored);
  ASSERT_TRUE(doc);
  const std::string kept(doc->at("payload").at("stdoutPreview").as_string());
  EXPECT_TRUE(kept.starts_with("  ")) << kept;
  EXPECT_EQ(kept.find("MIIEvQ"), std::string::npos);
  EXPECT_EQ(stored->find("MIIEvQ"), std::string::npos);
}

TEST_F(WorkspaceShellTest, WithoutAReadySandboxAVmCommandIsRefusedBeforeAnythingRuns) {
  auto e = request({{"command", "ls"}, {"executionTarget", "vm"}});
  auto r = run_workspace_shell(e, app_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->at("status"), "blocked");
  EXPECT_EQ(r->at("error").at("code"), "sandbox_windows_service_missing");
  EXPECT_EQ(r->at("error").at("message"),
            "Commands cannot run in the sandbox VM on this machine right now.");
  EXPECT_TRUE(app_->events().empty());
  const auto summary = sandbox_vm_error_code();
  EXPECT_EQ(bj::serialize(sandbox_chat_readiness_json(summary)),
            R"({"available":false,"reason":"sandbox_windows_service_missing","canInstallService":true})");
  EXPECT_EQ(summarize_sandbox_readiness("something_else").reason, "workspace_sandbox_unavailable");
  EXPECT_FALSE(summarize_sandbox_readiness("something_else").can_install_service.has_value());
}

TEST_F(WorkspaceShellTest, TheVmDesktopAgentRunsOnlyForAMailboxIdOfItsOwnForm) {
  const VmDesktopAgentContext context{.project_root = (cwd_ / "missing").string(),
                                      .project_id = "p1",
                                      .machine = std::nullopt,
                                      .stop = std::make_shared<std::atomic<bool>>(false)};
  // Ids that would change the shell line in the VM, or are out of bounds, never start it.
  for (const std::string& id :
       std::vector<std::string>{"abcdefg", std::string(65, 'a'), "Abcdefgh", "abcdefgh; reboot",
                                "abcdefgh\nreboot", "abcd/../efgh", ""}) {
    auto run = run_vm_desktop_agent(id, context, 1000);
    ASSERT_FALSE(run) << id;
    EXPECT_EQ(run.error().text(), "sandbox_desktop_session_invalid") << id;
  }
  // An id of the agent's form reaches the runner, which refuses the missing project folder.
  for (const std::string& id :
       std::vector<std::string>{"abcdefgh", std::string(64, 'z'), "desk-0123-abcd"}) {
    auto run = run_vm_desktop_agent(id, context, 1000);
    ASSERT_FALSE(run) << id;
    EXPECT_NE(run.error().text(), "sandbox_desktop_session_invalid") << id;
  }
}

TEST(VmDesktopAgentMailboxTest, OnlyTheLastLineInTheAgentsOwnFormNamesAMailbox) {
  const std::string agent(kDesktopAgentPrefix);
  struct Case {
    std::string script;
    std::optional<std::string> mailbox;
  };
  const std::vector<Case> cases = {
      {agent + "abcdefgh", "abcdefgh"},
      {"cd /workspace\n  " + agent + "desk-0123-abcd  \r\n", "desk-0123-abcd"},
      {agent + std::string(64, 'z') + "\n", std::string(64, 'z')},
      {agent + "abcdefg", std::nullopt},              // seven characters
      {agent + std::string(65, 'z'), std::nullopt},   // past the longest id
      {agent + "abcdEfgh", std::nullopt},             // an upper-case letter
      {agent + "abcd/efgh", std::nullopt},            // a folder more
      {agent + "abcdefgh\necho after", std::nullopt},  // not the last line
      {"/usr/libexec/nuvra-desktop-agent --mailbox .nuvra/other/abcdefgh", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vm_desktop_agent_mailbox(c.script), c.mailbox) << c.script;
}

TEST(VmShellOutputSinkTest, KeepsAtMostItsLimitWholeCharactersAndReportsWhatItKept) {
  auto app = std::make_shared<invoke::RecordingAppHandle>();
  VmShellOutputSink sink;
  sink.progress = make_command_progress_sink(app, "req-vm", "nuvra.shell.run");
  sink.limit = 8;
  sink.live = std::make_shared<LiveOutput>();
  // The second message has room for four of its bytes; the fourth would split "é".
  record_vm_shell_output(sink, proto::EventStdout{"abc\n"});
  record_vm_shell_output(sink, proto::EventStderr{"xyz\xc3\xa9"});
  EXPECT_EQ(sink.kept, 7u);
  EXPECT_EQ(sink.live->bytes, "abc\nxyz");
  EXPECT_TRUE(sink.truncated);
  // One byte of room left and the next character needs two: nothing is kept or reported.
  record_vm_shell_output(sink, proto::EventStdout{"\xc3\xa9"});
  EXPECT_EQ(sink.kept, 7u);
  record_vm_shell_output(sink, proto::EventStdout{"q"});
  record_vm_shell_output(sink, proto::EventStdout{"more"});
  EXPECT_EQ(sink.kept, 8u);
  EXPECT_EQ(sink.live->bytes, "abc\nxyzq");
  record_vm_shell_output(sink, proto::EventVmStopped{});
  EXPECT_EQ(sink.status, std::uint8_t{7});
  EXPECT_EQ(sink.live->bytes.size(), 8u);

  const auto events = app->events();
  ASSERT_EQ(events.size(), 3u);
  const auto second = json::parse(events[1].payload_json)->as_object();
  EXPECT_EQ(second.at("stream"), "stderr");
  EXPECT_EQ(second.at("summary"), "xyz");
  EXPECT_EQ(second.at("metadata").at("bytes"), 3);
  EXPECT_EQ(json::parse(events[2].payload_json)->at("summary"), "q");
}

TEST_F(WorkspaceShellTest, TheVmMachineGateRefusesEveryOtherMachineAndComponent) {
  const fs::path storage = temp_path() / "storage";
  const fs::path component = storage / "runtime" / "sandbox-vm" / "desktop";
  struct Case {
    std::string name;
    std::optional<std::string> machine;
    std::optional<fs::path> component;
    ShellNetworkMode network;
    bool sized = false;
  };
  const std::vector<Case> cases = {
      {"another machine name", "other-machine", component, ShellNetworkMode::kNone},
      {"the machine without its component", "my-computer", std::nullopt, ShellNetworkMode::kNone},
      {"the machine in another folder", "my-computer", temp_path() / "desktop",
       ShellNetworkMode::kNone},
      {"a size without a machine", std::nullopt, std::nullopt, ShellNetworkMode::kNone, true},
      {"public HTTPS without the component", std::nullopt, std::nullopt,
       ShellNetworkMode::kPublicHttps},
      {"the component for an allowlist run", std::nullopt, component,
       ShellNetworkMode::kAllowlist},
  };
  for (const auto& c : cases) {
    VmMachineRunRequest request;
    request.storage_root = storage;
    request.workspace_root = cwd_.string();
    request.cwd = cwd_.string();
    request.script = "true";
    request.machine = c.machine;
    request.desktop_component_dir = c.component;
    request.network = c.network;
    request.timeout_ms = 1000;
    request.max_output_bytes = 1000;
    if (c.sized) request.machine_size = sandbox::SandboxMachineSize{2, 4096};
    auto ran = run_vm_machine_command(std::move(request), nullptr, nullptr);
    ASSERT_FALSE(ran) << c.name;
    EXPECT_EQ(ran.error().text(), "workspace_sandbox_unavailable") << c.name;
  }

  // Past the gate an allowlist run starts its egress relay; a store without an image ends the
  // run, and the relay is stopped with it rather than left waiting for the service.
  env_.set("NUVRA_STANDIN_RAM_DISK_FIXED", "1");
  VmMachineRunRequest allowlisted;
  allowlisted.storage_root = storage;
  allowlisted.workspace_root = cwd_.string();
  allowlisted.cwd = cwd_.string();
  allowlisted.script = "true";
  allowlisted.allowlist_document = std::string(sandbox::shipped_allowlist_document());
  allowlisted.user_hosts = {"example.com"};
  allowlisted.network = ShellNetworkMode::kAllowlist;
  allowlisted.timeout_ms = 1000;
  allowlisted.max_output_bytes = 1000;
  auto ran = run_vm_machine_command(std::move(allowlisted), nullptr, nullptr);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), "workspace_sandbox_unavailable");
  // A user host that is no host name refuses the run before anything starts.
  VmMachineRunRequest bad_host;
  bad_host.storage_root = storage;
  bad_host.workspace_root = cwd_.string();
  bad_host.cwd = cwd_.string();
  bad_host.script = "true";
  bad_host.allowlist_document = std::string(sandbox::shipped_allowlist_document());
  bad_host.user_hosts = {"not a host"};
  bad_host.network = ShellNetworkMode::kAllowlist;
  bad_host.timeout_ms = 1000;
  bad_host.max_output_bytes = 1000;
  auto refused = run_vm_machine_command(std::move(bad_host), nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "sandbox_egress_unavailable");
}

}  // namespace
}  // namespace nuvra::domain::command_runs
