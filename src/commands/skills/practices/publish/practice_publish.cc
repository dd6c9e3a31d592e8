// Practice skills: ids, the two Markdown texts, publishing and taking back under the registry
// lock, and PRACTICES.md.
#include "commands/skills/practices/publish/practice_publish.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "commands/skills/folder_install.h"
#include "commands/skills/practices/practice_store.h"
#include "commands/skills/skill_governance.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skills_registry.h"
#include "commands/skills/visibility_scope.h"
#include "domain/company/company_folders.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "storage/atomic_file.h"
#include "storage/manager_audit_log.h"
#include "storage_plane/app_locale.h"
#include "utils/hash.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::skills::practices::publish {

namespace fs = std::filesystem;

namespace {

// Shared by two refusals: practice_skill_id, when the named id cannot be a practice's, and
// publish_practice, when the registry holds no practice under that id.
constexpr std::string_view kRevisesUnknown = "practice_revises_unknown";
constexpr std::string_view kUnchanged =
    "practice_unchanged: the revision says the same as the practice it revises";
constexpr std::string_view kPracticeSource = "practice";
// A usable id is this prefix plus at least one more character. Ids made here add 12 hex digits,
// which gives 21 characters.
constexpr std::string_view kSkillIdPrefix = "practice-";

// The fixed wording of both renderers. The two tables below fill it by position, so a new field
// needs its text at the same place in each. The first four fields go into a SKILL.md and, through
// practice_body, into PRACTICES.md; the last two appear in PRACTICES.md alone.
struct PracticeTexts {
  std::string_view when_heading;
  std::string_view steps_heading;
  std::string_view checks_heading;
  std::string_view closing_note;
  std::string_view heading_word;
  std::string_view no_practices;
};

constexpr PracticeTexts kEnglish{
    "When to use",
    "How to do it",
    "Check before delivering",
    "The user confirmed this way of working; follow it, and when it conflicts with what the "
    "user asks now, do what they ask.",
    "Practices",
    "No practices yet."};
constexpr PracticeTexts kChinese{
    "什么时候用", "做法", "交付前检查",
    "这是用户确认过的做法，按它做；和用户这次说的冲突时，以用户为准。", "做法", "还没有做法。"};

const PracticeTexts& texts_of(PracticeLanguage language) {
  return language == PracticeLanguage::kChinese ? kChinese : kEnglish;
}

// Makes a double-quoted front matter value from free text. Backslash and double quote each get a
// backslash in front, so `Say "done"` becomes `"Say \"done\""`; every other byte is copied
// unchanged, which keeps UTF-8 text intact.
std::string quoted_front_matter(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Puts a newline between lines and none after the last. A caller that wants a final newline adds
// an empty last line: {"a", "b", ""} gives "a\nb\n".
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Reduces a stored practice to what the renderer takes, so a body for PRACTICES.md comes from the
// same code as the SKILL.md.
PracticeFields fields_of(const PublishedPractice& practice) {
  const PracticeDraftInput& c = practice.content;
  return PracticeFields{c.title, c.when, c.steps, c.checks, c.evidence, c.revises};
}

// The text after the marker line, trimmed: from the title heading to the closing note.
std::string practice_body(const PublishedPractice& practice, PracticeLanguage language) {
  // Rendering from the record instead of reading SKILL.md lets the body follow the requested
  // language, even when the practice was published in the other one.
  const std::string md = render_practice_skill_md(practice.skill_id, fields_of(practice), language);
  const std::size_t marker = md.find(kPracticeMarkerLine);
  std::string_view rest(md);
  if (marker != std::string::npos) rest.remove_prefix(marker + kPracticeMarkerLine.size());
  return std::string(trim(rest));
}

// A revision keeps the id it names, and so its folder, registry entry and record path; `time`
// matters only for a new practice.
Result<std::string> practice_skill_id(const PracticeScope& scope, const PracticeFields& fields,
                                      std::string_view time) {
  std::string id = fields.revises ? skill_slug(*fields.revises)
                                  : new_practice_skill_id(scope, fields.title, time);
  // An id made here passes with its 21 characters. The test is there for `revises`, where the bare
  // prefix or another kind of id is refused before any file is touched.
  if (id.size() < kSkillIdPrefix.size() + 1 || !id.starts_with(kSkillIdPrefix)) {
    return fail(std::string(kRevisesUnknown));
  }
  return id;
}

// Works on the caller's loaded registry and stops at the first failure. The caller has to save
// afterwards, and must do so under the registry lock.
Status revoke_all(SkillsRegistry& registry, std::string_view skill_id,
                  const std::vector<std::string>& refs, std::string_view reason,
                  std::string_view time) {
  for (const std::string& ref : refs) {
    RevokeSkillRevisionInput input{std::string(skill_id), ref, "user", std::string(reason)};
    NUVRA_TRY(revoke_published_skill_revision(registry, input, time));
  }
  return ok();
}

}  // namespace

PracticeLanguage current_practice_language() {
  return storage_plane::app_locale_is_chinese() ? PracticeLanguage::kChinese
                                                : PracticeLanguage::kEnglish;
}

// The same scope, title and time give the same id, so two practices of one scope that share a
// title differ only through the time.
std::string new_practice_skill_id(const PracticeScope& scope, std::string_view title,
                                  std::string_view time) {
  std::string seed = practice_scope_key(scope);
  // The NUL keeps neighbouring parts apart: without it "ab" + "c" and "a" + "bc" would hash alike.
  // It is pushed as a char because appending the literal "\0" would add nothing.
  seed.push_back('\0');
  seed += title;
  seed.push_back('\0');
  seed += time;
  return std::string(kSkillIdPrefix) + sha256_hex_of_bytes(seed).substr(0, 12);
}

// The result depends on the arguments alone. publish_practice relies on that when it compares a
// new text with the file on disk to find out whether a revision changes anything.
std::string render_practice_skill_md(std::string_view skill_id, const PracticeFields& fields,
                                     PracticeLanguage language) {
  const PracticeTexts& t = texts_of(language);
  std::vector<std::string> lines{
      "---",
      fmt::format("name: {}", skill_id),
      "description: " + quoted_front_matter(fields.title + " — " + fields.when),
      "category: practice",
      "---",
      std::string(kPracticeMarkerLine),
      "# " + fields.title,
      "",
      fmt::format("**{}**: {}", t.when_heading, fields.when),
      "",
      fmt::format("## {}", t.steps_heading)};
  // Numbers start at 1: steps {"open each link", "fix"} become "1. open each link" and "2. fix".
  for (std::size_t i = 0; i < fields.steps.size(); ++i) {
    lines.push_back(fmt::format("{}. {}", i + 1, fields.steps[i]));
  }
  // With no checks the heading goes too, and the closing note follows the steps after one blank
  // line.
  if (!fields.checks.empty()) {
    lines.emplace_back();
    lines.push_back(fmt::format("## {}", t.checks_heading));
    for (const std::string& check : fields.checks) lines.push_back("- " + check);
  }
  lines.emplace_back();
  lines.emplace_back(t.closing_note);
  // This empty line makes the joined text end in a newline.
  lines.emplace_back();
  return join_lines(lines);
}

std::string render_practices_md(std::string_view role_name,
                                const std::vector<PublishedPractice>& practices,
                                PracticeLanguage language) {
  const PracticeTexts& t = texts_of(language);
  // The marker has to stay the very first bytes of the file, since write_practices_md recognises
  // its own earlier output by that prefix.
  std::vector<std::string> lines{std::string(kPracticeMarkerLine),
                                 fmt::format("# {} — {}", role_name, t.heading_word), ""};
  // Keeps the caller's order. practice_body is trimmed, so the empty line after it gives one blank
  // line between practices and a single newline at the end.
  for (const PublishedPractice& practice : practices) {
    lines.push_back(practice_body(practice, language));
    lines.emplace_back();
  }
  if (practices.empty()) lines.emplace_back(t.no_practices);
  return join_lines(lines);
}

Result<PublishedPractice> publish_practice(const PracticeScope& scope, const PracticeFields& fields,
                                           const std::vector<std::string>& evidence_days) {
  NUVRA_TRY_LET(std::string skill_id, practice_skill_id(scope, fields, now_rfc3339()));
  const bool role = scope.kind == PracticeScopeKind::kRole;
  // Just one of the two ids is filled: the conditional picks the member that receives scope.id.
  SkillVisibilityScope requested;
  (role ? requested.company_role_id : requested.project_id) = scope.id;
  NUVRA_TRY_LET(SkillVisibilityScope binding, resolve_skill_visibility_scope(requested));
  const PracticeLanguage language = current_practice_language();
  NUVRA_TRY_LET(fs::path skills_dir, ensure_skills_dir());
  const fs::path folder = skills_dir / skill_id;

  // Declared outside the locked block because the record and the audit line need it after the
  // block ends.
  std::string revision_ref;
  {
    // One load-change-save under the registry lock, so a publication running beside this one
    // (or any other registry writer) cannot lose this entry or its revisions.
    NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
    NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
    const SkillEntry* existing = find_entry(registry, skill_id);
    // A revision must find an entry that came from this publisher. A skill from another source is
    // refused even if its id has the practice prefix.
    if (fields.revises && (!existing || existing->source != kPracticeSource)) {
      return fail(std::string(kRevisesUnknown));
    }
    // Copied before the registry changes, as the entry is replaced below. A revision thus keeps
    // its first installation time, and `existing` is not used after this.
    const std::optional<std::string> installed_at =
        existing ? std::optional<std::string>(existing->installed_at) : std::nullopt;
    const std::string md = render_practice_skill_md(skill_id, fields, language);
    auto current = storage::read_file_if_exists(folder / "SKILL.md");
    // Compared before anything is revoked or written, so a refusal changes nothing. The text holds
    // title, when, steps, checks and the language's wording, but not the evidence: new evidence
    // alone counts as unchanged.
    if (current && *current && **current == md) return fail(std::string(kUnchanged));

    const std::string time = now_rfc3339();
    // Limited to this scope's active revisions, so those of other scopes stay. The change is made
    // in the loaded registry and reaches the disk only with the save below.
    NUVRA_TRY(revoke_all(registry, skill_id, active_scope_revision_refs(registry, skill_id, scope),
                         "revised", time));
    std::error_code ec;
    // A folder that already exists is no error here, which a revision depends on.
    fs::create_directories(folder, ec);
    if (ec || !storage::write_file_atomic(folder / "SKILL.md", md)) {
      return fail(std::string(kPracticeStoreUnavailable));
    }
    SkillEntrySource source;
    source.id = skill_id;
    source.source = std::string(kPracticeSource);
    source.folder = folder;
    source.enabled = true;
    source.installed_at = installed_at;
    source.category = std::string(kPracticeSource);
    source.tags = {std::string(kPracticeSource)};
    SkillEntry entry = build_skill_entry(source);
    // Replacing the entry in place keeps one entry per skill id; only an unknown id is appended.
    if (SkillEntry* slot = find_entry(registry, skill_id)) {
      *slot = std::move(entry);
    } else {
      registry.skills.push_back(std::move(entry));
    }
    // The review comes first because the next call publishes a reviewed revision. Both use the
    // same `time` as the revocations.
    NUVRA_TRY(review_skill_draft(registry, ReviewSkillRevisionInput{skill_id, "user", {}, {}},
                                 time));
    NUVRA_TRY_LET(SkillGovernanceRevision published,
                  publish_reviewed_skill_revision(
                      registry,
                      PublishSkillRevisionInput{skill_id, binding.project_id,
                                                binding.company_role_id},
                      time));
    // The one save of this function: an earlier return leaves the registry on disk as it was
    // loaded.
    NUVRA_TRY(save_skills_registry(registry));
    revision_ref = published.revision_ref;
  }

  PublishedPractice practice{
      skill_id,
      scope,
      PracticeDraftInput{fields.title, fields.when, fields.steps, fields.checks, fields.evidence,
                         fields.revises},
      evidence_days,
      now_rfc3339(),
      revision_ref};
  // The file is named after the skill id, so a revision writes to the same path as the practice it
  // revises.
  NUVRA_TRY(write_published_practice(published_practices_dir() / (skill_id + ".json"), practice));
  storage::append_manager_audit_line(
      "skills.practice.publish",
      fmt::format("skill_id={}, revision_ref={}", skill_id, revision_ref));
  // Comes after the registry and the record are stored, because it lists the role's published
  // practices afresh. Projects have no such file.
  if (role) write_practices_md(scope.id);
  return practice;
}

// Takes the practice out of one scope only. The registry entry, the folder and its SKILL.md stay
// where they are.
Result<bool> unpublish_practice(const PracticeScope& scope, std::string_view skill_id) {
  const std::string id = skill_slug(skill_id);
  {
    NUVRA_TRY_LET(SkillsRegistryLock lock, lock_skills_registry());
    NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
    const std::vector<std::string> refs = active_scope_revision_refs(registry, id, scope);
    // Nothing active in this scope, so return without saving; a second archive of the same
    // practice ends here.
    if (refs.empty()) return false;
    NUVRA_TRY(revoke_all(registry, id, refs, "archived", now_rfc3339()));
    NUVRA_TRY(save_skills_registry(registry));
  }
  if (scope.kind == PracticeScopeKind::kRole) write_practices_md(scope.id);
  return true;
}

// Rebuilds the whole file from the list of published practices instead of editing it, so it can be
// called at any time. A role that does not resolve is passed over silently.
void write_practices_md(std::string_view role_id) {
  auto agent = domain::personal_agents::resolve_personal_agent_role(std::string(role_id));
  if (!agent) return;
  auto paths = domain::company::role_file_paths(agent->project.workspace_root, agent->role.slug);
  if (!paths || !paths->memory_md.has_parent_path()) return;
  const fs::path target = paths->memory_md.parent_path() / "PRACTICES.md";
  auto practices = list_published_practices(PracticeScope{PracticeScopeKind::kRole,
                                                          std::string(role_id)});
  const std::string text =
      render_practices_md(agent->role.title, practices ? *practices : std::vector<PublishedPractice>{},
                          current_practice_language());
  auto existing = storage::read_file_if_exists(target);
  if (existing && *existing) {
    // A PRACTICES.md the user wrote (no marker line first) is theirs to keep.
    if (!(**existing).starts_with(kPracticeMarkerLine)) return;
  }
  // A failed write is only logged: the publication or archiving before it is already saved and
  // must not be reported as failed.
  if (Status written = storage::write_file_atomic(target, text); !written) {
    log::log(log::Level::kWarn, kPublishLogTarget, "[Practices] PRACTICES.md not written: {}",
             written.error().text());
  }
}

}  // namespace nuvra::commands::skills::practices::publish
