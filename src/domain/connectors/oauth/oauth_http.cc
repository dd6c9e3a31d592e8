// The shared OAuth client, form encoding, expiry times, PKCE and published addresses.
#include "domain/connectors/oauth/oauth_http.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "domain/connectors/catalog/messaging_settings.h"
#include "storage_plane/state_layout.h"
#include "utils/aead.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/secret_patterns.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::oauth {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

// Treats a missing, non-text or blank member alike as absent. A blank "httpsProxy" therefore falls
// back to "proxy" in build instead of failing as a bad address.
std::optional<std::string> trimmed_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  const std::string_view t = trim(v->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Reads the variable at each call, so a change takes effect on the next request. A blank value
// counts as unset, and the fallback is returned untouched.
std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value != nullptr && !is_blank(value)) {
    std::string out(trim(value));
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  }
  return std::string(fallback);
}

}  // namespace

// A missing file, text that is not JSON and a top level that is not an object all give the same
// empty settings, which build turns into a direct client that checks certificates.
InstallProxySettings read_install_proxy_settings() {
  InstallProxySettings out;
  std::ifstream file(storage_plane::state_path("install-settings.json"));
  if (!file) return out;
  std::stringstream text;
  text << file.rdbuf();
  auto parsed = json::parse(text.str());
  if (!parsed || !parsed->is_object()) return out;
  const bj::object& o = parsed->as_object();
  out.proxy = trimmed_member(o, "proxy");
  out.https_proxy = trimmed_member(o, "httpsProxy");
  out.no_proxy = trimmed_member(o, "noProxy");
  // Only a real boolean counts; the text "false" leaves the setting absent, and the certificate
  // check stays on.
  if (const bj::value* strict = o.if_contains("strictSsl"); strict && strict->is_bool()) {
    out.strict_ssl = strict->as_bool();
  }
  return out;
}

Result<std::string> normalize_proxy_address(std::string_view address) {
  std::string text(trim(address));
  // Must come before parsing: in "proxy.local:3128" the part before the colon would otherwise be
  // taken for the scheme.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(parsed.error().message());
  // Lowercased for the comparison only; the returned address keeps the spelling it came with.
  const std::string scheme = ascii_lowercase(parsed->scheme());
  const bool socks =
      scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h";
  if (scheme != "http" && scheme != "https" && !socks) {
    return fail("unsupported proxy scheme {}", scheme);
  }
  if (!parsed->has_authority() || parsed->host().empty()) return fail("proxy address has no host");
  if (socks && !parsed->has_port()) return fmt::format("{}:1080", text);
  return text;
}

Result<OAuthHttpClient> OAuthHttpClient::build(const OAuthClientTexts& texts) {
  return build(texts, read_install_proxy_settings());
}

Result<OAuthHttpClient> OAuthHttpClient::build(const OAuthClientTexts& texts,
                                               const InstallProxySettings& settings) {
  OAuthHttpClient client;
  // An invalid address fails the build, so a mistyped proxy never turns into a direct connection.
  if (settings.proxy) {
    auto proxy = normalize_proxy_address(*settings.proxy);
    if (!proxy) {
      return fail(fmt::format(fmt::runtime(texts.http_proxy_invalid), *settings.proxy,
                              proxy.error().text()));
    }
    client.http_proxy_ = *proxy;
  }
  // HTTPS falls back to the general proxy, but not the other way round: with only httpsProxy set,
  // plain HTTP goes without one. An address taken from the fallback has already passed the check
  // above, so this error text concerns httpsProxy alone.
  if (const std::optional<std::string>& https =
          settings.https_proxy ? settings.https_proxy : settings.proxy) {
    auto proxy = normalize_proxy_address(*https);
    if (!proxy) {
      return fail(
          fmt::format(fmt::runtime(texts.https_proxy_invalid), *https, proxy.error().text()));
    }
    client.https_proxy_ = *proxy;
  }
  // The exception list is kept only when there is a proxy for it to make exceptions to.
  if (client.http_proxy_ || client.https_proxy_) client.no_proxy_ = settings.no_proxy;
  client.verify_peer_ = settings.strict_ssl.value_or(true);
  return client;
}

// Copies the client's settings into the request, which therefore does not depend on the client
// afterwards. Requests should start here, since send adds neither proxies nor time limits.
http::HttpRequest OAuthHttpClient::request(std::string method, std::string url) const {
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.user_agent = std::string(kUserAgent);
  request.connect_timeout = kConnectTimeout;
  request.timeout = kRequestTimeout;
  request.http_proxy = http_proxy_;
  request.https_proxy = https_proxy_;
  request.no_proxy = no_proxy_;
  request.verify_peer = verify_peer_;
  return request;
}

