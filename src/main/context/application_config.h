// The application configuration compiled into the desktop program: identity, the one
// configured window, the security policy and asset scope, build, packaging and plugin
// settings, and the package information, declared as records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/product_version.h"
#include "utils/record.h"

namespace nuvra::context {

inline constexpr std::string_view kProductName = "Nuvra";
inline constexpr std::string_view kIdentifier = "com.nuvra.app";
inline constexpr std::string_view kVersionText = kProductVersion;
inline constexpr std::string_view kDevServerUrl = "http://localhost:1420/";
inline constexpr std::string_view kDeepLinkScheme = "nuvra";

// The shell's own schemes: its application origin and its asset protocol.
inline constexpr std::string_view kApplicationScheme = "nuvra-app";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetOrigin = "http://asset.localhost";

// What the configuration leaves to each installation's build: the outside hosts named in the
// policy and the updater endpoint, and the updater's public key. The defaults are ours; a
// release replaces the key with the public half of its signing key.
struct ContextSettings {
  std::string download_host = "download.nuvra.app";
  std::string cn_download_host = "download.nuvra.cn";
  std::string web_site_host = "nuvra.app";
  std::string image_host = "unsplash.com";
  std::string analytics_us_host = "us.i.posthog.com";
  std::string analytics_eu_host = "eu.i.posthog.com";
  // Base64 of a minisign public-key file (comment line, key line), one line.
  std::string updater_pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOUJFMERFMDQxN0ZBRTMxMApSV1FRNC9vWEJO"
      "N2dtLzRUOWhKSzJ3V3ZvRnVjMW1KeXMvOWV3UkJwT2NqeXhuWmFIbzl6RzRGSwo=";
};
NUVRA_RECORD(ContextSettings, "ContextSettings",
             field("downloadHost", &T::download_host).defaulted(),
             field("cnDownloadHost", &T::cn_download_host).defaulted(),
             field("webSiteHost", &T::web_site_host).defaulted(),
             field("imageHost", &T::image_host).defaulted(),
             field("analyticsUsHost", &T::analytics_us_host).defaulted(),
             field("analyticsEuHost", &T::analytics_eu_host).defaulted(),
             field("updaterPubkey", &T::updater_pubkey).defaulted(), deny_unknown_fields());

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with numbers free of leading zeros.
Result<SemanticVersion> parse_semantic_version(std::string_view text);
std::string to_string(const SemanticVersion& version);

// Accepts "<scheme>://<host>[:<port>][/<path>]" with a letter-led scheme and a port of at
// most 65535.
Status check_url(std::string_view text);

struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  std::optional<bool> shadow;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<bool> devtools;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool incognito = false;
  bool javascript_disabled = false;
  bool use_https_scheme = false;
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;
  std::optional<std::string> theme;
  std::optional<std::string> background_color;
  std::optional<std::string> user_agent;
  std::optional<std::string> window_classname;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_directory;
  std::optional<std::string> additional_browser_args;
  bool no_redirection_bitmap = false;
  // Options of the shell's other platforms.
  std::string title_bar_style = "Visible";
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  bool limit_navigations_to_app_bound_domains = false;
  bool disable_input_accessory_view = false;
  friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};
