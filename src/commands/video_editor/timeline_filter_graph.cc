// The timeline filter graph text, built from the render graph without failing: what cannot be
// used is left out.
#include "commands/video_editor/timeline_filter_graph.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "commands/video_editor/caption_karaoke.h"
#include "domain/video_records/transition_modes.h"
#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor {

namespace {

// Turns a render graph into one ffmpeg filter graph string that ends in the label vout. Clips are
// cut into layers, each layer gets its own filter chain, and the layers are overlaid one by one on
// input 0, with the label of the newest composite carried from step to step. Transitions that have
// an xfade mode are blended on separate canvases and laid back over the composite, while other
// kinds become alpha fades inside the layer chain. Texts are drawn after the visuals and karaoke
// captions last. Color tables are the part that touches the disk for visuals: a partly applied
// table is blended into a cached file, and a failure there drops only that filter.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// Saturates instead of wrapping, so a huge start plus a duration stays at the maximum and an end
// frame cannot land before its start.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// NaN needs its own test because it compares false with 1. The result is used as a divisor
// throughout, so it must not be zero or negative.
double fps_at_least_one(double fps) { return fps < 1 || std::isnan(fps) ? 1.0 : fps; }

// Gives the frame number at time t. Rounding absorbs small timestamp errors: at 30 fps a t of
// 0.99999 still counts as frame 30.
std::string frame_expr(double fps1) { return fmt::format("round(t*{:.12f})", fps1); }

// The range is half open, s included and e excluded, so neighbouring spans share no frame. The
// product acts as a logical and: for 10 to 20, frame 19 gives 1*1 and frame 20 gives 1*0.
std::string span_test(const std::string& r, std::uint64_t s, std::uint64_t e) {
  return fmt::format("gte({},{})*lt({},{})", r, s, r, e);
}

// Moves a stream that starts at zero to frame s. Dividing by fps gives seconds and dividing by TB
// gives ticks: s=60 at 30 fps with a time base of 1/1000 adds 2000 ticks.
std::string shift_to(std::uint64_t s, double fps1) {
  return fmt::format("setpts=PTS+round({}/({:.6f}*TB))", s, fps1);
}

// The frames a transition covers, end excluded. The pointer refers into graph.transitions, so the
// graph must outlive the window and that vector must not change meanwhile.
struct XfadeWindow {
  const RenderTransition* transition;
  std::string mode;
  std::uint64_t start_frame;
  std::uint64_t end_frame;
};

// Keeps only transitions with nonblank ids and an xfade mode; the rest are left to
// transition_fade_filters, which computes the same start and length.
std::vector<XfadeWindow> xfade_windows(const RenderGraph& graph) {
  std::vector<XfadeWindow> out;
  for (const RenderTransition& t : graph.transitions) {
    if (trim(t.id).empty() || trim(t.track_id).empty()) continue;
    auto mode = xfade_mode_for_transition_kind(t.kind);
    if (!mode) continue;
    const std::uint64_t d = t.duration_frames == 0 ? 1 : t.duration_frames;
    // The window is centred on the cut: cut 100 with 15 frames gives half 7 and the range 93 to
    // 108. Near the timeline start it slides rather than shrinks, so cut 3 with 10 frames gives 0
    // to 10.
    const std::uint64_t half = d < 2 ? 1 : d / 2;
    const std::uint64_t start = t.cut_frame > half ? t.cut_frame - half : 0;
    out.push_back(XfadeWindow{&t, *mode, start, sat_add(start, d)});
  }
  return out;
}

// A fully transparent picture of the output size, lasting e - s frames and placed at frame s, so
// layers can be overlaid on it in timeline time. Needs e >= s, since the subtraction is unsigned.
// The text ends in a semicolon and can be appended directly.
std::string transition_canvas_source(const std::string& label, const RenderGraph& graph,
                                     std::uint64_t s, std::uint64_t e) {
  const double fps1 = fps_at_least_one(graph.fps);
  return fmt::format("color=c=black@0.0:s={}x{}:r={:.12f}:d={:.12f},format=rgba,{}[{}];",
                     graph.width, graph.height, fps1, static_cast<double>(e - s) / fps1,
                     shift_to(s, fps1), label);
}

using KeyField = std::optional<double> RenderKeyframe::*;
// Paired by index with kCompFields in cut_clip, so both lists must keep the same order and length;
// a swap would write one property's value into another.
constexpr KeyField kValueFields[] = {&RenderKeyframe::x,         &RenderKeyframe::y,
                                     &RenderKeyframe::scale,     &RenderKeyframe::rotation,
                                     &RenderKeyframe::opacity,   &RenderKeyframe::crop_left,
                                     &RenderKeyframe::crop_right, &RenderKeyframe::crop_top,
                                     &RenderKeyframe::crop_bottom};
using CompField = std::optional<double> ClipComposition::*;
constexpr CompField kCompFields[] = {&ClipComposition::x,         &ClipComposition::y,
                                     &ClipComposition::scale,     &ClipComposition::rotation,
                                     &ClipComposition::opacity,   &ClipComposition::crop_left,
                                     &ClipComposition::crop_right, &ClipComposition::crop_top,
                                     &ClipComposition::crop_bottom};

// Pieces made by cut_clip have no keyframes left, so they fail this test and are drawn from their
// static values.
bool expressible(const RenderGraphClip& layer) {
  return layer.composition && keyframes_expressible(layer.composition->keyframes);
}

// Without a value the caller falls back to the static property of the composition.
std::optional<std::string> animated_expression(const RenderGraphClip& layer, KeyField field,
                                               double fps, std::string_view t) {
  if (!expressible(layer)) return std::nullopt;
  return keyframe_value_expression(layer.composition->keyframes, field, fps, t);
}

// Frames, relative to the clip start, at which the clip must be split because a single filter
// chain cannot describe it. The result lies strictly between 0 and the duration, but may be
// unsorted and hold duplicates, which cut_clip tidies up.
std::vector<std::uint64_t> cut_points(const RenderGraphClip& clip) {
  std::vector<std::uint64_t> points;
  if (!clip.composition) return points;
  const ClipComposition& c = *clip.composition;
  const std::uint64_t d = clip.duration_frames;
  // Keyframes that can be written as expressions need no cuts. The others, those with crops or a
  // changing fit, are approximated by short pieces with constant values.
  if (c.keyframes.size() >= 2 && d >= 2 && !keyframes_expressible(c.keyframes)) {
    for (const auto& k : c.keyframes) {
      if (k.frame > 0 && k.frame < d) points.push_back(k.frame);
    }
    std::vector<std::uint64_t> frames;
    // Keyframes past the end are pulled back to d, so the stretch leading up to the clip's end is
    // still subdivided.
    for (const auto& k : c.keyframes) frames.push_back(std::min(k.frame, d));
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    for (std::size_t i = 0; i + 1 < frames.size() && points.size() < 12; ++i) {
      const std::uint64_t a = frames[i], b = frames[i + 1];
      // Aims at eight steps per gap, rounded up, but not shorter than 6 frames. Keyframes at 0 and
      // 100 give a step of 13 and cuts at 13, 26 up to 91; keyframes at 0 and 20 give 3, raised to
      // 6, and cuts at 6, 12 and 18.
      std::uint64_t step = (b - a + 7) / 8;
      if (step < 7) step = 6;
      for (std::uint64_t p = a + step; p < b && p < d; p += step) {
        points.push_back(p);
        if (points.size() >= 12) break;
      }
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    // More than twelve keyframes may already be in the list, so the cap is applied again here and
    // keeps the earliest. Each cut adds a layer and an ffmpeg input.
    if (points.size() > 12) points.resize(12);
  }
  // Added after the cap on purpose of order: range edges are not counted against the twelve, so a
  // color change still falls on its exact frame.
  for (const auto& r : c.effect_ranges) {
    for (std::uint64_t p : {r.start_frame, sat_add(r.start_frame, r.duration_frames)}) {
      if (p > 0 && p < d) points.push_back(p);
    }
  }
  return points;
}

// Replaces a clip by consecutive pieces that together cover the same frames. A clip without cut
// points is returned whole with its keyframes. Having any cut point implies a composition, which
// is what makes the dereferences below valid.
std::vector<RenderGraphClip> cut_clip(const RenderGraphClip& clip) {
  std::vector<std::uint64_t> bounds = cut_points(clip);
  if (bounds.empty()) return {clip};
  bounds.push_back(0);
  bounds.push_back(clip.duration_frames);
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  std::vector<RenderGraphClip> out;
  const ClipComposition& c = *clip.composition;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const std::uint64_t a = bounds[i], b = bounds[i + 1];
    RenderGraphClip piece = clip;
    piece.source_in_frame = sat_add(clip.source_in_frame, a);
    // The source out frame is inclusive, hence the minus one; bounds are unique, so b - a is at
    // least 1. A clip at 100 with source in 50 and 30 frames, cut at 12, becomes source 50 to 61
    // at 100 and source 62 to 79 at 112.
    piece.source_out_frame = sat_add(piece.source_in_frame, b - a - 1);
    piece.start_frame = sat_add(clip.start_frame, a);
    piece.duration_frames = b - a;
    ClipComposition& pc = *piece.composition;
    // The value at the piece's first frame holds for the whole piece. Properties the sample does
    // not carry keep the clip's own static value.
    if (auto sample = sample_keyframes(c.keyframes, a)) {
      for (std::size_t f = 0; f < std::size(kValueFields); ++f) {
        if ((*sample).*kValueFields[f]) pc.*kCompFields[f] = (*sample).*kValueFields[f];
      }
      if (sample->fit) pc.fit = sample->fit;
    }
    // The first range covering the piece's start wins, and it replaces both the color adjustment
    // and the table. Since range edges are cut points, a piece is either wholly inside a range or
    // wholly outside.
    for (const auto& r : c.effect_ranges) {
      if (r.start_frame <= a && a < sat_add(r.start_frame, r.duration_frames)) {
        pc.color_adjustment = r.color_adjustment;
        pc.lut = r.lut;
        break;
      }
    }
    // Must come after sampling. With keyframes left in place, later steps would animate the piece
    // again with times counted from the clip start.
    pc.keyframes.clear();
    out.push_back(std::move(piece));
  }
  return out;
}

// Looked up again on each call. The error_code overload keeps a file system problem from throwing,
// and a null result makes the caller omit the fontfile option.
const char* font_file() {
  static const char* kFonts[] = {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                                 "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
  for (const char* f : kFonts) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(f, ec)) return f;
  }
  return nullptr;
}

