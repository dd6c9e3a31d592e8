/*
 * Settles a Notion append whose outcome was still open after a restart, by asking Notion for the
 * blocks it is said to have written. The invocation yields a descriptor, the credential is
 * resolved for its instance, and each block is fetched directly or through the Composio proxy and
 * compared. Only when all blocks match is the chat run taken over, then the effect receipt
 * committed, then the connector outcome recorded. A stage that fails ends the work with a code,
 * and an empty result means that everything was recorded.
 */
#include "commands/connectors/notion_reconciliation.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "domain/chat_store/restart_recovery.h"
#include "domain/chat_store/tool_effects.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/catalog/messaging_settings.h"
#include "domain/connectors/catalog/notion_settings.h"
#include "domain/connectors/service/action_results.h"
#include "domain/connectors/service/notion_write_ack.h"
#include "storage/app_database.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;
namespace auth = domain::connectors::auth;
namespace catalog = domain::connectors::catalog;
namespace chat_store = domain::chat_store;
using domain::connectors::service::ConnectorActionInvocation;
using domain::connectors::service::ConnectorInvocationOutcome;
using domain::connectors::service::NotionAppendDescriptor;
using domain::connectors::service::parse_notion_write_acknowledgement;
using domain::connectors::service::record_connector_reconciled_terminal;
using domain::connectors::service::serialize_connector_action_result;

// The limit holds for one request. Blocks are fetched one after another, so 50 of them could take
// up to 25 minutes.
constexpr std::chrono::seconds kFetchTimeout{30};

// Callers append a path that begins with a slash, so trailing slashes are cut from the configured
// base.
std::string composio_base() {
  return catalog::trim_trailing_slashes(
      catalog::endpoint_setting("NUVRA_ENDPOINT_COMPOSIO_API", "https://backend.composio.dev"));
}

bool is_success(std::int64_t status) { return status >= 200 && status <= 299; }

// The block, or nothing when it could not be fetched (the cause is not kept).
std::optional<bj::value> fetch_block(const catalog::NotionCredential& credential,
                                     const std::string& ref) {
  const std::string path = "/v1/blocks/" + ref;
  if (credential.composio_account) {
    if (!catalog::composio_notion_pilot_enabled()) return std::nullopt;
    const std::string endpoint = std::string(catalog::kNotionPublicApi) + path;
    auto url = boost::urls::parse_absolute_uri(endpoint);
    // The ref was joined into the URL as it stands, so the result is parsed again and must still
    // point to Notion's host and a /v1/ path before the relay gets it.
    if (!url || url->host() != "api.notion.com" || !url->path().starts_with("/v1/"))
      return std::nullopt;
    // The POST goes to the relay; the GET in the body is the call it makes to Notion. The
    // credential's token serves as the relay's API key here, not as a Notion bearer token.
    const bj::value body{{"connected_account_id", *credential.composio_account},
                         {"endpoint", endpoint},
                         {"method", "GET"},
                         {"body", nullptr}};
    http::HttpRequest request;
    request.method = "POST";
    request.url = composio_base() + "/api/v3.1/tools/execute/proxy";
    request.headers = {{"Content-Type", "application/json"}, {"x-api-key", credential.token}};
    request.body = bj::serialize(body);
    request.timeout = kFetchTimeout;
    const http::HttpReply reply = http::fetch(request);
    if (reply.failure || !is_success(reply.status)) return std::nullopt;
    auto parsed = json::parse(utf8_lossy(reply.body));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    // A relay that names no status has not shown that Notion answered.
    const bj::value* status = parsed->as_object().if_contains("status");
    // HTTP 200 from the relay says nothing about Notion, so a body with status 404 is refused. A
    // missing, negative or non-integer status becomes 0 and fails too. Large unsigned values are
    // capped at 1000 before the cast so that they cannot turn negative.
    const std::int64_t code =
        status && status->is_uint64()
            ? static_cast<std::int64_t>(std::min<std::uint64_t>(status->as_uint64(), 1000))
        : status && status->is_int64() && status->as_int64() >= 0 ? status->as_int64()
                                                                  : 0;
    if (!is_success(code)) return std::nullopt;
    const bj::value* data = parsed->as_object().if_contains("data");
    if (data == nullptr) return std::nullopt;
    return *data;
  }
  http::HttpRequest request;
  request.url = credential.base_url + path;
  request.headers = {{"Authorization", "Bearer " + credential.token},
                     {"Notion-Version", credential.api_version}};
  request.timeout = kFetchTimeout;
  const http::HttpReply reply = http::fetch(request);
  if (reply.failure || !is_success(reply.status)) return std::nullopt;
  auto parsed = json::parse(utf8_lossy(reply.body));
  // A successful reply that is not JSON still counts as fetched; the caller's comparison then
  // decides on this wrapper object. On the relay route above, unreadable JSON counts as not
  // fetched.
  if (!parsed) return bj::value(bj::object{{"raw", utf8_lossy(reply.body)}});
  return std::move(*parsed);
}

}  // namespace

