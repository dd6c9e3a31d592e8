// Visual reviews of rendered slides: the prompt, the answer's limits, and the attempts against a
// scripted model.
#include "commands/chat_vision/presentation_visual_review.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/page_playtest/image_intake.h"
#include "platform/override.h"
#include "testing/commands/command_cases.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::commands::chat_vision {
namespace {

namespace bj = boost::json;

// Checks the prompt text, the answer validator and whole review runs, the latter mostly against a
// scripted model that a ScopedOverride puts in the client's place for one scope. The scripted
// model records each prompt, then replays its listed answers in order or waits to be cancelled, so
// a test sets answers_ or hang_ before the review starts and reads prompts_ after it returns.
// Valid answers come from one builder, and the tests bend them one property at a time. The fixture
// writes real PNG files because the review reports a hash of each picture it admitted.
class ScriptedReviewModel final : public VisualModelClient {
 public:
  Result<VisualModelReply> run_visual_model_request(
      const VisualModelRequest& request) const override {
    // Held for the whole call, the hang included, so prompts_ stays consistent if the review calls
    // from another thread.
    std::lock_guard lock(mutex_);
    prompts_.push_back(request.prompt);
    // Ends only when the caller cancels, polled every 5 ms; a review that never cancelled would
    // hang the test here.
    if (hang_) {
      while (!request.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return fail("cancelled");
    }
    // The prompt is already recorded, so call n reads answer n - 1 and the last answer repeats:
    // with two answers, calls 1, 2 and 3 read entries 0, 1 and 1. With an empty list size() - 1
    // wraps to the largest value, and at() then throws.
    const std::string answer = answers_.at(std::min(prompts_.size() - 1, answers_.size() - 1));
    // The retry test expects "prov" as the provider id and "sse", passed in extra, as the
    // transport.
    return VisualModelReply{.text = answer, .provider_id = "prov", .model = "vision-2",
                            .extra = "sse", .usage = bj::object{{"inputTokens", 10}}};
  }
  // Mutable because the client's request method is const yet has to lock and record.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> prompts_;
  std::vector<std::string> answers_;
  bool hang_ = false;
};

// Four bytes per pixel, all 90, so 128 x 72 takes 36864 bytes. Equal sizes must give equal PNG
// bytes, since a test hashes a second encoding and compares it with the file's hash.
std::string review_png(std::uint32_t w, std::uint32_t h) {
  page_playtest::RgbaImage image{w, h, std::vector<std::uint8_t>(w * h * 4, 90)};
  auto png = page_playtest::encode_png(image);
  return std::string(png->begin(), png->end());
}

// The defaults form an answer the validator accepts: a high score, no issues and no repair text.
// Indices are written in the order given.
std::string answer_for(std::initializer_list<std::uint32_t> indices, double score = 9,
                       std::string status = "passed") {
  bj::array slides;
  for (std::uint32_t i : indices)
    slides.emplace_back(bj::object{{"slideIndex", i}, {"observedLayout", "two columns"},
                                   {"score", score}, {"issues", bj::array()},
                                   {"revisionInstructions", ""}, {"reduceTextDensity", false}});
  return bj::serialize(bj::object{{"status", status}, {"summary", "Fine."}, {"slides", slides}});
}

class PresentationVisualReviewTest : public nuvra::testing::CommandTest {
 protected:
  // The file name comes from the index, so repeating an index would overwrite the same picture.
  PresentationVisualReviewInput input_with_slides(std::initializer_list<std::uint32_t> indices) {
    PresentationVisualReviewInput in;
    in.brief = "Revenue grew 12% in Q3.";
    for (std::uint32_t i : indices) {
      const auto path = temp_path() / ("slide-" + std::to_string(i) + ".png");
      // The temporary stream closes at the end of the statement, so the file is complete before
      // its path is handed on. Binary mode keeps the PNG bytes untranslated.
      std::ofstream(path, std::ios::binary) << review_png(128, 72);
      in.slide_images.push_back({i, path.string()});
    }
    return in;
  }
};

TEST_F(PresentationVisualReviewTest, ThePromptNamesTheImagesAndCarriesACompleteExample) {
  PresentationVisualReviewInput in;
  // The gap between 3 and 5 matters: a prompt that renumbered the slides from 1 would fail here.
  in.slide_images = {{3, "/a.png"}, {5, "/b.png"}};
  in.reference_images = {{"/r.png", "brand"}, {"/s.png", std::nullopt}};
  in.brief = "  the brief  ";
  const std::string prompt = build_visual_review_prompt(in);
  // References count from 1 on their own, whatever the slide indices are, and one without a label
  // is called "style reference".
  EXPECT_NE(prompt.find("Images are ordered: slide 3, slide 5, reference 1 (brand), reference 2 "
                        "(style reference). The slideIndex values MUST be exactly [3, 5]; do not "
                        "renumber them"),
            std::string::npos);
  // The match is on exact text, so the key order of the example is fixed too. The closing comma
  // shows that another slide follows the first.
  EXPECT_NE(prompt.find(R"(complete example: {"slides":[{"issues":[],"observedLayout":"Describe this current image before judging it","reduceTextDensity":false,"revisionInstructions":"","score":8,"slideIndex":3},)"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find(R"(Use status "passed" or "needs_revision".)"), std::string::npos);
  // The brief comes last and keeps its surrounding spaces, so it is not trimmed.
  EXPECT_TRUE(prompt.ends_with("\nBrief data:   the brief  "));
}

TEST_F(PresentationVisualReviewTest, AnswersAreHeldToTheirLimits) {
  const std::vector<VisualReviewSlideImage> slides{{3, "/a.png"}, {4, "/b.png"}};
  auto fenced = validate_visual_review_response("```json\n" + answer_for({3, 4}) + "\n```", slides);
  ASSERT_TRUE(fenced.has_value()) << fenced.error().text();
  EXPECT_EQ(fenced->status, "passed");

  // Only the start of each error is compared, which leaves the parser's own wording free to vary.
  struct Case {
    std::string answer;
    std::string error_start;
  };
  bj::value low = *nuvra::json::parse(answer_for({3, 4}));
  // A score of 9 with no issues, yet a request for less text: the two do not fit together, and the
  // answer is refused with max_issues=0.
  low.at("slides").at(0).as_object()["score"] = 9;
  low.at("slides").at(0).as_object()["reduceTextDensity"] = true;
  const Case cases[] = {
      {std::string(32001, ' '), "visual_review_response_invalid"},
      {"```json\n" + answer_for({3, 4}), "visual_review_response_invalid:json=Syntax:line=1:column=1:"},
      {R"({"status":"passed","summary":"x","slides":[{"slideIndex":3}]})",
       "visual_review_response_invalid:json=Data:"},
      {answer_for({3, 5}),
       "visual_review_response_invalid:summary_chars=5:slides=2:expected=2:indices_match=false:"},
      {bj::serialize(low), "visual_review_response_invalid:summary_chars=5:slides=2:expected=2:indices_match=true:max_issues=0"},
      {answer_for({3, 4}, 9, "great"), "visual_review_response_invalid:summary_chars="},
  };
  for (const Case& c : cases) {
    auto refused = validate_visual_review_response(c.answer, slides);
    ASSERT_FALSE(refused.has_value()) << c.answer.substr(0, 60);
    EXPECT_TRUE(refused.error().text().starts_with(c.error_start)) << refused.error().text();
  }
  // A low score with a located issue and a repair is valid, and the review needs revision.
  bj::value revised = *nuvra::json::parse(answer_for({3, 4}));
  auto& first = revised.at("slides").at(0).as_object();
  first["score"] = 7.5;
  first["issues"] = bj::array{"Title wraps: 'Q3' / 'results'"};
  first["revisionInstructions"] = "Widen the title box.";
  auto needs = validate_visual_review_response(bj::serialize(revised), slides);
  ASSERT_TRUE(needs.has_value()) << needs.error().text();
  // The answer itself still says "passed", so the validated status follows from the slides and not
  // from the model's own verdict.
  EXPECT_EQ(needs->status, "needs_revision");
}

TEST_F(PresentationVisualReviewTest, AnInvalidFirstAnswerIsRetriedOnceWithItsReason) {
  ScriptedReviewModel model;
  // The first entry fails as JSON and the second covers both slides, so exactly one retry is
  // needed.
  model.answers_ = {"not json at all", answer_for({1, 2})};
  platform::ScopedOverride<VisualModelClient> use(model);
  const PresentationVisualReviewInput in = input_with_slides({1, 2});
  const PresentationVisualReviewOutput out = review_presentation_visually(in);
  EXPECT_EQ(out.status, "ready");
  // The first failure stays in the attempts only; a review that ends ready carries no reason code.
  EXPECT_EQ(out.reason_code, std::nullopt);
  ASSERT_EQ(out.attempts.size(), 2u);
  EXPECT_TRUE(std::string_view(out.attempts[0].at("reasonCode").as_string())
                  .starts_with("visual_review_response_invalid:json=Syntax"));
  EXPECT_EQ(out.attempts[1].at("status"), "ready");
  ASSERT_EQ(model.prompts_.size(), 2u);
  // The retry prompt tells the model why its previous answer was refused.
  EXPECT_NE(model.prompts_[1].find("\nThe previous answer failed validation: visual_review_response_invalid:json=Syntax"),
            std::string::npos);
  EXPECT_EQ(out.provider_id, "prov");
  EXPECT_EQ(out.transport, "sse");
  ASSERT_EQ(out.image_evidence.size(), 2u);
  EXPECT_EQ(out.image_evidence[0].sha256, sha256_hex_of_bytes(review_png(128, 72)));
  EXPECT_EQ(out.review->slides.size(), 2u);
}

TEST_F(PresentationVisualReviewTest, ASlowModelOrABadInputBlocksTheReview) {
  ScriptedReviewModel hanging;
  hanging.hang_ = true;
  {
    platform::ScopedOverride<VisualModelClient> use(hanging);
    // The 50 ms bound replaces the default of 185 s, so the hanging model is cancelled quickly.
    // One recorded attempt shows that a timeout is not retried.
    const auto out = review_presentation_visually(input_with_slides({1}), std::chrono::milliseconds(50));
    EXPECT_EQ(out.status, "blocked");
    EXPECT_EQ(out.reason_code, "visual_review_model_timeout");
    EXPECT_EQ(out.attempts.size(), 1u);
  }
  PresentationVisualReviewInput duplicate = input_with_slides({2});
  // The copy has the same index and path. The refusal comes before any picture is admitted or any
  // model asked, hence no evidence and no attempts.
  duplicate.slide_images.push_back(duplicate.slide_images.front());
  const auto refused = review_presentation_visually(duplicate);
  EXPECT_EQ(refused.reason_code, "visual_review_duplicate_slide");
  EXPECT_TRUE(refused.attempts.empty());
  EXPECT_TRUE(refused.image_evidence.empty());

  // The build's own model client has no credential: a blocked answer through the command.
  const PresentationVisualReviewInput in = input_with_slides({1});
  // The input leaves out referenceImages, which the record fills with its default.
  auto answered = call("presentation_visual_review",
                       bj::serialize(bj::object{{"input", bj::object{{"slideImages", bj::array{bj::object{{"slideIndex", 1}, {"path", in.slide_images[0].path}}}},
                                                                      {"brief", in.brief}}}}));
  // A blocked review is still a successful command; the block is reported inside the record.
  ASSERT_TRUE(answered.ok) << answered.error();
  // The record lists usage first but omits it when there is none, so attempts opens the text.
  EXPECT_TRUE(answered.json.starts_with(R"({"attempts":[{"attempt":1,)")) << answered.json;
  EXPECT_NE(answered.json.find(R"("status":"blocked","coverage":"whole_slide_images")"), std::string::npos);
}

TEST(NumberedReferenceLines, CountOnFromTheStartAndNameUnlabelledReferences) {
  const std::vector<VisualReviewReferenceImage> refs = {{"a.png", "brand palette"},
                                                        {"b.png", std::nullopt}};
  // The start is how many pictures came before: 2 makes the first reference number 3. An empty
  // list gives no lines, whatever the start.
  const struct {
    std::size_t start;
    std::vector<VisualReviewReferenceImage> refs;
    std::vector<std::string> lines;
  } cases[] = {
      {2, refs, {"reference 3 (brand palette)", "reference 4 (style reference)"}},
      {0, refs, {"reference 1 (brand palette)", "reference 2 (style reference)"}},
      {5, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(numbered_reference_lines(c.start, c.refs), c.lines);
  }
}

}  // namespace
}  // namespace nuvra::commands::chat_vision
