/*
 * Pins the wire form of media requests: which protocol a route is given, the JSON body, headers,
 * method and timeout that follow, and the task URLs and size parsing beneath them. Most cases
 * build a route with a small helper, set the fields under test and compare the result as exact
 * text, so an extra, missing or renamed key fails just as a wrong value does. Classification has
 * its own test; the body and header tests name the protocol themselves, so a route there need not
 * be one the classifier would map to it. No test depends on another having run.
 */
#include "commands/capability_runtime/media_provider_adapter/media_request.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "runtime/nuvra_runtime/text_model_request.h"
#include "utils/json_writer.h"

namespace nuvra::commands::capability_runtime::media_provider_adapter {
namespace {

namespace bj = boost::json;
using P = MediaRouteProtocol;

// The defaults leave endpoint and api type empty, so a case that passes just a provider id is
// decided by that id. Fields without a parameter here, such as size or api_key, are set by the
// tests on the returned route.
MediaProviderRoute wire_route(std::string provider, std::string base = "https://api.example.com/v1",
                              std::string model = "m1", std::string endpoint = "") {
  MediaProviderRoute r;
  r.provider_id = std::move(provider);
  r.base_url = std::move(base);
  r.model = std::move(model);
  r.endpoint = std::move(endpoint);
  return r;
}

// Key order matters as much as values once a body is text: the expected strings list the keys of
// each object alphabetically, and a new expectation has to do the same.
std::string body_text(const bj::value& v) { return json::write(v); }

// Several rows satisfy more than one rule or sit just outside one. The velkora row with the
// content-generation path must not become Ark, a mock base counts for video but not for an image,
// and the "generate" path selects the gateway for images but not for video.
TEST(MediaRouteProtocol, ClassificationFollowsItsOrder) {
  // Read from the runtime instead of written out, so the managed gateway row keeps matching if
  // that address changes.
  const std::string cloud = runtime::nuvra_runtime::product_cloud_v1_base();
  struct Case {
    const char* name;
    bool video;
    MediaProviderRoute route;
    // Kept beside the route because wire_route has no parameter for it. The row with "
    // mock-seedance " shows that surrounding spaces do not stop the match.
    std::optional<std::string> api;
    P want;
  } cases[] = {
      {"comfyui any case", false, wire_route("ComfyUI"), {}, P::kComfyUi},
      {"comfyui api", false, wire_route("local"), "comfyui", P::kComfyUi},
      {"managed gateway image", false, wire_route("velkora", cloud), {}, P::kOpenAiCompatible},
      {"Velkora elsewhere", false, wire_route("Velkora"), {}, P::kOpenAiResponses},
      {"mock by api", true, wire_route("x"), " mock-seedance ", P::kMockSeedance},
      {"mock by base", true, wire_route("x", "mock://seedance/v3"), {}, P::kMockSeedance},
      {"mock base on image", false, wire_route("x", "mock://seedance"), {}, P::kOpenAiCompatible},
      {"ark by path",
       true,
       wire_route("x", "https://a", "m", "/Contents/Generations/Tasks/"),
       {},
       P::kArkContentGeneration},
      {"velkora never ark",
       true,
       wire_route("velkora", "https://a", "m", "contents/generations/tasks"),
       {},
       P::kOpenAiCompatible},
      {"ark by host",
       true,
       wire_route("x", "https://ark.cn-beijing.volces.com/api/v3", "doubao-Seedance-1"),
       {},
       P::kArkContentGeneration},
      {"gateway generate",
       false,
       wire_route("x", "https://a", "m", "/generate/"),
       {},
       P::kThirdPartyImageGateway},
      {"gemini banana", false, wire_route("my-Banana"), {}, P::kGeminiGenerateContent},
      {"gemini path",
       false,
       wire_route("x", "https://a", "m", "models/m:generateContent"),
       {},
       P::kGeminiGenerateContent},
      {"responses path",
       false,
       wire_route("x", "https://a", "m", "/v1/Responses"),
       {},
       P::kOpenAiResponses},
      {"codex", false, wire_route("openai-codex"), {}, P::kOpenAiResponses},
      {"plain", false, wire_route("openai"), {}, P::kOpenAiCompatible},
      {"gateway path on video",
       true,
       wire_route("x", "https://a", "m", "generate"),
       {},
       P::kOpenAiCompatible},
  };
  // The reference is not const because the loop writes the api type into the row's own route
  // before classifying it.
  for (Case& c : cases) {
    c.route.api_type = c.api;
    EXPECT_EQ(classify_media_route_protocol(c.video, c.route), c.want) << c.name;
  }
}

// The same inline image is offered to three protocols: Gemini embeds it as inlineData ahead of the
// prompt, the Responses body adds it as a data URL after the prompt, and the OpenAI-compatible
// body leaves it out.
TEST(MediaProviderRequest, BodiesCarryOnlyTheirProtocolsKeys) {
  const std::vector<MediaReferenceImage> images{{"image/png", "AAAA"}};
  MediaProviderRoute gemini = wire_route("gemini");
  // A size word such as "2K" is passed on as imageSize; the pixel size used next must produce no
  // imageConfig at all.
  gemini.size = "2K";
  EXPECT_EQ(
      body_text(build_media_provider_request(P::kGeminiGenerateContent, false, gemini, "cat", true,
                                             images, {}, {})),
      R"({"contents":[{"parts":[{"inlineData":{"data":"AAAA","mimeType":"image/png"}},)"
      R"({"text":"cat"}],"role":"user"}],"generationConfig":{"imageConfig":{"imageSize":"2K"},)"
      R"("responseModalities":["TEXT","IMAGE"]}})");
  gemini.size = "1024x1024";
  EXPECT_EQ(body_text(build_media_provider_request(P::kGeminiGenerateContent, false, gemini, "cat",
                                                   true, {}, {}, {})),
            R"({"contents":[{"parts":[{"text":"cat"}],"role":"user"}],)"
            R"("generationConfig":{"responseModalities":["TEXT","IMAGE"]}})");

  MediaProviderRoute compatible = wire_route("openai");
  compatible.size = "1024x1024";
  EXPECT_EQ(
      body_text(build_media_provider_request(P::kOpenAiCompatible, false, compatible, "cat", true,
                                             images, {}, {})),
      R"({"model":"m1","n":1,"prompt":"cat","response_format":"b64_json","size":"1024x1024"})");
  // Only want_base64 differs from the call above, which ties response_format to that flag alone.
  EXPECT_EQ(body_text(build_media_provider_request(P::kOpenAiCompatible, false, compatible, "cat",
                                                   false, images, {}, {})),
            R"({"model":"m1","n":1,"prompt":"cat","size":"1024x1024"})");

  // Provider id selects between two shapes of the Responses body. The codex one streams, stores
  // nothing and carries instructions; the velkora one further down runs in the background with
  // store set to true and has no stream key.
  MediaProviderRoute codex = wire_route("openai-codex");
  const std::string codex_body = body_text(build_media_provider_request(
      P::kOpenAiResponses, false, codex, "cat", true, images, {}, {{}, "high"}));
  EXPECT_EQ(
      codex_body,
      R"({"include":["reasoning.encrypted_content"],"input":[{"content":[{"text":"cat",)"
      R"("type":"input_text"},{"image_url":"data:image/png;base64,AAAA","type":"input_image"}],)"
      R"("role":"user"}],"instructions":"Use the image_generation tool to generate exactly one image.",)"
      R"("model":"m1","parallel_tool_calls":true,"quality":"high","store":false,"stream":true,)"
      R"("text":{"verbosity":"medium"},"tool_choice":"auto","tools":[{"type":"image_generation"}]})");
  MediaProviderRoute gateway = wire_route("velkora");
  EXPECT_EQ(body_text(build_media_provider_request(P::kOpenAiResponses, false, gateway, "cat", true,
                                                   {}, {}, {})),
            R"({"background":true,"input":[{"content":[{"text":"cat","type":"input_text"}],)"
            R"("role":"user"}],"model":"m1","store":true,"tools":[{"type":"image_generation"}]})");
}

// Swapping the sides changes more than the ratio: 1280x720 gives 16:9 and 720p, while 720X1280
// gives 9:16 and 1080p. A bare resolution word yields no ratio, an explicit aspect ratio beats the
// derived one, and an unreadable size adds neither key.
TEST(MediaProviderRequest, SeedanceBodiesDeriveResolutionAndRatioFromTheSize) {
  struct Case {
    std::string size;
    std::optional<std::string> aspect;
    std::string want;
  } cases[] = {
      {"1280x720", {}, R"("ratio":"16:9","resolution":"720p")"},
      {"720X1280", {}, R"("ratio":"9:16","resolution":"1080p")"},
      {"640×480", {}, R"("ratio":"4:3","resolution":"480p")"},
      {" 1080P ", {}, R"("resolution":"1080p")"},
      {"1280x720", "21:9", R"("ratio":"21:9","resolution":"720p")"},
      {"big", {}, R"()"},
  };
  for (const Case& c : cases) {
    MediaProviderRoute r = wire_route("mock-seedance", "mock://seedance/v3", "seedance-1");
    r.size = c.size;
    r.aspect_ratio = c.aspect;
    // The blank prompt must not become a text item, hence the empty content array in each expected
    // body.
    const std::string body =
        body_text(build_media_provider_request(P::kMockSeedance, true, r, "  ", false, {}, {}, {}));
    // Both derived keys sort after "model", so the row's fragment can simply be appended; an empty
    // fragment also drops the comma.
    const std::string want = std::string(R"({"content":[],"model":"seedance-1")") +
                             (c.want.empty() ? "" : "," + c.want) + "}";
    EXPECT_EQ(body, want) << c.size;
  }
  MediaProviderRoute r = wire_route("x", "https://a", "seedance");
  r.duration_seconds = 5;
  // An explicit false has to reach the body, unlike an unset watermark, which the bodies above
  // leave out.
  r.watermark = false;
  // For a draft task the url field holds the task id, which ends up under draft_task.id. The
  // unknown kind "other" still takes a place in content, as an empty object.
  const std::vector<MediaReferenceInput> inputs{{"image", "https://a/1.png", "first_frame"},
                                                {"draft_task", "task-9", {}},
                                                {"other", "x", {}}};
  EXPECT_EQ(
      body_text(build_media_provider_request(P::kArkContentGeneration, true, r, "go", false, {},
                                             inputs, {7, {}})),
      R"({"content":[{"text":"go","type":"text"},{"image_url":{"url":"https://a/1.png"},)"
      R"("role":"first_frame","type":"image_url"},{"draft_task":{"id":"task-9"},)"
      R"("type":"draft_task"},{}],"duration":5,"model":"seedance","seed":7,"watermark":false})");
}

// With just an image the body is flat and the role is dropped. Adding a video moves the references
// into content, turns the image's first_frame role into reference_image, keeps the prompt at the
// top level as well as in content, and adds a 16:9 ratio although the route sets none.
TEST(MediaProviderRequest, TheManagedH3BodySwitchesToContentFormWithAVideoReference) {
  MediaProviderRoute r = wire_route("velkora", "https://a", "minimax-h3");
  std::vector<MediaReferenceInput> inputs{{"image", "https://a/f.png", "first_frame"}};
  EXPECT_EQ(body_text(build_media_provider_request(P::kOpenAiCompatible, true, r, "go", false, {},
                                                   inputs, {})),
            R"({"image":"https://a/f.png","model":"minimax-h3","prompt":"go"})");
  inputs.push_back({"video", "https://a/v.mp4", "base_video"});
  EXPECT_EQ(
      body_text(
          build_media_provider_request(P::kOpenAiCompatible, true, r, "go", false, {}, inputs, {})),
      R"({"content":[{"text":"go","type":"text"},{"image_url":{"url":"https://a/f.png"},)"
      R"("role":"reference_image","type":"image_url"},{"role":"base_video","type":"video_url",)"
      R"("video_url":{"url":"https://a/v.mp4"}}],"metadata":{"ratio":"16:9"},"model":"minimax-h3",)"
      R"("prompt":"go"})");
}

TEST(MediaProviderRequest, HeadersCarryTheKeyTheProtocolUses) {
  MediaProviderRoute r = wire_route("gemini", "https://generativelanguage.googleapis.com/v1beta");
  r.api_key = "k1";
  utils::http_client::HttpRequest request;
  apply_media_provider_headers(P::kGeminiGenerateContent, request, r);
  // The exact count proves that no Authorization header is sent next to the Google key header.
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0], (std::pair<std::string, std::string>{"x-goog-api-key", "k1"}));

