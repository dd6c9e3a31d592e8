/*
 * Turns loosely typed JSON into the fixed pieces that production requests and digests are built
 * from. Both forms of asset reference go through one reader, so trimming, the digest fallback and
 * the number rules cannot drift apart between them. The canonical text is made by two functions
 * that call each other: the value writer sorts an object's keys and hands them to the member
 * writer, which calls back for each member. The strategy readers return a message for the user
 * instead of throwing. Nothing is shared between calls.
 */
#include "commands/capability_runtime/video_auto_edit/production_fragments.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <boost/json.hpp>

#include "commands/capability_runtime/video_auto_edit/transcript_timing.h"
#include "utils/json_helpers.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

namespace bj = boost::json;

namespace {

// A missing value and an unusable one look the same here: both are unset.
struct AssetRef {
  std::optional<std::string> id, kind, digest;
  std::optional<double> duration, width, height;
};

AssetRef read_ref(const bj::value& asset) {
  AssetRef ref;
  ref.id = json_object_trimmed_string(asset, "id");
  ref.kind = json_object_trimmed_string(asset, "kind");
  ref.digest = json_object_trimmed_string(asset, "contentDigest");
  // The older-style key is read only when the content digest is absent or blank, so a digest of
  // two spaces still falls back to it.
  if (!ref.digest) ref.digest = json_object_trimmed_string(asset, "hash");
  auto finite = [&](std::string_view key) -> std::optional<double> {
    auto n = json_object_number(asset, key);
    // Infinity and NaN have no JSON form, so they are treated as if the asset had no such value.
    return n && std::isfinite(*n) ? n : std::nullopt;
  };
  ref.duration = finite("durationMs");
  ref.width = finite("width");
  ref.height = finite("height");
  return ref;
}

template <class T>
bj::value or_null(const std::optional<T>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

}  // namespace

bj::array production_asset_refs(const std::vector<bj::value>& assets, std::size_t limit) {
  bj::array out;
  // Assets past the limit are dropped without notice; a caller that must report them has to count
  // them itself.
  for (std::size_t i = 0; i < assets.size() && i < limit; ++i) {
    // An entry that is not an object still yields a row, with null for each key, so positions in
    // the output match those in the input.
    const AssetRef r = read_ref(assets[i]);
    out.push_back(bj::object{{"id", or_null(r.id)},
                             {"kind", or_null(r.kind)},
                             {"contentDigest", or_null(r.digest)},
                             {"durationMs", or_null(r.duration)},
                             {"width", or_null(r.width)},
                             {"height", or_null(r.height)}});
  }
  return out;
}

bj::array production_asset_fingerprint_refs(const std::vector<bj::value>& assets,
                                            std::size_t limit) {
  bj::array out;
  for (std::size_t i = 0; i < assets.size() && i < limit; ++i) {
    const AssetRef r = read_ref(assets[i]);
    // An asset with nothing usable becomes an empty object rather than being skipped, so it still
    // counts in a digest made from this list.
    bj::object o;
    if (r.id) o["id"] = *r.id;
    if (r.kind) o["kind"] = *r.kind;
    if (r.digest) o["contentDigest"] = *r.digest;
    if (r.duration) o["durationMs"] = *r.duration;
    if (r.width) o["width"] = *r.width;
    if (r.height) o["height"] = *r.height;
    out.push_back(std::move(o));
  }
  return out;
}

// Made for hashing: two values that differ only in key order, in blanks around strings or in how a
// whole number is stored give the same text. Changing any of these rules changes the digests
// computed from it.
Result<std::string> canonical_json_text(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      return std::string("null");
    case bj::kind::bool_:
      return std::string(value.get_bool() ? "true" : "false");
    case bj::kind::int64:
      return std::to_string(value.get_int64());
    case bj::kind::uint64:
      return std::to_string(value.get_uint64());
    case bj::kind::double_: {
      const double d = value.get_double();
      // Whole numbers are written as integers, saturating at the ends of the two ranges: 2^63
      // is the signed maximum and 2^64 the unsigned one, so 45.0 and 45 digest alike.
      if (std::isfinite(d) && d == std::trunc(d)) {
        // The double nearest to the largest signed value is 2^63 itself, and casting that would be
        // undefined behaviour, so the end point takes the integer maximum instead. Negative zero
        // also passes here and comes out as 0.
        if (d >= -9223372036854775808.0 && d <= 9223372036854775808.0) {
          return std::to_string(d < 9223372036854775808.0
                                    ? static_cast<std::int64_t>(d)
                                    : std::numeric_limits<std::int64_t>::max());
        }
        // Reached only above the signed range: 1e19 is written as 10000000000000000000 through the
        // unsigned type.
        if (d >= 0 && d <= 18446744073709551616.0) {
          return std::to_string(d < 18446744073709551616.0
                                    ? static_cast<std::uint64_t>(d)
                                    : std::numeric_limits<std::uint64_t>::max());
        }
      }
      // Fractions, non-finite values and whole numbers beyond both ranges are left to the ordinary
      // writer.
      return json::write(value);
    }
    case bj::kind::string:
      // Only string values are trimmed; member keys keep their blanks, because two keys may differ
      // in nothing else.
      return json::string_text(trim(value.get_string()));
    case bj::kind::array: {
      std::string out = "[";
      bool first = true;
      for (const bj::value& item : value.get_array()) {
        // Array order is kept, so reordering a list changes the text and any digest of it.
        NUVRA_TRY_LET(std::string text, canonical_json_text(item));
        if (!first) out += ',';
        out += text;
        first = false;
      }
      return out + "]";
    }
    case bj::kind::object: {
      std::vector<std::string> keys;
      for (const auto& member : value.get_object()) keys.emplace_back(member.key());
      // The sort works on copied keys, leaving the object itself in its own order.
      std::sort(keys.begin(), keys.end());
      NUVRA_TRY_LET(std::vector<std::string> members,
                    canonical_json_members(value.get_object(), keys));
      std::string out = "{";
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        out += members[i];
      }
      return out + "}";
    }
  }
  return std::string("null");
}

