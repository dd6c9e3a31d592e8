// Media route resolution and the request checks around it, as tables over hand-written
// configuration documents; materials and characters against a fake of the media stores;
// video reference media and input files against files of the test's own.
#include "commands/config/media_routes.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/config/media_input_files.h"
#include "commands/config/media_materials.h"
#include "commands/config/media_requests.h"
#include "commands/config/video_references.h"
#include "domain/company/company_service.h"
#include "storage/migrations.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Each test builds a small JSON configuration, hands it with a request to a resolver or check, and
// compares the route or the exact error text that comes back. SetUp clears the environment
// overrides first, so what a test sees comes from its document, its request and the variables it
// sets itself. Two derived fixtures reuse that clean state and add helpers that write files under
// the temporary folder. A fake of the material services records what it is asked to compile, so
// the folding of materials into a request can be checked without real stores.
class MediaRoutesTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // These variables can override what a document says, so one left in the developer's shell
    // would change the expected values below. A variable the resolver starts to read belongs in
    // this list too.
    for (const char* name : {"NUVRA_MEDIA_PROVIDER",
                             "NUVRA_MEDIA_IMAGE_PROVIDER",
                             "NUVRA_MEDIA_VIDEO_PROVIDER",
                             "NUVRA_MEDIA_MODEL",
                             "NUVRA_MEDIA_IMAGE_MODEL",
                             "NUVRA_MEDIA_VIDEO_MODEL",
                             "NUVRA_MEDIA_ENDPOINT",
                             "NUVRA_MEDIA_IMAGE_ENDPOINT",
                             "NUVRA_MEDIA_VIDEO_ENDPOINT",
                             "NUVRA_MEDIA_IMAGE_SIZE",
                             "NUVRA_MEDIA_VIDEO_SIZE",
                             "NUVRA_MEDIA_IMAGE_ASPECT_RATIO",
                             "NUVRA_MEDIA_VIDEO_ASPECT_RATIO",
                             "NUVRA_MEDIA_VIDEO_DURATION_SECONDS",
                             "NUVRA_MEDIA_POLL_ENDPOINT",
                             "NUVRA_MEDIA_IMAGE_POLL_ENDPOINT",
                             "NUVRA_MEDIA_VIDEO_POLL_ENDPOINT",
                             "NUVRA_MEDIA_POLL_METHOD",
                             "NUVRA_MEDIA_IMAGE_POLL_METHOD",
                             "NUVRA_MEDIA_VIDEO_POLL_METHOD",
                             "NUVRA_MEDIA_CANCEL_ENDPOINT",
                             "NUVRA_MEDIA_IMAGE_CANCEL_ENDPOINT",
                             "NUVRA_MEDIA_VIDEO_CANCEL_ENDPOINT",
                             "NUVRA_MEDIA_CANCEL_METHOD",
                             "NUVRA_MEDIA_IMAGE_CANCEL_METHOD",
                             "NUVRA_MEDIA_VIDEO_CANCEL_METHOD",
                             "NUVRA_MEDIA_VIDEO_GENERATE_AUDIO",
                             "NUVRA_MEDIA_VIDEO_WATERMARK",
                             "NUVRA_MEDIA_VIDEO_RETURN_LAST_FRAME",
                             "NUVRA_CLOUD_ORIGIN"}) {
      env_.unset(name);
    }
  }
  // Returns a value, so it cannot use ASSERT. A document that fails to parse is reported with its
  // text, and the test then goes on with a JSON null.
  static bj::value doc(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : bj::value();
  }
  // A default request already asks for an image; a video request differs from it just in is_video.
  static MediaRouteRequest image() { return MediaRouteRequest{}; }
  static MediaRouteRequest video() {
    MediaRouteRequest r;
    r.is_video = true;
    return r;
  }
};

// The order matters: velkora stands first here, yet has to come out last. The chat provider offers
// gpt-5, which is no image model, so it must drop out of the image candidates.
constexpr std::string_view kImageConfig = R"({"models":{"providers":{
    "velkora":{"baseUrl":"https://gw.example/v1","apiKey":"k","models":[{"id":"gpt-image-2","output":["image"]}]},
    "openai-image":{"baseUrl":"https://img.example/v1","apiKey":"k","models":[{"id":"gpt-image-1"},{"id":"gpt-image-2"}]},
    "gem":{"baseUrl":"https://generativelanguage.googleapis.com/v1beta","apiKey":"g","models":[{"id":"gemini-3.1-flash-image-preview"}]},
    "chat":{"baseUrl":"https://c.example","models":[{"id":"gpt-5"}]}}}})";

TEST_F(MediaRoutesTest, ImageCandidatesRankTheManagedGatewayLast) {
  auto routes = resolve_media_route_candidates(doc(kImageConfig), image());
  ASSERT_TRUE(routes) << routes.error().text();
  std::vector<std::string> ids;
  for (const auto& r : *routes) ids.push_back(r.provider_id);
  // From the document order velkora, openai-image, gem, chat the managed gateway moves to the end,
  // the two others keep their order, and chat is gone.
  EXPECT_EQ(ids, (std::vector<std::string>{"openai-image", "gem", "velkora"}));
  const MediaProviderRoute& first = routes->front();
  // openai-image lists gpt-image-1 before gpt-image-2, so the pick follows a preference between
  // models and not their place in the list.
  EXPECT_EQ(first.model, "gpt-image-2");
  EXPECT_EQ(first.endpoint, "images/generations");
  // Neither the request, the document nor the environment names a size, so this is the default for
  // images.
  EXPECT_EQ(first.size, "1024x1024");
  EXPECT_EQ(first.binding_id, "gateway.image.generate");
  EXPECT_EQ(first.execution_target_id, "gateway.image.default");
  EXPECT_EQ(first.route_id, "global.gateway.image.generate");
  EXPECT_EQ(first.poll_method, "GET");
  EXPECT_EQ(first.cancel_method, "DELETE");
  EXPECT_EQ((*routes)[1].endpoint, "models/gemini-3.1-flash-image-preview:generateContent");
  // With no cloud origin set, the gateway is reached through the responses endpoint.
  // ManagedCloudEndpointSizes shows the same provider and model going to images/generations once
  // its base URL lies under that origin.
  EXPECT_EQ((*routes)[2].endpoint, "responses");
  EXPECT_EQ((*routes)[2].poll_endpoint, "responses/{id}");
}

