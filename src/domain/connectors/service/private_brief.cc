// The connection actions of a personal brief.
#include "domain/connectors/service/private_brief.h"

#include <boost/json.hpp>

#include "domain/connectors/service/chat_generate.h"
#include "domain/connectors/service/gmail_snapshot.h"
#include "domain/connectors/service/gmail_thread_sync.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// Runs the mail and model steps of a personal brief, proving the brief's context again around each
// one. run_connection_action admits a workflow's input and hands a modified copy of the runner's
// services to the general action runner, which comes back here through the route and executor
// callbacks. execute_private_brief_action and read_private_brief_action_output both use
// ActionSteps: resolve, run, resolve again, then check the result. Gmail history sync is a
// separate entry that resolves the same context. This constant picks which of the two model
// clients is called.
constexpr std::string_view kCodexProtocol = "openai-codex-responses";

// Used once a step has been started, when it can no longer be said that nothing was dispatched.
ExecutorOutcome by_text(std::string_view code) {
  return std::unexpected(ExecutorFailure{std::string(code), DispatchClass::kUnclassified});
}

// The model connection's text result: an object whose "text" is a non-blank text within the
// limit.
const bj::string* brief_text(const bj::value& output) {
  // The pointer returned leads into output, so it is valid only while output is neither changed
  // nor destroyed. The limit counts the bytes of the text as it stands, surrounding blanks
  // included.
  if (!output.is_object()) return nullptr;
  const bj::value* text = output.get_object().if_contains("text");
  if (text == nullptr || !text->is_string()) return nullptr;
  const bj::string& t = text->get_string();
  if (t.size() > kBriefTextLimit || is_blank(std::string_view(t))) return nullptr;
  return &t;
}

// The conditions a brief result must meet, shared by the run and the verification.
bool brief_result_fits(const ConnectorActionResult& result, bool chat) {
  // The size is that of the written JSON, so quotes, keys and escapes count towards the limit. The
  // text rule applies to the model's result alone; mail has its own form.
  if (result.status != "completed") return false;
  if (chat && brief_text(result.output_json) == nullptr) return false;
  return json::write(result.output_json).size() <= kBriefOutputLimit;
}

// Holds references to the services and the request, so both must outlive it.
struct ActionSteps {
  const PrivateBriefServices& services;
  const PrivateBriefContextRequest& request;
  // Bounds the model call only; the Gmail run takes its limit from the services.
  std::optional<std::chrono::milliseconds> model_limit;

  Result<records::ResolvedConnectionRoute> resolve() const {
    return resolve_private_brief_context(services.context, request);
  }

  // The Gmail or model steps on the fresh route; failures as the action's public codes.
  Result<ConnectorActionResult> run(const records::ResolvedConnectionRoute& route,
                                    bj::value input) const {
    if (request.capability_id == "message.read") return gmail(route, input);
    // Fallback to another provider is forced off, even when the input asked for it. An input that
    // is not an object is replaced by one holding just this setting.
    if (input.is_object()) {
      input.as_object()["allowProviderFallback"] = false;
    } else {
      input = bj::object{{"allowProviderFallback", false}};
    }
    auto result = call_private_brief_model(services, request, route, input, model_limit);
    // The error text is mapped to a public code before it leaves.
    if (!result) return fail("{}", public_private_brief_error_code(result.error().text()));
    return result;
  }

  Result<ConnectorActionResult> gmail(const records::ResolvedConnectionRoute& route,
                                      const bj::value& input) const {
    // Shared by the scope check and the run, so both report the same public codes.
    const auto code = [](const Error& e) -> Error {
      return Error(std::string(public_private_brief_error_code(e.text())));
    };
    // Parsed here just to refuse a bad scope before the run starts; the run is given the original
    // input.
    if (auto scope = parse_gmail_snapshot_scope(input); !scope)
      return std::unexpected(code(scope.error()));
    PrivateGmailSnapshotRun run;
    // The run keeps a pointer, so route must stay alive until run_private_gmail_snapshot returns.
    run.pinned_route = &route;
    run.scope = input;
    run.run_limit = services.time_limit;
    // Each check proves the whole context again; the route it gives is not used.
    run.check_brief = [this]() -> Status {
      NUVRA_TRY(resolve());
      return ok();
    };
    auto snapshot = run_private_gmail_snapshot(services.env, run);
    if (!snapshot) return std::unexpected(code(snapshot.error()));
    ConnectorActionResult result;
    result.capability_id = request.capability_id;
    result.route = route;
    result.status = snapshot->status;
    result.message = snapshot->message;
    // The record and details are moved out of the snapshot, so status and message are copied
    // before and nothing reads it afterwards.
    result.output_json = std::move(snapshot->record);
    result.detail_json = std::move(snapshot->details);
    return result;
  }
};

}  // namespace

