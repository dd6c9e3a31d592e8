// tavrel's start-up inputs: the frozen ServiceConfig, the command line's owner instance, the
// bind address with its loopback rule, and the loopback tests every check shares.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::tavrel {

inline constexpr std::string_view kDefaultBind = "127.0.0.1:8787";
inline constexpr std::string_view kFallbackBind = "127.0.0.1:0";
inline constexpr std::string_view kDefaultAllowedOrigins =
    "http://127.0.0.1:1420,http://localhost:1420,http://127.0.0.1:5173,http://localhost:5173";
inline constexpr std::string_view kDesktopManagedFlag = "--desktop-managed";

// Built once at start-up and read-only afterwards, shared by every connection.
struct ServiceConfig {
  std::vector<std::string> allowed_origins;
  std::optional<std::string> api_token;
  std::optional<std::string> work_bar_token;
};

// Comma-separated origins, each normalised, blank ones dropped; the default list when nothing
// is left.
std::vector<std::string> parse_allowed_origins(std::optional<std::string_view> text);

// From TAVREL_TOKEN and TAVREL_ALLOWED_ORIGINS; no work-bar token yet.
ServiceConfig load_service_config();

// TAVREL_BIND as set, or the default.
std::string read_bind_address();

// The owner instance after the first "--desktop-managed", exactly as passed; none when the
// flag is absent. "--desktop-managed requires an instance UUID" when it has no UUID after it.
Result<std::optional<std::string>> parse_desktop_managed_arg(std::span<const std::string> args);

// Any standard UUID text: hyphenated, 32 plain digits, braced, or "urn:uuid:" prefixed.
bool parses_as_uuid(std::string_view text);

// IPv4 with first octet 127, or exactly ::1.
bool is_loopback_ip(std::string_view ip);
// "ip:port" or "[ipv6]:port"; the address part when the text is such a socket address.
std::optional<std::string> socket_address_ip(std::string_view text);

// A loopback socket address, or the name "localhost" with a port.
bool is_loopback_bind(std::string_view bind);
// A bind text that is not loopback needs api_token: "TAVREL_TOKEN is required when TAVREL_BIND
// is not loopback: <bind>".
Status check_bind_token_rule(std::string_view bind, const ServiceConfig& config);
// The same rule for the address actually bound: a name such as "localhost" passes the first
// check on its spelling, so without a token the bound address must be loopback too.
Status check_bound_address_rule(std::string_view bind, std::string_view bound_ip,
                                const ServiceConfig& config);

// ["a", "b"], the form of the start-up log line.
std::string origin_list_text(const std::vector<std::string>& origins);

}  // namespace nuvra::tavrel
