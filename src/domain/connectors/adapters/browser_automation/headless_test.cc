// The headless browser: the Node gate, runner files, the runner's exit forms, captures, and
// real runs of Debian's Chromium through Playwright against a loopback site.
#include "domain/connectors/adapters/browser_automation/headless_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <boost/json.hpp>

#include "domain/connectors/adapters/browser_automation/browser_route.h"
#include "domain/connectors/adapters/browser_automation/capture.h"
#include "domain/connectors/adapters/browser_automation/headless_runtime.h"
#include "domain/live_artifacts/store.h"
#include "runtime_payload/paths.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::connectors::adapters::browser_automation {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;
using nuvra::testing::RecordedModelRequest;

// Checks the headless browser in two layers. HeadlessTest works on temporary folders and shell
// scripts that stand in for Node, which covers the version gate, the helper folder, the runner's
// error texts and the capture plans. HeadlessBrowserTest adds a loopback site and links the real
// tools from the build's tools folder into the runtime root, then sends actions through
// run_headless_provider. The page served by site_reply and the labels, titles and scroll distances
// expected by the browser tests belong together, so a change to one needs a look at the other.
const fs::path kTools = NUVRA_TOOLS_DIR;

// Dereferences the parse result unchecked, so the text must be valid JSON.
bj::value headless_json(std::string_view text) { return *json::parse(text); }

// The temporary stream is closed at the end of its statement, before the script is made executable
// and run; Linux refuses to execute a file that is still open for writing.
void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// Registers the app migrations anew for each test, which artifact_in_project needs for its
// live_artifacts table. The registrations are dropped both before and after, so none carry over
// from one test to the next.
class HeadlessTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  void TearDown() override {
    storage::reset_app_migrations_for_testing();
    TestEnvironment::TearDown();
  }
  // The managed browser runtime and Node, as the payload lays them out.
  void install_runtime() {
    const fs::path root = runtime_payload::runtime_root();
    fs::create_directories(root / "core_tools");
    // A link instead of a copy, which works because find_playwright_entry resolves the runtime
    // folder before it compares paths.
    fs::create_directory_symlink(kTools / "browser-runtime",
                                 root / "core_tools" / "browser-runtime");
    fs::create_directories(root / "node-runtime");
    fs::create_symlink(kTools / "gateway-runtime" / "node-runtime" / "node.exe",
                       runtime_payload::bundled_node_executable());
  }
  // Needs the Node binary, the Playwright package and one of the two Chromium paths; either name
  // will do.
  bool real_browser_available() const {
    return fs::exists(kTools / "gateway-runtime" / "node-runtime" / "node.exe") &&
           fs::exists(kTools / "browser-runtime" / "node_modules" / "playwright") &&
           (fs::exists("/usr/bin/chromium") || fs::exists("/usr/bin/chromium-browser"));
  }
  // By default the route carries an explicit match on project p1, the scope the capture tests
  // count as a grant. Passing another scope kind is how they lose it.
  records::ResolvedConnectionRoute route(std::string capability, std::string scope_kind = "project",
                                         std::string scope_id = "p1") {
    records::ResolvedConnectionRoute r;
    r.capability_id = std::move(capability);
    r.connector_id = "browser_automation";
    r.instance.id = "app:browser_automation";
    r.scope_match = {std::move(scope_kind), std::move(scope_id), "explicit"};
    r.detail_json = bj::object{{"providerId", "nuvra-headless"}};
    return r;
  }
  live_artifacts::LiveArtifactRecord artifact_in_project(const std::string& id,
                                                         const std::string& project) {
    live_artifacts::LiveArtifactCreateInput input;
    input.artifact_id = id;
    input.kind = "live_document";
    input.title = "Shots";
    input.document_format = "html_template_v1";
    auto created = live_artifacts::create_live_artifact(input);
    EXPECT_TRUE(created) << created.error().text();
    auto db = storage::open_app_database();
    EXPECT_TRUE(db);
    // The create input used here sets no project, so the row is assigned directly. The record
    // returned was made before this update; callers use it for its manifest path.
    EXPECT_TRUE(db->exec("UPDATE live_artifacts SET project_id = '" + project +
                         "' WHERE artifact_id = '" + id + "'"));
    return *created;
  }
};

