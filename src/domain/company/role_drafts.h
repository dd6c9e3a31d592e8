// Role drafts: a role template turned into a stored draft for review, and a stored role draft
// adopted as a role of the default company; with the documents of role, skill and workflow
// drafts as they are kept in `opc_drafts.content_json`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/opc_drafts.h"
#include "domain/company/records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct RoleDraftContent {
  std::string template_id;
  std::string title;
  std::string summary;
  std::string mission_md;
  std::string operating_rules_md;
  std::string recommended_runtime;
  std::vector<std::string> recommended_workflows;
};
NUVRA_RECORD(RoleDraftContent, "RoleDraftContent", field("templateId", &T::template_id),
             field("title", &T::title), field("summary", &T::summary),
             field("missionMd", &T::mission_md), field("operatingRulesMd", &T::operating_rules_md),
             field("recommendedRuntime", &T::recommended_runtime),
             field("recommendedWorkflows", &T::recommended_workflows))

struct SkillDraftContent {
  std::string template_id;
  std::string title;
  std::string description;
  std::string content_markdown;
};
NUVRA_RECORD(SkillDraftContent, "SkillDraftContent", field("templateId", &T::template_id),
             field("title", &T::title), field("description", &T::description),
             field("contentMarkdown", &T::content_markdown))

struct WorkflowDraftContent {
  std::string template_id;
  std::string title;
  std::string description;
  boost::json::value input_schema;
  boost::json::value suggested_nodes;
};
NUVRA_RECORD(WorkflowDraftContent, "WorkflowDraftContent", field("templateId", &T::template_id),
             field("title", &T::title), field("description", &T::description),
             field("inputSchema", &T::input_schema), field("suggestedNodes", &T::suggested_nodes))

// The document as stored: its keys in the record's order, the free values inside sorted.
boost::json::value serialize_role_draft_content(const RoleDraftContent& content);
boost::json::value serialize_skill_draft_content(const SkillDraftContent& content);
boost::json::value serialize_workflow_draft_content(const WorkflowDraftContent& content);

// The role draft document of a built-in or stored template; records "role_draft.created".
Result<RoleDraftContent> generate_role_draft(std::string_view template_id);

// A new "draft" row of kind "role" for the template (a built-in one through its local copy);
// records "role_draft.saved".
Result<OpcDraft> save_role_draft(std::string_view template_id);

// A new "draft" role of the default company from a stored role draft. The similar-slug check
// and the insert share one BEGIN IMMEDIATE transaction. Records "company_role.created".
Result<CompanyRole> adopt_role_draft(std::string_view draft_id);

}  // namespace nuvra::domain::company
