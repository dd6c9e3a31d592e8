// Skill and workflow drafts generated from a role template (previews and stored drafts, as
// role drafts are), and the status and content edits of any stored draft.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "domain/company/opc_drafts.h"
#include "domain/company/role_drafts.h"
#include "utils/error.h"

namespace nuvra::domain::company {

// "# <title>" and the description and vibe of an agency-format template, else its mission,
// rules and workflow sections; records "skill_draft.created".
Result<SkillDraftContent> generate_skill_draft(std::string_view template_id);
// "<title> Workflow" with a one-string input and start, role task and end nodes; records
// "workflow_draft.created".
Result<WorkflowDraftContent> generate_workflow_draft(std::string_view template_id);
// A new "draft" row of kind "skill" or "workflow"; records "<kind>_draft.saved".
Result<OpcDraft> save_skill_draft(std::string_view template_id);
Result<OpcDraft> save_workflow_draft(std::string_view template_id);

// The status stored as given; records "opc_draft.status_changed".
Result<OpcDraft> update_draft_status(std::string_view draft_id, std::string_view status);
// Title, summary and document replaced; records "opc_draft.updated".
Result<OpcDraft> update_draft_content(std::string_view draft_id, std::string_view title,
                                      std::string_view summary, const boost::json::value& content);

}  // namespace nuvra::domain::company
