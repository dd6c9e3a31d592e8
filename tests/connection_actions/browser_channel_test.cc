// Browser actions through head-less nuvra_desktop's outside test channel: the built-in headless
// lane driving Debian's Chromium through Playwright against a loopback site, a web read that the
// HTTP reader refuses because loopback is not a public address, and the agent browser's runner
// driving a script that plays "agent-browser".
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/invocations/invocation_store.h"
#include "runtime_payload/paths.h"
#include "storage/sqlite.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "utils/time.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace be = domain::browser_extension;
namespace fs = std::filesystem;

const fs::path kBrowserTools = NUVRA_TOOLS_DIR;
// The HTTP reader refuses loopback: the redirect cases run in a private network namespace whose
// loopback carries a public test address, in this program started again under `unshare -n`.
constexpr const char* kInsideFlag = "NUVRA_BROWSER_CHANNEL_NETNS";
constexpr const char* kPublicAddress = "198.18.0.7";
bool inside_namespace() { return std::getenv(kInsideFlag) != nullptr; }

class BrowserDesktopTest : public testing::DesktopChannelTest {
 protected:
  BrowserDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    site_.respond_with([](const testing::RecordedModelRequest&) {
      testing::FakeModelReply reply;
      reply.content_type = "text/html";
      reply.pieces = {
          "<html><head><title>Loopback Shop</title></head><body><h1>Shop</h1>"
          "<a href=\"/cart\">Cart</a><p>Everything on sale.</p></body></html>"};
      return reply;
    });
  }
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
  }
  bool install_browser_runtime() {
    if (!fs::exists(kBrowserTools / "gateway-runtime" / "node-runtime" / "node.exe") ||
        !fs::exists(kBrowserTools / "browser-runtime" / "node_modules" / "playwright") ||
        !fs::exists("/usr/bin/chromium")) {
      return false;
    }
    const fs::path root = runtime_payload::runtime_root();
    fs::create_directories(root / "core_tools");
    fs::create_directory_symlink(kBrowserTools / "browser-runtime",
                                 root / "core_tools" / "browser-runtime");
    fs::create_directories(runtime_payload::node_runtime_dir());
    fs::create_symlink(kBrowserTools / "gateway-runtime" / "node-runtime" / "node.exe",
                       runtime_payload::bundled_node_executable());
    return true;
  }
  bj::value action(std::string capability, bj::object input) {
    return bj::object{
        {"input", bj::object{{"capabilityId", std::move(capability)},
                             {"inputJson", std::move(input)},
                             {"invocationContext", bj::object{{"caller", "workflow"},
                                                              {"idempotencyKey", "browser-1"}}}}}};
  }
  std::string site_url() { return "http://127.0.0.1:" + std::to_string(site_.port()) + "/"; }
  testing::FakeModelServer site_;
};

TEST_F(BrowserDesktopTest, HeadlessLaneObservesALoopbackPage) {
  if (!install_browser_runtime()) FAIL() << "the payload's Node, Playwright or Chromium missing";
  start_desktop();
  const bj::value result = ok(
      "connection_execute_capability",
      action("browser.observe", bj::object{{"providerId", "nuvra-headless"}, {"url", site_url()}}));
  EXPECT_EQ(result.at("status"), "completed");
  EXPECT_EQ(result.at_pointer("/outputJson/observation/title"), "Loopback Shop");
  EXPECT_EQ(result.at_pointer("/outputJson/providerId"), "nuvra-headless");
  EXPECT_EQ(result.at_pointer("/route/connectorId"), "browser_automation");
  // No page body in the output: only the observation's summary and elements.
  EXPECT_EQ(bj::serialize(result).find("<html>"), std::string::npos);
  EXPECT_EQ(site_.requests().size(), 1u);
}

