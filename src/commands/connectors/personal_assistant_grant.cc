/*
 * Checks and stores the role-scoped Gmail read grant in one immediate transaction. The shape of
 * the input is tested before the database is opened. Then the path splits: a request to disable
 * must find its row already stored in the private form, and any other request must name a role
 * whose config carries a personal-agent project. Both paths end in the same grant writer and one
 * commit.
 */
#include "commands/connectors/personal_assistant_grant.h"

#include "domain/company/personal_agent_scope.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/text.h"

namespace nuvra::commands::connectors {
namespace {

namespace store = domain::connectors::store;

std::unexpected<Error> required() { return fail(std::string(kPrivateRoleGrantRequired)); }

// COUNT(*) without GROUP BY yields one row even when nothing matches, so column 0 is 0 or 1 and no
// "no row" case arises.
Result<bool> private_form_exists(storage::Connection& c, std::string_view id,
                                 std::string_view role_id) {
  NUVRA_TRY_LET(storage::Statement st,
                c.prepare("SELECT COUNT(*) = 1 FROM app_connection_grants WHERE id = ?1 AND "
                          "instance_id = 'app:gmail' AND resource_id = 'app:gmail:mailbox:me' "
                          "AND capability_id = 'message.read' AND scope_kind = 'role' AND "
                          "scope_id = ?2"));
  NUVRA_TRY(st.bind_text(1, id));
  NUVRA_TRY(st.bind_text(2, role_id));
  NUVRA_TRY(storage::step_to_row(st));
  return st.column_int64(0) != 0;
}

// Gives nullopt when the role is missing, when the JSON path is absent (json_extract returns NULL)
// and when the value is not text. The caller refuses all three alike.
Result<std::optional<std::string>> role_project(storage::Connection& c, std::string_view role_id) {
  NUVRA_TRY_LET(storage::Statement st,
                c.prepare("SELECT json_extract(config_json, '$.personalAgent.projectId') FROM "
                          "company_roles WHERE id = ?1"));
  NUVRA_TRY(st.bind_text(1, role_id));
  NUVRA_TRY_LET(storage::StepResult step, st.step());
  if (step != storage::StepResult::kRow || st.column_type(0) != storage::ColumnType::kText)
    return std::optional<std::string>();
  return std::optional<std::string>(st.column_text(0));
}

}  // namespace

Result<store::ConnectionGrant> upsert_personal_assistant_gmail_grant(
    const store::UpsertConnectionGrantInput& input) {
  if (trim(input.scope_kind) != "role" || !input.resource_id ||
      trim(*input.resource_id) != "app:gmail:mailbox:me") {
    return required();
  }
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // The immediate transaction takes the write lock before the checks, so the role or grant cannot
  // change between its check and the write.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return required();
  const std::string role_id(trim(input.scope_id));
  // An unset status counts as enabling and takes the role check.
  const bool disabling = input.status && ascii_lowercase(trim(*input.status)) == "disabled";
  if (disabling) {
    auto exists = private_form_exists(c, input.id.value_or(""), role_id);
    if (!exists || !*exists) return required();
  } else {
    auto project = role_project(c, role_id);
    if (!project || !*project) return required();
    NUVRA_TRY(domain::company::check_personal_agent_role_scope(
        c, **project, role_id, domain::company::MemberAction::kManageScheduledTask));
  }
  NUVRA_TRY_LET(store::ConnectionGrant grant, store::write_connection_grant(c, input));
  if (!tx->commit()) return required();
  return grant;
}

}  // namespace nuvra::commands::connectors
