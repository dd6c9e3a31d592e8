// Installing a skill from a template of the market: the shipped folder, a local folder, the
// mirror archives, the archive, else a git clone, in that order; the first source that yields
// files is installed and registered with the template's category and tags.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/skills/skill_records.h"
#include "commands/skills/skill_templates.h"
#include "utils/error.h"
#include "utils/http_client/http_client.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::commands::skills::blocking_commands {

// A GET through the installer's proxy settings with the market's time limits.
utils::http_client::HttpRequest market_http_request(std::string url);

// "未找到内置模板目录: {relative}（CLI 环境）" when no built-in base holds it.
Result<std::filesystem::path> locate_builtin_template_dir(std::string_view relative);
// Empty expected digest: nothing checked; else compared lower case and trimmed.
Status verify_archive_checksum(const std::filesystem::path& archive, std::string_view expected);
// One folder at the top of the unpacked files is the root, else the folder itself.
std::filesystem::path find_extracted_root(const std::filesystem::path& extracted);

struct DownloadedTemplate {
  std::filesystem::path temporary;  // deleted by the caller once installed from
  std::filesystem::path root;
};
// A local file is copied, anything else downloaded (User-Agent "Nuvra/1.1"); then checked and
// unpacked as zip, gzip tar or tar by its name (an unknown name tries the three in turn).
Result<DownloadedTemplate> download_template_archive(std::string_view address,
                                                     const std::optional<std::string>& sha256);

// Progress goes to the interface through `app` (none: nothing is sent).
Result<SkillEntry> resolve_skill_template(invoke::AppHandle* app,
                                          const SkillTemplate& template_record,
                                          const std::optional<std::string>& requested_id);

}  // namespace nuvra::commands::skills::blocking_commands
