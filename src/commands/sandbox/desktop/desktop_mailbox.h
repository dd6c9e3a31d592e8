// The host side of a sandbox desktop's mailbox: its state files, one request and its answer
// (with the frame that came along), and forgetting a mailbox. The desktop inside the VM drops
// its answers, frames and state into the same folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/record.h"

namespace nuvra::commands::sandbox {

struct SandboxDesktopRecovered {
  std::string dir;
  std::uint64_t files = 0;
  std::uint64_t skipped = 0;
  friend bool operator==(const SandboxDesktopRecovered&, const SandboxDesktopRecovered&) = default;
};
NUVRA_RECORD(SandboxDesktopRecovered, "SandboxDesktopRecovered", field("dir", &T::dir),
             field("files", &T::files), field("skipped", &T::skipped))

struct SandboxDesktopStateView {
  std::string state = "starting";
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> reason;
  std::optional<SandboxDesktopRecovered> recovered;
  friend bool operator==(const SandboxDesktopStateView&, const SandboxDesktopStateView&) = default;
};
NUVRA_RECORD(SandboxDesktopStateView, "SandboxDesktopStateView", field("state", &T::state),
             field("width", &T::width).omit_if_none(), field("height", &T::height).omit_if_none(),
             field("reason", &T::reason).omit_if_none(),
             field("recovered", &T::recovered).omit_if_none())

struct SandboxDesktopExchangeInput {
  std::string workspace_root;
  std::string session;
  boost::json::value request;
  std::optional<std::uint64_t> timeout_ms;
};
NUVRA_RECORD(SandboxDesktopExchangeInput, "SandboxDesktopExchangeInput",
             field("workspaceRoot", &T::workspace_root), field("session", &T::session),
             field("request", &T::request).required(), field("timeoutMs", &T::timeout_ms))

struct SandboxDesktopExchangeResult {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> frame_path;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> pid;
};
NUVRA_RECORD(SandboxDesktopExchangeResult, "SandboxDesktopExchangeResult", field("ok", &T::ok),
             field("error", &T::error).omit_if_none(),
             field("framePath", &T::frame_path).omit_if_none(),
             field("width", &T::width).omit_if_none(), field("height", &T::height).omit_if_none(),
             field("pid", &T::pid).omit_if_none())

// One HTTP request the browser in the VM desktop relays to the host ("http-<16 digits>.json");
// a key it does not name is refused.
struct BridgeRequest {
  std::string method;
  std::string path;
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  std::optional<std::string> origin;
  std::string body;
  friend bool operator==(const BridgeRequest&, const BridgeRequest&) = default;
};
NUVRA_RECORD(BridgeRequest, "BridgeRequest", field("method", &T::method), field("path", &T::path),
             field("authorization", &T::authorization), field("contentType", &T::content_type),
             field("origin", &T::origin), field("body", &T::body).defaulted(),
             deny_unknown_fields())

// The host's answer to one relayed request ("httpres-<16 digits>.json", compact).
struct BridgeResponse {
  std::uint16_t status = 200;
  std::string content_type;
  std::string body;
  friend bool operator==(const BridgeResponse&, const BridgeResponse&) = default;
};
NUVRA_RECORD(BridgeResponse, "BridgeResponse", field("status", &T::status),
             field("contentType", &T::content_type), field("body", &T::body))

// Created new as "<name>.part" in the open folder `dir`, then moved to its name, so the other
// side never reads half a file; false (and no part left) when any step fails.
bool write_mailbox_file_whole(int dir, const std::string& name, std::string_view text);

// <data>/state/runtime/vm-desktop/<mailbox id>: where the host keeps copies of frames.
std::filesystem::path sandbox_desktop_runtime_dir(std::string_view mailbox_id);

// The JSON value of a session marker file (any type); none when it is not a plain single-link
// file of at most 4,096 bytes, cannot be read or is not JSON.
std::optional<boost::json::value> read_session_marker_json(const std::filesystem::path& folder,
                                                           std::string_view name);
// "ended" (from ended.json, whatever JSON it holds), "ready" with the size of ready.json, else
// "starting". Never fails.
SandboxDesktopStateView read_sandbox_desktop_state(const std::filesystem::path& mailbox);

// An object with a known "op", no "id" and at most 65,536 bytes of JSON: its compact text;
// else "sandbox_desktop_request_invalid".
Result<std::string> validate_desktop_request(const boost::json::value& request);

// Writes "req-<n>.json" and waits for "res-<n>.json"; everything after the request was
// delivered comes back in the result ("ok" false with the code), not as an error.
Result<SandboxDesktopExchangeResult> exchange_sandbox_desktop_request(
    const SandboxDesktopExchangeInput& input);

// The decimal request number of a request, answer and frame name.
std::string desktop_request_number_text(std::uint64_t n);

// Keeps the 20 newest plain files of the folder (oldest write time first, then by path);
// folders and links are left alone, an unreadable folder too.
void prune_frames_folder(const std::filesystem::path& folder);

// Stops the desktop's browser bridge and removes its mailbox and its host frames folder; a
// malformed id touches nothing on disk. Never fails.
void discard_desktop_files(std::string_view workspace_root, std::string_view desktop_session);

// Deletes the mailbox folder with all it holds, through folders opened without following
// links; every failure is ignored.
void remove_sandbox_desktop_mailbox(const std::filesystem::path& mailbox);

// The process-wide table of desktop bridges, one per mailbox identifier: starting one starts
// its poller and stops an earlier one of the same identifier, which it replaces.
struct VmBridgeControl;
struct SandboxDesktopBridge {
  std::filesystem::path mailbox;
  std::string manager_base_url;
  std::shared_ptr<VmBridgeControl> control;
};
// The poller's end: its entry goes only while it is still its own.
void release_sandbox_desktop_bridge(std::string_view mailbox_id,
                                    const std::shared_ptr<VmBridgeControl>& control);
void start_sandbox_desktop_bridge(const std::filesystem::path& mailbox, std::string_view mailbox_id,
                                  std::string_view manager_base_url);
void stop_sandbox_desktop_bridge(std::string_view mailbox_id);
std::optional<SandboxDesktopBridge> sandbox_desktop_bridge(std::string_view mailbox_id);

}  // namespace nuvra::commands::sandbox
