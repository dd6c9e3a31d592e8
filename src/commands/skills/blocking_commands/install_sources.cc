// npx, hub, local and update-from-source installs.
#include "commands/skills/blocking_commands/install_sources.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "commands/skills/blocking_commands/git_repository.h"
#include "commands/skills/folder_install.h"
#include "commands/skills/install_transactions.h"
#include "commands/skills/reconciliation.h"
#include "commands/skills/skill_files.h"
#include "commands/skills/skill_governance.h"
#include "commands/skills/skill_templates.h"
#include "commands/skills/skill_versions.h"
#include "commands/skills/skills_registry.h"
#include "commands/skills/sync_status.h"
#include "storage/read_only_guard.h"
#include "tool_launch/tool_runners.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::skills::blocking_commands {

namespace fs = std::filesystem;

namespace {

// The needles are written in lower case because npm_failure_answer() lowercases the error before
// matching. For example, "npm ERR! code E404" becomes "npm err! code e404" and meets the third
// rule through "e404". A new needle with a capital ASCII letter could not match.
const std::array<TextRule, 3>& npx_rules() {
  static const std::array<TextRule, 3> rules = {{
      {{"未找到可用 npm", "could not determine executable to run", "npx: command not found",
        "npm: command not found"},
       "未找到可用的 npx / npm 运行环境。请确认本机 Node.js 已正确安装，或先在 Nuvra 中安装内置 "
       "Node "
       "Runtime。"},
      {{"authentication", "permission denied", "access denied"},
       "NPX 安装失败：当前源或仓库需要认证，请确认访问权限后重试。"},
      {{"e404", "package 'skills' not found", "package \"skills\" not found",
        "no matching version"},
       "未找到可用的 `skills` CLI 包。请确认当前 npm 源可访问，或先在终端手动执行一次 `npx skills "
       "--help` 验证环境。"},
  }};
  return rules;
}

std::string npm_failure_answer(const std::string& error) {
  if (auto answer = first_matching_rule(ascii_lowercase(error), npx_rules())) {
    return std::string(*answer);
  }
  // An error that no rule knows is passed on in its original case, since only the copy used for
  // matching was lowercased.
  return "NPX 安装失败: " + error;
}

// Walks the revisions from the newest back, so the latest one recorded for this skill decides
// alone. An older publication followed by any other status gives false, as does a skill with no
// revision.
bool last_revision_was_user_published(const SkillsRegistry& registry, std::string_view id) {
  for (auto it = registry.governance_revisions.rbegin(); it != registry.governance_revisions.rend();
       ++it) {
    if (it->skill_id == id) return it->status == SkillRevisionStatus::kLegacyLocalPublished;
  }
  return false;
}

}  // namespace

std::set<std::string> snapshot_installed_skill_ids() {
  std::set<std::string> ids;
  auto registry = load_skills_registry();
  if (!registry) return ids;
  // Only the ids are kept: refresh_registry_after_install() needs nothing more to tell a new skill
  // from one that was already there.
  for (const SkillEntry& entry : registry->skills) ids.insert(entry.id);
  return ids;
}

void refresh_registry_after_install(const std::set<std::string>& before, std::string_view origin) {
  auto entries = reconcile_skills_registry();
  // The outside tool has already done its work by now, so a failed refresh ends here and the
  // callers still return the tool's output as a success.
  if (!entries) {
    NUVRA_LOG_WARN(kBlockingLogTarget, "[Skills] 安装后刷新技能注册表失败: {}", entries.error());
    return;
  }
  for (const SkillEntry& entry : *entries) {
    if (!before.contains(entry.id)) publish_user_installed_skill(entry.id, origin);
  }
}

