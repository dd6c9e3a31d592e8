// Desktop observation task and status file.
#include "runtime/desktop_observation/desktop_observation.h"

#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/host_processes.h"
#include "platform/process.h"
#include "runtime/nuvra_runtime/worker_loop.h"
#include "runtime/nuvra_runtime_supervisor/supervisor.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "utils/background_task.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/logging.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::runtime::desktop_observation {

namespace fs = std::filesystem;

// Publishes the state of the desktop process to a status file and reads it back with a verdict.
// The writing side is a background task, started once per process, that combines the process's
// fixed identity with a fresh supervisor snapshot and replaces the file. The reading side checks
// the file's kind, size, encoding and members first, then schema, data directory, age and process,
// and returns either the record or the first reason against it. Both sides take process facts from
// the same reader, because start time and executable are compared for exact equality.
fs::path desktop_runtime_status_path() {
  return storage_plane::observability_dir() / std::string(kStatusFileName);
}

Status write_desktop_runtime_status(const DesktopRuntimeStatus& status) {
  const fs::path path = desktop_runtime_status_path();
  if (!path.has_parent_path()) return fail("Invalid observation path");
  std::error_code ec;
  // Done on each write, so a folder removed while the desktop runs comes back with the next one.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("create {} failed: {}", path.parent_path().string(), ec.message());
  // File names may hold bytes that are not UTF-8, which JSON text cannot carry. Refusing here,
  // before the write, leaves the previous status file as it was.
  if (!is_valid_utf8(status.executable) || !is_valid_utf8(status.data_dir)) {
    return fail("serialize {} failed: path is not valid UTF-8", path.string());
  }
  return storage::write_file_atomic(path, to_json_text(status));
}

// The caller passes in the three identity values, since they stay the same for the life of the
// process; worker state, restart count and time are taken anew on each call.
DesktopRuntimeStatus observe_desktop_runtime(std::uint32_t pid, std::uint64_t started_at,
                                             const fs::path& executable) {
  const supervisor::RuntimeStatusSnapshot snapshot = supervisor::runtime_status_snapshot();
  return DesktopRuntimeStatus{.desktop_version = std::string(nuvra_runtime::kRuntimeVersion),
                              .data_dir = storage_plane::data_dir().string(),
                              .pid = pid,
                              .process_started_at = started_at,
                              .executable = executable.string(),
                              .observed_at_ms = now_epoch_millis(),
                              .worker = snapshot.worker,
                              .provider = snapshot.provider,
                              .restart_count = snapshot.restart_count,
                              .last_error_present = snapshot.last_error.has_value()};
}

namespace {

namespace bj = boost::json;

// The record's members as the text names them, each of any type (the reader checks the types
// itself): reading it refuses a member given twice, and skips the keys the record does not know.
struct StatusMembers {
  std::optional<bj::value> schema_version, desktop_version, data_dir, pid, process_started_at,
      executable, observed_at_ms, worker, provider, restart_count, last_error_present;
};
// The keys must stay the same as those of DesktopRuntimeStatus: one left out here would count as
// unknown, and giving it twice would no longer fail the record.
NUVRA_RECORD(StatusMembers, "DesktopRuntimeStatus", field("schemaVersion", &T::schema_version),
             field("desktopVersion", &T::desktop_version), field("dataDir", &T::data_dir),
             field("pid", &T::pid), field("processStartedAt", &T::process_started_at),
             field("executable", &T::executable), field("observedAtMs", &T::observed_at_ms),
             field("worker", &T::worker), field("provider", &T::provider),
             field("restartCount", &T::restart_count),
             field("lastErrorPresent", &T::last_error_present))

// Only a text that names some key twice is read again, the common one costs one scan.
bool names_a_record_key_twice(std::string_view text) {
  // The first test also reacts to unknown keys, so the second decides: "extra" given twice still
  // reads as a record and passes, "pid" given twice does not.
  return json::names_a_key_twice(text) && !from_json_text<StatusMembers>(text);
}

// Boost.JSON can hold a non-negative integer as int64 or as uint64, so both kinds are tried. A
// missing key, a negative number, a fraction, another type or a value above max gives nullopt:
// with max UINT32_MAX, 4294967295 is accepted and 4294967296 is not.
std::optional<std::uint64_t> unsigned_member(const bj::object& o, std::string_view key,
                                             std::uint64_t max) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64() && v->as_uint64() <= max) return v->as_uint64();
  // The sign is tested before the cast; -1 would otherwise turn into 18446744073709551615 and pass
  // a max of UINT64_MAX.
  if (v->is_int64() && v->as_int64() >= 0 && static_cast<std::uint64_t>(v->as_int64()) <= max) {
    return static_cast<std::uint64_t>(v->as_int64());
  }
  return std::nullopt;
}

bool has_string(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string();
}

}  // namespace

bj::object unobserved_desktop(std::string_view reason) {
  return bj::object{{"observed", false}, {"reason", reason}, {"scope", "active_data_directory"}};
}

