// The computer-use permission, status, approval and clean-up commands on head-less
// nuvra_desktop's outside test channel, as the page calls them; the authorized apps kept
// across a restart of the program.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/computer_use/authorized_apps.h"
#include "domain/computer_use/session_lock.h"
#include "testing/computer_use_approvals.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/polling.h"
#include "testing/processes.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Sends the desktop program commands as JSON and compares its answers or refusal texts, together
// with the files it leaves on disk. The tests share one target, session id cus-7, so an approval,
// a start and a later clean-up or abort all speak of the same session. A start needs an approval
// obtained through the running program first, and the session lock file is checked beside the
// reported status because the two must agree. The restart tests kill the program and start it
// again over the same data, so what they then see can only have come from disk.
class ComputerUseSessionChannelTest : public testing::DesktopChannelTest {
 protected:
  ComputerUseSessionChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // The target the session inputs share. Its sessionId must stay equal to the one in start_input
  // and in the clean-up and abort arguments. It leaves out bundleId and targetPid on purpose for
  // the checks below: the approval then names the app by its appName, and the session record still
  // has to show both keys.
  static bj::object boundary() {
    return bj::object{{"mode", "target_window"},
                      {"appName", "gedit"},
                      {"windowTitle", "notes.txt"},
                      {"sessionId", "cus-7"},
                      {"rect", {{"x", 10}, {"y", 10}, {"width", 400}, {"height", 300}}},
                      {"locked", true},
                      {"userVisible", true}};
  }
  // With with_id false only the outer sessionId is left out; the boundary still carries cus-7. A
  // refusal of such an input therefore shows that the id inside the boundary does not stand in for
  // the outer one.
  static bj::object start_input(std::string caller, bool with_id = true) {
    bj::object in{{"caller", caller}, {"mode", "desktop"}, {"boundary", boundary()}};
    if (with_id) in["sessionId"] = "cus-7";
    return in;
  }
  // Lets the approval helpers send their own commands through this fixture's channel. The callback
  // holds this, so it must not outlive the test, and start_desktop has to run before a helper uses
  // it.
  testing::MustAnswer must_answer() {
    return
        [this](std::string_view command, bj::object args) { return ok(command, std::move(args)); };
  }
  // No session runs and none holds the lock.
  void expect_no_session() {
    // Looks at both places a session leaves a trace: the status held by the program and the lock
    // file on disk. A refused start that took the lock first and forgot to give it back would pass
    // the first check and fail the second.
    EXPECT_TRUE(ok("computer_use_get_runtime_status", bj::object{}).at("activeSession").is_null());
    EXPECT_FALSE(fs::exists(domain::computer_use::session_lock_path()));
  }
};

// The stored list reads as a record from its text: a key it names twice fails the read, and
// the list answers empty, as it does for a file that does not parse.
TEST_F(ComputerUseSessionChannelTest, AStoredAppListThatNamesAKeyTwiceReadsAsEmpty) {
  // One running program answers all the cases while the file changes underneath it, so the list
  // has to be read from disk again on each call; a copy kept from the first case would still show
  // one app in the later ones.
  start_desktop();
  const std::string app = R"({"appName":"Editor","bundleId":"com.editor","authorized":true})";
  // The flag says whether the single app must be listed. In the third case the first apps is empty
  // and the second holds the app: taking the last value would give 1 and taking the first would
  // give 0, while the second case, with one app named twice, would give 1 either way. Only failing
  // the whole read gives 0 in both.
  const std::pair<std::string, bool> cases[] = {
      {R"({"schemaVersion":1,"apps":[)" + app + "]}", true},
      {R"({"schemaVersion":1,"apps":[{"appName":"Editor","appName":"Other",)"
       R"("bundleId":"com.editor","authorized":true}]})",
       false},
      {R"({"schemaVersion":1,"apps":[],"apps":[)" + app + "]}", false},
      {R"({"schemaVersion":1,"apps":[)", false},
  };
  for (const auto& [stored, listed] : cases) {
    const fs::path path = domain::computer_use::computer_use_authorized_apps_path();
    // The list is written here without going through the program's own save, so its folder may not
    // exist yet.
    fs::create_directories(path.parent_path());
    testing::write_file(path, stored);
    const bj::value apps = ok("computer_use_get_authorized_apps", bj::object{});
    EXPECT_EQ(apps.at("apps").as_array().size(), listed ? 1u : 0u) << stored;
  }
}

