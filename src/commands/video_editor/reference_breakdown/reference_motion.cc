// The motion measure of one shot over the grey motion frames.
#include "commands/video_editor/reference_breakdown/reference_motion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "commands/video_editor/reference_breakdown/reference_cuts.h"

namespace nuvra::commands::video_editor::reference_breakdown {

namespace {

// Measures how the picture moves inside a shot: when it starts and settles, how far it travels and
// which easing curve it resembles. shot_motion_range first turns the shot's times into frame
// indexes clear of its cuts, and measure_shot_motion then works on that range, grouping active
// steps with motion_segments and fitting the curve with fit_motion_ease. motion_spans_from_frames
// is a separate route that lists the moving spans of a whole clip. Both treat a pixel as changed
// when its grey level moves by at least this constant.
constexpr int kChangeLevel = 19;

double pair_activity(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  std::uint64_t sum = 0;
  for (std::size_t p = 0; p < a.size(); ++p) sum += std::abs(int{a[p]} - int{b[p]});
  return a.empty() ? 0 : static_cast<double>(sum) / static_cast<double>(a.size());
}

struct Centre {
  double x = 0;
  double y = 0;
};

// Averages the positions of the changed pixels, weighted by how much each changed, and scales them
// to fractions of the frame. Nothing is returned when no pixel changed enough. Frame i + 1 must
// exist.
std::optional<Centre> change_centre(const MotionFrames& frames, std::size_t i) {
  const auto& a = frames.frames[i];
  const auto& b = frames.frames[i + 1];
  double weight = 0, sx = 0, sy = 0;
  for (std::size_t p = 0; p < a.size(); ++p) {
    const int d = std::abs(int{a[p]} - int{b[p]});
    if (d < kChangeLevel) continue;
    weight += d;
    // Pixels are stored row by row, so in a 64-wide frame pixel 130 is column 2 of row 2.
    sx += static_cast<double>(p % frames.width) * d;
    sy += static_cast<double>(p / frames.width) * d;
  }
  if (weight == 0) return std::nullopt;
  return Centre{sx / weight / frames.width, sy / weight / frames.height};
}

// Stretching x by the aspect ratio makes distances true to the picture's shape; dividing by the
// diagonal makes corner to corner equal 1.
double centre_distance(const Centre& a, const Centre& b, double aspect) {
  const double dx = (b.x - a.x) * aspect;
  const double dy = b.y - a.y;
  return std::sqrt(dx * dx + dy * dy) / std::sqrt(aspect * aspect + 1);
}

double padding(std::string_view cut_in, double rate) {
  if (cut_in == "dissolve") return 0.5;
  if (cut_in == "start") return 0;
  return 1.5 / rate;
}

}  // namespace

// Groups values above the threshold and bridges a single quiet one: 5, 0, 5 is one segment, while
// 5, 0, 0, 5 is two. `end` is inclusive, and `count` leaves out the bridged values, so `minimum`
// applies to active ones only.
std::vector<MotionSegment> motion_segments(const std::vector<double>& values, double threshold,
                                           std::size_t minimum) {
  std::vector<MotionSegment> runs;
  bool open = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!(values[i] > threshold)) continue;
    if (open && i - runs.back().end <= 2) {
      runs.back().end = i;
      ++runs.back().count;
    } else {
      runs.push_back({i, i, 1});
      open = true;
    }
  }
  std::erase_if(runs, [&](const MotionSegment& r) { return r.count < minimum; });
  return runs;
}

