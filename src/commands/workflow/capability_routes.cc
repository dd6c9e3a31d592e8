// Plugin, OCR, spreadsheet, domain pack and knowledge routes of the capability dispatcher.
#include "commands/workflow/capability_routes.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/connectors/connection_commands.h"
#include "commands/knowledge/test_query_commands.h"
#include "commands/workflow/connection_routes.h"
#include "commands/workflow/office_node_preview.h"
#include "commands/workflow/spreadsheet_bridge.h"
#include "commands/workflow/spreadsheet_inspection.h"
#include "commands/workflow/spreadsheet_workbooks.h"
#include "domain/chat_office/office_artifacts.h"
#include "domain/connectors/service/action_runner.h"
#include "domain/domain_pack_executors/research/research_executor.h"
#include "domain/knowledge/knowledge_answer.h"
#include "domain/knowledge/knowledge_store.h"
#include "domain/plugins/plugin_workflow.h"
#include "domain/plugins/runtime_adapters.h"
#include "domain/shared_helpers/vision_ocr.h"
#include "domain/workflow/value_schema_check.h"
#include "domain/workflow/workflow_validation.h"
#include "domain/workflow_capabilities/node_inputs.h"
#include "domain/workflow_expressions/node_parameters.h"
#include "platform/text_recognition/text_recognition.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace caps = domain::workflow_capabilities;
namespace wfe = domain::workflow_expressions;
namespace sh = domain::shared_helpers;
using caps::CapabilityRouteOutcome;
using caps::step_error;

// Gives null when the metadata is no object, the key is absent or its value is no object. The
// pointer leads into the node's metadata, so it holds only as long as the node is unchanged.
const bj::object* metadata_member(const domain::workflow::WorkflowNode& node,
                                  std::string_view key) {
  const bj::object* m = node.metadata.if_object();
  const bj::value* v = m ? m->if_contains(key) : nullptr;
  return v ? v->if_object() : nullptr;
}

// Takes a null object as an empty one, so callers can pass on the result of metadata_member
// unchecked. Blank text and other JSON types count as absent.
std::optional<std::string> text_member(const bj::object* o, std::string_view key) {
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return trimmed_non_blank_owned(std::string_view(v->get_string()));
}

// Absent and blank both become nullopt, which lets the comparisons below treat them alike.
std::optional<std::string> trimmed_text(const std::optional<std::string>& v) {
  return v ? trimmed_non_blank_owned(std::string_view(*v)) : std::nullopt;
}

bj::object run_ids(const CapabilityCallContext& ctx) {
  return bj::object{{"capabilityId", ctx.capability_id},
                    {"capabilityRunId", ctx.capability_run_id}};
}

// {"capabilityId", "capabilityRunId"} with every member of `result` set over them.
bj::value with_run_ids(const CapabilityCallContext& ctx, const bj::value& result) {
  // The ids are the base of the merge, so a `result` that has its own capabilityId replaces the
  // one set here.
  return caps::merge_json_objects(bj::value(run_ids(ctx)), result);
}

// Leaves `recorded` and continue_routing at their defaults. The knowledge route, which moves its
// own capability run, builds its outcome by hand instead.
CapabilityRouteOutcome finished(bj::value output, std::string resolved,
                                std::vector<bj::value> artifacts = {}) {
  CapabilityRouteOutcome out;
  out.output = std::move(output);
  out.artifacts = std::move(artifacts);
  out.resolved_capability_id = std::move(resolved);
  return out;
}

bj::value text_array(const std::vector<std::string>& texts) {
  bj::array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  // The separator depends on whether text has been written so far, not on the position: {"a", "b"}
  // with ", " gives "a, b", while {"", "a"} gives "a".
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(separator)) + p;
  return out;
}

// Compares trimmed values: " x " equals "x", and an absent value equals a blank one.
bool same_optional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return trimmed_text(a) == trimmed_text(b);
}

// The binding snapshot names this very projection, and the node still asks for what it maps.
bool projection_matches(const bj::object& binding, const domain::workflow::WorkflowNode& node,
                        std::string_view capability_id, const PluginCapabilityProjectionEntry& p) {
  auto member = [&](std::string_view key) { return text_member(&binding, key); };
  // Checked first because two absent digests would compare equal below, and a projection without a
  // digest would then match a binding without one.
  if (!p.manifest_digest || is_blank(*p.manifest_digest)) return false;
  // The identity of the projection: a change of plugin version or manifest digest alone is enough
  // to break the match, and the node then needs a new binding.
  if (member("projectionId") != trimmed_text(p.projection_id) ||
      member("pluginId") != trimmed_text(p.plugin_id) ||
      member("pluginVersion") != trimmed_text(p.plugin_version) ||
      member("manifestDigest") != trimmed_text(p.manifest_digest) ||
      member("sourceCapabilityId") != trimmed_text(p.source_capability_id))
    return false;
  // These members may be missing, but then on both sides: a target in the projection and none in
  // the binding is a mismatch.
  if (!same_optional(member("mappedCapabilityId"), p.mapped_capability_id) ||
      !same_optional(member("targetId"), p.target_id) ||
      !same_optional(member("workflowRoute"), p.workflow_route))
    return false;
  // The called capability is compared as it stands, without trimming.
  if (capability_id != p.mapped_capability_id) return false;
  // The node's own target and route are checked besides the snapshot, since they are separate
  // values and can differ from what the binding recorded.
  if (!same_optional(node.target_id, p.target_id)) return false;
  return same_optional(node.route_id, p.workflow_route);
}