TEST_F(ComputerUseSessionChannelTest, AppsPermissionsApprovalsAndTurnCleanup) {
  start_desktop();
  EXPECT_EQ(bj::serialize(ok("computer_use_get_authorized_apps", bj::object{})),
            R"({"schemaVersion":1,"apps":[]})");
  // The input differs from the stored form on purpose: blanks around Editor, no path for the first
  // app, no bundleId for the second and no authorizedAt for either. The saved text must have the
  // name trimmed and the absent keys written as null, in a fixed order.
  const bj::value apps = bj::parse(
      R"({"apps":[{"appName":" Editor ","bundleId":"com.editor","authorized":true},
                  {"appName":"Shell","path":"/bin/sh","authorized":false}]})");
  const std::string saved =
      R"({"schemaVersion":1,"apps":[)"
      R"({"appName":"Editor","bundleId":"com.editor","path":null,"authorized":true,"authorizedAt":null},)"
      R"({"appName":"Shell","bundleId":null,"path":"/bin/sh","authorized":false,"authorizedAt":null}]})";
  EXPECT_EQ(bj::serialize(ok("computer_use_set_authorized_apps", apps)), saved);
  // A single bad entry refuses the whole call. The comparison with the saved text after the
  // restart at the end also shows that this refused call left the earlier list as it was.
  EXPECT_EQ(refused("computer_use_set_authorized_apps", bj::parse(R"({"apps":[{"appName":"X"}]})")),
            "invalid args `apps` for command `computer_use_set_authorized_apps`: missing field "
            "`authorized`");

  const bj::value status = ok("computer_use_get_permission_status", bj::object{});
  EXPECT_EQ(status.at("schemaVersion"), 1);
  EXPECT_EQ(status.at("platform"), "windows");
  // Has to stop the test on failure, because the lines below read the permission at index 2.
  ASSERT_EQ(status.at("permissions").as_array().size(), 3u);
  EXPECT_EQ(status.at("permissions").at(2).at("permission"), "windows_desktop_input_control");
  EXPECT_TRUE(status.at("axTrust").is_null());
  // Asking for a permission answers with the same record the status lists for it, so the two
  // commands cannot drift apart in shape or value.
  EXPECT_EQ(ok("computer_use_request_permission",
               bj::parse(R"({"input":{"permission":"windows_desktop_input_control"}})")),
            status.at("permissions").at(2));
  // This refusal and the next one differ in text. The doubled-key table further down relies on
  // that difference to tell which of two permission names was read.
  EXPECT_EQ(refused("computer_use_request_permission",
                    bj::parse(R"({"input":{"permission":"macos_automation"}})")),
            "macOS Automation is only available on macOS.");
  EXPECT_EQ(refused("computer_use_request_permission",
                    bj::parse(R"({"input":{"permission":"macos_screen_recording"}})")),
            "Computer Use permission is not tracked.");
  EXPECT_EQ(refused("computer_use_service_ping", bj::object{}),
            "computer-use service is unavailable: computer-use service is only supported on "
            "macOS");
  const bj::value runtime = ok("computer_use_get_runtime_status", bj::object{});
  EXPECT_TRUE(runtime.at("activeSession").is_null()) << runtime;
  EXPECT_EQ(runtime.at("nativeService").at("status"), "not_running");
  // The native service is probed on its own socket, which this platform does not have.
  EXPECT_EQ(runtime.at("nativeService").at("error"),
            "Unix socket computer-use service is not available on this platform");

  // The approval a session needs: no request without a session id, none without the approval.
  EXPECT_EQ(refused("computer_use_session_approval_request",
                    bj::object{{"input", start_input("chat", false)},
                               {"approval", {{"runId", "run-1"}}}}),
            "computer_use_session_approval_required");
  EXPECT_EQ(
      refused("computer_use_session_approval_request", bj::object{{"input", start_input("chat")}}),
      "invalid args `approval` for command `computer_use_session_approval_request`: "
      "command computer_use_session_approval_request missing required key approval");
  const bj::value request =
      ok("computer_use_session_approval_request",
         bj::object{{"input", start_input("chat")}, {"approval", {{"runId", "run-1"}}}});
  EXPECT_TRUE(request.at("companyId").is_string()) << request;
  EXPECT_TRUE(request.at("projectId").is_null());
  // A reference into request, which must therefore stay alive while bound is read.
  const bj::value& bound = request.at("payloadJson").at("computerUseSessionApprovalV1");
  EXPECT_EQ(bound.at("sessionId"), "cus-7");
  // With no bundleId in the boundary, the app is identified by its name under the prefix name:, so
  // gedit gives name:gedit.
  EXPECT_EQ(bound.at("app"), "name:gedit");
  EXPECT_EQ(bound.at("scopeDigest").as_string().size(), 64u);
  EXPECT_EQ(
      refused("computer_use_screenshot_approval_request",
              bj::parse(R"({"input":{"requestId":"r","capabilityId":"computer.window.screenshot",
                                "caller":"chat","mode":"desktop","input":{}}})")),
      "computer_use_screenshot_approval_required");

  // A chat turn's clean-up ends its session; a workflow's session outlives the turn.
  EXPECT_TRUE(ok("computer_use_cleanup_after_turn", bj::parse(R"({"input":{}})")).is_null());
  // The workflow caller matters: the clean-up that follows names no session and must leave this
  // one active. The session then stays open through the doubled-key cases, which need cus-7 to be
  // the active one.
  ASSERT_EQ(ok("computer_use_start_session",
               testing::approved_session_start(must_answer(), start_input("workflow")))
                .at("status"),
            "active");
  const bj::value kept = ok("computer_use_cleanup_after_turn", bj::parse(R"({"input":{}})"));
  EXPECT_EQ(kept.at("status"), "active");
  // The session, permission, approval and capture inputs take the last value of a key their
  // text gives twice: each first value would answer otherwise.
  struct Doubled {
    std::string_view command;
    // Kept as raw text, since a boost::json object holds a key once and could not carry the
    // repetition. The view does not own its text, so approval_args must live until the loop is
    // done.
    std::string_view args;
    std::string_view refusal;  // empty: answered
  };
  const std::string start = bj::serialize(start_input("chat"));
  const std::string approval_args =
      R"({"input":)" + start + R"(,"approval":{"runId":"run-0","projectId":null,"runId":"run-1"}})";
  // Each first value is chosen to give a different answer. The automation permission would be
  // refused as macOS only, run-0 would show up in the approval payload, and cus-7 is the active
  // session, so it would not report a mismatch. Taking the last value gives the untracked refusal,
  // run-1 and session_mismatch.
  const Doubled doubled[] = {
      {"computer_use_request_permission",
       R"({"input":{"permission":"macos_automation","permission":"macos_screen_recording"}})",
       "Computer Use permission is not tracked."},
      {"computer_use_promote_window_capture",
       R"({"input":{"evidenceId":"../x","captureArtifactId":"cap-1","projectId":"p-1",)"
       R"("evidenceId":"evidence-1"}})",
       "computer_capture_evidence_missing"},
      {"computer_use_session_approval_request", approval_args, ""},
      {"computer_use_validate_active_session_target",
       R"({"input":{"sessionId":"cus-7","reason":"a","sessionId":"another"}})", ""},
  };
  for (const Doubled& c : doubled) {
    if (!c.refusal.empty()) {
      EXPECT_EQ(refused_text(c.command, c.args), c.refusal) << c.command;
      continue;
    }
    const bj::value answer = ok_text(c.command, c.args);
    // The two answered commands show the value they took in different places: the approval request
    // repeats the run id in its payload, the validation gives a reason code.
    if (c.command == "computer_use_session_approval_request") {
      EXPECT_EQ(answer.at("payloadJson").at("computerUseSessionApprovalV1").at("runId"), "run-1")
          << answer;
    } else {
      EXPECT_EQ(answer.at("reasonCode"), "session_mismatch") << answer;
    }
  }

  const bj::value valid = ok("computer_use_validate_active_session_target",
                             bj::parse(R"({"input":{"sessionId":"another"}})"));
  EXPECT_EQ(valid.at("status"), "blocked");
  EXPECT_EQ(valid.at("reasonCode"), "session_mismatch");
  // Naming the session ends it even though a workflow started it; the same command without an id
  // left it active above. The lock file must go with it.
  const bj::value ended =
      ok("computer_use_cleanup_after_turn", bj::parse(R"({"input":{"sessionId":"cus-7"}})"));
  EXPECT_EQ(ended.at("status"), "aborted");
  EXPECT_EQ(ended.at("reason"), "turn_cleanup");
  EXPECT_FALSE(fs::exists(domain::computer_use::session_lock_path()));
  EXPECT_TRUE(ok("computer_use_cleanup_after_turn", bj::parse(R"({"input":{}})")).is_null());
  // The reason changes with the state: while cus-7 was active a foreign id gave session_mismatch,
  // and with nothing active the answer is no_active_session.
  EXPECT_EQ(ok("computer_use_validate_active_session_target", bj::parse(R"({"input":{}})"))
                .at("reasonCode"),
            "no_active_session");

  // The list outlives the program.
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  // The old process has been waited for, so its number may be given to some other process; the
  // fixture must not keep it.
  pid_ = -1;
  // SIGKILL gave the program no chance to save on its way out, so the list can only be read back
  // if the set command had already written it.
  start_desktop();
  EXPECT_EQ(bj::serialize(ok("computer_use_get_authorized_apps", bj::object{})), saved);
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// Uses a real process as the target, so that its exit is a true one, and compares the status
// before and after that exit.
TEST_F(ComputerUseSessionChannelTest, ASessionOutlivesItsTargetApp) {
  const pid_t target = ::fork();
  // The child must never run on into the test body, so it waits in a loop, because pause returns
  // after a handled signal. The parent-death signal removes it if the test process dies before
  // killing it.
  if (target == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) ::pause();
  }
  ASSERT_GT(target, 0);
  start_desktop();
  bj::object input = start_input("chat");
  // Set before the approval is asked for, so the approval and the start are made from the same
  // input, pid included.
  input["boundary"].as_object()["targetPid"] = target;
  ASSERT_EQ(ok("computer_use_start_session", testing::approved_session_start(must_answer(), input))
                .at("status"),
            "active");
  const bj::value running = ok("computer_use_get_runtime_status", bj::object{});
  EXPECT_EQ(running.at("escapeAbortRegistered"), true) << running;
  ::kill(target, SIGKILL);
  ::waitpid(target, nullptr, 0);
  // Four rounds of the target watch: the app's exit by itself ends neither the watch nor the
  // session; the user or the agent ends it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The target has been killed and also waited for. Without the wait it would remain as a zombie
  // whose pid still exists, and the session would not have been tested against an app that is
  // really gone.
  const bj::value status = ok("computer_use_get_runtime_status", bj::object{});
  ASSERT_TRUE(status.at("activeSession").is_object()) << status;
  EXPECT_EQ(status.at("activeSession").at("status"), "active") << status;
  EXPECT_EQ(status.at("escapeAbortRegistered"), true) << status;
  EXPECT_TRUE(fs::exists(domain::computer_use::session_lock_path()));
  // The input names no session, so the abort applies to the active one. The reason check below
  // makes sure the end is put down to this call and not to the target's exit.
  const bj::value ended = ok("computer_use_abort_session", bj::object{{"input", bj::object{}}});
  EXPECT_EQ(ended.at("status"), "aborted");
  EXPECT_NE(ended.at("reason"), "target_app_exited");
}

