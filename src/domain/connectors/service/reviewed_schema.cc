// Reviewed JSON schema validation.
#include "domain/connectors/service/reviewed_schema.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <re2/re2.h>
#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// Checks schemas and values of a small JSON Schema dialect by recursive descent, with depth
// counted from 0 at the root. Review refuses a schema that uses an unsupported or malformed
// keyword; validation walks a value and a schema together and again fails on malformed bounds, so
// it does not lean on review for those. Both compile patterns through one process-wide cache and
// pass numbers through safe_number. The canonical encoding gives uniqueItems its notion of
// equality, which differs from the one used by enum and const. A separate check measures a value
// against the limits with no schema at all.
constexpr std::int64_t kSafeInteger = 9007199254740991;
// The same bound, 2^53 - 1, as a double. Up to it each integer has an exact double, so limits can
// be compared as doubles without rounding.
constexpr double kSafeFloat = 9007199254740991.0;
// Caps the members of an object and the entries of "properties"; kMemberLimit below caps the
// elements of an array.
constexpr std::size_t kEntryLimit = 256;
constexpr std::size_t kMemberLimit = 1024;
// Counted in characters, while kPatternLimit is compared with the pattern's size in bytes.
constexpr std::size_t kTextLimit = 16384;
constexpr std::size_t kPatternLimit = 1024;

std::unexpected<Error> invalid() { return fail(std::string(kProviderOutputSchemaInvalid)); }

// Gives the number as a double, or nothing for a non-number or one outside the safe range.
// Integers are compared before the cast, so the cast is exact: 9007199254740991 passes,
// 9007199254740992 does not.
std::optional<double> safe_number(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::int64:
      if (v.get_int64() < -kSafeInteger || v.get_int64() > kSafeInteger) return std::nullopt;
      return static_cast<double>(v.get_int64());
    case bj::kind::uint64:
      if (v.get_uint64() > static_cast<std::uint64_t>(kSafeInteger)) return std::nullopt;
      return static_cast<double>(v.get_uint64());
    case bj::kind::double_:
      // The finite test is needed for NaN, which compares false with the limit and would otherwise
      // get through.
      if (!std::isfinite(v.get_double()) || std::abs(v.get_double()) > kSafeFloat)
        return std::nullopt;
      return v.get_double();
    default:
      return std::nullopt;
  }
}

// Goes by the stored kind, not the numeric value: 5.0 is held as a double and is no integer here.
bool is_integer(const bj::value& v) { return v.is_int64() || v.is_uint64(); }

