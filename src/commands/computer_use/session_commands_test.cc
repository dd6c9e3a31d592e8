// The permission, status, approval, validation and clean-up commands through the real command
// table, with a shell that records its windows and a focused window the test decides; and the
// approval gate of a session start against approval records in the test's own database.
#include "commands/computer_use/session_commands.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/computer_use/active_control.h"
#include "commands/computer_use/computer_use_commands.h"
#include "commands/computer_use/foreground_test_fake.h"
#include "commands/computer_use/session_approvals.h"
#include "commands/computer_use/target_window.h"
#include "desktop_lifecycle/background_settings.h"
#include "desktop_lifecycle/fake_desktop_shell.h"
#include "domain/command_runs/command_pipeline.h"
#include "domain/company/approval_records.h"
#include "domain/company/company_service.h"
#include "domain/computer_use/authorized_apps.h"
#include "domain/computer_use/session_lock.h"
#include "invoke/app_handle.h"
#include "platform/foreground_window.h"
#include "platform/override.h"
#include "storage/app_database.h"
#include "testing/commands/command_cases.h"
#include "testing/computer_use_approvals.h"
#include "testing/polling.h"
#include "utils/hash.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::computer_use {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace dl = desktop_lifecycle;
namespace company = domain::company;
using namespace std::chrono_literals;

// The focused window that a start from gedit_boundary() expects: same title and same rectangle. A
// test that passes another title changes nothing else, so a verdict that then differs comes from
// the title alone.
platform::ForegroundWindow gedit_window(std::string title = "notes.txt - gedit") {
  return platform::ForegroundWindow{std::move(title), 4242, "/usr/bin/gedit",
                                    platform::ForegroundWindowRect{100, 50, 800, 600}};
}

// Runs the commands against a fake shell and a fake foreground window, while the session store,
// the approval binding and the list of used screenshot approvals are process-wide and outlive a
// single test. SetUp and TearDown therefore both clear them, and tests that start several sessions
// in a loop clear them between cases.
class SessionCommandsTest : public testing::CommandTest {
 protected:
  // The base fixture comes first because the harness and its app state belong to it. The main
  // window needs a known geometry before a command runs, since the start gate measures a settings
  // test's rectangle against it.
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // The app state shares this shell with the fixture, so a test can look at the windows and
    // shortcuts the commands left behind, and TearDown's abort still has a shell to act on.
    harness().app().states().manage<dl::DesktopShell>(shell_);
    {
      // The shell's windows are guarded by its own mutex. The scope ends before any further
      // set-up, so nothing later runs with the lock held.
      std::lock_guard lock(shell_->mutex);
      auto& main = shell_->windows["main"];
      main.x = 12;
      main.y = 34;
      main.width = 1280;
      main.height = 800;
    }
    // The default focus matches gedit_boundary(), so a session started by start() validates as
    // unchanged until a test replaces this window.
    foreground_.set(gedit_window());
    reset_store();
  }
  // The abort must come before reset_store(): once the slot is empty there is no session left for
  // the command to end, and its frame, shortcut and lock file would stay. The answer is dropped
  // because many tests have already ended their session or never had one. The cached shortcut
  // status is cleared too, as one test plants a conflict there, and the base fixture goes last
  // because the abort needs its harness.
  void TearDown() override {
    (void)call("computer_use_abort_session", R"({"input":{"reason":"test"}})");
    reset_store();
    dl::reset_desktop_background_caches();
    CommandTest::TearDown();
  }
  // Forgets the session, the approval bound to it and the screenshot approvals already spent. It
  // ends nothing by itself: a live session has to be aborted first. The store's mutex is held for
  // the slot alone and released before the other two calls.
  static void reset_store() {
    {
      std::lock_guard lock(caps::computer_use_store_mutex());
      caps::computer_use_store_slot().reset();
    }
    forget_session_approval_binding();
    forget_used_screenshot_approvals();
  }

  // A boundary that agrees with gedit_window() in title and rectangle. It carries no targetPid, so
  // tests about the target watch add one, and it is returned by value, so a test can erase or
  // overwrite keys for its own case. The session id inside it is separate from the one in the
  // start input; start() passes the same id to both.
  static bj::object gedit_boundary(std::string session = "cus-1") {
    return bj::object{{"mode", "target_window"},
                      {"appName", "gedit"},
                      {"windowTitle", "notes.txt - gedit"},
                      {"rect", {{"x", 100}, {"y", 50}, {"width", 800}, {"height", 600}}},
                      {"locked", true},
                      {"userVisible", true},
                      {"sessionId", session}};
  }
  // Without `session` the key is left out altogether, which is a different input from a blank
  // string. The approval tests use both and expect the same refusal.
  static bj::object start_input(std::string caller, bj::object boundary,
                                std::optional<std::string> session = "cus-1") {
    bj::object in{{"caller", caller}, {"mode", "desktop"}, {"boundary", std::move(boundary)}};
    if (session) in["sessionId"] = *session;
    return in;
  }
  // Lends answer() to the shared approval helpers, so that they go through the same command table
  // as the test. The callable captures the fixture and must not outlive it.
  testing::MustAnswer must_answer() {
    return
        [this](std::string_view c, bj::object a) { return answer(std::string(c), std::move(a)); };
  }
  // Started by `caller` with an approved approval.
  bj::value start(std::string caller = "chat", std::string session = "cus-1") {
    // The helper turns the plain start input into the full arguments of the start command,
    // approval included, since a chat start without a verified approval is refused by the gate.
    return answer("computer_use_start_session",
                  testing::approved_session_start(
                      must_answer(), start_input(caller, gedit_boundary(session), session)));
  }
  // For commands that have to succeed. A refusal is recorded with its text but does not stop the
  // test; the JSON null that is returned then makes a later at() throw, which also fails the test.
  // Refusals that are expected go through call() and its error() instead.
  bj::value answer(std::string command, bj::object args) {
    auto out = call(command, bj::serialize(args));
    EXPECT_TRUE(out.ok) << command << ": " << out.json;
    return out.ok ? bj::parse(out.json) : bj::value(nullptr);
  }
  // Reads the input as the start command would, for tests that call the C++ functions directly. A
  // failed read is recorded and answered with an empty input, because a function that returns a
  // value cannot use a fatal assertion.
  static caps::ComputerUseSessionStartInput decoded_start(const bj::object& in) {
    auto decoded = read_session_start_input(in);
    EXPECT_TRUE(decoded) << decoded.error().text();
    return decoded ? *decoded : caps::ComputerUseSessionStartInput{};
  }
  // A frame that was never created counts as hidden, the same as one that exists but is not shown.
  // The lock is needed because the target watch may move the frame from another thread.
  bool overlay_visible() {
    std::lock_guard lock(shell_->mutex);
    auto it = shell_->windows.find(std::string(kOverlayWindow));
    return it != shell_->windows.end() && it->second.state.visible;
  }
  // An approval record, approved a second ago by the local owner, carrying `payload`.
  std::string approve(const bj::value& payload, std::string company_id,
                      std::optional<std::string> project = std::nullopt,
                      std::string status = "approved") {
    // The record belongs to the local tenant and names its owner as both requester and approver,
    // so what a test varies is the payload, the company, the project or the status.
    auto tenant = company::resolve_local_tenant_context();
    EXPECT_TRUE(tenant) << tenant.error().text();
    company::NewApprovalRecord r;
    r.tenant_id = tenant->tenant_id;
    r.company_id = company_id;
    r.project_id = std::move(project);
    r.scope_kind = "company";
    r.scope_id = company_id;
    r.trigger_kind = "manual_review";
    // The decision fields below are filled whatever the status is. A pending record thus differs
    // from an approved one in its status alone, and its refusal can be put down to that.
    r.status = std::move(status);
    r.requested_by = tenant->owner_user_id;
    r.approved_by = tenant->owner_user_id;
    r.payload = payload;
    // The three times are in their natural order around the present: requested two seconds ago,
    // decided one second ago, expiring in ten minutes. The record is neither undecided by its
    // dates nor expired while the test runs.
    r.requested_at = format_rfc3339(now() - 2s);
    r.decided_at = format_rfc3339(now() - 1s);
    r.expires_at = format_rfc3339(now() + 600s);
    auto db = storage::open_app_database();
    EXPECT_TRUE(db);
    auto record = company::create_approval_record(*db, r);
    EXPECT_TRUE(record) << record.error().text();
    // On failure the id is empty; the failure has been recorded above, so a refusal that follows
    // from the blank id is not the first sign of it.
    return record ? record->id : std::string();
  }

  // Shared with the app state from SetUp on; it is created together with the fixture, so it exists
  // before the base class's set-up runs.
  std::shared_ptr<dl::FakeDesktopShell> shell_ = std::make_shared<dl::FakeDesktopShell>();
  FakeForeground foreground_;
  // Declared after foreground_ because it refers to it. Members are destroyed in reverse order, so
  // the override ends before the fake it points to is gone; swapping the two lines would break
  // that.
  platform::ScopedOverride<const platform::ForegroundWindows> foreground_override_{foreground_};
};

