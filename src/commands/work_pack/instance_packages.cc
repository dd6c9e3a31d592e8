/*
 * Ties a work pack instance to one installed package version through a row in the app database,
 * and judges upgrades against the package registry. A bind clears the read-only guard, cleans its
 * arguments, loads the instance, finds the registry entry and checks the package for the
 * instance's work pack before it writes the row. A status starts from that row and scans the
 * registry for the highest version of the same package. The row is a copy, not a link, so it can
 * name a version since uninstalled. A mark changes the registry entry alone, under the registry's
 * lock.
 */
#include "commands/work_pack/instance_packages.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <boost/json.hpp>

#include "commands/work_pack/plan_text.h"
#include "commands/work_pack/registry.h"
#include "domain/company/work_pack_instances.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::work_pack {
namespace bj = boost::json;
using domain::workflow::WorkPackPackageRegistryFile;

namespace {

// There is at least one segment: empty text gives one empty segment, and a trailing separator adds
// an empty one, so "1." becomes "1" and "". The views point into v, which must outlive them.
std::vector<std::string_view> version_segments(std::string_view v) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // "<=" rather than "<" lets start equal the size, which is how the empty segment after a last
  // separator gets its turn.
  while (start <= v.size()) {
    const std::size_t end = v.find_first_of(".-+", start);
    out.push_back(v.substr(start, end == std::string_view::npos ? v.size() - start : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The whole segment has to be digits: "2b" stops the parse early and "-1" cannot be read as
// unsigned. Empty segments and numbers past 64 bits give nothing too, and the caller then compares
// them as text.
std::optional<std::uint64_t> number_of(std::string_view s) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Blank text counts as absent, so a field of spaces is stored as null instead of an empty string.
// Trimming comes before the cut, so leading spaces don't use up the limit.
std::optional<std::string> clipped(const std::optional<std::string>& text, std::size_t chars) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(truncate_chars(t, chars));
}

}  // namespace

Result<std::optional<WorkPackInstancePackageBinding>> read_work_pack_instance_package(storage::Connection& c,
                                                                   std::string_view instance_id) {
  auto st = c.prepare(
      "SELECT instance_id, package_id, package_version, package_digest, package_source, "
      "bound_at FROM work_pack_instance_packages WHERE instance_id = ?1");
  if (!st) return fail("Failed to read Work Pack package source: {}", st.error());
  NUVRA_TRY(st->bind_text(1, instance_id));
  auto row = st->step();
  if (!row) return fail("Failed to read Work Pack package source: {}", row.error());
  // No row means the instance was never bound, which is an answer and not a failure; callers must
  // test the inner optional as well as the result.
  if (*row != storage::StepResult::kRow) return std::optional<WorkPackInstancePackageBinding>();
  return std::optional<WorkPackInstancePackageBinding>(WorkPackInstancePackageBinding{
      .instance_id = st->column_text(0),
      .package_id = st->column_text(1),
      .package_version = st->column_text(2),
      .package_digest = st->column_text(3),
      .package_source = st->column_text(4),
      .bound_at = st->column_text(5),
  });
}

int compare_work_pack_versions(std::string_view a, std::string_view b) {
  const auto left = version_segments(a);
  const auto right = version_segments(b);
  // The first differing segment decides. "1.10.0" against "1.9.0" ties on 1, then 10 beats 9 as a
  // number and the rest is not looked at. Running to the longer length lets a missing segment
  // show: "1.0" against "1.0.1" ends at the third with -1.
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    if (i >= left.size()) return -1;
    if (i >= right.size()) return 1;
    const auto x = number_of(left[i]);
    const auto y = number_of(right[i]);
    // Both sides must be numbers to compare by value, so "01" equals "1". With a number against a
    // word, or two words, the order is that of their bytes.
    if (x && y) {
      if (*x != *y) return *x < *y ? -1 : 1;
    } else if (left[i] != right[i]) {
      return left[i] < right[i] ? -1 : 1;
    }
  }
  return 0;
}

// The registry entry of that id and version that is not uninstalled.
Result<domain::workflow::WorkPackPackageRegistryRecord> find_installed_work_pack_version(
    std::string_view package_id, std::string_view version) {
  NUVRA_TRY_LET(WorkPackPackageRegistryFile registry, read_work_pack_registry());
  auto entry = std::ranges::find_if(registry.records, [&](const auto& r) {
    return r.package_id == package_id && r.version == version && r.status != "uninstalled";
  });
  if (entry == registry.records.end()) return fail("找不到已安装的 Work Pack 版本");
  return *entry;
}

// The element of the installed package's "workPacks" whose "id" is the work pack id.
Result<bj::value> load_installed_work_pack(
    const domain::workflow::WorkPackPackageRegistryRecord& entry, std::string_view work_pack_id) {
  // The package is read through its registry entry, and each level is checked for its JSON type
  // before use. A wrong shape therefore ends in the same refusal as a work pack that isn't there,
  // without a throw from Boost.JSON.
  NUVRA_TRY_LET(bj::value package, get_work_pack(entry.package_id, entry.version));
  if (const bj::object* o = package.if_object()) {
    if (const bj::value* packs = o->if_contains("workPacks"); packs && packs->is_array()) {
      for (const bj::value& p : packs->as_array()) {
        const bj::value* pid = p.is_object() ? p.as_object().if_contains("id") : nullptr;
        if (pid && pid->is_string() && pid->as_string() == work_pack_id) return p;
      }
    }
  }
  return fail("这个已安装的包里没有该工作包");
}

// Checks neither the read-only mode nor whether the entry fits the instance; a caller does both
// first, as bind_work_pack_instance_package does. Digest and source are copied from the entry as
// they stand at this moment.
Result<WorkPackInstancePackageBinding> record_work_pack_package_source(
    std::string_view instance_id, const domain::workflow::WorkPackPackageRegistryRecord& entry) {
  WorkPackInstancePackageBinding binding{.instance_id = std::string(instance_id),
                                         .package_id = entry.package_id,
                                         .package_version = entry.version,
                                         .package_digest = entry.digest,
                                         .package_source = entry.source,
                                         .bound_at = now_rfc3339()};
  // The lambda gathers the failures of opening, preparing, binding and stepping in one place, so
  // they all leave with the same prefix.
  auto recorded = [&]() -> Status {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    // The upsert relies on instance_id being unique in the table: a second bind overwrites each
    // other column, bound_at included, and keeps no trace of the earlier package.
    auto st = c.prepare(
        "INSERT INTO work_pack_instance_packages (instance_id, package_id, package_version, "
        "package_digest, package_source, bound_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT(instance_id) DO UPDATE SET package_id = excluded.package_id, "
        "package_version = excluded.package_version, package_digest = excluded.package_digest, "
        "package_source = excluded.package_source, bound_at = excluded.bound_at");
    if (!st) return fail("{}", st.error());
    NUVRA_TRY(st->bind_text(1, binding.instance_id));
    NUVRA_TRY(st->bind_text(2, binding.package_id));
    NUVRA_TRY(st->bind_text(3, binding.package_version));
    NUVRA_TRY(st->bind_text(4, binding.package_digest));
    NUVRA_TRY(st->bind_text(5, binding.package_source));
    NUVRA_TRY(st->bind_text(6, binding.bound_at));
    auto done = st->step();
    if (!done) return fail("{}", done.error());
    return ok();
  }();
  if (!recorded) return fail("Failed to record Work Pack package source: {}", recorded.error());
  return binding;
}

Result<WorkPackInstancePackageBinding> bind_work_pack_instance_package(
    std::string_view instance_id, std::string_view package_id, std::string_view version) {
  // The guard stands first, so in read-only mode even malformed arguments get the read-only
  // refusal.
  NUVRA_TRY(storage::guard_read_only_write("work_pack.registry.bind_instance"));
  NUVRA_TRY_LET(std::string id, validate_package_path_segment(package_id, "packageId"));
  NUVRA_TRY_LET(std::string ver, validate_package_path_segment(version, "version"));
  NUVRA_TRY_LET(domain::company::WorkPackInstance instance,
                domain::company::get_work_pack_instance(trim(instance_id)));
  NUVRA_TRY_LET(auto entry, find_installed_work_pack_version(id, ver));
  // Only success matters here; the loaded work pack is dropped. Without this step an instance
  // could be bound to a package that doesn't contain its work pack.
  NUVRA_TRY(load_installed_work_pack(entry, instance.work_pack_id));
  return record_work_pack_package_source(instance.id, entry);
}

Result<WorkPackInstancePackageStatus> work_pack_instance_package_status(
    std::string_view instance_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto binding, read_work_pack_instance_package(c, trim(instance_id)));
  WorkPackInstancePackageStatus out;
  // An unbound instance has no package to look up, so the latest version stays empty and no
  // upgrade is offered, whatever is installed.
  if (!binding) return out;
  // A registry that cannot be read leaves the latest version unknown.
  if (auto registry = read_work_pack_registry()) {
    for (const auto& r : registry->records) {
      if (r.package_id != binding->package_id || r.status == "uninstalled") continue;
      // Keeps a running maximum, so the order of the registry's records doesn't matter. The bound
      // version takes part too while it is installed.
      if (!out.latest_version || compare_work_pack_versions(r.version, *out.latest_version) > 0) {
        out.latest_version = r.version;
      }
    }
  }
  // Must run before the binding is moved out below, as it still reads the bound version. Strictly
  // greater: if 1.10.0 is bound but uninstalled and 1.2.0 is the highest left, no upgrade is
  // offered.
  out.upgrade_available =
      out.latest_version &&
      compare_work_pack_versions(*out.latest_version, binding->package_version) > 0;
  out.binding = std::move(binding);
  return out;
}