// The lock file another program left: a live holder refuses the start whichever form its
// record takes; a record missing a required value is damaged and never blocks.
TEST_F(ComputerUseSessionChannelTest, ALockOfAnotherLiveProgramRefusesTheStart) {
  start_desktop();
  // The test's own pid serves as the other program: it is certainly alive and is not the
  // desktop's.
  const std::string pid = std::to_string(::getpid());
  const std::string held =
      "Computer Use is already controlled by session theirs (pid " + pid + ").";
  // The first two records are whole, as an object and as an array, and an unknown key such as
  // holder does no harm. The rest are damaged: no pid, an array with four values where the fifth
  // must be present even as null, and a pid of 4294967296, which is 2 to the 32nd and one past the
  // largest 32-bit unsigned value.
  const struct {
    std::string lock;
    std::string refusal;  // empty: the start goes ahead
  } cases[] = {
      {R"({"schemaVersion":1,"sessionId":"theirs","pid":)" + pid +
           R"(,"acquiredAt":"2026-01-01T00:00:00Z","holder":{"x":1}})",
       held},
      {R"([1,"theirs",)" + pid + R"(,"2026-01-01T00:00:00Z",null])", held},
      {R"({"schemaVersion":1,"sessionId":"theirs","acquiredAt":"2026-01-01T00:00:00Z"})", ""},
      {R"([1,"theirs",)" + pid + R"(,"2026-01-01T00:00:00Z"])", ""},
      {R"({"schemaVersion":1,"sessionId":"theirs","pid":4294967296,"acquiredAt":"t"})", ""},
  };
  const fs::path lock = domain::computer_use::session_lock_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    fs::create_directories(lock.parent_path());
    testing::write_file(lock, c.lock);
    // The approval is obtained anew in each round and is in order, so a refusal below can only
    // come from the lock.
    const bj::object start = testing::approved_session_start(must_answer(), start_input("chat"));
    if (!c.refusal.empty()) {
      EXPECT_EQ(refused("computer_use_start_session", start), c.refusal);
      // A refused start must leave the holder's record exactly as it was, byte for byte.
      EXPECT_EQ(testing::read_file(lock), c.lock);
      continue;
    }
    EXPECT_EQ(ok("computer_use_start_session", start).at("status"), "active");
    EXPECT_NE(testing::read_file(lock), c.lock);
    // Ends the session so that the next round begins with none active; otherwise the next start
    // would meet this session as well as the lock under test.
    EXPECT_EQ(ok("computer_use_cleanup_after_turn", bj::parse(R"({"input":{"sessionId":"cus-7"}})"))
                  .at("status"),
              "aborted");
    expect_no_session();
  }
}

