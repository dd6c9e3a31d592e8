// Shorts requests: every check runs before anything would start, and the dry run shows exactly
// what the two jobs would be given.
#include "aux_bins/cli/video_shorts.h"

#include <filesystem>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "aux_bins/cli/video_shorts_framing.h"
#include "aux_bins/cli/video_shorts_plan.h"
#include "aux_bins/cli/video_shorts_render.h"
#include "utils/text.h"

namespace nuvra::aux_bins::cli {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

bj::value text_or_null(const std::optional<std::string>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

// The file-name part of a path, or a URL's last path segment, else its host, else the text.
std::string source_title(std::string_view source) {
  auto url = boost::urls::parse_uri(source);
  if (url && url->has_authority() && !url->host().empty()) {
    std::string path(url->path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    const std::string last =
        path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (!trim(last).empty()) return last;
    return std::string(url->host());
  }
  const std::string name = fs::path(std::string(source)).filename().string();
  return name.empty() ? std::string(source) : name;
}

int shorts_error(const OutputContext& ctx, std::string_view code, std::string_view message,
                 std::optional<std::string_view> hint = std::nullopt,
                 std::optional<std::string_view> example = std::nullopt) {
  return report_cli_error(ctx, code, message, hint, example);
}

}  // namespace

std::string classify_video_source(std::string_view source) {
  source = trim(source);
  auto url = boost::urls::parse_uri(source);
  if (url && url->has_authority() && !url->host().empty()) {
    std::string host = ascii_lowercase(url->host());
    if (host.starts_with("www.")) host.erase(0, 4);
    if (host == "youtu.be" || host == "youtube.com" || host == "m.youtube.com") return "youtube";
    const std::string scheme = ascii_lowercase(url->scheme());
    if (scheme == "http" || scheme == "https") return "remote-url";
  }
  return "local-file";
}

std::string shorts_effective_prompt(const VideoCommand& a) {
  std::string prompt(trim(a.prompt));
  if (a.count) prompt += " 请输出 " + std::to_string(*a.count) + " 条短视频。";
  if (a.duration_seconds)
    prompt += " 每条目标时长约 " + std::to_string(*a.duration_seconds) + " 秒。";
  if (a.min_duration_seconds || a.max_duration_seconds) {
    const std::uint32_t max = a.max_duration_seconds.value_or(a.duration_seconds.value_or(60));
    prompt += " 单条时长范围：" + std::to_string(a.min_duration_seconds.value_or(0)) + "-" +
              std::to_string(max) + " 秒。";
  }
  return prompt;
}

bj::value build_shorts_ingest_request(const VideoCommand& a, std::string_view source,
                                      std::string_view type) {
  const bool local = type == "local-file";
  bj::object r;
  for (const char* key :
       {"projectId", "assetId", "sourceArtifactId", "sourceRunId", "projectFrameRate"}) {
    r[key] = nullptr;
  }
  r["path"] = local ? bj::value(source) : bj::value(nullptr);
  r["sourceType"] = type;
  r["sourceUrl"] = local ? bj::value(nullptr) : bj::value(source);
  r["posterTimeSeconds"] = 0.75;
  r["generateProxy"] = false;
  r["generateFilmstrip"] = !a.metadata_only;
  r["generateWaveform"] = !a.metadata_only;
  r["generateTranscript"] = true;
  r["transcriptLanguage"] = text_or_null(a.language);
  r["speechRuntime"] = "auto";
  r["allowDownloadCache"] = a.allow_download_cache;
  r["analysisOnly"] = local ? false : !a.allow_download_cache;
  r["userConfirmedProcessable"] = local ? true : a.confirm_rights;
  r["force"] = false;
  return r;
}

bj::value build_shorts_source_asset(const VideoCommand& a, std::string_view source,
                                    std::string_view type) {
  const bool local = type == "local-file";
  const std::string title = source_title(source);
  return bj::object{
      {"id", std::string(type) + ":" + form_encode(source)},
      {"kind", "video"},
      {"source", type},
      {"uri", source},
      {"mimeType", "video/mp4"},
      {"metadata", bj::object{{"title", title},
                              {"filename", title},
                              {"sourceType", type},
                              {"sourceUrl", local ? bj::value(nullptr) : bj::value(source)},
                              {"targetPlatform", a.platform},
                              {"aspectRatio", a.aspect},
                              {"audioExpected", !local}}}};
}

bj::value build_shorts_plan_request(const VideoCommand& a, bj::value asset) {
  bj::object constraints{{"aspectRatio", a.aspect}};
  if (a.min_duration_seconds) constraints["minDurationSeconds"] = *a.min_duration_seconds;
  if (a.max_duration_seconds || a.duration_seconds) {
    constraints["maxDurationSeconds"] = a.max_duration_seconds.value_or(*a.duration_seconds);
  }
  if (a.count) constraints["deliverableCount"] = *a.count;
  return bj::object{
      {"schemaVersion", "nuvra.video.shorts.request.v1"},
      {"prompt", shorts_effective_prompt(a)},
      {"assets", bj::array{std::move(asset)}},
      {"targetPlatform", a.platform},
      {"stylePreset", a.style},
      {"audience", text_or_null(a.audience)},
      {"targetDurationSeconds", a.duration_seconds.value_or(60)},
      {"requestedOutputCount", a.count ? bj::value(*a.count) : bj::value(nullptr)},
      {"aspectRatio", a.aspect},
      {"constraints", std::move(constraints)},
      {"sourceNotes",
       "Created by nuvra video shorts CLI; ingest metadata is attached to each asset."}};
}

int run_video_command(const VideoCommand& a, const OutputContext& ctx) {
  if (a.variant == VideoCommand::Variant::kRenderShorts) return run_video_shorts_render(a, ctx);
  if (a.variant == VideoCommand::Variant::kOpenReview) {
    auto url = open_video_shorts_review(a.path, a.print_url);
    if (!url) return report_cli_error(ctx, "video_shorts.open_review_failed", url.error().text());
    if (ctx.json) {
      *ctx.out << pretty_json_line(
                      bj::object{{"ok", true}, {"reviewUrl", *url}, {"opened", !a.print_url}})
               << std::flush;
    } else {
      *ctx.out << (a.print_url ? *url : std::string("Opened Nuvra Desktop Plan Review.")) << "\n"
               << std::flush;
    }
    return 0;
  }
  if (a.variant == VideoCommand::Variant::kRebuildFramingGraph) {
    return rebuild_shorts_framing_graph(a, ctx);
  }
  const std::string source(trim(a.source));
  if (source.empty()) {
    return shorts_error(ctx, "video_shorts.invalid_source", "Video source is required.",
                        "Pass a local video file path or a remote video URL.",
                        "nuvra video shorts ./interview.mp4 --prompt \"剪成 5 条短视频\"");
  }
  if (trim(a.prompt).empty()) {
    return shorts_error(
        ctx, "video_shorts.invalid_prompt", "Prompt is required.",
        "Describe the target shorts, count, duration, and editorial angle.",
        "nuvra video shorts ./interview.mp4 --prompt \"剪成 5 条每条 1 分钟的爆点短视频\"");
  }
  const std::string type = classify_video_source(source);
  if (type != "local-file" && !a.confirm_rights && !a.metadata_only) {
    return shorts_error(
        ctx, "video_shorts.rights_confirmation_required",
        "Remote video processing requires --confirm-rights or --metadata-only.",
        "Nuvra can resolve metadata without confirmation, but sampling, ASR, caching, or export "
        "need an explicit rights confirmation.",
        "nuvra video shorts \"https://youtu.be/VIDEO_ID\" --prompt \"剪成 5 条短视频\" "
        "--confirm-rights");
  }
  const bj::value ingest = build_shorts_ingest_request(a, source, type);
  const bj::value plan = build_shorts_plan_request(a, build_shorts_source_asset(a, source, type));
  if (a.dry_run) {
    const fs::path out(a.out.value_or("nuvra-shorts"));
    bj::value result =
        bj::object{{"ok", true},
                   {"dryRun", true},
                   {"sourceType", type},
                   {"ingestRequest", ingest},
                   {"planRequest", plan},
                   {"outputs", bj::object{{"directory", out.string()},
                                          {"planPath", (out / "plan.json").string()},
                                          {"transcriptPath", (out / "transcript.json").string()},
                                          {"manifestPath", (out / "manifest.json").string()},
                                          {"onlineDemoUrl", kShortsOnlineDemoUrl}}}};
    if (ctx.json) {
      *ctx.out << pretty_json_line(result) << std::flush;
    } else {
      *ctx.out << "Video shorts dry-run request is valid.\n" << std::flush;
    }
    return 0;
  }
  return report_cli_error(ctx, "video_shorts.ingest_start_failed",
                          "video ingest is not available in this build");
}

}  // namespace nuvra::aux_bins::cli