// An active session is started first so that a refused pause or clean-up would show if it acted
// anyway. Each refusal is compared as a whole text, so the argument's name, the command's name and
// the reason are all fixed.
TEST_F(SessionCommandsTest, ArgumentRefusalsNameTheKeyAndRunNothing) {
  start();
  // A start input without faults. In the cases that use it the approval is the sole thing wrong,
  // so the error has to name `approval` and not `input`.
  const bj::object approval_input = start_input("chat", gedit_boundary());
  struct Case {
    const char* command;
    std::string args;
    std::string error;
  };
  // Arrays stand for structs by position. One that is too short is refused with the number of
  // elements the struct has, one that is too long with "expected fewer elements": 3 and 5
  // positions against the 4 of the start input show both. The pid 4294967295 is refused because it
  // lies above the largest 32-bit signed value, 2147483647. Where two arguments are bad, the
  // expected error tells which one is read first.
  const Case cases[] = {
      {"computer_use_set_authorized_apps", "{}",
       "invalid args `apps` for command `computer_use_set_authorized_apps`: command "
       "computer_use_set_authorized_apps missing required key apps"},
      {"computer_use_set_authorized_apps", R"({"apps":[{"appName":"X","bundleId":"x"}]})",
       "invalid args `apps` for command `computer_use_set_authorized_apps`: missing field "
       "`authorized`"},
      {"computer_use_set_authorized_apps", R"({"apps":[["X",null,null]]})",
       "invalid args `apps` for command `computer_use_set_authorized_apps`: invalid length 3, "
       "expected struct ComputerUseAuthorizedApp with 5 elements"},
      {"computer_use_set_authorized_apps", R"({"apps":[{"appName":"X","authorized":"yes"}]})",
       "invalid args `apps` for command `computer_use_set_authorized_apps`: invalid type: "
       "string \"yes\", expected a boolean"},
      {"computer_use_request_permission", "{}",
       "invalid args `input` for command `computer_use_request_permission`: command "
       "computer_use_request_permission missing required key input"},
      {"computer_use_request_permission", R"({"input":{"permission":"Macos_automation"}})",
       "invalid args `input` for command `computer_use_request_permission`: unknown variant "
       "`Macos_automation`, expected one of `macos_accessibility`, `macos_screen_recording`, "
       "`macos_automation`, `windows_desktop_input_control`, "
       "`windows_foreground_window_context`, `windows_open_files_and_apps`, "
       "`windows_accessibility`, `windows_graphics_capture`, `none`"},
      // The input is read before the approval.
      {"computer_use_session_approval_request", R"({"input":{"caller":"chat"}})",
       "invalid args `input` for command `computer_use_session_approval_request`: missing field "
       "`mode`"},
      {"computer_use_session_approval_request",
       bj::serialize(bj::object{{"input", approval_input}}),
       "invalid args `approval` for command `computer_use_session_approval_request`: command "
       "computer_use_session_approval_request missing required key approval"},
      {"computer_use_session_approval_request",
       bj::serialize(bj::object{{"input", approval_input}, {"approval", {{"projectId", "p"}}}}),
       "invalid args `approval` for command `computer_use_session_approval_request`: missing "
       "field `runId`"},
      // The input is read before the approval, which may be left out but not malformed.
      {"computer_use_start_session",
       bj::serialize(bj::object{{"input", {{"caller", "chat"}}}, {"approval", 5}}),
       "invalid args `input` for command `computer_use_start_session`: missing field `mode`"},
      {"computer_use_start_session",
       bj::serialize(bj::object{{"input", approval_input}, {"approval", {{"projectId", "p"}}}}),
       "invalid args `approval` for command `computer_use_start_session`: missing field `runId`"},
      {"computer_use_start_session",
       bj::serialize(bj::object{{"input", approval_input}, {"approval", "run-1"}}),
       "invalid args `approval` for command `computer_use_start_session`: invalid type: string "
       "\"run-1\", expected struct ComputerUseSessionApproval"},
      {"computer_use_screenshot_approval_request", R"({"input":{}})",
       "invalid args `input` for command `computer_use_screenshot_approval_request`: missing "
       "field `requestId`"},
      {"computer_use_validate_active_session_target", R"({"input":5})",
       "invalid args `input` for command `computer_use_validate_active_session_target`: invalid "
       "type: integer `5`, expected struct ComputerUseSessionControlInput"},
      // The start input and its boundary: positions, required keys, modes and the pid's range.
      {"computer_use_start_session", R"({"input":[null,"chat","desktop"]})",
       "invalid args `input` for command `computer_use_start_session`: invalid length 3, "
       "expected struct ComputerUseSessionStartInput with 4 elements"},
      {"computer_use_start_session", R"({"input":[null,"chat","desktop",{},1]})",
       "invalid args `input` for command `computer_use_start_session`: invalid length 5, "
       "expected fewer elements in array"},
      {"computer_use_start_session", R"({"input":{"caller":"chat","mode":"desktop"}})",
       "invalid args `input` for command `computer_use_start_session`: missing field "
       "`boundary`"},
      {"computer_use_start_session",
       R"({"input":{"caller":"chat","mode":"desktop","boundary":{"mode":"target_app","userVisible":true}}})",
       "invalid args `input` for command `computer_use_start_session`: missing field `locked`"},
      {"computer_use_start_session",
       R"({"input":{"caller":"chat","mode":"desktop","boundary":{"mode":"target_app","locked":true}}})",
       "invalid args `input` for command `computer_use_start_session`: missing field "
       "`userVisible`"},
      {"computer_use_start_session",
       R"({"input":{"caller":"chat","mode":"desktop","boundary":{"locked":true,"userVisible":true}}})",
       "invalid args `input` for command `computer_use_start_session`: missing field `mode`"},
      {"computer_use_start_session",
       R"({"input":{"caller":"chat","mode":"desktop","boundary":{"mode":"window","locked":true,"userVisible":true}}})",
       "invalid args `input` for command `computer_use_start_session`: unknown variant "
       "`window`, expected one of `nuvra_surface`, `target_app`, `target_window`, "
       "`target_rect`, `isolated_runtime`"},
      {"computer_use_start_session",
       R"({"input":{"caller":"chat","mode":"desktop","boundary":{"mode":"target_app","targetPid":4294967295,"locked":true,"userVisible":true}}})",
       "invalid args `input` for command `computer_use_start_session`: invalid value: integer "
       "`4294967295`, expected i32"},
      {"computer_use_start_session",
       R"({"input":{"caller":"chat","mode":"desktop","boundary":[null,"target_app"]}})",
       "invalid args `input` for command `computer_use_start_session`: invalid length 2, "
       "expected struct ComputerUseInteractionBoundary with 9 elements"},
      {"computer_use_pause_session", R"({"input":["cus-1","why",1]})",
       "invalid args `input` for command `computer_use_pause_session`: invalid length 3, "
       "expected fewer elements in array"},
      {"computer_use_cleanup_after_turn", "{}",
       "invalid args `input` for command `computer_use_cleanup_after_turn`: command "
       "computer_use_cleanup_after_turn missing required key input"},
      {"computer_use_cleanup_after_turn", R"({"input":{"sessionId":7}})",
       "invalid args `input` for command `computer_use_cleanup_after_turn`: invalid type: "
       "integer `7`, expected a string"},
  };
  // All cases run against the same session and none may change it, so their order does not matter.
  // The checks after the loop hold for the whole table.
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.command, c.args).error(), c.error) << c.command << " " << c.args;
  }
  // Nothing was written, nothing ended.
  EXPECT_FALSE(fs::exists(domain::computer_use::computer_use_authorized_apps_path()));
  const auto session = caps::read_computer_use_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, "active");
  EXPECT_TRUE(fs::exists(domain::computer_use::session_lock_path()));
}

