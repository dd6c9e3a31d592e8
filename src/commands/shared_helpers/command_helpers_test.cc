/*
 * Exercises the text extraction and the recheck guard on literal JSON. A lambda reader stands in
 * for stored documents and logs each call, which lets the guard test tell outcomes decided from
 * the request alone from those that read a document.
 */
#include "commands/shared_helpers/command_helpers.h"

#include <gtest/gtest.h>

#include "utils/json_reader.h"

namespace nuvra::commands::shared_helpers {
namespace {

// The result is unwrapped without a check, so the literals must be valid JSON.
boost::json::value parse(std::string_view text) { return json::parse(text).value(); }

TEST(ContentPartTextTest, OnlyTextPartsWithTextYieldIt) {
  auto content = parse(R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text"},)"
                       R"({"type":"Text","text":"b"},{"type":"text","text":"c"},"x",)"
                       R"({"type":"text","text":3}])");
  // The dropped parts are, in order, another type, a missing text, a type in the wrong case, a
  // bare string and a numeric text.
  EXPECT_EQ(content_texts(content), (std::vector<std::string>{"a", "c"}));
}

TEST(RecheckGuardTest, OnlyTheFirstIssueIsLookedUpWithBothBaselines) {
  std::vector<std::string> asked;
  VisualCriticDocumentReader reader =
      [&](std::string_view, std::string_view) -> Result<std::optional<boost::json::value>> {
    asked.emplace_back("read");
    return std::optional<boost::json::value>(parse(
        R"({"issues":[{"id":"i0","frame":-1},{"id":"i1","frame":42},{"id":"i1","frame":7}]})"));
  };
  auto none = visual_critic_recheck_guard({{}, std::nullopt, std::nullopt}, reader);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto refused = visual_critic_recheck_guard({{"i1"}, "r1", std::nullopt}, reader);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "video_visual_critic_recheck_baseline_required");
  // Must stay ahead of the next guard call, which adds to the log.
  EXPECT_TRUE(asked.empty()) << "nothing is read";
  auto found = visual_critic_recheck_guard({{"i1", "i0"}, "r1", "j1"}, reader);
  ASSERT_TRUE(found && *found);
  // The fixture holds i1 twice, with 42 and then 7, and the earlier one wins.
  EXPECT_EQ(**found, (RecheckFrame{true, 42}));
  auto negative = visual_critic_recheck_guard({{"i0"}, "r1", "j1"}, reader);
  EXPECT_EQ(**negative, RecheckFrame{});
  // With no reader passed, the default one reports that no document is stored.
  auto missing = visual_critic_recheck_guard({{"i1"}, "r1", "j1"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "video_visual_critic_recheck_report_missing");
}

}  // namespace
}  // namespace nuvra::commands::shared_helpers
