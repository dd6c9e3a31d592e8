/*
 * Tests how media inputs are rewritten for a provider route before submission, and how a stored
 * job is turned back into a request. The projection tests share a job database, a temporary
 * directory, a provider configuration and a scripted polling adapter: a test seeds source jobs or
 * files, projects its inputs, then checks the outputs, the refusal text and the polls made. The
 * later tests call the URL helpers and the rebuild functions directly and need no fixture. Refusal
 * texts are part of what is checked, so rewording one in the code breaks a test here.
 */
#include "commands/capability_runtime/media_input_projection.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_submission.h"
#include "domain/execution_ledger/run_test_fixture.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wc = domain::workflow_capabilities;
using config::MediaProviderRoute;

// Answers polls from one scripted URL and counts them.
class PollingAdapters : public MediaProviderAdapters {
 public:
  // An unset artifact_url gives a poll that succeeds but brings no URL, which the projection has
  // to tell apart from the failure scripted by poll_error.
  Result<RemoteMediaPoll> poll_remote_media_task(std::string_view remote_id,
                                                 const MediaProviderRoute& route,
                                                 std::string_view) const override {
    // Recorded before the scripted failure is looked at, so a failed poll counts as well. The
    // entry joins task and provider, as in "remote-7@velkora", and one comparison shows both which
    // task was asked for and where.
    polls.push_back(std::string(remote_id) + "@" + route.provider_id);
    if (poll_error) return fail(*poll_error);
    RemoteMediaPoll p;
    p.artifact_url = artifact_url;
    return p;
  }
  // Mutable because the overridden poll method is const.
  mutable std::vector<std::string> polls;
  std::optional<std::string> artifact_url;
  std::optional<std::string> poll_error;
};

// Only the provider and the model are set; the other route fields keep their defaults. Both texts
// are passed on untrimmed, so a test can pad them or vary their case to probe the matching.
MediaProviderRoute route(std::string provider, std::string model) {
  MediaProviderRoute r;
  r.provider_id = std::move(provider);
  r.model = std::move(model);
  return r;
}

ProviderInputAsset asset(std::string kind, std::string uri, std::string source_type,
                         std::optional<std::string> role = std::nullopt) {
  ProviderInputAsset a;
  a.kind = std::move(kind);
  a.uri = std::move(uri);
  // Copied from the member, since the parameter has already been moved from.
  a.source = a.uri;
  a.source_type = std::move(source_type);
  a.role = std::move(role);
  return a;
}

// Adds the adapter, the directory and the configuration to the ledger fixture, whose db_ is where
// the source jobs are inserted.
class InputProjection : public domain::execution_ledger::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    // The adapter is installed by pointer while this fixture owns it, so TearDown has to clear the
    // pointer before adapters_ is destroyed.
    install_media_provider_adapters(&adapters_);
    // The process id keeps test processes that run side by side out of each other's files. Tests
    // within one process reuse the name, which works because TearDown removes the directory.
    dir_ = fs::path(::testing::TempDir()) / ("projection-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    install_media_provider_adapters(nullptr);
    fs::remove_all(dir_);
    RunFixture::TearDown();
  }
  std::string file(const std::string& name, std::size_t size) {
    const fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file can be read as soon as the path is returned.
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p.string();
  }
  // A finished image job of `provider` with a remote task and, when given, stored storage.
  void source_job(const std::string& id, const std::string& provider,
                  std::optional<bj::value> storage = std::nullopt,
                  std::optional<std::string> remote_id = "remote-7") {
    wc::MediaJobRecord j;
    j.id = id;
    j.capability_id = "image.generate";
    j.kind = "image";
    j.status = "ready";
    j.display_state = "ready";
    j.prompt = "a lighthouse";
    j.provider_id = provider;
    // Derived from the job id, so the job "stored" owns "media-stored" and a picture that claims
    // another artifact conflicts with it.
    j.artifact_id = "media-" + id;
    j.remote_id = std::move(remote_id);
    j.storage = std::move(storage);
    auto inserted = wc::insert_media_job(db_, j);
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(inserted) << inserted.error().text();
  }
  // Stands for a local picture: its content is inline data and its source type is "path". The two
  // optional ids are its claim to a generating job and that job's artifact, which the projection
  // checks against the database.
  ProviderInputAsset local_picture(std::optional<std::string> job_id,
                                   std::optional<std::string> artifact_id = std::nullopt) {
    ProviderInputAsset a = asset("image", "data:image/png;base64,AAAA", "path", "reference_image");
    a.source_job_id = std::move(job_id);
    a.source_artifact_id = std::move(artifact_id);
    return a;
  }

  PollingAdapters adapters_;
  fs::path dir_;
  config::GenerateMediaArtifactInput request_;
  // The job's provider is resolved against this configuration when its remote task has to be
  // polled, so velkora must be listed here. The last part of the Grok test shows the refusal when
  // it is not.
  bj::value config_ = bj::parse(R"({"models":{"providers":{
      "velkora":{"baseUrl":"https://cloud.example/api/cloud/v1","apiKey":"k",
                 "models":[{"id":"gpt-image-2","output":["image"]}]}}}})");
};

