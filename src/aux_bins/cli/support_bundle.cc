// Support bundle: the collectors of the diagnostics commands without their compatibility
// option, log lines redacted and cut, eight JSON entries in a fixed order.
#include "aux_bins/cli/support_bundle.h"

#include <unistd.h>

#include <algorithm>
#include <ostream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "aux_bins/cli/diagnostics_commands.h"
#include "aux_bins/cli/logs_command.h"
#include "commands/sandbox/machine/machine_commands.h"
#include "domain/live_artifacts/zip_archive.h"
#include "storage/app_db_maintenance.h"
#include "storage/manager_audit_log.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/secret_patterns.h"
#include "utils/text.h"

namespace nuvra::aux_bins::cli {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Builds a zip of diagnostics and provides the `support bundle` command that requests it. The
// collectors run first, and a failure of the doctor, runtime status or log collector ends the
// build before an archive is opened. The results are then paired by position with a table of entry
// names, written to a staging file and renamed over the target. Log lines and plugin evidence pass
// through secret redaction on the way. The command prints the returned record as JSON or as a
// short summary.
constexpr std::string_view kVersion = "2.9.30";
constexpr std::string_view kRedactionNote =
    "No raw config files, env files, OAuth secrets, API keys, gateway tokens, SQLite row values, "
    "raw payloads, or artifact bytes are included.";
// Name i belongs to `entries[i]` in build_support_bundle, so both lists must change together. The
// write loop runs to the size of this table and would read past the end of a shorter `entries`.
constexpr const char* kEntryNames[] = {"manifest.json",           "doctor.json",
                                       "system-info.json",        "sandbox-vm.json",
                                       "service-status.json",     "plugin-diagnostics.json",
                                       "sqlite-diagnostics.json", "logs.json"};

// "[time] [category] message": the category of one audit line, when it has that shape.
std::optional<std::string_view> audit_category(std::string_view line) {
  // In "[t] [plugin.guard] x" the separator is at 2, the category starts at 5 and its closing
  // bracket is at 17, which leaves 17 - 2 - 3 = 12 characters. The result is a view into `line`
  // and is valid as long as that text is.
  const std::size_t first = line.find("] [");
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t end = line.find(']', first + 3);
  if (end == std::string_view::npos) return std::nullopt;
  return line.substr(first + 3, end - first - 3);
}

// Returns an owned string, so the result does not depend on the lifetime of the text passed in.
std::string cut_chars(std::string_view text, std::size_t max) {
  return std::string(truncate_chars(text, max));
}

}  // namespace

// The time is floored to seconds and then to days, and the remainder gives the clock fields.
// Zero-padded fixed widths make names sort by time. Two bundles made in the same second get the
// same name, and the later one replaces the earlier.
fs::path default_support_bundle_path(Timestamp at) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<std::chrono::seconds> hms{seconds - day};
  const std::string name =
      fmt::format("nuvra-support-{:04}{:02}{:02}{:02}{:02}{:02}.zip", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  return storage_plane::observability_dir() / "diagnostics" / "support" / name;
}

bj::value plugin_runtime_evidence(std::optional<std::size_t> limit) {
  // Nothing gives 50, 0 gives 1 and 900 gives 200. The number bounds the audit lines read, not the
  // events kept, so the result can be empty although plugin events exist further back.
  const std::size_t n = std::clamp<std::size_t>(limit.value_or(50), 1, kPluginEvidenceLimit);
  bj::array events;
  for (const std::string& line : storage::read_recent_manager_audit_lines(n)) {
    const auto category = audit_category(line);
    // Both words must occur in the category, in either order; a match in the message alone does
    // not count. Lines without the bracketed shape are dropped too.
    if (!category || category->find("plugin") == std::string_view::npos ||
        category->find("guard") == std::string_view::npos) {
      continue;
    }
    events.push_back(
        bj::object{{"category", *category}, {"line", redact_secret_patterns(line).text}});
  }
  bj::object evidence;
  evidence["schemaVersion"] = 1;
  evidence["lifecycleState"] = "read-only";
  // Has to be read before `events` is moved into the record below.
  evidence["evidenceCount"] = events.size();
  evidence["redacted"] = true;
  evidence["events"] = std::move(events);
  evidence["notes"] = bj::array{"Only workflow plugin run guard diagnostics are included.",
                                "Evidence is derived from manager audit events and remains "
                                "read-only."};
  return evidence;
}

