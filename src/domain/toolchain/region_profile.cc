#include "domain/toolchain/region_profile.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/connectors/oauth/oauth_http.h"
#include "utils/http_client/http_client.h"
#include "utils/text.h"

namespace nuvra::domain::toolchain {

using install_settings::InstallSettings;

namespace {

namespace http = utils::http_client;
namespace oauth = domain::connectors::oauth;

constexpr std::size_t kBodyLimit = 64 * 1024;

// A country code is the first two characters of the answer, whatever follows them.
std::optional<std::string> upper_code(std::string_view text) {
  const std::string_view code = trim(text);
  if (code.size() < 2) return std::nullopt;
  std::string out(truncate_chars(code, 2));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string endpoint(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  return value && *value ? std::string(value) : std::string(fallback);
}

struct RegionService {
  std::string_view label;
  const char* variable;
  std::string_view address;
  bool trace;
};
constexpr RegionService kServices[] = {
    {"cloudflare-trace", "NUVRA_ENDPOINT_REGION_CLOUDFLARE_TRACE",
     "https://www.cloudflare.com/cdn-cgi/trace", true},
    {"ipapi", "NUVRA_ENDPOINT_REGION_IPAPI", "https://ipapi.co/json/", false},
    {"ipinfo", "NUVRA_ENDPOINT_REGION_IPINFO", "https://ipinfo.io/json", false},
};

inline constexpr std::string_view kUnknownRegion = "无法识别当前网络所在地区";

}  // namespace

std::optional<std::string> parse_trace_country_code(std::string_view body) {
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    if (line.starts_with("loc=")) return upper_code(line.substr(4));
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> parse_json_country_code(std::string_view body) {
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(body, ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  const boost::json::object& object = parsed.as_object();
  for (std::string_view key : {"country_code", "country", "countryCode"}) {
    const boost::json::value* value = object.if_contains(key);
    if (value && value->is_string()) return upper_code(value->as_string());
  }
  return std::nullopt;
}

Result<InstallRegionProfile> probe_install_region(const InstallSettings& settings) {
  // The skills market's client: its proxy checks and its 10 s / 20 s limits.
  auto client = oauth::OAuthHttpClient::build(
      oauth::kMarketClientTexts, oauth::InstallProxySettings{.proxy = settings.proxy,
                                                             .https_proxy = settings.https_proxy,
                                                             .no_proxy = settings.no_proxy,
                                                             .strict_ssl = settings.strict_ssl});
  if (!client) return fail(client.error());
  std::optional<std::string> last;
  for (const RegionService& service : kServices) {
    http::HttpRequest request = client->request("GET", endpoint(service.variable, service.address));
    request.user_agent = "Nuvra/installer";
    request.connect_timeout = std::chrono::seconds(10);
    request.timeout = std::chrono::seconds(20);
    http::HttpExchange exchange(std::move(request));
    if (auto started = exchange.start(); !started) {
      last = fmt::format("{} request failed: {}", service.label, started.error().message);
      continue;
    }
    // The body is read whatever the status: an error answer may still name the country.
    std::string body;
    std::optional<std::string> read_error;
    while (true) {
      auto piece = exchange.read_some();
      if (!piece) {
        read_error = std::move(piece.error().message);
        break;
      }
      if (!*piece) break;
      // A country answer is small; the rest of an oversized one is read and dropped.
      if (body.size() < kBodyLimit) body.append((*piece)->substr(0, kBodyLimit - body.size()));
    }
    if (read_error) {
      last = fmt::format("{} body read failed: {}", service.label, *read_error);
      continue;
    }
    const std::string text = utf8_lossy(body);
    const std::optional<std::string> code =
        service.trace ? parse_trace_country_code(text) : parse_json_country_code(text);
    if (!code) {
      last = fmt::format("{} returned no country code", service.label);
      continue;
    }
    InstallRegionProfile profile;
    profile.country_code = code;
    profile.mainland_china = *code == "CN";
    profile.strict_ssl_recommended = !profile.mainland_china;
    profile.source = std::string(service.label);
    return profile;
  }
  if (last) return fail(fmt::format("{}: {}", kUnknownRegion, *last));
  return fail(std::string(kUnknownRegion));
}

Result<InstallRegionProfile> configure_install_settings_from_region() {
  InstallSettings settings = install_settings::load_install_settings();
  auto probed = probe_install_region(settings);
  if (!probed) return fail(probed.error());
  InstallRegionProfile profile = std::move(*probed);
  if (settings.auto_region_profile_applied) return profile;
  if (settings.strict_ssl) settings.strict_ssl = profile.strict_ssl_recommended;
  settings.auto_region_profile_applied = true;
  settings.region_hint_country = profile.country_code;
  settings.region_hint_mainland_china = profile.mainland_china;
  NUVRA_TRY(install_settings::write_install_settings(settings));
  install_settings::apply_install_proxy_env(settings);
  profile.applied = true;
  return profile;
}

}  // namespace nuvra::domain::toolchain
