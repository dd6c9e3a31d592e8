// Clip counts read from prompts and the duration limits of one clip.
#include "commands/capability_runtime/video_auto_edit/planner_request.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

namespace bj = boost::json;

TEST(RequestedOutputCount, Table) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"剪 3 条", 3},        {"三个", 3},          {"十二条", 12},
      {"二十条", 20},        {"三十五个", 20},     {"0条", 1},
      {"120条", 20},         {"make 5 short vertical clips", 5},
      {"100 clips", std::nullopt}, {"Make 7 Reels", 7}, {"just cut it", std::nullopt},
      {"两段", 2},           {"十三集", 13},
  };
  for (const auto& [prompt, expected] : cases) {
    EXPECT_EQ(requested_output_count(prompt), expected) << prompt;
  }
  EXPECT_EQ(parse_chinese_count("九十九"), 99u);
  EXPECT_EQ(parse_chinese_count("十十十"), std::nullopt);
  EXPECT_EQ(parse_chinese_count("百"), std::nullopt);
}

TEST(DurationLimits, Table) {
  struct Case {
    std::string request;
    double max_ms, min_ms;
  };
  const std::vector<Case> cases = {
      {"{}", 90000, 29250},
      {R"({"targetDurationSeconds":10})", 10000, 8000},
      {R"({"constraints":{"maxDurationSeconds":"60"}})", 90000, 29250},
      {R"({"maxDurationSeconds":"60"})", 60000, 29250},
      {R"({"constraints":{"maxDurationSeconds":1000,"minDurationSeconds":1}})", 240000, 4000},
      {R"({"minDurationSeconds":" 200 ","targetDurationSeconds":500})", 240000, 180000},
      {R"({"targetDurationSeconds":200})", 200000, 58500},
      {"[1]", 90000, 29250},
  };
  for (const Case& c : cases) {
    const bj::value request = bj::parse(c.request);
    EXPECT_EQ(auto_edit_max_duration_ms(request), c.max_ms) << c.request;
    EXPECT_EQ(auto_edit_min_duration_ms(request), c.min_ms) << c.request;
  }
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit
