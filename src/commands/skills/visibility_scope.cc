// Visibility scope resolution.
#include "commands/skills/visibility_scope.h"

#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/text.h"

namespace nuvra::commands::skills {

namespace {

// Each word is the whole error text, so callers can compare it directly.
constexpr std::string_view kScopeInvalid = "skill_scope_invalid";
constexpr std::string_view kScopeUnavailable = "skill_scope_unavailable";
constexpr std::string_view kScopeMismatch = "skill_scope_mismatch";

// The ranges are spelled out so the result does not depend on the locale. Bytes of non-ASCII UTF-8
// text fail.
bool is_ref_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
}

// The live company of a project or role; none when the query fails or finds no row.
std::optional<std::string> live_company(storage::Connection& db, std::string_view sql,
                                        std::string_view id) {
  auto s = db.prepare(sql);
  if (!s || !s->bind_text(1, id)) return std::nullopt;
  auto step = s->step();
  // A row whose company is NULL counts as none, just like no row.
  if (!step || *step != storage::StepResult::kRow || s->column_is_null(0)) return std::nullopt;
  return s->column_text(0);
}

}  // namespace

Result<std::string> validate_governance_ref(std::string_view text, std::string_view code) {
  std::string_view trimmed = trim(text);
  // The limit applies after trimming: 180 valid bytes with spaces around them pass, 181 do not.
  if (trimmed.empty() || trimmed.size() > kGovernanceRefMaxBytes) return fail(std::string(code));
  for (char c : trimmed) {
    if (!is_ref_char(c)) return fail(std::string(code));
  }
  return std::string(trimmed);
}

Result<SkillVisibilityScope> resolve_skill_visibility_scope(const SkillVisibilityScope& scope) {
  SkillVisibilityScope out;
  auto normalise = [](const std::optional<std::string>& value,
                      std::optional<std::string>& slot) -> Status {
    // An absent id stays absent, but a present blank one is an error, because the validation
    // rejects empty text.
    if (!value) return ok();
    NUVRA_TRY_LET(std::string ref, validate_governance_ref(*value, kScopeInvalid));
    slot = std::move(ref);
    return ok();
  };
  NUVRA_TRY(normalise(scope.project_id, out.project_id));
  NUVRA_TRY(normalise(scope.company_role_id, out.company_role_id));
  NUVRA_TRY(normalise(scope.organization_id, out.organization_id));
  // An organisation given alone is returned after the syntax check only; nothing here looks it up.
  if (!out.project_id && !out.company_role_id) return out;
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  std::optional<std::string> project_company;
  std::optional<std::string> role_company;
  if (out.project_id) {
    project_company =
        live_company(db, "SELECT company_id FROM projects WHERE id = ?1 AND archived_at IS NULL",
                     *out.project_id);
    // An id that was given but has no live company ends the call, so past these two blocks every
    // given id has its company.
    if (!project_company) return fail(std::string(kScopeUnavailable));
  }
  if (out.company_role_id) {
    role_company = live_company(
        db, "SELECT company_id FROM company_roles WHERE id = ?1 AND archived_at IS NULL",
        *out.company_role_id);
    if (!role_company) return fail(std::string(kScopeUnavailable));
  }
  if (project_company && role_company && *project_company != *role_company) {
    return fail(std::string(kScopeMismatch));
  }
  // The early return above rules out having neither id, so when project_company is empty
  // role_company is set and can be dereferenced.
  const std::string derived = project_company ? *project_company : *role_company;
  // A project of company c1 without an organisation yields c1. With organisation c2 it is a
  // mismatch.
  if (!out.organization_id) {
    out.organization_id = derived;
  } else if (*out.organization_id != derived) {
    return fail(std::string(kScopeMismatch));
  }
  return out;
}

}  // namespace nuvra::commands::skills
