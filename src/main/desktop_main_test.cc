// Tests for the entry's argument logic, the quiesce check, the head-less answers of this
// build, the banner, the storage layout step, the context thread and the invoke adapter.
#include "main/desktop_main.h"

#include <pthread.h>

#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/granted_attachment_paths.h"
#include "invoke/command_table.h"
#include "testing/files.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/logging.h"
#include "utils/runtime.h"
#include "wiring/app_migrations.h"

namespace nuvra::desktop {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

struct FlagCase {
  std::string name;
  Args args;
  bool launch_at_login;
  bool background_work;
  friend void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }
};

class LaunchFlagTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(LaunchFlagTest, OnlyExactArgumentsCount) {
  const FlagCase& c = GetParam();
  const auto at = std::chrono::steady_clock::now();
  DesktopLaunchOptions options = read_launch_options(c.args, at);
  EXPECT_EQ(options.launch_at_login, c.launch_at_login);
  EXPECT_EQ(options.background_work, c.background_work);
  EXPECT_EQ(options.started_at, at);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchFlagTest,
    ::testing::Values(
        FlagCase{"none", {"nuvra_desktop"}, false, false},
        FlagCase{"login", {"nuvra_desktop", "--nuvra-launch-at-login"}, true, false},
        FlagCase{"login_after_others",
                 {"nuvra_desktop", "x", "nuvra://open", "--nuvra-launch-at-login"},
                 true,
                 false},
        FlagCase{"login_with_value", {"nuvra_desktop", "--nuvra-launch-at-login=1"}, false, false},
        FlagCase{"login_upper_case", {"nuvra_desktop", "--NUVRA-LAUNCH-AT-LOGIN"}, false, false},
        FlagCase{
            "login_trailing_space", {"nuvra_desktop", "--nuvra-launch-at-login "}, false, false},
        FlagCase{"login_prefix", {"nuvra_desktop", "--nuvra-launch-at"}, false, false},
        FlagCase{"background", {"nuvra_desktop", "--nuvra-background-work"}, false, true},
        FlagCase{"both",
                 {"nuvra_desktop", "--nuvra-background-work", "--nuvra-launch-at-login"},
                 true,
                 true},
        FlagCase{"as_program_path", {"--nuvra-background-work"}, false, true}),
    [](const auto& info) { return info.param.name; });

struct ModeCase {
  std::string name;
  Args args;
  std::optional<HeadlessMode> mode;
  friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
};

class HeadlessSelectionTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(HeadlessSelectionTest, TheFirstModeOfTheTableWins) {
  EXPECT_EQ(select_headless_mode(GetParam().args), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessSelectionTest,
    ::testing::Values(
        ModeCase{"none", {"p", "--nuvra-background-work"}, std::nullopt},
        ModeCase{
            "payload", {"p", "--prepare-runtime-payload"}, HeadlessMode::kPrepareRuntimePayload},
        ModeCase{"daemon_and_payload",
                 {"p", "--nuvra-scheduled-tasks-daemon", "--prepare-runtime-payload"},
                 HeadlessMode::kPrepareRuntimePayload},
        ModeCase{"gateway_over_scheduler",
                 {"p", "--nuvra-managed-gateway-daemon", "--nuvra-scheduled-tasks-run-once",
                  "--prepare-gateway-daemon"},
                 HeadlessMode::kPrepareGatewayDaemon},
        ModeCase{"run_once_over_daemon",
                 {"p", "--nuvra-scheduled-tasks-daemon", "--nuvra-scheduled-tasks-run-once"},
                 HeadlessMode::kScheduledTasksRunOnce},
        ModeCase{"background_with_headless",
                 {"p", "--nuvra-background-work", "--nuvra-scheduled-tasks-daemon"},
                 HeadlessMode::kScheduledTasksDaemon},
        ModeCase{"managed_gateway",
                 {"p", "--nuvra-managed-gateway-daemon"},
                 HeadlessMode::kManagedGatewayDaemon},
        ModeCase{"extended_flag", {"p", "--prepare-runtime-payload=yes"}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

boost::json::object parse_object(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  if (!value || !value->is_object()) return {};
  return value->as_object();
}

struct QuiesceCase {
  std::string name;
  Args args;
  std::optional<std::string> error;
  friend void PrintTo(const QuiesceCase& c, std::ostream* os) { *os << c.name; }
};

class QuiesceCheckTest : public ::testing::TestWithParam<QuiesceCase> {};

TEST_P(QuiesceCheckTest, AnswersOneFailureLineOrLeavesTheStartAlone) {
  const QuiesceCase& c = GetParam();
  auto outcome = check_installer_quiesce(c.args);
  ASSERT_EQ(outcome.has_value(), c.error.has_value());
  if (!outcome) return;
  EXPECT_EQ(outcome->exit_code, 21);
  EXPECT_TRUE(outcome->err.empty());
  ASSERT_TRUE(outcome->out.ends_with("}\n"));
  EXPECT_EQ(outcome->out.find(' ', outcome->out.find("\"ok\"")), std::string::npos)
      << "compact: " << outcome->out;
  EXPECT_EQ(outcome->out, "{\"error\":\"" + *c.error + "\",\"ok\":false,\"schemaVersion\":1}\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuiesceCheckTest,
    ::testing::Values(QuiesceCase{"absent_even_with_install_dir",
                                  {"p", "--install-dir", "/opt/nuvra"},
                                  std::nullopt},
                      QuiesceCase{"install_dir_last",
                                  {"p", "--quiesce-update-helpers", "--install-dir"},
                                  "Missing installer target directory"},
                      QuiesceCase{"no_install_dir",
                                  {"p", "--quiesce-update-helpers"},
                                  "Missing installer target directory"},
                      QuiesceCase{"extended_flag",
                                  {"p", "--quiesce-update-helpers=1", "--install-dir", "/x"},
                                  std::nullopt},
                      QuiesceCase{"relative_folder",
                                  {"p", "--install-dir", "opt/nuvra", "--quiesce-update-helpers",
                                   "--cleanup-bundled-runtime-archives"},
                                  "Installer target must be an absolute path without parent "
                                  "traversal"}),
    [](const auto& info) { return info.param.name; });

class HeadlessModeTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage_plane::reset_caches_for_testing();
  }
};

TEST_F(HeadlessModeTest, PayloadPreparationWithJsonPrintsItsFailureDocument) {
  log::CaptureSink capture("info");
  ModeOutcome outcome = run_headless_mode(HeadlessMode::kPrepareRuntimePayload,
                                          Args{"p", "--prepare-runtime-payload", "--json"});
  // No payload ships beside the test program: a missing resource.
  EXPECT_EQ(outcome.exit_code, 10);
  EXPECT_TRUE(outcome.err.empty());
  ASSERT_TRUE(outcome.out.ends_with("\n}\n")) << outcome.out;
  EXPECT_TRUE(outcome.out.starts_with("{\n  \"schemaVersion\": 1,\n  \"ok\": false,\n"))
      << outcome.out;
  boost::json::object doc = parse_object(outcome.out);
  EXPECT_EQ(doc.size(), 5u);
  EXPECT_EQ(doc["managerDir"], boost::json::value(data_dir().string()));
  EXPECT_TRUE(doc["elapsedMs"].is_number());
  EXPECT_EQ(doc["error"].as_string(), "bundled runtime payload manifest not available");
  // Members in their fixed order, not sorted.
  EXPECT_LT(outcome.out.find("\"elapsedMs\""), outcome.out.find("\"managerDir\""));
  EXPECT_LT(outcome.out.find("\"managerDir\""), outcome.out.find("\"error\""));
  ASSERT_FALSE(capture.records().empty());
  EXPECT_EQ(capture.records()[0].message,
            "[RuntimePayload] Nuvra desktop binary entered installer prepare mode");
  EXPECT_EQ(capture.records()[0].target, "nuvra_desktop");
}

TEST_F(HeadlessModeTest, ManagerDirWithQuotesAndBackslashesStaysValidJson) {
  const fs::path odd = temp_path() / "da\"ta\\dir";
  env_.set("NUVRA_DATA_DIR", odd.string());
  ModeOutcome outcome = run_headless_mode(HeadlessMode::kPrepareRuntimePayload,
                                          Args{"p", "--json", "--prepare-runtime-payload"});
  boost::json::object doc = parse_object(outcome.out);
  EXPECT_EQ(doc["managerDir"], boost::json::value(odd.string()));
}

struct TextModeCase {
  std::string name;
  HeadlessMode mode;
  Args args;
  int exit_code;
  std::string out;
  std::string err_prefix;
  std::string entry_line;
  std::string error_line_prefix;
  friend void PrintTo(const TextModeCase& c, std::ostream* os) { *os << c.name; }
};

class HeadlessAnswerTest : public HeadlessModeTest,
                           public ::testing::WithParamInterface<TextModeCase> {};

TEST_P(HeadlessAnswerTest, FailsClearlyRatherThanPretendingSuccess) {
  const TextModeCase& c = GetParam();
  log::CaptureSink capture("info");
  ModeOutcome outcome = run_headless_mode(c.mode, c.args);
  EXPECT_EQ(outcome.exit_code, c.exit_code);
  EXPECT_EQ(outcome.out, c.out);
  if (c.err_prefix.empty()) {
    EXPECT_TRUE(outcome.err.empty()) << outcome.err;
  } else {
    EXPECT_TRUE(outcome.err.starts_with(c.err_prefix)) << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with("not available in this build\n") ||
                outcome.err.ends_with("manifest not available\n"))
        << outcome.err;
  }
  auto records = capture.records();
  ASSERT_GE(records.size(), 1u);
  EXPECT_EQ(records[0].message, c.entry_line);
  if (!c.error_line_prefix.empty()) {
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].level, log::Level::kError);
    EXPECT_TRUE(records[1].message.starts_with(c.error_line_prefix)) << records[1].message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HeadlessAnswerTest,
    ::testing::Values(
        TextModeCase{"payload_text",
                     HeadlessMode::kPrepareRuntimePayload,
                     {"p", "--prepare-runtime-payload"},
                     10,
                     "",
                     "runtime payload prepare failed: ",
                     "[RuntimePayload] Nuvra desktop binary entered installer prepare mode",
                     ""},
        TextModeCase{"managed_gateway",
                     HeadlessMode::kManagedGatewayDaemon,
                     {"p"},
                     1,
                     "",
                     "",
                     "[GatewayDaemon] Nuvra desktop binary entered managed gateway daemon mode",
                     "[GatewayDaemon] daemon failed: "}),
    [](const auto& info) { return info.param.name; });

TEST_F(HeadlessModeTest, GatewayDaemonPreparationReportsWhyItWasSkipped) {
  log::CaptureSink capture("info");
  // No gateway ships in this data folder, so there is no daemon to register.
  ModeOutcome text =
      run_headless_mode(HeadlessMode::kPrepareGatewayDaemon, Args{"p", "--prepare-gateway-daemon"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out, "gateway daemon skipped: OpenClaw is not bundled with this Nuvra build\n");
  EXPECT_TRUE(text.err.empty());
  ModeOutcome json_out = run_headless_mode(HeadlessMode::kPrepareGatewayDaemon,
                                           Args{"p", "--prepare-gateway-daemon", "--json"});
  EXPECT_EQ(json_out.exit_code, 0);
  EXPECT_EQ(json_out.out,
            "{\n  \"supported\": false,\n  \"method\": \"direct_process\",\n  \"installed\": "
            "false,\n  \"started\": false,\n  \"repaired\": false,\n  \"detail\": \"OpenClaw is "
            "not bundled with this Nuvra build\"\n}\n");
  auto records = capture.records();
  ASSERT_GE(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "[GatewayDaemon] Nuvra desktop binary entered installer prepare mode");
}

TEST_F(HeadlessModeTest, TheOneShotSchedulerModeScansOnceAndEnds) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  log::CaptureSink capture("info");
  ModeOutcome outcome = run_headless_mode(HeadlessMode::kScheduledTasksRunOnce, Args{"p"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(outcome.out.empty());
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    if (record.target == "nuvra_desktop") lines.push_back(record.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[ScheduledTasks] Nuvra desktop binary entered one-shot scheduler mode",
                       "[ScheduledTasks] one-shot daemon executed 0 tasks"}));
}

TEST(StartupBannerTest, PortableInstallationsNameTheirRoot) {
  EXPECT_EQ(startup_banner(std::nullopt), "🚀 Nuvra 启动");
  EXPECT_EQ(startup_banner(fs::path("/media/usb/Nuvra Portable")),
            "🚀 Nuvra 启动 [便携模式] root=/media/usb/Nuvra Portable");
}

class StorageLayoutStepTest : public HeadlessModeTest {};

TEST_F(StorageLayoutStepTest, CreatesTheRoots) {
  log::CaptureSink capture("error");
  prepare_storage_layout();
  EXPECT_TRUE(capture.records().empty());
  for (std::string_view name : storage_plane::kStorageRootNames) {
    EXPECT_TRUE(fs::is_directory(data_dir() / name)) << name;
  }
}

TEST_F(StorageLayoutStepTest, AFailureIsLoggedAndReturns) {
  std::ofstream(data_dir()) << "a file where the data directory should be";
  log::CaptureSink capture("error");
  prepare_storage_layout();
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "nuvra_desktop");
  EXPECT_TRUE(records[0].message.starts_with(
      "[StoragePlane] fresh-install layout initialization failed: failed to create state "
      "storage root: "))
      << records[0].message;
}

