// The provider OAuth manifest settings.
#include "domain/connectors/provider_pool/provider_oauth.h"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "domain/connectors/provider_pool/response_items.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::provider_pool {
namespace {

namespace bj = boost::json;

// Reads OAuth settings from JSON, builds the authorization URL and turns the code exchange's
// answer into a token set. Lookups go through this helper, which gives null for a missing or
// non-object holder, so they can be chained without checks in between.
// describe_provider_oauth_runtime works on the manifest alone, while the URL builder and the
// response parser both take a ProviderOAuthStartPlan. No state is kept between calls.
const bj::value* member(const bj::value* holder, std::string_view key) {
  if (!holder || !holder->is_object()) return nullptr;
  return holder->as_object().if_contains(key);
}

// A value of the wrong type reads as absent, so a caller's value_or default covers both cases.
std::optional<std::string> text_member(const bj::value* holder, std::string_view key) {
  const bj::value* v = member(holder, key);
  if (v && v->is_string()) return std::string(v->as_string());
  return std::nullopt;
}

// A list that holds a field object not marked optional.
bool requires_fields(const bj::value* list) {
  if (!list || !list->is_array() || list->as_array().empty()) return false;
  for (const bj::value& field : list->as_array()) {
    const bj::value* optional = member(&field, "optional");
    // Only a boolean true under "optional" exempts a field. An entry with "optional":"true", or
    // one that is not an object at all, counts as required.
    if (!field.is_object() || !optional || !optional->is_bool() || !optional->as_bool())
      return true;
  }
  return false;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Slack's published v2 user-token authorization endpoint.
constexpr std::string_view kSlackUserAuthorize = "https://slack.com/oauth/v2_user/authorize";

const bj::value* token_path(const ProviderOAuthStartPlan& plan, const bj::value& body,
                            std::string_view key, std::string_view fallback) {
  std::string_view path = fallback;
  // The plan's envelope may name another path, such as "authed_user.access_token" for a nested
  // token. A default plan holds a null envelope, which leaves the fallback in place.
  if (const bj::value* p = member(&plan.token_response_envelope, key); p && p->is_string()) {
    path = p->as_string();
  }
  return read_json_path(body, path);
}

std::optional<std::string> token_text(const bj::value* v) {
  return v ? json_value_text(*v) : std::nullopt;
}

}  // namespace

std::vector<std::string> split_provider_scopes(std::string_view text, std::string_view separator) {
  std::vector<std::string> out;
  // Handled apart because an empty separator matches at every position without moving start
  // forward, so the loop below would never end.
  if (separator.empty()) {
    if (!is_blank(text)) out.emplace_back(trim(text));
    return out;
  }
  std::size_t start = 0;
  // With "," the text "read, ,write" gives "read" and "write". A trailing separator leaves start
  // equal to the size, and that last empty piece is dropped like the others.
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = trim(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + separator.size();
  }
  return out;
}

std::string provider_pool_time_text(std::int64_t seconds, std::uint32_t nanos) {
  // Division truncates toward zero, so times before 1970 need one day less. For -1 second the day
  // is -1 and in_day is 86399, giving 1969-12-31T23:59:59.
  const auto day_point =
      std::chrono::sys_days{} + std::chrono::days(seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0));
  const std::int64_t in_day = ((seconds % 86400) + 86400) % 86400;
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(day_point)};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  in_day / 3600, in_day / 60 % 60, in_day % 60);
  // Picks the shortest of 3, 6 or 9 digits that loses nothing: 250000000 gives ".250" and 1 gives
  // ".000000001". nanos must stay below 1000000000, or the fraction grows too wide.
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out + "+00:00";
}