// A failed status query and a machine that answers but is not ready get different codes, so
// support can tell them apart.
std::optional<std::string> sandbox_unavailable_reason() {
  auto status = commands::sandbox::sandbox_machine_status();
  if (!status) return std::string("sandbox_tool_unavailable");
  if (!status->available) return std::string("sandbox_image_not_ready");
  return std::nullopt;
}

Result<bj::value> build_support_bundle(const SupportArgs& args) {
  // Taken once, so the default file name and `generatedAt` state the same moment.
  const Timestamp generated = now();
  const fs::path path =
      args.output ? fs::path(*args.output) : default_support_bundle_path(generated);
  // A bare name such as `b.zip` has an empty parent, which cannot be created as a directory; "."
  // stands in for it.
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A folder that already exists is no error. Checking here makes an unusable path fail before the
  // collectors run.
  if (ec) {
    return fail("Failed to create support bundle directory ({}): {}", folder.string(),
                ec.message());
  }
  // The macros return the collector's error to the caller. They all come before the staging file
  // is opened, so a failing collector leaves an existing archive as it was.
  NUVRA_TRY_LET(std::vector<DoctorCheck> checks, run_cli_doctor(false));
  const bj::object info = cli_info_report(false);
  NUVRA_TRY_LET(bj::object status, runtime_status_report(false));
  // The bounded number is also what logs.json reports as its limit. Zero stays zero and gives no
  // lines.
  const std::size_t n = std::min<std::size_t>(args.limit, kMaxLogLines);
  NUVRA_TRY_LET(std::vector<std::string> lines,
                collect_recent_log_lines(log_source_files(false), n));
  const bj::value plugins = plugin_runtime_evidence(kPluginEvidenceLimit);
  // Stays null when the database cannot be inspected, so a damaged database does not prevent the
  // bundle.
  bj::value sqlite = nullptr;
  if (auto db = storage::inspect_app_database()) sqlite = to_json_value(*db);
  const std::optional<std::string> sandbox_reason = sandbox_unavailable_reason();

  const std::string generated_at = format_rfc3339(generated);
  bj::object manifest;
  manifest["product"] = "Nuvra";
  manifest["kind"] = "support_bundle";
  manifest["schemaVersion"] = 2;
  manifest["primaryRuntime"] = "nuvra-runtime";
  manifest["generatedAt"] = generated_at;
  manifest["version"] = kVersion;
  manifest["managerDir"] = storage_plane::data_dir().string();
  manifest["configDir"] = storage_plane::runtime_state_dir().string();
  manifest["portableMode"] = storage_plane::portable_root().has_value();
  manifest["redaction"] = kRedactionNote;
  bj::array doctor;
  for (const DoctorCheck& check : checks) doctor.push_back(check.json());
  bj::object sandbox;
  sandbox["schemaVersion"] = 1;
  sandbox["platform"] = "windows";
  sandbox["available"] = !sandbox_reason.has_value();
  sandbox["reason"] = sandbox_reason ? bj::value(*sandbox_reason) : bj::value(nullptr);
  sandbox["expectedServiceProtocol"] = 1;
  sandbox["serviceInstallerBundled"] = true;
  bj::array log_lines;
  for (const std::string& line : lines) {
    // Redaction comes before the cut. Cutting first could leave part of a secret that its pattern
    // no longer matches.
    log_lines.emplace_back(cut_chars(redact_secret_patterns(line).text, kBundleLogLineChars));
  }
  const bj::value entries[] = {
      manifest, doctor,  info,   sandbox,
      status,   plugins, sqlite, bj::object{{"limit", n}, {"lines", std::move(log_lines)}}};

  // Written beside the path and renamed over it, so an interrupted bundle never leaves a
  // half-written archive under the name a user hands to support.
  const fs::path staging =
      path.parent_path() / fmt::format(".{}.{}.partial", path.filename().string(), ::getpid());
  // Uses its own error code, so a failed removal cannot overwrite `ec`, whose message is still to
  // be reported after a failed rename.
  const auto discard = [&] {
    std::error_code ignored;
    fs::remove(staging, ignored);
  };
  using domain::live_artifacts::LiveArtifactZip;
  auto archive = LiveArtifactZip::create(staging, now());
  if (!archive) {
    return fail("Failed to create support bundle ({}): {}", path.string(), archive.error());
  }
  bj::array files;
  for (std::size_t i = 0; i < std::size(kEntryNames); ++i) {
    if (Status written =
            (*archive)->entry(kEntryNames[i], json::write(entries[i], json::Style::kPretty));
        !written) {
      // The archive object is destroyed before its file is removed, so nothing it does on
      // destruction can follow the removal.
      archive->reset();
      discard();
      return fail("Failed to write support bundle entry ({}): {}", kEntryNames[i], written.error());
    }
    files.emplace_back(kEntryNames[i]);
  }
  // Checked before the rename, so an archive that could not be completed does not get the final
  // name.
  if (Status finished = (*archive)->finish(); !finished) {
    archive->reset();
    discard();
    return fail("Failed to finish support bundle: {}", finished.error());
  }
  // The staging file lies in the target's own folder, which keeps the rename within one file
  // system and lets it replace an existing file in one step.
  fs::rename(staging, path, ec);
  if (ec) {
    discard();
    return fail("Failed to create support bundle ({}): {}", path.string(), ec.message());
  }
  bj::object result;
  result["supportBundle"] = true;
  result["path"] = path.string();
  result["files"] = std::move(files);
  result["generatedAt"] = generated_at;
  result["schemaVersion"] = 2;
  return result;
}

