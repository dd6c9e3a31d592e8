// The VM desktop's browser reaches the local manager service through the mailbox: it leaves
// one HTTP request per file, and a poller forwards the few routes a browser extension needs to
// the manager on loopback and leaves each answer beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/sandbox/desktop/desktop_mailbox.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::sandbox {

// The relayed request and the host's answer are the mailbox's records.

// "http-" + 16 digits + ".json": the id; any other name is not a request.
std::optional<std::uint64_t> parse_vm_bridge_request_id(std::string_view name);
// The extension's own routes only: health, bootstrap and polling by GET; pairing, heartbeat
// and an invocation's ack, error or result by POST.
bool vm_bridge_route_allowed(std::string_view method, std::string_view path);
// {"ok": false, "error": {"code": code}} as a JSON answer.
BridgeResponse vm_bridge_json_response(int status, std::string_view code);
// The request sent on to `base_url` + its path, or the bridge's own refusal.
BridgeResponse forward_vm_bridge_request(const BridgeRequest& request, std::string_view base_url);
// "httpres-<id>.json", written whole under ".part" first; dropped when the folder fails its
// check.
void write_vm_bridge_response(const std::filesystem::path& mailbox, std::uint64_t id,
                              const BridgeResponse& response);

// One pass over the mailbox: every request taken (lowest id first, at most 8 in flight) and
// answered on the blocking pool.
void serve_vm_bridge_mailbox(const std::filesystem::path& mailbox, const std::string& base_url,
                             const std::shared_ptr<std::atomic<std::uint32_t>>& in_flight);
// One poller's controls: stopped, and whether a newer poller of the same desktop took over.
struct VmBridgeControl {
  std::atomic<bool> stop{false};
  std::atomic<bool> replaced{false};
};
// Starts the poller and returns: passes every 30 ms until the stop flag, the desktop's end or
// the mailbox's loss; then the VM browser's pairing is forgotten, unless a newer poller took over
// (its fresh pairing code must stay good). Each pass is work of the shared runtime, so the
// program's stop drops the next one and waits for the one under way.
void start_vm_browser_bridge(std::filesystem::path mailbox, std::string base_url,
                             std::string desktop_session, std::shared_ptr<VmBridgeControl> control);

}  // namespace nuvra::commands::sandbox
