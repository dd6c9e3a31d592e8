// The payload preparation mode of the built nuvra_desktop, run as the installer runs it: a
// program folder with a runtime-payload folder beside the program, a data directory of the
// test's own, the exit code and the JSON document on standard output.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "platform/process.h"
#include "runtime_payload/records.h"
#include "runtime_payload/testing/payload_fixture.h"
#include "storage/component_store.h"
#include "testing/polling.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra {
namespace {

namespace fs = std::filesystem;
namespace fx = runtime_payload::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using fx::read_file;

struct ModeRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class PrepareModeTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    program_dir_ = temp_path() / "program";
    fs::create_directories(program_dir_);
    program_ = program_dir_ / "nuvra_desktop";
    // The program finds its payload beside itself: a hard link keeps that cheap.
    std::error_code ec;
    fs::create_hard_link(NUVRA_DESKTOP_PROGRAM, program_, ec);
    if (ec) fs::copy_file(NUVRA_DESKTOP_PROGRAM, program_);
  }

  fs::path source() const { return program_dir_ / "runtime-payload"; }
  // What every run of the program this test starts gets set in its environment.
  std::map<std::string, std::optional<std::string>> run_env_;
  fs::path components() const { return data_dir() / "components"; }
  fs::path lock() const { return data_dir() / "locks" / "runtime-payload.lock"; }
  fs::path marker() const { return components() / "runtime-payload" / "install.json"; }

  ModeRun prepare(std::vector<std::string> extra) {
    platform::SpawnRequest request{
        .program = program_.string(), .args = {"--prepare-runtime-payload"}, .env = run_env_};
    request.args.insert(request.args.end(), extra.begin(), extra.end());
    auto run = platform::run_captured(request, std::chrono::seconds(120));
    EXPECT_TRUE(run);
    if (!run) return {};
    return ModeRun{run->status.code.value_or(-1), std::move(run->out), std::move(run->err)};
  }

  boost::json::object document(const ModeRun& run) {
    auto value = json::parse(run.out);
    EXPECT_TRUE(value && value->is_object()) << run.out << run.err;
    return value && value->is_object() ? value->as_object() : boost::json::object();
  }

  // The active record names an existing folder and the marker matches it. A run killed after
  // its last write may leave its lock behind; the next hydrate that needs it takes it over,
  // since its holder is gone.
  void expect_consistent_install(const std::string& version, bool after_kill = false) {
    auto active = storage::load_component_active_manifest(components(), "runtime-payload");
    ASSERT_TRUE(active && *active) << (active ? "no record" : active.error().text());
    EXPECT_EQ((*active)->active_version, version);
    EXPECT_TRUE(fs::is_directory(storage::join_component_path(
        components(), "runtime-payload", (*active)->active_version, (*active)->active_target)));
    auto installed =
        from_json_text<runtime_payload::RuntimePayloadInstallMarker>(read_file(marker()));
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_EQ(installed->payload_version, version);
    EXPECT_EQ(installed->target, (*active)->active_target);
    if (!after_kill || !fs::exists(lock())) {
      EXPECT_FALSE(fs::exists(lock()));
    } else {
      const std::string text = read_file(lock());
      ASSERT_TRUE(text.starts_with("pid=")) << text;
      const int holder = std::atoi(text.c_str() + 4);
      EXPECT_NE(::kill(holder, 0), 0) << "a live holder kept the lock: " << text;
    }
  }

  fs::path program_dir_;
  fs::path program_;
};