  MediaProviderRoute codex = wire_route("openai-codex");
  codex.api_key = "k2";
  codex.chatgpt_account_id = " acc ";
  auto submit = build_media_submit_request(P::kOpenAiResponses, codex, "https://x/responses",
                                           bj::object{{"a", 1}});
  EXPECT_EQ(submit.method, "POST");
  EXPECT_EQ(submit.body, R"({"a":1})");
  // Compared as a whole vector, so the order and number of headers count too. The account id goes
  // out with its spaces, exactly as the route holds it.
  std::vector<std::pair<std::string, std::string>> want{{"Content-Type", "application/json"},
                                                        {"Authorization", "Bearer k2"},
                                                        {"Accept", "text/event-stream"},
                                                        {"OpenAI-Beta", "responses=experimental"},
                                                        {"originator", "pi"},
                                                        {"User-Agent", "pi (nuvra)"},
                                                        {"chatgpt-account-id", " acc "}};
  EXPECT_EQ(submit.headers, want);

  MediaProviderRoute post = wire_route("x");
  post.poll_method = "POST";
  auto poll = build_media_poll_request(P::kOpenAiCompatible, post, "https://x/t/1", "t1");
  EXPECT_EQ(poll.method, "POST");
  // A POST poll repeats the task id in its body under two keys, whatever the URL already contains.
  EXPECT_EQ(poll.body, R"({"id":"t1","remoteId":"t1"})");
  // Written in lower case to show that the method is upper-cased before it is sent.
  post.cancel_method = "delete";
  EXPECT_EQ(build_media_cancel_request(P::kOpenAiCompatible, post, "u", "t1").method, "DELETE");
  // The trailing space in the id and the mixed case in the model must still select the long
  // timeout of 300000 ms, which is five minutes.
  MediaProviderRoute h3 = wire_route("Velkora ", "https://a", "MINIMAX-h3");
  EXPECT_EQ(build_media_submit_request(P::kOpenAiCompatible, h3, "u", bj::object()).timeout,
            std::chrono::milliseconds(300000));
}

TEST(MediaProviderUrls, JoinsAndTemplates) {
  EXPECT_EQ(join_base_url("https://a//", "/b"), "https://a/b");
  EXPECT_EQ(join_base_url("https://a", " https://c/d "), "https://c/d");
  // Only a lower-case scheme makes a path absolute; this one is joined to the base like any
  // relative path.
  EXPECT_EQ(join_base_url("https://a", "HTTPS://c"), "https://a/HTTPS://c");
  EXPECT_EQ(media_route_task_url("https://a", "tasks/", "t1"), "https://a/tasks/t1");
  // The placeholder is filled where it stands, so the query string stays behind the id.
  EXPECT_EQ(media_route_task_url("https://a", "tasks/{id}?full=1", "t1"),
            "https://a/tasks/t1?full=1");
  EXPECT_EQ(media_route_task_url("https://a", "jobs/:id/status", "t1"), "https://a/jobs/t1/status");
  MediaProviderRoute r = wire_route("x");
  r.cancel_method = "POST";
  // A cancel method by itself is not enough to produce a cancel URL.
  EXPECT_FALSE(media_route_cancel_url(r, "t1"));
  // 16/9 is 1.7777..., rounded to four decimals; the next value shows that trailing zeros are not
  // padded in.
  EXPECT_EQ(format_ratio_component(16.0 / 9.0), "1.7778");
  EXPECT_EQ(format_ratio_component(2.5), "2.5");
}

TEST(MediaProviderUrls, SizeParsing) {
  using Pair = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(parse_size_wxh(" 1024 x +768 "), Pair({1024, 768}));
  EXPECT_EQ(parse_size_wxh("1024×768"), Pair({1024, 768}));
  EXPECT_EQ(parse_size_wxh("+x768"), Pair());
  // 4294967296 is 2^32, one more than an unsigned 32-bit side can hold, so the whole size is
  // refused instead of wrapping to 0.
  EXPECT_EQ(parse_size_wxh("4294967296x1"), Pair());
  EXPECT_EQ(parse_size_wxh("-1x2"), Pair());
  EXPECT_EQ(parse_size_wxh("720p"), Pair());
}

TEST(MediaProviderRequest, VideoReferencesOnlyWhereTheRouteForwardsThem) {
  MediaProviderRoute comfy = wire_route("comfyui", "http://127.0.0.1:8188", "upscale:models/x.pth");
  EXPECT_TRUE(route_forwards_video_references(P::kComfyUi, true, comfy));
  // A model path that climbs out with ".." makes the same upscale route stop forwarding video.
  comfy.model = "upscale:../x.pth";
  EXPECT_FALSE(route_forwards_video_references(P::kComfyUi, true, comfy));
  EXPECT_FALSE(route_forwards_video_references(P::kMockSeedance, false, comfy));
  // The provider id must match in exact case, as the "Velkora" call below shows, whereas the model
  // name may be in mixed case.
  EXPECT_TRUE(route_forwards_video_references(P::kOpenAiCompatible, true,
                                              wire_route("velkora", "https://a", "MiniMax-H3")));
  EXPECT_FALSE(route_forwards_video_references(P::kOpenAiCompatible, true,
                                               wire_route("Velkora", "https://a", "MiniMax-H3")));
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::media_provider_adapter