TEST_F(HeadlessTest, SmallRules) {
  // Key "a" is blank and "b" is a number, so both are passed over, and " x " is trimmed to "x".
  EXPECT_EQ(
      first_nonempty_string_field(headless_json(R"({"a":"  ","b":3,"c":" x "})"), {"a", "b", "c"}),
      "x");
  EXPECT_FALSE(first_nonempty_string_field(headless_json("[1]"), {"a"}));
  EXPECT_TRUE(is_headless_maintenance_capability("browser.headless.inspect"));
  EXPECT_FALSE(is_headless_maintenance_capability("browser.observe"));
  EXPECT_EQ(truncate_runner_text(std::string(2000, 'e')), std::string(600, 'e') + "...");
  std::string cjk;
  // 300 characters of three bytes make 900 bytes: more than 600 bytes but fewer than 600
  // characters, so a limit counted in bytes would fail here.
  for (int i = 0; i < 300; ++i) cjk += "\u6f22";
  EXPECT_EQ(truncate_runner_text(cjk), cjk);
  const bj::object d = headless_provider_descriptor();
  EXPECT_EQ(d.at("supportedCapabilities").as_array().size(), 10u);
  // The provider does run web.run_recipe, as the recipe test below shows, but its descriptor must
  // not list it.
  for (const bj::value& c : d.at("supportedCapabilities").as_array()) {
    EXPECT_NE(c.as_string(), "web.run_recipe");
  }
}

TEST_F(HeadlessTest, NodeGate) {
  const fs::path dir = temp_path() / "nodes";
  write_script(dir / "right", "echo v24.23.0");
  write_script(dir / "newer", "echo v24.23.1");
  // The Node an earlier release pinned is not the one the payload carries.
  write_script(dir / "older", "echo v24.15.0");
  // Prints the right version but exits with 1, which shows that the exit status counts as well as
  // the text.
  write_script(dir / "failing", "echo v24.23.0; exit 1");
  struct Case {
    std::string env;
    std::string expected;
  } cases[] = {
      {(dir / "right").string(), ""},
      {(dir / "newer").string(), "browser_headless_node_version_mismatch"},
      {(dir / "older").string(), "browser_headless_node_version_mismatch"},
      {(dir / "failing").string(), "browser_headless_node_version_mismatch"},
      {(dir / "missing").string(), "browser_headless_node_missing"},
      // Blank falls back to the managed Node, which this runtime root lacks.
      {"   ", "browser_headless_node_missing"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each case sets the variable in a scope of its own.
    nuvra::testing::ScopedEnv env;
    env.set("NUVRA_BROWSER_HEADLESS_NODE", c.env);
    Result<fs::path> node = headless_browser_node_check();
    // An empty expectation marks the case that must pass.
    if (c.expected.empty()) {
      EXPECT_TRUE(node) << c.env;
    } else {
      ASSERT_FALSE(node) << c.env;
      EXPECT_EQ(node.error().text(), c.expected) << c.env;
    }
  }
  nuvra::testing::ScopedEnv env;
  env.set("NUVRA_BROWSER_HEADLESS_NODE", "   ");
  fs::create_directories(runtime_payload::node_runtime_dir());
  // The same blank value as in the last case, but now a managed Node exists, so the fallback
  // succeeds.
  write_script(runtime_payload::bundled_node_executable(), "echo v24.23.0");
  EXPECT_TRUE(headless_browser_node_check());
}

TEST_F(HeadlessTest, RunnerFilesAndTheirFailures) {
  const fs::path runtime = temp_path() / "browser-runtime";
  const fs::path dir = temp_path() / "runner";
  // The runtime folder does not exist yet, so the search for the Playwright entry fails before any
  // runner file is written.
  Result<fs::path> missing = prepare_headless_runner(dir, runtime);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "browser_headless_playwright_package_missing");
  fs::create_directories(runtime / "node_modules" / "playwright");
  std::ofstream(runtime / "node_modules" / "playwright" / "index.mjs") << "export default {};\n";
  Result<fs::path> runner = prepare_headless_runner(dir, runtime);
  ASSERT_TRUE(runner) << runner.error().text();
  // The runner lies in the helper folder named by the digest of its files.
  const fs::path folder = runner->parent_path();
  EXPECT_EQ(runner->filename(), "browser_headless_runner.mjs");
  EXPECT_EQ(folder.parent_path(), fs::canonical(dir / "helpers"));
  // A SHA-256 digest is 32 bytes, which gives 64 hex digits.
  EXPECT_EQ(folder.filename().string().size(), 64u);
  EXPECT_TRUE(fs::is_regular_file(folder / "browser_page_content.mjs"));
  std::ifstream shim(folder / "node_modules" / "playwright" / "package.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(shim), {}),
            "{\"type\":\"module\",\"exports\":\"./index.mjs\"}\n");
  // Prepared again, the same folder answers.
  Result<fs::path> again = prepare_headless_runner(dir, runtime);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *runner);
  // Leftover temporary files would show a write that did not finish.
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
  }
  // The runtime has an entry but no cli.js beside it. Once cli.js is a link to a file outside, the
  // error changes from unavailable to a boundary violation.
  EXPECT_EQ(managed_playwright_cli(runtime).error().text(),
            "browser_headless_managed_repair_unavailable");
  std::ofstream(temp_path() / "outside.js") << "";
  fs::create_symlink(temp_path() / "outside.js",
                     runtime / "node_modules" / "playwright" / "cli.js");
  EXPECT_EQ(managed_playwright_cli(runtime).error().text(),
            "browser_headless_managed_repair_boundary_invalid");
  // A file where the folder should be.
  std::ofstream(temp_path() / "blocked") << "";
  // The base is created together with its parents, and that step already fails on a plain file.
  // The error is therefore the failed one, not the invalid one that a link in place of a folder
  // gets.
  EXPECT_EQ(prepare_headless_runner(temp_path() / "blocked", runtime).error().text(),
            "browser_headless_helper_directory_failed");
}

