// Helper staging and runner supervision of the agent browser.
#include "domain/connectors/adapters/browser_automation/agent_browser_runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include <boost/json.hpp>

#include "domain/connectors/adapters/browser_automation/browser_route.h"
#include "domain/connectors/adapters/browser_automation/capture.h"
#include "domain/execution_ledger/browser_task_checks.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "storage_plane/data_dir.h"
#include "tool_launch/extended_path.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::browser_automation {

namespace fs = std::filesystem;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kOwnerCheckInterval = std::chrono::milliseconds(250);
constexpr auto kWaitPoll = std::chrono::milliseconds(20);
// Readers still open this long after the runner ended are given up (a grandchild holding the
// pipes must not hold the action).
constexpr auto kReaderDrainLimit = std::chrono::seconds(10);

// Writes everything and closes the descriptor; false when either fails.
bool write_all_and_close(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

Status write_new_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || !write_all_and_close(fd, bytes)) return fail("agent_browser_helper_write_failed");
  return ok();
}

Result<std::string> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("agent_browser_helper_read_failed");
  std::string out;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail("agent_browser_helper_read_failed");
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A new file under a unique name, hard-linked to the helper's name: a helper file that is
// already there stays as it is, so racing stagers never replace each other's bytes.
Status stage_helper(const fs::path& folder, std::string_view name, std::string_view text) {
  const fs::path target = folder / name;
  const fs::path temp = folder / ("helper-" + new_uuid_v4() + ".tmp");
  NUVRA_TRY(write_new_file(temp, text));
  const int linked = ::link(temp.c_str(), target.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && link_errno != EEXIST) return fail("agent_browser_helper_write_failed");
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return fail("agent_browser_helper_metadata_failed");
  if (!S_ISREG(st.st_mode)) return fail("agent_browser_helper_integrity_failed");
  NUVRA_TRY_LET(std::string bytes, read_whole(target));
  if (bytes != text) return fail("agent_browser_helper_integrity_failed");
  return ok();
}

std::optional<std::string> path_setting(const char* name) {
  std::optional<std::string> raw = platform::env_raw_text(name);
  if (!raw || is_blank(*raw)) return std::nullopt;
  return raw;
}

// Reads one pipe into memory, at most `limit` bytes plus one.
struct BoundedReader {
  std::string bytes;
  bool read_failed = false;
  bool crashed = false;
  std::atomic<bool> done{false};

  void run(int fd, std::size_t limit, std::atomic<bool>& over_budget,
           const std::atomic<bool>& abandon) {
    try {
      char buffer[8192];
      while (!abandon.load()) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
          read_failed = true;
          break;
        }
        if (ready == 0) continue;
        const std::size_t room = limit + 1 - bytes.size();
        const ssize_t n = ::read(fd, buffer, std::min(room, sizeof buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          read_failed = true;
          break;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > limit) {
          over_budget.store(true);
          break;
        }
      }
    } catch (...) {
      crashed = true;
    }
    if (fd >= 0) ::close(fd);
    done.store(true);
  }
};

Status write_request(int fd, std::string_view bytes) {
  platform::ignore_broken_pipe_signal();
  if (fd < 0 || !write_all_and_close(fd, bytes)) return fail("agent_browser_runner_input_failed");
  return ok();
}

bool is_runner_reason(std::string_view text) {
  if (text.size() < 14 || text.size() > 127 || !text.starts_with("agent_browser_")) return false;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

}  // namespace

fs::path agent_browser_runtime_root() {
  return storage_plane::data_dir() / "runtime" / "browser-adapters" / "agent-browser";
}

std::string agent_browser_helper_digest() {
  std::string joined(agent_browser_runner_script());
  joined += agent_browser_adapter_script();
  return sha256_hex_bytes(joined);
}

Status ensure_agent_browser_helper_dir(const fs::path& path, bool recursive) {
  std::error_code ec;
  if (recursive) {
    fs::create_directories(path, ec);
  } else {
    fs::create_directory(path, ec);
  }
  if (ec) return fail("agent_browser_helper_directory_failed");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail("agent_browser_helper_metadata_failed");
  if (!S_ISDIR(st.st_mode)) return fail("agent_browser_helper_directory_invalid");
  return ok();
}

