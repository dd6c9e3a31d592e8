// Shorts requests: source classes, the effective prompt, the ingest request's switches and the
// plan constraints; and the command's checks and dry run on captured streams.
#include "aux_bins/cli/video_shorts.h"

#include <gtest/gtest.h>

#include <sstream>

#include "utils/json_reader.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;

VideoCommand shorts(std::string source, std::string prompt = "cut it") {
  VideoCommand v;
  v.source = std::move(source);
  v.prompt = std::move(prompt);
  v.out = "nuvra-shorts";
  return v;
}

TEST(VideoShorts, SourceClasses) {
  EXPECT_EQ(classify_video_source("https://www.youtube.com/watch?v=x"), "youtube");
  EXPECT_EQ(classify_video_source(" https://youtu.be/abc "), "youtube");
  EXPECT_EQ(classify_video_source("http://example.com/a.mp4"), "remote-url");
  EXPECT_EQ(classify_video_source("ftp://example.com/a.mp4"), "local-file");
  EXPECT_EQ(classify_video_source("./talk.mp4"), "local-file");
  EXPECT_EQ(classify_video_source("C:\\videos\\talk.mp4"), "local-file");
}

TEST(VideoShorts, PromptConstraintsAndTheIngestSwitches) {
  VideoCommand v = shorts("https://example.com/v/talk.mp4");
  v.duration_seconds = 60;
  v.min_duration_seconds = 30;
  EXPECT_EQ(shorts_effective_prompt(v), "cut it 每条目标时长约 60 秒。 单条时长范围：30-60 秒。");
  const bj::value plan = build_shorts_plan_request(v, bj::object{});
  EXPECT_EQ(
      plan.at("constraints"),
      *json::parse(R"({"aspectRatio":"9:16","maxDurationSeconds":60,"minDurationSeconds":30})"));
  EXPECT_EQ(plan.at("targetDurationSeconds"), bj::value(60u));
  EXPECT_TRUE(plan.at("requestedOutputCount").is_null());

  v.metadata_only = true;
  const bj::value remote = build_shorts_ingest_request(v, v.source, "remote-url");
  EXPECT_EQ(remote.at("userConfirmedProcessable"), bj::value(false));
  EXPECT_EQ(remote.at("analysisOnly"), bj::value(true));
  EXPECT_EQ(remote.at("generateFilmstrip"), bj::value(false));
  EXPECT_TRUE(remote.at("path").is_null());
  const bj::value local = build_shorts_ingest_request(shorts("a b.mp4"), "a b.mp4", "local-file");
  EXPECT_EQ(local.at("path"), "a b.mp4");
  EXPECT_EQ(local.at("userConfirmedProcessable"), bj::value(true));
  const bj::value asset = build_shorts_source_asset(shorts("a b.mp4"), "dir/a b.mp4", "local-file");
  EXPECT_EQ(asset.at("id"), "local-file:dir%2Fa+b.mp4");
  EXPECT_EQ(asset.at("metadata").at("title"), "a b.mp4");
  EXPECT_EQ(
      build_shorts_source_asset(v, "https://example.com/", "remote-url").at("metadata").at("title"),
      "example.com");
}

struct ShortsRun {
  int code;
  std::string out, err;
};
ShortsRun run(const VideoCommand& v) {
  std::ostringstream out, err;
  const OutputContext ctx{true, false, true, &out, &err};
  const int code = run_video_command(v, ctx);
  return {code, out.str(), err.str()};
}

std::string code_of(const ShortsRun& r) {
  auto v = json::parse(r.err);
  return v ? std::string(v->at("error").at("code").as_string()) : "";
}

TEST(VideoShorts, ChecksComeFirstAndTheDryRunStartsNothing) {
  EXPECT_EQ(code_of(run(shorts("   ", ""))), "video_shorts.invalid_source");
  EXPECT_EQ(code_of(run(shorts("a.mp4", "  "))), "video_shorts.invalid_prompt");
  EXPECT_EQ(code_of(run(shorts("https://youtu.be/x"))),
            "video_shorts.rights_confirmation_required");
  VideoCommand metadata = shorts("https://youtu.be/x");
  metadata.metadata_only = true;
  metadata.dry_run = true;
  const ShortsRun dry = run(metadata);
  ASSERT_EQ(dry.code, 0) << dry.err;
  const bj::value result = *json::parse(dry.out);
  EXPECT_EQ(result.at("sourceType"), "youtube");
  EXPECT_EQ(result.at("outputs").at("manifestPath"), "nuvra-shorts/manifest.json");
  VideoCommand real = shorts("a.mp4");
  EXPECT_EQ(code_of(run(real)), "video_shorts.ingest_start_failed");
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