// A non-negative integer written as one.
std::optional<std::uint64_t> count_value(const bj::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  // A negative number falls through to nullopt, as does a double such as 2.0.
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

// Equality of enum and const: the integer and floating forms of a number never meet.
bool same_value(const bj::value& a, const bj::value& b) {
  // The parser may store equal integers as int64 or uint64, so the two kinds are compared by
  // value.
  if (is_integer(a) && is_integer(b)) {
    if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
    if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
    const bj::value& s = a.is_int64() ? a : b;
    const bj::value& u = a.is_int64() ? b : a;
    // The sign test must come before the cast: -1 would turn into 18446744073709551615 and equal
    // that unsigned number.
    return s.get_int64() >= 0 && static_cast<std::uint64_t>(s.get_int64()) == u.get_uint64();
  }
  // Integer pairs are settled above, so 1 against 1.0 ends here as unequal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::null:
      return true;
    case bj::kind::bool_:
      return a.get_bool() == b.get_bool();
    case bj::kind::double_:
      return a.get_double() == b.get_double();
    case bj::kind::string:
      return a.get_string() == b.get_string();
    case bj::kind::array: {
      const bj::array& x = a.get_array();
      const bj::array& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_value(x[i], y[i])) return false;
      }
      return true;
    }
    case bj::kind::object: {
      const bj::object& x = a.get_object();
      const bj::object& y = b.get_object();
      // Keys are unique within an object, so equal sizes plus each key of x found in y prove both
      // key sets equal, whatever their order.
      if (x.size() != y.size()) return false;
      for (const auto& m : x) {
        const bj::value* other = y.if_contains(m.key());
        if (other == nullptr || !same_value(m.value(), *other)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// One compiler for review and validation; compiled patterns are kept, a bounded number of them.
class PatternCache {
 public:
  // Returns null for a pattern RE2 refuses. The shared_ptr keeps a compiled pattern alive for its
  // caller even when another thread empties the map meanwhile.
  std::shared_ptr<const RE2> get(std::string_view pattern) {
    // Held through compilation too, so two threads asking for the same new pattern compile it
    // once.
    std::lock_guard lock(mutex_);
    auto found = map_.find(std::string(pattern));
    if (found != map_.end()) return found->second;
    RE2::Options options;
    options.set_log_errors(false);
    auto compiled =
        std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    // The null is stored like a success, so a bad pattern is not compiled again on each lookup.
    if (!compiled->ok()) compiled.reset();
    // At 256 entries the whole map is dropped rather than one entry picked for eviction; patterns
    // still wanted are compiled again on demand.
    if (map_.size() >= 256) map_.clear();
    map_.emplace(std::string(pattern), compiled);
    return compiled;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const RE2>> map_;
};

std::shared_ptr<const RE2> compile(std::string_view pattern) {
  // One cache for the process; the language makes the first initialisation of a local static
  // thread-safe.
  static PatternCache cache;
  return cache.get(pattern);
}

// Keywords allowed beside every type. One that is neither here nor in the type's own row, such as
// "format", fails review.
bool in_common_row(std::string_view k) {
  static constexpr std::string_view kCommon[] = {"type",        "enum",     "const",    "title",
                                                 "description", "default",  "examples", "$comment",
                                                 "deprecated",  "readOnly", "writeOnly"};
  return std::find(std::begin(kCommon), std::end(kCommon), k) != std::end(kCommon);
}

// "boolean" and "null" have no row of their own, so "minimum" on a boolean is refused.
bool in_type_row(std::string_view type, std::string_view k) {
  if (type == "object")
    return k == "properties" || k == "required" || k == "additionalProperties" ||
           k == "minProperties" || k == "maxProperties";
  if (type == "string") return k == "minLength" || k == "maxLength" || k == "pattern";
  if (type == "number" || type == "integer")
    return k == "minimum" || k == "maximum" || k == "exclusiveMinimum" || k == "exclusiveMaximum";
  if (type == "array")
    return k == "items" || k == "minItems" || k == "maxItems" || k == "uniqueItems";
  return false;
}

// Each name here has a branch in validate_json_schema_node; a type added without one would pass
// review and then refuse every value.
bool is_known_type(std::string_view t) {
  return t == "object" || t == "string" || t == "number" || t == "integer" || t == "boolean" ||
         t == "null" || t == "array";
}

// Reviews an optional pair of count bounds. Each one present must be a non-negative integer, and
// the minimum may equal the maximum: 2 and 2 pass, 3 and 2 fail.
bool review_count_pair(const bj::object& s, std::string_view min_key, std::string_view max_key) {
  const bj::value* min = s.if_contains(min_key);
  const bj::value* max = s.if_contains(max_key);
  std::optional<std::uint64_t> lo;
  std::optional<std::uint64_t> hi;
  if (min != nullptr && !(lo = count_value(*min))) return false;
  if (max != nullptr && !(hi = count_value(*max))) return false;
  return !lo || !hi || *lo <= *hi;
}

// A count bound of validation: absent passes, malformed fails.
bool count_within(const bj::object& s, std::string_view min_key, std::string_view max_key,
                  std::size_t n) {
  if (const bj::value* min = s.if_contains(min_key)) {
    const auto lo = count_value(*min);
    if (!lo || n < *lo) return false;
  }
  if (const bj::value* max = s.if_contains(max_key)) {
    const auto hi = count_value(*max);
    if (!hi || n > *hi) return false;
  }
  return true;
}

// Appends exactly eight bytes, highest first: 258 becomes six zero bytes, then 1 and 2. The fixed
// width lets a length stand before text without a separator.
void append_u64(std::string& out, std::uint64_t n) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xff));
}

// Appends an encoding in which a kind letter and a length precede the content, so ["ab"] and
// ["a","b"] cannot yield the same bytes. A false return can leave partial bytes in out, which the
// callers discard.
bool append_canonical(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      out.push_back('n');
      return true;
    case bj::kind::bool_:
      out.push_back(v.get_bool() ? 't' : 'f');
      return true;
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: {
      // Numbers of all kinds are encoded as doubles, so 1 and 1.0 coincide. The safe range keeps
      // different integers from rounding to the same double.
      const std::optional<double> d = safe_number(v);
      if (!d) return false;
      out.push_back('d');
      // Both zeros are the same number here.
      append_u64(out, *d == 0.0 ? 0 : std::bit_cast<std::uint64_t>(*d));
      return true;
    }
    case bj::kind::string: {
      const bj::string& s = v.get_string();
      out.push_back('s');
      append_u64(out, s.size());
      out.append(s.data(), s.size());
      return true;
    }
    case bj::kind::array:
      out.push_back('a');
      append_u64(out, v.get_array().size());
      for (const bj::value& e : v.get_array()) {
        if (!append_canonical(out, e)) return false;
      }
      return true;
    case bj::kind::object: {
      const bj::object& o = v.get_object();
      std::vector<const bj::key_value_pair*> entries;
      entries.reserve(o.size());
      for (const auto& m : o) entries.push_back(&m);
      // Sorting by key makes the bytes independent of member order; pointers are sorted to avoid
      // copying the values.
      std::sort(entries.begin(), entries.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out.push_back('o');
      append_u64(out, entries.size());
      for (const auto* m : entries) {
        // A key needs no kind letter, because each entry starts with one.
        append_u64(out, m->key().size());
        out.append(m->key().data(), m->key().size());
        if (!append_canonical(out, m->value())) return false;
      }
      return true;
    }
  }
  return false;
}

// Applies whichever bounds are present, and an unreadable one fails the value. With minimum 5 and
// exclusiveMaximum 5, the number 5 meets the first and fails the second.
bool number_within(const bj::object& s, double n) {
  for (std::string_view key : {"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"}) {
    const bj::value* b = s.if_contains(key);
    if (b == nullptr) continue;
    const std::optional<double> bound = safe_number(*b);
    if (!bound) return false;
    if (key == "minimum" && n < *bound) return false;
    if (key == "maximum" && n > *bound) return false;
    if (key == "exclusiveMinimum" && n <= *bound) return false;
    if (key == "exclusiveMaximum" && n >= *bound) return false;
  }
  return true;
}

}  // namespace

