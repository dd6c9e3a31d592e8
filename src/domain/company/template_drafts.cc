// Skill and workflow drafts of role templates, and draft edits.
#include "domain/company/template_drafts.h"

#include <boost/json.hpp>

#include "domain/company/company_audit.h"
#include "domain/company/company_folders.h"
#include "domain/company/company_role_service.h"
#include "domain/company/role_template_service.h"
#include "storage/atomic_file.h"
#include "utils/text.h"

namespace nuvra::domain::company {

namespace bj = boost::json;

namespace {

// Turns role templates into skill and workflow documents, and these into stored draft rows, skill
// folders and export files. The two generators load a template, build a document and record that
// it was created; the save functions pass the same generators to save_draft, which adds the stored
// row. Later edits write the row first and take the audit details from the row that comes back.
// Steps run in order and a failing one returns at once, so files are written before the status or
// event that tells of them, and what was done earlier stays.
std::string text_of(const bj::value& document, std::string_view key) {
  const bj::object* object = document.if_object();
  const bj::value* found = object ? object->if_contains(key) : nullptr;
  return found && found->is_string() ? std::string(found->get_string()) : std::string();
}

// A template imported in the agency format names itself in its front matter.
bool agency_format(const bj::value& detail) {
  const bj::object* object = detail.if_object();
  const bj::value* front = object ? object->if_contains("rawFrontmatterJson") : nullptr;
  const bj::object* keys = front ? front->if_object() : nullptr;
  // Without a front matter object the template gets the sectioned layout.
  if (!keys) return false;
  for (std::string_view key : {"name", "description", "color", "emoji", "vibe"}) {
    // One key is enough and its value is not looked at, so {"color": null} counts too.
    if (keys->contains(key)) return true;
  }
  return false;
}

// Unlike text_of, this keeps an absent or non-string member apart from an empty string.
// prepare_skill_draft_folder needs the difference: an empty description is used, a missing one is
// replaced by the row's summary.
std::optional<std::string> string_member(const bj::value& document, std::string_view key) {
  const bj::object* object = document.if_object();
  const bj::value* found = object ? object->if_contains(key) : nullptr;
  if (!found || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

// A double-quoted YAML scalar: backslashes doubled first, then quotes escaped.
std::string yaml_quoted(std::string_view text) {
  std::string out = "\"";
  // One pass over the input never sees the characters it has added, so no backslash is doubled
  // twice. Say "hi" comes out as "Say \"hi\"".
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Opens a repository of its own, because the generators and the template export that call it hold
// none.
Status record_created_with(std::string_view event_type, std::string_view scope_kind,
                           std::string_view scope_id, bj::object details) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  return record_company_audit_event(repository.context,
                                    {.event_type = std::string(event_type),
                                     .scope_kind = std::string(scope_kind),
                                     .scope_id = std::string(scope_id),
                                     .details = std::move(details)});
}

// The event names the template id the caller passed, which for a built-in template can differ from
// the id of the local copy that save_draft puts in the row.
Status record_created(std::string_view event_type, std::string_view template_id) {
  return record_created_with(event_type, "role_template", template_id,
                             bj::object{{"templateId", template_id}});
}

// The stored template is resolved (a built-in one copied) before the draft is generated, so
// the copy's event comes first and the row names the local copy.
template <typename Generate>
Result<OpcDraft> save_draft(std::string_view template_id, std::string_view kind,
                            Generate generate) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY_LET(ResolvedRoleTemplate resolved,
                resolve_role_template_for_use(repository, template_id));
  // The generator gets the requested id without outer blanks, not resolved.id, and records its own
  // "created" event before the row below is inserted.
  NUVRA_TRY_LET(auto generated, generate(trim(template_id)));
  const LocalTenantContext& context = repository.context;
  // Title and summary are stored beside the content, so the row has them even when the content is
  // later replaced by something without them.
  NUVRA_TRY_LET(OpcDraft draft,
                create_opc_draft(repository.connection, {.tenant_id = context.tenant_id,
                                                         .template_id = resolved.id,
                                                         .draft_kind = std::string(kind),
                                                         .title = generated.title,
                                                         .summary = generated.description,
                                                         .status = "draft",
                                                         .content = generated.content,
                                                         .created_by = context.owner_user_id,
                                                         .updated_by = context.owner_user_id}));
  // Comes after the insert because the event needs the id of the new row.
  NUVRA_TRY(record_company_audit_event(
      context, {.event_type = std::string(kind) + "_draft.saved",
                .scope_kind = "opc_draft",
                .scope_id = draft.id,
                .details = bj::object{{"templateId", resolved.id}, {"draftId", draft.id}}}));
  return draft;
}

// The common shape that lets save_draft serve both kinds. save_draft takes it through auto, so it
// can be declared after that template.
struct GeneratedDraft {
  std::string title;
  std::string description;
  bj::value content;
};

}  // namespace

// Stores no draft, only the audit event. Template texts that are missing or not strings become
// empty strings. If the event cannot be recorded, the call fails and the finished draft is not
// returned.
Result<SkillDraftContent> generate_skill_draft(std::string_view template_id) {
  NUVRA_TRY_LET(bj::value detail, load_role_template_detail(template_id, std::nullopt));
  SkillDraftContent draft{.template_id = text_of(detail, "id"),
                          .title = text_of(detail, "title"),
                          .description = text_of(detail, "summary"),
                          .content_markdown = ""};
  std::string md = "# " + draft.title + "\n\n";
  if (agency_format(detail)) {
    // Blank parts are left out with their headings. With a blank summary and the tagline " calm ",
    // the text is "# T", an empty line, "## Vibe" and "calm".
    std::vector<std::string> parts;
    if (!is_blank(draft.description)) parts.push_back("## Description\n" + draft.description);
    const std::string tagline(trim(text_of(detail, "tagline")));
    if (!tagline.empty()) parts.push_back("## Vibe\n" + tagline);
    // The separator goes before every part but the first, so the text does not end in empty lines.
    for (std::size_t i = 0; i < parts.size(); ++i) md += (i ? "\n\n" : "") + parts[i];
  } else {
    // This layout keeps all three headings even when a section's text is empty.
    md += "## Mission\n" + text_of(detail, "missionMd") + "\n\n## Rules\n" +
          text_of(detail, "rulesMd") + "\n\n## Workflow\n" + text_of(detail, "workflowMd");
  }
  draft.content_markdown = std::move(md);
  NUVRA_TRY(record_created("skill_draft.created", template_id));
  return draft;
}

// Only the id, title and description come from the template; the input schema and the three nodes
// are the same for each workflow draft.
Result<WorkflowDraftContent> generate_workflow_draft(std::string_view template_id) {
  NUVRA_TRY_LET(bj::value detail, load_role_template_detail(template_id, std::nullopt));
  auto node = [](const char* id, const char* type, const char* label) {
    return bj::object{{"id", id}, {"type", type}, {"label", label}};
  };
  // The schema asks for one required string, "task". The nodes are listed in running order, and no
  // links between them are given.
  WorkflowDraftContent draft{
      .template_id = text_of(detail, "id"),
      .title = text_of(detail, "title") + " Workflow",
      .description = text_of(detail, "summary"),
      .input_schema = bj::object{{"type", "object"},
                                 {"properties", bj::object{{"task", bj::object{{"type", "string"}}}}},
                                 {"required", bj::array{"task"}}},
      .suggested_nodes = bj::array{node("start", "start", "Start"),
                                   node("role_task", "skill", "Role Task"),
                                   node("end", "end", "End")}};
  // Recorded last, so a template that fails to load leaves no "created" event.
  NUVRA_TRY(record_created("workflow_draft.created", template_id));
  return draft;
}

// Saving also generates, so one call leaves a "skill_draft.created" event followed by
// "skill_draft.saved".
Result<OpcDraft> save_skill_draft(std::string_view template_id) {
  return save_draft(template_id, "skill", [](std::string_view id) -> Result<GeneratedDraft> {
    NUVRA_TRY_LET(SkillDraftContent document, generate_skill_draft(id));
    // The document's description becomes the row's summary, and the whole document is stored as
    // the content.
    return GeneratedDraft{document.title, document.description,
                          serialize_skill_draft_content(document)};
  });
}

Result<OpcDraft> save_workflow_draft(std::string_view template_id) {
  return save_draft(template_id, "workflow", [](std::string_view id) -> Result<GeneratedDraft> {
    NUVRA_TRY_LET(WorkflowDraftContent document, generate_workflow_draft(id));
    // The title already ends in " Workflow" here, so the row's title does too.
    return GeneratedDraft{document.title, document.description,
                          serialize_workflow_draft_content(document)};
  });
}

Result<OpcDraft> update_draft_status(std::string_view draft_id, std::string_view status) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY_LET(OpcDraft draft, write_opc_draft_status(repository.connection, draft_id, status,
                                                       repository.context.owner_user_id));
  // The id and status come from the row the write gave back, not from the arguments. A failed
  // write returns before this point and leaves no event.
  NUVRA_TRY(record_company_audit_event(
      repository.context,
      {.event_type = "opc_draft.status_changed",
       .scope_kind = "opc_draft",
       .scope_id = draft.id,
       .details = bj::object{{"draftId", draft.id}, {"status", draft.status}}}));
  return draft;
}

Result<OpcDraft> update_draft_content(std::string_view draft_id, std::string_view title,
                                      std::string_view summary, const bj::value& content) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY_LET(OpcDraft draft,
                write_opc_draft_content(repository.connection, draft_id, title, summary, content,
                                        repository.context.owner_user_id));
  // The event carries the title only; the new summary and content are not copied into the audit
  // log.
  NUVRA_TRY(record_company_audit_event(
      repository.context, {.event_type = "opc_draft.updated",
                           .scope_kind = "opc_draft",
                           .scope_id = draft.id,
                           .details = bj::object{{"draftId", draft.id}, {"title", draft.title}}}));
  return draft;
}