// Empty both when the clip has no table and when the table could not be prepared, so the layer is
// then drawn without it.
std::optional<std::string> lut_for(const ClipComposition& c) {
  return c.lut ? lut_filter(*c.lut) : std::nullopt;
}

// Extended grapheme clusters, approximated by a code point with its following combining marks
// and joiners; enough for the typewriter steps of caption text.
std::vector<std::string> grapheme_clusters(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  bool join_next = false;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut off at the end of the text is shortened to the bytes that remain, which keeps
    // the reads below inside the view.
    len = std::min(len, text.size() - i);
    std::string_view cp = text.substr(i, len);
    char32_t code = 0;
    if (len == 1) code = lead;
    else {
      // Strips the length bits from the lead byte, then appends six bits per following byte. C3 A9
      // gives 3, then 3*64 + 41 = 233, which is U+00E9.
      code = lead & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) code = (code << 6) | (static_cast<unsigned char>(cp[k]) & 0x3F);
    }
    // Combining marks, variation selectors, the zero width joiner and skin tone modifiers attach
    // to what came before. A mark at the very start has nothing to attach to and opens its own
    // cluster.
    const bool mark = (code >= 0x300 && code <= 0x36F) || (code >= 0xFE00 && code <= 0xFE0F) ||
                      code == 0x200D || (code >= 0x1F3FB && code <= 0x1F3FF) ||
                      (code >= 0x20D0 && code <= 0x20FF);
    if (!out.empty() && (mark || join_next)) {
      out.back() += cp;
    } else {
      out.emplace_back(cp);
    }
    // A joiner also ties the following code point, so an emoji sequence built with joiners appears
    // in one typewriter step.
    join_next = code == 0x200D;
    i += len;
  }
  return out;
}

}  // namespace