// Checks the node itself, then the schemas under "properties" or "items" one level deeper. The
// depth test comes first, so a node at depth 16 is read and one at 17 is refused unread.
Status review_json_schema_node(const bj::value& schema, int depth) {
  if (depth > kSchemaDepthLimit || !schema.is_object()) return invalid();
  const bj::object& s = schema.get_object();
  const bj::value* type_value = s.if_contains("type");
  // The type has to be a single string, since it selects the keyword row and the branch below; a
  // list of types is refused.
  if (type_value == nullptr || !type_value->is_string() || !is_known_type(type_value->get_string()))
    return invalid();
  const std::string_view type = type_value->get_string();
  for (const auto& m : s) {
    // An unlisted keyword is refused rather than ignored, because validation would pass over it
    // without enforcing it.
    if (!in_common_row(m.key()) && !in_type_row(type, m.key())) return invalid();
  }
  if (const bj::value* e = s.if_contains("enum")) {
    // Between 1 and 256 options; whether they fit the node's type is not examined.
    if (!e->is_array() || e->get_array().empty() || e->get_array().size() > 256) return invalid();
  }
  // Annotations are checked for their kind only, and "const" and "default" may hold any value.
  for (std::string_view key : {"title", "description", "$comment"}) {
    if (const bj::value* v = s.if_contains(key); v != nullptr && !v->is_string()) return invalid();
  }
  if (const bj::value* v = s.if_contains("examples"); v != nullptr && !v->is_array())
    return invalid();
  for (std::string_view key : {"deprecated", "readOnly", "writeOnly"}) {
    if (const bj::value* v = s.if_contains(key); v != nullptr && !v->is_bool()) return invalid();
  }

  if (type == "object") {
    const bj::value* props = s.if_contains("properties");
    // "properties" is mandatory, though it may be empty.
    if (props == nullptr || !props->is_object() || props->get_object().size() > kEntryLimit)
      return invalid();
    for (const auto& p : props->get_object()) {
      NUVRA_TRY(review_json_schema_node(p.value(), depth + 1));
    }
    // Names must be non-empty and distinct but need not be declared: empty properties with
    // required ["missing"] passes review, and validation then demands that member.
    if (const bj::value* required = s.if_contains("required")) {
      if (!required->is_array()) return invalid();
      // The views point into the schema's own strings, which outlive this set.
      std::unordered_set<std::string_view> seen;
      for (const bj::value& r : required->get_array()) {
        if (!r.is_string() || r.get_string().empty() ||
            !seen.insert(std::string_view(r.get_string())).second)
          return invalid();
      }
    }
    // Only the boolean form is accepted, not a schema for the extra members.
    if (const bj::value* extra = s.if_contains("additionalProperties");
        extra != nullptr && !extra->is_bool())
      return invalid();
    if (!review_count_pair(s, "minProperties", "maxProperties")) return invalid();
  } else if (type == "string") {
    if (!review_count_pair(s, "minLength", "maxLength")) return invalid();
    if (const bj::value* p = s.if_contains("pattern")) {
      // The size test comes first, so an overlong pattern is not compiled. RE2 has no
      // backreferences, so a pattern using one is refused here.
      if (!p->is_string() || p->get_string().size() > kPatternLimit ||
          !compile(std::string_view(p->get_string())))
        return invalid();
    }
  } else if (type == "number" || type == "integer") {
    std::optional<double> bounds[4];
    // The order matters: the comparisons below use indices 0 and 1 for the inclusive pair, 2 and 3
    // for the exclusive one.
    const std::string_view keys[4] = {"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"};
    for (int i = 0; i < 4; ++i) {
      if (const bj::value* b = s.if_contains(keys[i])) {
        bounds[i] = safe_number(*b);
        if (!bounds[i]) return invalid();
      }
    }
    // An inclusive pair may be equal, an exclusive pair may not. Mixed pairs are not compared, so
    // minimum 5 with exclusiveMaximum 5 passes review although no number satisfies it.
    if (bounds[0] && bounds[1] && *bounds[0] > *bounds[1]) return invalid();
    if (bounds[2] && bounds[3] && !(*bounds[2] < *bounds[3])) return invalid();
  } else if (type == "array") {
    const bj::value* items = s.if_contains("items");
    if (items == nullptr) return invalid();
    NUVRA_TRY(review_json_schema_node(*items, depth + 1));
    if (!review_count_pair(s, "minItems", "maxItems")) return invalid();
    if (const bj::value* u = s.if_contains("uniqueItems"); u != nullptr && !u->is_bool())
      return invalid();
  }
  // Booleans and nulls come straight here; the keyword check above has already covered them.
  return ok();
}

