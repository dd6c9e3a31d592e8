// The pool's map of slots, acquire and finish, the close on request and the reaper.
#include "domain/mcp/stdio_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "utils/background_task.h"
#include "utils/hash.h"
#include "utils/logging.h"

namespace nuvra::domain::mcp {

namespace {

// Keeps launched servers running between calls and decides when one is closed or replaced.
// Acquiring takes the slot's lock, closes an entry that is dead or has another fingerprint, starts
// a session if the slot is empty, and returns a handle carrying the entry's generation. The caller
// makes its request without the lock and then passes the handle to finish_pooled_mcp_call, where
// the generation shows whether the slot still holds that session. Slots stay in the map once
// created, so a server id keeps the same lock while its entries come and go.
struct McpPoolEntry {
  McpStdioSession session;
  McpClock::time_point last_use;
  std::uint64_t fingerprint = 0;
  std::uint64_t generation = 0;
};

// A lock a caller may wait for until a deadline. Built on a condition rather than
// std::timed_mutex: its steady-clock wait is pthread_mutex_clocklock, which the thread
// checker of this toolchain cannot follow, so every pooled call read as a lock misuse.
class SlotLock {
 public:
  void lock() {
    std::unique_lock guard(state_);
    freed_.wait(guard, [&] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard guard(state_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& until) {
    std::unique_lock guard(state_);
    // The condition is checked before the clock, so a free lock is taken even when the deadline
    // has already passed. On false, held_ is left as it was.
    if (!freed_.wait_until(guard, until, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard guard(state_);
      held_ = false;
    }
    freed_.notify_one();
  }

 private:
  std::mutex state_;
  std::condition_variable freed_;
  bool held_ = false;
};

struct Slot {
  SlotLock lock;
  std::optional<McpPoolEntry> entry;  // guarded by lock
};

struct Pool {
  std::mutex map_lock;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots;
  // Starts at 1, so a default handle, whose generation is 0, matches no entry.
  std::atomic<std::uint64_t> generation{1};
  std::mutex clock_lock;
  std::function<McpClock::time_point()> clock;
};

// Never destroyed: the reaper and late finishes may still reach it while the process ends.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

McpClock::time_point pool_now() {
  Pool& p = pool();
  std::lock_guard lock(p.clock_lock);
  // A test clock runs with clock_lock held, so it must not call set_mcp_pool_clock_for_testing
  // itself.
  return p.clock ? p.clock() : McpClock::now();
}

std::shared_ptr<Slot> mcp_pool_slot(std::string_view server_id) {
  Pool& p = pool();
  std::lock_guard lock(p.map_lock);
  auto it = p.slots.find(server_id);
  if (it != p.slots.end()) return it->second;
  auto slot = std::make_shared<Slot>();
  p.slots.emplace(std::string(server_id), slot);
  // The shared pointer lets the caller drop the map lock before it waits for the slot, which may
  // be busy with a slow start.
  return slot;
}

std::shared_ptr<Slot> existing_slot(std::string_view server_id) {
  Pool& p = pool();
  std::lock_guard lock(p.map_lock);
  auto it = p.slots.find(server_id);
  return it == p.slots.end() ? nullptr : it->second;
}

// Copies the pointers so that callers can wait for slot locks without the map lock. A slot added
// after the copy is left out of that pass.
std::vector<std::shared_ptr<Slot>> all_slots() {
  Pool& p = pool();
  std::lock_guard lock(p.map_lock);
  std::vector<std::shared_ptr<Slot>> out;
  out.reserve(p.slots.size());
  for (const auto& [id, slot] : p.slots) out.push_back(slot);
  return out;
}

bool entry_alive(const McpPoolEntry& entry) {
  return entry.session.service && entry.session.service->alive();
}

// Takes the entry out (the slot is empty after), releases its process and waits for its
// service to end. The slot's lock is held by the caller.
void close_entry(Slot& slot) {
  if (!slot.entry) return;
  McpPoolEntry entry = std::move(*slot.entry);
  slot.entry.reset();
  release_mcp_process(entry.session.process);
  // Handles already lent still share this service. Cancelling wakes their waiting requests, which
  // then fail as closed.
  if (entry.session.service) entry.session.service->cancel();
}

// The length goes in front of the text so that neighbouring fields cannot run together.
void append_field(std::string& out, std::string_view text) {
  const std::uint64_t size = text.size();
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out.append(text);
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  // The marker byte keeps an absent value apart from an empty one, which is written as the marker
  // and a zero length.
  out.push_back(text ? '\1' : '\0');
  if (text) append_field(out, *text);
}

}  // namespace

std::uint64_t mcp_launch_fingerprint(const McpServer& server) {
  std::string bytes;
  append_optional(bytes, server.command);
  const std::uint64_t args = server.args.size();
  bytes.append(reinterpret_cast<const char*>(&args), sizeof args);
  for (const std::string& arg : server.args) append_field(bytes, arg);
  append_optional(bytes, server.working_directory);
  const std::uint64_t env = server.env.size();
  bytes.append(reinterpret_cast<const char*>(&env), sizeof env);
  for (const auto& [key, value] : server.env) {  // a std::map: ascending key order
    append_field(bytes, key);
    append_field(bytes, value);
  }
  return siphash13(bytes);
}

std::expected<PooledMcpSession, McpStdioStartError> acquire_pooled_mcp_session(
    std::chrono::seconds start_timeout, const McpServer& server, McpDeadline deadline) {
  start_mcp_pool_reaper();
  std::shared_ptr<Slot> slot = mcp_pool_slot(server.id);
  std::unique_lock<SlotLock> lock(slot->lock, std::defer_lock);
  // The deadline bounds only the wait for the slot; a start made below has its own start_timeout.
  if (auto when = deadline.when()) {
    if (!lock.try_lock_until(*when)) {
      return std::unexpected(McpStdioStartError{
          fmt::format("MCP server \"{}\" is still starting for another call.", server.name),
          "timeout"});
    }
  } else {
    lock.lock();
  }
  const std::uint64_t fingerprint = mcp_launch_fingerprint(server);
  if (slot->entry && (slot->entry->fingerprint != fingerprint || !entry_alive(*slot->entry))) {
    close_entry(*slot);
  }
  if (!slot->entry) {
    auto started = start_mcp_stdio_session(start_timeout, server);
    // The slot stays empty after a failed start, so the next call tries again.
    if (!started) return std::unexpected(std::move(started.error()));
    slot->entry =
        McpPoolEntry{std::move(*started), pool_now(), fingerprint, pool().generation.fetch_add(1)};
  }
  McpPoolEntry& entry = *slot->entry;
  entry.last_use = pool_now();
  return PooledMcpSession{server.id, entry.session.service, entry.session.stderr_lines,
                          entry.generation};
}

bool finish_pooled_mcp_call(PooledMcpSession session, McpCallOutcome outcome) {
  std::shared_ptr<Slot> slot = mcp_pool_slot(session.server_id);
  std::lock_guard lock(slot->lock);
  // Another call has already closed or replaced this session. The entry now in the slot, if there
  // is one, belongs to others and must not be touched.
  if (!slot->entry || slot->entry->generation != session.generation) return true;
  slot->entry->last_use = pool_now();
  bool close = false;
  switch (outcome) {
    case McpCallOutcome::kSucceeded:
      break;
    case McpCallOutcome::kTimedOut:
      close = true;
      break;
    case McpCallOutcome::kFailed:
      // An error reply from a healthy server also counts as failed, so the session is closed only
      // when its transport can no longer be used.
      close = !entry_alive(*slot->entry) || !session.peer || !session.peer->can_send();
      break;
  }
  if (close) close_entry(*slot);
  return close;
}

void close_pooled_mcp_session(std::string_view server_id) {
  std::shared_ptr<Slot> slot = existing_slot(server_id);
  if (!slot) return;
  std::lock_guard lock(slot->lock);
  close_entry(*slot);
}

std::size_t reap_idle_mcp_sessions_once() {
  std::size_t closed = 0;
  const McpClock::time_point now = pool_now();
  for (const std::shared_ptr<Slot>& slot : all_slots()) {
    // A busy slot is skipped, not waited for, so one slow start cannot hold up the whole pass.
    std::unique_lock<SlotLock> lock(slot->lock, std::try_to_lock);
    if (!lock.owns_lock() || !slot->entry) continue;
    // At second 305, an entry last used at 0 is closed and one last used at 200 is kept with 105
    // seconds idle. Exactly 300 seconds is already too long.
    if (now - slot->entry->last_use < kPoolIdleLimit && entry_alive(*slot->entry)) continue;
    close_entry(*slot);
    ++closed;
  }
  return closed;
}

void start_mcp_pool_reaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    BackgroundTask task;
    task.name = "mcp-pool-reaper";
    task.interval = kPoolReapInterval;
    task.first_delay = std::chrono::nanoseconds(0);
    task.tick = [] {
      (void)reap_idle_mcp_sessions_once();
      return ok();
    };
    (void)start_background_task_once(runtime::Runtime::shared(), std::move(task));
  });
}

void close_all_pooled_mcp_sessions() {
  for (const std::shared_ptr<Slot>& slot : all_slots()) {
    std::lock_guard lock(slot->lock);
    close_entry(*slot);
  }
}

void set_mcp_pool_clock_for_testing(std::function<McpClock::time_point()> now) {
  Pool& p = pool();
  std::lock_guard lock(p.clock_lock);
  p.clock = std::move(now);
}

std::optional<std::uint32_t> pooled_mcp_session_pid(std::string_view server_id) {
  std::shared_ptr<Slot> slot = existing_slot(server_id);
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->lock);
  if (!slot->entry || !slot->entry->session.service) return std::nullopt;
  return slot->entry->session.service->pid();
}

}  // namespace nuvra::domain::mcp
