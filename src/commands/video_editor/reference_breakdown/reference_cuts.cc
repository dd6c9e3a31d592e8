// Cut detection in three passes that check each other, then the shots between the cuts.
#include "commands/video_editor/reference_breakdown/reference_cuts.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "utils/text.h"

namespace nuvra::commands::video_editor::reference_breakdown {

// Finds where a video cuts and turns the cuts into shots. detect_reference_cuts drives it:
// candidates from ffmpeg's scene filter are each checked on a few tiny grey frames around them,
// then the motion frames, if given, contribute jumps and dissolves. The passes share one
// DetectedCuts, and the motion passes skip times within 0.3 s of cuts already in it, so their
// order decides which pass owns a cut. Cuts are appended pass by pass and sorted at the end,
// because build_reference_shots relies on ascending times. Times are in seconds.
double round_to(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

namespace {

// The whole trimmed piece must be one finite number: "12" reads as 12, while "12x", "inf" and
// empty text give nothing.
std::optional<double> read_number(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Empty pieces are kept so that field positions stay fixed: "a,,b" gives three pieces and empty
// text gives one. The pieces are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto next = text.find(at, start);
    parts.push_back(text.substr(start, next == std::string_view::npos ? next : next - start));
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  return parts;
}

// A rate below 1, including 0, counts as 1, which avoids a division by zero and caps the step at
// one second.
double frame_duration(double fps) { return 1.0 / std::max(fps, 1.0); }

bool near_any(double time, const std::vector<double>& times, double tolerance) {
  return std::any_of(times.begin(), times.end(),
                     [&](double t) { return std::abs(t - time) <= tolerance; });
}

// Position of the largest value, the last of equal ones.
std::size_t peak_position(const std::vector<double>& values) {
  // An empty list also yields 0, so a caller must know there is an element before indexing with
  // the result.
  std::size_t at = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (values[i] >= values[at]) at = i;
  }
  return at;
}

}  // namespace

// Stamps are counted in units of the "#tb 0:" time base, so data lines are skipped until a usable
// one has been read. With a base of 1/1000, a stamp of 2500 becomes 2.5 s.
std::vector<double> parse_scene_cut_lines(std::string_view framemd5) {
  std::vector<double> times;
  bool valid = false;
  double base = 0;
  for (auto raw : split(framemd5, '\n')) {
    const auto line = trim(raw);
    if (line.empty()) continue;
    if (line.size() >= 6 && line.starts_with("#tb 0:")) {
      std::vector<double> numbers;
      for (auto piece : split(line.substr(6), '/')) {
        if (auto n = read_number(piece)) numbers.push_back(*n);
        if (numbers.size() == 2) break;
      }
      // A zero or missing denominator makes the base unusable, and the data lines after it are
      // ignored until another base line arrives.
      valid = numbers.size() == 2 && numbers[1] > 0;
      base = valid ? numbers[0] / numbers[1] : 0;
      continue;
    }
    if (line.starts_with("#") || !valid) continue;
    // The third comma-separated field of a framemd5 line is the presentation stamp; shorter lines
    // carry none and are skipped.
    const auto fields = split(line, ',');
    if (fields.size() < 3) continue;
    const auto stamp = read_number(fields[2]);
    if (!stamp) continue;
    const double time = round_to(*stamp * base, 3);
    // The gap is measured from the last kept time, not the last seen one: of 1.0, 1.3 and 1.5, the
    // first and last stay. A stamp that runs backwards fails the same test, which keeps the list
    // ascending.
    if (times.size() < kMaxSceneCandidates && (times.empty() || time - times.back() >= 0.4)) {
      times.push_back(time);
    }
  }
  return times;
}

Result<std::vector<double>> detect_scene_cuts(const fs::path& video) {
  std::error_code ec;
  if (!fs::is_regular_file(video, ec)) {
    return fail("source video is unavailable: " + video.string());
  }
  auto command = ffmpeg_base_command();
  // Scaling comes before select, so the scene score is computed on small frames. The vfr mode lets
  // the selected frames keep their own stamps instead of being duplicated to fill the gaps.
  command.args.insert(command.args.end(),
                      {"-i", video.string(), "-an", "-sn", "-dn", "-vf",
                       "scale=160:-2,select='gt(scene,0.2)'", "-fps_mode", "vfr", "-f", "framemd5",
                       "-"});
  NUVRA_TRY_LET(auto run, run_ingest_stage_process(command, "scene-cuts"));
  if (!run.status.success()) return fail(trimmed_error_output(run));
  return parse_scene_cut_lines(run.out);
}

// Entry i compares frames i and i + 1, so n frames give n - 1 values and fewer than two give none.
// Callers depend on this offset when they turn an index into a time.
std::vector<double> frame_activities(const std::vector<std::vector<std::uint8_t>>& frames) {
  std::vector<double> values;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const auto& a = frames[i - 1];
    const auto& b = frames[i];
    std::uint64_t sum = 0;
    for (std::size_t p = 0; p < a.size() && p < b.size(); ++p) {
      sum += static_cast<std::uint64_t>(std::abs(int{a[p]} - int{b[p]}));
    }
    values.push_back(a.empty() ? 0.0 : static_cast<double>(sum) / static_cast<double>(a.size()));
  }
  return values;
}

