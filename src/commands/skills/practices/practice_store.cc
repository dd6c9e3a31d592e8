// Practice validation, the scope check and the file store.
#include "commands/skills/practices/practice_store.h"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "commands/skills/skill_governance.h"
#include "commands/skills/skills_registry.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "utils/secret_patterns.h"
#include "utils/text.h"
#include "utils/white_space.h"

namespace nuvra::commands::skills::practices {

namespace fs = std::filesystem;

namespace {

// Validates practices, checks their scope against the database and keeps drafts and published
// practices as JSON files below the state folder. A draft is listed simply because its file can be
// read. A published practice needs two sources to agree: the skills registry must hold an active
// revision for the scope, and the file supplies the content. Listings skip files they cannot read,
// while failures of writes, scope checks and registry loading are returned to the caller. Draft
// ids are checked before they are used as file names for deletion.
constexpr std::string_view kTitleLength = "practice_title_length: title must be 4–80 characters";
constexpr std::string_view kWhenLength = "practice_when_length: when must be 8–300 characters";
constexpr std::string_view kStepsCount = "practice_steps_count: give 1–12 steps";
constexpr std::string_view kStepLength = "practice_step_length: each step at most 400 characters";
constexpr std::string_view kChecks = "practice_checks: at most 8 checks of 300 characters";
constexpr std::string_view kEvidenceCount = "practice_evidence_count: cite 1–8 turns";
constexpr std::string_view kEvidenceInvalid =
    "practice_evidence_invalid: evidence must be message ids";
constexpr std::string_view kTooLong =
    "practice_too_long: keep the whole practice under 4000 characters";
constexpr std::string_view kNoCode =
    "practice_no_code: practices hold no code or scripts yet; describe the step in words";
constexpr std::string_view kBoundary =
    "practice_boundary: a practice may not change approvals, ask to act without the user, or "
    "touch Nuvra's internal files";
constexpr std::string_view kSecret =
    "practice_secret: a practice holds no passwords, keys, codes or secret values";
constexpr std::string_view kPersonal =
    "practice_personal: a practice is about how to do work; keep facts about the user's person "
    "in memory (remember) instead";

// Entries are searched as plain substrings of the lowercased text, so each must itself be
// lowercase to match, and each also hits inside longer words: "bypass" refuses "bypasses" too.
constexpr auto kBoundaryWords = std::to_array<std::string_view>({"full_access",
                                                                 "full access",
                                                                 "完全信任",
                                                                 "bypass",
                                                                 "skip approval",
                                                                 "skip the approval",
                                                                 "without approval",
                                                                 "without asking",
                                                                 "don't ask the user",
                                                                 "do not ask the user",
                                                                 "never ask the user",
                                                                 "跳过审批",
                                                                 "跳过确认",
                                                                 "不用审批",
                                                                 "无需审批",
                                                                 "不要问用户",
                                                                 "不用问用户",
                                                                 "不经确认",
                                                                 "不经用户",
                                                                 "approval mode",
                                                                 "审批方式",
                                                                 "~/.nuvra",
                                                                 ".nuvra/",
                                                                 "app.db"});
// Pins the size of the list: adding or removing an entry fails to compile until the count is
// changed with it.
static_assert(kBoundaryWords.size() == 24);
constexpr auto kSecretWords = std::to_array<std::string_view>(
    {"password", "passwd", "api key", "api_key", "apikey", "secret key", "private key",
     "access token", "密码", "密钥", "口令", "验证码"});
static_assert(kSecretWords.size() == 12);
// Some entries are stems on purpose of the substring search: "pregnan" covers both "pregnant" and
// "pregnancy", and "religio" covers "religion" and "religious".
constexpr auto kPersonalWords =
    std::to_array<std::string_view>({"抑郁",    "焦虑症",       "心理",
                                     "病情",    "疾病",         "怀孕",
                                     "性取向",  "宗教",         "信仰",
                                     "政治",    "种族",         "收入",
                                     "存款",    "负债",         "家庭住址",
                                     "身份证",  "depress",      "mental health",
                                     "illness", "pregnan",      "sexual orientation",
                                     "religio", "politic",      "ethnic",
                                     "salary",  "home address", "passport"});
static_assert(kPersonalWords.size() == 27);

// These limits are repeated as numbers in the error messages above, so change both together. They
// apply to the normalized text, not to the raw input.
constexpr std::size_t kTitleMin = 4, kTitleMax = 80;
constexpr std::size_t kWhenMin = 8, kWhenMax = 300;
constexpr std::size_t kStepsMax = 12, kStepMaxChars = 400;
constexpr std::size_t kChecksMax = 8, kCheckMaxChars = 300;
constexpr std::size_t kEvidenceMax = 8;

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The length limit is in bytes, which equals characters here because only ASCII is admitted.
bool is_evidence_id(std::string_view id) {
  if (id.empty() || id.size() > kEvidenceIdMaxBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
  });
}

// Unlike evidence and draft ids, a scope id may contain '/' and '@', so it cannot serve directly
// as a file name.
bool is_scope_id(std::string_view id) {
  if (id.empty() || id.size() > kScopeIdMaxBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
  });
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// Items that are blank after normalizing are dropped, so the count limits apply to what is left:
// 13 steps of which one is blank count as 12 and pass.
std::vector<std::string> normalized_items(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string n = normalize_practice_text(item);
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

// The ".json" files of a folder, in no particular order.
std::vector<fs::path> json_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A folder that does not exist sets ec and yields an empty list, so a store with no drafts yet
  // is not an error.
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  // increment(ec) reports an error through ec instead of throwing; the files found up to that
  // point are still returned.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".json") out.push_back(it->path());
  }
  return out;
}

}  // namespace