Result<fs::path> stage_agent_browser_helpers(const fs::path& runtime_root) {
  const fs::path helpers = runtime_root / "helpers";
  const fs::path folder = helpers / agent_browser_helper_digest();
  NUVRA_TRY(ensure_agent_browser_helper_dir(runtime_root, true));
  NUVRA_TRY(ensure_agent_browser_helper_dir(helpers, false));
  NUVRA_TRY(ensure_agent_browser_helper_dir(folder, false));
  NUVRA_TRY(stage_helper(folder, "agent_browser_runner.mjs", agent_browser_runner_script()));
  NUVRA_TRY(stage_helper(folder, "agent_browser_adapter.mjs", agent_browser_adapter_script()));
  return folder / "agent_browser_runner.mjs";
}

fs::path agent_browser_node() {
  if (std::optional<std::string> set = path_setting("NUVRA_BROWSER_HEADLESS_NODE")) return *set;
  if (std::optional<fs::path> managed = tool_launch::resolve_bundled_runtime_tool("node")) {
    return *managed;
  }
  return "node";
}

Result<fs::path> agent_browser_executable() {
  if (std::optional<std::string> set = path_setting("NUVRA_AGENT_BROWSER_BIN"))
    return fs::path(*set);
  if (std::optional<fs::path> managed =
          tool_launch::resolve_bundled_runtime_tool("agent-browser")) {
    return *managed;
  }
  return fail("agent_browser_local_executable_missing");
}

Result<BrowserRunOutput> agent_browser_runner_result(const AgentBrowserRunnerEnd& end) {
  const std::string stderr_text(trim(utf8_lossy(end.stderr_bytes)));
  std::optional<std::string> reason = end.stop_reason;
  if (!reason && end.over_budget) reason = "agent_browser_host_output_budget";
  if (reason) {
    // The runner confirms it cleaned up by printing exactly the cancellation code.
    if (!end.forced && stderr_text == "agent_browser_cancelled") return fail(*reason);
    return fail(*reason + "_cleanup_unconfirmed");
  }
  if (end.exit_code == 0) {
    // Read as the bytes the runner wrote: a string that is not UTF-8 fails the output rather
    // than being patched into some other text.
    Result<BrowserRunOutput> parsed = parse_browser_run_output_text(end.stdout_bytes);
    if (!parsed) return fail("agent_browser_output_invalid");
    return parsed;
  }
  if (is_runner_reason(stderr_text)) return fail(stderr_text);
  return fail("agent_browser_runner_failed");
}

