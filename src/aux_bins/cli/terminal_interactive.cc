// The interactive terminal home: its key handling, the actions and the loop.
#include "aux_bins/cli/terminal_interactive.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include <boost/json/object.hpp>

#include "aux_bins/cli/terminal_home.h"
#include "commands/code_mode/file_manager_reveal.h"
#include "commands/config/media_route_kinds.h"
#include "domain/workflow/run_state.h"
#include "platform/shell_open.h"
#include "utils/blocking.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

// Terminal bytes become keys, each key changes the view state or asks for a refresh or an action,
// and the screen is redrawn from the latest snapshot. One loop owns the state and the drawing;
// snapshots and actions run on the blocking pool and hand their results back through locked slots
// that the loop checks each turn. A snapshot is used only if the project focus and the open run
// are still those it was started for. The crash hooks go in before the terminal enters raw mode
// and come out after it has been restored, so an abrupt end in between also puts the terminal
// back.
const bj::value* snapshot_member(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.as_object().if_contains(key) : nullptr;
}

// A missing member and one that is not a string look the same to the caller. The text is copied,
// so it stays valid when the snapshot is replaced.
std::optional<std::string> member_text(const bj::value& v, std::string_view key) {
  const bj::value* m = snapshot_member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

// Ignores the control flag, so Ctrl-C also matches "c"; a caller that needs the difference must
// check the flag itself.
bool is_char(const TerminalKey& key, std::string_view c) {
  return key.name == TerminalKeyName::kChar && key.text == c;
}

// Sets the detail to null so that the previous run's data is neither shown nor acted on while the
// next snapshot is loading.
void clear_detail(bj::value& snapshot) {
  if (snapshot.is_object()) snapshot.as_object()["detail"] = nullptr;
}

// Used when the project scope changes: the old rows belong to another scope, so the snapshot is
// emptied at once and a new one requested.
void reset_view(TerminalHomeState& state, bj::value& snapshot, TerminalKeyOutcome& out) {
  state.scroll = 0;
  snapshot = bj::object();
  out.refresh = true;
}

// Removes bytes from the end until one that is not a UTF-8 continuation byte has gone. For 中,
// stored as E4 B8 AD, it drops AD and B8 and stops after E4.
void pop_last_character(std::string& text) {
  while (!text.empty()) {
    const unsigned char last = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((last & 0xC0) != 0x80) break;
  }
}

bool is_control_character(std::string_view text) {
  std::size_t i = 0;
  const char32_t c = next_utf8_scalar(text, i);
  // Covers the C0 controls, DEL and the C1 range 0x80 to 0x9F, judged by the first character of
  // the text.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The first artifact of the run detail with a local reference.
std::optional<std::string> detail_file_reference(const bj::value& snapshot) {
  const bj::value* detail = snapshot_member(snapshot, "detail");
  if (detail == nullptr) return std::nullopt;
  const bj::value* nodes = snapshot_member(*detail, "nodes");
  if (nodes == nullptr || !nodes->is_array()) return std::nullopt;
  for (const auto& node : nodes->as_array()) {
    const bj::value* artifacts = snapshot_member(node, "artifacts");
    if (artifacts == nullptr || !artifacts->is_array()) continue;
    for (const auto& artifact : artifacts->as_array()) {
      // Within one artifact "path" wins over both manifest spellings; an artifact with none of
      // them as text is passed over for the next one.
      for (std::string_view key : {"path", "manifestPath", "manifest_path"}) {
        if (auto text = member_text(artifact, key)) return text;
      }
    }
  }
  return std::nullopt;
}

// Applies the current filter and finds the row by its stored id. The row is returned as a copy
// because the filtered list is local. View 0 has no rows to select.
std::optional<bj::value> selected_row(const TerminalHomeState& state, const bj::value& snapshot) {
  if (state.view == 0) return std::nullopt;
  const auto rows = filtered_rows(snapshot, state.view, state.filter);
  if (rows.empty()) return std::nullopt;
  return rows[selected_index(rows, state.selected_id)];
}

void move_view(TerminalHomeState& state, int step) {
  // Adding the count before the remainder keeps a step left from view 0 from going negative: with
  // a count of 4, (0 - 1 + 4) % 4 is 3. The selection, open run and filter belong to the old view
  // and are dropped, while the project focus stays.
  state.view = (state.view + step + kTerminalViewCount) % kTerminalViewCount;
  state.selected_id.reset();
  state.detail_run.reset();
  state.scroll = 0;
  state.filter.clear();
}

}  // namespace

// Decodes one batch of input and keeps nothing between calls. Each byte ends up in some key, with
// unknown sequences reported as kOther.
std::vector<TerminalKey> decode_terminal_keys(std::string_view bytes) {
  std::vector<TerminalKey> keys;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b == 0x1B) {
      // ESC followed by [ or O starts a cursor or function key sequence. Any other ESC is the Esc
      // key itself, and the byte after it is decoded on its own.
      if (i + 1 < bytes.size() && (bytes[i + 1] == '[' || bytes[i + 1] == 'O')) {
        std::size_t j = i + 2;
        // Skips parameters up to the final byte, which lies in 0x40 to 0x7E. In ESC [ 1 ; 5 A the
        // digits and semicolon are below 0x40, so A decides and the key is a plain Up.
        while (j < bytes.size() && (static_cast<unsigned char>(bytes[j]) < 0x40 ||
                                    static_cast<unsigned char>(bytes[j]) > 0x7E)) {
          ++j;
        }
        const char final_byte = j < bytes.size() ? bytes[j] : '\0';
        TerminalKeyName name = TerminalKeyName::kOther;
        switch (final_byte) {
          case 'A':
            name = TerminalKeyName::kUp;
            break;
          case 'B':
            name = TerminalKeyName::kDown;
            break;
          case 'C':
            name = TerminalKeyName::kRight;
            break;
          case 'D':
            name = TerminalKeyName::kLeft;
            break;
          case 'Z':
            name = TerminalKeyName::kBackTab;
            break;
          default:
            break;
        }
        // An unknown sequence is consumed whole as one key, so its tail is not taken for typed
        // characters.
        keys.push_back({name, "", false});
        i = j < bytes.size() ? j + 1 : j;
        continue;
      }
      keys.push_back({TerminalKeyName::kEsc, "", false});
      ++i;
      continue;
    }
    // Enter, Tab and Backspace are tested before the control letters, because 0x0D, 0x0A, 0x09 and
    // 0x08 also lie in the range 0x01 to 0x1A.
    if (b == '\r' || b == '\n') {
      keys.push_back({TerminalKeyName::kEnter, "", false});
    } else if (b == '\t') {
      keys.push_back({TerminalKeyName::kTab, "", false});
    } else if (b == 0x7F || b == 0x08) {
      keys.push_back({TerminalKeyName::kBackspace, "", false});
    } else if (b >= 0x01 && b <= 0x1A) {
      // Maps the control byte back to its letter: 0x03 gives 'a' + 2, which is "c" with the
      // control flag set.
      keys.push_back(
          {TerminalKeyName::kChar, std::string(1, static_cast<char>('a' + b - 1)), true});
    } else if (b < 0x20) {
      keys.push_back({TerminalKeyName::kOther, "", false});
    } else {
      const std::size_t start = i;
      (void)next_utf8_scalar(bytes, i);
      // The scalar reader has already moved past the whole character, so the key keeps all its
      // bytes and the loop's own increment is skipped.
      keys.push_back({TerminalKeyName::kChar, std::string(bytes.substr(start, i - start)), false});
      continue;
    }
    ++i;
  }
  return keys;
}

