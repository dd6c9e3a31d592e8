// The doctor's checks: each report-reading check's rules on tables of reports, and whole runs
// in a fresh data directory with stand-in tools on PATH, a managed runtime root and a fake
// OpenClaw whose doctor prints what each case needs.
#include "domain/diagnostics/doctor.h"

#include <gtest/gtest.h>

#include <fstream>

#include "runtime_payload/paths.h"
#include "storage/component_store.h"
#include "testing/test_environment.h"
#include "tool_launch/openclaw.h"

namespace nuvra::domain::diagnostics {

void PrintTo(const DoctorCheck& c, std::ostream* os) { *os << to_json_text(c); }

namespace {

namespace fs = std::filesystem;
namespace vr = video_runtime;
namespace rp = runtime_payload;
using Mode = vr::VideoEngineMode;
using St = OnDeviceCapabilityStatus;

vr::VideoEngineHealth engine(std::string_view id, std::string source, Mode mode,
                             std::optional<std::string> exe = std::nullopt,
                             std::optional<std::string> sentinel = std::nullopt) {
  vr::VideoEngineHealth e;
  e.engine_id = std::string(id);
  e.source = std::move(source);
  e.mode = mode;
  e.executable_path = std::move(exe);
  e.sentinel_path = std::move(sentinel);
  return e;
}

vr::VideoEditorRuntimeStatus health(Mode render, Mode scene, Mode resolver) {
  vr::VideoEditorRuntimeStatus h;
  h.engines = {engine(vr::kRenderSidecarEngineId, "render-sidecar", render, "/r/nuvra-render"),
               engine(vr::kSceneCompatEngineId, "external-scene", scene, std::nullopt, "/s/ready"),
               engine(vr::kRemoteResolverEngineId, "yt-dlp", resolver)};
  return h;
}

TEST(DoctorChecks, VideoRuntime) {
  const std::string message =
      "nuvra.video.render-sidecar-export: {0} @ /r/nuvra-render\n"
      "nuvra.video.scene-compat-preview: {1} @ /s/ready\n"
      "nuvra.video.remote-resolver: {2} @ not found";
  const struct {
    Mode render, scene, resolver;
    bool passed;
    std::optional<std::string> suggestion;
  } cases[] = {
      {Mode::kReal, Mode::kReal, Mode::kStub, true, std::nullopt},
      // Only the optional preview engine missing: passes, with the optional-engine note.
      {Mode::kReal, Mode::kMissing, Mode::kReal, true,
       "可选视频预览引擎未安装，但不影响首启、gateway 或基础视频链路。缺失: "
       "nuvra.video.scene-compat-preview (external-scene)"},
      {Mode::kMissing, Mode::kReal, Mode::kMissing, false,
       "补齐 video_runtime payload 或配置 NUVRA_RENDER_SIDECAR_BIN / NUVRA_VIDEO_YT_DLP。 缺失: "
       "nuvra.video.render-sidecar-export (render-sidecar), nuvra.video.remote-resolver (yt-dlp)"},
      {Mode::kReal, Mode::kMissing, Mode::kMissing, false,
       "补齐 video_runtime payload 或配置 NUVRA_RENDER_SIDECAR_BIN / NUVRA_VIDEO_YT_DLP。 缺失: "
       "nuvra.video.remote-resolver (yt-dlp)。可选引擎未安装（不阻断首启）: "
       "nuvra.video.scene-compat-preview (external-scene)"},
  };
  const auto word = [](Mode m) {
    return m == Mode::kReal ? "real" : m == Mode::kStub ? "stub" : "missing";
  };
  for (const auto& c : cases) {
    const DoctorCheck got = video_runtime_check(health(c.render, c.scene, c.resolver));
    std::string want = message;
    want.replace(want.find("{0}"), 3, word(c.render));
    want.replace(want.find("{1}"), 3, word(c.scene));
    want.replace(want.find("{2}"), 3, word(c.resolver));
    EXPECT_EQ(got.name, "Nuvra Video Runtime");
    EXPECT_EQ(got.message, want);
    EXPECT_EQ(got.passed, c.passed) << want;
    EXPECT_EQ(got.suggestion, c.suggestion) << want;
  }
}

TEST(DoctorChecks, RuntimePayload) {
  rp::RuntimePayloadStatus s;
  s.expected.payload_version = "2026.3.1";
  s.expected.target = "windows-x64";
  s.expected.core_tools_required = true;
  s.effective.source = "bundled";
  s.drift.missing_core_tools = true;
  s.ready = true;
  const DoctorCheck ready = runtime_payload_check(s);
  EXPECT_EQ(ready.message,
            "expectedPayloadVersion=2026.3.1\ninstalledPayloadVersion=none\ntarget=windows-x64\n"
            "ready=true\nneedsHydration=false\ncoreToolsRequired=true\ncoreToolsInstalled=false\n"
            "missingNodeRuntime=false\nmissingOpenClawRuntime=false\nmissingCoreTools=true\n"
            "versionMismatch=false\neffectiveSource=bundled\nmessage=none");
  EXPECT_TRUE(ready.passed);
  EXPECT_EQ(ready.suggestion, std::nullopt);

  const struct {
    bool ready, needs_hydration, available, passed, suggested;
  } cases[] = {
      {true, false, true, true, false},
      // Ready but due a hydrate: failed, and the repair hint only when a payload ships.
      {true, true, true, false, true},
      {true, true, false, false, false},
      {false, false, true, false, false},
  };
  for (const auto& c : cases) {
    s.ready = c.ready;
    s.needs_hydration = c.needs_hydration;
    s.expected.available = c.available;
    s.message = "runtime payload 需要修复或升级";
    const DoctorCheck got = runtime_payload_check(s);
    EXPECT_EQ(got.passed, c.passed);
    EXPECT_EQ(got.suggestion.has_value(), c.suggested);
    EXPECT_TRUE(got.message.ends_with("\nmessage=runtime payload 需要修复或升级"));
  }
}

OnDeviceCapabilityItem on_device_item(std::string label, St status, std::string summary,
                                      std::vector<std::string> ids = {}) {
  OnDeviceCapabilityItem i;
  i.label = std::move(label);
  i.status = status;
  i.summary = std::move(summary);
  i.suggested_command_ids = std::move(ids);
  return i;
}

TEST(DoctorChecks, OnDeviceCapabilities) {
  OnDeviceCapabilitiesReport r;
  r.hardware = {on_device_item("CPU", St::kReady, "8 logical CPU threads detected"),
                on_device_item("GPU", St::kUnknown, "later")};
  r.runtime_assets = {on_device_item("Nuvra Runtime Payload", St::kUnknown, "unavailable",
                                     {"not-listed", "nuvra-runtime-doctor"})};
  r.model_endpoints = {on_device_item("Ollama", St::kReady, "reachable", {"ollama-list"})};
  r.serve_processes = {on_device_item("Serve Processes", St::kReady, "markers")};
  r.suggested_commands = {{"ollama-list", "List", "ollama list", "manual"},
                          {"nuvra-runtime-doctor", "Inspect", "nuvra runtime doctor", "manual"}};
  DoctorCheck got = on_device_check(r);
  EXPECT_EQ(got.message,
            "CPU: ready - 8 logical CPU threads detected\nGPU: unknown - later\n"
            "Nuvra Runtime Payload: unknown - unavailable\nOllama: ready - reachable\n"
            "Serve Processes: ready - markers");
  // Unknown items do not fail it; the first id in walking order that names a command wins.
  EXPECT_TRUE(got.passed);
  EXPECT_EQ(got.suggestion, "Suggested command: nuvra runtime doctor");

  for (St failing : {St::kNeedsSetup, St::kFailed}) {
    r.serve_processes[0].status = failing;
    EXPECT_FALSE(on_device_check(r).passed);
  }
  r.runtime_assets[0].suggested_command_ids = {"not-listed"};
  EXPECT_EQ(on_device_check(r).suggestion, "Suggested command: ollama list");
  r.model_endpoints[0].suggested_command_ids.clear();
  EXPECT_EQ(on_device_check(r).suggestion, std::nullopt);
}

TEST(DoctorChecks, OpenClawDoctorOutput) {
  const tool_launch::DaemonReport windows{
      false, "direct_process", false, false, false, "current daemon inspection is not implemented"};
  const struct {
    std::string output;
    bool passed;
  } cases[] = {
      {"Doctor complete. Everything looks healthy.", true},
      {"Gateway: FAILED to connect", false},
      {"config is Invalid", false},
      {"✗ channels", false},
      {R"({"ok":false,"checks":[]})", false},
      {R"({"status":"error"})", false},
      {"binary Not Found", false},
      // The fragments need their quotes.
      {R"({"ok": false, "status": "error"})", true},
  };
  for (const auto& c : cases) {
    const DoctorCheck got = openclaw_doctor_check(c.output, windows);
    EXPECT_EQ(got.name, "OpenClaw Doctor");
    EXPECT_EQ(got.message, c.output);
    EXPECT_EQ(got.passed, c.passed) << c.output;
    EXPECT_EQ(got.suggestion, std::nullopt);
  }
  const DoctorCheck error = openclaw_doctor_check(fail("找不到 openclaw 命令"), windows);
  EXPECT_FALSE(error.passed);
  EXPECT_EQ(error.message, "找不到 openclaw 命令");

  // A daemon that reports itself running rewrites the stale gateway lines and says so.
  const tool_launch::DaemonReport running{true, "launch_agent", true, true, false, "ok"};
  const DoctorCheck rewritten = openclaw_doctor_check(
      "Gateway not running.\nGateway service not installed.\nGateway not running.", running);
  EXPECT_EQ(rewritten.message,
            "Nuvra-managed gateway is running via LaunchAgent.\n"
            "Nuvra-managed gateway LaunchAgent is installed.\n"
            "Nuvra-managed gateway is running via LaunchAgent.\n"
            "[Nuvra] gateway daemon confirmed: method=launch_agent detail=ok");
  EXPECT_TRUE(rewritten.passed);
  EXPECT_EQ(openclaw_doctor_check("all good", running).message, "all good");
  EXPECT_EQ(openclaw_doctor_check("Gateway not running.", windows).message, "Gateway not running.");
}

class DoctorRunTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    for (const char* name :
         {"OPENCLAW_STATE_DIR", "CLAWDBOT_STATE_DIR", "OPENCLAW_CONFIG_DIR",
          "NUVRA_RENDER_SIDECAR_BIN", "NUVRA_VIDEO_YT_DLP", "NUVRA_SCENE_COMPAT_RUNTIME_DIR"}) {
      env_.unset(name);
    }
    // The pinned nvm folder comes first on the extended PATH, before the machine's own tools.
    bin_ = temp_path() / "home/.nvm/versions/node/v22.22.0/bin";
    fs::create_directories(bin_);
    script(bin_ / "node", "echo v24.15.0");
    script(bin_ / "python3", "echo 'Python 3.11.2'");
    // Exit code 0 and nothing printed still counts as an answer.
    script(bin_ / "git", "exit 0");
    env_.set("PATH", (temp_path() / "empty").string());
    // A closed port: no Ollama answers.
    set_ollama_probe_port_for_testing(1);
  }
  void TearDown() override { set_ollama_probe_port_for_testing(std::nullopt); }
  void script(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  static std::vector<std::string> names(const std::vector<DoctorCheck>& checks) {
    std::vector<std::string> out;
    for (const auto& c : checks) out.push_back(c.name);
    return out;
  }
  fs::path bin_;
};

TEST_F(DoctorRunTest, NoOpenClawAndNoPayloadStatus) {
  const std::vector<DoctorCheck> checks = run_doctor_inner(std::nullopt);
  ASSERT_EQ(names(checks), (std::vector<std::string>{"OpenClaw 安装", "Node.js", "Python", "Git",
                                                     "配置文件", "环境变量", "Nuvra Video Runtime",
                                                     "Nuvra On-device Capabilities"}));
  EXPECT_EQ(checks[0], (DoctorCheck{"OpenClaw 安装", "OpenClaw 未安装",
                                    "运行: npm install -g openclaw", false}));
  EXPECT_EQ(checks[1], (DoctorCheck{"Node.js", "v24.15.0 (system PATH fallback)", {}, true}));
  EXPECT_EQ(checks[2], (DoctorCheck{"Python", "Python 3.11.2 (system PATH fallback)",
                                    "Nuvra Core Tools Python 未就绪，将尝试系统 Python。", true}));
  EXPECT_EQ(checks[3], (DoctorCheck{"Git", " (system PATH fallback)",
                                    "Nuvra Core Tools Git 未就绪，将尝试系统 Git。", true}));
  EXPECT_EQ(checks[4],
            (DoctorCheck{"配置文件", "配置文件不存在", "运行 openclaw 初始化配置", false}));
  EXPECT_EQ(checks[5], (DoctorCheck{"环境变量", "环境变量文件不存在", "请配置 AI API Key", false}));
  EXPECT_FALSE(checks[6].passed);
  // Nothing serves models here: the process item needs setup, and the payload item comes
  // first with its command.
  EXPECT_FALSE(checks[7].passed);
  EXPECT_EQ(checks[7].suggestion, "Suggested command: nuvra runtime doctor");
  EXPECT_NE(checks[7].message.find("Nuvra Runtime Payload: unknown - Runtime payload status is "
                                   "unavailable"),
            std::string::npos)
      << checks[7].message;

  script(bin_ / "node", "exit 1");
  script(bin_ / "git", "echo 'not a git' >&2; exit 127");
  const std::vector<DoctorCheck> bare = run_doctor_inner(std::nullopt);
  EXPECT_EQ(bare[1], (DoctorCheck{"Node.js", "未安装", "请安装 Node.js 22+", false}));
  EXPECT_EQ(bare[3],
            (DoctorCheck{"Git", "未安装", "Nuvra Core Tools Git 未就绪，将尝试系统 Git。", false}));
}

TEST_F(DoctorRunTest, ManagedToolsFilesAndOpenClawDoctor) {
  const fs::path components = data_dir() / "components";
  ASSERT_TRUE(storage::activate_component_version(
      components, "runtime-payload", storage::new_component_activation("1", "windows-x64")));
  const fs::path node = rp::bundled_node_executable();
  script(node, "echo v24.15.0");
  script(rp::core_tools_git_dir() / "bin" / "git.exe", "echo 'git version 2.45.0'");
  const fs::path config = tool_launch::gateway_token_file();
  fs::create_directories(config.parent_path());
  std::ofstream(config) << "{}";
  env_.set("OPENCLAW_STATE_DIR", (temp_path() / "claw").string());
  fs::create_directories(temp_path() / "claw");
  std::ofstream(temp_path() / "claw" / "env") << "OPENAI_API_KEY=x\n";
  // The system OpenClaw (no managed entry and no install marker): its doctor gets the token.
  script(bin_ / "openclaw",
         "[ \"$1\" = doctor ] || exit 9\n"
         "[ -n \"$OPENCLAW_GATEWAY_TOKEN\" ] || { echo 'token missing'; exit 0; }\n"
         "echo 'Gateway: reachable'");

  rp::RuntimePayloadStatus status;
  status.expected.available = true;
  status.needs_hydration = true;
  status.effective.source = "bundled";
  const std::vector<DoctorCheck> checks = run_doctor_inner(status);
  ASSERT_EQ(checks.size(), 10u) << names(checks).back();
  EXPECT_EQ(checks[0], (DoctorCheck{"OpenClaw 安装", "OpenClaw 已安装", {}, true}));
  EXPECT_EQ(checks[1].message, "v24.15.0 (Nuvra managed: " + node.string() + ")");
  EXPECT_EQ(checks[2].suggestion, "Nuvra Core Tools Python 未就绪，将尝试系统 Python。");
  EXPECT_EQ(checks[3],
            (DoctorCheck{"Git",
                         "git version 2.45.0 (Nuvra managed: " +
                             (rp::core_tools_git_dir() / "bin" / "git.exe").string() + ")",
                         {},
                         true}));
  EXPECT_EQ(checks[4], (DoctorCheck{"配置文件", "配置文件存在: " + config.string(), {}, true}));
  EXPECT_EQ(
      checks[5],
      (DoctorCheck{
          "环境变量", "环境变量文件存在: " + (temp_path() / "claw" / "env").string(), {}, true}));
  EXPECT_EQ(checks[7].name, "Nuvra Runtime Payload");
  EXPECT_FALSE(checks[7].passed);
  EXPECT_TRUE(checks[7].suggestion.has_value());
  EXPECT_NE(checks[8].message.find("Nuvra Runtime Payload: needs_setup - Runtime payload needs "
                                   "hydration or repair"),
            std::string::npos)
      << checks[8].message;
  EXPECT_EQ(checks[9], (DoctorCheck{"OpenClaw Doctor", "Gateway: reachable\n", {}, true}));

  script(bin_ / "openclaw", "echo 'Config: INVALID'; exit 0");
  const std::vector<DoctorCheck> invalid = run_doctor_inner(std::nullopt);
  ASSERT_EQ(invalid.size(), 9u);
  EXPECT_EQ(invalid.back(), (DoctorCheck{"OpenClaw Doctor", "Config: INVALID\n", {}, false}));
  // A doctor that exits with an error fails the check with what it printed.
  script(bin_ / "openclaw", "echo 'gateway down' >&2; exit 1");
  EXPECT_EQ(run_doctor_inner(std::nullopt).back(),
            (DoctorCheck{"OpenClaw Doctor", "gateway down", {}, false}));
}

TEST_F(DoctorRunTest, TheRecordAsTheCommandAnswersIt) {
  EXPECT_EQ(to_json_text(DoctorCheck{"Git", "ok", {}, true}),
            R"({"name":"Git","passed":true,"message":"ok","suggestion":null})");
  EXPECT_EQ(to_json_text(DoctorCheck{"Git", "未安装", "x", false}),
            R"({"name":"Git","passed":false,"message":"未安装","suggestion":"x"})");
}

}  // namespace
}  // namespace nuvra::domain::diagnostics
