// One result shape, one error vocabulary and one size bound for every connection action: the
// failed and blocked results, the success test, the dispatch class of a failure, terminal
// error texts, replay of a stored result, bounded JSON, the stored form and its transient
// rewrite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "domain/connectors/service/action_types.h"
#include "domain/connectors/service/completion_evidence.h"
#include "domain/connectors/service/usage_store.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::service {

// The longest prefix of at most max_bytes bytes ending on a character boundary, then
// "...[truncated]"; a text that fits is returned unchanged.
std::string truncate_text(std::string_view text, std::size_t max_bytes);
// Texts cut by `truncate_text` to max_text bytes; arrays keep their first max_items elements and
// objects their first max_items members in key order, each bounded the same way.
boost::json::value bound_json_value(const boost::json::value& value, std::size_t max_items,
                                    std::size_t max_text);
// The array step of `bound_json_value`: the first max_items elements, each bounded with the same
// limits; the rest are dropped.
boost::json::array bound_json_array(const boost::json::array& array, std::size_t max_items,
                                    std::size_t max_text);
// What is stored: bounded as above, and a member whose name looks like a secret ("token",
// "password", "cookie", ...) keeps its name but its value becomes "[redacted]"; boolean
// "...included" flags stay. Derived idempotency keys use the plain form so they keep their values.
boost::json::value bound_stored_json_value(const boost::json::value& value, std::size_t max_items,
                                           std::size_t max_text);
// One member (name, value) of an object bounded for storage; the name itself is unchanged.
boost::json::value redact_bounded_member(std::string_view name, const boost::json::value& value,
                                         std::size_t max_items, std::size_t max_text);
std::size_t output_item_limit(std::string_view capability_id);
std::size_t output_text_limit(std::string_view capability_id);
inline constexpr std::size_t kDetailItemLimit = 40;
inline constexpr std::size_t kDetailTextLimit = 1024;

records::ResolvedConnectionRoute strip_route_instance_details(
    records::ResolvedConnectionRoute route);
std::string_view caller_kind_text(ConnectionActionCaller caller);
std::optional<std::string> action_caller_id(const ConnectionActionContext& context);
bool error_has_code(std::string_view text, std::string_view code);

ConnectorActionResult failed_action_result(const records::ResolvedConnectionRoute& route,
                                           std::string_view message);
ConnectorActionResult blocked_action_result(const records::ResolvedConnectionRoute& route,
                                            std::string_view message);
// Unclassified failures are dispatched when their text names a provider, HTTP or a status code.
DispatchClass classify_dispatch(const ExecutorFailure& failure);
bool is_success_status(const ConnectorActionResult& result);
bool is_builtin_web_search(const records::ResolvedConnectionRoute& route);
std::string terminal_error_text(const ConnectorActionResult& result);

// A result as it travels between the runner and its callers and as it is stored: the action
// result's keys, then the operation envelope and the completion evidence, each left out when
// there is none.
struct WireResult {
  std::uint32_t schema_version = 1;
  std::string capability_id;
  records::ResolvedConnectionRoute route;
  std::string status;
  std::string message;
  boost::json::value output_json;
  boost::json::value detail_json;
  std::optional<records::ConnectionCapabilityOperationEnvelope> operation;
  std::optional<ActionCompletionEvidenceV1> completion_evidence;
};
NUVRA_RECORD(WireResult, "WireResult", field("schemaVersion", &T::schema_version),
             field("capabilityId", &T::capability_id), field("route", &T::route),
             field("status", &T::status), field("message", &T::message),
             field("outputJson", &T::output_json), field("detailJson", &T::detail_json),
             field("operation", &T::operation).defaulted().omit_if_none(),
             field("completionEvidence", &T::completion_evidence).defaulted().omit_if_none())

// The stored form, a `WireResult`: the operation envelope and the evidence move out of
// detailJson to "operation" and "completionEvidence"; the completion signal is dropped.
// Written in the record's order, outputJson and detailJson sorted.
Result<OrderedJson> serialize_connector_action_result(const ConnectorActionResult& result);
// The same stored form with its members in no particular order, for a text written by
// json::write, which sorts them: the record's order would only be undone there.
boost::json::value stored_connector_action_result(ConnectorActionResult result);
// `text`, when given, is the text `value` was parsed from: a key it names twice in the result's
// records fails the read, and one named twice in its envelope or evidence drops that part, as a
// broken one is dropped.
Result<ConnectorActionResult> deserialize_connector_action_result(
    const boost::json::value& value, std::optional<std::string_view> text = std::nullopt);

// What the system may keep of content it must not keep: bookkeeping and evidence only.
boost::json::value make_transient_action_result(boost::json::value stored);

Result<ConnectorActionResult> replay_terminal_result(const ConnectorActionInvocation& row,
                                                     const records::ResolvedConnectionRoute& route);

// {"mode", "consumedUnits", "verdict"}; no evaluation means "unmetered".
boost::json::value quota_record_json(std::string_view mode,
                                     const std::optional<ConnectorQuotaEvaluation>& verdict,
                                     std::uint64_t consumed_units);

}  // namespace nuvra::domain::connectors::service
