#include "desktop_lifecycle/system_proxy.h"

#include "platform/registry.h"
#include "utils/text.h"

namespace nuvra::desktop_lifecycle {

namespace {

std::string normalized(std::string_view address) {
  if (address.find("://") != std::string_view::npos) return std::string(address);
  return "http://" + std::string(address);
}

}  // namespace

std::optional<SystemProxy> parse_proxy_server(std::string_view server) {
  const std::string_view text = trim(server);
  if (text.empty()) return std::nullopt;
  if (text.find('=') == std::string_view::npos) return SystemProxy{normalized(text), std::nullopt};
  std::optional<std::string> http;
  std::optional<std::string> https;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = trim(text.substr(start, end - start));
    start = end + 1;
    if (piece.size() < 5) continue;
    if (piece.starts_with("http=")) {
      const std::string_view value = trim(piece.substr(5));
      if (!value.empty()) http = normalized(value);
    } else if (piece.starts_with("https=")) {
      const std::string_view value = trim(piece.substr(6));
      if (!value.empty()) https = normalized(value);
    }
  }
  if (!http) return std::nullopt;
  return SystemProxy{*http, https};
}

std::optional<SystemProxy> read_system_proxy() {
  auto key =
      platform::open_registry_key(platform::RegistryHive::kCurrentUser, kInternetSettingsKey);
  if (!key) return std::nullopt;
  auto enabled = key->query("ProxyEnable");
  if (!enabled || enabled->type != platform::RegistryValue::Type::kDword || enabled->number == 0) {
    return std::nullopt;
  }
  auto server = key->query("ProxyServer");
  if (!server || server->type != platform::RegistryValue::Type::kSz) return std::nullopt;
  return parse_proxy_server(server->text);
}

}  // namespace nuvra::desktop_lifecycle
