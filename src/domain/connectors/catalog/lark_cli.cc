// lark-cli runs: one child at a time, never outliving the call.
#include "domain/connectors/catalog/lark_cli.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <boost/json.hpp>

#include "platform/process.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

// Runs lark-cli as a child process under a time limit and turns its "auth status" result into a
// status record and JSON. run_lark_cli looks the program up, starts it, polls for its exit, kills
// it at the limit, and reads both pipes after the child has ended. Its outcome string tells the
// probe how far the run got, and the probe tests that before it uses the exit code. The limit here
// is repeated as timeoutMs in the JSON, so change both together.
constexpr std::chrono::milliseconds kProbeLimit{2500};
constexpr std::chrono::milliseconds kPollInterval{25};
// Output still arriving after the exit (a helper the tool left behind holds the pipe) is not
// waited for longer than this.
constexpr std::chrono::milliseconds kReadGrace{500};

// Setting the number to -1 makes a second close harmless and marks the pipe as finished for
// read_pipes.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads both pipes to their end (or until the grace time is over); false on a read error.
bool read_pipes(int out_fd, int err_fd, std::string& out, std::string& err, std::string& error) {
  int fds[2] = {out_fd, err_fd};
  std::string* sinks[2] = {&out, &err};
  for (int fd : fds) {
    // Non-blocking reads keep a helper that holds the pipe open from stalling the loop past its
    // deadline.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  const auto deadline = Clock::now() + kReadGrace;
  char buffer[8192];
  bool ok = true;
  while (fds[0] >= 0 || fds[1] >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Running out of time is not an error: ok stays true and the bytes read so far are kept.
    if (left <= 0) break;
    pollfd p[2];
    nfds_t n = 0;
    int index[2];
    // Closed pipes are left out, so index maps a poll slot back to its stream: with stdout closed,
    // slot 0 is stderr and index[0] is 1.
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      p[n] = pollfd{fds[i], POLLIN, 0};
      index[n++] = i;
    }
    const int ready = ::poll(p, n, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      ok = false;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      // Any event leads to a read, a hang-up too, since a read of 0 bytes is what closes the pipe
      // and lets the loop end.
      if (p[k].revents == 0) continue;
      const int i = index[k];
      const ssize_t got = ::read(fds[i], buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        close_fd(fds[i]);
      } else if (errno != EAGAIN && errno != EINTR) {
        error = std::strerror(errno);
        ok = false;
        close_fd(fds[i]);
      }
    }
    if (!ok) break;
  }
  close_fd(fds[0]);
  close_fd(fds[1]);
  return ok;
}

std::optional<int> exit_code_of(const platform::ExitStatus& status) {
  if (status.code) return status.code;
  // Killed by us: the terminated child counts as having ended with code 1.
  if (status.signal) return 1;
  return std::nullopt;
}

}  // namespace

LarkCliRun run_lark_cli(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  LarkCliRun run;
  const char* path = std::getenv("PATH");
  if (!platform::find_program("lark-cli", path ? path : "")) {
    run.outcome = "missing";
    return run;
  }
  platform::SpawnRequest request;
  request.program = "lark-cli";
  request.args = args;
  request.capture_output = true;
  request.stdin_pipe = false;  // the null device: a prompt reads end-of-input at once
  auto started = platform::spawn_process(request);
  if (!started) {
    run.outcome = "start-error";
    run.error = started.error().text();
    return run;
  }
  std::unique_ptr<platform::ChildProcess>& child = *started;
  // From here this function owns both descriptors: the poll-error path closes them itself, the
  // other paths hand them to read_pipes, which closes them.
  int out_fd = child->take_stdout();
  int err_fd = child->take_stderr();
  const auto start = Clock::now();
  bool timed_out = false;
  std::optional<platform::ExitStatus> exited;
  while (true) {
    auto state = child->try_wait();
    if (!state) {
      (void)child->kill();
      (void)child->wait();
      close_fd(out_fd);
      close_fd(err_fd);
      run.outcome = "poll-error";
      run.error = state.error().text();
      return run;
    }
    // The exit is tested before the limit, so a child found finished on the last poll counts as
    // exited even if the limit has passed.
    if (state->has_value()) {
      exited = **state;
      break;
    }
    if (Clock::now() - start >= limit) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  Result<platform::ExitStatus> ended = platform::ExitStatus{};
  if (timed_out) {
    (void)child->kill();
    // The wait reaps the killed child and yields the status behind exit_code, where death by
    // signal becomes 1.
    ended = child->wait();
  } else {
    ended = *exited;
  }
  std::string error;
  const bool read = read_pipes(out_fd, err_fd, run.out, run.err, error);
  run.outcome = timed_out ? "timeout" : "exited";
  // A timeout keeps its outcome even when the status or output cannot be had; the partial output
  // is dropped and collected is not set.
  if (!ended || !read) {
    if (!timed_out) {
      run.outcome = "read-error";
      run.error = !ended ? ended.error().text() : error;
    }
    run.out.clear();
    run.err.clear();
    return run;
  }
  run.collected = true;
  run.exit_code = exit_code_of(*ended);
  return run;
}

std::string feishu_text_preview(std::string_view text) {
  std::string joined;
  std::size_t at = 0;
  // Without a further newline, at ends one past the size and the loop stops. Lines " a ", "" and
  // "b" become "a" and "b" joined by one newline.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(at, end - at));
    if (!line.empty()) {
      if (!joined.empty()) joined += '\n';
      joined += line;
    }
    at = end + 1;
  }
  if (char_count(joined) <= 800) return joined;
  // The dots come on top of the limit, so a cut preview has up to 803 characters.
  return std::string(truncate_chars(joined, 800)) + "...";
}

