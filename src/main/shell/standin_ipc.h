// The head-less shell's outside test channel: a Unix socket (mode 0600) that plays the web
// interface. A driver sends {"id","window","command","args"} lines and gets
// {"id","ok":true,"value"} or {"id","ok":false,"error"} back (a raw answer, a file's bytes, as
// {"id","ok":true,"raw":"<standard base64 of the bytes>"}), calls served concurrently, each
// checked against that window's grants as a page's call is; every emitted event arrives as
// {"event","window","payload"}. A line with a "standin" member plays the system instead (the
// head-less shell's standin_control: "windows", "tray", "shortcuts", "set_monitors",
// "set_cursor", "inject_shortcut_conflict", "inject_shortcut_failure" (a registration that
// fails with no program holding the shortcut), "press_shortcut", "click_tray_item",
// "click_tray_icon", "close_window", "blur_window", "drop_files", "open_url", "dialogs" (the
// file dialogs open, each {"id","kind","window","options"}) and "answer_dialog" ({"dialog": id,
// "paths": [...] or null to cancel}), "logon" (the user logs on: the Task Scheduler stand-in
// runs the tasks with a logon trigger and the answer lists their names)) and is answered the
// same way.
// Started only by `nuvra_desktop --standin-ipc <socket path>`.
#pragma once

#include <filesystem>
#include <memory>

#include "main/shell/shell.h"
#include "utils/error.h"

namespace nuvra::shell {

inline constexpr std::string_view kStandinIpcFlag = "--standin-ipc";

class StandinIpcServer {
 public:
  ~StandinIpcServer();

  // Binds and listens; a stale socket file at the path is replaced.
  static Result<std::unique_ptr<StandinIpcServer>> listen(const std::filesystem::path& path);

  // Calls go to this shell from now on; before, they are refused.
  void attach(Shell* shell);
  // The shell's event sink.
  void broadcast(const EmittedEvent& event);
  // Closes the socket and every connection.
  void stop();

  struct Impl;

 private:
  explicit StandinIpcServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace nuvra::shell