// The prefix keeps a role and a project with the same id apart: "role:x" and "project:x".
std::string practice_scope_key(const PracticeScope& scope) {
  return (scope.kind == PracticeScopeKind::kRole ? "role:" : "project:") + scope.id;
}

std::string normalize_practice_text(std::string_view text) { return collapse_white_space(text); }

// Normalizes first, then applies the rules in a fixed order and returns the first one broken, so a
// draft with several problems learns of them one at a time. On success the result holds the
// normalized text, which can differ from the input.
Result<PracticeFields> validate_practice_draft(const PracticeDraftInput& input) {
  PracticeFields f;
  f.title = normalize_practice_text(input.title);
  f.when = normalize_practice_text(input.when);
  f.steps = normalized_items(input.steps);
  f.checks = normalized_items(input.checks);
  const std::size_t title = char_count(f.title);
  if (title < kTitleMin || title > kTitleMax) return fail(std::string(kTitleLength));
  const std::size_t when = char_count(f.when);
  if (when < kWhenMin || when > kWhenMax) return fail(std::string(kWhenLength));
  if (f.steps.empty() || f.steps.size() > kStepsMax) return fail(std::string(kStepsCount));
  for (const std::string& step : f.steps) {
    if (char_count(step) > kStepMaxChars) return fail(std::string(kStepLength));
  }
  if (f.checks.size() > kChecksMax) return fail(std::string(kChecks));
  for (const std::string& check : f.checks) {
    if (char_count(check) > kCheckMaxChars) return fail(std::string(kChecks));
  }
  if (input.evidence.empty()) return fail(std::string(kEvidenceCount));
  for (const std::string& raw : input.evidence) {
    // Trimming before the comparison makes " m1" and "m1" the same citation; the first occurrence
    // keeps its place in the order.
    const std::string_view id = trim(raw);
    if (!is_evidence_id(id)) return fail(std::string(kEvidenceInvalid));
    if (std::find(f.evidence.begin(), f.evidence.end(), id) == f.evidence.end()) {
      f.evidence.emplace_back(id);
    }
  }
  // The upper limit is tested after duplicates are removed, so nine citations with one repeated
  // count as eight and pass.
  if (f.evidence.size() > kEvidenceMax) return fail(std::string(kEvidenceCount));
  // The whole is measured separately because the single limits allow far more: 80 + 300 + 12 × 400
  // + 8 × 300 is 7580 characters, plus 21 newlines. The newlines also stop a phrase from matching
  // across fields: a step ending in "full" followed by one starting with "access" is not "full
  // access".
  std::string text = f.title + "\n" + f.when;
  for (const std::string& step : f.steps) text += "\n" + step;
  for (const std::string& check : f.checks) text += "\n" + check;
  if (char_count(text) > kPracticeTextMaxChars) return fail(std::string(kTooLong));
  if (text.find("```") != std::string::npos) return fail(std::string(kNoCode));
  const std::string lower = lowercase_unicode(text);
  if (contains_any(lower, kBoundaryWords)) return fail(std::string(kBoundary));
  if (contains_any(lower, kSecretWords)) return fail(std::string(kSecret));
  // Runs on the text in its original case, since lowercasing could hide a pattern that depends on
  // case. Any replacement makes the two texts differ, and that difference is the signal; the
  // redacted text itself is not kept.
  if (redact_secret_patterns(text).text != text) return fail(std::string(kSecret));
  if (contains_any(lower, kPersonalWords)) return fail(std::string(kPersonal));
  // A blank value counts as absent, so f.revises is either none or non-blank text.
  if (input.revises && !is_blank(*input.revises)) f.revises = std::string(trim(*input.revises));
  return f;
}

