// The agent browser: helper staging, the runner's supervision and result rules, and whole runs
// of the real runner scripts under Node against a script playing "agent-browser".
#include "domain/connectors/adapters/browser_automation/agent_browser_runtime.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "domain/connectors/adapters/browser_automation/browser_route.h"
#include "domain/live_artifacts/store.h"
#include "runtime_payload/paths.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::connectors::adapters::browser_automation {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Exercises the agent browser host at three depths: result mapping and helper staging with no
// process, supervision of small shell scripts run in place of Node, and whole runs of the real
// runner scripts. The fixture inserts one active run, "x-run", and run() sends each action on
// behalf of it, so the owner check reads the same database that a test can change. For whole runs,
// use_fake_agent_browser must come first: it installs the playing program, its settings file and
// the environment that points to both. Each call of that program is read back from a log by
// calls(), commands() and logged(). Nothing in the fixture clears the log, so it covers all the
// actions of a test so far.
const fs::path kAgentTools = NUVRA_TOOLS_DIR;
const fs::path kFakeAgentBrowser = NUVRA_FAKE_AGENT_BROWSER;

// The text must be valid JSON, because the parse result is dereferenced directly.
bj::value agent_json(std::string_view text) { return *json::parse(text); }

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a comparison
// fails in the test that made it instead of throwing here.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The output stream is a temporary that closes at the end of its statement. That matters because
// Linux refuses to execute a file that is still open for writing.
void write_shell(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// Encodes a plain 8 by 4 image in memory. The input and settings are fixed, so a second call gives
// the same bytes, and the screenshot test can compare a captured file with a fresh call.
std::string tiny_jpeg() {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the buffer itself and stores its address and length through these two
  // pointers.
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = 8;
  c.image_height = 4;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Must follow the colour space assignment, since the defaults are chosen from in_color_space.
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  // One row of 8 pixels with 3 bytes each, 24 bytes in all, written again for each of the 4 rows.
  std::vector<unsigned char> row(8 * 3, 200);
  // jpeg_write_scanlines advances next_scanline, so the loop ends once it reaches 4.
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  // Flushes the remaining data and sets the final buffer and size, so the copy below has to come
  // after it.
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&c);
  // Destroying the compressor does not release the memory destination's buffer; the caller frees
  // it.
  std::free(buffer);
  return out;
}

// The runId matches the row that SetUp inserts. Tests that share this binding reuse one task
// folder, which is what lets task_dir() take the first entry.
const bj::object kBinding{{"connectionId", "app:browser_automation"},
                          {"runId", "x-run"},
                          {"scopeId", "p1"},
                          {"scopeKind", "project"},
                          {"sessionId", "s-1"}};

// The owner check here answers ok without reading the database, so a runner can only be stopped by
// its deadline or its output limit. Tests with short times use this to leave the run's state out
// of the outcome.
AgentBrowserSupervision quick_supervision(std::chrono::milliseconds deadline,
                                          std::chrono::milliseconds grace) {
  AgentBrowserSupervision s;
  s.owner_run_check = [] { return ok(); };
  s.deadline = deadline;
  s.grace = grace;
  return s;
}

class AgentBrowserTest : public nuvra::testing::TestEnvironment {
 protected:
  // Order matters: the registry is emptied before registering, so an earlier test in the same
  // process leaves nothing behind, and the migrations are registered before the database is
  // opened, because the insert needs the execution_runs table.
  void SetUp() override {
    TestEnvironment::SetUp();
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    // The run is its own root and starts as running. Tests of a run that ends update this row to
    // completed.
    ASSERT_TRUE(db->exec(
        "INSERT INTO execution_runs (id, kind, owner_kind, owner_id, root_run_id, state, "
        "created_at, updated_at) VALUES ('x-run', 'workflow', 'workflow', 'wf-owner', 'x-run', "
        "'running', 't', 't')"));
    fs::create_directories(temp_path() / "tmp");
    // Programs that honour TMPDIR then keep their temporary files inside this test's own folder.
    env_.set("TMPDIR", (temp_path() / "tmp").string());
  }
  void TearDown() override {
    storage::reset_app_migrations_for_testing();
    TestEnvironment::TearDown();
  }
  // Looks for one exact Node folder under the tools directory. A Node found on PATH does not
  // count.
  bool node_available() const { return fs::exists(kAgentTools / "node-24.15.0" / "bin" / "node"); }

