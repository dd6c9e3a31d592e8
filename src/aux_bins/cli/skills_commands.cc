// Skills bodies over the desktop's store code.
#include "aux_bins/cli/skills_commands.h"

#include <algorithm>
#include <filesystem>

#include <CLI/CLI.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "aux_bins/cli/gates.h"
#include "commands/skills/blocking_commands/install_sources.h"
#include "commands/skills/blocking_commands/market_sync.h"
#include "commands/skills/blocking_commands/template_install.h"
#include "commands/skills/skill_editing.h"
#include "commands/skills/skill_listing.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skill_templates.h"
#include "commands/skills/skill_versions.h"
#include "commands/skills/skills_registry.h"
#include "commands/skills/sync_status.h"
#include "storage/read_only_guard.h"
#include "utils/blocking.h"
#include "utils/record.h"

namespace nuvra::aux_bins::cli {
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace sk = commands::skills;

namespace {

// Registers the `skills` command tree on one shared argument record and then runs the subcommand
// that was chosen. The parser writes option values into the record by reference, so the record
// must outlive parsing; afterwards the subcommand's name is copied into `variant`, and the runner
// dispatches on that string. Both listings pass through a limit clamped to 1..1000, so `--limit 0`
// still shows one record and 5000 shows at most 1000. Failures from the skill store are reported
// under the single code `command_failed`.
std::size_t effective_limit(std::uint32_t limit) { return std::clamp<std::size_t>(limit, 1, 1000); }

template <class T>
bj::value first_records(const std::vector<T>& all, std::uint32_t limit) {
  bj::array out;
  // Whichever is smaller ends the loop, the list or the clamped limit: three records with a limit
  // of 50 give three, and an empty list gives an empty array, not null.
  for (std::size_t i = 0; i < all.size() && i < effective_limit(limit); ++i) {
    out.push_back(to_json_value(all[i]));
  }
  return out;
}

int failed(const OutputContext& ctx, const Error& e) {
  return report_cli_error(ctx, "command_failed", e.text());
}

}  // namespace

void add_skills_command(CLI::App& root, SkillsArgs& a) {
  CLI::App* skills = root.add_subcommand("skills", "Manage skills");
  // `default_str` sets just the text shown in the help. The value used when the option is absent
  // is the initializer of `SkillsArgs::limit`, so the two must change together.
  const auto limit = [&](CLI::App* s) {
    s->add_option("--limit", a.limit, "Maximum number of records to return")
        ->type_name("LIMIT")
        ->default_str("50");
  };
  const auto dry_run = [&](CLI::App* s) {
    s->add_flag("--dry-run", a.dry_run, "Preview the change without applying it");
  };
  limit(skills->add_subcommand("list", "List installed skills"));
  limit(skills->add_subcommand("templates", "List available templates"));
  CLI::App* install = skills->add_subcommand("install", "Install a skill from a template");
  install->add_option("template_id", a.template_id, "Template ID")
      ->required()
      ->type_name("TEMPLATE_ID");
  install->add_option("--skill-id", a.custom_skill_id, "Custom skill ID")->type_name("SKILL_ID");
  dry_run(install);
  CLI::App* sync = skills->add_subcommand("sync", "Sync the template marketplace");
  sync->add_flag("--force", a.force, "Force refresh");
  dry_run(sync);
  skills->add_subcommand("hub-status", "Show SkillHub status");
  // `get` and `remove` bind the same `skill_id` field, which works because a run accepts one
  // subcommand.
  skills->add_subcommand("get", "Show skill details")
      ->add_option("skill_id", a.skill_id, "Skill ID")
      ->required()
      ->type_name("SKILL_ID");
  CLI::App* remove = skills->add_subcommand("remove", "Remove a skill");
  remove->add_option("skill_id", a.skill_id, "Skill ID")->required()->type_name("SKILL_ID");
  dry_run(remove);
  // Left optional for the parser, since a dry run needs no confirmation; run_skills_command checks
  // it.
  remove->add_flag("--confirm", a.confirm, "Confirm skill removal");
  // Exactly one subcommand must be given. read_skills_subcommand takes the front of the parsed
  // list and relies on that list not being empty.
  skills->require_subcommand(1);
}

// Call it with the `skills` command after parsing. The names registered above are the dispatch
// keys, so renaming a subcommand means changing run_skills_command too.
void read_skills_subcommand(const CLI::App& command, SkillsArgs& args) {
  args.variant = command.get_subcommands().front()->get_name();
}

// Each branch returns, and a variant that matches none of them reaches the removal at the end, so
// a new subcommand needs its own branch above that.
int run_skills_command(const SkillsArgs& a, const OutputContext& ctx) {
  const std::string& v = a.variant;
  if (v == "list") {
    auto skills = sk::list_skills();
    if (!skills) return failed(ctx, skills.error());
    return emit_command_result(ctx, "Installed Skills", first_records(*skills, a.limit));
  }
  if (v == "templates") {
    return emit_command_result(ctx, "Available Templates",
                               first_records(sk::load_skill_templates(), a.limit));
  }
  if (v == "install") {
    // The preview returns before the guard and the template lookup, so an unknown template ID is
    // echoed back, not reported.
    if (a.dry_run) {
      bj::object input{
          {"templateId", a.template_id},
          {"skillId", a.custom_skill_id ? bj::value(*a.custom_skill_id) : bj::value(nullptr)}};
      return emit_command_result(ctx, "Install Preview",
                                 dry_run_preview("skills.install", std::move(input)));
    }
    // Asked before the templates are loaded, so a refused install does no further work.
    if (Status guard = storage::guard_read_only_write("skills.install_from_template"); !guard) {
      return failed(ctx, guard.error());
    }
    const auto templates = sk::load_skill_templates();
    // `found` points into `templates`, which therefore has to stay alive and unchanged until the
    // install call has returned.
    const auto found =
        std::find_if(templates.begin(), templates.end(),
                     [&](const sk::SkillTemplate& t) { return t.id == a.template_id; });
    if (found == templates.end()) return report_cli_error(ctx, "command_failed", "模板不存在");
    auto installed =
        sk::blocking_commands::resolve_skill_template(nullptr, *found, a.custom_skill_id);
    if (!installed) return failed(ctx, installed.error());
    return emit_command_result(ctx, "Install Result", to_json_value(*installed));
  }
  if (v == "sync") {
    if (a.dry_run) {
      return emit_command_result(ctx, "Sync Preview",
                                 dry_run_preview("skills.sync", bj::object{{"force", a.force}}));
    }
    if (Status guard = storage::guard_read_only_write("skills.sync_templates"); !guard) {
      return failed(ctx, guard.error());
    }
    auto synced = sk::blocking_commands::sync_skills_market_index(a.force);
    if (!synced) return failed(ctx, synced.error());
    return emit_command_result(ctx, "Sync Result", to_json_value(synced->first));
  }
  if (v == "hub-status") {
    auto status = run_blocking_wait("get_skillhub_status",
                                    [] { return sk::blocking_commands::get_skillhub_status(); });
    if (!status) return failed(ctx, status.error());
    return emit_command_result(ctx, "SkillHub Status", to_json_value(*status));
  }
  if (v == "get") {
    auto detail = sk::skill_detail(a.skill_id);
    if (!detail) return failed(ctx, detail.error());
    return emit_command_result(ctx, "Skill Details", to_json_value(*detail));
  }
  // remove
  if (a.dry_run) {
    // Comes before the confirmation check, so `--dry-run` works without `--confirm` and wins when
    // both are given.
    return emit_command_result(
        ctx, "Remove Preview",
        dry_run_preview("skills.remove", bj::object{{"skillId", a.skill_id}}));
  }
  // Without the flag the command ends here and the store is not touched.
  if (!a.confirm)
    return require_confirm(ctx, "skills remove", "nuvra skills remove <skill-id> --confirm");
  auto removed = sk::remove_skill(a.skill_id);
  if (!removed) return failed(ctx, removed.error());
  return emit_command_result(ctx, "Remove Result", bj::value(*removed));
}

}  // namespace nuvra::aux_bins::cli
