/*
 * Rebuilds the speaker-focus framing graph for one source range and prints it or writes it to a
 * file. The path from the command line is resolved into two JSON values: the plan, which supplies
 * the deliverable and its time span, and the plan job, which supplies the asset list the effect is
 * built from. Selection then narrows from deliverable to range to asset, and a failed step reports
 * its own error code and ends the run before any result is printed. Times are in milliseconds
 * until the rebuild turns them into frames.
 */
#include "aux_bins/cli/video_shorts_framing.h"

#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include <boost/json.hpp>

#include "aux_bins/cli/video_shorts_plan.h"
#include "commands/capability_runtime/video_auto_edit/speaker_focus_effect.h"
#include "storage/atomic_file.h"
#include "utils/json_writer.h"

namespace nuvra::aux_bins::cli {
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace ae = commands::capability_runtime::video_auto_edit;

namespace {

// Clamps before casting, because converting an out-of-range double to an integer is undefined
// behaviour. NaN gives 0, while an infinity passes the first test and ends at the matching integer
// limit.
std::int64_t saturating_frames(double value) {
  if (!std::isfinite(value) && !std::isinf(value)) return 0;
  const double rounded = std::round(value);
  // The int64 maximum has no exact double and becomes 2^63 here, which is itself out of range, so
  // equality must clamp too.
  if (rounded >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (rounded <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(rounded);
}

// Gives null when the path does not resolve; the error-code overload keeps a missing key from
// throwing.
const bj::value* pointer(const bj::value& v, std::string_view p) {
  std::error_code ec;
  return v.find_pointer(p, ec);
}

// The strict resolution: the plan job is required, its visual cues are the input.
Result<std::pair<bj::value, bj::value>> load_plan_and_job(const fs::path& path) {
  NUVRA_TRY_LET(bj::value supplied, read_json_file(path));
  // A bare file name has an empty parent, so its sibling files are looked up in the current
  // directory.
  const fs::path base = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const bj::object* object = supplied.if_object();
  auto text_key = [&](std::string_view key) -> std::optional<std::string> {
    const bj::value* v = object ? object->if_contains(key) : nullptr;
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  };
  std::error_code ec;
  bj::value plan;
  // The supplied file is itself the plan when it has one of these keys. Otherwise planPath is
  // read, then a sibling plan.json, and an embedded result is used only when neither exists.
  if (object &&
      (object->contains("deliverables") || object->contains("plans") || object->contains("plan"))) {
    plan = supplied;
  } else if (auto plan_path = text_key("planPath")) {
    NUVRA_TRY_ASSIGN(plan, read_json_file(*plan_path));
  } else if (fs::exists(base / "plan.json", ec)) {
    NUVRA_TRY_ASSIGN(plan, read_json_file(base / "plan.json"));
  } else if (object && object->contains("result")) {
    plan = object->at("result");
  } else {
    return fail("Cannot locate plan.json or plan result.");
  }
  bj::value job;
  // A file with a request key is taken as the job itself. Unlike load_shorts_plan_bundle, a
  // planJobPath that cannot be read is an error here, since no graph can be built without the
  // assets.
  if (object && object->contains("request")) {
    job = supplied;
  } else if (auto job_path = text_key("planJobPath")) {
    NUVRA_TRY_ASSIGN(job, read_json_file(*job_path));
  } else if (fs::exists(base / "plan-job.json", ec)) {
    NUVRA_TRY_ASSIGN(job, read_json_file(base / "plan-job.json"));
  } else {
    return fail("Cannot locate plan-job.json; it is needed for source visual cues.");
  }
  return std::make_pair(std::move(plan), std::move(job));
}

// JSON has no spelling for NaN or infinity, so such values are reported as null.
bj::value finite_or_null(double v) { return std::isfinite(v) ? bj::value(v) : bj::value(nullptr); }

}  // namespace

Result<boost::json::value> rebuild_speaker_focus_graph(const boost::json::value& plan_job,
                                                       std::string_view asset_id, double start_ms,
                                                       double end_ms) {
  const bj::value* assets = pointer(plan_job, "/request/request/assets");
  if (assets == nullptr || !assets->is_array()) {
    return fail("plan-job JSON is missing /request/request/assets.");
  }
  // At 30 frames a second a start of 1500 ms is frame 45.
  const std::int64_t start_frame = saturating_frames(start_ms / 1000 * 30);
  // An inverted span counts as zero length, and the result is at least one frame: 10 ms is 0.3
  // frames, rounds to 0 and is raised to 1.
  const std::int64_t duration_frames =
      std::max<std::int64_t>(saturating_frames(std::max(end_ms - start_ms, 0.0) / 1000 * 30), 1);
  const std::vector<bj::value> list(assets->as_array().begin(), assets->as_array().end());
  auto effect = ae::build_speaker_focus_effect(list, asset_id, start_ms, end_ms, start_frame,
                                               duration_frames, true);
  if (!effect) return fail("Could not rebuild speaker-focus graph for asset {}.", asset_id);
  const bj::value* graph = pointer(*effect, "/params/graph");
  if (graph == nullptr) return fail("rebuilt speaker-focus effect did not contain params.graph.");
  return *graph;
}

int rebuild_shorts_framing_graph(const VideoCommand& a, const OutputContext& ctx) {
  auto loaded = load_plan_and_job(a.path);
  if (!loaded) {
    return report_cli_error(ctx, "video_shorts.rebuild_graph_load_failed", loaded.error().text());
  }
  const auto& [plan, job] = *loaded;
  // This is the same derivation the review page uses, so --index 0 is the card shown there as #1.
  const std::vector<ShortsDeliverable> deliverables =
      derive_shorts_deliverables(parse_shorts_plan(plan));
  if (deliverables.empty()) {
    return report_cli_error(ctx, "video_shorts.rebuild_graph_no_deliverables",
                            "No deliverables were found in this video-shorts plan.");
  }
  auto select_failed = [&](const std::string& message) {
    return report_cli_error(ctx, "video_shorts.rebuild_graph_select_failed", message);
  };
  std::size_t index = 0;
  if (a.index && a.title) return select_failed("Use either --index or --title, not both.");
  if (a.index) {
    if (*a.index >= deliverables.size()) {
      return select_failed(fmt::format("--index {} out of range; plan has {} deliverable(s).",
                                       *a.index, deliverables.size()));
    }
    index = static_cast<std::size_t>(*a.index);
  } else if (a.title) {
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < deliverables.size(); ++i) {
      // The match is exact and case-sensitive. Derived titles are already trimmed, so an argument
      // with outer spaces finds nothing.
      if (deliverables[i].title == *a.title) matches.push_back(i);
    }
    const std::string quoted = json::string_text(*a.title);
    if (matches.empty()) return select_failed(fmt::format("No deliverable with title {}.", quoted));
    // Duplicate titles are refused rather than resolved to the first one, which could rebuild the
    // wrong graph unnoticed.
    if (matches.size() > 1) {
      return select_failed(
          fmt::format("Multiple deliverables match title {}; use --index.", quoted));
    }
    index = matches.front();
  } else {
    return select_failed("Pass --index or --title to select a deliverable.");
  }
  const ShortsDeliverable& d = deliverables[index];
  // This also stops a deliverable that has no ranges, before the list is indexed.
  if (a.range_index >= d.source_ranges.size()) {
    return report_cli_error(
        ctx, "video_shorts.rebuild_graph_range_failed",
        fmt::format("--range-index {} is out of range; deliverable has {} source range(s).",
                    a.range_index, d.source_ranges.size()));
  }
  const ShortsSourceRange& r = d.source_ranges[static_cast<std::size_t>(a.range_index)];
  if (!r.asset_id) {
    return report_cli_error(ctx, "video_shorts.rebuild_graph_missing_asset",
                            "Selected source range is missing assetId.");
  }
  const double start = r.start_ms.value_or(0);
  // A missing end falls back to the start, so the span is empty and fails the check below; a
  // missing start counts as 0.
  const double end = r.end_ms.value_or(start);
  // Written as a negated comparison so that a NaN bound is rejected as well.
  if (!(start < end)) {
    return report_cli_error(ctx, "video_shorts.rebuild_graph_invalid_range",
                            "Selected source range has an empty or invalid time span.");
  }
  auto graph = rebuild_speaker_focus_graph(job, *r.asset_id, start, end);
  if (!graph)
    return report_cli_error(ctx, "video_shorts.rebuild_graph_failed", graph.error().text());
  const std::string graph_text = json::write(*graph, json::Style::kPretty);
  // The file is written before anything is printed, so a success message is never shown for a
  // failed write.
  if (a.out) {
    storage::AtomicWriteStep step{};
    if (auto written = storage::write_file_atomic_stepwise(*a.out, graph_text, step); !written) {
      return report_cli_error(ctx, "video_shorts.rebuild_graph_write_failed",
                              fmt::format("Write {} failed: {}", *a.out, written.error().text()));
    }
  }
  // The JSON result carries the graph even when it also went to a file; graphPath is null when no
  // file was asked for.
  if (ctx.json) {
    const bj::value result =
        bj::object{{"ok", true},
                   {"deliverableIndex", index},
                   {"title", d.title},
                   {"rangeIndex", a.range_index},
                   {"assetId", *r.asset_id},
                   {"startMs", finite_or_null(start)},
                   {"endMs", finite_or_null(end)},
                   {"durationMs", finite_or_null(end - start)},
                   {"graphPath", a.out ? bj::value(bj::string(*a.out)) : bj::value(nullptr)},
                   {"graph", *graph}};
    *ctx.out << json::write(result, json::Style::kPretty) << "\n" << std::flush;
  } else if (a.out) {
    *ctx.out << "Rebuilt framing graph → " << *a.out << "\n" << std::flush;
  } else {
    *ctx.out << graph_text << "\n" << std::flush;
  }
  return 0;
}

}  // namespace nuvra::aux_bins::cli
