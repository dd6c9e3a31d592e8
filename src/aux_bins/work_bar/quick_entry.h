// Quick entry: the input line's grammar, the bridge client that reaches the manager service
// with the descriptor's bearer token, the quick-entry operations and their result card, the
// bridge status refresh, and the hand-off of plain text to the desktop through its deep link.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "aux_bins/work_bar/channel.h"
#include "aux_bins/work_bar/ui_state.h"

namespace nuvra::work_bar {

struct QuickEntryCommand {
  enum class Kind { kNone, kAsk, kCapture, kImage, kApprove, kFind, kRun } kind = Kind::kNone;
  std::string text;      // the id for kApprove
  std::string decision;  // "approved" or "rejected"
  std::optional<std::string> note;
  friend bool operator==(const QuickEntryCommand&, const QuickEntryCommand&) = default;
};
QuickEntryCommand parse_quick_entry_command(std::string_view input);

std::string access_summary_text(const boost::json::value& snapshot);
void apply_quick_entry_snapshot(const boost::json::value& snapshot);
void refresh_bridge_status(std::string bridge_url, WindowPoster post);

// What the panel says of a failed bridge call: the status line, the hint beside it and the
// notice. Nothing listening at the bridge's address means the desktop is not running, unless
// the desktop started this bar and is still bringing its bridge up; a bridge that refuses the
// bar (401 or 403) belongs to another desktop. Any other failure is "Nuvra bridge warming"
// with the shortened failure text.
struct BridgeFailureView {
  std::string status;
  std::string hint;
  std::string notice;
  BridgeDot dot = BridgeDot::kDown;
  friend bool operator==(const BridgeFailureView&, const BridgeFailureView&) = default;
};
BridgeFailureView describe_bridge_failure(std::string_view error, std::string_view bridge_url,
                                          bool started_by_desktop);

struct BridgeDescriptor {
  std::string base_url;
  std::string token;
};
std::optional<BridgeDescriptor> read_bridge_descriptor();
// The address calls go to: the descriptor's when it is readable, else the given one.
std::string effective_bridge_url(std::string_view caller_base);
// That address, and where it came from in words ("the bridge descriptor <path> named by
// NUVRA_WORK_BAR_BRIDGE_DESCRIPTOR", "NUVRA_WORK_BAR_BRIDGE_URL", "the built-in default", ...).
struct BridgeAddress {
  std::string url;
  std::string source;
};
BridgeAddress resolve_bridge_address(std::string_view configured);
// The log lines `--probe` and `--help` add on standard error: the address calls go to and its
// source, and how that address is found.
std::string bridge_address_note(std::string_view configured);
std::string bridge_address_help();
// The reply's JSON value, or a bridge error text.
std::variant<boost::json::value, std::string> call_bridge(std::string_view base_url,
                                                          std::string_view route,
                                                          const boost::json::value& body);
// The program's exit: a call waiting for its answer ends at once with "bridge_stopped", and
// later calls end so before they connect.
void stop_bridge_calls();
// Tests: calls are made again after a stop.
void reopen_bridge_calls_for_testing();

QuickEntryResult build_quick_entry_result(const boost::json::value& reply,
                                          std::string_view default_title);
std::variant<boost::json::value, std::string> fetch_quick_entry_snapshot(
    std::string_view base_url, const std::optional<std::string>& locale);
void run_quick_entry_job(std::string text, std::string bridge_url, WindowPoster post);

std::string percent_encode_component(std::string_view text);
std::string desktop_handoff_link(std::string_view text, std::string_view handoff_id);
bool open_desktop_handoff(std::string_view text);
// Whether a desktop listens for later launches (its single-instance socket is there).
bool desktop_instance_listening();
// For a bar started while no desktop ran, after a hand-off that starts one: posts kQuit once
// the desktop listens (it starts its own work bar), within two minutes; returns at once when
// the bridge calls are stopped.
void quit_once_a_desktop_listens(WindowPoster post);

}  // namespace nuvra::work_bar