bj::object describe_provider_oauth_runtime(const bj::value& manifest) {
  const bj::value* oauth = member(member(&manifest, "auth"), "oauth");
  // An "oauth" entry that is not an object is treated as missing; both URLs are then empty and the
  // manifest is reported as unsupported.
  if (oauth && !oauth->is_object()) oauth = nullptr;
  const std::string authorization_url = text_member(oauth, "authorizationUrl").value_or("");
  const std::string token_url = text_member(oauth, "tokenUrl").value_or("");
  const std::string method = text_member(oauth, "tokenAuthMethod").value_or("client_secret_post");
  const std::optional<std::string> format = text_member(oauth, "tokenRequestFormat");
  bool shopify = false;
  bool custom = true;
  const bj::value* executor = member(oauth, "executor");
  // A named executor settles the question alone, and the guesses from URLs and methods below are
  // skipped. Any id but the Shopify one means custom.
  if (executor && executor->is_object() && text_member(executor, "id")) {
    shopify = *text_member(executor, "id") == "shopify_dynamic_oauth_v1";
    custom = !shopify;
  } else {
    // Without an executor id the standard flow needs every one of these to hold. Comparison is
    // exact: a method with a leading space or a format of "xml" makes the manifest custom.
    custom = !(token_url.find("OAuthGetAccessToken") == std::string::npos &&
               authorization_url.find("example.") == std::string::npos &&
               token_url.find("example.") == std::string::npos &&
               (method == "client_secret_post" || method == "client_secret_basic" ||
                method == "bearer_refresh_token") &&
               (!format || *format == "form" || *format == "json"));
  }
  // Tests only the lowercase prefix, not what follows it.
  const auto https = [](const std::string& url) {
    return url.size() >= 8 && url.starts_with("https://");
  };
  const bool valid = https(authorization_url) && https(token_url);
  bj::object out;
  if (valid && !custom) {
    out["mode"] = shopify ? "provider_pool_shopify" : "provider_pool_standard";
    out["startSupported"] = true;
    out["reasonCode"] = nullptr;
  } else {
    out["mode"] = shopify ? "provider_pool_shopify" : "custom_required";
    out["startSupported"] = false;
    // Custom wins when the URLs are invalid as well. A Shopify manifest with a bad URL keeps its
    // Shopify mode but gets the invalid reason.
    out["reasonCode"] =
        custom ? "provider_oauth_custom_executor_required" : "provider_oauth_manifest_invalid";
  }
  // Read from the top level of the manifest rather than its "auth" block, so the answer does not
  // depend on the mode chosen above.
  bool credentials = false;
  if (manifest.is_object()) {
    credentials = requires_fields(member(&manifest, "connectionConfig")) ||
                  requires_fields(member(&manifest, "credentialFields"));
  }
  out["credentialsRequired"] = credentials;
  out["redirectUri"] = kProviderPoolRedirectUri;
  out["rawCredentialsIncluded"] = false;
  return out;
}

