// Image answers: the question and admission refusals as blocked answers, the images sent to a
// fake visual model (JPEG re-encoded as PNG), the usage counts, the model bound, and the
// refusal when no vision model is configured.
#include "commands/chat_vision/chat_vision.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/page_playtest/image_intake.h"
#include "platform/override.h"
#include "platform/process.h"
#include "testing/commands/command_cases.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/runtime.h"

namespace nuvra::commands::chat_vision {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Records each request, then acts by its fields in order: `failure_` wins over `hang_`, and with
// neither set it gives the fixed reply. The interface's method is const, hence the mutable
// members.
class FakeVisualModel final : public VisualModelClient {
 public:
  Result<VisualModelReply> run_visual_model_request(
      const VisualModelRequest& request) const override {
    // Held for the whole call, hanging included, so a second call on the same fake waits for the
    // first.
    std::lock_guard lock(mutex_);
    seen_.push_back(request);
    if (failure_) return fail(*failure_);
    if (hang_) {
      while (!request.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return fail("cancelled");
    }
    // `usage_` is copied, not moved, so the same fake can answer again.
    return VisualModelReply{
        .text = "A red square.", .provider_id = "prov", .model = "vision-1", .usage = usage_};
  }
  mutable std::mutex mutex_;
  mutable std::vector<VisualModelRequest> seen_;
  std::optional<std::string> failure_;
  bool hang_ = false;
  bj::value usage_;
};

// A uniform image with all four channels at 200; 64x64 needs 64 * 64 * 4 = 16,384 bytes.
std::string png_bytes(std::uint32_t w, std::uint32_t h) {
  page_playtest::RgbaImage image{w, h, std::vector<std::uint8_t>(w * h * 4, 200)};
  auto png = page_playtest::encode_png(image);
  return std::string(png->begin(), png->end());
}

class ChatVisionTest : public nuvra::testing::CommandTest {
 protected:
  fs::path write(const std::string& name, std::string_view bytes) {
    const fs::path p = temp_path() / name;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, flushed and closed at the end of this statement, so the file is
    // complete before its path is used.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }
  ChatImageAnswer ask(std::string question, std::vector<std::string> paths,
                      std::chrono::milliseconds bound = std::chrono::seconds(185)) {
    return answer_chat_image_question({std::move(question), std::move(paths)}, bound);
  }
};

TEST_F(ChatVisionTest, QuestionAndAdmissionRefusalsAreBlockedAnswers) {
  // 64 is the smallest side admitted, so this image passes and the next, one pixel narrower, does
  // not.
  const std::string png = write("ok.png", png_bytes(64, 64)).string();
  const std::string small = write("small.png", png_bytes(63, 64)).string();
  const std::string fake = write("fake.png", "not an image at all").string();
  // Not an image either, but the size check comes before decoding, so the expected code is the
  // budget one.
  const std::string big = write("big.png", std::string(kMaxReviewImageBytes + 1, 'x')).string();
  // The folder and the link both have an image extension, so they pass the path check and reach
  // the file type check. The link points to a valid image, which shows that the link itself is
  // refused.
  fs::create_directories(temp_path() / "folder.png");
  fs::create_symlink(png, temp_path() / "link.png");
  std::string chinese;
  // Three bytes each in UTF-8: 2,500 characters pass the character limit, but their 7,500 bytes
  // exceed the byte limit in admission.
  for (int i = 0; i < 2500; ++i) chinese += "图";
  // The rows follow the order of the checks. The blank question is refused before its path is
  // looked at, and in the last row a good first image does not survive the failure of the second.
  struct Case {
    std::string question;
    std::vector<std::string> paths;
    std::string reason;
  } cases[] = {
      {" \n\t ", {"/nowhere/x.png"}, "chat_image_question_invalid"},
      {std::string(6001, 'q'), {png}, "chat_image_question_invalid"},
      {chinese, {png}, "visual_review_input_budget_invalid"},
      {"q", {}, "visual_review_input_budget_invalid"},
      {"q", {png, png, png, png}, "visual_review_input_budget_invalid"},
      {"q", {(temp_path() / "x.gif").string()}, "visual_review_image_path_invalid"},
      {"q", {"relative.png"}, "visual_review_image_path_invalid"},
      {"q", {(temp_path() / "a" / ".." / "ok.png").string()}, "visual_review_image_path_invalid"},
      {"q", {(temp_path() / "missing.webp").string()}, "visual_review_image_missing"},
      {"q", {(temp_path() / "folder.png").string()}, "visual_review_image_budget_invalid"},
      {"q", {(temp_path() / "link.png").string()}, "visual_review_image_budget_invalid"},
      {"q", {big}, "visual_review_image_budget_invalid"},
      {"q", {fake}, "visual_review_image_invalid"},
      {"q", {png, small}, "visual_review_image_dimensions_invalid"},
  };
  for (const auto& c : cases) {
    auto answer = ask(c.question, c.paths);
    // Comparing the whole text also shows that a blocked answer writes its absent fields as null
    // and keeps no images.
    EXPECT_EQ(to_json_text(answer),
              R"({"status":"blocked","text":null,"providerId":null,"model":null,"reasonCode":")" +
                  c.reason + R"(","images":[],"usage":null})")
        << c.question.substr(0, 10);
  }
  // 6000 characters pass the question check; with no vision model configured the client refuses.
  EXPECT_EQ(ask(std::string(6000, 'q'), {png}).reason_code, "visual_review_model_not_configured");
}

TEST_F(ChatVisionTest, AdmittedImagesGoToTheModelWithTheFixedPrompt) {
  const std::string png = png_bytes(64, 80);
  // The upper-case extension shows that the comparison ignores case.
  const fs::path png_path = write("a.PNG", png);
  const fs::path jpg_path = temp_path() / "b.jpg";
  // Needs ffmpeg on the machine: it draws a single red frame of 100x70 as a real JPEG, a format
  // encode_png cannot supply.
  auto made = platform::run_captured(
      {.program = "ffmpeg",
       .args = {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=100x70",
                "-frames:v", "1", jpg_path.string()}},
      std::chrono::minutes(1));
  ASSERT_TRUE(made && made->status.success());
  FakeVisualModel model;
  // Both spellings of the input count are given so that the precedence shows; there is no output
  // count at all.
  model.usage_ = bj::object{{"prompt_tokens", 12}, {"input_tokens", 99}};
  // Declared after `model`, so the override ends before the fake it points to is destroyed.
  platform::ScopedOverride<VisualModelClient> use(model);

  auto answer = ask("  What is it?  ", {png_path.string(), jpg_path.string()});
  ASSERT_EQ(answer.status, "ready") << answer.reason_code.value_or("");
  EXPECT_EQ(answer.text, "A red square.");
  EXPECT_EQ(answer.provider_id, "prov");
  EXPECT_EQ(answer.model, "vision-1");
  ASSERT_EQ(answer.images.size(), 2u);
  // PNG content is passed on byte for byte, so hash and length are those of the file written
  // above.
  EXPECT_EQ(to_json_text(answer.images[0]),
            R"({"slideIndex":null,"role":"reference","sha256":")" + sha256_hex_bytes(png) +
                R"(","width":64,"height":80,"byteLength":)" + std::to_string(png.size()) + "}");
  EXPECT_EQ(answer.images[1].width, 100);
  EXPECT_EQ(answer.images[1].height, 70);
  ASSERT_TRUE(answer.usage);
  EXPECT_EQ(answer.usage->input_tokens, 12);
  EXPECT_FALSE(answer.usage->output_tokens);

  // Read without the fake's mutex: the answer is back, so the call that filled `seen_` has ended.
  ASSERT_EQ(model.seen_.size(), 1u);
  const VisualModelRequest& sent = model.seen_[0];
  // Pins the prompt's length, so a change to its wording that alters the size has to be made here
  // as well.
  EXPECT_EQ(std::string(kImageAnswerPrompt).size(), 203u);
  EXPECT_EQ(sent.prompt, std::string(kImageAnswerPrompt) + "What is it?");
  EXPECT_EQ(sent.timeout, std::chrono::seconds(180));
  EXPECT_EQ(sent.max_output_tokens, 4096u);
  ASSERT_EQ(sent.image_payloads.size(), 2u);
  EXPECT_EQ(sent.image_payloads[0], base64_encode(png));
  auto jpeg_as_png = base64_decode(sent.image_payloads[1]);
  ASSERT_TRUE(jpeg_as_png);
  EXPECT_TRUE(jpeg_as_png->starts_with("\x89PNG")) << "JPEG content is sent re-encoded as PNG";
  // The record must describe the PNG that was sent, not the JPEG on disk.
  EXPECT_EQ(answer.images[1].sha256, sha256_hex_bytes(*jpeg_as_png));
  EXPECT_EQ(answer.images[1].byte_length, static_cast<std::int64_t>(jpeg_as_png->size()));
}

