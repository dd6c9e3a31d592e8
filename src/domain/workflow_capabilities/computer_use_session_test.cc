// The desktop session: its start with the lock file, rebinds, status changes, the target
// validation, the observations it keeps, and the gate in front of every GUI action.
#include "domain/workflow_capabilities/computer_use_session.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/computer_use/session_lock.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/time.h"

namespace nuvra::domain::workflow_capabilities {
namespace {
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace cu = nuvra::domain::computer_use;

ComputerUseInteractionBoundary editor(std::string title = "notes.txt - Editor") {
  ComputerUseInteractionBoundary b;
  b.mode = "target_window";
  b.app_name = "gedit";
  b.bundle_id = "windows:pid:4242";
  b.window_title = std::move(title);
  b.target_pid = 4242;
  b.locked = b.user_visible = true;
  b.rect = ComputerUseBoundaryRect{10, 20, 300, 200};
  return b;
}

std::string stamp_ago(std::uint64_t ms) {
  return "unix-ms:" + std::to_string(now_epoch_millis() - ms);
}

class ComputerUseSessionTest : public ::nuvra::testing::TestEnvironment {
 protected:
  void TearDown() override {
    (void)set_computer_use_session_status(std::nullopt, "test", "aborted");
    std::lock_guard lock(computer_use_store_mutex());
    computer_use_store_slot().reset();
  }
  static ComputerUseSession start(ComputerUseInteractionBoundary b = editor(),
                                  std::optional<std::string> id = "cus-1") {
    auto s = acquire_computer_use_session_lock({id, "chat", "desktop", std::move(b)});
    EXPECT_TRUE(s) << s.error();
    return s.value_or(ComputerUseSession{});
  }
  static void set_observation(std::string captured_at, std::optional<std::string> signature,
                              std::optional<bj::value> diagnostics = std::nullopt) {
    std::lock_guard lock(computer_use_store_mutex());
    auto& slot = computer_use_store_slot();
    ASSERT_TRUE(slot);
    slot->last_observation = ComputerUseObservationSummary{"obs-1",
                                                           "context",
                                                           std::move(signature),
                                                           std::move(captured_at),
                                                           std::nullopt,
                                                           std::move(diagnostics)};
  }
};

TEST_F(ComputerUseSessionTest, SignatureAndStaleness) {
  auto b = editor();
  EXPECT_EQ(computer_use_target_signature(b), "gedit|windows:pid:4242|notes.txt - Editor|pid=4242");
  b.app_name = "  ";
  b.bundle_id.reset();
  b.window_title = " T ";
  b.target_pid = 0;
  EXPECT_EQ(computer_use_target_signature(b), "-|-|T");

  EXPECT_FALSE(observation_is_stale(stamp_ago(0)));
  EXPECT_FALSE(observation_is_stale(stamp_ago(29000)));
  EXPECT_TRUE(observation_is_stale(stamp_ago(31000)));
  EXPECT_FALSE(observation_is_stale("unix-ms:+" + std::to_string(now_epoch_millis())));
  EXPECT_FALSE(observation_is_stale("unix-ms:" + std::to_string(now_epoch_millis() + 99999)));
  for (const char* bad : {"", "unix-ms:", "unix-ms:12a", "unix-ms:-5", "2026-01-01T00:00:00Z",
                          "unix-ms:999999999999999999999999999999999999999999"})
    EXPECT_TRUE(observation_is_stale(bad)) << bad;
}

TEST_F(ComputerUseSessionTest, StartWritesTheLockAndTheSession) {
  const auto s = start(editor(), "  ");
  ASSERT_TRUE(s.id.starts_with("computer-use-session-unix-ms-")) << s.id;
  EXPECT_EQ(s.boundary.session_id, s.id);
  EXPECT_EQ(s.status, "active");
  EXPECT_EQ(s.app_policy_tier, "full");
  EXPECT_EQ(s.created_at, s.updated_at);
  auto lock = cu::read_session_lock_file(cu::session_lock_path());
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_EQ(lock->session_id, s.id);
  EXPECT_EQ(lock->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(lock->acquired_at, s.created_at);
  EXPECT_EQ(lock->target_signature, "gedit|windows:pid:4242|notes.txt - Editor|pid=4242");

  const bj::object json = computer_use_session_to_json(s);
  std::vector<std::string> keys;
  for (const auto& kv : json) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion",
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
  EXPECT_EQ(
      bj::serialize(json.at("boundary")),
      R"({"sessionId":")" + s.id +
          R"(","mode":"target_window","appName":"gedit","bundleId":"windows:pid:4242","windowTitle":"notes.txt - Editor","targetPid":4242,"rect":{"x":1E1,"y":2E1,"width":3E2,"height":2E2},"locked":true,"userVisible":true})");
}

TEST_F(ComputerUseSessionTest, StartRefusals) {
  struct Case {
    std::string mode;
    ComputerUseInteractionBoundary boundary;
    std::string error;
  };
  auto hidden = editor();
  hidden.user_visible = false;
  auto own = editor();
  own.app_name = "Nuvra Desktop";
  own.bundle_id.reset();
  auto nameless = editor();
  nameless.mode = "target_app";
  nameless.app_name = " ";
  nameless.bundle_id.reset();
  const Case cases[] = {
      {"browser", editor(), "Computer Use session requires Nuvra Desktop."},
      {"desktop", hidden, "Computer Use session requires a locked, user-visible boundary."},
      {"desktop", nameless, "Computer Use session requires a locked, user-visible boundary."},
      {"desktop", own, "computer_use_target_nuvra_surface_blocked"},
  };
  for (const Case& c : cases) {
    auto s = acquire_computer_use_session_lock({"cus-1", "chat", c.mode, c.boundary});
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(cu::session_lock_path()));
  EXPECT_FALSE(read_computer_use_session());
}

TEST_F(ComputerUseSessionTest, RebindsNeedAFreshObservationAndOneChangeATurn) {
  start();
  // The same target again keeps the count.
  EXPECT_EQ(start().target_rebind_count, 0);
  // A new target without a fresh matching observation is refused.
  auto moved = acquire_computer_use_session_lock({"cus-1", "chat", "desktop", editor("other")});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Computer Use target rebind requires a fresh matching observation.");
  set_observation(stamp_ago(31000), computer_use_target_signature(editor("other")));
  EXPECT_FALSE(acquire_computer_use_session_lock({"cus-1", "chat", "desktop", editor("other")}));
  set_observation(stamp_ago(0), computer_use_target_signature(editor("other")));
  const auto rebound = start(editor("other"));
  EXPECT_EQ(rebound.target_rebind_count, 1);
  ASSERT_TRUE(rebound.last_observation);
  // A second change in the same turn.
  set_observation(stamp_ago(0), computer_use_target_signature(editor("third")));
  auto again = acquire_computer_use_session_lock({"cus-1", "chat", "desktop", editor("third")});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Computer Use target rebind requires a new tool turn.");
  // Another id starts afresh, but this process's lock of cus-1 stands in the way.
  auto other = acquire_computer_use_session_lock({"cus-2", "chat", "desktop", editor()});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Computer Use is already controlled by session cus-1 (pid " +
                               std::to_string(::getpid()) + ").");
}

TEST_F(ComputerUseSessionTest, AKilledHolderIsTakenOverALiveOneIsNot) {
  const pid_t child = fork();
  if (child == 0) {
    auto s = acquire_computer_use_session_lock({"cus-child", "chat", "desktop", editor()});
    if (!s) _exit(3);
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  for (int i = 0; i < 500 && !fs::exists(cu::session_lock_path()); ++i) usleep(10000);
  auto held = cu::read_session_lock_file(cu::session_lock_path());
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_EQ(held->pid, static_cast<std::uint32_t>(child));
  auto refused = acquire_computer_use_session_lock({"cus-1", "chat", "desktop", editor()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Computer Use is already controlled by session cus-child (pid " +
                                 std::to_string(child) + ").");
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  const auto s = start();
  EXPECT_EQ(s.id, "cus-1");
  EXPECT_EQ(cu::read_session_lock_file(cu::session_lock_path())->session_id, "cus-1");
}

TEST_F(ComputerUseSessionTest, PauseResumeAbort) {
  start();
  auto other = set_computer_use_session_status("cus-9", "x", "paused");
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->status, "active");
  auto paused = set_computer_use_session_status("cus-1", "user", "paused");
  ASSERT_TRUE(paused && *paused);
  EXPECT_EQ((*paused)->status, "paused");
  EXPECT_TRUE((*paused)->paused_at);
  EXPECT_TRUE((*paused)->overlay_visible);
  EXPECT_TRUE(fs::exists(cu::session_lock_path()));
  auto resumed = set_computer_use_session_status(std::nullopt, std::nullopt, "active");
  EXPECT_FALSE((*resumed)->paused_at);
  auto aborted = set_computer_use_session_status(" ", "stop", "aborted");
  EXPECT_EQ((*aborted)->status, "aborted");
  EXPECT_TRUE((*aborted)->stop_requested);
  EXPECT_FALSE((*aborted)->overlay_visible);
  EXPECT_EQ((*aborted)->reason, "stop");
  EXPECT_FALSE(fs::exists(cu::session_lock_path()));
  // An aborted session is not brought back; it stays until the next start.
  EXPECT_EQ((*set_computer_use_session_status("cus-1", "x", "paused"))->status, "aborted");
  EXPECT_FALSE(active_computer_use_session());
  EXPECT_EQ(start().status, "active");
}

TEST_F(ComputerUseSessionTest, TargetValidationTable) {
  const std::string sig = computer_use_target_signature(editor());
  using D = ActiveTargetDecision;
  auto none = validate_active_session_target(std::nullopt, sig, std::nullopt, false);
  EXPECT_EQ(none->code, "no_active_session");
  start();
  struct Case {
    std::optional<std::string> id, current, reason;
    bool allow_paused;
    D decision;
    std::string code;
  };
  const Case before_abort[] = {
      {"cus-2", sig, std::nullopt, false, D::kRefused, "session_mismatch"},
      {" ", sig, std::nullopt, false, D::kUnchanged, "target_unchanged"},
      {"cus-1", sig, std::nullopt, false, D::kUnchanged, "target_unchanged"},
  };
  for (const Case& c : before_abort) {
    auto v = validate_active_session_target(c.id, c.current, c.reason, c.allow_paused);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->decision, c.decision) << c.code;
    EXPECT_EQ(v->code, c.code);
    EXPECT_EQ(v->bound_target_signature, sig);
  }
  (void)set_computer_use_session_status(std::nullopt, std::nullopt, "paused");
  EXPECT_EQ(validate_active_session_target(std::nullopt, "changed", std::nullopt, false)->code,
            "session_paused");
  EXPECT_EQ(validate_active_session_target(std::nullopt, sig, std::nullopt, true)->code,
            "target_unchanged");
  (void)set_computer_use_session_status(std::nullopt, std::nullopt, "active");
  // A blank reason is named for what it is; a reason aborts even an equal signature.
  auto changed = validate_active_session_target(std::nullopt, sig, std::string(" "), false);
  EXPECT_EQ(changed->decision, D::kAborted);
  EXPECT_EQ(changed->message,
            "Computer Use session was aborted because the active target changed: "
            "target_signature_changed.");
  EXPECT_EQ(changed->session->status, "aborted");
  EXPECT_EQ(changed->session->reason, "target_changed_abort");
  EXPECT_FALSE(fs::exists(cu::session_lock_path()));
  EXPECT_EQ(validate_active_session_target(std::nullopt, sig, std::nullopt, false)->code,
            "session_aborted");

  start();
  auto gone = validate_active_session_target(std::nullopt, std::nullopt, std::nullopt, false);
  EXPECT_EQ(gone->decision, D::kAborted);
  start();
  {
    std::lock_guard lock(computer_use_store_mutex());
    computer_use_store_slot()->overlay_visible = false;
  }
  auto hidden = validate_active_session_target(std::nullopt, sig, std::nullopt, false);
  EXPECT_EQ(hidden->message,
            "Computer Use session was aborted because the visible hot zone overlay is "
            "unavailable.");
}

TEST_F(ComputerUseSessionTest, ObservationsAroundAnActionDoNotRenewFreshness) {
  EXPECT_FALSE(*record_session_observation({"o", "context"}));
  start();
  const std::string old = stamp_ago(40000);
  set_observation(old, "win-a", bj::value{{"risk", "none"}});
  auto pre = record_session_observation({"o-pre", "gui_action_pre", "cus-1", "win-a"});
  ASSERT_TRUE(pre && *pre);
  EXPECT_EQ((*pre)->last_observation->captured_at, old);
  EXPECT_EQ(bj::serialize(*(*pre)->last_observation->driver_diagnostics), R"({"risk":"none"})");
  auto other_window = record_session_observation({"o-2", "gui_action_post", std::nullopt, "win-b"});
  EXPECT_FALSE((*other_window)->last_observation->driver_diagnostics);
  auto not_mine = record_session_observation({"o-3", "context", "cus-2", "win-c"});
  EXPECT_EQ((*not_mine)->last_observation->observation_ref, "o-2");
  auto fresh = record_session_observation({"o-4", "app_state", std::nullopt, "win-c"});
  EXPECT_FALSE(observation_is_stale((*fresh)->last_observation->captured_at));
}

TEST_F(ComputerUseSessionTest, GateChecksInOrder) {
  const auto sig = computer_use_target_signature(editor());
  auto b = editor();
  b.session_id = "cus-1";
  const auto gate = [](std::string_view cap, const ComputerUseInteractionBoundary& bb,
                       std::optional<std::string> expected = std::nullopt) {
    auto r = check_gui_target_boundary(cap, bb, std::nullopt, expected);
    return r ? std::string("ok:") + *r : r.error().code + ":" + r.error().message;
  };
  auto invisible = b;
  invisible.user_visible = false;
  EXPECT_EQ(gate("computer.text.input", invisible),
            "target_not_matched:Computer Use GUI action requires a locked, user-visible target "
            "boundary.");
  auto rectless = b;
  rectless.rect.reset();
  EXPECT_EQ(gate("computer.coordinate.click", rectless).substr(0, 24), "target_rect_unavailable:");
  auto terminal = b;
  terminal.app_name = "Terminal";
  EXPECT_EQ(gate("computer.text.input", terminal).substr(0, 20), "policy_tier_blocked:");
  EXPECT_EQ(gate("computer.element.click", terminal),
            "target_not_matched:Computer Use GUI action requires an active session.");
  start();
  auto other = b;
  other.session_id = "cus-1 ";
  EXPECT_EQ(gate("computer.text.input", other),
            "target_not_matched:Computer Use GUI action target does not match the active "
            "session.");
  EXPECT_EQ(gate("computer.text.input", editor("moved")).substr(0, 19), "target_not_matched:");
  EXPECT_EQ(gate("computer.text.input", b).substr(0, 24), "missing_pre_observation:");
  set_observation(stamp_ago(31000), sig);
  EXPECT_EQ(gate("computer.text.input", b),
            "stale_observation:Computer Use GUI action requires a fresh target-window "
            "observation.");
  set_observation(stamp_ago(0), sig);
  EXPECT_EQ(gate("computer.text.input", b, "another"),
            "stale_observation:Computer Use GUI action observation does not match the expected "
            "window signature.");
  EXPECT_EQ(gate("computer.text.input", b, " "), "ok:full");
  set_observation(stamp_ago(0), sig, bj::value{{"processQueryLimitedAvailable", false}});
  EXPECT_EQ(gate("computer.text.input", b).substr(0, 23), "process_access_limited:");
}

TEST_F(ComputerUseSessionTest, DriverSafetyAndTiers) {
  struct Case {
    const char* diagnostics;
    const char* code;  // empty: safe
  };
  const Case cases[] = {
      {"null", ""},
      {R"([1])", ""},
      {R"({"risk":"sensitive_system_target","elevatedIntegrityTarget":true})",
       "sensitive_target_blocked"},
      {R"({"integrityLevel":"high"})", "elevated_integrity_target_blocked"},
      {R"({"integrityLevel":"High"})", ""},
      {R"({"elevatedIntegrityTarget":"true"})", ""},
      {R"({"processQueryLimitedAvailable":false})", "process_access_limited"},
      {R"({"processQueryLimitedAvailable":true})", ""},
      {R"({"risk":"process_access_limited"})", "process_access_limited"},
  };
  for (const Case& c : cases) {
    auto got = check_windows_driver_safety(bj::parse(c.diagnostics));
    EXPECT_EQ(got ? got->code : "", c.code) << c.diagnostics;
  }
  EXPECT_FALSE(check_windows_driver_safety(std::nullopt));

  EXPECT_TRUE(capability_allowed_for_app_tier("click", "computer.element.click"));
  EXPECT_FALSE(capability_allowed_for_app_tier("click", "computer.text.paste"));
  EXPECT_TRUE(capability_allowed_for_app_tier("read", "computer.app.state"));
  EXPECT_FALSE(capability_allowed_for_app_tier("blocked", "computer.app.state"));

  auto terminal = editor();
  terminal.app_name = "Terminal";
  EXPECT_EQ(resolve_app_policy_tier(terminal, std::string("FULL ")), "click");
  auto finder = editor();
  finder.app_name = "Finder";
  finder.bundle_id = "com.apple.finder";
  EXPECT_EQ(resolve_app_policy_tier(finder, std::string("FULL ")), "read");  // not authorized
  ::nuvra::testing::write_file(
      cu::computer_use_authorized_apps_path(),
      R"({"schemaVersion":1,"apps":[{"appName":"Finder","bundleId":"com.apple.finder","authorized":true}]})");
  EXPECT_EQ(resolve_app_policy_tier(finder, std::string("FULL ")), "full");
  EXPECT_EQ(resolve_app_policy_tier(finder, std::string("admin")), "read");
}

TEST_F(ComputerUseSessionTest, FollowedRectangleIsStoredOnlyWhenItMoved) {
  start();
  EXPECT_FALSE(*update_followed_window_rect("cus-1", {10, 20, 300, 200}));
  auto moved = update_followed_window_rect("cus-1", {10.5, 20, 300, 200});
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ((*moved)->boundary.rect->x, 10.5);
  EXPECT_FALSE(*update_followed_window_rect("cus-2", {1, 1, 1, 1}));
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
