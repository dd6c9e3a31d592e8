// The polish instruction: its fixed lines and the structured parameters line.
#include "commands/capability_runtime/media_polish.h"

#include <gtest/gtest.h>

#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime {
namespace {

// Splits at line feeds and keeps empty lines, so the tests can address lines by index: "a\n\nb\n"
// gives "a", "" and "b". Text after the last line feed isn't returned but fails the size check,
// because `start` then stops short of the end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
    lines.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  EXPECT_EQ(start, text.size()) << "the text ends with a line feed";
  return lines;
}

TEST(MediaPolishInstruction, ImageInstructionLineByLine) {
  PolishMediaPromptInput input;
  input.aspect_ratio = " 16:9 ";
  input.duration_seconds = 5;
  const auto lines = lines_of(media_polish_instruction(false, input, "一只猫", std::nullopt));
  // An assertion and not an expectation, because the indexing below would run past the end of a
  // shorter list. Adding or removing an instruction line shifts the indexes used throughout these
  // tests.
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0],
            "你是 Nuvra 的媒体提示词编辑器。请把用户的创意提示词润色成更适合 AI 图片生成 的提示词。");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "要求：");
  EXPECT_EQ(lines[6], "- 面向图片生成，补强主体、构图、镜头、光线、材质、风格一致性和画幅要求。");
  EXPECT_EQ(lines[13],
            R"({"prompt":"润色后的提示词","negativePrompt":"润色后的 Negative Prompt 或空字符串"})");
  // The padding around the ratio is gone, and the unset size, mode and node context leave neither
  // a label nor a separator.
  EXPECT_EQ(lines[15], "结构化参数：画幅/比例: 16:9；时长: 5秒");
  EXPECT_EQ(lines[16], "原始提示词：一只猫");
  // An absent negative prompt still gets its label, with nothing after it.
  EXPECT_EQ(lines[17], "原始 Negative Prompt：");
}

TEST(MediaPolishInstruction, StructuredParameters) {
  struct Case {
    const char* name;
    PolishMediaPromptInput input;
    std::string expected;
  };
  // Set but blank values, including a lone tab, must read the same as values that were never set.
  PolishMediaPromptInput blanks;
  blanks.aspect_ratio = "  ";
  blanks.size = "";
  blanks.mode = "\t";
  blanks.node_context = "   ";
  // Guards the difference between an unset duration and one of zero.
  PolishMediaPromptInput zero;
  zero.duration_seconds = 0;
  // Fills in all five parameters, two of them with stray blanks, to pin their order, labels and
  // separator together.
  PolishMediaPromptInput all;
  all.aspect_ratio = "1:1";
  all.size = " 2K";
  all.duration_seconds = 8;
  all.mode = "图生视频 ";
  all.node_context = "节点";
  const std::vector<Case> cases = {
      {"none", {}, "无额外结构化参数"},
      {"only blanks", blanks, "无额外结构化参数"},
      {"duration zero is written", zero, "时长: 0秒"},
      {"all five in order", all,
       "画幅/比例: 1:1；尺寸/分辨率: 2K；时长: 8秒；生成模式: 图生视频；Design Board 节点上下文: 节点"},
  };
  for (const Case& c : cases) {
    const auto lines = lines_of(media_polish_instruction(true, c.input, "p", "n"));
    ASSERT_EQ(lines.size(), 18u) << c.name;
    EXPECT_EQ(lines[15], "结构化参数：" + c.expected) << c.name;
    EXPECT_EQ(lines[17], "原始 Negative Prompt：n") << c.name;
  }
}

TEST(MediaPolishInstruction, NodeContextKeepsItsFirst2000Characters) {
  PolishMediaPromptInput input;
  std::string context;
  // A multi-byte character shows that the limit counts characters, not bytes. The two leading
  // blanks check the order of steps: cutting before trimming would leave 1998 characters instead
  // of 2000.
  for (int i = 0; i < 2500; ++i) context += "字";
  input.node_context = "  " + context;
  const auto lines = lines_of(media_polish_instruction(false, input, "p", std::nullopt));
  const std::string prefix = "结构化参数：Design Board 节点上下文: ";
  ASSERT_TRUE(lines[15].starts_with(prefix));
  EXPECT_EQ(char_count(std::string_view(lines[15]).substr(prefix.size())), 2000u);
}