Result<SkillDraftFolder> prepare_skill_draft_folder(std::string_view draft_id) {
  // Declared outside the block so that it outlives the repository, which is closed before the
  // template is loaded.
  OpcDraft draft;
  {
    NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
    NUVRA_TRY_ASSIGN(draft, get_opc_draft(repository.connection, draft_id));
  }
  // Checked before the template is loaded or a folder is made, so a draft of another kind leaves
  // nothing on disk.
  if (draft.draft_kind != "skill") return fail("只有 skill draft 可以采纳为 execution skill");
  NUVRA_TRY_LET(bj::value detail, load_role_template_detail(draft.template_id, std::nullopt));
  // The folder is named after the template, not the draft, so two skill drafts of one template
  // write to the same folder.
  const std::string slug = text_of(detail, "slug");
  // The slug names a folder of the generated skills; one with a separator would leave it.
  if (slug.empty() || slug == "." || slug == ".." ||
      slug.find_first_of("/\\") != std::string::npos) {
    return fail("模板 slug 不能用作技能目录");
  }
  const bj::value& content = draft.content_json;
  std::string title = draft.title;
  // A title in the content wins unless it is blank, and it is used untrimmed: " Spaced " keeps its
  // spaces, while "   " gives way to the row's title.
  if (auto given = string_member(content, "title"); given && !is_blank(*given)) title = *given;
  // Only an absent or non-string description falls back to the row; an empty one is used as it is.
  const std::string description = string_member(content, "description").value_or(draft.summary);
  const std::string markdown = string_member(content, "contentMarkdown").value_or("");
  // The category belongs to the template, not the draft; "opc" stands in when it is missing.
  const std::string category = string_member(detail, "category").value_or("opc");
  SkillDraftFolder out{.folder = generated_skills_dir() / ("opc-" + slug),
                       .skill_name = "opc-" + slug};
  std::error_code ec;
  // An existing folder is no error here, which is what lets a draft be adopted again.
  std::filesystem::create_directories(out.folder, ec);
  if (ec) return fail("创建技能草稿目录失败({}): {}", out.folder.string(), ec.message());
  // The front matter values are quoted for YAML. The body is trimmed so that it starts right after
  // the one empty line below the closing dashes.
  const std::string skill_md =
      "---\nname: " + yaml_quoted(title) + "\ndescription: " + yaml_quoted(description) +
      "\ncategory: " + yaml_quoted(category) + "\ntags:\n  - opc\n  - opc-template\n  - " + slug +
      "\n---\n\n" + std::string(trim(markdown));
  if (Status w = storage::write_file_atomic(out.folder / "SKILL.md", skill_md); !w) {
    return fail("写入 SKILL.md 失败: {}", w.error().text());
  }
  // The README is plain Markdown, so title and description go in without YAML escapes. If this
  // write fails, the new SKILL.md stays in the folder.
  if (Status w = storage::write_file_atomic(out.folder / "README.md",
                                            "# " + title + "\n\n" + description + "\n");
      !w) {
    return fail("写入 README.md 失败: {}", w.error().text());
  }
  return out;
}

