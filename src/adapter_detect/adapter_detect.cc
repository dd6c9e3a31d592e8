#include "adapter_detect/adapter_detect.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/executable.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "tool_launch/extended_path.h"
#include "tool_launch/openclaw.h"
#include "tool_launch/tool_runners.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::adapter_detect {

namespace fs = std::filesystem;

namespace {

// A hidden folder in the profile where a language's package manager installs command-line
// tools (cargo's).
constexpr std::string_view kToolchainBinFolder = ".cargo";

struct Cache {
  std::mutex mutex;
  std::optional<std::vector<CliAdapterInfo>> list;
};

// Never destroyed, as the table below: the start-up warm-up runs on a detached thread that
// may still be detecting when the process exits.
Cache& cache() {
  static Cache* const c = new Cache();
  return *c;
}

std::mutex& detection_lock() {
  static std::mutex* const lock = new std::mutex();
  return *lock;
}

std::atomic<std::uint64_t> g_detections{0};

void store(const std::vector<CliAdapterInfo>& list) {
  std::lock_guard lock(cache().mutex);
  cache().list = list;
}

std::string optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

std::string first_line(std::string_view text) {
  const std::size_t end = text.find('\n');
  return std::string(trim(text.substr(0, end)));
}

bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

}  // namespace

const std::vector<CliAdapterDefinition>& cli_adapter_definitions() {
  static const std::vector<CliAdapterDefinition>* const table =
      new std::vector<CliAdapterDefinition>{
          {"nuvra_runtime",
           "nuvra-runtime",
           "nuvra_native",
           {"nuvra", "nuvra-runtime", "nuvra_native", "nuvra-native"},
           "Nuvra Runtime",
           "nuvra",
           {"--version"},
           {"runtime", "serve", "--protocol", "acp", "--stdio", "--mode", "model"},
           "$APP/nuvra",
           1,
           true,
           false,
           true,
           LookupKind::kCommand},
          {"openclaw_gateway",
           "gateway",
           "openclaw_gateway",
           {"gateway"},
           "OpenClaw Gateway",
           "openclaw",
           {"--version"},
           {},
           "openclaw",
           1,
           true,
           false,
           true,
           LookupKind::kGateway},
          {"claude_local",
           "local",
           "claude",
           {"claude", "claude-code"},
           "Claude Code CLI",
           "claude",
           {"--version"},
           {"--print"},
           "claude",
           1,
           true,
           true,
           true,
           LookupKind::kCommand},
          {"codex_local",
           "local",
           "codex",
           {"codex"},
           "Codex CLI",
           "codex",
           {"--version"},
           {"--quiet"},
           "codex",
           1,
           true,
           true,
           true,
           LookupKind::kCommand},
          {"gemini_local",
           "local",
           "gemini",
           {"gemini"},
           "Gemini CLI",
           "gemini",
           {"--version"},
           {"--acp"},
           "gemini",
           1,
           true,
           true,
           true,
           LookupKind::kCommand},
          {"hermes_local",
           "local",
           "hermes",
           {"hermes", "hermes-agent"},
           "Hermes Agent",
           "hermes",
           {"--version"},
           {"acp"},
           "hermes",
           1,
           true,
           true,
           true,
           LookupKind::kCommand},
          {"pi_local",
           "local",
           "pi",
           {"pi", "pi-coding-agent"},
           "Pi CLI",
           "pi",
           {"--version"},
           {},
           "pi",
           1,
           true,
           true,
           true,
           LookupKind::kCommand},
          {"opencode_local",
           "local",
           "opencode",
           {"opencode"},
           "opencode CLI",
           "opencode",
           {"version"},
           {},
           "opencode",
           1,
           true,
           true,
           false,
           LookupKind::kCommand},
      };
  return *table;
}

std::optional<fs::path> first_existing_path_b(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    if (metadata_readable(candidate)) return candidate;
  }
  return std::nullopt;
}