TEST(MediaPolishInstruction, VideoDiffersOnlyInLabelAndGuidance) {
  const PolishMediaPromptInput input;
  const auto image = lines_of(media_polish_instruction(false, input, "p", std::nullopt));
  const auto video = lines_of(media_polish_instruction(true, input, "p", std::nullopt));
  ASSERT_EQ(image.size(), video.size());
  // Index 0 is the opening line with the media label and index 6 the guidance. Requiring equality
  // elsewhere catches a media-specific change that slips into a shared line.
  for (std::size_t i = 0; i < image.size(); ++i) {
    if (i == 0 || i == 6) {
      EXPECT_NE(image[i], video[i]);
    } else {
      EXPECT_EQ(image[i], video[i]) << i;
    }
  }
  EXPECT_NE(video[0].find("AI 视频生成 的提示词"), std::string::npos);
  EXPECT_EQ(video[6],
            "- 面向视频生成，补强镜头运动、时间连续性、主体动作、场景节奏、参考素材使用和画幅要求。");
}

TEST(MediaPolishAnswer, ObjectsInProseAndTheirPromptMembers) {
  // The accepted answers cover a fenced block, a lone alternative key, blank members that yield to
  // a later key, and an object between words. A blank negative prompt is expected as an empty
  // optional, not as "".
  struct Case {
    const char* answer;
    const char* prompt;
    std::optional<std::string> negative;
  } accepted[] = {
      {"```json\n{\"prompt\":\" a cat \",\"negativePrompt\":\"blur\"}\n```", "a cat", "blur"},
      {R"({"enhancedPrompt":"e"})", "e", std::nullopt},
      {R"({"prompt":"","enhancedPrompt":" ","positivePrompt":"p","negative_prompt":"n"})", "p", "n"},
      {R"(Sure! {"prompt":"x","negativePrompt":"  "} done)", "x", std::nullopt},
  };
  for (const Case& c : accepted) {
    auto parts = parse_media_polish_answer(c.answer);
    ASSERT_TRUE(parts) << c.answer << ": " << parts.error();
    EXPECT_EQ(parts->prompt, c.prompt);
    EXPECT_EQ(parts->negative_prompt, c.negative);
  }
  // An object without a known prompt key and a valid non-object must give the same error.
  EXPECT_EQ(parse_media_polish_answer(R"({"text":"x"})").error(), "响应缺少 prompt 字段");
  EXPECT_EQ(parse_media_polish_answer(R"([1])").error(), "响应缺少 prompt 字段");
  // The surrounding blanks are missing from the quoted body, since the answer is trimmed before it
  // is put into the message.
  const std::string prose = parse_media_polish_answer("  just prose  ").error();
  EXPECT_TRUE(prose.starts_with("响应不是有效 JSON: ")) << prose;
  EXPECT_TRUE(prose.ends_with(" | body=just prose")) << prose;
}

// Scripted models: each answers with its text or fails with it.
class ScriptedModels : public MediaPolishModels {
 public:
  // `text` serves two purposes: it is the error when `fails` is set and the answer otherwise.
  struct Script {
    std::string provider, model;
    bool fails;
    std::string text;
  };
  explicit ScriptedModels(std::vector<Script> scripts) : scripts_(std::move(scripts)) {}
  std::vector<MediaPolishModel> candidates(const boost::json::value&) const override {
    std::vector<MediaPolishModel> out;
    for (std::size_t i = 0; i < scripts_.size(); ++i) {
      // The route carries just the script's index. As `i` is unsigned, the JSON value is stored as
      // an unsigned integer, which `as_uint64` in `call` requires; a signed index would make it
      // throw.
      out.push_back({scripts_[i].provider, scripts_[i].model, boost::json::value(i)});
    }
    return out;
  }
  Result<std::string> call(const MediaPolishModel& model, const std::string& request,
                           std::uint32_t budget) const override {
    // Recorded before the script decides on failure, so failed calls count too.
    requests.push_back(request);
    budgets.push_back(budget);
    const Script& s = scripts_[model.route.as_uint64()];
    if (s.fails) return fail(s.text);
    return s.text;
  }
  // Mutable because `call` is const in the base class yet has to record what it was given.
  mutable std::vector<std::string> requests;
  mutable std::vector<std::uint32_t> budgets;