// Turns step sizes into progress from 0 to 1 and picks the curve with the smallest root mean
// square error. Steps 4, 3, 2, 1 give 0, 0.4, 0.7, 0.9, 1, closest to ease-out with an error of
// about 0.03. Fewer than four steps or no movement gives no fit.
std::optional<MotionEase> fit_motion_ease(const std::vector<double>& values) {
  const std::size_t n = values.size();
  double total = 0;
  for (double v : values) total += v;
  if (n <= 3 || !(total > 0)) return std::nullopt;
  std::vector<double> profile{0};
  double sum = 0;
  for (double v : values) {
    sum += v;
    profile.push_back(sum / total);
  }
  using Curve = double (*)(double);
  // The expo-out divisor is 1 - 2^-10, which makes that curve meet 1 at the end without a jump.
  const std::array<std::pair<const char*, Curve>, 6> curves{{
      {"linear", [](double t) { return t; }},
      {"ease-in", [](double t) { return t * t; }},
      {"ease-out", [](double t) { return 1 - (1 - t) * (1 - t); }},
      {"strong-ease-out", [](double t) { return 1 - (1 - t) * (1 - t) * (1 - t); }},
      {"expo-out",
       [](double t) { return t >= 1 ? 1.0 : (1 - std::pow(2.0, -10 * t)) / 0.9990234375; }},
      {"ease-in-out",
       [](double t) { return t < 0.5 ? 2 * t * t : 1 - (2 - 2 * t) * (2 - 2 * t) / 2; }},
  }};
  std::optional<MotionEase> best;
  for (const auto& [name, curve] : curves) {
    double squares = 0;
    for (std::size_t j = 0; j <= n; ++j) {
      const double d = profile[j] - curve(static_cast<double>(j) / static_cast<double>(n));
      squares += d * d;
    }
    const double error = std::sqrt(squares / static_cast<double>(n + 1));
    if (!best || error < best->error) best = MotionEase{name, error};
  }
  return best;
}

// Rounds inwards so that both frames lie inside the padded shot. From 2 s to 4 s between hard cuts
// at 15 per second, 31.5 goes up to 32 and 58.5 down to 58. No next cut means the end of the video
// and no padding.
MotionRange shot_motion_range(double from, double to, std::string_view cut_in,
                              std::optional<std::string_view> next_cut_in, double rate,
                              std::size_t frame_count) {
  const double start_pad = padding(cut_in, rate);
  const double end_pad = padding(next_cut_in.value_or("start"), rate);
  const double first_value = std::ceil((from + start_pad) * rate);
  const std::size_t first = first_value > 0 ? static_cast<std::size_t>(first_value) : 0;
  const double last_value = std::floor((to - end_pad) * rate);
  std::size_t last = last_value > 0 ? static_cast<std::size_t>(last_value) : 0;
  if (frame_count > 0) last = std::min(last, frame_count - 1);
  else last = 0;
  // An equal pair marks a shot too short to measure, and measure_shot_motion answers it with its
  // default result.
  if (first >= last) return {0, 0};
  return {first, last};
}