TEST_F(MediaRoutesTest, AConfiguredProviderComesFirstAndOnce) {
  bj::value config = doc(kImageConfig);
  // The padded id must be trimmed before it is matched, or velkora would stay last.
  config.as_object()["capabilities"] = doc(R"({"media":{"image":{"providerId":" velkora "}}})");
  auto routes = resolve_media_route_candidates(config, image());
  ASSERT_TRUE(routes);
  // Three routes and not four: velkora is moved to the front, not added a second time. The other
  // two follow in their usual order, openai-image and then gem.
  ASSERT_EQ(routes->size(), 3u);
  EXPECT_EQ(routes->front().provider_id, "velkora");
  EXPECT_EQ(routes->back().provider_id, "gem");
}

// The mock provider stands first in the document and has a usable model, so leaving it out is a
// rule of the candidate list and not an effect of order. A request that names it still gets it.
TEST_F(MediaRoutesTest, MockSeedanceIsOfferedOnlyByName) {
  const bj::value config = doc(R"({"models":{"providers":{
      "mock-seedance":{"baseUrl":"mock://seedance","models":[{"id":"seedance-fake-2.0"}]},
      "ark":{"baseUrl":"https://ark.cn-beijing.volces.com/api/v3","apiKey":"a","models":[{"id":"doubao-seedance-1-0"}]}}}})");
  auto routes = resolve_media_route_candidates(config, video());
  ASSERT_TRUE(routes) << routes.error().text();
  ASSERT_EQ(routes->size(), 1u);
  EXPECT_EQ(routes->front().provider_id, "ark");
  EXPECT_EQ(routes->front().endpoint, "contents/generations/tasks");
  EXPECT_EQ(routes->front().poll_endpoint, "contents/generations/tasks/{id}");
  EXPECT_EQ(routes->front().cancel_endpoint, "contents/generations/tasks/{id}");
  // Size and duration are the video defaults, since no source gives either.
  EXPECT_EQ(routes->front().size, "1280x720");
  EXPECT_EQ(routes->front().duration_seconds, 5u);
  MediaRouteRequest named = video();
  named.provider_id = "mock-seedance";
  auto mock = resolve_media_route_candidates(config, named);
  ASSERT_TRUE(mock) << mock.error().text();
  EXPECT_EQ(mock->front().provider_id, "mock-seedance");
  EXPECT_FALSE(mock->front().api_key) << "the fake needs no key";
}

// Both providers fail, each for its own reason: a has no baseUrl and b has no key. The
// configuration prefers b, so b is tried first and its error is the answer, although a comes first
// in the document. The candidate list puts the provider id in front of that error.
TEST_F(MediaRoutesTest, FailingCandidatesAnswerTheFirstFailure) {
  const bj::value config = doc(R"({"capabilities":{"media":{"image":{"providerId":"b"}}},
      "models":{"providers":{
      "a":{"models":[{"id":"x-image"}]},
      "b":{"baseUrl":"https://b.example","models":[{"id":"y-image"}],"api":"third-party-image-gateway"}}}})");
  auto routes = resolve_media_route_candidates(config, image());
  ASSERT_FALSE(routes);
  EXPECT_EQ(routes.error().text(),
            "b: 图片生成 provider 需要 API Key；请在 Provider 设置中配置可用于 image.generate 的 "
            "API Key。");
  // With no provider at all there is no first failure to report, so a general message takes its
  // place.
  EXPECT_EQ(resolve_media_route_candidates(doc("{}"), image()).error().text(),
            "尚未配置可用于媒体生成的 provider");
  // A document that holds just openai-codex gets an explanation of that account type instead of
  // the general message. The test compares the start of the text, so the rest may be reworded.
  EXPECT_TRUE(resolve_media_route_candidates(
                  doc(R"({"models":{"providers":{"openai-codex":{"baseUrl":"u"}}}})"), image())
                  .error()
                  .text()
                  .starts_with("OpenAI Codex OAuth 当前是 ChatGPT 账号能力"));
}

// Here one named provider is resolved and its error comes back directly, without the id prefix
// that the candidate list adds.
TEST_F(MediaRoutesTest, SingleRouteErrors) {
  const bj::value config = doc(R"({"models":{"providers":{
      "nobase":{"models":[]},"chat":{"baseUrl":"https://c","models":[{"id":"gpt-5"}]},
      "openai-codex":{"baseUrl":"https://x"}}}})");
  MediaRouteRequest r = image();
  r.provider_id = "missing";
  EXPECT_EQ(resolve_media_route(config, r).error().text(), "媒体 provider 未找到: missing");
  // This provider lacks a base URL and also has an empty model list. The expected text shows that
  // the base URL is checked first.
  r.provider_id = "nobase";
  EXPECT_EQ(resolve_media_route(config, r).error().text(), "Provider nobase 缺少 baseUrl");
  r.provider_id = "chat";
  EXPECT_EQ(
      resolve_media_route(config, r).error().text(),
      "Provider chat 缺少可用于 image.generate 的媒体模型；请在 Provider 设置中选择明确的模型。");
  r.provider_id = "openai-codex";
  EXPECT_TRUE(resolve_media_route(config, r).error().text().ends_with("gpt-5.5.image2"));
  // The provider that just failed for images works for video: its gpt-5 entry is passed over and a
  // default video model is used. The missing API key does not stop this route either.
  MediaRouteRequest v = video();
  v.provider_id = "chat";
  auto sora = resolve_media_route(config, v);
  ASSERT_TRUE(sora) << sora.error().text();
  EXPECT_EQ(sora->model, "sora-2");
  EXPECT_EQ(sora->endpoint, "videos/generations");
}

