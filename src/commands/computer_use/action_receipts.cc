// Receipt records as JSON values, and the delivery judgement.
#include "commands/computer_use/action_receipts.h"

#include <cmath>

#include <boost/json.hpp>

namespace nuvra::commands::computer_use {
namespace {

namespace bj = boost::json;

bj::value finite_or_null(double v) { return std::isfinite(v) ? bj::value(v) : bj::value(nullptr); }

template <class T>
bj::value or_null(const std::optional<T>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

template <class R>
void add_flags(bj::object& o, const R& r) {
  o["targetMatched"] = or_null(r.target_matched);
  o["hitTestPassed"] = or_null(r.hit_test_passed);
  o["actionPerformed"] = or_null(r.action_performed);
  o["verified"] = or_null(r.verified);
  o["blockerCode"] = or_null(r.blocker_code);
  o["targetSummary"] = or_null(r.target_summary);
}

}  // namespace

bj::object rect_json(const JsonRect& rect) {
  return bj::object{{"x", finite_or_null(rect.x)},
                    {"y", finite_or_null(rect.y)},
                    {"width", finite_or_null(rect.width)},
                    {"height", finite_or_null(rect.height)}};
}

bj::object element_action_receipt_json(const ElementActionReceipt& r) {
  bj::object o{{"strategy", r.strategy},
               {"elementId", r.element_id},
               {"windowSignature", r.window_signature},
               {"axElement", or_null(r.ax_element)},
               {"frame", r.frame ? bj::value(rect_json(*r.frame)) : bj::value(nullptr)},
               {"axTrust", r.ax_trust}};
  add_flags(o, r);
  if (r.delivery) o["delivery"] = *r.delivery;
  if (r.already_satisfied) o["alreadySatisfied"] = *r.already_satisfied;
  return o;
}

bj::object clipboard_text_receipt_json(const ClipboardTextReceipt& r) {
  bj::object o{{"strategy", r.strategy},
               {"charCount", r.char_count},
               {"byteCount", r.byte_count},
               {"changeCount", r.change_count}};
  add_flags(o, r);
  return o;
}

bj::object clipboard_image_receipt_json(const ClipboardImageReceipt& r) {
  bj::object o{{"strategy", r.strategy},
               {"fileExtension", r.file_extension},
               {"byteCount", r.byte_count},
               {"changeCount", r.change_count}};
  add_flags(o, r);
  return o;
}

DeliveryBlock judge_delivery(const bj::value& receipt, bool action_performed) {
  const bj::object* o = receipt.if_object();
  const bj::value* delivery = o != nullptr ? o->if_contains("delivery") : nullptr;
  const std::string base =
      delivery != nullptr && delivery->is_string() && delivery->as_string() == "delivered_verified"
          ? "delivered_verified"
          : "delivered_unverified";
  const bj::value* satisfied = o != nullptr ? o->if_contains("alreadySatisfied") : nullptr;
  if (satisfied != nullptr && satisfied->is_bool()) {
    const bool s = satisfied->as_bool();
    const bool retry_safe = s || !action_performed;
    return {retry_safe ? "not_delivered" : base, retry_safe, s};
  }
  return {action_performed ? base : "not_delivered", !action_performed, false};
}

}  // namespace nuvra::commands::computer_use
