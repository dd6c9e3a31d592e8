// Handle ranges, segments and the decoded still-frame sequences of transition handles.
#include "commands/video_editor/render_transition_handles.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "commands/video_editor/render_jobs.h"
#include "commands/video_editor/render_worker.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor {

namespace fs = std::filesystem;

namespace {

// Works out which frames of a clip lie under a transition window and gives them their own picture
// source. prepare_transition_sources drives it: transition_handle_ranges turns windows into
// clip-relative ranges and adds their bounds to the cut points, which must be sorted before
// clip_handle_segments cuts the clip at them. Segments overlapping a range go through
// materialize_handle, which fills a directory with numbered PNGs and rewrites the segment to read
// them; other segments keep the original source. Ranges are half-open, while source_out_frame
// names the last frame itself.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

bool names_clip(const RenderTransition& t, const RenderGraphClip& clip) {
  return clip.clip_id && (t.from_clip_id == *clip.clip_id || t.to_clip_id == *clip.clip_id);
}

}  // namespace

std::vector<std::pair<std::uint64_t, std::uint64_t>> transition_handle_ranges(
    const RenderGraphClip& clip, const std::vector<RenderTransition>& transitions,
    std::vector<std::uint64_t>& points) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const RenderTransition& t : transitions) {
    if (!names_clip(t, clip)) continue;
    // A zero duration counts as one frame, and half is at least 1, so a zero-length transition at
    // frame 11 has the window 10..11, the frame before the cut. For longer ones half rounds down:
    // 5 frames at cut 90 give 88..93.
    const std::uint64_t d = t.duration_frames == 0 ? 1 : t.duration_frames;
    const std::uint64_t half = d < 2 ? 1 : d / 2;
    // A window that would begin before frame 0 keeps its length and moves right: cut 8 over 20
    // frames gives 0..20.
    const std::uint64_t w = t.cut_frame > half ? t.cut_frame - half : 0;
    const std::uint64_t window_end = sat_add(w, d);
    // Both bounds become clip-relative and are clamped to the clip. Window 75..105 becomes 75..90
    // for a clip at 0 of 90 frames and 0..15 for one at 90; a window wholly outside collapses to
    // an empty range at the nearer edge.
    std::uint64_t start = w > clip.start_frame ? w - clip.start_frame : 0;
    std::uint64_t end = window_end > clip.start_frame ? window_end - clip.start_frame : 0;
    start = std::min(start, clip.duration_frames);
    end = std::min(end, clip.duration_frames);
    ranges.emplace_back(start, end);
    points.push_back(start);
    points.push_back(end);
  }
  return ranges;
}

