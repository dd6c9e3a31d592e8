// The mailbox of a team outbox entry: the Gmail or SMTP connection instance that connection
// routing would really use to send mail for the entry's role and project.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::store {

// Without `instance_id`: the first usable "gmail", then "smtp" instance in listing order (a
// route that does not resolve only skips its instance), else "gmail_not_connected". With one:
// that instance, as stored, must be Gmail or SMTP and route through its own connector, else
// "mailbox_unavailable"; its route failure is passed on. Nothing is written.
Result<std::string> resolve_team_outbox_mailbox(storage::Connection& connection,
                                                std::string_view role_id,
                                                std::string_view project_id,
                                                const std::optional<std::string>& instance_id);
// The same on a connection of its own; the opener's error unchanged.
Result<std::string> resolve_team_outbox_mailbox(std::string_view role_id,
                                                std::string_view project_id,
                                                const std::optional<std::string>& instance_id);

}  // namespace nuvra::domain::connectors::store
