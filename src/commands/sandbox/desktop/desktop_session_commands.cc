/*
 * Handles the chat commands for the VM desktop, which one chat at a time can hold, and turns
 * requests into checks, an approval and an installed session. Opening, moving and keeping validate
 * the chat id, have desktops of an earlier run closed, look at the slot, and create the approval
 * before the session goes in. The slot is held by the session functions, not here; a VM run with a
 * desktop but no session occupies it too, so both are asked. The state kept here is the move
 * timing, behind a mutex. Registration binds the handlers to their command names.
 */
#include "commands/sandbox/desktop/desktop_session_commands.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "commands/sandbox/desktop/desktop_approvals.h"
#include "commands/sandbox/desktop/desktop_session_audit.h"
#include "commands/sandbox/machine/machine_commands.h"
#include "commands/sandbox/machine/vm_machine.h"
#include "domain/code_mode/terminal_workspace.h"
#include "domain/command_runs/vm_shell.h"
#include "domain/sandbox/settings.h"
#include "domain/sandbox/vm_command.h"
#include "domain/shared_helpers/sandbox_desktop_storage.h"
#include "domain/shared_helpers/project_terminals.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::commands::sandbox {
namespace {

namespace sh = domain::shared_helpers;

// Below U+0020, U+007F, and U+0080 to U+009F (C2 80 to C2 9F in UTF-8).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20, so
    // without the cast all non-ASCII text would be refused.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C2 85 is refused, C2 A0 (a no-break space) is not. The bound on i + 1 keeps a C2 in last
    // place from reading past the end.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

constexpr std::uint64_t kMaxDurationCapMs = 43140000;  // 11 h 59 min: the run's limit stays 12 h

// Both durations are read and set under the mutex, so a move never pairs an old deadline with a
// new poll.
struct MoveTiming {
  std::mutex mutex;
  std::chrono::milliseconds deadline{105000};
  std::chrono::milliseconds poll{250};
};
MoveTiming& move_timing() {
  static auto* t = new MoveTiming();
  return *t;
}

// The folder checks speak of the desktop, not of a terminal.
Error desktop_cwd_error(const Error& error) {
  std::string text(error.text());
  if (text.find("terminal_") == std::string::npos) return error;
  // The search resumes 16 characters on, the length of the replacement, and so after the text just
  // written: "terminal_cwd_x" becomes "sandbox_desktop_cwd_x".
  for (std::size_t at = text.find("terminal_"); at != std::string::npos;
       at = text.find("terminal_", at + 16)) {
    text.replace(at, 9, "sandbox_desktop_");
  }
  return Error(text);
}

// "udesk-" and the first 16 hex digits of a new UUID.
std::string new_desktop_session_id() {
  std::string hex;
  for (char c : new_uuid_v4()) {
    if (c != '-') hex.push_back(c);
  }
  // A version 4 UUID has 32 hex digits with the 13th fixed at 4, so the 16 kept here carry 60
  // random bits.
  return "udesk-" + hex.substr(0, 16);
}

std::uint64_t idle_limit_ms(const nuvra::sandbox::SandboxSettings& settings) {
  // Widened before the multiplication so that the product is computed in 64 bits; 30 minutes give
  // 1800000 ms.
  return std::uint64_t{settings.desktop_idle_minutes} * 60000;
}

SandboxDesktopSessionStatus desktop_session_status(const std::string& id) {
  ensure_earlier_desktops_closed();
  SandboxDesktopSessionStatus status;
  status.reason = desktop_unavailable_reason();
  status.available = !status.reason;
  // One snapshot serves the view, the flag and the holder lookup, so they do not disagree about
  // which chat has the desktop.
  const auto open = current_desktop_session();
  if (open && open->chat_session_id == id) {
    status.desktop = desktop_session_view(*open);
  } else if (open) {
    status.open_elsewhere = true;
  } else {
    // With no session open, a running VM desktop is reported as elsewhere to every chat that asks,
    // until a chat keeps it.
    status.open_elsewhere = domain::command_runs::vm_desktop_running();
  }
  status.elsewhere = find_desktop_holder(id, open);
  status.last_end = desktop_last_end(id);
  return status;
}

// Expects an id that is already validated. The chat that holds the desktop gets its view back
// without a look at the folder or machine in the input; while another chat or an agent's run holds
// it, the opening is refused.
Result<SandboxDesktopSessionView> open_checked(const std::string& id,
                                              const SandboxDesktopSessionOpenInput& input) {
  if (auto open = current_desktop_session()) {
    if (open->chat_session_id == id) return desktop_session_view(*open);
    return fail("sandbox_desktop_already_open");
  }
  if (domain::command_runs::vm_desktop_running()) return fail("sandbox_desktop_already_open");
  // The checks come before the approval, so a refused opening creates none. The desktop id is made
  // in between because the approval is created with it.
  NUVRA_TRY_LET(DesktopOpening opening,
                check_desktop_opening(input, desktop_unavailable_reason(), sandbox_storage_root()));
  const std::string desktop_id = new_desktop_session_id();
  NUVRA_TRY_LET(std::string approval,
                create_desktop_session_approval(id, opening.project_id, opening.workspace_root,
                                                desktop_id, opening.machine));
  const auto settings = nuvra::sandbox::load_sandbox_settings();
  auto session = SandboxDesktopSession::fresh(std::chrono::steady_clock::now());
  session.chat_session_id = id;
  session.project_root = opening.workspace_root;
  session.project_id = opening.project_id;
  session.desktop_session = desktop_id;
  session.approval_id = std::move(approval);
  session.machine = opening.machine;
  session.idle_limit_ms = idle_limit_ms(settings);
  // With 12 hours set, 43200000 ms is cut to 43140000; with 8 hours, 28800000 stands.
  session.max_duration_ms =
      std::min<std::uint64_t>(std::uint64_t{settings.desktop_max_hours} * 3600000,
                              kMaxDurationCapMs);
  return install_desktop_session(session);
}

Result<SandboxDesktopSessionView> open_desktop_session(
    const SandboxDesktopSessionOpenInput& input) {
  NUVRA_TRY_LET(std::string id, sh::validate_terminal_session_id(input.session_id));
  ensure_earlier_desktops_closed();
  return open_checked(id, input);
}

// Stops the other chat's desktop, waits until that session and its VM run are gone, then goes
// through the normal opening. With nothing open it is a plain opening, and a desktop already in
// this chat is returned as it is.
Result<SandboxDesktopSessionView> move_desktop_session_here(
    const SandboxDesktopSessionOpenInput& input) {
  NUVRA_TRY_LET(std::string id, sh::validate_terminal_session_id(input.session_id));
  ensure_earlier_desktops_closed();
  const auto old = current_desktop_session();
  if (!old) {
    // A run without a session gives nothing to stop here, which is why find_desktop_holder reports
    // it as not movable.
    if (domain::command_runs::vm_desktop_running()) return fail("sandbox_desktop_in_use");
    return open_checked(id, input);
  }
  if (old->chat_session_id == id) return desktop_session_view(*old);
  // Availability and folder are checked again in open_checked, but a refusal has to come here
  // first, before the other chat loses its desktop.
  if (auto reason = desktop_unavailable_reason()) return fail("{}", *reason);
  NUVRA_TRY(resolve_desktop_project_root(id, input.project_root));
  (void)stop_desktop_session(*old, "moved", kDesktopStopWaitMs);
  std::chrono::milliseconds wait, poll;
  {
    // The values are copied and the lock released before the wait, so sleeping does not block a
    // change of timing; a change counts from the next move.
    std::lock_guard hold(move_timing().mutex);
    wait = move_timing().deadline;
    poll = move_timing().poll;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto now_open = current_desktop_session();
    // Compared by desktop id: another desktop in the slot also means the old one is gone.
    // open_checked then returns it if it is this chat's and refuses otherwise.
    const bool gone = !now_open || now_open->desktop_session != old->desktop_session;
    if (gone && !domain::command_runs::vm_desktop_running()) {
      // The new desktop takes the old one's machine, whatever this chat asked for.
      SandboxDesktopSessionOpenInput moved{input.session_id, input.project_root,
                                           old->machine.has_value()};
      return open_checked(id, moved);
    }
    // Tested after the slot, so there is at least one look even with a zero wait. The default is
    // 105 s in steps of 250 ms, at most about 420 looks, counted from the return of the stop call.
    // A timeout does not take the stop back.
    if (std::chrono::steady_clock::now() >= deadline) return fail("sandbox_desktop_move_timeout");
    std::this_thread::sleep_for(poll);
  }
}

// Makes the desktop of a registered VM run into this chat's session. Repeating the call for the
// same desktop returns its view; any other open desktop, even this chat's own, is a refusal.
Result<SandboxDesktopSessionView> keep_desktop_session(const SandboxDesktopSessionKeepInput& input) {
  NUVRA_TRY_LET(std::string id, sh::validate_terminal_session_id(input.session_id));
  ensure_earlier_desktops_closed();
  if (auto open = current_desktop_session()) {
    if (open->chat_session_id == id && open->desktop_session == input.desktop_session) {
      return desktop_session_view(*open);
    }
    return fail("sandbox_desktop_already_open");
  }
  const auto run = domain::command_runs::find_registered_vm_run(input.request_id);
  // The run found by request id must also carry the desktop id the caller named, so a mismatched
  // pair cannot take over a different desktop.
  if (!run || run->desktop_session != input.desktop_session) return fail("sandbox_desktop_not_open");
  // The folder comes from the run, not from the caller, yet it must still lie in the chat's bound
  // folders and belong to a project.
  NUVRA_TRY_LET(auto root, resolve_desktop_project_root(id, run->workspace_root));
  NUVRA_TRY_LET(std::string approval,
                create_desktop_session_approval(id, root.second, root.first, run->desktop_session,
                                                std::nullopt));
  const auto settings = nuvra::sandbox::load_sandbox_settings();
  const auto now = std::chrono::steady_clock::now();
  auto session = SandboxDesktopSession::fresh(now);
  session.chat_session_id = id;
  session.project_root = root.first;
  session.project_id = root.second;
  session.desktop_session = run->desktop_session;
  session.approval_id = std::move(approval);
  session.request_id = input.request_id;
  // The run's own stop replaces the fresh one, which stays only when the run has none.
  session.stop = run->stop ? run->stop : session.stop;
  session.idle_limit_ms = idle_limit_ms(settings);
  // A negative difference cast to unsigned would become huge and leave the session no time, hence
  // the floor of 0.
  const auto elapsed = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(now - run->started).count()));
  // Both unsigned subtractions are guarded because they would wrap. A run limited to 3600000 ms
  // that has used 600000 has 3000000 left; the session gets that less the grace, or the hours
  // setting if that is shorter. When the grace uses up the rest, the result is 0.
  const std::uint64_t left = run->timeout_ms > elapsed ? run->timeout_ms - elapsed : 0;
  session.max_duration_ms =
      std::min<std::uint64_t>(left > kDesktopRunGraceMs ? left - kDesktopRunGraceMs : 0,
                              std::uint64_t{settings.desktop_max_hours} * 3600000);
  return install_desktop_session(session);
}

