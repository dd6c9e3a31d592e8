// The render XML read into a render graph with pugixml; defaults win over errors, so only an
// unparsable document, a bad background or bad code component references fail the build.
#include "commands/video_editor/render_graph.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <boost/json.hpp>
#include <pugixml.hpp>

#include "commands/video_editor/render_transition_handles.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor {

namespace bj = boost::json;

namespace {

// A render document of a long timeline holds some thousands of nodes; far more is not one.
constexpr std::size_t kMaxXmlNodes = 400000;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Adds frame numbers without wrapping. The test subtracts b from the maximum, which cannot
// overflow, and a sum past the end is pinned at the largest value. Start and duration can come
// straight from the document, so a wrapped sum would turn a huge end into a small one.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// Reads the whole text or nothing: one leading plus is dropped, then only digits may remain. "+30"
// gives 30, while "", "+", "-1", " 3" and "12a" give nothing. Values beyond 64 bits are refused by
// from_chars, and max lets a caller ask for a narrower range.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max = kMaxU64) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

std::optional<double> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars accepts words such as "inf" and "nan" as numbers, so the finite test is what keeps
  // them out of the frame rate. The pointer test refuses trailing text, as in "30fps".
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::string> attribute(const pugi::xml_node& node, const char* name) {
  pugi::xml_attribute a = node.attribute(name);
  // pugixml returns an empty string as the value of a missing attribute, so the handle is tested
  // first to keep "missing" apart from "present but empty".
  if (!a) return std::nullopt;
  return std::string(a.value());
}

// A malformed number and a missing attribute both come back as nothing, so the callers' value_or
// defaults cover the two cases alike.
std::optional<std::uint64_t> attribute_u64(const pugi::xml_node& node, const char* name) {
  auto text = attribute(node, name);
  return text ? parse_unsigned(*text) : std::nullopt;
}

// Looks only at direct property children, and the first one of the given name decides. If that one
// is blank the result is nothing, even when a later property of the same name has text.
std::optional<std::string> render_xml_property(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node p = node.child("property"); p; p = p.next_sibling("property")) {
    if (std::string_view(p.attribute("name").value()) != name) continue;
    std::string_view text = trim(p.child_value());
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

// What a producer element says about its source, kept by producer id while the graph is built.
// Each playlist entry that names the producer copies these fields into its own clip, so several
// clips can share one producer.
struct RenderProducer {
  std::string resource;
  std::optional<std::string> asset_ref, render_audio_path, source_url, source_type,
      ingest_cache_dir;
  bool audio_required = false;
  bool prefer_full_cache = false;
};

// JSON reading helpers: "number" any JSON number, "count" a non-negative integer, "text" a
// trimmed non-blank string.
std::optional<double> number_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}
std::optional<std::uint64_t> count_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64()) {
    return v->as_int64() >= 0 ? std::optional<std::uint64_t>(v->as_int64()) : std::nullopt;
  }
  // Accepts whole floats: 30.0 gives 30, while 30.5 and -1.0 give nothing. The upper bound lies
  // just below 2^64, because converting a double outside the target range is undefined behaviour.
  if (v->is_double()) {
    const double d = v->as_double();
    if (d >= 0 && std::floor(d) == d && d < 1.8e19) return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}
// A count only as stored: 30.0 is a float, not the count 30.
std::optional<std::uint64_t> integer_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  // A negative integer passes this type test and is then refused by count_of, so the result is
  // still non-negative.
  if (v == nullptr || !(v->is_int64() || v->is_uint64())) return std::nullopt;
  return count_of(o, key);
}
std::optional<std::string> text_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view t = trim(std::string_view(v->as_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}
// The pointer goes into the parsed JSON and is valid only while that value lives unchanged. A
// member of another type is treated like a missing one; array_of works the same way.
const bj::object* object_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v ? v->if_object() : nullptr;
}
const bj::array* array_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v ? v->if_array() : nullptr;
}

// Decodes the layer shape shared by clip compositions and timeline text layers. Only non-blank
// text is required; every other field stays unset when it is missing or of the wrong type. A
// result also proves that the value was an object, which the timeline reader relies on.
std::optional<RenderTextLayer> decode_text_layer(const bj::value& value) {
  const bj::object* o = value.if_object();
  if (o == nullptr) return std::nullopt;
  auto text = text_of(*o, "text");
  if (!text) return std::nullopt;
  RenderTextLayer layer;
  layer.text = *text;
  if (auto id = text_of(*o, "clipId")) layer.clip_id = *id;
  layer.animation = parse_caption_animation(o->if_contains("animation"));
  if (const bj::object* t = object_of(*o, "transform")) {
    layer.x = number_of(*t, "x");
    layer.y = number_of(*t, "y");
    layer.opacity = number_of(*t, "opacity");
  }
  if (const bj::object* s = object_of(*o, "style")) {
    layer.font_size = number_of(*s, "fontSize");
    layer.color = text_of(*s, "color");
    layer.background_color = text_of(*s, "backgroundColor");
    layer.align = text_of(*s, "align");
    const std::string template_id = text_of(*s, "templateId").value_or("");
    // Runs after backgroundColor is read, because for these four templates the fixed colour
    // replaces whatever the style stored. Other template ids leave the stored colour alone.
    if (template_id == "cinematic-title" || template_id == "chapter-title") {
      layer.background_color = "#E85B55";
    } else if (template_id == "evidence-caption" || template_id == "course-caption") {
      layer.background_color = "#090D10";
    }
    // The layer's own animation comes first. The one in the style is tried only when the first is
    // missing or parse_caption_animation refuses it.
    if (!layer.animation) layer.animation = parse_caption_animation(s->if_contains("animation"));
  }
  return layer;
}

// Without a crop object the four outputs keep what they held. With one, each side is overwritten
// separately, and a side that is missing from the object becomes unset.
void read_crop(const bj::object* crop, std::optional<double>& l, std::optional<double>& r,
               std::optional<double>& t, std::optional<double>& b) {
  if (crop == nullptr) return;
  l = number_of(*crop, "left");
  r = number_of(*crop, "right");
  t = number_of(*crop, "top");
  b = number_of(*crop, "bottom");
}