// Goes through the ways an approval can fall short, checking after the refusals that no session or
// lock was left behind, and then starts with the very record that was refused while pending.
TEST_F(ComputerUseSessionChannelTest, SessionStartPassesItsApprovalGate) {
  start_desktop();
  const std::string required = "computer_use_session_approval_required";
  EXPECT_EQ(refused("computer_use_start_session", bj::object{{"input", start_input("chat")}}),
            required);
  expect_no_session();
  EXPECT_EQ(refused("computer_use_start_session",
                    bj::object{{"input", start_input("chat")}, {"approval", nullptr}}),
            required);
  expect_no_session();

  // A record asked for but not yet approved, or approved for another run, admits nothing; the
  // refusal does not tell which check failed.
  const bj::value request =
      ok("computer_use_session_approval_request",
         bj::object{{"input", start_input("chat")}, {"approval", {{"runId", "run-1"}}}});
  // The scope and the company are the same id, and the payload and expiry are passed on unchanged
  // from the request, since the record must describe the session that was asked for.
  const bj::value pending = ok("opc_company_create_approval_record",
                               bj::object{{"companyId", request.at("companyId")},
                                          {"scopeKind", "company"},
                                          {"scopeId", request.at("companyId")},
                                          {"payloadJson", request.at("payloadJson")},
                                          {"expiresAt", request.at("expiresAt")}});
  EXPECT_EQ(pending.at("status"), "pending");
  // A fully approved record, but for run-2. Offered below under run-1, it shows that approved
  // status alone is not enough.
  const bj::object other_run =
      testing::approved_session_start(must_answer(), start_input("chat"), "run-2");
  const struct {
    bj::value approval;
    std::string error;
  } refusals[] = {
      {bj::object{{"runId", "run-1"}, {"approvalRecordId", "  "}}, required},
      {bj::object{{"runId", "run-1"}, {"approvalRecordId", pending.at("id")}}, required},
      {bj::object{{"runId", "run-1"},
                  {"approvalRecordId", other_run.at("approval").at("approvalRecordId")}},
       required},
      {bj::object{{"runId", "run-1"}, {"approvalRecordId", "no-such-record"}}, required},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(refused("computer_use_start_session",
                      bj::object{{"input", start_input("chat")}, {"approval", r.approval}}),
              r.error)
        << r.approval;
    expect_no_session();
  }
  // An approval needs the session id it names.
  bj::object unnamed = testing::approved_session_start(must_answer(), start_input("chat"));
  // Swapped in after the approval was granted, so the approval itself is good for cus-7 and only
  // the outer session id is lacking.
  unnamed["input"] = start_input("chat", false);
  EXPECT_EQ(refused("computer_use_start_session", unnamed), required);
  expect_no_session();
  // The positional form is read by its count before anything runs.
  EXPECT_EQ(refused("computer_use_start_session",
                    bj::object{{"input", bj::array{"cus-7", "chat", "desktop"}}}),
            "invalid args `input` for command `computer_use_start_session`: invalid length 3, "
            "expected struct ComputerUseSessionStartInput with 4 elements");

  // Approved through the commands the page uses, the start goes ahead.
  ok("opc_approval_record_update_status",
     bj::object{{"id", pending.at("id")}, {"status", "approved"}});
  // The same record was refused above while pending, so that refusal must not have used it up;
  // only its status has changed since.
  const bj::value session =
      ok("computer_use_start_session",
         bj::object{{"input", start_input("chat")},
                    {"approval", {{"runId", "run-1"}, {"approvalRecordId", pending.at("id")}}}});
  EXPECT_EQ(session.at("sessionId"), "cus-7") << session;
  EXPECT_EQ(session.at("caller"), "chat");
  EXPECT_EQ(session.at("status"), "active");
  // The record and its boundary are written with every key, in their own order.
  const auto keys = [](const bj::value& v) {
    std::vector<std::string> out;
    for (const auto& m : v.as_object()) out.emplace_back(m.key());
    return out;
  };
  EXPECT_EQ(keys(session), (std::vector<std::string>{"schemaVersion",
                                                     "sessionId",
                                                     "status",
                                                     "caller",
                                                     "mode",
                                                     "boundary",
                                                     "boundTarget",
                                                     "appPolicyTier",
                                                     "selectedDisplayId",
                                                     "lastObservation",
                                                     "hiddenWindowCount",
                                                     "clipboardStashed",
                                                     "stopRequested",
                                                     "targetRebindCount",
                                                     "targetSignature",
                                                     "overlayVisible",
                                                     "createdAt",
                                                     "updatedAt",
                                                     "pausedAt",
                                                     "abortedAt",
                                                     "reason"}));
  // bundleId and targetPid are listed although the input gave neither: absent values are written
  // as null, not dropped.
  EXPECT_EQ(keys(session.at("boundary")),
            (std::vector<std::string>{"sessionId", "mode", "appName", "bundleId", "windowTitle",
                                      "targetPid", "rect", "locked", "userVisible"}));
  EXPECT_EQ(keys(session.at("boundary").at("rect")),
            (std::vector<std::string>{"x", "y", "width", "height"}));
  EXPECT_TRUE(session.at("boundary").at("bundleId").is_null());
  EXPECT_EQ(ok("computer_use_get_runtime_status", bj::object{}).at("activeSession").at("sessionId"),
            "cus-7");
  EXPECT_TRUE(fs::exists(domain::computer_use::session_lock_path()));
  EXPECT_EQ(ok("computer_use_abort_session", bj::object{{"input", {{"sessionId", "cus-7"}}}})
                .at("status"),
            "aborted");
}