namespace {

// The search path is read only when the bundled and known places miss.
template <class ExtendedPath, class FolderExists>
std::optional<std::string> resolve_cli_command(std::string_view command,
                                               ExtendedPath&& extended_path,
                                               FolderExists&& folder_exists) {
  if (command == "nuvra") {
    if (auto exe = platform::current_executable_path(); exe && exe->has_parent_path()) {
      const fs::path dir = exe->parent_path();
      const std::string name = platform::host_executable_name("nuvra");
      if (auto found = first_existing_path_b(
              {dir / name, dir / "runtime-helpers" / "nuvra-cli" / "bin" / name,
               dir / "resources" / "runtime-helpers" / "nuvra-cli" / "bin" / name})) {
        NUVRA_LOG_INFO(kAdapterLogTarget,
                       "[AdapterDetect] 在 bundled runtime helper 找到 nuvra: {}", found->string());
        return found->string();
      }
    }
  }
  std::vector<fs::path> known;
  if (auto profile = platform::known_folders().profile()) {
    known.push_back(*profile / "AppData" / "Roaming" / "npm" / (std::string(command) + ".cmd"));
    known.push_back(*profile / kToolchainBinFolder / "bin" / (std::string(command) + ".exe"));
  }
  known.push_back(tool_launch::program_files_dir() / "nodejs" / (std::string(command) + ".cmd"));
  // A file in a folder that is not there cannot be read either.
  std::erase_if(known, [&](const fs::path& p) { return !folder_exists(p.parent_path()); });
  if (auto found = first_existing_path_b(known)) {
    NUVRA_LOG_INFO(kAdapterLogTarget, "[AdapterDetect] 在已知路径找到 {}: {}", command,
                   found->string());
    return found->string();
  }
  // The search `where` makes, in this process: starting the stand-in per runtime made every
  // catalog listing wait on a child's pipes.
  const std::optional<fs::path> where = tool_launch::find_command_on_path(command, extended_path());
  if (!where) return std::nullopt;
  if (metadata_readable(*where)) {
    NUVRA_LOG_INFO(kAdapterLogTarget, "[AdapterDetect] 通过 which/where 找到 {}: {}", command,
                   where->string());
    return where->string();
  }
  NUVRA_LOG_INFO(kAdapterLogTarget, "[AdapterDetect] 通过 which/where 找到 {}", command);
  return std::string(command);
}

}  // namespace

std::optional<std::string> resolve_cli_command_path(std::string_view command) {
  return resolve_cli_command(
      command, [] { return tool_launch::get_shell_extended_path(); },
      [](const fs::path&) { return true; });
}

std::optional<std::string> resolve_cli_command_path(std::string_view command,
                                                    std::string_view extended_path) {
  return resolve_cli_command(
      command, [extended_path] { return extended_path; }, [](const fs::path&) { return true; });
}

std::optional<std::string> resolve_cli_command_path(
    std::string_view command, std::string_view extended_path,
    const std::function<bool(const fs::path&)>& folder_exists) {
  return resolve_cli_command(
      command, [extended_path] { return extended_path; }, folder_exists);
}

Result<std::string> run_program_capture_trimmed(std::string_view program,
                                                const std::vector<std::string>& args,
                                                std::chrono::nanoseconds timeout) {
  return tool_launch::run_command_capture_text(program, args, timeout);
}

CliAdapterInfo detect_cli_adapter(const CliAdapterDefinition& d) {
  std::optional<std::string> path = d.lookup == LookupKind::kGateway
                                        ? tool_launch::resolve_openclaw_command()
                                        : resolve_cli_command_path(d.cli_command);
  std::optional<std::string> version;
  if (path) {
    std::vector<std::string> args(d.version_args.begin(), d.version_args.end());
    if (auto output = run_program_capture_trimmed(*path, args, kVersionProbeTimeout)) {
      if (!output->empty()) {
        version = d.lookup == LookupKind::kGateway ? *output : first_line(*output);
        if (version->empty()) version.reset();
      }
    }
  }
  NUVRA_LOG_INFO(kAdapterLogTarget, "[AdapterDetect] {}: installed={}, version={}, path={}",
                 d.cli_command, path.has_value(), optional_text(version), optional_text(path));
  CliAdapterInfo info;
  info.schema_version = d.schema_version;
  info.adapter_type = std::string(d.adapter_type);
  info.runtime_family = std::string(d.runtime_family);
  info.runtime_backend = std::string(d.runtime_backend);
  info.display_name = std::string(d.display_name);
  info.installed = path.has_value();
  info.version = std::move(version);
  info.path = std::move(path);
  info.cli_command = std::string(d.cli_command);
  info.enabled = d.enabled;
  info.auth_required = d.auth_required;
  info.supports_streaming = d.supports_streaming;
  if (d.default_cli_path) info.default_cli_path = std::string(*d.default_cli_path);
  info.launch_args.assign(d.launch_args.begin(), d.launch_args.end());
  return info;
}

