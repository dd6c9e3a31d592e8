// The connection action executor's frame: failure classification by code, the branch
// helpers every provider branch shares, and the branches this program carries.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/connectors/service/action_types.h"

namespace nuvra::domain::connectors::service {

// A text carries code C when it equals C, when the text after its first "[" begins with C
// and "]", or when it begins with C and ":".
bool text_carries_code(std::string_view text, std::string_view code);

// The kind of a plain failure text: outcome unknown for an unconfirmed managed audio
// submission, not dispatched for the audio refusals, unclassified otherwise.
DispatchClass classify_connection_failure(std::string_view text);

// A plain failure text with its class from `classify_connection_failure`.
ExecutorFailure plain_failure(std::string text);

// A completed result of the route with the branch's output and detail.
ConnectorActionResult completed_result(const records::ResolvedConnectionRoute& route,
                                       std::string message, boost::json::value output,
                                       boost::json::value detail);

// {"routeId", "grantId", "connectorId", "instanceId"} and "resourceId" when asked for and the
// route has a resource.
boost::json::object route_provenance(const records::ResolvedConnectionRoute& route,
                                     bool with_resource);

// The provider branches of the library above this one (messaging, Google, Feishu, Notion,
// databases) are found through a lookup the program's wiring installs; until it is installed
// those connectors answer as unsupported.
using BuiltinBranchLookup = const ConnectionActionExecutor* (*)(std::string_view connector_id,
                                                                std::string_view capability_id);
void install_builtin_branch_lookup(BuiltinBranchLookup lookup);

// The branches (one file each).
ExecutorOutcome run_chat_generate(const ConnectionActionEnv& env,
                                  const records::ResolvedConnectionRoute& route,
                                  const boost::json::value& input,
                                  const boost::json::value& config);
ExecutorOutcome run_custom_api_action(const ConnectionActionEnv& env,
                                      const records::ResolvedConnectionRoute& route,
                                      const boost::json::value& input);
// The completion signal of an accepted send: "provider_receipt" when the reply's "id" is a
// safe public label of at most 128 bytes, else "none"/"unverifiable".
boost::json::object gmail_send_receipt(const boost::json::value& response);

ExecutorOutcome run_gmail_send(const ConnectionActionEnv& env,
                               const records::ResolvedConnectionRoute& route,
                               const boost::json::value& input);
ExecutorOutcome run_mcp_action(const records::ResolvedConnectionRoute& route,
                               const boost::json::value& input);

}  // namespace nuvra::domain::connectors::service
