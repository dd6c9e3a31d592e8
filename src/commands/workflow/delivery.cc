// Delivery node and its dispatcher route.
#include "commands/workflow/delivery.h"

#include <array>
#include <filesystem>
#include <system_error>

#include <boost/json.hpp>

#include "commands/workflow/delivery_checks.h"
#include "domain/company/company_service.h"
#include "domain/company/deliverables.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/workflow/workflow_execution_store.h"
#include "storage/app_database.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace co = domain::company;
namespace wf = domain::workflow;

// Searched in the input in this order. A hit names the wanted artifact by id and replaces the
// choice by workflow edges in run_delivery_node.
constexpr std::array<std::string_view, 5> kReferenceKeys{
    "artifactId", "artifact_id", "imageArtifact", "videoArtifact", "audioArtifact"};
// Members copied from the chosen upstream output over the input. "title" and "projectId" are not
// among them, so those come from the input or its fallbacks.
constexpr std::array<std::string_view, 7> kCarriedKeys{
    "artifactId",     "artifactPath",      "manifestPath",   "liveArtifact",
    "primaryPreview", "exportDerivatives", "projectDelivery"};

bj::value refs_json(const std::vector<co::DeliverableSourceRef>& refs) {
  bj::array out;
  for (const auto& r : refs) {
    out.push_back(bj::object{{"sourceKind", r.source_kind},
                             {"sourceId", r.source_id},
                             {"label", text_or_null(r.label)}});
  }
  return out;
}

// Shared by the reuse and create paths. Title, status and source refs come from the stored
// deliverable, so a reused one keeps its old title whatever the input asks for, while project,
// artifact and preview come from the current request.
bj::value output_of(const co::Deliverable& d, bool reused, const std::string& project_id,
                    const std::string& artifact_id, const std::string& primary_preview,
                    const DeliverySource& source) {
  bj::object out;
  out["status"] = "succeeded";
  // Present on reuse only; a reader has to test for the key, since it is never written as false.
  if (reused) out["reusedExisting"] = true;
  out["deliverableId"] = d.id;
  out["deliveryReceipt"] = d.id;
  out["projectId"] = project_id;
  out["artifactId"] = artifact_id;
  out["title"] = d.title;
  out["deliverableStatus"] = d.status;
  out["primaryPreview"] = primary_preview;
  out["artifactPath"] = text_or_null(source.artifact_path);
  out["previewUri"] = source.preview_path;
  out["sourceRefs"] = refs_json(d.source_refs);
  out["redaction"] = bj::object{{"rawArtifactBytesIncluded", false}};
  return out;
}

// Equal text matches without touching the disk. Otherwise both paths are resolved, so a link or a
// ".." spelling still finds its file; a path that can't be resolved counts as different.
bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ea, eb;
  const fs::path ra = fs::canonical(a, ea), rb = fs::canonical(b, eb);
  return !ea && !eb && ra == rb;
}

// Runs before anything else in the node. Nodes of another type, or without object metadata, pass
// unchecked.
Status check_target(const wf::WorkflowNode& node) {
  if (node.type != "delivery" || !node.metadata.is_object()) return ok();
  const bj::object& m = node.metadata.get_object();
  if (const auto* t = m.if_contains("deliveryTargetType");
      t && t->is_string() && t->get_string() != "local_directory") {
    return fail("project_delivery_target_unsupported: 请使用项目交付；云端发布尚未接入此节点");
  }
  // A blank directory counts as not set, so " " passes while "/tmp/x" is refused.
  if (const auto* d = m.if_contains("deliveryDirectoryPath");
      d && d->is_string() && !is_blank(d->get_string())) {
    return fail("project_delivery_directory_unsupported: 请清除自定义目录，使用当前项目交付");
  }
  return ok();
}

bool has_edge(const wf::WorkflowRunDetail& run, std::string_view from, std::string_view to) {
  for (const auto& e : run.run.definition_snapshot.edges) {
    if (e.from_node_id == from && e.to_node_id == to) return true;
  }
  return false;
}

// Points into the node run's own output, so it is valid only while that run is alive and
// unchanged. Null when the output is no object or the id is no string.
const bj::string* output_artifact_id(const wf::WorkflowRunNode& nr) {
  const auto* o = nr.output.if_object();
  if (!o) return nullptr;
  const auto* a = o->if_contains("artifactId");
  return a && a->is_string() ? &a->get_string() : nullptr;
}

}  // namespace