TEST(ContextThreadTest, RunsTheWorkOnAThreadWithTheAskedStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const auto caller = pthread_self();
  ASSERT_TRUE(run_on_thread_with_stack(kContextThreadStackBytes, [&] {
    other_thread = !pthread_equal(pthread_self(), caller);
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }));
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, kContextThreadStackBytes);
}

TEST(ContextThreadTest, AThreadThatCannotStartIsAnError) {
  bool ran = false;
  Status status =
      run_on_thread_with_stack(std::numeric_limits<std::size_t>::max() / 2, [&] { ran = true; });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "unable to create thread with 8MiB stack");
  EXPECT_FALSE(ran);
}

class InvokeAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echoes what the handler saw, so each test can check the invocation it was given.
    ASSERT_TRUE(table_.add("echo", invoke::CommandMode::kSync, [](invoke::Invocation&& call) {
      boost::json::object seen;
      if (auto* value = std::get_if<boost::json::value>(&call.payload)) {
        seen["payload"] = *value;
      } else {
        seen["bytes"] = std::get<invoke::RawPayload>(call.payload).size();
      }
      seen["webview"] = call.webview.label;
      seen["window"] = call.webview.window_label.value_or("");
      seen["local"] = call.access.local;
      seen["origin"] = call.access.origin;
      call.resolver.resolve(boost::json::serialize(seen));
    }));
  }

  struct Reply {
    bool answered = false;
    bool ok = false;
    std::string json;
  };

  Reply call(shell::InvokeRequest request, bool with_app = true) {
    Reply reply;
    auto handler = make_invoke_handler(
        [this, with_app]() -> std::shared_ptr<invoke::AppHandle> {
          return with_app ? app_ : nullptr;
        },
        table_, runtime_, "nuvra-app");
    handler(std::move(request), shell::InvokeReply("cmd", [&reply](bool ok, std::string json) {
              reply = {true, ok, std::move(json)};
            }));
    return reply;
  }

  invoke::CommandTable table_;
  runtime::Runtime runtime_;
  std::shared_ptr<invoke::RecordingAppHandle> app_ = std::make_shared<invoke::RecordingAppHandle>();
};

