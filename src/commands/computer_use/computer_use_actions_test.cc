// The app and element actions through the real command table: argument refusals, capability
// and request-check refusals, the shell and the work bar's driver played by a recording sink and
// a loopback listener, the driver's faults, which actions leave an audit row, and the approval
// a window screenshot must pass.
#include <filesystem>
#include <limits>
#include <mutex>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/computer_use/active_control.h"
#include "commands/computer_use/fake_work_bar_driver.h"
#include "commands/computer_use/foreground_test_fake.h"
#include "commands/computer_use/session_approvals.h"
#include "desktop_lifecycle/fake_desktop_shell.h"
#include "domain/workflow_capabilities/computer_use.h"
#include "platform/foreground_window.h"
#include "platform/override.h"
#include "platform/shell_open.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/commands/command_cases.h"
#include "testing/computer_use_approvals.h"
#include "testing/files.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::computer_use {
namespace {

namespace fs = std::filesystem;
namespace dl = desktop_lifecycle;

constexpr const char* kActionsProbe =
    R"({"ok":true,"driver":{"inputDesktop":{"available":true,"isDefault":true}}})";
constexpr const char* kActionsObservation =
    R"({"ok":true,"observation":{"window":{"hwnd":"0x1","processName":"gedit","processId":4242,"title":"notes.txt - gedit","windowSignature":"hwnd:0x1","rect":{"x":100,"y":50,"width":800,"height":600}},"uiaTreeAvailable":true}})";

struct AuditRow {
  std::string actor_type, actor_id, scope_kind, scope_id, severity, message;
  std::optional<std::string> related_kind, related_id, project_id;
  bj::value details;
};

class ComputerUseActionsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    work_bar_.emplace(temp_path());
    env_.set("NUVRA_WORK_BAR_IPC_ADDR", "127.0.0.1:" + std::to_string(driver_.port()));
    env_.set("NUVRA_TEST_WORK_BAR_DRIVER_PORT", std::to_string(driver_.port()));
    harness().app().states().manage<dl::DesktopShell>(shell_);
    answer("desktop.permissions.probe", kActionsProbe);
    answer("desktop.window.activate",
           R"({"ok":true,"activation":{"status":"activated","strategy":"set_foreground"}})");
    // gedit runs as a child of this test program (target_app_pid).
    answer("desktop.window.observe", with_target_pid(kActionsObservation));
    answer(
        "desktop.window.list",
        with_target_pid(
            R"({"ok":true,"windows":[{"hwnd":"0x1","processName":"gedit","processId":4242,"title":"notes.txt - gedit"}]})"));
    foreground_.set(platform::ForegroundWindow{
        "notes.txt - gedit", static_cast<std::uint32_t>(target_app_pid()), "/usr/bin/gedit",
        platform::ForegroundWindowRect{100, 50, 800, 600}});
  }
  void TearDown() override {
    (void)call("computer_use_abort_session", R"({"input":{"reason":"test"}})");
    {
      std::lock_guard lock(caps::computer_use_store_mutex());
      caps::computer_use_store_slot().reset();
    }
    forget_session_approval_binding();
    forget_used_screenshot_approvals();
    work_bar_.reset();
    CommandTest::TearDown();
  }

  static bj::object boundary() {
    return bj::object{{"sessionId", "cus-1"},
                      {"mode", "target_window"},
                      {"appName", "gedit"},
                      {"bundleId", with_target_pid("windows:pid:4242")},
                      {"windowTitle", "notes.txt - gedit"},
                      {"targetPid", target_app_pid()},
                      {"rect", {{"x", 100}, {"y", 50}, {"width", 800}, {"height", 600}}},
                      {"locked", true},
                      {"userVisible", true}};
  }
  static bj::object envelope(std::string capability, bj::value input, bool confirmed = true) {
    bj::object e{{"requestId", "req-1"},
                 {"capabilityId", capability},
                 {"runId", "run-9"},
                 {"caller", "chat"},
                 {"mode", "desktop"},
                 {"input", input},
                 {"interactionBoundary", boundary()}};
    if (confirmed)
      e["confirmation"] = bj::object{{"confirmed", true},
                                     {"confirmedBy", "user"},
                                     {"confirmedAt", "unix-ms:1"},
                                     {"approvalRecordId", "appr-1"}};
    return e;
  }
  bj::value act(std::string command, bj::object e) {
    auto out = call(command, bj::serialize(bj::object{{"input", std::move(e)}}));
    EXPECT_TRUE(out.ok) << command << ": " << out.json;
    return out.ok ? bj::parse(out.json) : bj::value(nullptr);
  }
  bj::value act(std::string command, std::string capability, bj::value input) {
    return act(std::move(command), envelope(std::move(capability), std::move(input)));
  }
  testing::MustAnswer must_answer() {
    return [this](std::string_view command, bj::object a) {
      auto out = call(std::string(command), bj::serialize(a));
      EXPECT_TRUE(out.ok) << command << ": " << out.json;
      return out.ok ? bj::parse(out.json) : bj::value(nullptr);
    };
  }
  // A chat session on gedit, with an approved approval.
  testing::CommandOutcome start() {
    const bj::object args =
        testing::approved_session_start(must_answer(), bj::object{{"sessionId", "cus-1"},
                                                                  {"caller", "chat"},
                                                                  {"mode", "desktop"},
                                                                  {"boundary", boundary()}});
    return call("computer_use_start_session", bj::serialize(args));
  }
  void start_and_observe() {
    auto started = start();
    ASSERT_TRUE(started.ok) << started.json;
    observe();
  }
  // Each element action wants a fresh observation of the window it names.
  void observe() {
    const bj::value observed = act("computer_use_observe_app_state", "computer.app.state",
                                   bj::object{{"skipScreenshotEvidence", true}});
    ASSERT_EQ(observed.at("status"), "completed") << observed;
  }
  // The driver answers one line.
  void answer(std::string command, std::string reply) {
    if (!reply.empty() && reply != "<sleep>") {
      boost::system::error_code ec;
      const bj::value parsed = bj::parse(reply, ec);
      if (!ec) reply = bj::serialize(parsed);
    }
    driver_.answer(std::move(command), std::move(reply));
  }
  static std::string code_of(const bj::value& r) {
    const auto& e = r.at("error");
    return e.is_null() ? std::string() : std::string(e.at("code").as_string());
  }
  static std::string message_of(const bj::value& r) {
    const auto& e = r.at("error");
    return e.is_null() ? std::string() : std::string(e.at("message").as_string());
  }
  // Every line the shell stand-in recorded.
  std::vector<bj::value> shell_calls() {
    std::vector<bj::value> out;
    const fs::path log = platform::shell_sink_dir() / "opened.jsonl";
    if (!fs::exists(log)) return out;
    std::string text = testing::read_file(log);
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      if (!line.empty()) {
        bj::value v = bj::parse(line);
        v.as_object().erase("time");
        out.push_back(std::move(v));
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  std::vector<AuditRow> audit_rows() {
    std::vector<AuditRow> rows;
    auto c = storage::open_app_database();
    if (!c) return rows;
    auto s = c->prepare(
        "SELECT actor_type, actor_id, scope_kind, scope_id, related_scope_kind, related_scope_id, "
        "severity, message, details_json, project_id FROM audit_events WHERE event_type = "
        "'computer_use.action' ORDER BY rowid");
    if (!s) return rows;
    for (;;) {
      auto step = s->step();
      if (!step || *step != storage::StepResult::kRow) break;
      const auto opt = [&](int i) {
        return s->column_is_null(i) ? std::nullopt : std::optional<std::string>(s->column_text(i));
      };
      rows.push_back(AuditRow{s->column_text(0), s->column_text(1), s->column_text(2),
                              s->column_text(3), s->column_text(6), s->column_text(7), opt(4),
                              opt(5), opt(9), bj::parse(s->column_text(8))});
    }
    return rows;
  }

  FakeDriver driver_;
  std::optional<StandinWorkBarProgram> work_bar_;
  std::shared_ptr<dl::FakeDesktopShell> shell_ = std::make_shared<dl::FakeDesktopShell>();
  FakeForeground foreground_;
  platform::ScopedOverride<const platform::ForegroundWindows> foreground_override_{foreground_};
};

constexpr const char* kAppCommands[] = {"computer_use_list_apps", "computer_use_open_target",
                                        "computer_use_app_recovery_action"};
constexpr const char* kElementCommands[] = {
    "computer_use_click_element", "computer_use_set_element_value", "computer_use_select_element",
    "computer_use_scroll_element"};

// The pointer payload of the overlay: its three keys in order, a position that is not a
// number written as null.
TEST(OverlayPointerPayload, WrittenCompactlyWithNullForNotANumber) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    ComputerUseOverlayPointer pointer;
    std::string text;
  } cases[] = {
      {{"s1", 12.5, -3}, R"({"sessionId":"s1","x":12.5,"y":-3.0})"},
      {{"s1", nan, 4}, R"({"sessionId":"s1","x":null,"y":4.0})"},
      {{"s2", 0, inf}, R"({"sessionId":"s2","x":0.0,"y":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.pointer), c.text);
}

TEST_F(ComputerUseActionsTest, ArgumentErrorsRunNothingAndAuditNothing) {
  struct Case {
    std::string args;
    std::string reason;
  };
  const Case cases[] = {
      {"{}", "missing required key input"},
      {R"({"input":5})", "invalid type: expected a request object"},
      {R"({"input":{"requestId":"r","capabilityId":"c","caller":"chat","mode":"desktop"}})",
       "missing field `input`"},
      {R"({"input":{"requestId":"r","capabilityId":"c","input":null,"mode":"desktop"}})",
       "missing field `caller`"},
      {R"({"input":{"requestId":"r","capabilityId":"c","input":null,"caller":"robot","mode":"desktop"}})",
       "unknown variant `robot`, expected one of `chat`, `workflow`, `project_action`, "
       "`quick_entry`, `companion`, `settings_test`"},
      {R"({"input":{"requestId":"r","capabilityId":"c","input":null,"caller":"chat","mode":"phone"}})",
       "unknown variant `phone`, expected one of `desktop`, `browser`, `cloud`"},
      {R"({"input":{"requestId":7,"capabilityId":"c","input":null,"caller":"chat","mode":"desktop"}})",
       "invalid type for `requestId`: expected a string"},
      {R"({"input":["r","c",null,null,null,null,null,null,null,null,"chat"]})",
       "invalid length 11, expected struct ComputerUseRequestEnvelope with 12 elements"},
      {R"({"input":["r","c",null,null,null,null,null,null,null,null,"chat","desktop",1]})",
       "invalid length 13, expected fewer elements in array"},
  };
  std::vector<std::string> commands(std::begin(kAppCommands), std::end(kAppCommands));
  commands.insert(commands.end(), std::begin(kElementCommands), std::end(kElementCommands));
  for (const std::string& command : commands) {
    for (const Case& c : cases) {
      auto out = call(command, c.args);
      ASSERT_FALSE(out.ok) << command << " " << c.args;
      const std::string expected =
          c.args == "{}" ? out.error()
                         : "invalid args `input` for command `" + command + "`: " + c.reason;
      EXPECT_EQ(out.error(), expected) << command << " " << c.args;
      if (c.args == "{}") {
        EXPECT_NE(out.error().find("input"), std::string::npos);
        EXPECT_NE(out.error().find(command), std::string::npos);
      }
    }
  }
  EXPECT_TRUE(driver_.requests().empty());
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(ComputerUseActionsTest, EnvelopeForms) {
  // The positional form and a tagged caller read as the object form does.
  const bj::array positional{"req-1",
                             "computer.apps.list",
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             bj::object{{"chat", nullptr}},
                             "desktop"};
  answer("desktop.window.list", R"({"ok":true,"windows":[]})");
  auto out = call("computer_use_list_apps", bj::serialize(bj::object{{"input", positional}}));
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(bj::parse(out.json).at("status"), "completed");
}

TEST_F(ComputerUseActionsTest, CapabilityMismatchesResolveBlocked) {
  struct Case {
    const char* command;
    const char* capability;
    const char* message;
  };
  const Case cases[] = {
      {"computer_use_list_apps", "computer.apps.list ",
       "computer_use_list_apps only accepts computer.apps.list."},
      {"computer_use_open_target", " computer.app.recoverWindow ",
       "computer_use_open_target only accepts computer.file.open, computer.directory.reveal, or "
       "computer.app.open."},
      {"computer_use_app_recovery_action", "computer.app.open",
       "computer_use_app_recovery_action only accepts computer.app.activate or "
       "computer.app.recover_window."},
      {"computer_use_click_element", "computer.element.click ",
       "computer_use_click_element only accepts computer.element.click."},
      {"computer_use_set_element_value", "computer.element.setValue",
       "computer_use_set_element_value only accepts computer.element.set_value."},
      {"computer_use_select_element", "computer.element.selectItem",
       "computer_use_select_element only accepts computer.element.select."},
      {"computer_use_scroll_element", "computer.element.click",
       "computer_use_scroll_element only accepts computer.element.scroll."},
  };
  for (const Case& c : cases) {
    const bj::value r = act(c.command, c.capability, bj::object{});
    EXPECT_EQ(r.at("status"), "blocked") << c.command;
    EXPECT_EQ(r.at("capabilityId"), c.capability);
    EXPECT_EQ(code_of(r), "capability_mismatch");
    EXPECT_EQ(message_of(r), c.message);
    EXPECT_EQ(r.at("error").at("recoverable"), true);
    EXPECT_EQ(r.at("target"), nullptr);
    EXPECT_EQ(r.at("approvalRecordId"), "appr-1");
    const auto& receipt = r.at("receipt");
    EXPECT_EQ(receipt.at("action"), "blocked");
    EXPECT_EQ(receipt.at("publicSummary"), "Computer Use action was blocked.");
    EXPECT_EQ(receipt.at("delivery"), "not_delivered");
    EXPECT_EQ(receipt.at("retrySafe"), true);
  }
  // Nothing reached the driver; only the four element actions were audited.
  EXPECT_TRUE(driver_.requests().empty());
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 4u);
  const AuditRow& click = rows[0];
  EXPECT_EQ(click.actor_type, "agent");
  EXPECT_EQ(click.actor_id, "chat");
  EXPECT_EQ(click.scope_kind, "chat_run");
  EXPECT_EQ(click.scope_id, "run-9");
  EXPECT_EQ(click.related_kind, "computer_use_session");
  EXPECT_EQ(click.related_id, "cus-1");
  EXPECT_EQ(click.severity, "warning");
  EXPECT_EQ(click.message, "Computer Use computer.element.click  in gedit: blocked.");
  EXPECT_EQ(click.details, bj::parse(with_target_pid(R"({"appName":"gedit","approvalRecordId":null,
      "bundleId":"windows:pid:4242","capabilityId":"computer.element.click ","code":"capability_mismatch",
      "requestId":"req-1","sessionId":"cus-1","status":"blocked","verified":false})")));
}

TEST_F(ComputerUseActionsTest, ASettingsTestOutsideItsSessionIsNotAudited) {
  bj::object e = envelope("computer.element.click", bj::object{});
  e["caller"] = "settings_test";
  e.erase("runId");
  e["interactionBoundary"].as_object().erase("appName");
  EXPECT_EQ(act("computer_use_click_element", e).at("status"), "blocked");
  EXPECT_TRUE(audit_rows().empty());
  // Any other caller is audited, scoped by the session it names.
  e["caller"] = "project_action";
  EXPECT_EQ(act("computer_use_click_element", e).at("status"), "blocked");
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].actor_id, "projectaction");
  EXPECT_EQ(rows[0].scope_kind, "computer_use_session");
  EXPECT_EQ(rows[0].scope_id, "cus-1");
  EXPECT_EQ(rows[0].message, "Computer Use computer.element.click in an app: blocked.");
  EXPECT_EQ(rows[0].details.at("appName"), nullptr);
}

