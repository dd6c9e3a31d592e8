// The presentation runner's routes, contract and failure codes, with the runtime request and
// the visual model scripted.
#include "commands/chat_vision/presentation_structured_text.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/chat/runtime_text_prompt.h"
#include "commands/page_playtest/image_intake.h"
#include "platform/override.h"
#include "testing/commands/command_cases.h"

namespace nuvra::commands::chat_vision {
namespace {

// Stands in for the visual client. It records the request before deciding on failure, so refused
// calls can be inspected too; last_ is mutable because the overridden method is const.
class EchoVisualModel final : public VisualModelClient {
 public:
  Result<VisualModelReply> run_visual_model_request(
      const VisualModelRequest& request) const override {
    last_ = request;
    if (failure_) return fail(*failure_);
    return VisualModelReply{.text = "{\"ok\":true}", .provider_id = "p", .model = "m",
                            .extra = "json", .usage = boost::json::object{{"outputTokens", 3}}};
  }
  mutable VisualModelRequest last_;
  std::optional<std::string> failure_;
};

class PresentationStructuredTextTest : public nuvra::testing::CommandTest {
 protected:
  std::string slide_file(const std::string& name) {
    // Four bytes per pixel, so 96 × 64 × 4 = 24576 bytes, each set to 40.
    page_playtest::RgbaImage image{96, 64, std::vector<std::uint8_t>(96 * 64 * 4, 40)};
    auto png = page_playtest::encode_png(image);
    const auto path = temp_path() / name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << std::string(png->begin(), png->end());
    return path.string();
  }
};

TEST_F(PresentationStructuredTextTest, TheRuntimeRouteWrapsThePromptInTheContract) {
  std::string seen;
  const StructuredTextRequest runtime = [&](std::string_view prompt) -> Result<RuntimeStructuredAnswer> {
    // Filled in before the run returns, since the route waits for the answer; the view is copied
    // because it need not outlive the request.
    seen = std::string(prompt);
    return RuntimeStructuredAnswer{"{}", "openai", "gpt"};
  };
  PresentationStructuredTextInput in;
  in.prompt = "  make a deck  ";
  auto out = run_presentation_structured_text(in, runtime);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, "ready");
  EXPECT_EQ(out->provider_id, "openai");
  // The runtime answer has no usage field, so this route leaves it unset.
  EXPECT_FALSE(out->usage.has_value());
  EXPECT_TRUE(seen.starts_with("Nuvra Presentation Structured Runner Contract:\n- Return one valid JSON object only.\n"));
  EXPECT_TRUE(seen.ends_with("\n\nrunnerKind: presentation_runner\nturnId: unknown\nslideIndex: n/a\n\nRunner prompt:\nmake a deck"))
      << seen;

  // Whitespace alone trims to nothing, which is the one case that returns an error instead of a
  // record.
  EXPECT_EQ(run_presentation_structured_text(PresentationStructuredTextInput{.prompt = " \n "}, runtime)
                .error().text(),
            "prompt is required");
  // Exactly at the limit. This would be refused if the contract's own lines were counted, and one
  // more character below tips it over.
  in.prompt = std::string(120000, 'x');
  EXPECT_EQ(run_presentation_structured_text(in, runtime)->status, "ready");
  in.prompt += "x";
  EXPECT_EQ(run_presentation_structured_text(in, runtime)->reason_code, "prompt_too_large");
}

TEST_F(PresentationStructuredTextTest, RuntimeFailuresAreClassified) {
  // Each row feeds one error text through the runtime route. The two-line rows check both steps of
  // classification: falling back to the whole text, and letting the first line win.
  const std::pair<std::string, std::string> cases[] = {
      {"Nuvra Runtime text model is not configured", "model_not_configured"},
      {"something went wrong\nHTTP 401 from provider", "model_auth_failed"},
      {"Rate limit hit\nhttp 401", "model_rate_limited_or_suspended"},
      {"provider said 余额不足", "model_billing_unavailable"},
      {"stopped: output_truncated", "model_output_truncated"},
      {"no endpoints found for model", "model_endpoint_unavailable"},
      {"odd", "model_call_failed"},
  };
  for (const auto& [error, code] : cases) {
    const StructuredTextRequest runtime = [&](std::string_view) -> Result<RuntimeStructuredAnswer> {
      // The text is passed as an argument, not as the format string, so braces in it would not be
      // interpreted.
      return fail("{}", error);
    };
    auto out = run_presentation_structured_text({.prompt = "p"}, runtime);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->status, "blocked");
    EXPECT_EQ(out->reason_code, code) << error;
    EXPECT_FALSE(out->message.value_or("").empty());
  }
  // Captures nothing on purpose: with a 20 ms bound the task is given up while it still sleeps,
  // and it may outlive this test's locals.
  const StructuredTextRequest slow = [](std::string_view) -> Result<RuntimeStructuredAnswer> {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return RuntimeStructuredAnswer{};
  };
  StructuredTextBounds bounds;
  bounds.runtime = std::chrono::milliseconds(20);
  EXPECT_EQ(run_presentation_structured_text({.prompt = "p"}, slow, bounds)->reason_code, "model_timeout");
}

