#include "commands/opc_templates/brief_runner_artifacts.h"

#include <array>
#include <system_error>

#include <boost/json.hpp>

#include "domain/workflow/node_workspace_files.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace wf = domain::workflow;

constexpr std::array<std::string_view, 30> kRunnerPayloadKeys = {
    "briefPreviewMd",  "brief_preview_md",  "briefPreview",       "briefSourceMd",
    "brief_source_md", "sourceIndex",       "source_index",       "decisionLog",
    "decision_log",    "campaignBriefMd",   "campaign_brief_md",  "campaignBrief",
    "offerMatrix",     "offer_matrix",      "audienceMap",        "audience_map",
    "channelPlan",     "channel_plan",      "creativeVariantsMd", "creative_variants_md",
    "creativeVariants", "launchChecklist",  "launch_checklist",   "metricsSheet",
    "metrics_sheet",   "reviewReportMd",    "review_report_md",   "reviewReport",
    "nextRoundPlan",   "next_round_plan"};

constexpr std::array<std::string_view, 7> kPayloadTextPointers = {
    "/text",    "/output/text", "/content", "/message/content", "/choices/0/message/content",
    "/raw/choices/0/message/content", "/raw/output_text"};

constexpr std::string_view kFence = "```";

std::optional<bj::object> parsed_object(std::string_view text) {
  auto parsed = json::parse(text);
  if (parsed && parsed->is_object()) return parsed->as_object();
  return std::nullopt;
}

std::optional<bj::object> payload_from(const bj::value& output) {
  if (output.is_object()) {
    for (std::string_view key : kRunnerPayloadKeys) {
      if (output.as_object().contains(key)) return output.as_object();
    }
  }
  for (std::string_view pointer : kPayloadTextPointers) {
    std::error_code ec;
    const bj::value* found = output.find_pointer(pointer, ec);
    if (found == nullptr || !found->is_string()) continue;
    if (auto object = json_object_in_text(found->as_string())) return object;
  }
  if (output.is_object()) {
    if (const bj::value* raw = output.as_object().if_contains("raw")) {
      if (auto inner = payload_from(*raw)) return inner;
      if (raw->is_string()) return json_object_in_text(raw->as_string());
    }
  }
  return std::nullopt;
}

bj::object intake_source() {
  return bj::object{{"id", "intake"},
                    {"kind", "work_pack_intake"},
                    {"title", "Brief intake"},
                    {"coverage", bj::array{"topic", "audience", "decisionGoal", "sourceMaterials"}},
                    {"reliability", "user_provided"}};
}

bj::object workflow_run_source(const domain::company::WorkPackInstance& instance,
                               const wf::WorkflowRunDetail& detail, const bj::array& refs) {
  return bj::object{{"id", "workflow_run"},
                    {"kind", "workflow_run"},
                    {"title", "Brief Runner workflow run"},
                    {"coverage", bj::array{"generated_brief", "structured_artifact_manifest"}},
                    {"reliability", "system_generated"},
                    {"workflowRunId", detail.run.id},
                    {"workPackInstanceId", instance.id},
                    {"sourceRefs", refs}};
}

bool has_object_with_id(const bj::array& items, std::string_view id) {
  for (const bj::value& item : items) {
    if (item.is_object()) {
      const bj::value* found = item.as_object().if_contains("id");
      if (found != nullptr && found->is_string() && found->as_string() == id) return true;
    }
  }
  return false;
}

bj::array& array_slot(bj::object& document, std::string_view key) {
  bj::value& slot = document[key];
  if (!slot.is_array()) slot = bj::array();
  return slot.as_array();
}

}  // namespace

bj::object read_runner_intake(const domain::company::WorkPackInstance& instance,
                              const wf::WorkflowRunDetail& detail) {
  if (instance.runtime_snapshot.is_object()) {
    const bj::value* intake = instance.runtime_snapshot.as_object().if_contains("intake");
    if (intake != nullptr && intake->is_object()) return intake->as_object();
  }
  if (detail.run.input.is_object()) {
    if (const bj::value* task = detail.run.input.as_object().if_contains("task")) {
      if (task->is_object()) return task->as_object();
      if (task->is_string()) {
        if (auto parsed = parsed_object(task->as_string())) return std::move(*parsed);
      }
    }
  }
  return bj::object();
}

std::string intake_text_or_default(const bj::object& intake,
                                   std::initializer_list<std::string_view> keys,
                                   std::string_view fallback) {
  for (std::string_view key : keys) {
    const bj::value* value = intake.if_contains(key);
    if (value != nullptr && value->is_string() && !is_blank(value->as_string())) {
      return std::string(trim(std::string_view(value->as_string())));
    }
  }
  return std::string(fallback);
}

