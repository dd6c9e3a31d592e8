// Closes one connection action invocation: terminal record with usage, the runner's
// annotations, completion evidence, bounds, and the stored replayable copy.
#pragma once

#include <filesystem>
#include <string>

#include <boost/json/value.hpp>

#include "domain/connectors/service/action_types.h"
#include "domain/connectors/service/usage_store.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::service {

// Where the runner keeps its ledger, and whether the action returns director content (whose
// output keeps its own size and is never stored in full).
struct ActionUsageStore {
  std::filesystem::path app_db;
  bool director_content = false;
  // A personal brief's action: only its details are bounded (its output was bounded by the
  // brief's own rules) and the stored copy is always the transient form.
  bool private_brief = false;
  // The runner's connection to app_db for one action's ledger writes, when it holds one; else
  // each write opens its own.
  storage::Connection* ledger = nullptr;
};

struct CompletionInput {
  std::string invocation_id;
  ConnectorActionResult result;
  ConnectorInvocationOutcome outcome = ConnectorInvocationOutcome::kFailed;
  ConnectionActionContext context;
  std::string idempotency_key;
  boost::json::value quota;
  // The in-progress row as begun, when the caller has it: the completion is then foretold
  // without reading it back.
  const ConnectorActionInvocation* begun = nullptr;
};

// The bounded result for the caller. The terminal record and the stored copy are written in
// one transaction; an invocation already terminal replays its stored result instead.
Result<ConnectorActionResult> complete_connection_action(const ActionUsageStore& store,
                                                         CompletionInput input);

}  // namespace nuvra::domain::connectors::service