// The code is chosen by the wording of the message, and "still alive" is tested first. If those
// texts change, the failure falls through to the general code.
std::string chat_run_takeover_failure_code(std::string_view message) {
  if (message.find("still alive") != std::string_view::npos) return "chat_run_worker_still_alive";
  if (message.find("process identity is unavailable") != std::string_view::npos ||
      message.find("lease is unavailable") != std::string_view::npos) {
    return "chat_run_worker_identity_unavailable";
  }
  return "chat_run_recovery_claim_failed";
}

std::optional<std::string> reconcile_notion_append_after_restart(
    const bj::value& config, const std::filesystem::path& app_db,
    const ConnectorActionInvocation& invocation, const std::atomic<bool>& abandoned) {
  const std::optional<NotionAppendDescriptor> d = parse_notion_write_acknowledgement(invocation);
  if (!d) return "reconciliation_descriptor_invalid";
  // Without the check for an empty list the loop below would run zero times and the append would
  // pass as verified. 50 refs are accepted, 51 are not.
  if (d->effect_refs.empty() || d->effect_refs.size() > 50)
    return "remote_effect_identity_mismatch";

  auto registry = auth::load_current_connection_auth_registry();
  if (!registry) return "remote_effect_verification_unavailable";
  auto credential = catalog::resolve_notion_credential(catalog::notion_config_section(config),
                                                       d->instance_id, *registry);
  if (!credential) return "remote_effect_verification_unavailable";
  // Only Notion itself can vouch for the blocks: a self-hosted or test base proves nothing.
  if (catalog::trim_trailing_slashes(credential->base_url) != catalog::kNotionPublicApi)
    return "remote_effect_verification_unavailable";
  for (const std::string& ref : d->effect_refs) {
    if (abandoned) return "remote_effect_verification_unavailable";
    const std::optional<bj::value> block = fetch_block(*credential, ref);
    // A block that cannot be fetched leaves the question open, while a fetched block that does not
    // match disproves the append. Either one ends the loop at once.
    if (!block) return "remote_effect_verification_unavailable";
    if (!catalog::notion_block_matches_append(*block, d->parent_block_id, ref))
      return "remote_effect_identity_mismatch";
  }
  // This is the last look at the flag; from the takeover on, the work runs to its end or to a
  // failure.
  if (abandoned) return "remote_effect_verification_unavailable";

  {
    // The connection lives only in this block and is released before the receipt and the outcome
    // are committed.
    auto c = storage::open_opc_database(app_db);
    if (!c) return chat_run_takeover_failure_code(c.error().text());
    if (Status taken = chat_store::reclaim_chat_run_for_reconciliation(*c, d->run_id); !taken)
      return chat_run_takeover_failure_code(taken.error().text());
  }
  chat_store::AppendChatToolEffectReceiptInput receipt;
  receipt.run_id = d->run_id;
  receipt.turn_id = d->turn_id;
  receipt.tool_call_id = d->tool_call_id;
  receipt.tool_id = d->tool_id;
  receipt.status = "succeeded";
  receipt.source = "provider_reconciliation";
  receipt.summary = std::string(kNotionReconciliationSummary);
  // The receipt comes before the connector outcome, so a failure in either step below returns a
  // code with the receipt already committed.
  if (!chat_store::commit_chat_tool_effect_receipt(receipt))
    return "chat_effect_receipt_commit_failed";
  auto replay = serialize_connector_action_result(d->replay);
  if (!replay) return "replay_result_invalid";
  if (!record_connector_reconciled_terminal(app_db, invocation.id,
                                            ConnectorInvocationOutcome::kSucceeded, *replay))
    return "connector_terminal_commit_failed";
  return std::nullopt;
}

}  // namespace nuvra::commands::connectors
