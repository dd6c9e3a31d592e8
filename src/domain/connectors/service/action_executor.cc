// execute_connection_action: the private-brief rule, the configuration view, the write gates
// and their audit around exactly one branch chosen by the route's connector and capability.
#include "domain/connectors/service/action_executor.h"

#include <atomic>

#include <boost/json/object.hpp>

#include "domain/connectors/service/browser_recipes.h"
#include "domain/connectors/service/builtin_routes.h"
#include "domain/connectors/service/foreign_host.h"
#include "domain/connectors/service/local_echo.h"
#include "domain/connectors/service/route_predicates.h"
#include "domain/connectors/service/visual_actions.h"
#include "domain/connectors/service/write_approval.h"
#include "domain/connectors/service/write_audit.h"
#include "domain/workflow_capabilities/completion_contracts.h"
#include "utils/installed_hooks.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;
using operations::OperationsAuditLevel;

// Decides which configuration view is loaded. Metadata that is not an object, or a providerId that
// is missing or not a string, counts as not managed.
bool is_managed_gateway_instance(const records::ResolvedConnectionRoute& route) {
  if (route.instance.connector_id != "ai-providers" || !route.instance.metadata_json.is_object()) {
    return false;
  }
  const bj::value* id = route.instance.metadata_json.get_object().if_contains("providerId");
  return id != nullptr && id->is_string() && id->get_string() == "velkora";
}

// Carries no known code, so the class is set to unclassified directly.
ExecutorFailure unsupported(const records::ResolvedConnectionRoute& route) {
  return {"连接执行暂不支持 " + route.connector_id + "/" + route.capability_id,
          DispatchClass::kUnclassified};
}

// Exactly one branch for the route; a route whose branch this program does not carry yet
// is refused as unsupported.
std::atomic<BuiltinBranchLookup> builtin_branch_lookup{nullptr};

// The first match wins, so the order of the tests is part of the behaviour: fixed branches, then
// the installed lookup, then the adapter handoff, then the custom API.
ExecutorOutcome dispatch(const ConnectionActionEnv& env,
                         const ExecuteConnectionCapabilityInput& request,
                         const records::ResolvedConnectionRoute& route, const bj::value& input,
                         const bj::value& config) {
  const std::string& connector = route.connector_id;
  const std::string& capability = route.capability_id;
  if (connector == "gmail" && capability == "message.send")
    return run_gmail_send(env, route, input);
  if (connector == "mcp" && (capability == "tool.invoke" || capability == "resource.read")) {
    return run_mcp_action(route, input);
  }
  if (connector == "ai-providers" && capability == "chat.generate") {
    return run_chat_generate(env, route, input, config);
  }
  if (connector == "ai-providers" && capability == "video.visual_director.plan") {
    return run_visual_director(route, input, config);
  }
  if (connector == "ai-providers" && capability == "video.visual_critic.review") {
    return run_visual_critic(route, input, config);
  }
  // Loaded once into a local, so the pointer tested is the pointer called even if another thread
  // installs a different one meanwhile. An installed lookup cannot replace the branches above it.
  if (BuiltinBranchLookup lookup = builtin_branch_lookup.load()) {
    if (const ConnectionActionExecutor* branch = lookup(connector, capability)) {
      // A branch found this way has the general executor signature and is not handed the loaded
      // config.
      return (*branch)(env, request, route, input);
    }
  }
  // An empty answer means the handoff does not take this route and the search goes on; anything
  // else is final.
  if (auto handed = dispatch_adapter_handoff(request, route, input, config)) {
    return std::move(*handed);
  }
  // The provider pool is asked before the custom API.
  if (connector == "custom-api" && (capability == "http.read" || capability == "http.write")) {
    return run_custom_api_action(env, route, input);
  }
  return std::unexpected(unsupported(route));
}

}  // namespace