// A file that cannot be opened reads as empty text, so a comparison with non-empty text also
// proves that the file exists.
std::string helper_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only the place of the entry matters to these tests; its content is not run.
void put_entry(const fs::path& runtime, const std::string& relative) {
  fs::create_directories((runtime / relative).parent_path());
  std::ofstream(runtime / relative) << "export const chromium = {};\n";
}

TEST_F(HeadlessTest, PlaywrightEntryIsTheFirstCandidateInsideTheRuntime) {
  const fs::path runtime = temp_path() / "rt";
  // Two ways to the same error: here the runtime folder itself cannot be resolved, and after it is
  // created the list of candidates runs out.
  EXPECT_EQ(find_playwright_entry(runtime).error().text(),
            "browser_headless_playwright_package_missing");
  fs::create_directories(runtime);
  EXPECT_EQ(find_playwright_entry(runtime).error().text(),
            "browser_headless_playwright_package_missing");
  // Entries are added from the last candidate towards the first, so each new one must take over
  // from the one before.
  put_entry(runtime, "node_modules/openclaw/node_modules/playwright-core/index.mjs");
  EXPECT_EQ(
      *find_playwright_entry(runtime),
      fs::canonical(runtime / "node_modules/openclaw/node_modules/playwright-core/index.mjs"));
  put_entry(runtime, "node_modules/playwright-core/index.mjs");
  EXPECT_EQ(*find_playwright_entry(runtime),
            fs::canonical(runtime / "node_modules/playwright-core/index.mjs"));
  // The first candidate wins even when it leads outside: then it is refused, not skipped.
  put_entry(temp_path() / "elsewhere", "index.mjs");
  fs::create_directories(runtime / "node_modules/playwright");
  fs::create_symlink(temp_path() / "elsewhere/index.mjs",
                     runtime / "node_modules/playwright/index.mjs");
  EXPECT_EQ(find_playwright_entry(runtime).error().text(),
            "browser_headless_playwright_package_boundary_invalid");
  // cli.js beside the entry, inside the runtime.
  fs::remove(runtime / "node_modules/playwright/index.mjs");
  EXPECT_EQ(managed_playwright_cli(runtime).error().text(),
            "browser_headless_managed_repair_unavailable");
  std::ofstream(runtime / "node_modules/playwright-core/cli.js") << "";
  EXPECT_EQ(*managed_playwright_cli(runtime),
            fs::canonical(runtime / "node_modules/playwright-core/cli.js"));
}