// Settles the artifact first, then the project, then the file checks; only then does it look for a
// deliverable to reuse or create one. Every refusal returns before create_deliverable, which is
// why a refused node leaves no deliverable behind.
Result<bj::value> run_delivery_node(const wf::WorkflowRunDetail& run, const wf::WorkflowNode& node,
                                    const bj::value& input) {
  NUVRA_TRY(check_target(node));
  // An input that is no object starts as an empty one, so upstream members can still be merged
  // into it.
  bj::object merged = input.is_object() ? input.get_object() : bj::object();
  const std::optional<std::string> reference =
      json_object_first_string_of_keys(input, kReferenceKeys);

  std::vector<const wf::WorkflowRunNode*> candidates;
  for (const auto& nr : run.node_runs) {
    if (nr.status != "success") continue;
    const bj::string* id = output_artifact_id(nr);
    if (!id) continue;
    // With a reference the id alone decides, and edges are ignored, so a node further back can be
    // named. Without one, only nodes with an edge straight into this node count.
    if (reference ? *id == *reference : has_edge(run, nr.node_id, node.id)) {
      candidates.push_back(&nr);
    }
  }
  // Two connected nodes with artifacts can't be told apart without a reference. With a reference
  // all candidates carry the same id, and the first in run order is taken.
  if (!reference && candidates.size() > 1) {
    return fail("project_delivery_artifact_ambiguous: 请选择要交付的产物");
  }
  if (!candidates.empty()) {
    // The output is known to be an object here, because output_artifact_id returned an id for this
    // candidate.
    const bj::object& upstream = candidates.front()->output.get_object();
    for (std::string_view key : kCarriedKeys) {
      // The upstream value wins over a member of the same name in the input.
      if (const auto* v = upstream.if_contains(key)) merged[key] = *v;
    }
  }
  // The reference may have come in under another key such as "videoArtifact"; the lookups below
  // read "artifactId".
  if (reference) merged["artifactId"] = *reference;
  const bj::value merged_value(merged);

  auto named_project = json_object_first_string_of_keys(merged_value, {"projectId", "project_id"});
  if (!named_project && !run.run.project_id) {
    return fail("project.delivery.create requires projectId");
  }
  // The input may repeat the run's project but not change it. It decides alone only when the run
  // has none.
  if (named_project && run.run.project_id && *named_project != *run.run.project_id) {
    return fail("project_delivery_project_mismatch");
  }
  const std::string project_id = named_project ? *named_project : *run.run.project_id;
  auto artifact_id = json_object_first_string_of_keys(merged_value, {"artifactId", "artifact_id"});
  if (!artifact_id) return fail("project.delivery.create requires artifactId");
  const std::string title =
      json_object_first_string_of_keys(merged_value, {"title"}).value_or(node.name);

  // A manifest path, at the top level or inside "liveArtifact", selects the manifest checks;
  // everything else must be a media artifact of this run.
  const bool by_manifest =
      (merged.contains("manifestPath") && merged.at("manifestPath").is_string()) || [&] {
        const auto* live = merged.if_contains("liveArtifact");
        const auto* o = live ? live->if_object() : nullptr;
        const auto* m = o ? o->if_contains("manifestPath") : nullptr;
        return m && m->is_string();
      }();
  NUVRA_TRY_LET(
      DeliverySource source,
      by_manifest ? check_live_artifact_delivery(merged_value, *artifact_id, project_id, run.run.id)
                  : check_media_artifact_delivery(run, merged_value, *artifact_id, project_id));

  // The fallback matters for media, for example "video" for a "video/mp4" file. The live check has
  // already refused an input without a primary preview.
  const std::string primary_preview =
      json_object_first_string_of_keys(merged_value, {"primaryPreview", "primary_preview"})
          .value_or(source.document_format);
  const bj::value derivatives =
      merged.contains("exportDerivatives") ? merged.at("exportDerivatives") : bj::array();

  // Reuse needs a delivered file to compare. A live artifact without one skips this, and a retry
  // is then recognised by the idempotency key further down.
  if (source.artifact_path) {
    NUVRA_TRY_LET(auto tenant, co::resolve_local_tenant_context());
    NUVRA_TRY_LET(auto connection, storage::open_app_database());
    NUVRA_TRY_LET(auto listed,
                  co::list_deliverables(connection, tenant.tenant_id, {.project_id = project_id}));
    for (const co::Deliverable& d : listed) {
      if (d.source_path && same_file(*d.source_path, *source.artifact_path)) {
        return output_of(d, true, project_id, *artifact_id, primary_preview, source);
      }
    }
  }

  // Runs that share a root in the execution ledger share the key. Without a ledger record, or with
  // an empty root, the run's own id is used.
  std::string key_root = run.run.id;
  {
    NUVRA_TRY_LET(auto connection, storage::open_app_database());
    NUVRA_TRY_LET(auto record,
                  domain::execution_ledger::load_execution_run_head(connection, run.run.id));
    if (record && !record->root_run_id.empty()) key_root = record->root_run_id;
  }

  bj::object details;
  details["artifactId"] = *artifact_id;
  details["manifestPath"] = text_or_null(source.manifest_path);
  details["previewPath"] = source.preview_path;
  details["documentFormat"] = source.document_format;
  details["primaryPreview"] = primary_preview;
  details["exportDerivatives"] = derivatives;
  details["mimeType"] = text_or_null(source.mime_type);
  // Null for media, since only the live check sets manifest_path.
  details["liveArtifact"] =
      source.manifest_path
          ? bj::value(bj::object{{"artifactId", *artifact_id},
                                 {"manifestPath", *source.manifest_path},
                                 {"previewPath", source.preview_path},
                                 {"originalPath", text_or_null(source.artifact_path)},
                                 {"documentFormat", source.document_format}})
          : bj::value(nullptr);
  details["workflowId"] = run.run.workflow_id;
  details["workflowRunId"] = run.run.id;
  details["nodeId"] = node.id;

  co::OpcCreateDeliverableCommandInput create;
  create.company_id = run.run.company_id;
  create.project_id = project_id;
  create.role_id = json_object_first_string_of_keys(merged_value, {"roleId", "role_id"});
  create.role_title = json_object_first_string_of_keys(merged_value, {"roleTitle", "role_title"});
  create.kind = "workflow_artifact";
  create.title = title;
  create.summary = json_object_first_string_of_keys(merged_value, {"summary"});
  // The path that same_file compares on later deliveries to this project.
  create.source_path = source.artifact_path;
  create.details_json = bj::value(std::move(details));
  create.source_refs =
      std::vector<co::DeliverableSourceRef>{{"artifact", *artifact_id, "Workflow artifact"},
                                            {"workflow_run", run.run.id, "Workflow run"}};
  create.source_event = "workflow.artifact.delivered";
  // Built from attempt root, node and artifact, for example "workflow-delivery:run-1:deliver:m-1".
  // A retry yields the same text and gets the same deliverable back, so each part has to stay
  // stable between attempts.
  create.idempotency_key = "workflow-delivery:" + key_root + ":" + node.id + ":" + *artifact_id;
  NUVRA_TRY_LET(co::Deliverable stored, co::create_deliverable(std::move(create)));
  // Passed as not reused even when the key led to an earlier deliverable; "reusedExisting" tells
  // of the file match only.
  return output_of(stored, false, project_id, *artifact_id, primary_preview, source);
}

