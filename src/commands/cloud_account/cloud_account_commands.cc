// The desktop's cloud account commands: the settings view, credential storage and both sign-ins,
// settings save and clear, device and gateway sync, the sign-in cancel, quota and credits, companies with payer and organisation link, invite links
// and shares. Each body runs on the blocking pool under its command's name.
#include <boost/json/object.hpp>

#include "commands/cloud_account/cloud_account.h"
#include "commands/cloud_account/cloud_requests.h"
#include "commands/cloud_account/cloud_usage.h"
#include "commands/cloud_account/device_session_refresh.h"
#include "commands/cloud_account/local_gateway_pairing.h"
#include "commands/cloud_account/managed_audio_quote.h"
#include "commands/cloud_account/sign_in.h"
#include "domain/connectors/auth/device_auth_gate.h"
#include "invoke/command_family.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace bj = boost::json;
namespace auth = domain::connectors::auth;
using invoke::json_arg;

struct CloudAccountSettingsInput {
  std::string api_key;
  std::string cloud_base_url;
  std::string portal_base_url;
};
NUVRA_RECORD(CloudAccountSettingsInput, "CloudAccountSettingsInput",
             field("apiKey", &T::api_key).defaulted(), field("cloudBaseUrl", &T::cloud_base_url),
             field("portalBaseUrl", &T::portal_base_url), deny_unknown_fields())

template <class Body>
Status add(invoke::CommandTable& table, std::string name, Body body) {
  std::string label = name;
  return invoke::add_blocking_command(table, std::move(name), std::move(label), std::move(body));
}

Status register_sign_in_commands(invoke::CommandTable& table) {
  NUVRA_TRY(add(table, "get_cloud_account_settings",
                [] { return RawJson{cloud_account_settings_view_json()}; }));
  NUVRA_TRY(add(table, "get_cloud_credential_storage_status", [] {
    return RawJson{cloud_credential_storage_status_json(cloud_credential_storage_status_now())};
  }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "unlock_cloud_credential_storage", "unlock_cloud_credential_storage",
      [](std::string passphrase) -> Result<RawJson> {
        NUVRA_TRY_LET(CloudCredentialStorageStatus status,
                      unlock_cloud_credential_storage(passphrase));
        return RawJson{cloud_credential_storage_status_json(status)};
      },
      json_arg<std::string>("passphrase")));
  NUVRA_TRY(add(table, "lock_cloud_credential_storage", []() -> Result<RawJson> {
    NUVRA_TRY_LET(CloudCredentialStorageStatus status, lock_cloud_credential_storage());
    return RawJson{cloud_credential_storage_status_json(status)};
  }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "start_device_auth", "start_device_auth",
      [](std::string portal, std::optional<std::string> state,
         std::optional<std::string> challenge) {
        return start_device_auth(portal, state, challenge);
      },
      json_arg<std::string>("portalBaseUrl"), json_arg<std::optional<std::string>>("state"),
      json_arg<std::optional<std::string>>("codeChallenge")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "poll_device_auth", "poll_device_auth",
      [](std::string portal, std::string device_code, std::string verifier) {
        return poll_device_auth(portal, device_code, verifier);
      },
      json_arg<std::string>("portalBaseUrl"), json_arg<std::string>("deviceCode"),
      json_arg<std::string>("codeVerifier")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "exchange_device_code", "exchange_device_code",
      [](std::string portal, std::string code, std::string verifier, std::string state) {
        return exchange_device_code(portal, code, verifier, state);
      },
      json_arg<std::string>("portalBaseUrl"), json_arg<std::string>("exchangeCode"),
      json_arg<std::string>("codeVerifier"), json_arg<std::string>("state")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "revoke_cloud_device", "revoke_cloud_device",
      [](std::optional<std::string> device_id, std::optional<std::string> reason) {
        return revoke_cloud_device(device_id, reason);
      },
      json_arg<std::optional<std::string>>("deviceId"),
      json_arg<std::optional<std::string>>("reason")));
  NUVRA_TRY(add(table, "bootstrap_cloud_gateway", [] { return bootstrap_cloud_gateway(); }));
  NUVRA_TRY(add(table, "remove_cloud_gateway", [] { return remove_cloud_gateway(); }));
  return invoke::add_blocking_command(
      table, "verify_cloud_key", "verify_cloud_key",
      [](std::string api_key, std::string cloud_base_url) {
        return verify_cloud_key(api_key, cloud_base_url);
      },
      json_arg<std::string>("apiKey"), json_arg<std::string>("cloudBaseUrl"));
}

