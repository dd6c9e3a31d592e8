/*
 * Chat tool calls and workflow nodes share one spreadsheet engine here: a chat call is turned into
 * a pack request, run, and accepted only after its evidence has been checked. A fixed table maps
 * the tool id to an operation name, which is written into the parameters and which the executor
 * later dispatches on. Each operation hands its work to a service and wraps the answer in a common
 * envelope, so failures travel as a code and a message rather than as exceptions. The executor
 * keeps no state between calls. Read-back runs last, because it opens the files the operation has
 * already saved.
 */
#include "commands/workflow/spreadsheet_bridge.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/workflow/spreadsheet_export.h"
#include "commands/workflow/spreadsheet_inspection.h"
#include "commands/workflow/spreadsheet_manifest.h"
#include "commands/workflow/spreadsheet_workbooks.h"
#include "domain/chat_office/office_runners.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/edit_driver.h"
#include "domain/shared_helpers/neighbour_checks.h"
#include "domain/workflow_capabilities/node_inputs.h"
#include "utils/json_reader.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace nuvra::commands::workflow {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wfe = domain::workflow_expressions;
namespace ooxml = domain::spreadsheet_ooxml;

// The views point at string literals in the table below, so they stay valid for the whole run and
// can be copied freely.
struct Operation {
  std::string_view capability_id;
  std::string_view operation;
  std::string_view completion;
};
// Two ids share "inspect" and differ only in their completion text. "validate" has no row, so a
// chat tool call cannot ask for it, though the executor still runs it for a caller that names it
// in the parameters.
constexpr Operation kOperations[] = {
    {"spreadsheet.inspect", "inspect", "Spreadsheet inspection completed."},
    {"spreadsheet.sheet.summary", "inspect", "Spreadsheet sheet summary completed."},
    {"spreadsheet.create", "create", "Spreadsheet workbook created."},
    {"spreadsheet.edit", "edit", "Spreadsheet workbook edited."},
    {"spreadsheet.chart.add", "chart_add", "Spreadsheet chart added."},
    {"spreadsheet.export", "export", "Spreadsheet export completed."},
};

// The match is exact in case and spacing: " spreadsheet.create" finds nothing. The pointer refers
// to the static table and null means an unknown id.
const Operation* find_operation(std::string_view id) {
  for (const Operation& op : kOperations)
    if (op.capability_id == id) return &op;
  return nullptr;
}