// The object form and the positional form read the same; a negative pid is a pid.
TEST_F(SessionCommandsTest, AStartInputReadsAlikeAsAnObjectOrAnArray) {
  // The unknown key `extra` must be ignored rather than refused. The session id, rectangle, title
  // and pid are left out, which has to read as absent and not as an empty value.
  const bj::object by_key{
      {"caller", "chat"},
      {"mode", "desktop"},
      {"extra", 1},
      {"boundary",
       {{"mode", "target_app"}, {"appName", "gedit"}, {"locked", true}, {"userVisible", true}}}};
  const caps::ComputerUseSessionStartInput object_form = decoded_start(by_key);
  EXPECT_FALSE(object_form.session_id);
  EXPECT_EQ(object_form.caller, "chat");
  EXPECT_EQ(object_form.mode, "desktop");
  EXPECT_EQ(object_form.boundary.mode, "target_app");
  EXPECT_EQ(object_form.boundary.app_name, "gedit");
  EXPECT_FALSE(object_form.boundary.rect);
  EXPECT_FALSE(object_form.boundary.window_title);
  EXPECT_FALSE(object_form.boundary.target_pid);
  EXPECT_TRUE(object_form.boundary.locked);
  EXPECT_TRUE(object_form.boundary.user_visible);

  // The positions are session id, caller, mode and boundary, with null for an absent optional. The
  // caller is written as an object with a single key and a null value, which must read the same as
  // the plain string "chat". The boundary is itself an array of 9 positions, the sixth being the
  // pid.
  const bj::value by_position = bj::array{
      nullptr, bj::object{{"chat", nullptr}}, "desktop",
      bj::array{nullptr, "target_app", "gedit", nullptr, nullptr, -1, nullptr, true, true}};
  auto array_form = read_session_start_input(by_position);
  ASSERT_TRUE(array_form) << array_form.error().text();
  // The pid is the one intended difference between the two forms. It is checked here and then
  // removed, so that the boundaries can be compared as a whole below.
  EXPECT_EQ(array_form->boundary.target_pid, -1);
  array_form->boundary.target_pid.reset();
  EXPECT_EQ(array_form->session_id, object_form.session_id);
  EXPECT_EQ(array_form->caller, object_form.caller);
  EXPECT_EQ(array_form->mode, object_form.mode);
  EXPECT_EQ(array_form->boundary, object_form.boundary);
}

// The answers are compared as text, which fixes the order of the keys and of the apps as well as
// their values. Reading before anything was saved gives an empty list, not an error, and saving an
// empty list replaces the former one instead of adding to it.
TEST_F(SessionCommandsTest, AuthorizedAppsAreKeptAsSaved) {
  EXPECT_EQ(call("computer_use_get_authorized_apps").json, R"({"schemaVersion":1,"apps":[]})");
  auto saved = call("computer_use_set_authorized_apps",
                    R"({"apps":[{"appName":" Editor ","bundleId":"com.editor","authorized":true},
                                ["Shell",null,"/bin/sh",false,"2026-01-01T00:00:00Z"]]})");
  // What saving does to the input: " Editor " loses its outer spaces, keys that were left out come
  // back as null, and the entry given as an array is written out as an object like the other.
  const std::string expected =
      R"({"schemaVersion":1,"apps":[)"
      R"({"appName":"Editor","bundleId":"com.editor","path":null,"authorized":true,"authorizedAt":null},)"
      R"({"appName":"Shell","bundleId":null,"path":"/bin/sh","authorized":false,"authorizedAt":"2026-01-01T00:00:00Z"}]})";
  EXPECT_EQ(saved.json, expected);
  EXPECT_EQ(call("computer_use_get_authorized_apps").json, expected);
  EXPECT_EQ(call("computer_use_set_authorized_apps", R"({"apps":[]})").json,
            R"({"schemaVersion":1,"apps":[]})");
  EXPECT_EQ(call("computer_use_get_authorized_apps").json, R"({"schemaVersion":1,"apps":[]})");
}

