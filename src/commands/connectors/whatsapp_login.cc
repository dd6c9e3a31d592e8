#include "commands/connectors/whatsapp_login.h"

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "invoke/handler_frame.h"
#include "platform/executable.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "runtime_payload/paths.h"
#include "storage/atomic_file.h"
#include "tool_launch/extended_path.h"
#include "tool_launch/openclaw.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/time.h"

#ifndef NUVRA_SOURCE_DIR
#define NUVRA_SOURCE_DIR "."
#endif

namespace nuvra::commands::connectors {
namespace fs = std::filesystem;
namespace cr = domain::channel_runtime;

namespace {

constexpr auto kFirstStateWait = std::chrono::seconds(35);
constexpr auto kStatusPoll = std::chrono::milliseconds(250);

struct SessionTable {
  std::mutex mutex;
  bool broken = false;
  std::map<std::string, WhatsappLoginSession> sessions;
};

SessionTable& session_table() {
  static auto* const table = new SessionTable();
  return *table;
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::optional<fs::path> package_folder_of(const fs::path& file) {
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  if (ec) return std::nullopt;
  const fs::path folder = real.parent_path();
  if (fs::is_regular_file(folder / "package.json", ec) && fs::is_directory(folder / "dist", ec)) {
    return folder;
  }
  return std::nullopt;
}

}  // namespace

Status remember_whatsapp_login_session(const std::string& key, WhatsappLoginSession session) {
  SessionTable& table = session_table();
  std::lock_guard lock(table.mutex);
  if (table.broken) return fail("WhatsApp 登录会话锁定失败");
  table.sessions[key] = std::move(session);
  return ok();
}

Result<std::optional<WhatsappLoginSession>> find_whatsapp_login_session(const std::string& key) {
  SessionTable& table = session_table();
  std::lock_guard lock(table.mutex);
  if (table.broken) return fail("WhatsApp 登录会话锁定失败");
  auto found = table.sessions.find(key);
  if (found == table.sessions.end()) return std::optional<WhatsappLoginSession>();
  return std::optional<WhatsappLoginSession>(found->second);
}

Result<cr::WhatsappQrStatusFile> read_whatsapp_qr_status(const fs::path& path) {
  auto text = storage::read_file_if_exists(path);
  if (!text) return fail("读取 WhatsApp 登录状态失败: {}", text.error().text());
  if (!*text) return fail("读取 WhatsApp 登录状态失败: No such file or directory");
  auto parsed = from_json_text<cr::WhatsappQrStatusFile>(**text);
  if (!parsed) return fail("解析 WhatsApp 登录状态失败: {}", parsed.error().text());
  return *parsed;
}

void clean_empty_whatsapp_credentials() {
  auto profile = platform::known_folders().profile();
  const fs::path base = profile ? *profile : fs::path();
  const fs::path folder = base / ".openclaw" / "credentials" / "whatsapp" / "default";
  std::error_code ec;
  if (!fs::is_directory(folder, ec) || present(folder / "creds.json")) return;
  fs::directory_iterator it(folder, ec);
  if (!ec && it != fs::directory_iterator()) return;
  fs::remove(folder, ec);
}

Result<fs::path> locate_whatsapp_login_bridge() {
  auto exe = platform::current_executable_path();
  if (!exe) return fail("解析应用资源目录失败: {}", exe.error().text());
  const fs::path resources = exe->parent_path();
  const fs::path script = fs::path("runtime-helpers") / "whatsapp-login-bridge.mjs";
  for (const fs::path& candidate :
       {resources / script, resources / "resources" / script,
        fs::path(NUVRA_SOURCE_DIR) / "resources" / script}) {
    if (present(candidate)) return candidate;
  }
  return fail("未找到 WhatsApp QR helper");
}

std::optional<std::string> locate_node_executable() {
  if (const fs::path bundled = runtime_payload::bundled_node_executable(); present(bundled)) {
    return bundled.string();
  }
  const fs::path program_files = tool_launch::program_files_dir();
  for (const fs::path& system :
       {program_files / "nodejs" / "node.exe",
        program_files.parent_path() / "Program Files (x86)" / "nodejs" / "node.exe"}) {
    if (present(system)) return system.string();
  }
  if (auto found = tool_launch::find_command_on_path("node")) return found->string();
  if (tool_launch::command_exists_on_path("node")) return std::string("node");
  return std::nullopt;
}

std::optional<fs::path> locate_openclaw_package_dir() {
  // The program's own runtime first: its entry script lies in the package folder.
  if (auto entry = tool_launch::bundled_openclaw_entry_exists()) {
    if (auto folder = package_folder_of(*entry)) return folder;
  }
  std::vector<fs::path> commands;
  if (auto command = tool_launch::resolve_openclaw_command()) {
    fs::path path(*command);
    if (!path.is_absolute()) {
      if (auto found = tool_launch::find_command_on_path(*command)) path = *found;
    }
    commands.push_back(path);
  }
  commands.emplace_back("/opt/homebrew/bin/openclaw");
  commands.emplace_back("/usr/local/bin/openclaw");
  for (const fs::path& command : commands) {
    if (!present(command)) continue;
    if (auto folder = package_folder_of(command)) return folder;
  }
  return std::nullopt;
}

Result<WhatsappQrLoginStart> start_whatsapp_qr_login_session() {
  clean_empty_whatsapp_credentials();
  NUVRA_TRY_LET(fs::path bridge, locate_whatsapp_login_bridge());
  const std::optional<fs::path> package = locate_openclaw_package_dir();
  if (!package) return fail("未找到可用的 OpenClaw 安装包目录");
  const std::optional<std::string> node = locate_node_executable();
  if (!node) return fail("未找到可用的 Node.js 运行时");
  const fs::path folder = runtime_payload::gateway_runtime_dir() / "whatsapp-qr";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("创建 WhatsApp 登录状态目录失败: {}", ec.message());
  const std::string key = new_uuid_v4();
  const fs::path status_file = folder / (key + ".json");
  platform::SpawnRequest request;
  request.program = *node;
  request.args = {bridge.string(),       "--package-dir",      package->string(),
                  "--status-file",       status_file.string(), "--start-timeout-ms",
                  "35000",               "--wait-timeout-ms",  "180000"};
  // The helper's own child processes find the same Node first.
  const std::string node_folder = fs::path(*node).parent_path().string();
  const std::string path = tool_launch::get_shell_extended_path();
  request.env["PATH"] = node_folder.empty() ? path : node_folder + ":" + path;
  request.capture_output = false;
  {
    // The bridge runs on by itself: no handle is kept (the spawner reaps it when it ends).
    auto child = platform::spawn_process(request);
    if (!child) return fail("启动 WhatsApp QR helper 失败: {}", child.error().text());
  }
  NUVRA_TRY(remember_whatsapp_login_session(
      key, WhatsappLoginSession{.status_file = status_file, .created_at_ms = static_cast<std::int64_t>(now_epoch_millis())}));
  const auto deadline = std::chrono::steady_clock::now() + kFirstStateWait;
  while (true) {
    if (present(status_file)) {
      NUVRA_TRY_LET(cr::WhatsappQrStatusFile state, read_whatsapp_qr_status(status_file));
      if (state.status != "starting") {
        return WhatsappQrLoginStart{.qr_data_url = std::move(state.qr_data_url),
                                    .message = std::move(state.message),
                                    .session_key = key,
                                    .status = std::move(state.status),
                                    .connected = state.connected};
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail("等待 WhatsApp 二维码超时");
    std::this_thread::sleep_for(kStatusPoll);
  }
}

Result<cr::WhatsappQrStatusFile> poll_whatsapp_qr_login(const std::string& session_key,
                                                        std::int64_t now_ms) {
  NUVRA_TRY_LET(std::optional<WhatsappLoginSession> session,
                find_whatsapp_login_session(session_key));
  if (!session) return fail("当前没有进行中的 WhatsApp 登录，请重新生成二维码。");
  if (now_ms - session->created_at_ms > kWhatsappQrLifetimeMs) {
    return cr::WhatsappQrStatusFile{.status = "expired",
                                    .connected = false,
                                    .message = "WhatsApp 二维码已过期，请重新生成。",
                                    .qr_data_url = std::nullopt};
  }
  if (!present(session->status_file)) {
    return cr::WhatsappQrStatusFile{.status = "starting",
                                    .connected = false,
                                    .message = "正在准备 WhatsApp 二维码…",
                                    .qr_data_url = std::nullopt};
  }
  return read_whatsapp_qr_status(session->status_file);
}

Status register_whatsapp_login_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(table, "start_whatsapp_qr_login",
                                         "start_whatsapp_qr_login",
                                         [] { return start_whatsapp_qr_login_session(); }));
  return invoke::add_blocking_command(
      table, "poll_whatsapp_qr_login", "poll_whatsapp_qr_login",
      [](std::string session_key) {
        return poll_whatsapp_qr_login(session_key,
                                      static_cast<std::int64_t>(now_epoch_millis()));
      },
      invoke::json_arg<std::string>("sessionKey"));
}

}  // namespace nuvra::commands::connectors
