// The one link of a local company to an organization of the product cloud, kept in
// "cloud/organization-link.json" of the state folder; storing a link replaces the one before.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/company/records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::app_capsules {

struct CloudOrganizationLink {
  std::string account_id;
  std::string organization_id;
  std::string local_company_id;
  std::string name;
  std::string local_name;
  friend bool operator==(const CloudOrganizationLink&, const CloudOrganizationLink&) = default;
};
NUVRA_RECORD(CloudOrganizationLink, "CloudOrganizationLink", field("accountId", &T::account_id),
             field("organizationId", &T::organization_id),
             field("localCompanyId", &T::local_company_id), field("name", &T::name),
             field("localName", &T::local_name).defaulted())

// 12 to 84 bytes, "org_" first, only ASCII letters, digits, "-" and "_".
bool is_cloud_organization_id(std::string_view text);
std::filesystem::path organization_link_path();
// None deletes the file. Every failure is "cloud_organization_link_unavailable".
Status save_organization_link(const std::filesystem::path& path,
                              const std::optional<CloudOrganizationLink>& link);
// The slug of the chosen company, none when no company has the chosen id.
Status validate_organization_link_company(const std::optional<std::string>& slug);

// Under the cloud auth owner lock: a verified account, a well-formed organization id and a
// local company other than the default one; the file is left untouched on every refusal.
Result<CloudOrganizationLink> set_cloud_organization_link(std::string_view local_company_id,
                                                          std::string_view organization_id,
                                                          std::string_view organization_name);

// The stored link of the verified signed-in account; none when there is no file, it does not
// read, or it belongs to another account (none of these is an error).
std::optional<CloudOrganizationLink> load_organization_link();
// The stored link as it is shown: a link written before the local name was kept carries the
// linked company's current name in its place, while that company exists. The file is left as
// it is.
std::optional<CloudOrganizationLink> load_organization_link_for_view();

struct ListedOrganization {
  std::string id;
  std::string name;
};
// The first listed entry of the linked organisation renews the stored name; a failed save is
// let go.
void refresh_organization_link_name(const std::vector<ListedOrganization>& organizations);
// The linked company shows under the organisation's name, as stored, unless it is blank.
void annotate_companies_with_organization(std::vector<company::Company>& companies);
std::optional<std::string> organization_name_for_company(std::string_view local_company_id);
// The company pickers' form: the linked company shows under the link's local name, as stored,
// unless that is blank. Changes only the list.
void apply_organization_link_name(std::vector<company::Company>& companies);
// The link's local name for the company it names, unless blank; none for another company, no
// link or one that does not read.
std::optional<std::string> organization_link_name_for_company(std::string_view company_id);

}  // namespace nuvra::domain::app_capsules
