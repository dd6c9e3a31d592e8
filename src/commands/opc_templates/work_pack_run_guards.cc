/*
 * Backs a run start with two checks. A mutex-protected set of instance ids admits one start per
 * instance within the process, and the guard handed out for an id takes it out of the set when
 * destroyed. Separately, the digest stored at assignment is compared with one recomputed from the
 * instance's current definition, and the runtime snapshot is consulted only when no digest is
 * stored.
 */
#include "commands/opc_templates/work_pack_run_guards.h"

#include <mutex>
#include <set>

#include <boost/json.hpp>

#include "storage/app_database.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;

constexpr std::string_view kChanged =
    "Work Pack definition changed after assignment; assign the current flow before running.";

struct StartSet {
  std::mutex mutex;
  std::set<std::string, std::less<>> ids;
};
StartSet& start_set() {
  static StartSet set;
  return set;
}

std::optional<std::string> text_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

WorkPackRunStartGuard::WorkPackRunStartGuard(WorkPackRunStartGuard&& other) noexcept
    : instance_id_(std::move(other.instance_id_)), held_(other.held_) {
  other.held_ = false;
}

WorkPackRunStartGuard::~WorkPackRunStartGuard() {
  // A moved-from guard returns before touching the mutex. That matters in
  // begin_work_pack_run_start, where the emptied temporary dies while the same thread still holds
  // this non-recursive lock.
  if (!held_) return;
  StartSet& set = start_set();
  std::lock_guard lock(set.mutex);
  set.ids.erase(instance_id_);
}

Result<WorkPackRunStartGuard> begin_work_pack_run_start(std::string_view instance_id) {
  StartSet& set = start_set();
  std::lock_guard lock(set.mutex);
  // A refused start builds no guard, because its destructor would free the id that the other start
  // still holds.
  if (!set.ids.emplace(instance_id).second) {
    return fail("Work Pack already has a run starting; wait for it before starting another.");
  }
  return WorkPackRunStartGuard(std::string(instance_id));
}

std::string work_pack_definition_digest(const bj::value& document) {
  return sha256_hex_of_bytes(json::write(document, json::Style::kCompact));
}

Status record_assigned_work_pack_definition(std::string_view instance_id,
                                            const bj::value& document) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return domain::company::write_assigned_definition_digest(c, instance_id,
                                                           work_pack_definition_digest(document));
}

Status check_assigned_definition_unchanged(const domain::company::WorkPackInstance& instance) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(std::optional<std::string> recorded,
                domain::company::read_assigned_definition_digest(c, instance.id));
  if (!recorded) {
    // With neither a recorded digest nor a snapshot object there is nothing to compare, so the
    // check passes.
    if (!instance.runtime_snapshot.is_object()) return ok();
    const bj::object& snapshot = instance.runtime_snapshot.as_object();
    recorded = text_member(snapshot, "assignedWorkPackDigest");
    if (!recorded) {
      const std::optional<std::string> updated = text_member(snapshot, "definitionUpdatedAt");
      if (!updated) return ok();
      // An absent assigned stamp is an empty optional, unequal to the present one, so it counts as
      // a change.
      if (text_member(snapshot, "assignedDefinitionUpdatedAt") == updated) return ok();
      return fail(std::string(kChanged));
    }
  }
  if (*recorded != work_pack_definition_digest(instance.work_pack)) {
    return fail(std::string(kChanged));
  }
  return ok();
}

}  // namespace nuvra::commands::opc_templates
