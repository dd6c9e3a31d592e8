/*
 * Checks how the bridge's status file decodes from JSON text, in a table of inputs with the
 * expected error, where an empty error means success. The closing checks cover a null code, a
 * surplus element and empty text.
 */
#include "domain/channel_runtime/whatsapp_qr_status.h"

#include <gtest/gtest.h>

#include "testing/record_cases.h"

namespace nuvra::domain::channel_runtime {
namespace {

TEST(WhatsappQrStatusFileTest, TheBridgesFileReadsInBothForms) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The first three fields are required in both forms, and an unknown key such as `at` is passed
  // over. The code is optional even by position, so arrays of three or four elements decode, while
  // two are too few.
  const std::vector<Case> cases = {
      {R"({"status":"starting","connected":false,"message":"preparing"})", ""},
      {R"({"status":"starting","connected":false,"message":"m","qrDataUrl":null,"at":"x"})", ""},
      {R"({"status":"waiting","connected":false,"message":"scan","qrDataUrl":"data:image/png;base64,AA"})",
       ""},
      {R"({"status":"s","message":"m"})", "missing field `connected`"},
      {R"({"connected":true})", "missing field `status`"},
      {R"({"status":"s","connected":"yes","message":"m"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"(["starting",false,"m"])", ""},
      {R"(["starting",false,"m","data:x"])", ""},
      {R"(["starting",false])",
       "invalid length 2, expected struct WhatsappQrStatusFile with 4 elements"},
      {R"("starting")", "invalid type: string \"starting\", expected struct WhatsappQrStatusFile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    nuvra::testing::expect_record_case<WhatsappQrStatusFile>(c.text, c.error);
  }
  auto none = from_json_text<WhatsappQrStatusFile>(
      R"({"status":"starting","connected":false,"message":"m","qrDataUrl":null})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->qr_data_url, std::nullopt);
  // The optional tail does not make the array open-ended: a fifth element is refused.
  EXPECT_FALSE(from_json_text<WhatsappQrStatusFile>(R"(["s",false,"m",null,1])"));
  EXPECT_FALSE(from_json_text<WhatsappQrStatusFile>(""));
}

}  // namespace
}  // namespace nuvra::domain::channel_runtime
