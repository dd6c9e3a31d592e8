// The desktop settings, the two domain lists and the domain grants of the bridge state.
#include "domain/browser_extension/domain_grants.h"

#include <algorithm>

#include <boost/json.hpp>

#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace bj = boost::json;

using ListOf = std::vector<std::string> BrowserExtensionDesktopSettings::*;

// Changes one of the two domain lists, chosen by a pointer to member, and returns it as stored.
// The domain must already be normalised, since entries are compared as exact strings.
Result<std::vector<std::string>> change_list(ListOf list, const std::string& domain, bool add) {
  std::vector<std::string> stored;
  NUVRA_TRY(with_extension_state_lock([&](ExtensionBridgeState& state) -> Status {
    // The edit is made on a separate settings value and reaches the state only through
    // store_desktop_settings.
    BrowserExtensionDesktopSettings settings = desktop_settings_of(state);
    std::vector<std::string>& entries = settings.*list;
    if (add) {
      // A domain already listed is not added twice, but the list is sorted either way: adding b to
      // c, a gives a, b, c, and adding it again changes nothing.
      if (std::ranges::find(entries, domain) == entries.end()) entries.push_back(domain);
      std::ranges::sort(entries);
    } else {
      // Removing a domain that is not listed succeeds and returns the list unchanged.
      std::erase(entries, domain);
    }
    store_desktop_settings(state, settings);
    // Copied out here because entries refers into settings, which ends with the callback.
    stored = entries;
    return ok();
  }));
  return stored;
}

Result<std::vector<std::string>> add_to(ListOf list, std::string_view domain) {
  NUVRA_TRY_LET(std::string normalized, normalize_extension_domain(domain));
  // Checked on the normalised form, and before the lock, so a refused domain leaves the state
  // untouched.
  NUVRA_TRY(refuse_fixed_domain(normalized));
  return change_list(list, normalized, true);
}

Result<std::vector<std::string>> remove_from(ListOf list, std::string_view domain) {
  NUVRA_TRY_LET(std::string normalized, normalize_extension_domain(domain));
  return change_list(list, normalized, false);
}

}  // namespace

Result<BrowserExtensionDesktopSettings> update_browser_extension_desktop_settings(
    const BrowserExtensionDesktopSettings& settings) {
  // Normalised before the lock is taken; the caller gets back this form, not its own input.
  const BrowserExtensionDesktopSettings normalized = normalize_desktop_settings(settings);
  NUVRA_TRY(with_extension_state_lock([&](ExtensionBridgeState& state) -> Status {
    store_desktop_settings(state, normalized);
    return ok();
  }));
  return normalized;
}

Result<std::vector<std::string>> add_browser_extension_blocked_domain(std::string_view domain) {
  return add_to(&BrowserExtensionDesktopSettings::blocked_domains, domain);
}
Result<std::vector<std::string>> remove_browser_extension_blocked_domain(std::string_view domain) {
  return remove_from(&BrowserExtensionDesktopSettings::blocked_domains, domain);
}
Result<std::vector<std::string>> add_browser_extension_download_blocked_domain(
    std::string_view domain) {
  return add_to(&BrowserExtensionDesktopSettings::download_blocked_domains, domain);
}
Result<std::vector<std::string>> remove_browser_extension_download_blocked_domain(
    std::string_view domain) {
  return remove_from(&BrowserExtensionDesktopSettings::download_blocked_domains, domain);
}

