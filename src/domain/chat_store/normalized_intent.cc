// Contract checks, canonical copy and routing preflight of normalized chat intents.
#include "domain/chat_store/normalized_intent.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "utils/text.h"

namespace nuvra::domain::chat_store {
namespace {

namespace bj = boost::json;

// Checks a chat intent against its contract, writes it back as canonical JSON, and derives a
// routing document from it. Both public builders go through the same read and validation, so an
// intent refused by one is refused by the other with the same text. The routing builder walks a
// fixed table of roles, looks up the plan step that the selection names for each, and turns it
// into a stage. Approval kinds from the selection and from the stages are then merged, and they
// decide the overall status.
constexpr std::string_view kIntentKind = "nuvra_normalized_chat_intent";
constexpr std::string_view kOwner = "nuvra-runtime-layer";

// One role that can become a stage. The member pointer says which step id of the selection to
// read, so a new role needs only a row here, plus a new Extra value when its stage carries members
// no other role has.
struct StageRow {
  std::optional<std::string> NuvraNormalizedChatIntentSelection::*step;
  std::string_view lane;
  std::string_view contract;
  std::string_view action;
  bool approval;
  enum class Extra { kNone, kPresentation, kSkill, kTarget, kOffice } extra;
};

using S = NuvraNormalizedChatIntentSelection;
using E = StageRow::Extra;
// Row order is the order of the stages in the output, whatever order the plan lists its steps in.
// A selected role without a row here yields no stage, and its step id is not looked up.
constexpr StageRow kRows[] = {
    {&S::search_step_id, "nuvra_capability", "nuvra.capability.web_search", "web.search", false,
     E::kNone},
    {&S::presentation_workflow_step_id, "presentation_workflow", "nuvra.presentation.workflow.run",
     "presentation.workflow.run", false, E::kPresentation},
    {&S::skill_workflow_enhance_step_id, "nuvra_skill_runner", "nuvra.skill.runner",
     "skill.workflow.enhance", false, E::kSkill},
    {&S::skill_artifact_enhance_step_id, "nuvra_skill_runner", "nuvra.skill.runner",
     "skill.artifact.enhance", false, E::kSkill},
    {&S::skill_invoke_step_id, "nuvra_skill_runner", "nuvra.skill.runner", "skill.invoke", false,
     E::kSkill},
    {&S::mcp_tool_call_step_id, "nuvra_mcp", "nuvra.mcp.tool.call", "mcp.tool.call", true,
     E::kTarget},
    {&S::mcp_resource_read_step_id, "nuvra_mcp", "nuvra.mcp.resource.read", "mcp.resource.read",
     false, E::kTarget},
    {&S::knowledge_resource_read_step_id, "nuvra_capability", "nuvra.knowledge.resource_read",
     "knowledge.resource.read", false, E::kNone},
    {&S::office_artifact_step_id, "nuvra_office_artifact", "nuvra.office.artifact.quick_create",
     "office.artifact.create", false, E::kOffice},
    {&S::adapter_step_id, "adapter_executor", "nuvra.adapter.respond", "adapter.respond", false,
     E::kNone},
};

// Gives null both for an absent key and for a value that is not a string, so callers leave such a
// member out instead of failing.
const bj::value* text_at(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? v : nullptr;
}

// The text members of a step's "skill" or "target" object that a stage names.
bj::object summary_of(const bj::object& object) {
  // Members outside this list are dropped, and so are listed ones that are not text: a target with
  // "status":3 loses its status. The list also fixes the member order of the copy.
  static constexpr std::string_view kKeys[] = {"id",        "name",     "kind",     "source",
                                               "sourceRef", "serverId", "toolName", "status"};
  bj::object out;
  for (std::string_view key : kKeys) {
    if (const bj::value* v = text_at(object, key)) out[key] = *v;
  }
  return out;
}

bj::array texts(const std::vector<std::string>& list) {
  bj::array out;
  for (const std::string& t : list) out.emplace_back(t);
  return out;
}

// Reading comes first, so a missing field or a wrong type is reported before any contract check
// runs.
Result<NuvraNormalizedChatIntentEnvelope> read_and_validate(const bj::value& value) {
  NUVRA_TRY_LET(NuvraNormalizedChatIntentEnvelope envelope, read_normalized_chat_intent(value));
  NUVRA_TRY(validate_normalized_intent(envelope));
  return envelope;
}

}  // namespace

// The scan is linear, which suits short lists. Duplicates already in the list stay as they are;
// only the new text is compared.
void push_unique_text(std::vector<std::string>& list, std::string_view text) {
  if (std::ranges::find(list, text) == list.end()) list.emplace_back(text);
}

// Returns at the first failure, so the order of the checks decides which message a caller sees
// when several members are wrong. Tests compare these texts literally.
Status validate_normalized_intent(const NuvraNormalizedChatIntentEnvelope& e) {
  if (e.kind != kIntentKind) return fail("normalizedIntentJson.kind must be {}", kIntentKind);
  if (e.schema_version != 1) return fail("normalizedIntentJson.schemaVersion must be 1");
  if (e.owner != kOwner) return fail("normalizedIntentJson.owner must be {}", kOwner);
  if (is_blank(e.planner)) return fail("normalizedIntentJson.planner cannot be empty");
  // The finite check is needed for NaN, which compares false with both bounds and would otherwise
  // pass. Both 0 and 1 are allowed.
  if (!std::isfinite(e.confidence) || e.confidence < 0 || e.confidence > 1) {
    return fail("normalizedIntentJson.confidence must be between 0 and 1");
  }
  if (is_blank(e.created_at)) return fail("normalizedIntentJson.createdAt cannot be empty");
  // A plan that is not an object gives null here, leaves the version null as well, and is refused
  // below with the version message. This is why the plan pointer can be used without a further
  // check once the version has passed.
  const bj::object* plan = e.plan.if_object();
  const bj::value* version = plan ? plan->if_contains("schemaVersion") : nullptr;
  // Both integer kinds are accepted, because a parsed 1 is signed while a value built in code may
  // be unsigned. A floating 1.0 is refused.
  const bool version_one =
      version != nullptr && ((version->is_int64() && version->as_int64() == 1) ||
                             (version->is_uint64() && version->as_uint64() == 1));
  if (!version_one) return fail("normalizedIntentJson.plan.schemaVersion must be 1");
  const bj::value* steps = plan->if_contains("steps");
  if (steps == nullptr || !steps->is_array()) {
    return fail("normalizedIntentJson.plan.steps must be an array");
  }
  return ok();
}

Result<bj::value> canonical_normalized_intent(const bj::value& value) {
  NUVRA_TRY_LET(NuvraNormalizedChatIntentEnvelope envelope, read_and_validate(value));
  return to_json_value(envelope);
}

Result<bj::value> build_routing_preflight(const bj::value& value) {
  NUVRA_TRY_LET(NuvraNormalizedChatIntentEnvelope intent, read_and_validate(value));
  // Validation has already shown that the plan is an object with a steps array; without it these
  // accessors could throw.
  const bj::array& steps = intent.plan.as_object().at("steps").as_array();
  // Starts with the selection's own kinds, so they precede those the stages add.
  std::vector<std::string> kinds = intent.selection.approval_kinds;
  bj::array stages;
  for (const StageRow& row : kRows) {
    const std::optional<std::string>& id = intent.selection.*row.step;
    // Only an absent id skips the role. An empty text is still looked up among the steps.
    if (!id) continue;
    // Takes the first step with this id, so a later step repeating it is ignored. Steps that are
    // not objects or have no text id are passed over.
    const auto found = std::ranges::find_if(steps, [&](const bj::value& s) {
      const bj::object* o = s.if_object();
      const bj::value* sid = o ? text_at(*o, "id") : nullptr;
      return sid != nullptr && sid->as_string() == *id;
    });
    // One selected step that is missing refuses the whole document; stages already built are
    // discarded.
    if (found == steps.end()) {
      return fail("normalizedIntentJson.selection references missing plan step `{}`", *id);
    }
    const bj::object& step = found->as_object();
    bj::object stage;
    if (const bj::value* v = text_at(step, "kind")) stage["kind"] = *v;
    if (const bj::value* v = text_at(step, "inputFrom")) stage["inputFrom"] = *v;
    // Keeps only the text entries, so [1,"a",null] becomes ["a"]. The member is left out when
    // nothing remains.
    if (const bj::value* deps = step.if_contains("dependsOn"); deps && deps->is_array()) {
      bj::array texts_only;
      for (const bj::value& d : deps->as_array()) {
        if (d.is_string()) texts_only.push_back(d);
      }
      if (!texts_only.empty()) stage["dependsOn"] = std::move(texts_only);
    }
    stage["executionLane"] = row.lane;
    stage["executorContract"] = row.contract;
    stage["status"] = row.approval ? "blocked_pending_approval" : "ready";
    bj::array approval_kinds;
    if (row.approval) approval_kinds.emplace_back(row.action);
    stage["approval"] = bj::object{{"required", row.approval}, {"kinds", approval_kinds}};
    stage["stepId"] = *id;
    stage["intentAction"] = row.action;
    // Adds the members that only some roles carry. Optional ones are copied only when the step has
    // them in the expected type.
    switch (row.extra) {
      case E::kNone:
        break;
      case E::kPresentation:
        if (const bj::value* v = text_at(step, "workflowId")) stage["workflowId"] = *v;
        stage["primaryPreview"] = "html_deck_v1";
        stage["exportDerivatives"] = bj::array{"pptx", "pdf"};
        stage["artifactFirst"] = true;
        break;
      case E::kSkill:
        stage["skillAction"] = row.action;
        if (const bj::value* v = step.if_contains("skill"); v && v->is_object()) {
          stage["skill"] = summary_of(v->as_object());
        }
        break;
      case E::kTarget:
        if (const bj::value* v = step.if_contains("target"); v && v->is_object()) {
          stage["target"] = summary_of(v->as_object());
        }
        break;
      case E::kOffice:
        if (const bj::value* v = text_at(step, "artifactId")) stage["artifactId"] = *v;
        if (const bj::value* v = text_at(step, "format")) stage["format"] = *v;
        break;
    }
    stages.push_back(std::move(stage));
  }
  // Collects the kinds the stages require, without repeating one the selection already listed.
  // This must run before the stages are moved into the document.
  for (const bj::value& stage : stages) {
    for (const bj::value& k : stage.at("approval").at("kinds").as_array()) {
      push_unique_text(kinds, k.as_string());
    }
  }
  // Any kind at all blocks the run, even when no stage asks for approval. The selection's
  // requiresApproval flag is not read here.
  const bool blocked = !kinds.empty();
  bj::object doc;
  doc["kind"] = "nuvra_runtime_layer_routing_preflight";
  doc["schemaVersion"] = 1;
  doc["owner"] = kOwner;
  doc["producer"] = "nuvra.backend.runtime-layer.v1";
  // Taken from the intent instead of the clock, so the same intent gives the same document.
  doc["createdAt"] = intent.created_at;
  doc["status"] = blocked ? "blocked_pending_approval" : "ready";
  doc["requiresApproval"] = blocked;
  doc["approvalKinds"] = texts(kinds);
  doc["consumedIntent"] = bj::object{{"kind", intent.kind},
                                     {"schemaVersion", intent.schema_version},
                                     {"planner", intent.planner},
                                     {"confidence", intent.confidence}};
  doc["stages"] = std::move(stages);
  return bj::value(std::move(doc));
}

}  // namespace nuvra::domain::chat_store
