/*
 * Turns a catalog skill into a live HTML artifact for one step of a run. The inspection resolves
 * the skill and reads its SKILL.md, recording file problems as issues instead of failing, so a
 * caller can still look at a damaged package. The runner builds on that inspection but is
 * stricter: it stops on a disabled skill or on missing or blank text. It then assembles the
 * artifact, hands it to the store and reports the outcome as a stage result, with failures
 * expressed as a failed stage rather than an error.
 */
#include "domain/runtime_layer/skill_runner.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::runtime_layer {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

Result<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("{}", std::strerror(errno));
  std::ostringstream out;
  // An empty file inserts no characters, which sets failbit on out rather than badbit on in. The
  // function therefore returns an empty string instead of an error, and the inspection can report
  // the file as empty.
  out << in.rdbuf();
  if (in.bad()) return fail("{}", std::strerror(errno));
  return out.str();
}

// Yields JSON null both when value is not an object and when the key is absent, so callers can put
// the result straight into an artifact without checking. A found entry is copied, leaving the
// source untouched.
json::value member_or_null(const json::value& value, std::string_view key) {
  const json::object* object = value.if_object();
  const json::value* entry = object ? object->if_contains(key) : nullptr;
  return entry ? *entry : json::value(nullptr);
}

// Looks one level down, inside the envelope's "run" member. A missing level or key gives nullopt,
// and the text is copied so the result does not depend on the envelope's lifetime.
std::optional<std::string> envelope_run_text(const json::value& run_envelope,
                                             std::string_view key) {
  const json::object* object = run_envelope.if_object();
  const json::value* run = object ? object->if_contains("run") : nullptr;
  if (!run) return std::nullopt;
  auto text = text_at(*run, key);
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

// The two placeholders match the skillName and skillMarkdownExcerpt keys that run_chat_skill puts
// in the artifact data; rename them together.
std::string skill_artifact_template() {
  return "<!doctype html>\n<html>\n<head><meta charset=\"utf-8\" "
         "/><title>{{skillName}}</title></head>\n"
         "<body><article>{{skillMarkdownExcerpt}}</article></body>\n</html>";
}

// Builds a finished page with the values already filled in, unlike the template above. Both inputs
// pass through escape_html because they land inside markup, and the Markdown is shown as
// preformatted text, not rendered.
std::string skill_preview_html(std::string_view skill_name, std::string_view excerpt) {
  const std::string name = escape_html(skill_name);
  return "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\" />\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n"
         "<title>" +
         name +
         "</title>\n<style>\n"
         "body { margin: 0; background: #f7f5f0; color: #191715; font-family: Inter, "
         "ui-sans-serif, system-ui, -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif; "
         "}\n"
         "main { max-width: 860px; margin: 0 auto; padding: 40px 28px; }\n"
         "h1 { margin: 0 0 18px; font-size: 34px; letter-spacing: 0; }\n"
         "pre { white-space: pre-wrap; line-height: 1.5; background: #fffaf2; border: 1px solid "
         "#e4d9ca; border-radius: 8px; padding: 20px; }\n"
         "</style>\n</head>\n<body><main><h1>" +
         name + "</h1><pre>" + escape_html(excerpt) + "</pre></main></body>\n</html>";
}

Result<SkillPackageInspection> inspect_skill_package(SkillCatalog& catalog,
                                                     std::string_view skill_id) {
  std::string id = catalog.normalize_skill_id(skill_id);
  // A match in the office extension lookup replaces the normalized id, so this must run before the
  // entry is resolved.
  if (auto office = catalog.office_skill_for_extension(id)) id = std::move(*office);
  NUVRA_TRY_LET(SkillEntry skill, catalog.resolve_skill_entry(id));

  SkillPackageInspection out;
  out.skill = std::move(skill);
  const fs::path skill_md = out.skill.folder / "SKILL.md";
  std::error_code ec;
  const fs::file_status status = fs::status(skill_md, ec);
  // A status error of another kind, such as denied access to the folder, is also reported as a
  // missing file.
  if (ec || !fs::exists(status)) {
    out.issues.emplace_back("缺少 SKILL.md");
  } else if (auto content = read_whole_file(skill_md); !content) {
    out.issues.push_back("读取 SKILL.md 失败: " + content.error().text());
  } else {
    const std::string_view trimmed = trim(*content);
    // These checks are independent: a whitespace-only file collects both the empty and the
    // frontmatter issue, and its text is still stored below.
    if (trimmed.empty()) out.issues.emplace_back("SKILL.md 为空");
    if (!trimmed.starts_with("---")) {
      out.issues.emplace_back("未检测到 Frontmatter（建议补充 name/description）");
    }
    // Must stay after the checks, since trimmed is a view into the string being moved from.
    out.skill_md = std::move(*content);
  }
  // A failed version lookup is dropped without an issue, leaving version_folders as it was
  // initialized.
  if (auto versions = catalog.list_skill_version_folders(out.skill.folder)) {
    out.version_folders = std::move(*versions);
  }
  return out;
}

RuntimeLayerStageResult run_chat_skill(SkillCatalog& catalog, LiveArtifactStore& artifacts,
                                       std::string_view step_id, std::string_view executor_contract,
                                       const json::value& step, const json::value& run_envelope) {
  auto failed = [&](std::string_view message) {
    return stage_result(step_id, executor_contract, kStageFailed, message);
  };
  const json::object* step_object = step.if_object();
  const json::value* skill_ref = step_object ? step_object->if_contains("skill") : nullptr;
  std::optional<std::string> skill_id;
  // A step that is not an object, has no "skill" member or carries a blank id leaves skill_id
  // empty and ends in the same failure.
  if (skill_ref) skill_id = trimmed_non_blank_owned(text_at(*skill_ref, "id"));
  if (!skill_id) return failed("skill runner missing skill id");

  auto inspection = inspect_skill_package(catalog, *skill_id);
  if (!inspection) return failed(inspection.error().text());
  const SkillEntry& skill = inspection->skill;
  if (!skill.enabled) return failed("skill is disabled");
  // An unset skill_md covers both a missing and an unreadable file. Other issues, such as absent
  // frontmatter, do not block the run.
  if (!inspection->skill_md || is_blank(*inspection->skill_md)) {
    return failed("skill has no SKILL.md content");
  }

  // Without a runId in the envelope, the step id stands in, so the artifact id and provenance
  // still have a source.
  const std::string source_run_id =
      envelope_run_text(run_envelope, "runId").value_or(std::string(step_id));
  // The same shortened text feeds the preview and the artifact data, so the two agree; the full
  // SKILL.md is not stored in either.
  const std::string excerpt = truncate_chars_with_ellipsis(*inspection->skill_md, 4000);
  json::array tags;
  for (const std::string& tag : skill.tags) tags.emplace_back(tag);

  NewLiveArtifact artifact;
  artifact.kind = "live_document";
  artifact.title = "Skill Runner: " + skill.name;
  // The step id is not part of this id when the envelope has a runId, so two steps of one run that
  // use the same skill produce the same artifact id.
  artifact.artifact_id =
      "chat-" + runtime_layer_slug(source_run_id) + "-skill-" + runtime_layer_slug(skill.id);
  artifact.workspace = "local";
  artifact.project_id = envelope_binding_text(run_envelope, "projectId");
  artifact.session_id = envelope_run_text(run_envelope, "threadId");
  artifact.run_id = source_run_id;
  artifact.turn_id = envelope_run_text(run_envelope, "assistantMessageId");
  artifact.template_kind = "html_template_v1";
  artifact.template_text = skill_artifact_template();
  artifact.preview_html = skill_preview_html(skill.name, excerpt);
  // Holds the raw excerpt, not the escaped form used in preview_html. Both action and
  // targetWorkflowId are present even when the step omits them, as null.
  artifact.data = json::object{{"skillId", skill.id},
                               {"skillName", skill.name},
                               {"description", skill.description},
                               {"tags", std::move(tags)},
                               {"action", member_or_null(step, "action")},
                               {"targetWorkflowId", member_or_null(step, "targetWorkflowId")},
                               {"skillMarkdownExcerpt", excerpt}};
  artifact.sources =
      json::object{{"kind", "nuvra_skill"}, {"skillId", skill.id}, {"stepId", step_id}};
  artifact.actions = json::object{{"primary", "preview"}};
  artifact.provenance = json::object{{"createdBy", "nuvra.backend.skill.runner.v1"},
                                     {"sourceRunId", source_run_id},
                                     {"stepId", step_id},
                                     {"skillId", skill.id},
                                     {"skillMdExcerptOnly", true}};
  artifact.metadata =
      json::object{{"runtimeLayer", true}, {"runner", "nuvra.skill.runner"}, {"skillId", skill.id}};

  auto created = artifacts.create_new_live_artifact(artifact);
  if (!created) return failed(created.error().text());
  // Paths are converted to strings because the stage output is JSON.
  return stage_result(step_id, executor_contract, kStageExecuted,
                      "Skill Runner loaded SKILL.md and created a normalized skill artifact",
                      json::object{{"skillId", skill.id},
                                   {"skillName", skill.name},
                                   {"artifactId", created->artifact_id},
                                   {"previewPath", created->preview_path.string()},
                                   {"manifestPath", created->manifest_path.string()}});
}

}  // namespace nuvra::domain::runtime_layer