Result<bj::object> sync_gmail_thread_history(const PrivateBriefServices& services,
                                             const PrivateBriefContextRequest& request,
                                             const bj::value& sync_request) {
  // A failed context ends the call before any sync run is set up.
  NUVRA_TRY_LET(records::ResolvedConnectionRoute route,
                resolve_private_brief_context(services.context, request));
  GmailThreadSyncRun run;
  run.pinned_route = &route;
  run.input = sync_request;
  run.run_limit = services.time_limit;
  // The captured references belong to the caller and remain valid for the whole run below.
  run.check_brief = [&services, &request]() -> Status {
    NUVRA_TRY(resolve_private_brief_context(services.context, request));
    return ok();
  };
  // Errors pass through unchanged here, unlike in ActionSteps::gmail, which maps them to public
  // codes.
  NUVRA_TRY_LET(GmailSyncObservation observed, run_gmail_thread_sync(services.env, run));
  return std::move(observed.output);
}

Status check_gmail_explicit_read_grant(const records::ResolvedConnectionRoute& context) {
  return require_explicit_gmail_read_grant(&context);
}

Result<ConnectorActionResult> call_private_brief_model(
    const PrivateBriefServices& services, const PrivateBriefContextRequest& request,
    const records::ResolvedConnectionRoute& model_route, const bj::value& input,
    std::optional<std::chrono::milliseconds> time_limit) {
  // A loader that is not set and one that fails give the same code, so the caller cannot tell them
  // apart.
  if (!services.load_model_resolver) return fail("personal_brief_model_unavailable");
  auto resolver = services.load_model_resolver();
  if (!resolver) return fail("personal_brief_model_unavailable");
  NUVRA_TRY_LET(BriefModelRoute route, resolve_brief_model_route(*resolver, model_route, input));
  // The caller's check is optional. It runs after the route is known and before the request goes
  // out, so a brief that has since lost its standing stops here.
  if (request.revalidate) NUVRA_TRY(request.revalidate());
  // Nothing leaves for a destination the user did not confirm.
  NUVRA_TRY(check_model_destination_fingerprint(route, request.pin));

  ModelProviderCandidate candidate;
  candidate.provider_id = route.provider_id;
  candidate.model = route.model;
  candidate.base_url = route.base_url;
  candidate.api = route.protocol;
  // The key is trimmed for the request; a route without one leaves the candidate's key untouched.
  if (route.api_key) candidate.api_key = std::string(trim(*route.api_key));
  // The protocol decides the client: the Codex one has its own, and any other goes to chat
  // completions. Both get the same input and limit.
  auto answered = route.protocol == kCodexProtocol
                      ? run_codex_responses(candidate, input, time_limit)
                      : chat_completions_attempt(candidate, input, time_limit);
  // The provider's own text may carry its reply; only the code leaves.
  if (!answered) return fail("personal_brief_model_unavailable");

  ConnectorActionResult result;
  result.capability_id = model_route.capability_id;
  result.route = model_route;
  result.status = "completed";
  result.message = "Private brief model completed";
  // Only the answer's text is taken over, so no other part of the reply reaches the output.
  result.output_json = bj::object{{"text", answered->text}};
  result.detail_json = bj::object{{"rawProviderPayloadIncluded", false}};
  return result;
}

ExecutorOutcome execute_private_brief_action(const PrivateBriefServices& services,
                                             const PrivateBriefContextRequest& request,
                                             const ExecuteConnectionCapabilityInput& /*action*/,
                                             const records::ResolvedConnectionRoute& /*context*/,
                                             bj::value input) {
  // The services' time limit also bounds the model call here; read_private_brief_action_output
  // passes none.
  const ActionSteps steps{services, request, services.time_limit};
  auto fresh = steps.resolve();
  // This is the one failure reported as not dispatched, because no step has run yet.
  if (!fresh)
    return std::unexpected(ExecutorFailure{fresh.error().text(), DispatchClass::kNotDispatched});
  auto result = steps.run(*fresh, std::move(input));
  if (!result) return by_text(result.error().text());
  result->route = *fresh;

  // The context may have changed while the step ran. A result obtained under a context that no
  // longer holds is dropped, even though the step itself succeeded.
  if (!steps.resolve()) return by_text(kBriefSourceOrModelUnavailable);
  const bool chat = request.capability_id != "message.read";
  // Checked before the output is narrowed to its text, so the limit applies to the result as the
  // step returned it.
  if (!brief_result_fits(*result, chat)) return by_text(kBriefSourceOrModelUnavailable);
  if (chat) {
    // Only the text survives; it is kept untrimmed.
    bj::string text = *brief_text(result->output_json);
    // The text was copied out first because brief_text points into output_json, which this
    // assignment replaces.
    result->output_json = bj::object{{"text", std::move(text)}};
  }
  result->message = "Private brief input completed";
  // Fixed values replace the message and details of the step, so none of its own wording is passed
  // on.
  result->detail_json =
      bj::object{{"writeOperation", false}, {"rawProviderPayloadIncluded", false}};
  return std::move(*result);
}