std::vector<CliAdapterInfo> detect_all_cli_adapters() {
  NUVRA_LOG_INFO(kAdapterLogTarget, "[AdapterDetect] 开始并行检测所有 CLI 适配器...");
  g_detections.fetch_add(1);
  const auto started = std::chrono::steady_clock::now();
  const auto& table = cli_adapter_definitions();
  std::vector<std::optional<CliAdapterInfo>> slots(table.size());
  {
    std::vector<std::jthread> threads;
    threads.reserve(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
      threads.emplace_back([&slots, &table, i] {
        try {
          slots[i] = detect_cli_adapter(table[i]);
        } catch (...) {
          // This adapter is left out; the others stay.
        }
      });
    }
  }
  std::vector<CliAdapterInfo> out;
  out.reserve(table.size());
  for (auto& slot : slots) {
    if (slot) out.push_back(std::move(*slot));
  }
  std::size_t installed = 0;
  for (const CliAdapterInfo& info : out) installed += info.installed;
  NUVRA_LOG_INFO(kAdapterLogTarget,
                 "[AdapterDetect] 并行检测完成: {} 个适配器, {} 个已安装, elapsed={}ms", out.size(),
                 installed,
                 std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count());
  return out;
}

std::optional<std::vector<CliAdapterInfo>> cached_adapter_detect() {
  std::lock_guard lock(cache().mutex);
  return cache().list;
}

std::vector<CliAdapterInfo> get_or_detect_adapters() {
  if (auto list = cached_adapter_detect()) return *list;
  std::lock_guard detecting(detection_lock());
  if (auto list = cached_adapter_detect()) return *list;
  std::vector<CliAdapterInfo> list = detect_all_cli_adapters();
  store(list);
  return list;
}

std::vector<CliAdapterInfo> refresh_adapter_detect_cache() {
  NUVRA_LOG_INFO(kAdapterLogTarget, "[AdapterDetect] 刷新适配器检测缓存");
  std::vector<CliAdapterInfo> list = detect_all_cli_adapters();
  store(list);
  return list;
}

std::vector<CliAdapterInfo> wait_adapter_detect_cache(std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto list = cached_adapter_detect()) return *list;
    if (std::chrono::steady_clock::now() >= deadline) {
      NUVRA_LOG_INFO(kAdapterLogTarget, "[AdapterDetect] 缓存未就绪（超时 {}ms），返回空列表",
                     std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void warm_adapter_detect_cache() {
  NUVRA_LOG_INFO(kAdapterLogTarget, "[AdapterDetect] 后台预热适配器检测缓存...");
  (void)get_or_detect_adapters();
  NUVRA_LOG_INFO(kAdapterLogTarget, "[AdapterDetect] 后台预热完成");
}

std::uint64_t adapter_detection_count() { return g_detections.load(); }

void store_adapter_detect_cache(std::vector<CliAdapterInfo> records) { store(records); }

void reset_adapter_detect_cache_for_testing() {
  std::lock_guard lock(cache().mutex);
  cache().list.reset();
}

boost::json::value runtime_adapter_descriptor_to_json(const RuntimeAdapterDescriptor& descriptor) {
  return to_json_value(descriptor);
}

}  // namespace nuvra::adapter_detect
