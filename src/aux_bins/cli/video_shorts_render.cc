/*
 * Turns a loaded shorts plan into rendered videos, one deliverable at a time. For each deliverable
 * the run builds an MLT XML project, hands it with fixed encode options to the shared job store,
 * and polls that job until it ends, fails to read or passes its time limit. Each of these outcomes
 * adds exactly one entry to a results array, so one bad deliverable does not stop the next. After
 * the loop, the results and the plan's asset sources are written as one summary document, and the
 * exit code says whether the whole set succeeded. The job store is the state shared with the code
 * that does the rendering.
 */
#include "aux_bins/cli/video_shorts_render.h"

#include <chrono>
#include <cmath>
#include <ostream>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include <boost/json.hpp>

#include "domain/shared_helpers/video_editor_jobs.h"
#include "storage/atomic_file.h"
#include "utils/blocking.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::aux_bins::cli {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// JSON has no notation for NaN or infinity, so both become null, just as an unset value does.
bj::value finite_or_null(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? bj::value(*v) : bj::value(nullptr);
}

// Replaces each byte outside ASCII letters and digits with one underscore, so "a-b" gives
// "producer_a_b" and a multi-byte UTF-8 character gives several underscores. The prefix also keeps
// an id from starting with a digit.
std::string producer_id(std::string_view asset_id) {
  std::string id = "producer_";
  for (char c : asset_id) id.push_back(is_ascii_alnum(c) ? c : '_');
  return id;
}

// Both the name and the value are escaped here, so callers pass raw text. Escaping a value
// beforehand would encode it twice.
void property(std::string& out, std::string_view indent, std::string_view name,
              std::string_view value) {
  out += fmt::format("{}<property name=\"{}\">", indent, escape_html(name));
  append_escaped_html(out, value);
  out += "</property>\n";
}

// Optional properties are left out entirely when unset rather than written empty. A source URL
// yields two properties: the address itself and the policy to prefer the full cache. The resource
// stays the local path in either case.
std::string producer_element(const std::string& id, std::string_view asset_id,
                             const ShortsAssetSource& a) {
  std::string out = fmt::format("  <producer id=\"{}\">\n", escape_html(id));
  property(out, "    ", "resource", a.path);
  property(out, "    ", "nuvra_asset_ref", asset_id);
  if (a.source_url) property(out, "    ", "nuvra_source_url", *a.source_url);
  if (a.source_type) property(out, "    ", "nuvra_source_type", *a.source_type);
  if (a.ingest_cache_dir) property(out, "    ", "nuvra_ingest_cache_dir", *a.ingest_cache_dir);
  if (a.render_audio_path) property(out, "    ", "nuvra_render_audio_path", *a.render_audio_path);
  if (a.audio_expected) property(out, "    ", "nuvra_audio_required", "true");
  if (a.source_url) property(out, "    ", "nuvra_render_source_policy", "prefer-full-cache");
  out += "  </producer>";
  return out;
}

// Converts milliseconds to frames at 30 per second, with an inclusive last frame. The range 1000
// to 2500 ms gives in 30 and out 74, which is 45 frames. A missing, negative or NaN start counts
// as 0, and a missing end as one second after the start. An end at or before the start still
// yields one frame: 1000 to 500 ms gives in 30 and out 30.
std::string entry_element(const std::string& producer, const ShortsSourceRange& r) {
  const double start = r.start_ms && *r.start_ms > 0 ? *r.start_ms : 0;
  const double end = r.end_ms ? *r.end_ms : start + 1000;
  const long long in = std::max(0LL, std::llround(start / 1000 * 30));
  const long long out = std::max(in + 1, std::llround(std::max(end, start + 1) / 1000 * 30)) - 1;
  return fmt::format("    <entry producer=\"{}\" in=\"{}\" out=\"{}\" />", escape_html(producer),
                     in, out);
}

// Repeats the deliverable's one graph for each range that names an asset, so an asset used in two
// ranges is listed twice. The result is JSON text, which the caller stores as a property value.
std::string framing_graph_refs(const ShortsDeliverable& d) {
  if (!d.framing_graph) return "[]";
  bj::array refs;
  for (const ShortsSourceRange& r : d.source_ranges) {
    if (!r.asset_id) continue;
    refs.push_back(bj::object{{"assetRef", *r.asset_id}, {"graph", *d.framing_graph}});
  }
  return json::write(refs);
}

// The text is included for the final results and left out of the metadata sent with the job.
bj::array range_objects(const ShortsDeliverable& d, bool with_text) {
  bj::array ranges;
  for (const ShortsSourceRange& r : d.source_ranges) {
    bj::object o{{"assetId", text_or_null(r.asset_id)},
                 {"startMs", finite_or_null(r.start_ms)},
                 {"endMs", finite_or_null(r.end_ms)}};
    if (with_text) o["text"] = text_or_null(r.text);
    ranges.push_back(std::move(o));
  }
  return ranges;
}

