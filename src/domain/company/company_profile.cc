// The company profile store and service, and the migration it shares with the role bindings.
#include "domain/company/company_profile.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "domain/company/company_audit.h"
#include "domain/company/project_service.h"
#include "storage/migrations.h"
#include "storage/row_table.h"
#include "storage/rows.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {

namespace {

// Keeps one profile row per company: two app.db migrations create and fill the table along with
// the role binding tables, and the functions after them read, check and save the row.
// get_company_profile returns the stored row or, when there is none, saves a default made from the
// company record. save_company_profile checks its input first. Both write through
// save_organization_profile, which upserts by company and reads the row back, so callers get what
// the database holds. This prefix is part of that flow, since a missing row is recognised by the
// full text of the read error.
constexpr std::string_view kReadProfileFailed = "Failed to read organization profile: ";

using storage::Connection;
using storage::has_column;
using storage::table_exists;

// IF NOT EXISTS leaves an older table exactly as it is, which is why the column lists below are
// applied afterwards, to new tables as well. UNIQUE (company_id) is the constraint that the
// profile upsert names in ON CONFLICT; without it SQLite rejects that statement.
constexpr std::string_view kTables = R"sql(
CREATE TABLE IF NOT EXISTS company_profiles (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  company_id TEXT NOT NULL,
  name TEXT NOT NULL,
  logo_url TEXT,
  vision TEXT NOT NULL DEFAULT '',
  primary_business TEXT NOT NULL DEFAULT '',
  description TEXT,
  stage TEXT NOT NULL DEFAULT 'startup',
  annual_goal TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (company_id),
  FOREIGN KEY (tenant_id) REFERENCES tenants(id),
  FOREIGN KEY (company_id) REFERENCES companies(id)
);
CREATE TABLE IF NOT EXISTS role_skill_bindings (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  company_id TEXT NOT NULL,
  role_id TEXT NOT NULL,
  skill_id TEXT NOT NULL,
  priority INTEGER NOT NULL DEFAULT 100,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (role_id, skill_id),
  FOREIGN KEY (tenant_id) REFERENCES tenants(id),
  FOREIGN KEY (company_id) REFERENCES companies(id),
  FOREIGN KEY (role_id) REFERENCES company_roles(id)
);
CREATE TABLE IF NOT EXISTS role_workflow_bindings (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  company_id TEXT NOT NULL,
  role_id TEXT NOT NULL,
  workflow_id TEXT NOT NULL,
  trigger_mode TEXT NOT NULL DEFAULT 'manual',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (role_id, workflow_id),
  FOREIGN KEY (tenant_id) REFERENCES tenants(id),
  FOREIGN KEY (company_id) REFERENCES companies(id),
  FOREIGN KEY (role_id) REFERENCES company_roles(id)
);
)sql";

