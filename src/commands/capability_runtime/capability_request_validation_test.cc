/*
 * Checks capability request validation against the built-in catalog: how a target is chosen, which
 * issues come out and in which order, and how requests and reports map to JSON. Requests go
 * through the fixture's check(), which fills the request record and returns the whole report, and
 * codes() cuts the issues down to their codes so that one comparison covers both content and
 * order. The catalog is a fixture member, so the calls of one test share it and the next test gets
 * a fresh one.
 */
#include "commands/capability_runtime/capability_request_validation.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace wc = domain::workflow_capabilities;

std::vector<std::string> codes(const CapabilityRequestValidation& v) {
  std::vector<std::string> out;
  for (const auto& i : v.issues) out.push_back(i.code);
  return out;
}

class CapabilityRequestValidationTest : public ::testing::Test {
 protected:
  CapabilityRequestValidation check(std::string capability, std::optional<std::string> target,
                                    std::optional<bj::value> input = std::nullopt) {
    return validate_capability_request_against_catalog(
        catalog_, ValidateCapabilityRequestInput{std::move(capability), std::move(target),
                                                 std::move(input), std::nullopt});
  }
  wc::CapabilityCatalog catalog_ = wc::build_builtin_capability_catalog();
};

TEST_F(CapabilityRequestValidationTest, TheDefaultTargetIsTheFirstOfTheCapability) {
  // The padded name shows that the report holds the trimmed capability. With no input given, the
  // target's check still runs and asks for the messages.
  const auto v = check("  chat.generate ", std::nullopt);
  EXPECT_EQ(v.capability_id, "chat.generate");
  EXPECT_EQ(v.target_id, "gateway.chat.default");
  ASSERT_TRUE(v.resolved_target);
  EXPECT_EQ(v.resolved_target->target_id, "gateway.chat.default");
  EXPECT_EQ(codes(v), (std::vector<std::string>{"input_field_required"}));
  EXPECT_EQ(v.issues[0].field, "input.messages");
  EXPECT_FALSE(v.valid);
}

TEST_F(CapabilityRequestValidationTest, TargetsResolveByTheirRules) {
  struct Case {
    std::string capability;
    std::optional<std::string> target;
    std::vector<std::string> codes;
    std::optional<std::string> resolved;  // the resolved target's id
    std::optional<std::string> provider;
  };
  // No row sends an input, so a resolved media target shows up by its lone prompt_required and an
  // unresolved one by target_unknown. The first row pins the order: capability issue first, then
  // target issue. The bare "gateway.image." row shows that nothing need follow the prefix.
  const std::vector<Case> cases = {
      {"", "no.such.target", {"capability_id_required", "target_unknown"}, {}, {}},
      {"   ", std::nullopt, {"capability_id_required"}, {}, {}},
      {"no.such.capability", std::nullopt, {"capability_unknown"}, {}, {}},
      {"image.generate", "gateway.image.custom", {"prompt_required"}, "gateway.image.custom", {}},
      {"image.generate", "gateway.image.", {"prompt_required"}, "gateway.image.", {}},
      {"image.generate", "nuvra.media.image.other", {"prompt_required"},
       "nuvra.media.image.other", {}},
      {"image.generate", "gateway.video.custom", {"target_unknown"}, {}, {}},
      {"video.generate", "gateway.image.custom", {"target_unknown"}, {}, {}},
      {"video.generate", "gateway.video.custom", {"prompt_required"}, "gateway.video.custom", {}},
      {"chat.generate", "gateway.video.custom", {"target_unknown"}, {}, {}},
      {"image.generate", "gateway.chat.default", {"target_unknown"}, {}, {}},
  };
  for (const Case& c : cases) {
    const auto v = check(c.capability, c.target);
    EXPECT_EQ(codes(v), c.codes) << c.capability << " / " << c.target.value_or("-");
    EXPECT_EQ(v.resolved_target ? std::optional(v.resolved_target->target_id) : std::nullopt,
              c.resolved)
        << c.capability;
    // Only rows that name a target pin the echoed id here.
    EXPECT_EQ(v.target_id, c.target.has_value() ? c.target : v.target_id);
    EXPECT_EQ(v.valid, c.codes.empty());
  }
  // A target made on the spot has limits but no provider, unlike the listed default in the next
  // test.
  const auto video = check("video.generate", "gateway.video.custom");
  ASSERT_TRUE(video.resolved_target);
  EXPECT_FALSE(video.resolved_target->provider_id);
  EXPECT_EQ(video.resolved_target->input.duration_seconds_max, 120u);
  EXPECT_EQ(video.resolved_target->input.max_media_assets, 12u);
}

TEST_F(CapabilityRequestValidationTest, TargetsAreTrimmedForTheLookupOnly) {
  const auto v = check("video.generate", "  nuvra.media.video.default ",
                       bj::parse(R"({"prompt":"waves"})"));
  ASSERT_TRUE(v.resolved_target);
  EXPECT_EQ(v.target_id, "  nuvra.media.video.default ");
  EXPECT_TRUE(v.resolved_target->provider_id.has_value());
  // Three spaces count as no target for the lookup, so the default is taken, yet they come back
  // unchanged.
  const auto blank = check("chat.generate", "   ");
  EXPECT_EQ(blank.target_id, "   ");
  ASSERT_TRUE(blank.resolved_target);
  EXPECT_EQ(blank.resolved_target->target_id, "gateway.chat.default");
  // One character over the limit of 8000 that an image target made on the spot gets.
  std::string long_prompt(8001, 'x');
  const auto too_long =
      check("image.generate", "gateway.image.x", bj::value(bj::object{{"prompt", long_prompt}}));
  EXPECT_EQ(codes(too_long), (std::vector<std::string>{"prompt_too_long"}));
}

TEST_F(CapabilityRequestValidationTest, TheReportIsWrittenInItsKeyOrder) {
  // An unresolved target is written as null, not left out, so the key order holds for failed
  // requests too.
  const std::string text = to_json_text(check("", "nope"));
  EXPECT_TRUE(text.starts_with(
      R"({"schemaVersion":1,"valid":false,"capabilityId":"","targetId":"nope","issues":[)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(],"resolvedTarget":null})")) << text;
  // A request may also come as an array read by position, and then all four places must be there,
  // null or not; three are refused.
  auto array_form = from_json_value<ValidateCapabilityRequestInput>(
      bj::parse(R"(["chat.generate",null,null,null])"));
  EXPECT_TRUE(array_form);
  auto short_form =
      from_json_value<ValidateCapabilityRequestInput>(bj::parse(R"(["chat.generate",null,null])"));
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error().text(),
            "invalid length 3, expected struct ValidateCapabilityRequestInput with 4 elements");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
