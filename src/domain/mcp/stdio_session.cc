// The stdio session: command building, program lookup, the line transport with its reader
// thread, the standard-error reader and the start with its four failure codes.
#include "domain/mcp/stdio_session.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <thread>
#include <unordered_map>

#include <boost/json.hpp>

#include "platform/environment.h"
#include "platform/wait.h"
#include "runtime_payload/paths.h"
#include "tool_launch/extended_path.h"
#include "utils/blocking.h"
#include "utils/json_reader.h"
#include "utils/logging.h"
#include "utils/redaction.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace nuvra::domain::mcp {

namespace fs = std::filesystem;
namespace bj = boost::json;

// ---- log lines -------------------------------------------------------------------------------

void McpStderrLines::push(std::string line) {
  std::lock_guard lock(mutex_);
  // The oldest line makes room for the newest, so a server that logs without end cannot grow the
  // queue past its limit.
  if (lines_.size() >= kStderrLinesKept) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> McpStderrLines::last(std::size_t count) const {
  std::lock_guard lock(mutex_);
  // With 5 lines and a count of 3 the copy starts at index 2. The comparison comes first because
  // the unsigned subtraction would wrap when there are fewer lines than asked for.
  const std::size_t from = lines_.size() > count ? lines_.size() - count : 0;
  return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

void McpStderrLines::finish() {
  std::lock_guard lock(mutex_);
  // Stays true for good, so a wait that begins after the reader ended returns at once.
  finished_ = true;
  finished_changed_.notify_all();
}

bool McpStderrLines::wait_finished(std::chrono::milliseconds span) const {
  std::unique_lock lock(mutex_);
  // False means the span ran out first and more lines may still come.
  return finished_changed_.wait_for(lock, span, [&] { return finished_; });
}

std::string append_stderr_tail(std::string message, const McpStderrLines& lines) {
  std::string joined;
  for (const std::string& line : lines.last(kStderrTailLines)) {
    if (!joined.empty()) joined += " | ";
    joined += line;
  }
  // A server that logged nothing leaves the message as it was.
  if (joined.empty()) return message;
  // Secrets are replaced before the tail is cut below. A cut through the middle of a token could
  // leave a piece that redaction no longer recognises.
  std::string tail = redact_secrets_and_truncate(joined);
  if (char_count(tail) > kStderrTailChars) {
    const std::size_t skip = char_count(tail) - kStderrTailChars;
    std::size_t at = 0;
    // Steps over whole UTF-8 characters, so the cut cannot split one. A tail 10 characters too
    // long loses its first 10 and keeps the newest text; the ellipsis comes on top of the limit.
    for (std::size_t n = 0; n < skip; ++n) (void)next_utf8_scalar(tail, at);
    tail = "\u2026" + tail.substr(at);
  }
  return message + " The server's last log lines: " + tail;
}

namespace {

// Reads one descriptor in chunks and hands out "\n"-ended lines without the "\n" (and a
// carriage return before it). False at the end of input or a read error, and, for a reader
// given `stopped`, once that answers true while nothing arrives.
class FdLines {
 public:
  explicit FdLines(int fd, std::function<bool()> stopped = {})
      : fd_(fd), stopped_(std::move(stopped)) {}
  bool next(std::string& line) {
    for (;;) {
      // For the bytes "ab\r\ncd", this call returns "ab" and moves start_ to 4. The next call
      // finds no newline, shifts "cd" to the front and reads on.
      const std::size_t end = buffer_.find('\n', start_);
      if (end != std::string::npos) {
        line.assign(buffer_, start_, end - start_);
        start_ = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      // Used bytes are dropped only when no complete line is left, so a chunk with many lines
      // costs one erase, not one for each line.
      if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
      }
      if (stopped_) {
        // The read below may block, so a reader that can be stopped enters it only once the
        // descriptor is ready, and asks stopped_ after each 50 ms without data.
        while (!platform::wait_any(std::span(&fd_, 1), platform::deadline_after(kStopPoll))) {
          if (stopped_()) return false;
        }
      }
      char chunk[8192];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // Text after the last newline is not handed out when the input ends.
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  static constexpr std::chrono::milliseconds kStopPoll{50};
  int fd_;
  std::function<bool()> stopped_;
  std::string buffer_;
  std::size_t start_ = 0;
};

void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  // Marks the descriptor as gone, so a second call does nothing. Closing the same number twice
  // could hit a descriptor opened in between.
  fd = -1;
}

}  // namespace

void spawn_mcp_stderr_reader(int fd, std::string server_name,
                             std::shared_ptr<McpStderrLines> lines) {
  // Work of the shared runtime: its stop awaits the reader, which ends then even while the
  // server (or a process it started) keeps the pipe open.
  auto reading = [fd, name = std::move(server_name), lines]() mutable {
    FdLines reader(fd, [] { return !runtime::Runtime::shared().running(); });
    std::string line;
    while (reader.next(line)) {
      if (!is_valid_utf8(line)) break;
      const std::string_view trimmed = trim(line);
      if (trimmed.empty()) continue;
      if (log::enabled(log::Level::kDebug, kStdioLogTarget)) {
        NUVRA_LOG_DEBUG(kStdioLogTarget, "[MCP] {} stderr: {}", name, trimmed);
      }
      // Shortening each line, together with the limit on their number in push(), bounds what is
      // kept of a talkative server.
      lines->push(std::string(truncate_chars(trimmed, kStderrLineChars)));
    }
    close_quietly(fd);
  };
  // A reader that never ran (the program was stopping) still lets go of its pipe; either way
  // the lines are final.
  (void)run_blocking("mcp_stderr_reader", std::move(reading), [fd, lines](Status read) {
    // When the task ran, it closed the descriptor itself, so closing it here as well could hit a
    // reused number.
    if (!read) ::close(fd);
    lines->finish();
  });
}

// ---- the live process set ----------------------------------------------------------------

namespace {

std::mutex& live_mutex() {
  // Allocated once and not freed, so code that runs while the process exits can still take the
  // lock.
  static std::mutex* m = new std::mutex();
  return *m;
}
std::set<std::uint32_t>& live_set() {
  static auto* s = new std::set<std::uint32_t>();
  return *s;
}

}  // namespace

McpProcessGuard register_mcp_process(std::optional<std::uint32_t> pid) {
  if (pid) {
    std::lock_guard lock(live_mutex());
    live_set().insert(*pid);
  }
  // Without a pid nothing is recorded, and the guard has nothing to release later.
  return McpProcessGuard(pid);
}

void release_mcp_process(McpProcessGuard& guard) {
  if (auto pid = guard.take()) {
    std::lock_guard lock(live_mutex());
    // The pid must leave the set when its process is given up. The system may reuse the number,
    // and terminate_live_mcp_processes() would then kill a stranger's group.
    live_set().erase(*pid);
  }
}

std::vector<std::uint32_t> live_mcp_processes() {
  std::lock_guard lock(live_mutex());
  return {live_set().begin(), live_set().end()};
}

void terminate_live_mcp_processes() {
  std::set<std::uint32_t> pids;
  {
    std::lock_guard lock(live_mutex());
    // Empties the set in one step, so the kills run without the lock and a second call finds
    // nothing left to kill.
    pids.swap(live_set());
  }
  for (std::uint32_t pid : pids) platform::kill_process_group(pid);
}

// ---- the transport ------------------------------------------------------------------------

struct StdioMcpTransport::Impl {
  std::unique_ptr<platform::ChildProcess> child;
  int in = -1;
  int out = -1;
  std::thread reader;

  // Guards in, pending, closed, cancelled and next_id. Where write_mutex is needed too, it is
  // taken first; the reverse order could deadlock with write_line().
  mutable std::mutex mutex;
  std::condition_variable answered;
  // An id with an empty value is waiting and one with a reply is answered. An id that is not in
  // the map has been given up, and a reply for it is dropped.
  std::unordered_map<std::uint64_t, std::optional<McpReply>> pending;
  bool closed = false;     // the reader ended, or the pipe to the server broke
  bool cancelled = false;  // cancel() was called
  std::uint64_t next_id = 1;

  std::mutex write_mutex;
  std::mutex cancel_mutex;
  bool ended = false;  // guarded by cancel_mutex

  // Writes one line before the deadline; a pipe that takes no more bytes in time, or whose
  // reader is gone, fails.
  Status write_line(std::string line, McpDeadline deadline) {
    line.push_back('\n');
    // Held until the whole line is out, so messages from several threads cannot mix within the
    // pipe.
    std::lock_guard lock(write_mutex);
    std::size_t sent = 0;
    while (sent < line.size()) {
      int fd;
      {
        // Checked again before every write, because cancel() may run between two partial writes.
        // The state lock is released before writing, so the reader can go on delivering answers.
        std::lock_guard state(mutex);
        fd = in;
        if (cancelled || closed || fd < 0) return fail(std::string(kTransportClosed));
      }
      const ssize_t n = ::write(fd, line.data() + sent, line.size() - sent);
      if (n > 0) {
        // A pipe may accept only part of a line; the loop goes on from the first byte not yet
        // sent.
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        const auto left = deadline.remaining();
        if (deadline.passed()) return fail(std::string(kRequestTimedOut));
        // Waits at most 100 ms at a time, so a cancel is noticed soon even without a deadline.
        // With 40 ms left it waits 40.
        const int wait = left ? static_cast<int>(std::min<long long>(left->count(), 100)) : 100;
        (void)::poll(&p, 1, wait);
        continue;
      }
      // The server's end of the pipe is gone for good: the pool must see the session as
      // dead, or every later call would write into the same broken pipe.
      {
        std::lock_guard state(mutex);
        closed = true;
      }
      return fail(std::string(kTransportClosed));
    }
    return ok();
  }

  // Runs on the reader thread, which delivers no answers meanwhile; the write therefore has a
  // short deadline of its own.
  void answer_server_request(const McpIncoming& in_message) {
    // Pings are answered; the client offers no other capability.
    const std::string text =
        in_message.method == "ping"
            ? json_rpc_result_text(in_message.raw_id, bj::object())
            : json_rpc_error_text(in_message.raw_id, -32601, "Method not found");
    (void)write_line(text, McpDeadline::after(std::chrono::seconds(5)));
  }

  void handle(const bj::value& message) {
    McpIncoming in_message = classify_mcp_message(message);
    switch (in_message.kind) {
      case McpIncoming::Kind::kResponse: {
        if (!in_message.id) return;
        std::lock_guard lock(mutex);
        auto it = pending.find(*in_message.id);
        // An unknown id belongs to a request that was given up. For an id already answered, the
        // first reply stands.
        if (it == pending.end() || it->second) return;
        it->second = std::move(in_message.reply);
        // All requests wait on the same condition. Waking just one could pick a request whose
        // answer has not come, and the right one would sleep on.
        answered.notify_all();
        return;
      }
      case McpIncoming::Kind::kRequest:
        answer_server_request(in_message);
        return;
      default:
        return;  // notifications and lines that are no message are not ours to answer
    }
  }

  void read_loop() {
    // This reader gets no stop check; it runs until the server's output ends, which the kill in
    // cancel() brings about.
    FdLines lines(out);
    std::string line;
    while (lines.next(line)) {
      if (trim(line).empty()) continue;
      auto parsed = json::parse(line);
      // Lines that are not JSON are skipped, so a server that prints stray text to its output does
      // not lose the session.
      if (!parsed) continue;
      // A batch arrives as one array, and each item is handled like a message on a line of its
      // own.
      if (parsed->is_array()) {
        for (const bj::value& item : parsed->get_array()) handle(item);
      } else {
        handle(*parsed);
      }
    }
    std::lock_guard lock(mutex);
    // Marks the session dead for the pool and wakes every waiting request, which then fails as
    // closed instead of waiting out its deadline.
    closed = true;
    answered.notify_all();
  }
};

StdioMcpTransport::StdioMcpTransport(std::unique_ptr<Impl> impl, std::optional<std::uint32_t> pid)
    : impl_(std::move(impl)), pid_(pid) {}

// Dropping the last shared pointer ends the server too. After an earlier cancel() this does
// nothing more.
StdioMcpTransport::~StdioMcpTransport() { cancel(); }

Result<std::shared_ptr<StdioMcpTransport>> start_stdio_transport(
    std::unique_ptr<platform::ChildProcess> child, std::optional<std::uint32_t> pid) {
  auto impl = std::make_unique<StdioMcpTransport::Impl>();
  impl->in = child->take_stdin();
  impl->out = child->take_stdout();
  impl->child = std::move(child);
  // write_line() depends on this: a blocking write to a full pipe would not return to look at the
  // deadline.
  if (impl->in >= 0) (void)platform::set_pipe_nonblocking(impl->in);
  StdioMcpTransport::Impl* raw = impl.get();
  auto transport = std::shared_ptr<StdioMcpTransport>(new StdioMcpTransport(std::move(impl), pid));
  // Started last, when the transport already owns the child. The raw pointer stays valid because
  // moving the unique_ptr does not move the object, and cancel() joins the thread before that
  // object is freed.
  raw->reader = std::thread([raw] { raw->read_loop(); });
  return transport;
}

McpReply StdioMcpTransport::request(std::string_view method, std::optional<bj::object> params,
                                    McpDeadline deadline) {
  std::uint64_t id;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->cancelled || impl_->closed) {
      return std::unexpected(
          McpRequestFailure{McpRequestFailure::Kind::kClosed, std::string(kTransportClosed)});
    }
    id = impl_->next_id++;
    // Registered before the line is written, since the answer may arrive before this thread starts
    // to wait.
    impl_->pending.emplace(id, std::nullopt);
  }
  auto forget = [&] {
    std::lock_guard lock(impl_->mutex);
    impl_->pending.erase(id);
  };
  if (Status sent = impl_->write_line(json_rpc_request_text(id, method, params), deadline); !sent) {
    forget();
    // write_line() reports both failures as text only, so the text decides between a time-out and
    // a closed transport.
    const bool timed_out = sent.error().text() == kRequestTimedOut;
    return std::unexpected(McpRequestFailure{
        timed_out ? McpRequestFailure::Kind::kTimedOut : McpRequestFailure::Kind::kClosed,
        sent.error().text()});
  }
  std::unique_lock lock(impl_->mutex);
  auto done = [&] {
    auto it = impl_->pending.find(id);
    return (it != impl_->pending.end() && it->second) || impl_->closed || impl_->cancelled;
  };
  bool finished;
  if (auto when = deadline.when()) {
    // False only if the deadline passed with no answer, no close and no cancel.
    finished = impl_->answered.wait_until(lock, *when, done);
  } else {
    impl_->answered.wait(lock, done);
    finished = true;
  }
  auto it = impl_->pending.find(id);
  std::optional<McpReply> reply = it != impl_->pending.end() ? std::move(it->second) : std::nullopt;
  impl_->pending.erase(id);
  // Must be released here, because notify() below goes through write_line(), which takes the same
  // mutex.
  lock.unlock();
  // The reply is looked at before the reason for waking, so an answer that came just before the
  // transport closed still reaches the caller.
  if (reply) return std::move(*reply);
  if (!finished) {
    // Tell the server to stop working on it; its late answer is dropped.
    (void)notify("notifications/cancelled",
                 bj::object{{"requestId", id}, {"reason", "request timed out"}});
    return std::unexpected(
        McpRequestFailure{McpRequestFailure::Kind::kTimedOut, std::string(kRequestTimedOut)});
  }
  return std::unexpected(
      McpRequestFailure{McpRequestFailure::Kind::kClosed, std::string(kTransportClosed)});
}

Status StdioMcpTransport::notify(std::string_view method, std::optional<bj::object> params) {
  return impl_->write_line(json_rpc_notification_text(method, params),
                           McpDeadline::after(std::chrono::seconds(5)));
}

bool StdioMcpTransport::can_send() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->closed && !impl_->cancelled && impl_->in >= 0;
}