  // The real runner under Node, with the playing script as "agent-browser".
  void use_fake_agent_browser(bj::object settings = {}) {
    const fs::path bin = temp_path() / "bin" / "agent-browser";
    fs::create_directories(bin.parent_path());
    // The script's text goes after a first line that names the managed Node by full path, so the
    // system can start the file directly without looking up Node on PATH.
    std::ofstream(bin) << "#!" << (kAgentTools / "node-24.15.0" / "bin" / "node").string() << "\n"
                       << read_text(kFakeAgentBrowser);
    fs::permissions(bin, fs::perms::owner_all);
    // A caller may supply its own "jpeg" path; otherwise a fresh small image is written and named.
    if (!settings.contains("jpeg")) {
      std::ofstream(temp_path() / "shot.jpg", std::ios::binary) << tiny_jpeg();
      settings["jpeg"] = (temp_path() / "shot.jpg").string();
    }
    // Set after the caller's settings, so the log is at log_path() whatever was passed in.
    settings["log"] = log_path().string();
    // The settings sit beside the program as agent-browser.json. Calling this method again in one
    // test replaces the program and the settings but leaves the log as it is.
    std::ofstream(bin.string() + ".json") << json::write(bj::value(settings));
    env_.set("NUVRA_BROWSER_HEADLESS_NODE",
             (kAgentTools / "node-24.15.0" / "bin" / "node").string());
    env_.set("NUVRA_AGENT_BROWSER_BIN", bin.string());
  }
  fs::path log_path() const { return temp_path() / "agent-browser.log"; }
  // Expects one JSON object per line. When the log does not exist the result is empty, which is
  // how a test shows that the program was never started.
  std::vector<bj::object> calls() const {
    std::vector<bj::object> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) out.push_back(agent_json(line).as_object());
    return out;
  }
  // The command words of each call after the task flags.
  std::vector<std::string> commands() const {
    // For example, the arguments "--config", a path, "--json", "click", "#go" become "click #go".
    // Everything up to "--json" is dropped, except that "--version" is kept as the words of a
    // version call.
    std::vector<std::string> out;
    for (const bj::object& call : calls()) {
      const bj::array& args = call.at("args").as_array();
      std::string words;
      bool after_flags = false;
      for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string a(args[i].as_string());
        if (!after_flags) {
          if (a == "--json") {
            after_flags = true;
          } else if (a == "--version") {
            words = "--version";
          }
          continue;
        }
        // This flag can follow "--json", so it is skipped together with its value. The words then
        // read the same whether or not a browser path is passed.
        if (a == "--executable-path") {
          ++i;
          continue;
        }
        // An argument of more than 60 characters ends the words for this call, and whatever
        // follows it is dropped too. A command word followed by a 200-character script is reported
        // as the command word alone.
        if (a.size() > 60) break;  // page scripts
        words += words.empty() ? a : " " + a;
      }
      out.push_back(words);
    }
    return out;
  }
  // Needs an exact match of the whole command, and ignores order and count. A true answer may come
  // from an earlier action in the same test, and a false one means that no action so far sent the
  // command.
  bool logged(std::string_view words) const {
    for (const std::string& c : commands()) {
      if (c == words) return true;
    }
    return false;
  }
  Result<BrowserRunOutput> run(std::string_view capability, std::string_view input,
                               std::optional<fs::path> capture = std::nullopt, bool close = false) {
    // Every action belongs to the active run "x-run".
    bj::value v = agent_json(input);
    // An input that names its own run keeps it, and an input that is not an object passes through
    // unchanged.
    if (v.is_object() && !v.as_object().contains("runId")) v.as_object()["runId"] = "x-run";
    // No supervision is passed, so the default check against the database applies, unlike in the
    // tests that use quick_supervision.
    return run_agent_browser_capability(capability, v, kBinding, capture, close);
  }
  // Gives whichever entry is listed first, so it suits tests that have a single task. The tasks
  // folder must exist, because the iterator throws otherwise; run an action first.
  fs::path task_dir() const {
    for (const auto& entry : fs::directory_iterator(agent_browser_runtime_root() / "tasks")) {
      return entry.path();
    }
    return {};
  }
};

// A table over the pure mapping from a runner's end to a result. It pins which fact wins when
// several hold at once: a stop reason or exceeded output outranks the exit code and the record on
// standard output.
TEST_F(AgentBrowserTest, RunnerEndsBecomeOneResult) {
  const std::string valid = R"({"capabilityId":"browser.observe","providerId":"agent-browser",
      "status":"completed","message":"m","session":{"providerId":"agent-browser",
      "profileMode":"nuvra_task_owned","visible":false,"persistentProfile":true,
      "allowDownloads":false},"requestedUrl":null,"observation":null,"artifact":null,
      "steps":[],"detailJson":{}})";
  struct Case {
    std::optional<std::string> reason;
    bool over_budget;
    bool forced;
    std::optional<int> code;
    std::string out;
    std::string err;
    std::string expected;  // empty: a run record
  };
  // A stop keeps this plain reason only when the runner was not forced and its trimmed standard
  // error is exactly agent_browser_cancelled. Any other text, or a forced end, adds
  // _cleanup_unconfirmed.
  const std::string deadline = "agent_browser_host_deadline";
  // Without a stop, exit code 0 needs a readable record, and a missing exit code fails even with a
  // valid one. For other exit codes, standard error is passed on only if it looks like a code: the
  // agent_browser_ prefix, no space and a bounded length. The prefix has 14 characters, so the row
  // with 114 more letters makes 128 and is already refused, falling back to
  // agent_browser_runner_failed.
  const Case cases[] = {
      {deadline, false, false, std::nullopt, "", "  agent_browser_cancelled\n", deadline},
      {deadline, false, false, 1, "", "agent_browser_task_busy", deadline + "_cleanup_unconfirmed"},
      {deadline, false, true, std::nullopt, "", "agent_browser_cancelled",
       deadline + "_cleanup_unconfirmed"},
      {std::nullopt, true, false, 0, valid, "",
       "agent_browser_host_output_budget_cleanup_unconfirmed"},
      {std::nullopt, false, false, 0, valid, "", ""},
      {std::nullopt, false, false, 0, "{\"status\":1}", "", "agent_browser_output_invalid"},
      {std::nullopt, false, false, 1, "", "agent_browser_task_busy\n", "agent_browser_task_busy"},
      {std::nullopt, false, false, 1, "", "Error: boom\n    at x.js:1",
       "agent_browser_runner_failed"},
      {std::nullopt, false, false, 1, "", "agent_browser_has space", "agent_browser_runner_failed"},
      {std::nullopt, false, false, 1, "", "agent_browse", "agent_browser_runner_failed"},
      {std::nullopt, false, false, 1, "", "agent_browser_" + std::string(114, 'a'),
       "agent_browser_runner_failed"},
      {std::nullopt, false, false, 2, "", "agent_browser_x", "agent_browser_x"},
      {std::nullopt, false, false, std::nullopt, valid, "", "agent_browser_runner_failed"},
  };
  for (const Case& c : cases) {
    // Filled by position, so the columns of Case must stay in the field order of
    // AgentBrowserRunnerEnd.
    AgentBrowserRunnerEnd end{c.reason, c.over_budget, c.forced, c.code, c.out, c.err};
    Result<BrowserRunOutput> got = agent_browser_runner_result(end);
    if (c.expected.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->provider_id, "agent-browser");
    } else {
      ASSERT_FALSE(got) << c.err;
      EXPECT_EQ(got.error().text(), c.expected) << c.err;
    }
  }
}