Result<SandboxDesktopSessionView> assist_desktop_session(
    const SandboxDesktopSessionAssistInput& input) {
  NUVRA_TRY_LET(std::string id, sh::validate_terminal_session_id(input.session_id));
  NUVRA_TRY_LET(std::string run_id, validate_desktop_run_id(input.run_id));
  NUVRA_TRY(validate_desktop_approver(input.approved_by));
  const auto open = current_desktop_session();
  if (!open || open->chat_session_id != id) return fail("sandbox_desktop_not_open");
  // The desktop is touched only once the approval exists, so a refused request does not count as
  // use.
  NUVRA_TRY(create_desktop_assist_approval(*open, run_id, input.approved_by));
  touch_desktop_session(open->desktop_session);
  return desktop_session_view(*open);
}

// The holding chat's title and, for a project a personal agent owns, its kind.
SandboxDesktopHolder chat_holder(std::string_view holding_chat) {
  // This unnamed holder is the answer to every early failure: a database or query problem costs
  // the name, not the status. Later returns keep the title once it has been read.
  SandboxDesktopHolder holder{.holder_kind = "chat"};
  auto c = storage::open_app_database();
  if (!c) return holder;
  std::optional<std::string> project_id;
  {
    auto statement = c->prepare(
        "SELECT project_id, title FROM chat_threads WHERE (thread_id = ?1 OR source_session_key "
        "= ?1) AND deleted_at IS NULL LIMIT 1");
    if (!statement || !statement->bind_text(1, holding_chat)) return holder;
    auto step = statement->step();
    if (!step || *step != storage::StepResult::kRow) return holder;
    if (!statement->column_is_null(0)) project_id = statement->column_text(0);
    if (!statement->column_is_null(1)) holder.holder_name = statement->column_text(1);
  }
  if (!project_id) return holder;
  auto statement = c->prepare(
      "SELECT title, json_extract(config_json, '$.personalAgent.purpose') FROM company_roles "
      "WHERE json_extract(config_json, '$.personalAgent.projectId') = ?1 AND status <> "
      "'archived' LIMIT 1");
  if (!statement || !statement->bind_text(1, *project_id)) return holder;
  auto step = statement->step();
  // No matching role, or a role without a purpose, means an ordinary chat, which keeps its own
  // title.
  if (!step || *step != storage::StepResult::kRow || statement->column_is_null(1)) return holder;
  const std::string purpose = statement->column_text(1);
  // The personal assistant is sent by kind alone, without a name; for any other purpose the role's
  // title takes the place of the chat's.
  if (purpose == "personal_assistant") return SandboxDesktopHolder{.holder_kind = purpose};
  return SandboxDesktopHolder{.holder_kind = "assistant",
                              .holder_name = statement->column_is_null(0)
                                                 ? std::nullopt
                                                 : std::optional(statement->column_text(0))};
}

}  // namespace