// Whether this yields a value decides the route of a transition: with one it goes through
// xfade_windows, without one through transition_fade_filters. Both ask here, so a transition is
// not drawn twice.
std::optional<std::string> xfade_mode_for_transition_kind(std::string_view kind) {
  return domain::video_records::xfade_mode_for_transition_kind(kind);
}

std::optional<std::string> static_rotation_filter(double degrees) {
  // Written as a negated comparison so that NaN is rejected along with angles too small to see.
  if (!(std::fabs(degrees) >= 0.001)) return std::nullopt;
  return fmt::format("rotate={:.8f}:c=none:ow=rotw(iw):oh=roth(ih)", degrees * 0.017453292519943295);
}

// Takes the share to remove from each edge. Left 0.1 and right 0.2 keep a width of 0.7 starting at
// 0.1. At least 5 percent of each dimension is requested, so opposite crops that add up to 1 or
// more do not ask for an empty picture.
std::optional<std::string> transform_crop_filter(double left, double right, double top,
                                                 double bottom) {
  if (left + right + top + bottom <= 0.0001) return std::nullopt;
  const double w = std::clamp(1 - left - right, 0.05, 1.0);
  const double h = std::clamp(1 - top - bottom, 0.05, 1.0);
  return fmt::format("crop=w=iw*{:.6f}:h=ih*{:.6f}:x=iw*{:.6f}:y=ih*{:.6f}", w, h, left, top);
}

// Contrast narrows the input range and brightness moves the output range. Contrast 200 gives k=2
// and a=0.25, so inputs from 0.25 to 0.75 are stretched to the full range; 100 gives 0 to 1, no
// change. Brightness 100 lifts output black to 0.25, and -100 lowers output white to 0.75.
std::vector<std::string> color_adjustment_filters(const ClipColorAdjustment& adj) {
  const double k = std::clamp(adj.contrast / 100, 0.1, 2.0);
  const double a = std::clamp((1 - 1 / k) * 0.5, 0.0, 0.45);
  const double b = std::clamp(1 - a, 0.55, 1.0);
  const double m = std::clamp(adj.brightness / 400, -0.25, 0.25);
  const double c = m > 0 ? m : 0;
  const double d = std::clamp(1 + (m < 0 ? m : 0), 0.75, 1.0);
  std::vector<std::string> out{fmt::format(
      "colorlevels=rimin={0:.3f}:rimax={1:.3f}:gimin={0:.3f}:gimax={1:.3f}:bimin={0:.3f}:"
      "bimax={1:.3f}:romin={2:.3f}:romax={3:.3f}:gomin={2:.3f}:gomax={3:.3f}:bomin={2:.3f}:"
      "bomax={3:.3f}",
      a, b, c, d)};
  // The hue filter is added only if hue or saturation differs from neutral, which is 0 for hue and
  // 100 for saturation.
  if (std::fabs(adj.hue) >= 0.001 || std::fabs(adj.saturation - 100) >= 0.001) {
    out.push_back(
        fmt::format("hue=h={:.3f}:s={:.3f}", adj.hue, std::clamp(adj.saturation / 100, 0.0, 2.0)));
  }
  return out;
}

// Alpha fades for transitions without an xfade mode. Times are in seconds from the layer's own
// start, so these filters must run before the chain is shifted to its timeline position. A layer
// without a clip id cannot be matched and gets none.
std::vector<std::string> transition_fade_filters(const RenderGraphClip& layer,
                                                 const std::vector<RenderTransition>& transitions,
                                                 double fps) {
  std::vector<std::string> out;
  if (!layer.clip_id) return out;
  const double fps1 = fps_at_least_one(fps);
  const std::uint64_t layer_end = sat_add(layer.start_frame, layer.duration_frames);
  // A window that opens before the layer does is moved to the layer's first frame, as a fade
  // cannot start at a negative time.
  auto rel = [&](std::uint64_t f) {
    return f > layer.start_frame ? static_cast<double>(f - layer.start_frame) : 0.0;
  };
  for (const RenderTransition& t : transitions) {
    if (trim(t.id).empty() || trim(t.track_id).empty()) continue;
    const bool from = t.from_clip_id == *layer.clip_id;
    const bool to = t.to_clip_id == *layer.clip_id;
    if (!from && !to) continue;
    if (xfade_mode_for_transition_kind(t.kind)) continue;
    const std::uint64_t d = t.duration_frames == 0 ? 1 : t.duration_frames;
    const std::uint64_t half = d < 2 ? 1 : d / 2;
    const std::uint64_t start = t.cut_frame > half ? t.cut_frame - half : 0;
    if (!(start < layer_end && layer.start_frame < sat_add(start, d))) continue;
    // A dip fades out up to the cut and in from the cut, half the length each; other kinds fade
    // both sides over the whole window. With cut 100, 20 frames and 25 fps, a dip lasts 0.4 s per
    // side and another kind 0.8 s. An outgoing layer that starts at 40 begins fading at (90-40)/25
    // = 2 s.
    const bool dip = t.kind == "dip-to-black";
    const std::uint64_t length = dip ? half : d;
    const std::uint64_t fade_in_start = dip ? t.cut_frame : start;
    if (from) {
      out.push_back(fmt::format("fade=t=out:st={:.6f}:d={:.6f}:alpha=1", rel(start) / fps1,
                                static_cast<double>(length) / fps1));
    } else {
      out.push_back(fmt::format("fade=t=in:st={:.6f}:d={:.6f}:alpha=1", rel(fade_in_start) / fps1,
                                static_cast<double>(length) / fps1));
    }
  }
  return out;
}