bool StdioMcpTransport::alive() const { return can_send(); }

// Ends the session in a fixed order: wake waiters and writers, kill the process, close its input,
// join the reader, close its output and collect the exit status. A second caller waits on
// cancel_mutex until the first is done, so on return the process has been dealt with either way.
void StdioMcpTransport::cancel() {
  std::lock_guard once(impl_->cancel_mutex);
  if (impl_->ended) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->cancelled = true;
    impl_->answered.notify_all();
  }
  // Comes before the join: the reader leaves its loop only when the output ends, and a server may
  // go on running after its input is closed.
  if (impl_->child) (void)impl_->child->kill();
  {
    // No write is under way once the write lock is ours.
    std::lock_guard write(impl_->write_mutex);
    std::lock_guard lock(impl_->mutex);
    close_quietly(impl_->in);
  }
  // A thread cannot join itself, so the join is skipped if the reader is the one that got here.
  if (impl_->reader.joinable() && impl_->reader.get_id() != std::this_thread::get_id()) {
    impl_->reader.join();
  }
  // Closed only after the join, because the reader uses this descriptor until it ends.
  close_quietly(impl_->out);
  if (impl_->child) (void)impl_->child->wait();
  impl_->ended = true;
}

// ---- command and lookup -------------------------------------------------------------------