// Does no terminal or disk work itself: it changes the state and returns what the loop should do.
// The modes are checked in order, with Ctrl-C first, then an open cancel question, then filter
// typing, then the ordinary keys.
TerminalKeyOutcome handle_terminal_key(TerminalHomeState& state, bj::value& snapshot,
                                       const TerminalKey& key, bool action_running) {
  TerminalKeyOutcome out;
  // Comes before the modes so that it quits even in the middle of a confirmation or while a filter
  // is being typed.
  if (key.control && is_char(key, "c")) {
    out.quit = true;
    return out;
  }
  if (state.pending_cancel) {
    // Copied first because the reset destroys the stored id. The question is closed by whatever
    // key comes next, and only "y" with no action running goes on to cancel.
    const std::string run = *state.pending_cancel;
    state.pending_cancel.reset();
    if (is_char(key, "y") && !action_running) {
      out.action = TerminalAction::kCancel;
      out.target = run;
      state.status = "Requesting cancellation...";
    }
    out.render_now = true;
    return out;
  }
  if (state.filter_editing) {
    out.render_now = true;
    // Editing changes which rows are listed, so the old selection is dropped.
    state.selected_id.reset();
    switch (key.name) {
      case TerminalKeyName::kBackspace:
        pop_last_character(state.filter);
        break;
      case TerminalKeyName::kChar:
        // The limit is tested in bytes before appending, so a four-byte character added at 255
        // bytes brings the filter to 259.
        if (!is_control_character(key.text) && state.filter.size() <= 255) state.filter += key.text;
        break;
      // Esc throws the filter away, while Enter below ends the typing and keeps it applied.
      case TerminalKeyName::kEsc:
        state.filter.clear();
        state.filter_editing = false;
        break;
      case TerminalKeyName::kEnter:
        state.filter_editing = false;
        break;
      default:
        break;
    }
    return out;
  }
  const bool detail = state.detail_run.has_value();
  switch (key.name) {
    case TerminalKeyName::kEnter: {
      if (detail || state.view == 0) return out;
      const auto row = selected_row(state, snapshot);
      if (!row) return out;
      const std::string id = member_text(*row, "id").value_or("unknown");
      if (state.view == 1) {
        // The run list stays the current view; setting the run switches it to the detail, which
        // stays empty until a snapshot for this run arrives.
        state.detail_run = id;
        state.scroll = 0;
        clear_detail(snapshot);
        out.refresh = true;
      } else if (state.view == 2) {
        state.status = id + "  / " + member_text(*row, "sourcePath").value_or("unknown");
      } else {
        // Choosing a project narrows the following snapshots to it and returns to the first view.
        state.project_focus = id;
        state.view = 0;
        reset_view(state, snapshot, out);
      }
      return out;
    }
    case TerminalKeyName::kTab:
    case TerminalKeyName::kRight:
      move_view(state, 1);
      return out;
    case TerminalKeyName::kBackTab:
    case TerminalKeyName::kLeft:
      move_view(state, -1);
      return out;
    case TerminalKeyName::kUp:
    case TerminalKeyName::kDown: {
      const bool down = key.name == TerminalKeyName::kDown;
      // The first view and a run detail scroll as text; the lists move a selection instead.
      if (detail || state.view == 0) {
        if (down) {
          ++state.scroll;
        } else if (state.scroll > 0) {
          --state.scroll;
        }
        return out;
      }
      const auto rows = filtered_rows(snapshot, state.view, state.filter);
      if (rows.empty()) return out;
      // The selection is stored as an id, so it follows its row when a refresh reorders the list.
      // The index is worked out only for this step and stops at both ends.
      std::size_t index = selected_index(rows, state.selected_id);
      if (down && index + 1 < rows.size()) ++index;
      if (!down && index > 0) --index;
      state.selected_id = member_text(rows[index], "id").value_or("unknown");
      return out;
    }
    case TerminalKeyName::kEsc:
      state.detail_run.reset();
      state.scroll = 0;
      clear_detail(snapshot);
      out.refresh = true;
      return out;
    default:
      break;
  }
  if (key.name != TerminalKeyName::kChar) return out;
  if (key.text == "/") {
    if (!detail) state.filter_editing = true;
  } else if (key.text == "a") {
    // Widens the scope back to the whole workspace, which also closes the open run and drops the
    // selection.
    state.project_focus.reset();
    state.detail_run.reset();
    state.selected_id.reset();
    reset_view(state, snapshot, out);
  } else if (key.text == "c") {
    if (!detail || action_running) return out;
    const bj::value* read_only = snapshot_member(snapshot, "readOnly");
    const bj::value* run = snapshot_member(snapshot, "detail");
    if (read_only != nullptr && read_only->is_bool() && read_only->as_bool()) {
      // The read-only message comes before the check on the run, so it is shown even when the
      // detail has not loaded.
      state.status = "Read-only mode: cancellation is disabled.";
    } else if (run == nullptr || !run->is_object() ||
               domain::workflow::is_terminal_workflow_run_status(
                   member_text(*run, "status").value_or(""))) {
      state.status = "No active run detail. Refresh first.";
    } else {
      // Nothing is cancelled yet: this only opens the question, which the next key answers.
      state.pending_cancel = state.detail_run;
    }
  } else if (key.text == "d") {
    if (action_running) return out;
    out.action = TerminalAction::kOpenDesktop;
    // An open run or the run list leads to the runs page, the first view to the dashboard, and the
    // two remaining lists share the projects page.
    out.target = detail || state.view == 1 ? "nuvra://workspace/runs"
                 : state.view == 0         ? "nuvra://workspace/dashboard"
                                           : "nuvra://workspace/projects";
    state.status = "Opening Nuvra Desktop...";
  } else if (key.text == "o") {
    if (action_running) return out;
    std::optional<std::string> reference;
    if (detail) {
      // A run detail offers its first artifact path, a project row its workspace root, and a row
      // in the other lists its source path.
      reference = detail_file_reference(snapshot);
    } else if (const auto row = selected_row(state, snapshot)) {
      reference = member_text(*row, state.view == 3 ? "workspaceRoot" : "sourcePath");
    }
    if (!reference) {
      state.status = "No local file reference. Inspect this item in Nuvra Desktop.";
      return out;
    }
    state.status = "Opening file location...";
    out.action = TerminalAction::kReveal;
    out.target = *reference;
  } else if (key.text == "q") {
    out.quit = true;
  } else if (key.text == "r") {
    out.refresh = true;
  }
  return out;
}