// True if the movement can be written as time expressions within one chain. Crop and fit are
// emitted as fixed filter text, so a crop on a keyframe or a fit that differs between them rules
// this out, and cut_points splits the clip instead.
bool keyframes_expressible(const std::vector<RenderKeyframe>& keyframes) {
  if (keyframes.size() < 2) return false;
  for (const auto& k : keyframes) {
    if (k.crop_left || k.crop_right || k.crop_top || k.crop_bottom) return false;
    if (k.fit != keyframes.front().fit) return false;
  }
  return true;
}

// Writes the curve as the first value plus a sum of clipped ramps. Each ramp is zero before its
// start, rises during its step and then holds its full change, so the terms add up to the eased
// value at any time. Keyframes lacking the property are ignored. No value is returned when fewer
// than two frames remain or the values do not change.
std::optional<std::string> keyframe_value_expression(const std::vector<RenderKeyframe>& keyframes,
                                                     KeyField property, double fps,
                                                     std::string_view t) {
  struct Entry {
    std::uint64_t frame;
    double value;
    std::optional<std::string> easing;
  };
  std::vector<Entry> entries;
  for (const auto& k : keyframes) {
    if (k.*property) entries.push_back({k.frame, *(k.*property), k.easing});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.frame < b.frame; });
  std::vector<Entry> unique;
  for (auto& e : entries) {
    // The sort is stable, so of several keyframes on one frame the first listed is kept. Unique
    // frames also keep the step length B above zero, which is divided by below.
    if (!unique.empty() && unique.back().frame == e.frame) continue;
    unique.push_back(std::move(e));
  }
  if (unique.size() < 2) return std::nullopt;
  if (std::all_of(unique.begin(), unique.end(),
                  [&](const Entry& e) { return std::fabs(e.value - unique.front().value) <= 1e-9; })) {
    return std::nullopt;
  }
  const double fpsx = fps > 1 ? fps : 1;
  std::string out = fmt::format("{:.6f}", unique.front().value);
  for (std::size_t i = 0; i + 1 < unique.size(); ++i) {
    const Entry& a = unique[i];
    const Entry& b = unique[i + 1];
    // Easing is approximated by 16 straight steps, using the easing of the keyframe the segment
    // leaves. Going from 0 to 1 over 2 s with even progress gives B=0.125, a change of 0.0625 per
    // step and a slope of 0.5; at t=1 eight ramps are complete and sum to 0.5.
    for (int j = 1; j <= 16; ++j) {
      const double d = (eased_progress(a.easing, j / 16.0) - eased_progress(a.easing, (j - 1) / 16.0)) *
                       (b.value - a.value);
      // Flat steps add nothing and would only lengthen the expression.
      if (std::fabs(d) < 1e-12) continue;
      const double B = static_cast<double>(b.frame - a.frame) / fpsx / 16;
      const double s = (j - 1) * B + static_cast<double>(a.frame) / fpsx;
      out += fmt::format("+{:.9f}*clip(({})-{:.6f},0,{:.6f})", d / B, t, s, B);
    }
  }
  return out;
}

// Sizes the picture for a box of the canvas times the scale, then pads it with transparency to at
// least the canvas size. On 1920x1080 a scale of 0.5 with contain fits the picture in 960x540,
// centred in a full canvas. A missing fit means contain; an unknown one is stretched to the canvas
// and ignores the scale.
std::string fit_scale_filter(const std::optional<std::string>& fit, std::optional<double> scale,
                             std::uint32_t W, std::uint32_t H) {
  const double k = std::clamp(scale.value_or(1.0), 0.05, 8.0);
  // Each side is limited separately to 16 to 4096 pixels: scale 3 on 1920x1080 asks for 5760x3240
  // and gets a box of 4096x3240.
  const long w = std::clamp<long>(std::lround(W * k), 16, 4096);
  const long h = std::clamp<long>(std::lround(H * k), 16, 4096);
  std::string base;
  if (!fit || *fit == "contain") {
    base = fmt::format("scale=w={}:h={}:force_original_aspect_ratio=decrease", w, h);
  } else if (*fit == "fill") {
    base = fmt::format("scale=w={}:h={}", w, h);
  } else if (*fit == "cover") {
    base = fmt::format("scale=w={}:h={}:force_original_aspect_ratio=increase,crop={}:{}", w, h, w, h);
  } else {
    return fmt::format("scale={}:{}", W, H);
  }
  // The alpha format must come before pad, or the margins could not be transparent. Taking the
  // larger of picture and canvas lets an enlarged layer keep its size, as pad cannot shrink.
  return fmt::format(
      "{},format=rgba,pad=w='max(iw,{})':h='max(ih,{})':x=(ow-iw)/2:y=(oh-ih)/2:color=black@0",
      base, W, H);
}