void add_support_command(CLI::App& root, SupportArgs& args) {
  CLI::App* support = root.add_subcommand("support", "Support and diagnostic bundles");
  support->footer(
      "Examples:\n  nuvra support bundle\n  nuvra support bundle --output "
      "/tmp/nuvra-support.zip --json");
  CLI::App* bundle = support->add_subcommand("bundle", "Generate a support diagnostic bundle");
  bundle->add_option("--output", args.output, "Output zip path; defaults to ~/.Nuvra/support/")
      ->type_name("OUTPUT");
  bundle->add_option("--limit", args.limit, "Number of recent log lines to include")
      ->type_name("LIMIT")
      ->default_str("200");
  // A second spelling of `--limit` bound to the same field; the empty group hides it from the
  // help.
  bundle->add_option("--lines", args.limit, "")->group("");
  support->require_subcommand(1);
}

int run_support_command(const SupportArgs& args, const OutputContext& ctx) {
  auto result = build_support_bundle(args);
  if (!result) return report_cli_error(ctx, "command_failed", result.error().text());
  // Returns before the headings are printed, so the output stays one JSON document.
  if (ctx.json) {
    *ctx.out << pretty_json_line(*result) << std::flush;
    return 0;
  }
  std::ostream& out = *ctx.out;
  print_section_title(out, "Support Bundle", ctx.color);
  out << "\n";
  const std::string shown = json_string_field(*result, "path");
  print_key_value(out, "path", shown.empty() ? "<unknown>" : sanitize_terminal_text(shown),
                  ctx.color);
  // Success means that each name in the table was written, so its size equals the number of files
  // in the result.
  print_key_value(out, "files", std::to_string(std::size(kEntryNames)), ctx.color);
  print_key_value(out, "note", "No secrets or raw config files are included.", ctx.color);
  out << std::flush;
  return 0;
}

}  // namespace nuvra::aux_bins::cli