// The first effect of the matching kind decides and later ones are ignored. Missing parameters do
// not make it vanish: the result is then brightness 0, contrast 100, saturation 100 and hue 0.
// Values out of range are clamped, so a brightness of 250 becomes 100.
std::optional<ClipColorAdjustment> color_adjustment_of(const bj::array* effects) {
  if (effects == nullptr) return std::nullopt;
  for (const bj::value& e : *effects) {
    const bj::object* o = e.if_object();
    if (o == nullptr || text_of(*o, "kind") != "nuvra-color-adjustment") continue;
    ClipColorAdjustment adj;
    // Stands in for missing params so that the lookups below need no null checks; each one misses
    // and takes its default. It is static so the reference p has an object that outlives the
    // expression.
    static const bj::object kEmpty;
    const bj::object* params = object_of(*o, "params");
    const bj::object& p = params ? *params : kEmpty;
    adj.brightness = std::clamp(number_of(p, "brightness").value_or(0), -100.0, 100.0);
    adj.contrast = std::clamp(number_of(p, "contrast").value_or(100), 0.0, 200.0);
    adj.saturation = std::clamp(number_of(p, "saturation").value_or(100), 0.0, 200.0);
    adj.hue = std::clamp(number_of(p, "hue").value_or(0), -180.0, 180.0);
    return adj;
  }
  return std::nullopt;
}