// The "liveArtifact" view of an Office file's preview, as the office routes report it.
bj::object office_live_artifact_view(const WorkflowCapabilityRouteServices& services,
                                     const std::string& path, const std::string& artifact_id) {
  // The file stands without its preview: a preview the renderer cannot make is reported in the
  // live artifact's status, never as a rendered one.
  bj::value manifest = nullptr, preview = nullptr;
  bj::array warnings, pages;
  std::string render_status = "rendered";
  // A missing renderer becomes a failed result, so it takes the same path as a renderer that
  // reports an error.
  auto rendered = services.render_office_preview
                      ? services.render_office_preview(path, artifact_id)
                      : Result<bj::value>(fail("office live artifact rendering is not available"));
  if (rendered && rendered->is_object()) {
    const bj::object& r = rendered->as_object();
    // The two paths are copied whatever their type and stay null when absent, so a caller has to
    // check for text. The document route does so before it calls a manifest present.
    if (const bj::value* m = r.if_contains("manifestPath")) manifest = *m;
    if (const bj::value* p = r.if_contains("previewPath")) preview = *p;
    // Warnings and page images that are no arrays are ignored, and the empty arrays remain.
    if (const bj::value* w = r.if_contains("warnings"); w && w->is_array())
      warnings = w->as_array();
    if (const bj::value* p = r.if_contains("pageImages"); p && p->is_array()) pages = p->as_array();
  } else {
    // The reason goes into the warnings, so the caller sees why no preview exists while both paths
    // stay null.
    render_status = "unavailable";
    warnings.emplace_back(rendered ? std::string("office preview answer is not an object")
                                   : rendered.error().text());
  }
  return bj::object{{"manifestPath", std::move(manifest)},
                    {"previewPath", std::move(preview)},
                    {"originalPath", path},
                    {"renderStatus", render_status},
                    {"warnings", std::move(warnings)},
                    {"pageImages", std::move(pages)}};
}

}  // namespace

// Checks run from the node's binding to the live plugin state: binding ids, matching projection,
// availability, then approval. The plugin action starts only after they have passed.
RouteResult run_plugin_capability_route(const WorkflowCapabilityRouteServices& services,
                                        const CapabilityCallContext& ctx) {
  const bj::object* binding = metadata_member(ctx.node, "pluginWorkflowProjection");
  const auto plugin_id = text_member(binding, "pluginId");
  // This also covers a node without a binding: text_member gives nullopt for a null object. Past
  // this point `binding` is not null, which the dereference in the search below relies on.
  if (!plugin_id)
    return step_error("plugin_workflow_binding_invalid",
                      "Plugin Workflow binding is missing pluginId.");
  const auto source_id = text_member(binding, "sourceCapabilityId");
  if (!source_id)
    return step_error("plugin_workflow_binding_invalid",
                      "Plugin Workflow binding is missing sourceCapabilityId.");
  std::vector<PluginCapabilityProjectionEntry> projections;
  // Without a projection source the list stays empty, and the node ends as unavailable below.
  if (services.plugin_projections) projections = services.plugin_projections();
  const auto found = std::find_if(projections.begin(), projections.end(), [&](const auto& p) {
    return projection_matches(*binding, ctx.node, ctx.capability_id, p);
  });
  if (found == projections.end())
    return step_error("plugin_workflow_capability_unavailable",
                      "Plugin capability is no longer installed or projected. Refresh the "
                      "Workflow capability binding.");
  const PluginCapabilityProjectionEntry& p = *found;
  if (!p.available || p.mapped_capability_id != ctx.capability_id)
    return step_error("plugin_workflow_capability_unavailable",
                      "Plugin capability is unavailable: " + joined(p.blockers, ", "));
  // The approval is looked up under this node's id, and only for a projection that asks for one.
  if (p.requires_approval && caps::approved_entry(ctx.approvals, ctx.node.id) == nullptr)
    return step_error("plugin_workflow_approval_required",
                      "The live plugin capability requires an approved Workflow action.");
  // A reference connector runs nothing here. The node may not also carry an MCP or connection
  // projection, which would name a second owner for the execution.
  if (p.source_capability_kind == "reference_connector") {
    if (metadata_member(ctx.node, "mcpWorkflowProjection") ||
        metadata_member(ctx.node, "connectionWorkflowProjection"))
      return step_error("plugin_workflow_binding_conflict",
                        "Reference connector cannot bind a second execution owner.");
    CapabilityRouteOutcome vouched;
    // Tells the dispatcher to go on routing: this outcome has no output and says only that the
    // plugin checks passed.
    vouched.continue_routing = true;
    return vouched;
  }
  // Without an action hook the same error path is taken, with "action_not_declared" as its text.
  auto action = services.execute_plugin_capability_action
                    ? services.execute_plugin_capability_action(*plugin_id, *source_id, ctx.input)
                    : Result<PluginActionResult>(fail("action_not_declared"));
  if (!action) return step_error("plugin_runtime_adapter_failed", action.error().text());
  bj::object plugin{
      {"pluginId", p.plugin_id},
      {"pluginDisplayName", p.plugin_display_name},
      {"pluginVersion", p.plugin_version},
      {"sourceCapabilityId", p.source_capability_id},
      {"sourceCapabilityKind", p.source_capability_kind},
      {"mappedCapabilityId", p.mapped_capability_id},
      {"runtimeStatus", p.runtime_status},
      {"requiredPermissions", text_array(p.required_permissions)},
      {"manifestDigest", p.manifest_digest ? bj::value(*p.manifest_digest) : bj::value(nullptr)},
      {"adapterKind", action->adapter_kind}};
  bj::object output = run_ids(ctx);
  output["status"] = action->status;
  output["plugin"] = std::move(plugin);
  // Only the adapter's result, with secret-like members dropped: never a raw payload.
  output["result"] = caps::redact_action_value(action->result);
  // The reference names the plugin and its source capability: plugin "docs" with capability "sum"
  // gives "plugin-runtime:docs:sum".
  output["evidenceRefs"] = bj::array{bj::object{
      {"kind", "plugin_runtime_capability"},
      {"storage", "private"},
      {"ref", fmt::format("plugin-runtime:{}:{}", p.plugin_id, p.source_capability_id)}}};
  output["redaction"] = bj::object{{"rawPluginPayloadIncluded", false},
                                   {"secretValuesIncluded", false},
                                   {"scriptBodyIncluded", false}};
  // The resolved id comes from the live projection, not from the call or the binding snapshot.
  return finished(std::move(output), p.resolved_capability_id);
}