std::optional<bj::object> json_object_in_text(std::string_view text) {
  std::string_view body = trim(text);
  if (body.empty()) return std::nullopt;
  const bool fenced = body.size() >= 2 * kFence.size() && body.starts_with(kFence) &&
                      body.ends_with(kFence);
  if (fenced) {
    std::string_view inner = body.substr(kFence.size(), body.size() - 2 * kFence.size());
    if (inner.starts_with("json")) inner.remove_prefix(4);
    body = trim(inner);
  }
  if (auto object = parsed_object(body)) return object;
  const std::size_t open = body.find('{');
  const std::size_t close = body.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  return parsed_object(body.substr(open, close - open + 1));
}

std::optional<bj::object> runner_payload_from_output(const bj::value& output) {
  return payload_from(output);
}

std::optional<bj::object> last_runner_payload(const wf::WorkflowRunDetail& detail) {
  for (auto it = detail.node_runs.rbegin(); it != detail.node_runs.rend(); ++it) {
    if (auto payload = payload_from(it->output)) return payload;
  }
  return std::nullopt;
}

std::optional<std::string> payload_text(const std::optional<bj::object>& payload,
                                        std::initializer_list<std::string_view> keys) {
  if (!payload) return std::nullopt;
  for (std::string_view key : keys) {
    const bj::value* value = payload->if_contains(key);
    if (value != nullptr && value->is_string() && !is_blank(value->as_string())) {
      return std::string(trim(std::string_view(value->as_string())));
    }
  }
  return std::nullopt;
}

std::optional<bj::value> payload_document(const std::optional<bj::object>& payload,
                                          std::string_view key, std::string_view alternate) {
  if (!payload) return std::nullopt;
  for (std::string_view name : {key, alternate}) {
    const bj::value* value = payload->if_contains(name);
    if (value != nullptr && (value->is_array() || value->is_object())) return *value;
  }
  return std::nullopt;
}

bj::array runner_source_refs(const domain::company::WorkPackInstance& instance,
                             const wf::WorkflowRunDetail& detail) {
  return bj::array{
      bj::object{{"sourceKind", "work_pack_instance"}, {"sourceId", instance.id}},
      bj::object{{"sourceKind", "workflow_run"}, {"sourceId", detail.run.id}},
      bj::object{{"sourceKind", "work_pack_intake"}, {"sourceId", instance.id + ":intake"}}};
}

bj::object complete_runner_document(const bj::value& document, std::string_view schema,
                                    const domain::company::WorkPackInstance& instance,
                                    const wf::WorkflowRunDetail& detail,
                                    const bj::array& source_refs,
                                    const std::optional<bj::value>& previous_brief_ref) {
  bj::object out = document.is_object() ? document.as_object() : bj::object();
  auto add = [&](std::string_view key, bj::value value) {
    if (!out.contains(key)) out[key] = std::move(value);
  };
  add("schemaVersion", bj::value(schema));
  add("workflowRunId", bj::value(detail.run.id));
  add("workPackInstanceId", bj::value(instance.id));
  add("sourceRefs", source_refs);
  if (previous_brief_ref) add("previousBriefRef", *previous_brief_ref);
  return out;
}

bj::object pack_runner_artifact_entry(const domain::company::WorkPackInstance& instance,
                                      const wf::WorkflowRunDetail& detail,
                                      const bj::array& source_refs,
                                      const std::optional<bj::value>& previous_brief_ref,
                                      const PackRunnerArtifactSpec& spec) {
  bj::value path = nullptr;
  if (auto written = wf::write_workflow_node_workspace_file(detail.run.id, kNativeBusinessNodeId,
                                                            spec.file_name, spec.content)) {
    path = bj::value(*written);
  }
  bj::object provenance{{"source", "native_business_work_pack_assembler"},
                        {"sourceRunId", detail.run.id},
                        {"sourceRefs", source_refs}};
  bj::object entry{
      {"artifactId", spec.artifact_id},
      {"contractId", spec.artifact_id},
      {"title", spec.file_name},
      {"kind", spec.kind},
      {"fileName", spec.file_name},
      {"uri", path},
      {"absolutePath", path},
      {"sourceRunId", detail.run.id},
      {"nodeId", kNativeBusinessNodeId},
      {"roleId", instance.role_id ? bj::value(*instance.role_id) : nullptr},
      {"projectId", instance.project_id ? bj::value(*instance.project_id) : nullptr},
      {"deliverySection", spec.delivery_section},
      {"schemaVersion", "nuvra.native_business_artifact.v1"},
      {"sourceRefs", source_refs},
      {"metadata", bj::object{{"contractId", spec.artifact_id},
                              {"deliverySection", spec.delivery_section},
                              {"fileName", spec.file_name}}}};
  if (spec.structured) entry["structured"] = *spec.structured;
  if (previous_brief_ref) {
    entry["previousBriefRef"] = *previous_brief_ref;
    provenance["previousBriefRef"] = *previous_brief_ref;
  }
  entry["provenance"] = std::move(provenance);
  return entry;
}