// Tests enum and const first, then the type branch; a value has to pass all that are present.
// Nested values are checked one level deeper, with the same depth limit as review.
Status validate_json_schema_node(const bj::value& value, const bj::value& schema, int depth) {
  if (depth > kSchemaDepthLimit || !schema.is_object()) return invalid();
  const bj::object& s = schema.get_object();
  if (const bj::value* e = s.if_contains("enum"); e != nullptr && e->is_array()) {
    const bj::array& options = e->get_array();
    // The stored kind counts: the options [1.0, 2] admit 1.0 but not 1.
    if (std::none_of(options.begin(), options.end(),
                     [&](const bj::value& o) { return same_value(o, value); }))
      return invalid();
  }
  if (const bj::value* c = s.if_contains("const"); c != nullptr && !same_value(*c, value))
    return invalid();
  const bj::value* type_value = s.if_contains("type");
  if (type_value == nullptr || !type_value->is_string()) return invalid();
  const std::string_view type = type_value->get_string();

  if (type == "null") return value.is_null() ? ok() : invalid();
  if (type == "boolean") return value.is_bool() ? ok() : invalid();
  if (type == "number" || type == "integer") {
    // 5.0 satisfies "number" but not "integer".
    if (!value.is_number() || (type == "integer" && !is_integer(value))) return invalid();
    // The safe range applies even where the schema sets no bounds.
    const std::optional<double> n = safe_number(value);
    if (!n || !number_within(s, *n)) return invalid();
    return ok();
  }
  if (type == "string") {
    if (!value.is_string()) return invalid();
    const std::string_view text = value.get_string();
    // Characters, not bytes: "é" takes two bytes in UTF-8 yet fits maxLength 1.
    const std::size_t chars = char_count(text);
    if (chars > kTextLimit || !count_within(s, "minLength", "maxLength", chars)) return invalid();
    if (const bj::value* p = s.if_contains("pattern")) {
      if (!p->is_string()) return invalid();
      const auto re = compile(std::string_view(p->get_string()));
      // A match anywhere in the text is enough: "b" accepts "abc", while "^b" does not.
      if (!re || !RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re))
        return invalid();
    }
    return ok();
  }
  if (type == "array") {
    if (!value.is_array()) return invalid();
    const bj::array& a = value.get_array();
    const bj::value* items = s.if_contains("items");
    if (a.size() > kMemberLimit || items == nullptr ||
        !count_within(s, "minItems", "maxItems", a.size()))
      return invalid();
    // Members are compared by canonical bytes, so [1,1.0] and [0,-0.0] count as repeats although
    // enum would tell 1 from 1.0. The set avoids comparing each pair of members.
    if (const bj::value* u = s.if_contains("uniqueItems");
        u != nullptr && u->is_bool() && u->get_bool()) {
      std::unordered_set<std::string> seen;
      seen.reserve(a.size());
      for (const bj::value& e : a) {
        std::string bytes;
        if (!append_canonical(bytes, e) || !seen.insert(std::move(bytes)).second) return invalid();
      }
    }
    for (const bj::value& e : a) NUVRA_TRY(validate_json_schema_node(e, *items, depth + 1));
    return ok();
  }
  if (type == "object") {
    if (!value.is_object()) return invalid();
    const bj::object& o = value.get_object();
    const bj::value* props = s.if_contains("properties");
    if (o.size() > kEntryLimit || props == nullptr || !props->is_object()) return invalid();
    if (const bj::value* required = s.if_contains("required");
        required != nullptr && required->is_array()) {
      for (const bj::value& r : required->get_array()) {
        // Presence is all that counts here, so a required member may hold null if its own schema
        // allows it.
        if (!r.is_string() || !o.contains(r.get_string())) return invalid();
      }
    }
    // Undeclared members count towards these bounds too.
    if (!count_within(s, "minProperties", "maxProperties", o.size())) return invalid();
    const bj::value* extra = s.if_contains("additionalProperties");
    // Only an explicit false closes the object; absent or true leaves it open.
    const bool closed = extra != nullptr && extra->is_bool() && !extra->get_bool();
    const bj::object& declared = props->get_object();
    for (const auto& m : o) {
      const bj::value* sub = declared.if_contains(m.key());
      if (sub == nullptr) {
        if (closed) return invalid();
        // An undeclared member of an open object is accepted whatever its value.
        continue;
      }
      NUVRA_TRY(validate_json_schema_node(m.value(), *sub, depth + 1));
    }
    return ok();
  }
  // A type name outside the supported set ends here.
  return invalid();
}