TEST_F(ComputerUseActionsTest, ListAppsAnswersTheInventory) {
  answer("desktop.window.list", R"({"ok":true,"windows":[
      {"processName":"gedit","processId":4242,"title":"notes"},
      {"processName":"gedit","processId":4242,"title":"other"},
      {"processName":"applicationFrameHost.exe","processId":12},
      {"processName":"bash","processId":7}]})");
  const bj::value r = act("computer_use_list_apps", "computer.apps.list", nullptr);
  ASSERT_EQ(r.at("status"), "completed") << r;
  EXPECT_EQ(r.as_object().size(), 10u);
  EXPECT_FALSE(r.as_object().contains("appState"));
  EXPECT_FALSE(r.as_object().contains("commandResult"));
  EXPECT_EQ(
      r.at("appInventory"),
      bj::parse(
          R"({"apps":[{"name":"gedit","bundleId":"windows:pid:4242","path":null,"running":true,"pid":4242},)"
          R"({"name":"bash","bundleId":"windows:pid:7","path":null,"running":true,"pid":7}]})"));
  EXPECT_EQ(r.at("appInventory").at("apps").at(1).at("name"), "bash");
  EXPECT_EQ(r.at("target"), nullptr);
  EXPECT_EQ(r.at("error"), nullptr);
  const auto& receipt = r.at("receipt").as_object();
  EXPECT_EQ(receipt.at("action"), "apps_list");
  EXPECT_EQ(receipt.at("publicSummary"), "Listed local desktop apps for Computer Use.");
  EXPECT_EQ(receipt.at("privateSummary"), "2 apps");
  EXPECT_EQ(receipt.at("hitTestPassed"), nullptr);
  EXPECT_EQ(receipt.at("blockerCode"), nullptr);
  EXPECT_EQ(receipt.at("delivery"), "delivered_unverified");
  EXPECT_EQ(receipt.at("retrySafe"), false);
  EXPECT_FALSE(receipt.contains("alreadySatisfied"));
  EXPECT_EQ(receipt.at("policy"), bj::parse(R"({"sensitivity":"window_metadata",
      "artifactPolicy":"private_run_evidence","cloudSyncPolicy":"never","sharePolicy":"never"})"));
  EXPECT_TRUE(receipt.at("createdAt").as_string().starts_with("unix-ms:"));
  EXPECT_EQ(driver_.commands(),
            (std::vector<std::string>{"desktop.permissions.probe", "desktop.window.list"}));
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(ComputerUseActionsTest, ListAppsDriverFaults) {
  struct Case {
    const char* reply;
    const char* message_start;
  };
  const Case cases[] = {
      {R"({"ok":false,"error":"desktop_locked","message":"locked"})",
       "computer-use service returned error[desktop_locked]: locked"},
      {R"({"ok":true})",
       "computer-use service is unavailable: Windows Work Bar did not return its running window "
       "list"},
      {R"({"ok":true,"windows":[{"processNa)", "computer-use service JSON error: "},
      {"", "computer-use service JSON error: "},
      {"<sleep>", "computer-use service IPC io error: "},
  };
  for (const Case& c : cases) {
    answer("desktop.window.list", c.reply);
    const bj::value r = act("computer_use_list_apps", "computer.apps.list", nullptr);
    EXPECT_EQ(r.at("status"), "failed") << c.reply;
    EXPECT_EQ(code_of(r), "apps_list_failed");
    EXPECT_TRUE(message_of(r).starts_with(c.message_start)) << message_of(r);
    EXPECT_FALSE(r.as_object().contains("appInventory"));
    EXPECT_EQ(r.at("receipt").at("action"), "apps_list_failed");
    EXPECT_EQ(r.at("receipt").at("publicSummary"), "Failed to list local desktop apps.");
    EXPECT_EQ(r.at("receipt").at("delivery"), "not_delivered");
    // The failed result names the focused window.
    EXPECT_EQ(r.at("target").at("appName"), "gedit");
  }
  // No work bar at all is a request-check refusal.
  env_.set("NUVRA_WORK_BAR_IPC_ADDR", "127.0.0.1:1");
  const bj::value gone = act("computer_use_list_apps", "computer.apps.list", nullptr);
  EXPECT_EQ(gone.at("status"), "blocked");
  EXPECT_EQ(code_of(gone), "preflight_blocked");
  EXPECT_TRUE(
      message_of(gone).starts_with("Computer Use app inventory was not allowed. decision=Blocked; "
                                   "missingSystemPermissions=[none]; "
                                   "reasons=[windows_work_bar_unavailable:"))
      << message_of(gone);
}

