// Release evidence: every step must pass before a receipt exists; the receipt names the
// workbook by path and size only, never its bytes or the raw inputs.
#include "aux_bins/cli/domain_packs_command.h"

#include <filesystem>

#include <CLI/CLI.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "aux_bins/cli/production_receipt.h"
#include "commands/workflow/spreadsheet_bridge.h"
#include "utils/ids.h"

namespace nuvra::aux_bins::cli {
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace cw = commands::workflow;

namespace {

// Runs the spreadsheet pack's production path and turns a clean run into one receipt. A create
// request goes through the bridge, the first artifact it returns is checked, and the same file is
// then inspected through the same bridge. Each check returns its own failure text at once, so a
// later step can rely on what the earlier ones established. The bridge arrives as a function
// pointer, which lets a scripted one stand in for it. The remaining code registers the subcommand
// and prints the result.
constexpr std::string_view kTitle = "Nuvra Spreadsheet Production Evidence";

// Builds the input for one bridge call. The two calls share run_id, and the step keeps their tool
// call ids apart: run id "r" gives "r-create" and "r-inspect".
cw::SpreadsheetDomainPackExecuteInput request(const std::string& run_id, std::string_view step,
                                              std::string_view capability, bj::value input) {
  cw::SpreadsheetDomainPackExecuteInput in;
  in.tool_call_id = run_id + "-" + std::string(step);
  in.tool_id = std::string(capability);
  in.run_id = run_id;
  in.input = std::move(input);
  return in;
}

// A missing key, a non-string member and a value that is no object come back as an empty string,
// so the caller's own check refuses them.
std::string text_of(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  const bj::value* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

}  // namespace

Result<bj::value> run_domain_pack_release_evidence(SpreadsheetExecute execute) {
  const std::string run_id = "domain-pack-release-spreadsheet-" + new_uuid_v4();
  bj::array rows{bj::array{"Metric", "Value"}, bj::array{"Presentation", 1},
                 bj::array{"Data Analysis", 1}, bj::array{"Spreadsheet", 1}};
  bj::object workbook{
      {"title", kTitle},
      {"sheets", bj::array{bj::object{{"name", "Release Evidence"}, {"rows", std::move(rows)}}}}};
  NUVRA_TRY_LET(auto created,
                execute(request(run_id, "create", "spreadsheet.create",
                                bj::object{{"title", kTitle}, {"workbook", std::move(workbook)}})));
  // A bridge call can succeed as a Result and still report an unfinished run, so the status is
  // tested separately and quoted in the failure.
  if (created.status != "completed")
    return fail("spreadsheet_create_incomplete: {}", created.status);
  if (created.artifacts.empty()) return fail("spreadsheet_artifact_missing");
  // Refers into created, which must stay alive and unmoved while primary is in use.
  const bj::value& primary = created.artifacts.front();
  if (text_of(primary, "primaryPreview") != "office_workbook_v1") {
    return fail("spreadsheet_primary_preview_invalid");
  }
  // Checks the file before the inspection is asked for; an empty workbook stops the run here,
  // after one bridge call.
  NUVRA_TRY_LET(auto artifact,
                production_receipt_artifact(text_of(primary, "path"), text_of(primary, "kind"),
                                            "xlsx", "workbook"));
  NUVRA_TRY_LET(auto inspected,
                execute(request(run_id, "inspect", "spreadsheet.inspect",
                                bj::object{{"sourcePath", text_of(primary, "path")}})));
  const bj::object* output = inspected.output.if_object();
  const bj::value* sheets = output ? output->if_contains("sheetCount") : nullptr;
  // Boost.JSON keeps signed and unsigned integers as different kinds, so both are tested. Zero, a
  // negative number and 1.0 do not count.
  const bool counted = sheets && ((sheets->is_int64() && sheets->get_int64() > 0) ||
                                  (sheets->is_uint64() && sheets->get_uint64() > 0));
  const bj::value* book = output ? output->if_contains("workbook") : nullptr;
  if (inspected.status != "completed" || !counted || !book || !book->is_object()) {
    return fail("spreadsheet_round_trip_inspection_failed");
  }
  // The four checks are written as passed without further tests, because a run that failed one of
  // them has already returned above. A new check needs its own refusal before this point.
  return production_receipts_to_json({production_execution_receipt(
      "spreadsheet", "spreadsheet_runtime_bridge", "spreadsheet.create",
      "nuvra.runtime.spreadsheet.workflow.run", "nuvra.workflow.spreadsheet.run", run_id,
      {passed_receipt_check("native_bridge_completed", "Spreadsheet Runtime bridge completed."),
       passed_receipt_check("xlsx_artifact_ready", "XLSX artifact is available and non-empty."),
       passed_receipt_check("round_trip_inspection_passed",
                            "Generated workbook passed native inspection."),
       passed_receipt_check("office_workbook_preview_ready",
                            "Office workbook preview contract is present.")},
      {std::move(artifact)})});
}

void add_domain_packs_command(CLI::App& root, DomainPacksArgs& args) {
  CLI::App* packs = root.add_subcommand(
      "domain-packs",
      "Execute first-party Domain Pack production paths and emit release evidence receipts");
  packs->footer("Examples:\n  nuvra domain-packs release-evidence --pack all --json");
  // CLI11 keeps a reference to args.pack and writes it during parsing, so args must outlive the
  // parse. A value outside the listed two is refused there.
  packs
      ->add_subcommand("release-evidence",
                       "Run approved native production execution paths and emit redacted receipts")
      ->add_option("--pack", args.pack, "Domain Pack to execute")
      ->type_name("PACK")
      ->check(CLI::IsMember({"all", "spreadsheet"}))
      ->default_str("all");
  // One subcommand must be given; a bare "domain-packs" is a usage error.
  packs->require_subcommand(1);
}

int run_domain_packs_command(const DomainPacksArgs&, const OutputContext& ctx) {
  // Both pack values run the spreadsheet path: it is the only pack.
  return emit_command_result(ctx, "Domain Pack Production Evidence",
                             run_domain_pack_release_evidence([](const auto& in) {
                               // The lambda captures nothing, which is what lets it convert to the
                               // SpreadsheetExecute function pointer.
                               return cw::spreadsheet_domain_pack_execute(in);
                             }));
}

}  // namespace nuvra::aux_bins::cli
