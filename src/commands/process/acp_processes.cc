// The ACP child table and the tasks of each child.
#include "commands/process/acp_processes.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "commands/process/openclaw_acp_hook.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/wait.h"
#include "runtime_payload/paths.h"
#include "utils/background_task.h"
#include "utils/blocking.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace nuvra::commands::process {

namespace {

std::string errno_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// A child and its lock, shared by kill and the exit watcher. Whoever lets go of the last
// share of a child that still runs ends it.
struct AcpChild {
  std::mutex mutex;
  std::unique_ptr<platform::ChildProcess> process;
  bool exited = false;
  ~AcpChild() {
    if (process && !exited) (void)process->kill();
  }
};

struct AcpStdin {
  std::mutex mutex;
  int fd = -1;
  ~AcpStdin() {
    if (fd >= 0) ::close(fd);
  }
};

struct AcpEntry {
  std::shared_ptr<AcpChild> child;
  std::shared_ptr<AcpStdin> input;
};

std::mutex g_registry_mutex;
std::map<std::string, AcpEntry, std::less<>>& registry() {
  static auto* table = new std::map<std::string, AcpEntry, std::less<>>();
  return *table;
}
// Set by the program's exit (under the registry lock): no child starts after its kill.
bool g_registry_closed = false;

void emit(invoke::AppHandle& app, std::string_view event, const std::string& payload) {
  (void)app.emit(event, payload);
}

bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Writes every byte; a reader that went away is an error, not a SIGPIPE for the program.
Status write_all(int fd, std::string_view data) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  int error = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == EPIPE) {
    // Take the pending SIGPIPE this thread raised before unblocking it.
    const timespec none{0, 0};
    sigtimedwait(&pipe_only, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (error != 0) return fail(errno_text(error));
  return ok();
}

// How often a reader with nothing to read looks whether the program is stopping.
constexpr std::chrono::milliseconds kAcpStopPoll{50};

void pump_acp_process_output(invoke::AppHandle* app, std::string key, std::string stream, int fd) {
  std::string buffer(kAcpReadChunk, '\0');
  for (;;) {
    // The runtime's stop awaits this reader, so it ends once the stop has begun, also while
    // the child (or one it started) keeps the pipe open.
    if (!platform::wait_any(std::span(&fd, 1), platform::deadline_after(kAcpStopPoll))) {
      if (!runtime::Runtime::shared().running()) break;
      continue;
    }
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      emit(*app, kAcpErrorEvent, to_json_text(AcpErrorEvent{key, errno_text(errno)}));
      break;
    }
    if (n == 0) break;
    emit(*app, kAcpOutputEvent,
         to_json_text(AcpOutputEvent{
             key, stream,
             utf8_lossy(std::string_view(buffer.data(), static_cast<std::size_t>(n)))}));
  }
  ::close(fd);
}

// One look of the exit watcher; false once it has reported the end (or a failed look).
bool watch_acp_process_exit(invoke::AppHandle* app, const std::string& key,
                            const std::shared_ptr<AcpChild>& child) {
  Result<std::optional<platform::ExitStatus>> ended;
  {
    std::lock_guard lock(child->mutex);
    ended = child->process->try_wait();
    if (ended && *ended) child->exited = true;
  }
  if (!ended) {
    emit(*app, kAcpErrorEvent, to_json_text(AcpErrorEvent{key, ended.error().text()}));
    return false;
  }
  if (!*ended) return true;
  {
    std::lock_guard lock(g_registry_mutex);
    auto it = registry().find(key);
    if (it != registry().end() && it->second.child == child) registry().erase(it);
  }
  // A child ended by a signal (our kill included) reports 1, as a terminated one does.
  const std::int32_t code = (*ended)->code.value_or(1);
  emit(*app, kAcpCloseEvent, to_json_text(AcpCloseEvent{key, code, std::nullopt}));
  return false;
}

Result<AcpEntry> registered(std::string_view window, std::string_view process_id) {
  NUVRA_TRY(check_acp_window(window));
  const std::string_view key = trim(process_id);
  std::lock_guard lock(g_registry_mutex);
  auto it = registry().find(key);
  if (it == registry().end()) return fail("ACP process 不存在");
  return it->second;
}

}  // namespace

bool parses_as_uuid(std::string_view text) {
  if (text.size() == 32) return all_hex(text);
  if (hyphenated_uuid(text)) return true;
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return hyphenated_uuid(text.substr(1, 36));
  }
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == kUrn.size() + 36 && ascii_lowercase(text.substr(0, kUrn.size())) == kUrn) {
    return hyphenated_uuid(text.substr(kUrn.size()));
  }
  return false;
}

Result<std::string> check_acp_spawn_id(std::string_view window, std::string_view process_id) {
  NUVRA_TRY(check_acp_window(window));
  const std::string key(trim(process_id));
  if (!parses_as_uuid(key)) return fail("ACP process id 无效");
  std::lock_guard lock(g_registry_mutex);
  if (registry().contains(key)) return fail("ACP process id 已存在");
  return key;
}