TEST_F(ComputerUseActionsTest, OpenTargetThroughTheShell) {
  const fs::path file = data_dir() / "report.txt";
  testing::write_file(file, "x");
  struct Case {
    std::string capability;
    bj::value input;
    std::string status, action_or_code;
    std::optional<bj::value> shell;  // what the shell was asked, none for nothing
    std::string message = "";
  };
  const Case cases[] = {
      {"computer.app.open", bj::object{{"appName", " Calculator "}}, "completed", "open_app",
       bj::object{{"verb", "open"}, {"path", "calc.exe"}}},
      {"computer.app.open", bj::object{{"appName", "记事本"}}, "completed", "open_app",
       bj::object{{"verb", "open"}, {"path", "notepad.exe"}}},
      {"computer.app.open", bj::object{{"bundleId", "Windows Settings"}}, "completed", "open_app",
       bj::object{{"verb", "open"}, {"path", "ms-settings:"}}},
      {"computer.app.open", bj::object{{"appName", "gimp"}, {"bundleId", "windows:pid:12"}},
       "completed", "open_app", bj::object{{"verb", "open"}, {"path", "gimp"}}},
      {"computer.app.open", bj::object{{"appName", "gimp"}, {"bundleId", "org.gimp.GIMP"}},
       "completed", "open_app", bj::object{{"verb", "open"}, {"path", "org.gimp.GIMP"}}},
      {"computer.app.open", bj::object{{"bundleId", "windows:pid:12"}, {"appName", "  "}}, "failed",
       "open_app_failed", std::nullopt, "computer_use_app_open_target_required"},
      {"computer.app.open", bj::object{{"url", "obsidian://open?vault=a"}, {"appName", "Obsidian"}},
       "completed", "open_app_url",
       bj::object{{"verb", "open"}, {"path", "obsidian://open?vault=a"}}},
      {"computer.app.open", bj::object{{"url", "obsidian://open?vault=a"}, {"appName", "Notes"}},
       "blocked", "url_scheme_not_allowed", std::nullopt,
       "Computer Use can only open allowed URLs for the requested app target."},
      {"computer.directory.reveal", bj::object{{"url", "https://example.com/a"}, {"path", "/tmp"}},
       "completed", "open_url", bj::object{{"verb", "open"}, {"path", "https://example.com/a"}}},
      {"computer.file.open", bj::object{{"url", "no scheme here"}}, "blocked",
       "url_scheme_not_allowed", std::nullopt,
       "Computer Use can only open http, https, or file URLs in v1."},
      {"computer.file.open", bj::object{{"url", "obsidian://x"}, {"appName", "Obsidian"}},
       "blocked", "url_scheme_not_allowed", std::nullopt,
       "Computer Use can only open http, https, or file URLs in v1."},
      {"computer.file.open", bj::object{{"path", "   "}}, "blocked", "path_required", std::nullopt,
       "A local path is required for this Computer Use action."},
      {"computer.file.open", bj::object{{"path", " " + file.string() + " "}}, "completed",
       "open_file", bj::object{{"verb", "open"}, {"path", fs::canonical(file).string()}}},
      {"computer.directory.reveal", bj::object{{"path", file.string()}}, "completed",
       "reveal_target",
       bj::object{{"program", "explorer"},
                  {"args", bj::array{"/select," + fs::canonical(file).string()}}}},
      {"computer.file.open", bj::object{{"path", (data_dir() / "missing.txt").string()}}, "failed",
       "open_target_failed", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto before = shell_calls().size();
    const bj::value r = act("computer_use_open_target", c.capability, c.input);
    ASSERT_EQ(r.at("status").as_string(), c.status) << r;
    const auto calls = shell_calls();
    if (c.shell) {
      ASSERT_EQ(calls.size(), before + 1) << r;
      EXPECT_EQ(calls.back(), *c.shell);
    } else {
      EXPECT_EQ(calls.size(), before) << r;
    }
    if (c.status == "completed") {
      EXPECT_EQ(r.at("receipt").at("action").as_string(), c.action_or_code);
      EXPECT_EQ(r.at("error"), nullptr);
    } else {
      EXPECT_EQ(code_of(r), c.action_or_code);
      if (!c.message.empty()) {
        EXPECT_EQ(message_of(r), c.message);
      }
    }
  }
  // The shapes of the three kinds of target.
  const bj::value app = act("computer_use_open_target", "computer.app.open",
                            bj::object{{"appName", " Calculator "}, {"bundleId", "  "}});
  EXPECT_EQ(app.at("target"), bj::parse(R"({"appName":"Calculator","bundleId":null,)"
                                        R"("windowTitle":null,"url":null,"filePathLabel":null})"));
  EXPECT_EQ(app.at("receipt").at("publicSummary"), "Opened an app with the system desktop.");
  EXPECT_EQ(app.at("receipt").at("privateSummary"), "Calculator");
  const bj::value url = act("computer_use_open_target", "computer.file.open",
                            bj::object{{"url", "https://example.com"}});
  EXPECT_EQ(url.at("target").at("url"), "https://example.com");
  EXPECT_EQ(url.at("receipt").at("privateSummary"), "https://example.com");
  const bj::value missing = act("computer_use_open_target", "computer.file.open",
                                bj::object{{"path", "/nonexistent/a.txt"}});
  EXPECT_EQ(missing.at("target").at("filePathLabel"), "/nonexistent/a.txt");
  EXPECT_EQ(missing.at("receipt").at("publicSummary"),
            "Failed to open a local target with the system desktop.");

  // A shell result of 32 or less, and a shell that cannot start.
  testing::write_file(platform::shell_sink_dir() / "result-next", "2");
  const bj::value refused =
      act("computer_use_open_target", "computer.app.open", bj::object{{"appName", "calc"}});
  EXPECT_EQ(code_of(refused), "open_app_failed");
  EXPECT_EQ(message_of(refused),
            "windows_shell_execute_blocked: ShellExecuteW returned 2. The target may be blocked by "
            "Windows, UAC, policy, or may not be installed.");
  EXPECT_EQ(refused.at("receipt").at("action"), "open_app_failed");
  testing::write_file(platform::shell_sink_dir() / "fail-next", "no shell here");
  const bj::value url_failed =
      act("computer_use_open_target", "computer.file.open", bj::object{{"url", "file:///tmp/a"}});
  EXPECT_EQ(code_of(url_failed), "open_url_failed");
  EXPECT_EQ(message_of(url_failed), "no shell here");
  EXPECT_EQ(url_failed.at("target").at("url"), "file:///tmp/a");
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(ComputerUseActionsTest, OpenTargetRefusalsBeforeTheShell) {
  // Opening needs the user's confirmation.
  const bj::value unconfirmed =
      act("computer_use_open_target",
          envelope("computer.app.open", bj::object{{"appName", "calc"}}, false));
  EXPECT_EQ(unconfirmed.at("status"), "blocked");
  EXPECT_EQ(code_of(unconfirmed), "preflight_needs_confirmation");
  EXPECT_TRUE(message_of(unconfirmed)
                  .starts_with("Computer Use open target action was not allowed by preflight. "
                               "decision=NeedsConfirmation; "
                               "missingSystemPermissions=[none]; reasons=[confirmation_required:"))
      << message_of(unconfirmed);
  EXPECT_EQ(unconfirmed.at("approvalRecordId"), nullptr);
  // A payload that does not read fails the call itself.
  auto unreadable = call("computer_use_open_target",
                         bj::serialize(bj::object{{"input", envelope("computer.app.open", 5)}}));
  EXPECT_EQ(unreadable.error(),
            "解析 Computer Use open target input 失败: invalid type: integer `5`, expected struct "
            "ComputerUseOpenTargetInput");
  auto typed = call("computer_use_app_recovery_action",
                    bj::serialize(bj::object{
                        {"input", envelope("computer.app.activate", bj::object{{"appName", 3}})}}));
  EXPECT_TRUE(
      typed.error().starts_with("解析 Computer Use app recovery input 失败: invalid type: "))
      << typed.error();
  EXPECT_TRUE(shell_calls().empty());
}

TEST_F(ComputerUseActionsTest, AppRecoveryActivatesThroughTheDriver) {
  answer("desktop.window.activate", R"({"ok":true,
      "activation":{"status":"activated","strategy":"set_foreground"},
      "receipt":{"targetMatched":true,"verified":true,"targetSummary":"Calculator window"},
      "window":{"title":"Calculator","className":"ApplicationFrameWindow","processName":"CalculatorApp.exe",
                "processId":77,"rect":{"x":0,"y":0,"width":320,"height":480}}})");
  const bj::value r = act("computer_use_app_recovery_action", "  computer.app.recoverWindow ",
                          bj::object{{"appName", " windows calculator "},
                                     {"bundleId", "windows:pid:+77"},
                                     {"windowTitle", "ignored"},
                                     {"path", " C:\\calc.exe "},
                                     {"reason", " lost it "}});
  ASSERT_EQ(r.at("status"), "completed") << r;
  EXPECT_EQ(r.at("capabilityId"), "computer.app.recover_window");
  EXPECT_EQ(driver_.last_payload(), bj::parse(R"({"source":"nuvra-desktop",
      "windowTitleHint":"Calculator","targetPid":77,"reason":"lost it"})"));
  EXPECT_EQ(r.at("target"),
            bj::parse(R"({"appName":"CalculatorApp.exe","bundleId":"windows:pid:77",)"
                      R"("windowTitle":"Calculator","url":null,"filePathLabel":"C:\\calc.exe"})"));
  const auto& receipt = r.at("receipt");
  EXPECT_EQ(receipt.at("action"), "app_recover_window");
  EXPECT_EQ(receipt.at("publicSummary"), "Completed bounded app activation/recovery.");
  EXPECT_EQ(receipt.at("privateSummary"), "strategy=set_foreground; status=recovered");
  EXPECT_EQ(receipt.at("strategy"), "set_foreground");
  EXPECT_EQ(receipt.at("targetSummary"), "Calculator window");
  EXPECT_EQ(receipt.at("verified"), true);
  EXPECT_EQ(receipt.at("hitTestPassed"), nullptr);
  EXPECT_EQ(receipt.at("policy").at("artifactPolicy"), "private_run_evidence");

  answer("desktop.window.activate", R"({"ok":true})");
  const bj::value bare = act("computer_use_app_recovery_action", "computer.app.activate",
                             bj::object{{"appName", "Calc"}});
  EXPECT_EQ(bare.at("receipt").at("action"), "app_activate");
  EXPECT_EQ(bare.at("receipt").at("privateSummary"),
            "strategy=windows_work_bar_window_activate; status=activated");
  EXPECT_EQ(bare.at("target").at("appName"), "Calc");
  EXPECT_EQ(bare.at("target").at("windowTitle"), nullptr);

  struct Fault {
    const char* reply;
    const char* code;
    const char* message_start;
  };
  const Fault faults[] = {
      {R"({"ok":false,"blockerCode":"target_pid_mismatch","summary":"pid differs"})",
       "target_pid_mismatch",
       "Computer Use stopped because another app or window intercepted the target point."},
      {R"({"ok":false,"error":"window_not_found","message":"no such window"})", "window_not_found",
       "no such window"},
      {R"({"ok":false})", "windows_work_bar_driver_blocked",
       "Windows Work Bar driver returned a blocked response."},
      {R"({"ok":tr)", "app_recovery_failed", "computer-use service JSON error: "},
      {"<sleep>", "app_recovery_failed", "computer-use service IPC io error: "},
  };
  for (const Fault& f : faults) {
    answer("desktop.window.activate", f.reply);
    const bj::value failed = act("computer_use_app_recovery_action", "computer.app.activate",
                                 bj::object{{"appName", "Calc"}});
    EXPECT_EQ(failed.at("status"), "failed") << f.reply;
    EXPECT_EQ(code_of(failed), f.code);
    EXPECT_TRUE(message_of(failed).starts_with(f.message_start)) << message_of(failed);
    EXPECT_EQ(failed.at("receipt").at("publicSummary"), "Failed bounded app activation/recovery.");
    EXPECT_EQ(failed.at("receipt").at("actionPerformed"), false);
  }
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(ComputerUseActionsTest, ElementActionsInsideTheSession) {
  start_and_observe();
  answer("desktop.element.click",
         R"({"ok":true,"elementAction":{"strategy":"uia_invoke","elementId":"e1"},
                     "receipt":{"targetMatched":true,"hitTestPassed":true,"targetSummary":"Save"}})");
  answer("desktop.element.set_value", R"({"ok":true,"elementAction":{"strategy":"uia_value"}})");
  answer("desktop.element.select",
         R"({"ok":true,"elementAction":{"strategy":"uia_select"},"receipt":{"verified":false}})");
  answer(
      "desktop.element.scroll",
      R"({"ok":true,"elementAction":{"strategy":"uia_scroll"},"receipt":{"alreadySatisfied":true}})");
  const bj::object ids{{"stateId", "win-uia:hwnd:0x1"},
                       {"elementId", "e1"},
                       {"expectedWindowSignature", "hwnd:0x1"}};
  const bj::value click = act("computer_use_click_element", "computer.element.click", ids);
  ASSERT_EQ(click.at("status"), "completed") << click;
  EXPECT_EQ(driver_.last_payload(),
            bj::parse(with_target_pid(R"({"source":"nuvra-desktop","stateId":"win-uia:hwnd:0x1",
      "elementId":"e1","expectedWindowSignature":"hwnd:0x1","sessionId":"cus-1","targetPid":4242})")));
  const auto& receipt = click.at("receipt");
  EXPECT_EQ(receipt.at("action"), "element_click");
  EXPECT_EQ(receipt.at("publicSummary"),
            "Executed element action inside the confirmed Computer Use hot zone.");
  EXPECT_EQ(receipt.at("strategy"), "uia_invoke");
  EXPECT_EQ(receipt.at("hitTestPassed"), true);
  EXPECT_EQ(receipt.at("targetSummary"), "Save");
  EXPECT_EQ(receipt.at("verified"), true);
  EXPECT_EQ(receipt.at("delivery"), "delivered_unverified");
  EXPECT_EQ(receipt.at("retrySafe"), false);
  const std::string signature =
      with_target_pid("gedit|windows:pid:4242|notes.txt - gedit|pid=4242");
  EXPECT_EQ(std::string(receipt.at("privateSummary").as_string()),
            "strategy=uia_invoke; elementId=e1; windowSignature=hwnd:0x1; axTrust=windows_uia; "
            "axElement=unavailable; targetVerification=verified=true; reasonCode=target_unchanged; "
            "expected=" +
                signature + "; actual=" + signature +
                "; message=Computer Use active target is unchanged.");
  EXPECT_EQ(receipt.at("preObservationRef"), click.at("evidenceRefs").at(0).at("evidenceId"));
  EXPECT_EQ(receipt.at("postObservationRef"), click.at("evidenceRefs").at(1).at("evidenceId"));
  EXPECT_EQ(click.at("evidenceRefs").as_array().size(), 2u);

  // An empty value still reaches the driver, and never the summary.
  bj::object set = ids;
  set["value"] = "";
  observe();
  const bj::value setv = act("computer_use_set_element_value", "computer.element.set_value", set);
  EXPECT_EQ(setv.at("status"), "completed") << setv;
  EXPECT_EQ(driver_.last_payload().at("value"), "");
  EXPECT_EQ(setv.at("receipt").at("action"), "element_set_value");
  // The driver's own "not verified" holds.
  observe();
  const bj::value select = act("computer_use_select_element", "computer.element.select", ids);
  EXPECT_EQ(select.at("status"), "failed");
  EXPECT_EQ(code_of(select), "post_action_target_verification_failed");
  EXPECT_EQ(message_of(select),
            "Computer Use could not verify that the element action took effect. Check the target "
            "before retrying.");
  EXPECT_EQ(
      select.at("receipt").at("publicSummary"),
      "Computer Use could not verify the element action; inspect the target before retrying.");
  EXPECT_EQ(select.at("receipt").at("verified"), false);
  EXPECT_EQ(select.at("receipt").at("blockerCode"), "post_action_target_verification_failed");
  bj::object scroll = ids;
  scroll["direction"] = "down";
  scroll["pages"] = 2;
  observe();
  const bj::value scrolled = act("computer_use_scroll_element", "computer.element.scroll", scroll);
  EXPECT_EQ(driver_.last_payload().at("direction"), "down");
  EXPECT_EQ(driver_.last_payload().at("pages"), 2.0);
  // The driver's own "already satisfied" is not taken: the delivery is judged here.
  const bj::value* satisfied = scrolled.at("receipt").as_object().if_contains("alreadySatisfied");
  EXPECT_TRUE(satisfied == nullptr || *satisfied == false) << scrolled;
  EXPECT_EQ(scrolled.at("receipt").at("delivery"), "delivered_unverified");
  EXPECT_EQ(scrolled.at("receipt").at("retrySafe"), false);

  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].severity, "info");
  EXPECT_EQ(rows[0].message, "Computer Use computer.element.click in gedit: completed.");
  EXPECT_EQ(rows[0].details.at("status"), "completed");
  EXPECT_EQ(rows[0].details.at("code"), nullptr);
  EXPECT_EQ(rows[0].details.at("verified"), true);
  EXPECT_EQ(rows[2].details.at("verified"), false);
  EXPECT_EQ(rows[2].details.at("code"), "post_action_target_verification_failed");
}