// The first LUT effect decides here as well, even when it is unusable: missing params, a blank
// path or a path that is not a regular file ends the search with nothing. Later LUT effects are
// then not tried.
std::optional<ClipLut> clip_lut(const bj::array* effects) {
  if (effects == nullptr) return std::nullopt;
  for (const bj::value& e : *effects) {
    const bj::object* o = e.if_object();
    if (o == nullptr || text_of(*o, "kind") != "nuvra-lut") continue;
    const bj::object* params = object_of(*o, "params");
    if (params == nullptr) return std::nullopt;
    auto path = text_of(*params, "cubeResourcePath");
    std::error_code ec;
    // The overload with an error code keeps a filesystem error from throwing; such a path simply
    // counts as no LUT.
    if (!path || !std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
    return ClipLut{*path, std::clamp(number_of(*params, "intensity").value_or(100), 0.0, 100.0)};
  }
  return std::nullopt;
}

// Does not reject anything: a value that is not an object becomes a keyframe with default fields,
// so the list keeps its length. Fields the object lacks stay unset, which sample_keyframes reads
// as "this keyframe says nothing about them".
RenderKeyframe decode_keyframe(const bj::value& value) {
  RenderKeyframe k;
  const bj::object* o = value.if_object();
  if (o == nullptr) return k;
  k.frame = count_of(*o, "frame").value_or(0);
  // The easing name is kept exactly as stored, without trimming. eased_progress compares whole
  // strings, so a name with stray blanks is treated as linear.
  if (const bj::value* e = o->if_contains("easing"); e && e->is_string()) {
    k.easing = std::string(e->as_string());
  }
  k.fit = text_of(*o, "fit");
  k.x = number_of(*o, "x");
  k.y = number_of(*o, "y");
  k.scale = number_of(*o, "scale");
  k.rotation = number_of(*o, "rotation");
  k.opacity = number_of(*o, "opacity");
  read_crop(object_of(*o, "crop"), k.crop_left, k.crop_right, k.crop_top, k.crop_bottom);
  return k;
}

// Takes the first reference whose clipId equals the given id and turns it into a composition;
// without a match there is none. The keyframe list is kept whole, and in addition the state at the
// clip's first frame is worked out into the plain x, y, scale and other fields.
std::optional<ClipComposition> build_clip_composition(const std::vector<const bj::value*>& refs,
                                                      std::string_view clip_id,
                                                      std::uint64_t clip_start_frame) {
  const bj::object* ref = nullptr;
  for (const bj::value* v : refs) {
    const bj::object* o = v->if_object();
    if (o == nullptr) continue;
    const bj::value* id = o->if_contains("clipId");
    if (id && id->is_string() && id->as_string() == clip_id) {
      ref = o;
      break;
    }
  }
  if (ref == nullptr) return std::nullopt;
  static const bj::object kEmpty;
  const bj::object* transform_p = object_of(*ref, "transform");
  const bj::object& transform = transform_p ? *transform_p : kEmpty;
  ClipComposition c;
  if (const bj::array* layers = array_of(*ref, "textLayers")) {
    for (const bj::value& l : *layers) {
      if (auto layer = decode_text_layer(l)) c.text_layers.push_back(std::move(*layer));
    }
  }
  if (const bj::array* keys = array_of(*ref, "keyframes")) {
    for (const bj::value& k : *keys) c.keyframes.push_back(decode_keyframe(k));
  }
  const bj::array* effects = array_of(*ref, "effects");
  c.color_adjustment = color_adjustment_of(effects);
  c.lut = clip_lut(effects);
  // Keyframe frames count from the reference's startFrame, not from the timeline's zero. A clip
  // starting at 100 under a reference starting at 90 is sampled at 10. If the reference starts
  // later than the clip, or gives no start, the offset stays 0.
  std::uint64_t offset = 0;
  if (auto start = count_of(*ref, "startFrame"); start && *start <= clip_start_frame) {
    offset = clip_start_frame - *start;
  }
  const auto sample = sample_keyframes(c.keyframes, offset);
  std::optional<double> crop_l, crop_r, crop_t, crop_b;
  read_crop(object_of(transform, "crop"), crop_l, crop_r, crop_t, crop_b);
  // Chooses field by field, not as a block: a value from the keyframe sample wins, and the
  // transform fills in what the sample lacks. Keyframes that set only x and opacity therefore
  // still leave y, scale and rotation to the transform.
  auto pick = [&](std::optional<double> KeyframeSample::*field, std::optional<double> fallback) {
    return sample && (*sample).*field ? (*sample).*field : fallback;
  };
  c.x = pick(&KeyframeSample::x, number_of(transform, "x"));
  c.y = pick(&KeyframeSample::y, number_of(transform, "y"));
  c.scale = pick(&KeyframeSample::scale, number_of(transform, "scale"));
  c.rotation = pick(&KeyframeSample::rotation, number_of(transform, "rotation"));
  c.opacity = pick(&KeyframeSample::opacity, number_of(transform, "opacity"));
  c.crop_left = pick(&KeyframeSample::crop_left, crop_l);
  c.crop_right = pick(&KeyframeSample::crop_right, crop_r);
  c.crop_top = pick(&KeyframeSample::crop_top, crop_t);
  c.crop_bottom = pick(&KeyframeSample::crop_bottom, crop_b);
  c.fit = sample && sample->fit ? sample->fit : text_of(transform, "fit");
  if (const bj::array* ranges = array_of(*ref, "effectRanges")) {
    for (const bj::value& r : *ranges) {
      const bj::object* o = r.if_object();
      if (o == nullptr) continue;
      auto start = count_of(*o, "startFrame");
      auto duration = count_of(*o, "durationFrames");
      // A range needs both its start and its duration, or it is dropped. Its effects may be
      // missing or unknown; the range is then still added with both of them unset.
      if (!start || !duration) continue;
      const bj::array* range_effects = array_of(*o, "effects");
      c.effect_ranges.push_back(ClipEffectRange{color_adjustment_of(range_effects),
                                                clip_lut(range_effects), *start, *duration});
    }
  }
  return c;
}

// Finds the crop for an asset at one source time in three steps: the first reference for the
// asset, the segment that covers the time, then the nearest keyframe in that segment. Anything
// missing along the way means no framing rather than an error.
std::optional<ClipFraming> clip_framing(const std::vector<const bj::value*>& refs,
                                        std::string_view asset_ref, double t_ms) {
  const bj::object* ref = nullptr;
  for (const bj::value* v : refs) {
    const bj::object* o = v->if_object();
    if (o == nullptr) continue;
    const bj::value* a = o->if_contains("assetRef");
    if (a && a->is_string() && a->as_string() == asset_ref) {
      ref = o;
      break;
    }
  }
  if (ref == nullptr) return std::nullopt;
  const bj::object* graph = object_of(*ref, "graph");
  if (graph == nullptr) return std::nullopt;
  const bj::array* segments = array_of(*graph, "segments");
  if (segments == nullptr || segments->empty()) return std::nullopt;
  // The first segment is the fallback when none covers the time, for instance when the time falls
  // in a gap or past the last segment.
  const bj::value* segment = &segments->front();
  for (const bj::value& s : *segments) {
    const bj::object* o = s.if_object();
    if (o == nullptr) continue;
    const double start = number_of(*o, "startMs").value_or(0);
    // A segment without endMs covers only the instant of its start. Both ends are inclusive below,
    // so at a border shared by two segments the one listed first wins.
    const double end = number_of(*o, "endMs").value_or(start);
    if (start <= t_ms && t_ms <= end) {
      segment = &s;
      break;
    }
  }
  const bj::object* seg = segment->if_object();
  if (seg == nullptr) return std::nullopt;
  const bj::array* keys = array_of(*seg, "keyframes");
  if (keys == nullptr || keys->empty()) return std::nullopt;
  const bj::value* best = nullptr;
  double best_distance = 0;
  for (const bj::value& k : *keys) {
    const bj::object* o = k.if_object();
    const double time = o ? number_of(*o, "timeMs").value_or(0) : 0;
    const double distance = std::fabs(time - t_ms);
    // The strict comparison leaves a tie with the keyframe listed first: with keys at 0 and 1000
    // ms and a time of 500 ms, the key at 0 is used. Keyframes are picked here, not blended.
    if (best == nullptr || distance < best_distance) {
      best = &k;
      best_distance = distance;
    }
  }
  const bj::object* key = best->if_object();
  if (key == nullptr) return std::nullopt;
  // These two modes carry no crop for the clip, so the function answers with no framing even if
  // crop numbers are present.
  if (text_of(*key, "mode") == "wide_safe" || text_of(*key, "backgroundMode") == "blur") {
    return std::nullopt;
  }
  auto cx = number_of(*key, "cropX"), cy = number_of(*key, "cropY"),
       cw = number_of(*key, "cropWidth"), ch = number_of(*key, "cropHeight");
  // The rectangle is taken only as a whole; one missing number discards it. The source size below
  // is optional and is set only when positive.
  if (!cx || !cy || !cw || !ch) return std::nullopt;
  ClipFraming f;
  f.crop_x = *cx;
  f.crop_y = *cy;
  f.crop_width = *cw;
  f.crop_height = *ch;
  if (auto w = number_of(*graph, "sourceWidth"); w && *w > 0) f.source_width = w;
  if (auto h = number_of(*graph, "sourceHeight"); h && *h > 0) f.source_height = h;
  return f;
}

// Gives the extension without its dot and in lower case, so "Photo.PNG" becomes "png". A name
// without an extension gives an empty string, which matches no entry in the still image set.
std::string lower_extension(std::string_view resource) {
  const std::filesystem::path p{std::string(resource)};
  std::string ext = p.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return ascii_lowercase(ext);
}

bool is_hex_colour(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

// Knows two kinds, "karaoke" and "typewriter"; any other yields nothing. Karaoke is all or
// nothing: one malformed word rejects the whole animation. Typewriter falls back to defaults for
// missing numbers.
std::optional<CaptionAnimation> parse_caption_animation(const bj::value* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const bj::object& o = value->as_object();
  const bj::value* kind = o.if_contains("kind");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  CaptionAnimation a;
  a.kind = std::string(kind->as_string());
  if (a.kind == "karaoke") {
    const bj::array* words = array_of(o, "words");
    if (words == nullptr) return std::nullopt;
    for (const bj::value& w : *words) {
      const bj::object* wo = w.if_object();
      if (wo == nullptr) return std::nullopt;
      const bj::value* text = wo->if_contains("text");
      const bj::value* from = wo->if_contains("from");
      const bj::value* to = wo->if_contains("to");
      if (!text || !text->is_string() || !from || !to) return std::nullopt;
      // Word times are signed, so negative values pass. An unsigned value above the signed maximum
      // is refused instead of being cast, which would make it negative.
      auto integer = [](const bj::value* v) -> std::optional<std::int64_t> {
        if (v->is_int64()) return v->as_int64();
        if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
          return static_cast<std::int64_t>(v->as_uint64());
        }
        return std::nullopt;
      };
      auto f = integer(from), t = integer(to);
      if (!f || !t) return std::nullopt;
      a.words.push_back({std::string(text->as_string()), *f, *t});
    }
    if (const bj::value* h = o.if_contains("highlightColor"); h && h->is_string()) {
      a.highlight_color = std::string(h->as_string());
    }
    a.frames_per_grapheme = 0;
    return a;
  }
  if (a.kind == "typewriter") {
    a.start_frame = count_of(o, "startFrame").value_or(0);
    // A stored 0 is raised to 1, so a typewriter animation has at least one frame per grapheme;
    // the karaoke branch above sets 0 instead.
    a.frames_per_grapheme = std::max<std::uint64_t>(1, count_of(o, "framesPerGrapheme").value_or(1));
    return a;
  }
  return std::nullopt;
}

// Maps linear progress to eased progress along the cubic Bezier curves that CSS uses for the same
// names. The control points have y values 0 and 1, so only x1 and x2 differ between curves. An
// unset or unknown easing returns the clamped input, which means linear.
double eased_progress(const std::optional<std::string>& easing, double x) {
  // NaN must be replaced before clamping, since std::clamp would hand it back unchanged and it
  // would spread into every blended value.
  x = std::clamp(std::isnan(x) ? 0.0 : x, 0.0, 1.0);
  double x1 = 0, x2 = 0;
  if (easing == "ease-in") {
    x1 = 0.42, x2 = 1;
  } else if (easing == "ease-out") {
    x1 = 0, x2 = 0.58;
  } else if (easing == "ease-in-out") {
    x1 = 0.42, x2 = 0.58;
  } else {
    return x;
  }
  // The curve gives x and y in terms of a parameter, so the parameter for the wanted x is found by
  // bisection. This works because x rises steadily with m for these control points. Forty halvings
  // narrow it to about 1e-12. For "ease-in-out" at 0.5 the search ends at 0.5 and the result is
  // 0.5.
  double lo = 0, hi = 1;
  for (int i = 0; i < 40; ++i) {
    const double m = (lo + hi) / 2;
    const double xm = 3 * x1 * m * (1 - m) * (1 - m) + 3 * x2 * m * m * (1 - m) + m * m * m;
    if (x > xm) {
      lo = m;
    } else {
      hi = m;
    }
  }
  const double u = (lo + hi) / 2;
  return 3 * u * u * (1 - u) + u * u * u;
}

// Gives the state at frame f from the keyframes on either side of it. Before the first keyframe
// and after the last one the nearest keyframe's values hold, and an empty list gives nothing.
std::optional<KeyframeSample> sample_keyframes(const std::vector<RenderKeyframe>& keyframes,
                                               std::uint64_t f) {
  if (keyframes.empty()) return std::nullopt;
  // The input need not be in order, so a copy is sorted and the caller's list is left alone. The
  // stable sort keeps keyframes on the same frame in their stored order, which decides between
  // duplicates below.
  std::vector<RenderKeyframe> sorted = keyframes;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const RenderKeyframe& a, const RenderKeyframe& b) { return a.frame < b.frame; });
  const RenderKeyframe* before = nullptr;
  const RenderKeyframe* after = nullptr;
  // Leaves before at the last keyframe not after f and after at the first one not before f. When f
  // hits a keyframe exactly, both share its frame, p stays 0, and among duplicates the one stored
  // last supplies the values.
  for (const RenderKeyframe& k : sorted) {
    if (k.frame <= f) before = &k;
    if (after == nullptr && k.frame >= f) after = &k;
  }
  if (before == nullptr) before = &sorted.front();
  if (after == nullptr) after = &sorted.back();
  double p = 0;
  // Equal frames would divide by zero, so p stays 0 for them. With x = 0 at frame 10 and x = 100
  // at frame 30, frame 15 gives p = 5 / 20 = 0.25, and linear easing gives x = 25. The easing of
  // the earlier keyframe shapes the whole stretch.
  if (before->frame != after->frame) {
    const double num = f < before->frame ? 0.0 : static_cast<double>(f - before->frame);
    p = std::min(1.0, num / static_cast<double>(after->frame - before->frame));
  }
  const double e = eased_progress(before->easing, p);
  KeyframeSample s;
  // Blends only where both keyframes set the field. If just one sets it, that value holds for the
  // whole stretch; if neither does, the field stays unset and the caller can fall back to its own
  // value.
  auto blend = [&](std::optional<double> RenderKeyframe::*field) {
    const auto& a = before->*field;
    const auto& b = after->*field;
    if (a && b) s.*field = *a + (*b - *a) * e;
    else if (a) s.*field = a;
    else s.*field = b;
  };
  for (auto field : {&RenderKeyframe::x, &RenderKeyframe::y, &RenderKeyframe::scale,
                     &RenderKeyframe::rotation, &RenderKeyframe::opacity,
                     &RenderKeyframe::crop_left, &RenderKeyframe::crop_right,
                     &RenderKeyframe::crop_top, &RenderKeyframe::crop_bottom}) {
    blend(field);
  }
  // A fit name cannot be blended, so it switches halfway. The switch follows the raw progress p,
  // not the eased one, and takes the other keyframe's fit when the nearer one has none.
  if (p < 0.5) {
    s.fit = before->fit ? before->fit : after->fit;
  } else {
    s.fit = after->fit ? after->fit : before->fit;
  }
  s.frame = f;
  return s;
}