std::vector<HandleSegment> clip_handle_segments(
    const RenderGraphClip& clip, const std::vector<std::uint64_t>& cut_points,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& handle_ranges) {
  std::vector<HandleSegment> out;
  for (std::size_t i = 0; i + 1 < cut_points.size(); ++i) {
    const std::uint64_t b = cut_points[i], c = cut_points[i + 1];
    if (b >= c) continue;
    HandleSegment s;
    s.clip = clip;
    RenderGraphClip& seg = s.clip;
    seg.source_in_frame = sat_add(clip.source_in_frame, b);
    seg.start_frame = sat_add(clip.start_frame, b);
    seg.duration_frames = c - b;
    seg.source_out_frame = sat_add(seg.source_in_frame, c - b - 1);
    if (clip.composition) {
      const auto& keys = clip.composition->keyframes;
      std::vector<RenderKeyframe> rebased;
      for (const auto& k : keys) {
        // Keys strictly inside move by b. Both edges are sampled below, so the segment begins and
        // ends on the values the whole clip had there. Keys 0 and 60 cut to 30..90 give frames 0,
        // 30 and 59.
        if (k.frame > b && k.frame < c) {
          RenderKeyframe copy = k;
          copy.frame -= b;
          rebased.push_back(copy);
        }
      }
      if (!keys.empty()) {
        if (auto first = sample_keyframes(keys, b)) {
          first->frame = 0;
          rebased.push_back(*first);
        }
        if (auto last = sample_keyframes(keys, c - 1)) {
          last->frame = c - b - 1;
          rebased.push_back(*last);
        }
      }
      // The sort must be stable: a copied key already on the segment's last frame was pushed
      // before the sampled one, so it stays first and unique keeps it. In a one-frame segment both
      // samples land on frame 0 and one remains.
      std::stable_sort(
          rebased.begin(), rebased.end(),
          [](const RenderKeyframe& x, const RenderKeyframe& y) { return x.frame < y.frame; });
      rebased.erase(std::unique(rebased.begin(), rebased.end(),
                                [](const RenderKeyframe& x, const RenderKeyframe& y) {
                                  return x.frame == y.frame;
                                }),
                    rebased.end());
      seg.composition->keyframes = std::move(rebased);
      std::vector<ClipEffectRange> ranges;
      for (const ClipEffectRange& r : clip.composition->effect_ranges) {
        // The range is intersected with b..c and then shifted: 20..50 leaves 20..30 in segment
        // 0..30 and becomes 0..20 in segment 30..90.
        const std::uint64_t from = std::max(r.start_frame, b);
        const std::uint64_t to = std::min(sat_add(r.start_frame, r.duration_frames), c);
        if (from >= to) continue;
        ClipEffectRange cut = r;
        cut.start_frame = from - b;
        cut.duration_frames = to - from;
        ranges.push_back(std::move(cut));
      }
      seg.composition->effect_ranges = std::move(ranges);
    }
    // Half-open overlap test: an empty range at either end of the clip marks no segment, because
    // one of the two comparisons fails there.
    for (const auto& [r0, r1] : handle_ranges) s.in_handle = s.in_handle || (b < r1 && r0 < c);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::string> sequence_frame_path(std::string_view pattern, std::uint64_t index) {
  const auto at = pattern.find("%06d");
  if (at == std::string_view::npos || pattern.find("%06d", at + 1) != std::string_view::npos) {
    return fail(std::string("render-code-component-metadata-invalid"));
  }
  return fmt::format("{}{:06}{}", pattern.substr(0, at), index, pattern.substr(at + 4));
}

namespace {

// The frames of one handle segment in a fresh directory; the segment then reads them.
Status materialize_handle(std::string_view job_id, const RenderGraph& graph,
                          const RenderGraphClip& clip, std::size_t clip_index,
                          std::int64_t source_start, RenderGraphClip& seg,
                          const std::string& ffmpeg) {
  // A new uuid per call keeps frames of earlier runs out of the directory; the existence checks
  // below take a numbered file there for one decoded now.
  const fs::path dir = render_job_working_dir(job_id) /
                       fmt::format("motion-handles-{}-{}", clip_index, new_uuid_v4());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("{}", ec.message());
  const std::uint64_t duration = seg.duration_frames;
  auto frame_file = [&](std::uint64_t k) { return dir / fmt::format("{:06}.png", k); };
  if (is_code_component_sequence(clip)) {
    if (!clip.frame_count || *clip.frame_count == 0) {
      return fail("Transition sequence has no verified frame count");
    }
    const std::int64_t last = static_cast<std::int64_t>(*clip.frame_count) - 1;
    for (std::uint64_t k = 0; k < duration; ++k) {
      // Positions outside the sequence are clamped to its ends: a 10-frame sequence read from
      // frame 5 for 15 frames copies 5 to 9 and then 9 ten more times.
      const std::int64_t wanted = source_start + static_cast<std::int64_t>(k);
      const auto source = static_cast<std::uint64_t>(std::clamp<std::int64_t>(wanted, 0, last));
      NUVRA_TRY_LET(std::string from, sequence_frame_path(clip.resource, source));
      fs::copy_file(from, frame_file(k), fs::copy_options::overwrite_existing, ec);
      if (ec) return fail("{}", ec.message());
    }
  } else {
    const std::uint64_t before = source_start < 0 ? static_cast<std::uint64_t>(-source_start) : 0;
    const std::uint64_t lead = std::min(before, duration == 0 ? 0 : duration - 1);
    const double seek = static_cast<double>(std::max<std::int64_t>(source_start, 0)) / graph.fps;
    platform::SpawnRequest request;
    request.program = ffmpeg;
    // The fps filter makes one picture per timeline frame, and -start_number makes the file names
    // equal segment-relative frame numbers, which the fill loop relies on.
    request.args = {"-nostdin",
                    "-y",
                    "-v",
                    "error",
                    "-ss",
                    fmt::format("{:.12f}", seek),
                    "-i",
                    clip.resource,
                    "-an",
                    "-vf",
                    fmt::format("fps={:.12f}", graph.fps),
                    "-frames:v",
                    std::to_string(duration - lead),
                    "-start_number",
                    std::to_string(lead),
                    (dir / "%06d.png").string()};
    NUVRA_TRY_LET(auto run, run_render_stage_process(std::move(request), "render-transition-source",
                                                     std::nullopt, std::nullopt));
    if (run.exit_code != 0) return fail("Transition source decode failed: {}", utf8_lossy(run.err));
    if (!fs::exists(frame_file(lead), ec))
      return fail("Transition source has no decodable frames.");
    // Frames before the source's start repeat its first frame, frames past its end the last one.
    fs::path last_good = frame_file(lead);
    // Going upwards matters: last_good follows the newest existing file, so with 10 decoded frames
    // and a duration of 15, frames 10 to 14 become copies of frame 9.
    for (std::uint64_t k = 0; k < duration; ++k) {
      if (fs::exists(frame_file(k), ec)) {
        last_good = frame_file(k);
        continue;
      }
      fs::copy_file(last_good, frame_file(k), ec);
      if (ec) return fail("{}", ec.message());
    }
  }
  // The segment now counts in its own directory, so source_in_frame restarts at 0, which the
  // encode passes as -start_number. start_frame and duration_frames stay, keeping its place on the
  // timeline.
  seg.resource = (dir / "%06d.png").string();
  seg.source_type = "code-component-sequence";
  seg.frame_count = duration;
  seg.source_in_frame = 0;
  seg.source_out_frame = duration == 0 ? 0 : duration - 1;
  return {};
}

}  // namespace

Result<TransitionSources> prepare_transition_sources(std::string_view job_id,
                                                     const RenderGraph& graph,
                                                     const std::string& ffmpeg) {
  TransitionSources out;
  for (std::size_t index = 0; index < graph.clips.size(); ++index) {
    const RenderGraphClip& clip = graph.clips[index];
    const bool touched =
        !is_still_image_source(clip) && !graph.transitions.empty() && clip.clip_id &&
        std::any_of(graph.transitions.begin(), graph.transitions.end(),
                    [&](const RenderTransition& t) { return names_clip(t, clip); });
    if (!touched) {
      out.clips.push_back(clip);
      continue;
    }
    // The clip's own ends are cut points too, so the segments cover it completely even where no
    // range reaches.
    std::vector<std::uint64_t> points{0, clip.duration_frames};
    const auto ranges = transition_handle_ranges(clip, graph.transitions, points);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    for (HandleSegment& s : clip_handle_segments(clip, points, ranges)) {
      // Source position of the segment's first frame: source_in_frame 100, a clip at 15 and a
      // segment at 30 give 100 - 15 + 30 = 115.
      const std::int64_t source_start = static_cast<std::int64_t>(clip.source_in_frame) -
                                        static_cast<std::int64_t>(clip.start_frame) +
                                        static_cast<std::int64_t>(s.clip.start_frame);
      if (!s.in_handle) {
        s.clip.source_in_frame = source_start < 0 ? 0 : static_cast<std::uint64_t>(source_start);
        s.clip.source_out_frame =
            s.clip.source_in_frame + (s.clip.duration_frames == 0 ? 0 : s.clip.duration_frames - 1);
      } else {
        NUVRA_TRY(materialize_handle(job_id, graph, clip, index, source_start, s.clip, ffmpeg));
      }
      out.clips.push_back(std::move(s.clip));
    }
    // Set for any clip that was sent through the cutting, even if its ranges were empty and it
    // came back in one piece.
    out.cut = true;
  }
  if (out.cut && !graph.single_audio_track_resource) {
    // The sound follows the clips as they were: the segments would cut it at every handle.
    NUVRA_TRY_LET(auto audio, compile_timeline_audio(job_id, graph.clips, graph.fps, ffmpeg));
    if (audio) out.timeline_audio = audio->string();
  }
  return out;
}

}  // namespace nuvra::commands::video_editor