namespace {

std::mutex& node_dir_mutex() {
  static std::mutex m;
  return m;
}
std::optional<fs::path>& node_dir_override() {
  static std::optional<fs::path> dir;
  return dir;
}

fs::path node_runtime_search_dir() {
  std::lock_guard lock(node_dir_mutex());
  if (node_dir_override()) return *node_dir_override();
  return runtime_payload::node_runtime_dir();
}

bool has_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot does not count: ".tool" has no extension, while "node.exe" and also "python3.11"
  // have one.
  return dot != std::string_view::npos && dot > 0;
}

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  // The error_code form makes an unreadable directory count as not found instead of throwing.
  return fs::is_regular_file(path, ec);
}

}  // namespace

void set_mcp_node_runtime_dir_for_testing(std::optional<fs::path> dir) {
  std::lock_guard lock(node_dir_mutex());
  node_dir_override() = std::move(dir);
}

std::optional<fs::path> find_program_in_dirs(std::string_view name,
                                             const std::vector<fs::path>& dirs) {
  for (const fs::path& dir : dirs) {
    // A relative entry would depend on the current directory, so it is passed over.
    if (!dir.is_absolute()) continue;
    // All four forms are tried in one directory before the next, so a "tool.cmd" in an earlier
    // directory wins over a plain "tool" in a later one.
    for (std::string_view extension : {"", ".exe", ".cmd", ".bat"}) {
      const fs::path candidate = dir / (std::string(name) + std::string(extension));
      if (is_plain_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_program_on_path(std::string_view name,
                                                std::optional<std::string_view> search_path,
                                                const std::vector<fs::path>& extra_dirs) {
  // A name with a separator or a colon is already a path, so it is not searched for; the caller
  // uses it as written.
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return std::nullopt;
  if (has_extension(name)) return std::nullopt;
  std::vector<fs::path> dirs;
  if (search_path) {
    for (std::string_view entry : platform::split_path_list(*search_path)) {
      dirs.emplace_back(entry);
    }
  }
  // Extra directories come last, so a program on the search path wins over the one in the Node
  // runtime directory.
  dirs.insert(dirs.end(), extra_dirs.begin(), extra_dirs.end());
  return find_program_in_dirs(name, dirs);
}

McpStdioCommand build_mcp_stdio_command(std::string_view command, const McpServer& server) {
  auto own_path = server.env.find("PATH");
  // A PATH configured for the server replaces the extended shell path for the lookup as well, so
  // the search and the started process agree.
  const std::string search_path =
      own_path != server.env.end() ? own_path->second : tool_launch::get_shell_extended_path();
  McpStdioCommand out;
  if (auto found = resolve_program_on_path(command, search_path, {node_runtime_search_dir()})) {
    out.program = utf8_lossy(found->string());
  } else {
    // Not finding the program is no error yet: the spawn tries the configured text and reports the
    // failure.
    out.program = std::string(command);
  }
  out.args = server.args;
  out.creation_flags = platform::kCreateNoWindow;
  if (server.working_directory) out.working_directory = fs::path(*server.working_directory);
  if (own_path == server.env.end()) out.env["PATH"] = search_path;
  for (const auto& [key, value] : server.env) out.env[key] = value;
  return out;
}

// ---- start --------------------------------------------------------------------------------

std::expected<McpStdioSession, McpStdioStartError> start_mcp_stdio_session(
    std::chrono::seconds start_timeout, const McpServer& server) {
  if (!server.command) {
    return std::unexpected(
        McpStdioStartError{"stdio server is missing the command field", "missing_command"});
  }
  const McpStdioCommand command = build_mcp_stdio_command(*server.command, server);
  platform::SpawnRequest request;
  request.program = command.program;
  request.args = command.args;
  request.env = command.env;
  request.cwd = command.working_directory;
  request.capture_output = true;
  request.stdin_pipe = true;
  request.creation_flags = command.creation_flags;
  auto child = platform::spawn_process(request);
  if (!child) {
    return std::unexpected(McpStdioStartError{
        fmt::format("Failed to start MCP process \"{}\": {}", *server.command, child.error()),
        "spawn_failed"});
  }
  std::optional<std::uint32_t> pid;
  // A pid of 0 or below must not enter the live set, since 0 as a process group means the caller's
  // own.
  if ((*child)->pid() > 0) pid = static_cast<std::uint32_t>((*child)->pid());
  McpStdioSession session;
  // Registered before the handshake, so that terminate_live_mcp_processes() also reaches a server
  // that is still starting.
  session.process = register_mcp_process(pid);
  session.stderr_lines = std::make_shared<McpStderrLines>();
  if (const int err = (*child)->take_stderr(); err >= 0) {
    // Reading starts before the handshake. A server that logs a lot would otherwise block on a
    // full pipe, and there would be no lines to quote if the start fails.
    spawn_mcp_stderr_reader(err, server.name, session.stderr_lines);
  }
  auto transport = start_stdio_transport(std::move(*child), pid);
  if (!transport) {
    // There is no session to hand out, so the pid must not stay in the live set.
    release_mcp_process(session.process);
    return std::unexpected(McpStdioStartError{
        fmt::format("Failed to start MCP process \"{}\": {}", *server.command, transport.error()),
        "spawn_failed"});
  }
  session.service = std::move(*transport);
  auto handshake = run_mcp_handshake(*session.service, McpDeadline::after(start_timeout));
  if (!handshake) {
    // The unfinished handshake goes with the transport, which ends the process.
    session.service->cancel();
    release_mcp_process(session.process);
    (void)session.stderr_lines->wait_finished(std::chrono::milliseconds(500));
    // The process has ended by now, and the wait of up to half a second lets its last log lines
    // arrive before either message quotes them.
    if (handshake.error().kind == McpRequestFailure::Kind::kTimedOut) {
      return std::unexpected(McpStdioStartError{
          append_stderr_tail(
              fmt::format("MCP server \"{}\" timed out while starting ({}s): it launched but did "
                          "not finish the MCP handshake, so nothing was called. This usually "
                          "means the app or service it connects to is closed, busy or out of "
                          "date. Calling it again right away will likely time out the same way.",
                          server.name, start_timeout.count()),
              *session.stderr_lines),
          "timeout"});
    }
    return std::unexpected(McpStdioStartError{
        append_stderr_tail(fmt::format("MCP server \"{}\" exited or broke off its MCP handshake "
                                       "({}), so nothing was called.",
                                       server.name, handshake.error().message),
                           *session.stderr_lines),
        "handshake_failed"});
  }
  session.server_info = std::move(*handshake);
  return session;
}

}  // namespace nuvra::domain::mcp
