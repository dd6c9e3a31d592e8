// Reading the environment and command line of tavrel, and the loopback rules.
#include "aux_bins/tavrel/service_config.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>

#include "aux_bins/tavrel/extension_origins.h"
#include "platform/environment.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::tavrel {

namespace {

// Turns the environment and command line into start-up values and decides whether a bind needs a
// token. The loopback rule is applied in two stages: first to the bind text, where a host name is
// judged by its spelling and never resolved, then to the address the socket really got. Both
// stages rely on the same numeric IP test. Bad input comes back as a failed result, an empty
// optional or false.
bool valid_port(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars reports overflow through ec, so a very long digit string fails like 65536 does.
  // Port 0 passes, and so do leading zeros.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value <= 65535;
}

}  // namespace

std::vector<std::string> parse_allowed_origins(std::optional<std::string_view> text) {
  auto split = [](std::string_view list) {
    std::vector<std::string> out;
    while (true) {
      std::size_t comma = list.find(',');
      // Without a comma, substr takes the whole remainder, so the last entry is stored before the
      // loop ends.
      std::string entry = normalize_origin(list.substr(0, comma));
      if (!entry.empty()) out.push_back(std::move(entry));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return out;
  };
  std::vector<std::string> origins = text ? split(*text) : std::vector<std::string>{};
  // A list that is set but holds no usable entry, such as ",", also gets the defaults, which pass
  // through the same normalising.
  if (origins.empty()) origins = split(kDefaultAllowedOrigins);
  return origins;
}

ServiceConfig load_service_config() {
  ServiceConfig config;
  config.api_token = platform::env_text("TAVREL_TOKEN");
  std::optional<std::string> origins = platform::env_raw_text("TAVREL_ALLOWED_ORIGINS");
  config.allowed_origins = parse_allowed_origins(origins);
  return config;
}

std::string read_bind_address() {
  return platform::env_raw_text("TAVREL_BIND").value_or(std::string(kDefaultBind));
}

bool parses_as_uuid(std::string_view text) {
  // Plain digits are regrouped as 8-4-4-4-12, so 0123456789abcdef0123456789abcdef is checked as
  // 01234567-89ab-cdef-0123-456789abcdef.
  if (text.size() == 32 && text.find('-') == std::string_view::npos) {
    std::string hyphenated = fmt::format("{}-{}-{}-{}-{}", text.substr(0, 8), text.substr(8, 4),
                                         text.substr(12, 4), text.substr(16, 4), text.substr(20));
    return is_uuid(hyphenated);
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return is_uuid(text.substr(1, 36));
  }
  if (text.starts_with("urn:uuid:")) return is_uuid(text.substr(9));
  return is_uuid(text);
}

Result<std::optional<std::string>> parse_desktop_managed_arg(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != kDesktopManagedFlag) continue;
    // The bounds test comes first, so a flag in last place fails without reading past the
    // arguments. The first flag decides; later ones are not looked at.
    if (i + 1 >= args.size() || !parses_as_uuid(args[i + 1])) {
      return fail("--desktop-managed requires an instance UUID");
    }
    return std::optional<std::string>(args[i + 1]);
  }
  return std::optional<std::string>();
}

bool is_loopback_ip(std::string_view ip) {
  std::string text(ip);
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return bytes[0] == 127;
  if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    for (int i = 0; i < 15; ++i) {
      if (bytes[i] != 0) return false;
    }
    return bytes[15] == 1;
  }
  return false;
}

std::optional<std::string> socket_address_ip(std::string_view text) {
  unsigned char bytes[16];
  if (text.starts_with('[')) {
    // For "[::1]:8787" close is 4, which gives the port "8787" and the address "::1".
    std::size_t close = text.find("]:");
    if (close == std::string_view::npos || !valid_port(text.substr(close + 2))) {
      return std::nullopt;
    }
    std::string ip(text.substr(1, close - 1));
    if (::inet_pton(AF_INET6, ip.c_str(), bytes) != 1) return std::nullopt;
    return ip;
  }
  // An IPv6 address without brackets is refused: "::1:80" splits into "::1" and "80", and "::1" is
  // not IPv4.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !valid_port(text.substr(colon + 1))) return std::nullopt;
  std::string ip(text.substr(0, colon));
  if (::inet_pton(AF_INET, ip.c_str(), bytes) != 1) return std::nullopt;
  return ip;
}

bool is_loopback_bind(std::string_view bind) {
  if (std::optional<std::string> ip = socket_address_ip(bind)) return is_loopback_ip(*ip);
  // Only text that is not a numeric socket address gets here. "Localhost:8787" passes whatever its
  // case; any other name counts as not loopback, even if it would resolve to 127.0.0.1.
  std::size_t colon = bind.rfind(':');
  std::string_view host = colon == std::string_view::npos ? bind : bind.substr(0, colon);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return ascii_lowercase(host) == "localhost";
}

Status check_bind_token_rule(std::string_view bind, const ServiceConfig& config) {
  if (!is_loopback_bind(bind) && !config.api_token) {
    return fail("TAVREL_TOKEN is required when TAVREL_BIND is not loopback: {}", bind);
  }
  return ok();
}

Status check_bound_address_rule(std::string_view bind, std::string_view bound_ip,
                                const ServiceConfig& config) {
  if (!config.api_token && !is_loopback_ip(bound_ip)) {
    return fail("TAVREL_TOKEN is required when TAVREL_BIND is not loopback: {}", bind);
  }
  return ok();
}

std::string origin_list_text(const std::vector<std::string>& origins) {
  std::string out = "[";
  for (std::size_t i = 0; i < origins.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += origins[i];
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace nuvra::tavrel