RouteResult run_vision_ocr_route(const WorkflowCapabilityRouteServices& services,
                                 const CapabilityCallContext& ctx) {
  auto parsed = wfe::parse_vision_ocr_input(ctx.input);
  if (!parsed) return step_error("vision_ocr_input_invalid", parsed.error().text());
  // Nothing to read: refused before any recognition starts.
  if (parsed->sources.empty())
    return step_error("vision_ocr_input_invalid",
                      "vision.ocr.extract input is invalid: no image source is named");
  const sh::VisionOcrExtractInput& input = *parsed;
  // The extraction returns its result directly, with no error branch, so what it reports about its
  // sources reaches the caller inside the output and not as a step error.
  const sh::VisionOcrExtractResult result =
      sh::run_vision_ocr_extraction(input, services.text_recognition);
  auto json = to_json_value(result);
  return finished(with_run_ids(ctx, json), "nuvra.workflow.vision.ocr.extract");
}

// Inspect, validate and create are answered here, each with its own error code. Other spreadsheet
// ids go to the domain pack executor at the end.
RouteResult run_spreadsheet_route(const WorkflowCapabilityRouteServices& services,
                                  const CapabilityCallContext& ctx) {
  const std::string& id = ctx.capability_id;
  if (id == "spreadsheet.inspect") {
    auto result = inspect_spreadsheet_source(ctx.input);
    if (!result) return step_error("spreadsheet_inspect_failed", result.error().text());
    return finished(with_run_ids(ctx, *result), "nuvra.workflow.spreadsheet.inspect");
  }
  if (id == "spreadsheet.validate") {
    // The workbook validation the spreadsheet commands run, not a separate preview builder.
    auto result = validate_spreadsheet_workbook(ctx.input);
    if (!result) return step_error("spreadsheet_validation_input_invalid", result.error().text());
    return finished(with_run_ids(ctx, *result), "nuvra.workflow.spreadsheet.validate");
  }
  if (id == "spreadsheet.create") {
    auto result = create_spreadsheet_workbook(std::nullopt, ctx.input);
    if (!result) return step_error("spreadsheet_create_failed", result.error().text());
    // Derived from the run id, so output and artifact name the same thing. Run "r1" gives
    // "spreadsheet:r1" here, while its live artifact below is "spreadsheet-r1" with a hyphen.
    const std::string artifact_id = "spreadsheet:" + ctx.capability_run_id;
    bj::object head = run_ids(ctx);
    head["artifactId"] = artifact_id;
    // Members of the workbook result win over the ids in `head` where both have the same key.
    bj::value output = caps::merge_json_objects(bj::value(std::move(head)), *result);
    // as_object throws for other JSON types, so create_spreadsheet_workbook has to answer an
    // object when it succeeds.
    const bj::object& r = result->as_object();
    // A missing or non-text member becomes null in the descriptor, and a null path also switches
    // off the preview below.
    auto text = [&](std::string_view key) {
      const bj::value* v = r.if_contains(key);
      return v && v->is_string() ? bj::value(v->get_string()) : bj::value(nullptr);
    };
    bj::value artifact = bj::object{{"id", artifact_id},
                                    {"name", text("fileName")},
                                    {"kind", "office_workbook_v1"},
                                    {"path", text("artifactPath")},
                                    {"primaryPreview", "office_workbook_v1"}};
    // The workbook's preview as a document's gets one, where a renderer is installed.
    if (const bj::value path = text("artifactPath");
        services.render_office_preview && path.is_string()) {
      // Without a renderer or a path the output has no liveArtifact key, unlike the document
      // route, which reports an "unavailable" one.
      output.as_object()["liveArtifact"] = office_live_artifact_view(
          services, std::string(path.as_string()), "spreadsheet-" + ctx.capability_run_id);
    }
    return finished(std::move(output), "nuvra.workflow.spreadsheet.create", {std::move(artifact)});
  }
  // Tested before the hand-over, so that a missing engine is reported under the spreadsheet code
  // and not as domain_pack_executor_missing.
  if (!services.executors || !services.executors->find("spreadsheet.workflow.run"))
    return step_error("spreadsheet_workflow_executor_missing",
                      "Spreadsheet Workflow executor is unavailable.");
  // Passing this executor id is also what makes the domain pack route fill in `operation`.
  return run_domain_pack_route(services, ctx, "spreadsheet.workflow.run");
}