// Escapes text that will stand inside single quotes in a filter string. Backslash and colon get a
// backslash in front, so C:\a becomes C\:\\a. The result is only right inside quotes, because the
// replacement for a quote closes and reopens them.
std::string escape_filter_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == ':') out += "\\:";
    else if (c == '\'') out += "'\\\\\\''";
    else out += c;
  }
  return out;
}

bool is_code_component_sequence(const RenderGraphClip& clip) {
  return clip.source_type == "code-component-sequence";
}

bool is_still_image_source(const RenderGraphClip& clip) {
  // Must come before the extension test: a sequence's resource is a frame pattern that can end in
  // .png, and it would otherwise be taken for a single still image.
  if (is_code_component_sequence(clip)) return false;
  static const std::unordered_set<std::string> kStill{"png", "jpg", "jpeg", "webp",
                                                      "bmp", "tif", "tiff"};
  return kStill.contains(lower_extension(clip.resource));
}

// Returns seconds first, then frames. A duration stored in the graph wins over the latest end of
// clips and text layers, and an empty graph counts as one frame. For example, 90 frames at 30 fps
// give 3 s. One frame at 30 fps gives 0.033 s, which is raised to 0.05, while the frame count
// stays 1.
std::pair<double, double> render_duration(const RenderGraph& graph) {
  std::uint64_t clip_end = graph.clips.empty() ? 1 : 0;
  for (const auto& c : graph.clips) clip_end = std::max(clip_end, sat_add(c.start_frame, c.duration_frames));
  std::uint64_t text_end = graph.text_layers.empty() ? 1 : 0;
  for (const auto& t : graph.text_layers) {
    text_end = std::max(text_end, sat_add(t.start_frame, t.duration_frames));
  }
  const double frames = static_cast<double>(graph.duration_frames.value_or(std::max(clip_end, text_end)));
  return {std::max(frames / std::max(graph.fps, 1.0), 0.05), frames};
}