// Runs on the blocking pool, so it takes all it needs as arguments and reports failures through
// the result.
Result<std::string> run_terminal_action(TerminalAction action, const std::string& target,
                                        const std::optional<std::string>& project_focus) {
  switch (action) {
    case TerminalAction::kCancel: {
      const TerminalCancelOutcome outcome =
          cancel_workflow_run_from_terminal(target, project_focus);
      // The message goes in as an argument, not as the format string, because it may contain
      // braces.
      if (outcome.error) return fail("{}", outcome.message);
      return outcome.message;
    }
    case TerminalAction::kOpenDesktop: {
      NUVRA_TRY_LET(int code, platform::shell_execute_open(target));
      // Follows the ShellExecute convention, in which a value above 32 means success.
      if (code <= 32) return fail("ShellExecuteW failed ({})", code);
      return std::string("Opened the Desktop page; select the matching run/project there.");
    }
    case TerminalAction::kReveal: {
      // A relative path would depend on the directory the process was started in, so it is refused
      // before the path is resolved.
      if (!std::filesystem::path(target).is_absolute()) {
        return fail("not an absolute path: {}", target);
      }
      NUVRA_TRY_LET(std::string canonical,
                    commands::config::canonicalize_existing_local_path(target));
      NUVRA_TRY(commands::code_mode::reveal_path_in_file_manager(canonical));
      return std::string("Opened in the file manager.");
    }
    case TerminalAction::kNone:
      break;
  }
  return fail("no action");
}