// Accepts three shapes: the code alone, the code followed by a colon at the start, or the code in
// brackets. For the code "abc", the texts "abc", "abc: x" and "x [abc] y" match, while "x abc" and
// "abcd: x" do not.
bool text_carries_code(std::string_view text, std::string_view code) {
  if (text == code) return true;
  if (text.starts_with(code) && text.substr(code.size()).starts_with(':')) return true;
  // Looks at the first bracket and no further, so "[other] [abc]" does not carry "abc".
  const std::size_t open = text.find('[');
  if (open == std::string_view::npos) return false;
  const std::string_view rest = text.substr(open + 1);
  return rest.starts_with(code) && rest.substr(code.size()).starts_with(']');
}

// Outcome unknown is tested first and wins when a text carries codes of both kinds, such as one
// code before a colon and the other in brackets.
DispatchClass classify_connection_failure(std::string_view text) {
  if (text_carries_code(text, "managed_audio_submission_unconfirmed")) {
    return DispatchClass::kOutcomeUnknown;
  }
  if (text_carries_code(text, "managed_audio_not_dispatched") ||
      text_carries_code(text, "audio_voice_not_dispatched")) {
    return DispatchClass::kNotDispatched;
  }
  return DispatchClass::kUnclassified;
}

ExecutorFailure plain_failure(std::string text) {
  // Worked out before the text is moved into the failure on the next line.
  const DispatchClass kind = classify_connection_failure(text);
  return {std::move(text), kind};
}

// Fills in a successful result for a branch. schema_version is not set here and keeps its default,
// and the route is copied whole.
ConnectorActionResult completed_result(const records::ResolvedConnectionRoute& route,
                                       std::string message, bj::value output, bj::value detail) {
  ConnectorActionResult result;
  result.capability_id = route.capability_id;
  result.route = route;
  result.status = "completed";
  result.message = std::move(message);
  result.output_json = std::move(output);
  result.detail_json = std::move(detail);
  return result;
}

// Holds ids and no configuration or labels. resourceId appears when the caller asks for it and the
// route has a resource; otherwise the key is absent.
bj::object route_provenance(const records::ResolvedConnectionRoute& route, bool with_resource) {
  bj::object out{{"routeId", route.route_id},
                 {"grantId", route.grant.id},
                 {"connectorId", route.connector_id},
                 {"instanceId", route.instance.id}};
  if (with_resource && route.resource) out["resourceId"] = route.resource->id;
  return out;
}

// A null lookup removes the installed one, and no installation is noted for it.
void install_builtin_branch_lookup(BuiltinBranchLookup lookup) {
  if (lookup) note_hook_installed("builtin_branch_lookup");
  builtin_branch_lookup.store(lookup);
}

