// Adapter detection against stand-in tools on PATH and in the known install folders: records in
// table order with their fourteen keys, versions from the probes, a hanging probe cut at 2 s,
// and one detection for concurrent first callers.
#include "adapter_detect/adapter_detect.h"

#include <sys/stat.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::adapter_detect {
namespace {

namespace fs = std::filesystem;

// Runs whole detections against small shell scripts that stand in for the agent tools. The fixture
// points PATH at a temporary folder and empties the process-wide cache before each of its tests; a
// test then writes its scripts with `tool`, starts a detection and looks records up with `find`.
// Scripts must exist before the detection starts, as the probes run them. The last two tests need
// neither tools nor cache and use no fixture.
class AdapterDetectTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    fs::create_directories(bin());
    // PATH is replaced, not extended, so tools elsewhere on the machine stay out; the system
    // folders remain because some scripts call `sleep`.
    env_.set("PATH", bin().string() + ":/usr/bin:/bin");
    env_.set("NUVRA_STANDIN_PROGRAMFILES", (temp_path() / "ProgramFiles").string());
    for (const char* name : {"OPENCLAW_STATE_DIR", "CLAWDBOT_STATE_DIR", "OPENCLAW_CONFIG_DIR"}) {
      env_.unset(name);
    }
    // The cache outlives a single test, so records left by an earlier one would otherwise answer
    // here.
    reset_adapter_detect_cache_for_testing();
  }

  fs::path bin() const { return temp_path() / "bin"; }

  // The parent folders are created too, so a script can be placed in a known install folder as
  // well as in `bin()`. Without the execute bits it could not be started as a program.
  void tool(const fs::path& path, std::string_view script) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, "#!/bin/sh\n" + std::string(script) + "\n");
    ::chmod(path.c_str(), 0755);
  }

  // A missing type yields a static empty record, so an expectation on it fails normally and no
  // reference dangles. A found record is a reference into `list`, which must outlive it.
  static const CliAdapterInfo& find(const std::vector<CliAdapterInfo>& list,
                                    std::string_view type) {
    for (const CliAdapterInfo& info : list) {
      if (info.adapter_type == type) return info;
    }
    static const CliAdapterInfo none;
    return none;
  }
};

TEST_F(AdapterDetectTest, WithoutToolsEveryRecordIsThereAndNotInstalled) {
  // Drops the system folders the fixture left in, so an agent installed in /usr/bin cannot turn a
  // record to installed.
  env_.set("PATH", bin().string());
  auto list = detect_all_cli_adapters();
  ASSERT_EQ(list.size(), 8u);
  const std::vector<std::string> order = {"nuvra_runtime", "openclaw_gateway", "claude_local",
                                          "codex_local",   "gemini_local",     "hermes_local",
                                          "pi_local",      "opencode_local"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(list[i].adapter_type, order[i]);
    EXPECT_FALSE(list[i].installed) << order[i];
    EXPECT_EQ(list[i].version, std::nullopt);
    EXPECT_EQ(list[i].path, std::nullopt);
  }
  EXPECT_EQ(to_json_text(list[7]),
            R"({"schema_version":1,"adapter_type":"opencode_local","runtime_family":"local",)"
            R"("runtime_backend":"opencode","display_name":"opencode CLI","installed":false,)"
            R"("version":null,"path":null,"cli_command":"opencode","enabled":true,)"
            R"("auth_required":true,"supports_streaming":false,"default_cli_path":"opencode",)"
            R"("launch_args":[]})");
  // Only the tail is compared; it shows that `$APP` is reported as written and not expanded.
  EXPECT_TRUE(to_json_text(list[0]).ends_with(
      R"("default_cli_path":"$APP/nuvra","launch_args":["runtime","serve","--protocol","acp",)"
      R"("--stdio","--mode","model"]})"));
}