// The order of the filters matters, since each works on the picture the previous one left: crop,
// fit, rotation and scale, color, fades, then opacity. Placement on the timeline is added later by
// the caller.
std::vector<std::string> layer_filter_chain(const RenderGraphClip& layer,
                                            const std::vector<RenderTransition>& transitions,
                                            double fps, std::uint32_t W, std::uint32_t H) {
  // Restarting at zero makes t in the fades and keyframe expressions count from the layer's first
  // frame.
  std::vector<std::string> chain{"setpts=PTS-STARTPTS,format=rgba"};
  // Framing is given in source pixels and takes precedence: when present, the crop fractions of
  // the composition are not applied.
  if (layer.framing) {
    const ClipFraming& f = *layer.framing;
    chain.push_back(fmt::format("crop={}:{}:{}:{}", std::max(1L, std::lround(f.crop_width)),
                                std::max(1L, std::lround(f.crop_height)),
                                std::max(0L, std::lround(f.crop_x)), std::max(0L, std::lround(f.crop_y))));
  } else if (layer.composition) {
    const ClipComposition& c = *layer.composition;
    auto clamp01 = [](std::optional<double> v) { return std::clamp(v.value_or(0), 0.0, 1.0); };
    if (auto crop = transform_crop_filter(clamp01(c.crop_left), clamp01(c.crop_right),
                                          clamp01(c.crop_top), clamp01(c.crop_bottom))) {
      chain.push_back(*crop);
    }
  }
  if (!layer.composition) {
    chain.push_back(fmt::format("scale={}:{}", W, H));
    chain.push_back("format=rgba");
    for (auto& f : transition_fade_filters(layer, transitions, fps)) chain.push_back(std::move(f));
    return chain;
  }
  const ClipComposition& c = *layer.composition;
  std::optional<std::string> animated_scale, animated_rotation, animated_opacity;
  // The factor applies to the already fitted picture, so the fit step below uses 1.0 in this case
  // and the size is not multiplied twice. Without eval=frame the size would be computed only once.
  // The quotes keep the commas of the expression from ending the filter.
  if (auto e = animated_expression(layer, &RenderKeyframe::scale, fps, "t")) {
    animated_scale = fmt::format(
        "scale=w='max(16,iw*clip({0},0.05,8))':h='max(16,ih*clip({0},0.05,8))':eval=frame", *e);
  }
  if (auto e = animated_expression(layer, &RenderKeyframe::rotation, fps, "t")) {
    // The output is a square with the picture's diagonal as its side, which holds the picture at
    // any angle.
    animated_rotation = fmt::format("rotate=a='({})*PI/180':c=none:ow='hypot(iw,ih)':oh=ow", *e);
  }
  // In planar gbrap the fourth plane, c3, is alpha, so the expression scales opacity and leaves
  // the color planes alone. blend takes two inputs, hence the split. The labels carry track and
  // start frame because labels share one namespace across the whole graph.
  if (auto e = animated_expression(layer, &RenderKeyframe::opacity, fps, "t")) {
    const std::string l = fmt::format("kf{}_{}", layer.track_index, layer.start_frame);
    animated_opacity = fmt::format(
        "format=gbrap,split[{0}a][{0}b];[{0}a][{0}b]blend=c3_expr='A*clip({1},0,1)',format=rgba", l, *e);
  }
  chain.push_back(fit_scale_filter(c.fit, animated_scale ? std::optional<double>(1.0) : c.scale, W, H));
  if (!animated_rotation) {
    if (auto r = static_rotation_filter(c.rotation.value_or(0))) chain.push_back(*r);
  }
  if (animated_scale) chain.push_back(*animated_scale);
  if (animated_rotation) chain.push_back(*animated_rotation);
  if (c.color_adjustment) {
    for (auto& f : color_adjustment_filters(*c.color_adjustment)) chain.push_back(std::move(f));
  }
  if (auto lut = lut_for(c)) chain.push_back(*lut);
  // Fades and opacity act on alpha, so the format is set again after the color filters.
  chain.push_back("format=rgba");
  for (auto& f : transition_fade_filters(layer, transitions, fps)) chain.push_back(std::move(f));
  const double o = std::clamp(c.opacity.value_or(1.0), 0.0, 1.0);
  if (animated_opacity) {
    chain.push_back(*animated_opacity);
  } else if (o < 0.999) {
    chain.push_back(fmt::format("colorchannelmixer=aa={:.3f}", o));
  }
  return chain;
}

// Offsets are fractions of half the canvas from the centre, limited to -2 to 2. On a width of
// 1920, x=0.5 moves the layer 0.25*1920 = 480 pixels to the right.
std::pair<std::string, std::string> layer_overlay_position(const RenderGraphClip& layer,
                                                           double fps) {
  const double fps1 = fps_at_least_one(fps);
  auto half = [&](std::optional<double> ClipComposition::*f) {
    if (!layer.composition) return 0.0;
    return 0.5 * std::clamp((*layer.composition.*f).value_or(0), -2.0, 2.0);
  };
  std::string x = fmt::format("(W-w)/2+W*{:.6f}", half(&ClipComposition::x));
  std::string y = fmt::format("(H-h)/2+H*{:.6f}", half(&ClipComposition::y));
  // The overlay runs in timeline time whereas keyframes count from the layer start, so the start
  // is subtracted here. The layer chain can pass plain t because it runs before the shift.
  const std::string t = fmt::format("t-{:.6f}", static_cast<double>(layer.start_frame) / fps1);
  if (auto e = animated_expression(layer, &RenderKeyframe::x, fps, t)) {
    x = fmt::format("'(W-w)/2+W*0.5*clip({},-2,2)'", *e);
  }
  if (auto e = animated_expression(layer, &RenderKeyframe::y, fps, t)) {
    y = fmt::format("'(H-h)/2+H*0.5*clip({},-2,2)'", *e);
  }
  return {x, y};
}