namespace {

Status cc_fail(const char* code) { return fail(std::string(code)); }

}  // namespace

// Checks one component reference against the graph's format, then against its manifest, then
// against every frame file on disk. The cheap checks come first, so files are read only for
// references whose metadata already fits. The first failure ends it, with a code naming the stage.
Status validate_code_component_ref(const bj::value& ref, double fps, std::uint32_t width,
                                   std::uint32_t height) {
  const bj::object* o = ref.if_object();
  if (o == nullptr) return cc_fail("render-code-component-metadata-invalid");
  static constexpr const char* kTexts[] = {"componentId", "rendererVersion", "rendererDigest",
                                           "sourceDigest", "renderDigest", "manifestPath",
                                           "framePattern"};
  for (const char* k : kTexts) {
    if (!text_of(*o, k)) return cc_fail("render-code-component-metadata-invalid");
  }
  const auto frame_count = integer_of(*o, "frameCount");
  // The count is bounded before use because the loop at the end reads and hashes one file per
  // frame.
  if (!frame_count || *frame_count < 1 || *frame_count > 1800) {
    return cc_fail("render-code-component-metadata-invalid");
  }
  const auto ref_fps = number_of(*o, "fps");
  // The graph's rate may come from a division, so a tiny difference is allowed: 30000/1001 matches
  // a stored 29.97003, but 29.97 is too far off. A missing width or height also counts as a
  // mismatch, since an empty optional never equals a number.
  if (!ref_fps || !(std::fabs(*ref_fps - fps) < 0.000001) || integer_of(*o, "width") != width ||
      integer_of(*o, "height") != height) {
    return cc_fail("render-code-component-format-mismatch");
  }
  const auto source_in = integer_of(*o, "sourceInFrame");
  const auto duration = integer_of(*o, "durationFrames");
  // The used range must lie inside the rendered frames. With 60 frames, starting at 40 for 20
  // passes and for 21 fails. The saturating sum keeps a huge start from wrapping round to a small
  // end and passing.
  if (!source_in || !duration || *duration == 0 || sat_add(*source_in, *duration) > *frame_count) {
    return cc_fail("render-code-component-frame-range-invalid");
  }
  // Any read failure, a folder at the path included, leaves the manifest missing.
  auto manifest_text = storage::read_file_if_exists(*text_of(*o, "manifestPath"));
  if (!manifest_text || !*manifest_text) return cc_fail("render-code-component-manifest-missing");
  boost::system::error_code ec;
  const bj::value manifest = bj::parse(**manifest_text, ec);
  if (ec) return cc_fail("render-code-component-manifest-invalid");
  const bj::object* m = manifest.if_object();
  const auto stale = [] { return cc_fail("render-code-component-digest-stale"); };
  if (m == nullptr) return stale();
  const auto text_is = [&](const char* k, std::string_view want) {
    const bj::value* v = m->if_contains(k);
    return v && v->is_string() && v->as_string() == want;
  };
  if (!text_is("schemaVersion", "nuvra.video.code-component.frames.v1") || !text_is("status", "ready")) {
    return stale();
  }
  // The metadata's values trimmed, the manifest's as the renderer wrote them.
  for (const char* k : {"componentId", "rendererVersion", "rendererDigest", "sourceDigest", "renderDigest"}) {
    if (!text_is(k, *text_of(*o, k))) return stale();
  }
  const bj::value* transparent = m->if_contains("transparent");
  // The manifest's rate must equal the reference's exactly; the tolerance above is only for the
  // graph's computed rate. The frames must also be marked transparent, and a missing flag counts
  // as stale.
  if (integer_of(*m, "frameCount") != frame_count || number_of(*m, "fps") != ref_fps ||
      integer_of(*m, "width") != width || integer_of(*m, "height") != height || !transparent ||
      !transparent->is_bool() || !transparent->as_bool()) {
    return stale();
  }
  const bj::array* frames = array_of(*m, "frames");
  // The list length is settled before the loop, so each index from 0 to frameCount - 1 has exactly
  // one entry to check.
  if (!frames || frames->size() != *frame_count) return stale();
  const std::string pattern = *text_of(*o, "framePattern");
  for (std::size_t i = 0; i < frames->size(); ++i) {
    // The path comes first: a pattern without exactly one "%06d" fails before the entry's name.
    NUVRA_TRY_LET(std::string path, sequence_frame_path(pattern, i));
    const bj::object* frame = (*frames)[i].if_object();
    if (!frame) return stale();
    const bj::value* file = frame->if_contains("file");
    // Entries must be in frame order and named by their index: entry 0 has to be 000000.png and
    // entry 12 has to be 000012.png. A reordered list is stale even when all its files exist.
    if (!file || !file->is_string() || file->as_string() != fmt::format("{:06}.png", i)) return stale();
    auto read = storage::read_file_if_exists(path);
    if (!read || !*read) return cc_fail("render-code-component-frame-missing");
    const std::string bytes = std::move(**read);
    const bj::value* sha = frame->if_contains("sha256");
    if (!sha || !sha->is_string()) return stale();
    if ("sha256:" + sha256_hex_of_bytes(bytes) != sha->as_string()) {
      return cc_fail("render-code-component-frame-hash-invalid");
    }
    // The pixel size as the header gives it; the pixels are the encoder's to read.
    const auto span = image_codec::byte_span(bytes);
    const auto format = image_codec::sniff_image_format(span);
    const auto size = image_codec::read_image_size(span, format);
    // A matching hash only shows that the file is the one the manifest lists. The size is still
    // compared, so a frame whose real dimensions differ from the declared ones is caught here.
    if (!size || size->width != width || size->height != height) {
      return cc_fail("render-code-component-frame-dimensions-invalid");
    }
  }
  return {};
}