// ---- the terminal -------------------------------------------------------------------------

namespace {

// Switches to the alternate screen and hides the cursor. The leaving sequence resets the colours,
// shows the cursor and returns to the normal screen with its earlier contents.
constexpr std::string_view kEnterSequence = "\x1b[?1049h\x1b[?25l";
constexpr std::string_view kLeaveSequence = "\x1b[0m\x1b[?25h\x1b[?1049l";
// Termination requests are covered as well as crashes. SIGINT is not listed: raw mode delivers
// Ctrl-C as a byte, which the key handler turns into a quit.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS,  SIGFPE, SIGILL,
                                 SIGABRT, SIGTERM, SIGHUP, SIGQUIT};

// What the crash paths need to put the terminal back: plain data, read from signal handlers.
struct SavedTerminal {
  termios original{};
  // True only while the saved mode still has to be put back; whoever exchanges it to false does
  // the restoring.
  std::atomic<bool> raw{false};
};
SavedTerminal g_terminal;
std::atomic<bool> g_resized{false};
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous_actions[std::size(kFatalSignals)];
struct sigaction g_previous_winch;

// Continues after partial writes and gives up on an error, since the paths that use it have
// nowhere to report one.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Async-signal-safe: tcsetattr and write only.
void leave_terminal_raw() {
  // The exchange restores the mode once, even when a terminate handler is followed by SIGABRT and
  // its handler arrives here again.
  if (g_terminal.raw.exchange(false))
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_terminal.original);
  write_all(STDOUT_FILENO, kLeaveSequence);
}