// The folder is named after the digest of both helper texts, so a changed helper is staged into a
// new folder and does not meet the old files.
TEST_F(AgentBrowserTest, HelpersAreStagedOnceAndCheckedEveryTime) {
  const fs::path root = temp_path() / "root";
  Result<fs::path> runner = stage_agent_browser_helpers(root);
  ASSERT_TRUE(runner) << runner.error().text();
  const fs::path folder = root / "helpers" / agent_browser_helper_digest();
  EXPECT_EQ(*runner, folder / "agent_browser_runner.mjs");
  EXPECT_EQ(agent_browser_helper_digest().size(), 64u);
  EXPECT_EQ(read_text(folder / "agent_browser_adapter.mjs"), agent_browser_adapter_script());
  // The second staging finds both files in place and must accept them because their bytes match.
  EXPECT_TRUE(stage_agent_browser_helpers(root));
  // No temporary file is left behind by either staging.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 2u);

  // A replaced helper is never repaired.
  std::ofstream(folder / "agent_browser_adapter.mjs", std::ios::trunc) << "export {}";
  // The stager reports the changed bytes and leaves the file alone, as the next check on its
  // content shows.
  EXPECT_EQ(stage_agent_browser_helpers(root).error().text(),
            "agent_browser_helper_integrity_failed");
  EXPECT_EQ(read_text(folder / "agent_browser_adapter.mjs"), "export {}");
  // A link in place of the helper gets the same code as changed bytes, even though its target is a
  // properly staged file.
  fs::remove(folder / "agent_browser_adapter.mjs");
  fs::create_symlink(folder / "agent_browser_runner.mjs", folder / "agent_browser_adapter.mjs");
  EXPECT_EQ(stage_agent_browser_helpers(root).error().text(),
            "agent_browser_helper_integrity_failed");

  // A helper folder that is a link is refused, as is one that cannot be made.
  const fs::path other = temp_path() / "other";
  fs::create_directories(other / "elsewhere");
  // The link leads to a real directory, so the refusal concerns the link itself and not a missing
  // target.
  fs::create_directory_symlink(other / "elsewhere", other / "helpers");
  EXPECT_EQ(stage_agent_browser_helpers(other).error().text(),
            "agent_browser_helper_directory_invalid");
  const fs::path blocked = temp_path() / "blocked";
  fs::create_directories(blocked);
  // An ordinary file holds the name, so the folder cannot be created. This has its own code, apart
  // from the one for a link.
  std::ofstream(blocked / "helpers") << "";
  EXPECT_EQ(stage_agent_browser_helpers(blocked).error().text(),
            "agent_browser_helper_directory_failed");
}

// Eight threads stage into the same new root. A thread that finds a helper already placed by
// another must accept it and succeed, since files there are not replaced.
TEST_F(AgentBrowserTest, RacingStagersAgree) {
  const fs::path root = temp_path() / "race";
  std::vector<std::future<Result<fs::path>>> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back(
        std::async(std::launch::async, [&] { return stage_agent_browser_helpers(root); }));
  }
  // get() waits for each thread, so all of them are done with root, which they hold by reference,
  // before it goes out of scope.
  for (auto& r : runs) {
    Result<fs::path> got = r.get();
    EXPECT_TRUE(got) << got.error().text();
  }
}