// Runs the same steps and result checks as the executor, but returns just the output and reports
// failures as plain errors without a dispatch class.
Result<bj::value> read_private_brief_action_output(const PrivateBriefServices& services,
                                                   const PrivateBriefConnectionPin& pin,
                                                   std::string project_id, std::string role_id,
                                                   std::string capability_id,
                                                   const bj::value& input) {
  // The steps treat whatever is not "message.read" as a model call, so other capabilities have to
  // be refused here.
  if (capability_id != "chat.generate" && capability_id != "message.read")
    return fail("personal_brief_route_unavailable");
  // The revalidation always passes in this path; what is proved again is the context, by the
  // resolves on either side of the run.
  const PrivateBriefContextRequest request{pin, std::move(project_id), std::move(role_id),
                                           std::move(capability_id), [] { return ok(); }};
  const ActionSteps steps{services, request, std::nullopt};
  NUVRA_TRY_LET(records::ResolvedConnectionRoute fresh, steps.resolve());
  NUVRA_TRY_LET(ConnectorActionResult result, steps.run(fresh, input));
  // The route is not needed; this resolve is there to fail when the context no longer holds.
  NUVRA_TRY(steps.resolve());
  if (!brief_result_fits(result, request.capability_id == "chat.generate"))
    return fail("personal_brief_execution_unavailable");
  return std::move(result.output_json);
}

Result<ConnectorActionResult> run_connection_action(const ConnectionActionServices& runner,
                                                    const PrivateBriefServices& services,
                                                    ExecuteConnectionCapabilityInput input,
                                                    const PrivateBriefConnectionPin& pin,
                                                    std::function<Status()> revalidate_brief) {
  // Admission on the input exactly as it came, before anything is opened or read.
  const auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  // A reference into input, so it must not be used once input is moved at the end.
  const std::optional<ConnectionActionContext>& ctx = input.invocation_context;
  // Accepts only a workflow call with a non-empty run and node id whose required grant is exactly
  // the pinned one. Any gap gives the same code.
  if (!ctx || ctx->caller != ConnectionActionCaller::kWorkflow || !present(ctx->run_id) ||
      !present(ctx->node_id) || !ctx->required_grant_id || *ctx->required_grant_id != pin.grant_id)
    return fail("personal_brief_run_required");
  if (!input.project_id) return fail("personal_brief_project_required");
  if (!input.role_id) return fail("personal_brief_role_required");

  // Takes its own copies of the project, role and capability, so the callbacks below do not depend
  // on input after it has been moved.
  const PrivateBriefContextRequest request{pin, *input.project_id, *input.role_id,
                                           input.capability_id, std::move(revalidate_brief)};
  // A copy, so the changes below hold for this call and leave the caller's runner as it was.
  ConnectionActionServices brief = runner;
  brief.store.private_brief = true;
  // Clears the audio and capability view callbacks the runner may carry, so none of them is called
  // in a brief.
  brief.prepare_audio_input = nullptr;
  brief.prepare_audio_runtime = nullptr;
  brief.load_capability_view = nullptr;
  brief.verify_audio_context = nullptr;
  // The route comes from the pinned request, whatever input the runner passes in. The captured
  // request is a local, so brief must not outlive this function.
  brief.resolve_route = [&services, &request](const ExecuteConnectionCapabilityInput&) {
    return resolve_private_brief_context(services.context, request);
  };
  // input_json is copied into the by-value parameter, so forcing the fallback setting there does
  // not alter the runner's input.
  brief.executor = [&services, &request](
                       const ConnectionActionEnv&, const ExecuteConnectionCapabilityInput& action,
                       const records::ResolvedConnectionRoute& route, const bj::value& input_json) {
    return execute_private_brief_action(services, request, action, route, input_json);
  };
  return run_prepared_connection_action(brief, std::move(input));
}

}  // namespace nuvra::domain::connectors::service
