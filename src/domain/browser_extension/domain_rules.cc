// The bridge's pure host, domain, settings and grant rules.
#include "domain/browser_extension/domain_rules.h"

#include <algorithm>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace bj = boost::json;

// Reduces hosts, typed domains, policies and grants to a form that plain byte comparison can
// handle. URL text goes through normalize_url_host; typed domains go through
// normalize_extension_domain, which calls it when the text holds "://". The list and settings
// functions build on that, and the product-domain checks on host_matches_domain, so their input
// must be normalised first. Nothing here keeps state; the only outside inputs are the clock for
// grant expiry and the state directory for record paths.
std::string_view strip_trailing_dots(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

std::string_view strip_leading(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// A null object, a missing key and a value of another type all give an empty string, which
// normalize_choice then turns into the default.
std::string text_member(const bj::object* o, std::string_view key) {
  const bj::value* v = o != nullptr ? o->if_contains(key) : nullptr;
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Elements that are not strings are skipped one by one, so a stray number does not cost the rest
// of the list.
std::vector<std::string> list_member(const bj::object* o, std::string_view key) {
  std::vector<std::string> out;
  const bj::value* v = o != nullptr ? o->if_contains(key) : nullptr;
  if (v == nullptr || !v->is_array()) return out;
  for (const bj::value& e : v->as_array()) {
    if (e.is_string()) out.emplace_back(e.as_string());
  }
  return out;
}

}  // namespace

std::vector<std::string> blocked_url_schemes() {
  return {kBlockedUrlSchemes.begin(), kBlockedUrlSchemes.end()};
}
std::string default_ask_policy() { return "ask"; }
std::string default_extension_id() { return std::string(kExtensionProviderId); }

std::optional<std::string> normalize_url_host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(trim(url));
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
  // The URL parser of browsers lower-cases the host before anything else looks at it.
  const std::string host = ascii_lowercase(trim(std::string(parsed->host())));
  std::string_view rest = strip_trailing_dots(strip_leading(host, "www."));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// Both sides must already be lower case and without trailing dots. The length test keeps the index
// below from going under zero, and the dot there marks a real subdomain: in "badexample.com" the
// character before "example.com" is "d", so it does not match.
bool host_matches_domain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return !domain.empty() && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

std::string normalize_choice(std::string_view value, const std::vector<std::string_view>& allowed,
                             std::string_view fallback) {
  const std::string v = ascii_lowercase(trim(value));
  if (std::ranges::find(allowed, std::string_view(v)) != allowed.end()) return v;
  return std::string(fallback);
}

std::string extension_record_file_stem(std::string_view id) {
  std::string stem;
  std::size_t i = 0;
  while (i < id.size()) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    // A slash or dot in an id is replaced too, so an id cannot add a directory level or a file
    // extension of its own.
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) {
      stem += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "_" for the whole character, however many bytes it takes.
    const std::size_t start = i;
    next_utf8_scalar(id, i);
    // Guarantees progress when the decoder does not advance on a malformed byte; otherwise the
    // loop would never end.
    if (i == start) ++i;
    stem += '_';
  }
  return stem;
}

std::filesystem::path extension_run_file_path(std::string_view run_id) {
  return extension_state_dir() / "runs" / (extension_record_file_stem(run_id) + ".json");
}
std::filesystem::path extension_snapshot_file_path(std::string_view snapshot_id) {
  return extension_state_dir() / "snapshots" / (extension_record_file_stem(snapshot_id) + ".json");
}

Result<std::string> normalize_extension_domain(std::string_view domain) {
  std::string_view t = trim(domain);
  while (t.ends_with('/')) t.remove_suffix(1);
  std::string text = ascii_lowercase(t);
  // Covers input such as "///", where removing the slashes leaves nothing.
  if (trim(text).empty()) return fail("domain is required");
  std::string host;
  if (text.find("://") != std::string::npos) {
    auto url_host = normalize_url_host(text);
    if (!url_host) return fail("domain url is invalid");
    host = std::move(*url_host);
  } else {
    // "*." first: a wildcard in front of "www." goes with it; one behind it stays.
    host = std::string(strip_leading(strip_leading(text, "*."), "www."));
  }
  std::string_view rest = strip_trailing_dots(host);
  // Refuses paths, user names, ports and inner spaces in text without a scheme. The host of a URL
  // passes the same check, so an IPv6 host is refused for its colons.
  if (rest.empty() || rest.find_first_of("/ @:") != std::string_view::npos) {
    return fail("domain is invalid");
  }
  return std::string(rest);
}

std::vector<std::string> normalize_domain_list(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  for (const std::string& entry : domains) {
    auto normalized = normalize_extension_domain(entry);
    // A bad entry is dropped without an error, so one typing mistake does not block a whole
    // settings update.
    if (!normalized) continue;
    if (std::ranges::find(out, *normalized) != out.end()) continue;
    out.push_back(std::move(*normalized));
  }
  std::ranges::sort(out);
  return out;
}

bool is_product_domain(std::string_view domain) {
  // Compares bytes without lower-casing, so callers pass a normalised domain.
  return host_matches_domain(strip_trailing_dots(domain), kProductWebDomain);
}

std::vector<std::string> remove_product_domain(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  for (const std::string& entry : domains) {
    if (!is_product_domain(entry)) out.push_back(entry);
  }
  return out;
}

Status refuse_fixed_domain(std::string_view domain) {
  if (!is_product_domain(domain)) return ok();
  return fail("fixed_domain: {} is always allowed and cannot be changed", kProductWebDomain);
}

bool domain_grant_is_active(const DomainGrant& grant) {
  if (grant.revoked_at) return false;
  if (!grant.expires_at) return true;
  auto expiry = parse_rfc3339(*grant.expires_at);
  // Fails closed: an expiry that cannot be parsed counts as expired, and so does one equal to the
  // current time.
  return expiry && *expiry > now();
}

bool permission_category_covers(std::string_view granted, std::string_view requested) {
  if (granted == requested) return true;
  // The wide grant works in one direction and only for known categories; an unknown one needs an
  // equal grant.
  return granted == "current_domain_read" &&
         std::ranges::find(kPermissionCategories, requested) != kPermissionCategories.end();
}

DomainGrant system_domain_grant() {
  DomainGrant grant;
  grant.id = std::string(kFixedDomainGrantId);
  grant.provider_id = std::string(kExtensionProviderId);
  grant.domain = std::string(kProductWebDomain);
  grant.grant_type = "allow-domain";
  grant.permission_category = "current_domain_read";
  // A constant and not the current time, so that each call returns an equal grant.
  grant.granted_at = "2026-11-27T00:00:00Z";
  grant.context_source = "system_policy";
  return grant;
}

BrowserExtensionDesktopSettings normalize_desktop_settings(BrowserExtensionDesktopSettings s) {
  s.approval_policy = normalize_choice(s.approval_policy, {"ask", "allow"}, "ask");
  s.history_policy = normalize_choice(s.history_policy, {"ask", "allow", "block"}, "ask");
  s.download_policy = normalize_choice(s.download_policy, {"ask", "allow", "block"}, "ask");
  s.upload_policy = normalize_choice(s.upload_policy, {"ask", "handoff", "block"}, "handoff");
  s.blocked_domains = remove_product_domain(normalize_domain_list(s.blocked_domains));
  s.download_blocked_domains =
      remove_product_domain(normalize_domain_list(s.download_blocked_domains));
  return s;
}

BrowserExtensionDesktopSettings normalize_desktop_settings(const bj::value& settings) {
  // Null when the value is not an object; the helpers accept that, so "[1]" yields the plain
  // defaults.
  const bj::object* o = settings.if_object();
  BrowserExtensionDesktopSettings s;
  s.approval_policy = text_member(o, "approvalPolicy");
  s.history_policy = text_member(o, "historyPolicy");
  s.download_policy = text_member(o, "downloadPolicy");
  s.upload_policy = text_member(o, "uploadPolicy");
  s.blocked_domains = list_member(o, "blockedDomains");
  s.download_blocked_domains = list_member(o, "downloadBlockedDomains");
  return normalize_desktop_settings(std::move(s));
}

}  // namespace nuvra::domain::browser_extension