Result<AcpSpawned> spawn_acp_process(invoke::AppHandle& app, const std::string& key,
                                     const AcpProcessSpawnInput& input,
                                     const AcpSourceLaunchSpec& spec) {
  if (!spec.available || !spec.command) {
    return fail(spec.message.value_or("ACP source 不可启动"));
  }
  NUVRA_TRY_LET(std::filesystem::path workspace, resolve_acp_workspace(input.cwd));
  const std::string source_id(trim(input.source_id));

  platform::SpawnRequest request;
  request.program =
      resolve_windows_program(*spec.command, platform::env_raw_text("PATH").value_or(""),
                              runtime_payload::node_runtime_dir());
  request.args = spec.args;
  request.cwd = workspace;
  request.clear_env = true;
  request.capture_output = true;
  request.stdin_pipe = true;
  std::map<std::string, std::string> child_env = acp_child_env(source_id, spec.env);
  // The gateway's ACP bridge is patched as it loads, to report why a turn ended.
  if (source_id == "openclaw_gateway") openclaw_acp_node_options(child_env);
  for (auto& [name, value] : child_env) request.env[name] = value;
  if (input.session_key && !is_blank(*input.session_key)) {
    if (auto projection = load_acp_session_skill_projection(source_id, *input.session_key)) {
      for (auto& [name, value] : *projection) request.env[name] = value;
    }
  }

  auto child = std::make_shared<AcpChild>();
  auto stdin_pipe = std::make_shared<AcpStdin>();
  int out = -1;
  int err = -1;
  {
    // Checking the id, starting the child and inserting it are one step.
    std::lock_guard lock(g_registry_mutex);
    if (registry().contains(key)) return fail("ACP process id 已存在");
    if (g_registry_closed) return fail("启动受控 ACP process 失败: the program is exiting");
    auto started = platform::spawn_process(request);
    if (!started) return fail("启动受控 ACP process 失败: {}", started.error().text());
    child->process = std::move(*started);
    if (child->process->pid() <= 0) return fail("ACP process 未返回 pid");
    stdin_pipe->fd = child->process->take_stdin();
    if (stdin_pipe->fd < 0) return fail("ACP process stdin 不可用");
    out = child->process->take_stdout();
    if (out < 0) return fail("ACP process stdout 不可用");
    err = child->process->take_stderr();
    if (err < 0) {
      ::close(out);
      return fail("ACP process stderr 不可用");
    }
    registry().emplace(key, AcpEntry{child, stdin_pipe});
  }
  // Work of the shared runtime, each with a share of the handle: the program's stop ends and
  // awaits them before the handle and the static objects go away.
  std::shared_ptr<invoke::AppHandle> handle = app.shared_handle();
  for (auto [stream, fd] : {std::pair<const char*, int>{"stdout", out}, {"stderr", err}}) {
    (void)run_blocking(
        "process.acp_stream_reader",
        [handle, key, stream, fd] { pump_acp_process_output(handle.get(), key, stream, fd); },
        // A reader that never ran (the program was already stopping) still lets go of its pipe.
        [fd](Status read) {
          if (!read) ::close(fd);
        });
  }
  repeat_until_done(
      runtime::Runtime::shared(), "process.acp_exit_watcher", std::chrono::milliseconds(50),
      [handle, key, child] { return watch_acp_process_exit(handle.get(), key, child); });
  return AcpSpawned{child->process->pid()};
}

Status write_acp_process(std::string_view window, std::string_view process_id,
                         std::string_view data) {
  NUVRA_TRY_LET(AcpEntry entry, registered(window, process_id));
  std::lock_guard lock(entry.input->mutex);
  if (Status written = write_all(entry.input->fd, data); !written) {
    return fail("写入 ACP process 失败: {}", written.error().text());
  }
  return ok();
}

Status kill_acp_process(std::string_view window, std::string_view process_id) {
  NUVRA_TRY_LET(AcpEntry entry, registered(window, process_id));
  std::lock_guard lock(entry.child->mutex);
  if (entry.child->exited) return ok();
  if (Status killed = entry.child->process->kill(); !killed) {
    return fail("停止 ACP process 失败: {}", killed.error().text());
  }
  return ok();
}

void end_acp_processes_for_exit(std::chrono::milliseconds limit) {
  std::vector<AcpEntry> ending;
  {
    std::lock_guard lock(g_registry_mutex);
    g_registry_closed = true;
    for (auto& [key, entry] : registry()) ending.push_back(std::move(entry));
    registry().clear();
  }
  for (AcpEntry& entry : ending) {
    std::lock_guard lock(entry.child->mutex);
    if (!entry.child->exited) (void)entry.child->process->kill();
  }
  // The exit watcher may reap a child first; either way it counts as ended once reaped.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (AcpEntry& entry : ending) {
    while (true) {
      {
        std::lock_guard lock(entry.child->mutex);
        if (!entry.child->exited) {
          auto ended = entry.child->process->try_wait();
          if (!ended || *ended) entry.child->exited = true;
        }
        if (entry.child->exited) break;
      }
      if (std::chrono::steady_clock::now() >= give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

void reopen_acp_processes_for_testing() {
  std::lock_guard lock(g_registry_mutex);
  g_registry_closed = false;
}

bool acp_process_registered(std::string_view key) {
  std::lock_guard lock(g_registry_mutex);
  return registry().contains(key);
}

}  // namespace nuvra::commands::process
