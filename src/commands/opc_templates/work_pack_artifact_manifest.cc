/*
 * Builds the manifest of a Work Pack run: the list of deliverable artifacts with their origin,
 * delivery sections and a primary artifact, and from it a short summary for reuse. Entries come
 * from three sources in a fixed order: the pack's native files, texts written out for nodes bound
 * to a contract, and artifacts the nodes reported themselves. Reported artifacts with an unpassed
 * delivery check go to a separate held list. Building is not a pure read, since contract texts are
 * written to workspace files on the way. The primary artifact and the sections are worked out from
 * the finished list, before it is moved into the manifest.
 */
#include "commands/opc_templates/work_pack_artifact_manifest.h"

#include "commands/opc_templates/brief_runner_artifacts.h"
#include "commands/opc_templates/campaign_pack_artifacts.h"

#include <filesystem>

#include <boost/json.hpp>

#include "commands/opc_templates/command_helpers.h"
#include "domain/workflow/node_workspace_files.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace company = domain::company;
namespace wf = domain::workflow;

// The pointer refers into `v`, so it is valid only while `v` is alive and unchanged. A path that
// does not resolve gives null instead of an exception.
const bj::value* at_pointer(const bj::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  const bj::value* found = v.find_pointer(pointer, ec);
  return ec ? nullptr : found;
}

// `source` separates artifacts a node reported ("workflow") from those written here out of its
// output text ("workflow_output").
bj::object provenance(std::string_view source, const std::string& workflow_run_id,
                      const std::string& node_id, const std::string& instance_id) {
  return bj::object{
      {"source", source},
      {"sourceRunId", workflow_run_id},
      {"nodeId", node_id},
      {"sourceRefs",
       bj::array{bj::object{{"sourceKind", "work_pack_instance"}, {"sourceId", instance_id}},
                 bj::object{{"sourceKind", "workflow_run"}, {"sourceId", workflow_run_id}}}}};
}

// Turns whatever shape a node reported into the manifest's fixed set of keys. Several spellings
// are accepted for a key, the first non-blank one wins, and missing values become null.
bj::object node_artifact(const bj::value& element, std::size_t index, const std::string& node_id,
                         const company::WorkPackInstance& instance,
                         const std::string& workflow_run_id) {
  // The index keeps generated ids apart within a node run: the third artifact of node "n1" without
  // an id becomes "n1:artifact:2".
  const std::string id = first_non_blank_text(element, {"id", "artifactId", "artifact_id"})
                             .value_or(node_id + ":artifact:" + std::to_string(index));
  const auto contract = first_non_blank_text(
      element, {"contractId", "contract_id", "artifactContractId", "artifact_contract_id"});
  bj::object a;
  a["artifactId"] = id;
  a["title"] = first_non_blank_text(element, {"name", "title", "label"}).value_or(id);
  a["kind"] = first_non_blank_text(element, {"kind", "type"}).value_or("workflow_artifact");
  // Link keys come before file paths, so an artifact that has both is addressed by its link.
  a["uri"] = text_or_null(first_non_blank_text(
      element, {"uri", "url", "href", "localPath", "absolutePath", "path"}));
  // Link keys are left out here: an artifact with only a "url" gets a uri but a null absolutePath,
  // which keeps it out of the first two choices for the primary artifact.
  a["absolutePath"] = text_or_null(first_non_blank_text(
      element, {"localPath", "absolutePath", "absolute_path", "path", "filePath", "file_path"}));
  a["contractId"] = text_or_null(contract);
  a["artifactContractId"] = text_or_null(contract);
  a["deliverySection"] =
      text_or_null(first_non_blank_text(element, {"deliverySection", "delivery_section"}));
  a["sourceRunId"] = workflow_run_id;
  a["nodeId"] = node_id;
  a["roleId"] = text_or_null(instance.role_id);
  a["projectId"] = text_or_null(instance.project_id);
  a["provenance"] = provenance("workflow", workflow_run_id, node_id, instance.id);
  // The whole reported element is kept. That is why "/metadata/deliveryChecks" and
  // "/metadata/sourceChatRunId" below find members the node set at the top level of its artifact.
  a["metadata"] = element;
  return a;
}

// The contract id a node of the definition is bound to; the node's config first, then its
// metadata (the typed config keeps only the keys it knows).
std::optional<std::string> node_contract_id(const wf::WorkflowDefinition& definition,
                                            const std::string& node_id) {
  for (const wf::WorkflowNode& node : definition.nodes) {
    if (node.id != node_id) continue;
    // The list holds copies of both values, so the id is returned as a string of its own and not
    // as a view into them.
    for (const bj::value& holder : {to_json_value(node.config), node.metadata}) {
      if (!holder.is_object()) continue;
      const bj::value* v = holder.as_object().if_contains("artifactContractId");
      // The id becomes a file name in contract_artifact, so an unsafe one is skipped. An unsafe id
      // in the config still lets the metadata be tried.
      if (v && v->is_string() && is_safe_name(v->as_string())) return std::string(v->as_string());
    }
    // The node was found but has no usable id; later nodes with the same id are not searched.
    return std::nullopt;
  }
  return std::nullopt;
}