TEST_F(HeadlessTest, HelperFolderIsNamedByItsFilesAndNeverRewritten) {
  const fs::path runtime = temp_path() / "rt";
  const fs::path base = temp_path() / "base";
  const std::vector<HelperFile> files = {{"a.mjs", "one"}, {"lib/b.js", "two"}};
  EXPECT_EQ(prepare_headless_browser_helper_dir(base, runtime, files).error().text(),
            "browser_headless_playwright_package_missing");
  // Even the base folder must not appear when the runtime has no Playwright, which holds only
  // while the entry is looked up before any folder is made.
  EXPECT_FALSE(fs::exists(base));
  put_entry(runtime, "node_modules/playwright/index.mjs");
  // Built by plain joining, so it matches only while the temporary path has no characters that a
  // URL must escape.
  const std::string entry_url =
      "file://" + fs::canonical(runtime / "node_modules/playwright/index.mjs").string();
  auto folder = prepare_headless_browser_helper_dir(base, runtime, files);
  ASSERT_TRUE(folder) << folder.error().text();

  // The digest runs over every file, the two shims last, each as name NUL content NUL.
  const std::string index = "export { chromium } from \"" + entry_url + "\";\n";
  const std::string package = "{\"type\":\"module\",\"exports\":\"./index.mjs\"}\n";
  std::string fed;
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"a.mjs", "one"},
           {"lib/b.js", "two"},
           {"node_modules/playwright/package.json", package},
           {"node_modules/playwright/index.mjs", index}}) {
    // std::string(1, '\0') adds a real zero byte, where appending the literal "\0" would add
    // nothing. The expected digest is put together by hand here so that a change of order or
    // separator in the code is noticed.
    fed += name + std::string(1, '\0') + content + std::string(1, '\0');
  }
  EXPECT_EQ(*folder, fs::canonical(base / "helpers" / sha256_hex_of_bytes(fed)));
  EXPECT_EQ(helper_text(*folder / "lib/b.js"), "two");
  EXPECT_EQ(helper_text(*folder / "node_modules/playwright/index.mjs"), index);
  EXPECT_EQ(helper_text(*folder / "node_modules/playwright/package.json"), package);

  // Again: the same folder, the same files (same inode: nothing was rewritten), no leftovers.
  struct stat before {};
  ASSERT_EQ(::stat((*folder / "a.mjs").c_str(), &before), 0);
  auto again = prepare_headless_browser_helper_dir(base, runtime, files);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *folder);
  struct stat after {};
  ASSERT_EQ(::stat((*folder / "a.mjs").c_str(), &after), 0);
  // A rename over the old name would leave the same bytes under a new inode, which a comparison of
  // the content alone would not show.
  EXPECT_EQ(before.st_ino, after.st_ino);
  for (const auto& e : fs::recursive_directory_iterator(*folder)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("helper-")) << e.path();
  }

  // Another byte is another folder; the first stays.
  auto changed =
      prepare_headless_browser_helper_dir(base, runtime, {{"a.mjs", "one!"}, {"lib/b.js", "two"}});
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, *folder);
  // One more character in a.mjs gives another digest, and the folder made earlier must keep its
  // old text.
  EXPECT_EQ(helper_text(*folder / "a.mjs"), "one");

  // A file edited by hand is found out rather than used.
  std::ofstream(*folder / "lib/b.js", std::ios::trunc) << "tampered";
  EXPECT_EQ(prepare_headless_browser_helper_dir(base, runtime, files).error().text(),
            "browser_headless_helper_integrity_failed");
}

// Each case arranges its own base folder and expects one particular error. The outside folder is
// the target of the links and must stay empty, which shows that the refusal comes before a write.
TEST_F(HeadlessTest, HelperFolderRefusesLinksAndNamesThatLeave) {
  const fs::path runtime = temp_path() / "rt";
  put_entry(runtime, "node_modules/playwright/index.mjs");
  struct Case {
    const char* what;
    std::vector<HelperFile> files;
    std::function<void(const fs::path& base)> arrange;
    const char* error;
  };
  const fs::path outside = temp_path() / "outside";
  fs::create_directories(outside);
  const std::vector<Case> cases = {
      {"absolute name",
       {{"/tmp/x.js", "x"}},
       [](const fs::path&) {},
       "browser_headless_helper_directory_invalid"},
      {"climbing name",
       {{"../x.js", "x"}},
       [](const fs::path&) {},
       "browser_headless_helper_directory_invalid"},
      {"helpers is a link",
       {{"x.js", "x"}},
       [&](const fs::path& base) {
         // The base has to be a real folder so that the check gets past it and meets the link at
         // "helpers".
         fs::create_directories(base);
         fs::create_directory_symlink(outside, base / "helpers");
       },
       "browser_headless_helper_directory_invalid"},
      {"base is a file",
       {{"x.js", "x"}},
       [](const fs::path& base) { std::ofstream(base) << ""; },
       "browser_headless_helper_directory_failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh base for each case, so what one leaves on disk cannot affect the next.
    const fs::path base = temp_path() / ("case" + std::to_string(n++));
    c.arrange(base);
    auto got = prepare_headless_browser_helper_dir(base, runtime, c.files);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text(), c.error) << c.what;
  }
  EXPECT_TRUE(fs::is_empty(outside));
  // A sub-folder that is a link inside a prepared folder is refused too.
  const fs::path base = temp_path() / "linked";
  const std::vector<HelperFile> nested = {{"x.js", "x"}, {"lib/y.js", "y"}};
  auto folder = prepare_headless_browser_helper_dir(base, runtime, nested);
  ASSERT_TRUE(folder);
  // The file list is unchanged, so the second call returns to the same digest folder, finds x.js
  // in order and then meets the link where lib was.
  fs::remove_all(*folder / "lib");
  fs::create_directory_symlink(outside, *folder / "lib");
  EXPECT_EQ(prepare_headless_browser_helper_dir(base, runtime, nested).error().text(),
            "browser_headless_helper_directory_invalid");
}