Result<DomainGrant> allow_browser_extension_domain(
    std::string_view domain, const std::optional<std::string>& permission_category) {
  NUVRA_TRY_LET(std::string normalized, normalize_extension_domain(domain));
  // The product's own domain is answered with the system grant and nothing is stored for it.
  if (is_product_domain(normalized)) return system_domain_grant();
  const std::string category =
      trimmed_non_blank_owned(permission_category).value_or("current_domain_read");
  // Prepared in full before the lock. It is stored only when no live grant matches; otherwise the
  // stored one overwrites it and its new id is dropped.
  DomainGrant grant;
  grant.id = "ruv-" + new_uuid_v4();
  grant.provider_id = std::string(kExtensionProviderId);
  grant.domain = normalized;
  grant.grant_type = "allow-domain";
  grant.permission_category = category;
  grant.granted_at = now_rfc3339();
  grant.context_source = "desktop_settings";
  NUVRA_TRY(with_extension_state_lock([&](ExtensionBridgeState& state) -> Status {
    // Live means not revoked. Expiry is not looked at, so an expired grant is found and renewed,
    // while a revoked one stays as it is and a new grant is added beside it.
    auto live = std::ranges::find_if(state.grants, [&](const DomainGrant& g) {
      return !g.revoked_at && g.domain == normalized && g.permission_category == category;
    });
    if (live == state.grants.end()) {
      state.grants.push_back(grant);
      return ok();
    }
    // Adding again refreshes the grant: it keeps its id and time, any expiry is lifted.
    live->grant_type = "allow-domain";
    live->expires_at.reset();
    live->context_source = "desktop_settings";
    // The caller gets the stored grant, with its first id and granting time.
    grant = *live;
    return ok();
  }));
  return grant;
}

Result<std::vector<DomainGrant>> allow_browser_extension_domain_all_categories(
    std::string_view domain) {
  std::vector<DomainGrant> grants;
  for (std::string_view category : kPermissionCategories) {
    // Every category is a separate change under the lock, so an error partway ends the loop while
    // the grants made before it stay.
    NUVRA_TRY_LET(DomainGrant grant, allow_browser_extension_domain(domain, std::string(category)));
    grants.push_back(std::move(grant));
  }
  return grants;
}

Result<std::vector<DomainGrant>> revoke_browser_extension_allowed_domain(
    const GrantRevocation& filters) {
  // Blank filters count as absent, so a grant id of spaces alone does not select anything.
  const auto grant_id = trimmed_non_blank_owned(filters.grant_id);
  const auto category = trimmed_non_blank_owned(filters.permission_category);
  if (grant_id && *grant_id == kFixedDomainGrantId)
    NUVRA_TRY(refuse_fixed_domain(kProductWebDomain));
  std::optional<std::string> domain;
  if (auto given = trimmed_non_blank_owned(filters.domain)) {
    NUVRA_TRY_ASSIGN(domain, normalize_extension_domain(*given));
    NUVRA_TRY(refuse_fixed_domain(*domain));
  }
  const std::string at = now_rfc3339();
  // A category alone is not enough: it only narrows what the id or the domain selects.
  if (!grant_id && !domain) return fail("grantId or domain is required");
  std::vector<DomainGrant> revoked;
  NUVRA_TRY(with_extension_state_lock([&](ExtensionBridgeState& s) -> Status {
    for (DomainGrant& g : s.grants) {
      // Skipping revoked grants keeps the time of their first revocation.
      if (g.revoked_at) continue;
      // Either match is enough: with both an id and a domain given, the grant with that id and all
      // grants of that domain are taken, then cut down by the category.
      if (!((grant_id && g.id == *grant_id) || (domain && g.domain == *domain))) continue;
      if (category && g.permission_category != *category) continue;
      // Grants are marked, not erased, and the copy returned is taken after the mark. When nothing
      // matches, the result is an empty list, not an error.
      g.revoked_at = at;
      revoked.push_back(g);
    }
    return ok();
  }));
  return revoked;
}

bool is_domain_blocked(std::string_view host) {
  std::string_view h = host;
  while (h.ends_with('.')) h.remove_suffix(1);
  // Answered before the lists are loaded, so an entry covering the product's domain has no effect
  // here.
  if (is_product_domain(h)) return false;
  const std::vector<std::string> entries = blocked_domains(load_extension_bridge_state());
  return std::ranges::any_of(
      entries, [&](const std::string& entry) { return host_matches_domain(h, entry); });
}

bool is_url_domain_blocked(std::string_view url) {
  const std::optional<std::string> host = normalize_url_host(url);
  // A URL that yields no host counts as not blocked.
  return host && is_domain_blocked(*host);
}

std::optional<DomainGrant> find_domain_grant_for_url(std::string_view url,
                                                     std::string_view permission_category) {
  return find_active_domain_grant(load_extension_bridge_state(), url, permission_category);
}

}  // namespace nuvra::domain::browser_extension