// At start-up a session lock left by an ended program, or a damaged one, is taken away; one held
// by a live program stays.
TEST_F(ComputerUseSessionChannelTest, AStartRemovesOnlyTheLocksOfEndedPrograms) {
  const pid_t child = ::fork();
  // Uses _exit so that the child leaves at once without running the test program's exit handlers
  // or flushing its copied buffers.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Waiting is what makes the pid a dead one: until then the ended child is a zombie and its pid
  // still counts as existing.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  auto lock_text = [](std::uint32_t pid) {
    return R"({"schemaVersion":1,"sessionId":"cu-old","pid":)" + std::to_string(pid) +
           R"(,"acquiredAt":"2026-01-01T00:00:00+00:00","targetSignature":null})";
  };
  struct Case {
    std::string lock;
    bool stays;
  };
  // A whole record with a dead pid and a text that is no record at all are both removed. The third
  // differs from the first only in its pid, the test's own, so a live holder alone decides that it
  // stays.
  const std::vector<Case> cases = {
      {lock_text(static_cast<std::uint32_t>(child)), false},
      {"not a lock", false},
      {lock_text(static_cast<std::uint32_t>(::getpid())), true},
  };
  const fs::path lock = domain::computer_use::session_lock_path();
  for (const Case& c : cases) {
    // Written before the program starts, because the removal belongs to start-up.
    testing::write_file(lock, c.lock);
    start_desktop();
    // The status answers once the setup has run.
    ok("computer_use_get_authorized_apps", bj::object{});
    EXPECT_EQ(fs::exists(lock), c.stays) << c.lock;
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    // Cleared so that the next round starts a fresh program and the fixture does not hold the pid
    // of one already waited for.
    pid_ = -1;
  }
}

}  // namespace
}  // namespace nuvra
