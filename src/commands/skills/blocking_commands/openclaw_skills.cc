// OpenClaw's own skills: scan and deploy.
#include "commands/skills/blocking_commands/openclaw_skills.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "commands/skills/skill_files.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skills_registry.h"
#include "commands/skills/sync_status.h"
#include "runtime_payload/paths.h"
#include "storage/read_only_guard.h"
#include "tool_launch/openclaw.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::skills::blocking_commands {

namespace fs = std::filesystem;

namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool has_skill_md_entry(const fs::path& folder) {
  return path_entry_exists(folder / kSkillMdFileName);
}

std::vector<fs::path> list_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

// The package's extensions, then the runtime's, each only when it is a folder.
std::vector<fs::path> openclaw_extension_dirs() {
  std::vector<fs::path> out;
  const fs::path package = openclaw_package_dir() / "extensions";
  const fs::path runtime = runtime_payload::gateway_runtime_dir() / "extensions";
  if (is_dir(package)) out.push_back(package);
  if (runtime.string() != package.string() && is_dir(runtime)) out.push_back(runtime);
  return out;
}

std::optional<OpenClawBuiltinSkill> read_skill(const fs::path& folder,
                                               const std::set<std::string>& deployed) {
  if (!is_dir(folder) || !has_skill_md_entry(folder)) return std::nullopt;
  std::optional<std::string> text = read_skill_md_text(folder);
  if (!text) return std::nullopt;
  const SkillFrontMatter fm = parse_skill_front_matter(*text);
  OpenClawBuiltinSkill s;
  s.slug = folder.filename().string();
  if (!is_valid_utf8(s.slug)) s.slug = utf8_lossy(s.slug);
  s.name = fm.name.empty() ? s.slug : fm.name;
  s.description = fm.description;
  s.emoji = fm.emoji.empty() ? "\xF0\x9F\x93\xA6" : fm.emoji;
  s.source_path = folder.string();
  s.deployed = deployed.contains(s.slug);
  s.category = fm.category.empty() ? "Built-in" : fm.category;
  s.tags = fm.tags;
  return s;
}

void sort_by_slug(std::vector<OpenClawBuiltinSkill>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.slug < b.slug; });
}

}  // namespace

fs::path openclaw_package_dir() {
  return runtime_payload::gateway_runtime_dir() / "node_modules" / "openclaw";
}

fs::path openclaw_skills_dir() { return tool_launch::openclaw_state_dir() / "skills"; }

std::vector<OpenClawBuiltinSkill> scan_openclaw_skill_folder(
    const fs::path& folder, const std::set<std::string>& deployed) {
  std::vector<OpenClawBuiltinSkill> out;
  for (const fs::path& entry : list_entries(folder)) {
    if (auto s = read_skill(entry, deployed)) out.push_back(std::move(*s));
  }
  sort_by_slug(out);
  return out;
}

std::vector<OpenClawBuiltinSkill> scan_openclaw_builtin_skills() {
  if (!path_entry_exists(openclaw_package_dir())) return {};
  std::set<std::string> deployed;
  for (const fs::path& entry : list_entries(openclaw_skills_dir())) {
    if (is_dir(entry) && has_skill_md_entry(entry)) deployed.insert(entry.filename().string());
  }
  std::vector<OpenClawBuiltinSkill> all =
      scan_openclaw_skill_folder(openclaw_package_dir() / "skills", deployed);
  for (const fs::path& extensions : openclaw_extension_dirs()) {
    for (const fs::path& entry : list_entries(extensions)) {
      if (is_dir(entry / "skills")) {
        auto inner = scan_openclaw_skill_folder(entry / "skills", deployed);
        all.insert(all.end(), inner.begin(), inner.end());
      }
      if (auto self = read_skill(entry, deployed)) all.push_back(std::move(*self));
    }
  }
  sort_by_slug(all);
  // The first found wins: package skills before extension skills.
  all.erase(std::unique(all.begin(), all.end(),
                        [](const auto& a, const auto& b) { return a.slug == b.slug; }),
            all.end());
  NUVRA_LOG_INFO(kSkillsLogTarget, "[Skills] 扫描到 {} 个 OpenClaw 内置技能", all.size());
  return all;
}

Result<std::string> deploy_builtin_skill(std::string_view slug) {
  NUVRA_TRY(storage::guard_read_only_write("skills.deploy_builtin_skill"));
  std::optional<fs::path> source;
  const bool names_folder = !slug.empty() && slug != "." && slug != ".." &&
                            slug.find('/') == std::string_view::npos &&
                            slug.find('\\') == std::string_view::npos;
  const auto usable = [](const fs::path& p) { return is_dir(p) && has_skill_md_entry(p); };
  if (names_folder) {
    const fs::path packaged = openclaw_package_dir() / "skills" / std::string(slug);
    if (usable(packaged)) source = packaged;
    for (const fs::path& extensions : openclaw_extension_dirs()) {
      if (source) break;
      for (const fs::path& entry : list_entries(extensions)) {
        const fs::path inner = entry / "skills" / std::string(slug);
        if (usable(inner)) {
          source = inner;
        } else if (entry.filename() == slug && usable(entry)) {
          source = entry;
        }
        if (source) break;
      }
    }
  }
  if (!source) return fail("未找到内置技能: {}", slug);
  const fs::path dir = openclaw_skills_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("创建 OpenClaw skills 目录失败: {}", ec.message());
  const fs::path target = dir / std::string(slug);
  if (path_entry_exists(target)) remove_tree_quietly(target);
  NUVRA_TRY(copy_dir_recursive(*source, target));
  NUVRA_LOG_INFO(kSkillsLogTarget, "[Skills] 部署内置技能: {} -> {}", slug, target.string());
  return fmt::format("已部署内置技能 {} 到 {}", slug, target.string());
}

Result<std::string> deploy_all_builtin_skills() {
  NUVRA_TRY(storage::guard_read_only_write("skills.deploy_all_builtin_skills"));
  const std::vector<OpenClawBuiltinSkill> all = scan_openclaw_builtin_skills();
  std::size_t added = 0, existing = 0;
  for (const OpenClawBuiltinSkill& s : all) {
    if (s.deployed) {
      ++existing;
    } else if (auto deployed = deploy_builtin_skill(s.slug)) {
      ++added;
    } else {
      NUVRA_LOG_WARN(kSkillsLogTarget, "[Skills] 部署内置技能 {} 失败: {}", s.slug,
                     deployed.error());
    }
  }
  std::string message = fmt::format("部署完成: {} 个新部署, {} 个已存在, 共 {} 个内置技能", added,
                                    existing, all.size());
  NUVRA_LOG_INFO(kSkillsLogTarget, "[Skills] {}", message);
  return message;
}

Result<std::string> sync_skills_to_openclaw() {
  NUVRA_TRY(storage::guard_read_only_write("skills.sync_to_openclaw"));
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  const SkillsSyncStatus status = update_skills_sync_status(registry);
  return fmt::format("已同步 {} / {} 个启用技能到 OpenClaw", status.synced_skills,
                     status.enabled_skills);
}

}  // namespace nuvra::commands::skills::blocking_commands
