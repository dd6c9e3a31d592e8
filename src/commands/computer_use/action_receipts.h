// The JSON forms of computer use's receipt records, and the delivery block a result receipt
// derives from a driver receipt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "commands/computer_use/work_bar_driver.h"

namespace nuvra::commands::computer_use {

struct ClipboardTextReceipt {
  std::string strategy;
  std::uint64_t char_count = 0;
  std::uint64_t byte_count = 0;
  std::int64_t change_count = 0;
  std::optional<bool> target_matched, hit_test_passed, action_performed, verified;
  std::optional<std::string> blocker_code, target_summary;
};
struct ClipboardImageReceipt {
  std::string strategy;
  std::string file_extension;
  std::uint64_t byte_count = 0;
  std::int64_t change_count = 0;
  std::optional<bool> target_matched, hit_test_passed, action_performed, verified;
  std::optional<std::string> blocker_code, target_summary;
};

// {"x","y","width","height"}, a coordinate that is not finite as null.
boost::json::object rect_json(const JsonRect& rect);
// Every key always, null for what the driver did not say; "delivery" and "alreadySatisfied"
// only when present.
boost::json::object element_action_receipt_json(const ElementActionReceipt& receipt);
boost::json::object clipboard_text_receipt_json(const ClipboardTextReceipt& receipt);
boost::json::object clipboard_image_receipt_json(const ClipboardImageReceipt& receipt);

struct DeliveryBlock {
  std::string delivery;  // "delivered_verified", "delivered_unverified", "not_delivered"
  bool retry_safe = false;
  bool already_satisfied = false;
  friend bool operator==(const DeliveryBlock&, const DeliveryBlock&) = default;
};
DeliveryBlock judge_delivery(const boost::json::value& receipt, bool action_performed);

}  // namespace nuvra::commands::computer_use