TEST_F(MediaRoutesTest, SizesRatiosAndDurations) {
  const bj::value config = doc(R"({"models":{"providers":{
      "p":{"baseUrl":"https://p.example","apiKey":"k","api":"openai-image-generations","models":[{"id":"gpt-image-2"}]},
      "pass":{"baseUrl":"https://x.example","apiKey":"k","models":[{"id":"flux-image"}],"media":{"image":{"endpoint":"generate-it"}}},
      "v":{"baseUrl":"https://v.example","models":[{"id":"veo-3"}],"media":{"video":{"durationSeconds":7}}}}}})");
  struct Case {
    std::string size;
    std::string stored;
  };
  // A multiplication sign, a leading plus and stray spaces are all normalised to the plain WxH
  // form. Sizes that are too small, too large or not in pixels do not fail the request; they fall
  // back to the default 1024x1024.
  for (const Case& c : std::vector<Case>{{"1536×1024", "1536x1024"},
                                         {" +2048 x 1024 ", "2048x1024"},
                                         {"100x100", "1024x1024"},
                                         {"9000x1024", "1024x1024"},
                                         {"2k", "1024x1024"}}) {
    MediaRouteRequest r = image();
    r.provider_id = "p";
    r.size = c.size;
    auto route = resolve_media_route(config, r);
    ASSERT_TRUE(route) << route.error().text();
    EXPECT_EQ(route->size, c.stored) << c.size;
  }
  MediaRouteRequest ratio = image();
  ratio.provider_id = "p";
  // For this provider the ratio is turned into pixels: a width of 1536 at 16:9 gives a height of
  // 1536 * 9 / 16 = 864. The ratio is then used up, so it is not passed through as well.
  ratio.aspect_ratio = "16:9";
  EXPECT_EQ(resolve_media_route(config, ratio)->size, "1536x864");
  EXPECT_FALSE(resolve_media_route(config, ratio)->aspect_ratio_passthrough);
  // For this model the ratio is passed on as it stands and the size must stay empty, so that the
  // two cannot contradict each other. The endpoint comes from the provider's own media.image
  // settings.
  ratio.provider_id = "pass";
  auto passed = resolve_media_route(config, ratio);
  EXPECT_EQ(passed->size, "");
  EXPECT_TRUE(passed->aspect_ratio_passthrough);
  EXPECT_EQ(passed->endpoint, "generate-it");

  // Both values lie outside the accepted range, so the request is ignored and the 7 seconds from
  // the provider settings apply. The 120 further down is accepted, which puts the upper limit
  // between 120 and 121.
  for (std::uint32_t requested : {0u, 121u}) {
    MediaRouteRequest v = video();
    v.provider_id = "v";
    v.duration_seconds = requested;
    EXPECT_EQ(resolve_media_route(config, v)->duration_seconds, 7u);
    // The environment wins over the provider's 7 and may even say 0, a value that is refused when
    // it comes from the request.
    env_.set("NUVRA_MEDIA_VIDEO_DURATION_SECONDS", "0");
    EXPECT_EQ(resolve_media_route(config, v)->duration_seconds, 0u) << "only the request is ranged";
    // Without this the second pass would start with the variable still set and read 0 where it
    // expects 7.
    env_.unset("NUVRA_MEDIA_VIDEO_DURATION_SECONDS");
  }
  MediaRouteRequest v = video();
  v.provider_id = "v";
  v.duration_seconds = 120;
  EXPECT_EQ(resolve_media_route(config, v)->duration_seconds, 120u);
  v.aspect_ratio = "Adaptive";
  EXPECT_EQ(resolve_media_route(config, v)->aspect_ratio, "adaptive");
}

TEST_F(MediaRoutesTest, ManagedCloudEndpointSizes) {
  // The origin matches the start of velkora's baseUrl, which is what makes the route a managed
  // cloud route with its own endpoints and size rules.
  env_.set("NUVRA_CLOUD_ORIGIN", "https://cloud.example");
  const bj::value config = doc(R"({"models":{"providers":{
      "velkora":{"baseUrl":"https://cloud.example/api/cloud/v1","apiKey":"k","models":[{"id":"gpt-image-2","output":["image"]}]}}}})");
  MediaRouteRequest r = image();
  r.provider_id = "velkora";
  // The short form is kept and upper-cased here, while the provider in the previous test replaces
  // the same word with 1024x1024.
  r.size = "2k";
  auto k = resolve_media_route(config, r);
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(k->size, "2K");
  EXPECT_EQ(k->endpoint, "images/generations");
  EXPECT_EQ(k->poll_endpoint, "tasks/{id}");
  // A pixel size is kept and also yields a ratio: 1536 and 1024 share the divisor 512, which
  // leaves 3:2.
  r.size = "1536x1024";
  auto sized = resolve_media_route(config, r);
  EXPECT_EQ(sized->aspect_ratio, "3:2");
  EXPECT_EQ(sized->size, "1536x1024");
}