TEST_F(ComputerUseActionsTest, ElementClickOutcomesOfTheDriver) {
  start_and_observe();
  const bj::object ids{{"stateId", "win-uia:hwnd:0x1"},
                       {"elementId", "e1"},
                       {"expectedWindowSignature", "hwnd:0x1"}};
  struct Case {
    const char* reply;
    const char* status;
    const char* code;    // "" for none
    bj::value category;  // the receipt's admissionCategory
    bj::value blocker;   // the receipt's blockerCode
    std::size_t evidence;
  };
  const Case cases[] = {
      {R"({"ok":false,"blockerCode":"target_not_matched","summary":"other element"})", "failed",
       "target_not_matched", "native_target_match", "target_not_matched", 1},
      {R"({"ok":false,"blockerCode":"occluded_target","summary":"covered"})", "failed",
       "occluded_target", nullptr, "occluded_target", 1},
      {R"({"ok":true,"elementAction":{"strategy":"uia_invoke"},
           "receipt":{"verified":false,"blockerCode":"occluded_target"}})",
       "failed", "occluded_target", nullptr, "occluded_target", 2},
      {R"({"ok":true,"elementAction":{"strategy":"uia_invoke",
           "element":{"name":"Save","rect":{"x":110,"y":60,"width":40,"height":20}}},
           "receipt":{"actionPerformed":true}})",
       "completed", "", nullptr, nullptr, 2},
  };
  for (const Case& c : cases) {
    answer("desktop.element.click", c.reply);
    observe();
    {
      std::lock_guard lock(shell_->mutex);
      shell_->window_events.clear();
    }
    const bj::value r = act("computer_use_click_element", "computer.element.click", ids);
    EXPECT_EQ(r.at("status"), c.status) << c.reply << r;
    EXPECT_EQ(code_of(r), c.code) << c.reply;
    EXPECT_EQ(r.at("receipt").at("admissionCategory"), c.category) << c.reply;
    EXPECT_EQ(r.at("receipt").at("blockerCode"), c.blocker) << c.reply;
    EXPECT_EQ(r.at("evidenceRefs").as_array().size(), c.evidence) << c.reply;
    if (c.evidence == 1) {
      EXPECT_EQ(message_of(r), std::string(bj::parse(c.reply).at("summary").as_string()))
          << c.reply;
      EXPECT_EQ(r.at("receipt").at("publicSummary"),
                "Failed to execute element action inside the confirmed Computer Use hot zone.");
    }
  }
  // The last click reported a frame: the pointer went to its centre.
  std::lock_guard lock(shell_->mutex);
  ASSERT_FALSE(shell_->window_events.empty());
  const auto& pointer = shell_->window_events.back();
  EXPECT_EQ(pointer.event, kOverlayPointerEvent);
  EXPECT_EQ(bj::parse(pointer.payload),
            (bj::object{{"sessionId", "cus-1"}, {"x", 130.0}, {"y", 70.0}}));
}