// Back to front order: higher track indexes are painted first, so track 0 ends up on top. The
// position in this list also fixes the ffmpeg input number, index plus one, so inputs must be
// supplied in exactly this order.
std::vector<RenderGraphClip> timeline_visual_layers(const RenderGraph& graph) {
  std::vector<RenderGraphClip> layers;
  for (const RenderGraphClip& clip : graph.clips) {
    for (auto& piece : cut_clip(clip)) layers.push_back(std::move(piece));
  }
  std::stable_sort(layers.begin(), layers.end(),
                   [](const RenderGraphClip& a, const RenderGraphClip& b) {
                     if (a.track_index != b.track_index) return a.track_index > b.track_index;
                     return a.start_frame < b.start_frame;
                   });
  return layers;
}

// The drawtext filter without an enable option, which the caller appends. Missing values get
// defaults, and numbers are limited to ranges that can be drawn.
std::string caption_text_style(const RenderTextLayer& layer) {
  std::string font;
  if (const char* f = font_file()) font = fmt::format("fontfile='{}':", escape_filter_value(f));
  const double size = std::clamp(layer.font_size.value_or(48), 12.0, 180.0);
  const double opacity = std::clamp(layer.opacity.value_or(1), 0.0, 1.0);
  const double ox = std::clamp(layer.x.value_or(0), -2.0, 2.0) / 2;
  const double oy = std::clamp(layer.y.value_or(0), -2.0, 2.0) / 2;
  const std::string align = layer.align.value_or("center");
  std::string x_base = "(w-text_w)/2";
  if (align == "left") x_base = "w*0.06";
  if (align == "right") x_base = "w*0.94-text_w";
  // Keeps the text box inside the picture. The inner max matters for text wider than the picture,
  // where w-text_w is negative; the upper bound is then 0 and the text starts at the left edge.
  const std::string x = fmt::format("clip({}+w*{:.6f},0,max(0,w-text_w))", x_base, ox);
  // An unset y puts the text at 78 percent of the height, while a given y is measured from the
  // middle: 0.2 yields 0.5 + 0.1, or 60 percent.
  const std::string y = fmt::format("clip(h*{:.2f}-text_h/2+h*{:.6f},0,max(0,h-text_h))",
                                    layer.y ? 0.5 : 0.78, oy);
  // ffmpeg 5.1's drawtext has no text_align; one line of text is placed by x alone.
  return fmt::format(
      "drawtext={}text='{}':fontsize={:.1f}:fontcolor={}@{:.3f}:x='{}':y='{}':box=1:"
      "boxcolor={}@0.85:boxborderw=18:expansion=none",
      font, escape_filter_value(layer.text), size, layer.color.value_or("white"), opacity, x, y,
      layer.background_color.value_or("black"));
}

// A typewriter text becomes one filter per cluster, each showing the text typed so far in its own
// time span; other text needs a single filter. An empty typewriter text yields no filters.
std::vector<std::string> text_layer_drawtext_filters(const RenderTimelineTextLayer& t, double fps) {
  const double fpsx = fps > 1 ? fps : 1;
  std::vector<std::string> out;
  if (t.layer.animation && t.layer.animation->kind == "typewriter") {
    const std::vector<std::string> clusters = grapheme_clusters(t.layer.text);
    const std::uint64_t per = t.layer.animation->frames_per_grapheme;
    std::string shown;
    for (std::size_t k = 0; k < clusters.size(); ++k) {
      shown += clusters[k];
      // The product is checked before multiplying, so a very long delay saturates rather than
      // wraps. With start 10, no animation delay and 3 frames per cluster, "abc" shows "a" from
      // 10, "ab" from 13 and "abc" from 16.
      const std::uint64_t from =
          sat_add(sat_add(t.start_frame, t.layer.animation->start_frame),
                  per != 0 && k > kMaxU64 / per ? kMaxU64 : k * per);
      // The last step stays until the text layer ends. With 0 frames per cluster the earlier steps
      // have empty spans and only the full text is seen.
      const std::uint64_t to = k + 1 < clusters.size() ? sat_add(from, per)
                                                       : sat_add(t.start_frame, t.duration_frames);
      RenderTextLayer step = t.layer;
      step.text = shown;
      // Limits lie half a frame early, so a frame's timestamp falls mid-span and rounding cannot
      // flip the test. Frame 10 at 30 fps is t=0.333333, compared with 9.5/30 = 0.316667.
      out.push_back(fmt::format("{}:enable='gte(t,{:.6f})*lt(t,{:.6f})'", caption_text_style(step),
                                (static_cast<double>(from) - 0.5) / fpsx,
                                (static_cast<double>(to) - 0.5) / fpsx));
    }
    return out;
  }
  out.push_back(fmt::format(
      "{}:enable='gte(t,{:.6f})*lt(t,{:.6f})'", caption_text_style(t.layer),
      static_cast<double>(t.start_frame) / fpsx - 0.5 / fpsx,
      static_cast<double>(sat_add(t.start_frame, t.duration_frames)) / fpsx - 0.5 / fpsx));
  return out;
}