// Kept apart from the tables because an older table may lack tenant_id or updated_at until the
// missing columns are added, and an index on an absent column fails.
constexpr std::string_view kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_company_profiles_tenant_updated
  ON company_profiles(tenant_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_role_skill_bindings_role
  ON role_skill_bindings(role_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_role_workflow_bindings_role
  ON role_workflow_bindings(role_id, updated_at DESC);
)sql";

// One column to add where it is absent. SQLite refuses to add a NOT NULL column without a non-null
// default, so a definition here either carries a default or stays nullable.
struct ColumnDefinition {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// A table made before this step (by an older build) may lack columns; they are added nullable
// or with their default, so every reader finds the one schema. The stamp columns of the role
// bindings come from the later compliance step; they are here too because on an upgrade that
// step may already be recorded and would not add them again.
constexpr std::array<ColumnDefinition, 28> kColumns = {{
    {"company_profiles", "tenant_id", "TEXT"},
    {"company_profiles", "company_id", "TEXT"},
    {"company_profiles", "name", "TEXT NOT NULL DEFAULT ''"},
    {"company_profiles", "logo_url", "TEXT"},
    {"company_profiles", "vision", "TEXT NOT NULL DEFAULT ''"},
    {"company_profiles", "primary_business", "TEXT NOT NULL DEFAULT ''"},
    {"company_profiles", "description", "TEXT"},
    {"company_profiles", "stage", "TEXT NOT NULL DEFAULT 'startup'"},
    {"company_profiles", "annual_goal", "TEXT"},
    {"company_profiles", "created_at", "TEXT"},
    {"company_profiles", "updated_at", "TEXT"},
    {"role_skill_bindings", "tenant_id", "TEXT"},
    {"role_skill_bindings", "company_id", "TEXT"},
    {"role_skill_bindings", "skill_id", "TEXT NOT NULL DEFAULT ''"},
    {"role_skill_bindings", "priority", "INTEGER NOT NULL DEFAULT 100"},
    {"role_skill_bindings", "created_at", "TEXT"},
    {"role_skill_bindings", "updated_at", "TEXT"},
    {"role_skill_bindings", "created_by", "TEXT"},
    {"role_skill_bindings", "updated_by", "TEXT"},
    {"role_skill_bindings", "archived_at", "TEXT"},
    {"role_workflow_bindings", "tenant_id", "TEXT"},
    {"role_workflow_bindings", "company_id", "TEXT"},
    {"role_workflow_bindings", "workflow_id", "TEXT NOT NULL DEFAULT ''"},
    {"role_workflow_bindings", "trigger_mode", "TEXT NOT NULL DEFAULT 'manual'"},
    {"role_workflow_bindings", "created_at", "TEXT"},
    {"role_workflow_bindings", "updated_at", "TEXT"},
    {"role_workflow_bindings", "created_by", "TEXT"},
    {"role_workflow_bindings", "updated_by", "TEXT"},
}};

// The profile's stamps follow its goal currency of the next step, as the compliance step adds
// them; only where that step is already recorded does this one add them itself.
constexpr std::array<ColumnDefinition, 3> kProfileStamps = {{
    {"company_profiles", "created_by", "TEXT"},
    {"company_profiles", "updated_by", "TEXT"},
    {"company_profiles", "archived_at", "TEXT"},
}};

// Looked up among the applied steps to decide whether this migration has to add the profile's
// stamp columns itself.
constexpr std::string_view kComplianceStepId = "0022_saas_compliance_departments";

// A scalar subquery placed inside larger statements. With no users it yields NULL, so the stamps
// it fills stay empty.
constexpr std::string_view kOldestUser = "(SELECT id FROM users ORDER BY created_at ASC LIMIT 1)";

// Names here are constants of this file, never outside input.
Status add_missing_column(Connection& connection, const ColumnDefinition& c) {
  // SQLite has no ADD COLUMN IF NOT EXISTS, and adding a column twice is an error. Asking first
  // lets the same list serve new, old and partly upgraded tables.
  NUVRA_TRY_LET(bool present, has_column(connection, c.table, c.column));
  if (present) return ok();
  return connection.exec(
      fmt::format("ALTER TABLE {} ADD COLUMN {} {}", c.table, c.column, c.definition));
}

constexpr std::string_view kProfileStepId = "0012_company_profile_and_role_bindings";

// Brings new and older databases to one schema, then fills it from existing data. The order
// matters: tables, then columns, then indexes and updates that name those columns, and last the
// inserts that copy companies and older bindings. The copies skip what is already there, so
// existing profiles and bindings are kept.
Status profile_and_role_bindings(Connection& connection) {
  // The steps run in a lambda so that an early return from any of them passes through one place,
  // where the migration's id is put before the error.
  auto run = [&]() -> Status {
    NUVRA_TRY(connection.exec(kTables));
    for (const ColumnDefinition& c : kColumns) NUVRA_TRY(add_missing_column(connection, c));
    NUVRA_TRY(add_missing_column(connection, {"role_workflow_bindings", "archived_at", "TEXT"}));
    NUVRA_TRY_LET(std::vector<std::string> applied, storage::applied_migration_ids(connection));
    if (std::ranges::find(applied, kComplianceStepId) != applied.end()) {
      for (const ColumnDefinition& c : kProfileStamps) NUVRA_TRY(add_missing_column(connection, c));
    }
    // Asked after the branch above, so it is true whether the columns were just added or were
    // there before. It decides both the stamp update in the loop and the column list of the
    // profile insert; naming created_by while it is absent would fail the migration.
    NUVRA_TRY_LET(bool profile_stamps, has_column(connection, "company_profiles", "created_by"));
    NUVRA_TRY(connection.exec(kIndexes));
    // Each missing time is taken from the other one, and the epoch is used when both are missing.
    // A row with only updated_at = T ends with T in both columns, because SQLite evaluates both
    // assignments against the old row.
    for (std::string_view table :
         {"company_profiles", "role_skill_bindings", "role_workflow_bindings"}) {
      // Rows an older build left without stamps stay readable.
      NUVRA_TRY(connection.exec(fmt::format(
          "UPDATE {0} SET created_at = COALESCE(created_at, updated_at, '{1}'), "
          "updated_at = COALESCE(updated_at, created_at, '{1}') "
          "WHERE created_at IS NULL OR updated_at IS NULL",
          table, "1970-01-01T00:00:00+00:00")));
      // Only the profile table can still lack the stamp columns here; both binding tables got
      // theirs from the column list.
      if (table == "company_profiles" && !profile_stamps) continue;
      // Only NULL stamps are filled, so an author already recorded is kept.
      for (std::string_view column : {"created_by", "updated_by"}) {
        NUVRA_TRY(connection.exec(
            fmt::format("UPDATE {0} SET {1} = {2} WHERE {1} IS NULL", table, column, kOldestUser)));
      }
    }
    // Without the stamp columns the compliance step fills them for these rows.
    NUVRA_TRY(connection.exec(fmt::format(
        "INSERT INTO company_profiles (id, tenant_id, company_id, name, logo_url, vision, "
        "primary_business, description, stage, annual_goal, created_at, updated_at{0}) "
        "SELECT lower(hex(randomblob(16))), c.tenant_id, c.id, c.name, NULL, '', '', c.summary, "
        "'startup', NULL, c.created_at, c.updated_at{1} FROM companies c "
        "WHERE c.archived_at IS NULL AND NOT EXISTS "
        "(SELECT 1 FROM company_profiles p WHERE p.company_id = c.id)",
        profile_stamps ? ", created_by, updated_by" : "",
        profile_stamps ? fmt::format(", {0}, {0}", kOldestUser) : std::string())));
    // Older role bindings lived in workflow_bindings; a table without the role column has none.
    NUVRA_TRY_LET(bool bindings, table_exists(connection, "workflow_bindings"));
    // The table is checked before its column, and a database without either simply has nothing to
    // copy.
    if (bindings) {
      NUVRA_TRY_LET(bool role_column, has_column(connection, "workflow_bindings", "company_role_id"));
      if (role_column) {
        // Copies live bindings whose role still exists. A trigger mode other than 'manual' or
        // 'auto' becomes 'manual'. NOT EXISTS skips pairs already present, and GROUP BY reduces
        // several old bindings of one role and workflow to a single row, as UNIQUE (role_id,
        // workflow_id) demands.
        NUVRA_TRY(connection.exec(fmt::format(
            "INSERT INTO role_workflow_bindings (id, tenant_id, company_id, role_id, workflow_id, "
            "trigger_mode, created_at, updated_at, created_by, updated_by) "
            "SELECT lower(hex(randomblob(16))), b.tenant_id, b.company_id, b.company_role_id, "
            "b.workflow_id, CASE WHEN b.trigger_mode IN ('manual', 'auto') THEN b.trigger_mode "
            "ELSE 'manual' END, b.created_at, b.updated_at, {0}, {0} FROM workflow_bindings b "
            "WHERE b.company_role_id IS NOT NULL AND b.archived_at IS NULL "
            "AND EXISTS (SELECT 1 FROM company_roles r WHERE r.id = b.company_role_id) "
            "AND NOT EXISTS (SELECT 1 FROM role_workflow_bindings w "
            "WHERE w.role_id = b.company_role_id AND w.workflow_id = b.workflow_id) "
            "GROUP BY b.company_role_id, b.workflow_id",
            kOldestUser)));
      }
    }
    return ok();
  };
  if (Status s = run(); !s) return fail("app.db migration {} failed: {}", kProfileStepId, s.error());
  return ok();
}

constexpr std::string_view kCurrencyStepId = "0013_company_profile_goal_currency";

// Adds the currency column and gives 'CNY' to goals that were stored without one. Rows with a null
// or blank goal keep a null currency, since there is no amount to label.
Status profile_goal_currency(Connection& connection) {
  auto run = [&]() -> Status {
    NUVRA_TRY(
        add_missing_column(connection, {"company_profiles", "annual_goal_currency", "TEXT"}));
    return connection.exec(
        "UPDATE company_profiles SET annual_goal_currency = 'CNY' "
        "WHERE annual_goal_currency IS NULL AND annual_goal IS NOT NULL "
        "AND trim(annual_goal) <> ''");
  };
  if (Status s = run(); !s) return fail("app.db migration {} failed: {}", kCurrencyStepId, s.error());
  return ok();
}

// The currency step alters and updates company_profiles, so it has to come after the step that
// creates that table.
constexpr std::array<storage::Migration, 2> kProfileMigrations = {{
    {120, kProfileStepId, {}, &profile_and_role_bindings},
    {130, kCurrencyStepId, {}, &profile_goal_currency},
}};

// The mapping is a function-local static: built on the first call, with initialisation that C++
// makes thread-safe, and then shared by later reads. A new profile column has to be added here as
// well as to the migrations and the upsert.
const storage::RowTable<CompanyProfile>& profile_rows() {
  using R = CompanyProfile;
  using storage::column;
  static const storage::RowTable<R> table(
      "company_profiles", {
                              column<&R::id>("id"),
                              column<&R::tenant_id>("tenant_id"),
                              column<&R::company_id>("company_id"),
                              column<&R::name>("name"),
                              column<&R::logo_url>("logo_url"),
                              column<&R::vision>("vision"),
                              column<&R::primary_business>("primary_business"),
                              column<&R::description>("description"),
                              column<&R::stage>("stage"),
                              column<&R::annual_goal>("annual_goal"),
                              column<&R::annual_goal_currency>("annual_goal_currency"),
                              column<&R::created_by>("created_by"),
                              column<&R::updated_by>("updated_by"),
                              column<&R::created_at>("created_at"),
                              column<&R::updated_at>("updated_at"),
                              column<&R::archived_at>("archived_at"),
                          });
  return table;
}

// Trimmed; blank is null.
std::optional<std::string> blank_as_null(const std::optional<std::string>& text) {
  // Absent and blank input end up the same: "  " gives null, while " x " gives "x".
  if (!text) return std::nullopt;
  return non_blank_string(std::string(trim(*text)));
}

// Counts characters and not bytes, so Chinese text is measured as the messages state it. Zero is
// refused too, which makes the field required; callers trim first, so blanks alone do not pass.
// The message becomes the whole error.
Status check_length(std::string_view text, std::size_t most, std::string_view message) {
  const std::size_t n = char_count(text);
  if (n < 1 || n > most) return fail(std::string(message));
  return ok();
}

// Shifts only a to z and copies other bytes as they are, so the result does not depend on the
// locale and multi-byte text is not damaged.
std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

Status register_company_profile_migrations() {
  return storage::register_app_migrations(kProfileMigrations);
}

Result<CompanyProfile> map_company_profile_row(const storage::Statement& row) {
  // Read by name because the query is SELECT *, and the column order of an upgraded table can
  // differ from that of a new one.
  return profile_rows().read_named(row);
}

// Both ids must match, so a profile under another tenant is reported just like a missing one. Each
// failure, a missing row included, comes back with the same prefix, which
// is_missing_organization_profile depends on.
Result<OrganizationProfile> get_organization_profile(Connection& connection,
                                                     std::string_view tenant_id,
                                                     std::string_view company_id) {
  auto read = [&]() -> Result<OrganizationProfile> {
    NUVRA_TRY_LET(auto s, connection.prepare("SELECT * FROM company_profiles WHERE tenant_id = ?1 "
                                             "AND company_id = ?2"));
    NUVRA_TRY(s.bind_text(1, tenant_id));
    NUVRA_TRY(s.bind_text(2, company_id));
    NUVRA_TRY(storage::step_to_row(s));
    return map_company_profile_row(s);
  };
  auto profile = read();
  if (!profile) return fail("{}{}", kReadProfileFailed, profile.error());
  return profile;
}

// The length test together with both ends makes this an exact comparison with prefix plus no-rows
// text, without building that string. A read that failed for another reason has a different ending
// or extra text and gives false. Changing how the read error is worded breaks the default profile
// in get_company_profile.
bool is_missing_organization_profile(const Error& error) {
  const std::string& text = error.text();
  return text.size() == kReadProfileFailed.size() + storage::kNoRows.size() &&
         text.starts_with(kReadProfileFailed) && text.ends_with(storage::kNoRows);
}

// Inserts or updates the company's single row. It does no checks of its own, so limits and allowed
// values are up to the caller.
Result<OrganizationProfile> save_organization_profile(Connection& connection,
                                                      const OrganizationProfileUpsert& profile) {
  const std::string now = now_rfc3339();
  // Searches by company alone, like the conflict target below, to find the id of the row that
  // would be updated.
  auto existing = [&]() -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(auto s,
                  connection.prepare("SELECT id FROM company_profiles WHERE company_id = ?1 LIMIT 1"));
    NUVRA_TRY(s.bind_text(1, profile.company_id));
    NUVRA_TRY_LET(storage::StepResult r, s.step());
    // No row is a normal answer here, meaning the first save for this company, and not an error.
    if (r != storage::StepResult::kRow) return std::optional<std::string>();
    return std::optional<std::string>(s.column_text(0));
  }();
  if (!existing) return fail("{}{}", kReadProfileFailed, existing.error());
  // The fresh id matters only for an insert. On a conflict the update does not set id, so the
  // stored one stays even if another writer inserted the row after the lookup.
  const std::string id = existing->value_or(new_uuid_v4());
  // The update part leaves out id, tenant_id, created_by and created_at, so these keep the values
  // of the first insert. If user A creates the profile and user B saves it later, created_by
  // remains A and updated_by becomes B.
  Status written = [&]() -> Status {
    NUVRA_TRY_LET(
        auto s,
        connection.prepare(
            "INSERT INTO company_profiles (id, tenant_id, company_id, name, logo_url, vision, "
            "primary_business, description, stage, annual_goal, annual_goal_currency, created_by, "
            "updated_by, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
            "?11, ?12, ?13, ?14, ?14) ON CONFLICT(company_id) DO UPDATE SET "
            "name = excluded.name, logo_url = excluded.logo_url, vision = excluded.vision, "
            "primary_business = excluded.primary_business, description = excluded.description, "
            "stage = excluded.stage, annual_goal = excluded.annual_goal, "
            "annual_goal_currency = excluded.annual_goal_currency, "
            "updated_by = excluded.updated_by, updated_at = excluded.updated_at"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(s.bind_text(2, profile.tenant_id));
    NUVRA_TRY(s.bind_text(3, profile.company_id));
    NUVRA_TRY(s.bind_text(4, profile.name));
    NUVRA_TRY(storage::bind_optional_text(s, 5, profile.logo_url));
    NUVRA_TRY(s.bind_text(6, profile.vision));
    NUVRA_TRY(s.bind_text(7, profile.primary_business));
    NUVRA_TRY(storage::bind_optional_text(s, 8, profile.description));
    NUVRA_TRY(s.bind_text(9, profile.stage));
    NUVRA_TRY(storage::bind_optional_text(s, 10, profile.annual_goal));
    NUVRA_TRY(storage::bind_optional_text(s, 11, profile.annual_goal_currency));
    NUVRA_TRY(s.bind_text(12, profile.created_by));
    NUVRA_TRY(s.bind_text(13, profile.updated_by));
    // Bound once and used for both times, so a new row starts with created_at equal to updated_at.
    NUVRA_TRY(s.bind_text(14, now));
    return s.run();
  }();
  if (!written) return fail("Failed to save organization profile: {}", written.error());
  // Read back instead of built from the input, because after an update the id and creation stamps
  // come from the stored row.
  return get_organization_profile(connection, profile.tenant_id, profile.company_id);
}

// Absent text is within the limit, and so is text of exactly 1000 characters.
bool profile_description_too_long(const std::optional<std::string>& description) {
  return description && char_count(*description) > 1000;
}

bool profile_annual_goal_too_long(const std::optional<std::string>& annual_goal) {
  return annual_goal && char_count(*annual_goal) > 300;
}

// A read that may write: the first request for a company without a profile stores a default one,
// so later calls find a row with a stable id.
Result<CompanyProfile> get_company_profile(std::string_view company_id) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  // An unknown or archived company is the store's own "Failed to read company: ..." here;
  // only a company of another tenant is 组织不存在.
  NUVRA_TRY_LET(Company company, get_tenant_company(repository, company_id));
  const LocalTenantContext& context = repository.context;
  auto stored = get_organization_profile(repository.connection, context.tenant_id, company.id);
  // Returns a found profile and also any failure other than a missing row. Going on after such a
  // failure would be harmful, since the upsert below would replace a profile that exists but could
  // not be read with the defaults.
  if (stored || !is_missing_organization_profile(stored.error())) return stored;
  OrganizationProfileUpsert fresh;
  fresh.tenant_id = context.tenant_id;
  fresh.company_id = company.id;
  fresh.name = company.name;
  // The summary as the company keeps it, when it holds more than blanks.
  if (!is_blank(company.summary)) fresh.description = company.summary;
  // Set in code because the upsert binds every column it lists, so the table's own default for
  // stage does not apply.
  fresh.stage = "startup";
  fresh.annual_goal_currency = "CNY";
  fresh.created_by = fresh.updated_by = context.owner_user_id;
  // Goes straight to the store: vision and primary business are still empty, and the length checks
  // of save_company_profile would refuse them. No audit event is recorded for this default.
  return save_organization_profile(repository.connection, fresh);
}

// The company's tenant is checked before the fields, and nothing is written until all fields have
// passed. The first field that fails decides the message.
Result<CompanyProfile> save_company_profile(const OpcCompanyProfileUpsertInput& input) {
  NUVRA_TRY_LET(CompanyRepository repository, open_company_repository());
  NUVRA_TRY_LET(Company company, require_tenant_company(repository, input.company_id));
  const std::string_view name = trim(input.name);
  NUVRA_TRY(check_length(name, 80, "组织名称需为 1-80 字"));
  const std::string_view vision = trim(input.vision);
  NUVRA_TRY(check_length(vision, 200, "组织愿景需为 1-200 字"));
  const std::string_view business = trim(input.primary_business);
  NUVRA_TRY(check_length(business, 120, "主营业务需为 1-120 字"));
  // A blank stage means "startup". Other values are compared with case after trimming, so " growth
  // " is accepted and "Growth" is refused.
  std::string stage = blank_as_null(input.stage).value_or("startup");
  if (stage != "startup" && stage != "growth" && stage != "mature") {
    return fail("组织阶段仅支持 startup/growth/mature");
  }
  // Trimmed before it is measured, so surrounding blanks do not count towards the limit.
  const std::optional<std::string> description = blank_as_null(input.description);
  if (profile_description_too_long(description)) return fail("组织简介最长 1000 字");
  const std::optional<std::string> goal = blank_as_null(input.annual_goal);
  if (profile_annual_goal_too_long(goal)) return fail("年度目标最长 300 字");
  // Three cases follow: a given currency is trimmed and uppercased, so " usd " becomes "USD"; a
  // goal without a currency gets "CNY"; with neither, the column stays null. A currency given
  // without a goal is kept.
  std::optional<std::string> currency = blank_as_null(input.annual_goal_currency);
  if (currency) {
    currency = ascii_uppercase(*currency);
  } else if (goal) {
    currency = "CNY";
  }
  if (currency) {
    constexpr std::array<std::string_view, 6> kCurrencies = {"CNY", "USD", "GBP",
                                                             "EUR", "JPY", "SGD"};
    // Runs after uppercasing, so lower-case codes pass and the stored code is one of these six
    // spellings.
    if (std::find(kCurrencies.begin(), kCurrencies.end(), *currency) == kCurrencies.end()) {
      return fail("年度目标币种仅支持 CNY/USD/GBP/EUR/JPY/SGD");
    }
  }
  const LocalTenantContext& context = repository.context;
  OrganizationProfileUpsert profile;
  profile.tenant_id = context.tenant_id;
  profile.company_id = company.id;
  profile.name = std::string(name);
  profile.logo_url = blank_as_null(input.logo_url);
  profile.vision = std::string(vision);
  profile.primary_business = std::string(business);
  profile.description = description;
  profile.stage = std::move(stage);
  profile.annual_goal = goal;
  profile.annual_goal_currency = std::move(currency);
  // Both are filled because the store needs an author for a first insert; when the row exists,
  // only updated_by takes effect.
  profile.created_by = profile.updated_by = context.owner_user_id;
  NUVRA_TRY_LET(CompanyProfile saved, save_organization_profile(repository.connection, profile));
  // Recorded after the save because the event's scope is the stored profile's id, which for an
  // existing row is known only from the row read back. If recording fails, its error is returned
  // in place of the profile.
  NUVRA_TRY(record_company_audit_event(
      context, {.event_type = "company_profile.updated",
                .scope_kind = "company_profile",
                .scope_id = saved.id,
                .company_id = company.id,
                .details = boost::json::object{{"companyId", company.id}}}));
  return saved;
}

}  // namespace nuvra::domain::company