std::optional<std::string> desktop_unavailable_reason() {
  if (auto code = nuvra::sandbox::sandbox_vm_readiness_code()) return code;
  if (!installed_desktop_component(sandbox_storage_root())) return "sandbox_desktop_not_installed";
  return std::nullopt;
}

Result<std::pair<std::filesystem::path, std::string>> resolve_desktop_project_root(
    std::string_view chat_session_id, std::string_view project_root) {
  auto connection = storage::open_app_database();
  if (!connection) return fail("terminal_session_lookup_failed: {}", connection.error().text());
  auto roots = domain::code_mode::resolve_terminal_session_workspace(*connection, chat_session_id);
  if (!roots) return std::unexpected(roots.error());
  auto folder = domain::code_mode::check_terminal_project_root(project_root, *roots);
  // Only folder errors are renamed; a failed chat lookup keeps its code as it came.
  if (!folder) return std::unexpected(desktop_cwd_error(folder.error()));
  if (!folder->project_id) return fail("sandbox_desktop_project_required");
  return std::pair{std::move(folder->folder), std::move(*folder->project_id)};
}

Result<DesktopOpening> check_desktop_opening(const SandboxDesktopSessionOpenInput& input,
                                             const std::optional<std::string>& unavailable,
                                             const std::filesystem::path& storage_root) {
  NUVRA_TRY_LET(std::string id, sh::validate_terminal_session_id(input.session_id));
  if (unavailable) return fail("{}", *unavailable);
  NUVRA_TRY_LET(auto root, resolve_desktop_project_root(id, input.project_root));
  std::optional<std::string> machine;
  // Checked last and only on request. An empty machine is how the session later shows that none
  // came along.
  if (input.machine) {
    auto ready = check_machine_ready(storage_root);
    if (!ready) return fail("{}", ready.error());
    machine = *ready;
  }
  return DesktopOpening{std::move(id), std::move(root.first), std::move(root.second),
                        std::move(machine)};
}

