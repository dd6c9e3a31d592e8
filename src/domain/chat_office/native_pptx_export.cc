/*
 * Turns a deck description in JSON into a .pptx by running a Node script and then checking what
 * the script left behind. The request and a required template are checked first, so a refused
 * request reserves nothing. Then an output name and a work folder are reserved, the deck is
 * written as the script's input, and the script is run with all its paths on the command line. The
 * answer joins the size of the file on disk with the JSON report the script prints to standard
 * output, using defaults for what the report leaves out.
 */
#include "domain/chat_office/native_pptx_export.h"

#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/chat_office/office_runners.h"
#include "platform/process.h"
#include "storage/atomic_file.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/listing_text.h"
#include "utils/text.h"

namespace nuvra::domain::chat_office {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Counts the ellipsis too: a title of 100 letters becomes 79 letters and "…".
constexpr std::size_t kTitleChars = 80;
constexpr std::size_t kFailureChars = 800;

// The link itself is looked at, not its target, so a link whose target is gone still counts as
// existing. A status that cannot be read counts as absent.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A template that is blank or not there is dropped without an error, and the export goes on
// without one. A required template has already passed the stricter checks in the export before
// this runs.
std::optional<std::string> usable_template(const std::optional<std::string>& ref) {
  if (!ref || is_blank(*ref)) return std::nullopt;
  std::string path(trim(*ref));
  if (!entry_exists(path)) return std::nullopt;
  return path;
}

// The output lies beside the work folder; source, report and svg lie inside it.
struct BridgePaths {
  fs::path source, output, work, report, svg;
};

// Runs the script and returns the JSON it prints. A missing script, a failed launch, an
// unsuccessful exit and output that does not parse each end in an error; whether a deck was
// written is left to the caller.
Result<bj::value> run_native_pptx_bridge(const BridgePaths& p,
                                         const std::optional<std::string>& template_ref) {
  NUVRA_TRY_LET(fs::path script, find_runner_script(OfficeRunner::kNativePptxBridge));
  const fs::path node = find_node_executable();
  platform::SpawnRequest request;
  request.program = node.string();
  request.args = {script.string(),  "--input",      p.source.string(), "--out",
                  p.output.string(), "--project-dir", p.work.string(),  "--report-out",
                  p.report.string(), "--svg-dir",    p.svg.string()};
  // The template pair goes last and is left out altogether when there is no usable template, so
  // the script never gets the option without a value.
  if (auto chosen = usable_template(template_ref)) {
    request.args.emplace_back("--template");
    request.args.push_back(*chosen);
  }
  // Keeps a console window from opening for the Node process on Windows.
  request.creation_flags = platform::kCreateNoWindow;
  auto run = platform::run_captured(request, std::nullopt);
  if (!run)
    return fail("failed to launch native presentation bridge with {}: {}", node.string(),
                run.error().message);
  // The reason is taken from standard error, then from standard output, and only when both are
  // blank from the exit status. "boom\n  twice" is reported as "boom twice"; a silent exit with
  // code 3 gives "exit status: 3".
  if (!run->status.success()) {
    std::string text(trim(utf8_lossy(run->err)));
    if (text.empty()) text = std::string(trim(utf8_lossy(run->out)));
    const std::string detail = text.empty()
                                   ? platform::exit_status_text(run->status)
                                   : collapse_whitespace_and_truncate(text, kFailureChars).value_or("");
    return fail("Native presentation PPTX bridge failed: {}", detail);
  }
  // The whole trimmed standard output goes to the parser, so anything else a script logs there
  // becomes part of the text to parse. Logging belongs on standard error.
  auto report = nuvra::json::parse(trim(utf8_lossy(run->out)));
  if (!report) return fail("Native presentation PPTX bridge returned invalid JSON: {}", report.error().text());
  return std::move(*report);
}

// Boost.JSON holds an integer as signed or unsigned, so both kinds are accepted. A null object, a
// missing key, a negative number, a fraction or a string gives none.
std::optional<std::uint64_t> unsigned_member(const bj::object* o, std::string_view key) {
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  if (v && v->is_uint64()) return v->get_uint64();
  if (v && v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// Accepts a null object, which lets callers pass on a lookup that found nothing without testing it
// first.
std::optional<std::string> text_member(const bj::object* o, std::string_view key) {
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

}  // namespace

bj::value default_native_redaction_report() {
  return bj::object{{"publicOutput", "manifest_and_diagnostics_only"},
                    {"rawPptxPayloadStored", false},
                    {"rawSourceBodyStored", false}};
}

Result<NativePresentationPptxExportResult> export_native_presentation_pptx(
    const CreateNativePresentationPptxExportInput& input) {
  // The policy is checked before the artifact, so a request lacking both is told about policyId.
  if (is_blank(input.policy_id)) return fail("presentation.native_pptx.export requires policyId.");
  if (is_blank(input.artifact_id))
    return fail("presentation.native_pptx.export requires artifactId.");
  // Unset counts as false. An optional template then skips the file and extension checks below and
  // is only tested for existence before the script runs.
  const bool require_template = input.require_template.value_or(false);
  if (require_template) {
    if (!input.template_ref || is_blank(*input.template_ref))
      return fail("presentation.template.fill requires templateRef.");
    const fs::path path(std::string(trim(*input.template_ref)));
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
      return fail("Presentation template is unavailable or is not a file.");
    std::string extension = path.extension().string();
    // The extension comes with its dot: ".POTX" becomes "potx". A file without an extension stays
    // empty and is refused below.
    if (!extension.empty()) extension.erase(0, 1);
    extension = ascii_lowercase(extension);
    if (extension != "pptx" && extension != "potx")
      return fail("Presentation template must be a PPTX or POTX file.");
  }

  std::string title = "Nuvra native presentation";
  const bj::object* source = input.deck_source.if_object();
  // The title given with the request wins, then the deck's own, then the default. A candidate for
  // which the collapsing returns none falls through to the next. "  Quarterly   plan " becomes
  // "Quarterly plan", which also names the file.
  if (auto given = input.title ? collapse_whitespace_and_truncate(*input.title, kTitleChars)
                               : std::nullopt) {
    title = *given;
  } else if (auto from_deck = text_member(source, "title")) {
    if (auto cut = collapse_whitespace_and_truncate(*from_deck, kTitleChars)) title = *cut;
  }

  NUVRA_TRY_LET(fs::path folder, chat_office_work_folder(input.session_key));
  // Two exports of one session in one second share the folder: each reserves its output name
  // and a work folder of its own ("native-pptx", "native-pptx-2", ...).
  NUVRA_TRY_LET(fs::path output,
                reserve_office_file(folder, sanitize_original_file_stem(title, "deck"), "pptx"));
  const std::string name = output.filename().string();
  BridgePaths paths;
  paths.output = output;
  // The result is held rather than returned at once, because the output name is already reserved
  // and has to be released before failing.
  auto work = reserve_office_folder(folder, "native-pptx");
  // An empty file left at the reserved name is no export.
  const auto release_output = [&output] {
    std::error_code ignored;
    if (fs::file_size(output, ignored) == 0 && !ignored) fs::remove(output, ignored);
  };
  if (!work) {
    release_output();
    return fail("Failed to create native presentation bridge directory {}: {}",
                (folder / "native-pptx").string(), work.error().text());
  }
  paths.work = *work;
  paths.report = paths.work / "native_export_report.json";
  paths.svg = paths.work / "svg_output";
  paths.source = paths.work / "native-deck-source.json";
  std::error_code ec;
  // The source must be on disk before the script starts, since the script gets only its path.
  if (Status written = storage::write_file_atomic(
          paths.source, nuvra::json::write(input.deck_source, nuvra::json::Style::kPretty));
      !written) {
    release_output();
    return fail("Failed to write native presentation source {}: {}", paths.source.string(),
                written.error().text());
  }

  auto bridged = run_native_pptx_bridge(paths, input.template_ref);
  if (!bridged) {
    release_output();
    return std::unexpected(std::move(bridged).error());
  }
  const bj::value report = std::move(*bridged);
  // Success of the script is not taken as proof of a deck: the file itself is measured, and this
  // size is what the answer reports.
  const std::uintmax_t size = fs::file_size(paths.output, ec);
  if (ec)
    return fail("Failed to inspect native presentation PPTX {}: {}", paths.output.string(),
                ec.message());
  // The reserved name holds an empty file until the bridge writes the deck.
  if (size == 0) {
    release_output();
    return fail("Failed to inspect native presentation PPTX {}: the bridge wrote no deck",
                paths.output.string());
  }

  // A report that is not an object leaves this null, and the lookups below then yield none or
  // their defaults instead of failing.
  const bj::object* r = report.if_object();
  const bj::value* intake_value = r ? r->if_contains("pptxIntake") : nullptr;
  const bj::object* intake = intake_value ? intake_value->if_object() : nullptr;
  NativePresentationPptxExportResult out;
  out.output_path = paths.output.string();
  out.file_name = name;
  out.bytes = size;
  out.slide_count = unsigned_member(r, "slideCount").value_or(0);
  out.editability = text_member(r, "editability").value_or("native_shapes");
  out.source_runner = text_member(r, "sourceRunner").value_or("nuvra-native-svg-drawingml");
  out.report_path = paths.report.string();
  out.svg_dir = paths.svg.string();
  // The artifact id is made into a slug: "deck/Q3 plan" gives "deck-Q3-plan".
  out.evidence_refs = {"#private:presentation-native-export:" + identifier_slug(input.artifact_id)};
  out.template_status = text_member(intake, "status");
  out.template_layout_count = unsigned_member(intake, "layoutCount");
  // A missing status differs from "inspected" and so fails too. An inspected template with 0
  // layouts is refused as well. This can only be judged after the run, because both values come
  // from the script's report.
  if (require_template &&
      (out.template_status != "inspected" || out.template_layout_count.value_or(0) == 0))
    return fail("Presentation template inspection did not produce usable layouts.");
  // A report given by the script is passed on as it is, whatever its JSON type; the default serves
  // only when the key is absent.
  const bj::value* redaction = r ? r->if_contains("redactionReport") : nullptr;
  out.redaction_report = redaction ? *redaction : default_native_redaction_report();
  return out;
}

}  // namespace nuvra::domain::chat_office
