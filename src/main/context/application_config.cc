// The configuration's constant values and the small parsers for its two parsed constants.
#include "main/context/application_config.h"

#include <charconv>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace nuvra::context {
namespace {

// Builds the desktop's configuration record from constants and a handful of settings, and holds
// strict parsers for version and URL text. application_config fills the record, calling the
// policy, scope and updater endpoint builders on the way, and find_window later looks up a window
// in the result. The parsers report bad input as a failure that quotes the whole text, and share
// the small character tests at the top. No state is kept between calls, so the same settings give
// the same configuration.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers of a pre-release or build part; numeric ones of a pre-release
// may not lead with zero.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing dot is caught: for "a." the second round starts at
  // 2, equal to the size, finds an empty part and fails. After a last part without a dot, start
  // becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      if (!is_identifier_char(c)) return false;
      numeric = numeric && is_digit(c);
    }
    // "0" and "0a" pass, "01" does not. Build parts are checked with numeric_rule off, so "+001"
    // is accepted.
    if (numeric_rule && numeric && part.size() > 1 && part[0] == '0') return false;
    start = end + 1;
  }
  return true;
}

// Parses one of the three core numbers; text is the full version and serves only the error
// message.
Result<std::uint64_t> version_number(std::string_view part, std::string_view text) {
  std::uint64_t value = 0;
  if (part.empty() || (part.size() > 1 && part[0] == '0')) {
    return fail("invalid version `{}`", text);
  }
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars stops at the first non-digit without an error, so the end check is what rejects
  // "3x". A number beyond 64 bits is reported through ec.
  if (ec != std::errc() || end != part.data() + part.size()) {
    return fail("invalid version `{}`", text);
  }
  return value;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion out;
  std::string_view core = text;
  // The build part is cut off before the dash is searched, because it may hold dashes itself:
  // "1.2.3+a-b" has build "a-b" and no pre-release.
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    out.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(out.build, false)) return fail("invalid version `{}`", text);
    core = core.substr(0, plus);
  }
  // The first dash splits, so "1.2.3-rc-1" gives the pre-release "rc-1".
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    out.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(out.pre, true)) return fail("invalid version `{}`", text);
    core = core.substr(0, dash);
  }
  const std::size_t first = core.find('.');
  // With no first dot, second is npos as well, so the single check below covers both "1" and
  // "1.2".
  const std::size_t second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos) return fail("invalid version `{}`", text);
  NUVRA_TRY_ASSIGN(out.major, version_number(core.substr(0, first), text));
  NUVRA_TRY_ASSIGN(out.minor, version_number(core.substr(first + 1, second - first - 1), text));
  NUVRA_TRY_ASSIGN(out.patch, version_number(core.substr(second + 1), text));
  return out;
}

// Reverses parse_semantic_version: "1.2.3-rc.1+b7" parses and prints back unchanged, as leading
// zeros were refused.
std::string to_string(const SemanticVersion& version) {
  std::string out = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  if (!version.pre.empty()) out += "-" + version.pre;
  if (!version.build.empty()) out += "+" + version.build;
  return out;
}

Status check_url(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("invalid URL `{}`", text);
  const std::string_view scheme = text.substr(0, sep);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) {
    return fail("invalid URL `{}`", text);
  }
  for (char c : scheme) {
    if (!is_identifier_char(c) && c != '+' && c != '.') return fail("invalid URL `{}`", text);
  }
  std::string_view rest = text.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority;
  if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return fail("invalid URL `{}`: bad port", text);
    }
  }
  if (host.empty()) return fail("invalid URL `{}`: empty host", text);
  for (char c : host) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
    // count as control characters. Refusing '@' keeps user names out of the host.
    if (c == ' ' || c == '@' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      return fail("invalid URL `{}`", text);
    }
  }
  return ok();
}

