// The pinned connection action runner.
#include "domain/connectors/service/action_runner.h"

#include <boost/json.hpp>

#include "domain/connectors/service/action_dispatch.h"
#include "domain/connectors/service/action_results.h"
#include "domain/connectors/service/completion_evidence.h"
#include "domain/connectors/service/route_predicates.h"
#include "domain/connectors/service/usage_store.h"
#include "storage/app_database.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace json = boost::json;

// Makes a blank field and an absent one the same thing: "  " becomes no value and " s1 " becomes
// "s1". Later code can then test presence alone.
void trim_field(std::optional<std::string>& v) {
  if (!v) return;
  std::string_view t = trim(*v);
  if (t.empty()) {
    v.reset();
  } else {
    // The view t points into *v, so the trimmed text is built as its own string before it replaces
    // the old one.
    v = std::string(t);
  }
}

// Writes an absent value as JSON null instead of leaving the member out, so the key basis below
// has the same members for each call.
json::value opt(const std::optional<std::string>& v) {
  return v ? json::value(*v) : json::value(nullptr);
}

bool is_board_audio(std::string_view capability) {
  return capability == "audio.synthesize" || capability == "audio.transcribe";
}

// Takes the board reference out of the input and has it verified. Input that is missing, is not an
// object or has no "boardContextRef" passes unchanged.
Status check_board_context(const ConnectionActionServices& services,
                           ExecuteConnectionCapabilityInput& input) {
  if (!input.input_json || !input.input_json->is_object()) return ok();
  json::object& o = input.input_json->as_object();
  auto it = o.find("boardContextRef");
  if (it == o.end()) return ok();
  // The value is copied first because the erase invalidates the iterator. The erase comes before
  // board_context_capability_input(input) builds the submission, so the verifier and the executor
  // get an input without the reference.
  json::value raw = it->value();
  o.erase(it);
  NUVRA_TRY_LET(BoardContextSnapshotRef ref, from_json_value<BoardContextSnapshotRef>(raw));
  const auto& ctx = input.invocation_context;
  // A reference is accepted just for the two audio capabilities, and its submission id must equal
  // the run id. The context is not normalized yet, so a run id of " s" does not match "s".
  if (!is_board_audio(input.capability_id) || !ctx || !ctx->run_id ||
      *ctx->run_id != ref.submission_id)
    return fail("Board audio context scope mismatch");
  // The project of a chat session is looked up later, in run_prepared_connection_action, so here
  // the caller must have named the project itself.
  if (!input.project_id) return fail("Context snapshot requires project");
  if (!services.verify_audio_context)
    return fail(
        "verify_audio_context_submission_worker_failed: board context verification is "
        "not available in this program");
  return services.verify_audio_context(*input.project_id, ref,
                                       board_context_capability_input(input));
}

}  // namespace

// Returns a cleaned copy. No context gives a default one, and an invocation id set by the caller
// is dropped, because the runner fills it in from the ledger row it begins.
ConnectionActionContext normalize_action_context(std::optional<ConnectionActionContext> context) {
  ConnectionActionContext c = context.value_or(ConnectionActionContext{});
  c.action_invocation_id.reset();
  for (auto* field :
       {&c.session_id, &c.run_id, &c.tool_call_id, &c.node_id, &c.task_id, &c.task_run_id,
        &c.tenant_id, &c.account_id, &c.required_grant_id, &c.approval_id, &c.idempotency_key}) {
    trim_field(*field);
  }
  return c;
}

// Picks the first key it finds: the context's, then "idempotencyKey" or "idempotency_key" in the
// input, then a hash of the request. The context must be normalized already, as its key is used as
// it stands, while a key from the input is trimmed here: " k9 " gives "k9". Blank or non-string
// members are passed over.
std::string derive_idempotency_key(const ConnectionActionContext& context,
                                   const records::ResolvedConnectionRoute& route,
                                   const json::value& input_json) {
  if (context.idempotency_key) return *context.idempotency_key;
  if (input_json.is_object()) {
    for (std::string_view key : {"idempotencyKey", "idempotency_key"}) {
      const json::value* v = input_json.get_object().if_contains(key);
      if (v && v->is_string() && !trim(v->get_string()).empty())
        return std::string(trim(v->get_string()));
    }
  }
  // Equal caller, route, run and input give an equal key, so a deliberate second run of the same
  // request needs an explicit key. Adding, renaming or dropping a member here changes the derived
  // keys, and a repeat would no longer find the row stored under the old one.
  const json::value basis =
      json::object{{"caller", caller_kind_text(context.caller)},
                   {"callerId", opt(action_caller_id(context))},
                   {"capabilityId", route.capability_id},
                   {"connectorId", route.connector_id},
                   // The whole input, written canonically: two different requests never share
                   // a key, so one never answers with the other's stored result.
                   {"input", input_json},
                   {"instanceId", route.instance.id},
                   {"runId", opt(context.run_id)}};
  return "derived-" + sha256_hex_of_bytes(nuvra::json::write(basis));
}

