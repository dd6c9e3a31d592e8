// The visual critic review's own rules: the content plan it is judged against, the frame count
// of a render and the frames planned for it.
#include "commands/video_editor/project_store/visual_critic_command.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nuvra::commands::video_editor::project_store {
namespace {

namespace bj = boost::json;

// As many lower-case hexadecimal digits as a SHA-256 digest has.
const std::string kHex(64, 'a');

// A plan that meets every rule. The broken cases each start from it and change one thing, so a
// refusal can be put down to that change.
bj::value plan() {
  return bj::object{
      {"schemaVersion", "nuvra.video.visual_critic_content_plan.v1"},
      {"contentDigest", "sha256:" + kHex},
      {"singleTakeaway", "One clear takeaway"},
      {"cta", "Try it today"},
      {"proofToBeatMap",
       bj::array{bj::object{{"evidenceLabels", bj::array{"Bench chart"}},
                            {"intendedBeatIds", bj::array{"beat-1"}},
                            {"proofPointId", "proof-1"},
                            {"claim", "Twice as fast"}}}}};
}

// The reference leads into `v`, so changes made through it alter the plan itself.
bj::object& first_proof(bj::value& v) {
  return v.at("proofToBeatMap").as_array()[0].as_object();
}

TEST(VisualCriticRulesTest, ContentPlans) {
  EXPECT_TRUE(is_valid_critic_content_plan(plan()));
  struct Case {
    const char* name;
    std::function<void(bj::value&)> change;
  };
  // Each entry breaks a single rule, and its name is printed when the plan is accepted after all.
  const Case broken[] = {
      {"not an object", [](bj::value& v) { v = bj::array{}; }},
      {"schema off by one", [](bj::value& v) {
         v.as_object()["schemaVersion"] = "nuvra.video.visual_critic_content_plan.v2";
       }},
      {"digest upper case", [](bj::value& v) {
         v.as_object()["contentDigest"] = "sha256:" + std::string(64, 'A');
       }},
      {"takeaway missing", [](bj::value& v) { v.as_object().erase("singleTakeaway"); }},
      {"cta blank", [](bj::value& v) { v.as_object()["cta"] = " "; }},
      {"no proofs", [](bj::value& v) { v.as_object()["proofToBeatMap"] = bj::array{}; }},
      {"six proofs", [](bj::value& v) {
         // Repeats a proof that is valid by itself, so only the count, one over five, can refuse
         // the plan.
         bj::array six;
         for (int i = 0; i < 6; ++i) six.push_back(v.at("proofToBeatMap").as_array()[0]);
         v.as_object()["proofToBeatMap"] = six;
       }},
      {"nine labels", [](bj::value& v) {
         // Nine acceptable labels, one more than the limit; the eight at the end of this test are
         // the accepted side of the same boundary.
         bj::array labels;
         for (int i = 0; i < 9; ++i) labels.emplace_back("label");
         first_proof(v)["evidenceLabels"] = labels;
       }},
      {"claim with an address", [](bj::value& v) {
         first_proof(v)["claim"] = "see https://example.com";
       }},
      {"label is a path", [](bj::value& v) { first_proof(v)["evidenceLabels"] = bj::array{"/tmp/a.png"}; }},
      {"label in a home", [](bj::value& v) {
         // The path is not at the start, so this reaches the search inside the label and not the
         // prefix test.
         first_proof(v)["evidenceLabels"] = bj::array{"shot in /home/me"};
       }},
      {"label from home", [](bj::value& v) { first_proof(v)["evidenceLabels"] = bj::array{"~/a.png"}; }},
      {"label with a line break", [](bj::value& v) {
         first_proof(v)["evidenceLabels"] = bj::array{"two\nlines"};
       }},
      {"beat id with a space", [](bj::value& v) { first_proof(v)["intendedBeatIds"] = bj::array{"beat 1"}; }},
      {"thirteen beats", [](bj::value& v) {
         // The ids are distinct and well formed, which leaves thirteen against a limit of twelve
         // as the fault.
         bj::array beats;
         for (int i = 0; i < 13; ++i) beats.emplace_back("b" + std::to_string(i));
         first_proof(v)["intendedBeatIds"] = beats;
       }},
      {"proof id missing", [](bj::value& v) { first_proof(v).erase("proofPointId"); }},
      {"too long as text", [](bj::value& v) {
         // The member is unknown to the rules, and its 16400 characters alone exceed the 16384
         // bytes allowed for the written plan.
         v.as_object()["extra"] = std::string(16400, 'x');
       }},
  };
  for (const Case& c : broken) {
    // Built anew for each case, so one change does not carry over into the next.
    bj::value v = plan();
    c.change(v);
    EXPECT_FALSE(is_valid_critic_content_plan(v)) << c.name;
  }
  bj::value full = plan();
  bj::array eight;
  for (int i = 0; i < 8; ++i) eight.emplace_back("label " + std::to_string(i));
  first_proof(full)["evidenceLabels"] = eight;
  EXPECT_TRUE(is_valid_critic_content_plan(full));
}

TEST(VisualCriticRulesTest, FrameTiming) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> duration;
    std::optional<double> fps;
    // Empty means that no timing is expected, and `rate` is then not compared.
    std::optional<std::uint64_t> frames;
    double rate;
  };
  // 0.05 seconds at 30 frames give 1.5 and round to 2 unaided, while 0.01 seconds give 0.3 and
  // need the minimum. The 2 second cases expect 60 frames because NaN and -5 both give way to a
  // rate of 30.
  const Case cases[] = {
      {0.05, 30, 2, 30},  {0.05, std::nullopt, 2, 30}, {10, 25, 250, 25},
      {2, kNan, 60, 30},  {2, -5, 60, 30},             {0.01, 30, 2, 30},
      {0, 30, std::nullopt, 0}, {-1, 30, std::nullopt, 0}, {kNan, 30, std::nullopt, 0},
      {kInf, 30, std::nullopt, 0}, {std::nullopt, 30, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto timing = critic_frame_timing(c.duration, c.fps);
    // Must stop the test on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(timing.has_value(), c.frames.has_value());
    if (!timing) continue;
    EXPECT_EQ(timing->frame_count, *c.frames);
    // Exact equality is right here, as the rate is passed through or replaced and not calculated.
    EXPECT_EQ(timing->fps, c.rate);
  }
}

