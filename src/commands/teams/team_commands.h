// The team commands: the ledger's create, get, list, read, upsert, note and delete; the lanes
// save and the template install; the outbox's draft, list, edit, remove, release, mark posted
// and settings; the outbox sender over the pinned connection action runner.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "domain/teams/outbox_delivery.h"
#include "utils/error.h"

namespace nuvra::commands::teams {

// Sends one outbox e-mail as "message.send" through the pinned runner of this program.
domain::teams::OutboxSender outbox_sender();

Status register_team_commands(invoke::CommandTable& table);
// The family "teams"; no managed state.
invoke::CommandFamily team_command_family();

}  // namespace nuvra::commands::teams