TEST_F(AdapterDetectTest, VersionsComeFromTheProbesAndAHangingProbeKeepsTheToolInstalled) {
  // Expects the padding trimmed and the second line dropped, while the openclaw record below keeps
  // both of its lines.
  tool(bin() / "claude", "echo '  2.1.0 (Claude Code)  '; echo second line");
  tool(bin() / "openclaw", "echo 'OpenClaw 3.0'; echo 'build 7'");
  // `exec` makes the sleep the started process itself, so killing the probe leaves no sleeping
  // child behind.
  tool(bin() / "codex", "exec sleep 30");
  tool(bin() / "hermes", "echo broken >&2; exit 3");
  // For another first argument the script prints nothing and exits with 1, so a version proves the
  // probe passed exactly `version`.
  tool(bin() / "opencode", "[ \"$1\" = version ] && echo 0.9.1");
  tool(bin() / "pi", "true");
  // The known install folder comes before the search path.
  tool(temp_path() / "home" / "AppData" / "Roaming" / "npm" / "gemini.cmd", "echo gemini-known");
  // The two gemini scripts print different words, so the version shows which one was run, besides
  // the path.
  tool(bin() / "gemini", "echo gemini-path");
  const auto started = std::chrono::steady_clock::now();
  auto list = detect_all_cli_adapters();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(find(list, "claude_local").version, "2.1.0 (Claude Code)");
  EXPECT_EQ(find(list, "claude_local").path, (bin() / "claude").string());
  EXPECT_EQ(find(list, "openclaw_gateway").version, "OpenClaw 3.0\nbuild 7");
  EXPECT_TRUE(find(list, "codex_local").installed);
  EXPECT_EQ(find(list, "codex_local").version, std::nullopt) << "cut at 2 s";
  // The limit lies below the 30 s sleep, so waiting the probe out would fail, yet far above 2 s to
  // allow for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(25)) << "the hanging probe was killed";
  EXPECT_TRUE(find(list, "hermes_local").installed);
  EXPECT_EQ(find(list, "hermes_local").version, std::nullopt);
  EXPECT_EQ(find(list, "opencode_local").version, "0.9.1") << "asked with the plain word";
  EXPECT_TRUE(find(list, "pi_local").installed);
  EXPECT_EQ(find(list, "pi_local").version, std::nullopt) << "an empty answer";
  EXPECT_EQ(find(list, "gemini_local").path,
            (temp_path() / "home" / "AppData" / "Roaming" / "npm" / "gemini.cmd").string());
  EXPECT_EQ(find(list, "gemini_local").version, "gemini-known");
}

TEST_F(AdapterDetectTest, ConcurrentFirstCallersShareOneDetection) {
  // The delay keeps the first detection running while the other callers arrive.
  tool(bin() / "claude", "sleep 0.3; echo 1.0");
  EXPECT_TRUE(wait_adapter_detect_cache(std::chrono::nanoseconds(0)).empty());
  // The counter covers the whole process, so the checks below compare differences, not absolute
  // values.
  const auto before = adapter_detection_count();
  std::vector<std::future<std::vector<CliAdapterInfo>>> callers;
  for (int i = 0; i < 6; ++i)
    callers.push_back(std::async(std::launch::async, get_or_detect_adapters));
  std::vector<std::vector<CliAdapterInfo>> lists;
  for (auto& f : callers) lists.push_back(f.get());
  EXPECT_EQ(adapter_detection_count(), before + 1);
  for (const auto& list : lists) EXPECT_EQ(list, lists.front());
  EXPECT_EQ(wait_adapter_detect_cache(std::chrono::milliseconds(500)), lists.front());
  EXPECT_EQ(cached_adapter_detect(), lists.front());
  (void)refresh_adapter_detect_cache();
  EXPECT_EQ(adapter_detection_count(), before + 2) << "a refresh always detects";
}

// Both /bin/sh and /bin/ls exist, so the result shows that list order decides.
TEST(FirstExistingPathTest, TheFirstReadableCandidate) {
  EXPECT_EQ(first_existing_path_b({"/nonexistent/a", "/bin/sh", "/bin/ls"}), fs::path("/bin/sh"));
  EXPECT_EQ(first_existing_path_b({"/nonexistent/a"}), std::nullopt);
}

TEST(RuntimeAdapterDescriptorTest, SnakeCaseKeysInOrderWithNullsAndEmptyLists) {
  RuntimeAdapterDescriptor d;
  d.adapter_type = "codex";
  d.runtime_family = "codex";
  d.runtime_backend = "cli";
  d.display_name = "Codex";
  d.cli_command = "codex";
  EXPECT_EQ(boost::json::serialize(runtime_adapter_descriptor_to_json(d)),
            R"({"schema_version":1,"adapter_type":"codex","runtime_family":"codex",)"
            R"("runtime_backend":"cli","display_name":"Codex","installed":false,"version":null,)"
            R"("path":null,"cli_command":"codex","enabled":true,"auth_required":false,)"
            R"("supports_streaming":true,"default_cli_path":null,"launch_args":[]})");
}

}  // namespace
}  // namespace nuvra::adapter_detect