// Returns none for the chat's own desktop and for a free slot. Only a session of another chat is
// movable, since a move needs a session to stop.
std::optional<SandboxDesktopHolder> find_desktop_holder(
    std::string_view chat_session_id, const std::optional<SandboxDesktopSession>& open) {
  if (open && open->chat_session_id != chat_session_id) {
    SandboxDesktopHolder holder = chat_holder(open->chat_session_id);
    holder.machine = open->machine.has_value();
    holder.movable = true;
    return holder;
  }
  if (!open && domain::command_runs::vm_desktop_running()) {
    return SandboxDesktopHolder{.holder_kind = "chat"};
  }
  return std::nullopt;
}

void install_desktop_move_timing(std::chrono::milliseconds deadline,
                                 std::chrono::milliseconds poll) {
  std::lock_guard hold(move_timing().mutex);
  move_timing().deadline = deadline;
  move_timing().poll = poll;
}

Result<std::string> validate_desktop_run_id(std::string_view run_id) {
  const std::string_view trimmed = trim(run_id);
  // The length is counted in bytes after trimming: 128 two-byte characters fit, 129 do not.
  if (trimmed.empty() || trimmed.size() > 256 || has_control(trimmed)) {
    return fail("sandbox_desktop_run_invalid");
  }
  return std::string(trimmed);
}