Result<BrowserRunOutput> run_agent_browser_capability(
    std::string_view capability_id, const bj::value& input, const bj::object& binding,
    const std::optional<fs::path>& capture_path, bool close,
    std::optional<AgentBrowserSupervision> supervision) {
  if (!supervision) {
    supervision.emplace();
    supervision->owner_run_check = [&input] {
      return execution_ledger::verify_browser_task_owner_run(input, false);
    };
  }
  const fs::path root = agent_browser_runtime_root();
  NUVRA_TRY_LET(fs::path runner, stage_agent_browser_helpers(root));
  const fs::path node = agent_browser_node();
  NUVRA_TRY_LET(fs::path executable, agent_browser_executable());

  const std::optional<fs::path> capture = close ? std::nullopt : capture_path;
  bj::value artifact_id = nullptr;
  if (capture && input.is_object()) {
    if (const bj::value* id = input.get_object().if_contains("captureArtifactId");
        id != nullptr && id->is_string()) {
      artifact_id = id->get_string();
    }
  }
  bj::value chrome = nullptr;
  if (std::optional<std::string> set = platform::env_raw_text("NUVRA_AGENT_BROWSER_CHROME")) {
    chrome = bj::value(*set);
  }
  bj::object request;
  request["binding"] = binding;
  request["browserExecutablePath"] = chrome;
  request["capabilityId"] = capability_id;
  request["captureArtifactId"] = artifact_id;
  request["capturePath"] = capture ? bj::value(capture->string()) : bj::value(nullptr);
  request["executablePath"] = executable.string();
  request["inputJson"] = input;
  request["operation"] = close ? "close" : "execute";
  request["runtimeRoot"] = root.string();
  const std::string request_text = json::write(bj::value(std::move(request)));
  if (request_text.size() > kAgentBrowserRequestLimit)
    return fail("agent_browser_host_input_budget");
  if (!runner.has_parent_path()) return fail("agent_browser_helper_path_invalid");

  platform::SpawnRequest spawn;
  spawn.program = node.string();
  spawn.args = {runner.string()};
  spawn.cwd = runner.parent_path();
  // The managed runtimes first, then the PATH this program was given: the runner hands that
  // PATH on to "agent-browser" unchanged.
  tool_launch::apply_augmented_path(spawn);
  spawn.capture_output = true;
  spawn.stdin_pipe = true;
  auto started = platform::spawn_process(spawn);
  if (!started) return fail("agent_browser_runner_start_failed");
  std::unique_ptr<platform::ChildProcess> child = std::move(*started);
  const int out_fd = child->take_stdout();
  const int err_fd = child->take_stderr();
  if (Status wrote = write_request(child->take_stdin(), request_text); !wrote) {
    // The runner is not waited for; it is ended so that it does not linger.
    (void)child->kill();
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    (void)child->wait();
    return fail("agent_browser_runner_input_failed");
  }

  std::atomic<bool> over_budget{false};
  std::atomic<bool> abandon{false};
  BoundedReader out_reader;
  BoundedReader err_reader;
  std::thread out_thread(
      [&] { out_reader.run(out_fd, kAgentBrowserStdoutLimit, over_budget, abandon); });
  std::thread err_thread(
      [&] { err_reader.run(err_fd, kAgentBrowserStderrLimit, over_budget, abandon); });

  AgentBrowserRunnerEnd end;
  const Clock::time_point started_at = Clock::now();
  std::optional<Clock::time_point> next_owner_check = started_at;
  std::optional<Clock::time_point> stopped_at;
  bool wait_failed = false;
  while (true) {
    Result<std::optional<platform::ExitStatus>> state = child->try_wait();
    if (!state) {
      wait_failed = true;
      (void)child->kill();
      (void)child->wait();
      break;
    }
    if (*state) {
      end.exit_code = (*state)->code;
      break;
    }
    const Clock::time_point now = Clock::now();
    if (!end.stop_reason) {
      if (now >= *next_owner_check) {
        next_owner_check = now + kOwnerCheckInterval;
        if (!supervision->owner_run_check()) end.stop_reason = "agent_browser_canonical_run_ended";
      }
      if (!end.stop_reason && over_budget.load()) {
        end.stop_reason = "agent_browser_host_output_budget";
      }
      if (!end.stop_reason && now - started_at >= supervision->deadline) {
        end.stop_reason = "agent_browser_host_deadline";
      }
      if (end.stop_reason) {
        // A polite stop first: the runner cancels its command and closes the task browser.
        ::kill(child->pid(), SIGTERM);
        stopped_at = now;
      }
    } else if (!end.forced && stopped_at && now - *stopped_at >= supervision->grace) {
      (void)child->kill();
      end.forced = true;
    }
    std::this_thread::sleep_for(kWaitPoll);
  }
  const Clock::time_point exited_at = Clock::now();
  while ((!out_reader.done.load() || !err_reader.done.load()) &&
         Clock::now() - exited_at < kReaderDrainLimit) {
    std::this_thread::sleep_for(kWaitPoll);
  }
  abandon.store(true);
  out_thread.join();
  err_thread.join();
  if (wait_failed) return fail("agent_browser_runner_wait_failed");
  if (out_reader.crashed) return fail("agent_browser_stdout_worker_failed");
  if (out_reader.read_failed) return fail("agent_browser_stdout_failed");
  if (err_reader.crashed) return fail("agent_browser_stderr_worker_failed");
  if (err_reader.read_failed) return fail("agent_browser_stderr_failed");
  end.over_budget = over_budget.load();
  end.stdout_bytes = std::move(out_reader.bytes);
  end.stderr_bytes = std::move(err_reader.bytes);
  return agent_browser_runner_result(end);
}

Result<AgentBrowserRun> run_agent_browser_blocking_work(
    const records::ResolvedConnectionRoute& route, const bj::value& input,
    const bj::object& binding, bool close) {
  NUVRA_TRY(execution_ledger::verify_browser_task_owner_run(input, close));
  std::optional<fs::path> plan;
  if (!close) {
    NUVRA_TRY_ASSIGN(plan, prepare_browser_capture(route, input));
  }
  NUVRA_TRY_LET(BrowserRunOutput output,
                run_agent_browser_capability(route.capability_id, input, binding, plan, close));
  AgentBrowserRun run{std::move(output), false};
  if (plan) {
    NUVRA_TRY_LET(bj::object capture, persist_browser_capture(*plan));
    if (!run.output.detail_json.is_object()) run.output.detail_json = bj::object{};
    run.output.detail_json.as_object()["capture"] = std::move(capture);
    run.capture_persisted = true;
  }
  return run;
}

}  // namespace nuvra::domain::connectors::adapters::browser_automation
