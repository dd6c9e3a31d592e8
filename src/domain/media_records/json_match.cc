// The list tests and the JSON equality they compare with.
#include "domain/media_records/json_match.h"

#include <boost/json.hpp>

namespace nuvra::domain::media_records {
namespace {

// Compares parsed JSON strictly and uses that to search lists of loosely shaped documents. Lookups
// go through a helper that yields a shared null for whatever is absent, so the searches can chain
// members without checking each level. Text tests demand a JSON string, while id and source
// comparisons use the recursive equality, which keeps numeric kinds apart. Nothing is modified,
// and the one shared state is that constant null.
const boost::json::value& null_value() {
  static const boost::json::value kNull;
  return kNull;
}

// A member of an object entry; a missing one, or one of an entry that is no object, is null.
const boost::json::value& member(const boost::json::value& entry, std::string_view key) {
  // The result refers into the entry or to the static null, so it must not outlive the entry.
  const boost::json::object* o = entry.if_object();
  if (o == nullptr) return null_value();
  const boost::json::value* v = o->if_contains(key);
  return v != nullptr ? *v : null_value();
}

// A number never matches its digits: the value 1 is not the text "1".
bool is_text(const boost::json::value& v, std::string_view text) {
  const boost::json::string* s = v.if_string();
  return s != nullptr && std::string_view(*s) == text;
}

// Sign separates the integer kinds because Boost.JSON may hold the same non-negative number as
// int64 or as uint64.
enum class NumberKind { kNone, kNonNegative, kNegative, kFloat };

NumberKind number_kind(const boost::json::value& v) {
  if (v.is_uint64()) return NumberKind::kNonNegative;
  if (v.is_int64()) return v.get_int64() < 0 ? NumberKind::kNegative : NumberKind::kNonNegative;
  if (v.is_double()) return NumberKind::kFloat;
  return NumberKind::kNone;
}

}  // namespace

bool json_values_equal(const boost::json::value& a, const boost::json::value& b) {
  const NumberKind ka = number_kind(a);
  // Entered when either side is a number, so a number against a string is refused here and never
  // reaches the kind comparison below.
  if (ka != NumberKind::kNone || number_kind(b) != NumberKind::kNone) {
    if (ka != number_kind(b)) return false;
    switch (ka) {
      case NumberKind::kNonNegative:
        // Both sides are widened to uint64, so 5 held as int64 equals 5 held as uint64; the cast
        // keeps the value since negatives were sorted out before.
        return (a.is_uint64() ? a.get_uint64() : static_cast<std::uint64_t>(a.get_int64())) ==
               (b.is_uint64() ? b.get_uint64() : static_cast<std::uint64_t>(b.get_int64()));
      // Negative values exist only as int64, so both reads match the stored type.
      case NumberKind::kNegative:
        return a.get_int64() == b.get_int64();
      // Only kFloat arrives here: two kNone values skip the block and unequal kinds have returned.
      default:
        return a.get_double() == b.get_double();  // NaN never equal
    }
  }
  // Safe for comparing kinds directly only because numbers are done; int64 and uint64 are
  // different kinds here.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::null:
      return true;
    case boost::json::kind::bool_:
      return a.get_bool() == b.get_bool();
    case boost::json::kind::string:
      return a.get_string() == b.get_string();
    case boost::json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      // Order counts in arrays: [1,2] and [2,1] differ at index 0.
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!json_values_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case boost::json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      // Keys are unique within an object, so equal sizes plus finding each key of x in y proves
      // that y has no extra key.
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        const boost::json::value* other = y.if_contains(kv.key());
        // The null pointer check keeps a missing key apart from a null member: {"a":null} differs
        // from {"b":null}.
        if (other == nullptr || !json_values_equal(kv.value(), *other)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

bool capabilities_mention_text_model(const std::vector<std::string>& capabilities) {
  for (const std::string& capability : capabilities) {
    // Lowers a copy, since the caller's list is const.
    std::string lowered = capability;
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view word : {"chat", "text", "code", "agent", "completion"}) {
      // A substring is enough, so "text-to-image" counts through "text".
      if (lowered.find(word) != std::string::npos) return true;
    }
  }
  return false;
}

bool has_agent_assignment_entry(const std::vector<boost::json::value>& entries,
                                std::string_view kind, std::string_view target_ref) {
  for (const auto& entry : entries) {
    // Without the object test, an entry of another type would merely read as nulls and fail the
    // text tests.
    if (entry.is_object() && is_text(member(entry, "kind"), kind) &&
        is_text(member(entry, "targetRef"), target_ref) &&
        is_text(member(entry, "source"), "agent_assignment")) {
      return true;
    }
  }
  return false;
}

std::optional<boost::json::value> find_previs_reference_image_node(
    const std::vector<boost::json::value>& nodes, const boost::json::value& edge,
    const boost::json::value& previs_source) {
  // An edge without a source gives null here, which then matches a node without an id.
  const boost::json::value& source = member(edge, "source");
  for (const auto& node : nodes) {
    const boost::json::value& data = member(node, "data");
    if (json_values_equal(member(node, "id"), source) && is_text(member(node, "type"), "reference") &&
        is_text(member(data, "kind"), "image") &&
        json_values_equal(member(data, "previsSource"), previs_source)) {
      // Returns a copy, so the result stays valid after the node list is gone.
      return node;
    }
  }
  return std::nullopt;
}

bool has_workflow_media_artifact(const std::vector<boost::json::value>& run_documents,
                                 std::string_view node_id) {
  for (const auto& document : run_documents) {
    const boost::json::object* o = document.if_object();
    if (o != nullptr && is_text(member(document, "nodeId"), node_id) &&
        o->contains("workflowMediaArtifact")) {
      return true;
    }
  }
  return false;
}

}  // namespace nuvra::domain::media_records