// Used when there is no finished job record to report from. The job id appears only if the job had
// been started, and the message becomes the single diagnostic.
bj::value failed_entry(const ShortsDeliverable& d, const std::string& output_path,
                       const std::string& message, const std::optional<std::string>& job_id) {
  bj::object o{{"title", d.title},
               {"status", "failed"},
               {"outputPath", output_path},
               {"diagnostics", bj::array{bj::value(bj::string(message))}}};
  if (job_id) o["jobId"] = *job_id;
  return o;
}

// Covers any terminal status, not just success: status and error are copied from the job as they
// stand. Fields the job lacks become null, so the entry has the same keys whatever the job
// contains.
bj::value finished_entry(const ShortsDeliverable& d, const bj::value& job) {
  auto at = [&](std::string_view key) -> bj::value {
    const bj::value* v = job.is_object() ? job.as_object().if_contains(key) : nullptr;
    return v ? *v : bj::value(nullptr);
  };
  const bj::value validation = at("validation");
  bj::value duration = nullptr;
  // The duration is lifted out of the validation record and must be a finite number; otherwise it
  // stays null.
  if (validation.is_object()) {
    if (const bj::value* s = validation.as_object().if_contains("durationSeconds");
        s && s->is_number() && std::isfinite(s->to_number<double>())) {
      duration = *s;
    }
  }
  bj::value diagnostics = at("diagnostics");
  // Readers get an array here even when the job reported no diagnostics, which matches the shape
  // of a failed entry.
  if (diagnostics.is_null()) diagnostics = bj::array{};
  return bj::object{{"title", d.title},
                    {"status", at("status")},
                    {"jobId", at("jobId")},
                    {"outputPath", at("outputPath")},
                    {"outputBytes", at("outputBytes")},
                    {"validation", validation},
                    {"diagnostics", std::move(diagnostics)},
                    {"error", at("error")},
                    {"durationSeconds", duration},
                    {"framingGraph", d.framing_graph ? *d.framing_graph : bj::value(nullptr)},
                    {"sourceRanges", range_objects(d, true)}};
}

