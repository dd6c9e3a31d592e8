// The clip transform keyframe reader.
#include "domain/connectors/provider_pool/clip_keyframes.h"

#include <boost/json/object.hpp>

#include "utils/text.h"

namespace nuvra::domain::connectors::provider_pool {
namespace {

namespace bj = boost::json;

// Reads one clip keyframe from loosely typed JSON, field by field: a value that is missing or of
// the wrong type leaves its field unset or at its default and does not fail the whole keyframe.
std::optional<double> number(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v && v->is_number()) return v->to_number<double>();
  return std::nullopt;
}

}  // namespace

ClipTransformKeyframe read_clip_transform_keyframe(const bj::value& element) {
  ClipTransformKeyframe k;
  if (!element.is_object()) return k;
  const bj::object& o = element.as_object();
  if (const bj::value* frame = o.if_contains("frame")) {
    // Boost.JSON parses 12 as int64 and uses uint64 only above the int64 range, so both kinds are
    // read. Negative or fractional frames keep the default.
    if (frame->is_uint64()) k.frame = frame->as_uint64();
    if (frame->is_int64() && frame->as_int64() >= 0)
      k.frame = static_cast<std::uint64_t>(frame->as_int64());
  }
  if (const bj::value* easing = o.if_contains("easing"); easing && easing->is_string()) {
    k.easing = std::string(easing->as_string());
  }
  // Unlike easing, which is kept as written, fit is trimmed and a blank one is ignored.
  if (const bj::value* fit = o.if_contains("fit");
      fit && fit->is_string() && !is_blank(fit->as_string())) {
    k.fit = std::string(trim(fit->as_string()));
  }
  k.x = number(o, "x");
  k.y = number(o, "y");
  k.scale = number(o, "scale");
  k.rotation = number(o, "rotation");
  k.opacity = number(o, "opacity");
  if (const bj::value* crop = o.if_contains("crop"); crop && crop->is_object()) {
    const bj::object& c = crop->as_object();
    k.crop_left = number(c, "left");
    k.crop_right = number(c, "right");
    k.crop_top = number(c, "top");
    k.crop_bottom = number(c, "bottom");
  }
  return k;
}

}  // namespace nuvra::domain::connectors::provider_pool