// Supplies the stored node runs to run_delivery_node and adds the capability ids to its output.
// Every failure carries the same code, with the actual refusal in the message.
std::expected<domain::workflow_capabilities::CapabilityRouteOutcome,
              domain::workflow_capabilities::CapabilityStepError>
run_project_delivery_capability(const domain::workflow_capabilities::CapabilityCallContext& ctx) {
  namespace caps = domain::workflow_capabilities;
  auto failed = [](std::string message) {
    return std::unexpected(
        caps::CapabilityStepError{"project_delivery_create_failed", std::move(message)});
  };
  wf::WorkflowRunDetail detail;
  auto stored = wf::load_workflow_execution_run(ctx.db, ctx.run.id);
  if (!stored) return failed(stored.error().text());
  // The load can succeed and still find no run; the detail then has no node runs, and so no
  // upstream candidates.
  if (*stored) detail = std::move((*stored)->detail);
  // Assigned after the load, so the caller's run, with its edges and project, replaces the stored
  // one while the stored node runs are kept.
  detail.run = ctx.run;
  auto delivered = run_delivery_node(detail, ctx.node, ctx.input);
  if (!delivered) return failed(delivered.error().text());
  bj::object output{{"capabilityId", ctx.capability_id},
                    {"capabilityRunId", ctx.capability_run_id}};
  for (auto& member : delivered->as_object()) output[member.key()] = std::move(member.value());
  caps::CapabilityRouteOutcome out;
  out.output = std::move(output);
  out.resolved_capability_id = "nuvra.workflow.project.delivery.create";
  return out;
}

}  // namespace nuvra::commands::workflow