std::optional<std::string> optional_text_preview(std::string_view text) {
  std::string preview = feishu_text_preview(text);
  if (preview.empty()) return std::nullopt;
  return preview;
}

// Blank text and bad JSON both give nullopt, while a literal null parses to a value.
std::optional<bj::value> parse_json_text(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  auto parsed = json::parse(t);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

LarkCliAuthStatus probe_lark_cli_auth_status() {
  LarkCliAuthStatus s;
  LarkCliRun run = run_lark_cli({"auth", "status"}, kProbeLimit);
  if (run.outcome == "missing") {
    s.status = "missing";
    s.message = "lark-cli is not installed or not available on PATH.";
    return s;
  }
  if (run.outcome == "start-error") {
    s.status = "error";
    s.message = "Unable to start lark-cli auth status.";
    s.stderr_preview = optional_text_preview(run.error);
    return s;
  }
  // From here the program did start, so it counts as available even when the run ends in an error
  // or timeout.
  s.available = true;
  if (run.outcome == "poll-error" || run.outcome == "read-error") {
    s.status = "error";
    s.message = run.outcome == "poll-error" ? "Unable to poll lark-cli auth status."
                                            : "Unable to read lark-cli auth status output.";
    s.stderr_preview = optional_text_preview(run.error);
    return s;
  }
  const std::string out = utf8_lossy(run.out);
  const std::string err = utf8_lossy(run.err);
  if (run.collected) {
    s.exit_code = run.exit_code;
    s.stdout_preview = optional_text_preview(out);
    s.stderr_preview = optional_text_preview(err);
  }
  // Returns before any JSON parsing, but the previews and exit code set above stay if output was
  // collected.
  if (run.outcome == "timeout") {
    s.status = "timeout";
    s.message = "lark-cli auth status timed out without interactive prompts.";
    s.timed_out = true;
    return s;
  }
  s.json = parse_json_text(out);
  if (!s.json) s.json = parse_json_text(err);
  // An empty exit_code is unequal to 0, so a run without a code does not count as authenticated.
  if (run.exit_code == 0) {
    s.status = "authenticated";
    s.message = "lark-cli auth status completed successfully.";
    return s;
  }
  const std::string words = ascii_lowercase(out + " " + err);
  // These are substrings of the lowered output: "Unauthorized" matches by "unauth", and advice to
  // run "auth login" by "login".
  for (std::string_view hint : {"not login", "not logged", "unauth", "login"}) {
    if (words.find(hint) != std::string::npos) {
      s.status = "not-authenticated";
      s.message = "lark-cli is available but no authenticated account was found.";
      return s;
    }
  }
  s.status = "error";
  s.message = "lark-cli auth status returned an error.";
  return s;
}

bj::value lark_cli_auth_status_json(const LarkCliAuthStatus& s) {
  const auto text_or_null = [](const std::optional<std::string>& t) {
    return t ? bj::value(*t) : bj::value(nullptr);
  };
  // Unset values are written as null, so the set of keys is the same for every outcome.
  return bj::object{
      {"available", s.available},
      {"botOnlyBindCommand", "lark-cli config bind --identity bot-only"},
      {"command", bj::array{"lark-cli", "auth", "status"}},
      {"exitCode", s.exit_code ? bj::value(*s.exit_code) : bj::value(nullptr)},
      {"json", s.json ? *s.json : bj::value(nullptr)},
      {"message", s.message},
      {"status", s.status},
      {"stderr", text_or_null(s.stderr_preview)},
      {"stdout", text_or_null(s.stdout_preview)},
      {"timedOut", s.timed_out},
      {"timeoutMs", 2500},
      {"userDefaultBindCommand", "lark-cli config bind --identity user-default"},
  };
}

}  // namespace nuvra::domain::connectors::catalog