TEST(VisualCriticRulesTest, SamplePlans) {
  using Frames = std::vector<std::uint64_t>;
  struct Case {
    std::uint64_t count;
    std::optional<std::uint64_t> focus;
    Frames frames;
  };
  // With 301 frames the even samples fall on multiples of 60, so whatever else appears comes from
  // the focus. Focus 0 adds only frame 1 and focus 300 only 299, because their other entries are
  // duplicates; focus 301 is past the last frame and adds nothing. With 3 frames, rounding repeats
  // each index and the focus adds none.
  const Case cases[] = {
      {2, std::nullopt, {0, 1}},
      {301, std::nullopt, {0, 60, 120, 180, 240, 300}},
      {301, 0, {0, 1, 60, 120, 180, 240, 300}},
      {301, 100, {0, 60, 99, 100, 101, 120, 180, 240, 300}},
      {301, 300, {0, 60, 120, 180, 240, 299, 300}},
      {301, 301, {0, 60, 120, 180, 240, 300}},
      {3, 1, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    auto plan = critic_sample_plan(c.count, c.focus);
    // Stops before the plan is dereferenced and prints the error text if it was refused.
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(*plan, c.frames) << c.count;
  }
  // The two counts below the minimum; critic_frame_timing does not produce them, so the refusal is
  // tested directly.
  for (std::uint64_t count : {0u, 1u}) {
    auto refused = critic_sample_plan(count, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "video_visual_critic_sample_plan_invalid");
  }
}

}  // namespace
}  // namespace nuvra::commands::video_editor::project_store