// A present value comes back trimmed, so "  s-9 " becomes "s-9", while " " counts as absent and
// lets the caller's fallback apply.
std::optional<std::string> blank_to_none(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

// JSON integers may be stored signed or unsigned, so both kinds are read. A double such as 3.0, a
// string or a null gives no value, which the evidence checks treat like a missing count.
std::optional<std::int64_t> integer(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

// Only the error is filled in; the output and artifacts keep their defaults, and execute() adds no
// produced capability id to such a result.
wfe::DomainPackResult failed(std::string code, std::string message) {
  wfe::DomainPackResult r;
  r.error = {std::move(code), std::move(message)};
  return r;
}

// A chat run's files go to that chat's project: the session key is what follows "chat:" (it may
// be empty, which is the default folder); any other caller has none.
std::optional<std::string> chat_key_of(const std::string& caller_ref) {
  // The colon is part of the prefix and 5 is its length: "chat:Chat #12" gives "Chat #12", whereas
  // "chatroom:x" gives no key at all.
  if (caller_ref.starts_with("chat:")) return caller_ref.substr(5);
  return std::nullopt;
}

// The failure text of a blocking job that threw: "{label}_worker_failed: task {id} panicked ...".
std::string worker_failure(std::string_view label, std::optional<std::string_view> message) {
  // Each call takes a new task id, so build the text once per failure. A missing message stands
  // for a thrown value that was not a std::exception.
  return fmt::format("{}_worker_failed: {}", label,
                     runtime::panicked_text(runtime::next_task_id(), message));
}

// The operation's result over the executor's fixed members; the result wins a clash.
bj::value enveloped(const wfe::DomainPackRequest& request, bj::object result) {
  bj::value envelope =
      bj::object{{"capabilityId", request.capability_id},
                 {"capabilityRunId", request.invocation_ref},
                 {"workflowEntry", "spreadsheet.workflow.run"},
                 {"supportedOperations",
                  bj::array{"create", "inspect", "validate", "edit", "chart_add", "export"}}};
  return domain::workflow_capabilities::merge_json_objects(std::move(envelope),
                                                           bj::value(std::move(result)));
}

// A service's value over the operation's own members; a value that is no object adds nothing.
bj::object merged(bj::object base, bj::value service) {
  bj::value out = domain::workflow_capabilities::merge_json_objects(bj::value(std::move(base)),
                                                                    std::move(service));
  // The base is an object and stays one through the merge, which is what as_object() relies on; it
  // would throw on any other kind.
  return std::move(out.as_object());
}

// The edit or chart report wrapped into the executor's output and its one artifact.
wfe::DomainPackResult edit(const wfe::DomainPackRequest& request, const std::string& operation) {
  // The folder is resolved before the workbook is touched, so a folder that cannot be had ends the
  // call with no edit attempted.
  auto folder = domain::chat_office::chat_office_work_folder(chat_key_of(request.caller_ref));
  if (!folder) return failed("spreadsheet_edit_output_directory_failed", folder.error().text());
  // The driver's own code and message are passed on unchanged, so callers see, for example,
  // "spreadsheet_edit_source_required" without a bridge prefix.
  auto report = ooxml::run_spreadsheet_edit(operation, request.parameters, *folder);
  if (!report) return failed(report.error().code, report.error().message);
  // Returns a copy, or null for an absent member, so the report stays intact and can be asked for
  // the same key twice.
  const auto member = [&](std::string_view key) {
    const bj::value* v = report->if_contains(key);
    return v ? *v : bj::value(nullptr);
  };
  // Edits join the id with a dash and create joins it with a colon: "run-1" gives
  // "spreadsheet-run-1" here and "spreadsheet:run-1" there.
  const std::string artifact_id = "spreadsheet-" + request.invocation_ref;
  const bj::value path = member("outputPath");
  // The fallbacks for status, validation and redaction apply only when the report lacks the
  // member; one that is present but null is passed on as null. A missing validation becomes
  // "needs_review" with no issues, so it is not shown as a pass.
  bj::object result{
      {"operation", operation},
      {"status", report->contains("status") ? member("status") : bj::value("completed")},
      {"artifactId", artifact_id},
      {"artifactPath", path},
      {"reportPath", member("reportPath")},
      {"primaryPreview", "office_workbook_v1"},
      {"exportDerivatives", bj::array{"xlsx"}},
      {"validation",
       report->contains("validation")
           ? member("validation")
           : bj::value(bj::object{{"status", "needs_review"}, {"issues", bj::array()}})},
      {"edit", member("edit")},
      {"redaction", report->contains("redaction")
                        ? member("redaction")
                        : bj::value(bj::object{{"rawWorkbookBytesIncluded", false},
                                               {"rawAdapterPayloadIncluded", false}})},
  };
  // The display name is the last part of the saved path, so "/x/Q1-chart.xlsx" shows as
  // "Q1-chart.xlsx". The fixed name remains when the path is not a string, ends in a separator or
  // has a file name that is not valid UTF-8, which could not go into JSON text.
  std::string name = "edited-workbook.xlsx";
  if (path.is_string()) {
    const std::string file = fs::path(std::string(path.get_string())).filename().string();
    if (!file.empty() && is_valid_utf8(file)) name = file;
  }
  wfe::DomainPackResult r;
  r.artifacts.emplace_back(bj::object{{"id", artifact_id},
                                      {"name", name},
                                      {"kind", "office_workbook_v1"},
                                      {"path", path},
                                      {"primaryPreview", "office_workbook_v1"},
                                      {"exportDerivatives", bj::array{"xlsx"}}});
  r.output = enveloped(request, std::move(result));
  return r;
}

// The export service supplies both the artifact and the output, so nothing is defaulted here; only
// the envelope is added.
wfe::DomainPackResult export_workbook(const wfe::DomainPackRequest& request) {
  auto exported = export_spreadsheet(chat_key_of(request.caller_ref), request.invocation_ref,
                                     request.parameters);
  if (!exported) return failed(exported.error().code, exported.error().message);
  wfe::DomainPackResult r;
  r.artifacts.emplace_back(std::move(exported->artifact));
  r.output = enveloped(request, std::move(exported->output));
  return r;
}

// Holds no members and its methods are const, which lets one shared instance serve every caller.
class SpreadsheetExecutor final : public wfe::DomainPackExecutor {
 public:
  wfe::DomainPackDescriptor descriptor() const override {
    wfe::DomainPackDescriptor d;
    d.domain = "spreadsheet";
    d.id = "spreadsheet.workflow.run";
    d.runtime_operation_id = d.id;
    d.display_label = "Spreadsheet";
    d.workflow_route = "nuvra.workflow.spreadsheet.run";
    // The declared schemas and input keys are the manifest's.
    bj::object manifest = spreadsheet_domain_pack_manifest();
    // The manifest is a local copy, so its schemas can be moved out. The loop below needs
    // "inputKeys" to be an array of strings, since as_array() and as_string() throw on anything
    // else.
    d.input_schema = std::move(manifest["inputSchema"]);
    d.output_schema = std::move(manifest["outputSchema"]);
    for (const bj::value& key : manifest["inputKeys"].as_array())
      d.run_input_keys.emplace_back(key.as_string());
    d.source_mark = std::string(wfe::kBuiltinSourceMark);
    d.ownership_mark = std::string(wfe::kOwnedOwnershipMark);
    return d;
  }

  wfe::DomainPackResult execute(wfe::DomainPackRequest request) const override {
    // The job's failure is the executor's own, so every caller reads one code for it.
    try {
      wfe::DomainPackResult result = run_spreadsheet_operation(std::move(request));
      // The id is set on success only, so a failed result never claims to have produced the
      // capability.
      if (!result.error) result.produced_capability_id = "nuvra.workflow.spreadsheet.run";
      return result;
    } catch (const std::exception& e) {
      return failed("spreadsheet_worker_failed",
                    worker_failure("domain_pack.spreadsheet.execute", e.what()));
    } catch (...) {
      // A thrown value that is not a std::exception carries no text to quote, but it must still
      // end as the same error code instead of leaving execute().
      return failed("spreadsheet_worker_failed",
                    worker_failure("domain_pack.spreadsheet.execute", std::nullopt));
    }
  }

 private:
  // Dispatches on the "operation" parameter alone; the capability id is only echoed in the
  // envelope. A request with capability "spreadsheet.edit" and operation "inspect" therefore
  // inspects.
  static wfe::DomainPackResult run_spreadsheet_operation(wfe::DomainPackRequest request) {
    // Parameters that are not an object, and an operation that is not a string, also end up as
    // create. " edit " is trimmed to "edit", while "Export" matches no branch and reaches the
    // failure at the end.
    const bj::object* params = request.parameters.if_object();
    const bj::value* op = params ? params->if_contains("operation") : nullptr;
    // Blank or missing means create; names are matched exactly after trimming.
    std::string operation = op && op->is_string() ? std::string(trim(op->get_string())) : "";
    if (operation.empty()) operation = "create";
    if (operation == "create") {
      auto created =
          create_spreadsheet_workbook(chat_key_of(request.caller_ref), request.parameters);
      if (!created) return failed("spreadsheet_workflow_create_failed", created.error().text());
      const std::string artifact_id = "spreadsheet:" + request.invocation_ref;
      const bj::object* o = created->if_object();
      // Copies members out of the created value for the artifact. This has to happen before that
      // value is moved into the output below; a value that is no object yields nulls.
      const auto member = [&](std::string_view key) {
        const bj::value* v = o ? o->if_contains(key) : nullptr;
        return v ? *v : bj::value(nullptr);
      };
      wfe::DomainPackResult r;
      r.artifacts.emplace_back(bj::object{{"id", artifact_id},
                                          {"name", member("fileName")},
                                          {"kind", "office_workbook_v1"},
                                          {"path", member("artifactPath")},
                                          {"primaryPreview", "office_workbook_v1"}});
      r.output = enveloped(request, merged({{"operation", "create"}, {"artifactId", artifact_id}},
                                           std::move(*created)));
      return r;
    }
    // Inspection writes no file, so the result has no artifacts and its evidence is the profile
    // itself, which spreadsheet_output_artifacts checks.
    if (operation == "inspect") {
      auto profile = inspect_spreadsheet_source(request.parameters);
      if (!profile) return failed("spreadsheet_workflow_inspect_failed", profile.error().text());
      wfe::DomainPackResult r;
      r.output = enveloped(request, merged({{"operation", "inspect"}}, std::move(*profile)));
      return r;
    }
    // Issues found in a workbook are a normal result, listed in the output. The failure code is
    // for input that cannot be validated at all, such as parameters without a workbook object.
    if (operation == "validate") {
      auto preview = validate_spreadsheet_workbook(request.parameters);
      if (!preview) return failed("spreadsheet_workflow_validate_failed", preview.error().text());
      wfe::DomainPackResult r;
      r.output = enveloped(request, merged({{"operation", "validate"}}, std::move(*preview)));
      return r;
    }
    // Both names go to the same driver, which receives the name and so tells a cell edit from an
    // added chart.
    if (operation == "edit" || operation == "chart_add") return edit(request, operation);
    if (operation == "export") return export_workbook(request);
    return failed("spreadsheet_workflow_operation_not_ready",
                  fmt::format("Spreadsheet operation '{}' is not ready. Supported operations: "
                              "create, inspect, validate, edit, chart_add, export.",
                              operation));
  }
};

}  // namespace

Result<std::string> spreadsheet_operation_of(std::string_view capability_id) {
  if (const Operation* op = find_operation(capability_id)) return std::string(op->operation);
  return fail(
      "spreadsheet_runtime_operation_not_supported: {} is not a bridge-backed Spreadsheet "
      "operation.",
      capability_id);
}

// An unknown id gives an empty text rather than a failure, since the id is normally checked by
// spreadsheet_operation_of beforehand.
std::string spreadsheet_completion_message(std::string_view capability_id) {
  const Operation* op = find_operation(capability_id);
  return op ? std::string(op->completion) : std::string();
}

// The static local is built on first use, with thread-safe initialisation, and the reference stays
// valid until the program exits.
const wfe::DomainPackExecutor& spreadsheet_domain_pack_executor() {
  static const SpreadsheetExecutor executor;
  return executor;
}

Result<std::vector<bj::value>> spreadsheet_output_artifacts(std::string_view capability_id,
                                                            const wfe::DomainPackResult& result) {
  // Both inspect ids need a sheetCount of at least 1 and a workbook object. Success returns an
  // empty list, so an empty list here does not mean missing evidence.
  if (capability_id == "spreadsheet.inspect" || capability_id == "spreadsheet.sheet.summary") {
    const bj::object* o = result.output.if_object();
    const auto sheets = o ? integer(o->if_contains("sheetCount")) : std::nullopt;
    const bj::value* workbook = o ? o->if_contains("workbook") : nullptr;
    if (!sheets || *sheets < 1 || workbook == nullptr || !workbook->is_object())
      return fail("spreadsheet_runtime_output_missing");
    return std::vector<bj::value>();
  }
  std::vector<bj::value> out;
  // Entries that fail the check are dropped without a message, and the call fails only when none
  // is left: one good and one bad artifact give a list of one.
  for (const bj::value& a : result.artifacts) {
    std::optional<domain::shared_helpers::SpreadsheetOutputEntry> entry =
        domain::shared_helpers::check_spreadsheet_output_entry(a);
    if (!entry) continue;
    // Just these four members go on to the chat result; others, such as the artifact's name, are
    // left behind.
    out.emplace_back(bj::object{{"id", std::move(entry->id)},
                                {"path", std::move(entry->path)},
                                {"kind", std::move(entry->kind)},
                                {"primaryPreview", std::move(entry->primary_preview)}});
  }
  if (out.empty()) return fail("spreadsheet_runtime_output_missing");
  return out;
}

Result<SpreadsheetDomainPackExecuteResult> spreadsheet_output_readback(
    std::string_view tool_call_id, std::string_view capability_id, wfe::DomainPackResult result) {
  // Evidence is collected before the output is moved out of the result, because the inspect check
  // reads that output.
  auto artifacts = spreadsheet_output_artifacts(capability_id, result);
  if (!artifacts)
    return fail("{}: Spreadsheet execution did not produce required evidence.",
                artifacts.error().text());
  bj::value output = std::move(result.output);
  // Inspection has no files to read back, so its output is passed on without a
  // "persistedArtifactReadback" member.
  if (!artifacts->empty()) {
    constexpr std::string_view kFailed = "spreadsheet_persisted_readback_failed: ";
    bj::value chart_count = nullptr;
    for (const bj::value& a : *artifacts) {
      const std::string path(a.at("path").as_string());
      // The leading dot is removed, so ".xlsx" compares as "xlsx". The comparison is exact in
      // case: "ok.CSV" or a name without an extension is read as JSON below.
      std::string extension = fs::path(path).extension().string();
      if (!extension.empty()) extension.erase(0, 1);
      if (extension == "csv" || extension == "tsv" || extension == "xlsx") {
        auto profile = inspect_spreadsheet_source(bj::object{{"sourcePath", path}});
        if (!profile) return fail("{}Saved export could not be parsed.", kFailed);
        const bj::object& p = profile->as_object();
        // The count comes from the saved package and not from what the operation reported. It
        // stays null when no xlsx was read, and with several xlsx files the last one's count is
        // kept.
        if (const bj::value* f = p.if_contains("format"); f && *f == "xlsx") {
          const auto n = integer(p.if_contains("packageChartCount"));
          chart_count = n ? bj::value(*n) : bj::value(nullptr);
        }
        const auto sheets = integer(p.if_contains("sheetCount"));
        const auto rows = integer(p.if_contains("rowCount"));
        // Every table file needs a sheet, but only csv and tsv also need a row: an xlsx with a
        // blank sheet passes, while a csv with a rowCount of 0 does not.
        if (!sheets || *sheets < 1 || (extension != "xlsx" && (!rows || *rows < 1)))
          return fail("{}Saved export has no readable sheet.", kFailed);
      } else {
        // Binary mode hands over the bytes unchanged for the UTF-8 and JSON checks. A file that
        // cannot be opened leaves the stream neither good nor at its end, which the next test
        // refuses.
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) return fail("{}Saved export is unreadable.", kFailed);
        if (!is_valid_utf8(text)) return fail("{}Saved export is unreadable.", kFailed);
        if (!nuvra::json::parse(text)) return fail("{}Saved JSON is invalid.", kFailed);
      }
    }
    // The read-back record needs an object to live in, so an output of any other kind is replaced
    // by an empty object. An existing member of the same name is overwritten.
    if (!output.is_object()) output = bj::object();
    output.as_object()["persistedArtifactReadback"] = bj::object{
        {"packageChartCount", chart_count}, {"scope", "file_readability"}, {"status", "passed"}};
  }
  // The error code stays unset here because failures leave through the Result instead.
  SpreadsheetDomainPackExecuteResult out;
  out.status = "completed";
  out.summary = spreadsheet_completion_message(capability_id);
  out.output = std::move(output);
  out.artifacts = std::move(*artifacts);
  out.evidence_refs = {"spreadsheet:" + std::string(tool_call_id)};
  return out;
}