Result<std::string> build_provider_authorization_url(const ProviderOAuthStartPlan& plan,
                                                     std::string_view state,
                                                     std::string_view redirect_uri,
                                                     std::optional<std::string_view> challenge) {
  // The parsed form serves only as a check; the parameters are appended to the original text.
  auto parsed = boost::urls::parse_uri(plan.authorization_url);
  if (!parsed) {
    return fail(fmt::format("[provider_oauth_manifest_invalid] Invalid authorization URL: {}",
                            parsed.error().message()));
  }
  std::vector<std::pair<std::string, std::string>> params;
  params.emplace_back(plan.client_id_param, plan.client_id);
  params.emplace_back("redirect_uri", std::string(redirect_uri));
  // An unset executor_id compares unequal to the text, so ordinary plans do send response_type.
  if (plan.executor_id != "shopify_dynamic_oauth_v1") params.emplace_back("response_type", "code");
  params.emplace_back("state", std::string(state));
  if (!plan.requested_scopes.empty()) {
    params.emplace_back("scope", join(plan.requested_scopes, plan.scope_separator));
  }
  // The challenge is sent as given and labelled S256, so the caller has to pass the hashed
  // verifier, not the verifier itself.
  if (challenge) {
    params.emplace_back("code_challenge", std::string(*challenge));
    params.emplace_back("code_challenge_method", "S256");
  }
  if (plan.authorization_params.is_object()) {
    std::vector<std::pair<std::string, std::string>> extra;
    for (const auto& m : plan.authorization_params.as_object()) {
      // Parameters that are not strings are left out: "max":3 never reaches the URL.
      if (m.value().is_string()) extra.emplace_back(m.key(), m.value().as_string());
    }
    // Sorting makes the URL independent of the order of keys in the manifest.
    std::sort(extra.begin(), extra.end());
    params.insert(params.end(), extra.begin(), extra.end());
  }
  // Existing query parameters stay in front.
  std::string url = plan.authorization_url;
  std::string fragment;
  // The fragment is set aside and put back last; parameters added behind '#' would not be part of
  // the query.
  if (const std::size_t hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  bool has_query = url.find('?') != std::string::npos;
  for (const auto& [k, v] : params) {
    url += has_query ? '&' : '?';
    has_query = true;
    url += form_encode(k) + "=" + form_encode(v);
  }
  return url + fragment;
}

Result<ProviderOAuthTokenSet> parse_provider_oauth_exchange_response(
    const ProviderOAuthStartPlan& plan, const bj::value& body) {
  // Only a boolean false under "ok" is a rejection. An answer without the flag goes on to the
  // token checks.
  if (const bj::value* ok_flag = member(&body, "ok");
      ok_flag && ok_flag->is_bool() && !ok_flag->as_bool()) {
    std::string err = "provider_error";
    // The first key with a non-blank string or a number wins: {"error":"","error_code":7} reports
    // 7. With none of them the text stays "provider_error".
    for (std::string_view key : {"error", "error_code", "errorCode", "message"}) {
      const bj::value* v = member(&body, key);
      if (v && v->is_string() && !is_blank(v->as_string())) {
        err = std::string(trim(v->as_string()));
        break;
      }
      if (v && v->is_number()) {
        err = json::write(*v);
        break;
      }
    }
    return fail(
        fmt::format("[provider_oauth_exchange_failed] Provider rejected authorization ({}).", err));
  }
  const std::optional<std::string> access =
      token_text(token_path(plan, body, "accessTokenPath", "access_token"));
  if (!access) {
    return fail("[provider_oauth_exchange_failed] Token response did not include an access token.");
  }
  const std::optional<std::string> token_type =
      token_text(token_path(plan, body, "tokenTypePath", "token_type"));
  // For this endpoint a missing token_type fails as well, since an empty optional is not equal to
  // "user".
  if (plan.authorization_url == kSlackUserAuthorize && token_type != "user") {
    return fail("[provider_oauth_exchange_failed] Slack did not return a user token.");
  }
  ProviderOAuthTokenSet out;
  out.access_token = *access;
  out.refresh_token = token_text(token_path(plan, body, "refreshTokenPath", "refresh_token"));
  // Only integers count: an expires_in of "3600" as text leaves the token set without an expiry.
  if (const bj::value* n = token_path(plan, body, "expiresInPath", "expires_in");
      n && (n->is_int64() || n->is_uint64())) {
    // An unsigned value above INT64_MAX is capped before the cast so it cannot turn negative; the
    // range check below then discards it.
    const std::int64_t seconds =
        n->is_int64()
            ? n->as_int64()
            : static_cast<std::int64_t>(std::min<std::uint64_t>(n->as_uint64(), INT64_MAX));
    // Far beyond any real expiry: left without one rather than overflowing the clock.
    if (seconds > 0 && seconds < 100LL * 365 * 86400) {
      const auto at = std::chrono::system_clock::now() + std::chrono::seconds(seconds);
      const auto since = at.time_since_epoch();
      // Splits the clock's time into whole seconds and the remaining nanoseconds, the two parts
      // the formatter takes.
      const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
      out.expires_at =
          provider_pool_time_text(whole.count(), static_cast<std::uint32_t>(nanos.count()));
    }
  }
  if (const bj::value* scope = token_path(plan, body, "scopePath", "scope"); scope) {
    if (auto text = json_value_text(*scope))
      out.scopes = split_provider_scopes(*text, plan.scope_separator);
  }
  // A missing or blank scope entry is taken to mean that the requested scopes were granted.
  if (out.scopes.empty()) out.scopes = plan.requested_scopes;
  out.token_type = token_type.value_or("Bearer");
  out.base_url = plan.base_url;
  out.oauth_client_id = plan.client_id;
  out.oauth_client_secret = plan.client_secret;
  out.app_display_name = plan.app_display_name;
  return out;
}

}  // namespace nuvra::domain::connectors::provider_pool
