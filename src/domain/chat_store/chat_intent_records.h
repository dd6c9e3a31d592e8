// What a chat turn is about and how it was decided: the normalized intent a run carries, the
// adjudicator's verdicts and the governance revisions of skills.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_store {

// Plain data records tie the JSON of a chat turn's intent, its adjudication and skill revisions to
// C++ members. The NUVRA_RECORD list after a struct pairs members with JSON keys, and
// read_normalized_chat_intent relies on that pairing to turn a JSON value into an envelope or an
// error. The envelope holds counts and selection by value, the model output holds two optional
// verdicts, and the projection holds a list of omissions, so inner types come before the types
// that contain them. The structs check nothing themselves; rules between members are left to the
// code that fills or reads them.
struct NuvraNormalizedChatIntentContextCounts {
  std::int64_t skill_matches = 0;
  std::int64_t mcp_contexts = 0;
  std::int64_t knowledge_contexts = 0;
};
// The keys are camelCase while the members are snake_case, so "skillMatches" goes with
// skill_matches. A member added to the struct needs its own field entry here to take part in the
// JSON.
NUVRA_RECORD(NuvraNormalizedChatIntentContextCounts, "NuvraNormalizedChatIntentContextCounts",
             field("skillMatches", &T::skill_matches), field("mcpContexts", &T::mcp_contexts),
             field("knowledgeContexts", &T::knowledge_contexts))

struct NuvraNormalizedChatIntentSelection {
  // The thirteen step ids are independent optionals: several can be set at once, and one without a
  // value is distinct from one holding an empty string.
  std::optional<std::string> search_step_id;
  std::optional<std::string> presentation_workflow_step_id;
  std::optional<std::string> office_artifact_step_id;
  std::optional<std::string> adapter_step_id;
  std::optional<std::string> browser_step_id;
  std::optional<std::string> computer_use_step_id;
  std::optional<std::string> heartbeat_step_id;
  std::optional<std::string> skill_workflow_enhance_step_id;
  std::optional<std::string> skill_artifact_enhance_step_id;
  std::optional<std::string> skill_invoke_step_id;
  std::optional<std::string> mcp_tool_call_step_id;
  std::optional<std::string> mcp_resource_read_step_id;
  std::optional<std::string> knowledge_resource_read_step_id;
  // This flag and approval_kinds are stored separately. Nothing here derives one from the other,
  // so code that fills the selection has to keep them consistent.
  bool requires_approval = false;
  std::vector<std::string> approval_kinds;
};
NUVRA_RECORD(NuvraNormalizedChatIntentSelection, "NuvraNormalizedChatIntentSelection",
             field("searchStepId", &T::search_step_id),
             field("presentationWorkflowStepId", &T::presentation_workflow_step_id),
             field("officeArtifactStepId", &T::office_artifact_step_id),
             field("adapterStepId", &T::adapter_step_id),
             field("browserStepId", &T::browser_step_id),
             field("computerUseStepId", &T::computer_use_step_id),
             field("heartbeatStepId", &T::heartbeat_step_id),
             field("skillWorkflowEnhanceStepId", &T::skill_workflow_enhance_step_id),
             field("skillArtifactEnhanceStepId", &T::skill_artifact_enhance_step_id),
             field("skillInvokeStepId", &T::skill_invoke_step_id),
             field("mcpToolCallStepId", &T::mcp_tool_call_step_id),
             field("mcpResourceReadStepId", &T::mcp_resource_read_step_id),
             field("knowledgeResourceReadStepId", &T::knowledge_resource_read_step_id),
             field("requiresApproval", &T::requires_approval),
             field("approvalKinds", &T::approval_kinds))

