// The template pack pointer file, and the commands of the template packs.
#include "commands/template_packs/template_pack_pointer.h"

#include <fmt/format.h>

#include <system_error>

#include "domain/company/builtin_template_catalog.h"
#include "domain/company/template_packs.h"
#include "invoke/handler_frame.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::template_packs {

namespace fs = std::filesystem;

namespace {

// Names from the caller become folder names: one plain segment each, so that no argument can
// point the check or the write outside the pack tree.
bool is_plain_segment(std::string_view name) {
  return !is_blank(name) && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_version_folder(std::string_view pack_id, std::string_view locale,
                       std::string_view version) {
  if (!is_plain_segment(pack_id) || !is_plain_segment(locale) || !is_plain_segment(version)) {
    return false;
  }
  std::error_code ec;
  return fs::is_directory(template_pack_root() / pack_id / locale / version, ec);
}

}  // namespace

fs::path template_pack_root() { return domain::company::template_pack_install_root(); }

fs::path template_pack_pointer_path(std::string_view pack_id, std::string_view locale) {
  return template_pack_root() / pack_id / locale / "current.json";
}

Status set_current_template_pack_version(std::string_view pack_id, std::string_view locale,
                                         std::string_view version) {
  NUVRA_TRY(storage::guard_read_only_write("opc.template_pack.set_current"));
  if (!is_version_folder(pack_id, locale, version)) {
    return fail(fmt::format("目标模板包版本不存在: {} / {} / {}", pack_id, locale, version));
  }
  const OpcTemplatePackCurrentPointer pointer{std::string(version), format_rfc3339(now())};
  const fs::path target = template_pack_pointer_path(pack_id, locale);
  const fs::path temporary =
      target.parent_path() /
      fmt::format(".tmp-{}-{}", target.filename().string(), now_epoch_millis());
  return storage::write_file_atomic_via(temporary, target,
                                        to_json_text(pointer, json::Style::kPretty));
}

Result<std::optional<OpcTemplatePackCurrentPointer>> read_template_pack_pointer(
    std::string_view pack_id, std::string_view locale) {
  const fs::path path = template_pack_pointer_path(pack_id, locale);
  auto text = storage::read_file_if_exists(path);
  if (!text) return fail(fmt::format("读取 {} 失败: {}", path.string(), text.error().text()));
  if (!*text) return std::optional<OpcTemplatePackCurrentPointer>();
  auto pointer = from_json_text<OpcTemplatePackCurrentPointer>(**text);
  if (!pointer) {
    return fail(fmt::format("解析 {} 失败: {}", path.string(), pointer.error().text()));
  }
  return std::optional<OpcTemplatePackCurrentPointer>(std::move(*pointer));
}

Result<std::optional<std::string>> pointed_template_pack_version(std::string_view pack_id,
                                                                 std::string_view locale) {
  NUVRA_TRY_LET(auto pointer, read_template_pack_pointer(pack_id, locale));
  if (!pointer || !is_version_folder(pack_id, locale, pointer->version)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(pointer->version);
}

Status register_template_pack_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "opc_builtin_template_catalog_list", "builtin_template_catalog",
      [](std::optional<domain::company::OpcTemplateListQuery> query,
         std::optional<std::string> locale) {
        return domain::company::list_builtin_template_catalog(
            domain::company::template_catalog_services(), query, locale);
      },
      invoke::json_arg<std::optional<domain::company::OpcTemplateListQuery>>("query"),
      invoke::json_arg<std::optional<std::string>>("locale")));
  return invoke::add_blocking_command(
      table, "opc_template_pack_set_current", "opc_template_pack_set_current",
      [](std::string pack_id, std::string locale, std::string version) {
        return set_current_template_pack_version(pack_id, locale, version);
      },
      invoke::json_arg<std::string>("packId"), invoke::json_arg<std::string>("locale"),
      invoke::json_arg<std::string>("version"));
}

invoke::CommandFamily template_pack_command_family() {
  return invoke::CommandFamily{.name = "template_packs",
                               .register_commands = register_template_pack_commands};
}

}  // namespace nuvra::commands::template_packs
