// Reading the execution target plan of a capsule: both forms, its number limits and refusals.
#include "domain/app_capsules/records.h"

#include <gtest/gtest.h>

#include "utils/json_reader.h"

namespace nuvra::domain::app_capsules {
namespace {

// Returns an empty string when the text reads as a plan, otherwise the error text. `*out` is
// written on success alone, so after a refusal the caller's plan still holds its defaults.
std::string read_plan(const std::string& text, AppCapsuleExecutionTargetPlan* out = nullptr) {
  auto read = from_json_text<AppCapsuleExecutionTargetPlan>(text);
  if (!read) return read.error().text();
  if (out != nullptr) *out = *read;
  return "";
}

TEST(AppCapsuleExecutionTargetPlanTest, ReadsObjectsAndArraysAndRefusesWhatIsNoPlan) {
  // `head` and `flags` both end in a comma, so a case can put its own `priority` between them and
  // must close the object with one more key.
  const std::string head = R"("target":"provider_api","label":"API",)";
  const std::string flags =
      R"("requiresCredential":true,"requiresLocalCommand":false,"usesBrowser":true,)";
  // The values stand in the same order as in the array form below, which carries no keys and so
  // depends on position alone.
  const AppCapsuleExecutionTargetPlan expected{"provider_api", "API", -3, true, false, true,
                                               "needs a key"};
  struct Case {
    std::string text;
    std::string error;  // empty: reads as `expected`
  };
  // Each refusal changes one thing in a readable plan. 9223372036854775808 is one more than the
  // largest signed 64-bit value, so it is a well-formed integer that still does not fit
  // `priority`.
  for (const Case& c : std::vector<Case>{
           {"{" + head + R"("priority":-3,)" + flags + R"("reason":"needs a key"})", ""},
           // Unknown keys are passed over, whatever they hold.
           {"{" + head + R"("priority":-3,"extra":{"x":[1]},)" + flags +
                R"("reason":"needs a key"})",
            ""},
           {R"(["provider_api","API",-3,true,false,true,"needs a key"])", ""},
           {"{" + head + R"("priority":-3,)" + flags + R"("other":0})", "missing field `reason`"},
           {"{" + head + R"("priority":1.5,)" + flags + R"("reason":"r"})",
            "invalid type: floating point `1.5`, expected i64"},
           {"{" + head + R"("priority":9223372036854775808,)" + flags + R"("reason":"r"})",
            "invalid value: integer `9223372036854775808`, expected i64"},
           {"{" + head + R"("priority":1,"priority":2,)" + flags + R"("reason":"r"})",
            "duplicate field `priority`"},
           {"{" + head +
                R"("priority":1,"requiresCredential":"yes","requiresLocalCommand":false,)"
                R"("usesBrowser":true,"reason":"r"})",
            "invalid type: string \"yes\", expected a boolean"},
           {R"(["provider_api","API",-3,true,false,true])",
            "invalid length 6, expected struct AppCapsuleExecutionTargetPlan with 7 elements"},
           {R"("provider_api")",
            "invalid type: string \"provider_api\", expected struct AppCapsuleExecutionTargetPlan"},
       }) {
    AppCapsuleExecutionTargetPlan plan;
    const std::string error = read_plan(c.text, &plan);
    // This is a substring search, so an error may carry more text around the expected part. An
    // empty `c.error` is found in any string, which is why accepted cases need the equality check
    // below.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.text;
      EXPECT_EQ(plan, expected) << c.text;
    }
  }
}

}  // namespace
}  // namespace nuvra::domain::app_capsules