void on_fatal_signal(int signo) {
  // The terminal is restored first; then the default action is set and the signal raised again, so
  // the process still ends by that signal and its parent sees the real cause.
  leave_terminal_raw();
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

void on_terminate() {
  leave_terminal_raw();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  // Reached when there was no earlier handler or when it returned, because a terminate handler
  // must not return.
  std::abort();
}

// Only sets a flag; the loop does the clearing and redrawing, which are not allowed inside a
// signal handler.
void on_winch(int) { g_resized.store(true); }

// Saves each previous action at the index of its signal, and the removal walks the same array to
// put them back.
void install_crash_restore() {
  g_previous_terminate = std::set_terminate(on_terminate);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    ::sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
  }
  struct sigaction winch {};
  winch.sa_handler = on_winch;
  sigemptyset(&winch.sa_mask);
  ::sigaction(SIGWINCH, &winch, &g_previous_winch);
}

// The hooks are put back once the terminal is restored.
void remove_crash_restore() {
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    ::sigaction(kFatalSignals[i], &g_previous_actions[i], nullptr);
  }
  ::sigaction(SIGWINCH, &g_previous_winch, nullptr);
  std::set_terminate(g_previous_terminate);
}

// The original mode is saved before anything changes, and the raw flag is set only once the change
// has worked. If writing the enter sequence then fails, the flag is already set and leaving still
// restores the mode.
Status enter_terminal(std::ostream& out) {
  termios raw{};
  if (::tcgetattr(STDIN_FILENO, &g_terminal.original) != 0) {
    return fail("cannot read the terminal mode: {}", std::strerror(errno));
  }
  raw = g_terminal.original;
  ::cfmakeraw(&raw);
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
    return fail("cannot enter raw mode: {}", std::strerror(errno));
  }
  g_terminal.raw.store(true);
  out << kEnterSequence << std::flush;
  if (!out) return fail("cannot write to the terminal");
  return ok();
}

void leave_terminal(std::ostream& out) {
  if (g_terminal.raw.exchange(false))
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_terminal.original);
  // A stream in a failed state ignores output, so the state is cleared to give the leaving
  // sequence a chance after a drawing error.
  out.clear();
  out << kLeaveSequence << std::flush;
}

Result<std::pair<std::size_t, std::size_t>> terminal_size() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) {
    return fail("cannot read the terminal size: {}", std::strerror(errno));
  }
  // Columns first, then rows, the order in which the frame builder receives them.
  return std::pair<std::size_t, std::size_t>(ws.ws_col, ws.ws_row);
}

// A task's result, handed over from the blocking pool; the loop only looks.
template <class T>
struct TaskSlot {
  // Guards the result, which a pool thread fills and the loop empties.
  std::mutex lock;
  std::optional<Result<T>> result;
};

template <class T>
std::optional<Result<T>> take(const std::shared_ptr<TaskSlot<T>>& slot) {
  const std::lock_guard guard(slot->lock);
  std::optional<Result<T>> out = std::move(slot->result);
  // A moved-from optional still counts as filled, so it is reset to keep the same result from
  // being taken twice. An empty return means the task has not finished.
  slot->result.reset();
  return out;
}

template <class T, class F>
std::shared_ptr<TaskSlot<T>> start_task(std::string_view label, F fn) {
  auto slot = std::make_shared<TaskSlot<T>>();
  // The callback shares ownership of the slot, so a task that finishes after the loop has gone
  // still has a valid place to write.
  run_blocking(label, std::move(fn), [slot](Result<T> result) {
    const std::lock_guard guard(slot->lock);
    slot->result.emplace(std::move(result));
  });
  return slot;
}

// Plain, so that the pool's own failure (a throw, a cancel) stays apart from the action's.
struct ActionDone {
  bool ok = false;
  std::string message;
};

struct SnapshotTask {
  std::shared_ptr<TaskSlot<bj::object>> slot;
  // The scope the task was started with, compared with the current state when its result arrives.
  std::optional<std::string> project_focus, detail_run;
};

// Each turn collects finished tasks, starts a snapshot if one is due, draws, and then handles at
// most one key. The output context is held by reference and must outlive the loop.
class InteractiveLoop {
 public:
  InteractiveLoop(const UiArgs& args, const OutputContext& ctx) : ctx_(ctx) {
    state_.project_focus = args.project_id;
    state_.detail_run = args.run_id;
    // A run id given on the command line opens straight into that run's detail in the run list
    // view.
    state_.view = args.run_id ? 1 : 0;
  }