// Returns a pointer into the instance's work pack, or null if the pack does not describe the
// contract. Callers then fall back to defaults.
const bj::object* find_contract(const bj::value& work_pack, std::string_view id) {
  if (!work_pack.is_object()) return nullptr;
  const bj::value* list = work_pack.as_object().if_contains("artifactContracts");
  if (!list || !list->is_array()) return nullptr;
  for (const bj::value& c : list->as_array()) {
    if (!c.is_object()) continue;
    const bj::value* cid = c.as_object().if_contains("id");
    if (cid && cid->is_string() && cid->as_string() == id) return &c.as_object();
  }
  return nullptr;
}

// Writes the node's output text to a workspace file named after its contract and describes that
// file. Yields nothing when the node has no contract, its text is blank or the write fails.
std::optional<bj::object> contract_artifact(const wf::WorkflowRunNode& node_run,
                                            const wf::WorkflowDefinition& definition,
                                            const company::WorkPackInstance& instance,
                                            const std::string& workflow_run_id) {
  const std::optional<std::string> contract_id = node_contract_id(definition, node_run.node_id);
  if (!contract_id) return std::nullopt;
  const bj::value* text = at_pointer(node_run.output, "/result/text");
  // The preview is a substitute only when "/result/text" is absent. A text that is present but
  // null or blank ends in no artifact, without trying the preview.
  if (text == nullptr) text = at_pointer(node_run.output, "/result/previewText");
  if (text == nullptr || !text->is_string() || is_blank(text->as_string())) return std::nullopt;
  const std::string body(text->as_string());
  const bj::object* contract = find_contract(instance.work_pack, *contract_id);
  const bj::value* kind = contract ? contract->if_contains("kind") : nullptr;
  std::string file_name;
  std::string content;
  std::string artifact_kind;
  // A contract the pack does not describe, or one of another kind, is written as Markdown.
  if (kind && kind->is_string() && kind->as_string() == "json") {
    // A text that does not parse is wrapped so the .json file still holds valid JSON: for node
    // "n1", the text Hello becomes an object with "summary" set to Hello and "sourceNodeId" set to
    // n1.
    auto parsed = json::parse(body);
    const bj::value value = parsed ? std::move(*parsed)
                                   : bj::value(bj::object{{"summary", body},
                                                          {"sourceNodeId", node_run.node_id}});
    content = json::write(value, json::Style::kPretty);
    file_name = *contract_id + ".json";
    artifact_kind = "json";
  } else {
    content = body;
    file_name = *contract_id + ".md";
    artifact_kind = "markdown";
  }
  auto path = wf::write_workflow_node_workspace_file(workflow_run_id, node_run.node_id, file_name,
                                                     content);
  // Leaving the entry out keeps the manifest from pointing to a file that was not written; the
  // rest of the manifest is still built.
  if (!path) return std::nullopt;
  const bj::value* title = contract ? contract->if_contains("title") : nullptr;
  // Has no "deliverySection", so these entries are passed over when the sections are grouped.
  bj::object a;
  a["artifactId"] = *contract_id;
  a["contractId"] = *contract_id;
  a["artifactContractId"] = *contract_id;
  a["title"] = title && title->is_string() ? std::string(title->as_string()) : *contract_id;
  a["kind"] = artifact_kind;
  a["uri"] = *path;
  a["absolutePath"] = *path;
  a["sourceRunId"] = workflow_run_id;
  a["nodeId"] = node_run.node_id;
  a["roleId"] = text_or_null(instance.role_id);
  a["projectId"] = text_or_null(instance.project_id);
  a["provenance"] = provenance("workflow_output", workflow_run_id, node_run.node_id, instance.id);
  return a;
}

bool non_empty_text(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() && !v->as_string().empty();
}

bool is_string_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string();
}