// Inspecting the headless runtimes reports each of them, also the installed browser when
// Playwright's own Chromium is there and would be the one used.
TEST_F(BrowserDesktopTest, HeadlessInspectReportsBothRuntimes) {
  if (!install_browser_runtime()) FAIL() << "the payload's Node, Playwright or Chromium missing";
  // A stand-in for Playwright's downloaded Chromium: only its presence is checked.
  std::stringstream listing;
  listing << std::ifstream(kBrowserTools / "browser-runtime" / "node_modules" / "playwright-core" /
                           "browsers.json")
                 .rdbuf();
  std::string revision;
  const bj::value browsers_json = bj::parse(listing.str());
  for (const bj::value& b : browsers_json.at("browsers").as_array()) {
    if (b.at("name") == "chromium") revision = std::string(b.at("revision").as_string());
  }
  ASSERT_FALSE(revision.empty());
  const fs::path browsers = temp_path() / "playwright-browsers";
  const fs::path chrome = browsers / ("chromium-" + revision) / "chrome-linux64" / "chrome";
  fs::create_directories(chrome.parent_path());
  std::ofstream(chrome) << "";
  env_.set("PLAYWRIGHT_BROWSERS_PATH", browsers.string());
  start_desktop();
  const bj::value result =
      ok("connection_execute_capability",
         action("browser.headless.inspect", bj::object{{"providerId", "nuvra-headless"}}));
  EXPECT_EQ(result.at("status"), "ready");
  const bj::value& detail = result.at_pointer("/outputJson/detailJson");
  EXPECT_EQ(detail.at("playwrightExecutable"), bj::value(chrome.string()));
  EXPECT_EQ(detail.at("playwrightChromiumReady"), true);
  EXPECT_EQ(detail.at("activeRuntime"), "playwright_chromium");
  EXPECT_EQ(detail.at("systemChromeReady"), true);
  EXPECT_EQ(detail.at("message"), "Headless browser ready: Playwright Chromium.");
}

// The headless runner's PATH is the one every child gets: the managed runtime folders that
// exist, then the PATH the program was given, and none of the shell's usual folders besides;
// and the runner runs from its helper folder.
TEST_F(BrowserDesktopTest, HeadlessRunnerGetsTheManagedRuntimesFirstThenTheGivenPath) {
  // A stand-in for the payload's Node that takes the request and answers with the PATH it sees.
  const fs::path node = temp_path() / "bin" / "node";
  fs::create_directories(node.parent_path());
  std::ofstream(node) << "#!/bin/sh\n"
                         "if [ \"$1\" = --version ]; then echo v24.23.0; exit 0; fi\n"
                         "cat >/dev/null\n"
                         "printf '{\"capabilityId\":\"browser.observe\",\"providerId\":"
                         "\"nuvra-headless\",\"status\":\"completed\",\"message\":\"%s\","
                         "\"session\":{\"providerId\":\"nuvra-headless\",\"profileMode\":"
                         "\"temporary\",\"visible\":false,\"persistentProfile\":false,"
                         "\"allowDownloads\":false},\"steps\":[],\"detailJson\":"
                         "{\"runner\":\"%s\"}}' \"$PATH\" \"$1\"\n";
  fs::permissions(node, fs::perms::owner_all);
  env_.set("NUVRA_BROWSER_HEADLESS_NODE", node.string());
  // The runner's files need a Playwright package to point at; the stand-in never loads it.
  const fs::path playwright = runtime_payload::runtime_root() / "core_tools" / "browser-runtime" /
                              "node_modules" / "playwright";
  fs::create_directories(playwright);
  std::ofstream(playwright / "index.mjs") << "export default {};\n";
  const fs::path managed_bin = runtime_payload::node_runtime_dir() / "bin";
  fs::create_directories(managed_bin);
  const std::string given_path = (temp_path() / "given").string() + ":/usr/bin:/bin";
  env_.set("PATH", given_path);
  start_desktop();
  const bj::value result = ok(
      "connection_execute_capability",
      action("browser.observe", bj::object{{"providerId", "nuvra-headless"}, {"url", site_url()}}));
  EXPECT_EQ(result.at_pointer("/outputJson/message"),
            bj::value(managed_bin.string() + ":" + given_path));
  // The runner runs from its content-addressed helper folder, named by the digest of its files.
  const fs::path runner(
      std::string(result.at_pointer("/outputJson/detailJson/runner").as_string()));
  EXPECT_EQ(runner.filename(), "browser_headless_runner.mjs");
  const fs::path folder = runner.parent_path();
  EXPECT_EQ(folder.filename().string().size(), 64u) << runner;
  EXPECT_EQ(folder.parent_path(), fs::canonical(storage_plane::data_dir() / "runtime" /
                                                "browser-adapters" / "nuvra-headless" / "helpers"))
      << runner;
}