TEST_F(HeadlessTest, RunnerExitForms) {
  // A stand-in Node that passes the gate and then plays the runner.
  const fs::path runtime = runtime_payload::runtime_root() / "core_tools" / "browser-runtime";
  fs::create_directories(runtime / "node_modules" / "playwright");
  std::ofstream(runtime / "node_modules" / "playwright" / "index.mjs") << "";
  const fs::path node = temp_path() / "node";
  nuvra::testing::ScopedEnv env;
  env.set("NUVRA_BROWSER_HEADLESS_NODE", node.string());
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {"printf '%2000s' | tr ' ' e >&2; exit 1",
       "runner exit=Some(1) stderr=" + std::string(600, 'e') + "..."},
      {"echo '   '", "runner returned empty stdout"},
      {"echo '{\"capabilityId\":1}'", "解析 headless browser 输出失败: "},
  };
  // Each body is the part of the script that runs after the request has arrived. The three cases
  // cover a failing exit with 2000 characters on standard error, an output of blanks only, and
  // JSON that does not parse into a run record.
  for (const Case& c : cases) {
    // The previous script is removed first, so each case runs a new file at the same path.
    fs::remove(node);
    // The first command answers the version check and stops. On the real run cat takes in the
    // whole request, because a script that exits without reading could make the write fail, and
    // that error would be reported before the exit form under test.
    write_script(node,
                 "[ \"$1\" = --version ] && { echo v24.23.0; exit 0; }\ncat >/dev/null\n" + c.body);
    Result<BrowserRunOutput> out =
        run_headless_runner("browser.observe", bj::object{}, std::nullopt);
    ASSERT_FALSE(out);
    // Compares only the beginning, since the text after the parse prefix comes from the parser.
    EXPECT_EQ(out.error().text().substr(0, c.expected.size()), c.expected);
  }
  // The provider names itself in a runner failure.
  service::ExecutorOutcome failed = run_headless_provider(route("browser.observe"), bj::object{});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("browser_headless_failed: 解析 headless browser"));
  EXPECT_TRUE(failed.error().message.ends_with(". providerId=nuvra-headless"));
}

// A plan gives a file path inside an artifact or nothing at all. The cases go from no usable
// artifact id, through a capability or scope without a grant, to an artifact that does not exist
// or belongs to another project.
TEST_F(HeadlessTest, CapturePlans) {
  live_artifacts::LiveArtifactRecord mine = artifact_in_project("live-shots", "p1");
  artifact_in_project("live-other", "p2");
  struct Case {
    std::string capability;
    std::string scope_kind;
    std::string input;
    std::string expected;
  } cases[] = {
      {"browser.screenshot", "project", R"({"captureArtifactId":5})", "none"},
      {"browser.navigate", "project", R"({"captureArtifactId":"live-shots"})",
       "browser_capture_project_grant_required"},
      {"browser.screenshot", "workspace", R"({"captureArtifactId":"live-shots"})",
       "browser_capture_project_grant_required"},
      {"browser.screenshot", "project", R"({"captureArtifactId":"live-none"})",
       "browser_capture_artifact_missing"},
      {"browser.screenshot", "project", R"({"captureArtifactId":"live-other"})",
       "browser_capture_project_mismatch"},
  };
  for (const Case& c : cases) {
    auto plan = prepare_browser_capture(route(c.capability, c.scope_kind), headless_json(c.input));
    // "none" stands for a call that succeeds without a plan: an id that is a number is treated
    // like no id.
    if (c.expected == "none") {
      ASSERT_TRUE(plan);
      EXPECT_FALSE(*plan);
    } else {
      ASSERT_FALSE(plan) << c.input;
      EXPECT_EQ(plan.error().text(), c.expected);
    }
  }
  auto first = prepare_browser_capture(route("browser.screenshot"),
                                       headless_json(R"({"captureArtifactId":"live-shots"})"));
  auto second = prepare_browser_capture(route("browser.screenshot"),
                                        headless_json(R"({"captureArtifactId":"live-shots"})"));
  ASSERT_TRUE(first && *first && second && *second);
  // Two plans for one artifact must differ, or the second screenshot would meet the file of the
  // first.
  EXPECT_NE(**first, **second);
  EXPECT_EQ((*first)->parent_path(), fs::canonical(fs::path(*mine.manifest_path).parent_path()));
  EXPECT_TRUE((*first)->filename().string().starts_with("capture-"));
  // Checks of a written file.
  EXPECT_EQ(persist_browser_capture(**first).error().text(), "browser_capture_file_missing");
  // Now a regular file exists at the path, so it is the check of the content that has to refuse
  // it.
  std::ofstream(**first) << "\xFF\xD8\xFF not really";
  EXPECT_EQ(persist_browser_capture(**first).error().text(), "browser_capture_image_invalid");
  // The link leads to the file that was just refused for its content. Getting the file error
  // instead shows that links are turned away before the content is judged.
  fs::create_symlink(**first, **second);
  EXPECT_EQ(persist_browser_capture(**second).error().text(), "browser_capture_file_invalid");
}

