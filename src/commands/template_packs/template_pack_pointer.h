// The current version of an installed company template pack for one locale: the pointer record
// "current.json" in the pack's locale folder, its writer behind `opc_template_pack_set_current`
// and the read the installation listing makes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::template_packs {

struct OpcTemplatePackCurrentPointer {
  std::string version;
  std::string updated_at;
  friend bool operator==(const OpcTemplatePackCurrentPointer&,
                         const OpcTemplatePackCurrentPointer&) = default;
};
NUVRA_RECORD(OpcTemplatePackCurrentPointer, "OpcTemplatePackCurrentPointer",
             field("version", &T::version), field("updatedAt", &T::updated_at))

// <data dir>/template-packs/packs
std::filesystem::path template_pack_root();
// <root>/<pack id>/<locale>/current.json
std::filesystem::path template_pack_pointer_path(std::string_view pack_id, std::string_view locale);

// Checks the version folder, then writes the pointer through ".tmp-current.json-{millis}" and a
// rename. Refused in read-only mode under "opc.template_pack.set_current".
Status set_current_template_pack_version(std::string_view pack_id, std::string_view locale,
                                         std::string_view version);

// The stored pointer; none when no version was picked. "读取 {path} 失败: {error}" and
// "解析 {path} 失败: {error}" fail the listing that asks.
Result<std::optional<OpcTemplatePackCurrentPointer>> read_template_pack_pointer(
    std::string_view pack_id, std::string_view locale);
// The pointer's version when a version folder of exactly that name is installed; none leaves
// the choice to the listing.
Result<std::optional<std::string>> pointed_template_pack_version(std::string_view pack_id,
                                                                 std::string_view locale);

Status register_template_pack_commands(invoke::CommandTable& table);
// The family "template_packs": `opc_template_pack_set_current`; no managed state.
invoke::CommandFamily template_pack_command_family();

}  // namespace nuvra::commands::template_packs