// With the extension connected but no page to work in, the route says so, rather than that no
// browser is ready.
TEST_F(BrowserDesktopTest, AConnectedExtensionWithoutAPageAsksForOne) {
  testing::write_file(be::extension_state_file_path(),
                      R"({"schemaVersion":1,"extensionInstalled":true,"paired":true,"grants":[],)"
                      R"("snapshotCount":0,"lastHeartbeatAt":")" +
                          now_rfc3339() + R"("})");
  start_desktop();
  ok("connection_upsert_grant",
     bj::object{{"input", bj::object{{"instanceId", "app:browser_automation"},
                                     {"capabilityId", "browser.observe"},
                                     {"scopeKind", "capability"},
                                     {"scopeId", "browser.observe"}}}});
  EXPECT_EQ(refused("connection_execute_capability", action("browser.observe", bj::object{})),
            "browser_extension_target_required: the Nuvra extension is connected but has no web "
            "page tab to work in; ask the user to open the page in Chrome first.");
}

// The assistant browser is ready once its paired extension's heartbeat is fresh, whatever it
// last did, and a browser that is still starting is waited for; the invocation it completes is
// answered with the extension receipt, whose permission decision names the grant kind.
TEST_F(BrowserDesktopTest, TheAssistantBrowserServesOnItsHeartbeat) {
  const auto instance = [](std::string_view heartbeat) {
    return std::string(R"({"instance":{"sessionDigest":"d","pairedAt":"2026-01-01T00:00:00Z")") +
           (heartbeat.empty() ? "" : R"(,"lastHeartbeatAt":")" + std::string(heartbeat) + "\"") +
           R"(},"siteGrants":[],"handoffs":[]})";
  };
  // Paired, but no heartbeat yet: the browser is still starting.
  testing::write_file(be::agent_instance_path(), instance(""));
  start_desktop();
  ok("connection_upsert_grant",
     bj::object{{"input", bj::object{{"instanceId", "app:browser_automation"},
                                     {"capabilityId", "browser.observe"},
                                     {"scopeKind", "capability"},
                                     {"scopeId", "browser.observe"}}}});
  // The extension's side: its first heartbeat a second after the action began, then it takes
  // the invocation handed to the assistant's browser and completes it with the page it shows.
  std::atomic<bool> stop = false;
  std::thread extension([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const fs::path path = be::agent_instance_path();
    testing::write_file(path.string() + ".new", instance(now_rfc3339()));
    fs::rename(path.string() + ".new", path);
    while (!stop) {
      if (auto next = be::next_pending_browser_extension_invocation("agent_browser", {})) {
        (void)be::acknowledge_browser_extension_invocation(next->invocation_id);
        (void)be::complete_browser_extension_invocation(
            next->invocation_id, bj::object{{"tabId", 3}, {"url", "https://a.example/p"}});
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::string refusal;
  const std::optional<bj::value> served =
      answered("connection_execute_capability",
               action("browser.observe", bj::object{{"providerId", "nuvra-assistant-browser"},
                                                    {"personalRoleId", "a1"},
                                                    {"runId", "r1"},
                                                    {"url", "https://a.example/p"},
                                                    {"timeoutMs", 20000}}),
               refusal);
  stop = true;
  extension.join();
  ASSERT_TRUE(served) << refusal;
  EXPECT_EQ(served->at("status"), "completed");
  EXPECT_EQ(served->at_pointer("/detailJson/providerId"), "nuvra-assistant-browser");
  EXPECT_EQ(served->at_pointer("/detailJson/permissionDecision"), "active_domain_grant");
  EXPECT_EQ(served->at_pointer("/outputJson/tabId"), 3);
}

TEST_F(BrowserDesktopTest, WebReadOfLoopbackIsRefusedBeforeAnyRequest) {
  start_desktop();
  const std::string error =
      refused("connection_execute_capability", action("web.read", bj::object{{"url", site_url()}}));
  EXPECT_NE(error.find("web_http_private_address: Only public websites can be read"),
            std::string::npos)
      << error;
  EXPECT_TRUE(site_.requests().empty());
}

TEST_F(BrowserDesktopTest, AgentBrowserActsOnlyForALiveRun) {
  const fs::path node = kBrowserTools / "gateway-runtime" / "node-runtime" / "node.exe";
  if (!fs::exists(node)) FAIL() << "the payload's Node missing";
  // The script that plays "agent-browser" lives beside the adapter's own tests.
  const fs::path script = kBrowserTools.parent_path() / "src" / "domain" / "connectors" /
                          "adapters" / "browser_automation" / "testdata" / "fake_agent_browser.mjs";
  std::stringstream text;
  text << std::ifstream(script).rdbuf();
  const fs::path bin = temp_path() / "bin" / "agent-browser";
  fs::create_directories(bin.parent_path());
  std::ofstream(bin) << "#!" << node.string() << "\n" << text.str();
  fs::permissions(bin, fs::perms::owner_all);
  const fs::path log = temp_path() / "agent-browser.log";
  std::ofstream(bin.string() + ".json") << bj::serialize(bj::object{{"log", log.string()}});
  env_.set("NUVRA_BROWSER_HEADLESS_NODE", node.string());
  env_.set("NUVRA_AGENT_BROWSER_BIN", bin.string());
  // The runner's PATH: the managed runtime folders that exist, then the PATH the program was
  // given, and nothing of the shell's usual folders besides.
  const fs::path managed_bin = runtime_payload::node_runtime_dir() / "bin";
  fs::create_directories(managed_bin);
  const std::string given_path = (temp_path() / "given").string() + ":/usr/bin:/bin";
  env_.set("PATH", given_path);
  start_desktop();
  // A grant of the browser connection (it also brings the application database up to date
  // before the run is put in it).
  ok("connection_upsert_grant",
     bj::object{{"input", bj::object{{"instanceId", "app:browser_automation"},
                                     {"capabilityId", "browser.observe"},
                                     {"scopeKind", "capability"},
                                     {"scopeId", "browser.observe"}}}});
  {
    auto db = storage::Connection::open(storage_plane::app_db_path());
    ASSERT_TRUE(db) << db.error().text();
    Status inserted = db->exec(
        "INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, state, "
        "created_at, updated_at) VALUES ('run-live', 'workflow', 'workflow', 'wf', 'run-live', "
        "'running', 't', 't')");
    ASSERT_TRUE(inserted) << inserted.error().text();
  }
  const bj::object input{
      {"providerId", "agent-browser"}, {"url", "https://example.com/start"}, {"runId", "run-live"}};
  const bj::value result = ok("connection_execute_capability", action("browser.observe", input));
  EXPECT_EQ(result.at("status"), "completed");
  EXPECT_EQ(result.at_pointer("/outputJson/providerId"), "agent-browser");
  EXPECT_EQ(result.at_pointer("/outputJson/steps/0/verification/reason"), "observe_completed");
  EXPECT_EQ(result.at_pointer("/outputJson/observation/url"), "https://example.com/start");
  EXPECT_EQ(result.at_pointer("/outputJson/detailJson/capturePersisted"), false);
  std::stringstream calls;
  calls << std::ifstream(log).rdbuf();
  EXPECT_NE(calls.str().find("\"open\",\"https://example.com/start\""), std::string::npos)
      << calls.str();
  {
    std::stringstream lines(calls.str());
    std::string first;
    std::getline(lines, first);
    EXPECT_EQ(bj::parse(first).at("path"), bj::value(managed_bin.string() + ":" + given_path))
        << first;
  }

  // Once the run has ended the action is refused before the program is asked again.
  {
    auto db = storage::Connection::open(storage_plane::app_db_path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("UPDATE execution_runs SET state = 'completed' WHERE id = 'run-live'"));
  }
  const std::size_t before = calls.str().size();
  bj::value again = action("browser.observe", input);
  again.at_pointer("/input/invocationContext").as_object()["idempotencyKey"] = "browser-2";
  const std::string error = refused("connection_execute_capability", again);
  EXPECT_NE(error.find("browser_task_run_terminal"), std::string::npos) << error;
  std::stringstream after;
  after << std::ifstream(log).rdbuf();
  EXPECT_EQ(after.str().size(), before);
}

// The agent browser's runner output is read as the bytes it wrote: the same document answers
// while its texts are UTF-8, and is refused once one of them holds a byte that is not.
TEST_F(BrowserDesktopTest, AgentBrowserOutputWithBytesThatAreNotUtf8IsRefused) {
  // A stand-in for Node that takes the request and prints the document beside it.
  const fs::path node = temp_path() / "bin" / "node";
  fs::create_directories(node.parent_path());
  std::ofstream(node) << "#!/bin/sh\ncat >/dev/null\ncat \"$0.out\"\n";
  fs::permissions(node, fs::perms::owner_all);
  const auto print = [&](std::string_view message) {
    std::ofstream(node.string() + ".out", std::ios::binary)
        << R"({"capabilityId":"browser.observe","providerId":"agent-browser",)"
        << R"("status":"completed","message":")" << message << R"(","session":)"
        << R"({"providerId":"agent-browser","profileMode":"nuvra_task_owned","visible":false,)"
        << R"("persistentProfile":true,"allowDownloads":false},"steps":[],"detailJson":null})";
  };
  env_.set("NUVRA_BROWSER_HEADLESS_NODE", node.string());
  env_.set("NUVRA_AGENT_BROWSER_BIN", (temp_path() / "bin" / "agent-browser").string());
  start_desktop();
  ok("connection_upsert_grant",
     bj::object{{"input", bj::object{{"instanceId", "app:browser_automation"},
                                     {"capabilityId", "browser.observe"},
                                     {"scopeKind", "capability"},
                                     {"scopeId", "browser.observe"}}}});
  {
    auto db = storage::Connection::open(storage_plane::app_db_path());
    ASSERT_TRUE(db) << db.error().text();
    Status inserted = db->exec(
        "INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, state, "
        "created_at, updated_at) VALUES ('run-live', 'workflow', 'workflow', 'wf', 'run-live', "
        "'running', 't', 't')");
    ASSERT_TRUE(inserted) << inserted.error().text();
  }
  const bj::object input{
      {"providerId", "agent-browser"}, {"url", "https://example.com/start"}, {"runId", "run-live"}};
  print("Observed.");
  const bj::value result = ok("connection_execute_capability", action("browser.observe", input));
  EXPECT_EQ(result.at_pointer("/outputJson/message"), "Observed.");
  print("Observed \xff.");
  bj::value again = action("browser.observe", input);
  again.at_pointer("/input/invocationContext").as_object()["idempotencyKey"] = "browser-2";
  const std::string error = refused("connection_execute_capability", again);
  EXPECT_NE(error.find("agent_browser_output_invalid"), std::string::npos) << error;
}

// A recipe for the fake provider is planned here and run step by step through the browser route;
// a draft without a review summary ends as the runner's terminal draft; a recipe that cannot be
// planned sends nothing.
TEST_F(BrowserDesktopTest, ARecipeRunsAsBrowserStepsThroughTheRoute) {
  start_desktop();
  ok("connection_upsert_grant",
     bj::object{{"input", bj::object{{"instanceId", "app:browser_automation"},
                                     {"capabilityId", "web.run_recipe"},
                                     {"scopeKind", "capability"},
                                     {"scopeId", "web.run_recipe"}}}});
  const bj::array steps_in{bj::object{{"action", "Open"}, {"url", "https://example.com/start"}},
                           bj::object{{"action", "read"}},
                           bj::object{{"action", "click"}, {"id", "more"}},
                           bj::object{{"action", "submit"}}};
  const bj::value result =
      ok("connection_execute_capability",
         action("web.run_recipe",
                bj::object{{"providerId", "fake-browser"},
                           {"url", "https://example.com/start"},
                           {"reviewSummary", "Post the reviewed form"},
                           {"verification", bj::object{{"expectedText", "Thanks"}}},
                           {"browserActionRecipe", bj::object{{"steps", steps_in}}}}));
  EXPECT_EQ(result.at("status"), "completed");
  EXPECT_EQ(result.at("message"), "Browser action plan completed reviewed external effect.");
  const bj::array& steps = result.at_pointer("/outputJson/steps").as_array();
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].at("label"), "Open:step_1");
  EXPECT_EQ(steps[0].at("capabilityId"), "browser.navigate");
  EXPECT_EQ(steps[0].at("message"), "Fake browser navigation completed.");
  EXPECT_EQ(steps[1].at("capabilityId"), "browser.observe");
  EXPECT_EQ(steps[2].at("capabilityId"), "browser.click");
  EXPECT_EQ(steps[3].at("capabilityId"), "browser.submit_form");
  for (const bj::value& step : steps) EXPECT_EQ(step.at("status"), "completed");
  EXPECT_EQ(result.at_pointer("/outputJson/capabilityLowering/planKind"), "browser-action-recipe");
  EXPECT_EQ(result.at_pointer("/outputJson/capabilityLowering/submitIncluded"), true);

  // The same steps without the submit stop at a draft, which the runner ends as terminal.
  bj::array draft_steps = steps_in;
  draft_steps.pop_back();
  bj::value draft = action("web.run_recipe",
                           bj::object{{"providerId", "fake-browser"},
                                      {"url", "https://example.com/start"},
                                      {"browserActionRecipe", bj::object{{"steps", draft_steps}}}});
  draft.at_pointer("/input/invocationContext").as_object()["idempotencyKey"] = "browser-2";
  EXPECT_EQ(refused("connection_execute_capability", draft),
            "[connection_action_terminal_draft_ready] Browser action plan completed draft steps; "
            "submit_form was not run because reviewSummary is missing.");

  bj::value empty = action("web.run_recipe",
                           bj::object{{"providerId", "fake-browser"},
                                      {"browserActionRecipe", bj::object{{"steps", bj::array()}}}});
  empty.at_pointer("/input/invocationContext").as_object()["idempotencyKey"] = "browser-3";
  const std::string error = refused("connection_execute_capability", empty);
  EXPECT_NE(error.find("browserActionRecipe.steps must not be empty."), std::string::npos) << error;
}

// A reviewed form fill: one typing step per field, the clicks after them named by the first of
// their keys that holds text, then the submit step.
TEST_F(BrowserDesktopTest, AFormFillNamesEachClickByItsFirstKeyWithText) {
  start_desktop();
  ok("connection_upsert_grant",
     bj::object{{"input", bj::object{{"instanceId", "app:browser_automation"},
                                     {"capabilityId", "web.fill_form"},
                                     {"scopeKind", "capability"},
                                     {"scopeId", "web.fill_form"}}}});
  const bj::value result = ok(
      "connection_execute_capability",
      action("web.fill_form",
             bj::object{{"providerId", "fake-browser"},
                        {"url", "https://example.com/form"},
                        {"fields", bj::object{{"title", "Spring sale"}}},
                        {"clicks", bj::array{bj::object{{"key", "  "}, {"name", "Save"}},
                                             bj::object{{"label", ""}}}},
                        {"reviewSummary", "Post the reviewed form"},
                        {"verification", bj::object{{"expectedText", "Thanks"}}},
                        {"writeIntent", bj::object{{"reason", "post the form"},
                                                   {"confirmed", true},
                                                   {"riskAccepted", true},
                                                   {"approval", bj::object{{"status", "approved"},
                                                                           {"id", "ap-form"}}}}}}));
  EXPECT_EQ(result.at("status"), "completed") << bj::serialize(result);
  const bj::array& steps = result.at_pointer("/outputJson/steps").as_array();
  std::vector<std::string> labels;
  for (const bj::value& step : steps) labels.emplace_back(step.at("label").as_string());
  EXPECT_EQ(labels,
            (std::vector<std::string>{"type:title", "click:Save", "click:click_2", "submit_form"}));
  EXPECT_EQ(result.at_pointer("/outputJson/capabilityLowering/planKind"), "web-fill-form-draft");
}

TEST(BrowserDesktopNamespaceTest, RedirectCasesInPrivateNetwork) {
  if (inside_namespace()) GTEST_SKIP() << "already inside";
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of our own needs root here";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path log_path =
      fs::temp_directory_path() / ("nuvra-browser-ns-" + std::to_string(::getpid()) + ".log");
  const std::string command = std::string("env ") + kInsideFlag + "=1 unshare -n " + self +
                              " --gtest_filter='BrowserDesktopInNamespace.*' >" +
                              log_path.string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream log(log_path);
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  fs::remove(log_path);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("[  PASSED  ]"), std::string::npos) << text;
  EXPECT_EQ(text.find("SKIPPED"), std::string::npos) << text;
}