Result<std::string> install_skill_from_npx(std::string_view spec) {
  NUVRA_TRY(storage::guard_read_only_write("skills.install_from_npx"));
  const std::string package(trim(spec));
  if (package.empty()) return fail("NPX 安装标识不能为空");
  // Taken before the tool starts. A snapshot made afterwards could already contain the new skill,
  // which would then never be published.
  const std::set<std::string> before = snapshot_installed_skill_ids();
  // The `--yes` makes npx fetch the package without asking, as nobody is there to answer a prompt.
  Result<std::string> output = tool_launch::run_npx_command({"--yes", "skills", "add", package});
  if (!output) {
    // The first `skills` names the package to fetch, the second the command to run from it. The
    // assignment replaces the error from npx, so the failure text below is chosen from npm's error
    // alone.
    output = tool_launch::run_npm_command(
        {"exec", "--yes", "--package", "skills", "skills", "add", package});
  }
  if (!output) return fail(npm_failure_answer(output.error().text()));
  refresh_registry_after_install(before, "npx");
  return output;
}

// Stops at the first flag that a command answers successfully, so finding no tool costs six launch
// attempts. The version text is not checked: a successful run is enough to count as detected.
std::optional<SkillHubCli> detect_skill_hub_cli() {
  for (std::string_view command : {"skillhub", "clawhub"}) {
    for (std::string_view flag : {"-V", "--cli-version", "--version"}) {
      auto output = tool_launch::run_tool_capture_output(command, {std::string(flag)});
      if (!output) continue;
      // This value stands only when the output has no line with text. Otherwise the loop replaces
      // it with the first such line, trimmed: "\n  clawhub 0.9 \nmore\n" gives "clawhub 0.9".
      std::string version(trim(*output));
      std::string_view rest = *output;
      while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = trim(rest.substr(0, end));
        if (!line.empty()) {
          version = std::string(line);
          break;
        }
        // Without this exit a blank last line would loop forever, because npos + 1 wraps to 0 and
        // remove_prefix(0) takes nothing away.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
      return SkillHubCli{std::string(command), std::move(version)};
    }
  }
  return std::nullopt;
}

SkillHubStatus get_skillhub_status() {
  if (auto cli = detect_skill_hub_cli()) {
    return SkillHubStatus{true, cli->command, cli->version,
                          "已检测到本地 SkillHub/ClawHub CLI，可用于加速安装部分技能模板"};
  }
  return SkillHubStatus{
      false, std::nullopt, std::nullopt,
      "未检测到 SkillHub/ClawHub CLI。安装后可在 Skills Market 中使用加速安装入口。"};
}

Result<std::string> install_via_skill_hub_cli(std::string_view slug) {
  const std::string id(trim(slug));
  // Checked before detection, so a blank slug is refused without launching any process.
  if (id.empty()) return fail("SkillHub/ClawHub 安装标识不能为空");
  auto cli = detect_skill_hub_cli();
  if (!cli) return fail("未检测到 SkillHub/ClawHub CLI，请先安装相关工具");
  auto output = tool_launch::run_tool_capture_output(cli->command, {"install", id});
  if (!output) return fail("调用 {} 安装失败: {}", cli->command, output.error());
  // A tool that succeeds silently still needs an answer for the user, so the line below makes one
  // from the command and the slug.
  if (!is_blank(*output)) return std::string(trim(*output));
  return fmt::format("已调用 {} 安装 {}", cli->command, id);
}

// Both template checks come before the snapshot and the tool run, so an unknown id or a template
// without a slug changes nothing.
Result<std::string> install_skill_via_skillhub(std::string_view template_id) {
  NUVRA_TRY(storage::guard_read_only_write("skills.install_via_skillhub"));
  const std::vector<SkillTemplate> templates = load_skill_templates();
  auto found = std::find_if(templates.begin(), templates.end(),
                            [&](const SkillTemplate& t) { return t.id == template_id; });
  if (found == templates.end()) return fail("模板不存在");
  if (!found->skillhub_slug) return fail("当前模板未提供 SkillHub 安装标识");
  const std::set<std::string> before = snapshot_installed_skill_ids();
  // Returns at once when the tool fails, which leaves the registry neither refreshed nor published
  // to.
  NUVRA_TRY_LET(std::string output, install_via_skill_hub_cli(*found->skillhub_slug));
  refresh_registry_after_install(before, "skillhub");
  return output;
}