TEST_F(PresentationStructuredTextTest, ExplicitAndVisualRoutesAskTheVisualModel) {
  EchoVisualModel model;
  // Declared after the model, so the override is removed before the model it refers to is
  // destroyed.
  platform::ScopedOverride<VisualModelClient> use(model);
  // Neither a selection nor a runtime request is given; the kind alone sends this to the visual
  // client, with the doubled output limit.
  auto source = run_presentation_structured_text({.prompt = "p", .runner_kind = "source_program"});
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->status, "ready");
  EXPECT_EQ(source->transport, "json");
  EXPECT_EQ(model.last_.max_output_tokens, 32768u);
  EXPECT_EQ(model.last_.provider_id, std::nullopt);

  PresentationStructuredTextInput selected{.prompt = "p", .model_selection = PresentationReviewModelSelection{"prov", "m1"}};
  // The selection is present but the kind is absent, so the call is refused before the client is
  // asked.
  EXPECT_EQ(run_presentation_structured_text(selected)->reason_code, "review_model_selection_invalid");
  selected.runner_kind = "content_review";
  ASSERT_EQ(run_presentation_structured_text(selected)->status, "ready");
  EXPECT_EQ(model.last_.model, "m1");
  EXPECT_EQ(model.last_.max_output_tokens, 16384u);
  // A code without a row in the message table has to come through unchanged, with the route's
  // general message.
  model.failure_ = "visual_review_rate_limited";
  auto refused = run_presentation_structured_text(selected);
  EXPECT_EQ(refused->reason_code, "visual_review_rate_limited");
  EXPECT_EQ(refused->message, "The selected model could not complete independent source review.");
  // The failure would otherwise persist and break the visual cases below.
  model.failure_.reset();

  PresentationVisualReviewInput context;
  context.brief = "brief";
  // Slide entries start with the index and then the path, whereas the reference entries further
  // down start with the path.
  context.slide_images = {{3, slide_file("s3.png")}};
  // Index 4 does not match the attached image of slide 3, so the first run is refused; setting it
  // to 3 makes the same input valid.
  PresentationStructuredTextInput visual{.prompt = "p", .runner_kind = "slide", .slide_index = 4,
                                         .visual_context = context};
  EXPECT_EQ(run_presentation_structured_text(visual)->reason_code, "visual_revision_context_invalid");
  visual.slide_index = 3;
  auto current = run_presentation_structured_text(visual);
  ASSERT_EQ(current->status, "ready") << current->reason_code.value_or("");
  EXPECT_EQ(current->visual_evidence->coverage, "whole_slide_images");
  EXPECT_EQ(model.last_.image_payloads.size(), 1u);
  EXPECT_TRUE(model.last_.prompt.starts_with("Attached image 1 is the last actual exported page;"));

  PresentationVisualReviewInput references;
  references.brief = "brief";
  // No slide images at all, so a deck run enters reference mode, while content_review with
  // identical images is refused.
  references.reference_images = {{slide_file("r1.png"), "brand"}, {slide_file("r2.png"), std::nullopt}};
  auto deck = run_presentation_structured_text({.prompt = "p", .runner_kind = "deck", .visual_context = references});
  ASSERT_EQ(deck->status, "ready") << deck->reason_code.value_or("");
  EXPECT_EQ(deck->visual_evidence->coverage, "reference_images");
  auto review = run_presentation_structured_text({.prompt = "p", .runner_kind = "content_review", .visual_context = references});
  EXPECT_EQ(review->reason_code, "visual_revision_context_invalid");
}

TEST_F(PresentationStructuredTextTest, WithoutAConfiguredModelTheCommandIsBlocked) {
  // Pins the exact error text, because the route finds this case by searching for "not configured"
  // in it.
  auto direct = chat::run_structured_text_model_request("{}", std::nullopt, true, 180000);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().text(), "Nuvra Runtime text model is not configured");
  auto out = call("presentation_structured_text", R"({"input":{"prompt":"plan a deck"}})");
  ASSERT_TRUE(out.ok) << out.error();
  // usage is left out when unset, so schemaVersion comes first, while the other empty fields
  // appear as null. The compared prefix ends before the message, whose wording may change freely.
  EXPECT_TRUE(out.json.starts_with(R"({"schemaVersion":1,"status":"blocked","text":null,"providerId":null,"model":null,"reasonCode":"model_not_configured",)"))
      << out.json;
}

}  // namespace
}  // namespace nuvra::commands::chat_vision
