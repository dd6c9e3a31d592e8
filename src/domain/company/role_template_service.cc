// Role template detail and markdown saves.
#include "domain/company/role_template_service.h"

#include <filesystem>

#include <boost/json.hpp>

#include "domain/company/company_audit.h"
#include "domain/company/company_folders.h"
#include "domain/company/role_templates.h"
#include "storage/atomic_file.h"
#include "storage/rows.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBuiltinPrefix = "builtin__";

std::optional<std::string> frontmatter_text(const Frontmatter& fm, const std::string& key) {
  auto it = fm.find(key);
  if (it == fm.end()) return std::nullopt;
  return it->second;
}

}  // namespace

bj::value role_template_detail_json(const OpcRoleTemplate& record) {
  bj::value out = to_json_value(record);
  bj::object& object = out.as_object();
  object["contentMarkdown"] = role_template_markdown(record);
  const std::vector<std::string> warnings =
      template_quality_warnings(json::write(record.raw_frontmatter_json), record.mission_md,
                                record.rules_md, record.workflow_md);
  object["qualityWarnings"] = bj::array(warnings.begin(), warnings.end());
  object["warningCount"] = warnings.size();
  return out;
}

Result<bj::value> get_role_template(std::string_view template_id) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY_LET(OpcRoleTemplate row, load_role_template_row(repository.connection, template_id));
  return role_template_detail_json(row);
}

Result<bj::value> load_role_template_detail(std::string_view template_id,
                                            const std::optional<std::string>&) {
  if (template_id.size() >= kBuiltinPrefix.size() && template_id.starts_with(kBuiltinPrefix)) {
    return fail(
        "Failed to read template details: built-in role template packs are not installed: {}",
        template_id);
  }
  return get_role_template(template_id);
}

Result<bj::value> update_role_template_markdown(std::string_view template_id,
                                                std::string_view markdown) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  storage::Connection& connection = repository.connection;
  NUVRA_TRY_LET(OpcRoleTemplate row, load_role_template_row(connection, template_id));
  std::optional<fs::path> source;
  if (row.source_markdown_path && !is_blank(*row.source_markdown_path)) {
    source = fs::path(*row.source_markdown_path);
  }
  NUVRA_TRY_LET(RoleTemplateDocument doc, parse_role_template_markdown(markdown, source));

  const fs::path target = source ? *source : role_templates_dir() / (doc.slug + ".md");
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) {
    return fail("创建模板目录失败({}): {}", target.parent_path().string(), ec.message());
  }
  if (Status written = storage::write_file_atomic(target, markdown); !written) {
    return fail("保存模板 Markdown 失败({}): {}", target.string(), written.error());
  }

  bj::object frontmatter;
  for (const auto& [key, value] : doc.frontmatter) frontmatter[key] = value;
  bj::object sections;
  for (const auto& [title, text] : doc.sections) sections[title] = text;
  OpcRoleTemplate updated = row;
  updated.slug = doc.slug;
  updated.title = doc.name;
  updated.summary = doc.description;
  updated.icon = frontmatter_text(doc.frontmatter, "emoji");
  updated.accent_color = frontmatter_text(doc.frontmatter, "color");
  updated.tagline = frontmatter_text(doc.frontmatter, "vibe");
  for (const TemplateSection& section : template_sections()) {
    updated.*(section.member) =
        find_role_template_section(doc.sections, section.accepted).value_or("");
  }
  updated.raw_frontmatter_json = std::move(frontmatter);
  updated.raw_sections_json = std::move(sections);
  updated.source_markdown_path = target.string();
  Status stored = [&]() -> Status {
    NUVRA_TRY_LET(
        auto s,
        connection.prepare(
            "UPDATE role_templates SET slug = ?2, title = ?3, summary = ?4, icon = ?5, "
            "accent_color = ?6, tagline = ?7, category = ?8, identity_md = ?9, mission_md = ?10, "
            "rules_md = ?11, workflow_md = ?12, deliverable_template_md = ?13, "
            "success_metrics_md = ?14, raw_frontmatter_json = ?15, raw_sections_json = ?16, "
            "source_markdown_path = ?17, updated_by = ?18, updated_at = ?19 WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, updated.id));
    NUVRA_TRY(s.bind_text(2, updated.slug));
    NUVRA_TRY(s.bind_text(3, updated.title));
    NUVRA_TRY(s.bind_text(4, updated.summary));
    NUVRA_TRY(storage::bind_optional_text(s, 5, updated.icon));
    NUVRA_TRY(storage::bind_optional_text(s, 6, updated.accent_color));
    NUVRA_TRY(storage::bind_optional_text(s, 7, updated.tagline));
    NUVRA_TRY(storage::bind_optional_text(s, 8, updated.category));
    NUVRA_TRY(s.bind_text(9, updated.identity_md));
    NUVRA_TRY(s.bind_text(10, updated.mission_md));
    NUVRA_TRY(s.bind_text(11, updated.rules_md));
    NUVRA_TRY(s.bind_text(12, updated.workflow_md));
    NUVRA_TRY(s.bind_text(13, updated.deliverable_template_md));
    NUVRA_TRY(s.bind_text(14, updated.success_metrics_md));
    NUVRA_TRY(s.bind_text(15, json::write(updated.raw_frontmatter_json)));
    NUVRA_TRY(s.bind_text(16, json::write(updated.raw_sections_json)));
    NUVRA_TRY(storage::bind_optional_text(s, 17, updated.source_markdown_path));
    NUVRA_TRY(s.bind_text(18, repository.context.owner_user_id));
    NUVRA_TRY(s.bind_text(19, now_rfc3339()));
    return s.run();
  }();
  if (!stored) return fail("Failed to update template markdown: {}", stored.error());
  NUVRA_TRY_LET(OpcRoleTemplate reread, load_role_template_row(connection, updated.id));
  NUVRA_TRY(record_company_audit_event(
      repository.context, {.event_type = "role_template.updated",
                           .scope_kind = "role_template",
                           .scope_id = reread.id,
                           .details = bj::object{{"templateId", reread.id},
                                                 {"sourceMarkdownPath", target.string()}}}));
  return role_template_detail_json(reread);
}

}  // namespace nuvra::domain::company