TEST_F(ComputerUseActionsTest, ElementRefusalsAndDriverFaults) {
  const bj::object ids{{"stateId", "win-uia:hwnd:0x1"},
                       {"elementId", "e1"},
                       {"expectedWindowSignature", "hwnd:0x1"}};
  // Before any observation the gate refuses; only the click files it under a category.
  auto session = start();
  ASSERT_TRUE(session.ok) << session.json;
  const bj::value early = act("computer_use_click_element", "computer.element.click", ids);
  EXPECT_EQ(code_of(early), "missing_pre_observation");
  EXPECT_EQ(early.at("receipt").at("admissionCategory"), "observation_freshness");
  bj::object scroll_ids = ids;
  scroll_ids["direction"] = "up";
  const bj::value early_scroll =
      act("computer_use_scroll_element", "computer.element.scroll", scroll_ids);
  EXPECT_EQ(code_of(early_scroll), "missing_pre_observation");
  EXPECT_EQ(early_scroll.at("receipt").at("admissionCategory"), nullptr);
  observe();

  struct Case {
    const char* command;
    const char* capability;
    bj::value input;
    const char* message;
  };
  const Case cases[] = {
      {"computer_use_click_element", "computer.element.click", bj::object{{"stateId", "s"}},
       "Computer Use element click input is invalid: missing field `elementId`"},
      {"computer_use_click_element", "computer.element.click",
       bj::object{{"stateId", "s"},
                  {"elementId", "e"},
                  {"expectedWindowSignature", "hwnd:0x1"},
                  {"executionMode", "sideways"}},
       "Computer Use element click input is invalid: unknown variant `sideways`, expected "
       "`background` or `foreground`"},
      {"computer_use_select_element", "computer.element.select",
       bj::object{{"stateId", "   "}, {"elementId", "e"}, {"expectedWindowSignature", "hwnd:0x1"}},
       "Computer Use element select requires stateId, elementId, and expectedWindowSignature."},
      {"computer_use_scroll_element", "computer.element.scroll",
       bj::object{{"stateId", "s"}, {"elementId", "e"}, {"expectedWindowSignature", "hwnd:0x1"}},
       "Computer Use element scroll input is invalid: missing field `direction`"},
      {"computer_use_set_element_value", "computer.element.set_value",
       bj::array{"s", " ", "hwnd:0x1", "v", nullptr},
       "Computer Use element set value requires stateId, elementId, and expectedWindowSignature."},
      {"computer_use_set_element_value", "computer.element.set_value",
       bj::object{{"stateId", "s"},
                  {"elementId", "e"},
                  {"expectedWindowSignature", "hwnd:0x1"},
                  {"value", 4}},
       "Computer Use element set value input is invalid: invalid type: integer `4`, expected a "
       "string"},
  };
  for (const Case& c : cases) {
    const bj::value r = act(c.command, c.capability, c.input);
    EXPECT_EQ(r.at("status"), "blocked") << c.message;
    EXPECT_EQ(code_of(r), "element_input_invalid");
    EXPECT_EQ(message_of(r), c.message);
  }

  struct Fault {
    const char* reply;
    const char* code;
    const char* message_start;
  };
  const Fault faults[] = {
      {R"({"ok":false,"error":"element_not_found","message":"gone"})", "element_not_found", "gone"},
      {R"({"ok":false,"error":"target_intercepted"})", "target_intercepted",
       "Computer Use stopped because another app or window intercepted the target point."},
      {R"({"ok":true,"elementAc)", "os_event_failed", "computer-use service JSON error: "},
      {"<sleep>", "os_event_failed", "computer-use service IPC io error: "},
  };
  for (const Fault& f : faults) {
    answer("desktop.element.click", f.reply);
    observe();
    const bj::value r = act("computer_use_click_element", "computer.element.click", ids);
    EXPECT_EQ(r.at("status"), "failed") << f.reply;
    EXPECT_EQ(code_of(r), f.code);
    EXPECT_TRUE(message_of(r).starts_with(f.message_start)) << message_of(r);
    EXPECT_EQ(r.at("receipt").at("publicSummary"),
              "Failed to execute element action inside the confirmed Computer Use hot zone.");
    EXPECT_EQ(r.at("receipt").at("delivery"), "not_delivered");
  }
  // Every call whose input decoded was audited, the faults as failures.
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 2u + std::size(cases) + std::size(faults));
  EXPECT_EQ(rows.back().details.at("status"), "failed");
  EXPECT_EQ(rows.back().details.at("code"), "os_event_failed");
  EXPECT_EQ(rows.back().severity, "warning");
}

