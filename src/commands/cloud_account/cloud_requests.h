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
std::optional<CloudBillingInfo> normalize_cloud_billing(const boost::json::value& billing);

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

Result<InviteLinkInfo> get_cloud_invite_link(const std::optional<std::string>& scope);

struct CloudShareCall {
  std::string path;
  boost::json::value body;
};
Result<CloudShareCall> build_cloud_share_call(const CloudShareRequest& request,
                                              std::string_view workspace_id);
// The answer's shareId, url, version, handoffUrl and ok, those it has.
Result<OrderedJson> cloud_share_request(const CloudShareRequest& request);

invoke::CommandFamily cloud_account_command_family();

}  // namespace nuvra::commands::cloud_account
