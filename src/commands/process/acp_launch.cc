// Launch specifications of the ACP sources and the spawn's building blocks.
#include "commands/process/acp_launch.h"

#include <algorithm>

#include "platform/environment.h"
#include "storage_plane/state_layout.h"
#include "utils/secret_patterns.h"
#include "utils/text.h"

namespace nuvra::commands::process {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPassThrough[] = {
    "HOME",        "USERPROFILE", "APPDATA",  "LOCALAPPDATA",   "SystemRoot", "ComSpec",
    "TMPDIR",      "TEMP",        "TMP",      "LANG",           "LC_ALL",     "HTTP_PROXY",
    "HTTPS_PROXY", "ALL_PROXY",   "NO_PROXY", "XDG_CONFIG_HOME"};

std::vector<std::string_view> credential_names(std::string_view source_id) {
  if (source_id == "codex_local") return {"CODEX_API_KEY", "OPENAI_API_KEY", "OPENAI_BASE_URL"};
  if (source_id == "claude_local") return {"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL"};
  if (source_id == "gemini_local") {
    return {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_CLOUD_PROJECT"};
  }
  if (source_id == "hermes_local") return {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "NOUS_API_KEY"};
  return {};
}

// Whether `path` is `base` or lies beneath it, by components.
bool within(const fs::path& path, const fs::path& base) {
  auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  return b == base.end();
}

}  // namespace

AcpSourceLaunchSpec build_acp_source_launch_spec(std::string_view source_id) {
  return domain::execution::resolve_executor_source_launch(trim(source_id), true);
}

AcpSourceLaunchSpec launch_spec_for_interface(AcpSourceLaunchSpec spec) {
  for (const char* name : {"OPENCLAW_GATEWAY_TOKEN", "OPENCLAW_GATEWAY_PASSWORD"}) {
    if (auto it = spec.env.find(name); it != spec.env.end()) it->second = kRedactedSecret;
  }
  return spec;
}

Status check_acp_window(std::string_view window_label) {
  if (window_label == "main" || window_label == "nuvra-chat-window") return ok();
  return fail(std::string(kAcpWindowRefused));
}

Result<fs::path> resolve_acp_workspace(const std::optional<std::string>& requested) {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  const fs::path candidate = requested && !is_blank(*requested) ? fs::path(*requested) : temp;
  const fs::path canonical = fs::canonical(candidate, ec);
  if (ec) return fail("ACP workspace 不可访问: {}", ec.message());
  if (!fs::is_directory(canonical, ec)) return fail("ACP workspace 必须是目录");
  if (const fs::path canonical_temp = fs::canonical(temp, ec); !ec && canonical == canonical_temp) {
    return canonical;
  }
  if (const fs::path projects = fs::canonical(storage_plane::projects_dir(), ec);
      !ec && within(canonical, projects)) {
    return canonical;
  }
  // Run workspace bindings are kept by the operations store; this build records none yet.
  return fail("ACP workspace 未绑定到 Nuvra project/run");
}

std::string resolve_windows_program(std::string_view program, std::string_view path_value,
                                    const fs::path& extra_dir) {
  if (program.find_first_of("/\\:") != std::string_view::npos ||
      fs::path(program).has_extension()) {
    return std::string(program);
  }
  std::vector<fs::path> dirs;
  for (std::string_view entry : platform::split_path_list(path_value)) dirs.emplace_back(entry);
  dirs.push_back(extra_dir);
  for (const fs::path& dir : dirs) {
    // The Windows forms first; the host's bare executable stands in for them here.
    for (std::string_view ext : {".exe", ".cmd", ".bat", ""}) {
      const fs::path file = dir / (std::string(program) + std::string(ext));
      std::error_code ec;
      if (fs::is_regular_file(file, ec)) return file.string();
    }
  }
  return std::string(program);
}

std::map<std::string, std::string> acp_child_env(std::string_view source_id,
                                                 const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> out;
  for (std::string_view name : kPassThrough) {
    if (auto value = platform::env_raw_text(std::string(name).c_str()))
      out[std::string(name)] = *value;
  }
  for (std::string_view name : credential_names(trim(source_id))) {
    if (auto value = platform::env_raw_text(std::string(name).c_str()))
      out[std::string(name)] = *value;
  }
  for (const auto& [name, value] : env) out[name] = value;
  return out;
}

std::optional<std::map<std::string, std::string>> load_acp_session_skill_projection(
    std::string_view source_id, std::string_view session_key) {
  if (trim(source_id).empty() || trim(session_key).empty()) return std::nullopt;
  // The skills subsystem writes no session projection in this build.
  return std::nullopt;
}

}  // namespace nuvra::commands::process