TEST_F(ComputerUseActionsTest, WhichActionsLeaveAnAuditRow) {
  answer("desktop.text.input",
         R"({"ok":true,"textInput":{"strategy":"xtest"},"receipt":{"verified":true}})");
  answer("desktop.hotkey.send", R"({"ok":true,"hotkey":{"strategy":"xtest"}})");
  answer("desktop.coordinate.click", R"({"ok":true,"coordinateClick":{"strategy":"xtest"}})");
  answer("desktop.coordinate.drag", R"({"ok":true,"coordinateDrag":{"strategy":"xtest"}})");
  // The approval record the session was admitted by.
  std::string record;
  const bj::object args = testing::approved_session_start(
      [&](std::string_view command, bj::object a) {
        bj::value v = must_answer()(command, std::move(a));
        if (command == "opc_company_create_approval_record") {
          record = std::string(v.at("id").as_string());
        }
        return v;
      },
      bj::object{{"sessionId", "cus-1"},
                 {"caller", "chat"},
                 {"mode", "desktop"},
                 {"boundary", boundary()}},
      "run-7");
  ASSERT_TRUE(call("computer_use_start_session", bj::serialize(args)).ok);
  ASSERT_FALSE(record.empty());

  struct Case {
    std::string command, capability;
    bj::value input;
    bool audited;
    std::string status;
    bj::value code;
    bool verified;
  };
  const Case cases[] = {
      {"computer_use_input_text", "computer.text.input", bj::object{{"text", "hi"}}, true,
       "completed", nullptr, true},
      {"computer_use_send_hotkey", "computer.hotkey.send", bj::object{{"key", "ENTER"}}, true,
       "completed", nullptr, true},
      {"computer_use_send_hotkey", "computer.hotkey.send", bj::object{{"key", "ctrl"}}, true,
       "blocked", "hotkey_not_allowed", false},
      {"computer_use_click_coordinate", "computer.coordinate.click", bj::object{{"x", 5}, {"y", 5}},
       true, "completed", nullptr, true},
      {"computer_use_drag_coordinate", "computer.coordinate.drag",
       bj::object{{"fromX", 1}, {"fromY", 1}, {"toX", 50}, {"toY", 60}}, true, "completed", nullptr,
       true},
      {"computer_use_drag_coordinate", "computer.coordinate.click",
       bj::object{{"fromX", 1}, {"fromY", 1}, {"toX", 5}, {"toY", 5}}, true, "blocked",
       "capability_mismatch", false},
      {"computer_use_write_clipboard_text", "computer.clipboard.write",
       bj::object{{"text", "copied"}}, true, "completed", nullptr, true},
      {"computer_use_write_clipboard_image", "computer.clipboard.write",
       bj::object{{"imagePath", "/nonexistent/x.png"}}, true, "blocked",
       "clipboard_image_not_readable", false},
      {"computer_use_observe_context", "computer.context.read", bj::object{}, false, "", nullptr,
       false},
      {"computer_use_observe_app_state", "computer.app.state",
       bj::object{{"skipScreenshotEvidence", true}}, false, "", nullptr, false},
      {"computer_use_list_apps", "computer.apps.list", nullptr, false, "", nullptr, false},
  };
  for (const Case& c : cases) {
    observe();
    const auto before = audit_rows().size();
    // No run id of its own: the session's approval names the run.
    bj::object e = envelope(c.capability, c.input);
    e.erase("runId");
    const bj::value r = act(c.command, e);
    const auto rows = audit_rows();
    if (!c.audited) {
      EXPECT_EQ(rows.size(), before) << c.command;
      continue;
    }
    ASSERT_EQ(rows.size(), before + 1) << c.command;
    EXPECT_EQ(r.at("status"), bj::value(c.status)) << c.command << ": " << r;
    const AuditRow& row = rows.back();
    EXPECT_EQ(row.actor_type, "agent");
    EXPECT_EQ(row.actor_id, "chat");
    EXPECT_EQ(row.scope_kind, "chat_run");
    EXPECT_EQ(row.scope_id, "run-7");
    EXPECT_EQ(row.related_kind, "computer_use_session");
    EXPECT_EQ(row.related_id, "cus-1");
    EXPECT_EQ(row.project_id, std::nullopt);
    EXPECT_EQ(row.severity, c.status == "completed" ? "info" : "warning") << c.command;
    EXPECT_EQ(row.message, "Computer Use " + c.capability + " in gedit: " + c.status + ".");
    EXPECT_EQ(row.details, (bj::object{{"appName", "gedit"},
                                       {"approvalRecordId", record},
                                       {"bundleId", with_target_pid("windows:pid:4242")},
                                       {"capabilityId", c.capability},
                                       {"code", c.code},
                                       {"requestId", "req-1"},
                                       {"sessionId", "cus-1"},
                                       {"status", c.status},
                                       {"verified", c.verified}}))
        << c.command;
  }

  // Arguments that do not decode run nothing and write nothing.
  const auto before = audit_rows().size();
  for (const Case& c : cases) {
    for (const char* bad : {"{}", R"({"input":5})", R"({"input":{"requestId":"r"}})"}) {
      auto out = call(c.command, bad);
      ASSERT_FALSE(out.ok) << c.command << " " << bad;
      EXPECT_NE(out.error().find("input"), std::string::npos) << out.error();
      EXPECT_NE(out.error().find(c.command), std::string::npos) << out.error();
    }
  }
  EXPECT_EQ(audit_rows().size(), before);
}