// A small site: a form, a password field, a link, a long page, a redirect out of the web.
FakeModelReply site_reply(const RecordedModelRequest& r) {
  FakeModelReply reply;
  reply.content_type = "text/html";
  if (r.target == "/escape") {
    reply.status = 302;
    // The first address is an ordinary web one, so a check made only before loading would let this
    // redirect through.
    reply.headers = {{"Location", "file:///etc/passwd"}};
    return reply;
  }
  if (r.target == "/next") {
    reply.pieces = {"<html><head><title>Next</title></head><body><h1>Arrived</h1></body></html>"};
    return reply;
  }
  std::string filler;
  // 200 paragraphs make the page longer than the small text window in the observe test and tall
  // enough to scroll by 400.
  for (int i = 0; i < 200; ++i) filler += "<p>Line " + std::to_string(i) + " of the page.</p>";
  reply.pieces = {
      "<html><head><title>Home</title></head><body><h1>Welcome</h1>"
      "<a href=\"/next\">Go next</a><button onclick=\"document.title='Clicked'\">Press</button>"
      "<form><input placeholder=\"Your name\" name=\"n\"><input type=\"password\" "
      "placeholder=\"Secret\"></form><form><input placeholder=\"City\"></form>" +
      filler + "</body></html>"};
  return reply;
}

class HeadlessBrowserTest : public HeadlessTest {
 protected:
  void SetUp() override {
    HeadlessTest::SetUp();
    // Fails instead of skipping, so a machine without the tools does not pass unnoticed. FAIL also
    // returns from SetUp, and GoogleTest then leaves out the test body.
    if (!real_browser_available()) FAIL() << "the payload's Node, Playwright or Chromium missing";
    install_runtime();
    server_.respond_with(site_reply);
  }
  std::string url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
  }
  // `input` is JSON text in which "SITE" stands for the site's origin.
  service::ExecutorOutcome run(std::string capability, std::string input,
                               std::string scope_kind = "project") {
    // Replaces each occurrence and starts the search again; this ends because the origin put in
    // does not contain "SITE". The origin has no trailing slash, so "SITE/next" becomes the
    // address of /next.
    for (std::size_t at = input.find("SITE"); at != std::string::npos; at = input.find("SITE")) {
      input.replace(at, 4, url(""));
    }
    return run_headless_provider(route(std::move(capability), std::move(scope_kind)),
                                 headless_json(input));
  }
  FakeModelServer server_;
};