Result<std::vector<std::string>> canonical_json_members(const bj::object& object,
                                                        const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& key : keys) {
    const bj::value* member = object.if_contains(key);
    // A requested key that the object lacks is written as null instead of being left out, so a
    // fixed key list gives a fixed set of members.
    NUVRA_TRY_LET(std::string text, canonical_json_text(member ? *member : bj::value(nullptr)));
    out.push_back(json::string_text(key) + ":" + text);
  }
  return out;
}

std::expected<bj::array, std::string> require_strategy_beats(const bj::value& strategy) {
  const bj::object* o = strategy.if_object();
  const bj::value* beats = o ? o->if_contains("beats") : nullptr;
  // An empty array passes here; only a missing or differently typed one is refused. The caller
  // receives a copy.
  if (!beats || !beats->is_array()) return std::unexpected("concept.scenarioStrategy 缺少 beats。");
  return beats->get_array();
}

std::expected<double, std::string> require_output_duration(const bj::value& strategy) {
  const bj::object* o = strategy.if_object();
  const bj::value* intent = o ? o->if_contains("outputIntent") : nullptr;
  // A strategy that is not an object, a missing intent and an unreadable number all end in the
  // same message. The range of the number is not checked.
  if (intent && intent->is_object()) {
    if (auto seconds = json_object_number(*intent, "durationSeconds")) return *seconds;
  }
  return std::unexpected("concept.scenarioStrategy.outputIntent 缺少 durationSeconds");
}

bj::array caption_line_items(const std::vector<std::string>& lines) {
  bj::array items;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Numbering starts at 0 and the text is passed on untrimmed, so each item still corresponds
    // exactly to its source line.
    items.push_back(bj::object{{"i", static_cast<std::uint64_t>(i)}, {"text", lines[i]}});
  }
  return items;
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