http::HttpReply OAuthHttpClient::send(http::HttpRequest request) const {
  return http::fetch(request);
}

bool json_object_has_settings(const bj::value* value) {
  return catalog::json_object_has_settings(value);
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // An empty out marks the first pair. This holds even for an empty name and value, because each
    // pair writes at least "=".
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

// Copies field by field, so a fact added to OAuthTokenGrant reaches the result only when it is
// also copied here.
auth::ConnectResult grant_facts(const OAuthTokenGrant& grant) {
  auth::ConnectResult f;
  f.scopes = grant.scopes;
  f.account_email = grant.account_email;
  f.account_label = grant.account_label;
  f.open_id = grant.open_id;
  f.union_id = grant.union_id;
  f.expires_at = grant.expires_at;
  f.refresh_expires_at = grant.refresh_expires_at;
  f.token_type = grant.token_type;
  f.base_url = grant.base_url;
  return f;
}

// A negative count gives a past time, so a token that has already run out still gets its expiry
// written. INT64_MAX gives none and is turned away before any time arithmetic.
std::optional<std::string> token_expires_at(std::optional<std::int64_t> expires_in) {
  if (!expires_in) return std::nullopt;
  // About 292 years either way fits the nanosecond clock; beyond it there is no time to write.
  constexpr std::int64_t kLimit = 9'000'000'000LL;
  if (*expires_in > kLimit || *expires_in < -kLimit) return std::nullopt;
  const Timestamp at = now() + std::chrono::seconds(*expires_in);
  const auto year = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(at)).year();
  if (year < std::chrono::year(1) || year > std::chrono::year(9999)) return std::nullopt;
  return format_rfc3339(at);
}

std::string base64url_no_pad(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Swaps the two characters that have a meaning of their own in URLs, so the result can go into a
  // query without further encoding.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> random_token() {
  std::optional<std::string> bytes = secure_random_bytes(32);
  // Fails instead of falling back to a weaker source, because the PKCE verifier must not be
  // guessable.
  if (!bytes) return fail("secure random source failed");
  return base64url_no_pad(*bytes);
}

std::string pkce_s256_challenge(std::string_view verifier) {
  // Encodes the 32 raw digest bytes, not their hex text; S256 requires this, and the result has 43
  // characters.
  const Sha256Digest digest = sha256_digest(verifier);
  return base64url_no_pad(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string http_status_text(long status) { return http::http_status_text(status); }

std::string provider_body_excerpt(std::string_view body) {
  // Cuts first and trims afterwards, so leading blanks count toward the 220 characters and a body
  // of blanks gives an empty excerpt.
  return redact_secret_values(trim(truncate_chars(body, 220))).text;
}

std::string send_error_chain(const utils::http_client::HttpFailure& failure) {
  return failure.message;
}

std::string google_accounts_origin() {
  return env_or("NUVRA_ENDPOINT_GOOGLE_ACCOUNTS", "https://accounts.google.com");
}
// Holds a whole address with its path, while the origins and bases around it hold only the part
// before the path.
std::string google_token_endpoint() {
  return env_or("NUVRA_ENDPOINT_GOOGLE_OAUTH_TOKEN", "https://oauth2.googleapis.com/token");
}
std::string google_apis_base() {
  return env_or("NUVRA_ENDPOINT_GOOGLE_APIS", "https://www.googleapis.com");
}
std::string feishu_accounts_origin() {
  return env_or("NUVRA_ENDPOINT_FEISHU_ACCOUNTS", "https://accounts.feishu.cn");
}
std::string lark_accounts_origin() {
  return env_or("NUVRA_ENDPOINT_LARK_ACCOUNTS", "https://accounts.larksuite.com");
}
std::string feishu_open_api_origin() {
  return env_or("NUVRA_ENDPOINT_FEISHU_OPEN_API", "https://open.feishu.cn");
}
std::string lark_open_api_origin() {
  return env_or("NUVRA_ENDPOINT_LARK_OPEN_API", "https://open.larksuite.com");
}
std::string google_scope(std::string_view name) {
  return fmt::format("https://www.googleapis.com/auth/{}", name);
}

}  // namespace nuvra::domain::connectors::oauth
