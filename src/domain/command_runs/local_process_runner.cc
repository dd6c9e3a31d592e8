// The local runner: two reader threads share an atomic budget and hand 4,096-byte chunks to
// the runner through a channel of eight; the runner polls every 25 ms.
#include "domain/command_runs/local_process_runner.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "domain/computer_use/system_tools.h"
#include "platform/environment.h"
#include "platform/powershell_command.h"
#include "platform/process.h"
#include "utils/text.h"

namespace nuvra::domain::command_runs {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kChunk = 4096;
constexpr std::size_t kChannelCapacity = 8;

struct Chunk {
  std::string stream;
  std::string bytes;
};

struct Channel {
  std::mutex mutex;
  std::condition_variable room;
  std::deque<Chunk> chunks;
  bool closed = false;

  // Blocks while full; false once the runner has gone.
  bool send(Chunk chunk) {
    std::unique_lock lock(mutex);
    room.wait(lock, [&] { return closed || chunks.size() < kChannelCapacity; });
    if (closed) return false;
    chunks.push_back(std::move(chunk));
    return true;
  }
  std::deque<Chunk> take_all() {
    std::lock_guard lock(mutex);
    std::deque<Chunk> out;
    out.swap(chunks);
    room.notify_all();
    return out;
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    room.notify_all();
  }
};

struct ReaderShared {
  std::atomic<std::uint64_t> allowed{0};
  std::atomic<bool> truncated{false};
  Channel channel;
};

struct ReaderState {
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
};

std::uint64_t take_allowance(std::atomic<std::uint64_t>& allowed, std::uint64_t want) {
  std::uint64_t current = allowed.load();
  while (true) {
    const std::uint64_t k = std::min(current, want);
    if (allowed.compare_exchange_weak(current, current - k)) return k;
  }
}

void read_pipe(int fd, std::string stream, std::shared_ptr<ReaderShared> shared,
               std::shared_ptr<ReaderState> state) {
  try {
    std::string pending;
    char buffer[kChunk];
    bool open = true;
    while (open) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const auto k = take_allowance(shared->allowed, static_cast<std::uint64_t>(n));
      if (k < static_cast<std::uint64_t>(n)) shared->truncated = true;
      pending.append(buffer, k);
      while (pending.size() >= kChunk) {
        if (!shared->channel.send(Chunk{stream, pending.substr(0, kChunk)})) {
          open = false;
          break;
        }
        pending.erase(0, kChunk);
      }
    }
    if (open && !pending.empty()) shared->channel.send(Chunk{stream, std::move(pending)});
  } catch (...) {
    state->failed = true;
  }
  ::close(fd);
  state->done = true;
}

struct OutputState {
  std::string out;
  std::string err;
  std::uint64_t budget = 0;
  bool truncated = false;
  std::shared_ptr<LiveOutput> live;
};

void drain(ReaderShared& shared, OutputState& state, const CommandProgressSink& sink) {
  for (auto& chunk : shared.channel.take_all()) {
    const std::uint64_t kept = state.out.size() + state.err.size();
    if (kept >= state.budget) {
      if (!chunk.bytes.empty()) state.truncated = true;
    } else {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(chunk.bytes.size(), state.budget - kept));
      if (n < chunk.bytes.size()) state.truncated = true;
      const std::string_view part(chunk.bytes.data(), n);
      if (chunk.stream == "stdout") state.out.append(part);
      if (chunk.stream == "stderr") state.err.append(part);
      if (state.live) {
        std::lock_guard lock(state.live->mutex);
        state.live->bytes.append(part);
      }
    }
    report_output_chunk_progress(chunk.stream, chunk.bytes, sink);
  }
}