TEST_F(InvokeAdapterTest, HandsTheParsedCallToTheDispatcher) {
  Reply reply = call({.window_label = "main",
                      .command = "echo",
                      .args = std::string(R"({"a":1,"b":[true]})"),
                      .origin = "nuvra-app://localhost/index.html"});
  ASSERT_TRUE(reply.answered);
  ASSERT_TRUE(reply.ok) << reply.json;
  boost::json::object seen = parse_object(reply.json);
  EXPECT_EQ(seen["payload"], boost::json::parse(R"({"a":1,"b":[true]})"));
  EXPECT_EQ(seen["webview"], "main");
  EXPECT_EQ(seen["window"], "main");
  EXPECT_EQ(seen["local"], true);
}

struct OriginCase {
  std::string origin;
  bool local;
};

TEST_F(InvokeAdapterTest, OnlyTheApplicationsOwnPagesAreLocal) {
  for (const OriginCase& c :
       {OriginCase{"", true}, OriginCase{"nuvra-app://localhost/", true},
        OriginCase{"https://example.com/", false}, OriginCase{"nuvra://open", false},
        OriginCase{"nuvra-apps://localhost/", false}}) {
    Reply reply = call(
        {.window_label = "main", .command = "echo", .args = std::string("{}"), .origin = c.origin});
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(parse_object(reply.json)["local"], c.local) << c.origin;
  }
}