std::string runner_pretty_json(const bj::value& value) {
  return json::write(value, json::Style::kPretty);
}

std::vector<bj::object> build_brief_runner_artifacts(const domain::company::WorkPackInstance& instance,
                                                     const wf::WorkflowRunDetail& detail) {
  const bj::object intake = read_runner_intake(instance, detail);
  const std::string topic = intake_text_or_default(intake, {"topic"}, "Untitled brief");
  const std::string audience = intake_text_or_default(intake, {"audience"}, "Business audience");
  const std::string goal =
      intake_text_or_default(intake, {"decisionGoal", "decision_goal"}, "Decision to make");
  const std::string materials =
      intake_text_or_default(intake, {"sourceMaterials", "source_materials"}, "Intake notes");
  const std::string constraints =
      intake_text_or_default(intake, {"constraints"}, "No explicit constraints");
  const std::optional<bj::object> payload = last_runner_payload(detail);
  const bj::array refs = runner_source_refs(instance, detail);

  const std::string preview =
      payload_text(payload, {"briefPreviewMd", "brief_preview_md", "briefPreview", "preview"})
          .value_or("# Brief: " + topic + "\n\n## Audience\n" + audience +
                    "\n\n## Decision Goal\n" + goal + "\n\n## Constraints\n" + constraints +
                    "\n");
  const std::string source =
      payload_text(payload, {"briefSourceMd", "brief_source_md", "briefSource", "source"})
          .value_or("# Brief Source\n\n## Topic\n" + topic + "\n\n## Source Materials\n" +
                    materials + "\n\n## Intake Snapshot\n```json\n" +
                    runner_pretty_json(bj::value(intake)) + "\n```\n");

  const bj::value default_index = bj::object{
      {"schemaVersion", "nuvra.brief_source_index.v1"},
      {"workflowRunId", detail.run.id},
      {"workPackInstanceId", instance.id},
      {"sourceRefs", refs},
      {"sources", bj::array{intake_source(), workflow_run_source(instance, detail, refs)}}};
  bj::object index = complete_runner_document(
      payload_document(payload, "sourceIndex", "source_index").value_or(default_index),
      "nuvra.brief_source_index.v1", instance, detail, refs, std::nullopt);
  {
    bj::array& sources = array_slot(index, "sources");
    if (!has_object_with_id(sources, "intake")) sources.push_back(intake_source());
    const bool only_run_source = sources.size() == 1 && has_object_with_id(sources, "workflow_run");
    if (sources.size() < 2 && !only_run_source) {
      sources.push_back(workflow_run_source(instance, detail, refs));
    }
  }

  const bj::object goal_entry{{"id", "decision-goal"},
                              {"question", goal},
                              {"decision", "Use the brief recommendation as the campaign planning input."},
                              {"basisSourceIds", bj::array{"intake"}},
                              {"status", "ready_for_campaign"},
                              {"owner", "work_pack_owner"}};
  const bj::object traceability{
      {"id", "traceability-check"},
      {"question", "Is there enough provenance to reuse this brief in Campaign Pack?"},
      {"decision",
       "Keep source index and workflow provenance attached to downstream campaign artifacts."},
      {"basisSourceIds", bj::array{"intake", "workflow_run"}},
      {"status", "approved_for_reuse"},
      {"owner", "work_pack_owner"},
      {"sourceRefs", refs}};
  const bj::value default_log = bj::object{{"schemaVersion", "nuvra.brief_decision_log.v1"},
                                           {"workflowRunId", detail.run.id},
                                           {"workPackInstanceId", instance.id},
                                           {"decisions", bj::array{goal_entry, traceability}}};
  bj::object log = complete_runner_document(
      payload_document(payload, "decisionLog", "decision_log").value_or(default_log),
      "nuvra.brief_decision_log.v1", instance, detail, refs, std::nullopt);
  {
    bj::array& decisions = array_slot(log, "decisions");
    if (decisions.empty()) decisions.push_back(goal_entry);
    if (decisions.size() < 2) decisions.push_back(traceability);
  }

  const bj::value index_value(std::move(index));
  const bj::value log_value(std::move(log));
  const PackRunnerArtifactSpec specs[] = {
      {"brief_preview", "brief_preview.md", "markdown", "Brief", preview, std::nullopt},
      {"brief_source", "brief_source.md", "markdown", "Sources", source, std::nullopt},
      {"source_index", "source_index.json", "json", "Sources", runner_pretty_json(index_value),
       index_value},
      {"decision_log", "decision_log.json", "json", "Decisions", runner_pretty_json(log_value),
       log_value}};
  std::vector<bj::object> entries;
  for (const PackRunnerArtifactSpec& spec : specs) {
    entries.push_back(pack_runner_artifact_entry(instance, detail, refs, std::nullopt, spec));
  }
  return entries;
}

}  // namespace nuvra::commands::opc_templates