std::string content_security_policy(const ContextSettings& s) {
  // The trailing colon turns the name into a scheme source, "nuvra-app:", which matches any
  // address of that scheme.
  const std::string app = fmt::format("{}:", kApplicationScheme);
  const std::string asset = fmt::format("{}: {}", kAssetScheme, kAssetOrigin);
  // The image host appears twice in connect-src because a "*." wildcard does not match the bare
  // domain. The format arguments must stay in the order of the placeholders.
  const std::vector<std::string> directives = {
      fmt::format("default-src 'self' {} {}", app, asset),
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      fmt::format("connect-src 'self' {} https://{} https://*.{} https://{} https://{} "
                  "https://{} https://{} https://{} http://localhost:* ws://localhost:* "
                  "wss://localhost:*",
                  app, s.image_host, s.image_host, s.analytics_us_host, s.analytics_eu_host,
                  s.download_host, s.cn_download_host, s.web_site_host),
      fmt::format("img-src 'self' {} data: blob: https:", asset),
      fmt::format("media-src 'self' {} data: blob:", asset),
      "font-src 'self' data:",
      "frame-src 'self' http://localhost:*",
  };
  std::string out;
  for (const std::string& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

// Names such as $HOME stay as plain text here; nothing is expanded. ".Nuvra" and ".nuvra" are
// separate entries, since they are different folders on a case-sensitive file system.
std::vector<std::string> asset_protocol_scope() {
  return {
      "$TEMP/**",
      "$HOME/.Nuvra/temp/video-ingest/derivatives/**",
      "$HOME/.Nuvra/cache/board-covers/**",
      "$APPDATA/.nuvra/artifacts/**",
      "$APPDATA/**/.nuvra/artifacts/**",
      "$APPDATA/workspace/.nuvra/artifacts/**",
      "$HOME/.Nuvra/workspace/.nuvra/artifacts/**",
      "$HOME/.Nuvra/workspaces/**/.nuvra/artifacts/**",
      "$HOME/.Nuvra/worktrees/*/*/.nuvra/artifacts/media/**",
      "$HOME/Nuvra/Projects/**/Artifacts/**",
      "$HOME/Nuvra/Projects/**/.nuvra/artifacts/media/**",
      "$HOME/Nuvra/Projects/**/Deliverables/**",
      "$HOME/Nuvra/Projects/**/Exports/**",
      "$HOME/Nuvra/Projects/**/References/Images/**",
      "$HOME/.nuvra/workspace/.nuvra/artifacts/**",
      "$HOME/.nuvra/workspaces/**/.nuvra/artifacts/**",
      // The desktop's source folder of a development checkout, seen from its working folder.
      "../desktop/.nuvra/artifacts/**",
      "./.nuvra/artifacts/**",
  };
}

std::string updater_endpoint(const ContextSettings& settings) {
  return fmt::format("https://{}/desktop/update/latest.json", settings.download_host);
}

// Fields not assigned here keep the defaults of their records, for instance a resizable, visible
// window and an empty list of frozen directives.
AppConfig application_config(const ContextSettings& settings) {
  AppConfig config;
  config.product_name = std::string(kProductName);
  config.main_binary_name = "nuvra-desktop";
  config.version = std::string(kVersionText);
  config.identifier = std::string(kIdentifier);

  WindowConfig main;
  main.label = "main";
  main.create = true;
  main.url = "index.html";
  main.title = "Nuvra";
  main.width = 1440;
  main.height = 920;
  main.min_width = 1120;
  main.min_height = 720;
  main.center = true;
  main.transparent = true;
  main.shadow = true;
  // Stated, so a build whose web view would offer developer tools keeps them closed.
  main.devtools = false;
  main.drag_drop_enabled = true;
  main.title_bar_style = "Overlay";
  main.hidden_title = true;
  main.accept_first_mouse = true;
  // The window is moved from, so any further setting of it must come before this line.
  config.app.windows.push_back(std::move(main));

  config.app.security.csp = content_security_policy(settings);
  config.app.security.freeze_prototype = false;
  config.app.security.asset_protocol = {.enable = true, .scope = asset_protocol_scope()};

  config.build = {.dev_url = std::string(kDevServerUrl), .frontend_dist = "../dist"};
  config.bundle.icon = {"icons/icon.png",       "icons/32x32.png", "icons/128x128.png",
                        "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

  boost::json::object deep_link;
  deep_link["desktop"] = boost::json::object{{"schemes", boost::json::array{kDeepLinkScheme}}};
  config.plugins.insert_or_assign("deep-link", std::move(deep_link));
  boost::json::object updater;
  updater["endpoints"] = boost::json::array{boost::json::string(updater_endpoint(settings))};
  updater["pubkey"] = settings.updater_pubkey;
  config.plugins.insert_or_assign("updater", std::move(updater));
  return config;
}

// Returns the first window whose label matches exactly. The pointer refers into config, so it must
// not outlive it or be used after the window list changes; passing a temporary configuration would
// leave it dangling.
const WindowConfig* find_window(const AppConfig& config, std::string_view label) {
  for (const WindowConfig& w : config.app.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

}  // namespace nuvra::context