bool secret_looking(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view word : {"KEY", "SECRET", "TOKEN", "PASSWORD"})
    if (upper.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

Result<CommandRunOutcome> spawn_agent_command_process(
    const AgentCommandProcessRequest& request, const CommandProgressSink& sink,
    const CancelFlag& cancel, std::chrono::steady_clock::time_point started) {
  platform::SpawnRequest spawn;
  spawn.program = request.program;
  spawn.args = request.args;
  if (auto bash = platform::powershell_encoded_command_standin(request.program, request.args)) {
    spawn.program = std::move(bash->program);
    spawn.args = std::move(bash->args);
  }
  spawn.cwd = request.cwd;
  spawn.capture_output = true;
  spawn.stdin_pipe = request.stdin_text.has_value();
  // The host's usual tool folders first, so a tool found by the tool check also starts here.
  computer_use::apply_tool_search_path(computer_use::host_platform(), spawn);
  if (request.scrub_secret_environment)
    for (const auto& name : platform::environment_names())
      if (secret_looking(name)) spawn.env[name] = std::nullopt;

  auto started_child = platform::spawn_process(spawn);
  if (!started_child) return fail("command_spawn_failed");
  std::unique_ptr<platform::ChildProcess> child = std::move(*started_child);
  const auto group = static_cast<std::uint32_t>(child->pid());
  // The group is the job: whatever the program started goes when the run is over.
  struct GroupGuard {
    std::uint32_t group;
    ~GroupGuard() { platform::end_process_group(group); }
  } guard{group};

  if (request.stdin_text) {
    const int in = child->take_stdin();
    std::string_view rest = *request.stdin_text;
    bool written = in >= 0;
    while (written && !rest.empty()) {
      const ssize_t n = ::write(in, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        written = false;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (in >= 0) ::close(in);
    if (!written) {
      (void)child->kill();
      (void)child->wait();
      return fail("command_stdin_failed");
    }
  }

  auto shared = std::make_shared<ReaderShared>();
  shared->allowed = request.output_budget;
  // Closed on every return, the failures' too: a reader blocked on a full channel must see
  // that nobody drains it any more, or it waits for good.
  struct ChannelCloser {
    ReaderShared& shared;
    ~ChannelCloser() { shared.channel.close(); }
  } closer{*shared};
  std::vector<std::shared_ptr<ReaderState>> readers;
  for (auto [fd, name] :
       {std::pair{child->take_stdout(), "stdout"}, std::pair{child->take_stderr(), "stderr"}}) {
    if (fd < 0) continue;
    auto state = std::make_shared<ReaderState>();
    readers.push_back(state);
    std::thread(read_pipe, fd, std::string(name), shared, state).detach();
  }
  send_command_progress(
      sink, CommandProgress{"Running " + request.label + ".", "command_started", {}, {}});

  OutputState output{{}, {}, request.output_budget, false, request.live_output};
  CommandRunOutcome outcome;
  outcome.cwd = request.cwd;
  const auto deadline = started + std::chrono::milliseconds(request.timeout_ms);
  while (true) {
    drain(*shared, output, sink);
    if (cancel && cancel->load()) {
      (void)child->kill();
      if (!child->wait()) return fail("command_wait_after_cancel_failed");
      outcome.cancelled = true;
      outcome.exit_code = 1;
      break;
    }
    auto ended = child->try_wait();
    if (!ended) return fail("command_wait_failed");
    if (*ended) {
      const auto& status = **ended;
      outcome.exit_code = status.code ? *status.code : 128 + status.signal.value_or(0);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child->kill();
      if (!child->wait()) return fail("command_wait_after_kill_failed");
      outcome.timed_out = true;
      outcome.exit_code = 1;
      break;
    }
    std::this_thread::sleep_for(25ms);
  }

  // The readers get 250 ms each after the end; a pipe held open by a detached grandchild
  // is abandoned with what it had not yet delivered.
  drain(*shared, output, sink);
  for (const auto& reader : readers) {
    const auto until = std::chrono::steady_clock::now() + 250ms;
    while (!reader->done && std::chrono::steady_clock::now() < until) {
      drain(*shared, output, sink);
      std::this_thread::sleep_for(10ms);
    }
    if (reader->failed) return fail("command_output_reader_failed");
  }
  drain(*shared, output, sink);
  outcome.duration_ms = elapsed_ms_since(started);
  outcome.stdout_bytes = std::move(output.out);
  outcome.stderr_bytes = std::move(output.err);
  outcome.output_truncated = output.truncated || shared->truncated;
  return outcome;
}

}  // namespace nuvra::domain::command_runs
