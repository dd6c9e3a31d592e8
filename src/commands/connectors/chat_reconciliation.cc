// reconcile_chat_connection_actions.
#include "commands/connectors/chat_reconciliation.h"

#include <boost/json.hpp>

#include "commands/connectors/notion_reconciliation.h"
#include "commands/connectors/projection_reads.h"
#include "domain/connectors/service/reconciliation.h"
#include "invoke/handler_frame.h"
#include "storage_plane/roots.h"

namespace nuvra::commands::connectors {

namespace svc = domain::connectors::service;

// Adds one blocking command that takes `runId` and passes it to the domain reconciler with a
// services struct built afresh for each call. The database path is therefore looked up when the
// command runs, not when it is registered. The projection config goes in as a callable, leaving
// the reconciler to load it, and the Notion append check serves as `verify`.
Status register_chat_reconciliation_commands(invoke::CommandTable& table) {
  using invoke::add_blocking_command;
  using invoke::json_arg;
  return add_blocking_command(
      table, "reconcile_chat_connection_actions", "reconcile_chat_connection_actions",
      [](std::string run_id) -> Result<svc::ChatReconciliationReport> {
        svc::ChatReconciliationServices services;
        services.app_db = storage_plane::app_db_path();
        services.load_projection_config = [] { return load_connection_projection_config(); };
        services.verify = reconcile_notion_append_after_restart;
        return svc::reconcile_chat_connection_actions(services, run_id);
      },
      json_arg<std::string>("runId"));
}

}  // namespace nuvra::commands::connectors