// Runs the executor, then checks the output of a node bound to a pack operation against that
// operation's schema. An empty executor_id means the capability id names the executor.
RouteResult run_domain_pack_route(const WorkflowCapabilityRouteServices& services,
                                  const CapabilityCallContext& ctx, std::string executor_id) {
  // Read before the fallback on the next line, so it is true only when the caller itself named the
  // spreadsheet executor.
  const bool spreadsheet = executor_id == "spreadsheet.workflow.run";
  if (executor_id.empty()) executor_id = ctx.capability_id;
  std::optional<wfe::DomainPackEntry> entry;
  if (services.executors) entry = services.executors->find(executor_id);
  if (!entry)
    return step_error("domain_pack_executor_missing",
                      "Domain Pack executor " + executor_id + " is not registered.");
  // A copy, because the context is const and `operation` may be set in it.
  bj::value parameters = ctx.input;
  if (spreadsheet && parameters.is_object()) {
    auto operation = spreadsheet_operation_of(ctx.capability_id);
    // The operation that belongs to the capability id replaces one given in the input. If the id
    // has none, the input's own value stays.
    if (operation) parameters.as_object()["operation"] = *operation;
  }
  wfe::DomainPackRequest request;
  request.capability_id = ctx.capability_id;
  request.workflow_id = ctx.run.workflow_id;
  // Two different runs are passed on: this is the run of the single capability, while run_ref is
  // the workflow run around it.
  request.invocation_ref = ctx.capability_run_id;
  request.caller_ref = ctx.node.id;
  request.run_ref = ctx.run.id;
  request.role_id = caps::first_string_field(ctx.input, {"roleId", "role_id"});
  request.project_id = caps::first_string_field(ctx.input, {"projectId", "project_id"});
  // A project named in the input goes before the project of the run.
  if (!request.project_id) request.project_id = ctx.run.project_id;
  request.parameters = std::move(parameters);
  wfe::DomainPackResult result = entry->executor->execute(std::move(request));
  // The executor's own code and message are passed on unchanged.
  if (result.error) return step_error(result.error->first, result.error->second);

  // A node that names no pack operation skips the schema check and goes straight to the resolved
  // id.
  if (const auto operation_id = domain::workflow::node_domain_pack_operation_id(ctx.node)) {
    // The operation may have been demoted while the executor ran.
    const caps::CapabilityWorkflowOperation* op = nullptr;
    // Built after the execution, so it reflects the operations available now. Without a catalogue
    // hook the built-in catalogue is used.
    auto catalog = services.build_catalog
                       ? services.build_catalog()
                       : Result<caps::CapabilityCatalog>(caps::build_builtin_capability_catalog());
    if (catalog) {
      // The loops do not stop at a match, so the last operation with this id counts. `op` points
      // into `catalog`, and its use has to stay within this block.
      for (const auto& cap : catalog->capabilities)
        for (const auto& candidate : cap.workflow_operations)
          if (candidate.operation_id == *operation_id) op = &candidate;
    }
    // A catalogue that could not be built ends here too, since `op` is then still null.
    if (op == nullptr)
      return step_error("domain_pack_operation_not_promoted",
                        "Domain Pack operation is no longer available.");
    std::vector<std::string> messages;
    // Collects the mismatches as messages, and an empty list means the output fits. By now the
    // executor has already run, so a refusal withholds its output but does not undo its work.
    domain::workflow::check_value_against_schema(result.output, op->output_schema,
                                                 "$.domainPackOperationOutput", messages);
    if (!messages.empty())
      return step_error("domain_pack_operation_output_invalid", joined(messages, "; "));
  }
  // The resolved id is the one the executor says it produced, else the runtime operation id of its
  // descriptor, else the executor id.
  std::string resolved =
      result.produced_capability_id.value_or(entry->executor->descriptor().runtime_operation_id);
  if (resolved.empty()) resolved = executor_id;
  return finished(std::move(result.output), std::move(resolved), std::move(result.artifacts));
}

