// The payload preparation mode and its failure classification.
#include "runtime_payload/prepare_mode.h"

#include <chrono>

#include "runtime_payload/install.h"
#include "runtime_payload/paths.h"
#include "storage_plane/data_dir.h"
#include "utils/logging.h"

namespace nuvra::runtime_payload {

namespace {

// Runs the hydrate as a command-line mode and turns its result into an exit code and text for the
// caller. The arguments give the source label and the output form; the hydrate's status or error
// then goes through one function that fills the output record, and failures get their exit code
// from the wording of the message.
constexpr std::string_view kModeLogTarget = "nuvra_desktop";

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// An unresolved data directory only leaves the field empty; it doesn't fail the run.
std::optional<std::string> manager_dir() {
  if (auto dir = storage_plane::resolve_data_dir()) return dir->string();
  return std::nullopt;
}

}  // namespace

// Matches case-sensitive pieces of the message, and the first group that fits wins: a text with
// both "manifest" and "校验失败" gives the resource code. Rewording an error elsewhere can thus change
// the exit code. The lock's busy message fits no group by its fixed wording.
int describe_runtime_payload_failure(std::string_view message) {
  if (contains_any(message,
                   {"资源缺失", "manifest", "压缩格式", "缺少目标平台", "not available"})) {
    return kExitPayloadResource;
  }
  if (contains_any(message, {"解压", "打开 runtime payload"})) return kExitPayloadExtract;
  if (contains_any(message, {"校验失败", "冒烟校验失败"})) return kExitPayloadVerify;
  if (contains_any(message, {"Permission", "permission", "权限", "owner"})) {
    return kExitPayloadPermission;
  }
  return kExitPayloadOther;
}

std::string prepare_source_label(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Drops the 9 characters of "--source=", so "--source=bundled-app" gives "bundled-app". The
    // first match wins, and a last "--source" without a value falls back to the installer label.
    if (args[i].starts_with("--source=")) return args[i].substr(9);
    if (args[i] == "--source" && i + 1 < args.size()) return args[i + 1];
  }
  return std::string(kSourceInstaller);
}

PrepareOutcome prepare_outcome(const Result<RuntimePayloadStatus>& hydrated, bool json_output,
                               std::uint64_t elapsed_ms) {
  std::optional<std::string> error;
  if (!hydrated) {
    error = hydrated.error().text();
  } else if (!hydrated->ready || hydrated->needs_hydration) {
    if (!hydrated->expected.available) {
      error = "bundled runtime payload manifest not available";
    } else {
      error = hydrated->message.value_or("runtime payload 未就绪");
    }
  }
  RuntimePayloadPrepareOutput output;
  output.elapsed_ms = elapsed_ms;
  output.manager_dir = manager_dir();
  PrepareOutcome outcome;
  if (error) {
    outcome.exit_code = describe_runtime_payload_failure(*error);
    output.error = *error;
    if (json_output) {
      // With JSON, failures go to the same stream as successes, so a caller parses one place and
      // reads the error field; plain text uses err.
      outcome.out = to_json_text(output, json::Style::kPretty) + "\n";
    } else {
      outcome.err = "runtime payload prepare failed: " + *error + "\n";
    }
    // The status fields stay at their defaults on this path, as there may be no status to read.
    return outcome;
  }
  const RuntimePayloadStatus& status = *hydrated;
  output.ok = true;
  output.ready = status.ready;
  output.needs_hydration = status.needs_hydration;
  output.target = status.expected.target;
  output.payload_version = status.installed.payload_version;
  output.node_version = status.installed.node_version;
  output.openclaw_version = status.installed.openclaw_version;
  if (json_output) {
    outcome.out = to_json_text(output, json::Style::kPretty) + "\n";
  } else {
    outcome.out = "runtime payload ready in " + std::to_string(elapsed_ms) + "ms\n";
  }
  return outcome;
}

PrepareOutcome run_runtime_payload_prepare_mode(std::span<const std::string> args) {
  NUVRA_LOG_INFO(kModeLogTarget,
                 "[RuntimePayload] Nuvra desktop binary entered installer prepare mode");
  const std::string source = prepare_source_label(args);
  bool json_output = false;
  for (const std::string& arg : args) json_output = json_output || arg == "--json";
  const auto started = std::chrono::steady_clock::now();
  // Not forced.
  Result<RuntimePayloadStatus> hydrated = hydrate_runtime_payload(false, source);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return prepare_outcome(hydrated, json_output, static_cast<std::uint64_t>(elapsed.count()));
}

}  // namespace nuvra::runtime_payload