// Turns a reference into a clip. The caller runs validate_code_component_ref first, so numbers
// missing here get defaults instead of errors; only the track, clip id and pattern are still
// required. The track id must be a key in track_indexes, or the build fails.
Result<RenderGraphClip> map_code_component_ref(
    const bj::value& ref, double, std::uint32_t, std::uint32_t,
    const std::unordered_map<std::string, std::uint64_t>& track_indexes) {
  const bj::object* o = ref.if_object();
  if (o == nullptr) return fail(std::string("render-code-component-metadata-invalid"));
  const std::string invalid = "render-code-component-metadata-invalid";
  const auto track_id = text_of(*o, "trackId");
  if (!track_id) return fail(invalid);
  const auto track = track_indexes.find(*track_id);
  if (track == track_indexes.end()) return fail(std::string("render-code-component-track-missing"));
  const auto clip_id = text_of(*o, "clipId");
  if (!clip_id) return fail(invalid);
  const auto pattern = text_of(*o, "framePattern");
  if (!pattern) return fail(invalid);
  RenderGraphClip clip;
  clip.frame_count = integer_of(*o, "frameCount");
  const std::uint64_t start = integer_of(*o, "startFrame").value_or(0);
  // Passes only this reference, so the composition comes from the same object. The clip starts
  // where the reference does, so its keyframes are sampled at offset 0.
  clip.composition = build_clip_composition({&ref}, *clip_id, start);
  clip.resource = *pattern;
  clip.clip_id = clip_id;
  clip.asset_ref = text_of(*o, "assetRef");
  clip.source_type = "code-component-sequence";
  clip.track_index = track->second;
  clip.source_in_frame = integer_of(*o, "sourceInFrame").value_or(0);
  clip.duration_frames = integer_of(*o, "durationFrames").value_or(1);
  // The out frame is inclusive: a start at 10 with 5 frames ends at 14. The zero test keeps the
  // subtraction from wrapping when both numbers are 0.
  const std::uint64_t end = sat_add(clip.source_in_frame, clip.duration_frames);
  clip.source_out_frame = end == 0 ? 0 : end - 1;
  clip.start_frame = start;
  return clip;
}