// Writes the document first, then asks for a preview. A failed write ends the step, whereas a
// failed preview only leaves the manifest and preview paths null.
RouteResult run_office_document_route(const WorkflowCapabilityRouteServices& services,
                                      const CapabilityCallContext& ctx) {
  domain::chat_office::CreateChatOfficeArtifactInput request;
  const bj::object* in = ctx.input.if_object();
  // A blank or non-text title counts as missing and gets the default.
  request.title = text_member(in, "title").value_or("Nuvra document");
  request.format = "docx";
  // The sections are a temporary list owned by this loop, so their texts can be moved out.
  for (auto& section : wfe::document_sections_from_input(ctx.input))
    request.sections.push_back({std::move(section.title), std::move(section.paragraphs)});
  // Handed to the writer as it came, without a check of its type.
  if (in != nullptr)
    if (const bj::value* craft = in->if_contains("craft")) request.craft = *craft;
  auto artifact = domain::chat_office::write_chat_office_artifact(request);
  if (!artifact) return step_error("office_document_create_failed", artifact.error().text());
  const std::string document_id = "document-" + ctx.capability_run_id;
  // An artifact without an absolute path has "local" as its path, in the output, the descriptor
  // and the preview request.
  const std::string local_path =
      artifact->absolute_path.empty() ? std::string("local") : artifact->absolute_path;

  bj::object live = office_live_artifact_view(services, local_path, document_id);
  // Both paths are copied now because `live` is moved into the output further down. `at` finds the
  // keys in either case: the view sets them even when nothing was rendered.
  const bj::value manifest = live.at("manifestPath");
  const bj::value preview = live.at("previewPath");
  // A manifest counts only as text. With the null of a failed preview the step still succeeds, but
  // `eligible` is false.
  const bool has_manifest = manifest.is_string();
  bj::object output = run_ids(ctx);
  output["status"] = "succeeded";
  output["artifactId"] = document_id;
  output["artifactPath"] = local_path;
  output["artifactUri"] = artifact->uri;
  output["fileName"] = artifact->file_name;
  output["mediaType"] = artifact->media_type;
  output["bytes"] = artifact->bytes;
  output["sourceRunner"] = artifact->source_runner;
  output["documentFormat"] = "docx";
  output["primaryPreview"] = "office_document_v1";
  output["exportDerivatives"] = bj::array{"docx"};
  output["liveArtifact"] = std::move(live);
  // Delivery reads the live artifact manifest: without one the document is not eligible.
  output["projectDelivery"] =
      bj::object{{"eligible", has_manifest}, {"source", "live_artifact_manifest"}};
  output["redaction"] = bj::object{{"rawDocumentBytesIncluded", false}};
  bj::value descriptor = bj::object{{"id", document_id},
                                    {"name", artifact->file_name},
                                    {"kind", "office_document_v1"},
                                    {"path", local_path},
                                    {"localPath", local_path},
                                    {"manifestPath", manifest},
                                    {"previewPath", preview},
                                    {"primaryPreview", "office_document_v1"},
                                    {"exportDerivatives", bj::array{"docx"}}};
  return finished(std::move(output), "nuvra.workflow.office.document.create",
                  {std::move(descriptor)});
}

namespace {

// The first input key whose value is a non-blank text (trimmed); a value of another JSON type
// counts as absent.
std::optional<std::string> text_of(const bj::value& v,
                                   std::initializer_list<std::string_view> keys) {
  // The order of the keys is their rank: {"query": " ", "question": "x"} gives "x", because the
  // blank query is passed over.
  const bj::object* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  for (auto key : keys)
    if (auto t = text_member(o, key)) return t;
  return std::nullopt;
}
// A false value is a found value and ends the search. Text such as "true" does not count, and the
// next key is tried.
std::optional<bool> bool_of(const bj::value& v, std::initializer_list<std::string_view> keys) {
  const bj::object* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  for (auto key : keys)
    if (const bj::value* b = o->if_contains(key); b && b->is_bool()) return b->get_bool();
  return std::nullopt;
}
std::optional<std::uint64_t> unsigned_of(const bj::value& v,
                                         std::initializer_list<std::string_view> keys) {
  const bj::object* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  for (auto key : keys) {
    const bj::value* n = o->if_contains(key);
    if (n == nullptr) continue;
    // Boost.JSON keeps a parsed whole number as int64 where it fits and as uint64 above that, so
    // both are read. A negative number or a fraction is passed over for the next key.
    if (n->is_uint64()) return n->get_uint64();
    if (n->is_int64() && n->get_int64() >= 0) return static_cast<std::uint64_t>(n->get_int64());
  }
  return std::nullopt;
}

// The first usable reference wins. "kb-7" is returned whole, "knowledge:docs" gives "docs", and
// "knowledge:" with nothing behind it is skipped.
std::optional<std::string> knowledge_base_of_refs(const std::vector<std::string>& refs) {
  for (const auto& raw : refs) {
    const std::string_view ref = trim(raw);
    if (ref.starts_with("kb-")) return std::string(ref);
    if (ref.starts_with("knowledge:")) {
      // 10 is the length of "knowledge:".
      if (auto rest = trimmed_non_blank_owned(ref.substr(10))) return rest;
    }
  }
  return std::nullopt;
}

// A missing member, a null member and a value that is no object all give null.
bj::value member_or_null(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  const bj::value* m = o ? o->if_contains(key) : nullptr;
  return m ? *m : bj::value(nullptr);
}

}  // namespace