// Picks the artifact to show first, in four steps: the latest from a chat run, the latest contract
// artifact whose file exists, the last contract text written, then the first entry. Gives its id,
// or JSON null. The entries must be objects, as as_object() throws on others.
bj::value primary_artifact(const bj::array& artifacts, const std::optional<bj::value>& last_contract) {
  // Runs backwards so that the latest entry wins.
  for (auto it = artifacts.rbegin(); it != artifacts.rend(); ++it) {
    const bj::object& a = it->as_object();
    const bj::value* chat = at_pointer(*it, "/metadata/sourceChatRunId");
    // A null sourceChatRunId counts as none. The path must be non-empty, but the file itself is
    // not looked up in this pass.
    if (chat && !chat->is_null() && passes_delivery_checks(*it) && non_empty_text(a, "absolutePath") &&
        is_string_member(a, "artifactId")) {
      return a.at("artifactId");
    }
  }
  for (auto it = artifacts.rbegin(); it != artifacts.rend(); ++it) {
    const bj::object& a = it->as_object();
    if (!(non_empty_text(a, "contractId") || non_empty_text(a, "artifactContractId"))) continue;
    if (!non_empty_text(a, "absolutePath") || !is_string_member(a, "artifactId")) continue;
    // The error code overload turns an unreadable path into a skipped entry instead of an
    // exception.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::string(a.at("absolutePath").as_string()), ec)) continue;
    if (passes_delivery_checks(*it)) return a.at("artifactId");
  }
  // Reached when no entry passed the two searches, for example when the files are no longer there.
  if (last_contract && last_contract->is_string()) return *last_contract;
  if (!artifacts.empty()) {
    const bj::value* first = artifacts.front().as_object().if_contains("artifactId");
    if (first && first->is_string()) return *first;
  }
  return nullptr;
}

// A missing key and a run input that is not an object both give JSON null, so the manifest has the
// same keys in either case.
bj::value input_member(const wf::WorkflowRunDetail& run, std::string_view key) {
  if (!run.run.input.is_object()) return nullptr;
  const bj::value* v = run.run.input.as_object().if_contains(key);
  return v ? *v : bj::value(nullptr);
}

}  // namespace

// True when no checks were recorded, including an empty object; otherwise all must read exactly
// "passed". One "passed" and one "pending" is false, and so is a check whose value is not a
// string.
bool passes_delivery_checks(const bj::value& artifact) {
  const bj::value* checks = at_pointer(artifact, "/metadata/deliveryChecks");
  if (checks == nullptr || !checks->is_object()) return true;
  for (const auto& check : checks->as_object()) {
    if (!check.value().is_string() || check.value().as_string() != "passed") return false;
  }
  return true;
}

bool manifest_has_artifacts(const bj::value& manifest) {
  if (!manifest.is_object()) return false;
  const bj::value* a = manifest.as_object().if_contains("artifacts");
  return a && a->is_array() && !a->as_array().empty();
}

// Condenses a run into what a later run can start from: the intake, the previous brief and a list
// of artifacts. Packs other than the two named here get nothing.
std::optional<bj::value> build_native_business_reusable_summary(
    const company::WorkPackInstance& instance, const company::WorkPackInstanceRun& run,
    const bj::value& manifest, std::string_view review_status) {
  if (instance.work_pack_id != "nuvra-campaign-pack" &&
      instance.work_pack_id != "nuvra-brief-runner") {
    return std::nullopt;
  }
  const bj::object* snapshot = instance.runtime_snapshot.if_object();
  // Null for a missing member or a snapshot that is not an object, so the summary's keys do not
  // depend on the data.
  auto snapshot_member = [&](std::string_view key) {
    const bj::value* v = snapshot != nullptr ? snapshot->if_contains(key) : nullptr;
    return v != nullptr ? *v : bj::value(nullptr);
  };
  bj::array artifacts;
  const bj::object* m = manifest.if_object();
  const bj::value* listed = m != nullptr ? m->if_contains("artifacts") : nullptr;
  if (listed != nullptr && listed->is_array()) {
    for (const bj::value& a : listed->get_array()) {
      const bj::object* o = a.if_object();
      auto copied = [&](std::string_view key) {
        const bj::value* v = o != nullptr ? o->if_contains(key) : nullptr;
        return v != nullptr ? *v : bj::value(nullptr);
      };
      // Just these four members are carried over; titles, paths and the node's own metadata stay
      // in the manifest. A listed entry that is not an object still gives a row, with nulls.
      artifacts.push_back(bj::object{{"artifactId", copied("artifactId")},
                                     {"contractId", copied("contractId")},
                                     {"deliverySection", copied("deliverySection")},
                                     {"kind", copied("kind")}});
    }
  }
  return bj::value(bj::object{{"schemaVersion", "nuvra.native_business_reusable.v1"},
                              {"sourceInstanceId", instance.id},
                              {"sourceRunId", run.id},
                              {"workflowRunId", run.workflow_run_id},
                              {"workPackId", instance.work_pack_id},
                              {"reviewStatus", review_status},
                              {"intakeSnapshot", snapshot_member("intake")},
                              {"previousBrief", snapshot_member("previousBrief")},
                              {"artifactSummary", std::move(artifacts)}});
}