Result<domain::workflow::WorkPackPackageRegistryRecord> mark_work_pack_instantiation(
    const WorkPackInstantiationStatusInput& input) {
  NUVRA_TRY_LET(std::string id, validate_package_path_segment(input.package_id, "packageId"));
  NUVRA_TRY_LET(std::string ver, validate_package_path_segment(input.version, "version"));
  if (input.status != "ready" && input.status != "blocked") {
    return fail("Work Pack 实例化状态必须是 ready 或 blocked");
  }
  // Taken before the read and held until return, so that read, change and write form one step
  // among those who take this lock. Arguments are checked earlier, and a bad call never waits for
  // it.
  NUVRA_TRY_LET(storage::FileLock lock, lock_work_pack_registry());
  NUVRA_TRY_LET(WorkPackPackageRegistryFile registry, read_work_pack_registry());
  auto entry = std::ranges::find_if(
      registry.records, [&](const auto& r) { return r.package_id == id && r.version == ver; });
  if (entry == registry.records.end()) return fail("找不到已安装的 Work Pack 版本");
  entry->status = input.status;
  entry->updated_at = now_rfc3339();
  // Both fields are replaced on each mark: leaving out the workflow id or the error clears the
  // value of the previous mark.
  entry->instantiated_workflow_id = clipped(input.workflow_id, 160);
  entry->last_error = clipped(input.error, 500);
  auto updated = *entry;
  // The whole registry is written back, and the changed record is returned only if that succeeds.
  NUVRA_TRY(write_work_pack_registry(registry));
  return updated;
}

Status register_work_pack_instance_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  NUVRA_TRY(invoke::add_sync_command(
      table, "work_pack_registry_bind_instance",
      [](std::string instance, std::string package, std::string version) {
        return bind_work_pack_instance_package(instance, package, version);
      },
      json_arg<std::string>("instanceId"), json_arg<std::string>("packageId"),
      json_arg<std::string>("version")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "work_pack_registry_instance_package_status",
      [](std::string instance) { return work_pack_instance_package_status(instance); },
      json_arg<std::string>("instanceId")));
  // The plan text command joins the table through this function as well. The first registration
  // that fails ends the function, leaving the later commands unregistered.
  NUVRA_TRY(register_work_pack_plan_text_command(table));
  return invoke::add_sync_command(table, "work_pack_registry_mark_instantiation",
                                  mark_work_pack_instantiation,
                                  json_arg<WorkPackInstantiationStatusInput>("input"));
}

}  // namespace nuvra::commands::work_pack