// Settles the knowledge base and the options, asks the engine, stores the answer as a test run and
// then moves the capability run itself. That last step sets it apart from the other routes, and
// `recorded` says so in the outcome.
RouteResult run_knowledge_route(const WorkflowCapabilityRouteServices& services,
                                const CapabilityCallContext& ctx) {
  const bj::value& in = ctx.input;
  const bj::value& meta = ctx.node.metadata;
  KnowledgeQueryRequest request;
  request.capability_id = ctx.capability_id;
  request.capability_run_id = ctx.capability_run_id;
  request.knowledge_base_id =
      text_of(in, {"knowledgeBaseId", "knowledge_base_id", "knowledgeId", "knowledge_id"});
  // The base is sought in the input, then in the node's resource references, then in the bindings;
  // the first hit ends the search.
  if (!request.knowledge_base_id)
    request.knowledge_base_id = knowledge_base_of_refs(ctx.node.resource_refs);
  if (!request.knowledge_base_id && services.list_knowledge_bindings) {
    for (const auto& binding : services.list_knowledge_bindings(ctx.node)) {
      // The node is checked here as well, so a source may return bindings of other consumers
      // without affecting the choice.
      if (binding.consumer_id != ctx.node.id) continue;
      request.knowledge_base_id =
          trimmed_non_blank_owned(std::string_view(binding.knowledge_base_id));
      // A binding with a blank base id does not end the search.
      if (request.knowledge_base_id) break;
    }
  }
  auto query = text_of(in, {"query", "question", "prompt"});
  if (!query) query = text_of(meta, {"query", "question"});
  request.query = query.value_or("Summarize the relevant knowledge for this workflow step.");
  request.mode = text_of(in, {"mode", "knowledgeMode"});
  // Input goes before node metadata, and the capability id decides last. For other capability ids
  // the mode stays unset for the engine and is noted as "search" in the run's metadata.
  if (!request.mode) request.mode = text_of(meta, {"knowledgeMode", "mode"});
  if (!request.mode && ctx.capability_id == "knowledge.answer") request.mode = "answer";
  if (!request.mode && ctx.capability_id == "knowledge.search") request.mode = "search";
  request.require_citations =
      bool_of(in, {"requireCitations", "require_citations", "knowledgeRequireCitations"});
  // Tests whether a value was found, not whether it is true: an explicit false in the input keeps
  // the metadata from overriding it.
  if (!request.require_citations)
    request.require_citations = bool_of(meta, {"knowledgeRequireCitations", "requireCitations"});
  request.no_answer_policy =
      text_of(in, {"noAnswerPolicy", "no_answer_policy", "knowledgeNoAnswerPolicy"});
  if (!request.no_answer_policy)
    request.no_answer_policy = text_of(meta, {"knowledgeNoAnswerPolicy", "noAnswerPolicy"});
  request.top_k = unsigned_of(in, {"topK", "top_k", "knowledgeTopK"});
  // Metadata is searched with the knowledge-specific key first, the input with the plain one
  // first. The order matters when a node carries both.
  if (!request.top_k) request.top_k = unsigned_of(meta, {"knowledgeTopK", "topK", "top_k"});
  request.index_id = text_of(in, {"indexId", "index_id"});
  request.backend = text_of(in, {"backend"});
  request.source_kind = text_of(in, {"sourceKind", "source_kind"});
  request.source_query = text_of(in, {"sourceQuery", "source_query"});
  request.target_instance_id = text_of(in, {"targetInstanceId", "target_instance_id"});
  request.role_id = caps::first_string_field(in, {"roleId", "role_id"});
  request.project_id = caps::first_string_field(in, {"projectId", "project_id"});
  if (!request.project_id) request.project_id = ctx.run.project_id;
  request.resource_refs = ctx.node.resource_refs;

  // Null when no base was found. The query is still sent, and it is left to the engine to accept
  // or refuse it.
  const bj::value kb =
      request.knowledge_base_id ? bj::value(*request.knowledge_base_id) : bj::value(nullptr);
  const bj::value payload = bj::object{{"workflowRunId", ctx.run.id},
                                       {"nodeId", ctx.node.id},
                                       {"capabilityRunId", ctx.capability_run_id}};
  // Moves the run to "failed" and drops the outcome of that move, so the caller's step error still
  // names the first cause. It does not end the route: each use is followed by its own return.
  auto fail_run = [&](const std::string& message, bool persist_failed) {
    bj::object provenance{{"source", "workflow"}, {"family", "knowledge"}, {"status", "failed"}};
    // Tells a run whose answer could not be stored from one whose query failed.
    if (persist_failed) provenance["failure"] = "test_run_persist_failed";
    (void)caps::move_capability_run(
        ctx, {.status = "failed",
              .error_message = message,
              .event_type = "workflow.node.failed",
              .event_message = message,
              .output = bj::object{{"capabilityId", ctx.capability_id},
                                   {"capabilityRunId", ctx.capability_run_id},
                                   {"status", "failed"},
                                   {"error", message},
                                   {"knowledgeBaseId", kb}},
              .provenance_patch = std::move(provenance),
              .event_payload = payload});
  };

  // Called without a test for its presence, unlike the optional hooks for bindings and test runs,
  // so the services have to provide it.
  auto answer = services.answer_knowledge_query(request);
  if (!answer) {
    fail_run(answer.error().text(), false);
    return step_error("knowledge_query_failed", answer.error().text());
  }
  // Where this hook is installed, an answer that cannot be stored fails the node, even though the
  // engine did reply.
  if (services.record_knowledge_test_run) {
    if (Status stored = services.record_knowledge_test_run(request, *answer); !stored) {
      fail_run(stored.error().text(), true);
      return step_error("knowledge_test_run_persist_failed", stored.error().text());
    }
  }
  bj::object output = run_ids(ctx);
  output["status"] = member_or_null(*answer, "status");
  output["knowledgeBaseId"] = kb;
  for (std::string_view key : {"answer", "citations", "provenance", "diagnostics"})
    output[key] = member_or_null(*answer, key);
  // Refers into `output`. Adding a key could move the object's storage and break the reference, so
  // later uses read existing keys, and the move of `output` waits until the artifact is built.
  const bj::value& citations = output["citations"];
  const std::size_t citation_count = citations.is_array() ? citations.as_array().size() : 0;
  // Takes a copy of `output`, which is still needed for the artifact and the outcome.
  auto moved = caps::move_capability_run(
      ctx, {.status = "succeeded",
            .event_type = "workflow.node.succeeded",
            .event_message = "workflow knowledge node succeeded",
            .output = output,
            .metadata_patch = bj::object{{"nodeId", ctx.node.id},
                                         {"mode", request.mode.value_or("search")},
                                         {"knowledgeBaseId", kb},
                                         {"citationCount", citation_count}},
            .provenance_patch = bj::object{{"source", "workflow"},
                                           {"family", "knowledge"},
                                           {"retrieval", output["provenance"]},
                                           {"citations", output["citations"]}},
            .event_payload = payload});
  if (!moved) return step_error("capability_run_transition_failed", moved.error().text());
  CapabilityRouteOutcome out;
  // The id joins run and node, for example "knowledge-r1-n2", so repeated calls of one node within
  // a run give the same artifact id.
  out.artifacts.push_back(
      bj::object{{"id", fmt::format("knowledge-{}-{}", ctx.run.id, ctx.node.id)},
                 {"name", ctx.node.id + " knowledge citations"},
                 {"kind", "knowledgeCitations"},
                 {"knowledgeBaseId", kb},
                 {"citations", citations.is_array() ? citations : bj::value(bj::array())},
                 {"provenance", output["provenance"]}});
  out.output = std::move(output);
  out.recorded = true;
  out.log = "knowledge capability " + ctx.capability_id + " returned citations";
  return out;
}

