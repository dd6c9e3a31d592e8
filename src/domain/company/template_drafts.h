// Skill and workflow drafts generated from a role template (previews and stored drafts, as
// role drafts are), and the status and content edits of any stored draft.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/company/opc_drafts.h"
#include "domain/company/role_drafts.h"
#include "utils/error.h"
#include "utils/record.h"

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
// Title, summary and document replaced; records "opc_draft.updated" with the stored title.
Result<OpcDraft> update_draft_content(std::string_view draft_id, std::string_view title,
                                      std::string_view summary, const boost::json::value& content);

// A skill draft written as <generated skills>/opc-<template slug>: a SKILL.md with the name,
// description and category front matter and the draft's markdown, and a README.md. Only
// drafts of kind "skill" are taken; adopting again rewrites the same folder.
struct SkillDraftFolder {
  std::filesystem::path folder;
  std::string skill_name;
};
Result<SkillDraftFolder> prepare_skill_draft_folder(std::string_view draft_id);
// The draft marked "exported" once its skill is installed; records "skill_draft.adopted".
Result<OpcDraft> mark_skill_draft_adopted(std::string_view draft_id, std::string_view skill_id);

struct OpenClawExportResult {
  std::uint32_t schema_version = 1;
  std::string template_id;
  std::string soul_path;
  std::string agents_path;
  friend bool operator==(const OpenClawExportResult&, const OpenClawExportResult&) = default;
};
NUVRA_RECORD(OpenClawExportResult, "OpenClawExportResult",
             field("schemaVersion", &T::schema_version), field("templateId", &T::template_id),
             field("soulPath", &T::soul_path), field("agentsPath", &T::agents_path))

// SOUL.md and AGENTS.md of the template's sections in <export dir>/<template id>, overwritten;
// records "role_template.exported". A template id that is not one plain folder name is refused
// ("模板 ID 不能用作导出目录") so that nothing is written outside the export folder.
Result<OpenClawExportResult> export_role_template_openclaw_files(std::string_view template_id);
// The draft's template exported, then the draft marked "exported"; records "opc_draft.exported".
Result<OpenClawExportResult> export_draft_openclaw_files(std::string_view draft_id);

}  // namespace nuvra::domain::company