TEST_F(InputProjection, ComfyUiInlinesTheRequestsFirstFramePictureOnly) {
  const std::string picture = file("frame.png", 3);
  // The padding and the capitals check that both role and path are normalised before use; the
  // expected output depends on the file being found under its trimmed path.
  request_.media_assets = std::vector<config::MediaInputAsset>{
      {.kind = "image", .role = " First_Frame ", .path = " " + picture + " "}};
  const std::vector<ProviderInputAsset> inputs = {
      asset("image", "https://x/frame.png", "url", "first_frame"),
      asset("image", "/given/by/path.png", "path", "first_frame"),
      asset("image", "https://x/ref.png", "url", "reference_image")};
  auto projected = project_provider_input_assets(route("comfyui", "wan"), request_, inputs, config_);
  ASSERT_TRUE(projected) << projected.error().text();
  ASSERT_EQ(projected->size(), 3u);
  // The file holds the three bytes "xxx", which are "eHh4" in Base64.
  EXPECT_EQ((*projected)[0].uri, "data:image/png;base64,eHh4");
  // The source type moves from "url" to "path" together with the URI, because the content now
  // comes from the file named in the request.
  EXPECT_EQ((*projected)[0].source_type, "path");
  EXPECT_EQ((*projected)[0].role, "first_frame");
  EXPECT_EQ((*projected)[1], inputs[1]) << "a frame given by path is left as it is";
  EXPECT_EQ((*projected)[2], inputs[2]);

  // Only the exact provider id takes the rule.
  auto capital = project_provider_input_assets(route("ComfyUI", "wan"), request_, inputs, config_);
  ASSERT_TRUE(capital);
  EXPECT_EQ(*capital, inputs);

  // The first first-frame asset of the request decides, even without a path.
  request_.media_assets = std::vector<config::MediaInputAsset>{
      {.kind = "image", .role = "first_frame"},
      {.kind = "image", .role = "first_frame", .path = picture}};
  auto pathless = project_provider_input_assets(route("comfyui", "wan"), request_, inputs, config_);
  ASSERT_TRUE(pathless);
  // The usable path in the second asset is not taken as a fallback, and the lack of a path in the
  // first is no error: the inputs simply pass through.
  EXPECT_EQ(*pathless, inputs);

  // A path that is given but cannot be read is an error, unlike a path that is absent. Only the
  // start of the text is compared, as this test does not fix what follows the opening bracket.
  request_.media_assets = std::vector<config::MediaInputAsset>{
      {.kind = "image", .role = "first_frame", .path = (dir_ / "gone.png").string()}};
  auto missing = project_provider_input_assets(route("comfyui", "wan"), request_, inputs, config_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("本地路径不存在或无法访问(")) << missing.error().text();
}

