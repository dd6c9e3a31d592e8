// A bound work pack instance moved to another installed version of its package: its
// definition from that version's package, then its binding.
#pragma once

#include <string_view>

#include "domain/company/work_pack_instances.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::opc_templates {

// "这个工作包实例没有记录来源包，无法升级" without a binding; the read-only guard
// "work_pack.registry.upgrade_instance" first. A failed rebind leaves the new definition with
// the old binding; a repeated call runs every step again.
Result<domain::company::WorkPackInstance> upgrade_work_pack_instance(std::string_view instance_id,
                                                                     std::string_view version);

Status register_work_pack_upgrade_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::opc_templates
