/*
 * Moves a bound work pack instance to another installed version of its package and registers the
 * command that does so. The binding supplies the package id, the installed registry supplies the
 * definition for the requested version, and the instance supplies the choices that are carried
 * over. The lookups and the package load come before the definition update, so an error in any of
 * them returns before that update is attempted.
 */
#include "commands/opc_templates/work_pack_upgrade.h"

#include <boost/json.hpp>

#include "commands/opc_templates/work_pack_instances.h"
#include "commands/work_pack/instance_packages.h"
#include "commands/work_pack/registry.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"

namespace nuvra::commands::opc_templates {
namespace bj = boost::json;

Result<domain::company::WorkPackInstance> upgrade_work_pack_instance(std::string_view instance_id,
                                                                     std::string_view version) {
  NUVRA_TRY(storage::guard_read_only_write("work_pack.registry.upgrade_instance"));
  NUVRA_TRY_LET(std::string ver, work_pack::validate_package_path_segment(version, "version"));
  // Declared outside the block because it must outlive the connection, which is gone before the
  // later calls run.
  std::optional<work_pack::WorkPackInstancePackageBinding> binding;
  {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    NUVRA_TRY_ASSIGN(binding, work_pack::read_work_pack_instance_package(c, trim(instance_id)));
  }
  if (!binding) return fail("这个工作包实例没有记录来源包，无法升级");
  NUVRA_TRY_LET(domain::company::WorkPackInstance instance,
                domain::company::get_work_pack_instance(binding->instance_id));
  // The package id comes from the binding and not from the caller, who can therefore choose a
  // version but not a different package.
  NUVRA_TRY_LET(auto entry, work_pack::find_installed_work_pack_version(binding->package_id, ver));
  NUVRA_TRY_LET(bj::value definition, work_pack::load_installed_work_pack(entry, instance.work_pack_id));
  // Only the definition is new. Selected capabilities, runtime snapshot and review data go back as
  // they were just read from the instance.
  OpcWorkPackInstanceUpdateDefinitionCommandInput update{
      .instance_id = instance.id,
      .work_pack = std::move(definition),
      .selected_capability_ids = instance.selected_capability_ids,
      .runtime_snapshot = instance.runtime_snapshot,
      .review_json = instance.review_json,
  };
  NUVRA_TRY_LET(domain::company::WorkPackInstance updated,
                update_work_pack_instance_definition_command(update));
  // The definition is saved first; a failed rebind leaves the old binding, and a repeated
  // call runs every step again.
  NUVRA_TRY(work_pack::record_work_pack_package_source(updated.id, entry));
  return updated;
}

Status register_work_pack_upgrade_command(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "work_pack_registry_upgrade_instance", "work_pack_registry_upgrade_instance",
      [](std::string instance, std::string version) {
        return upgrade_work_pack_instance(instance, version);
      },
      invoke::json_arg<std::string>("instanceId"), invoke::json_arg<std::string>("version"));
}

}  // namespace nuvra::commands::opc_templates