TEST_F(MediaRoutesTest, MethodsAndFlagsFromTheEnvironment) {
  const bj::value config = doc(R"({"capabilities":{"media":{"video":{"watermark":"off"}}},
      "models":{"providers":{"v":{"baseUrl":"https://v","models":[{"id":"veo"}],
      "media":{"video":{"returnLastFrame":true,"pollMethod":"post"}}}}}})");
  MediaRouteRequest v = video();
  v.provider_id = "v";
  EXPECT_EQ(resolve_media_route(config, v)->poll_method, "POST");
  // PUT is not an accepted poll method. The environment is asked before the provider settings, and
  // its bad value ends the search at the default GET instead of falling through to the configured
  // POST.
  env_.set("NUVRA_MEDIA_POLL_METHOD", "PUT");
  EXPECT_EQ(resolve_media_route(config, v)->poll_method, "GET") << "the first source decides";
  // The same rule for cancelling: patch is not accepted, so the default DELETE applies.
  env_.set("NUVRA_MEDIA_CANCEL_METHOD", "patch");
  EXPECT_EQ(resolve_media_route(config, v)->cancel_method, "DELETE");
  // The variable for video is read before the general one, which still holds patch. Its value is
  // trimmed and upper-cased.
  env_.set("NUVRA_MEDIA_VIDEO_CANCEL_METHOD", " post ");
  EXPECT_EQ(resolve_media_route(config, v)->cancel_method, "POST");
  env_.set("NUVRA_MEDIA_VIDEO_GENERATE_AUDIO", "Yes");
  // The three flags come from three places: audio from the environment, the watermark from the
  // capabilities section and the last frame from the provider's own settings.
  auto route = resolve_media_route(config, v);
  EXPECT_EQ(route->generate_audio, true);
  EXPECT_EQ(route->watermark, false);
  EXPECT_EQ(route->return_last_frame, true);
  // Flags treat a bad value differently from methods: maybe counts as not set, so the search goes
  // on to the configured off. A value in the request beats both.
  env_.set("NUVRA_MEDIA_VIDEO_WATERMARK", "maybe");
  EXPECT_EQ(resolve_media_route(config, v)->watermark, false) << "an unknown word is unset";
  v.watermark = true;
  EXPECT_EQ(resolve_media_route(config, v)->watermark, true);
  EXPECT_EQ(parse_bool_word(" N "), false);
  // An unknown word gives no value rather than false, which is what lets the next source decide.
  EXPECT_EQ(parse_bool_word("2"), std::nullopt);
}

// The default is written as provider/model and split at the slash. The call returns a filled copy
// and leaves r as it was; the later case with provider other relies on that, since a model left
// over in r would break it.
TEST_F(MediaRoutesTest, ModelDefaultsFillOnlyAnUnboundRequest) {
  const bj::value config = doc(
      R"({"capabilities":{"modelDefaults":{"image.generate":"gemini-image/gemini-3.1-flash-image-preview"}}})");
  MediaRouteRequest r = image();
  EXPECT_EQ(apply_media_model_default(config, r).model_id, "gemini-3.1-flash-image-preview");
  EXPECT_EQ(apply_media_model_default(config, r).provider_id, "gemini-image");
  // The named provider is the default's own, so the default may still supply the model. With any
  // other provider it must not, or a model would be paired with a provider it does not belong to.
  r.provider_id = "gemini-image";
  EXPECT_EQ(apply_media_model_default(config, r).model_id, "gemini-3.1-flash-image-preview");
  r.provider_id = "other";
  EXPECT_EQ(apply_media_model_default(config, r).model_id, std::nullopt);
  // Starting again from an empty request matters, because a provider left over from the case above
  // would hide what the model or route id does on its own.
  r = image();
  r.model_id = "own";
  EXPECT_EQ(apply_media_model_default(config, r).provider_id, std::nullopt);
  r = image();
  r.route_id = "route";
  EXPECT_EQ(apply_media_model_default(config, r).model_id, std::nullopt);
}

TEST_F(MediaRoutesTest, ComfyUiRoutesNeedARecipeOfTheirKind) {
  const bj::value config =
      doc(R"({"models":{"providers":{"comfyui":{"baseUrl":"http://127.0.0.1:8188",
      "models":[{"id":"sdxl","output":["image"]},{"id":"wan2.2-ti2v-5b:w","output":["video"]}]}}}})");
  // The model exists but is saved with video output, so an image request may not use it.
  MediaRouteRequest r = image();
  r.provider_id = "comfyui";
  r.model_id = "wan2.2-ti2v-5b:w";
  EXPECT_EQ(resolve_media_route(config, r).error().text(),
            "comfyui_model_invalid: Select a saved ComfyUI model for this media type.");
  // The same model now matches the kind of request, yet an entry with just an id and an output is
  // not enough for it. The image model below has an equally bare entry and passes, without a model
  // spec.
  MediaRouteRequest v = video();
  v.provider_id = "comfyui";
  v.model_id = "wan2.2-ti2v-5b:w";
  EXPECT_EQ(resolve_media_route(config, v).error().text(),
            "comfyui_model_invalid: Re-test and save the ComfyUI model before generating.");
  r.model_id = "sdxl";
  auto plain = resolve_media_route(config, r);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_FALSE(plain->comfyui_model_spec);
}