Status register_cloud_account_commands(invoke::CommandTable& table) {
  // The handlers added through `bare` answer a missing argument with the sentence alone.
  invoke::CommandTable bare = table.bare_lookup_failures();
  NUVRA_TRY(register_sign_in_commands(table));
  NUVRA_TRY(register_managed_audio_quote_command(table));
  NUVRA_TRY(invoke::add_blocking_command(
      bare, "save_cloud_account_settings", "save_cloud_account_settings",
      [](CloudAccountSettingsInput settings) -> Result<std::string> {
        NUVRA_TRY(apply_cloud_account_settings(settings.api_key, settings.cloud_base_url,
                                               settings.portal_base_url));
        return std::string("Cloud account settings saved");
      },
      json_arg<CloudAccountSettingsInput>("settings")));
  NUVRA_TRY(add(table, "clear_cloud_account", [] { return clear_cloud_account(); }));
  NUVRA_TRY(add(table, "sync_cloud_device_state", []() -> Result<RawJson> {
    NUVRA_TRY_LET(CloudAccountSummary summary, sync_cloud_device_identity_locked());
    return RawJson{cloud_account_summary_json(summary, false)};
  }));
  NUVRA_TRY(add(table, "sync_cloud_gateway", [] { return renew_managed_model_credentials(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      bare, "cancel_device_auth", "cancel_device_auth",
      [](std::string state) { return auth::retire_device_authorization_state(state); },
      json_arg<std::string>("state")));
  NUVRA_TRY(add(table, "get_cloud_quota", [] { return get_cloud_quota(); }));
  NUVRA_TRY(add(table, "get_cloud_credit_activity", [] { return get_cloud_credit_activity(); }));
  NUVRA_TRY(add(table, "get_cloud_usage_report", [] { return get_cloud_usage_report(); }));
  NUVRA_TRY(add(table, "auto_pair_device", [] { return auto_pair_device(); }));
  // Signed inline on the delivering thread.
  NUVRA_TRY(invoke::add_sync_command(
      table, "create_connect_frame",
      [](std::string nonce, std::string token, std::optional<std::uint64_t> challenge_ts) {
        return create_connect_frame(nonce, token, challenge_ts);
      },
      json_arg<std::string>("nonce"), json_arg<std::string>("gatewayToken"),
      json_arg<std::optional<std::uint64_t>>("challengeTs")));
  NUVRA_TRY(add(table, "cloud_companies_list", [] { return fetch_cloud_companies(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "cloud_payer_set", "cloud_payer_set",
      [](std::optional<std::string> organization_id) -> Result<OrderedJson> {
        NUVRA_TRY_LET(std::optional<std::string> stored, set_cloud_payer(organization_id));
        return OrderedJson(bj::object{
            {"organizationId", stored ? bj::value(*stored) : bj::value(nullptr)}});
      },
      json_arg<std::optional<std::string>>("organizationId")));
  NUVRA_TRY(invoke::add_blocking_command(
      bare, "cloud_organization_link_set", "cloud_organization_link_set",
      [](std::string local_company_id, std::string organization_id) {
        return link_listed_cloud_organization(local_company_id, organization_id);
      },
      json_arg<std::string>("localCompanyId"), json_arg<std::string>("organizationId")));
  NUVRA_TRY(add(table, "cloud_organization_link_remove", [] { return unlink_cloud_organization(); }));
  NUVRA_TRY(add(table, "cloud_payer_get", [] { return get_cloud_payer_view(); }));
  NUVRA_TRY(add(table, "get_cloud_campaign_summary", [] { return get_cloud_campaign_summary(); }));
  NUVRA_TRY(add(table, "reconcile_cloud_quota", [] { return reconcile_cloud_quota(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_cloud_checkout_link", "get_cloud_checkout_link",
      [](std::optional<std::string> product_id, std::optional<std::string> locale,
         std::optional<std::string> intent) {
        return get_cloud_checkout_link(product_id, locale, intent);
      },
      json_arg<std::optional<std::string>>("productId"),
      json_arg<std::optional<std::string>>("locale"),
      json_arg<std::optional<std::string>>("intent")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "report_cloud_invite_value_event", "report_cloud_invite_value_event",
      [](std::string value_event) { return report_cloud_invite_value_event(value_event); },
      json_arg<std::string>("valueEvent")));
  NUVRA_TRY(add(table, "cloud_organization_link_get", [] { return get_cloud_organization_link(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_cloud_invite_link", "get_cloud_invite_link",
      [](std::optional<std::string> scope) { return get_cloud_invite_link(scope); },
      json_arg<std::optional<std::string>>("scope")));
  return invoke::add_blocking_command(
      bare, "cloud_share_request", "cloud_share_request",
      [](CloudShareRequest request) { return cloud_share_request(request); },
      json_arg<CloudShareRequest>("request"));
}

}  // namespace

invoke::CommandFamily cloud_account_command_family() {
  return invoke::CommandFamily{.name = "cloud_account",
                               .register_commands = register_cloud_account_commands};
}

}  // namespace nuvra::commands::cloud_account