Status validate_desktop_approver(std::string_view approver) {
  // The match is exact, with no trimming or case folding, so "User" is refused.
  if (approver == "user" || approver == "full_access" || approver == "model_review") return ok();
  return fail("sandbox_desktop_approver_invalid");
}

Status register_desktop_session_commands(invoke::CommandTable& table) {
  // Closing a chat and quitting the program reach the desktop through these.
  sh::install_chat_desktop_stopper(
      [](std::string_view chat, std::string_view reason) {
        return stop_chat_desktop_session(chat, reason);
      },
      [] { stop_desktop_session_on_exit(); });
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_desktop_session_status", "sandbox_desktop_session_status",
      [](SandboxDesktopSessionInput input) -> Result<SandboxDesktopSessionStatus> {
        NUVRA_TRY_LET(std::string id, sh::validate_terminal_session_id(input.session_id));
        return desktop_session_status(id);
      },
      invoke::json_arg<SandboxDesktopSessionInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_desktop_session_close", "sandbox_desktop_session_close",
      [](SandboxDesktopSessionInput input) -> Result<bool> {
        NUVRA_TRY_LET(std::string id, sh::validate_terminal_session_id(input.session_id));
        return stop_chat_desktop_session(id, "user_closed");
      },
      invoke::json_arg<SandboxDesktopSessionInput>("input")));
  // A desktop that is closed or belongs to another chat gives an empty result here, not an error
  // as in assist_desktop_session.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_desktop_session_extend", "sandbox_desktop_session_extend",
      [](SandboxDesktopSessionInput input) -> Result<std::optional<SandboxDesktopSessionView>> {
        NUVRA_TRY_LET(std::string id, sh::validate_terminal_session_id(input.session_id));
        const auto open = current_desktop_session();
        if (!open || open->chat_session_id != id) return std::nullopt;
        touch_desktop_session(open->desktop_session);
        return desktop_session_view(*open);
      },
      invoke::json_arg<SandboxDesktopSessionInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_desktop_session_open", "sandbox_desktop_session_open",
      [](SandboxDesktopSessionOpenInput input) { return open_desktop_session(input); },
      invoke::json_arg<SandboxDesktopSessionOpenInput>("input")));
  // The move can sleep for its whole wait, so it needs to stay a blocking command.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_desktop_session_move_here", "sandbox_desktop_session_move_here",
      [](SandboxDesktopSessionOpenInput input) { return move_desktop_session_here(input); },
      invoke::json_arg<SandboxDesktopSessionOpenInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_desktop_session_keep", "sandbox_desktop_session_keep",
      [](SandboxDesktopSessionKeepInput input) { return keep_desktop_session(input); },
      invoke::json_arg<SandboxDesktopSessionKeepInput>("input")));
  return invoke::add_blocking_command(
      table, "sandbox_desktop_session_assist", "sandbox_desktop_session_assist",
      [](SandboxDesktopSessionAssistInput input) { return assist_desktop_session(input); },
      invoke::json_arg<SandboxDesktopSessionAssistInput>("input"));
}

}  // namespace nuvra::commands::sandbox
