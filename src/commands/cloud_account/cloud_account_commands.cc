// The desktop's cloud account commands: settings save and clear, device and gateway sync, the
// sign-in cancel, quota and credits, companies with payer and organisation link, invite links
// and shares. Each body runs on the blocking pool under its command's name.
#include <boost/json/object.hpp>

#include "commands/cloud_account/cloud_account.h"
#include "commands/cloud_account/cloud_requests.h"
#include "commands/cloud_account/device_session_refresh.h"
#include "invoke/command_family.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace bj = boost::json;
using invoke::json_arg;

struct CloudAccountSettingsInput {
  std::string api_key;
  std::string cloud_base_url;
  std::string portal_base_url;
};
NUVRA_RECORD(CloudAccountSettingsInput, "CloudAccountSettingsInput",
             field("apiKey", &T::api_key).defaulted(), field("cloudBaseUrl", &T::cloud_base_url),
             field("portalBaseUrl", &T::portal_base_url))

template <class Body>
Status add(invoke::CommandTable& table, std::string name, Body body) {
  std::string label = name;
  return invoke::add_blocking_command(table, std::move(name), std::move(label), std::move(body));
}

Status register_cloud_account_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "save_cloud_account_settings", "save_cloud_account_settings",
      [](CloudAccountSettingsInput settings) -> Result<std::string> {
        NUVRA_TRY(apply_cloud_account_settings(settings.api_key, settings.cloud_base_url,
                                               settings.portal_base_url));
        return std::string("Cloud account settings saved");
      },
      json_arg<CloudAccountSettingsInput>("settings")));
  NUVRA_TRY(add(table, "clear_cloud_account", [] { return clear_cloud_account(); }));
  NUVRA_TRY(add(table, "sync_cloud_device_state", []() -> Result<RawJson> {
    NUVRA_TRY_LET(CloudAccountSummary summary, sync_cloud_device_identity_locked());
    return RawJson{cloud_account_summary_json(summary)};
  }));
  NUVRA_TRY(add(table, "sync_cloud_gateway", [] { return renew_managed_model_credentials(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "cancel_device_auth", "cancel_device_auth",
      [](std::string state) { return cancel_pending_device_auth(state); },
      json_arg<std::string>("state")));
  NUVRA_TRY(add(table, "get_cloud_quota", [] { return get_cloud_quota(); }));
  NUVRA_TRY(add(table, "get_cloud_credit_activity", [] { return get_cloud_credit_activity(); }));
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
      table, "cloud_organization_link_set", "cloud_organization_link_set",
      [](std::string local_company_id, std::string organization_id) {
        return link_listed_cloud_organization(local_company_id, organization_id);
      },
      json_arg<std::string>("localCompanyId"), json_arg<std::string>("organizationId")));
  NUVRA_TRY(add(table, "cloud_organization_link_remove", [] { return unlink_cloud_organization(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_cloud_invite_link", "get_cloud_invite_link",
      [](std::optional<std::string> scope) { return get_cloud_invite_link(scope); },
      json_arg<std::optional<std::string>>("scope")));
  return invoke::add_blocking_command(
      table, "cloud_share_request", "cloud_share_request",
      [](CloudShareRequest request) { return cloud_share_request(request); },
      json_arg<CloudShareRequest>("request"));
}

}  // namespace

invoke::CommandFamily cloud_account_command_family() {
  return invoke::CommandFamily{.name = "cloud_account",
                               .register_commands = register_cloud_account_commands};
}

}  // namespace nuvra::commands::cloud_account
