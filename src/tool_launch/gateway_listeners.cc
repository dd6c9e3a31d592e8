// Reading netstat's listening rows and judging their addresses.
#include "tool_launch/gateway_listeners.h"

#include <arpa/inet.h>

#include <fmt/core.h>

#include "platform/process.h"
#include "tool_launch/tool_runners.h"
#include "utils/text.h"

namespace nuvra::tool_launch {

namespace {

std::vector<std::string_view> tokens_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// "a.b.c.d:port" or "[v6]:port" into host and port.
std::optional<std::pair<std::string_view, std::uint16_t>> split_local(std::string_view local) {
  std::string_view host;
  std::string_view port;
  if (local.starts_with('[')) {
    const auto close = local.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = local.substr(1, close - 1);
    port = local.substr(close + 2);
  } else {
    const auto colon = local.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = local.substr(0, colon);
    port = local.substr(colon + 1);
  }
  auto value = parse_decimal_u32(port);
  if (!value || *value > 65535) return std::nullopt;
  return std::pair{host, static_cast<std::uint16_t>(*value)};
}

}  // namespace

std::vector<NetstatListener> parse_netstat_listeners(std::string_view netstat_output) {
  std::vector<NetstatListener> out;
  while (!netstat_output.empty()) {
    const auto end = netstat_output.find('\n');
    const std::string_view line = netstat_output.substr(0, end);
    netstat_output =
        end == std::string_view::npos ? std::string_view() : netstat_output.substr(end + 1);
    // "  TCP    <local>    <foreign>    LISTENING    <pid>"
    const std::vector<std::string_view> tokens = tokens_of(line);
    if (tokens.size() < 4 || tokens[0] != "TCP" || tokens[3] != "LISTENING") continue;
    auto local = split_local(tokens[1]);
    if (!local) continue;
    NetstatListener listener{
        .local = std::string(tokens[1]), .host = std::string(local->first), .port = local->second};
    if (tokens.size() > 4) {
      std::string_view pid = tokens[4];
      if (pid.starts_with('+')) pid.remove_prefix(1);
      listener.pid = parse_decimal_u32(pid).value_or(0);
    }
    out.push_back(std::move(listener));
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  // A zone ("%eth0") says which interface, not whether the address is the loopback one.
  const std::string address(host.substr(0, host.find('%')));
  unsigned char bytes[16] = {};
  if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) return bytes[0] == 127;
  if (::inet_pton(AF_INET6, address.c_str(), bytes) != 1) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  if (bytes[10] == 0xff && bytes[11] == 0xff) return bytes[12] == 127;  // ::ffff:a.b.c.d
  for (int i = 10; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::vector<std::string> non_loopback_listeners(std::string_view netstat_output, std::uint16_t port,
                                                const std::set<std::uint32_t>& pids) {
  std::vector<std::string> out;
  for (const NetstatListener& listener : parse_netstat_listeners(netstat_output)) {
    const bool ours = listener.port == port || (listener.pid != 0 && pids.contains(listener.pid));
    if (ours && !is_loopback_host(listener.host)) out.push_back(listener.local);
  }
  return out;
}

std::vector<std::string> gateway_non_loopback_listeners(std::uint16_t port,
                                                        std::optional<std::uint32_t> pid) {
  std::set<std::uint32_t> pids;
  if (pid && *pid != 0) {
    pids.insert(*pid);
    for (int below : platform::process_descendants(static_cast<int>(*pid))) {
      pids.insert(static_cast<std::uint32_t>(below));
    }
  }
  auto run = run_tool_output("netstat", {"-ano"});
  if (!run || !run->status.success()) return {};
  return non_loopback_listeners(utf8_lossy(run->out), port, pids);
}

std::string gateway_bind_not_loopback_error(const std::vector<std::string>& addresses) {
  std::string joined;
  for (const std::string& address : addresses) joined += (joined.empty() ? "" : ", ") + address;
  return fmt::format("gateway_bind_not_loopback: the gateway listened on {}; it was stopped",
                     joined);
}

}  // namespace nuvra::tool_launch