// Reads eight frames beginning four frame durations before `time`, so a cut exactly there shows
// between frames 3 and 4, at difference 3. At 25 fps and 2.0 s, reading starts at 1.84 s.
Result<std::vector<double>> check_reference_cut(const fs::path& video, double time, double fps) {
  NUVRA_TRY_LET(auto bytes, read_raw_video_frames(video, time - 4 * frame_duration(fps), 8,
                                             "scale=32:18", "gray", "reference-cut"));
  // 576 is 32 x 18 at one grey byte per pixel and must change together with the scale filter.
  const auto frames = split_frames(bytes, 576);
  if (frames.size() <= 2) return fail("too few frames around the cut");
  return frame_activities(frames);
}

// A hard cut is one difference standing far above the rest, a dissolve spreads the change out. For
// 1, 2, 1, 40, 2, 1, 1 the median of the others is 1, the threshold 2.5, and 40 is hard. For 8, 9,
// 10, 9, 8, 7, 6 the median is 8, the threshold 20, and 10 is a dissolve. A peak below 6 means no
// cut.
std::optional<std::string> classify_reference_cut(const std::vector<double>& differences) {
  if (differences.empty()) return std::nullopt;
  const std::size_t at = peak_position(differences);
  const double peak = differences[at];
  if (peak < 6) return std::nullopt;
  std::vector<double> others;
  for (std::size_t i = 0; i < differences.size(); ++i) {
    if (i != at) others.push_back(differences[i]);
  }
  double threshold = 2.5;
  if (!others.empty()) {
    std::sort(others.begin(), others.end());
    // The floor of 1 keeps a nearly motionless surrounding from pulling the threshold towards
    // zero.
    threshold = std::max(others[others.size() / 2], 1.0) * 2.5;
  }
  return peak >= threshold ? "hard" : "dissolve";
}

// Looks for samples whose change is at least 6 and four times the median of up to three neighbours
// on each side. Sorted neighbours 1, 1, 1, 2, 2, 3 have an upper median of 2, so the change must
// reach 8.
std::vector<double> find_motion_cut_candidates(const MotionFrames& frames,
                                               const std::vector<double>& cut_times,
                                               double tolerance) {
  const auto e = frame_activities(frames.frames);
  std::vector<double> candidates;
  for (std::size_t i = 0; i < e.size(); ++i) {
    std::vector<double> window;
    const std::size_t from = i >= 3 ? i - 3 : 0;
    const std::size_t to = std::min(i + 4, e.size());
    for (std::size_t j = from; j < to; ++j) {
      if (j != i) window.push_back(e[j]);
    }
    double threshold = 2;
    if (!window.empty()) {
      std::sort(window.begin(), window.end());
      threshold = 4 * std::max(0.5, window[window.size() / 2]);
    }
    if (e[i] < 6 || e[i] < threshold) continue;
    // Change i lies between samples i and i + 1, and the new picture begins at the later one.
    const double time = static_cast<double>(i + 1) / frames.rate;
    if (!near_any(time, cut_times, tolerance)) candidates.push_back(time);
  }
  return candidates;
}