class BrowserDesktopInNamespace : public testing::DesktopChannelTest {
 protected:
  BrowserDesktopInNamespace() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  static void SetUpTestSuite() {
    if (!inside_namespace()) return;
    ASSERT_EQ(std::system("ip link set lo up && ip addr add 198.18.0.7/32 dev lo"), 0);
  }
  void SetUp() override {
    if (!inside_namespace()) GTEST_SKIP() << "runs under unshare -n only";
    DesktopChannelTest::SetUp();
  }
  void TearDown() override {
    if (!inside_namespace()) return;
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
  }
  static bj::value web_read(const std::string& url, const std::string& key) {
    return bj::object{
        {"input", bj::object{{"capabilityId", "web.read"},
                             {"inputJson", bj::object{{"url", url}}},
                             {"invocationContext",
                              bj::object{{"caller", "workflow"}, {"idempotencyKey", key}}}}}};
  }
};

TEST_F(BrowserDesktopInNamespace, FiveRedirectsAreFollowedAndASixthRefused) {
  testing::FakeModelServer site(kPublicAddress);
  const std::string origin =
      "http://" + std::string(kPublicAddress) + ":" + std::to_string(site.port());
  // /r0 .. /r5 each redirect to the next; /r5 goes on to the page.
  site.respond_with([&](const testing::RecordedModelRequest& r) {
    testing::FakeModelReply reply;
    if (r.target.starts_with("/r")) {
      const int n = r.target[2] - '0';
      reply.status = 302;
      reply.headers = {
          {"Location", n == 5 ? origin + "/page" : origin + "/r" + std::to_string(n + 1)}};
      return reply;
    }
    reply.content_type = "text/html";
    std::string words;
    while (words.size() < 400) words += "word ";
    reply.pieces = {"<html><head><title>Far page</title></head><body><article>" + words +
                    "</article></body></html>"};
    return reply;
  });
  start_desktop();
  const bj::value five = ok("connection_execute_capability", web_read(origin + "/r1", "read-5"));
  ASSERT_TRUE(five.is_object()) << bj::serialize(five);
  EXPECT_EQ(five.at("status"), "completed");
  EXPECT_EQ(five.at_pointer("/outputJson/observation/title"), "Far page");
  EXPECT_EQ(site.requests().size(), 6u);
  const std::string six =
      refused("connection_execute_capability", web_read(origin + "/r0", "read-6"));
  EXPECT_NE(six.find("web_http_redirect_invalid: Too many redirects."), std::string::npos) << six;
}

}  // namespace
}  // namespace nuvra