TEST_F(HeadlessBrowserTest, ObserveClickTypeAndRefusals) {
  service::ExecutorOutcome observed =
      run("browser.observe", R"({"url":"SITE/","requestedToolId":"web.read","maxChars":100})");
  ASSERT_TRUE(observed) << observed.error().message;
  const bj::object& o = observed->output_json.at("observation").as_object();
  EXPECT_EQ(o.at("title").as_string(), "Home");
  // The input asks for 100 characters and 512 come back, with the page still marked as cut: a
  // small window is widened to 512.
  EXPECT_EQ(o.at("contentLength").to_number<std::int64_t>(), 512);
  EXPECT_TRUE(o.at("contentTruncated").as_bool());
  // A window size or start that is no number takes its default: the whole short page from 0.
  for (std::string_view window : {R"("maxChars":null)", R"("maxChars":"600","offset":"40")",
                                  R"("maxChars":true,"offset":null)"}) {
    service::ExecutorOutcome whole =
        run("browser.observe",
            R"({"url":"SITE/","requestedToolId":"web.read",)" + std::string(window) + "}");
    ASSERT_TRUE(whole) << window << ": " << whole.error().message;
    const bj::object& w = whole->output_json.at("observation").as_object();
    EXPECT_EQ(w.at("contentOffset").to_number<std::int64_t>(), 0) << window;
    EXPECT_FALSE(w.at("contentTruncated").as_bool()) << window;
    EXPECT_EQ(w.at("contentLength"), w.at("contentTotalChars")) << window;
    // The strings "600" and "40" must not be read as numbers. A window of 600 would give no more
    // than 600 characters, and an offset of 40 would show in contentOffset.
    EXPECT_GT(w.at("contentLength").to_number<std::int64_t>(), 600) << window;
  }
  // The password field is not listed.
  for (const bj::value& e : o.at("elements").as_array()) {
    EXPECT_NE(e.at("name").as_string(), "Secret");
  }
  EXPECT_EQ(observed->detail_json.at("profileMode").as_string(), "temporary");
  EXPECT_EQ(observed->output_json.at("session").at("providerId").as_string(), "nuvra-headless");

  service::ExecutorOutcome clicked =
      run("browser.click", R"({"url":"SITE/","targetDescriptor":{"humanLabel":"Go next"}})");
  ASSERT_TRUE(clicked) << clicked.error().message;
  // The title belongs to the page behind the link, so it proves that the click was followed by a
  // load before the page was observed.
  EXPECT_EQ(clicked->output_json.at("observation").at("title").as_string(), "Next");

  // "City" has no password field in its form, so this typing is allowed, unlike the first two
  // refusals below.
  service::ExecutorOutcome typed =
      run("browser.type", R"({"url":"SITE/","targetDescriptor":{"label":"City"},"text":" Oslo "})");
  ASSERT_TRUE(typed) << typed.error().message;

  // Each entry fails inside the runner, so the message has its exit code and text. Among them are
  // a harmless field submitted in the password field's form, a point at 1001 where 1000 is the
  // largest value, and a recipe whose second step leaves the web schemes.
  struct Refusal {
    std::string capability;
    std::string input;
    std::string expected;
  } refusals[] = {
      {"browser.type", R"({"url":"SITE/","targetDescriptor":{"label":"Secret"},"text":"x"})",
       "Nuvra blocked typing into a sensitive input"},
      {"browser.type",
       R"({"url":"SITE/","targetDescriptor":{"label":"Your name"},"text":"x","submit":true})",
       "Nuvra blocked submitting a form with sensitive fields"},
      {"browser.observe", R"({"url":"  "})", "browser.observe requires url for nuvra-headless"},
      {"browser.observe", R"({"url":"SITE/escape"})", "browser_web_url_scheme_forbidden"},
      {"browser.navigate", R"({"url":"file:///etc/passwd"})", "browser_web_url_scheme_forbidden"},
      {"browser.click",
       R"({"url":"SITE/","targetDescriptor":{"normalizedPoint":{"x":1001,"y":5}}})",
       "browser.click normalizedPoint must be within viewport_0_1000"},
      {"web.run_recipe",
       R"({"url":"SITE/","browserActionRecipe":{"steps":[{"action":"navigate"},)"
       R"({"action":"navigate","url":"ftp://x/"}]}})",
       "browser_web_url_scheme_forbidden"},
  };
  for (const Refusal& r : refusals) {
    service::ExecutorOutcome out = run(r.capability, r.input);
    ASSERT_FALSE(out) << r.expected;
    EXPECT_EQ(out.error().message, "browser_headless_failed: runner exit=Some(1) stderr=" +
                                       r.expected + ". providerId=nuvra-headless");
  }
}

// Six steps on one page, each checked through the verification or message it reports. The typed
// value is not given in the step but looked up in the input: "/form/city" leads to "Bergen".
TEST_F(HeadlessBrowserTest, RecipeStepsCarryVerifications) {
  service::ExecutorOutcome out = run(
      "web.run_recipe",
      R"({"url":"SITE/","form":{"city":"Bergen"},"browserActionRecipe":{"steps":[)"
      R"({"id":"open","action":"navigate"},)"
      R"({"action":"type","targetDescriptor":{"label":"City"},"valuePath":"/form/city"},)"
      R"({"action":"click","targetDescriptor":{"text":"Press"}},)"
      R"({"action":"scroll","deltaY":400},{"action":"wait","ms":9999},{"action":"observe"}]}})");
  ASSERT_TRUE(out) << out.error().message;
  const bj::array& steps = out->output_json.at("steps").as_array();
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[0].at("verification").at("reason").as_string(), "url_matched");
  EXPECT_EQ(steps[1].at("verification").at("reason").as_string(), "value_matched");
  // Pressing the button sets the page title to "Clicked", which gives the click an effect that can
  // be seen.
  EXPECT_EQ(steps[2].at("verification").at("reason").as_string(), "target_state_changed");
  EXPECT_EQ(steps[3].at("verification").at("scrollDeltaY").to_number<double>(), 400.0);
  // The step asks for 9999 ms, but the wait is capped at 5000.
  EXPECT_EQ(steps[4].at("message").as_string(), "Waited 5000ms.");
  EXPECT_EQ(steps[5].at("verification").at("status").as_string(), "satisfied");
  // The runner's step ids are not kept.
  EXPECT_FALSE(steps[0].as_object().contains("stepId"));
}

