// Caption lines translated over two fake text models: the language table, the limits, the
// chunks of 80 with their token limits, the answer reading and a route abandoned whole.
#include "commands/capability_runtime/video_auto_edit/caption_translation.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "commands/capability_runtime/video_auto_edit/text_model_test_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

namespace bj = boost::json;
using testing::FakeModelReply;
using testing::FakeModelServer;

// Builds a model reply holding n lines; the prefix shows which route's text ended up in a result.
std::string lines_answer(std::size_t n, std::string_view prefix = "t") {
  bj::array lines;
  for (std::size_t i = 0; i < n; ++i) lines.emplace_back(std::string(prefix) + std::to_string(i));
  return bj::serialize(bj::object{{"lines", std::move(lines)}});
}

// The spaces around each line let the prompt check below show that lines are trimmed before they
// are sent.
std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(" line " + std::to_string(i) + " ");
  return out;
}

TEST(CaptionLanguages, CodesAreTrimmedAndLowerCased) {
  EXPECT_EQ(caption_language_name("ZH-HANS "), "Simplified Chinese");
  EXPECT_EQ(caption_language_name("pt-BR"), "Portuguese");
  // A region without its own entry gives nothing instead of falling back to another Chinese
  // variant.
  EXPECT_EQ(caption_language_name("zh-hk"), std::nullopt);
}

TEST(CaptionAnswers, ReadFromTheFirstBraceToTheLast) {
  EXPECT_EQ(*parse_caption_translation_answer(R"(Here: {"lines":[" a ",{"text":" b "}]} ok)", 2),
            (std::vector<std::string>{"a", "b"}));
  // Two lines are expected in each case, so ["a"] fails on its count, while the two cases after it
  // have the right count and fail on their second entry. In "} {" both braces exist, but in the
  // wrong order.
  struct Case {
    const char* answer;
    const char* message;
  } cases[] = {
      {"no json", "response has no JSON object"},
      {"} {", "response has no JSON object"},
      {R"({"line":[]})", "response has no lines array"},
      {R"({"lines":["a"]})", "expected 2 lines, got 1"},
      {R"({"lines":["a",3]})", "line is not text"},
      {R"({"lines":["a",{"t":1}]})", "line without text"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_caption_translation_answer(c.answer, 2);
    ASSERT_FALSE(parsed) << c.answer;
    EXPECT_EQ(parsed.error(), c.message);
  }
  // Only the prefix is compared, because the rest of the message is the JSON parser's own wording.
  EXPECT_TRUE(parse_caption_translation_answer("{oops}", 1).error().starts_with("invalid JSON: "));
}

TEST(CaptionPrompt, SixLinesWithTheChunkAsCompactJson) {
  // The first prompt line is exactly 50 characters long, its line break included.
  EXPECT_EQ(build_caption_translation_prompt({"a", "b\"c"}, "German").substr(0, 50),
            "Translate these video subtitle lines into German.\n");
  const std::string prompt = build_caption_translation_prompt({"a", "b\"c"}, "German");
  EXPECT_TRUE(prompt.ends_with("with exactly 2 strings.\n\nLines:\n[\"a\",\"b\\\"c\"]")) << prompt;
  EXPECT_NE(prompt.find("if a line is already in German, return it unchanged"), std::string::npos);
  // 2 characters give 3 * 2 + 512 = 518, raised to the floor of 1,024; 1,000 give 3,512 unchanged;
  // 3,000 give 9,512, cut to the ceiling of 8,192.
  EXPECT_EQ(caption_chunk_token_limit({"ab"}), 1024u);
  EXPECT_EQ(caption_chunk_token_limit({std::string(1000, 'x')}), 3512u);
  EXPECT_EQ(caption_chunk_token_limit({std::string(3000, 'x')}), 8192u);
}

using CaptionTranslationTest = TwoTextModelsTest;

// 81 lines split into chunks of 80 and 1. The first route answers the first chunk, then returns no
// lines where one is expected, so the second route has to translate both chunks again.
TEST_F(CaptionTranslationTest, ARouteFailingOnItsSecondChunkIsAbandonedWhole) {
  first_.push(FakeModelServer::chat_text(lines_answer(80, "first")));
  first_.push(FakeModelServer::chat_text(lines_answer(0)));
  second_.push(FakeModelServer::chat_text(lines_answer(80)));
  second_.push(FakeModelServer::chat_text(lines_answer(1)));
  auto result = translate_video_caption_lines({numbered(81), "de"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->provider_id, "second");
  EXPECT_EQ(result->model, "s-1");
  ASSERT_EQ(result->lines.size(), 81u);
  EXPECT_EQ(result->lines.front(), "t0");
  // Each fake answer numbers its lines from 0, so the last line is "t0" again, from the second
  // chunk. A "first" prefix here would mean that text of the abandoned route was kept.
  EXPECT_EQ(result->lines.back(), "t0");
  ASSERT_EQ(second_.requests().size(), 2u);
  const bj::value body = bj::parse(second_.requests()[1].body);
  const std::string prompt(body.at("messages").at(0).at("content").as_string());
  EXPECT_TRUE(prompt.ends_with(R"(["line 80"])")) << prompt;
  EXPECT_EQ(body.at("max_tokens"), 1024);
}

TEST_F(CaptionTranslationTest, RefusalsAndEveryRouteFailing) {
  EXPECT_EQ(translate_video_caption_lines({numbered(601), "en"}).error(),
            "too many subtitle lines: 601 (max 600)");
  // The message quotes the code as it was given, untrimmed, hence the two spaces. The language is
  // checked even when there are no lines.
  EXPECT_EQ(translate_video_caption_lines({{}, " zh-HK"}).error(),
            "unsupported subtitle language:  zh-HK");
  // No lines is a success with an empty result, reached without a request to the first route.
  EXPECT_EQ(*translate_video_caption_lines({{}, "en"}), VideoCaptionTranslateResult{});
  EXPECT_TRUE(first_.requests().empty());

  // One route answers a line short and the other fails over HTTP; the final message joins both
  // reasons in the order the routes were tried.
  first_.push(FakeModelServer::chat_text(lines_answer(1)));
  second_.push(FakeModelReply{.status = 500, .content_type = "text/plain", .pieces = {"down"}});
  EXPECT_EQ(translate_video_caption_lines({numbered(2), "en"}).error(),
            "字幕翻译失败：first/f-1: expected 2 lines, got 1；second/s-1: Chat Completions 润色失败: "
            "HTTP 500 - down");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit
