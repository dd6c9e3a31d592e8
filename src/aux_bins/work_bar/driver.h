// The desktop-control driver's request and reply model: the seventeen `desktop.*` kinds and
// their dispatch, the members every receipt shares, blocked receipts, the coordinate reader
// and the reply line; and the two kinds that touch no window (abort, permissions probe).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace nuvra::work_bar {

// A receipt is a JSON object; it is written with its keys in ascending byte order.
using DriverReceipt = boost::json::object;

struct DriverFailure {
  std::string code;
  std::string message;
};

inline constexpr std::string_view kSubstrateId = "windows_uia";
inline constexpr std::string_view kDriverHost = "workbar_native";

bool is_driver_kind(std::string_view kind);
// The kinds that read or act through the accessibility tree: the observation and the element
// actions. The others use only the window system's own calls.
bool uses_accessibility_tree(std::string_view kind);

// Never fails: every outcome is one receipt line.
std::string handle_driver_request(std::string_view kind, const boost::json::value& arguments);

DriverReceipt blocked_receipt(std::string_view kind, std::string_view code,
                              std::string_view message);
DriverReceipt blocked_receipt(std::string_view kind, const DriverFailure& failure);

// The inner `receipt` object of a carried-out action.
struct ActionReceiptFields {
  bool target_matched = false;
  bool hit_test_passed = false;
  bool action_performed = false;
  bool verified = false;
  std::optional<std::string> blocker_code;
  std::string strategy;
  std::string target_summary;
  std::optional<std::string> post_observation_ref;
};
boost::json::object action_receipt(const ActionReceiptFields& fields);

// schemaVersion, ok, status, substrateId and driverHost.
DriverReceipt receipt_base(bool ok, std::string_view status);

std::optional<std::int32_t> read_coordinate(const boost::json::value& value);
std::string encode_reply_line(const DriverReceipt& receipt);

// Request keys: the camelCase key, else its snake_case alias. Null when `arguments` is not an
// object or neither is present.
const boost::json::value* request_key(const boost::json::value& arguments, std::string_view camel,
                                      std::string_view snake = {});

// The desktop that currently receives input.
boost::json::object probe_input_desktop();
// The report for a desktop name as read (none: the input desktop could not be opened).
boost::json::object input_desktop_report(const std::optional<std::string>& name);

}  // namespace nuvra::work_bar
