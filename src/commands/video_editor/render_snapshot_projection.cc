// The render snapshot projection check: the XML side read with pugixml, the snapshot side
// projected from the untyped document, both compared as JSON values.
#include "commands/video_editor/render_snapshot_projection.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <pugixml.hpp>

#include "commands/video_editor/render_lock.h"
#include "domain/shared_helpers/list_filters.h"
#include "domain/shared_helpers/small_routines.h"
#include "utils/float_digits.h"
#include "utils/hash.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor {

namespace bj = boost::json;

namespace {

// 16 MiB, tested before the parser sees the text; the node limit below can only be tested once the
// tree is built.
constexpr std::size_t kMaxXmlBytes = 16'777'216;
constexpr std::size_t kMaxXmlNodes = 100'000;
// 2^53 - 1: up to here a double holds whole numbers exactly, so casting a checked dimension to
// double for comparison loses nothing.
constexpr std::uint64_t kMaxExactInteger = 9'007'199'254'740'991ULL;
constexpr std::string_view kFramesSchema = "nuvra.video.code-component.frames.v1";

// Lookups are chained, as in at(at(*asset, "metadata"), "schemaVersion"), and count on a missing
// member reading as null. Absent and explicit null therefore look alike here; has() tells them
// apart.
const bj::value& at(const bj::value& v, std::string_view key) {
  return json_member_or_null(v, key);
}
bool has(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o && o->contains(key);
}
// Present and not null.
bool present(const bj::value& v, std::string_view key) { return !at(v, key).is_null(); }

// Converts nothing: a number or null is a mismatch. Some callers drop the result and use this
// purely as a type check.
Result<std::string> text_of(const bj::value& v) {
  if (!v.is_string()) return std::unexpected(projection_mismatch());
  return std::string(v.get_string());
}

// Gives the text form that XML attributes carry, so 30 and 30.0 in a snapshot both become "30".
Result<std::string> number_text(const bj::value& v) {
  NUVRA_TRY_LET(double d, finite_number(v));
  return projection_number_text(d);
}

// Integers may be stored signed or unsigned, so both kinds are accepted. A double is refused even
// when whole: 30.0 fails here though finite_number would take it.
std::optional<std::uint64_t> unsigned_integer(const bj::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

// The first path (JSON pointer) of the metadata holding a non-blank string, trimmed.
std::optional<std::string> first_trimmed_text_at(const bj::value& metadata,
                                                 std::initializer_list<std::string_view> paths) {
  // The order of the paths is their precedence. A blank or non-string value does not end the
  // search; the next path is tried.
  for (std::string_view p : paths) {
    const bj::value* v = json_at_pointer(metadata, p);
    if (!v || !v->is_string()) continue;
    std::string_view t = trim(v->get_string());
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// Narrower than is_truthy: only true and the exact string "true" count, so 1 or "yes" does not.
bool truthy_true(const bj::value& v) {
  return (v.is_bool() && v.get_bool()) || (v.is_string() && v.get_string() == "true");
}
bool positive_number(const bj::value& v) {
  auto d = finite_number(v);
  return v.is_number() && d && *d > 0;
}

// Spans are half open, so touching ones do not overlap: for 0+30 against 30+10, 30 < 30 is false.
// A zero-length span strictly inside another does count.
bool overlaps(double a_start, double a_len, double b_start, double b_len) {
  return a_start < b_start + b_len && b_start < a_start + a_len;
}

// Does to snapshot text what the XML parser does to line ends on reading; without it a carriage
// return in the snapshot could not match. "a\r\nb\rc" becomes "a\nb\nc".
std::string normalize_line_breaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      // Skips the second half of a CRLF pair, which would otherwise give two breaks.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_namespaced(std::string_view name) { return name.find(':') != std::string_view::npos; }
// The bare xmlns form has no colon, so is_namespaced alone would let it through.
bool declares_namespace(std::string_view attribute) {
  return attribute == "xmlns" || attribute.starts_with("xmlns:");
}

// Turns an element and its subtree into the tag/attributes/properties/children shape that the
// projection also builds. Whatever that shape cannot carry, such as stray text or namespaces, is a
// mismatch and is not dropped, since a dropped part would escape the comparison.
Result<bj::value> read_render_element(const pugi::xml_node& node, int depth,
                                      std::unordered_set<std::string>& seen_ids) {
  const auto mismatch = [] { return std::unexpected(projection_mismatch()); };
  // The root is depth 0 and the projection's entries and tracks sit at depth 2. The limit also
  // bounds the recursion.
  if (depth >= 4) return mismatch();
  const std::string_view name = node.name();
  if (is_namespaced(name)) return mismatch();
  bj::object attributes;
  for (pugi::xml_attribute a : node.attributes()) {
    const std::string_view an = a.name();
    if (declares_namespace(an) || is_namespaced(an)) return mismatch();
    attributes[an] = a.value();
  }
  if (pugi::xml_attribute id = node.attribute("id")) {
    // The set is shared by the whole document, so a producer and a playlist may not have the same
    // id either.
    if (!seen_ids.insert(id.value()).second) return mismatch();
  }
  bj::object properties;
  bj::array children;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    switch (c.type()) {
      case pugi::node_comment:
        // Comments carry no meaning for the comparison, so they may stand between elements.
        continue;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        // Indentation between elements is accepted; other loose text is not.
        if (!trim(c.value()).empty()) return mismatch();
        continue;
      case pugi::node_element:
        break;
      default:
        return mismatch();
    }
    // A property element becomes a member of its parent's properties, not a child. Its sole
    // attribute must be name, because a further one would have no place in the result.
    if (std::string_view(c.name()) == "property") {
      pugi::xml_attribute only = c.first_attribute();
      if (!only || only.next_attribute() || std::string_view(only.name()) != "name")
        return mismatch();
      pugi::xml_node text = c.first_child();
      // The value must be a single text or CDATA node. Comments are kept as nodes by the parse
      // options, so "a<!-- -->b" has three and is refused; reading just the first would lose the
      // rest.
      if (text && (text.next_sibling() ||
                   (text.type() != pugi::node_pcdata && text.type() != pugi::node_cdata))) {
        return mismatch();
      }
      const std::string_view property = only.value();
      // An element with no content reads as an empty string, the same as an empty value in the
      // projection.
      const std::string_view value = text ? std::string_view(text.value()) : std::string_view();
      if (is_json_valued_render_property(property)) {
        auto parsed = json::parse(value);
        if (!parsed) return mismatch();
        // The budget starts afresh for this property; it is not shared across the document.
        std::uint64_t budget = kProjectionJsonBudget;
        NUVRA_TRY(check_json_size_budget(*parsed, budget));
        properties[property] = std::move(*parsed);
      } else {
        properties[property] = value;
      }
      continue;
    }
    NUVRA_TRY_LET(bj::value child, read_render_element(c, depth + 1, seen_ids));
    children.push_back(std::move(child));
  }
  return make_render_element(name, std::move(attributes), std::move(properties),
                             std::move(children));
}

// Values are copied unchecked, and a missing one becomes null. Callers add their own members to
// the returned object.
bj::object clip_reference_base(const bj::value& track, const bj::value& clip) {
  return bj::object{{"trackId", at(track, "id")},
                    {"clipId", at(clip, "id")},
                    {"startFrame", at(clip, "startFrame")},
                    {"durationFrames", at(clip, "durationFrames")}};
}

// The five keys are written even when absent from the text, as null, so the object has the same
// members for a sparse style as for a full one.
bj::object style_pick(const bj::value& text) {
  bj::object out;
  for (const char* k : {"align", "fontFamily", "fontSize", "color", "backgroundColor"}) {
    out[k] = at(text, k);
  }
  return out;
}

// The merged effect list of one composition clip; a later effect of a known id takes the earlier
// one's place.
struct EffectList {
  bj::array items;
  // Maps an effect id to its position in items. Positions stay valid because items are replaced or
  // appended, never removed. Own effects [a, b] followed by [a', c] give [a', b, c].
  std::unordered_map<std::string, std::size_t> index;
  Status upsert(const bj::value& effect) {
    NUVRA_TRY_LET(std::string id, text_of(at(effect, "id")));
    if (auto it = index.find(id); it != index.end()) {
      items[it->second] = effect;
    } else {
      // The size is taken before the push, so it is the index the new item is about to get.
      index.emplace(std::move(id), items.size());
      items.push_back(effect);
    }
    return {};
  }
};

bj::array brand_kit_asset_refs(const bj::array& assets) {
  bj::array out;
  for (const bj::value& asset : assets) {
    const bj::value& m = at(asset, "metadata");
    // An asset is listed if either kind field is truthy.
    if (!is_truthy(at(m, "brandKitKind")) && !is_truthy(at(m, "brandKind"))) continue;
    out.push_back(bj::object{
        {"assetId", at(asset, "id")},
        {"kind", present(m, "brandKitKind") ? at(m, "brandKitKind") : at(m, "brandKind")},
        {"title", present(m, "title") ? at(m, "title") : at(m, "name")}});
  }
  return out;
}

// Accepts slash-separated names only: "frames/c1" passes, while "/frames", "a//b", "frames/" and
// "../x" fail. The last three fail on an empty or dotted part in the loop.
bool is_safe_relative_directory(std::string_view dir) {
  if (dir.empty() || dir.front() == '/' || dir.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = dir.find('/', start);
    const std::string_view part =
        dir.substr(start, slash == std::string_view::npos ? dir.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool digest_text(const bj::value& v) {
  return v.is_string() && is_sha256_digest_text(v.get_string());
}

// A clip without keyframes yields an empty array, not null, as the document writes it; a value of
// another type is a mismatch.
Result<bj::array> keyframes_array(const bj::value& clip) {
  NUVRA_TRY_LET(auto items, array_or_empty(at(clip, "keyframes")));
  bj::array out;
  for (auto& v : items) out.push_back(std::move(v));
  return out;
}

// Builds the properties of one producer. Optional ones are left out when their source is missing,
// never written empty, because an additional member would make the comparison fail.
Result<bj::value> project_producer_properties(const bj::value& asset) {
  bj::object props;
  const bj::value* resource = nullptr;
  for (const char* k : {"uri", "projectRelativePath", "artifactId", "id"}) {
    // The first field that is not null decides, whatever its type. A numeric uri is thus a
    // mismatch and does not fall through to projectRelativePath.
    if (present(asset, k)) {
      resource = &at(asset, k);
      break;
    }
  }
  if (!resource || !resource->is_string()) return std::unexpected(projection_mismatch());
  props["resource"] = *resource;
  NUVRA_TRY_LET(std::string id, text_of(at(asset, "id")));
  props["nuvra_asset_ref"] = id;
  if (is_truthy(at(asset, "mimeType"))) {
    NUVRA_TRY_LET(std::string mime, text_of(at(asset, "mimeType")));
    props["nuvra_mime_type"] = mime;
  }
  const bj::value& m = at(asset, "metadata");
  // Metadata that is not an object is treated as empty, so the lookups below find nothing and do
  // not fail.
  const bj::value metadata = m.is_object() ? m : bj::value(bj::object());
  if (auto p = first_trimmed_text_at(
          metadata, {"/renderAudioPath", "/ingest/renderAudioPath", "/resolvedLocalAudioPath"})) {
    props["nuvra_render_audio_path"] = *p;
  }
  const bj::value& ingest = at(metadata, "ingest");
  // One marker is enough. hasAudio true alone sets the property, while audioStreams 0 with no
  // other marker does not.
  const bool needs_audio =
      truthy_true(at(metadata, "audioExpected")) || truthy_true(at(metadata, "hasAudio")) ||
      positive_number(at(metadata, "audioStreams")) || truthy_true(at(ingest, "audioExpected")) ||
      positive_number(at(ingest, "audioStreams"));
  // Written as text, not as a JSON boolean, because the reader returns plain property values as
  // strings.
  if (needs_audio) props["nuvra_audio_required"] = "true";
  auto url = first_trimmed_text_at(metadata,
                                   {"/sourceUrl", "/remoteSourceUrl", "/ingest/source/sourceUrl"});
  // Without a source URL the result is complete: source type, cache directory and policy belong to
  // a remote source and must not appear.
  if (!url) return bj::value(std::move(props));
  props["nuvra_source_url"] = *url;
  auto type = first_trimmed_text_at(
      metadata, {"/sourceType", "/remoteSourceType", "/ingest/source/sourceType"});
  // The asset's own source field is a fallback and counts for these two values only; with another
  // value nuvra_source_type is left out.
  if (!type) {
    const bj::value& source = at(asset, "source");
    if (source.is_string() &&
        (source.get_string() == "media-job" || source.get_string() == "remote-url")) {
      type = std::string(source.get_string());
    }
  }
  if (type) props["nuvra_source_type"] = *type;
  if (auto dir = first_trimmed_text_at(metadata, {"/ingest/cacheDir", "/cacheDir"})) {
    props["nuvra_ingest_cache_dir"] = *dir;
  }
  props["nuvra_render_source_policy"] = "prefer-full-cache";
  return bj::value(std::move(props));
}

// Rewrites numbers in place by printing and parsing them again, so 30.0 and 30 end as the same
// stored value. Boost.JSON does not treat a double and an integer as equal, so the kind matters in
// the final comparison.
Status normalize_numbers_in(bj::value& value) {
  if (auto d = json_number(value)) {
    NUVRA_TRY_LET(std::string text, projection_number_text(*d));
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(projection_mismatch());
    value = std::move(*parsed);
    return {};
  }
  if (bj::array* a = value.if_array()) {
    for (auto& v : *a) NUVRA_TRY(normalize_numbers_in(v));
  } else if (bj::object* o = value.if_object()) {
    for (auto& m : *o) NUVRA_TRY(normalize_numbers_in(m.value()));
  }
  return {};
}

}  // namespace

// One error for the whole check, so a caller cannot tell which rule failed.
Error projection_mismatch() { return Error(std::string(kProjectionMismatch)); }

// Must name the properties whose projected value is an array or object. If one were missing here,
// the reader would return its text as a string, which could not equal the projected value.
bool is_json_valued_render_property(std::string_view name) {
  return name == "nuvra_subtitle_sidecar_tracks" || name == "nuvra_brand_kit_refs" ||
         name == "nuvra_framing_graph_refs" || name == "nuvra_code_component_refs" ||
         name == "nuvra_composition_graph_refs" || name == "nuvra_transition_graph_refs" ||
         name == "nuvra_timeline_text_layer_refs";
}

bool is_truthy(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      return false;
    case bj::kind::bool_:
      return value.get_bool();
    case bj::kind::int64:
      return value.get_int64() != 0;
    case bj::kind::uint64:
      return value.get_uint64() != 0;
    case bj::kind::double_:
      return value.get_double() != 0;
    case bj::kind::string:
      return !value.get_string().empty();
    default:
      // Arrays and objects count as true even when empty, as in JavaScript; so does the string
      // "0", handled above.
      return true;
  }
}

Result<double> finite_number(const bj::value& value) {
  auto d = json_number(value);
  if (!d || !std::isfinite(*d)) return std::unexpected(projection_mismatch());
  return *d;
}

// Writes the shortest digits that identify the number, read as digits times 10^exponent.
// Attributes are compared as text, so the editor's document must use this same form.
Result<std::string> projection_number_text(double x) {
  if (!std::isfinite(x)) return std::unexpected(projection_mismatch());
  // Catches negative zero too, which would otherwise print with a sign.
  if (x == 0) return std::string("0");
  const double a = std::fabs(x);
  const json::DecimalDigits dd = json::shortest_digits(a);
  const std::string digits = std::to_string(dd.digits);
  std::string out = x < 0 ? "-" : "";
  // Very small and very large values use exponent form: 1.5e-7 has digits 15 and exponent -8, so
  // the power printed is -8 + 2 - 1 = -7. For 1e21 the result is "1e+21".
  if (a < 1e-6 || a >= 1e21) {
    // d.ddd e(exponent of the first digit)
    const int exponent = dd.exponent + dd.count - 1;
    out += digits.front();
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{}", exponent < 0 ? "-" : "+", std::abs(exponent));
    return out;
  }
  // For 29.97 the digits are 2997 and the exponent -2, so the point comes after 4 - 2 = 2 digits.
  // For 0.05 the digits are 5 and the result is -1, meaning one zero after "0.".
  const int point = static_cast<int>(digits.size()) + dd.exponent;  // digits before the point
  if (dd.exponent >= 0) {
    out += digits + std::string(static_cast<std::size_t>(dd.exponent), '0');
  } else if (point > 0) {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  } else {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  }
  return out;
}

// Returns copies, so a caller may move out of the vector without touching the snapshot. Null and
// absent both mean empty.
Result<std::vector<bj::value>> array_or_empty(const bj::value& value) {
  if (value.is_null()) return std::vector<bj::value>{};
  const bj::array* a = value.if_array();
  if (!a) return std::unexpected(projection_mismatch());
  return std::vector<bj::value>(a->begin(), a->end());
}

namespace {
// Charges 16 for a value, plus the length of a string or key. {"id":"a1"} costs 16 for the object,
// 2 for the key and 18 for the string: 36. Levels 0 to 64 are accepted, which bounds the
// recursion.
Status budget_walk(const bj::value& value, std::uint64_t& budget, int level) {
  if (level >= 65) return std::unexpected(projection_mismatch());
  auto charge = [&](std::uint64_t cost) -> Status {
    // Compared before subtracting, because the unsigned budget would wrap round to a huge value.
    if (cost > budget) return std::unexpected(projection_mismatch());
    budget -= cost;
    return {};
  };
  std::uint64_t cost = 16;
  if (value.is_string()) cost += value.get_string().size();
  NUVRA_TRY(charge(cost));
  if (const bj::array* a = value.if_array()) {
    for (const auto& v : *a) NUVRA_TRY(budget_walk(v, budget, level + 1));
  } else if (const bj::object* o = value.if_object()) {
    for (const auto& m : *o) {
      NUVRA_TRY(charge(m.key().size()));
      NUVRA_TRY(budget_walk(m.value(), budget, level + 1));
    }
  }
  return {};
}
}  // namespace

// Leaves the budget reduced, so a caller can pass the same one to several calls and limit their
// sum.
Status check_json_size_budget(const bj::value& value, std::uint64_t& budget) {
  return budget_walk(value, budget, 0);
}

// Both the reader and the projection build elements here. The members are present even when empty,
// so an element without properties has the same shape on both sides.
bj::value make_render_element(std::string_view tag, bj::object attributes, bj::object properties,
                              bj::array children) {
  return bj::object{{"tag", tag},
                    {"attributes", std::move(attributes)},
                    {"properties", std::move(properties)},
                    {"children", std::move(children)}};
}

// hidden wins over solo. Otherwise one solo track hides the tracks that are not solo: with v1
// solo, v2 is hidden and v1 is not.
bool is_track_hidden(const bj::array& tracks, const bj::value& track) {
  if (is_truthy(at(track, "hidden"))) return true;
  bool any_solo = false;
  for (const auto& t : tracks) any_solo = any_solo || is_truthy(at(t, "solo"));
  return any_solo && !is_truthy(at(track, "solo"));
}

// Replaces characters other than ASCII letters and digits with underscores: "clip-1" gives
// "producer_clip_1". Ids such as "a-1" and "a_1" give the same result, and the reader refuses a
// document with a repeated id.
Result<std::string> producer_id_for_asset(const bj::value& asset) {
  NUVRA_TRY_LET(std::string id, text_of(at(asset, "id")));
  std::string out = "producer_";
  for (std::size_t i = 0; i < id.size();) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (c < 0x80) {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      out += alnum ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // Outside the Basic Multilingual Plane a character is two UTF-16 units.
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    out += length == 4 ? "__" : "_";
    i += length;
  }
  return out;
}

bool is_code_component_frames_asset(const bj::value* asset) {
  if (!asset) return false;
  const bj::value& schema = at(at(*asset, "metadata"), "schemaVersion");
  return schema.is_string() && schema.get_string() == kFramesSchema;
}

// Finds the clips that show pre-rendered component frames and describes them for
// nuvra_code_component_refs. Once a clip is recognised, failing a later rule is a mismatch; it is
// never treated as an ordinary clip instead.
Result<CodeComponentProjection> project_code_component_clips(const bj::value& snapshot,
                                                             const AssetIndex& assets) {
  const auto mismatch = [] { return std::unexpected(projection_mismatch()); };
  const bj::value& timeline = at(snapshot, "timeline");
  NUVRA_TRY_LET(double fps, finite_number(at(timeline, "fps")));
  NUVRA_TRY_LET(double width, finite_number(at(timeline, "width")));
  NUVRA_TRY_LET(double height, finite_number(at(timeline, "height")));
  const bj::array* tracks = at(timeline, "tracks").if_array();
  if (!tracks) return mismatch();
  CodeComponentProjection out;
  for (const bj::value& track : *tracks) {
    const bj::array* clips = at(track, "clips").if_array();
    if (!clips) return mismatch();
    for (const bj::value& clip : *clips) {
      if (!is_truthy(at(clip, "assetRef"))) continue;
      NUVRA_TRY_LET(std::string asset_ref, text_of(at(clip, "assetRef")));
      auto found = assets.find(asset_ref);
      const bj::value* asset = found == assets.end() ? nullptr : found->second;
      const bj::value& provenance = at(clip, "provenance");
      // A claim on either side is enough, whether in the clip's provenance or in the asset's
      // schema. A clip with half of the marks therefore reaches the checks below and fails there.
      const bool component = is_truthy(at(provenance, "sourceComponentId")) ||
                             is_truthy(at(provenance, "sourceRenderDigest")) ||
                             is_code_component_frames_asset(asset);
      if (!component) continue;
      // An ordinary clip with an unknown asset is passed over in project_render_snapshot, but a
      // component clip needs its asset's metadata.
      if (!asset) return mismatch();
      const bj::value& m = at(*asset, "metadata");
      NUVRA_TRY_LET(std::string component_id, text_of(at(m, "componentId")));
      NUVRA_TRY_LET(std::string renderer, text_of(at(m, "renderer")));
      NUVRA_TRY(text_of(at(m, "rendererVersion")));
      for (const char* k : {"rendererDigest", "sourceDigest", "renderDigest"}) {
        if (!digest_text(at(m, k))) return mismatch();
      }
      const bj::value& dir = at(m, "relativeFrameDirectory");
      if (!dir.is_string() || !is_safe_relative_directory(dir.get_string())) return mismatch();
      auto frame_count = unsigned_integer(at(m, "frameCount"));
      // The range is 1 to 1800 frames, both included.
      if (!frame_count || *frame_count < 1 || *frame_count > 1800) return mismatch();
      std::uint64_t dims[3] = {0, 0, 0};
      const char* dim_keys[3] = {"fps", "width", "height"};
      for (int i = 0; i < 3; ++i) {
        auto v = unsigned_integer(at(m, dim_keys[i]));
        // The upper bound keeps the casts to double below exact.
        if (!v || *v < 1 || *v > kMaxExactInteger) return mismatch();
        dims[i] = *v;
      }
      const bj::value& kind = at(*asset, "kind");
      if (!kind.is_string() || kind.get_string() != "image") return mismatch();
      if (!is_code_component_frames_asset(asset)) return mismatch();
      if (renderer != "three" && renderer != "html" && renderer != "svg") return mismatch();
      // The frames must have been made for this very timeline: frames at 30 fps in a 25 fps
      // timeline are a mismatch.
      if (height != static_cast<double>(dims[2]) || width != static_cast<double>(dims[1]) ||
          fps != static_cast<double>(dims[0])) {
        return mismatch();
      }
      const bj::value& pattern = at(m, "framePattern");
      if (!pattern.is_string() || pattern.get_string() != "%06d.png") return mismatch();
      const bj::value& transparent = at(m, "transparent");
      // Only a JSON true is accepted, not the string "true" that truthy_true would take.
      if (!transparent.is_bool() || !transparent.get_bool()) return mismatch();
      const bj::value& clip_kind = at(clip, "kind");
      if (!clip_kind.is_string() || clip_kind.get_string() != "image") return mismatch();
      const bj::value& source_component = at(provenance, "sourceComponentId");
      const bj::value& source_digest = at(provenance, "sourceRenderDigest");
      // Ties clip and asset together: the clip must name the same component and the same render
      // digest as the asset it refers to.
      if (!source_component.is_string() || source_component.get_string() != component_id ||
          !json_equal(source_digest, at(m, "renderDigest")) || !source_digest.is_string()) {
        return mismatch();
      }
      std::uint64_t source_in = 0;
      if (present(clip, "sourceInFrame")) {
        auto v = unsigned_integer(at(clip, "sourceInFrame"));
        if (!v) return mismatch();
        source_in = *v;
      }
      auto duration = unsigned_integer(at(clip, "durationFrames"));
      if (!duration || *duration < 1 || *duration > kMaxExactInteger) return mismatch();
      // The first test keeps the sum from wrapping, so the second can be relied on. With 40
      // frames, a start of 10 and a duration of 30 fit exactly; a start of 11 does not.
      if (source_in > std::numeric_limits<std::uint64_t>::max() - *duration ||
          source_in + *duration > *frame_count) {
        return mismatch();
      }
      const bj::value& manifest_value =
          present(*asset, "uri") ? at(*asset, "uri") : at(*asset, "projectRelativePath");
      NUVRA_TRY_LET(std::string manifest, text_of(manifest_value));
      std::vector<std::string> parts;
      // The frame directory is relative to the manifest's own directory. "media/c1/manifest.json"
      // with "frames" gives "media/c1/frames/%06d.png"; a bare "manifest.json" gives
      // "frames/%06d.png".
      if (const auto slash = manifest.rfind('/'); slash != std::string::npos && slash > 0) {
        parts.push_back(manifest.substr(0, slash));
      }
      parts.emplace_back(dir.get_string());
      parts.emplace_back("%06d.png");
      std::string frame_pattern;
      for (const auto& p : parts) {
        if (p.empty()) continue;
        if (!frame_pattern.empty()) frame_pattern += '/';
        frame_pattern += p;
      }
      NUVRA_TRY_LET(std::string clip_id, text_of(at(clip, "id")));
      NUVRA_TRY_LET(bj::array keyframes, keyframes_array(clip));
      bj::object d;
      d["trackId"] = at(track, "id");
      d["clipId"] = clip_id;
      d["assetRef"] = asset_ref;
      d["componentId"] = component_id;
      d["rendererVersion"] = at(m, "rendererVersion");
      d["rendererDigest"] = at(m, "rendererDigest");
      d["sourceDigest"] = at(m, "sourceDigest");
      d["renderDigest"] = at(m, "renderDigest");
      d["manifestPath"] = manifest;
      d["framePattern"] = frame_pattern;
      d["frameCount"] = *frame_count;
      d["fps"] = dims[0];
      d["width"] = dims[1];
      d["height"] = dims[2];
      // startFrame is copied without a check here; project_render_snapshot later tests it for
      // every clip.
      d["startFrame"] = at(clip, "startFrame");
      d["durationFrames"] = at(clip, "durationFrames");
      d["sourceInFrame"] = source_in;
      d["transform"] = at(clip, "transform");
      d["keyframes"] = std::move(keyframes);
      out.descriptors.push_back(std::move(d));
      // project_render_snapshot uses both sets to leave out the producer and the playlist entry
      // that an ordinary clip would get.
      out.asset_ids.insert(asset_ref);
      out.clip_ids.insert(clip_id);
    }
  }
  return out;
}

// Works in two passes over the tracks. The first gathers text layers, sidecars, brand effects and
// framing; the second builds the compositions, which need the finished list of text layers because
// a layer may sit on a later track.
Result<bj::object> project_timeline_reference_payloads(const bj::value& snapshot) {
  const auto mismatch = [] { return std::unexpected(projection_mismatch()); };
  const bj::value& timeline = at(snapshot, "timeline");
  const bj::array* tracks = at(timeline, "tracks").if_array();
  if (!tracks) return mismatch();
  bj::array sidecars, text_layers, brand_effects, framing;
  std::uint64_t clip_total = 0;
  for (std::size_t i = 0; i < tracks->size(); ++i) {
    const bj::value& track = (*tracks)[i];
    const bj::array* clips = at(track, "clips").if_array();
    if (!clips) return mismatch();
    const bool hidden = is_track_hidden(*tracks, track);
    for (const bj::value& clip : *clips) {
      ++clip_total;
      const bj::value& kind = at(clip, "kind");
      const bj::value& text = at(clip, "text");
      if (kind.is_string() && (kind.get_string() == "caption" || kind.get_string() == "text")) {
        // A sidecar is written for captions and text even on hidden tracks or with empty text. The
        // text layer below needs both a visible track and some text.
        bj::object sidecar = clip_reference_base(track, clip);
        sidecar["assetRef"] = at(clip, "assetRef");
        sidecar["text"] = at(text, "text");
        sidecar["style"] = is_truthy(text) ? bj::value(style_pick(text)) : bj::value();
        sidecars.push_back(std::move(sidecar));
        if (is_truthy(at(text, "text")) && !hidden) {
          bj::object layer = clip_reference_base(track, clip);
          // The position and the kind serve the timeline-wide list only; the composition copies
          // drop them.
          layer["trackIndex"] = static_cast<std::uint64_t>(i);
          layer["kind"] = kind;
          layer["text"] = at(text, "text");
          layer["animation"] = at(text, "animation");
          bj::object style = style_pick(text);
          style["templateId"] = at(text, "templateId");
          layer["style"] = std::move(style);
          layer["transform"] = at(clip, "transform");
          text_layers.push_back(std::move(layer));
        }
      }
      NUVRA_TRY_LET(auto effects, array_or_empty(at(clip, "effects")));
      for (const bj::value& effect : effects) {
        NUVRA_TRY_LET(std::string id, text_of(at(effect, "id")));
        NUVRA_TRY_LET(std::string effect_kind, text_of(at(effect, "kind")));
        // A case-sensitive substring match on id or kind, so "my-brand-tint" counts. One effect
        // can land both here and in the framing list.
        if (id.find("brand") != std::string::npos ||
            effect_kind.find("brand") != std::string::npos) {
          brand_effects.push_back(bj::object{{"trackId", at(track, "id")},
                                             {"clipId", at(clip, "id")},
                                             {"effectId", id},
                                             {"kind", effect_kind},
                                             {"params", at(effect, "params")}});
        }
        const bj::value& params = at(effect, "params");
        if (effect_kind == "nuvra-speaker-focus" && is_truthy(at(params, "graph"))) {
          bj::object record = clip_reference_base(track, clip);
          record["assetRef"] = at(clip, "assetRef");
          record["effectId"] = id;
          record["kind"] = effect_kind;
          record["strategy"] = at(at(params, "graph"), "strategy");
          record["targetAspectRatio"] = at(params, "targetAspectRatio");
          record["renderFallback"] = at(params, "renderFallback");
          record["graph"] = at(params, "graph");
          framing.push_back(std::move(record));
        }
      }
    }
  }
  const std::uint64_t layer_count = text_layers.size();
  // Bounds the clip-by-layer loop below. Dividing avoids an overflowing product: 50 layers allow
  // up to 2000 clips, and 2001 is a mismatch.
  if (layer_count != 0 && clip_total > 100'000 / layer_count) return mismatch();

  bj::array compositions;
  // Shared by the layer copies of all compositions, since one long layer can be copied into many
  // clips.
  std::uint64_t budget = kProjectionJsonBudget;
  for (const bj::value& track : *tracks) {
    const bj::array* clips = at(track, "clips").if_array();
    if (!clips) return mismatch();
    for (const bj::value& clip : *clips) {
      const bj::value& kind = at(clip, "kind");
      // Hidden tracks and component clips are not left out here, unlike in the layer list and the
      // playlist entries.
      if (!is_truthy(at(clip, "assetRef")) || !kind.is_string() ||
          (kind.get_string() != "video" && kind.get_string() != "image")) {
        continue;
      }
      bj::object record = clip_reference_base(track, clip);
      record["assetRef"] = at(clip, "assetRef");
      record["transform"] = at(clip, "transform");
      NUVRA_TRY_LET(bj::array keyframes, keyframes_array(clip));
      record["keyframes"] = std::move(keyframes);
      // These doubles serve the overlap tests only; the record keeps the snapshot's own values.
      NUVRA_TRY_LET(double start, finite_number(at(clip, "startFrame")));
      NUVRA_TRY_LET(double length, finite_number(at(clip, "durationFrames")));
      EffectList merged;
      NUVRA_TRY_LET(auto own, array_or_empty(at(clip, "effects")));
      // The clip's own effects go in first, so an overlapping effect track replaces those with the
      // same id and appends the others. Among effect tracks the later one wins.
      for (const auto& e : own) NUVRA_TRY(merged.upsert(e));
      for (const bj::value& effect_track : *tracks) {
        const bj::value& track_kind = at(effect_track, "kind");
        if (!track_kind.is_string() || track_kind.get_string() != "effect") continue;
        const bj::array* effect_clips = at(effect_track, "clips").if_array();
        if (!effect_clips) return mismatch();
        for (const bj::value& effect_clip : *effect_clips) {
          NUVRA_TRY_LET(double es, finite_number(at(effect_clip, "startFrame")));
          NUVRA_TRY_LET(double el, finite_number(at(effect_clip, "durationFrames")));
          if (!overlaps(start, length, es, el)) continue;
          NUVRA_TRY_LET(auto effects, array_or_empty(at(effect_clip, "effects")));
          for (const auto& e : effects) NUVRA_TRY(merged.upsert(e));
        }
      }
      record["effects"] = std::move(merged.items);
      bj::array layers;
      for (const bj::value& layer : text_layers) {
        NUVRA_TRY_LET(double ls, finite_number(at(layer, "startFrame")));
        NUVRA_TRY_LET(double ll, finite_number(at(layer, "durationFrames")));
        if (!overlaps(start, length, ls, ll)) continue;
        // Charged before the copy is made, so the limit stops growth and does not merely report
        // it.
        NUVRA_TRY(check_json_size_budget(layer, budget));
        // A copy, because the original still has to go into nuvra_timeline_text_layer_refs with
        // both members.
        bj::object copy = layer.get_object();
        copy.erase("trackIndex");
        copy.erase("kind");
        layers.push_back(std::move(copy));
      }
      record["textLayers"] = std::move(layers);
      compositions.push_back(std::move(record));
    }
  }
  const bj::array* assets = at(snapshot, "assets").if_array();
  if (!assets) return mismatch();
  NUVRA_TRY_LET(auto transitions, array_or_empty(at(timeline, "transitions")));
  bj::object out;
  out["nuvra_subtitle_sidecar_tracks"] = std::move(sidecars);
  out["nuvra_brand_kit_refs"] =
      bj::object{{"assets", brand_kit_asset_refs(*assets)}, {"effects", std::move(brand_effects)}};
  out["nuvra_framing_graph_refs"] = std::move(framing);
  out["nuvra_composition_graph_refs"] = std::move(compositions);
  out["nuvra_transition_graph_refs"] = bj::array(transitions.begin(), transitions.end());
  // text_layers may be moved only here, after the second pass has read it.
  out["nuvra_timeline_text_layer_refs"] = std::move(text_layers);
  return out;
}

// Builds the element tree the document must equal. Children are compared in order, so profile,
// producers in asset order, playlists in track order and then the tractor is a fixed sequence.
Result<bj::value> project_render_snapshot(const bj::value& snapshot) {
  const auto mismatch = [] { return std::unexpected(projection_mismatch()); };
  const bj::array* assets = at(snapshot, "assets").if_array();
  if (!assets) return mismatch();
  const bj::value& timeline = at(snapshot, "timeline");
  const bj::array* tracks = at(timeline, "tracks").if_array();
  if (!tracks) return mismatch();
  bj::array root_children;
  {
    bj::object profile;
    NUVRA_TRY_LET(std::string fps, number_text(at(timeline, "fps")));
    NUVRA_TRY_LET(std::string width, number_text(at(timeline, "width")));
    NUVRA_TRY_LET(std::string height, number_text(at(timeline, "height")));
    profile["frame_rate_num"] = fps;
    profile["frame_rate_den"] = "1";
    profile["width"] = width;
    profile["height"] = height;
    profile["progressive"] = "1";
    root_children.push_back(make_render_element("profile", std::move(profile), {}, {}));
  }
  AssetIndex index;
  for (const bj::value& asset : *assets) {
    NUVRA_TRY_LET(std::string id, text_of(at(asset, "id")));
    // A repeated asset id is a mismatch, since references to it would be ambiguous. The index
    // holds pointers into the snapshot, which must stay unchanged while it is used.
    if (!index.emplace(std::move(id), &asset).second) return mismatch();
  }
  NUVRA_TRY_LET(CodeComponentProjection components, project_code_component_clips(snapshot, index));
  for (const bj::value& asset : *assets) {
    // An asset with neither a uri nor a project path has nothing to read from and gets no
    // producer, even though clips may refer to it.
    if (!is_truthy(at(asset, "uri")) && !is_truthy(at(asset, "projectRelativePath"))) continue;
    NUVRA_TRY_LET(std::string id, text_of(at(asset, "id")));
    if (components.asset_ids.contains(id)) continue;
    NUVRA_TRY_LET(std::string producer, producer_id_for_asset(asset));
    NUVRA_TRY_LET(bj::value props, project_producer_properties(asset));
    root_children.push_back(make_render_element("producer", bj::object{{"id", producer}},
                                                std::move(props.get_object()), {}));
  }
  bj::array tractor_tracks;
  // Spans all tracks, so a clip id may occur once in the whole timeline.
  std::unordered_set<std::string> seen_clips;
  for (std::size_t i = 0; i < tracks->size(); ++i) {
    const bj::value& track = (*tracks)[i];
    NUVRA_TRY_LET(std::string track_id, text_of(at(track, "id")));
    const bj::array* clips = at(track, "clips").if_array();
    if (!clips) return mismatch();
    const bj::value& track_kind = at(track, "kind");
    const bool audio_track = track_kind.is_string() && track_kind.get_string() == "audio";
    bj::array entries;
    for (const bj::value& clip : *clips) {
      NUVRA_TRY_LET(std::string clip_id, text_of(at(clip, "id")));
      if (!seen_clips.insert(clip_id).second) return mismatch();
      // These three checks also cover clips that get no entry, such as text clips, which are
      // skipped just below.
      NUVRA_TRY(text_of(at(clip, "kind")));
      NUVRA_TRY(finite_number(at(clip, "startFrame")));
      NUVRA_TRY(finite_number(at(clip, "durationFrames")));
      if (!is_truthy(at(clip, "assetRef"))) continue;
      if (components.clip_ids.contains(clip_id)) continue;
      NUVRA_TRY_LET(std::string asset_ref, text_of(at(clip, "assetRef")));
      auto found = index.find(asset_ref);
      if (found == index.end()) continue;
      double source_in = 0;
      if (present(clip, "sourceInFrame")) {
        NUVRA_TRY_ASSIGN(source_in, finite_number(at(clip, "sourceInFrame")));
      }
      NUVRA_TRY_LET(double duration, finite_number(at(clip, "durationFrames")));
      // Without sourceOutFrame the end follows from the duration; when given, it takes precedence.
      // This end is exclusive.
      double source_out = source_in + duration;
      if (present(clip, "sourceOutFrame")) {
        NUVRA_TRY_ASSIGN(source_out, finite_number(at(clip, "sourceOutFrame")));
      }
      bj::object a;
      NUVRA_TRY_LET(std::string producer, producer_id_for_asset(*found->second));
      a["producer"] = producer;
      NUVRA_TRY_LET(std::string in_text, projection_number_text(source_in));
      // The attribute is inclusive, hence the minus one: 0 + 30 gives "29". The lower bound of 0
      // keeps an empty range from giving "-1".
      NUVRA_TRY_LET(std::string out_text, projection_number_text(std::max(0.0, source_out - 1)));
      a["in"] = in_text;
      a["out"] = out_text;
      a["nuvra_clip_id"] = clip_id;
      a["nuvra_track_id"] = track_id;
      a["nuvra_track_index"] = std::to_string(i);
      NUVRA_TRY_LET(std::string start_text, number_text(at(clip, "startFrame")));
      NUVRA_TRY_LET(std::string duration_text, number_text(at(clip, "durationFrames")));
      a["nuvra_start_frame"] = start_text;
      a["nuvra_duration_frames"] = duration_text;
      const bj::value& audio = at(clip, "audio");
      // A clip's audio settings on another kind of track are not written.
      if (audio_track && is_truthy(audio)) {
        const std::pair<const char*, const char*> keys[] = {
            {"volume", "nuvra_audio_volume"},
            {"fadeInFrames", "nuvra_audio_fade_in_frames"},
            {"fadeOutFrames", "nuvra_audio_fade_out_frames"}};
        for (const auto& [key, attribute] : keys) {
          // Tests for the key, not its truth, so a volume of 0 is still written.
          if (!has(audio, key)) continue;
          NUVRA_TRY_LET(std::string t, number_text(at(audio, key)));
          a[attribute] = t;
        }
      }
      entries.push_back(make_render_element("entry", std::move(a), {}, {}));
    }
    NUVRA_TRY_LET(std::string kind_text, text_of(track_kind));
    // A playlist and its track are written even when the track has no entries, which keeps the
    // indexes in step with the snapshot.
    root_children.push_back(make_render_element("playlist", bj::object{{"id", track_id}},
                                                bj::object{{"nuvra_track_kind", kind_text}},
                                                std::move(entries)));
    tractor_tracks.push_back(
        make_render_element("track",
                            bj::object{{"producer", track_id},
                                       {"hide", is_track_hidden(*tracks, track) ? "video" : ""},
                                       {"nuvra_index", std::to_string(i)}},
                            {}, {}));
  }
  NUVRA_TRY_LET(bj::object tractor_props, project_timeline_reference_payloads(snapshot));
  {
    // Only the descriptors go through the hidden-track filter. The id sets were used unfiltered
    // above, so a component clip on a hidden track has no producer or entry either.
    std::vector<bj::value> hidden = domain::shared_helpers::collect_matching_ids(
        *tracks, [&](const bj::value& t) { return is_track_hidden(*tracks, t); });
    const bj::array hidden_ids(std::make_move_iterator(hidden.begin()),
                               std::make_move_iterator(hidden.end()));
    bj::array visible =
        domain::shared_helpers::drop_excluded_tracks(components.descriptors, hidden_ids);
    // Left out when empty, unlike the other reference properties, which are written as empty
    // arrays.
    if (!visible.empty()) tractor_props["nuvra_code_component_refs"] = std::move(visible);
  }
  NUVRA_TRY_LET(std::string project_id, text_of(at(snapshot, "projectId")));
  NUVRA_TRY_LET(std::string schema, text_of(at(snapshot, "schemaVersion")));
  tractor_props["nuvra_project_id"] = project_id;
  tractor_props["nuvra_schema_version"] = schema;
  // A timeline without a duration leaves the property out.
  if (present(timeline, "durationFrames")) {
    NUVRA_TRY_LET(std::string frames, number_text(at(timeline, "durationFrames")));
    tractor_props["nuvra_duration_frames"] = frames;
  }
  // A colour that is not a string is left out, but a string must be "#" and six hex digits: "#000"
  // is a mismatch. Letter case is kept and compared.
  if (const bj::value& bg = at(timeline, "backgroundColor"); bg.is_string()) {
    const std::string_view c = bg.get_string();
    bool ok = c.size() == 7 && c.front() == '#';
    for (std::size_t i = 1; ok && i < c.size(); ++i)
      ok = std::isxdigit(static_cast<unsigned char>(c[i]));
    if (!ok) return mismatch();
    tractor_props["nuvra_canvas_background"] = c;
  }
  root_children.push_back(make_render_element("tractor", bj::object{{"id", "nuvra_video_project"}},
                                              std::move(tractor_props), std::move(tractor_tracks)));
  // Fixed values: a document whose root has other attributes does not match.
  return make_render_element("mlt",
                             bj::object{{"LC_NUMERIC", "C"}, {"version", "7.39.0"}, {"root", ""}},
                             {}, std::move(root_children));
}

Status normalize_projected_numbers(bj::value& value) { return normalize_numbers_in(value); }

// Brings the projected strings to the form the XML parser returns, walking down through the
// children. Call it on the projection only; the reader's side has already been through the parser.
void normalize_projected_strings(bj::value& element) {
  bj::object* o = element.if_object();
  if (!o) return;
  if (bj::value* a = o->if_contains("attributes"); a && a->is_object()) {
    for (auto& m : a->get_object()) {
      if (!m.value().is_string()) continue;
      std::string s = normalize_line_breaks(m.value().get_string());
      for (char& c : s) {
        // The parser turns line breaks and tabs in attributes into spaces, so "a\r\nb" must become
        // "a b". In property text they stay.
        if (c == '\n' || c == '\t') c = ' ';
      }
      m.value() = s;
    }
  }
  if (bj::value* p = o->if_contains("properties"); p && p->is_object()) {
    for (auto& m : p->get_object()) {
      // JSON escapes control characters within strings, so the parser leaves line breaks in these
      // properties alone and they must stay as they are.
      if (!m.value().is_string() || is_json_valued_render_property(m.key())) continue;
      m.value() = normalize_line_breaks(m.value().get_string());
    }
  }
  if (bj::value* c = o->if_contains("children"); c && c->is_array()) {
    for (auto& child : c->get_array()) normalize_projected_strings(child);
  }
}

// Reads the document into the projection's shape. The byte limit comes before parsing and the node
// limit before the recursive read.
Result<bj::value> read_render_document(std::string_view xml) {
  const auto mismatch = [] { return std::unexpected(projection_mismatch()); };
  if (xml.size() > kMaxXmlBytes) return mismatch();
  pugi::xml_document doc;
  // By default pugixml drops doctypes, processing instructions and comments silently; keeping them
  // as nodes lets the code below refuse or skip them. parse_ws_pcdata preserves a property value
  // made only of spaces.
  const unsigned options = pugi::parse_default | pugi::parse_doctype | pugi::parse_pi |
                           pugi::parse_comments | pugi::parse_ws_pcdata;
  if (!doc.load_buffer(xml.data(), xml.size(), options)) return mismatch();
  struct Walker : pugi::xml_tree_walker {
    std::size_t nodes = 0;
    bool refused = false;
    bool for_each(pugi::xml_node& n) override {
      // The XML declaration is not among the parse options and makes no node, so a leading <?xml
      // ... ?> line is not refused.
      if (n.type() == pugi::node_doctype || n.type() == pugi::node_pi) refused = true;
      // Returning false ends the walk at the first refused node or at the one past the limit, so
      // the count can exceed the limit by one, which the test below relies on.
      return !refused && ++nodes <= kMaxXmlNodes;
    }
  } walker;
  doc.traverse(walker);
  if (walker.refused || walker.nodes > kMaxXmlNodes) return mismatch();
  pugi::xml_node root;
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) {
      root = c;
      break;
    }
  }
  if (!root) return mismatch();
  std::unordered_set<std::string> seen;
  return read_render_element(root, 0, seen);
}

Status verify_render_snapshot_projection(const bj::value& snapshot, std::string_view xml) {
  // One answer whatever differs: the check proves identity and never explains.
  const auto mismatch = [] { return std::unexpected(projection_mismatch()); };
  if (xml.size() > kMaxXmlBytes) return mismatch();
  std::uint64_t budget = kProjectionJsonBudget;
  // This also limits nesting, which the recursive number pass further down depends on.
  if (!check_json_size_budget(snapshot, budget)) return mismatch();
  auto actual = read_render_document(xml);
  if (!actual) return mismatch();
  auto expected = project_render_snapshot(snapshot);
  if (!expected) return mismatch();
  // Both passes change the projection alone, and must follow it, since it copies raw numbers and
  // strings from the snapshot.
  if (!normalize_projected_numbers(*expected)) return mismatch();
  normalize_projected_strings(*expected);
  // Boost.JSON compares object members regardless of order but arrays in order. Attributes and
  // properties may thus be written in another sequence; elements may not.
  if (*actual != *expected) return mismatch();
  return {};
}

}  // namespace nuvra::commands::video_editor
