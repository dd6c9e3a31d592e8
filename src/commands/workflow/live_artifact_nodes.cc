/*
 * Runs the workflow nodes that create, update and refresh live artifacts, and checks their source
 * lists as text. Each step gathers its settings from the input and the node's metadata, calls the
 * artifact store, and answers with logs, one artifact entry and an output object, or with a coded
 * step error. Update takes a version of the artifact before it writes; refresh holds a lock from
 * its start until it commits or cancels. The three share one provenance base, to which each adds
 * its own details before the keys are sorted.
 */
#include "commands/workflow/live_artifact_nodes.h"

#include <algorithm>

#include <boost/json.hpp>

#include "domain/live_artifacts/connection_sources.h"
#include "domain/live_artifacts/inputs.h"
#include "domain/live_artifacts/model.h"
#include "domain/live_artifacts/refresh.h"
#include "domain/live_artifacts/sources.h"
#include "domain/live_artifacts/store.h"
#include "domain/live_artifacts/versions.h"
#include "domain/workflow/step_dispatcher.h"
#include "invoke/args.h"
#include "utils/json_members.h"
#include "utils/text.h"

namespace nuvra::commands::workflow {

namespace {

namespace bj = boost::json;
namespace la = domain::live_artifacts;
namespace wf = domain::workflow;

// Already wrapped as std::unexpected, so a step can return it directly as its result.
std::unexpected<NodeStepError> step_error(std::string code, std::string message) {
  return std::unexpected(NodeStepError{std::move(code), std::move(message)});
}

// Used for the first lookup and also for later store calls that no longer find the artifact, so
// both report the same code.
std::unexpected<NodeStepError> not_found(std::string_view id) {
  return step_error("live_artifact_not_found", "live artifact 不存在: " + std::string(id));
}

// Gives nothing for an absent, non-string or blank value and trims the rest: "  a " becomes "a",
// while the number 42 gives nothing and is not turned into text.
std::optional<std::string> as_text(const std::optional<bj::value>& v) {
  if (!v || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(trim(v->get_string()));
}

// Keeps the key in the output with a null under it, so a reader finds the same keys whether or not
// the record has a path.
bj::value or_null(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

std::string uri_of(std::string_view id) {
  return std::string(kLiveArtifactUriPrefix) + std::string(id);
}

// The value under the first of the keys the object holds.
const bj::value* first_key(const bj::object& o, std::initializer_list<std::string_view> keys) {
  // The order of the list decides, not the order in the object. A key that is present with null
  // counts as found and ends the search.
  for (std::string_view k : keys)
    if (const bj::value* v = o.if_contains(k)) return v;
  return nullptr;
}

// What the three steps' provenance has in common. The caller adds its own keys and then sorts, so
// the order here does not reach the result.
bj::object base_provenance(const LiveArtifactNodeCall& c) {
  return bj::object{{"source", "workflow"},
                    {"workflowId", c.run.workflow_id},
                    {"workflowVersion", c.run.workflow_version},
                    {"workflowRunId", c.run.id},
                    {"nodeId", c.node.id},
                    {"nodeName", c.node.name},
                    {"nodeType", c.node.type},
                    {"attempt", c.attempt}};
}

// Boost.JSON objects keep insertion order, so the members are rebuilt in key order to give the
// same layout every time. This works on the top level alone; nested objects must be sorted by the
// caller before they go in. Taking the object by value allows the members to be moved out.
bj::object sorted(bj::object o) {
  std::vector<std::pair<std::string, bj::value>> items;
  for (auto& kv : o) items.emplace_back(std::string(kv.key()), std::move(kv.value()));
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  bj::object out;
  for (auto& [k, v] : items) out.emplace(k, std::move(v));
  return out;
}

// The node's one artifact: the record with its files and the step's provenance.
bj::object artifact_entry(const la::LiveArtifactRecord& r, const bj::object& provenance) {
  // Used by create and refresh. Update writes its own entry, which carries a version id in place
  // of the two paths.
  return bj::object{{"artifactId", r.artifact_id},
                    {"id", r.artifact_id},
                    {"kind", "live_artifact"},
                    {"manifestPath", or_null(r.manifest_path)},
                    {"name", r.title},
                    {"previewPath", or_null(r.preview_path)},
                    {"provenance", provenance},
                    {"uri", uri_of(r.artifact_id)},
                    {"workspaceId", r.workspace_id}};
}

}  // namespace

// Accepts the camel-case and the snake-case spelling, compared exactly. Nothing is returned for
// other node types, which is how the source check below skips them.
std::optional<LiveArtifactNodeKind> live_artifact_node_kind(std::string_view t) {
  if (t == "liveArtifactCreate" || t == "live_artifact_create")
    return LiveArtifactNodeKind::kCreate;
  if (t == "liveArtifactRefresh" || t == "live_artifact_refresh")
    return LiveArtifactNodeKind::kRefresh;
  if (t == "liveArtifactUpdate" || t == "live_artifact_update")
    return LiveArtifactNodeKind::kUpdate;
  return std::nullopt;
}

// Searches up to four places: the input's liveArtifact, the input, the metadata's liveArtifact,
// the metadata. The first place that holds one of the keys wins, so a title in the input beats one
// in the metadata's liveArtifact. A null found there is returned as a JSON null and not as
// "nothing", so a caller's value_or default is not applied to it. The result is a copy.
std::optional<bj::value> find_live_artifact_node_value(
    const wf::WorkflowNode& node, const bj::value& input,
    std::initializer_list<std::string_view> keys) {
  std::vector<const bj::object*> places;
  auto add = [&](const bj::value& v) {
    if (const bj::object* o = v.if_object()) {
      // The nested object goes in ahead of the object that holds it, so the more specific setting
      // is found first.
      const bj::value* nested = o->if_contains("liveArtifact");
      if (nested && nested->is_object()) places.push_back(&nested->get_object());
      places.push_back(o);
    }
  };
  add(input);
  add(node.metadata);
  for (const bj::object* place : places)
    if (const bj::value* v = first_key(*place, keys)) return *v;
  return std::nullopt;
}

// A parsed object has one value per key, so a repeated key shows only in the text. This walks the
// parsed nodes and their text side by side; nodes_text must therefore be the array the nodes came
// from, in the same order. The first source that cannot be read as a descriptor ends the check
// with its error.
Status check_live_artifact_node_source_texts(const std::vector<wf::WorkflowNode>& nodes,
                                             std::string_view nodes_text) {
  const std::initializer_list<std::string_view> kSources = {"sourcesJson", "sources"};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!live_artifact_node_kind(nodes[i].type)) continue;
    const bj::object* metadata = nodes[i].metadata.if_object();
    std::optional<std::string_view> place_text =
        json::member_text_at(json::element_text(nodes_text, i), {"metadata"});
    // Metadata whose text repeats no key needs no closer look, which ends the work for such a node
    // before its sources are searched.
    if (!metadata || !place_text || !json::names_a_key_twice(*place_text)) continue;
    // The places a node reads its sources from, in its order: "liveArtifact", then the metadata.
    const bj::object* place = metadata;
    // The nested object is chosen only if it holds a source key itself; otherwise the metadata
    // stays the place, as in the node's own lookup. Object and text must move together, or the
    // elements below would be compared with the wrong text.
    const bj::value* nested = metadata->if_contains("liveArtifact");
    if (nested && nested->is_object() && first_key(nested->get_object(), kSources)) {
      place = &nested->get_object();
      place_text = json::member_text(*place_text, "liveArtifact");
    }
    const bj::value* sources = first_key(*place, kSources);
    if (!sources || !sources->is_array() || !place_text) continue;
    // Prefers sourcesJson exactly as kSources does, so the text belongs to the same list that
    // first_key returned.
    const auto sources_text = json::member_text(
        *place_text, place->if_contains("sourcesJson") ? "sourcesJson" : "sources");
    for (std::size_t k = 0; sources_text && k < sources->get_array().size(); ++k) {
      const auto element = json::element_text_at(sources_text, k);
      // Elements without a repeated key are left alone here. For the others the descriptor read is
      // thrown away; its error is the purpose of the call.
      if (!element || !json::names_a_key_twice(*element)) continue;
      auto read = invoke::read_record_text<la::LiveArtifactSourceDescriptor>(*element);
      if (!read) return fail("parse live artifact source descriptor failed: {}", read.error());
    }
  }
  return ok();
}

// The type and blank test comes after the search, so a blank value in an earlier place hides a
// good one later. With title "" in the input and "Sales" in the metadata, the result is nothing,
// and create then uses the node's name.
std::optional<std::string> find_live_artifact_node_string(
    const wf::WorkflowNode& node, const bj::value& input,
    std::initializer_list<std::string_view> keys) {
  return as_text(find_live_artifact_node_value(node, input, keys));
}

std::optional<std::string> resolve_node_artifact_id(const wf::WorkflowNode& node,
                                                    const bj::value& input) {
  // An id given directly wins over one inside a reference.
  if (auto id = find_live_artifact_node_string(node, input, {"artifactId", "artifact_id"}))
    return id;
  // The artifactRef object has the shape these steps put in their own output, so an earlier step's
  // output can serve as the input here. A reference that is plain text yields nothing.
  auto ref = find_live_artifact_node_value(node, input, {"artifactRef", "artifact_ref"});
  if (!ref || !ref->is_object()) return std::nullopt;
  const bj::value* id = first_key(ref->get_object(), {"artifactId", "artifact_id"});
  return id ? as_text(*id) : std::nullopt;
}

// Looks in the summary stored on the record and opens no file. The result is a copy, because the
// summary it points into is a local value.
std::optional<bj::value> read_live_artifact_manifest_pointer(const la::LiveArtifactRecord& record,
                                                             std::string_view pointer) {
  bj::value summary = record.manifest_summary_json;
  // A summary kept as text is parsed; text that is no JSON holds nothing.
  if (summary.is_string()) {
    boost::system::error_code ec;
    summary = bj::parse(summary.get_string(), ec);
    if (ec) return std::nullopt;
  }
  boost::system::error_code ec;
  // A path that is malformed and one that leads nowhere both end as "nothing".
  const bj::value* found = summary.find_pointer(pointer, ec);
  if (ec || found == nullptr) return std::nullopt;
  return *found;
}

// Reads the manifest file itself, where the function above uses the summary on the record. Refresh
// takes the sources from here; update takes the actions from the summary.
std::optional<bj::value> live_artifact_manifest_pointer(const la::LiveArtifactRecord& record,
                                                        std::string_view pointer) {
  if (!record.manifest_path) return std::nullopt;
  // A manifest that cannot be read or parsed holds nothing; the step then reports what it lacks.
  auto manifest = la::read_live_artifact_json_file(*record.manifest_path);
  if (!manifest) return std::nullopt;
  boost::system::error_code ec;
  const bj::value* found = manifest->find_pointer(pointer, ec);
  if (ec || found == nullptr) return std::nullopt;
  return *found;
}

// Walks the list from its end, so the last decision listed for this node settles the matter:
// approve followed by reject gives nothing, reject followed by approve gives the approval.
// Decisions for other nodes are passed over, and "Approve" counts like "approve".
std::optional<bj::value> project_node_approval(const LiveArtifactNodeCall& c) {
  for (auto it = c.approvals.rbegin(); it != c.approvals.rend(); ++it) {
    if (it->node_id != c.node.id) continue;
    if (ascii_lowercase(it->decision) != "approve") return std::nullopt;
    return bj::object{
        {"approvalId", "workflow:" + it->run_id + ":" + it->node_id + ":" + it->created_at},
        {"approvedAt", it->created_at},
        {"nodeId", c.node.id},
        {"operator", it->operator_name},
        {"status", "approved"},
        {"workflowRunId", c.run.id}};
  }
  return std::nullopt;
}

// Fills the create input from settings, with defaults drawn from the run and the node, so a node
// without any settings still has a title, data and a source. The store's record then supplies the
// id, paths and status in the answer.
NodeStepResult create_live_artifact_from_node(const LiveArtifactNodeCall& c) {
  auto text = [&](std::initializer_list<std::string_view> keys) {
    return find_live_artifact_node_string(c.node, c.input, keys);
  };
  auto value = [&](std::initializer_list<std::string_view> keys) {
    return find_live_artifact_node_value(c.node, c.input, keys);
  };
  const std::string title = text({"title", "name"}).value_or(c.node.name);
  la::LiveArtifactCreateInput in;
  in.title = title;
  in.kind = text({"kind"}).value_or("live_dashboard");
  in.document_format = text({"documentFormat", "document_format"});
  // The setting comes first, then the run's project, then "local" for a run without a project.
  in.workspace_id =
      text({"workspaceId", "workspace_id"}).value_or(c.run.project_id.value_or("local"));
  in.project_id = text({"projectId", "project_id"});
  if (!in.project_id) in.project_id = c.run.project_id;
  in.session_id = text({"sessionId", "session_id"});
  in.template_html = text({"templateHtml", "template_html"});
  in.preview_html = text({"previewHtml", "preview_html"});
  // The default applies when neither key is present. Data that is present but empty or null is
  // passed on as it is.
  in.data_json = value({"dataJson", "data"})
                     .value_or(bj::object{{"createdBy", "workflow"},
                                          {"nodeId", c.node.id},
                                          {"title", title},
                                          {"workflowRunId", c.run.id}});
  // Without settings the artifact names this run as its single source. An empty list in the
  // settings counts as given and stays empty.
  in.sources_json = value({"sourcesJson", "sources"})
                        .value_or(bj::array{bj::object{{"attempt", c.attempt},
                                                       {"nodeId", c.node.id},
                                                       {"type", "workflow_run"},
                                                       {"workflowId", c.run.workflow_id},
                                                       {"workflowRunId", c.run.id}}});
  // No default here: absent actions stay absent in the create input.
  in.actions_json = value({"actionsJson", "actions"});
  const bj::value node_metadata = value({"metadataJson", "metadata"}).value_or(bj::object());
  const bj::value details = value({"provenanceJson", "provenance"}).value_or(bj::object());
  in.artifact_id = text({"artifactId", "artifact_id"});
  in.run_id = c.run.id;
  in.origin = la::LiveArtifactOrigin{std::nullopt, std::string("workflow-runtime")};
  bj::array keys;
  // Records which input keys were present, not their values. They are sorted so that equal inputs
  // give the same list: {"b":1,"a":2} is noted as a, b.
  if (const bj::object* o = c.input.if_object()) {
    std::vector<std::string> names;
    for (const auto& kv : *o) names.emplace_back(kv.key());
    std::sort(names.begin(), names.end());
    for (auto& n : names) keys.emplace_back(n);
  }
  bj::object provenance = base_provenance(c);
  provenance["inputSummary"] = bj::object{{"keys", std::move(keys)}};
  // The provenance from the settings sits under a key of its own, so a nodeId or attempt in it
  // cannot replace the step's values.
  provenance["details"] = details;
  provenance = sorted(std::move(provenance));
  in.provenance_json = provenance;
  // The node's own metadata is kept apart under "input" for the same reason, beside the workflow
  // block written by this step.
  in.metadata_json =
      bj::object{{"input", node_metadata},
                 {"workflow", bj::object{{"attempt", c.attempt},
                                         {"nodeId", c.node.id},
                                         {"nodeType", c.node.type},
                                         {"workflowId", c.run.workflow_id},
                                         {"workflowRunId", c.run.id},
                                         {"workflowVersion", c.run.workflow_version}}}};
  auto created = la::create_live_artifact(in);
  if (!created) return step_error("live_artifact_create_failed", created.error().text());
  const la::LiveArtifactRecord& r = *created;
  const std::string uri = uri_of(r.artifact_id);
  bj::object ref{{"artifactId", r.artifact_id},
                 {"kind", "live_artifact"},
                 {"manifestPath", or_null(r.manifest_path)},
                 {"previewPath", or_null(r.preview_path)},
                 {"refreshStatus", r.refresh_status},
                 {"status", r.status},
                 {"title", r.title},
                 {"uri", uri},
                 {"workspaceId", r.workspace_id}};
  NodeStepOutput out;
  out.logs = {"live artifact created"};
  out.artifacts.emplace_back(artifact_entry(r, provenance));
  out.output = bj::object{{"artifactRef", std::move(ref)}, {"status", "success"}};
  return out;
}

// Takes a version of the artifact, works out the update policy and the write intent from the
// node's approval, and then writes the revision. The version id is needed in the provenance and in
// the answer, so the version has to exist before the input for the revision is built.
NodeStepResult update_live_artifact_from_node(const LiveArtifactNodeCall& c) {
  auto text = [&](std::initializer_list<std::string_view> keys) {
    return find_live_artifact_node_string(c.node, c.input, keys);
  };
  auto value = [&](std::initializer_list<std::string_view> keys) {
    return find_live_artifact_node_value(c.node, c.input, keys);
  };
  const auto id = resolve_node_artifact_id(c.node, c.input);
  if (!id)
    return step_error("live_artifact_id_required",
                      "live artifact update node " + c.node.id + " 缺少 artifactId");
  auto loaded = la::load_live_artifact_record(*id);
  if (!loaded) return step_error("live_artifact_lookup_failed", loaded.error().text());
  // The store's results have two layers: the outer one is a failed call, the inner one an artifact
  // that does not exist. Both must be tested before the record is used, and the later calls follow
  // the same pattern.
  if (!*loaded) return not_found(*id);
  const std::string label =
      text({"versionLabel", "version_label"}).value_or("Before workflow update " + c.node.id);
  la::LiveArtifactCreateVersionInput version_in;
  version_in.artifact_id = *id;
  version_in.created_by_run_id = c.run.id;
  version_in.label = label;
  version_in.metadata_json = bj::object{{"attempt", c.attempt},
                                        {"nodeId", c.node.id},
                                        {"source", "workflow"},
                                        {"workflowId", c.run.workflow_id},
                                        {"workflowRunId", c.run.id}};
  // Taken before the revision is written, so previousVersionId names the state that a reader can
  // compare with the updated one.
  auto version = la::create_live_artifact_version(version_in);
  if (!version) return step_error("live_artifact_version_create_failed", version.error().text());
  if (!*version) return not_found(*id);
  const la::LiveArtifactVersion& snapshot = **version;

  // Actions from the settings replace the artifact's own; without them the stored ones are carried
  // over, so that the other actions survive the update. Anything but an object becomes an empty
  // object.
  std::optional<bj::value> actions_found = value({"actionsJson", "actions"});
  if (!actions_found) actions_found = read_live_artifact_manifest_pointer(**loaded, "/actions");
  bj::object actions =
      actions_found && actions_found->is_object() ? actions_found->get_object() : bj::object();
  const bj::value* update_value = actions.if_contains("update");
  bj::object policy = update_value && update_value->is_object() ? update_value->get_object()
                                                                : bj::object{{"allowed", true}};
  // Set from the node's risk on every update, whatever the settings or the stored policy said.
  policy["requiresApproval"] = wf::node_is_high_risk(c.node);
  const auto approval = project_node_approval(c);
  if (approval) policy["approval"] = *approval;
  // sorted() reaches one level, so the policy is sorted here and the object around it on the next
  // line.
  actions["update"] = sorted(std::move(policy));
  actions = sorted(std::move(actions));

  // Looks for a reason in the input alone, not in the metadata: first inside writeIntent, then
  // write_intent, then at the top level. Here a blank text does not end the search as it does in
  // find_live_artifact_node_string; the next place is tried.
  std::optional<std::string> reason;
  for (std::string_view pointer : {"/writeIntent/reason", "/writeIntent/purpose",
                                   "/write_intent/reason", "/write_intent/purpose"}) {
    boost::system::error_code ec;
    const bj::value* v = c.input.find_pointer(pointer, ec);
    if (!ec && v && v->is_string() && !is_blank(v->get_string())) {
      reason = std::string(trim(v->get_string()));
      break;
    }
  }
  // Reached when neither write intent object gave a text; reason is tried before purpose.
  if (!reason)
    if (const bj::object* o = c.input.if_object())
      for (std::string_view k : {"reason", "purpose"}) {
        const bj::value* v = o->if_contains(k);
        if (v && v->is_string() && !is_blank(v->get_string())) {
          reason = std::string(trim(v->get_string()));
          break;
        }
      }
  // Guarantees a text, so the dereference in the write intent below always has a value.
  if (!reason)
    reason = "Update Live Artifact from workflow node " + c.node.id + " in run " + c.run.id + ".";
  // confirmed and riskAccepted both follow from the approval found above and nothing else. The
  // confirmation id is made of run and node without the attempt, so a second attempt of node n1 in
  // run r1 has the same id, workflow:r1:n1.
  const bj::object write_intent{{"approval", approval ? *approval : bj::value(nullptr)},
                                {"confirmationId", "workflow:" + c.run.id + ":" + c.node.id},
                                {"confirmed", approval.has_value()},
                                {"reason", *reason},
                                {"riskAccepted", approval.has_value()},
                                {"source", "workflow-live-artifact-node"}};
  bj::object provenance = base_provenance(c);
  provenance["previousVersionId"] = snapshot.version_id;
  provenance["writeIntent"] = write_intent;
  provenance["details"] = value({"provenanceJson", "provenance"}).value_or(bj::object());
  provenance = sorted(std::move(provenance));

  // Unlike create, this sets no defaults for title, templates, data or sources: a setting that was
  // not given stays unset in the input. Status and actions are filled in every time.
  la::LiveArtifactUpdateInput update;
  update.artifact_id = *id;
  update.title = text({"title", "name"});
  update.status = "ready";
  update.template_html = text({"templateHtml", "template_html"});
  update.preview_html = text({"previewHtml", "preview_html"});
  update.data_json = value({"dataJson", "data"});
  update.sources_json = value({"sourcesJson", "sources"});
  update.actions_json = actions;
  update.provenance_json = provenance;
  update.metadata_json =
      bj::object{{"workflowUpdate", bj::object{{"attempt", c.attempt},
                                               {"nodeId", c.node.id},
                                               {"previousVersionId", snapshot.version_id},
                                               {"workflowId", c.run.workflow_id},
                                               {"workflowRunId", c.run.id}}},
                 {"writeIntent", write_intent}};
  auto updated = la::refresh_live_artifact_revision(update);
  if (!updated) return step_error("live_artifact_update_failed", updated.error().text());
  if (!*updated) return not_found(*id);
  const la::LiveArtifactRecord& r = **updated;
  const std::string uri = uri_of(r.artifact_id);
  NodeStepOutput out;
  out.logs = {"live artifact updated"};
  // versionId is the version taken before the update, not a name for the new content.
  out.artifacts.emplace_back(bj::object{{"artifactId", r.artifact_id},
                                        {"id", r.artifact_id},
                                        {"kind", "live_artifact"},
                                        {"name", r.title},
                                        {"provenance", provenance},
                                        {"uri", uri},
                                        {"versionId", snapshot.version_id},
                                        {"workspaceId", r.workspace_id}});
  out.output = bj::object{{"artifactRef", bj::object{{"artifactId", r.artifact_id},
                                                     {"kind", "live_artifact"},
                                                     {"refreshStatus", r.refresh_status},
                                                     {"status", r.status},
                                                     {"title", r.title},
                                                     {"uri", uri},
                                                     {"versionId", snapshot.version_id},
                                                     {"workspaceId", r.workspace_id}}},
                          {"status", "success"},
                          {"versionRef", bj::object{{"artifactId", snapshot.artifact_id},
                                                    {"createdAt", snapshot.created_at},
                                                    {"versionId", snapshot.version_id},
                                                    {"versionPath", snapshot.version_path}}},
                          {"writeIntent", write_intent}};
  return out;
}

// Handles the refresh step alone. Everything that can be refused early, such as a missing id or
// empty sources, is tested before the lock is taken, so those returns have nothing to give back.
NodeStepResult run_live_artifact_node(const LiveArtifactNodeCall& c) {
  auto value = [&](std::initializer_list<std::string_view> keys) {
    return find_live_artifact_node_value(c.node, c.input, keys);
  };
  const auto id = resolve_node_artifact_id(c.node, c.input);
  if (!id)
    return step_error("live_artifact_id_required",
                      "live artifact refresh node " + c.node.id + " 缺少 artifactId");
  auto loaded = la::load_live_artifact_record(*id);
  if (!loaded) return step_error("live_artifact_lookup_failed", loaded.error().text());
  if (!*loaded) return not_found(*id);
  // An empty list in the settings does not lead on to the manifest; it ends in the error below, as
  // a missing or non-list value does.
  std::optional<bj::value> sources = value({"sourcesJson", "sources"});
  if (!sources) sources = live_artifact_manifest_pointer(**loaded, "/sources");
  if (!sources || !sources->is_array() || sources->get_array().empty())
    return step_error("live_artifact_sources_required",
                      "live artifact " + *id + " 没有可刷新的 sources");
  // What the resolver is given beside the sources: a context from the settings, or one made from
  // this run and its input.
  const bj::value context = value({"contextJson", "context"})
                                .value_or(bj::object{{"attempt", c.attempt},
                                                     {"nodeId", c.node.id},
                                                     {"runInput", c.run.input},
                                                     {"workflowId", c.run.workflow_id},
                                                     {"workflowRunId", c.run.id}});
  // Begins the refresh and returns its id. Commit and cancel both have to name that same id, which
  // ties them to this refresh.
  auto begun = la::prepare_live_artifact_refresh_dirs(*id);
  if (!begun) return step_error("live_artifact_refresh_begin_failed", begun.error().text());
  if (!*begun) return not_found(*id);
  const la::LiveArtifactRefreshLock lock = **begun;
  // Every failure past this point gives the lock back before it is reported.
  auto cancel = [&] {
    // The result of the cancel is dropped, so the step reports the failure that led here and not a
    // second one from the clean-up.
    la::LiveArtifactCancelRefreshInput in;
    in.artifact_id = *id;
    in.refresh_id = lock.refresh_id;
    (void)la::cancel_live_artifact_refresh(in);
  };
  // A failure of the call as a whole ends the step. Trouble with single sources arrives in the
  // errors list instead and leads to a blocked refresh.
  auto resolved = la::refresh_live_artifact_connection_source(
      la::LiveArtifactResolveSourcesInput{*sources, context});
  if (!resolved) {
    cancel();
    return step_error("live_artifact_source_resolve_failed", resolved.error().text());
  }
  bj::array errors;
  for (const auto& e : resolved->errors) errors.push_back(to_json_value(e));
  // One error is enough to block. The refresh and the step use different words for the good case,
  // "succeeded" and "success", but share "blocked".
  const bool blocked = !errors.empty();
  const std::string refresh_status = blocked ? "blocked" : "succeeded";
  const std::string step_status = blocked ? "blocked" : "success";
  bj::object provenance = base_provenance(c);
  provenance["refreshId"] = lock.refresh_id;
  provenance["refreshStatus"] = refresh_status;
  provenance["sourceResolution"] = resolved->provenance_json;
  provenance["errors"] = errors;
  provenance = sorted(std::move(provenance));
  // A blocked refresh is committed as well, with the errors in its provenance, so the step answers
  // with an output of status "blocked" and not with a step error.
  la::LiveArtifactCommitRefreshInput commit;
  commit.artifact_id = *id;
  commit.refresh_id = lock.refresh_id;
  commit.refresh_status = refresh_status;
  commit.data_json = resolved->data_json;
  // The sources used for this refresh are written back, so a list that came from the settings is
  // handed to the artifact too.
  commit.sources_json = *sources;
  commit.provenance_json = provenance;
  commit.metadata_json =
      bj::object{{"workflowRefresh", bj::object{{"attempt", c.attempt},
                                                {"blocked", blocked},
                                                {"nodeId", c.node.id},
                                                {"workflowId", c.run.workflow_id},
                                                {"workflowRunId", c.run.id}}}};
  // After a successful commit there is no cancel; the two are alternative ends of the same
  // refresh.
  auto committed = la::commit_live_artifact_refresh(commit);
  if (!committed) {
    cancel();
    return step_error("live_artifact_refresh_commit_failed", committed.error().text());
  }
  if (!*committed) {
    cancel();
    return not_found(*id);
  }
  // References into committed, which lives until the function returns; the output below copies
  // what it needs.
  const la::LiveArtifactRefreshCommitResult& done = **committed;
  const la::LiveArtifactRecord& r = done.artifact;
  const std::string uri = uri_of(r.artifact_id);
  NodeStepOutput out;
  out.logs = {"live artifact refresh " + step_status};
  out.artifacts.emplace_back(artifact_entry(r, provenance));
  // artifactRef reports the status the store returned on the record, while the refresh block
  // reports what this step decided.
  out.output = bj::object{{"artifactRef", bj::object{{"artifactId", r.artifact_id},
                                                     {"kind", "live_artifact"},
                                                     {"manifestPath", or_null(r.manifest_path)},
                                                     {"previewPath", or_null(r.preview_path)},
                                                     {"refreshId", done.refresh_id},
                                                     {"refreshStatus", r.refresh_status},
                                                     {"status", r.status},
                                                     {"title", r.title},
                                                     {"trailPath", done.trail_path},
                                                     {"uri", uri},
                                                     {"workspaceId", r.workspace_id}}},
                          {"refresh", bj::object{{"artifactId", *id},
                                                 {"committedAt", done.committed_at},
                                                 {"errors", errors},
                                                 {"refreshId", done.refresh_id},
                                                 {"refreshStatus", refresh_status},
                                                 {"status", step_status}}},
                          {"status", step_status}};
  return out;
}

}  // namespace nuvra::commands::workflow