TEST_F(SessionCommandsTest, PermissionStatusAndRequests) {
  const bj::value status = answer("computer_use_get_permission_status", {});
  // Collecting the keys in a vector checks their order too, since the JSON object keeps the order
  // in which they were written.
  std::vector<std::string> keys;
  for (const auto& m : status.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "platform", "permissions",
                                            "processIdentity", "axTrust"}));
  EXPECT_EQ(status.at("platform"), "windows");
  EXPECT_TRUE(status.at("axTrust").is_null());
  std::vector<std::string> names;
  for (const auto& p : status.at("permissions").as_array()) {
    names.emplace_back(p.at("permission").as_string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"windows_foreground_window_context",
                                             "windows_open_files_and_apps",
                                             "windows_desktop_input_control"}));
  keys.clear();
  for (const auto& m : status.at("processIdentity").as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"executablePath", "appBundlePath", "bundleIdentifier",
                                            "identityKind", "diagnosticSummary"}));
  EXPECT_EQ(status.at("processIdentity").at("identityKind"), "unbundled_executable");

  // `permission` is pasted into the request as raw JSON, so a case can also use the object form of
  // a variant, a single key with a null value.
  struct Case {
    std::string permission;  // the JSON of the field
    std::string error;       // empty: answered with that permission's state
  };
  const Case cases[] = {
      {R"("macos_automation")", "macOS Automation is only available on macOS."},
      {R"("macos_screen_recording")", "Computer Use permission is not tracked."},
      {R"("macos_accessibility")", "Computer Use permission is not tracked."},
      {R"("windows_graphics_capture")", "Computer Use permission is not tracked."},
      {R"("none")", "Computer Use permission is not tracked."},
      {R"("windows_desktop_input_control")", ""},
      {R"({"windows_open_files_and_apps":null})", ""},
  };
  // A request that is accepted must answer with the very state the status command listed for that
  // permission, compared as a whole object. Requests that are refused are compared by their text
  // and go no further.
  for (const Case& c : cases) {
    auto out =
        call("computer_use_request_permission", R"({"input":{"permission":)" + c.permission + "}}");
    if (!c.error.empty()) {
      EXPECT_EQ(out.error(), c.error) << c.permission;
      continue;
    }
    ASSERT_TRUE(out.ok) << c.permission << ": " << out.json;
    const bj::value state = bj::parse(out.json);
    // The result is dereferenced without a check against the end, so a case without an error must
    // name a permission that the status lists. The list of names checked above shows which ones
    // do.
    const bj::value& listed = *std::find_if(
        status.at("permissions").as_array().begin(), status.at("permissions").as_array().end(),
        [&](const bj::value& p) { return p.at("permission") == state.at("permission"); });
    EXPECT_EQ(state, listed) << c.permission;
  }
  // The array form of the request.
  EXPECT_TRUE(
      call("computer_use_request_permission", R"({"input":["windows_foreground_window_context"]})")
          .ok);
}

// Reads the status three times: without a session, with an active one and after its abort. The
// warnings depend on the session, so the same native service state is silent at first, warned
// about in the middle and silent again at the end.
TEST_F(SessionCommandsTest, ServicePingAndRuntimeStatus) {
  EXPECT_EQ(call("computer_use_service_ping").error(),
            "computer-use service is unavailable: computer-use service is only supported on "
            "macOS");
  const bj::value idle = answer("computer_use_get_runtime_status", {});
  std::vector<std::string> keys;
  for (const auto& m : idle.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schemaVersion", "activeSession", "nativeService", "workBar",
                                      "escapeAbortRegistered", "chatStopBridgeReady",
                                      "nuvraSurfaceProtection", "warnings"}));
  EXPECT_TRUE(idle.at("activeSession").is_null());
  EXPECT_EQ(idle.at("warnings"), bj::array());
  // A service that is not running is still described in full: the error says why, and the values
  // it would have reported are null instead of missing.
  EXPECT_EQ(idle.at("nativeService"),
            (bj::object{{"status", "not_running"},
                        {"serviceVersion", nullptr},
                        {"axTrust", nullptr},
                        {"screenRecordingTrust", nullptr},
                        {"uptimeSec", nullptr},
                        {"error",
                         "Unix socket computer-use service is not available on this platform"}}));
  EXPECT_EQ(idle.at("workBar").at("lifecycleState"), "main-hidden-background");
  EXPECT_EQ(idle.at("chatStopBridgeReady"), true);

  start();
  // The conflict is planted in the process-wide cache, which the status command reads for its work
  // bar part. TearDown clears that cache so that the next test does not inherit the conflict.
  dl::GlobalShortcutStatus conflict;
  conflict.conflict = true;
  conflict.error = "taken";
  dl::set_cached_global_shortcut_status(conflict);
  const bj::value busy = answer("computer_use_get_runtime_status", {});
  EXPECT_EQ(busy.at("activeSession").at("sessionId"), "cus-1");
  EXPECT_EQ(busy.at("escapeAbortRegistered"), true);
  // The order is part of the expectation: the warning about the native service comes before the
  // one about the shortcut.
  EXPECT_EQ(busy.at("warnings"), (bj::array{"native_service_not_ready_for_active_session",
                                            "work_bar_shortcut_conflict"}));
  EXPECT_EQ(busy.at("workBar").at("globalShortcutStatus").at("error"), "taken");
  // An aborted session is no active session.
  (void)call("computer_use_abort_session", R"({"input":{}})");
  // The aborted session stays in the store, yet it is answered as null and no longer asks for the
  // native service. The shortcut conflict has nothing to do with a session and is still warned
  // about.
  const bj::value after = answer("computer_use_get_runtime_status", {});
  EXPECT_TRUE(after.at("activeSession").is_null());
  EXPECT_EQ(after.at("warnings"), (bj::array{"work_bar_shortcut_conflict"}));
}

// Builds the status directly from a work bar value, so no window or cached shortcut state is
// involved. A conflict by itself gives no warning, because the shortcut does not matter while
// quick entry is off; quick entry without a conflict gives none either.
TEST_F(SessionCommandsTest, TheShortcutConflictCountsOnlyWhileQuickEntryIsOn) {
  struct Case {
    bool quick_entry, conflict, warned;
  } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
  for (const Case& c : cases) {
    ComputerUseWorkBarStatus work_bar;
    work_bar.quick_entry_enabled = c.quick_entry;
    work_bar.global_shortcut_status.conflict = c.conflict;
    const ComputerUseRuntimeStatus status = build_computer_use_runtime_status(work_bar);
    EXPECT_EQ(status.warnings, c.warned ? std::vector<std::string>{"work_bar_shortcut_conflict"}
                                        : std::vector<std::string>{})
        << c.quick_entry << c.conflict;
    // Without an active session a service that is not running is no warning.
    EXPECT_EQ(status.native_service.status, "not_running");
  }
}