// Takes each run of activity above 1.5 and tests whether its inner frames are blends of the still
// frames at its two ends. At 15 samples per second, a run must span 3 to 30 changes to last 0.2 to
// 2 s.
std::vector<double> detect_reference_dissolves(const MotionFrames& frames,
                                               const std::vector<double>& cut_times,
                                               double tolerance) {
  const auto e = frame_activities(frames.frames);
  const auto& f = frames.frames;
  std::vector<double> dissolves;
  std::size_t s = 0;
  while (s < e.size()) {
    if (e[s] <= 1.5) {
      ++s;
      continue;
    }
    std::size_t t = s;
    while (t < e.size() && e[t] > 1.5) ++t;
    const double length = static_cast<double>(t - s);
    const double seconds = length / frames.rate;
    bool dissolve = t - s > 1 && seconds >= 0.2 && seconds <= 2.0;
    if (dissolve) {
      const auto& a = f[s];
      // Changes s to t - 1 join frames s to t. Since there is one more frame than changes, f[t]
      // exists even when the run reaches the end.
      const auto& b = f[t];
      const double size = static_cast<double>(a.size());
      double sum_abs = 0;
      double changed = 0;
      double denominator = 0;
      for (std::size_t p = 0; p < a.size(); ++p) {
        const double d = static_cast<double>(b[p]) - static_cast<double>(a[p]);
        sum_abs += std::abs(d);
        if (std::abs(d) >= 19) changed += 1;
        denominator += d * d;
      }
      // The ends must differ by 12 levels on average and by 19 or more in at least half the
      // pixels, so movement of a small object does not pass. The nonzero denominator is needed for
      // the division below.
      dissolve = size > 0 && sum_abs / size >= 12 && changed / size >= 0.5 && denominator != 0;
      double previous = -0.05;
      for (std::size_t k = s + 1; dissolve && k < t; ++k) {
        double dot = 0;
        for (std::size_t p = 0; p < a.size(); ++p) {
          dot += (static_cast<double>(f[k][p]) - static_cast<double>(a[p])) * (static_cast<double>(b[p]) - static_cast<double>(a[p]));
        }
        // This projection gives the blend share that fits the frame best: with a pixel going from
        // 100 to 200, a value of 150 gives 0.5 and no residual.
        const double o = std::clamp(dot / denominator, 0.0, 1.0);
        double residual = 0;
        for (std::size_t p = 0; p < a.size(); ++p) {
          residual +=
              std::abs(static_cast<double>(f[k][p]) - (static_cast<double>(a[p]) + o * (static_cast<double>(b[p]) - static_cast<double>(a[p]))));
        }
        // The frame may stray from the blend by 30% of the total change, and the share may slip
        // back by at most 0.05 between frames; camera movement or a flash tends to break one of
        // the two.
        if (residual > 0.3 * std::max(sum_abs, 1.0) || o < previous - 0.05) dissolve = false;
        previous = o;
      }
    }
    if (dissolve) {
      const double middle = (static_cast<double>(s) / frames.rate +
                             static_cast<double>(t) / frames.rate) / 2;
      if (!near_any(middle, cut_times, tolerance)) dissolves.push_back(round_to(middle, 3));
    }
    // The run holds at least one change, so t is past s and the loop moves on.
    s = t;
  }
  return dissolves;
}

// Failures become diagnostics instead of ending the detection. If the scene filter fails, the
// candidate list is empty and the motion passes can still add cuts.
DetectedCuts detect_scene_candidates(const fs::path& video, double fps,
                                     std::vector<std::string>& diagnostics) {
  DetectedCuts detected;
  std::vector<double> candidates;
  if (auto scene = detect_scene_cuts(video)) {
    candidates = std::move(*scene);
  } else {
    diagnostics.push_back("scene detection failed: " + scene.error().text());
  }
  for (double time : candidates) {
    auto differences = check_reference_cut(video, time, fps);
    if (!differences) {
      diagnostics.push_back(
          fmt::format("cut at {:.2f}s not checked: {}", time, differences.error().text()));
      // Without a check, the scene filter's own finding stands, and the cut is kept as hard.
      detected.cuts.push_back({time, "hard"});
      continue;
    }
    if (auto label = classify_reference_cut(*differences)) {
      detected.cuts.push_back({time, *label});
    } else {
      detected.dropped.push_back(time);
    }
  }
  return detected;
}