// First finds which layers feed which transition windows, then walks the layers from back to front
// and emits the text, then adds captions. Each filter's output label is consumed once, and c names
// the composite that the next step must read.
std::string build_timeline_filter_graph(const RenderGraph& graph) {
  const double fps1 = fps_at_least_one(graph.fps);
  const std::string R = frame_expr(fps1);
  const std::vector<RenderGraphClip> layers = timeline_visual_layers(graph);
  const std::vector<XfadeWindow> windows = xfade_windows(graph);

  struct Part {
    std::size_t window;
    int side;
  };
  std::vector<std::vector<Part>> parts(layers.size());
  // The last layer, in painting order, that feeds each window. Its xfade can be emitted only once
  // that layer has been added to its side. A window no layer touches stays empty and produces
  // nothing.
  std::vector<std::optional<std::size_t>> last(windows.size());
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const RenderGraphClip& layer = layers[l];
    if (!layer.clip_id) continue;
    const std::uint64_t end = sat_add(layer.start_frame, layer.duration_frames);
    for (std::size_t w = 0; w < windows.size(); ++w) {
      const XfadeWindow& win = windows[w];
      int side = -1;
      if (*layer.clip_id == win.transition->from_clip_id) side = 0;
      else if (*layer.clip_id == win.transition->to_clip_id) side = 1;
      if (side < 0) continue;
      if (!(layer.start_frame < win.end_frame && win.start_frame < end)) continue;
      parts[l].push_back({w, side});
      last[w] = l;
    }
  }
  // The newest label of each side's canvas, outgoing at 0 and incoming at 1. A clip cut into
  // pieces paints several times onto the same side, so the label moves forward with each one.
  std::vector<std::array<std::optional<std::string>, 2>> slots(windows.size());

  std::string out = "[0:v]format=rgba[base0];";
  std::string c = "base0";
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const RenderGraphClip& layer = layers[l];
    std::string chain = fmt::format(
        "{},{}", fmt::join(layer_filter_chain(layer, graph.transitions, graph.fps, graph.width, graph.height), ","),
        shift_to(layer.start_frame, fps1));
    out += fmt::format("[{}:v]{}[layer{}];", l + 1, chain, l);
    const auto [x, y] = layer_overlay_position(layer, graph.fps);
    const std::string span = span_test(R, layer.start_frame, sat_add(layer.start_frame, layer.duration_frames));
    std::string main_label = fmt::format("layer{}", l);
    std::string main_span = span;
    if (!parts[l].empty()) {
      // A label can be read only once, so a layer in n windows is split into n + 1 copies: s0 for
      // the main composite, the others for the canvases.
      out += fmt::format("[layer{}]split={}", l, parts[l].size() + 1);
      for (std::size_t k = 0; k <= parts[l].size(); ++k) out += fmt::format("[layer{}s{}]", l, k);
      out += ";";
      main_label = fmt::format("layer{}s0", l);
      for (std::size_t k = 1; k <= parts[l].size(); ++k) {
        const auto [w, s] = parts[l][k - 1];
        const XfadeWindow& win = windows[w];
        // Switches the layer off in the main composite during the window; there the xfade result
        // takes its place, and without this it would show twice.
        main_span += fmt::format("*(lt({},{})+gte({},{}))", R, win.start_frame, R, win.end_frame);
        auto& slot = slots[w][static_cast<std::size_t>(s)];
        if (!slot) {
          slot = fmt::format("xc{}r{}", w, s);
          out += transition_canvas_source(*slot, graph, win.start_frame, win.end_frame);
        }
        const std::string next = fmt::format("xc{}r{}l{}", w, s, l);
        out += fmt::format("[{}][layer{}s{}]overlay=x={}:y={}:eof_action=pass:format=auto:enable='{}'[{}];",
                           *slot, l, k, x, y, span, next);
        slot = next;
      }
    }
    // Repeating the last frame covers a stream that ends slightly early, and the enable test still
    // stops it at the layer's end.
    out += fmt::format("[{}][{}]overlay=x={}:y={}:eof_action=repeat:format=auto:enable='{}'[cmp{}];",
                       c, main_label, x, y, main_span, l);
    c = fmt::format("cmp{}", l);
    for (std::size_t w = 0; w < windows.size(); ++w) {
      if (last[w] != l) continue;
      const XfadeWindow& win = windows[w];
      for (int s = 0; s < 2; ++s) {
        auto& slot = slots[w][static_cast<std::size_t>(s)];
        std::string label;
        if (slot) {
          label = *slot;
        } else {
          // A side with no layer, such as one whose clip does not reach the window, still needs an
          // input for xfade, so an empty transparent canvas stands in.
          label = fmt::format("xc{}r{}", w, s);
          out += transition_canvas_source(label, graph, win.start_frame, win.end_frame);
        }
        // Both sides were composed in timeline time, but the xfade starts at offset 0, so they are
        // rewound here and the blended result is shifted back to the window's start below.
        out += fmt::format("[{}]setpts=PTS-STARTPTS[xs{}r{}];", label, w, s);
      }
      out += fmt::format(
          "[xs{0}r0][xs{0}r1]xfade=transition={1}:duration={2:.12f}:offset=0,{3}[xm{0}];", w,
          win.mode, static_cast<double>(win.end_frame - win.start_frame) / fps1,
          shift_to(win.start_frame, fps1));
      // The blend is laid over what has been painted so far and lies below layers that follow. The
      // chain then continues from it, for example cmp1, cmpx0, cmp2.
      out += fmt::format("[{}][xm{}]overlay=x=0:y=0:eof_action=pass:format=auto:enable='{}'[cmpx{}];",
                         c, w, span_test(R, win.start_frame, win.end_frame), w);
      c = fmt::format("cmpx{}", w);
    }
  }

  std::vector<const RenderTimelineTextLayer*> texts;
  std::vector<std::pair<KaraokeCaption, const RenderTimelineTextLayer*>> karaoke;
  for (const auto& t : graph.text_layers) {
    if (auto item = karaoke_caption_item(t)) {
      karaoke.emplace_back(std::move(*item), &t);
    } else {
      texts.push_back(&t);
    }
  }
  // Texts go the opposite way from clips: a higher track index is drawn later and so lies on top.
  std::stable_sort(texts.begin(), texts.end(), [](const auto* a, const auto* b) {
    if (a->track_index != b->track_index) return a->track_index < b->track_index;
    return a->start_frame < b->start_frame;
  });
  // Counts filters rather than texts, since a typewriter text emits several and each needs a label
  // of its own.
  std::size_t n = 0;
  for (const auto* t : texts) {
    for (const std::string& f : text_layer_drawtext_filters(*t, graph.fps)) {
      out += fmt::format("[{}]{}[txt{}];", c, f, n);
      c = fmt::format("txt{}", n++);
    }
  }
  // The cues of all karaoke captions share one subtitle document and one filter. If it cannot be
  // written, c is left as it was and the rest of the graph stays valid.
  if (!karaoke.empty()) {
    std::vector<KaraokeCue> cues;
    for (const auto& [item, layer] : karaoke) {
      for (auto& cue : karaoke_caption_cues(item, *layer)) cues.push_back(cue);
    }
    if (auto filter = write_karaoke_ass_filter(
            build_karaoke_ass_document(graph.width, graph.height, graph.fps, cues))) {
      out += fmt::format("[{}]{}[karaoke];", c, *filter);
      c = "karaoke";
    }
  }
  out += fmt::format("[{}]format=yuv420p[vout]", c);
  return out;
}