// Goes through the verdicts in one session's life. Validation is not a mere read: when the target
// no longer matches, the command aborts the session, so the check that triggers this comes after
// the allowed and blocked ones.
TEST_F(SessionCommandsTest, ValidationVerdictsAndPausedOrAbortedSessions) {
  const auto validate = [&](std::string input) {
    return answer("computer_use_validate_active_session_target",
                  bj::parse(R"({"input":)" + input + "}").as_object());
  };
  // With no session at all the answer is still a verdict and not an error, with null for the
  // session and both signatures. The full text is compared to fix the layout once; later checks
  // look at single fields.
  const bj::value none = validate("{}");
  EXPECT_EQ(bj::serialize(none),
            R"({"schemaVersion":1,"status":"blocked","reasonCode":"no_active_session",)"
            R"("message":"Computer Use active target validation requires an active session.",)"
            R"("session":null,"expectedSignature":null,"actualSignature":null})");

  start();
  struct Step {
    const char* command;  // run first, with `input`, when not null
    const char* input;
    const char* validation;
    const char* status;
    const char* code;
    const char* session_status;
  };
  // The steps build on each other and must keep their order: the pause in the third is undone by
  // the resume in the fourth. The mismatched id in the second blocks that one validation but
  // leaves the session active.
  const Step steps[] = {
      {nullptr, nullptr, "{}", "allowed", "target_unchanged", "active"},
      {nullptr, nullptr, R"({"sessionId":"other"})", "blocked", "session_mismatch", "active"},
      {"computer_use_pause_session", R"({"reason":"user"})", "{}", "blocked", "session_paused",
       "paused"},
      {"computer_use_resume_session", "{}", R"({"sessionId":"cus-1"})", "allowed",
       "target_unchanged", "active"},
  };
  for (const Step& s : steps) {
    if (s.command) {
      ASSERT_TRUE(call(s.command, std::string(R"({"input":)") + s.input + "}").ok);
    }
    const bj::value v = validate(s.validation);
    EXPECT_EQ(v.at("status"), s.status) << s.validation;
    EXPECT_EQ(v.at("reasonCode"), s.code) << s.validation;
    EXPECT_EQ(v.at("session").at("status"), s.session_status) << s.validation;
    // The expected signature comes from the session's own boundary, so it is the same in all four
    // steps, also where the verdict is blocked by a pause or a wrong id.
    EXPECT_EQ(v.at("expectedSignature"), "gedit|-|notes.txt - gedit") << s.validation;
  }

  // The target is gone: the validation aborts the session and hides its frame.
  EXPECT_TRUE(overlay_visible());
  // Only the title changes; the process and the rectangle stay as they were. That is enough for
  // the target's rectangle to count as unavailable, because no window matches the boundary any
  // more.
  foreground_.set(gedit_window("another window"));
  const bj::value moved = validate("{}");
  EXPECT_EQ(moved.at("status"), "aborted");
  EXPECT_EQ(moved.at("reasonCode"), "target_changed_abort");
  EXPECT_EQ(moved.at("message"),
            "Computer Use session was aborted because the active target changed: "
            "target_rect_unavailable.");
  EXPECT_EQ(moved.at("session").at("status"), "aborted");
  EXPECT_FALSE(overlay_visible());
  // The abort has to undo everything the start set up: the frame, the Esc shortcut and the lock
  // file on disk. One left behind would outlast the session it belongs to.
  EXPECT_FALSE(shell_->shortcuts.contains("Esc"));
  EXPECT_FALSE(fs::exists(domain::computer_use::session_lock_path()));

  // An aborted session is left as it is by pause, resume and a second validation.
  foreground_.set(gedit_window());
  // The matching window is focused again first, so it is the aborted state and not a missing
  // target that these commands meet. The answer keeps the first reason; "again" must not overwrite
  // it, and a resume must not revive the session.
  for (const char* command : {"computer_use_pause_session", "computer_use_resume_session"}) {
    const bj::value s = answer(command, bj::object{{"input", bj::object{{"reason", "again"}}}});
    EXPECT_EQ(s.at("status"), "aborted") << command;
    EXPECT_EQ(s.at("reason"), "target_changed_abort") << command;
  }
  // A changed target is reported once. From then on the verdict names the session's own state,
  // although the window matches again.
  EXPECT_EQ(validate("{}").at("reasonCode"), "session_aborted");
}

