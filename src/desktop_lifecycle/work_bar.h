// The desktop's one NuvraWorkBarNative child (the native quick-entry bar): where its program
// is, its start with the variables that tell it how to reach the desktop, reuse while it runs,
// its stop ("quit", then terminate) and its state for the health snapshot; and the one-line
// command channel to its loopback listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "invoke/app_handle.h"
#include "utils/error.h"

namespace nuvra::desktop_lifecycle {

inline constexpr std::string_view kWorkBarExeName = "NuvraWorkBarNative.exe";
inline constexpr std::string_view kWorkBarDistPath = "native/windows-work-bar/dist";
// The desktop project's folder in a source tree, for development runs from its root.
inline constexpr std::string_view kDesktopSourceFolder = "desktop";
inline constexpr std::string_view kWorkBarBridgeUrl = "http://127.0.0.1:8787";
inline constexpr std::string_view kDefaultWorkBarIpcAddress = "127.0.0.1:48783";
inline constexpr std::chrono::milliseconds kWorkBarStartupCheck{120};
inline constexpr std::chrono::milliseconds kWorkBarQuitGrace{220};
inline constexpr std::chrono::milliseconds kWorkBarIpcTimeout{180};

inline constexpr std::string_view kWorkBarPausedText =
    "Nuvra Work Bar startup is paused during update installation or quit";
inline constexpr std::string_view kWorkBarNotFoundText =
    "NuvraWorkBarNative.exe was not found; run npm run native:workbar:windows and rebuild the "
    "Windows package";

struct WorkBarIpcAddress {
  std::string host;  // "127.0.0.1" or "::1"
  std::uint16_t port = 0;
  std::string text() const;  // "127.0.0.1:48783", "[::1]:48783"
};

// Packaged: always 127.0.0.1:48783. Otherwise NUVRA_WORK_BAR_IPC_ADDR when set, else the
// default. "invalid Windows Work Bar IPC address: <error>"; "Windows Work Bar needs a loopback
// IPC address with a nonzero port".
Result<WorkBarIpcAddress> work_bar_ipc_address();
Result<WorkBarIpcAddress> parse_work_bar_ipc_address(std::string_view text);
// Where this desktop's commands and driver requests go: the address of the work bar it
// started while that one is supervised, else work_bar_ipc_address. An unpackaged desktop whose
// configured address is already taken when it starts its work bar (another user's or another
// desktop's on the same machine) gives its own a free loopback port, as the managed bridge does,
// so it never talks to a work bar that is not its own.
Result<WorkBarIpcAddress> work_bar_command_address();

// A failed exchange on the work bar's channel: where it failed, and the system's text.
struct WorkBarLineError {
  enum class Stage { kSocket, kConnect, kWrite, kRead } stage;
  bool timed_out = false;
  std::string detail;
  std::string_view stage_name() const;  // "socket", "connect", "write", "read"
};
// Where a reply ends: at its first line feed (the work bar's own commands), or only where the
// work bar closes the connection (driver replies, which may span lines and be of any size).
enum class WorkBarReplyEnd { kLineFeed, kClose };
// Connects (within `timeout`), writes `line` and reads the reply, each step within `timeout`.
// While this desktop's own work bar is still starting (spawned, and no connection to it has
// gone through yet), a refused connection is tried again within the connect's `timeout`.
// A line reply has its line feed removed and is what came before the peer closed when no line
// feed came; it is cut at 64 KiB.
std::expected<std::string, WorkBarLineError> exchange_work_bar_line(
    const WorkBarIpcAddress& address, std::string_view line, std::chrono::milliseconds timeout,
    WorkBarReplyEnd end = WorkBarReplyEnd::kLineFeed);

// Sends {"schemaVersion":1,"command":<word>,"payload":{"source":"nuvra-desktop"}} to
// work_bar_command_address and reads one reply line, 180 ms for each of connect, write and
// read. Success when the reply is "ok" or an object with "ok": true.
Status send_work_bar_command(std::string_view command);
// The same to one address.
Status send_work_bar_command_to(const WorkBarIpcAddress& address, std::string_view command);

// The candidate programs in order (possibly none).
std::vector<std::filesystem::path> work_bar_exe_candidates();

// The running work bar's process id (an earlier one is reused), or the start's error text. The
// application is only used for the health event after a start.
Result<std::uint32_t> start_work_bar_helper(invoke::AppHandle* app);
// Never fails: problems are logged under the reason ("nuvra-quit", "quick-entry-disabled").
void stop_work_bar_helper(std::string_view reason);

struct RuntimeHealthService {
  std::string id;
  std::string status;
  std::string detail;
  friend bool operator==(const RuntimeHealthService&, const RuntimeHealthService&) = default;
};

// Never waits: "busy" while another thread holds the supervisor.
RuntimeHealthService work_bar_service_status();

// The update-time stop: ends a running child without "quit", under the same locks. Logs its
// own problems with the "[AppUpdate]" texts.
void stop_work_bar_for_update();

// The running child's process id (tests).
std::optional<std::uint32_t> supervised_work_bar_pid();

}  // namespace nuvra::desktop_lifecycle
