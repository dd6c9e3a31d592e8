// Ops bodies: gates first, then the guard where the operation writes, then the owning
// subsystem's own operation. The mode switch goes through the desktop's setter, which writes
// the mode file and the state copy the read-only guard reads.
#include "aux_bins/cli/ops_commands.h"

#include <algorithm>
#include <array>

#include <CLI/CLI.hpp>
#include <boost/json/object.hpp>

#include "aux_bins/cli/gates.h"
#include "aux_bins/cli/record_output.h"
#include "aux_bins/cli/support_routines.h"
#include "commands/config/config_paths.h"
#include "commands/dashboard/operations_assets.h"
#include "commands/operations/audit_sources.h"
#include "domain/operations/audit_timeline.h"
#include "domain/operations/system_mode.h"
#include "domain/operations/usage.h"
#include "domain/operations/usage_export.h"
#include "storage/app_database.h"
#include "storage/app_db_maintenance.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "utils/blocking.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::aux_bins::cli {
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace ops = domain::operations;

namespace {

constexpr std::array<std::string_view, 7> kSources = {"workflow", "backup", "template",  "skill",
                                                      "config",   "system", "operations"};
constexpr std::array<std::string_view, 3> kLevels = {"info", "warning", "error"};

CLI::Validator unsigned_decimal() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        std::string_view digits = value;
        if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
        if (digits.empty() || digits.size() > 20 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
          return "Value " + value + " is not an unsigned decimal integer";
        }
        if (digits.size() == 20 && digits > "18446744073709551615") {
          return "Value " + value + " is out of range";
        }
        return {};
      },
      "UINT64");
}

std::uint64_t decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  std::uint64_t n = 0;
  for (char c : text) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

template <class T>
int print_record(const OutputContext& ctx, std::string_view title, const Result<T>& result) {
  if (!result) return report_cli_error(ctx, "command_failed", result.error().text());
  return emit_command_result(ctx, title, to_json_value(*result));
}

int run_audit(const OpsArgs& args, const OutputContext& ctx) {
  bj::object query{{"limit", args.limit}};
  if (args.source) {
    if (std::find(kSources.begin(), kSources.end(), *args.source) == kSources.end()) {
      return report_cli_error(
          ctx, "command_failed",
          "Invalid source value: " + *args.source +
              " (allowed: workflow, backup, template, skill, config, system, operations)");
    }
    query["source"] = *args.source;
  }
  if (args.level) {
    if (std::find(kLevels.begin(), kLevels.end(), *args.level) == kLevels.end()) {
      return report_cli_error(
          ctx, "command_failed",
          "Invalid level value: " + *args.level + " (allowed: info, warning, error)");
    }
    query["level"] = *args.level;
  }
  auto parsed = from_json_value<ops::OperationsAuditQuery>(query);
  if (!parsed) return report_cli_error(ctx, "command_failed", parsed.error().text());
  return print_record(ctx, "Audit Events", ops::list_operations_audit_events(*parsed));
}

int run_mode(const OpsArgs& args, const OutputContext& ctx, const fs::path& mode_path) {
  if (!args.read_only) {
    return print_record(ctx, "System Mode", ops::read_operations_system_mode(mode_path));
  }
  const bool read_only = *args.read_only == "true";
  if (args.dry_run) {
    return emit_command_result(ctx, "System Mode Preview",
                               dry_run_preview("ops.mode", bj::object{{"readOnly", read_only}}));
  }
  if (!read_only && !args.confirm) {
    return require_confirm(ctx, "ops mode --read-only false",
                           "nuvra ops mode --read-only false --confirm");
  }
  // The desktop's own setter: the mode file and the state copy that the guard reads, so a
  // switch made here blocks (or frees) the next guarded write of either program.
  ops::OperationsState state(mode_path);
  ops::SetOperationsSystemModeInput input;
  input.read_only = read_only;
  return print_record(ctx, "System Mode", ops::set_operations_system_mode(state, input));
}

int run_backup(const OpsArgs& args, const OutputContext& ctx) {
  const fs::path destination = args.output ? fs::path(*args.output)
                                           : commands::config::backups_root() / "app-db" /
                                                 storage::app_database_backup_file_name(now());
  if (Status guard = storage::guard_read_only_write("ops.db_backup"); !guard) {
    return report_cli_error(ctx, "command_failed", guard.error().text());
  }
  return print_record(ctx, "SQLite Backup", storage::backup_app_database(destination));
}

int run_retention(const OpsArgs& args, const OutputContext& ctx) {
  if (!args.confirm)
    return require_confirm(ctx, "ops db-retention", "nuvra ops db-retention --confirm");
  const fs::path archive = args.archive_dir ? fs::path(*args.archive_dir)
                                            : storage_plane::data_dir() / "archives" / "events";
  if (Status guard = storage::guard_read_only_write("ops.db_retention"); !guard) {
    return report_cli_error(ctx, "command_failed", guard.error().text());
  }
  return print_record(ctx, "SQLite Event Retention",
                      storage::run_event_retention(archive, decimal(args.keep_recent_per_group),
                                                   decimal(args.max_rows_per_table)));
}

}  // namespace