TEST_F(HeadlessBrowserTest, ScreenshotGoesIntoTheGrantedArtifactOnly) {
  artifact_in_project("live-shots", "p1");
  service::ExecutorOutcome plain = run("browser.screenshot", R"({"url":"SITE/"})");
  ASSERT_TRUE(plain) << plain.error().message;
  // Without an artifact id the screenshot is still taken and reported as captured, but no file is
  // named.
  EXPECT_FALSE(plain->output_json.at("detailJson").as_object().contains("capture"));
  EXPECT_EQ(plain->output_json.at("artifact").at("status").as_string(), "captured");

  service::ExecutorOutcome kept =
      run("browser.screenshot", R"({"url":"SITE/","captureArtifactId":"live-shots"})");
  ASSERT_TRUE(kept) << kept.error().message;
  const bj::object& capture = kept->output_json.at("detailJson").at("capture").as_object();
  EXPECT_EQ(capture.at("mimeType").as_string(), "image/jpeg");
  EXPECT_EQ(capture.at("width").to_number<std::int64_t>(), 1280);
  EXPECT_EQ(capture.at("height").to_number<std::int64_t>(), 800);
  const fs::path file(std::string(capture.at("path").as_string()));
  EXPECT_TRUE(fs::exists(file));
  // The reported length is compared with the file on disk, so the record describes what was really
  // stored.
  EXPECT_EQ(capture.at("byteLength").to_number<std::uintmax_t>(), fs::file_size(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No bytes of the picture in the output.
  const std::string text = json::write(kept->output_json);
  // The output should carry the path and measures of the picture only. The size limit would also
  // catch picture data embedded under another name.
  EXPECT_EQ(text.find("base64"), std::string::npos);
  EXPECT_LT(text.size(), 8000u);

  service::ExecutorOutcome refused =
      run("browser.screenshot", R"({"url":"SITE/","captureArtifactId":"live-shots"})", "workspace");
  ASSERT_FALSE(refused);
  // The message has no browser_headless_failed prefix and no provider suffix, because the capture
  // plan is refused before a runner is started.
  EXPECT_EQ(refused.error().message, "browser_capture_project_grant_required");
}

// Both maintenance capabilities work on an empty input, without a url. A repair that lacks
// approval is a successful outcome with the status approval_required, not an error, so callers
// have to look at the status.
TEST_F(HeadlessBrowserTest, InspectAndRepairWithoutApproval) {
  service::ExecutorOutcome inspected = run("browser.headless.inspect", "{}");
  ASSERT_TRUE(inspected) << inspected.error().message;
  EXPECT_EQ(inspected->status, "ready");
  EXPECT_EQ(inspected->output_json.at("detailJson").at("activeRuntime").as_string(),
            "system_chrome");
  service::ExecutorOutcome repair = run("browser.headless.repair", "{}");
  ASSERT_TRUE(repair) << repair.error().message;
  EXPECT_EQ(repair->status, "approval_required");
  EXPECT_EQ(repair->output_json.at("steps").at(0).at("action").as_string(), "headless.repair");
}

// All eight runs prepare the same helper folder at once in a fresh data folder, so this also
// exercises the case where another run has published a file first.
TEST_F(HeadlessBrowserTest, EightActionsAtOnce) {
  std::vector<std::future<service::ExecutorOutcome>> runs;
  for (int i = 0; i < 8; ++i) {
    // std::launch::async forces a thread for each run; the default policy may put the work off
    // until get() and run the actions one by one. If an assertion leaves the test early, the
    // futures' destructors still wait for their runs, so the fixture outlives the threads that use
    // it.
    runs.push_back(std::async(std::launch::async,
                              [this] { return run("browser.observe", R"({"url":"SITE/next"})"); }));
  }
  for (auto& r : runs) {
    service::ExecutorOutcome out = r.get();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->output_json.at("observation").at("title").as_string(), "Next");
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::adapters::browser_automation
