// The OpenClaw state folder and port, the gateway token, the env file reader and the runner.
#include "tool_launch/openclaw.h"

#include <openssl/rand.h>

#include <boost/json.hpp>
#include <fstream>

#include "platform/environment.h"
#include "platform/known_folders.h"
#include "runtime_payload/paths.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "tool_launch/extended_path.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::tool_launch {

namespace fs = std::filesystem;
namespace rp = runtime_payload;

namespace {

// One target for every record of the shell helpers, the one a log filter names to see them.
constexpr std::string_view kShellLogTarget = "nuvra::utils::shell";

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<boost::json::value> read_json(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::string new_gateway_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    // The system generator is the only source; without it no token may be made up.
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::mutex& gateway_token_mutex() {
  static std::mutex mutex;
  return mutex;
}

namespace {

// The object member `key` of `object`, made an object when absent or null; none when it holds
// another kind of value.
boost::json::object* object_member(boost::json::object& object, std::string_view key) {
  boost::json::value& member = object[key];
  if (member.is_null()) member = boost::json::object();
  return member.if_object();
}

}  // namespace

std::string joined_args(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    out += (i ? ", \"" : "\"") + args[i] + "\"";
  }
  return out + "]";
}

fs::path openclaw_state_dir() {
  for (const char* name : {"OPENCLAW_STATE_DIR", "CLAWDBOT_STATE_DIR", "OPENCLAW_CONFIG_DIR"}) {
    if (auto value = platform::env_text(name)) return fs::path(*value);
  }
  return storage_plane::temp_dir() / "openclaw-adapter" / "default";
}

std::optional<std::uint16_t> parse_gateway_port_text(std::string_view text) {
  std::string_view digits = trim(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto value = parse_decimal_u32(digits);
  if (!value || *value == 0 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::uint16_t> gateway_port_from_config_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value* port = parsed->find_pointer("/gateway/port", ec);
  if (port == nullptr) return std::nullopt;
  std::uint64_t value = 0;
  if (port->is_uint64()) {
    value = port->as_uint64();
  } else if (port->is_int64() && port->as_int64() >= 0) {
    value = static_cast<std::uint64_t>(port->as_int64());
  } else {
    return std::nullopt;
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::uint16_t openclaw_gateway_port() {
  if (auto raw = platform::env_raw_text("OPENCLAW_GATEWAY_PORT")) {
    if (auto port = parse_gateway_port_text(*raw)) return *port;
  }
  if (auto text = read_text(openclaw_config_file())) {
    if (auto port = gateway_port_from_config_text(*text)) return *port;
  }
  return kDefaultGatewayPort;
}

fs::path openclaw_env_file() { return openclaw_state_dir() / "env"; }
fs::path gateway_token_file() { return rp::runtime_state_dir() / "nuvra-runtime-config.json"; }
fs::path openclaw_config_file() { return openclaw_state_dir() / "openclaw.json"; }
fs::path openclaw_mcp_registry_file() { return openclaw_state_dir() / "mcp" / "registry.json"; }

namespace {

const boost::json::value* config_value(const std::optional<boost::json::value>& doc,
                                       std::string_view pointer) {
  if (!doc) return nullptr;
  boost::system::error_code ec;
  return doc->find_pointer(pointer, ec);
}

}  // namespace

std::optional<std::string> openclaw_config_text(std::string_view pointer) {
  const std::optional<boost::json::value> doc = read_json(openclaw_config_file());
  const boost::json::value* value = config_value(doc, pointer);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

std::optional<bool> openclaw_config_flag(std::string_view pointer) {
  const std::optional<boost::json::value> doc = read_json(openclaw_config_file());
  const boost::json::value* value = config_value(doc, pointer);
  if (value == nullptr || !value->is_bool()) return std::nullopt;
  return value->as_bool();
}

std::string ensure_gateway_token() {
  const fs::path file = gateway_token_file();
  std::lock_guard lock(gateway_token_mutex());
  if (auto doc = read_json(file)) {
    boost::system::error_code ec;
    if (const auto* token = doc->find_pointer("/gateway/auth/token", ec);
        token && token->is_string() && !token->as_string().empty()) {
      return std::string(token->as_string());
    }
  }
  std::string token = new_gateway_token();
  boost::json::value doc = read_json(file).value_or(boost::json::object());
  if (doc.is_null()) doc = boost::json::object();
  bool stored = false;
  if (auto* root = doc.if_object()) {
    boost::json::object* gateway = object_member(*root, "gateway");
    // A "gateway" or "auth" member of another kind carries nothing usable: it gives way.
    if (!gateway) gateway = &((*root)["gateway"] = boost::json::object()).as_object();
    boost::json::object* auth = object_member(*gateway, "auth");
    if (!auth) auth = &((*gateway)["auth"] = boost::json::object()).as_object();
    (*auth)["token"] = token;
    (*auth)["mode"] = "token";
    // The token file is the user's alone from its first byte.
    stored = static_cast<bool>(
        storage::write_secret_file_atomic(file, json::write(doc, json::Style::kPretty)));
  } else {
    // A root that is no object is someone's data; it is left as it is.
    NUVRA_LOG_WARN(kShellLogTarget, "[Shell] gateway token not stored: {} is not a JSON object",
                   file.string());
  }
  (void)stored;
  NUVRA_LOG_INFO(kShellLogTarget, "[Shell] 生成新 Gateway Token: {}...", token.substr(0, 8));
  return token;
}

std::map<std::string, std::string> parse_openclaw_env_text(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.size() >= 7 && line.starts_with("export ")) line.remove_prefix(7);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = trim(line.substr(eq + 1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    while (value.starts_with('\'')) value.remove_prefix(1);
    while (value.ends_with('\'')) value.remove_suffix(1);
    out.insert_or_assign(std::string(trim(line.substr(0, eq))), std::string(value));
  }
  return out;
}

std::map<std::string, std::string> load_openclaw_env_file() {
  auto text = read_text(openclaw_env_file());
  if (!text) return {};
  return parse_openclaw_env_text(*text);
}

void apply_openclaw_state_env(platform::SpawnRequest& request) {
  const std::string state = openclaw_state_dir().string();
  request.env["OPENCLAW_CONFIG_DIR"] = state;
  request.env["OPENCLAW_STATE_DIR"] = state;
  request.env["CLAWDBOT_STATE_DIR"] = state;
}

fs::path gateway_temp_dir() { return storage_plane::temp_dir() / "openclaw"; }

void pin_gateway_log_file() {
  const fs::path file = openclaw_config_file();
  boost::json::value doc = boost::json::object();
  if (auto text = read_text(file)) {
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_object()) return;
    doc = std::move(*parsed);
  }
  boost::json::object* logging = object_member(doc.as_object(), "logging");
  if (logging == nullptr || logging->contains("file")) return;
  (*logging)["file"] = (gateway_temp_dir() / "openclaw.log").string();
  // The gateway's configuration carries its token and provider keys.
  if (Status written =
          storage::write_secret_file_atomic(file, json::write(doc, json::Style::kPretty));
      !written) {
    NUVRA_LOG_WARN(kShellLogTarget, "[Shell] gateway log file not set in {}: {}", file.string(),
                   written.error());
  }
}

void apply_gateway_child_env(platform::SpawnRequest& request) {
  apply_openclaw_state_env(request);
  const fs::path temp = gateway_temp_dir();
  std::error_code ec;
  fs::create_directories(temp, ec);
  request.env["TMPDIR"] = temp.string();
  auto root = storage_plane::portable_root();
  if (!root) return;
  const std::string data = storage_plane::data_dir().string();
  request.env["NUVRA_PORTABLE_ROOT"] = root->string();
  request.env["USERPROFILE"] = root->string();
  request.env["HOME"] = root->string();
  request.env["NUVRA_DATA_DIR"] = data;
  request.env["TESSAROLY_MANAGER_DIR"] = data;
  apply_openclaw_state_env(request);
}

std::optional<fs::path> bundled_openclaw_entry_exists() {
  fs::path entry = rp::bundled_openclaw_entry();
  if (rp::path_exists(entry)) return entry;
  return std::nullopt;
}

std::optional<fs::path> bundled_openclaw_cmd_if_exists() {
  fs::path cmd = rp::bundled_openclaw_cmd();
  if (rp::path_exists(cmd)) return cmd;
  return std::nullopt;
}

bool has_bundled_openclaw_cmd() { return bundled_openclaw_cmd_if_exists().has_value(); }

std::optional<std::string> resolve_openclaw_cmd() {
  std::vector<fs::path> candidates = {fs::path("/nvm4w/nodejs/openclaw.cmd")};
  if (auto home = platform::known_folders().profile()) {
    candidates.push_back(*home / "AppData" / "Roaming" / "npm" / "openclaw.cmd");
  }
  candidates.push_back(program_files_dir() / "nodejs" / "openclaw.cmd");
  for (const fs::path& candidate : candidates) {
    if (rp::path_exists(candidate)) {
      NUVRA_LOG_INFO(kShellLogTarget, "[Shell] 在 {} 找到 openclaw", candidate.string());
      return candidate.string();
    }
  }
  if (command_exists_on_path("openclaw.cmd")) return "openclaw.cmd";
  if (command_exists_on_path("openclaw")) return "openclaw";
  return std::nullopt;
}

std::optional<std::string> resolve_openclaw_command() {
  if (auto managed = bundled_openclaw_cmd_if_exists()) {
    NUVRA_LOG_INFO(kShellLogTarget, "[Shell] 使用 Nuvra 私有 OpenClaw: {}", managed->string());
    return managed->string();
  }
  return resolve_openclaw_cmd();
}

OpenClawRuntimeSource detect_openclaw_runtime_source() {
  const auto entry = bundled_openclaw_entry_exists();
  const fs::path node = rp::bundled_node_executable();
  if (!entry) {
    OpenClawRuntimeSource out{.source = resolve_openclaw_cmd() ? "system" : "missing"};
    if (rp::path_exists(node)) {
      out.node = node.string();
    } else if (fs::path system = program_files_dir() / "nodejs" / "node.exe";
               rp::path_exists(system)) {
      out.node = system.string();
    } else if (command_exists_on_path("node")) {
      out.node = "node";
    }
    out.openclaw = resolve_openclaw_cmd();
    return out;
  }
  if (!rp::path_exists(node)) return {.source = "mixed", .openclaw = entry->string()};
  return {.source = storage_plane::portable_root() ? "portable" : "bundled",
          .node = node.string(),
          .openclaw = entry->string()};
}

Result<platform::SpawnRequest> openclaw_spawn_request(const std::vector<std::string>& args) {
  platform::SpawnRequest request;
  if (auto entry = bundled_openclaw_entry_exists()) {
    const fs::path node = rp::bundled_node_executable();
    if (!rp::path_exists(node)) {
      return fail("检测到 Nuvra 私有 OpenClaw，但缺少内置 Node Runtime: {}", node.string());
    }
    NUVRA_LOG_DEBUG(kShellLogTarget, "[Shell] 使用内置 Node 执行 OpenClaw: node={}, entry={}",
                    node.string(), entry->string());
    request.program = node.string();
    request.args.push_back(entry->string());
  } else if (rp::path_exists(rp::runtime_payload_install_file())) {
    NUVRA_LOG_WARN(kShellLogTarget,
                   "[Shell] runtime payload install marker exists but managed openclaw entry is "
                   "missing — refusing global openclaw fallback to prevent environment "
                   "contamination");
    return fail(std::string(kBrokenManagedRuntime));
  } else if (auto system = resolve_openclaw_cmd()) {
    NUVRA_LOG_DEBUG(kShellLogTarget, "[Shell] openclaw 路径: {}", *system);
    request.program = *system;
  } else {
    NUVRA_LOG_WARN(kShellLogTarget, "[Shell] 找不到 openclaw 命令");
    return fail(std::string(kOpenClawNotFound));
  }
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.env["OPENCLAW_GATEWAY_TOKEN"] = ensure_gateway_token();
  const std::string path = get_shell_extended_path();
  NUVRA_LOG_DEBUG(kShellLogTarget, "[Shell] 扩展 PATH: {}", path);
  request.env["PATH"] = path;
  apply_openclaw_state_env(request);
  apply_gateway_child_env(request);
  return request;
}

Result<std::string> run_openclaw_command(const std::vector<std::string>& args,
                                         std::optional<std::chrono::milliseconds> timeout) {
  NUVRA_LOG_DEBUG(kShellLogTarget, "[Shell] 执行 openclaw 命令: {}", joined_args(args));
  NUVRA_TRY_LET(platform::SpawnRequest request, openclaw_spawn_request(args));

  auto run = platform::run_captured(request, timeout);
  if (!run) {
    std::string cause = run.error().message;
    if (run.error().kind == platform::CaptureFailure::Kind::kTimedOut) {
      NUVRA_LOG_WARN(kShellLogTarget, "[Shell] openclaw 命令执行超时: args={}, timeout_ms={}",
                     joined_args(args), timeout->count());
      cause = fmt::format("执行 openclaw 超时 (>{}ms)", timeout->count());
    } else if (timeout && run.error().kind == platform::CaptureFailure::Kind::kStart) {
      NUVRA_LOG_WARN(kShellLogTarget, "[Shell] 启动 openclaw 失败: {}", cause);
      return fail("执行 openclaw 失败: {}", cause);
    }
    NUVRA_LOG_WARN(kShellLogTarget, "[Shell] 执行 openclaw 失败: {}", cause);
    return fail("执行 openclaw 失败: {}", cause);
  }
  NUVRA_LOG_DEBUG(kShellLogTarget, "[Shell] 命令退出码: {}", platform::exit_code_text(run->status));
  std::string out = utf8_lossy(run->out);
  if (run->status.success()) {
    NUVRA_LOG_DEBUG(kShellLogTarget, "[Shell] 命令执行成功, stdout 长度: {}", run->out.size());
    return out;
  }
  std::string err = utf8_lossy(run->err);
  NUVRA_LOG_DEBUG(kShellLogTarget, "[Shell] 命令执行失败, stderr: {}", err);
  return fail(std::string(trim(out + "\n" + err)));
}

Result<std::string> run_shell_args(const std::vector<std::string>& args) {
  return run_openclaw_command(args, std::nullopt);
}

Result<std::string> run_openclaw_with_args(const std::vector<std::string>& args,
                                           std::chrono::milliseconds timeout) {
  return run_openclaw_command(args, timeout);
}

}  // namespace nuvra::tool_launch