VideoReferenceMotion measure_shot_motion(const MotionFrames& frames, std::size_t first,
                                         std::size_t last, double aspect) {
  const VideoReferenceMotion still;
  if (first >= last || last >= frames.frames.size()) return still;
  // Entry i is the change between frames first + i and first + i + 1, so the segment indexes below
  // are relative to `first`.
  std::vector<double> e;
  for (std::size_t i = first; i < last; ++i) {
    e.push_back(pair_activity(frames.frames[i], frames.frames[i + 1]));
  }
  const double peak = *std::max_element(e.begin(), e.end());
  if (peak < 0.8) return still;
  // The bar is 8% of the strongest change but at least 0.8: a peak of 20 sets it at 1.6. A segment
  // needs three steps above it, which also guarantees that `moving` is not empty.
  const double c = std::max(0.08 * peak, 0.8);
  const auto segments = motion_segments(e, c, 3);
  if (segments.empty()) return still;

  std::vector<double> moving;
  for (const auto& seg : segments) {
    for (std::size_t i = seg.start; i <= seg.end; ++i) {
      if (e[i] > c) moving.push_back(e[i]);
    }
  }
  // A segment counts as a pulse only if it exceeds 30% of the strongest step, so faint drift
  // beside a large move is not counted.
  const double h = 0.3 * *std::max_element(moving.begin(), moving.end());
  std::uint32_t pulses = 0;
  for (const auto& seg : segments) {
    if (std::any_of(e.begin() + static_cast<std::ptrdiff_t>(seg.start),
                    e.begin() + static_cast<std::ptrdiff_t>(seg.end + 1),
                    [&](double v) { return v > h; })) {
      ++pulses;
    }
  }
  const std::size_t s = segments.front().start;
  const std::size_t l = segments.back().end;

  std::vector<Centre> centres;
  std::vector<bool> mask(frames.frames[first].size(), false);
  for (std::size_t i = s; i <= l; ++i) {
    if (auto centre = change_centre(frames, first + i)) centres.push_back(*centre);
    const auto& a = frames.frames[first + i];
    const auto& b = frames.frames[first + i + 1];
    for (std::size_t p = 0; p < a.size(); ++p) {
      if (std::abs(int{a[p]} - int{b[p]}) >= kChangeLevel) mask[p] = true;
    }
  }
  // This is the straight line between the first and last centres, so a motion that returns to
  // where it began has little travel.
  const double travel =
      centres.size() >= 2 ? centre_distance(centres.front(), centres.back(), aspect) : 0;
  std::optional<MotionEase> ease;
  // More than four centres give the four steps the fit needs. Otherwise the activity between the
  // first and last active step stands in for the step sizes.
  if (travel >= 0.05 && centres.size() > 4) {
    std::vector<double> steps;
    for (std::size_t i = 1; i < centres.size(); ++i) {
      steps.push_back(centre_distance(centres[i - 1], centres[i], aspect));
    }
    ease = fit_motion_ease(steps);
  } else {
    ease = fit_motion_ease(std::vector<double>(e.begin() + static_cast<std::ptrdiff_t>(s),
                                               e.begin() + static_cast<std::ptrdiff_t>(l + 1)));
  }
  // The share of pixels that changed at least once during the motion, however often each did.
  const double area = mask.empty() ? 0
                                   : static_cast<double>(std::count(mask.begin(), mask.end(), true)) /
                                         static_cast<double>(mask.size());
  double total = 0;
  for (double v : moving) total += v;
  const double intensity = total / static_cast<double>(moving.size());
  if (!(area >= 0.01 || intensity >= 1)) return still;

  VideoReferenceMotion motion;
  motion.still = false;
  // Seconds count from the first measured frame, not from the start of the video.
  motion.start = round_to(static_cast<double>(s) / frames.rate, 2);
  // Set only if quiet steps follow the motion; otherwise it was still moving when the range ended.
  if (l + 1 < e.size()) motion.settle = round_to(static_cast<double>(l + 1) / frames.rate, 2);
  motion.pulses = pulses;
  if (ease) {
    motion.ease = ease->name;
    motion.ease_error = round_to(ease->error, 2);
  }
  motion.travel = round_to(travel, 2);
  motion.area = round_to(area, 2);
  motion.intensity = round_to(intensity, 2);
  return motion;
}

std::vector<std::pair<double, double>> motion_spans_from_frames(const MotionFrames& frames) {
  std::vector<double> shares;
  for (std::size_t i = 1; i < frames.frames.size(); ++i) {
    const auto& a = frames.frames[i - 1];
    const auto& b = frames.frames[i];
    std::size_t changed = 0;
    for (std::size_t p = 0; p < a.size(); ++p) {
      if (std::abs(int{a[p]} - int{b[p]}) >= kChangeLevel) ++changed;
    }
    shares.push_back(a.empty() ? 0 : static_cast<double>(changed) / static_cast<double>(a.size()));
  }
  if (shares.empty()) return {};
  // The bar is 2% of the largest share but at least 0.0005. In a 64x36 frame one changed pixel is
  // about 0.0004 and is ignored, while two are enough if the largest share is small.
  const double threshold = std::max(0.02 * *std::max_element(shares.begin(), shares.end()), 0.0005);
  std::vector<std::pair<double, double>> spans;
  for (const auto& run : motion_segments(shares, threshold, 1)) {
    // `end` is the last active step, so the span closes one frame later: steps 3 to 5 at 15 per
    // second give 0.2 to 0.4 s.
    spans.emplace_back(round_to(static_cast<double>(run.start) / frames.rate, 2),
                       round_to(static_cast<double>(run.end + 1) / frames.rate, 2));
  }
  return spans;
}

}  // namespace nuvra::commands::video_editor::reference_breakdown