// Order is what this function guards: refusals come before anything is sent, the "attempted" audit
// comes before the branch runs, and a "completed" or "failed" audit follows it.
ExecutorOutcome execute_connection_action(const ConnectionActionEnv& env,
                                          const ExecuteConnectionCapabilityInput& request,
                                          const records::ResolvedConnectionRoute& route,
                                          const bj::value& input) {
  // Checked before the configuration is loaded, and marked not dispatched because no branch has
  // run yet.
  if (Status gmail = require_private_brief_consumer_for_gmail(route); !gmail) {
    return std::unexpected(ExecutorFailure{gmail.error().text(), DispatchClass::kNotDispatched});
  }

  // Passed to the loader, which uses it to choose the configuration view.
  const bool managed = is_managed_gateway_instance(route);
  bj::value config;
  if (!env.load_config) {
    return std::unexpected(
        plain_failure("读取连接投影配置失败: no configuration loader in this program"));
  }
  if (auto loaded = env.load_config(managed)) {
    config = std::move(*loaded);
  } else {
    // Unlike the gate refusals, a loader error is classed by the codes in its text.
    return std::unexpected(plain_failure(std::move(loaded.error())));
  }

  // The reference plugin skips the write gates: it only reaches its loopback service.
  if (is_local_echo_reference_target(request)) return run_local_echo_reference(request, input);

  // Gate refusals send nothing, so they are not dispatched whatever their text.
  auto loop = check_loop_approval_binding(route, input);
  // The loop binding is settled first because the approval check takes its result as an argument.
  if (!loop) {
    return std::unexpected(ExecutorFailure{loop.error().text(), DispatchClass::kNotDispatched});
  }
  auto evidence = require_external_write_approval(route, input, *loop);
  if (!evidence) {
    std::string refusal = evidence.error().text();
    // A refused write is audited as "blocked" when the capability has effects and its intent can
    // be read; in other cases the refusal is returned without an audit entry.
    if (workflow_capabilities::is_effectful_capability(route.capability_id)) {
      if (auto intent = read_write_intent(input)) {
        // A copy, so the gate is added to the audited version while the original intent is still
        // used to build it.
        bj::object blocked = *intent;
        blocked["approvalGate"] = build_blocked_approval_gate(route, *intent, refusal);
        (void)record_connection_write_audit(route, input, blocked, "blocked",
                                            OperationsAuditLevel::kWarning, refusal);
      }
    }
    return std::unexpected(ExecutorFailure{std::move(refusal), DispatchClass::kNotDispatched});
  }
  const bj::value write_intent = std::move(*evidence);
  // A null intent means the gate asked for no evidence. Such an action runs without any of the
  // audit entries below.
  const bool guarded = !write_intent.is_null();
  std::optional<std::string> attempt_id;
  if (guarded) {
    // Written before the action so that a guarded write cannot run without a trace: if this entry
    // fails, the function returns and nothing is sent.
    auto attempted = record_connection_write_audit(route, input, write_intent, "attempted",
                                                   OperationsAuditLevel::kWarning, std::nullopt);
    if (!attempted) {
      return std::unexpected(
          ExecutorFailure{attempted.error().text(), DispatchClass::kNotDispatched});
    }
    attempt_id = std::move(*attempted);
  }

  // Wrapped in a lambda so that each return inside it lands in outcome. Returning from the outer
  // function instead would skip the closing audit and leave an "attempted" entry with no end.
  ExecutorOutcome outcome = [&]() -> ExecutorOutcome {
    // Recipe intents become a plan of browser steps, except recipes for a browser provider
    // that runs them itself.
    if (!browser_recipe_runs_natively(route.connector_id, route.capability_id, input)) {
      // Three results are possible: an error ends the action, a plan is run as browser steps, and
      // success without a plan falls through to the branches below.
      auto plan = run_browser_action_recipe(route.connector_id, route.capability_id, input);
      if (!plan) return std::unexpected(plain_failure(plan.error().text()));
      if (*plan) return run_browser_action_plan(route, **plan, input);
    }
    // Decided by where the instance comes from, not by connector, so these instances do not reach
    // the branch table.
    if (route.instance.source_kind == "foreign_host") {
      return run_foreign_host_action(env, request, route, input);
    }
    return dispatch(env, request, route, input, config);
  }();

  if (!guarded) return outcome;
  if (outcome) {
    // Exactly one of the completion id and the audit error is passed on below, depending on
    // whether this entry was stored.
    auto completed = record_connection_write_audit(route, input, write_intent, "completed",
                                                   OperationsAuditLevel::kInfo, std::nullopt);
    // The write has happened: a lost completion audit leaves the id null and says why in
    // "auditError", never fails the action.
    fold_write_guard_into_result(
        *outcome, attempt_id, completed ? std::optional<std::string>(*completed) : std::nullopt,
        completed ? std::nullopt : std::optional<std::string>(completed.error().text()),
        write_intent);
    return outcome;
  }
  (void)record_connection_write_audit(route, input, write_intent, "failed",
                                      OperationsAuditLevel::kError, outcome.error().message);
  // The branch's own error is returned as it is, even when the "failed" entry could not be
  // written.
  return outcome;
}

}  // namespace nuvra::domain::connectors::service
