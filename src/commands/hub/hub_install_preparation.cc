// The descriptor fetch of a Hub plugin release and its checks before the verifier.
#include "commands/hub/hub_install_preparation.h"

#include <chrono>

#include "domain/connectors/oauth/oauth_http.h"
#include "domain/install_settings/install_settings.h"
#include "utils/text.h"

namespace nuvra::commands::hub {

namespace http = utils::http_client;
namespace ph = domain::plugin_hub;
namespace dp = domain::plugins;

namespace {

// Accepts a tab and the bytes 0x20 to 0x7E. An empty value passes too; an empty ETag is refused
// later, when it is compared with the digest.
bool visible_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

// Reads the settings on each call, so a changed proxy counts from the next descriptor fetch. An
// unusable proxy address is an error and never falls back to a direct connection.
Result<http::HttpRequest> build_hub_descriptor_http_client() {
  const domain::install_settings::InstallProxySettings settings =
      domain::install_settings::load_install_proxy_settings();
  http::HttpRequest client;
  client.connect_timeout = std::chrono::seconds(10);
  client.timeout = std::chrono::seconds(20);
  // Turns a missing or blank setting into null and trims the rest, so "  " means no proxy and the
  // error texts show the trimmed address.
  auto non_blank = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text || is_blank(*text)) return std::nullopt;
    return std::string(trim(*text));
  };
  const std::optional<std::string> proxy = non_blank(settings.proxy);
  if (proxy) {
    auto parsed = domain::connectors::oauth::normalize_proxy_address(*proxy);
    if (!parsed) return fail("HTTP proxy invalid ({}): {}", *proxy, parsed.error().text());
    client.http_proxy = *parsed;
  }
  // HTTPS takes its own proxy when one is set and otherwise the general one: with only
  // "proxy.example:8080" set, both schemes go through it.
  if (const std::optional<std::string> https = non_blank(settings.https_proxy) ? non_blank(settings.https_proxy) : proxy) {
    auto parsed = domain::connectors::oauth::normalize_proxy_address(*https);
    if (!parsed) return fail("HTTPS proxy invalid ({}): {}", *https, parsed.error().text());
    client.https_proxy = *parsed;
  }
  // Certificates are checked unless the setting says false outright.
  client.verify_peer = settings.strict_ssl.value_or(true);
  return client;
}

Result<dp::HubPluginInstallPreparation> prepare_hub_plugin_install(
    const ph::HubCloudContext& context, std::string_view release_id, Timestamp now) {
  // The trimmed id is used for the URL and again for the identity check below, so blanks around
  // the argument cannot cause a mismatch.
  const std::string id(trim(release_id));
  if (id.empty()) return fail("Hub plugin release id is required");
  std::string base = context.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::HttpRequest request =
      ph::hub_get_request(context, base + "/api/hub/releases/" + ph::hub_encode(id) + "/descriptor");
  // Asks for an uncompressed body, since the code below has no decoder and refuses other
  // encodings.
  request.headers.emplace_back("Accept-Encoding", "identity");
  // The client follows no redirect, so the answer is the requested URL's own.
  http::HttpExchange exchange(std::move(request));
  if (auto started = exchange.start(); !started) {
    return fail("prepare Hub plugin install failed: {}", started.error().message);
  }
  if (exchange.status() < 200 || exchange.status() > 299) {
    return fail("prepare Hub plugin install failed: HTTP {}",
                http::http_status_text(exchange.status()));
  }
  std::vector<std::string_view> etags, encodings;
  for (const auto& [name, value] : exchange.headers()) {
    if (name == "etag") etags.push_back(value);
    if (name == "content-encoding") encodings.push_back(value);
    // An oversized answer is refused before its body is read: 98304 passes, 98305 does not. With
    // at most 19 digits the value fits 64 bits, so stoull cannot throw.
    if (name == "content-length") {
      std::uint64_t declared = 0;
      const std::string_view text = trim(value);
      const bool number = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos &&
                          text.size() <= 19;
      if (number) declared = std::stoull(std::string(text));
      if (!number || declared > kHubDescriptorLimit) return fail("hub_plugin_descriptor_invalid");
    }
  }
  // Exactly one ETag is needed, as two would leave open which one binds the descriptor.
  if (etags.size() != 1 || !visible_header_text(etags[0])) {
    return fail("hub_plugin_descriptor_digest_mismatch");
  }
  const std::string etag(etags[0]);
  if (encodings.size() > 1 || (encodings.size() == 1 && ascii_lowercase(encodings[0]) != "identity")) {
    return fail("hub_plugin_descriptor_encoding_invalid");
  }
  std::string body;
  for (;;) {
    auto piece = exchange.read_some();
    if (!piece) return fail("read Hub plugin descriptor failed: {}", piece.error().message);
    if (!*piece) break;
    body += **piece;
    // Counts the bytes received as well, because Content-Length may be absent.
    if (body.size() > kHubDescriptorLimit) return fail("hub_plugin_descriptor_invalid");
  }
  NUVRA_TRY_LET(dp::HubPluginInstallPreparation plan,
                dp::verify_hub_plugin_release_descriptor(body, now));
  // A validly signed descriptor of another release would pass the verifier, so the id has to match
  // the one requested.
  if (plan.release_id != id) return fail("hub_plugin_release_identity_mismatch");
  // The quotes belong to the ETag, so a bare digest or a weak tag with W/ in front does not match.
  if ("\"" + plan.expected_descriptor_digest + "\"" != etag) {
    return fail("hub_plugin_descriptor_digest_mismatch");
  }
  return plan;
}

}  // namespace nuvra::commands::hub