// Builds the graph in an order the later steps depend on: the frame rate before source times are
// computed, the producers and JSON references before the clips that look them up, and the single
// audio track before hidden clips are judged. Code component clips come last, appended after all
// the playlist clips.
Result<RenderGraph> build_render_graph_from_mlt(std::string_view xml, double fallback_fps) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype);
  if (!parsed) {
    return fail("parse render XML failed: {} at offset {}", parsed.description(), parsed.offset);
  }
  // Document type declarations bring entity expansion; the editor never writes one.
  std::size_t nodes = 0;
  bool doctype = false;
  struct Counter : pugi::xml_tree_walker {
    std::size_t* nodes;
    bool* doctype;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() == pugi::node_doctype) *doctype = true;
      // Returning false stops the walk one node past the limit, so an oversized document is not
      // walked to its end and the count still shows that the limit was passed.
      return ++*nodes <= kMaxXmlNodes;
    }
  } counter;
  counter.nodes = &nodes;
  counter.doctype = &doctype;
  doc.traverse(counter);
  if (doctype) return fail("parse render XML failed: document type declarations are refused");
  if (nodes > kMaxXmlNodes) {
    return fail("parse render XML failed: more than {} nodes", kMaxXmlNodes);
  }

  RenderGraph graph;
  // The rate is kept at 1 or more here and below, because source times are later computed by
  // dividing by it.
  graph.fps = std::max(fallback_fps, 1.0);
  const pugi::xml_node profile = doc.find_node([](pugi::xml_node n) {
    return std::string_view(n.name()) == "profile";
  });
  if (profile) {
    // An unreadable numerator keeps the fallback rate, and a denominator that is missing or below
    // 1 counts as 1. For example, 30000 over 1001 gives about 29.97.
    if (auto num = attribute(profile, "frame_rate_num").and_then(parse_decimal)) {
      double den = 1;
      if (auto d = attribute(profile, "frame_rate_den").and_then(parse_decimal); d && *d >= 1) den = *d;
      graph.fps = std::max(*num / den, 1.0);
    }
    // The parse limit makes the cast to 32 bits lossless; a larger number is treated like a
    // missing one and gives the fallback. These fallbacks apply only when a profile element
    // exists.
    auto dim = [&](const char* name, std::uint32_t fallback) {
      auto text = attribute(profile, name);
      auto v = text ? parse_unsigned(*text, std::numeric_limits<std::uint32_t>::max()) : std::nullopt;
      return v ? static_cast<std::uint32_t>(*v) : fallback;
    };
    graph.width = dim("width", 1080);
    graph.height = dim("height", 1920);
  }

  std::vector<pugi::xml_node> producers, playlists, tracks, tractors, properties;
  // Gathers the elements in one pass and in document order. The order matters later: the first
  // tractor is the one consulted, playlist positions serve as track indexes, and clips without a
  // start follow those already placed. The stored nodes are handles into doc and need it alive.
  struct Collector : pugi::xml_tree_walker {
    std::vector<pugi::xml_node>*producers, *playlists, *tracks, *tractors, *properties;
    bool for_each(pugi::xml_node& n) override {
      const std::string_view name = n.name();
      if (name == "producer") producers->push_back(n);
      else if (name == "playlist") playlists->push_back(n);
      else if (name == "track") tracks->push_back(n);
      else if (name == "tractor") tractors->push_back(n);
      else if (name == "property") properties->push_back(n);
      return true;
    }
  } collector;
  collector.producers = &producers;
  collector.playlists = &playlists;
  collector.tracks = &tracks;
  collector.tractors = &tractors;
  collector.properties = &properties;
  doc.traverse(collector);

  if (!tractors.empty()) {
    if (auto bg = render_xml_property(tractors.front(), "nuvra_canvas_background")) {
      if (!is_hex_colour(*bg)) return fail("render-background-invalid: expected a six-digit hex color");
      graph.canvas_background = *bg;
    }
    if (auto d = render_xml_property(tractors.front(), "nuvra_duration_frames").and_then(
            [](const std::string& t) { return parse_unsigned(t); });
        d && *d > 0) {
      // Zero or unreadable text leaves the duration unset, and render_duration then works it out
      // from the clips and text layers.
      graph.duration_frames = d;
    }
  }

  std::unordered_map<std::string, RenderProducer> producer_table;
  for (const pugi::xml_node& p : producers) {
    auto id = attribute(p, "id");
    auto resource = render_xml_property(p, "resource");
    // A producer without an id or a resource is left out of the table, and playlist entries naming
    // it are then skipped. If an id occurs twice, the later producer replaces the earlier one.
    if (!id || !resource) continue;
    RenderProducer r;
    r.resource = *resource;
    r.asset_ref = render_xml_property(p, "nuvra_asset_ref");
    r.render_audio_path = render_xml_property(p, "nuvra_render_audio_path");
    r.source_url = render_xml_property(p, "nuvra_source_url");
    r.source_type = render_xml_property(p, "nuvra_source_type");
    r.ingest_cache_dir = render_xml_property(p, "nuvra_ingest_cache_dir");
    r.audio_required = render_xml_property(p, "nuvra_audio_required") == "true";
    r.prefer_full_cache = render_xml_property(p, "nuvra_render_source_policy") == "prefer-full-cache";
    producer_table[*id] = std::move(r);
  }

  // Every JSON payload is parsed once; the arrays of one name are joined in document order.
  std::vector<bj::value> payloads;
  // framing_refs and composition_refs point into these values. Reserving one slot per property
  // means push_back never reallocates underneath those pointers, so the reservation must stay at
  // least as large as the number of payloads.
  payloads.reserve(properties.size());
  std::vector<const bj::value*> framing_refs, composition_refs;
  std::optional<std::string> code_component_text;
  bool code_component_seen = false;
  for (const pugi::xml_node& p : properties) {
    const std::string_view name = p.attribute("name").value();
    if (name == "nuvra_code_component_refs") {
      // Only the first property of this name counts, even if it is blank. Its text is parsed at
      // the end, where bad JSON fails the build, unlike the payloads below.
      if (!code_component_seen) {
        code_component_seen = true;
        std::string_view t = trim(p.child_value());
        if (!t.empty()) code_component_text = std::string(t);
      }
      continue;
    }
    const bool known = name == "nuvra_framing_graph_refs" || name == "nuvra_composition_graph_refs" ||
                       name == "nuvra_transition_graph_refs" ||
                       name == "nuvra_timeline_text_layer_refs";
    if (!known) continue;
    boost::system::error_code ec;
    bj::value v = bj::parse(std::string_view(p.child_value()), ec);
    // Broken JSON, or JSON that is not an array, is skipped quietly, so the render goes on without
    // that payload.
    if (ec || !v.is_array()) continue;
    payloads.push_back(std::move(v));
    const bj::array& items = payloads.back().as_array();
    if (name == "nuvra_framing_graph_refs") {
      for (const bj::value& i : items) framing_refs.push_back(&i);
    } else if (name == "nuvra_composition_graph_refs") {
      for (const bj::value& i : items) composition_refs.push_back(&i);
    } else if (name == "nuvra_transition_graph_refs") {
      for (const bj::value& i : items) {
        const bj::object* o = i.if_object();
        if (o == nullptr) continue;
        auto id = text_of(*o, "id"), kind = text_of(*o, "kind"), track = text_of(*o, "trackId"),
             from = text_of(*o, "fromClipId"), to = text_of(*o, "toClipId");
        // A transition needs all five texts or it is dropped. The numbers have defaults instead:
        // the cut falls back to frame 0 and the duration is at least one frame.
        if (!id || !kind || !track || !from || !to) continue;
        RenderTransition t{
            *id,
            *kind,
            *track,
            *from,
            *to,
            integer_of(*o, "cutFrame").value_or(0),
            std::max<std::uint64_t>(1, integer_of(*o, "durationFrames").value_or(1))};
        graph.transitions.push_back(std::move(t));
      }
    } else {
      for (const bj::value& i : items) {
        auto layer = decode_text_layer(i);
        if (!layer) continue;
        // Cannot throw, since decode_text_layer returns a layer only for an object.
        const bj::object& o = i.as_object();
        graph.text_layers.push_back(RenderTimelineTextLayer{
            std::move(*layer), integer_of(o, "trackIndex").value_or(0),
            integer_of(o, "startFrame").value_or(0),
            std::max<std::uint64_t>(1, integer_of(o, "durationFrames").value_or(1))});
      }
    }
  }

  // The sole audio track's sole clip, when exactly one audio playlist gives one.
  std::size_t audio_sources = 0;
  std::optional<std::string> audio_resource;
  for (const pugi::xml_node& pl : playlists) {
    if (render_xml_property(pl, "nuvra_track_kind") != "audio") continue;
    std::vector<pugi::xml_node> entries;
    for (pugi::xml_node e = pl.child("entry"); e; e = e.next_sibling("entry")) entries.push_back(e);
    if (entries.size() != 1) continue;
    // The clip must start at source frame 0 and at timeline frame 0, with missing attributes
    // counting as 0. Only the resource is kept, so there would be no place to record an offset.
    if (attribute_u64(entries[0], "in").value_or(0) != 0) continue;
    if (attribute_u64(entries[0], "nuvra_start_frame").value_or(0) != 0) continue;
    auto producer = attribute(entries[0], "producer");
    if (!producer) continue;
    auto it = producer_table.find(*producer);
    if (it == producer_table.end()) continue;
    ++audio_sources;
    audio_resource = it->second.resource;
  }
  if (audio_sources == 1) graph.single_audio_track_resource = audio_resource;

  std::unordered_set<std::string> hidden;
  for (const pugi::xml_node& t : tracks) {
    auto producer = attribute(t, "producer");
    // MLT's hide value may name more than the video ("video audio"); video counts either way.
    const std::string_view hide = t.attribute("hide").value();
    if (producer && hide.find("video") != std::string_view::npos) {
      hidden.insert(*producer);
    }
  }

  std::uint64_t latest_end = 0;
  for (const pugi::xml_node& pl : playlists) {
    const std::string kind = render_xml_property(pl, "nuvra_track_kind").value_or("video");
    // A playlist without a kind counts as video. Audio and other kinds give no clips and do not
    // move latest_end.
    if (kind != "video" && kind != "image") continue;
    auto pl_id = attribute(pl, "id");
    const bool visible = !(pl_id && hidden.contains(*pl_id));
    for (pugi::xml_node e = pl.child("entry"); e; e = e.next_sibling("entry")) {
      auto producer_id = attribute(e, "producer");
      if (!producer_id) continue;
      auto it = producer_table.find(*producer_id);
      if (it == producer_table.end()) continue;
      const RenderProducer& p = it->second;
      // Clips on hidden tracks are normally dropped. One is kept when its producer requires audio
      // and no single audio track was found, so that its sound stays in the graph. A dropped clip
      // does not move latest_end either.
      if (!visible && !(!graph.single_audio_track_resource && p.audio_required)) continue;
      RenderGraphClip clip;
      clip.resource = p.resource;
      clip.asset_ref = p.asset_ref;
      clip.render_audio_path = p.render_audio_path;
      clip.source_url = p.source_url;
      clip.source_type = p.source_type;
      clip.ingest_cache_dir = p.ingest_cache_dir;
      clip.audio_required = p.audio_required;
      clip.prefer_full_cache = p.prefer_full_cache;
      clip.source_in_frame = attribute_u64(e, "in").value_or(0);
      clip.source_out_frame = attribute_u64(e, "out").value_or(clip.source_in_frame);
      clip.clip_id = attribute(e, "nuvra_clip_id");
      clip.track_index = attribute_u64(e, "nuvra_track_index").value_or(0);
      // Both in and out are inclusive, hence the extra 1: in 10 and out 19 make 10 frames. An out
      // before the in would wrap the subtraction, so that case counts as one frame.
      clip.duration_frames = attribute_u64(e, "nuvra_duration_frames")
                                 .value_or(clip.source_out_frame < clip.source_in_frame
                                               ? 1
                                               : sat_add(clip.source_out_frame - clip.source_in_frame, 1));
      // An entry without a start is placed after the latest end seen so far. That end is shared by
      // all playlists, so such an entry on a second track follows the clips of the first one
      // instead of starting at 0.
      clip.start_frame = attribute_u64(e, "nuvra_start_frame").value_or(latest_end);
      if (clip.asset_ref) {
        // Framing is looked up by asset and in source time, not timeline time: an in frame of 45
        // at 30 fps gives 1500 ms. The composition below is looked up by clip id and uses the
        // timeline start.
        const double t_ms = static_cast<double>(clip.source_in_frame) / graph.fps * 1000.0;
        clip.framing = clip_framing(framing_refs, *clip.asset_ref, t_ms);
      }
      if (clip.clip_id) {
        clip.composition = build_clip_composition(composition_refs, *clip.clip_id, clip.start_frame);
      }
      latest_end = std::max(latest_end, sat_add(clip.start_frame, clip.duration_frames));
      graph.clips.push_back(std::move(clip));
    }
  }

  if (code_component_text) {
    boost::system::error_code ec;
    bj::value refs = bj::parse(*code_component_text, ec);
    if (ec || !refs.is_array()) return fail("render-code-component-graph-invalid");
    // Every playlist with an id at its position, then the tractor's own indexes.
    std::unordered_map<std::string, std::uint64_t> track_indexes;
    // The position counts every playlist, audio ones included. The loop after this one must run
    // second, so that an explicit nuvra_index replaces the position.
    for (std::size_t i = 0; i < playlists.size(); ++i) {
      if (auto id = attribute(playlists[i], "id")) track_indexes[*id] = i;
    }
    for (const pugi::xml_node& t : tracks) {
      auto producer = attribute(t, "producer");
      auto index = attribute_u64(t, "nuvra_index");
      if (producer && index) track_indexes[*producer] = *index;
    }
    for (const bj::value& ref : refs.as_array()) {
      // Validation runs before mapping because map_code_component_ref fills gaps with defaults.
      // One bad reference fails the whole build, and the clips already gathered are discarded with
      // the graph.
      NUVRA_TRY(validate_code_component_ref(ref, graph.fps, graph.width, graph.height));
      NUVRA_TRY_LET(RenderGraphClip clip,
                    map_code_component_ref(ref, graph.fps, graph.width, graph.height, track_indexes));
      graph.clips.push_back(std::move(clip));
    }
  }
  return graph;
}

}  // namespace nuvra::commands::video_editor