NUVRA_RECORD(
    WindowConfig, "WindowConfig", field("label", &T::label), field("create", &T::create),
    field("url", &T::url), field("title", &T::title), field("width", &T::width),
    field("height", &T::height), field("minWidth", &T::min_width).omissible(),
    field("minHeight", &T::min_height).omissible(), field("maxWidth", &T::max_width).omissible(),
    field("maxHeight", &T::max_height).omissible(), field("x", &T::x).omissible(),
    field("y", &T::y).omissible(), field("center", &T::center), field("resizable", &T::resizable),
    field("maximizable", &T::maximizable), field("minimizable", &T::minimizable),
    field("closable", &T::closable), field("fullscreen", &T::fullscreen),
    field("maximized", &T::maximized), field("focus", &T::focus), field("focusable", &T::focusable),
    field("visible", &T::visible), field("decorations", &T::decorations),
    field("transparent", &T::transparent), field("shadow", &T::shadow).omissible(),
    field("alwaysOnTop", &T::always_on_top), field("alwaysOnBottom", &T::always_on_bottom),
    field("visibleOnAllWorkspaces", &T::visible_on_all_workspaces),
    field("contentProtected", &T::content_protected), field("skipTaskbar", &T::skip_taskbar),
    field("devtools", &T::devtools).omissible(), field("dragDropEnabled", &T::drag_drop_enabled),
    field("zoomHotkeysEnabled", &T::zoom_hotkeys_enabled),
    field("browserExtensionsEnabled", &T::browser_extensions_enabled),
    field("incognito", &T::incognito), field("javascriptDisabled", &T::javascript_disabled),
    field("useHttpsScheme", &T::use_https_scheme),
    field("allowLinkPreview", &T::allow_link_preview),
    field("generalAutofillEnabled", &T::general_autofill_enabled),
    field("theme", &T::theme).omissible(),
    field("backgroundColor", &T::background_color).omissible(),
    field("userAgent", &T::user_agent).omissible(),
    field("windowClassname", &T::window_classname).omissible(),
    field("parent", &T::parent).omissible(), field("proxyUrl", &T::proxy_url).omissible(),
    field("dataDirectory", &T::data_directory).omissible(),
    field("additionalBrowserArgs", &T::additional_browser_args).omissible(),
    field("noRedirectionBitmap", &T::no_redirection_bitmap),
    field("titleBarStyle", &T::title_bar_style), field("hiddenTitle", &T::hidden_title),
    field("acceptFirstMouse", &T::accept_first_mouse),
    field("tabbingIdentifier", &T::tabbing_identifier).omissible(),
    field("limitNavigationsToAppBoundDomains", &T::limit_navigations_to_app_bound_domains),
    field("disableInputAccessoryView", &T::disable_input_accessory_view));

struct AssetProtocolConfig {
  bool enable = false;
  std::vector<std::string> scope;
  friend bool operator==(const AssetProtocolConfig&, const AssetProtocolConfig&) = default;
};
NUVRA_RECORD(AssetProtocolConfig, "AssetProtocolConfig", field("enable", &T::enable),
             field("scope", &T::scope));

struct SecurityConfig {
  std::string csp;
  bool freeze_prototype = false;
  // Directives the shell must not add nonces or hashes to; none here.
  std::vector<std::string> frozen_directives;
  AssetProtocolConfig asset_protocol;
  friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
};
NUVRA_RECORD(SecurityConfig, "SecurityConfig", field("csp", &T::csp),
             field("freezePrototype", &T::freeze_prototype),
             field("frozenDirectives", &T::frozen_directives),
             field("assetProtocol", &T::asset_protocol));

struct AppSection {
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  friend bool operator==(const AppSection&, const AppSection&) = default;
};
NUVRA_RECORD(AppSection, "AppSection", field("windows", &T::windows),
             field("security", &T::security));

// Used only by development builds, which load the interface from the development server.
struct BuildConfig {
  std::string dev_url;
  std::string frontend_dist;
  friend bool operator==(const BuildConfig&, const BuildConfig&) = default;
};
NUVRA_RECORD(BuildConfig, "BuildConfig", field("devUrl", &T::dev_url),
             field("frontendDist", &T::frontend_dist));

// Not read at run time.
struct BundleConfig {
  std::vector<std::string> icon;
  friend bool operator==(const BundleConfig&, const BundleConfig&) = default;
};
NUVRA_RECORD(BundleConfig, "BundleConfig", field("icon", &T::icon));

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  AppSection app;
  BuildConfig build;
  BundleConfig bundle;
  // Plugin name to its configuration object: "deep-link" and "updater".
  OrderedMap<boost::json::value> plugins;
};
NUVRA_RECORD(AppConfig, "AppConfig", field("productName", &T::product_name),
             field("mainBinaryName", &T::main_binary_name), field("version", &T::version),
             field("identifier", &T::identifier), field("app", &T::app), field("build", &T::build),
             field("bundle", &T::bundle), field("plugins", &T::plugins));

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

// The policy: eight directives joined by "; ".
std::string content_security_policy(const ContextSettings& settings);

// The 18 globs of the asset protocol, in order.
std::vector<std::string> asset_protocol_scope();

// "https://<download host>/desktop/update/latest.json".
std::string updater_endpoint(const ContextSettings& settings);

// The whole document. Its only inputs are the settings; nothing is read from the machine.
AppConfig application_config(const ContextSettings& settings);

// The main window's entry, or null.
const WindowConfig* find_window(const AppConfig& config, std::string_view label);

}  // namespace nuvra::context