Result<OpcDraft> mark_skill_draft_adopted(std::string_view draft_id, std::string_view skill_id) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  // The skill id is not stored in the draft row; only the event below ties the draft to the skill.
  NUVRA_TRY_LET(OpcDraft draft, write_opc_draft_status(repository.connection, draft_id, "exported",
                                                       repository.context.owner_user_id));
  NUVRA_TRY(record_company_audit_event(
      repository.context, {.event_type = "skill_draft.adopted",
                           .scope_kind = "opc_draft",
                           .scope_id = draft.id,
                           .details = bj::object{{"draftId", draft.id}, {"skillId", skill_id}}}));
  return draft;
}

Result<OpenClawExportResult> export_role_template_openclaw_files(std::string_view template_id) {
  NUVRA_TRY_LET(bj::value detail, load_role_template_detail(template_id, std::nullopt));
  // Taken from the loaded template, not the argument, so the folder, the result and the event all
  // use the template's own id.
  const std::string id = text_of(detail, "id");
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string::npos) {
    return fail("模板 ID 不能用作导出目录");
  }
  const std::filesystem::path folder = openclaw_export_path(id);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("创建模板导出目录失败({}): {}", folder.string(), ec.message());
  // Joins sections with one empty line between them. Each heading is written even if its text is
  // empty: with "A" and "B" the parts Identity and Mission give "# Identity", "A", "# Mission",
  // "B", each set apart by an empty line.
  auto sections = [&](std::initializer_list<std::pair<const char*, const char*>> parts) {
    std::string out;
    for (const auto& [heading, key] : parts) {
      if (!out.empty()) out += "\n\n";
      out += std::string("# ") + heading + "\n\n" + text_of(detail, key);
    }
    return out;
  };
  const std::filesystem::path soul = folder / "SOUL.md";
  const std::filesystem::path agents = folder / "AGENTS.md";
  // SOUL.md is written first; if AGENTS.md then fails, the new SOUL.md stays but no event is
  // recorded.
  if (Status w = storage::write_file_atomic(
          soul, sections({{"Identity", "identityMd"}, {"Mission", "missionMd"}}));
      !w) {
    return fail("写入 SOUL.md 失败: {}", w.error().text());
  }
  if (Status w = storage::write_file_atomic(agents, sections({{"Rules", "rulesMd"},
                                                                {"Workflow", "workflowMd"},
                                                                {"Deliverables", "deliverableTemplateMd"},
                                                                {"Success Metrics", "successMetricsMd"}}));
      !w) {
    return fail("写入 AGENTS.md 失败: {}", w.error().text());
  }
  // Filled by position, so the values must follow the field order of the struct; the 1 is
  // schema_version.
  OpenClawExportResult out{1, id, soul.string(), agents.string()};
  NUVRA_TRY(record_created_with("role_template.exported", "role_template", id,
                                bj::object{{"templateId", id},
                                           {"soulPath", out.soul_path},
                                           {"agentsPath", out.agents_path}}));
  return out;
}

Result<OpenClawExportResult> export_draft_openclaw_files(std::string_view draft_id) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY_LET(OpcDraft draft, get_opc_draft(repository.connection, draft_id));
  // Records its own "role_template.exported" event, so exporting a draft leaves two events. If the
  // export fails, the draft keeps its status.
  NUVRA_TRY_LET(OpenClawExportResult out, export_role_template_openclaw_files(draft.template_id));
  // The status changes only after both files are written.
  NUVRA_TRY(write_opc_draft_status(repository.connection, draft.id, "exported",
                                   repository.context.owner_user_id));
  NUVRA_TRY(record_company_audit_event(repository.context,
                                       {.event_type = "opc_draft.exported",
                                        .scope_kind = "opc_draft",
                                        .scope_id = draft.id,
                                        .details = bj::object{{"draftId", draft.id},
                                                              {"templateId", draft.template_id},
                                                              {"soulPath", out.soul_path},
                                                              {"agentsPath", out.agents_path}}}));
  return out;
}

}  // namespace nuvra::domain::company