TEST_F(PrepareModeTest, ATarGzPayloadIsInstalledAndReportedInJson) {
  fx::write_payload_source(source(), {}, fx::node_payload());
  ModeRun run = prepare({"--json", "--source=msi-setup"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_THAT(run.out,
              StartsWith("{\n  \"schemaVersion\": 1,\n  \"ok\": true,\n  \"ready\": true,\n"
                         "  \"needsHydration\": false,\n  \"target\": \"windows-x64\",\n"
                         "  \"payloadVersion\": \"2026.12.1\",\n  \"nodeVersion\": "
                         "\"24.16.0\",\n  \"openclawVersion\": \"2026.1.0\",\n  "
                         "\"elapsedMs\": "));
  EXPECT_TRUE(run.out.ends_with("\n}\n"));
  boost::json::object doc = document(run);
  EXPECT_EQ(doc.at("managerDir").as_string(), data_dir().string());
  EXPECT_FALSE(doc.contains("error"));
  EXPECT_THAT(run.err, HasSubstr("[RuntimePayload] Nuvra desktop binary entered installer prepare "
                                 "mode"));
  EXPECT_THAT(run.err, HasSubstr("[StartupPerf] payload.hydrate.complete"));
  expect_consistent_install("2026.12.1");
  EXPECT_THAT(read_file(marker()), HasSubstr("\"source\": \"msi-setup\""));
  const fs::path lease = components() / "runtime-payload" / "2026.12.1" / "windows-x64" / ".lease";
  auto leased = from_json_text<storage::ComponentLeaseManifest>(read_file(lease));
  ASSERT_TRUE(leased);
  EXPECT_EQ(leased->process_instance_id.rfind("installer-", 0), 0u);
  // Ready now: a second run does no work and keeps the marker.
  const std::string first_marker = read_file(marker());
  ModeRun again = prepare({});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_THAT(again.out, ::testing::MatchesRegex("runtime payload ready in [0-9]+ms\n"));
  EXPECT_EQ(read_file(marker()), first_marker);
}

// The payload's whisper runner is admitted by the same inspection the audio runtime applies
// to it: a pinned static runner of this machine that answers "--help" is installed; a runner
// that is a script, or one that is run but does not say what it is, stops the hydrate.
TEST_F(PrepareModeTest, TheWhisperRunnerBundleIsInspectedAndRun) {
  auto program = [&](const std::string& main) {
    return fx::static_program_bytes(temp_path() / "build",
                                    "#include <stdio.h>\nint main(void){" + main + "}\n");
  };
  const std::string usage = program("puts(\"usage: whisper-cli [options]\");return 0;");
  ASSERT_FALSE(usage.empty());
  struct Case {
    std::string name;
    std::string runner;
    std::string error;  // empty: installed
  };
  const std::vector<Case> cases = {
      {"pinned runner", usage, ""},
      {"script", "#!/bin/sh\n# whisper-cli stand-in written as a shell script\necho usage:\n",
       "runtime payload Whisper 准入失败：runner-dependencies-unverified: expected ELF64 "
       "little-endian"},
      {"silent runner", program("return 0;"),
       "runtime payload Whisper 准入失败：runner-execution-unverified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(source());
    fs::remove_all(components());
    auto entries = fx::node_payload();
    for (fx::FixtureEntry& e : fx::whisper_runner_payload(c.runner)) entries.push_back(e);
    fx::write_payload_source(source(), {}, entries);
    ModeRun run = prepare({"--json"});
    boost::json::object doc = document(run);
    if (c.error.empty()) {
      EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
      EXPECT_EQ(doc.at("ready"), boost::json::value(true)) << run.out;
      expect_consistent_install("2026.12.1");
    } else {
      EXPECT_NE(run.exit_code, 0) << run.out;
      ASSERT_TRUE(doc.contains("error")) << run.out;
      EXPECT_THAT(std::string(doc.at("error").as_string()), HasSubstr(c.error));
      EXPECT_FALSE(fs::exists(marker()));
    }
  }
}

TEST_F(PrepareModeTest, AZipPayloadAndTheDefaultSourceLabel) {
  fx::write_payload_source(source(), {.format = "zip"}, fx::node_payload());
  ModeRun run = prepare({"--source"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(read_file(marker()), HasSubstr("\"source\": \"installer\""));
  EXPECT_TRUE(fs::exists(components() / "runtime-payload" / "active.json"));
}

TEST_F(PrepareModeTest, AnUpgradeRecordsThePreviousVersion) {
  fx::write_payload_source(source(), {.payload_version = "1.0"}, fx::node_payload());
  ASSERT_EQ(prepare({}).exit_code, 0);
  fx::write_payload_source(source(), {.payload_version = "2.0"}, fx::node_payload());
  ASSERT_EQ(prepare({}).exit_code, 0);
  expect_consistent_install("2.0");
  auto active = storage::load_component_active_manifest(components(), "runtime-payload");
  EXPECT_EQ((*active)->previous_version, "1.0");
}

TEST_F(PrepareModeTest, EscapingEntriesWriteNothingOutside) {
  auto entries = fx::node_payload();
  entries.push_back(fx::file("../../escaped.txt", "x"));
  entries.push_back(fx::symlink("node-runtime/out", "../../../../.."));
  entries.push_back(fx::file("._node.exe", "fork"));
  fx::write_payload_source(source(), {}, entries);
  ASSERT_EQ(prepare({}).exit_code, 0);
  const fs::path installed = components() / "runtime-payload" / "2026.12.1" / "windows-x64";
  EXPECT_FALSE(fs::exists(fs::symlink_status(installed / "node-runtime" / "out")));
  EXPECT_FALSE(fs::exists(installed / "._node.exe"));
  EXPECT_FALSE(fs::exists(data_dir() / "temp" / "escaped.txt"));
  EXPECT_FALSE(fs::exists(data_dir() / "escaped.txt"));
}

using fx::LiveProcess;

void write_lock(const fs::path& path, const std::string& content, std::chrono::seconds age) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
  struct utimbuf times;
  times.actime = times.modtime =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
  ::utime(path.c_str(), &times);
}

TEST_F(PrepareModeTest, LockHolders) {
  fx::write_payload_source(source(), {}, fx::node_payload());
  LiveProcess live;
  const std::string live_content = "pid=" + std::to_string(live.pid) + "\ncreated_at_ms=1\n";
  write_lock(lock(), live_content, std::chrono::seconds(600));
  ModeRun busy = prepare({"--json"});
  EXPECT_EQ(busy.exit_code, 20);
  EXPECT_EQ(std::string(document(busy).at("error").as_string()),
            "runtime payload 正在进行修复或安装，请稍后重试: " + lock().string());
  EXPECT_EQ(read_file(lock()), live_content);
  EXPECT_FALSE(fs::exists(marker()));

  write_lock(lock(), live_content, std::chrono::seconds(1200));
  ModeRun stale = prepare({});
  EXPECT_EQ(stale.exit_code, 0) << stale.err;
  EXPECT_THAT(stale.err, HasSubstr("[RuntimePayload] removing stale lock file"));

  fs::remove(marker());
  const pid_t dead = fx::dead_pid();
  write_lock(lock(), "pid=" + std::to_string(dead) + "\n", std::chrono::seconds(0));
  ModeRun orphan = prepare({});
  EXPECT_EQ(orphan.exit_code, 0) << orphan.err;
  EXPECT_THAT(orphan.err, HasSubstr("[RuntimePayload] removing orphan lock file " +
                                    lock().string() + " owner_pid=" + std::to_string(dead)));
  expect_consistent_install("2026.12.1");
}

struct FailureCase {
  std::string name;
  fx::FixtureIndex index;
  std::vector<fx::FixtureEntry> entries;
  int exit_code;
  std::string error_part;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class PrepareFailureTest : public PrepareModeTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PrepareFailureTest, EachFailureHasItsExitCode) {
  const FailureCase& c = GetParam();
  if (c.name != "no_payload") {
    const fs::path archive = fx::write_payload_source(source(), c.index, c.entries);
    if (c.name == "missing_archive") fs::remove(archive);
    if (c.name == "corrupt_archive") std::ofstream(archive) << "garbage";
  }
  ModeRun json = prepare({"--json"});
  EXPECT_EQ(json.exit_code, c.exit_code) << json.out << json.err;
  boost::json::object doc = document(json);
  EXPECT_EQ(doc.size(), 5u) << json.out;
  EXPECT_EQ(doc.at("ok"), boost::json::value(false));
  EXPECT_THAT(std::string(doc.at("error").as_string()), HasSubstr(c.error_part));
  ModeRun text = prepare({});
  EXPECT_EQ(text.exit_code, c.exit_code);
  EXPECT_TRUE(text.out.empty());
  EXPECT_THAT(text.err, HasSubstr("runtime payload prepare failed: "));
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_FALSE(fs::exists(marker()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareFailureTest,
    ::testing::Values(
        FailureCase{"no_payload", {}, {}, 10, "bundled runtime payload manifest not available"},
        FailureCase{"missing_archive", {}, fx::node_payload(), 10, "runtime payload 资源缺失："},
        FailureCase{"seven_zip", {.format = "7z"}, {}, 10, "不支持的 runtime payload 压缩格式: 7z"},
        FailureCase{
            "corrupt_archive", {}, fx::node_payload(), 11, "解压 runtime payload tar.gz 失败("},
        FailureCase{
            "node_fails",
            {},
            fx::node_payload(true, 1),
            12,
            "runtime payload 冒烟校验失败：Node 可执行文件存在，但无法运行 OpenClaw 入口。"},
        FailureCase{"no_node",
                    {},
                    {fx::file("x", "y")},
                    12,
                    "runtime payload 校验失败：未找到 Node 可执行文件 "}),
    [](const auto& info) { return info.param.name; });

// The processes whose command line names a venv check folder of the process `owner`.
std::vector<int> venv_check_processes(int owner) {
  const std::string folder = "nuvra-core-tools-venv-" + std::to_string(owner) + "-";
  std::vector<int> found;
  for (const platform::ProcessTableEntry& entry : platform::process_table_snapshot()) {
    if (!platform::process_alive(entry.pid)) continue;
    for (const std::string& arg : entry.args) {
      if (arg.find(folder) == std::string::npos) continue;
      found.push_back(static_cast<int>(entry.pid));
      break;
    }
  }
  return found;
}

std::vector<fs::path> venv_check_folders(const fs::path& temporary, int owner) {
  std::vector<fs::path> found;
  const std::string prefix = "nuvra-core-tools-venv-" + std::to_string(owner) + "-";
  for (const auto& entry : fs::directory_iterator(temporary)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

// A run killed while its Core Tools check makes a venv (python, and the child it started, as
// ensurepip is): neither outlives it, and the next run removes the folder it left. The first
// venv this python makes never ends by itself; the next one is made at once.
TEST_F(PrepareModeTest, KilledDuringTheVenvCheckLeavesNoProcessAndTheNextRunClearsItsFolder) {
  auto entries = fx::node_payload();
  const std::string python =
      "#!/bin/sh\n"
      "[ \"$1 $2\" = \"-m venv\" ] || { echo Python 3.11.2; exit 0; }\n"
      "mkdir -p \"$3\"\n"
      "[ -e '" +
      (temp_path() / "venv-made").string() +
      "' ] && exit 0\n"
      "touch '" +
      (temp_path() / "venv-made").string() +
      "'\n"
      "sh -c 'sleep 300; :' \"$3\" &\n"
      "wait\n";
  entries.push_back(fx::file("core_tools/core-tools.json", "{}"));
  entries.push_back(fx::file("core_tools/python/bin/python3", python, 0755));
  entries.push_back(fx::file("core_tools/python/bin/pip3", "#!/bin/sh\necho pip 23.0\n", 0755));
  entries.push_back(fx::file("core_tools/git/bin/git", "#!/bin/sh\necho git version 2\n", 0755));
  fx::write_payload_source(source(), {}, entries);
  // A temporary folder of this test's own: another program of the suite that clears the
  // folders of dead checks must not take the one this test looks for.
  const fs::path temporary = temp_path() / "tmp";
  fs::create_directories(temporary);
  run_env_["TMPDIR"] = temporary.string();
  auto spawned =
      platform::spawn_process(platform::SpawnRequest{.program = program_.string(),
                                                     .args = {"--prepare-runtime-payload"},
                                                     .env = run_env_,
                                                     .capture_output = false});
  ASSERT_TRUE(spawned);
  const int prepare_pid = (*spawned)->pid();
  // Killed once the venv's python has started its own child.
  std::vector<int> checks;
  for (int i = 0; i < 6000; ++i) {
    checks = venv_check_processes(prepare_pid);
    if (checks.size() >= 2) break;
    auto ended = (*spawned)->try_wait();
    ASSERT_TRUE(ended && !*ended) << "the run ended before its venv check was seen";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(checks.size(), 2u) << "no venv check with a child of its own was seen";
  ASSERT_TRUE((*spawned)->kill());
  ASSERT_TRUE((*spawned)->wait());
  const bool ended = nuvra::testing::eventually([&] {
    return std::none_of(checks.begin(), checks.end(), [](int pid) {
      return platform::process_alive(static_cast<std::uint32_t>(pid));
    });
  });
  for (int pid : checks) ::kill(pid, SIGKILL);
  EXPECT_TRUE(ended) << "a venv check outlived the killed run";
  EXPECT_FALSE(venv_check_folders(temporary, prepare_pid).empty());

  ModeRun next = prepare({"--json"});
  ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_TRUE(venv_check_folders(temporary, prepare_pid).empty());
}

// A desktop that quits while its start-up hydrate runs a payload check ends at once: the check
// is ended with it instead of being waited for (its Node here never answers by itself), nothing
// half-checked becomes the active payload, and the next run hydrates it over what was left.
TEST_F(PrepareModeTest, ADesktopQuittingDuringItsStartUpHydrateDoesNotWaitForIt) {
  const fs::path mark = temp_path() / "node-check-pid";
  auto entries = fx::node_payload();
  const std::string node =
      "#!/bin/sh\n"
      "if [ \"$2\" = \"--version\" ]; then echo $$ > '" +
      mark.string() +
      "'; exec sleep 300; fi\n"
      "echo v24.16.0\n";
  entries[1] = fx::file("node-runtime/node.exe", node, 0755);
  fx::write_payload_source(source(), {}, entries);
  // Head-less: no display of anyone's is used.
  env_.unset("DISPLAY");
  env_.unset("WAYLAND_DISPLAY");
  auto spawned = platform::spawn_process(
      platform::SpawnRequest{.program = program_.string(), .args = {}, .capture_output = false});
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(nuvra::testing::eventually([&] {
    return fs::exists(mark) && !read_file(mark).empty();
  })) << "the hydrate's Node check never ran";
  const int check = std::atoi(read_file(mark).c_str());
  ASSERT_GT(check, 0);
  ASSERT_EQ(::kill((*spawned)->pid(), SIGTERM), 0);
  // The desktop ends while its check would still be running.
  const bool ended = nuvra::testing::eventually([&] {
    auto done = (*spawned)->try_wait();
    return done && *done;
  });
  if (!ended) {
    (void)(*spawned)->kill();
    (void)(*spawned)->wait();
  }
  const bool check_ended = nuvra::testing::eventually(
      [&] { return !platform::process_alive(static_cast<std::uint32_t>(check)); });
  if (!check_ended) ::kill(check, SIGKILL);
  EXPECT_TRUE(ended) << "the quit waited for the hydrate's check";
  EXPECT_TRUE(check_ended) << "the check outlived the desktop";
  auto active = storage::load_component_active_manifest(components(), "runtime-payload");
  EXPECT_TRUE(active && !*active) << "a half-checked payload became the active one";

  // The next run, with a Node that answers, installs the payload over what the quit left.
  fx::write_payload_source(source(), {}, fx::node_payload());
  ModeRun next = prepare({"--json"});
  ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
  expect_consistent_install("2026.12.1");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir() / "temp" / "runtime-payload", ec)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("install-")) << entry.path();
  }
}

// Many files, so a kill lands inside the unpacking as often as around it.
std::vector<fx::FixtureEntry> bulky_payload(int files) {
  auto entries = fx::node_payload();
  for (int i = 0; i < files; ++i) {
    entries.push_back(fx::file(
        "runtime/node_modules/pkg" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".js",
        std::string(2048, static_cast<char>('a' + i % 26))));
  }
  return entries;
}

TEST_F(PrepareModeTest, KilledAtRandomMomentsTheNextRunEndsReady) {
  // Two payloads to move between, so kills also land inside upgrades and their swaps.
  const fs::path a = temp_path() / "payload-a";
  const fs::path b = temp_path() / "payload-b";
  fx::write_payload_source(a, {.payload_version = "A"}, bulky_payload(1500));
  fx::write_payload_source(b, {.payload_version = "B"}, bulky_payload(1500));
  auto use = [&](const fs::path& from) {
    fs::remove_all(source());
    fs::create_directories(source());
    for (const auto& e : fs::directory_iterator(from))
      fs::copy(e.path(), source() / e.path().filename());
  };

  // How long one full install takes here, to spread the kills over it.
  use(a);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(prepare({}).exit_code, 0);
  const auto full = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);

  std::mt19937 random(20261219);
  long longest = full.count() * 9 / 10;
  // Rounds go on until 50 of them killed a run before it ended. The machine's load changes
  // while they run: a run that ended before its kill narrows the spread of later kills.
  int killed_mid_run = 0;
  for (int round = 0; round < 250 && killed_mid_run < 50; ++round) {
    const bool upgrade = round % 2 == 0;
    use(upgrade ? b : a);
    const std::string version = upgrade ? "B" : "A";
    auto spawned =
        platform::spawn_process(platform::SpawnRequest{.program = program_.string(),
                                                       .args = {"--prepare-runtime-payload"},
                                                       .capture_output = false});
    ASSERT_TRUE(spawned);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<long>(0, longest)(random)));
    auto early = (*spawned)->try_wait();
    ASSERT_TRUE(early);
    if (!*early) {
      ++killed_mid_run;
      ASSERT_TRUE((*spawned)->kill());
    } else {
      longest = std::max<long>(longest * 3 / 4, 1000);
    }
    ASSERT_TRUE((*spawned)->wait());

    ModeRun next = prepare({"--json"});
    ASSERT_EQ(next.exit_code, 0) << "round " << round << ": " << next.out << next.err;
    EXPECT_EQ(document(next).at("ready"), boost::json::value(true));
    expect_consistent_install(version, true);
  }
  EXPECT_GE(killed_mid_run, 50);
}

}  // namespace
}  // namespace nuvra
