// The polish instruction: its fixed lines and the structured parameters line.
#include "commands/capability_runtime/media_polish.h"

#include <gtest/gtest.h>

#include "utils/text.h"

namespace nuvra::commands::capability_runtime {
namespace {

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
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0],
            "你是 Nuvra 的媒体提示词编辑器。请把用户的创意提示词润色成更适合 AI 图片生成 的提示词。");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "要求：");
  EXPECT_EQ(lines[6], "- 面向图片生成，补强主体、构图、镜头、光线、材质、风格一致性和画幅要求。");
  EXPECT_EQ(lines[13],
            R"({"prompt":"润色后的提示词","negativePrompt":"润色后的 Negative Prompt 或空字符串"})");
  EXPECT_EQ(lines[15], "结构化参数：画幅/比例: 16:9；时长: 5秒");
  EXPECT_EQ(lines[16], "原始提示词：一只猫");
  EXPECT_EQ(lines[17], "原始 Negative Prompt：");
}

TEST(MediaPolishInstruction, StructuredParameters) {
  struct Case {
    const char* name;
    PolishMediaPromptInput input;
    std::string expected;
  };
  PolishMediaPromptInput blanks;
  blanks.aspect_ratio = "  ";
  blanks.size = "";
  blanks.mode = "\t";
  blanks.node_context = "   ";
  PolishMediaPromptInput zero;
  zero.duration_seconds = 0;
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

}  // namespace
}  // namespace nuvra::commands::capability_runtime