struct NuvraNormalizedChatIntentEnvelope {
  std::string kind;
  // Starts at 0 when the struct is built in code, so a producer has to set it.
  // read_normalized_chat_intent adds no check of the number after reading.
  std::int64_t schema_version = 0;
  std::string created_at;
  std::string owner;
  std::string planner;
  // A plain double with no range enforced here; a reader that needs bounds must apply them.
  double confidence = 0;
  bool explicit_tool_intent = false;
  bool previous_web_search_context_available = false;
  NuvraNormalizedChatIntentContextCounts context_counts;
  boost::json::value plan;  // required; null is a value
  NuvraNormalizedChatIntentSelection selection;
};
// These keys are the contract that read_normalized_chat_intent names in its error. Renaming one
// changes which JSON can be read, including intents written before the change.
NUVRA_RECORD(NuvraNormalizedChatIntentEnvelope, "NuvraNormalizedChatIntentEnvelope",
             field("kind", &T::kind), field("schemaVersion", &T::schema_version),
             field("createdAt", &T::created_at), field("owner", &T::owner),
             field("planner", &T::planner), field("confidence", &T::confidence),
             field("explicitToolIntent", &T::explicit_tool_intent),
             field("previousWebSearchContextAvailable", &T::previous_web_search_context_available),
             field("contextCounts", &T::context_counts), field("plan", &T::plan),
             field("selection", &T::selection))

// "normalizedIntentJson does not match Nuvra normalized intent contract: <reading error>".
// Also named read_normalized_intent.
Result<NuvraNormalizedChatIntentEnvelope> read_normalized_chat_intent(
    const boost::json::value& value);

struct ChatIntentAdjudicationOutput {
  std::string choice;
  // Optional, so a verdict can name a choice without a runner-up.
  std::optional<std::string> alternative;
  std::string strength;
  std::vector<std::string> evidence_codes;
};
// Unlike the envelope above, this record is marked deny_unknown_fields, so an extra key makes the
// output a mismatch instead of being passed over. A new key therefore has to be added here before
// a producer sends it.
NUVRA_RECORD(ChatIntentAdjudicationOutput, "ChatIntentAdjudicationOutput",
             field("choice", &T::choice), field("alternative", &T::alternative),
             field("strength", &T::strength), field("evidenceCodes", &T::evidence_codes),
             deny_unknown_fields())

struct SkillSelectionAdjudicationOutput {
  // A vector keeps the order in which the ids were given, and duplicates are not filtered out.
  std::vector<std::string> ordered_ids;
  // Nothing in the type ensures that this id also occurs in ordered_ids; code using both has to
  // check that itself.
  std::optional<std::string> primary_load_required_id;
  std::string strength;
  std::vector<std::string> evidence_codes;
};
NUVRA_RECORD(SkillSelectionAdjudicationOutput, "SkillSelectionAdjudicationOutput",
             field("orderedIds", &T::ordered_ids),
             field("primaryLoadRequiredId", &T::primary_load_required_id),
             field("strength", &T::strength), field("evidenceCodes", &T::evidence_codes),
             deny_unknown_fields())

struct ChatDecisionModelOutput {
  // An unsigned eight-bit number, narrower than the signed 64-bit versions of the envelope and the
  // projection, so it can hold only 0 to 255.
  std::uint8_t schema_version = 0;
  // The two verdicts are separate optionals, so one output can carry an intent, a skill selection,
  // both or neither.
  std::optional<ChatIntentAdjudicationOutput> intent;
  std::optional<SkillSelectionAdjudicationOutput> skill_selection;
};
NUVRA_RECORD(ChatDecisionModelOutput, "ChatDecisionModelOutput",
             field("schemaVersion", &T::schema_version), field("intent", &T::intent),
             field("skillSelection", &T::skill_selection), deny_unknown_fields())