TEST_F(InputProjection, MiniMaxH3CountsEveryUriOnceAReferenceImageIsThere) {
  const std::string too_large = "MiniMax H3 参考素材过大，请减少或压缩图片后再提交。";
  // Half the limit, so two such URIs reach it exactly and one extra "b" goes over. The texts are
  // not valid URIs; the rule measures the length of the URI text and not the size of a decoded
  // picture.
  const std::string half(kMiniMaxH3ReferenceBytes / 2, 'a');
  // The cases pin each condition of the rule. The sum may equal the limit. The first-frame URI
  // counts too once a reference image is present, and provider and model match in spite of padding
  // and case. Without a reference image even 70 MiB passes, and a model id that merely starts with
  // the known one is not matched.
  struct Case {
    const char* name;
    MediaProviderRoute route;
    std::vector<ProviderInputAsset> inputs;
    bool fails;
  } cases[] = {
      {"exactly 60 MiB",
       route("velkora", "minimax-h3"),
       {asset("image", half, "url", "reference_image"), asset("image", half, "url", "first_frame")},
       false},
      {"one byte more",
       route(" Velkora ", "MiniMax-H3"),
       {asset("image", half, "url", "reference_image"),
        asset("image", half + "b", "url", "first_frame")},
       true},
      {"no reference image",
       route("velkora", "MiniMax-H3"),
       {asset("image", std::string(70u << 20, 'c'), "url", "first_frame")},
       false},
      {"a longer model id",
       route("velkora", "MiniMax-H3-fast"),
       {asset("image", half + half + "b", "url", "reference_image")},
       false},
  };
  for (const Case& c : cases) {
    auto projected = project_provider_input_assets(c.route, request_, c.inputs, config_);
    if (c.fails) {
      ASSERT_FALSE(projected) << c.name;
      EXPECT_EQ(projected.error().text(), too_large) << c.name;
    } else {
      ASSERT_TRUE(projected) << c.name << ": " << projected.error().text();
      EXPECT_EQ(projected->size(), c.inputs.size()) << c.name;
    }
  }
  // The size is judged from the given URIs alone, without asking a provider.
  EXPECT_TRUE(adapters_.polls.empty());
}

