// Receipt JSON forms and the delivery judgement.
#include "commands/computer_use/action_receipts.h"

#include <cmath>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_reader.h"

namespace nuvra::commands::computer_use {
namespace {

namespace bj = boost::json;

TEST(ActionReceiptsTest, ElementReceiptsWriteEveryKeyWithNullForTheUnknown) {
  ElementActionReceipt r;
  r.strategy = "windows_work_bar_element_click";
  r.element_id = "el-1";
  r.window_signature = "sig";
  r.verified = false;
  const bj::object plain = element_action_receipt_json(r);
  EXPECT_EQ(plain, (bj::object{{"strategy", "windows_work_bar_element_click"},
                               {"elementId", "el-1"},
                               {"windowSignature", "sig"},
                               {"axElement", nullptr},
                               {"frame", nullptr},
                               {"axTrust", "windows_uia"},
                               {"targetMatched", nullptr},
                               {"hitTestPassed", nullptr},
                               {"actionPerformed", nullptr},
                               {"verified", false},
                               {"blockerCode", nullptr},
                               {"targetSummary", nullptr}}));
  r.frame = JsonRect{1, NAN, 3, INFINITY};
  r.delivery = "delivered_verified";
  r.already_satisfied = false;
  const bj::object full = element_action_receipt_json(r);
  EXPECT_EQ(full.at("frame"),
            (bj::object{{"x", 1.0}, {"y", nullptr}, {"width", 3.0}, {"height", nullptr}}));
  EXPECT_EQ(full.at("delivery"), "delivered_verified");
  EXPECT_EQ(full.at("alreadySatisfied"), false);
}

TEST(ActionReceiptsTest, ClipboardReceipts) {
  ClipboardTextReceipt t{"clip", 3, 6, -1, true, {}, true, {}, {}, "notes"};
  EXPECT_EQ(clipboard_text_receipt_json(t), (bj::object{{"strategy", "clip"},
                                                        {"charCount", 3},
                                                        {"byteCount", 6},
                                                        {"changeCount", -1},
                                                        {"targetMatched", true},
                                                        {"hitTestPassed", nullptr},
                                                        {"actionPerformed", true},
                                                        {"verified", nullptr},
                                                        {"blockerCode", nullptr},
                                                        {"targetSummary", "notes"}}));
  ClipboardImageReceipt i{"img", "png", 10, 2, {}, {}, {}, {}, "blocked", {}};
  const bj::object image = clipboard_image_receipt_json(i);
  EXPECT_EQ(image.at("fileExtension"), "png");
  EXPECT_EQ(image.at("blockerCode"), "blocked");
  EXPECT_EQ(image.size(), 10u);
}

TEST(ActionReceiptsTest, DeliveryJudgement) {
  struct Case {
    std::string receipt;
    bool performed;
    DeliveryBlock block;
  };
  const Case cases[] = {
      {R"({"delivery":"delivered_verified"})", true, {"delivered_verified", false, false}},
      {R"({"delivery":"delivered_verified"})", false, {"not_delivered", true, false}},
      {R"({"alreadySatisfied":true})", true, {"not_delivered", true, true}},
      {R"({"alreadySatisfied":true,"delivery":"delivered_verified"})",
       false,
       {"not_delivered", true, true}},
      {R"({"alreadySatisfied":false,"delivery":"delivered_verified"})",
       true,
       {"delivered_verified", false, false}},
      {R"({"alreadySatisfied":false})", false, {"not_delivered", true, false}},
      {R"({"alreadySatisfied":"yes","delivery":"DELIVERED_VERIFIED"})",
       true,
       {"delivered_unverified", false, false}},
      {R"([1])", true, {"delivered_unverified", false, false}},
      {R"("delivered_verified")", false, {"not_delivered", true, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge_delivery(*json::parse(c.receipt), c.performed), c.block)
        << c.receipt << " " << c.performed;
  }
}

}  // namespace
}  // namespace nuvra::commands::computer_use