TEST_F(InvokeAdapterTest, RawBytesStayBytes) {
  Reply reply =
      call({.window_label = "main", .command = "echo", .args = std::vector<std::uint8_t>{1, 2, 3}});
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(parse_object(reply.json)["bytes"], 3);
}

TEST_F(InvokeAdapterTest, RefusalsReachThePage) {
  struct Case {
    std::string name;
    shell::InvokeRequest request;
    bool with_app;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"bad_json",
       {.window_label = "main", .command = "echo", .args = std::string("{\"a\":")},
       true,
       ""},
      {"unknown",
       {.window_label = "main", .command = "nope", .args = std::string("{}")},
       true,
       "unknown command: nope"},
      {"no_app",
       {.window_label = "main", .command = "echo", .args = std::string("{}")},
       false,
       "the application is not ready"},
  };
  for (const Case& c : cases) {
    Reply reply = call(c.request, c.with_app);
    ASSERT_TRUE(reply.answered) << c.name;
    EXPECT_FALSE(reply.ok) << c.name;
    auto text = json::parse(reply.json);
    ASSERT_TRUE(text && text->is_string()) << c.name << ": " << reply.json;
    if (!c.text.empty()) {
      EXPECT_EQ(text->as_string(), c.text) << c.name;
    }
  }
}

}  // namespace
}  // namespace nuvra::desktop

namespace nuvra::desktop {
namespace {

// The window-event hook: dropped files are granted before the lifecycle handler runs, and
// every kind of event reaches it.
TEST(WindowEventHook, DroppedFilesAreGrantedBeforeTheLifecycleSeesTheEvent) {
  nuvra::testing::TempDir dir;
  const fs::path a = fs::canonical(dir.path()) / "a.txt";
  const fs::path b = fs::canonical(dir.path()) / "b.pdf";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  domain::chat_store::forget_granted_attachment_paths_for_testing();
  std::vector<std::pair<shell::WindowEventKind, bool>> seen;
  const auto lifecycle = [&](shell::WindowEvent& e) {
    seen.emplace_back(e.kind, domain::chat_store::is_granted_attachment_path(a) &&
                                  domain::chat_store::is_granted_attachment_path(b));
  };
  shell::WindowEvent drop;
  drop.label = "main";
  drop.kind = shell::WindowEventKind::kFilesDropped;
  drop.paths = {a.string(), b.string()};
  on_application_window_event(lifecycle, drop);
  shell::WindowEvent close;
  close.label = "main";
  on_application_window_event(lifecycle, close);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::pair(shell::WindowEventKind::kFilesDropped, true));
  EXPECT_EQ(seen[1].first, shell::WindowEventKind::kCloseRequested);
  // Without a program yet, a close request is left to the window.
  handle_desktop_window_event(nullptr, close);
  EXPECT_FALSE(close.close_prevented);
  domain::chat_store::forget_granted_attachment_paths_for_testing();
}

}  // namespace
}  // namespace nuvra::desktop
