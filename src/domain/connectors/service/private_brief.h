// The connection actions of a personal brief: the bounded Gmail read and the model composition,
// each run only against the pinned context, re-checked around every outside call, with public
// error codes only; and the runner variant a brief node of a workflow run goes through.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_runner.h"
#include "domain/connectors/service/action_types.h"
#include "domain/connectors/service/private_brief_context.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::service {

inline constexpr std::string_view kBriefSourceOrModelUnavailable =
    "personal_brief_source_or_model_unavailable";
inline constexpr std::size_t kBriefTextLimit = 16384;
inline constexpr std::size_t kBriefOutputLimit = 96000;

// What the brief's actions need of the program.
struct PrivateBriefServices {
  PrivateBriefContextHooks context;
  // The Google token and client of the Gmail read.
  ConnectionActionEnv env;
  // The projection configuration's chat.generate resolver.
  BriefModelResolverLoader load_model_resolver;
  std::chrono::milliseconds time_limit{120000};
};

// The route must be the explicit project or role grant on the one Gmail mailbox.
Status check_gmail_explicit_read_grant(const records::ResolvedConnectionRoute& context);

// The composition: the one pinned model route, the brief proven again, the destination compared
// with the pin, then the Codex route or a chat completions request. Every wire failure is
// "personal_brief_model_unavailable".
Result<ConnectorActionResult> call_private_brief_model(
    const PrivateBriefServices& services, const PrivateBriefContextRequest& request,
    const records::ResolvedConnectionRoute& model_route, const boost::json::value& input,
    std::optional<std::chrono::milliseconds> time_limit);

// One brief action on the context resolved afresh; the result normalised to the brief's form.
ExecutorOutcome execute_private_brief_action(const PrivateBriefServices& services,
                                             const PrivateBriefContextRequest& request,
                                             const ExecuteConnectionCapabilityInput& action,
                                             const records::ResolvedConnectionRoute& context,
                                             boost::json::value input);

// The same action for a brief item's verification: only its output, nothing rewritten.
Result<boost::json::value> read_private_brief_action_output(const PrivateBriefServices& services,
                                                            const PrivateBriefConnectionPin& pin,
                                                            std::string project_id,
                                                            std::string role_id,
                                                            std::string capability_id,
                                                            const boost::json::value& input);

// The Gmail thread history of a private brief's watched threads ("accountEmail", "threadIds",
// "lookbackDays" and "checkpoint" of `sync_request`), read on the brief's context resolved now
// and proven again around the read: the sync batch with its "changes", "issues",
// "unprocessedRefs" and "nextCheckpoint"; "gmail_sync_..." codes and the context's own errors.
Result<boost::json::object> sync_gmail_thread_history(const PrivateBriefServices& services,
                                                      const PrivateBriefContextRequest& request,
                                                      const boost::json::value& sync_request);

// A brief node's action through the pinned runner. `revalidate_brief` prepares the brief's
// execution again and answers its refusal code; what it prepares is dropped.
Result<ConnectorActionResult> run_connection_action(const ConnectionActionServices& runner,
                                                    const PrivateBriefServices& services,
                                                    ExecuteConnectionCapabilityInput input,
                                                    const PrivateBriefConnectionPin& pin,
                                                    std::function<Status()> revalidate_brief);

}  // namespace nuvra::domain::connectors::service
