// The files a finished `nuvra video shorts` run leaves (plan, transcript, job records, review
// page, manifest) and the way back from any of them to the plan's deliverables and the local
// media they cut from. The review page and the render read one deliverable model.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::aux_bins::cli {

inline constexpr std::string_view kShortsDefaultReason = "按字幕信息密度、时长和平台目标筛选。";
inline constexpr std::string_view kShortsDefaultPreset = "MP4 1080p H264/AAC";
inline constexpr std::string_view kShortsOnlineDemoUrl = "https://nuvra.app/demo/video-shorts";

struct ShortsPlan {
  std::uint32_t schema_version = 1;
  std::string provider_id = "unknown";
  std::string model = "unknown";
  boost::json::value plan;
  std::optional<std::vector<boost::json::value>> plans;
  std::optional<std::vector<boost::json::value>> deliverables;
  std::vector<std::string> diagnostics;
};

struct ShortsSourceRange {
  std::optional<double> start_ms, end_ms;
  std::optional<std::string> asset_id, text;
};

struct ShortsDeliverable {
  std::string title, hook, reason, export_preset;
  std::vector<std::string> caption_focus;
  std::vector<ShortsSourceRange> source_ranges;
  std::vector<std::string> validation_warnings;
  std::optional<double> duration_seconds;
  std::optional<boost::json::value> framing_graph;
};

struct ShortsAssetSource {
  std::string path;
  std::optional<std::string> source_url, source_type, ingest_cache_dir, render_audio_path;
  bool audio_expected = false;
};

struct ShortsPlanBundle {
  std::vector<ShortsDeliverable> deliverables;
  std::map<std::string, ShortsAssetSource> assets;
};

// "nuvra://workspace/videos?tab=edit&mode=auto-edit-review&planJobId=…[&manifestPath=…]".
std::string build_video_shorts_review_url(std::string_view plan_job_id,
                                          const std::optional<std::string>& manifest_path);

// "Read {path} failed: …" or "Parse {path} failed: …".
Result<boost::json::value> read_json_file(const std::filesystem::path& path);

ShortsPlan parse_shorts_plan(const boost::json::value& value);
std::vector<ShortsDeliverable> derive_shorts_deliverables(const ShortsPlan& plan);

// From a manifest, plan-job or plan file (or any JSON file holding a plan).
Result<ShortsPlanBundle> load_shorts_plan_bundle(const std::filesystem::path& path);

// The rounded milliseconds as "MM:SS", from an hour on "HH:MM:SS"; negatives as 0.
std::string shorts_clock_text(double ms);

// The whole review page.
std::string shorts_review_page_html(std::string_view source, std::string_view source_type,
                                    std::string_view prompt, const boost::json::value& plan_result,
                                    std::string_view review_url);
Status render_shorts_review_page(const std::filesystem::path& page_path, std::string_view source,
                                 std::string_view source_type, std::string_view prompt,
                                 const boost::json::value& plan_result,
                                 std::string_view review_url);

// The job records and results as the video editor's records write them (their own field
// order). Writes the six files in order and returns the manifest.
struct ShortsRunOutputs {
  boost::json::value ingest_transcript;
  boost::json::value ingest_job;
  boost::json::value plan_job;
  boost::json::value plan_result;
};
Result<boost::json::value> write_video_shorts_outputs(const std::filesystem::path& out,
                                                      std::string_view source,
                                                      std::string_view source_type,
                                                      std::string_view prompt,
                                                      const ShortsRunOutputs& outputs);

// The review URL of a manifest, plan-job or plan file; opened through the system's URL
// handler unless `print_url`.
Result<std::string> open_video_shorts_review(const std::filesystem::path& path, bool print_url);

}  // namespace nuvra::aux_bins::cli