TEST_F(AgentBrowserTest, ProgramsAreFoundInOrder) {
  // A value of only spaces counts as unset, so the search moves on to the next place.
  env_.set("NUVRA_BROWSER_HEADLESS_NODE", "   ");
  env_.unset("NUVRA_AGENT_BROWSER_BIN");
  // With no managed Node either, the bare name is returned and left to be found on PATH.
  EXPECT_EQ(agent_browser_node(), fs::path("node"));
  fs::create_directories(runtime_payload::node_runtime_dir());
  write_shell(runtime_payload::bundled_node_executable(), "exit 0");
  EXPECT_EQ(agent_browser_node(), runtime_payload::bundled_node_executable());
  // Spaces around a real path are kept: blankness is tested on the trimmed text, but the value is
  // used as given.
  env_.set("NUVRA_BROWSER_HEADLESS_NODE", " /opt/node ");
  EXPECT_EQ(agent_browser_node(), fs::path(" /opt/node "));
  EXPECT_EQ(agent_browser_executable().error().text(), "agent_browser_local_executable_missing");

  // Without the executable the helpers are staged first, then the run is refused.
  Result<BrowserRunOutput> got = run("browser.observe", "{}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "agent_browser_local_executable_missing");
  EXPECT_TRUE(fs::exists(agent_browser_runtime_root() / "helpers" / agent_browser_helper_digest() /
                         "agent_browser_runner.mjs"));
}

TEST_F(AgentBrowserTest, RequestEnvelopeAndBudget) {
  const fs::path seen = temp_path() / "request.json";
  write_shell(temp_path() / "node",
              "cat > '" + seen.string() + "'\nprintf '%s' 'agent_browser_probe_done' >&2\nexit 1");
  env_.set("NUVRA_BROWSER_HEADLESS_NODE", (temp_path() / "node").string());
  // Nothing has to exist at this path, because the shell script above only records the request and
  // never starts the program.
  env_.set("NUVRA_AGENT_BROWSER_BIN", "/opt/agent-browser");
  env_.set("NUVRA_AGENT_BROWSER_CHROME", "/usr/bin/chromium");

  const fs::path capture = temp_path() / "c.jpg";
  // Called directly and not through run(), which would add a runId and change the expected
  // inputJson.
  Result<BrowserRunOutput> got = run_agent_browser_capability(
      "browser.screenshot", agent_json(R"({"captureArtifactId":"a1"})"), kBinding, capture, false,
      quick_supervision(std::chrono::seconds(60), std::chrono::seconds(5)));
  EXPECT_EQ(got.error().text(), "agent_browser_probe_done");
  const std::string text = read_text(seen);
  // Compares the whole text, so a renamed, added, missing or reordered field fails the test.
  EXPECT_EQ(
      text,
      json::write(bj::value(bj::object{{"binding", kBinding},
                                       {"browserExecutablePath", "/usr/bin/chromium"},
                                       {"capabilityId", "browser.screenshot"},
                                       {"captureArtifactId", "a1"},
                                       {"capturePath", capture.string()},
                                       {"executablePath", "/opt/agent-browser"},
                                       {"inputJson", bj::object{{"captureArtifactId", "a1"}}},
                                       {"operation", "execute"},
                                       {"runtimeRoot", agent_browser_runtime_root().string()}})));

  // A release never passes a capture.
  env_.unset("NUVRA_AGENT_BROWSER_CHROME");
  got = run_agent_browser_capability(
      "browser.observe", agent_json(R"({"captureArtifactId":"a1"})"), kBinding, capture, true,
      quick_supervision(std::chrono::seconds(60), std::chrono::seconds(5)));
  // The close request was given both a capture path and an artifact id, yet sends null for each.
  // The browser path is null because its variable was unset just before.
  const bj::object sent = agent_json(read_text(seen)).as_object();
  EXPECT_EQ(sent.at("operation"), "close");
  EXPECT_TRUE(sent.at("capturePath").is_null());
  EXPECT_TRUE(sent.at("captureArtifactId").is_null());
  EXPECT_TRUE(sent.at("browserExecutablePath").is_null());

  // Too large a request starts nothing.
  fs::remove(seen);
  // 300000 characters of text alone exceed kAgentBrowserRequestLimit, which is 262144.
  const std::string big = R"({"text":")" + std::string(300000, 'x') + R"("})";
  got = run("browser.type", big);
  EXPECT_EQ(got.error().text(), "agent_browser_host_input_budget");
  // The script would have written this file again, so its absence shows that the runner was never
  // started.
  EXPECT_FALSE(fs::exists(seen));
}

// Each shell script reads its request to the end first, then behaves in one way under the stop
// signal, so the reason returned depends only on the supervision.
TEST_F(AgentBrowserTest, SupervisionStopsRunners) {
  env_.set("NUVRA_AGENT_BROWSER_BIN", "/opt/agent-browser");
  struct Case {
    std::string body;
    std::chrono::milliseconds deadline;
    std::string expected;
  };
  using std::chrono::milliseconds;
  // In the first script exec replaces the shell, so the signal ends sleep with nothing on standard
  // error, and the clean-up stays unconfirmed. The second traps the signal and prints the
  // cancellation code within the 300 ms grace. The last writes 2097152 bytes, twice
  // kAgentBrowserStdoutLimit, under a 60 second deadline, so the output limit is what stops it.
  const Case cases[] = {
      // Stopped at the deadline without confirming its clean-up.
      {"cat >/dev/null; exec sleep 30", milliseconds(300),
       "agent_browser_host_deadline_cleanup_unconfirmed"},
      // Confirms with the cancellation code.
      {"cat >/dev/null; trap 'kill $!; printf agent_browser_cancelled >&2; exit 1' TERM\n"
       "sleep 30 & wait",
       milliseconds(300), "agent_browser_host_deadline"},
      // Ignores the stop and is ended after the grace.
      {"cat >/dev/null; trap '' TERM\nsleep 30 & wait; wait", milliseconds(300),
       "agent_browser_host_deadline_cleanup_unconfirmed"},
      // Floods standard output.
      {"cat >/dev/null; head -c 2097152 /dev/zero & wait", milliseconds(60000),
       "agent_browser_host_output_budget_cleanup_unconfirmed"},
  };
  for (const Case& c : cases) {
    write_shell(temp_path() / "node", c.body);
    env_.set("NUVRA_BROWSER_HEADLESS_NODE", (temp_path() / "node").string());
    Result<BrowserRunOutput> got =
        run_agent_browser_capability("browser.observe", agent_json("{}"), kBinding, std::nullopt,
                                     false, quick_supervision(c.deadline, milliseconds(300)));
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().text(), c.expected) << c.body;
  }
  // A Node path that does not exist fails at the start and has its own code, separate from a
  // runner that started and then failed.
  env_.set("NUVRA_BROWSER_HEADLESS_NODE", (temp_path() / "missing-node").string());
  EXPECT_EQ(run("browser.observe", "{}").error().text(), "agent_browser_runner_start_failed");
}

