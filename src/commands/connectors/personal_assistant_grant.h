// The personal assistant's Gmail read grant: the one private form a grant of "message.read" on
// "app:gmail" may take (role-scoped, the user's own mailbox, the role a personal agent of its
// project), checked and stored in one immediate transaction.
#pragma once

#include "domain/connectors/store/grant_rules.h"
#include "utils/error.h"

namespace nuvra::commands::connectors {

inline constexpr std::string_view kPrivateRoleGrantRequired =
    "personal_brief_private_role_grant_required";

// Every refusal is kPrivateRoleGrantRequired, except the database open, the role scope check
// and the grant writer, whose texts pass unchanged. Disabling needs the grant to exist in the
// private form already and skips the role check.
Result<domain::connectors::store::ConnectionGrant> upsert_personal_assistant_gmail_grant(
    const domain::connectors::store::UpsertConnectionGrantInput& input);

}  // namespace nuvra::commands::connectors
