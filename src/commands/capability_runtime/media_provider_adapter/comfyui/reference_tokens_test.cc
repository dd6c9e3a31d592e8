/*
 * Runs whole prompts through the rewrite with the image or video pattern and compares the complete
 * result, so text around the tokens is checked as well as the tokens.
 */
#include "commands/capability_runtime/media_provider_adapter/comfyui/reference_tokens.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

namespace nuvra::commands::capability_runtime::comfyui {
namespace {

TEST(ReferenceTokens, OnlyTheFirstReferenceBecomesTheCanonicalToken) {
  // The video flag picks both the pattern and the canonical token, which keeps the two in step
  // within a case.
  struct Case {
    std::string prompt;
    bool video;
    std::string want;
  } cases[] = {
      {"@image1 and @图片1 and <image 1>", false, "<Picture 1> and <Picture 1> and <Picture 1>"},
      {"<Picture 1>, reference image 1, Reference  Image  1, 参考图片 1", false,
       "<Picture 1>, <Picture 1>, <Picture 1>, <Picture 1>"},
      {"@image 1 <image1> @image2 <image 2> @image01 @image10", false,
       "@image 1 <image1> @image2 <image 2> @image01 @image10"},
      {"@video1 @视频1 reference video 1 参考视频1 <video 1>", true,
       "<Video 1> <Video 1> <Video 1> <Video 1> <video 1>"},
      {"no tokens here", true, "no tokens here"},
      // Any Unicode white space separates: ideographic, no-break and em spaces, a tab.
      {"参考图片\u30001, reference\u00a0image\u00a01, <image\u20031>, reference\timage 1", false,
       "<Picture 1>, <Picture 1>, <Picture 1>, <Picture 1>"},
      {"reference\u3000video\u30001 and 参考视频\u00a01", true, "<Video 1> and <Video 1>"},
      // A zero-width space is no white space, and a full-width digit is no number.
      {"参考图片\u200b1 @image\uff11", false, "参考图片\u200b1 @image\uff11"},
  };
  // Unchanged prompts matter as much as rewritten ones: "@image 1" has a space the pattern does
  // not allow, "<image1>" lacks one it needs, and "@image01" matches but its number text is not
  // "1".
  for (const Case& c : cases) {
    const re2::RE2& pattern =
        c.video ? video_reference_token_pattern() : image_reference_token_pattern();
    EXPECT_EQ(
        rewrite_first_reference_tokens(c.prompt, pattern, c.video ? "<Video 1>" : "<Picture 1>"),
        c.want)
        << c.prompt;
  }
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::comfyui
