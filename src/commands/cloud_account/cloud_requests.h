// The account's reads and choices at the product cloud: quota and credit activity, companies
// with the payer choice and the organisation link, invite links and share requests. Each
// request goes out under the refresh lock's settings with the stored credential.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/cloud_account/cloud_records.h"
#include "domain/app_capsules/cloud_organization_link.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::invoke {
struct CommandFamily;
}

namespace nuvra::commands::cloud_account {

// None for a billing the interface must not show: an available one without a subscription, or
// one that does not read; an allowance whose sums do not hold is dropped as "unavailable".
std::optional<CloudBillingInfo> normalize_cloud_billing(std::string_view billing_text);

Result<CloudQuotaInfo> get_cloud_quota();
Result<CloudCreditActivity> get_cloud_credit_activity();

// The first 20 organisations with a valid id; none for an account signed in with an API key.
Result<std::vector<CloudCompany>> fetch_cloud_companies();
// None clears the choice. The stored id, trimmed.
Result<std::optional<std::string>> set_cloud_payer(const std::optional<std::string>& organization_id);
// The organisation must be one `fetch_cloud_companies` lists.
Result<domain::app_capsules::CloudOrganizationLink> link_listed_cloud_organization(
    std::string_view local_company_id, std::string_view organization_id);
Status unlink_cloud_organization();
// The payer of the signed-in account ({organizationId} or null) and the organisation link of
// the signed-in account (nothing when signed out or stored for another account).
OrderedJson get_cloud_payer_view();
std::optional<domain::app_capsules::CloudOrganizationLink> get_cloud_organization_link();

Result<InviteLinkInfo> get_cloud_invite_link(const std::optional<std::string>& scope);

Result<CloudCampaignSummary> get_cloud_campaign_summary();
// Automatic reconciliation, given up after 4 s.
Result<CloudQuotaReconcileInfo> reconcile_cloud_quota();
// {checkoutUrl} exactly as the cloud sent it; intent absent, "manage_subscription" or
// "buy_credits".
Result<CloudCheckoutLinkInfo> get_cloud_checkout_link(const std::optional<std::string>& product_id,
                                                      const std::optional<std::string>& locale,
                                                      const std::optional<std::string>& intent);
// {ok}; signed out: {ok: false}, nothing sent.
Result<OrderedJson> report_cloud_invite_value_event(std::string_view value_event);

struct CloudShareCall {
  std::string path;
  boost::json::value body;
};
Result<CloudShareCall> cloud_share_request_route(const CloudShareRequest& request,
                                              std::string_view workspace_id);
// The answer's shareId, url, version, handoffUrl and ok, those it has.
Result<OrderedJson> cloud_share_request(const CloudShareRequest& request);

invoke::CommandFamily cloud_account_command_family();

}  // namespace nuvra::commands::cloud_account