// Reads the finished pieces of a run and assembles them. Besides the workspace files written on
// the way, the creation time makes two manifests of the same run differ.
bj::object build_work_pack_artifact_manifest(const company::WorkPackInstance& instance,
                                             const company::WorkPackInstanceRun& run,
                                             const wf::WorkflowRunDetail& workflow_run,
                                             const std::optional<std::string>& deliverable_id,
                                             const std::optional<bj::value>& review) {
  const std::string& workflow_run_id = run.workflow_run_id;
  // Collected from all node runs whatever their status, unlike the contract texts below, but
  // appended last.
  bj::array node_artifacts;
  for (const wf::WorkflowRunNode& node_run : workflow_run.node_runs) {
    for (std::size_t i = 0; i < node_run.artifacts.size(); ++i) {
      node_artifacts.push_back(
          node_artifact(node_run.artifacts[i], i, node_run.node_id, instance, workflow_run_id));
    }
  }
  bj::array artifacts;
  // The pack's own native business files come first.
  std::vector<bj::object> runner_artifacts;
  if (instance.work_pack_id == kBriefRunnerWorkPackId) {
    runner_artifacts = build_brief_runner_artifacts(instance, workflow_run);
  } else if (instance.work_pack_id == kCampaignPackWorkPackId) {
    runner_artifacts = build_campaign_pack_artifacts(instance, workflow_run);
  }
  for (bj::object& entry : runner_artifacts) artifacts.push_back(std::move(entry));
  // Keeps the id of the latest contract text, a fallback for primary_artifact.
  std::optional<bj::value> last_contract;
  const wf::WorkflowDefinition& definition = workflow_run.run.definition_snapshot;
  if (!definition.nodes.empty()) {
    for (const wf::WorkflowRunNode& node_run : workflow_run.node_runs) {
      // Output of a node that did not succeed is not written out as a contract file.
      if (node_run.status != "success") continue;
      if (auto a = contract_artifact(node_run, definition, instance, workflow_run_id)) {
        // The id is copied before the object is moved into the list on the next line.
        last_contract = a->at("artifactId");
        artifacts.push_back(std::move(*a));
      }
    }
  }
  // Held entries stay out of `artifacts`, so they can be neither the primary artifact nor part of
  // a section. They keep their checks, so a reader can see which one did not pass.
  bj::array held;
  for (bj::value& a : node_artifacts) {
    if (passes_delivery_checks(a)) {
      artifacts.push_back(std::move(a));
      continue;
    }
    const bj::object& o = a.as_object();
    const bj::value* checks = at_pointer(a, "/metadata/deliveryChecks");
    held.push_back(bj::object{{"artifactId", o.at("artifactId")},
                              {"title", o.at("title")},
                              {"nodeId", o.at("nodeId")},
                              {"deliveryChecks", checks ? *checks : bj::value(nullptr)}});
  }
  bj::object sections;
  for (const bj::value& a : artifacts) {
    const bj::object& o = a.as_object();
    if (!non_empty_text(o, "deliverySection") || !is_string_member(o, "artifactId")) continue;
    // The lookup creates a null member for a new section, which the next line turns into an array.
    // Two artifacts in section "report" thus end up in one array, in list order.
    bj::value& section = sections[o.at("deliverySection").as_string()];
    if (!section.is_array()) section = bj::array();
    section.as_array().push_back(o.at("artifactId"));
  }
  bj::object m;
  m["schemaVersion"] = kWorkPackManifestSchema;
  m["instanceId"] = instance.id;
  m["runId"] = run.id;
  m["workflowRunId"] = workflow_run_id;
  m["workflowId"] = instance.workflow_id.value_or(workflow_run.run.workflow_id);
  m["projectId"] = text_or_null(instance.project_id);
  m["roleId"] = text_or_null(instance.role_id);
  // Has to run before `artifacts` is moved on the next line; afterwards it would see an emptied
  // list.
  m["primaryArtifactId"] = primary_artifact(artifacts, last_contract);
  m["artifacts"] = std::move(artifacts);
  m["deliverySections"] = std::move(sections);
  m["deliveryId"] = text_or_null(deliverable_id);
  m["heldForReview"] = std::move(held);
  // These come from the run's input, not from the instance, so they show what the run was started
  // with even if the instance has changed since.
  m["sourceWorkPackSnapshot"] = input_member(workflow_run, "workPackSnapshot");
  m["sourceRuntimeSnapshot"] = input_member(workflow_run, "runtimeSnapshot");
  m["sourceSelectedCapabilityIds"] = input_member(workflow_run, "selectedCapabilityIds");
  m["sourceReusableRevisionId"] = input_member(workflow_run, "sourceReusableRevisionId");
  // Without a review the member is an empty object, not null, so readers can look up its status
  // directly.
  m["review"] = review ? *review : bj::value(bj::object());
  m["createdAt"] = now_rfc3339();
  return m;
}

}  // namespace nuvra::commands::opc_templates