bj::object read_desktop_observation() {
  const fs::path path = desktop_runtime_status_path();
  std::error_code ec;
  // symlink_status does not follow a link, so a link is seen as one and refused below, even when
  // it points to a valid record. A dangling link is therefore "invalid_projection" and not
  // "not_available".
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return unobserved_desktop("not_available");
  if (fs::is_symlink(st) || fs::is_directory(st)) return unobserved_desktop("invalid_projection");
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kStatusFileLimit) return unobserved_desktop("invalid_projection");
  // One read, bounded: the file may be replaced between the size check and here.
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return unobserved_desktop("invalid_projection");
    // Asking for one byte more than the limit tells the sizes apart without reading the rest: a
    // file of 16384 bytes fits, a larger one yields 16385 and is refused.
    text.resize(kStatusFileLimit + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the stream's fail bit, which is the normal case here, so
    // the count of bytes read is used instead of the stream state.
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  if (text.size() > kStatusFileLimit || !is_valid_utf8(text)) {
    return unobserved_desktop("invalid_projection");
  }
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return unobserved_desktop("invalid_projection");
  // The parsed record kept only the last value of a key given twice, which fails the record.
  if (names_a_record_key_twice(text)) return unobserved_desktop("invalid_projection");
  bj::object record = parsed->as_object();
  const auto schema = unsigned_member(record, "schemaVersion", UINT32_MAX);
  // The bound matters for the lookup below, which casts to 32 bits: 4294967297 would wrap to 1 and
  // ask about another process.
  const auto pid = unsigned_member(record, "pid", UINT32_MAX);
  const auto started = unsigned_member(record, "processStartedAt", UINT64_MAX);
  const auto observed_at = unsigned_member(record, "observedAtMs", UINT64_MAX);
  const bj::value* executable = record.if_contains("executable");
  const bj::value* last_error = record.if_contains("lastErrorPresent");
  // Every member is required with its type except "executable", which may be absent or null. After
  // this check the later at() and as_string() calls cannot throw for a missing or mistyped member.
  if (!schema || !pid || !started || !observed_at ||
      !unsigned_member(record, "restartCount", UINT32_MAX) ||
      !has_string(record, "desktopVersion") || !has_string(record, "dataDir") ||
      !has_string(record, "worker") || !has_string(record, "provider") || last_error == nullptr ||
      !last_error->is_bool() ||
      (executable != nullptr && !executable->is_string() && !executable->is_null())) {
    return unobserved_desktop("invalid_projection");
  }
  // Gives an absent executable the same form as a null one, so at("executable") works below and
  // the returned record carries the key either way.
  if (executable == nullptr) record["executable"] = nullptr;
  const auto live = platform::read_host_process(static_cast<std::uint32_t>(*pid));
  // Schema comes before the data directory, so a record of another schema is reported as such even
  // when its directory differs too.
  if (*schema != 1) return unobserved_desktop("unsupported_schema");
  // A plain text comparison: the same folder written with a trailing slash counts as a mismatch.
  if (record.at("dataDir").as_string() != storage_plane::data_dir().string()) {
    return unobserved_desktop("data_directory_mismatch");
  }
  const std::uint64_t now = now_epoch_millis();
  // Subtracts the smaller from the larger, as the unsigned difference would wrap otherwise. An age
  // of 15000 ms passes and 15001 does not; a time 1000 ms ahead has a small age but is still
  // refused by the second condition.
  const std::uint64_t age = now >= *observed_at ? now - *observed_at : *observed_at - now;
  if (age > kObservationMaxAgeMs || *observed_at > now) return unobserved_desktop("stale");
  const bool live_known = live && live->executable;
  const bool recorded_known = record.at("executable").is_string();
  // An executable known on one side only is a mismatch, for example when the recorded process has
  // ended and the lookup finds nothing.
  if (live_known != recorded_known) return unobserved_desktop("desktop_not_running");
  // The system may give an old pid to a new process, so the pid alone proves nothing; start time
  // and executable must both equal the recorded ones.
  if (live_known && (live->start_time_seconds != *started ||
                     live->executable->string() != record.at("executable").as_string())) {
    return unobserved_desktop("desktop_not_running");
  }
  // Added to the copy of the parsed object, so members of the file that the record does not know
  // are returned as well.
  record["observed"] = true;
  record["scope"] = "active_data_directory";
  record["liveModelProbe"] = false;
  return record;
}

void start_desktop_observation() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::uint32_t pid = platform::current_process_id();
    // The same reader the command line checks this record against.
    const auto self = platform::read_host_process(pid);
    // Returning here still uses up the once flag, so a later call does not try again.
    if (!self || !self->executable) return;
    // A task of the runtime, not a thread of its own: the program's stop ends it before the
    // process's statics go away.
    BackgroundTask task{
        "desktop-observation", std::chrono::seconds(5),
        [pid, started = self->start_time_seconds, executable = *self->executable] {
          // The identity was captured by value, because the task outlives the initializer that
          // looked it up.
          const DesktopRuntimeStatus status = observe_desktop_runtime(pid, started, executable);
          // A failed write is only logged at debug level and the run still returns ok(); the next
          // run writes a complete new record.
          if (Status written = write_desktop_runtime_status(status); !written) {
            NUVRA_LOG_DEBUG(kObservationLogTarget, "Desktop observation unavailable: {}",
                            written.error().text());
          }
          return ok();
        }};
    task.first_delay = std::chrono::nanoseconds::zero();
    (void)start_background_task_once(runtime::Runtime::shared(), std::move(task));
  });
}

}  // namespace nuvra::runtime::desktop_observation
