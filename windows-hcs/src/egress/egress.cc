#include "egress/egress.h"

#include <unistd.h>

namespace nuvra::sandbox_vm {

namespace {

constexpr std::string_view kEgressPrefix = "/nuvra-egress/";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The platform's ordinary unsigned reading: one optional "+", digits, no overflow.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<EgressEndpoint> read_egress_endpoint(std::string_view text) {
  if (text.size() < kEgressPrefix.size() || !text.starts_with(kEgressPrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kEgressPrefix.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto pid = read_u32(rest.substr(0, dash));
  if (!pid || *pid == 0) return std::nullopt;
  const std::string_view digits = rest.substr(dash + 1);
  if (digits.size() != 32) return std::nullopt;
  for (char c : digits) {
    if (!is_hex_digit(c)) return std::nullopt;
  }
  return EgressEndpoint{
      *pid, "\\\\.\\pipe\\NuvraSandboxEgress-" + std::to_string(*pid) + "-" + std::string(digits)};
}

IoStatus hand_over_egress_listener(PipeInstance& egress_pipe, std::uint32_t expected_pid,
                                   const platform::HvListener& listener, Deadline deadline) {
  NUVRA_TRY(egress_pipe.connect(platform::kNoHandle, deadline));
  auto client_pid = egress_pipe.client_process_id();
  if (!client_pid || *client_pid != expected_pid) return refuse("egress application PID mismatch");
  NUVRA_TRY_LET(auto duplicated, platform::duplicate_socket_for_process(listener, *client_pid));
  auto sent = egress_pipe.client().send_with_handle(duplicated.protocol_info, duplicated.handle);
  ::close(duplicated.handle);
  NUVRA_TRY(sent);
  char answer = 0;
  NUVRA_TRY(egress_pipe.client().read_exact(&answer, 1, deadline));
  if (answer != 1) return refuse("egress listener not adopted");
  return platform::io_ok();
}

}  // namespace nuvra::sandbox_vm
