// The task-lease reset of the extension bridge state.
#include "aux_bins/tavrel/extension_state.h"

#include <chrono>
#include <mutex>

#include <boost/json/value.hpp>

#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "storage_plane/state_layout.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::tavrel {

namespace {

// The desktop program holds the lock file while it writes; wait for it rather than fail.
constexpr std::chrono::seconds kStateLockWait{30};

std::mutex& state_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The state is a record whose fields keep their file order, so members are written as found.
void write_in_order(json::Writer& w, const boost::json::value& v) {
  if (const boost::json::object* object = v.if_object()) {
    w.begin_object();
    for (const auto& member : *object) {
      w.key(member.key());
      write_in_order(w, member.value());
    }
    w.end_object();
  } else if (const boost::json::array* array = v.if_array()) {
    w.begin_array();
    for (const auto& element : *array) write_in_order(w, element);
    w.end_array();
  } else {
    w.value(v);
  }
}

}  // namespace

std::filesystem::path extension_state_path() {
  return storage_plane::state_path("extension") / "state.json";
}

Status reset_browser_task_leases() {
  std::lock_guard guard(state_mutex());
  const std::filesystem::path path = extension_state_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("create extension state dir failed: {}", ec.message());
  NUVRA_TRY_LET(auto lock, storage::lock_file(path.parent_path() / "state.lock", kStateLockWait));
  if (!lock) return fail("extension state lock is busy");
  NUVRA_TRY_LET(auto text, storage::read_file_if_exists(path));
  if (!text) return ok();
  Result<boost::json::value> state = json::parse(*text);
  if (!state || !state->is_object()) return ok();
  boost::json::object& object = state->as_object();
  object["taskLeaseEpoch"] = nullptr;
  if (boost::json::array* leases =
          object.contains("taskLeases") ? object["taskLeases"].if_array() : nullptr) {
    for (boost::json::value& lease : *leases) {
      if (boost::json::object* entry = lease.if_object()) (*entry)["active"] = false;
    }
  }
  std::string out;
  json::Writer writer(out, json::Style::kPretty);
  write_in_order(writer, *state);
  return storage::write_file_atomic(path, out);
}

}  // namespace nuvra::tavrel