// The clean-up ends a session of the chat by default, and a session of another caller when its id
// is given. Whichever way it goes, the answer is the session as it stands afterwards; null is
// answered when there is none.
TEST_F(SessionCommandsTest, CleanupAfterTurnEndsOnlyTheTurnsSession) {
  EXPECT_EQ(call("computer_use_cleanup_after_turn", R"({"input":{}})").json, "null");
  struct Case {
    const char* caller;
    bool abort_first;
    std::string input;
    bool ends;
    const char* reason;  // of the answered session when it ends
  };
  // A missing, null or blank session id or reason counts as not given, so the reason falls back to
  // "turn_cleanup". A workflow's session survives `{}` but ends once its id is named, while an id
  // that does not match spares even a chat session. The last case was aborted beforehand: it is
  // still cleared away, and its reason stays "earlier".
  const Case cases[] = {
      {"chat", false, "{}", true, "turn_cleanup"},
      {"chat", false, R"({"sessionId":null,"reason":"  "})", true, "turn_cleanup"},
      {"chat", false, R"({"reason":"user_left"})", true, "user_left"},
      {"workflow", false, "{}", false, nullptr},
      {"quick_entry", false, "{}", false, nullptr},
      {"workflow", false, R"({"sessionId":"cus-1"})", true, "turn_cleanup"},
      {"chat", false, R"({"sessionId":"other"})", false, nullptr},
      {"chat", true, "{}", true, "earlier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.caller) + " " + c.input);
    start(c.caller);
    if (c.abort_first) {
      ASSERT_TRUE(call("computer_use_abort_session", R"({"input":{"reason":"earlier"}})").ok);
    }
    auto out = call("computer_use_cleanup_after_turn", R"({"input":)" + c.input + "}");
    ASSERT_TRUE(out.ok) << out.json;
    const bj::value s = bj::parse(out.json);
    EXPECT_EQ(s.at("sessionId"), "cus-1");
    // Unlike a plain abort, which leaves the aborted session in the store, the clean-up also
    // empties the store. The answer is therefore the last place where the ended session and its
    // reason can be read.
    if (c.ends) {
      EXPECT_EQ(s.at("status"), "aborted");
      EXPECT_EQ(s.at("reason"), c.reason);
      EXPECT_EQ(s.at("stopRequested"), true);
      EXPECT_FALSE(caps::read_computer_use_session());
      EXPECT_FALSE(fs::exists(domain::computer_use::session_lock_path()));
      EXPECT_FALSE(overlay_visible());
      EXPECT_FALSE(shell_->shortcuts.contains("Esc"));
    } else {
      EXPECT_EQ(s.at("status"), "active");
      EXPECT_EQ(caps::read_computer_use_session()->status, "active");
      EXPECT_TRUE(fs::exists(domain::computer_use::session_lock_path()));
      EXPECT_TRUE(overlay_visible());
      // A session that was spared has to be ended here before the next case starts its own. The
      // abort comes first because it needs the session in the store, and the reset then removes
      // the aborted session that the abort leaves there.
      ASSERT_TRUE(call("computer_use_abort_session", R"({"input":{}})").ok);
      reset_store();
    }
  }
}

// The request command only describes the approval to be asked for: which company, what payload,
// until when. The payload has to be exact, because the start gate later compares the approved
// record with the scope of the session being started.
TEST_F(SessionCommandsTest, SessionApprovalRequestCarriesTheScopeDigest) {
  // The session id and the run id carry outer spaces on purpose; the payload and the digest below
  // must contain them trimmed. The approval is given in its array form: run id, project id,
  // approval record id.
  const bj::value request =
      answer("computer_use_session_approval_request",
             bj::object{{"input", start_input("chat", gedit_boundary(), " cus-1 ")},
                        {"approval", bj::array{" run-1 ", nullptr, nullptr}}});
  auto tenant = company::resolve_local_tenant_context();
  ASSERT_TRUE(tenant);
  auto owner = company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
  ASSERT_TRUE(owner);
  EXPECT_EQ(request.at("companyId").as_string(), owner->id);
  EXPECT_TRUE(request.at("projectId").is_null());
  // The digest is taken over compact JSON with its keys in alphabetical order and a missing
  // project written as null. Another order or an added space would give another digest. The caller
  // is covered by the digest although the payload does not show it as a field of its own.
  const std::string digest = sha256_hex_of_bytes(
      R"({"app":"name:gedit","caller":"chat","projectId":null,"runId":"run-1","sessionId":"cus-1"})");
  EXPECT_EQ(request.at("payloadJson"), (bj::object{{"computerUseSessionApprovalV1",
                                                    {{"runId", "run-1"},
                                                     {"sessionId", "cus-1"},
                                                     {"app", "name:gedit"},
                                                     {"scopeDigest", digest}}}}));
  auto expires = parse_rfc3339(std::string(request.at("expiresAt").as_string()));
  ASSERT_TRUE(expires);
  // The approval lasts 600 seconds from the moment of the request. That moment lies before this
  // check, so the expiry can be at most 600 seconds ahead by now; the lower bound leaves 10
  // seconds for a slow run.
  EXPECT_GT(*expires, now() + 590s);
  EXPECT_LE(*expires, now() + 600s);
  EXPECT_TRUE(request.at("expiresAt").as_string().ends_with("+00:00"));

  // A bundle id names the app before its name.
  auto bundled = gedit_boundary();
  // The spaces and capitals are there to be normalised: " Org.Gnome.Gedit " becomes
  // "bundle:org.gnome.gedit". The prefix keeps an app known by its bundle id apart from one known
  // by its name.
  bundled["bundleId"] = " Org.Gnome.Gedit ";
  const bj::value by_bundle =
      answer("computer_use_session_approval_request",
             bj::object{{"input", start_input("chat", bundled)}, {"approval", {{"runId", "r"}}}});
  EXPECT_EQ(by_bundle.at("payloadJson").at("computerUseSessionApprovalV1").at("app"),
            "bundle:org.gnome.gedit");

  auto nameless = gedit_boundary();
  nameless.erase("appName");
  // No session id, a blank one, and an app with neither name nor bundle id: each leaves the scope
  // incomplete. The boundary in the first two cases still holds "cus-1", which shows that its
  // session id does not stand in for the one missing from the input.
  for (const bj::object& input :
       {start_input("chat", gedit_boundary(), std::nullopt),
        start_input("chat", gedit_boundary(), "  "), start_input("chat", nameless)}) {
    EXPECT_EQ(call("computer_use_session_approval_request",
                   bj::serialize(bj::object{{"input", input}, {"approval", {{"runId", "r"}}}}))
                  .error(),
              "computer_use_session_approval_required")
        << input;
  }
  // A blank run id is refused with the same error as the incomplete scopes above. It is present
  // and a string, so the argument reader lets it pass and the refusal comes from the approval
  // rules.
  EXPECT_EQ(call("computer_use_session_approval_request",
                 bj::serialize(bj::object{{"input", start_input("chat", gedit_boundary())},
                                          {"approval", {{"runId", " "}}}}))
                .error(),
            "computer_use_session_approval_required");
}

// Calls the gate directly with decoded input, so the errors are the gate's own or those of the
// start behind it. A refusal must leave no session, no binding and no lock file.
TEST_F(SessionCommandsTest, TheStartGateAdmitsOnlyTheSettingsTestOrAVerifiedApproval) {
  auto& app = harness().app();
  // The main window is at (12, 34), 1280 x 800: 4 beyond each edge is still inside.
  const auto surface = [](double x, std::string mode = "nuvra_surface") {
    // With x = 8 the rectangle reaches the tolerance on all four sides: 8 is 12 - 4, 30 is 34 - 4,
    // the right edge 8 + 1288 = 1296 is 12 + 1280 + 4, and the bottom 30 + 808 = 838 is 34 + 800 +
    // 4. With x = 7.5 the left edge alone is half a pixel too far out.
    return bj::object{{"mode", mode},
                      {"rect", {{"x", x}, {"y", 30}, {"width", 1288}, {"height", 808}}},
                      {"locked", true},
                      {"userVisible", true}};
  };
  auto tenant = company::resolve_local_tenant_context();
  ASSERT_TRUE(tenant);
  auto owner = company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
  ASSERT_TRUE(owner);
  const bj::object chat_input = start_input("chat", gedit_boundary());
  // The payload is built from the same input that the chat cases start with, so the approved
  // record matches their scope and each refusal comes from the one thing its case changes.
  auto payload = build_session_approval_payload(decoded_start(chat_input), {"run-1", {}, {}});
  ASSERT_TRUE(payload) << payload.error().text();
  const std::string approved = approve(*payload, owner->id);
  const std::string pending = approve(*payload, owner->id, std::nullopt, "pending");
  // The same session and app, but another run. The record is approved and unexpired, so its
  // refusal shows that an approval counts only for the run it was given for.
  auto other_payload = build_session_approval_payload(decoded_start(chat_input), {"run-2", {}, {}});
  const std::string for_another_run = approve(*other_payload, owner->id);

  struct Case {
    const char* name;
    bj::object input;
    std::optional<ComputerUseSessionApproval> approval;
    std::string error;  // empty: started
  };
  const std::string required = "computer_use_session_approval_required";
  // The settings test needs both its caller and its place: the same rectangle is refused for the
  // chat, and a settings test reaching too far out is refused as well. Among the approval cases,
  // "no session id" carries a good record and still fails, since the session id is part of the
  // approved scope.
  const Case cases[] = {
      {"settings test on the surface", start_input("settings_test", surface(8)), std::nullopt, ""},
      {"settings test beyond the tolerance", start_input("settings_test", surface(7.5)),
       std::nullopt, required},
      {"chat on the surface", start_input("chat", surface(8)), std::nullopt, required},
      // The gate lets it by; the start itself refuses a rectangle over the program.
      {"settings test target rect", start_input("settings_test", surface(8, "target_rect")),
       std::nullopt, "computer_use_target_nuvra_surface_blocked"},
      {"blank approval record", chat_input, ComputerUseSessionApproval{"run-1", {}, "  "},
       required},
      {"no session id", start_input("chat", gedit_boundary(), std::nullopt),
       ComputerUseSessionApproval{"run-1", {}, approved}, required},
      {"unknown record", chat_input, ComputerUseSessionApproval{"run-1", {}, "nope"}, required},
      {"pending record", chat_input, ComputerUseSessionApproval{"run-1", {}, pending}, required},
      {"record of another run", chat_input,
       ComputerUseSessionApproval{"run-1", {}, for_another_run}, required},
      {"approved record", chat_input, ComputerUseSessionApproval{"run-1", {}, approved}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = start_approved_computer_use_session(app, decoded_start(c.input), c.approval);
    if (!c.error.empty()) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().text(), c.error);
      EXPECT_FALSE(caps::read_computer_use_session());
      EXPECT_FALSE(session_approval_binding());
      EXPECT_FALSE(fs::exists(domain::computer_use::session_lock_path()));
      continue;
    }
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(started->status, "active");
    const auto binding = session_approval_binding();
    // A start with an approval must remember which record and run allowed it, tied to the id of
    // the session that really started. The settings test had no approval, so there must be no
    // binding, not even one left from an earlier case.
    if (c.approval) {
      ASSERT_TRUE(binding);
      EXPECT_EQ(binding->session_id, started->id);
      EXPECT_EQ(binding->approval_record_id, approved);
      EXPECT_EQ(binding->run_id, "run-1");
    } else {
      EXPECT_FALSE(binding);
    }
    // The next case may expect that no session, binding or lock file exists, so this one is ended
    // and forgotten before it runs.
    ASSERT_TRUE(call("computer_use_abort_session", R"({"input":{}})").ok);
    reset_store();
  }
}