 private:
  std::vector<Script> scripts_;
};

class MediaPolishCommand : public testing::TestEnvironment {};

// Each case passes the checks that come before the one it targets: a valid capability with a blank
// prompt, then a usable prompt with an unsupported capability, then both valid with no models.
TEST_F(MediaPolishCommand, RefusalsComeBeforeAnyModelIsAsked) {
  ScriptedModels models({{"p", "m", false, R"({"prompt":"x"})"}});
  PolishMediaPromptInput in{.capability_id = "image.generate", .prompt = "   "};
  EXPECT_EQ(polish_media_prompt(in, models).error().text(), "提示词不能为空");
  in = {.capability_id = "audio.generate", .prompt = "a cat"};
  EXPECT_EQ(polish_media_prompt(in, models).error().text(), "暂不支持的媒体能力: audio.generate");
  // The padded id also shows that blanks around a capability id are accepted.
  in.capability_id = " image.generate ";
  EXPECT_EQ(polish_media_prompt(in, ScriptedModels({})).error().text(),
            "尚未配置可用于 AI 润色的文本模型；请先在 Provider 页面配置可用的 LLM。");
  EXPECT_TRUE(models.requests.empty());
}

TEST_F(MediaPolishCommand, TheFirstUsableAnswerWins) {
  // The first model fails and the second returns an empty negative prompt, so one run covers both
  // moving on to the next model and falling back to the user's "rain".
  ScriptedModels models({{"slow", "m1", true, "timed out after 45s"},
                         {"good", "m2", false, R"({"prompt":" polished ","negativePrompt":""})"}});
  PolishMediaPromptInput in{.capability_id = "video.generate",
                            .prompt = "  waves  ",
                            .negative_prompt = " rain ",
                            .duration_seconds = 5};
  auto polished = polish_media_prompt(in, models);
  ASSERT_TRUE(polished) << polished.error().text();
  EXPECT_EQ(to_json_text(*polished),
            R"({"prompt":"polished","negativePrompt":"rain","providerId":"good","model":"m2",)"
            R"("originalPrompt":"waves","originalNegativePrompt":"rain"})");
  // Two requests are expected because the failed first call is recorded as well.
  ASSERT_EQ(models.requests.size(), 2u);
  EXPECT_EQ(models.requests[0], models.requests[1]) << "the request is built once";
  EXPECT_EQ(models.budgets[0], 900u);
  EXPECT_NE(models.requests[0].find("原始提示词：waves"), std::string::npos);

  // One model fails in the call and the other in parsing, which pins both message forms and their
  // order. The parser's wording is taken from `json::parse` itself, so the test doesn't depend on
  // it.
  ScriptedModels broken({{"a", "m1", true, "HTTP 500"}, {"b", "m2", false, "no json here"}});
  EXPECT_EQ(polish_media_prompt(in, broken).error().text(),
            "AI 润色失败：a/m1: HTTP 500；b/m2 响应不可用: 响应不是有效 JSON: " +
                json::parse("no json here").error().text() + " | body=no json here");
  // With a blank negative prompt from the user and none from the model, both negative fields are
  // written as null.
  in.negative_prompt = "  ";
  ScriptedModels plain({{"p", "m", false, R"({"prompt":"x"})"}});
  EXPECT_EQ(to_json_text(*polish_media_prompt(in, plain)),
            R"({"prompt":"x","negativePrompt":null,"providerId":"p","model":"m",)"
            R"("originalPrompt":"waves","originalNegativePrompt":null})");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