Result<SpreadsheetDomainPackExecuteResult> spreadsheet_domain_pack_execute(
    const SpreadsheetDomainPackExecuteInput& input, const wfe::DomainPackExecutor& executor) {
  NUVRA_TRY_LET(std::string operation, spreadsheet_operation_of(input.tool_id));
  // This must come before as_object() below, which would throw on an array, string or null,
  // outside the try block that guards the read-back.
  if (!input.input.is_object())
    return fail("spreadsheet_runtime_input_invalid: Spreadsheet input must be an object.");
  bj::value parameters = input.input;
  // The tool id decides the operation and overwrites whatever the caller sent: {"operation":"x"}
  // under "spreadsheet.sheet.summary" runs as "inspect". The input is const, so this works on a
  // copy.
  parameters.as_object()["operation"] = operation;
  wfe::DomainPackRequest request;
  request.capability_id = input.tool_id;
  request.invocation_ref = "chat-tool:" + input.tool_call_id;
  const auto session = blank_to_none(input.session_id);
  // The "chat:" prefix is what chat_key_of looks for, so files land in the chat's folder. A
  // missing or blank session gives "chat:chat", whose key is "chat".
  request.caller_ref = "chat:" + session.value_or("chat");
  // The first non-blank of run id and turn id is used, trimmed; the tool call id is the last
  // resort and is taken as it is, spaces included.
  request.run_ref = blank_to_none(input.run_id)
                        .value_or(blank_to_none(input.turn_id).value_or(input.tool_call_id));
  request.project_id = input.project_id;
  request.role_id = input.role_id;
  request.parameters = std::move(parameters);
  // This call sits outside the try block. SpreadsheetExecutor turns exceptions from its operations
  // into an error result, and any other executor passed in needs to do likewise.
  wfe::DomainPackResult result = executor.execute(std::move(request));
  if (result.error) return fail("{}: {}", result.error->first, result.error->second);
  // The label separates a throw during read-back, when the operation itself had already finished,
  // from one inside the engine.
  constexpr std::string_view kReadback = "spreadsheet.runtime.output_readback";
  try {
    return spreadsheet_output_readback(input.tool_call_id, input.tool_id, std::move(result));
  } catch (const std::exception& e) {
    return fail(worker_failure(kReadback, e.what()));
  } catch (...) {
    return fail(worker_failure(kReadback, std::nullopt));
  }
}

}  // namespace nuvra::commands::workflow
