// The audit rows of VM desktops: one when a desktop is installed, one when it is finished; the
// desktops an earlier run of the program left open are closed once a data folder.
#pragma once

#include <optional>
#include <string_view>

#include "commands/sandbox/desktop/desktop_mailbox.h"
#include "commands/sandbox/desktop/desktop_session.h"

namespace nuvra::commands::sandbox {

// "chat.vm_desktop.opened" without a reason, "chat.vm_desktop.closed" with one. Never fails:
// problems are logged.
void record_desktop_session_audit(const SandboxDesktopSession& session,
                                  std::optional<std::string_view> end_reason,
                                  const std::optional<SandboxDesktopRecovered>& recovered);

// Closes "app_ended" the oldest 100 opened desktops without a closed row (not the open one),
// discarding their files.
void close_earlier_desktops();
// close_earlier_desktops on the first call of the process for its data folder; concurrent
// callers wait for it.
void ensure_earlier_desktops_closed();

}  // namespace nuvra::commands::sandbox
