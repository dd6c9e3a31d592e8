/*
 * Keeps an open LAN session going and brings it to its end. A background round takes the registry
 * lock, refreshes the session, and then either pulls the node's changes or closes it. A pull
 * compares the node's manifest with the session's baseline path by path, and the baseline moves
 * forward with each path applied, so a broken pass resumes where it stopped. The close and the
 * exit share one sequence, whose progress is kept in the session's flags between attempts.
 */
#include "commands/sandbox/lan/lan_run.h"

#include <atomic>
#include <future>
#include <memory>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <boost/json.hpp>

#include "commands/sandbox/lan/lan_files.h"
#include "domain/command_runs/lan_project.h"
#include "utils/background_task.h"
#include "utils/blocking.h"
#include "utils/hash.h"
#include "utils/logging.h"
#include "utils/runtime.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

// Atomic because tests set these while a task may be running. The tick is read once when a task
// starts, but the lifetime is read each round, so a new lifetime reaches a running task and a new
// tick does not.
std::atomic<std::chrono::milliseconds::rep> g_tick{4000};
std::atomic<std::chrono::milliseconds::rep> g_lifetime{525'000};

constexpr std::string_view kSoftCodes[] = {"lan_path_alias", "lan_remote_file_changed",
                                           "lan_file_exceeds_512_kib",
                                           "lan_project_file_unavailable"};

// Compares the part before the first colon, so "lan_remote_file_changed: a.txt" matches its bare
// code. Without a colon the whole text is the code.
bool soft_sync_error(std::string_view text) {
  const std::string_view code = text.substr(0, text.find(':'));
  return std::ranges::find(kSoftCodes, code) != std::end(kSoftCodes);
}

const bj::value* member(const bj::value& data, std::string_view key) {
  const bj::object* o = data.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// A missing or non-boolean value does not count as false, so a vague answer from the node cannot
// confirm a deletion.
bool is_false(const bj::value* v) { return v && v->is_bool() && !v->get_bool(); }

// Reads the node's version (or confirms its deletion), then applies it to the local project.
Status sync_one(LanSession& session, const LanFileManifest& remote, const std::string& path) {
  const auto theirs = remote.find(path);
  const auto base = session.baseline.find(path);
  // The node's version is the one last applied, so no request is sent. A local edit made since
  // then is left alone.
  if (theirs != remote.end() && base != session.baseline.end() &&
      theirs->second.sha256 == base->second.sha256) {
    return ok();
  }
  NUVRA_TRY_LET(const bool admitted,
                domain::command_runs::check_lan_remote_path(session.project_root, path));
  // A path that is not admitted is passed over without an error and without entering the baseline.
  if (!admitted) return ok();
  std::optional<std::string> content;
  if (theirs != remote.end()) {
    NUVRA_TRY_LET(bj::value read,
                  lan_request_with_lease(session, "file.read", bj::object{{"name", path}}));
    const bj::value* data = member(read, "data");
    if (!data || !data->is_string()) return fail("lan_file_invalid");
    auto bytes = base64_decode(data->get_string());
    if (!bytes) return fail("lan_file_invalid");
    // The file may have changed between the listing and this read. The error is a soft one, so the
    // other paths go on and a later pass tries again with a new listing.
    if (bytes->size() > kLanMaxFileBytes || sha256_hex_of_bytes(*bytes) != theirs->second.sha256) {
      return fail("lan_remote_file_changed: " + path);
    }
    content = std::move(*bytes);
  } else {
    // Absence from the listing is not enough to delete a local file; the node must also answer
    // that the path neither exists nor is excluded.
    NUVRA_TRY_LET(bj::value stat,
                  lan_request_with_lease(session, "file.stat", bj::object{{"name", path}}));
    if (!is_false(member(stat, "exists")) || !is_false(member(stat, "excluded"))) {
      return fail("lan_manifest_invalid");
    }
  }
  NUVRA_TRY(check_lan_session(session));
  const std::optional<std::string> baseline_digest =
      base != session.baseline.end() ? std::optional(base->second.sha256) : std::nullopt;
  // The change is written with the owner lock held, so the account checked is still the one signed
  // in during the write.
  NUVRA_TRY_LET(auto conflict, with_verified_lan_owner(session.owner, [&] {
                  return domain::command_runs::apply_lan_file_change(
                      session.project_root, path, baseline_digest, content);
                }));
  if (conflict) session.conflicts.push_back(std::move(*conflict));
  // The baseline takes the node's version even after a conflict. Otherwise each later pass would
  // find the same difference and report the conflict again.
  if (theirs != remote.end()) {
    session.baseline.insert_or_assign(path, theirs->second);
  } else {
    session.baseline.erase(path);
  }
  return ok();
}

}  // namespace

void set_lan_task_timing_for_testing(LanTaskTiming timing) {
  g_tick = timing.tick.count();
  g_lifetime = timing.lifetime.count();
}

Status sync_lan_project_from_node(LanSession& session) {
  NUVRA_TRY_LET(bj::value listed, lan_request_with_lease(session, "file.list", bj::object{}));
  NUVRA_TRY_LET(LanFileManifest remote, parse_lan_manifest(listed));
  // The union of both sides: paths found just in the baseline are the possible deletions, which
  // the node's list alone would not show.
  std::set<std::string> paths;
  for (const auto& [path, entry] : remote) paths.insert(path);
  for (const auto& [path, entry] : session.baseline) paths.insert(path);
  std::optional<Error> first_soft;
  for (const std::string& path : paths) {
    auto done = sync_one(session, remote, path);
    if (done) continue;
    // A hard error ends the pass here; the paths already done keep their new baseline.
    if (!soft_sync_error(done.error().text())) return done;
    if (!first_soft) first_soft = done.error();
  }
  if (first_soft) return std::unexpected(*first_soft);
  return ok();
}

Result<bj::object> close_lan_session(LanSessionRegistry& registry) {
  if (!registry.active) return fail("lan_run_ended");
  LanSession& session = *registry.active;
  // Set before the first request, so that a close that fails halfway is taken up again by the next
  // round instead of going back to pulling.
  session.closing = true;
  if (!session.quiesced) {
    NUVRA_TRY_LET(bj::value quiesced,
                  lan_request_with_lease(session, "desktop.quiesce", bj::object{}));
    const bj::value* reason = member(quiesced, "reason");
    if (!reason || !reason->is_string() || reason->get_string() != "stopped") {
      return fail("lan_quiesce_failed");
    }
    session.quiesced = true;
  }
  // Pulled after the desktop has stopped and before "stop" is sent. A failed pull returns here, so
  // the node is not stopped with changes still to fetch.
  NUVRA_TRY(sync_lan_project_from_node(session));
  NUVRA_TRY(lan_request_with_lease(session, "stop", bj::object{}));
  session.last_error.reset();
  return end_lan_session(registry, "closed");
}

bool run_lan_session_tick(const std::string& run) {
  LanSessionRegistryLock registry;
  // A failed refresh keeps the task alive for another try; it does not mean that the session is
  // gone.
  if (!refresh_lan_sessions_within(*registry, kLanRefreshLimit)) return true;
  if (!registry->active || registry->active->lease.run != run) return false;
  LanSession& session = *registry->active;
  const bool young = Clock::now() - session.opened_at < std::chrono::milliseconds(g_lifetime.load());
  if (!session.closing && young) {
    auto synced = sync_lan_project_from_node(session);
    if (synced) {
      session.last_error.reset();
    } else {
      record_lan_session_error(*registry, synced.error().text());
    }
    return true;
  }
  auto closed = close_lan_session(*registry);
  if (!closed) record_lan_session_error(*registry, closed.error().text());
  return true;
}

void start_lan_session_task(std::string run) {
  // Each round is the shared runtime's work, so the program's stop drops the next one and
  // waits for one under way.
  repeat_until_done(runtime::Runtime::shared(), "sandbox_lan_session",
                    std::chrono::milliseconds(g_tick.load()),
                    [run = std::move(run)] { return run_lan_session_tick(run); });
}

Status close_lan_session_at_exit(std::chrono::milliseconds limit) {
  // Blocking work of the shared runtime, so that a node that never answers cannot hold the
  // exit past the limit; once it has passed, the close is given up and ends at its next check,
  // and the runtime's stop awaits it instead of it running on into the exit.
  auto done = std::make_shared<std::promise<Status>>();
  // The promise is shared with the completion callback, which may run long after this function has
  // given up waiting and returned.
  std::future<Status> outcome = done->get_future();
  set_lan_exit_close_abandoned(false);
  (void)run_blocking(
      runtime::Runtime::shared(), "sandbox_lan_exit_close",
      []() -> Status {
        // Taken inside the work, so time spent waiting for a busy registry counts toward the limit
        // as well.
        LanSessionRegistryLock registry;
        if (!registry->active) return ok();
        if (auto refreshed = refresh_lan_sessions_within(*registry, kLanRefreshLimit);
            !refreshed) {
          return refreshed;
        }
        if (!registry->active) return fail("lan_run_ended");
        auto closed = close_lan_session(*registry);
        if (!closed) {
          record_lan_session_error(*registry, closed.error().text());
          return std::unexpected(closed.error());
        }
        return ok();
      },
      [done](Status closed) {
        // The value comes before the reset. If the check after the timeout sees no value yet, this
        // reset is still to come and clears the mark; if it sees one, the waiting side clears it.
        done->set_value(std::move(closed));
        set_lan_exit_close_abandoned(false);
      });
  Status result = fail("lan_exit_sync_timeout");
  if (outcome.wait_for(limit) == std::future_status::ready) {
    result = outcome.get();
  } else {
    set_lan_exit_close_abandoned(true);
    // A close that ended just now has reset the mark already, or must not find it set.
    if (outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      set_lan_exit_close_abandoned(false);
    }
  }
  if (!result) {
    NUVRA_LOG_WARN(kLanLogTarget, "[LAN desktop] App exit interrupted final project sync");
  }
  return result;
}

}  // namespace nuvra::commands::sandbox
