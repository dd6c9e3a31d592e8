// The WhatsApp QR sign-in: the login bridge script shipped with the program runs under Node
// beside the installed OpenClaw package and keeps a status file up to date; the start waits
// for its first state after "starting" (the QR code) and remembers the session for polling.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "domain/channel_runtime/whatsapp_qr_status.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::connectors {

struct WhatsappQrLoginStart {
  std::optional<std::string> qr_data_url;
  std::string message;
  std::string session_key;
  std::string status;
  bool connected = false;
};
NUVRA_RECORD(WhatsappQrLoginStart, "WhatsappQrLoginStart", field("qrDataUrl", &T::qr_data_url),
             field("message", &T::message), field("sessionKey", &T::session_key),
             field("status", &T::status), field("connected", &T::connected))

struct WhatsappLoginSession {
  std::filesystem::path status_file;
  std::int64_t created_at_ms = 0;
};

// The process-wide table of started sign-ins, by session key; its lock is broken only when a
// holder failed: "WhatsApp 登录会话锁定失败".
Status remember_whatsapp_login_session(const std::string& key, WhatsappLoginSession session);
Result<std::optional<WhatsappLoginSession>> find_whatsapp_login_session(const std::string& key);

// "读取 WhatsApp 登录状态失败: ..." / "解析 WhatsApp 登录状态失败: ...".
Result<domain::channel_runtime::WhatsappQrStatusFile> read_whatsapp_qr_status(
    const std::filesystem::path& path);
// Removes the credentials folder when it holds no "creds.json" and nothing else.
void clean_empty_whatsapp_credentials();
// "runtime-helpers/whatsapp-login-bridge.mjs" beside the program, under its "resources", or in
// the source tree's resources; "未找到 WhatsApp QR helper".
Result<std::filesystem::path> locate_whatsapp_login_bridge();
std::optional<std::string> locate_node_executable();
// The installed OpenClaw package folder (holds "package.json" and "dist").
std::optional<std::filesystem::path> locate_openclaw_package_dir();

Result<WhatsappQrLoginStart> start_whatsapp_qr_login_session();

// A sign-in's state as the bridge last wrote it; "expired" once more than 210,000 ms have passed
// since the bridge was started, "starting" while it has written nothing. Neither the session
// nor the file is changed.
inline constexpr std::int64_t kWhatsappQrLifetimeMs = 210'000;
Result<domain::channel_runtime::WhatsappQrStatusFile> poll_whatsapp_qr_login(
    const std::string& session_key, std::int64_t now_ms);

Status register_whatsapp_login_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::connectors
