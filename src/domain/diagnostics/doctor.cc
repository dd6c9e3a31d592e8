// The doctor's checks, in their fixed order; every probe failure becomes a failed check.
#include "domain/diagnostics/doctor.h"

#include <map>
#include <system_error>

#include "runtime_payload/status.h"
#include "tool_launch/extended_path.h"
#include "tool_launch/openclaw.h"
#include "tool_launch/tool_runners.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::domain::diagnostics {
namespace {

namespace fs = std::filesystem;
namespace rp = runtime_payload;
namespace vr = video_runtime;

constexpr std::string_view kLogTarget = "nuvra::commands::diagnostics::system_checks";

DoctorCheck check(std::string name, bool passed, std::string message,
                  std::optional<std::string> suggestion = std::nullopt) {
  return DoctorCheck{std::move(name), std::move(message), std::move(suggestion), passed};
}

// The payload's own executable when it has one, else the bare name on PATH.
DoctorCheck tool_check(std::string name, std::string_view tool,
                       std::optional<std::string> suggestion_without_managed,
                       std::optional<std::string> failed_suggestion) {
  const auto managed = tool_launch::resolve_bundled_runtime_tool(tool);
  const std::string program = managed ? utf8_lossy(managed->string()) : std::string(tool);
  auto version = tool_launch::run_tool_capture_output(program, {"--version"});
  std::optional<std::string> suggestion = managed ? std::nullopt : suggestion_without_managed;
  if (!version) {
    return check(std::move(name), false, "未安装",
                 failed_suggestion ? failed_suggestion : suggestion);
  }
  std::string message = managed ? *version + " (Nuvra managed: " + program + ")"
                                : *version + " (system PATH fallback)";
  return check(std::move(name), true, std::move(message), std::move(suggestion));
}

bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  const fs::file_status status = fs::status(p, ec);
  return !ec && fs::exists(status);
}