Result<ConnectorActionResult> run_pinned_connection_action(const ConnectionActionServices& services,
                                                           ExecuteConnectionCapabilityInput input) {
  // 1-3: preparation; nothing is written before the invocation begins.
  NUVRA_TRY(check_board_context(services, input));
  if (services.prepare_audio_input) {
    // The hook's answer replaces the whole input, so the target check below sees an instance that
    // the hook chose.
    NUVRA_TRY_ASSIGN(input, services.prepare_audio_input(std::move(input)));
  }
  if (input.target_instance_id && *input.target_instance_id == "app:local_audio_runtime") {
    if (!services.prepare_audio_runtime)
      return fail("Local Audio Runtime is busy or unavailable (status=not-installed)");
    NUVRA_TRY(services.prepare_audio_runtime());
    // Runs after the runtime is ready and before the route is resolved in
    // run_prepared_connection_action.
    if (services.load_capability_view) NUVRA_TRY(services.load_capability_view());
  }

  return run_prepared_connection_action(services, std::move(input));
}

// Resolves the route, begins a ledger row for the key, then either replays the stored result or
// reserves quota, runs the executor and records the outcome through finish. The refusals before
// the begin leave no row, so the same key can still be used afterwards.
Result<ConnectorActionResult> run_prepared_connection_action(
    const ConnectionActionServices& services, ExecuteConnectionCapabilityInput input) {
  // 4: the caller's context, trimmed; the invocation id is the ledger's, never the caller's.
  ConnectionActionContext context = normalize_action_context(input.invocation_context);
  // Must come before the route is resolved, since the resolver reads the project from the input.
  // The session id is already trimmed, so a blank one counts as none.
  if (context.caller == ConnectionActionCaller::kChat &&
      (!input.project_id || is_blank(*input.project_id)) && context.session_id) {
    if (services.session_project) {
      NUVRA_TRY_ASSIGN(input.project_id, services.session_project(*context.session_id));
    }
  }

  // 5-7: the route, and the grant the caller reviewed.
  if (!services.resolve_route) return fail("connection route resolution is not available");
  NUVRA_TRY_LET(records::ResolvedConnectionRoute route, services.resolve_route(input));
  if (uses_transient_browser_executor(route) && context.caller != ConnectionActionCaller::kMedia)
    return fail("[connection_transient_preview_only] Open this source in the material browser.");
  // A blank pin was trimmed away above and means no pin.
  if (context.required_grant_id && *context.required_grant_id != route.grant.id)
    return fail(
        "[connection_grant_changed] resolved connection grant does not match the caller-pinned "
        "grant");

  // 8-9: one ledger row per key.
  const json::value input_json = input.input_json.value_or(json::value(nullptr));
  const std::string key = derive_idempotency_key(context, route, input_json);
  BeginConnectorInvocationInput begin;
  begin.connector_id = route.connector_id;
  begin.action_id = route.capability_id;
  begin.connection_instance_id = route.instance.id;
  begin.idempotency_key = key;
  begin.caller_kind = std::string(caller_kind_text(context.caller));
  begin.caller_id = action_caller_id(context);
  begin.run_id = context.run_id;
  begin.tenant_id = context.tenant_id;
  begin.account_id = context.account_id;
  // One connection for the ledger writes of this action: the begin and the terminal row are
  // each still their own committed transaction.
  NUVRA_TRY_LET(storage::Connection ledger, storage::open_opc_database(services.store.app_db));
  // A copy of the store carries the pointer to the local connection, so the pointer does not
  // outlive this call through services.store.
  ActionUsageStore store = services.store;
  store.ledger = &ledger;
  auto begun = begin_connector_invocation(ledger, begin);
  if (!begun) {
    // A running twin is recognized by its error text, so rewording that text in the begin would
    // break this mapping. Callers can compare the result with kActionInProgress.
    if (begun.error().text().find("already in progress") != std::string::npos)
      return fail(std::string(kActionInProgress));
    return fail(std::move(begun).error());
  }
  // A replay returns before quota and executor, so it reserves nothing and does not act again.
  if (auto* replayed = std::get_if<InvocationReplayed>(&*begun))
    return replay_terminal_result(replayed->invocation, route);
  // This refers into begun, and finish passes its address on, so begun has to stay alive and
  // unchanged until the last finish.
  const ConnectorActionInvocation& started = std::get<InvocationStarted>(*begun).invocation;
  const std::string invocation_id = started.id;
  context.action_invocation_id = invocation_id;

  // 10: quota.
  std::string quota_mode = "local_unmetered";
  std::optional<ConnectorQuotaEvaluation> verdict;
  std::optional<std::string> reservation_id;
  // Without a tenant or an account no policy is looked up: the mode stays "local_unmetered" and
  // verdict stays empty.
  if (context.tenant_id || context.account_id) {
    NUVRA_TRY_ASSIGN(verdict, find_matching_quota_policy(services.store.app_db, route.connector_id,
                                                         route.capability_id, 1,
                                                         ConnectorUsageUnit::kActionCall));
    quota_mode = "managed";
  }
  // Captures by reference, so it records the quota mode, verdict and context as they are when it
  // is called.
  auto finish = [&](ConnectorActionResult result, ConnectorInvocationOutcome outcome,
                    std::uint64_t consumed) {
    return complete_connection_action(
        store, CompletionInput{invocation_id, std::move(result), outcome, context, key,
                               quota_record_json(quota_mode, verdict, consumed), &started});
  };
  // One unit is reserved before the executor runs. An empty verdict, when no policy matched, skips
  // both branches.
  if (verdict && verdict->decision != QuotaDecision::kExceeded) {
    const std::string id = "connector-quota-reservation-" + new_uuid_v4();
    NUVRA_TRY(
        reserve_connector_quota(services.store.app_db, verdict->policy_id, id, invocation_id, 1));
    // Set after the reservation succeeded, so the code below can take its presence as proof of a
    // reserved unit.
    reservation_id = id;
  } else if (verdict) {
    // The block is recorded as a terminal failure with 0 units, so a repeat with this key replays
    // the block.
    NUVRA_TRY_LET(
        ConnectorActionResult blocked,
        finish(blocked_action_result(
                   route, "[connection_action_quota_blocked] quota policy blocked this action"),
               ConnectorInvocationOutcome::kFailed, 0));
    return fail(terminal_error_text(blocked));
  }

  // 11: the executor, through the dispatch wrapper.
  input.invocation_context = context;
  if (!services.executor) return fail("connection action executor is not available");
  ExecutorOutcome executed =
      dispatch_connection_action(store, services.executor, services.env, input, route, input_json);

  // 12: a failure, settled by how far it got.
  if (!executed) {
    const ExecutorFailure& failure = executed.error();
    const DispatchClass c = classify_dispatch(failure);
    // The unit goes back just when the request was not dispatched. After a dispatched or unknown
    // outcome the provider may have acted, so the unit stays used.
    if (reservation_id && c == DispatchClass::kNotDispatched)
      NUVRA_TRY(transition_quota_reservation(services.store.app_db, *reservation_id, "released"));
    const std::uint64_t consumed = c == DispatchClass::kNotDispatched ? 0 : 1;
    ConnectorActionResult failed = failed_action_result(route, failure.message);
    // Tests the class the executor gave, not the classified c, so the marker records the
    // executor's own statement.
    if (failure.dispatch_class == DispatchClass::kNotDispatched) {
      // as_object() throws on any other kind of value, so the detail is made an object first.
      if (!failed.detail_json.is_object()) failed.detail_json = json::object();
      failed.detail_json.as_object()["dispatch"] = "not_dispatched";
    }
    if (c == DispatchClass::kOutcomeUnknown)
      failed.detail_json.as_object()["nuvraCompletionSignal"] = unknown_outcome_signal_json();
    NUVRA_TRY_LET(
        ConnectorActionResult recorded,
        finish(std::move(failed),
               c == DispatchClass::kOutcomeUnknown ? ConnectorInvocationOutcome::kUnknownOutcome
                                                   : ConnectorInvocationOutcome::kFailed,
               consumed));
    // Built-in web search hands its recorded failure back as a result with a failed status, not as
    // an error.
    if (is_builtin_web_search(route)) return recorded;
    if (c == DispatchClass::kOutcomeUnknown)
      return fail("[connection_action_outcome_unknown] " + failure.message);
    return fail(failure.message);
  }

  // 13: a result, a success or not by its status.
  const bool success = is_success_status(*executed);
  NUVRA_TRY_LET(
      ConnectorActionResult recorded,
      finish(std::move(*executed),
             success ? ConnectorInvocationOutcome::kSucceeded : ConnectorInvocationOutcome::kFailed,
             reservation_id ? 1 : 0));
  // Any other status, such as "done", is recorded as failed and returned as an error.
  if (success || is_builtin_web_search(recorded.route)) return recorded;
  return fail(terminal_error_text(recorded));
}

}  // namespace nuvra::domain::connectors::service