TEST_F(ComputerUseActionsTest, AWindowScreenshotPassesItsApprovalOnce) {
  ASSERT_TRUE(start().ok);
  const fs::path shot = data_dir() / "driver-shot.png";
  answer("desktop.screenshot.capture",
         bj::serialize(bj::object{{"ok", true}, {"screenshot", {{"filePath", shot.string()}}}}));
  const auto captures = [&] {
    int n = 0;
    for (const auto& r : driver_.requests()) n += r.at("command") == "desktop.screenshot.capture";
    return n;
  };
  const auto screenshot = [&](bj::object e) {
    return call("computer_use_observe_window_for_visual_fallback",
                bj::serialize(bj::object{{"input", std::move(e)}}));
  };
  const bj::object unapproved = envelope("computer.window.screenshot", bj::object{});
  bj::object unnamed = unapproved;
  unnamed["confirmation"] =
      bj::object{{"confirmed", true}, {"confirmedBy", "user"}, {"confirmedAt", "unix-ms:1"}};
  // A record that does not exist, and none at all: refused before the window is touched, and
  // audited as refused.
  EXPECT_EQ(screenshot(unapproved).error(), "computer_use_screenshot_approval_required");
  EXPECT_EQ(screenshot(unnamed).error(), "computer_use_screenshot_approval_required");
  EXPECT_EQ(captures(), 0);
  auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].message, "Computer Use computer.window.screenshot in gedit: failed.");
  EXPECT_EQ(rows[1].details.at("code"), "computer_use_command_error");
  EXPECT_EQ(rows[1].details.at("verified"), false);

  // An approved record admits one screenshot.
  testing::write_file(shot, "\x89PNG");
  const bj::object approved = testing::approved_screenshot(must_answer(), unapproved);
  auto taken = screenshot(approved);
  ASSERT_TRUE(taken.ok) << taken.json;
  EXPECT_EQ(bj::parse(taken.json).at("status"), "completed") << taken.json;
  EXPECT_EQ(captures(), 1);
  rows = audit_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].details.at("status"), "completed");
  EXPECT_EQ(rows[2].severity, "info");
  // Spent: the same record again, or for another request of the same session, is refused.
  testing::write_file(shot, "\x89PNG");
  EXPECT_EQ(screenshot(approved).error(), "computer_use_screenshot_approval_required");
  bj::object other = approved;
  other["requestId"] = "req-2";
  EXPECT_EQ(screenshot(other).error(), "computer_use_screenshot_approval_required");
  EXPECT_EQ(captures(), 1);
  EXPECT_EQ(audit_rows().size(), 5u);
  // A fresh approval admits the next one.
  ASSERT_TRUE(screenshot(testing::approved_screenshot(must_answer(), unapproved)).ok);
  EXPECT_EQ(captures(), 2);
}

