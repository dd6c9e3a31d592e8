// What the user changes about where the browser extension may act: the desktop settings, the
// blocked and download-blocked domain lists and the domain grants, each change one locked
// update of the bridge state; and the lookups the browser steps make before acting on a page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/domain_rules.h"
#include "utils/error.h"

namespace nuvra::domain::browser_extension {

// Stores the settings normalised (members this build does not know are kept) and returns them.
Result<BrowserExtensionDesktopSettings> update_browser_extension_desktop_settings(
    const BrowserExtensionDesktopSettings& settings);

// Each returns the whole list as stored; adding refuses the product's web domain, removing
// does not and changes nothing for it.
Result<std::vector<std::string>> add_browser_extension_blocked_domain(std::string_view domain);
Result<std::vector<std::string>> remove_browser_extension_blocked_domain(std::string_view domain);
Result<std::vector<std::string>> add_browser_extension_download_blocked_domain(
    std::string_view domain);
Result<std::vector<std::string>> remove_browser_extension_download_blocked_domain(
    std::string_view domain);

// A grant of one category ("current_domain_read" when none is given) on the domain: the live
// grant of the same domain and category refreshed, else a new "ruv-" one. The product's web
// domain answers with the system grant and writes nothing.
Result<DomainGrant> allow_browser_extension_domain(
    std::string_view domain, const std::optional<std::string>& permission_category);
// The six grants in the categories' order; the first failure stops, grants made stay.
Result<std::vector<DomainGrant>> allow_browser_extension_domain_all_categories(
    std::string_view domain);

struct GrantRevocation {
  std::optional<std::string> grant_id;
  std::optional<std::string> domain;
  std::optional<std::string> permission_category;
};
// The grants this call revoked, as stored (none matching is no failure).
Result<std::vector<DomainGrant>> revoke_browser_extension_allowed_domain(
    const GrantRevocation& filters);

// The host (trailing dots ignored) is on the blocked list or under an entry; the product's web
// domain never is. Reads the state without a lock.
bool is_domain_blocked(std::string_view host);
bool is_url_domain_blocked(std::string_view url);
// The first active grant whose category covers the requested one for the URL's host; none for
// a URL without a host or a blocked host.
std::optional<DomainGrant> find_domain_grant_for_url(std::string_view url,
                                                     std::string_view permission_category);

}  // namespace nuvra::domain::browser_extension
