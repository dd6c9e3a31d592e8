// Previs value rules in their fixed order; characters are Unicode scalar values.
#include "domain/design_boards/previs_value_rules.h"

#include <algorithm>
#include <cmath>

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;

namespace {

// Compares plain ASCII ranges, so the result does not depend on the locale and bytes of multi-byte
// characters are refused.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// U+0000-U+001F and U+007F-U+009F, read from UTF-8.
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and would pass
    // as below 0x20.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // In UTF-8 the characters U+0080 to U+009F are the lead byte 0xc2 followed by 0x80 to 0x9f;
    // U+0085, for example, is c2 85. The same second byte after another lead is part of an
    // ordinary character, so the pair is tested together.
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

const bj::value& previs_member(const bj::value& object, std::string_view key) {
  // Static, so the reference handed out for an absent member stays valid. For a present member the
  // reference points into the caller's object and lives no longer than that.
  static const bj::value kNull;
  const auto* o = object.if_object();
  const auto* v = o ? o->if_contains(key) : nullptr;
  return v ? *v : kNull;
}

Status check_previs_fields(const bj::value& value,
                           std::initializer_list<std::string_view> allowed) {
  const auto* o = value.if_object();
  if (o == nullptr) return fail("Invalid previs object");
  std::vector<std::string_view> keys;
  for (const auto& m : *o) keys.push_back(m.key());
  std::sort(keys.begin(), keys.end());
  // Refuses unknown keys but does not ask for the allowed ones. A missing member surfaces later,
  // when previs_member yields null and the rule for that member rejects it.
  for (auto key : keys) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return fail("Unsupported previs field");
    }
  }
  return ok();
}

Result<std::string> check_previs_id(const bj::value& value) {
  if (!value.is_string()) return fail("Invalid previs ID");
  const std::string_view s = value.as_string();
  // The empty test has to come before s[0]. The set is ASCII, so here 64 bytes are 64 characters.
  if (s.empty() || s.size() > 64 || !ascii_letter(s[0]) ||
      !std::all_of(s.begin() + 1, s.end(), [](char c) {
        return ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '_';
      })) {
    return fail("Invalid previs ID");
  }
  return std::string(s);
}

Status check_previs_name(const bj::value& value) {
  if (!value.is_string()) return fail("Invalid previs name");
  const std::string_view s = value.as_string();
  // The limit counts characters, not bytes, so 120 three-byte characters (360 bytes) pass. A name
  // of nothing but blanks counts as empty.
  if (trim(s).empty() || char_count(s) > 120 || has_control_character(s)) {
    return fail("Invalid previs name");
  }
  return ok();
}

Status check_previs_bool(const bj::value& value) {
  if (!value.is_bool()) return fail("Invalid previs boolean");
  return ok();
}

Result<double> check_previs_number(const bj::value& value, double min, double max) {
  if (!value.is_number()) return fail("Invalid shot previs number");
  // Integers and doubles both end up as double, so 15 and 15.0 meet the same bounds.
  const double d = value.to_number<double>();
  // Both bounds are inclusive. The isfinite test is needed because NaN compares false with either
  // bound and would slip through.
  if (!std::isfinite(d) || d < min || d > max) return fail("Invalid shot previs number");
  return d;
}

Result<std::array<double, 3>> check_previs_vector(const bj::value& value, double min, double max) {
  if (!value.is_array() || value.as_array().size() != 3) return fail("Invalid shot previs vector");
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    // The first bad element ends the check with the number message; the vector message is kept for
    // a wrong type or length.
    NUVRA_TRY_ASSIGN(out[i], check_previs_number(value.as_array()[i], min, max));
  }
  return out;
}

Status check_previs_quaternion(const bj::value& value) {
  if (!value.is_array() || value.as_array().size() != 4) return fail("Invalid previs quaternion");
  double sum = 0;
  for (const auto& e : value.as_array()) {
    // Each element must lie in [-1, 1] before the length is judged, so [0,0,0,1.0009] fails as a
    // number although its length is within the tolerance.
    NUVRA_TRY_LET(double d, check_previs_number(e, -1, 1));
    sum += d * d;
  }
  // The length may differ from 1 by up to 0.001: [0,0,0.03,0.9999] has length about 1.00035 and
  // passes, [0,0,0,0.998] is 0.002 short and fails.
  if (std::fabs(std::sqrt(sum) - 1.0) > 0.001) return fail("Invalid previs quaternion");
  return ok();
}

Status check_previs_choice(const bj::value& value,
                           std::initializer_list<std::string_view> choices) {
  // The span views the list's own array, which lives until the call has returned; the other
  // overload does not keep it.
  return check_previs_choice(value, std::span<const std::string_view>(choices.begin(), choices.size()));
}

Status check_previs_choice(const bj::value& value, std::span<const std::string_view> choices) {
  if (!value.is_string() || std::find(choices.begin(), choices.end(),
                                      std::string_view(value.as_string())) == choices.end()) {
    return fail("Invalid shot previs choice");
  }
  return ok();
}

Status check_previs_transform(const bj::value& value) {
  // The order decides which message a value with several faults gets: unknown fields first, then
  // position, rotation and scale. This call also rejects anything that is not an object.
  NUVRA_TRY(check_previs_fields(value, {"position", "rotation", "scale"}));
  NUVRA_TRY(check_previs_vector(previs_member(value, "position"), -20, 20));
  NUVRA_TRY(check_previs_quaternion(previs_member(value, "rotation")));
  NUVRA_TRY(check_previs_vector(previs_member(value, "scale"), 0.2, 4));
  return ok();
}

bool is_previs_hex_colour(const bj::value& value) {
  if (!value.is_string()) return false;
  const std::string_view s = value.as_string();
  // The length test comes first, which makes s[0] and begin() + 1 valid for short and empty
  // strings.
  return s.size() == 7 && s[0] == '#' && std::all_of(s.begin() + 1, s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace nuvra::domain::design_boards