// --- whole runs of the runner scripts ---

TEST_F(AgentBrowserTest, NavigateRunsInAPrivateTask) {
  // A missing Node fails the test instead of skipping it, so a machine without it cannot pass the
  // suite unnoticed.
  if (!node_available()) FAIL() << "managed Node 24.15.0 is not installed";
  use_fake_agent_browser();
  // Set in the host's environment only so that the check on the program's environment below can
  // find it absent.
  env_.set("NUVRA_TEST_SECRET_TOKEN", "s3cr3t");
  env_.set("LC_ALL", "C");
  Result<BrowserRunOutput> got =
      run("browser.navigate", R"({"url":"https://example.com/a?q=1#f"})");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, "completed");
  EXPECT_EQ(got->provider_id, "agent-browser");
  EXPECT_EQ(got->session.profile_mode, "nuvra_task_owned");
  EXPECT_TRUE(got->session.persistent_profile);
  EXPECT_EQ(got->requested_url, "https://example.com/a");
  ASSERT_TRUE(got->observation);
  EXPECT_EQ(got->observation->url, "https://example.com/a");
  EXPECT_TRUE(got->observation->elements.empty());
  ASSERT_EQ(got->steps.size(), 1u);
  EXPECT_EQ(got->steps[0].message, "Browser navigate satisfied.");
  EXPECT_EQ(got->steps[0].verification->reason, "navigation_url_matched");
  const bj::object& detail = got->detail_json.as_object();
  EXPECT_EQ(detail.at("adapterVersion"), "0.39.1");
  EXPECT_EQ(detail.at("privateRenderVerified"), false);
  EXPECT_TRUE(detail.at("bindingRef").as_string().starts_with("private:browser-task:"));

  const std::vector<bj::object> all = calls();
  // The version call comes first and the open command second, with at least one more call after
  // them. The indexes below rely on that order.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(commands()[0], "--version");
  // The positions are fixed: 0 to 12 hold the task flags and their values, 13 is "--json" and 14
  // is the command. A new flag shifts the later indexes, and commands() also relies on "--json"
  // coming last.
  const bj::array& args = all[1].at("args").as_array();
  const fs::path task = task_dir();
  const std::string key = task.filename().string();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(args[0], "--config");
  EXPECT_EQ(args[1].as_string(), (task / "config.json").string());
  EXPECT_EQ(args[2], "--namespace");
  EXPECT_EQ(args[4], "--session");
  // The session name is "k-" plus the first 24 of the 32 characters in the task folder's name, so
  // it can be worked out from the folder.
  EXPECT_EQ(args[5].as_string(), "k-" + key.substr(0, 24));
  EXPECT_EQ(args[6], "--profile");
  EXPECT_EQ(args[7].as_string(), (task / "profile").string());
  EXPECT_EQ(args[8], "--headed");
  EXPECT_EQ(args[9], "false");
  EXPECT_EQ(args[10], "--no-webmcp");
  EXPECT_EQ(args[11], "--download-path");
  EXPECT_EQ(args[13], "--json");
  EXPECT_EQ(args[14], "open");
  EXPECT_EQ(all[1].at("cwd").as_string(), task.string());
  // Only the native environment and the fixed settings reach the program.
  const bj::array& env = all[1].at("env").as_array();
  // The logged environment is compared by name alone, so a variable's value does not matter here.
  auto has = [&](std::string_view name) {
    return std::find(env.begin(), env.end(), bj::value(name)) != env.end();
  };
  EXPECT_FALSE(has("NUVRA_TEST_SECRET_TOKEN"));
  // Even the host's own setting that located the program is withheld from it.
  EXPECT_FALSE(has("NUVRA_AGENT_BROWSER_BIN"));
  EXPECT_TRUE(has("LC_ALL"));
  EXPECT_TRUE(has("AGENT_BROWSER_NO_WEBMCP"));
  EXPECT_TRUE(fs::path(std::string(all[1].at("socketDir").as_string()))
                  .filename()
                  .string()
                  .starts_with("k-ab-"));

  struct stat st {};
  // lstat does not follow links, so a link in place of one of these folders would not be judged by
  // its target's mode.
  for (const fs::path& p : {task, task / "profile", task / "downloads"}) {
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  ASSERT_EQ(::lstat((task / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const bj::value manifest = agent_json(read_text(task / "binding.manifest.json"));
  EXPECT_EQ(manifest.at("binding").at("runId"), "x-run");
  EXPECT_EQ(manifest.at("profileVisibility"), "internal-private");
  // Both locks must be gone after a finished action, or the next action on this task would be
  // answered as busy.
  EXPECT_FALSE(fs::exists(task / "operation.lock"));
  EXPECT_FALSE(fs::exists(task / "recovery.lock"));
}

TEST_F(AgentBrowserTest, RefusalsBeforeAndAfterTheTaskStarts) {
  if (!node_available()) FAIL() << "managed Node 24.15.0 is not installed";
  use_fake_agent_browser();
  // Builds a recipe of 33 steps that are each valid alone, so only their number can be the reason
  // for the refusal.
  std::string recipe33 = R"({"browserActionRecipe":{"steps":[)";
  for (int i = 0; i < 33; ++i) recipe33 += std::string(i ? "," : "") + R"({"action":"observe"})";
  recipe33 += "]}}";
  struct Case {
    std::string capability;
    std::string input;
    std::string expected;
  };
  // Refused while planning: no folder is made and no program started.
  const Case planned[] = {
      {"browser.click", R"({"selector":"#go"})", "agent_browser_approval_required"},
      {"web.run_recipe", recipe33, "agent_browser_recipe_invalid"},
      {"web.run_recipe", R"({"browserActionRecipe":{"steps":[]}})", "agent_browser_recipe_invalid"},
      {"browser.navigate", R"({"url":"file:///etc/passwd"})", "agent_browser_url_scheme_forbidden"},
      {"browser.navigate", R"({"url":"javascript:void 0"})", "agent_browser_url_scheme_forbidden"},
      {"browser.navigate", R"({"url":"https://u:p@example.com/"})",
       "agent_browser_url_credentials_forbidden"},
      {"browser.navigate", R"({"url":"not a url"})", "agent_browser_url_invalid"},
      {"browser.click", R"({"confirmed":true,"selector":"--help"})",
       "agent_browser_target_invalid"},
      {"browser.type", R"({"confirmed":true,"selector":"#q","text":"-rf"})",
       "agent_browser_text_invalid"},
      {"browser.headless.inspect", "{}", "agent_browser_capability_unsupported"},
      {"web.run_recipe", R"({"browserActionRecipe":{"steps":[{"action":"download"}]}})",
       "agent_browser_action_unsupported"},
  };
  // The click on "#go" lacks "confirmed" and so stops at approval, while the two inputs that begin
  // with a hyphen are confirmed and get past it. A leading hyphen is refused because the program
  // could read such a word as an option.
  for (const Case& c : planned) {
    Result<BrowserRunOutput> got = run(c.capability, c.input);
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error().text(), c.expected) << c.input;
  }
  EXPECT_FALSE(fs::exists(agent_browser_runtime_root() / "tasks"));
  // Not even the version call was made.
  EXPECT_TRUE(calls().empty());

  // Refused inside the task: the task browser is closed afterwards.
  Result<BrowserRunOutput> got =
      run("web.run_recipe", R"({"browserActionRecipe":{"steps":[{"action":"wait","ms":"abc"}]}})");
  // The value "abc" gets through planning and is refused only when the step runs, by which time
  // the task exists.
  EXPECT_EQ(got.error().text(), "agent_browser_wait_invalid");
  // The log was empty before this run, so the close belongs to it.
  EXPECT_TRUE(logged("close"));
}

TEST_F(AgentBrowserTest, ClickAndTypeAreReadBack) {
  if (!node_available()) FAIL() << "managed Node 24.15.0 is not installed";
  use_fake_agent_browser();
  Result<BrowserRunOutput> got = run("browser.click", R"({"confirmed":true,"selector":"#go"})");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->steps[0].verification->reason, "post_action_state_changed");
  EXPECT_TRUE(logged("click #go"));

  // The point is scaled on each axis separately: 500 becomes 640 across and 250 becomes 200 down.
  got = run("browser.click", R"({"confirmed":true,"normalizedPoint":{"x":500,"y":250}})");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(logged("mouse move 640 200"));
  EXPECT_EQ(got->steps[0].status, "completed");

  got = run("browser.type", R"({"confirmed":true,"selector":"#q","text":"hello","submit":true})");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(logged("fill #q hello"));
  EXPECT_TRUE(logged("press Enter"));
  // With submit the reason reported is the change after Enter, while value_matched still records
  // that the typed text was read back first.
  EXPECT_EQ(got->steps[0].verification->reason, "post_action_state_changed");
  EXPECT_EQ(got->steps[0].verification->value_matched, true);

  // Typing into the focused field selects its text first.
  got = run("browser.type", R"({"confirmed":true,"text":"again"})");
  ASSERT_TRUE(got) << got.error().text();
  // With no selector there is no fill command. The old text is selected and the insertion then
  // replaces it.
  EXPECT_TRUE(logged("press Control+a"));
  EXPECT_TRUE(logged("keyboard inserttext again"));
  // Nothing was submitted, so the verification rests on the field's value alone.
  EXPECT_EQ(got->steps[0].verification->reason, "input_value_matched");
}

TEST_F(AgentBrowserTest, ARewrittenValueIsNotSubmitted) {
  if (!node_available()) FAIL() << "managed Node 24.15.0 is not installed";
  // This setting makes the field hold something other than what was typed.
  use_fake_agent_browser(bj::object{{"rewrite", true}});
  Result<BrowserRunOutput> got =
      run("browser.type", R"({"confirmed":true,"selector":"#q","text":"hello","submit":true})");
  // A mismatch is a finding about the page and not an error: the call succeeds and the record
  // carries the failed status.
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, "failed");
  EXPECT_EQ(got->steps[0].status, "failed");
  EXPECT_EQ(got->steps[0].verification->reason, "input_value_mismatch");
  EXPECT_EQ(got->steps[0].verification->value_matched, false);
  // Enter is held back once the read-back differs, so a changed value is not sent.
  EXPECT_FALSE(logged("press Enter"));
}

TEST_F(AgentBrowserTest, PageFaultsEndTheRecipe) {
  if (!node_available()) FAIL() << "managed Node 24.15.0 is not installed";
  use_fake_agent_browser(bj::object{{"inert", true}, {"scrollable", false}, {"hit", false}});
  Result<BrowserRunOutput> got = run("web.run_recipe", R"({"confirmed":true,
      "browserActionRecipe":{"steps":[{"action":"scroll"},{"action":"observe"}]}})");
  ASSERT_TRUE(got) << got.error().text();
  // The recipe had two steps and only the scroll is recorded: an unsatisfied step ends it before
  // the observe.
  ASSERT_EQ(got->steps.size(), 1u);
  EXPECT_EQ(got->steps[0].verification->reason, "scroll_no_effect");
  EXPECT_EQ(got->steps[0].message, "Browser scroll unsatisfied.");

  got = run("browser.click", R"({"confirmed":true,"selector":"#dead"})");
  ASSERT_TRUE(got) << got.error().text();
  // A click that was sent but changed nothing visible is reported as unverifiable, which differs
  // from a mismatch that was actually seen.
  EXPECT_EQ(got->steps[0].verification->status, "unverifiable");
  EXPECT_EQ(got->steps[0].verification->reason, "post_action_no_confirmed_effect");

  got = run("browser.click", R"({"confirmed":true,"normalizedPoint":{"x":10,"y":10}})");
  // Here the refusal is an error with no run record, unlike the two page faults above.
  EXPECT_EQ(got.error().text(), "agent_browser_target_not_interactive");
}

TEST_F(AgentBrowserTest, TaskLocks) {
  if (!node_available()) FAIL() << "managed Node 24.15.0 is not installed";
  use_fake_agent_browser();
  // Creates the task folder in which the locks below are planted.
  ASSERT_TRUE(run("browser.observe", "{}"));
  const fs::path task = task_dir();

  // A stale operation lock of a process that is gone is taken over.
  pid_t gone = ::fork();
  // The child leaves through _exit, so it runs none of the test program's exit handlers. The
  // parent then waits for it, because an unreaped child would still hold its process id and look
  // alive.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  // A lock is a directory whose owner.json names the process that holds it.
  fs::create_directory(task / "operation.lock");
  std::ofstream(task / "operation.lock" / "owner.json")
      << R"({"pid":)" << gone << R"(,"token":"t"})";
  Result<BrowserRunOutput> got = run("browser.observe", "{}");
  EXPECT_TRUE(got) << got.error().text();
  // The run that took over the stale lock also released its own when it finished.
  EXPECT_FALSE(fs::exists(task / "operation.lock"));

  // A live owner keeps its lock, and a recovery lock is never taken over.
  fs::create_directory(task / "operation.lock");
  // This test's own process is named as the owner, and it is certainly alive during the run.
  std::ofstream(task / "operation.lock" / "owner.json")
      << R"({"pid":)" << ::getpid() << R"(,"token":"t"})";
  EXPECT_EQ(run("browser.observe", "{}").error().text(), "agent_browser_task_busy");
  // Removed first, so the busy answer below can come only from the recovery lock.
  fs::remove_all(task / "operation.lock");
  fs::create_directory(task / "recovery.lock");
  EXPECT_EQ(run("browser.observe", "{}").error().text(), "agent_browser_task_busy");
}

TEST_F(AgentBrowserTest, ScreenshotsStayInStaging) {
  if (!node_available()) FAIL() << "managed Node 24.15.0 is not installed";
  use_fake_agent_browser();
  const fs::path capture = temp_path() / "capture-1.jpg";
  Result<BrowserRunOutput> got =
      run("browser.screenshot", R"({"captureArtifactId":"live-1"})", capture);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->detail_json.at("privateRenderVerified"), true);
  ASSERT_TRUE(got->artifact);
  EXPECT_EQ(got->artifact->artifact_id, "live-1");
  // The file at the capture path holds exactly the bytes that the playing program was given to
  // serve.
  EXPECT_EQ(read_text(capture), tiny_jpeg());
  struct stat st {};
  ASSERT_EQ(::lstat(capture.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No image may remain at the top level of the task folder; subfolders are not searched.
  for (const auto& e : fs::directory_iterator(task_dir())) {
    EXPECT_FALSE(e.path().extension() == ".jpg") << e.path();
  }

  // An existing file at the capture path is never overwritten; the task browser is closed.
  std::ofstream(capture, std::ios::trunc) << "keep";
  got = run("browser.screenshot", R"({"captureArtifactId":"live-1"})", capture);
  EXPECT_EQ(got.error().text(), "agent_browser_runner_failed");
  // The earlier content survives, so the refusal came before anything was written to that path.
  EXPECT_EQ(read_text(capture), "keep");
  EXPECT_TRUE(logged("close"));
  // A capture path without a captureArtifactId is refused, since the image would have no artifact
  // to belong to.
  EXPECT_EQ(run("browser.screenshot", "{}", temp_path() / "c2.jpg").error().text(),
            "agent_browser_artifact_binding_required");
}

// Hyphens break the form required of a runner's code, just as the space does in the result table,
// so the caller sees the general failure.
TEST_F(AgentBrowserTest, AFailingScreenshotCommandHasNoCleanCode) {
  if (!node_available()) FAIL() << "managed Node 24.15.0 is not installed";
  use_fake_agent_browser(bj::object{{"failScreenshot", true}});
  // Its code names the first word, "--screenshot-format", which holds hyphens.
  EXPECT_EQ(run("browser.screenshot", "{}").error().text(), "agent_browser_runner_failed");
}

TEST_F(AgentBrowserTest, VersionAndCloseConfirmation) {
  if (!node_available()) FAIL() << "managed Node 24.15.0 is not installed";
  // The navigate test shows adapter version 0.39.1, so a program that reports 0.40.0 is refused.
  use_fake_agent_browser(bj::object{{"version", "agent-browser 0.40.0"}});
  EXPECT_EQ(run("browser.observe", "{}").error().text(), "agent_browser_version_mismatch");

  // Writes the settings again without "version", which brings back the program's normal answer.
  use_fake_agent_browser();
  ASSERT_TRUE(run("browser.navigate", R"({"url":"https://example.com/"})"));
  ASSERT_TRUE(fs::exists(task_dir() / "downloads"));
  // The last argument asks for a close, so the capability named here is not carried out.
  Result<BrowserRunOutput> closed = run("browser.observe", "{}", std::nullopt, true);
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_EQ(closed->message, "Task browser closed; private task profile retained for recovery.");
  EXPECT_EQ(closed->detail_json.at("status"), "closed");
  EXPECT_EQ(closed->detail_json.at("persistentProfileRetained"), true);
  // Closing removes the downloads but keeps the profile, so the task can be opened again later.
  EXPECT_FALSE(fs::exists(task_dir() / "downloads"));
  EXPECT_TRUE(fs::exists(task_dir() / "profile"));
}

TEST_F(AgentBrowserTest, TheOwningRunEndingStopsTheAction) {
  if (!node_available()) FAIL() << "managed Node 24.15.0 is not installed";
  // Makes the program hang on its open command and leave a mark file beside itself.
  use_fake_agent_browser(bj::object{{"stall", "open"}});
  const fs::path mark = temp_path() / "bin" / "agent-browser.stalled";
  // The call blocks until the runner ends, so it runs on another thread while this one ends the
  // run.
  auto pending = std::async(std::launch::async, [&] {
    return run_agent_browser_capability(
        "browser.navigate", agent_json(R"({"url":"https://example.com/","runId":"x-run"})"),
        kBinding, std::nullopt, false);
  });
  // Waits up to 30 seconds, 600 times 50 ms. Seeing the mark first ensures that the run ends while
  // a command is in progress and not before the runner has started.
  for (int i = 0; i < 600 && !fs::exists(mark); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // If this fails, the future's destructor still waits for the action, so the thread does not
  // outlive the test.
  ASSERT_TRUE(fs::exists(mark));
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("UPDATE execution_runs SET state = 'completed' WHERE id = 'x-run'"));
  Result<BrowserRunOutput> got = pending.get();
  ASSERT_FALSE(got);
  // The runner cancelled its command and closed the task browser before it ended.
  EXPECT_EQ(got.error().text(), "agent_browser_canonical_run_ended");
  EXPECT_TRUE(logged("close"));
}

TEST_F(AgentBrowserTest, TheRouteRunsTheAgentBrowser) {
  if (!node_available()) FAIL() << "managed Node 24.15.0 is not installed";
  use_fake_agent_browser();
  // The route is filled in by hand with the values that kBinding uses, and the input names the run
  // itself because run() is not involved.
  records::ResolvedConnectionRoute r;
  r.capability_id = "browser.navigate";
  r.connector_id = "browser_automation";
  r.instance.id = "app:browser_automation";
  r.scope_match = {"project", "p1", "explicit"};
  r.detail_json = bj::object{{"providerId", "agent-browser"}};
  service::ExecutorOutcome got = execute_browser_automation(
      r, agent_json(R"({"url":"https://example.com/","runId":"x-run"})"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(logged("open https://example.com/"));

  // The run must still be active.
  auto db = storage::open_app_database();
  // The same request is then sent again, so the run's state is the only thing that differs between
  // the two calls.
  ASSERT_TRUE(db->exec("UPDATE execution_runs SET state = 'completed' WHERE id = 'x-run'"));
  got = execute_browser_automation(r,
                                   agent_json(R"({"url":"https://example.com/","runId":"x-run"})"));
  ASSERT_FALSE(got);
  // The route wraps the reason in a longer message, so the test looks for a part of it instead of
  // comparing the whole.
  EXPECT_NE(got.error().message.find("browser_task"), std::string::npos) << got.error().message;
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::browser_automation