void add_ops_command(CLI::App& root, OpsArgs& a) {
  CLI::App* ops = root.add_subcommand("ops", "Operations commands");
  ops->footer(
      "Examples:\n  nuvra ops assets --limit 50 --json\n  nuvra ops audit --level error --limit "
      "20 --json\n  nuvra ops mode --read-only true --dry-run");
  const auto limit = [&](CLI::App* s) {
    s->add_option("--limit", a.limit, "Maximum number of records to return")
        ->type_name("LIMIT")
        ->default_str("50");
  };
  limit(ops->add_subcommand("assets", "List operations assets"));
  CLI::App* audit = ops->add_subcommand("audit", "List audit events");
  audit->add_option("--source", a.source, "Filter by source")->type_name("SOURCE");
  audit->add_option("--level", a.level, "Filter by level")->type_name("LEVEL");
  limit(audit);
  CLI::App* mode = ops->add_subcommand("mode", "Show or set system mode");
  mode->add_option("--read-only", a.read_only, "Set read-only mode; omit to show current mode")
      ->type_name("READ_ONLY")
      ->check(CLI::IsMember({"true", "false"}));
  mode->add_flag("--dry-run", a.dry_run, "Preview the change without applying it");
  mode->add_flag("--confirm", a.confirm, "Confirm high-risk mode changes");
  ops->add_subcommand("db-diagnostics", "Show metadata-only SQLite app.db diagnostics");
  ops->add_subcommand("db-scope-audit", "Show metadata-only SQLite table scope audit");
  CLI::App* backup =
      ops->add_subcommand("db-backup", "Create a safe SQLite app.db backup snapshot");
  backup
      ->add_option("--output", a.output,
                   "Backup destination path; defaults under ~/Nuvra/Backups/app-db")
      ->type_name("OUTPUT");
  CLI::App* retention = ops->add_subcommand(
      "db-retention", "Archive and prune old SQLite chat/audit/runtime event rows");
  retention
      ->add_option("--keep-recent-per-group", a.keep_recent_per_group,
                   "Rows to keep for each event group, such as session_id or run_id")
      ->type_name("KEEP_RECENT_PER_GROUP")
      ->check(unsigned_decimal())
      ->default_str("10000");
  retention
      ->add_option("--max-rows-per-table", a.max_rows_per_table,
                   "Maximum rows to keep per retained event table")
      ->type_name("MAX_ROWS_PER_TABLE")
      ->check(unsigned_decimal())
      ->default_str("20000");
  retention
      ->add_option("--archive-dir", a.archive_dir,
                   "Deprecated compatibility option; archives use ~/.Nuvra/archives/events")
      ->type_name("ARCHIVE_DIR");
  retention->add_flag("--confirm", a.confirm, "Confirm archive/prune execution");
  CLI::App* usage = ops->add_subcommand("usage", "Usage overview and export");
  usage->add_subcommand("overview", "Show usage overview");
  CLI::App* usage_export = usage->add_subcommand("export", "Export usage report");
  usage_export->add_option("--format", a.format, "Export format: json or csv")
      ->type_name("FORMAT")
      ->default_str("json");
  usage_export->add_flag("--dry-run", a.dry_run, "Preview the export without writing it");
  ops->add_subcommand("usage-export",
                      "Export usage report; legacy alias for `nuvra ops usage export`")
      ->add_option("--format", a.format, "Export format: json or csv")
      ->type_name("FORMAT")
      ->default_str("json");
  ops->require_subcommand(1);
}

void read_ops_subcommand(const CLI::App& command, OpsArgs& args) {
  const CLI::App* chosen = command.get_subcommands().front();
  args.variant = chosen->get_name();
  if (args.variant == "usage") {
    const auto nested = chosen->get_subcommands();
    args.variant = nested.empty() ? "usage overview" : "usage " + nested.front()->get_name();
  }
}

int run_ops_command(const OpsArgs& args, const OutputContext& ctx) {
  // Computed before the subcommand is looked at, as every operations command does.
  const fs::path mode_path = ops::operations_system_mode_path();
  const std::string& v = args.variant;
  // The audit list and the usage records read a timeline that includes the workflow releases
  // and the template imports.
  domain::operations::install_operations_audit_sources(
      commands::operations::local_operations_audit_sources());
  if (v == "audit") return run_audit(args, ctx);
  if (v == "mode") return run_mode(args, ctx, mode_path);
  if (v == "db-diagnostics") {
    return print_record(ctx, "SQLite Diagnostics", storage::inspect_app_database());
  }
  if (v == "db-scope-audit") {
    return print_record(ctx, "SQLite Scope Audit", storage::audit_table_scopes());
  }
  if (v == "db-backup") return run_backup(args, ctx);
  if (v == "db-retention") return run_retention(args, ctx);
  if (v == "usage export" && args.dry_run) {
    return emit_command_result(
        ctx, "Usage Export Preview",
        dry_run_preview("ops.usage.export", bj::object{{"format", args.format}}));
  }
  if (v == "usage export" || v == "usage-export") {
    return emit_declared_record(ctx, "Usage Report",
                                export_usage_report_guarded(std::nullopt, args.format));
  }
  if (v == "usage overview") {
    return emit_declared_record(
        ctx, "Usage Overview",
        run_blocking_wait("usage_overview", []() -> Result<ops::OperationsUsageOverview> {
          const ops::OperationsUsageQuery query = ops::default_usage_query(now());
          NUVRA_TRY_LET(ops::OperationsUsageSet set, ops::collect_usage_records(query));
          return ops::usage_overview(set, query);
        }));
  }
  // `assets`: the local manager, inspected on the blocking pool.
  auto assets = run_blocking_wait("list_operations_assets", [] {
    return Result<std::vector<commands::dashboard::OperationsAsset>>(
        commands::dashboard::discover_operations_assets());
  });
  const std::size_t limit = std::clamp<std::uint64_t>(args.limit, 1, 1000);
  if (assets && assets->size() > limit) assets->resize(limit);
  return emit_declared_record(ctx, "Operations Assets", assets);
}

}  // namespace nuvra::aux_bins::cli