TEST_F(InputProjection, GrokImagineTakesTheControlledUrlOfTheVelkoraJob) {
  // The model id is matched trimmed and in any case, so this form still selects the rule.
  const MediaProviderRoute grok = route("velkora", " Grok-Imagine-Video ");
  // Four source jobs, each leading to another branch. "stored" has a usable URL. "bare" has one
  // without a picture suffix and needs a poll. "elsewhere" belongs to another provider.
  // "remote-less" has neither a stored URL nor a remote task to ask.
  source_job("stored", "velkora",
             bj::object{{"publicReferenceUrl", " https://cdn.example/a/PIC.PNG?sig=1 "}});
  source_job("bare", "velkora", bj::object{{"publicReferenceUrl", "https://cdn.example/a/pic"}});
  source_job("elsewhere", "other");
  source_job("remote-less", "velkora", std::nullopt, std::nullopt);

  // A picture given by URL passes as it is, even without a source job.
  const ProviderInputAsset by_url = asset("image", "https://x/y.png", "url", "reference_image");
  auto untouched = project_provider_input_assets(grok, request_, {by_url}, config_);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(*untouched, std::vector<ProviderInputAsset>{by_url});

  auto stored = project_provider_input_assets(grok, request_, {local_picture("stored")}, config_);
  ASSERT_TRUE(stored) << stored.error().text();
  // The surrounding blanks are gone, but the capitals and the query stay, as changing them could
  // make the URL point elsewhere.
  EXPECT_EQ((*stored)[0].uri, "https://cdn.example/a/PIC.PNG?sig=1");
  EXPECT_TRUE(adapters_.polls.empty()) << "a stored URL needs no provider call";

  // Each input fails one condition while meeting those tested before it. A blank job id counts as
  // none. The "media-other" case uses the job that was accepted above, so only the conflicting
  // artifact id can be the reason for its refusal.
  struct Refusal {
    ProviderInputAsset input;
    std::string text;
  } refusals[] = {
      {local_picture(std::nullopt),
       "所选 Grok Imagine 仅接受 Velkora 图片产物的受控 URL。本地图片没有来源任务，无法安全投影；"
       "请改用 Velkora 已生成图片或支持本地首帧的模型。"},
      {local_picture("  "),
       "所选 Grok Imagine 仅接受 Velkora 图片产物的受控 URL。本地图片没有来源任务，无法安全投影；"
       "请改用 Velkora 已生成图片或支持本地首帧的模型。"},
      {local_picture("no-such-job"), "来源图片任务不存在，无法恢复其 Velkora 参考 URL。"},
      {local_picture("elsewhere"),
       "所选 Grok Imagine 只接受 Velkora 已完成图片任务的受控 URL；当前来源图片不符合要求。"},
      {local_picture("stored", "media-other"),
       "来源图片任务与成果引用不一致，无法恢复受控参考 URL。"},
      {local_picture("remote-less"), "来源 Velkora 图片任务没有远端标识，无法恢复受控参考 URL。"},
  };
  for (const Refusal& r : refusals) {
    auto projected = project_provider_input_assets(grok, request_, {r.input}, config_);
    ASSERT_FALSE(projected) << r.text;
    EXPECT_EQ(projected.error().text(), r.text);
  }

  // A stored URL without a picture suffix is passed over for the remote task.
  const std::string no_suffix =
      "当前 Velkora 受控图片 URL 未提供媒体文件名，Grok Imagine 的上游无法识别格式。请等待 Velkora "
      "Gateway 提供带 .jpg/.png 路径的受控 artifact URL，或改用支持本地首帧的模型。";
  // A polled URL has to pass the same suffix test as a stored one, so a successful poll can still
  // end in a refusal.
  adapters_.artifact_url = "https://cdn.example/artifact/123";
  auto polled = project_provider_input_assets(grok, request_, {local_picture("bare")}, config_);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().text(), no_suffix);
  // Exactly one entry, which also proves that none of the refusals above reached the provider.
  EXPECT_EQ(adapters_.polls, std::vector<std::string>{"remote-7@velkora"});

  // The polled URL is trimmed before it is judged and returned, as the stored one was.
  adapters_.artifact_url = " https://cdn.example/artifact/123.webp ";
  auto controlled = project_provider_input_assets(grok, request_, {local_picture("bare")}, config_);
  ASSERT_TRUE(controlled) << controlled.error().text();
  EXPECT_EQ((*controlled)[0].uri, "https://cdn.example/artifact/123.webp");

  // A poll without a URL has its own text, which suggests trying again later, whereas a URL
  // without a suffix asks for another kind of URL.
  adapters_.artifact_url = std::nullopt;
  auto pending = project_provider_input_assets(grok, request_, {local_picture("bare")}, config_);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().text(),
            "Velkora 暂未返回该图片的受控参考 URL；请稍后重试，或改用支持本地首帧的模型。");

  // The adapter looks at poll_error first, so the unset URL plays no part. The poll's text must
  // reach the caller unchanged.
  adapters_.poll_error = "remote poll failed: 502";
  auto poll_failed = project_provider_input_assets(grok, request_, {local_picture("bare")}, config_);
  ASSERT_FALSE(poll_failed);
  EXPECT_EQ(poll_failed.error().text(), "remote poll failed: 502");

  // The rule wants the exact provider id; the managed-gateway test of the size rule does not.
  auto padded = project_provider_input_assets(route(" velkora", "grok-imagine"), request_,
                                              {local_picture(std::nullopt)}, config_);
  // This picture has no source job, which the rule would refuse, so success proves that the rule
  // was not applied.
  ASSERT_TRUE(padded);

  // Lists only the provider "p", so velkora, which both the route and the source job name, cannot
  // be resolved.
  const bj::value elsewhere = bj::parse(R"({"models":{"providers":{
      "p":{"baseUrl":"https://p.example","apiKey":"k","api":"openai-image-generations",
           "models":[{"id":"gpt-image-2"}]}}}})");
  // Cleared so that the scripted poll error cannot be mistaken for the refusal expected next.
  adapters_.poll_error.reset();
  // The rebuilt request names the job's own provider, so a configuration without it refuses
  // with the resolver's text before any poll.
  const std::size_t polled_before = adapters_.polls.size();
  auto moved = project_provider_input_assets(grok, request_, {local_picture("bare")}, elsewhere);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "媒体 provider 未找到: velkora");
  // The total count is compared with the one taken before, since the earlier cases have already
  // left their polls in the list.
  EXPECT_EQ(adapters_.polls.size(), polled_before);
}

// The query and the fragment are cut off before the suffix is read: "a.avif?x=.txt" leaves
// "a.avif" and passes, while "a?name=b.png" leaves "a" and fails. Only the last suffix counts, so
// "a.png.txt" fails.
TEST(ImageReferenceUrl, SuffixIsJudgedOnThePathInAnyCase) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {{"https://x/a.JPG", true},         {"https://x/a.jpeg#frag", true},
               {"https://x/a.avif?x=.txt", true}, {"https://x/a.png.txt", false},
               {"https://x/a?name=b.png", false}, {"https://x/a", false}};
  for (const Case& c : cases) EXPECT_EQ(require_image_reference_url(c.url).has_value(), c.ok) << c.url;
  // Leading blanks are skipped, but the scheme itself must be in lower case.
  EXPECT_TRUE(is_http_url("  http://x"));
  EXPECT_FALSE(is_http_url("HTTPS://x"));
  // A member of the wrong type and a scheme other than http or https both read as no stored URL,
  // so the caller moves on instead of failing.
  EXPECT_FALSE(stored_public_reference_url(bj::value(bj::object{{"publicReferenceUrl", 3}})));
  EXPECT_FALSE(stored_public_reference_url(bj::value(bj::object{{"publicReferenceUrl", "ftp://x/a.png"}})));
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime

namespace nuvra::commands::capability_runtime {
namespace {

// A job of the given columns whose metadata stores `request` as its "mediaRequest".
wc::MediaJobRecord stored_job(boost::json::value request) {
  // The columns get values that differ from those in the stored requests, so a test can tell which
  // of the two sources a rebuilt field came from.
  wc::MediaJobRecord job;
  job.capability_id = "video.generate";
  job.prompt = "column prompt";
  job.run_id = "run-1";
  job.project_id = "proj-1";
  job.provider_id = "alpha";
  job.binding_id = "binding.a";
  job.route_id = "route.a";
  job.metadata = boost::json::object{{"mediaRequest", std::move(request)}};
  return job;
}

// One stored request mixes padded texts, blanks, nulls and wrong types with good values, to show
// that a bad member is dropped by itself and does not spoil the rest of the rebuild.
TEST(MediaRequestRebuild, TheStoredRequestComesBackAsAnInput) {
  const wc::MediaJobRecord job = stored_job(boost::json::parse(R"({
      "mode":"  first-frame ","modelId":" m1 ","originalPrompt":"as typed",
      "requestedAspectRatio":" 16:9","requestedSize":"1280x720","durationSeconds":8,
      "referenceImages":[{"path":" /a.png ","mediaType":"image/png"},{"mediaType":"x"},
                         {"path":"  "},7],
      "mediaAssets":[{"kind":"image","role":"first_frame","sourceType":"path","source":"/f.png",
                      "mediaType":"image/png","name":null,"sourceJobId":" job-9 "},
                     {"kind":"video","sourceType":"url","source":"https://x/v.mp4"},
                     {"kind":"image","sourceType":"id","source":"asset-3"},
                     {"kind":"  ","sourceType":"path","source":"/skipped.png"}],
      "negativePrompt":" blur ","stylePreset":"","quality":"high","seed":42,
      "brandPalette":{"id":"pal","colors":["#fff"]},"generateAudio":true,"watermark":"yes",
      "outputDirectory":"/out","outputFileName":" clip.mp4 ",
      "previsSource":{"sourceKind":"board"},"boardContextRef":{"schemaVersion":1},
      "characterUsage":{"schemaVersion":1}})"));
  const config::GenerateMediaArtifactInput r = media_request_from_job_metadata(job, "/work");
  EXPECT_EQ(r.capability_id, "video.generate");
  // The text as typed wins over the prompt column, which is the fallback when no usable original
  // is stored.
  EXPECT_EQ(r.prompt, "as typed");
  EXPECT_EQ(r.run_id, "run-1");
  EXPECT_EQ(r.project_id, "proj-1");
  EXPECT_EQ(r.provider_id, "alpha");
  EXPECT_EQ(r.binding_id, "binding.a");
  EXPECT_EQ(r.route_id, "route.a");
  EXPECT_FALSE(r.execution_target_id);
  EXPECT_EQ(r.cwd, "/work");
  EXPECT_EQ(r.model_id, "m1");
  EXPECT_EQ(r.mode, "first-frame");
  EXPECT_EQ(r.aspect_ratio, " 16:9") << "sizes come back untrimmed";
  EXPECT_EQ(r.size, "1280x720");
  EXPECT_EQ(r.duration_seconds, 8u);
  // Four entries are stored and one survives. The entry without a path, the one with a blank path
  // and the bare number 7 are skipped.
  EXPECT_EQ(r.reference_image_paths, std::vector<std::string>{"/a.png"});
  ASSERT_TRUE(r.media_assets);
  // The fourth stored asset has a blank kind and is left out.
  ASSERT_EQ(r.media_assets->size(), 3u);
  // The stored sourceType decides which field receives source: "path" fills path, "url" fills url
  // and "id" fills asset_id. The null name reads as absent, and the source job id is trimmed.
  EXPECT_EQ((*r.media_assets)[0], (config::MediaInputAsset{.kind = "image",
                                                           .role = "first_frame",
                                                           .path = "/f.png",
                                                           .mime_type = "image/png",
                                                           .source_job_id = "job-9"}));
  EXPECT_EQ((*r.media_assets)[1].url, "https://x/v.mp4");
  EXPECT_EQ((*r.media_assets)[2].asset_id, "asset-3");
  EXPECT_EQ(r.negative_prompt, "blur");
  // An empty text comes back as absent and not as an empty preset.
  EXPECT_FALSE(r.style_preset);
  EXPECT_EQ(r.quality, "high");
  // The seed stays a JSON value instead of becoming a fixed integer type.
  EXPECT_EQ(r.seed, boost::json::value(42));
  EXPECT_EQ(r.brand_palette, (domain::workflow::MediaBrandPalette{"pal", {"#fff"}}));
  EXPECT_EQ(r.generate_audio, true);
  EXPECT_FALSE(r.watermark) << "not a boolean";
  EXPECT_EQ(r.output_directory, "/out");
  EXPECT_EQ(r.output_file_name, "clip.mp4");
  EXPECT_EQ(r.previs_production_source, boost::json::parse(R"({"sourceKind":"board"})"));
  // An object with nothing but a schema version comes back as absent here and for the character
  // usage, while previsSource above is handed on as the JSON it was.
  EXPECT_FALSE(r.board_context_ref);
  EXPECT_FALSE(r.character_usage);
  EXPECT_FALSE(r.previs_source_ref);
}

TEST(MediaRequestRebuild, ValuesThatDoNotReadStayAbsent) {
  // The three flags tell whether a value should be present. 4294967295 is the largest unsigned
  // 32-bit number and is kept; one more reads as absent instead of wrapping round to 0. A seed of
  // 0 is a real value, but 2.5, -3 and the text "1" are not taken.
  struct Case {
    const char* stored;
    bool duration, seed, references;
    const char* prompt;
  } cases[] = {
      {R"({"durationSeconds":4294967295,"seed":0,"referenceImages":[{"path":"/a"}]})", true, true,
       true, "column prompt"},
      {R"({"durationSeconds":4294967296,"seed":2.5,"referenceImages":[{"path":" "}],)"
       R"("originalPrompt":"   "})",
       false, false, false, "column prompt"},
      {R"({"durationSeconds":-1,"seed":-3,"referenceImages":[],"originalPrompt":7})", false,
       false, false, "column prompt"},
      {R"({"durationSeconds":"5","seed":"1","referenceImages":{"path":"/a"},)"
       R"("originalPrompt":" typed "})",
       false, false, false, "typed"},
  };
  for (const Case& c : cases) {
    const config::GenerateMediaArtifactInput r =
        media_request_from_job_metadata(stored_job(boost::json::parse(c.stored)));
    EXPECT_EQ(r.duration_seconds.has_value(), c.duration) << c.stored;
    EXPECT_EQ(r.seed.has_value(), c.seed) << c.stored;
    EXPECT_EQ(r.reference_image_paths.has_value(), c.references) << c.stored;
    // A missing, blank or non-text original falls back to the column, and " typed " is used
    // trimmed.
    EXPECT_EQ(r.prompt, c.prompt) << c.stored;
  }
  // Without a stored request only the columns come back.
  wc::MediaJobRecord bare = stored_job(nullptr);
  // Replaces the metadata as a whole, so the null "mediaRequest" put there by stored_job is gone
  // too.
  bare.metadata = boost::json::object{{"other", 1}};
  const config::GenerateMediaArtifactInput r = media_request_from_job_metadata(bare, "/w");
  EXPECT_EQ(r.prompt, "column prompt");
  EXPECT_EQ(r.provider_id, "alpha");
  EXPECT_EQ(r.cwd, "/w");
  EXPECT_FALSE(r.mode);
  EXPECT_FALSE(r.media_assets);
}

TEST(MediaRequestRebuild, StoredTextsAreReadTrimmedByPointer) {
  const boost::json::value metadata =
      boost::json::parse(R"({"mediaRequest":{"offerId":" o-1 ","profileId":"  ","mode":3}})");
  EXPECT_EQ(media_request_string(metadata, "offerId"), "o-1");
  // A blank text, a number and a missing member all give no value, so a caller cannot tell them
  // apart.
  EXPECT_FALSE(media_request_string(metadata, "profileId"));
  EXPECT_FALSE(media_request_string(metadata, "mode"));
  EXPECT_FALSE(media_request_string(metadata, "missing"));
  // Metadata that is not an object is no error either.
  EXPECT_FALSE(media_request_string(boost::json::parse("[1]"), "offerId"));
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