// Copies the available records in their given order and leaves the input unchanged.
std::vector<CapabilityProjectionRecord> ready_entries(
    const std::vector<CapabilityProjectionRecord>& records) {
  std::vector<CapabilityProjectionRecord> ready;
  std::copy_if(records.begin(), records.end(), std::back_inserter(ready),
               [](const CapabilityProjectionRecord& r) { return r.available; });
  return ready;
}

std::vector<PluginCapabilityProjectionEntry> installed_plugin_capability_projections() {
  auto listed = domain::plugins::list_plugin_workflow_capability_projections();
  // An unreadable plugin store projects nothing: every plugin-bound node is then unavailable.
  if (!listed) return {};
  std::vector<PluginCapabilityProjectionEntry> out;
  for (domain::plugins::PluginWorkflowCapabilityProjection& p : *listed) {
    PluginCapabilityProjectionEntry e;
    e.projection_id = std::move(p.projection_id);
    e.plugin_id = std::move(p.plugin_id);
    e.plugin_display_name = std::move(p.plugin_display_name);
    e.plugin_version = std::move(p.plugin_version);
    e.manifest_digest = std::move(p.manifest_digest);
    e.source_capability_id = std::move(p.source_capability_id);
    e.source_capability_kind = std::move(p.source_capability_kind);
    // Copied here because the next line moves the same text into resolved_capability_id. Swapping
    // the two lines would leave this field without its value.
    e.mapped_capability_id = p.mapped_capability_id;
    e.resolved_capability_id = std::move(p.mapped_capability_id);
    e.target_id = std::move(p.target_id);
    e.workflow_route = std::move(p.workflow_route);
    e.runtime_status = std::move(p.runtime_status);
    e.required_permissions = std::move(p.required_permissions);
    // Both have to hold: a projection that is "ready" but not allowed to execute is unavailable,
    // and the plugin route then reports its blockers.
    e.available = p.availability == "ready" && p.execution_allowed;
    e.blockers = std::move(p.blocking_reasons);
    e.requires_approval = p.approval_required;
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// A workflow knowledge query as the knowledge engine takes it. References that only name the
// knowledge base are no sources to read, so they stay out of the source references.
domain::knowledge::KnowledgeTestQueryInput knowledge_engine_input(const KnowledgeQueryRequest& r) {
  domain::knowledge::KnowledgeTestQueryInput in;
  in.query = r.query;
  in.knowledge_base_id = r.knowledge_base_id;
  in.index_id = r.index_id;
  in.backend = r.backend;
  in.source_kind = r.source_kind;
  in.source_query = r.source_query;
  in.target_instance_id = r.target_instance_id;
  in.role_id = r.role_id;
  in.project_id = r.project_id;
  in.top_k = r.top_k;
  in.mode = r.mode;
  in.require_citations = r.require_citations;
  in.no_answer_policy = r.no_answer_policy;
  std::vector<std::string> refs;
  for (const std::string& ref : r.resource_refs) {
    const std::string_view t = trim(ref);
    // Of "kb-1", "knowledge:docs" and " file:a " only "file:a" remains.
    if (t.empty() || t.starts_with("kb-") || t.starts_with("knowledge:")) continue;
    refs.emplace_back(t);
  }
  // Left unset when no reference remains, so the engine sees no list instead of an empty one.
  if (!refs.empty()) in.source_resource_refs = std::move(refs);
  return in;
}

}  // namespace

std::vector<wfe::DomainPackEntry> builtin_domain_pack_entries() {
  // The spreadsheet engine is one object for the process; the entry only points at it.
  struct Borrowed final : wfe::DomainPackExecutor {
    wfe::DomainPackDescriptor descriptor() const override {
      return spreadsheet_domain_pack_executor().descriptor();
    }
    wfe::DomainPackResult execute(wfe::DomainPackRequest request) const override {
      // Forwards to the shared engine, so several entries would still work on the same object and
      // whatever state it holds.
      return spreadsheet_domain_pack_executor().execute(std::move(request));
    }
  };
  std::vector<wfe::DomainPackEntry> entries;
  // The research engine searches through the pinned connection runner.
  entries.push_back({"research", "domain-pack-research",
                     std::make_shared<domain::domain_pack_executors::research::ResearchExecutor>(
                         [](domain::connectors::service::ExecuteConnectionCapabilityInput input) {
                           // The connection services are fetched at each search, not when the
                           // entry is made.
                           return domain::connectors::service::run_pinned_connection_action(
                               connectors::connection_action_services(), std::move(input));
                         })});
  entries.push_back({"spreadsheet", "domain-pack-spreadsheet", std::make_shared<Borrowed>()});
  return entries;
}

// Wires the routes to the real stores and engines. The lambdas capture nothing, and those that
// need app.db open their own connection on each call.
WorkflowCapabilityRouteServices default_workflow_capability_route_services() {
  WorkflowCapabilityRouteServices services;
  // Knowledge nodes ask the knowledge engine; the answer object also carries the engine's
  // provenance under the route's "provenance", and its record is the test run of the base.
  services.answer_knowledge_query = [](const KnowledgeQueryRequest& r) -> Result<bj::value> {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    NUVRA_TRY_LET(domain::knowledge::KnowledgeTestQueryResult answer,
                  domain::knowledge::answer_knowledge_query(c, knowledge_engine_input(r)));
    bj::value out = to_json_value(answer);
    // Set after the conversion, since the route reads the engine's provenance under this key. The
    // recording hook below takes it out again.
    out.as_object()["provenance"] = answer.provenance_json;
    return out;
  };
  services.record_knowledge_test_run = [](const KnowledgeQueryRequest& r,
                                          const bj::value& answer) -> Status {
    bj::object engine = answer.is_object() ? answer.as_object() : bj::object();
    // Removes the key the answer hook added, so that what is read back has the shape of the
    // engine's own record.
    engine.erase("provenance");
    NUVRA_TRY_LET(auto result,
                  from_json_value<domain::knowledge::KnowledgeTestQueryResult>(bj::value(engine)));
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    return commands::knowledge::record_knowledge_test_run(c, knowledge_engine_input(r), result);
  };
  services.plugin_projections = installed_plugin_capability_projections;
  // The plugin store's own execution: adapters describe, no plugin code runs.
  services.execute_plugin_capability_action =
      [](const std::string& plugin_id, const std::string& capability_id,
         const bj::value& input) -> Result<PluginActionResult> {
    NUVRA_TRY_LET(auto executed, domain::plugins::execute_plugin_capability_action(
                                     {plugin_id, capability_id, input}));
    // The whole execution record becomes the result; the plugin route redacts it before it enters
    // the output.
    return PluginActionResult{executed.status, executed.adapter_kind, to_json_value(executed)};
  };
  // Filled completely before it is handed to `services`, which the routes later share as const.
  auto registry = std::make_shared<wfe::DomainPackExecutorRegistry>();
  for (wfe::DomainPackEntry& entry : builtin_domain_pack_entries())
    registry->register_executor(std::move(entry));
  services.executors = std::move(registry);
  // Only the address is kept, so the recognition engine has to outlive these services.
  services.text_recognition = &platform::tesseract_text_recognition();
  // A knowledge node without a base of its own uses the base bound to it as a workflow
  // consumer; paused and archived bindings serve no one. A failed read binds nothing.
  services.list_knowledge_bindings = [](const domain::workflow::WorkflowNode& node) {
    std::vector<KnowledgeBinding> out;
    auto c = storage::open_app_database();
    if (!c) return out;
    auto rows = domain::knowledge::list_knowledge_bindings(*c, std::nullopt,
                                                           std::string("workflow"), node.id);
    // As with a failed open above, the empty list leaves the knowledge route without a base from
    // this source and raises no error.
    if (!rows) return out;
    for (const auto& b : *rows) {
      if (b.status == "active") out.push_back({b.knowledge_base_id, b.consumer_id});
    }
    return out;
  };
  services.render_office_preview = render_workflow_office_preview;
  return services;
}

void install_workflow_capability_routes(caps::CapabilityDispatchServices& dispatch,
                                        WorkflowCapabilityRouteServices services) {
  // The routes share one constant copy of the services. Each handler holds the shared pointer, so
  // the copy lives as long as one of them does.
  auto shared = std::make_shared<const WorkflowCapabilityRouteServices>(std::move(services));
  auto arm = [&](std::string_view key, RouteResult (*route)(const WorkflowCapabilityRouteServices&,
                                                            const CapabilityCallContext&)) {
    // The handler captures the pointer and the route by value, since `arm` and its arguments are
    // gone when it is called. Assigning replaces a handler already stored under the key.
    dispatch.routes[std::string(key)] = [shared, route](const CapabilityCallContext& ctx) {
      return route(*shared, ctx);
    };
  };
  arm(caps::route_key::kPlugin, &run_plugin_capability_route);
  arm(caps::route_key::kVisionOcr, &run_vision_ocr_route);
  arm(caps::route_key::kSpreadsheet, &run_spreadsheet_route);
  arm(caps::route_key::kKnowledge, &run_knowledge_route);
  arm(caps::route_key::kOfficeDocument, &run_office_document_route);
  // Set without `arm`, because this route has a third parameter and its type does not fit the
  // function pointer. Called with two arguments, it uses the default executor id.
  dispatch.routes[std::string(caps::route_key::kDomainPack)] =
      [shared](const CapabilityCallContext& ctx) { return run_domain_pack_route(*shared, ctx); };
  install_connection_route(dispatch);
}

}  // namespace nuvra::commands::workflow