enum class SkillGovernanceRevisionStatus {
  kDraft,
  kReviewed,
  kProjectOrRolePublished,
  kOrganizationPromoted,
  kBuiltInReviewed,
  kLegacyLocalPublished,
  kArchived,
  kRevoked,
};
// The JSON form is the text given here, not the enumerator's position: kProjectOrRolePublished is
// "project_or_role_published". Enumerators can be reordered without changing the JSON, but
// changing a text affects data already written, and a new enumerator needs its own entry.
NUVRA_STRING_ENUM(
    SkillGovernanceRevisionStatus, "SkillGovernanceRevisionStatus",
    value(SkillGovernanceRevisionStatus::kDraft, "draft"),
    value(SkillGovernanceRevisionStatus::kReviewed, "reviewed"),
    value(SkillGovernanceRevisionStatus::kProjectOrRolePublished, "project_or_role_published"),
    value(SkillGovernanceRevisionStatus::kOrganizationPromoted, "organization_promoted"),
    value(SkillGovernanceRevisionStatus::kBuiltInReviewed, "built_in_reviewed"),
    value(SkillGovernanceRevisionStatus::kLegacyLocalPublished, "legacy_local_published"),
    value(SkillGovernanceRevisionStatus::kArchived, "archived"),
    value(SkillGovernanceRevisionStatus::kRevoked, "revoked"))

struct SkillGovernanceRevision {
  std::string skill_id;
  std::string logical_name;
  std::string revision_ref;
  std::string content_digest;
  // Kept apart from content_digest, so a record can show that the reviewed content and the present
  // content differ. No comparison is made here.
  std::optional<std::string> reviewed_content_digest;
  // A revision built in code without a status counts as a draft, not as reviewed or published.
  SkillGovernanceRevisionStatus status = SkillGovernanceRevisionStatus::kDraft;
  // The project, the company role and the organization are independent optionals; the type allows
  // any combination, including none.
  std::optional<std::string> project_id;
  std::optional<std::string> company_role_id;
  std::optional<std::string> organization_id;
  std::vector<std::string> required_capability_refs;
  std::optional<std::string> source_revision_ref;
  std::optional<std::string> supersedes_revision_ref;
  std::optional<std::string> reviewer_ref;
  // Times are kept as text, so their format is not checked by this type.
  std::optional<std::string> reviewed_at;
  std::optional<std::string> risk_summary;
  std::optional<std::string> recorded_at;
};
NUVRA_RECORD(SkillGovernanceRevision, "SkillGovernanceRevision", field("skillId", &T::skill_id),
             field("logicalName", &T::logical_name), field("revisionRef", &T::revision_ref),
             field("contentDigest", &T::content_digest),
             field("reviewedContentDigest", &T::reviewed_content_digest),
             field("status", &T::status), field("projectId", &T::project_id),
             field("companyRoleId", &T::company_role_id),
             field("organizationId", &T::organization_id),
             field("requiredCapabilityRefs", &T::required_capability_refs),
             field("sourceRevisionRef", &T::source_revision_ref),
             field("supersedesRevisionRef", &T::supersedes_revision_ref),
             field("reviewerRef", &T::reviewer_ref), field("reviewedAt", &T::reviewed_at),
             field("riskSummary", &T::risk_summary), field("recordedAt", &T::recorded_at))

// A revision that a skill projection left out, and why.
struct SkillRevisionOmission {
  std::string revision_ref;
  std::string reason_code;
};
NUVRA_RECORD(SkillRevisionOmission, "SkillRevisionOmission", field("revisionRef", &T::revision_ref),
             field("reasonCode", &T::reason_code))

struct SkillRevisionProjection {
  // Starts at 1, so a projection built in code already carries its version, unlike the envelope
  // and the model output, which start at 0.
  std::int64_t schema_version = 1;
  // Selected, shadowed and omitted revisions are held in three separate lists. The type does not
  // stop one reference from appearing in more than one of them, so whoever builds the projection
  // decides where it belongs.
  std::vector<std::string> selected_revision_refs;
  std::vector<std::string> shadowed_revision_refs;
  std::vector<SkillRevisionOmission> omissions;
};
NUVRA_RECORD(SkillRevisionProjection, "SkillRevisionProjection",
             field("schemaVersion", &T::schema_version),
             field("selectedRevisionRefs", &T::selected_revision_refs),
             field("shadowedRevisionRefs", &T::shadowed_revision_refs),
             field("omissions", &T::omissions))

}  // namespace nuvra::domain::chat_store