TEST_F(MediaRoutesTest, RequestModesKindsAndRegions) {
  GenerateMediaArtifactInput request;
  // Modes are trimmed, compared without regard to case and mapped from short aliases to full
  // names.
  request.mode = " I2V ";
  EXPECT_EQ(normalize_media_generation_mode(MediaCapabilityKind::kVideo, request), "first-frame");
  // This word is no video mode. It is not an error: with no reference material in the request the
  // result is plain text-to-video.
  request.mode = "img2img";
  EXPECT_EQ(normalize_media_generation_mode(MediaCapabilityKind::kVideo, request), "text-to-video");
  request.mode.reset();
  // Blank paths do not count as references. Adding one real path to the same list switches the
  // mode inferred for images.
  request.reference_image_paths = std::vector<std::string>{" ", ""};
  EXPECT_EQ(normalize_media_generation_mode(MediaCapabilityKind::kImage, request), "text-to-image");
  request.reference_image_paths->push_back("/a.png");
  EXPECT_EQ(normalize_media_generation_mode(MediaCapabilityKind::kImage, request),
            "image-to-image");
  EXPECT_EQ(parse_media_capability_kind(" video.generate "), MediaCapabilityKind::kVideo);
  // Capability names are trimmed but, unlike modes, must match in case.
  EXPECT_EQ(parse_media_capability_kind("Image.generate").error().text(),
            "暂不支持的媒体能力: Image.generate");

  struct Region {
    std::string json, error;
  };
  // The region is given in fractions of the canvas. Its edges may touch the border, as 0.5 + 0.5 =
  // 1 does, but 0.5 + 0.6 = 1.1 runs past it, and an empty width is refused with the same error. A
  // wrong type, a missing member or an array gives the other error.
  for (const Region& c : std::vector<Region>{
           {R"({"x":0.5,"y":0,"width":0.5,"height":1})", ""},
           {R"({"x":0.5,"y":0,"width":0.6,"height":1})", "video_director_region_out_of_canvas"},
           {R"({"x":0,"y":0,"width":0,"height":1})", "video_director_region_out_of_canvas"},
           {R"({"x":"0","y":0,"width":1,"height":1})", "video_director_region_invalid"},
           {R"({"x":0,"y":0,"width":1})", "video_director_region_invalid"},
           {R"([1,2,3,4])", "video_director_region_invalid"}}) {
    auto region = parse_director_region(doc(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(region && *region) << c.json;
    } else {
      EXPECT_EQ(region.error().text(), c.error) << c.json;
    }
  }
  // Null means that no region was given: the call succeeds and holds an empty optional. Callers
  // therefore have two layers to check.
  EXPECT_FALSE(*parse_director_region(bj::value(nullptr)));
}

TEST_F(MediaRoutesTest, OutputFoldersAndProjects) {
  // A blank folder counts as not given and succeeds with no value, while a relative one is an
  // error.
  EXPECT_EQ(*resolve_media_output_directory(std::string("  ")), std::nullopt);
  EXPECT_EQ(resolve_media_output_directory(std::string("rel/out")).error().text(),
            "输出目录必须是绝对路径");
  // Neither out nor deep exists yet, so the call has to create the parents too. The spaces around
  // the path are trimmed first.
  const std::string made = (temp_path() / "out" / "deep").string();
  EXPECT_EQ(*resolve_media_output_directory(" " + made + " "), made);
  EXPECT_TRUE(fs::is_directory(made));
  testing::write_file(temp_path() / "file", "x");
  EXPECT_EQ(resolve_media_output_directory((temp_path() / "file").string()).error().text(),
            "输出目录不是文件夹: " + (temp_path() / "file").string());
  // A folder that cannot be made under a file says so.
  EXPECT_TRUE(
      resolve_media_output_directory((temp_path() / "file" / "out").string())
          .error()
          .text()
          .starts_with("创建输出目录失败(" + (temp_path() / "file" / "out").string() + "): "));

  EXPECT_EQ(*domain::company::resolve_request_project_id(" p1 "), "p1");
  EXPECT_FALSE(fs::exists(data_dir() / "state" / "app.db")) << "a given id is not looked up";
  // Registration has to come before the lookup below, which works on the database when no id is
  // given.
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto created = domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_FALSE(created->empty());
  // A blank id is treated like a missing one, and both answer the same project, so repeated calls
  // do not make a new one each time.
  EXPECT_EQ(*domain::company::resolve_request_project_id(""), *created);
  // The registration is shared by the whole process and would otherwise carry over into later
  // tests.
  storage::reset_app_migrations_for_testing();
}

TEST_F(MediaRoutesTest, ReferenceImagesKeepOnlyCapableRoutes) {
  GenerateMediaArtifactInput request;
  request.capability_id = "image.generate";
  request.reference_image_paths = std::vector<std::string>{"/ref.png"};
  // The single provider here can make images from text but cannot take a reference picture.
  // Filtering leaves nothing, and the error says which kind of provider is needed instead of
  // claiming that none is configured.
  auto only_t2i = media_route_candidates(
      MediaCapabilityKind::kImage,
      doc(R"({"models":{"providers":{"openai-image":{"baseUrl":"https://i","apiKey":"k","models":[{"id":"gpt-image-2"}]}}}})"),
      request);
  EXPECT_EQ(only_t2i.error().text(),
            "图生图需要支持参考图的图片 provider；请切换到 Gemini/banana 或 OpenAI Responses 图片 "
            "target。");
  auto routes = media_route_candidates(MediaCapabilityKind::kImage, doc(kImageConfig), request);
  ASSERT_TRUE(routes);
  // openai-image is dropped for the same reason, which leaves gem and then velkora in their usual
  // order.
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ(routes->front().provider_id, "gem");
  EXPECT_EQ(require_media_provider_route(std::nullopt).error().text(),
            "尚未配置可用于媒体生成的 provider");
  // For a managed route the raw error is replaced by a fixed message; for the others it passes
  // through unchanged.
  EXPECT_EQ(managed_media_error(Result<int>(fail("raw")), true).error().text(),
            kManagedMediaUnavailable);
  EXPECT_EQ(managed_media_error(Result<int>(fail("raw")), false).error().text(), "raw");
  EXPECT_EQ(media_client_error(Result<int>(fail("tls"))).error().text(),
            "创建媒体请求客户端失败: tls");
}

// The media stores as a fake: two sets, one source job, and a recorded compile.
class FakeMaterials : public MediaMaterialServices {
 public:
  Result<std::optional<bj::value>> get_media_job(std::string_view id) const override {
    if (id == "job-1") return std::optional<bj::value>(bj::object{{"id", "job-1"}});
    // An unknown job is a success with nothing in it, not an error, so the code under test has to
    // look inside the optional.
    return std::optional<bj::value>();
  }
  Status check_source_image_task(std::string_view, const MediaInputAsset&,
                                 const bj::value&) const override {
    return ok();
  }
  Status check_media_request_images(const GenerateMediaArtifactInput&) const override {
    ++image_checks;
    return ok();
  }
  // The fake answers the same two items for any selection and echoes the set id and revision, so
  // neither is checked here. Picking the selected items is left to the code under test.
  Result<ResolvedMaterialSet> resolve_material_selection(
      std::string_view, const MaterialSelection& s) const override {
    return ResolvedMaterialSet{
        s.set_id,
        s.revision,
        false,
        {{"i1", "/m/1.png", "one", {}, {}}, {"i2", "/m/2.png", {}, "j2", "a2"}}};
  }
  Result<CompiledMaterial> compile_material_references(
      const ResolvedMaterialSet&, const MaterialSelection&, std::string_view prompt,
      std::string_view capability, std::string_view mode, const std::vector<std::string>& selected,
      const std::vector<std::string>& candidates) const override {
    compiled_capability = std::string(capability);
    compiled_mode = std::string(mode);
    compiled_selected = selected;
    compiled_candidates = candidates;
    CompiledMaterial out;
    out.prompt = "compiled: " + std::string(prompt);
    // Each candidate comes back as a reference image, repeats included, so the caller has to avoid
    // adding the same picture again.
    for (const std::string& p : candidates) out.reference_images.push_back({p, "L", {}, {}});
    return out;
  }
  // The interface's methods are const, so the records they leave must be mutable.
  mutable int image_checks = 0;
  mutable std::string compiled_capability, compiled_mode;
  mutable std::vector<std::string> compiled_selected, compiled_candidates;
};

TEST_F(MediaRoutesTest, MaterialSelectionsFoldIntoTheRequest) {
  FakeMaterials fake;
  GenerateMediaArtifactInput v;
  v.capability_id = "video.generate";
  v.prompt = "go";
  v.project_id = "p";
  // The id named missing is not in the fake's set. It is skipped without an error, as the two
  // selected paths below show.
  v.material_selection = MaterialSelection{"s", 1, {"i1", "i2", "missing"}};
  v.media_assets = std::vector<MediaInputAsset>{{.kind = "image", .path = "/m/1.png"},
                                                {.kind = "image", .path = "/m/1.png"}};
  ASSERT_TRUE(apply_media_material_selection(v, fake));
  // Materials are compiled as image references even though the request is for a video.
  EXPECT_EQ(fake.compiled_capability, "image.generate");
  EXPECT_EQ(fake.compiled_mode, "reference");
  EXPECT_EQ(fake.compiled_selected, (std::vector<std::string>{"/m/1.png", "/m/2.png"}));
  // Candidates are the pictures already in the request, repeats kept, followed by selected ones
  // not yet among them. So /m/1.png appears twice and just /m/2.png is added.
  EXPECT_EQ(fake.compiled_candidates,
            (std::vector<std::string>{"/m/1.png", "/m/1.png", "/m/2.png"}));
  ASSERT_EQ(v.media_assets->size(), 3u) << "compiled images already present are not added again";
  EXPECT_EQ(v.media_assets->back().path, "/m/2.png");
  EXPECT_EQ(v.media_assets->back().role, "reference_image");
  EXPECT_EQ(v.prompt, "compiled: go");
  // The image check belongs to image requests; the image case below raises this count to 1.
  EXPECT_EQ(fake.image_checks, 0);

  GenerateMediaArtifactInput i;
  i.capability_id = "image.generate";
  i.project_id = "p";
  // The picture already present keeps its place, and /m/1.png is appended after it although it
  // comes first in the selection.
  i.reference_image_paths = std::vector<std::string>{"/m/2.png"};
  i.material_selection = MaterialSelection{"s", 1, {"i1", "i2"}};
  ASSERT_TRUE(apply_media_material_selection(i, fake));
  EXPECT_EQ(*i.reference_image_paths, (std::vector<std::string>{"/m/2.png", "/m/1.png"}));
  EXPECT_EQ(fake.image_checks, 1);

  // The same request still carries its selection after the first call, so without a project it is
  // refused.
  i.project_id.reset();
  EXPECT_EQ(apply_media_material_selection(i, fake).error().text(),
            "Material references require a project");
  GenerateMediaArtifactInput bad;
  bad.capability_id = "video.generate";
  // Source references are checked even when no material is selected. The fake knows job-1 alone,
  // so this lookup comes back empty.
  bad.media_assets = std::vector<MediaInputAsset>{{.kind = "image", .source_job_id = "nope"}};
  EXPECT_EQ(apply_media_material_selection(bad, fake).error().text(),
            "Source image task is missing");
  // An artifact is found through its task, so its id without a job id is not enough.
  bad.media_assets = std::vector<MediaInputAsset>{{.kind = "image", .source_artifact_id = "a"}};
  EXPECT_EQ(apply_media_material_selection(bad, fake).error().text(),
            "Source image artifact requires its task reference");
}

TEST_F(MediaRoutesTest, CharacterRequestsKeepTheirPreviewRoute) {
  const CharacterModelRoute a{"p", "m", "r", "t", {"b1"}};
  CharacterModelRoute b = a;
  EXPECT_TRUE(check_character_route_pinned(a, b));
  // Every other field is equal, so this shows that the binding ids are part of the comparison. One
  // more binding makes the earlier preview invalid.
  b.binding_ids.push_back("b2");
  EXPECT_EQ(check_character_route_pinned(a, b).error().text(),
            "Character model route changed after preview; preview it again before submitting");
}

class VideoReferencesTest : public MediaRoutesTest {
 protected:
  // The files hold nothing but the letter v, so what the tests expect rests on name, stated type
  // and size, not on real media content. Three such bytes encode to dnZ2 in base64.
  std::string file(const std::string& name, std::size_t bytes) {
    const fs::path path = temp_path() / name;
    testing::write_file(path, std::string(bytes, 'v'));
    return path.string();
  }
  Result<std::vector<PreparedVideoReference>> prepare(std::vector<MediaInputAsset> assets) {
    GenerateMediaArtifactInput request;
    request.media_assets = std::move(assets);
    return prepare_video_reference_inputs(true, request);
  }
};

TEST_F(VideoReferencesTest, KindsRolesAndSources) {
  auto prepared =
      prepare({{.kind = "IMAGE_URL", .path = "/never", .url = " https://x/a.png "},
               {.kind = "last_frame", .role = "last_frame", .asset_id = "asset://asset://a1"}});
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ((*prepared)[0].kind, "image");
  EXPECT_EQ((*prepared)[0].role, "first_frame");
  EXPECT_EQ((*prepared)[0].source_kind, "url");
  EXPECT_EQ((*prepared)[0].value, "https://x/a.png");
  EXPECT_EQ((*prepared)[1].value, "asset://a1");
  EXPECT_EQ((*prepared)[1].label, "asset://asset://a1");
  EXPECT_EQ(prepare({{.kind = "image", .role = "cover", .url = "u"}}).error().text(),
            "不支持的图片素材 role: cover");
  EXPECT_EQ(prepare({{.kind = "sticker", .url = "u"}}).error().text(),
            "暂不支持的视频素材类型: sticker");
  EXPECT_EQ(prepare({{.kind = "video"}}).error().text(), "视频素材需要 path、url 或 id");
  EXPECT_EQ(prepare({{.kind = "draft"}}).error().text(), "样片任务素材需要 draft task id");
  // For a request that is not a video, the assets are not even looked at, so a nonsense kind gives
  // an empty list and no error.
  GenerateMediaArtifactInput image_request;
  image_request.media_assets = std::vector<MediaInputAsset>{{.kind = "nonsense"}};
  EXPECT_TRUE(prepare_video_reference_inputs(false, image_request)->empty());
}

TEST_F(VideoReferencesTest, LocalFilesLimitsAndTypes) {
  // A file of exactly the limit passes and one byte more fails. The limit applies to the file
  // itself, not to its longer base64 form.
  const std::string exact = file("exact.mp4", kMaxReferenceVideoBytes);
  const std::string over = file("over.mp4", kMaxReferenceVideoBytes + 1);
  const std::string mov = file("clip.MOV", 100);
  const std::string mkv = file("clip.mkv", 100);
  auto ok_exact = prepare(
      {{.kind = "video", .path = exact}, {.kind = "image", .role = "reference_image", .url = "u"}});
  ASSERT_TRUE(ok_exact) << ok_exact.error().text();
  EXPECT_EQ((*ok_exact)[0].mime_type, "video/mp4");
  EXPECT_TRUE((*ok_exact)[0].value.starts_with("data:video/mp4;base64,dnZ2"));
  EXPECT_EQ((*ok_exact)[0].label, "exact.mp4");
  EXPECT_EQ(prepare({{.kind = "video", .path = over}}).error().text(),
            "视频参考影片过大(" + over + "): 单个不能超过 90 MB");
  auto typed = prepare(
      {{.kind = "video", .path = mov}, {.kind = "image", .role = "reference_image", .url = "u"}});
  ASSERT_TRUE(typed);
  EXPECT_EQ((*typed)[0].mime_type, "video/quicktime");
  EXPECT_EQ(prepare({{.kind = "video", .path = mkv}}).error().text(),
            "不支持的视频参考影片格式: " + mkv);
  // A stated type lets a file through whose extension was just refused. It is lower-cased on the
  // way.
  auto by_mime = prepare({{.kind = "video", .path = mkv, .mime_type = "video/X-Matroska"},
                          {.kind = "image", .role = "reference_image", .url = "u"}});
  ASSERT_TRUE(by_mime) << by_mime.error().text();
  EXPECT_EQ((*by_mime)[0].mime_type, "video/x-matroska");
  EXPECT_EQ(prepare({{.kind = "video", .path = "/no/such"}}).error().text(),
            "本地路径不存在或无法访问(/no/such): No such file or directory");
  EXPECT_EQ(prepare({{.kind = "audio", .path = temp_path().string()}}).error().text(),
            "视频参考音频不是文件: " + fs::canonical(temp_path()).string());
}

TEST_F(VideoReferencesTest, ALocalFirstFramePictureIsReadInline) {
  // The upper-case extension must still give image/png, and the spaces added around the path must
  // be trimmed before the file is opened.
  const std::string frame = file("Frame.PNG", 3);
  auto prepared = prepare({{.kind = "image", .role = "first_frame", .path = " " + frame + " "}});
  ASSERT_TRUE(prepared) << prepared.error().text();
  const PreparedVideoReference& ref = (*prepared)[0];
  EXPECT_EQ(ref.source_kind, "path");
  EXPECT_EQ(ref.value, "data:image/png;base64,dnZ2");
  EXPECT_EQ(ref.mime_type, "image/png");
  EXPECT_EQ(ref.label, "Frame.PNG");
  EXPECT_EQ(ref.local_path, fs::canonical(frame).string());
  const std::string big = file("big.jpg", kMaxReferenceImageBytes + 1);
  EXPECT_EQ(prepare({{.kind = "image", .path = big}}).error().text(),
            "视频参考图过大(" + fs::canonical(big).string() + "): 单张不能超过 30 MB");
}

TEST_F(VideoReferencesTest, CountsAndCombinations) {
  const MediaInputAsset ref_video{.kind = "video", .url = "v"};
  const MediaInputAsset audio{.kind = "audio", .url = "a"};
  const MediaInputAsset first{.kind = "image", .url = "f"};
  const MediaInputAsset last{.kind = "image", .role = "last_frame", .url = "l"};
  const MediaInputAsset ref_image{.kind = "image", .role = "reference_image", .url = "r"};
  EXPECT_EQ(prepare({ref_video, ref_video, ref_video, ref_video}).error().text(),
            "Seedance 2.0 参考视频最多支持 3 个");
  // Two clips stay below any limit on number that would fire first, so the error is about audio
  // having no picture or video beside it.
  EXPECT_EQ(prepare({audio, audio}).error().text(),
            "Seedance 2.0 不能单独输入参考音频，需要至少 1 张参考图或 1 个参考视频。");
  EXPECT_TRUE(prepare({first, last}));
  EXPECT_EQ(prepare({first, ref_image}).error().text(),
            "Seedance 的首尾帧图生视频与多模态参考生视频不可混用。");
  EXPECT_EQ(prepare({last}).error().text(), "尾帧生视频需要同时提供首帧图片。");
  EXPECT_EQ(prepare({first, first}).error().text(), "首帧/尾帧素材各最多 1 张");
  std::vector<MediaInputAsset> ten(10, ref_image);
  EXPECT_EQ(prepare(ten).error().text(), "Seedance 2.0 参考图最多支持 9 张");
  // Nine pictures and three videos are each at their own limit. The audio clip makes 9 + 3 + 1 =
  // 13, so just the limit of 12 on the total can refuse this list.
  std::vector<MediaInputAsset> thirteen(9, ref_image);
  thirteen.insert(thirteen.end(), 3, ref_video);
  thirteen.push_back(audio);
  EXPECT_EQ(prepare(thirteen).error().text(), "Seedance 2.0 参考素材总数最多支持 12 个");

  // A ComfyUI request made from a recording may pair a first frame with a reference video, the
  // kind of mix the rule above refuses.
  GenerateMediaArtifactInput recording;
  recording.provider_id = "comfyui";
  recording.previs_production_source = bj::object{{"recording", bj::object{}}};
  recording.media_assets = std::vector<MediaInputAsset>{first, ref_video};
  EXPECT_TRUE(prepare_video_reference_inputs(true, recording));
}

class InputFilesTest : public MediaRoutesTest {
 protected:
  // Pads the given head with x to the wanted size. A total shorter than the head would cut it, so
  // callers keep the total above the head's length.
  std::string write(const std::string& name, std::string head, std::size_t total) {
    head.resize(total, 'x');
    const fs::path path = temp_path() / name;
    testing::write_file(path, head);
    return path.string();
  }
};

// Just these first bytes are genuine and the rest of each file is filler. The checks therefore
// compare the start of a file with its extension and do not decode the picture.
const std::string kPngHead("\x89PNG\r\n\x1a\n", 8);
const std::string kJpegHead("\xFF\xD8\xFF\xE0", 4);

TEST_F(InputFilesTest, ImageRules) {
  // The limit is decimal, 8,000,000 bytes, and includes that value. A file of 31 bytes is refused
  // with the same message, although it is far too small rather than too large.
  EXPECT_TRUE(check_image_input_file(write("max.png", kPngHead, 8000000)));
  EXPECT_EQ(check_image_input_file(write("big.png", kPngHead, 8000001)).error().text(),
            "图片须为不超过 8 MB 的本地文件");
  EXPECT_EQ(check_image_input_file(write("tiny.png", kPngHead, 31)).error().text(),
            "图片须为不超过 8 MB 的本地文件");
  EXPECT_EQ(check_image_input_file(write("png.jpg", kPngHead, 100)).error().text(),
            "图片格式与文件内容不符");
  // The extension is matched without regard to case, and success returns the canonical path, which
  // callers should use from then on.
  const std::string caps = write("PHOTO.JPG", kJpegHead, 100);
  auto canonical = check_image_input_file(caps);
  ASSERT_TRUE(canonical) << canonical.error().text();
  EXPECT_EQ(*canonical, fs::canonical(caps).string());
  EXPECT_EQ(check_image_input_file(write("noext", kPngHead, 100)).error().text(),
            "只支持 PNG 或 JPEG 图片");
  EXPECT_EQ(check_image_input_file(std::string(2049, 'a')).error().text(), "图片路径无效");
  // The explicit length of 8 keeps the zero byte and what follows it. Without it the string would
  // end at /a and the test would miss the case it is for.
  EXPECT_EQ(check_image_input_file(std::string("/a\0b.png", 8)).error().text(), "图片路径无效");
  EXPECT_EQ(check_image_input_file("/no/such.png").error().text(), "图片文件不存在");
  // A link is followed to its file; the canonical path is the file's.
  fs::create_symlink(caps, temp_path() / "link.jpg");
  EXPECT_EQ(*check_image_input_file((temp_path() / "link.jpg").string()),
            fs::canonical(caps).string());
}

TEST_F(InputFilesTest, VideoRules) {
  // The explicit length is needed because the text starts with zero bytes. These four bytes come
  // before the four-letter type that the check looks for.
  const std::string box("\0\0\0\x14", 4);
  // QuickTime files may open with wide or free instead of ftyp, so all three are accepted.
  EXPECT_TRUE(check_video_input_file(write("a.mov", box + "wide", 100)));
  EXPECT_TRUE(check_video_input_file(write("b.mov", box + "free", 100)));
  EXPECT_TRUE(check_video_input_file(write("c.m4v", box + "ftypisom", 100)));
  EXPECT_EQ(check_video_input_file(write("mkv.mp4", "\x1A\x45\xDF\xA3", 100)).error().text(),
            "视频格式与文件内容不符");
  // A folder with a video extension must not pass as a file; it gets the same message as a wrong
  // size.
  fs::create_directories(temp_path() / "folder.mp4");
  EXPECT_EQ(check_video_input_file((temp_path() / "folder.mp4").string()).error().text(),
            "视频须为不超过 500 MB 的本地文件");
  // At 63 bytes the file is refused despite its matching head, while the 100-byte ones above pass,
  // so the lower limit lies between.
  EXPECT_EQ(check_video_input_file(write("small.mp4", box + "ftyp", 63)).error().text(),
            "视频须为不超过 500 MB 的本地文件");
  // The head would be accepted in an MP4 file, so the extension alone is the reason for this
  // refusal.
  EXPECT_EQ(check_video_input_file(write("x.avi", box + "ftyp", 100)).error().text(),
            "只支持 MP4、MOV 或 M4V 视频");
}

}  // namespace
}  // namespace nuvra::commands::config