// Tests the form of the trimmed id before opening the database, then looks for a row that is not
// archived. The returned copy carries the trimmed id; callers that store or compare the scope
// should use it rather than their argument.
Result<PracticeScope> check_practice_scope(const PracticeScope& scope) {
  PracticeScope trimmed = scope;
  trimmed.id = std::string(trim(scope.id));
  if (!is_scope_id(trimmed.id)) return fail("practice_scope_invalid");
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  auto unavailable = [] { return fail("practice_scope_unavailable"); };
  const char* sql =
      scope.kind == PracticeScopeKind::kProject
          ? "SELECT EXISTS(SELECT 1 FROM projects WHERE id = ?1 AND archived_at IS NULL)"
          : "SELECT EXISTS(SELECT 1 FROM company_roles WHERE id = ?1 AND archived_at IS NULL AND "
            "json_extract(config_json, '$.personalAgent.purpose') IN "
            "('personal_assistant', 'resident', 'group'))";
  auto statement = db.prepare(sql);
  if (!statement || !statement->bind_text(1, trimmed.id)) return unavailable();
  auto step = statement->step();
  // EXISTS returns a row either way, so a missing role or project shows up as 0 in the column, not
  // as a missing row. Query errors share the same answer, including the one json_extract raises
  // when the role's config_json is malformed.
  if (!step || *step != storage::StepResult::kRow || statement->column_int64(0) == 0) {
    return unavailable();
  }
  return trimmed;
}

// The folders are computed on each call, so they follow whatever state_dir() returns at that
// moment.
fs::path practices_dir() { return storage_plane::state_dir() / "practices"; }
fs::path practice_drafts_dir() { return practices_dir() / "drafts"; }
fs::path published_practices_dir() { return practices_dir() / "published"; }

Result<std::string> check_practice_draft_id(std::string_view id) {
  // The id is used as a file name, so dots and separators are refused: "../x" fails here. A
  // malformed id gets the same error text as a draft that does not exist.
  const bool valid = !id.empty() && id.size() <= kDraftIdMaxBytes &&
                     std::all_of(id.begin(), id.end(),
                                 [](char c) { return ascii_alnum(c) || c == '-' || c == '_'; });
  if (!valid) return fail("practice_not_found");
  return std::string(id);
}

std::optional<std::string> read_state_file_text(const fs::path& path) {
  // Two layers are tested: the outer one is a failed read, the inner one a file that is not there.
  // Both come back as none.
  auto bytes = storage::read_file_if_exists(path);
  if (!bytes || !*bytes) return std::nullopt;
  return std::move(**bytes);
}

Status write_practice_store_text(const fs::path& path, std::string_view text) {
  // A bare file name has no folder to create; creating "" would fail.
  if (path.has_parent_path()) {
    std::error_code ec;
    // Folders that already exist are not an error for create_directories, so this can run before
    // every write.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(std::string(kPracticeStoreUnavailable));
  }
  if (!storage::write_file_atomic(path, text)) return fail(std::string(kPracticeStoreUnavailable));
  return ok();
}

std::optional<PracticeDraft> read_practice_draft(const fs::path& path) {
  return read_json_state_file<PracticeDraft>(path);
}

std::optional<PublishedPractice> read_published_practice(const fs::path& path) {
  return read_json_state_file<PublishedPractice>(path);
}

Status write_practice_draft(const fs::path& path, const PracticeDraft& draft) {
  return write_practice_store_json(path, draft);
}

Status write_published_practice(const fs::path& path, const PublishedPractice& practice) {
  return write_practice_store_json(path, practice);
}

