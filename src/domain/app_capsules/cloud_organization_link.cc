// The cloud organization link setting.
#include "domain/app_capsules/cloud_organization_link.h"

#include <algorithm>

#include "domain/app_capsules/cloud_link.h"
#include "domain/company/company_service.h"
#include "domain/connectors/auth/device_auth_gate.h"
#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/text.h"

namespace nuvra::domain::app_capsules {
namespace {

// Ties one local company to one cloud organization in a single JSON file and puts names from that
// link into company lists. Writing starts at set_cloud_organization_link, which checks the
// account, the organization id and the company before it saves. The lookups and list changes start
// at load_organization_link, which reads the account and the file afresh, so a link stops applying
// as soon as another account signs in or the account is no longer verified. In a link, name is the
// organization's name and local_name the company's own name when the link was made.
constexpr std::string_view kInvalid = "cloud_organization_link_invalid";
constexpr std::string_view kUnavailable = "cloud_organization_link_unavailable";

}  // namespace

// An unknown company gets the same error text as a bad account or organization id; the default
// company alone has a text of its own.
Status validate_organization_link_company(const std::optional<std::string>& slug) {
  if (!slug) return fail("{}", kInvalid);
  if (*slug == "local-company") return fail("cloud_organization_link_default");
  return ok();
}

bool is_cloud_organization_id(std::string_view text) {
  // The length counts the prefix, so 4 bytes of "org_" leave 8 to 80 for the rest.
  if (text.size() < 12 || text.size() > 84 || !text.starts_with("org_")) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::filesystem::path organization_link_path() {
  return storage_plane::state_dir() / "cloud" / "organization-link.json";
}

Status save_organization_link(const std::filesystem::path& path,
                              const std::optional<CloudOrganizationLink>& link) {
  std::error_code ec;
  if (!link) {
    // Removing a file that is not there returns false without setting ec, so clearing an absent
    // link succeeds.
    std::filesystem::remove(path, ec);
    if (ec) return fail("{}", kUnavailable);
    return ok();
  }
  // A folder that already exists leaves ec clear, so this matters on the first save and passes on
  // later ones.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("{}", kUnavailable);
  if (!storage::write_file_atomic(path, to_json_text(*link))) return fail("{}", kUnavailable);
  return ok();
}

Result<CloudOrganizationLink> set_cloud_organization_link(std::string_view local_company_id,
                                                          std::string_view organization_id,
                                                          std::string_view organization_name) {
  // From the read of the account to the write of the link under the device authorization gate.
  NUVRA_TRY_LET(const connectors::auth::DeviceAuthGateGuard gate,
                connectors::auth::acquire_device_auth_owner_lock());
  const CloudAccountSettings settings = load_cloud_account_with_migration();
  const std::string company_id(trim(local_company_id));
  // Checked ahead of the company calls, so a refused account or id never reaches
  // ensure_default_company.
  if (!settings.verified || !settings.account_id || settings.account_id->empty() ||
      !is_cloud_organization_id(organization_id))
    return fail("{}", kInvalid);
  NUVRA_TRY_LET(company::LocalTenantContext tenant, company::resolve_local_tenant_context());
  NUVRA_TRY(company::ensure_default_company(tenant.tenant_id, tenant.owner_user_id));
  NUVRA_TRY_LET(auto companies, company::list_active_companies(tenant.tenant_id));
  auto found = std::find_if(companies.begin(), companies.end(),
                            [&](const company::Company& c) { return c.id == company_id; });
  // The end iterator becomes an empty slug, which is refused here; found->name below relies on
  // that return.
  NUVRA_TRY(validate_organization_link_company(
      found != companies.end() ? std::optional<std::string>(found->slug) : std::nullopt));
  // All five members are strings set by position, so the order must follow the struct: a swap
  // would still compile. The organization name is kept untrimmed, unlike the company id.
  CloudOrganizationLink link{*settings.account_id, std::string(organization_id), company_id,
                             std::string(organization_name), found->name};
  NUVRA_TRY(save_organization_link(organization_link_path(), link));
  return link;
}

std::optional<CloudOrganizationLink> load_organization_link() {
  const CloudAccountSettings settings = load_cloud_account_with_migration();
  if (!settings.verified) return std::nullopt;
  auto text = storage::read_file_if_exists(organization_link_path());
  // Two layers: the read itself can fail, or it can succeed with no file. Both mean no link.
  if (!text || !*text) return std::nullopt;
  auto link = from_json_text<CloudOrganizationLink>(**text);
  if (!link) return std::nullopt;
  // A mismatch leaves the file in place, so the link applies again once its own account is back.
  if (!settings.account_id || settings.account_id->empty() ||
      *settings.account_id != link->account_id)
    return std::nullopt;
  return std::move(*link);
}

std::optional<CloudOrganizationLink> load_organization_link_for_view() {
  std::optional<CloudOrganizationLink> link = load_organization_link();
  if (!link || !link->local_name.empty()) return link;
  // The name is filled into the returned copy only; with no such company it stays empty.
  if (auto company = company::get_active_company(link->local_company_id)) {
    link->local_name = company->name;
  }
  return link;
}

void refresh_organization_link_name(const std::vector<ListedOrganization>& organizations) {
  std::optional<CloudOrganizationLink> link = load_organization_link();
  if (!link) return;
  auto listed =
      std::find_if(organizations.begin(), organizations.end(),
                   [&](const ListedOrganization& o) { return o.id == link->organization_id; });
  // Saves only on a real change. If the first match already has the stored name, later entries
  // with the same id are not looked at.
  if (listed == organizations.end() || listed->name == link->name) return;
  link->name = listed->name;
  (void)save_organization_link(organization_link_path(), link);
}

void annotate_companies_with_organization(std::vector<company::Company>& companies) {
  std::optional<CloudOrganizationLink> link = load_organization_link();
  if (!link || is_blank(link->name) || companies.empty()) return;
  for (company::Company& c : companies)
    if (c.id == link->local_company_id) c.name = link->name;
}

void apply_organization_link_name(std::vector<company::Company>& companies) {
  std::optional<CloudOrganizationLink> link = load_organization_link();
  if (!link || is_blank(link->local_name)) return;
  for (company::Company& c : companies)
    if (c.id == link->local_company_id) c.name = link->local_name;
}

std::optional<std::string> organization_name_for_company(std::string_view local_company_id) {
  std::optional<CloudOrganizationLink> link = load_organization_link();
  // Blankness only decides whether there is an answer: "  Linked  " comes back with its spaces, "
  // " gives none.
  if (!link || link->local_company_id != local_company_id || is_blank(link->name))
    return std::nullopt;
  return std::move(link->name);
}

std::optional<std::string> organization_link_name_for_company(std::string_view company_id) {
  std::optional<CloudOrganizationLink> link = load_organization_link();
  // An empty local name gives none here; it is not filled from the company as
  // load_organization_link_for_view does.
  if (!link || link->local_company_id != company_id || is_blank(link->local_name)) {
    return std::nullopt;
  }
  return std::move(link->local_name);
}

}  // namespace nuvra::domain::app_capsules