Result<std::string> install_skill_via_skillhub_slug(std::string_view slug) {
  NUVRA_TRY(storage::guard_read_only_write("skills.install_via_skillhub_slug"));
  const std::set<std::string> before = snapshot_installed_skill_ids();
  // The slug is trimmed and checked for blankness inside this call, so this function passes it on
  // as it came.
  NUVRA_TRY_LET(std::string output, install_via_skill_hub_cli(slug));
  refresh_registry_after_install(before, "skillhub");
  return output;
}

// The folder install hands back the entry it made, so that entry is published directly, without
// the comparison of ids that the tool installs need.
Result<SkillEntry> install_skill_from_local(std::string_view local_path,
                                            const std::optional<std::string>& skill_id) {
  NUVRA_TRY(storage::guard_read_only_write("skills.install_from_local"));
  NUVRA_TRY_LET(SkillEntry entry, install_skill_from_local_dir(local_path, skill_id));
  NUVRA_LOG_INFO(kBlockingLogTarget, "[Skills] 本地技能安装成功: {}", entry.name);
  publish_user_installed_skill(entry.id, "local");
  return entry;
}

Result<SkillEntry> update_skill_from_source(std::string_view skill_id) {
  NUVRA_TRY(storage::guard_read_only_write("skills.update_from_source"));
  NUVRA_TRY_LET(RegistrySkill found, load_registry_skill(skill_id));
  const SkillEntry& old = found.entry;
  if (old.source != "git") return fail("仅支持更新 Git 来源的技能");
  if (!old.source_url) return fail("缺少 Git 仓库地址，无法更新");
  // Whether the user's install was published is read before the new content lands: the load
  // after the copy records a draft of it, which would hide the publication.
  const bool republish = last_revision_was_user_published(found.registry, old.id);
  (void)snapshot_skill_version(old, "update-from-source");
  // From here on the clone belongs to this function, and every exit below has to remove it first.
  NUVRA_TRY_LET(fs::path clone, clone_skill_repository(*old.source_url, old.git_ref));
  const fs::path source = old.repo_subdir ? clone / *old.repo_subdir : clone;
  std::error_code ec;
  // The error_code overload turns a missing path into a plain false instead of an exception, which
  // would skip the removal of the clone.
  if (!fs::is_directory(fs::status(source, ec))) {
    remove_tree_quietly(clone);
    return fail("更新失败：仓库子目录不存在");
  }
  if (!has_skill_md(source)) {
    remove_tree_quietly(clone);
    return fail("更新失败：目标目录缺少 SKILL.md");
  }
  // The status is kept rather than returned at once, so that the clone is removed whether or not
  // the replacement worked.
  Status placed = replace_folder_with_copy(
      old.path, [&](const fs::path& staging) { return copy_dir_recursive(source, staging); });
  remove_tree_quietly(clone);
  NUVRA_TRY(placed);
  // What the user or the first install decided, such as the enabled state, category, tags and
  // install time, is carried over from the old entry.
  SkillEntrySource next{.id = old.id,
                        .source = old.source,
                        .source_url = old.source_url,
                        .repo_subdir = old.repo_subdir,
                        .git_ref = old.git_ref,
                        .folder = old.path,
                        .enabled = old.enabled,
                        .installed_at = old.installed_at,
                        .category = old.category,
                        .tags = old.tags};
  SkillEntry entry = build_skill_entry(next);
  entry.path = old.path;
  NUVRA_TRY_LET(SkillEntry stored, upsert_registry_skill(entry));
  // Loaded again because the registry in `found` was read before the upsert and lacks the updated
  // entry.
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  update_skills_sync_status(registry);
  if (republish) publish_user_installed_skill(stored.id, "update");
  return stored;
}

}  // namespace nuvra::commands::skills::blocking_commands