// Fails only on a number outside the safe range, at any depth; the bytes gathered so far are then
// dropped.
Result<std::string> canonical_value_bytes(const bj::value& value) {
  std::string out;
  if (!append_canonical(out, value)) return invalid();
  return out;
}

// Measures a value by itself, including members that no schema declares. A scalar at depth 16 is
// still accepted, while anything at depth 17 fails.
Status check_foreign_host_value_bounds(const bj::value& value, int depth) {
  if (depth > kSchemaDepthLimit) return invalid();
  switch (value.kind()) {
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return safe_number(value) ? ok() : invalid();
    case bj::kind::string:
      return char_count(value.get_string()) <= kTextLimit ? ok() : invalid();
    case bj::kind::array:
      if (value.get_array().size() > kMemberLimit) return invalid();
      for (const bj::value& e : value.get_array())
        NUVRA_TRY(check_foreign_host_value_bounds(e, depth + 1));
      return ok();
    case bj::kind::object: {
      const bj::object& o = value.get_object();
      if (o.size() > kEntryLimit) return invalid();
      // The keys are all measured before any member's value is descended into.
      for (const auto& m : o) {
        if (char_count(m.key()) > kTextLimit) return invalid();
      }
      for (const auto& m : o) NUVRA_TRY(check_foreign_host_value_bounds(m.value(), depth + 1));
      return ok();
    }
    // Null and booleans have no size to limit.
    default:
      return ok();
  }
}

}  // namespace nuvra::domain::connectors::service
