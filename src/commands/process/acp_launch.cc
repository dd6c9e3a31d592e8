// Launch specifications of the ACP sources and the spawn's building blocks.
#include "commands/process/acp_launch.h"

#include <algorithm>

#include "commands/skills/agent_projection.h"
#include "commands/skills/computer_use_tools.h"
#include "commands/skills/skill_records.h"
#include "domain/execution_ledger/run_workspace_bindings.h"
#include "platform/environment.h"
#include "storage/atomic_file.h"
#include "storage_plane/state_layout.h"
#include "utils/record.h"
#include "utils/secret_patterns.h"
#include "utils/text.h"

namespace nuvra::commands::process {

namespace fs = std::filesystem;

namespace {

// Names copied over from this program's own environment. The spawn clears the child's environment,
// so a name absent here is not inherited by default; PATH is not listed and reaches a child only
// if a later layer supplies it.
constexpr std::string_view kPassThrough[] = {
    "HOME",        "USERPROFILE", "APPDATA",  "LOCALAPPDATA",   "SystemRoot", "ComSpec",
    "TMPDIR",      "TEMP",        "TMP",      "LANG",           "LC_ALL",     "HTTP_PROXY",
    "HTTPS_PROXY", "ALL_PROXY",   "NO_PROXY", "XDG_CONFIG_HOME"};

// Compares whole ids, so acp_child_env trims the id first. An unlisted id yields no names and the
// child then inherits no credentials; claude_local, for instance, does not pick up OPENAI_API_KEY
// by this route.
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
  // Comparing components keeps /a/bc out of /a/b, which a plain string prefix would let in.
  // Nothing resolves ".." or links here, so both paths must already be canonical. An empty base
  // matches every path, hence the callers' test of ec beforehand.
  auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  return b == base.end();
}

}  // namespace

AcpSourceLaunchSpec build_acp_source_launch_spec(std::string_view source_id) {
  return domain::execution::resolve_executor_source_launch(trim(source_id), true);
}

AcpSourceLaunchSpec launch_spec_for_interface(AcpSourceLaunchSpec spec) {
  for (const char* name : {"OPENCLAW_GATEWAY_TOKEN", "OPENCLAW_GATEWAY_PASSWORD"}) {
    // Only entries that exist are masked, so the answer still shows whether a secret is set. The
    // spec came in by value and the caller's own keeps the real text.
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
  // A missing or blank request means the temporary directory.
  const fs::path candidate = requested && !is_blank(*requested) ? fs::path(*requested) : temp;
  // Resolves links and ".." before any comparison, so a link inside Projects that points elsewhere
  // is judged by its target. A path that does not exist fails here.
  const fs::path canonical = fs::canonical(candidate, ec);
  if (ec) return fail("ACP workspace 不可访问: {}", ec.message());
  if (!fs::is_directory(canonical, ec)) return fail("ACP workspace 必须是目录");
  // Both sides are canonical because the temporary directory may itself be a link. Only an exact
  // match passes; a folder beneath it must qualify through the tests below.
  if (const fs::path canonical_temp = fs::canonical(temp, ec); !ec && canonical == canonical_temp) {
    return canonical;
  }
  // If Projects does not exist yet, ec is set and this test is skipped rather than failing the
  // request.
  if (const fs::path projects = fs::canonical(storage_plane::projects_dir(), ec);
      !ec && within(canonical, projects)) {
    return canonical;
  }
  // Queried last, so a temporary or Projects workspace needs no ledger access.
  NUVRA_TRY_LET(auto bindings, domain::execution_ledger::query_run_workspace_bindings());
  for (const auto& binding : bindings) {
    // A binding whose folder is gone sets ec and is passed over; the others still count.
    const fs::path bound = fs::canonical(binding.path, ec);
    if (!ec && within(canonical, bound)) return canonical;
  }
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
  // Directories form the outer loop, so a ".cmd" in an early directory wins over an ".exe" in a
  // later one.
  for (const fs::path& dir : dirs) {
    // The Windows forms first; the host's bare executable stands in for them here.
    for (std::string_view ext : {".exe", ".cmd", ".bat", ""}) {
      const fs::path file = dir / (std::string(program) + std::string(ext));
      std::error_code ec;
      if (fs::is_regular_file(file, ec)) return file.string();
    }
  }
  // Not finding the program is no error here; the bare name goes back to the caller.
  return std::string(program);
}

std::map<std::string, std::string> acp_child_env(std::string_view source_id,
                                                 const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> out;
  for (std::string_view name : kPassThrough) {
    // An unset variable is left out, not passed as empty text.
    if (auto value = platform::env_raw_text(std::string(name).c_str()))
      out[std::string(name)] = *value;
  }
  for (std::string_view name : credential_names(trim(source_id))) {
    if (auto value = platform::env_raw_text(std::string(name).c_str()))
      out[std::string(name)] = *value;
  }
  // Written last so the specification wins: an OPENAI_BASE_URL in `env` replaces the one inherited
  // from the program.
  for (const auto& [name, value] : env) out[name] = value;
  return out;
}

std::optional<std::map<std::string, std::string>> load_acp_session_skill_projection(
    std::string_view source_id, std::string_view session_key) {
  const std::string_view source = trim(source_id);
  const std::string_view key = trim(session_key);
  if (source.empty() || key.empty()) return std::nullopt;
  std::optional<std::string> revision;
  // These sources have a projection folder that depends on the registry revision, so without a
  // revision there is no folder to look in. Other sources pass an empty revision.
  if (skills::is_nuvra_runtime_source(source)) {
    auto current = skills::unscoped_skills_registry_revision();
    if (!current) return std::nullopt;
    revision = std::move(*current);
  }
  // Whatever is missing or does not read leaves the projection out; it never fails a spawn.
  const fs::path root = skills::agent_skill_projection_root(source, key, revision);
  const fs::path skills_dir = root / "skills";
  const fs::path manifest_path = root / "manifest.json";
  std::error_code ec;
  if (!fs::exists(skills_dir, ec) || !fs::exists(manifest_path, ec)) return std::nullopt;
  auto text = storage::read_file_if_exists(manifest_path);
  // Covers both a failed read and a manifest that vanished after the check above.
  if (!text || !*text) return std::nullopt;
  auto manifest = from_json_text<skills::AgentSkillProjectionManifest>(**text);
  if (!manifest) return std::nullopt;
  std::optional<fs::path> tool_file;
  // The tool manifest is optional: when its file is missing, the projection is still returned,
  // just without it.
  if (manifest->tools_dir) {
    const fs::path file = fs::path(*manifest->tools_dir) / std::string(skills::kToolManifestFileName);
    if (fs::exists(file, ec)) tool_file = file;
  }
  // Only the variables are kept. spawn_acp_process writes them after acp_child_env's, so they win
  // on equal names.
  return skills::build_agent_skill_projection_result(source, key, root, skills_dir, manifest_path, 0,
                                                     tool_file, 0)
      .env;
}

}  // namespace nuvra::commands::process