// Uses a real child process as the target, because its end has to be visible to the operating
// system. The child is killed and then reaped; without the wait it would remain as a zombie whose
// pid still exists, and the test would prove nothing about a target that is gone.
TEST_F(SessionCommandsTest, ASessionOutlivesItsTargetApp) {
  const pid_t target = ::fork();
  // The child must never return into the test code, hence the endless pause. The death signal set
  // first makes the kernel kill it when its parent goes, so a failed assertion that leaves the
  // test before the kill does not leave the child behind for good.
  if (target == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) ::pause();
  }
  // A failed fork gives -1, and kill() with -1 would signal every process the user may signal. The
  // assertion keeps that value from getting any further.
  ASSERT_GT(target, 0);
  auto boundary = gedit_boundary();
  // The pid in the boundary is what makes the start set up a target watch; the plain boundary has
  // none.
  boundary["targetPid"] = target;
  const bj::value started =
      answer("computer_use_start_session",
             testing::approved_session_start(must_answer(), start_input("chat", boundary)));
  ASSERT_EQ(started.at("status"), "active") << started;
  EXPECT_TRUE(overlay_visible());
  ::kill(target, SIGKILL);
  ::waitpid(target, nullptr, 0);
  // Four rounds of the target watch: the app's exit by itself ends neither the watch nor the
  // session.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The absent reason matters as much as the status: it shows that nothing tried to end the
  // session in the meantime. Its frame and lock file must be in place too.
  const auto s = caps::read_computer_use_session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "active");
  EXPECT_FALSE(s->reason.has_value());
  EXPECT_TRUE(overlay_visible());
  EXPECT_TRUE(fs::exists(domain::computer_use::session_lock_path()));
  // Ends the watch as well, since its next round finds a session that has ended and stops.
  ASSERT_TRUE(call("computer_use_abort_session", R"({"input":{}})").ok);
}

// Calls the follow step directly, so the test does not have to wait for a round of the background
// watch. The child process serves as the owner of the windows that the fake reports; it shows none
// itself.
TEST_F(SessionCommandsTest, TheFollowStepMovesTheBoundaryAndItsFrameWithTheWindow) {
  const pid_t target = ::fork();
  if (target == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) ::pause();
  }
  ASSERT_GT(target, 0);
  auto boundary = gedit_boundary();
  boundary["targetPid"] = target;
  const bj::value started =
      answer("computer_use_start_session",
             testing::approved_session_start(must_answer(), start_input("chat", boundary)));
  ASSERT_EQ(started.at("status"), "active") << started;
  const auto pid = static_cast<std::uint32_t>(target);
  // Reads the frame's position under the shell's lock, as the watch started with this session may
  // be moving the same window on another thread.
  const auto overlay_at = [this] {
    std::lock_guard lock(shell_->mutex);
    const auto& w = shell_->windows.at(std::string(kOverlayWindow));
    return std::pair{w.x, w.y};
  };
  const auto rect = [] { return *caps::read_computer_use_session()->boundary.rect; };
  struct Step {
    const char* name;
    std::vector<platform::ForegroundWindowRect> windows;
    caps::ComputerUseBoundaryRect rect;  // the session's rect afterwards
  };
  // The steps build on each other. A single window is followed even when its size changes as well,
  // from 800 x 600 to 640 x 480. Two windows that both have the current size are ambiguous, so the
  // last rectangle stays, and it also stays when there is no window at all.
  const Step steps[] = {
      {"moved", {{300, 200, 800, 600}}, {300, 200, 800, 600}},
      {"moved and resized", {{310, 210, 640, 480}}, {310, 210, 640, 480}},
      {"two of the size", {{0, 0, 640, 480}, {5, 5, 640, 480}}, {310, 210, 640, 480}},
      {"gone", {}, {310, 210, 640, 480}},
  };
  for (const Step& s : steps) {
    // The window list is replaced before the step, and the session is read afresh for it, because
    // the previous step may have changed the boundary in the store.
    foreground_.set_process_windows(pid, s.windows);
    follow_target_window(harness().app(), *caps::read_computer_use_session());
    EXPECT_EQ(rect(), s.rect) << s.name;
    // The frame sits 8 pixels outside the rectangle.
    EXPECT_EQ(overlay_at(), (std::pair<double, double>{s.rect.x - 8, s.rect.y - 8})) << s.name;
  }
  // An aborted session is followed no more.
  ASSERT_TRUE(call("computer_use_abort_session", R"({"input":{}})").ok);
  ASSERT_EQ(caps::read_computer_use_session()->status, "aborted");
  // One window of exactly the last known size, which an active session would follow. The rectangle
  // staying at (310, 210) is therefore due to the abort and not to an unclear match.
  foreground_.set_process_windows(pid, {{500, 400, 640, 480}});
  follow_target_window(harness().app(), *caps::read_computer_use_session());
  EXPECT_EQ(rect(), (caps::ComputerUseBoundaryRect{310, 210, 640, 480}));
  ::kill(target, SIGKILL);
  ::waitpid(target, nullptr, 0);
}