TEST_F(ComputerUseActionsTest, TheSettingsTestScreenshotsItsOwnWindowWithoutApproval) {
  bj::object e = envelope("computer.window.screenshot", bj::object{});
  e["caller"] = "settings_test";
  e.erase("confirmation");
  e["interactionBoundary"] =
      bj::object{{"mode", "nuvra_surface"},
                 {"rect", {{"x", 8}, {"y", 30}, {"width", 1288}, {"height", 808}}},
                 {"locked", true},
                 {"userVisible", true}};
  const auto screenshot = [&] {
    return call("computer_use_observe_window_for_visual_fallback",
                bj::serialize(bj::object{{"input", e}}));
  };
  // Without a readable main window there is nothing to be inside of.
  EXPECT_EQ(screenshot().error(), "computer_use_screenshot_approval_required");
  {
    std::lock_guard lock(shell_->mutex);
    auto& main = shell_->windows["main"];
    main.x = 12;
    main.y = 34;
    main.width = 1280;
    main.height = 800;
  }
  // Up to 4 beyond every edge of the main window: the body runs, again and again.
  for (int i = 0; i < 2; ++i) {
    auto out = screenshot();
    ASSERT_TRUE(out.ok) << out.json;
    EXPECT_EQ(bj::parse(out.json).at("capabilityId"), "computer.window.screenshot");
  }
  // Half a unit further, or another caller, needs an approval.
  e["interactionBoundary"].as_object()["rect"].as_object()["x"] = 7.5;
  EXPECT_EQ(screenshot().error(), "computer_use_screenshot_approval_required");
  e["interactionBoundary"].as_object()["rect"].as_object()["x"] = 8;
  e["caller"] = "chat";
  EXPECT_EQ(screenshot().error(), "computer_use_screenshot_approval_required");
  // The settings test outside a session leaves no row; the chat refusal does.
  EXPECT_EQ(audit_rows().size(), 1u);
}

TEST_F(ComputerUseActionsTest, ElementActionWithoutALockedBoundary) {
  start_and_observe();
  bj::object e = envelope(
      "computer.element.click",
      bj::object{{"stateId", "s"}, {"elementId", "e"}, {"expectedWindowSignature", "hwnd:0x1"}});
  e["interactionBoundary"].as_object()["locked"] = false;
  const bj::value r = act("computer_use_click_element", e);
  EXPECT_EQ(r.at("status"), "blocked");
  EXPECT_FALSE(code_of(r).empty());
  for (const auto& request : driver_.requests()) {
    EXPECT_NE(request.at("command"), "desktop.element.click");
  }
}

}  // namespace
}  // namespace nuvra::commands::computer_use
