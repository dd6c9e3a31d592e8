// Which installed package version a work pack instance came from: the binding of an instance
// to a registry entry, whether a newer version of its package is installed, and the mark of
// how an instantiation went, kept on the registry entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "domain/workflow/template_registry_records.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::work_pack {

struct WorkPackInstancePackageBinding {
  std::string instance_id;
  std::string package_id;
  std::string package_version;
  std::string package_digest;
  std::string package_source;
  std::string bound_at;
};
NUVRA_RECORD(WorkPackInstancePackageBinding, "WorkPackInstancePackageBinding",
             field("instanceId", &T::instance_id), field("packageId", &T::package_id),
             field("packageVersion", &T::package_version),
             field("packageDigest", &T::package_digest),
             field("packageSource", &T::package_source), field("boundAt", &T::bound_at))

struct WorkPackInstancePackageStatus {
  std::optional<WorkPackInstancePackageBinding> binding;
  std::optional<std::string> latest_version;
  bool upgrade_available = false;
};
NUVRA_RECORD(WorkPackInstancePackageStatus, "WorkPackInstancePackageStatus",
             field("binding", &T::binding), field("latestVersion", &T::latest_version),
             field("upgradeAvailable", &T::upgrade_available))

struct WorkPackInstantiationStatusInput {
  std::string package_id;
  std::string version;
  std::string status;
  std::optional<std::string> workflow_id;
  std::optional<std::string> error;
};
NUVRA_RECORD(WorkPackInstantiationStatusInput, "WorkPackInstantiationStatusInput",
             field("packageId", &T::package_id), field("version", &T::version),
             field("status", &T::status), field("workflowId", &T::workflow_id),
             field("error", &T::error))

// Versions compared segment by segment, split at ".", "-" and "+": numbers as numbers, other
// segments as text, a missing segment lower than any present one. -1, 0 or 1.
int compare_work_pack_versions(std::string_view a, std::string_view b);

// Passes the read-only guard "work_pack.registry.bind_instance"; the entry must be installed
// and its package must hold the instance's work pack. One binding per instance.
Result<WorkPackInstancePackageBinding> bind_work_pack_instance_package(
    std::string_view instance_id, std::string_view package_id, std::string_view version);
Result<WorkPackInstancePackageStatus> work_pack_instance_package_status(
    std::string_view instance_id);
// The pieces an upgrade shares with the binding: the instance's row ("Failed to read Work
// Pack package source: ..."), the installed entry ("找不到已安装的 Work Pack 版本"), the work
// pack inside its package ("这个已安装的包里没有该工作包") and the row written anew.
Result<std::optional<WorkPackInstancePackageBinding>> read_work_pack_instance_package(
    storage::Connection& c, std::string_view instance_id);
Result<domain::workflow::WorkPackPackageRegistryRecord> find_installed_work_pack_version(
    std::string_view package_id, std::string_view version);
Result<boost::json::value> load_installed_work_pack(
    const domain::workflow::WorkPackPackageRegistryRecord& entry, std::string_view work_pack_id);
Result<WorkPackInstancePackageBinding> record_work_pack_package_source(
    std::string_view instance_id, const domain::workflow::WorkPackPackageRegistryRecord& entry);
Result<domain::workflow::WorkPackPackageRegistryRecord> mark_work_pack_instantiation(
    const WorkPackInstantiationStatusInput& input);

Status register_work_pack_instance_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::work_pack