// Follows an approval from its request to its use: the command describes what is to be approved,
// the test stores that as an approved record, and the check then admits one screenshot with it.
// The settings test inside the main window needs no record.
TEST_F(SessionCommandsTest, ScreenshotApprovalsAdmitOneScreenshotEach) {
  const auto envelope = [](std::string caller, bj::object boundary, std::string request,
                           std::optional<std::string> record) {
    // The confirmation says "confirmed" by the user in every envelope here, with or without a
    // record id. The refusals below thus show that this statement alone does not admit a chat
    // screenshot.
    bj::object confirmation{
        {"confirmed", true}, {"confirmedBy", "user"}, {"confirmedAt", "unix-ms:1"}};
    if (record) confirmation["approvalRecordId"] = *record;
    return bj::object{{"requestId", request},
                      {"capabilityId", "computer.window.screenshot"},
                      {"runId", "run-1"},
                      {"caller", caller},
                      {"mode", "desktop"},
                      {"input", bj::object{}},
                      {"confirmation", confirmation},
                      {"interactionBoundary", boundary}};
  };
  const bj::value request = answer("computer_use_screenshot_approval_request",
                                   {{"input", envelope("chat", gedit_boundary(), "req-1", {})}});
  // The session id comes from the boundary, as the envelope has none of its own. Together with the
  // run, the request, the app and the window title it ties the approval to one particular
  // screenshot.
  EXPECT_EQ(request.at("payloadJson"), (bj::object{{"computerUseScreenshotApprovalV1",
                                                    {{"runId", "run-1"},
                                                     {"sessionId", "cus-1"},
                                                     {"requestId", "req-1"},
                                                     {"app", "name:gedit"},
                                                     {"window", "notes.txt - gedit"}}}}));
  EXPECT_TRUE(request.at("projectId").is_null());
  auto expires = parse_rfc3339(std::string(request.at("expiresAt").as_string()));
  ASSERT_TRUE(expires);
  // This approval lasts 300 seconds, half as long as that of a session. The bounds leave 10
  // seconds for a slow run, as in the session's test.
  EXPECT_GT(*expires, now() + 290s);
  EXPECT_LE(*expires, now() + 300s);
  auto sessionless = gedit_boundary();
  sessionless.erase("sessionId");
  EXPECT_EQ(call("computer_use_screenshot_approval_request",
                 bj::serialize(bj::object{{"input", envelope("chat", sessionless, "req-1", {})}}))
                .error(),
            "computer_use_screenshot_approval_required");
  EXPECT_EQ(call("computer_use_screenshot_approval_request",
                 bj::serialize(bj::object{{"input", envelope("chat", gedit_boundary(), " ", {})}}))
                .error(),
            "computer_use_screenshot_approval_required");
  // The app must be named; a window without a title is bound as "".
  auto nameless = gedit_boundary();
  nameless.erase("appName");
  nameless.erase("bundleId");
  EXPECT_EQ(call("computer_use_screenshot_approval_request",
                 bj::serialize(bj::object{{"input", envelope("chat", nameless, "req-1", {})}}))
                .error(),
            "computer_use_screenshot_approval_required");
  auto untitled = gedit_boundary();
  untitled.erase("windowTitle");
  const bj::value untitled_request = answer("computer_use_screenshot_approval_request",
                                            {{"input", envelope("chat", untitled, "req-1", {})}});
  EXPECT_EQ(untitled_request.at("payloadJson").at("computerUseScreenshotApprovalV1").at("window"),
            "");

  // The payload and the company are taken from the command's answer unchanged, so the test also
  // proves that what is asked for is what the check later accepts.
  const std::string record =
      approve(request.at("payloadJson"), std::string(request.at("companyId").as_string()));
  const caps::ComputerUseBoundaryRect main{12, 34, 1280, 800};
  // Gives the refusal's text, or an empty string when the screenshot is admitted. It is not free
  // of effects: a successful check with a record spends that record, so the order of the calls
  // below counts.
  const auto check = [&](const bj::object& e) -> std::string {
    auto decoded = domain::command_runs::read_command_envelope(e);
    EXPECT_TRUE(decoded) << decoded.error().text();
    Status s = check_screenshot_approval(*decoded, main);
    return s ? std::string() : s.error().text();
  };
  // Lies well within the main window, which spans 12 to 1292 across and 34 to 834 down. It names
  // no app, so it could not get an approval either; it is admitted by its place and its caller
  // alone.
  bj::object inside{{"mode", "target_rect"},
                    {"sessionId", "s"},
                    {"rect", {{"x", 20}, {"y", 40}, {"width", 100}, {"height", 100}}},
                    {"locked", true},
                    {"userVisible", true}};
  EXPECT_EQ(check(envelope("settings_test", inside, "req-9", {})), "");
  // The same boundary and request as above with another caller, so it is the caller that makes the
  // difference.
  EXPECT_EQ(check(envelope("chat", inside, "req-9", {})),
            "computer_use_screenshot_approval_required");
  EXPECT_EQ(check(envelope("chat", gedit_boundary(), "req-1", {})),
            "computer_use_screenshot_approval_required");
  // Bound to its request: another request id does not verify, and spends nothing.
  EXPECT_EQ(check(envelope("chat", gedit_boundary(), "req-2", record)),
            "computer_use_screenshot_approval_required");
  // The record is still unspent here, although the check just above presented it with the wrong
  // request id. This success uses it up, and the identical call after it is refused.
  EXPECT_EQ(check(envelope("chat", gedit_boundary(), "req-1", record)), "");
  EXPECT_EQ(check(envelope("chat", gedit_boundary(), "req-1", record)),
            "computer_use_screenshot_approval_required");
}

// Needs no fixture, as the function works on the two values it is given and the window's rectangle
// is passed in.
TEST(ComputerUseBoundaryInsideMainWindow, ModesRectsAndTolerance) {
  const caps::ComputerUseBoundaryRect window{100, 100, 800, 600};
  struct Case {
    const char* mode;
    std::optional<caps::ComputerUseBoundaryRect> rect;
    bool inside;
  };
  // The window ends at 900 and 700, so with a tolerance of 4 the limits are 96, 96, 904 and 704.
  // The first case meets them all: 96 + 808 = 904 and 96 + 608 = 704. Half a pixel more is refused
  // at the left edge (95.5), the right (904.5) and the bottom (704.5). An empty width, a missing
  // rectangle and the other two modes are refused even though nothing sticks out.
  const Case cases[] = {
      {"nuvra_surface", caps::ComputerUseBoundaryRect{96, 96, 808, 608}, true},
      {"target_rect", caps::ComputerUseBoundaryRect{200, 200, 10, 10}, true},
      {"nuvra_surface", caps::ComputerUseBoundaryRect{95.5, 100, 10, 10}, false},
      {"nuvra_surface", caps::ComputerUseBoundaryRect{100, 100, 804.5, 10}, false},
      {"nuvra_surface", caps::ComputerUseBoundaryRect{100, 100, 10, 604.5}, false},
      {"nuvra_surface", caps::ComputerUseBoundaryRect{100, 100, 0, 10}, false},
      {"target_window", caps::ComputerUseBoundaryRect{200, 200, 10, 10}, false},
      {"isolated_runtime", caps::ComputerUseBoundaryRect{200, 200, 10, 10}, false},
      {"nuvra_surface", std::nullopt, false},
  };
  for (const Case& c : cases) {
    caps::ComputerUseInteractionBoundary b;
    b.mode = c.mode;
    b.rect = c.rect;
    EXPECT_EQ(computer_use_boundary_inside_main_window(b, window), c.inside)
        << c.mode << " " << (c.rect ? c.rect->x : -1);
  }
}

}  // namespace
}  // namespace nuvra::commands::computer_use