std::string mode_text(vr::VideoEngineMode mode) {
  switch (mode) {
    case vr::VideoEngineMode::kReal:
      return "real";
    case vr::VideoEngineMode::kStub:
      return "stub";
    case vr::VideoEngineMode::kMissing:
      break;
  }
  return "missing";
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

DoctorCheck video_runtime_check(const vr::VideoEditorRuntimeStatus& health) {
  std::vector<std::string> lines, required, optional;
  for (const auto& e : health.engines) {
    const std::string where = e.executable_path ? *e.executable_path
                              : e.sentinel_path ? *e.sentinel_path
                                                : std::string("not found");
    lines.push_back(e.engine_id + ": " + mode_text(e.mode) + " @ " + where);
    if (e.mode != vr::VideoEngineMode::kMissing) continue;
    (e.engine_id == vr::kSceneCompatEngineId ? optional : required)
        .push_back(e.engine_id + " (" + e.source + ")");
  }
  std::optional<std::string> suggestion;
  if (!required.empty()) {
    std::string s =
        "补齐 video_runtime payload 或配置 NUVRA_RENDER_SIDECAR_BIN / NUVRA_VIDEO_YT_DLP。";
    s += " 缺失: " + joined(required, ", ");
    if (!optional.empty()) s += "。可选引擎未安装（不阻断首启）: " + joined(optional, ", ");
    suggestion = std::move(s);
  } else if (!optional.empty()) {
    suggestion = "可选视频预览引擎未安装，但不影响首启、gateway 或基础视频链路。缺失: " +
                 joined(optional, ", ");
  }
  return check("Nuvra Video Runtime", required.empty(), joined(lines, "\n"), std::move(suggestion));
}

DoctorCheck runtime_payload_check(const rp::RuntimePayloadStatus& s) {
  const std::vector<std::string> lines = {
      "expectedPayloadVersion=" + s.expected.payload_version.value_or("none"),
      "installedPayloadVersion=" + s.installed.payload_version.value_or("none"),
      "target=" + s.expected.target,
      "ready=" + bool_text(s.ready),
      "needsHydration=" + bool_text(s.needs_hydration),
      "coreToolsRequired=" + bool_text(s.expected.core_tools_required),
      "coreToolsInstalled=" + bool_text(s.installed.core_tools_installed),
      "missingNodeRuntime=" + bool_text(s.drift.missing_node_runtime),
      "missingOpenClawRuntime=" + bool_text(s.drift.missing_openclaw_runtime),
      "missingCoreTools=" + bool_text(s.drift.missing_core_tools),
      "versionMismatch=" + bool_text(s.drift.version_mismatch),
      "effectiveSource=" + s.effective.source,
      "message=" + s.message.value_or("none"),
  };
  std::optional<std::string> suggestion;
  if (s.needs_hydration && s.expected.available) {
    suggestion =
        "Use Runtime Operations repair, Setup repair, or run hydrate_runtime_payload_if_needed.";
  }
  return check("Nuvra Runtime Payload", s.ready && !s.needs_hydration, joined(lines, "\n"),
               std::move(suggestion));
}

DoctorCheck on_device_check(const OnDeviceCapabilitiesReport& report) {
  std::map<std::string, std::string, std::less<>> commands;
  for (const auto& c : report.suggested_commands) commands.emplace(c.id, c.command);
  std::vector<std::string> lines;
  bool passed = true;
  std::optional<std::string> suggestion;
  for (const auto* list : {&report.hardware, &report.runtime_assets, &report.model_endpoints,
                           &report.serve_processes}) {
    for (const auto& i : *list) {
      lines.push_back(i.label + ": " + std::string(on_device_status_text(i.status)) + " - " +
                      i.summary);
      if (i.status == OnDeviceCapabilityStatus::kNeedsSetup ||
          i.status == OnDeviceCapabilityStatus::kFailed) {
        passed = false;
      }
      for (const auto& id : i.suggested_command_ids) {
        if (suggestion) break;
        if (auto found = commands.find(id); found != commands.end()) {
          suggestion = "Suggested command: " + found->second;
        }
      }
    }
  }
  return check("Nuvra On-device Capabilities", passed, joined(lines, "\n"), std::move(suggestion));
}

DoctorCheck openclaw_doctor_check(const Result<std::string>& output,
                                  const tool_launch::DaemonReport& daemon) {
  if (!output) return check("OpenClaw Doctor", false, output.error().text());
  std::string message = *output;
  if (daemon.supported && daemon.installed && daemon.started) {
    const std::string before = message;
    replace_all(message, "Gateway not running.",
                "Nuvra-managed gateway is running via LaunchAgent.");
    replace_all(message, "Gateway service not installed.",
                "Nuvra-managed gateway LaunchAgent is installed.");
    if (message != before) {
      message += "\n[Nuvra] gateway daemon confirmed: method=" + daemon.method +
                 " detail=" + daemon.detail;
    }
  }
  const std::string lower = ascii_lowercase(message);
  bool passed = message.find("✗") == std::string::npos;
  for (std::string_view marker :
       {"invalid", "failed", R"("status":"error")", R"("ok":false)", "not found"}) {
    if (lower.find(marker) != std::string::npos) passed = false;
  }
  return check("OpenClaw Doctor", passed, std::move(message));
}

std::vector<DoctorCheck> run_doctor_inner(const std::optional<rp::RuntimePayloadStatus>& payload) {
  NUVRA_LOG_INFO(kLogTarget, "[诊断] 开始运行系统诊断...");
  std::vector<DoctorCheck> checks;

  NUVRA_LOG_INFO(kLogTarget, "[诊断] 检查 OpenClaw 安装状态...");
  const bool openclaw = tool_launch::resolve_openclaw_command().has_value();
  NUVRA_LOG_INFO(kLogTarget, "[诊断] OpenClaw 安装: {}", openclaw ? "✓" : "✗");
  checks.push_back(
      openclaw ? check("OpenClaw 安装", true, "OpenClaw 已安装")
               : check("OpenClaw 安装", false, "OpenClaw 未安装", "运行: npm install -g openclaw"));

  checks.push_back(tool_check("Node.js", "node", std::nullopt, "请安装 Node.js 22+"));
  checks.push_back(tool_check("Python", "python3",
                              "Nuvra Core Tools Python 未就绪，将尝试系统 Python。", std::nullopt));
  checks.push_back(
      tool_check("Git", "git", "Nuvra Core Tools Git 未就绪，将尝试系统 Git。", std::nullopt));

  // The runtime configuration document (nuvra-runtime-config.json, where the token lives).
  const fs::path config = tool_launch::gateway_token_file();
  checks.push_back(metadata_readable(config)
                       ? check("配置文件", true, "配置文件存在: " + utf8_lossy(config.string()))
                       : check("配置文件", false, "配置文件不存在", "运行 openclaw 初始化配置"));
  const fs::path env = tool_launch::openclaw_env_file();
  checks.push_back(metadata_readable(env)
                       ? check("环境变量", true, "环境变量文件存在: " + utf8_lossy(env.string()))
                       : check("环境变量", false, "环境变量文件不存在", "请配置 AI API Key"));

  checks.push_back(video_runtime_check(vr::collect_video_runtime_health()));
  if (payload) checks.push_back(runtime_payload_check(*payload));
  checks.push_back(on_device_check(detect_local_model_servers(payload)));
  if (openclaw) {
    const Result<std::string> output = tool_launch::run_shell_args({"doctor"});
    checks.push_back(openclaw_doctor_check(output, tool_launch::gateway_daemon_status()));
  }
  return checks;
}

Result<std::vector<DoctorCheck>> run_doctor() {
  auto status = rp::runtime_payload_status();
  return run_doctor_inner(status ? std::optional<rp::RuntimePayloadStatus>(*status) : std::nullopt);
}

}  // namespace nuvra::domain::diagnostics
