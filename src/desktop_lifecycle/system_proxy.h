// The proxy of the per-user Internet settings: none, or an HTTP proxy with an optional HTTPS
// one, each with "http://" in front unless it names its own scheme.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuvra::desktop_lifecycle {

inline constexpr std::string_view kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct SystemProxy {
  std::string http;
  std::optional<std::string> https;
  friend bool operator==(const SystemProxy&, const SystemProxy&) = default;
};

// Every failure (no key, proxy off, unusable text) is nothing.
std::optional<SystemProxy> read_system_proxy();
// The ProxyServer rules on their own.
std::optional<SystemProxy> parse_proxy_server(std::string_view server);

}  // namespace nuvra::desktop_lifecycle
