// The gateway's listeners as netstat shows them (IPv4 and IPv6 rows), and the check that it
// serves this machine only: every listener on its port or of its processes is on loopback.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::tool_launch {

// One "LISTENING" row of `netstat -ano`: the local address as printed ("127.0.0.1:18889",
// "[::1]:18889"), its host part without brackets, its port, and the owning pid (0 when the
// row names none).
struct NetstatListener {
  std::string local;
  std::string host;
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
};

std::vector<NetstatListener> parse_netstat_listeners(std::string_view netstat_output);

// 127.0.0.0/8, ::1 and the IPv4-mapped ::ffff:127.0.0.0/104; anything else (the any-address,
// other interfaces, text that is no address) is not loopback.
bool is_loopback_host(std::string_view host);

// The local addresses of the rows on `port` or owned by one of `pids` that are not on
// loopback, in output order.
std::vector<std::string> non_loopback_listeners(std::string_view netstat_output, std::uint16_t port,
                                                const std::set<std::uint32_t>& pids);

// The same asked of netstat now, for the gateway process `pid` (when known) and every process
// below it; nothing when netstat cannot run.
std::vector<std::string> gateway_non_loopback_listeners(std::uint16_t port,
                                                        std::optional<std::uint32_t> pid);

// "gateway_bind_not_loopback: the gateway listened on <a>, <b>; it was stopped".
std::string gateway_bind_not_loopback_error(const std::vector<std::string>& addresses);

}  // namespace nuvra::tool_launch
