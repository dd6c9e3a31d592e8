// Built-in role templates read straight from the template packs: their ids, the locale variants
// that fit, and the merge of a primary and a fallback file into one template record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/company/role_template_markdown.h"
#include "utils/error.h"

namespace nuvra::domain::company {

// "builtin__<pack>__pack__<path with / as __slash__>"
std::string builtin_template_id(std::string_view pack_id, std::string_view relative_path);

struct RoleTemplateFile {
  std::filesystem::path path;
  std::string text;
  RoleTemplateDocument document;
  std::string version_label;  // of the pack source the file came from
};
Result<RoleTemplateFile> read_role_template_file(const std::filesystem::path& path);

struct BuiltinTemplateFile {
  std::filesystem::path path;
  std::string version_label;
};
Result<OpcRoleTemplate> build_builtin_role_template(std::string_view pack_id,
                                                    std::string_view relative_path,
                                                    const std::optional<BuiltinTemplateFile>& primary,
                                                    const std::optional<BuiltinTemplateFile>& fallback);

// Decodes the id (an id without "__pack__" is of the pack "agency-agents"), orders the pack's
// sources by locale and merges the first two that hold the file.
Result<OpcRoleTemplate> get_builtin_role_template(std::string_view template_id,
                                                  const std::optional<std::string>& locale);

// The draft fallbacks: mission else trimmed summary; rules else trimmed tagline else empty.
std::string role_template_mission_or_summary(const OpcRoleTemplate& record);
std::string role_template_rules_or_tagline(const OpcRoleTemplate& record);

}  // namespace nuvra::domain::company