// A missing key, a value that is not a string and a job that is not an object all read as empty
// text.
std::string text_of(const bj::value& job, std::string_view key) {
  const bj::value* v = job.is_object() ? job.as_object().if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

// Maps first and splits second, so a run of separators yields empty pieces that are skipped: "Top
// 10: Cats & Dogs" becomes "Top-10--Cats---Dogs" and then "Top-10-Cats-Dogs". Case is kept. A
// title without any ASCII letter or digit ends up as the fallback.
std::string slugify_title(std::string_view title, std::string_view fallback) {
  std::string mapped;
  for (char c : title) mapped.push_back(is_ascii_alnum(c) ? c : '-');
  std::string slug;
  std::size_t pieces = 0;
  for (std::size_t i = 0; i < mapped.size() && pieces < 10;) {
    const std::size_t end = std::min(mapped.find('-', i), mapped.size());
    if (end > i) {
      if (!slug.empty()) slug.push_back('-');
      slug.append(mapped, i, end - i);
      ++pieces;
    }
    // Steps over the dash. After the last piece this goes past the end of the text, which ends the
    // loop.
    i = end + 1;
  }
  return slug.empty() ? std::string(fallback) : slug;
}

boost::json::object default_shorts_encode_options() {
  return bj::object{
      {"audioEnabled", nullptr},  {"videoBitrateKbps", 8000},  {"audioBitrateKbps", 160},
      {"maxrateKbps", 12000},     {"bufsizeKbps", 16000},      {"crf", 18.0},
      {"encoder", "libopenh264"}, {"encoderPreset", "medium"}, {"hardwareAcceleration", false}};
}

// Checks each range while collecting its elements and assembles the document only afterwards, so a
// failure returns a message and no partial XML. Producers are written before the playlist whose
// entries refer to them, and the tractor's track refers to that playlist by its id, V1.
Result<std::string> build_shorts_render_project(const ShortsPlanBundle& bundle,
                                                const ShortsDeliverable& d) {
  if (d.source_ranges.empty()) return fail("Deliverable has no source ranges to render.");
  std::vector<std::string> producers, entries;
  std::set<std::string> written;
  for (const ShortsSourceRange& r : d.source_ranges) {
    if (!r.asset_id) return fail("Deliverable source range is missing assetId.");
    auto asset = bundle.assets.find(*r.asset_id);
    if (asset == bundle.assets.end()) {
      return fail("Cannot resolve local media path for asset {}.", *r.asset_id);
    }
    const std::string id = producer_id(*r.asset_id);
    // An asset used by several ranges gets one producer, placed at its first use, while each range
    // still gets its own entry in plan order.
    if (written.insert(id).second)
      producers.push_back(producer_element(id, *r.asset_id, asset->second));
    entries.push_back(entry_element(id, r));
  }
  // The profile's 30 frames per second must agree with the factor in entry_element and with the
  // fps and timeline length sent with the job. Changing one alone would shift the cuts.
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<mlt LC_NUMERIC=\"C\" version=\"7.39.0\" root=\"\">\n"
      "  <profile frame_rate_num=\"30\" frame_rate_den=\"1\" width=\"1080\" height=\"1920\" "
      "progressive=\"1\" />\n";
  for (const std::string& p : producers) out += p + "\n";
  out += "  <playlist id=\"V1\">\n";
  property(out, "    ", "nuvra_track_kind", "video");
  for (const std::string& e : entries) out += e + "\n";
  out += "  </playlist>\n  <tractor id=\"nuvra_video_project\">\n";
  property(out, "    ", "nuvra_project_id", "nuvra-video-shorts");
  property(out, "    ", "nuvra_schema_version", "nuvra.video.project.v0");
  property(out, "    ", "nuvra_framing_graph_refs", framing_graph_refs(d));
  out += "    <track producer=\"V1\" nuvra_index=\"0\" />\n  </tractor>\n</mlt>";
  return out;
}

void print_job_progress(const OutputContext& ctx, std::string_view kind, std::string_view job_id,
                        std::string_view stage, double percent) {
  // In JSON mode progress goes to standard error, which leaves standard output to the final
  // document. Non-interactive runs get no progress lines at all.
  if (ctx.json) {
    if (ctx.no_input) return;
    bj::object line{{"jobId", job_id},
                    {"kind", kind},
                    {"percent", std::isfinite(percent) ? bj::value(percent) : bj::value(nullptr)},
                    {"stage", stage},
                    {"type", "progress"}};
    *ctx.err << json::write(line) << "\n" << std::flush;
    return;
  }
  *ctx.out << fmt::format("  {} {:5.1f}% {}\n", kind, percent, stage) << std::flush;
}

int run_video_shorts_render(const VideoCommand& a, const OutputContext& ctx) {
  namespace sh = domain::shared_helpers;
  const fs::path out(a.out.value_or("nuvra-shorts-render"));
  const auto poll = std::chrono::milliseconds(std::max<std::uint64_t>(a.poll_ms, 250));
  const std::uint64_t timeout = std::max<std::uint64_t>(a.timeout_seconds, 1);
  auto bundle = load_shorts_plan_bundle(a.path);
  if (!bundle) {
    return report_cli_error(ctx, "video_shorts.render_load_failed", bundle.error().text());
  }
  // An empty plan has to stop here: zero successes out of zero would otherwise compare equal below
  // and count as a complete run.
  if (bundle->deliverables.empty()) {
    return report_cli_error(ctx, "video_shorts.render_no_deliverables",
                            "No deliverables were found in this video-shorts plan.");
  }
  std::error_code ec;
  // A directory that already exists is not an error, so the error code is tested and not the
  // return value.
  fs::create_directories(out, ec);
  if (ec) {
    return report_cli_error(ctx, "video_shorts.render_output_failed",
                            "Create output directory failed: " + ec.message());
  }
  if (!ctx.json) {
    print_section_title(*ctx.out, "Video Shorts Render", ctx.color);
    *ctx.out << "\n";
    print_key_value(*ctx.out, "deliverables", std::to_string(bundle->deliverables.size()),
                    ctx.color);
    print_key_value(*ctx.out, "out", out.string(), ctx.color);
    *ctx.out << "\n" << std::flush;
  }

  const sh::VideoEditorJobStore& jobs = sh::video_editor_job_store();
  bj::array results;
  std::size_t succeeded = 0;
  for (std::size_t i = 0; i < bundle->deliverables.size(); ++i) {
    const ShortsDeliverable& d = bundle->deliverables[i];
    const std::size_t n = i + 1;
    // The running number keeps file names distinct when titles are equal. The first deliverable
    // titled "Cats" becomes "01-Cats.mp4", and one whose title gives no slug becomes
    // "01-short-1.mp4".
    const std::string file =
        fmt::format("{:02}-{}.mp4", n, slugify_title(d.title, fmt::format("short-{}", n)));
    const std::string output_path = (out / file).string();
    auto project = build_shorts_render_project(*bundle, d);
    if (!project) {
      results.push_back(failed_entry(d, output_path, project.error().text(), std::nullopt));
      continue;
    }
    // The metadata carries its own copy of the encode options without the audio switch, which is
    // null in the defaults. The job's own renderOptions keep that key.
    bj::object metadata_options = default_shorts_encode_options();
    metadata_options.erase("audioEnabled");
    bj::object input{{"projectId", fmt::format("nuvra-video-shorts-{}", n)},
                     {"outputPath", output_path},
                     {"renderXml", *project},
                     {"exportPresetId", "mp4-h264-aac-vertical"},
                     {"container", "mp4"},
                     {"timelineDurationFrames",
                      d.duration_seconds ? bj::value(std::llround(*d.duration_seconds * 30))
                                         : bj::value(nullptr)},
                     {"fps", 30},
                     {"renderOptions", default_shorts_encode_options()},
                     {"metadataJson", bj::object{{"source", "nuvra-video-shorts-cli"},
                                                 {"title", d.title},
                                                 {"renderOptions", std::move(metadata_options)},
                                                 {"sourceRanges", range_objects(d, false)}}}};
    const bj::value input_value(std::move(input));
    auto started = run_blocking_wait("video_editor_start_render_job",
                                     [&] { return jobs.start_render_job(input_value); });
    if (!started) {
      results.push_back(failed_entry(d, output_path, started.error().text(), std::nullopt));
      continue;
    }
    const std::string job_id = *started;
    // The time limit starts anew for each deliverable, and the steady clock keeps it unaffected by
    // changes to the system time.
    const auto began = std::chrono::steady_clock::now();
    std::string last_stage;
    while (true) {
      auto job = jobs.get_render_job_snapshot(job_id);
      if (!job) {
        results.push_back(failed_entry(d, output_path, job.error().text(), job_id));
        break;
      }
      const std::string stage = text_of(*job, "stage");
      // Prints once per change of stage, not per poll. A percentage that moves within one stage is
      // not shown, and an empty first stage prints nothing.
      if (stage != last_stage) {
        const bj::value* pct =
            job->is_object() ? job->as_object().if_contains("progressPercent") : nullptr;
        print_job_progress(ctx, "render", job_id, stage,
                           pct && pct->is_number() ? pct->to_number<double>() : 0.0);
        last_stage = stage;
      }
      const std::string status = text_of(*job, "status");
      // Tested before the time limit, so a job found finished on a late poll is recorded with its
      // real outcome and not as timed out.
      if (sh::is_terminal_job_status(status)) {
        if (status == "succeeded") ++succeeded;
        results.push_back(finished_entry(d, *job));
        break;
      }
      if (std::chrono::steady_clock::now() - began > std::chrono::seconds(timeout)) {
        results.push_back(failed_entry(
            d, output_path,
            fmt::format("Video render job timed out after {} seconds: {}", timeout, job_id),
            job_id));
        break;
      }
      std::this_thread::sleep_for(poll);
    }
  }

  // Lists the bundle's assets whether or not a deliverable used them.
  bj::object assets;
  for (const auto& [id, s] : bundle->assets) {
    assets[id] = bj::object{{"path", s.path},
                            {"sourceUrl", text_or_null(s.source_url)},
                            {"sourceType", text_or_null(s.source_type)},
                            {"ingestCacheDir", text_or_null(s.ingest_cache_dir)},
                            {"renderAudioPath", text_or_null(s.render_audio_path)},
                            {"audioExpected", s.audio_expected}};
  }
  const std::size_t total = bundle->deliverables.size();
  // "partial" also covers a run in which nothing succeeded; succeededCount tells the two apart.
  const bj::value deliverables =
      bj::object{{"schemaVersion", "nuvra.video.shorts.deliverables.v1"},
                 {"status", succeeded == total ? "succeeded" : "partial"},
                 {"outputDir", out.string()},
                 {"deliverableCount", total},
                 {"succeededCount", succeeded},
                 {"results", std::move(results)},
                 {"assetSources", std::move(assets)},
                 {"generatedAt", format_rfc3339(now())}};
  const fs::path summary = out / "deliverables.json";
  const std::string text = json::write(deliverables, json::Style::kPretty);
  storage::AtomicWriteStep step{};
  // The file is written before anything is printed, so a failed write ends with an error and no
  // summary on standard output. In JSON mode the printed text is the same string as the file's
  // content.
  if (auto written = storage::write_file_atomic_stepwise(summary, text, step); !written) {
    return report_cli_error(
        ctx, "video_shorts.render_write_failed",
        fmt::format("Write {} failed: {}", summary.string(), written.error().text()));
  }
  if (ctx.json) {
    *ctx.out << text << "\n" << std::flush;
  } else {
    *ctx.out << "\n";
    print_section_title(*ctx.out, "Render Completed", ctx.color);
    *ctx.out << "\n";
    print_key_value(*ctx.out, "succeeded", fmt::format("{}/{}", succeeded, total), ctx.color);
    print_key_value(*ctx.out, "deliverables", summary.string(), ctx.color);
    ctx.out->flush();
  }
  return succeeded == total ? 0 : 1;
}

}  // namespace nuvra::aux_bins::cli