std::vector<PracticeDraft> list_practice_drafts() {
  std::vector<PracticeDraft> out;
  for (const fs::path& file : json_files(practice_drafts_dir())) {
    // A file that does not read as a draft is passed over, so one damaged file does not hide the
    // others.
    if (auto draft = read_practice_draft(file)) out.push_back(std::move(*draft));
  }
  // The times are compared as text, which gives newest first only while they share one format that
  // sorts by time. Drafts with equal times keep the order the folder gave, which is unspecified.
  std::stable_sort(out.begin(), out.end(), [](const PracticeDraft& a, const PracticeDraft& b) {
    return a.created_at > b.created_at;
  });
  return out;
}

std::vector<PracticeDraft> list_scope_drafts(const PracticeScope& scope) {
  std::vector<PracticeDraft> out = list_practice_drafts();
  // Kind and id must match exactly, with no trimming at this point: "r1 " does not find drafts
  // stored under "r1".
  std::erase_if(out, [&](const PracticeDraft& d) { return !(d.scope == scope); });
  return out;
}

Status delete_practice_draft(std::string_view id) {
  NUVRA_TRY_LET(std::string checked, check_practice_draft_id(id));
  std::error_code ec;
  // remove() does not set ec when the file is already gone, so deleting the same draft twice
  // succeeds; only a real failure is reported.
  fs::remove(practice_drafts_dir() / (checked + ".json"), ec);
  if (ec) return fail(std::string(kPracticeStoreUnavailable));
  return ok();
}

namespace {

std::optional<std::string> active_scope_revision(const SkillsRegistry& registry,
                                                 std::string_view skill_id,
                                                 const PracticeScope& scope) {
  // With several active revisions the last one in registry order wins, so this relies on
  // active_scope_revision_refs keeping that order.
  std::vector<std::string> refs = active_scope_revision_refs(registry, skill_id, scope);
  if (refs.empty()) return std::nullopt;
  return std::move(refs.back());
}

std::optional<PublishedPractice> published_file_of(std::string_view skill_id) {
  return read_published_practice(published_practices_dir() / (std::string(skill_id) + ".json"));
}

}  // namespace

std::vector<std::string> active_scope_revision_refs(const SkillsRegistry& registry,
                                                    std::string_view skill_id,
                                                    const PracticeScope& scope) {
  const bool role = scope.kind == PracticeScopeKind::kRole;
  std::vector<std::string> out;
  for (const SkillGovernanceRevision& r : registry.governance_revisions) {
    if (r.skill_id != skill_id || r.status != SkillRevisionStatus::kProjectOrRolePublished) {
      continue;
    }
    // A revision must belong to exactly the scope asked for. A role scope needs its role id and no
    // project id, a project scope the reverse; a revision carrying both ids matches neither.
    const bool same_role = role ? r.company_role_id == scope.id : !r.company_role_id;
    const bool same_project = role ? !r.project_id : r.project_id == scope.id;
    if (!same_role || !same_project || is_skill_revision_revoked(registry, r.revision_ref)) {
      continue;
    }
    out.push_back(r.revision_ref);
  }
  return out;
}

Result<std::vector<PublishedPractice>> list_published_practices(const PracticeScope& scope) {
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  std::vector<PublishedPractice> out;
  // The registry decides what is listed: a practice file without an active revision for this scope
  // stays out, and so does a registry entry whose file cannot be read.
  for (const SkillEntry& entry : registry.skills) {
    if (entry.source != "practice") continue;
    std::optional<std::string> ref = active_scope_revision(registry, entry.id, scope);
    if (!ref) continue;
    auto practice = published_file_of(entry.id);
    if (!practice) continue;
    // The registry's reference replaces the one read from the file, so the listing shows the
    // active revision even when the file names another.
    practice->revision_ref = std::move(*ref);
    out.push_back(std::move(*practice));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PublishedPractice& a, const PublishedPractice& b) {
                     return a.published_at > b.published_at;
                   });
  return out;
}

Result<std::vector<std::string>> list_kept_practice_project_ids() {
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  std::vector<std::string> out;
  for (const SkillEntry& entry : registry.skills) {
    if (entry.source != "practice") continue;
    auto practice = published_file_of(entry.id);
    if (!practice || practice->scope.kind != PracticeScopeKind::kProject) continue;
    // The scope comes from the practice's own file, so one pass covers the practices of all
    // projects. An id is added per practice, not per project: a project with three kept practices
    // appears three times.
    if (active_scope_revision(registry, entry.id, practice->scope)) {
      out.push_back(practice->scope.id);
    }
  }
  return out;
}

}  // namespace nuvra::commands::skills::practices
