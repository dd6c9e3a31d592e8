// The completion step of a connection action.
#include "domain/connectors/service/completion_step.h"

#include <boost/json.hpp>

#include "domain/connectors/service/action_results.h"
#include "domain/connectors/service/completion_evidence.h"
#include "domain/connectors/service/route_predicates.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace json = boost::json;

// Ends an action by handing record_connector_terminal a callback that builds both results once the
// usage event and outbox entry are known. The callback annotates a copy of the result, derives the
// completion evidence from it, bounds it, and returns the redacted form to store. The caller's
// form leaves through the variable bounded, which is set only inside the callback. If the
// invocation had already ended, the stored result is replayed instead.
json::value opt(const std::optional<std::string>& v) {
  return v ? json::value(*v) : json::value(nullptr);
}

// A detail that is not an object is replaced by an empty one, since the annotations need keys to
// go under; what it held before is lost.
json::object& detail_object(ConnectorActionResult& r) {
  if (!r.detail_json.is_object()) r.detail_json = json::object();
  return r.detail_json.as_object();
}

// True when the stored copy must be cut down to its transient form. Both store flags count here,
// which matters because they also switch off the bounding of the output.
bool keeps_transient_only(const ActionUsageStore& store, const ConnectorActionResult& r) {
  return store.director_content || store.private_brief ||
         uses_transient_browser_executor(r.route) ||
         (r.route.connector_id == "gmail" && r.capability_id == "message.read") ||
         r.route.connector_id == "database";
}

}  // namespace

Result<ConnectorActionResult> complete_connection_action(const ActionUsageStore& store,
                                                         CompletionInput input) {
  ConnectorActionResult bounded;
  auto build = [&](const InvocationCompleted& done) -> Result<std::optional<json::value>> {
    // Copied, not moved: the replay path below still needs the route of input.result.
    ConnectorActionResult r = input.result;
    // Refers into r.detail_json, so it must not be used after that value is replaced by its
    // bounded form.
    json::object& d = detail_object(r);
    d["actionRunner"] = json::object{{"schemaVersion", 1},
                                     {"invocationId", input.invocation_id},
                                     {"idempotencyKey", input.idempotency_key},
                                     {"caller", caller_kind_text(input.context.caller)},
                                     {"callerId", opt(action_caller_id(input.context))},
                                     {"runId", opt(input.context.run_id)},
                                     {"nodeId", opt(input.context.node_id)}};
    d["quota"] = input.quota;
    // Must be in place before the evidence is built, which reads the outcome here: unknown_outcome
    // can turn the state to uncertain.
    d["usageEvent"] = json::object{{"id", done.event.id},
                                   {"outcome", done.event.outcome},
                                   {"unit", "action_call"},
                                   {"unitQuantity", done.event.unit_quantity}};
    d["outbox"] = json::object{{"id", done.outbox.id}, {"state", done.outbox.state}};
    d["redaction"] = json::object{{"class", "connector_summary_refs_only"},
                                  {"bounded", true},
                                  {"rawProviderPayloadStored", false}};
    // Built before any bounding, so that the signal and the output are judged whole and not after
    // a cut.
    const ActionCompletionEvidenceV1 evidence =
        build_action_completion_evidence(r, input.invocation_id);
    detail_object(r)["nuvraCompletionEvidence"] = to_json_value(evidence);
    const bool bound_output = !store.director_content && !store.private_brief;
    if (bound_output) {
      r.output_json = bound_json_value(r.output_json, output_item_limit(r.capability_id),
                                       output_text_limit(r.capability_id));
    }
    // Done after the evidence is added, so the evidence counts towards the detail's limits as
    // well.
    r.detail_json = bound_json_value(r.detail_json, kDetailItemLimit, kDetailTextLimit);

    // Only the stored copy is redacted: the caller still gets the result it asked for. Its
    // output and detail are bounded straight from the result's, never copied first.
    ConnectorActionResult copy{
        r.schema_version,
        r.capability_id,
        strip_route_instance_details(r.route),
        r.status,
        r.message,
        bound_output ? bound_stored_json_value(r.output_json, kDetailItemLimit, kDetailTextLimit)
                     : r.output_json,
        bound_stored_json_value(r.detail_json, kDetailItemLimit, kDetailTextLimit)};
    // Kept as json::write puts it, its members sorted.
    json::value form = stored_connector_action_result(std::move(copy));
    // Has to come before r is moved away on the next step. An output that was left unbounded above
    // passes through here, so it is not stored in full.
    if (keeps_transient_only(store, r)) form = make_transient_action_result(std::move(form));
    bounded = std::move(r);
    return std::optional<json::value>(std::move(form));
  };
  NUVRA_TRY_LET(CompleteConnectorInvocationResult done,
                store.ledger ? record_connector_terminal(*store.ledger, input.invocation_id,
                                                         input.outcome, build, input.begun)
                             : record_connector_terminal(store.app_db, input.invocation_id,
                                                         input.outcome, build, input.begun));
  // In this case the result to return is the one stored earlier, read back against the current
  // route, and not what this call was given.
  if (auto* already = std::get_if<InvocationAlreadyTerminal>(&done))
    return replay_terminal_result(already->invocation, input.result.route);
  return bounded;
}

}  // namespace nuvra::domain::connectors::service
