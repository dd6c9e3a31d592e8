// The small, pure rules of the browser extension bridge: comparable hosts of tab URLs, domain
// typing and lists, policy choices, the desktop settings record, grant activity and coverage,
// the product's own always-allowed web domain and the file names of run and snapshot records.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::browser_extension {

struct DomainGrant;

// The product's own web domain: the extension may always read it; it is never blocked,
// granted or revoked by the user.
inline constexpr std::string_view kProductWebDomain = "nuvra.app";
// The id of the system grant: "nuvra-system-domain-" and the domain with dots as hyphens.
inline constexpr std::string_view kFixedDomainGrantId = "nuvra-system-domain-nuvra-app";
inline constexpr std::string_view kExtensionProviderId = "nuvra-chrome-extension";

// URL schemes no browser capability acts on, in their fixed order.
inline constexpr std::array<std::string_view, 5> kBlockedUrlSchemes = {
    "chrome:", "chrome-extension:", "file:", "javascript:", "about:"};
inline constexpr std::array<std::string_view, 6> kPermissionCategories = {
    "current_domain_read",      "current_page_read", "current_page_screenshot",
    "current_page_interaction", "file_transfer",     "external_effect"};

std::vector<std::string> blocked_url_schemes();
std::string default_ask_policy();
std::string default_extension_id();

// The host of an absolute URL, trimmed, every leading "www." and trailing dot removed, ASCII
// lower case; none when the text is no URL or has no host.
std::optional<std::string> normalize_url_host(std::string_view url);
// The host is the domain or a subdomain of it (byte comparison of normalised texts).
bool host_matches_domain(std::string_view host, std::string_view domain);
// Trimmed and lower-cased; the value when allowed, else the default.
std::string normalize_choice(std::string_view value, const std::vector<std::string_view>& allowed,
                             std::string_view fallback);

// Record files of the bridge: <state>/extension/{runs,snapshots}/<stem>.json, the stem being the
// id with each character other than an ASCII letter, digit or "-" as one "_".
std::string extension_record_file_stem(std::string_view id);
std::filesystem::path extension_run_file_path(std::string_view run_id);
std::filesystem::path extension_snapshot_file_path(std::string_view snapshot_id);

// A typed domain reduced to a bare lower-case host, or "domain is required", "domain url is
// invalid", "domain is invalid".
Result<std::string> normalize_extension_domain(std::string_view domain);
// Each entry normalised, refused ones and later duplicates dropped, sorted by bytes.
std::vector<std::string> normalize_domain_list(const std::vector<std::string>& domains);
// Drops the product's web domain and its subdomains (trailing dots ignored); the rest unchanged.
std::vector<std::string> remove_product_domain(const std::vector<std::string>& domains);
// The product's web domain or a subdomain of it, after trailing dots are removed.
bool is_product_domain(std::string_view domain);
// "fixed_domain: <domain> is always allowed and cannot be changed" for the product's domain.
Status refuse_fixed_domain(std::string_view domain);

bool domain_grant_is_active(const DomainGrant& grant);
// Equal categories, or a current_domain_read grant asked for any of the six categories.
bool permission_category_covers(std::string_view granted, std::string_view requested);
// The grant that always allows the product's web domain; never stored.
DomainGrant system_domain_grant();

struct BrowserExtensionDesktopSettings {
  std::string approval_policy = "ask";
  std::string history_policy = "ask";
  std::string download_policy = "ask";
  std::string upload_policy = "handoff";
  std::vector<std::string> blocked_domains;
  std::vector<std::string> download_blocked_domains;
  friend bool operator==(const BrowserExtensionDesktopSettings&,
                         const BrowserExtensionDesktopSettings&) = default;
};
NUVRA_RECORD(BrowserExtensionDesktopSettings, "BrowserExtensionDesktopSettings",
             field("approvalPolicy", &T::approval_policy).defaulted(),
             field("historyPolicy", &T::history_policy).defaulted(),
             field("downloadPolicy", &T::download_policy).defaulted(),
             field("uploadPolicy", &T::upload_policy).defaulted(),
             field("blockedDomains", &T::blocked_domains).defaulted(),
             field("downloadBlockedDomains", &T::download_blocked_domains).defaulted())

// Any value in: each policy forced into its allowed values, both lists normalised and without
// the product's web domain. Members of the wrong type read as absent.
BrowserExtensionDesktopSettings normalize_desktop_settings(const boost::json::value& settings);
BrowserExtensionDesktopSettings normalize_desktop_settings(
    BrowserExtensionDesktopSettings settings);

}  // namespace nuvra::domain::browser_extension
