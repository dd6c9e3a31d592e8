// Every failure of the callback but a missing state is recorded under the pending session's
// generation and, once the request was read, answered with the failure page, so no browser is
// left waiting.
#include "commands/connectors/mcp_oauth_connect.h"

#include <fmt/core.h>

#include "commands/connectors/managed_oauth_session.h"
#include "commands/connectors/projection_reads.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/mcp_oauth/mcp_oauth_tokens.h"
#include "utils/text.h"

namespace nuvra::commands::connectors {

namespace mcp_oauth = domain::connectors::mcp_oauth;
namespace mo = domain::connectors::managed_oauth;

// Connects an MCP server in two halves that meet in the pending session. The start makes sure the
// server has a client id, stores the session and passes it, together with the callback steps, to
// finish_oauth_start. When the browser returns, those steps rebuild the context from the session,
// claim it by its state, exchange the code and commit the grant. Both halves depend on the same
// redirect address and on the session's generation, which ties each result to its attempt.
const OAuthCallbackEndpoint kMcpCallback{"MCP", mcp_oauth::kMcpOAuthCallbackPath, 1461,
                                         "NUVRA_OAUTH_CALLBACK_PORT_MCP", "127.0.0.1"};

namespace {

// An absent parameter and a blank one both come back as an empty string, so the callers need a
// single test for either.
std::string trimmed_param(const OAuthCallbackQuery& query, std::string_view key) {
  auto found = query.find(std::string(key));
  return found == query.end() ? std::string() : std::string(trim(found->second));
}

}  // namespace

CallbackPolicy mcp_callback_policy() { return unanswered_callback_policy("MCP"); }

CallbackSteps mcp_callback_steps(auth::ConnectionPendingOAuthSession session) {
  // The session is captured by value because the steps run after the start function has returned.
  return [session](const OAuthCallbackQuery& query) -> CallbackOutcome {
    const std::uint64_t captured = session.generation;
    // Uses the generation known from the start, so that even a refusal before the claim can be
    // recorded against the right attempt.
    auto refused = [captured](std::string message) {
      return callback_failure(kStatusBadRequest, std::move(message), captured);
    };
    auto context = mcp_oauth::mcp_oauth_context_from_session(session);
    if (!context) return refused(context.error().text());
    const mo::ManagedOAuthProviderContract contract =
        mcp_oauth::mcp_oauth_provider_contract(*context);
    if (Status valid = mo::validate_managed_oauth_provider_contract(contract); !valid) {
      return refused(valid.error().text());
    }
    if (trim(session.instance_id) != contract.instance_id) {
      return refused("Authorization callback does not match the requested connection.");
    }
    const std::string state = trimmed_param(query, "state");
    // A request without state is not the provider's redirect: the user's session stays pending.
    if (state.empty()) {
      return callback_failure(kStatusBadRequest, "Authorization callback is missing state.",
                              std::nullopt);
    }
    const auth::ConnectionAuthRegistryLocation location =
        auth::resolve_connection_auth_registry_path();
    // The claim comes before error and code are looked at, so a refused or incomplete callback
    // uses up the session as well. The checks above it leave the session unclaimed.
    auto claimed = auth::claim_pending_oauth_session(location, contract.instance_id, state);
    if (!claimed) return refused(managed_oauth_claim_message(claimed.error().text()));
    // This looks at the connector stored with the claimed session, not at the copy captured by the
    // start.
    if (claimed->connector_id != contract.connector_id) {
      return refused("Authorization callback does not match the expected provider.");
    }
    // Tested before the code, so a callback carrying both counts as refused. The provider's own
    // error text is dropped in favour of the fixed sentence.
    if (!trimmed_param(query, "error").empty()) return refused("Authorization was not approved.");
    const std::string code = trimmed_param(query, "code");
    if (code.empty()) return refused("Authorization callback is missing code.");
    auto grant = mcp_oauth::exchange_mcp_authorization_code(*context, *claimed, code);
    if (!grant) return refused(grant.error().message);
    // Commits under the generation of the claimed session, the same one that the audit line below
    // names.
    if (Status committed = commit_connection_oauth(location, contract.instance_id, "mcp",
                                                   claimed->generation, *grant, {});
        !committed) {
      return refused(committed.error().text());
    }
    (void)load_connection_capability_view();
    // Reached only after the grant was committed, so the success page and the "connected" event
    // cannot precede the stored result.
    CallbackOutcome outcome;
    outcome.connected = true;
    outcome.status_line = std::string(kStatusOk);
    outcome.message = "MCP OAuth connected. You can return to Nuvra.";
    outcome.event_message = "MCP OAuth connected";
    outcome.audit_message =
        fmt::format("instance={}, connector=mcp, generation={}, runtime=mcp_oauth_v1",
                    contract.instance_id, claimed->generation);
    return outcome;
  };
}

Result<ConnectionOAuthStartResult> start_mcp_connection_oauth(
    invoke::AppHandle& app, const std::shared_ptr<ConnectionOAuthRuntimeState>& runtime,
    const ConnectionOAuthStartInput& input, mcp_oauth::McpOAuthBinding binding) {
  // MCP connects share this one key whatever the server, so a new start ends an attempt still
  // running for another server. That holds even if a later step of this start fails.
  runtime->cancel(std::string(kMcpOAuthKey));
  // One value serves client registration, the context and the tail. An authorization server
  // compares redirect addresses, so a different one in any of these places would break the
  // connect.
  const std::string redirect = default_redirect_uri(kMcpCallback);
  // Only the descriptor is moved out; the server id, connection id and server name are still read
  // from the binding below.
  mcp_oauth::McpOAuthReviewedDescriptor descriptor = std::move(binding.descriptor);
  if (!descriptor.client_id) {
    NUVRA_TRY_LET(std::string client_id,
                  mcp_oauth::register_mcp_oauth_client(descriptor, redirect));
    // Stored before the session, so the next start of this server registers nothing.
    NUVRA_TRY_ASSIGN(descriptor, mcp_oauth::bind_mcp_oauth_client_id(
                                     binding.server_id, descriptor.metadata_digest, client_id));
  }
  const std::vector<std::string> scopes = merge_oauth_scopes(input.scopes, {}, {});
  PkcePair pkce = generate_pkce_pair();
  NUVRA_TRY_LET(mcp_oauth::McpOAuthConnectionContext context,
                mcp_oauth::build_mcp_oauth_context(descriptor, binding.connection_id,
                                                   binding.server_name, redirect, scopes));
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  // No connection name is passed, so it resolves to "default" and the id stays the contract's own.
  // A name would add ":<name>" to it, and the callback's comparison of the session's instance with
  // the contract would then fail. The verifier moves into the session, from which the URL builder
  // derives the challenge.
  NUVRA_TRY_LET(ManagedOAuthSession started,
                create_managed_oauth_session(
                    location, context,
                    ManagedOAuthStartRequest{scopes, std::move(pkce.verifier), std::nullopt}));
  const std::string digest = descriptor.metadata_digest;
  // This copy feeds the tail, the callback steps and the audit text, so all three name the same
  // instance and generation.
  const auth::ConnectionPendingOAuthSession session = started.session;
  OAuthStartTail tail{std::string(kMcpOAuthKey),
                      session.instance_id,
                      "mcp",
                      "MCP OAuth started",
                      session,
                      std::move(started.authorization_url),
                      redirect,
                      scopes,
                      kMcpCallback,
                      mcp_callback_steps(session),
                      std::nullopt,
                      mcp_callback_policy(),
                      [session, digest](std::string_view opened) {
                        return fmt::format(
                            "instance={}, connector=mcp, generation={}, runtime=mcp_oauth_v1, "
                            "metadata_digest={}, opened_in_browser={}",
                            session.instance_id, session.generation, digest, opened);
                      }};
  return finish_oauth_start(app, runtime, std::move(tail));
}

}  // namespace nuvra::commands::connectors