TEST_F(ChatVisionTest, AFailingOrSlowModelGivesABlockedAnswerWithoutImages) {
  const std::string png = write("a.png", png_bytes(64, 64)).string();
  static FakeVisualModel failing;  // outlives any call thread
  failing.failure_ = "visual_review_client_unavailable";
  {
    // The inner block ends this override before the hanging fake is put in place.
    platform::ScopedOverride<VisualModelClient> use(failing);
    auto answer = ask("q", {png});
    EXPECT_EQ(answer.reason_code, "visual_review_client_unavailable");
    EXPECT_TRUE(answer.images.empty());
  }
  // Static because the answer returns at the bound while the call may still be asleep between two
  // checks of `cancelled`.
  static FakeVisualModel hanging;
  hanging.hang_ = true;
  platform::ScopedOverride<VisualModelClient> use(hanging);
  // At 50 ms the wait is given up, `cancelled` turns true, and the fake, polling every 5 ms,
  // leaves its loop.
  auto answer = ask("q", {png}, std::chrono::milliseconds(50));
  EXPECT_EQ(answer.status, "blocked");
  EXPECT_EQ(answer.reason_code, "chat_image_model_timeout");
  EXPECT_TRUE(answer.images.empty());
}

// The call is work of the shared runtime: the program's stop ends a call under way (its request
// reads cancelled) and waits for it, so the caller has its answer when the stop returns. A call
// left to a thread of its own ran on into the exit while its caller waited out the bound.
TEST_F(ChatVisionTest, TheRuntimesStopEndsAModelCallUnderWay) {
  // Hangs until its request reads cancelled.
  class HangingModel final : public VisualModelClient {
   public:
    Result<VisualModelReply> run_visual_model_request(
        const VisualModelRequest& request) const override {
      // Counted before the loop, so the test can tell that the call has begun; atomic because
      // another thread reads it.
      ++calls;
      while (!request.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return fail("cancelled");
    }
    mutable std::atomic<int> calls = 0;
  };
  static HangingModel hanging;  // outlives any call
  platform::ScopedOverride<VisualModelClient> use(hanging);
  std::atomic<bool> answered = false;
  // Not atomic: it is read only after the caller thread has been joined.
  std::optional<Result<VisualModelReply>> result;
  std::thread caller([&] {
    // The 20 s bound is far longer than the wait after the stop, so an answer seen there comes
    // from the stop and not from the timeout.
    result = bounded_visual_model_call(VisualModelRequest{}, std::chrono::seconds(20), "slow");
    answered = true;
  });
  // Gives the call up to 2,000 * 5 ms = 10 s to begin; stopping earlier could refuse it before it
  // reached the client.
  for (int i = 0; i < 2000 && hanging.calls == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(hanging.calls, 1);
  runtime::Runtime::shared().stop();
  // The stop waits for the work, not for the caller thread to wake, so that thread gets up to 1 s
  // to set `answered`.
  for (int i = 0; i < 200 && !answered; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Taken before the join, after which `answered` would be true in any case.
  const bool answered_with_the_stop = answered;
  caller.join();
  // Asked once the stop has begun, nothing is called and the answer comes at once.
  auto refused = bounded_visual_model_call(VisualModelRequest{}, std::chrono::seconds(20), "slow");
  // Restarted before the expectations, since a failed ASSERT returns at once and would leave the
  // shared runtime stopped for later tests.
  runtime::Runtime::shared().start();
  EXPECT_TRUE(answered_with_the_stop);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().text(), "cancelled");
  ASSERT_FALSE(refused);
  // The prefix comes from the work name given in bounded_visual_model_call; only that part is
  // fixed here.
  EXPECT_TRUE(std::string(refused.error().text()).starts_with("visual_model_call_worker_failed: "))
      << refused.error().text();
  // Still 1: the refused call did not reach the client.
  EXPECT_EQ(hanging.calls, 1);
}

TEST(ImageAnswerUsageTest, TheFirstNonNegativeIntegerOfEachKeyListCounts) {
  // In the fourth row "output_tokens" stands first in the JSON, yet 6 is expected: precedence
  // follows the key list, not the order of the text. In the third, 1.5 and "3" are passed over
  // because neither is an integer.
  struct Case {
    const char* usage;
    const char* expected;
  } cases[] = {
      {R"({"prompt_tokens":12,"input_tokens":99})", R"({"inputTokens":12,"outputTokens":null})"},
      {R"({"input_tokens":-1,"promptTokenCount":7})", R"({"inputTokens":7,"outputTokens":null})"},
      {R"({"prompt_tokens":1.5,"completion_tokens":"3","candidatesTokenCount":4})",
       R"({"inputTokens":null,"outputTokens":4})"},
      {R"({"output_tokens":5,"completion_tokens":6})", R"({"inputTokens":null,"outputTokens":6})"},
      {R"({"total_tokens":9})", "none"},
      {R"([1,2])", "none"},
      {"null", "none"},
  };
  for (const auto& c : cases) {
    auto usage = image_answer_usage(*json::parse(c.usage));
    // "none" stands for an absent usage, as opposed to an object whose counts are null.
    EXPECT_EQ(usage ? to_json_text(*usage) : "none", c.expected) << c.usage;
  }
}

TEST_F(ChatVisionTest, TheCommandAnswersCompactJsonAndReadsBothArgumentForms) {
  // The array form fills the fields in the record's order: question first, then the image paths.
  // The refusal is still a successful call, so `ok` is true.
  auto blocked = call("chat_image_answer", R"({"input":["   ",["/x.png"]]})");
  ASSERT_TRUE(blocked.ok) << blocked.error();
  EXPECT_EQ(blocked.json,
            R"({"status":"blocked","text":null,"providerId":null,"model":null,)"
            R"("reasonCode":"chat_image_question_invalid","images":[],"usage":null})");
  // The record denies unknown fields, so "x" fails while the arguments are read and the handler
  // does not run.
  auto unknown = call("chat_image_answer", R"({"input":{"question":"q","imagePaths":[],"x":1}})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_TRUE(unknown.error().starts_with("invalid args `input` for command `chat_image_answer`"))
      << unknown.error();
  // A missing list is an argument error, unlike an empty one, which reaches admission and comes
  // back as a blocked answer.
  auto missing = call("chat_image_answer", R"({"input":{"question":"q"}})");
  EXPECT_NE(missing.error().find("missing field `imagePaths`"), std::string::npos)
      << missing.error();
}

}  // namespace
}  // namespace nuvra::commands::chat_vision