// Returns a cube file that has the requested strength already mixed in. At practically full
// strength that is the given path itself, neither read nor checked; otherwise the table is mixed
// with the identity and cached.
Result<std::filesystem::path> blended_lut_path(const ClipLut& lut) {
  if (lut.intensity >= 99.999) return std::filesystem::path(lut.cube_resource_path);
  auto text = storage::read_file_if_exists(lut.cube_resource_path);
  if (!text) return fail("read cube LUT failed: {}", text.error().text());
  if (!*text) return fail("read cube LUT failed: No such file or directory");
  // These are views into the loaded text, so text must stay alive as long as lines is used.
  // Carriage returns are dropped, and so is the empty piece after a final newline.
  std::vector<std::string_view> lines;
  for (std::string_view rest = **text; ;) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (end == std::string_view::npos) {
      if (!line.empty()) lines.push_back(line);
      break;
    }
    lines.push_back(line);
    rest.remove_prefix(end + 1);
  }
  auto tokens = [](std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      std::size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) out.push_back(line.substr(i, j - i));
      i = j;
    }
    return out;
  };
  std::optional<std::uint64_t> size;
  for (std::string_view line : lines) {
    auto t = tokens(line);
    if (t.size() < 2 || ascii_lowercase(t[0]) != "lut_3d_size") continue;
    std::string_view v = t[1];
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    // from_chars would accept the leading digits of a value like 33x, so the whole token is
    // checked first. A malformed or overflowing size line is skipped and the search goes on.
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) continue;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc()) continue;
    size = n;
    break;
  }
  if (!size) return fail("cube LUT is missing LUT_3D_SIZE");
  // The lower bound keeps the divisor N - 1 from being zero, and the upper bound limits the table
  // to 64*64*64 rows.
  if (*size < 2 || *size > 64) return fail("cube LUT size must be between 2 and 64");
  const std::uint64_t N = *size;
  const double f = std::clamp(lut.intensity / 100, 0.0, 1.0);
  std::string blended;
  std::uint64_t rows = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto t = tokens(lines[i]);
    std::vector<double> values;
    // A data row has at least three tokens, all of them numbers. Other lines, such as the title or
    // the size, are copied unchanged.
    bool numeric = t.size() >= 3;
    for (std::string_view tok : t) {
      if (!numeric) break;
      double v = 0;
      auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
      if (ec != std::errc() || p != tok.data() + tok.size()) numeric = false;
      values.push_back(v);
    }
    if (numeric) {
      const double den = static_cast<double>(N - 1);
      // Rows run with red fastest and blue slowest, so the row number gives the grid point's own
      // color. For N=3, row 5 is red 2/2=1, green 1/2=0.5, blue 0. A table red of 0.8 at half
      // strength becomes (0.8-1)*0.5+1 = 0.9.
      const double r0 = static_cast<double>(rows % N) / den;
      const double g0 = static_cast<double>((rows / N) % N) / den;
      const double b0 = static_cast<double>(rows / (N * N)) / den;
      blended += fmt::format("{:.8f} {:.8f} {:.8f}", (values[0] - r0) * f + r0,
                             (values[1] - g0) * f + g0, (values[2] - b0) * f + b0);
      ++rows;
    } else {
      blended += lines[i];
    }
    blended += "\n";
  }
  // Checked before anything is written, so a table with missing or extra rows does not reach the
  // cache.
  if (rows != N * N * N) return fail("cube LUT expected {} rows, got {}", N * N * N, rows);
  // The name depends on the table's content and the strength, not on its path. A changed table
  // therefore gets a new file, and an existing file can be reused without comparing it.
  const std::string key =
      sha256_hex_of_bytes(**text).substr(0, 24) + fmt::format("{:.4f}", f);
  const std::filesystem::path dir = storage_plane::data_dir() / "video_runtime/lut-cache";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("{}", ec.message());
  const std::filesystem::path file = dir / (key + ".cube");
  if (!std::filesystem::exists(file, ec)) {
    // Through a temporary file, so a render reading the table never sees half of it.
    NUVRA_TRY(storage::write_file_atomic(file, blended));
  }
  return file;
}

// Turns any failure into an empty result, which makes the caller leave the filter out instead of
// failing the whole render.
std::optional<std::string> lut_filter(const ClipLut& lut) {
  auto path = blended_lut_path(lut);
  if (!path) return std::nullopt;
  return fmt::format("lut3d=file='{}':interp=tetrahedral", escape_filter_value(path->string()));
}

}  // namespace nuvra::commands::video_editor