namespace {

std::vector<double> cut_times(const std::vector<ReferenceCut>& cuts) {
  std::vector<double> times;
  for (const auto& cut : cuts) times.push_back(cut.time);
  return times;
}

}  // namespace

void add_motion_cuts(DetectedCuts& detected, const fs::path& video, double fps,
                     const MotionFrames& frames) {
  const double step = frame_duration(fps);
  // The known times are copied before the loop, so adding to detected.cuts inside it does not
  // disturb the iteration.
  for (double r : find_motion_cut_candidates(frames, cut_times(detected.cuts), 0.3)) {
    auto differences = check_reference_cut(video, r, fps);
    // An empty classification also compares unequal to "hard", so dissolves, weak peaks and failed
    // checks are all passed over here.
    if (!differences || classify_reference_cut(*differences) != "hard") continue;
    const auto k = static_cast<double>(peak_position(*differences));
    // The sampled time is coarse, so it is replaced by the video frame after the largest change.
    // For r = 2.0 at 25 fps and k = 4, that is 2.0 - 0.16 + 0.20 = 2.04 s.
    detected.cuts.push_back({round_to(r - 4 * step + (k + 1) * step, 3), "hard"});
  }
  // The times are collected again so that a dissolve near a hard cut just added is left out.
  for (double d : detect_reference_dissolves(frames, cut_times(detected.cuts), 0.3)) {
    detected.cuts.push_back({d, "dissolve"});
  }
}

DetectedCuts detect_reference_cuts(const fs::path& video, double fps, const MotionFrames* frames,
                                   std::vector<std::string>& diagnostics) {
  auto detected = detect_scene_candidates(video, fps, diagnostics);
  if (frames != nullptr) add_motion_cuts(detected, video, fps, *frames);
  std::stable_sort(detected.cuts.begin(), detected.cuts.end(),
                   [](const ReferenceCut& a, const ReferenceCut& b) { return a.time < b.time; });
  return detected;
}

// Cuts at 2 and 5 in an 8 s video give shots 0-2, 2-5 and 5-8. Cuts at or outside the ends are
// ignored, and of two cuts at the same time only the later entry opens a shot, as the span between
// them is empty.
std::vector<ReferenceShotSpan> build_reference_shots(const std::vector<ReferenceCut>& cuts,
                                                     double duration) {
  std::vector<ReferenceCut> boundaries{{0, "start"}};
  for (const auto& cut : cuts) {
    if (cut.time > 0 && cut.time < duration) boundaries.push_back(cut);
  }
  std::vector<ReferenceShotSpan> shots;
  for (std::size_t i = 0; i < boundaries.size(); ++i) {
    const double to = i + 1 < boundaries.size() ? boundaries[i + 1].time : duration;
    if (boundaries[i].time < to) shots.push_back({boundaries[i].time, to, boundaries[i].label});
  }
  if (shots.size() <= kMaxReferenceShots) return shots;
  auto longest = shots;
  // Over the limit, the longest shots win and equal lengths favour the earlier one. The sort works
  // on a copy because the result must stay in time order; it may then have gaps between shots.
  std::stable_sort(longest.begin(), longest.end(),
                   [](const ReferenceShotSpan& a, const ReferenceShotSpan& b) {
                     return a.to - a.from > b.to - b.from;
                   });
  longest.resize(kMaxReferenceShots);
  std::vector<ReferenceShotSpan> kept;
  for (const auto& shot : shots) {
    if (std::any_of(longest.begin(), longest.end(),
                    [&](const ReferenceShotSpan& s) { return s.from == shot.from; })) {
      kept.push_back(shot);
    }
  }
  return kept;
}

}  // namespace nuvra::commands::video_editor::reference_breakdown
