// The work bar's image request as the reader takes it: a prompt that must be there, every route
// and look choice optional, the array form of exactly eleven elements.
#include <gtest/gtest.h>

#include "commands/quick_entry/quick_entry_image.h"
#include "testing/record_cases.h"

namespace nuvra::commands::quick_entry {
namespace {

TEST(QuickEntryImageInput, PromptRequiredOthersOptional) {
  testing::expect_record_cases<QuickEntryGenerateImageInput>({
      {R"({"prompt":"a lamp"})", ""},
      {R"({"prompt":"","size":null,"quality":"hd","style_preset":1})", ""},
      {R"(["a lamp",null,null,null,null,null,null,"16:9",null,null,null])", ""},
      {"{}", "missing field `prompt`"},
      {R"({"prompt":null})", "invalid type: null, expected a string"},
      {R"({"prompt":"a","routeId":7})", "invalid type: integer `7`, expected a string"},
      {R"(["a lamp",null,null,null,null,null,null,null,null,null])",
       "invalid length 10, expected struct QuickEntryGenerateImageInput with 11 elements"},
  });
  auto skipped =
      from_json_text<QuickEntryGenerateImageInput>(R"({"prompt":"p","style_preset":"ink"})");
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->style_preset);
}

}  // namespace
}  // namespace nuvra::commands::quick_entry