  // Ok(): quit. Error: the interactive mode stopped.
  Status run() {
    start_snapshot();
    std::deque<TerminalKey> pending;
    for (;;) {
      if (snapshot_ && snapshot_->slot) {
        if (auto done = take(snapshot_->slot)) {
          // Only a failure of the task itself ends the mode; a source that could not be read is
          // listed inside the snapshot.
          if (!*done) return fail("{}", done->error().text());
          if (snapshot_->project_focus == state_.project_focus &&
              snapshot_->detail_run == state_.detail_run) {
            current_ = std::move(**done);
          } else {
            // The user moved to another project or run in the meantime, so the result is dropped
            // and a new snapshot requested.
            refresh_ = true;
          }
          snapshot_.reset();
        }
      }
      if (action_) {
        if (auto done = take(action_)) {
          // A thrown or cancelled task stops the mode; the action's own failure does not, and
          // its reason is not shown.
          if (!*done) return fail("{}", done->error().text());
          state_.status = (*done)->ok ? (*done)->message
                                      : "Action failed or was blocked. Inspect with nuvra doctor "
                                        "/ workflow run get.";
          action_.reset();
          // Fetches the stored state again so that the effect of the action becomes visible.
          refresh_ = true;
        }
      }
      // One snapshot runs at a time, and a refresh asked for meanwhile waits for it. Without a
      // request a new one starts five seconds after the last start.
      if (!snapshot_ && (refresh_ || Clock::now() - last_start_ >= std::chrono::seconds(5))) {
        start_snapshot();
      }
      NUVRA_TRY_LET(auto size, terminal_size());
      std::vector<StyledLine> frame =
          build_frame(size.first, size.second, state_, current_, snapshot_.has_value());
      // An unchanged frame is not written again, which avoids flicker on idle turns.
      if (!last_frame_ || *last_frame_ != frame) {
        draw_frame(*ctx_.out, frame, ctx_.color);
        if (!*ctx_.out) return fail("cannot draw the terminal frame");
        last_frame_ = std::move(frame);
      }
      bool render_now = false;
      if (g_resized.exchange(false)) {
        *ctx_.out << "\x1b[2J" << std::flush;
        // The screen has just been cleared, so forgetting the last frame forces a full redraw on
        // the next turn. Waiting keys stay queued.
        last_frame_.reset();
      } else {
        // New input is read only when the queue is empty, and one key is handled per turn, so
        // pasted text keeps its order and each key sees the state left by the one before.
        if (pending.empty()) {
          NUVRA_TRY_LET(std::string bytes, read_input());
          for (auto& k : decode_terminal_keys(bytes)) pending.push_back(std::move(k));
        }
        if (!pending.empty()) {
          const TerminalKey key = std::move(pending.front());
          pending.pop_front();
          TerminalKeyOutcome outcome =
              handle_terminal_key(state_, current_, key, action_ != nullptr);
          if (outcome.quit) return ok();
          refresh_ = refresh_ || outcome.refresh;
          render_now = outcome.render_now;
          if (outcome.action != TerminalAction::kNone && !action_) {
            // The task gets copies of the focus, action and target, because the loop goes on
            // changing its state while the pool thread runs.
            const auto focus = state_.project_focus;
            action_ = start_task<ActionDone>(
                "terminal_action", [action = outcome.action, target = outcome.target, focus] {
                  Result<std::string> done = run_terminal_action(action, target, focus);
                  return done ? ActionDone{true, *done} : ActionDone{false, done.error().text()};
                });
          }
        }
      }
      // Limits the loop to about 20 turns a second. Filter typing and confirmations skip the pause
      // so that they are drawn at once.
      if (!render_now) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  void start_snapshot() {
    const auto project = state_.project_focus;
    const auto run = state_.detail_run;
    snapshot_ = SnapshotTask{
        start_task<bj::object>("terminal_snapshot",
                               [project, run] { return build_terminal_snapshot(project, run); }),
        project, run};
    last_start_ = Clock::now();
    // The new snapshot answers all requests made so far; a later key sets the flag again.
    refresh_ = false;
  }

  // What the terminal has typed so far, without waiting.
  static Result<std::string> read_input() {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&fd, 1, 0);
    if (ready < 0) {
      // A signal such as a window resize can interrupt the call, and that counts as no input, not
      // as a failure.
      if (errno == EINTR) return std::string();
      return fail("cannot poll the terminal: {}", std::strerror(errno));
    }
    if (ready == 0) return std::string();
    // The terminal reported a hang-up or an error without data; carrying on would report the same
    // on every turn.
    if ((fd.revents & POLLIN) == 0) return fail("the terminal input closed");
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return std::string();
      return fail("cannot read the terminal: {}", std::strerror(errno));
    }
    // Readable with zero bytes means end of input, so the loop stops.
    if (n == 0) return fail("the terminal input closed");
    return std::string(buf, static_cast<std::size_t>(n));
  }

  const OutputContext& ctx_;
  TerminalHomeState state_;
  bj::value current_ = bj::object();
  std::optional<SnapshotTask> snapshot_;
  std::shared_ptr<TaskSlot<ActionDone>> action_;
  Clock::time_point last_start_{};
  bool refresh_ = false;
  std::optional<std::vector<StyledLine>> last_frame_;
};

}  // namespace

// Leaving and removing the hooks happen on every outcome, including a failed entry, where the raw
// flag tells whether there is a mode to restore. The error is reported last, so it appears on the
// normal screen.
int run_interactive_terminal_home(const UiArgs& args, const OutputContext& ctx) {
  install_crash_restore();
  Status outcome = enter_terminal(*ctx.out);
  if (outcome) {
    InteractiveLoop loop(args, ctx);
    outcome = loop.run();
  }
  // Tasks still running are left to finish on the pool; their results are dropped.
  leave_terminal(*ctx.out);
  remove_crash_restore();
  if (outcome) return 0;
  NUVRA_LOG_WARN("nuvra::cli::ui", "terminal UI stopped: {}", outcome.error().text());
  return report_cli_error(ctx, "terminal_ui_failed",
                          "Terminal UI stopped; terminal state has been restored.",
                          "Use nuvra ui --once --json to inspect the snapshot.");
}

}  // namespace nuvra::aux_bins::cli
