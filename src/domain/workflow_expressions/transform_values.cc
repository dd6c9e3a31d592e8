// The value rules shared by the data transform operations.
#include "domain/workflow_expressions/transform_values.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "utils/json_helpers.h"
#include "utils/json_writer.h"
#include "utils/secret_patterns.h"
#include "utils/text.h"

namespace nuvra::domain::workflow_expressions {
namespace {

namespace bj = boost::json;

// The caller must have checked is_number() first, since the last line reads the value as a double
// without a test.
double number_of(const bj::value& v) {
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  return v.get_double();
}

// String comparison promises only the sign of its result, so it is reduced to -1, 0 or 1 here.
int sign_of(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

}  // namespace

// The result points into the given value and is valid only as long as that lives. For "$.a..b" the
// prefix is cut, a is looked up, the empty segment is skipped, then b is looked up. An array on
// the way ends the search with null, as there is no indexing.
const bj::value* json_dot_path_lookup(const bj::value& value, std::string_view path) {
  path = trim(path);
  if (path.starts_with("$.")) path.remove_prefix(2);
  const bj::value* current = &value;
  while (!path.empty()) {
    std::size_t dot = path.find('.');
    std::string_view segment = path.substr(0, dot);
    // The last segment needs its own case: npos + 1 wraps to 0, so substr would return the same
    // path again and the loop would not move on.
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    if (segment.empty()) continue;
    const bj::object* object = current->if_object();
    if (object == nullptr) return nullptr;
    current = object->if_contains(segment);
    if (current == nullptr) return nullptr;
  }
  return current;
}

// Values of different kinds are ordered by the first character of their JSON text, which runs "
// then - and digits, then [, f, n, t and {. Arrays and objects are compared as text as well, so
// [10] sorts before [9].
int compare_json_values(const bj::value* a, const bj::value* b) {
  // The bools subtract as integers: a missing a against a present b gives 0 - 1 = -1, and two
  // missing values are equal.
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  if (a->is_number() && b->is_number()) {
    double x = number_of(*a);
    double y = number_of(*b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a->is_string() && b->is_string()) {
    return sign_of(std::string_view(a->get_string()).compare(std::string_view(b->get_string())));
  }
  return sign_of(json::write(*a).compare(json::write(*b)));
}

// The list holds pointers, not copies, so the value must outlive it. An object counts as a single
// item, while a string, number or bool is an error.
Result<std::vector<const bj::value*>> json_value_as_item_list(const bj::value& value,
                                                              std::string_view operation) {
  std::vector<const bj::value*> items;
  if (value.is_null()) return items;
  if (const auto* array = value.if_array()) {
    items.reserve(array->size());
    for (const auto& item : *array) items.push_back(&item);
    return items;
  }
  if (value.is_object()) {
    items.push_back(&value);
    return items;
  }
  return fail("{} requires a list or an item", operation);
}

std::string json_compact_text(const bj::value& value) { return json::write(value); }

// The text carries no type: the number 7 and the string "7" give the same key.
std::optional<std::string> json_field_key_text(const bj::value& item, std::string_view path) {
  const bj::value* found = json_dot_path_lookup(item, path);
  if (found == nullptr || found->is_null()) return std::nullopt;
  if (const auto* s = found->if_string()) return std::string(*s);
  return json::write(*found);
}

// Without a field the whole item is tested. "operator" takes precedence over "op", "eq" applies
// when neither is given, and an unknown operator matches nothing.
bool evaluate_where_condition(const bj::value& item, const bj::value& where) {
  auto field = json_object_trimmed_str(where, "field");
  const bj::value* tested = field ? json_dot_path_lookup(item, *field) : &item;
  std::string op = "eq";
  if (auto o = json_object_trimmed_str(where, "operator")) {
    op = std::string(*o);
  } else if (auto alias = json_object_trimmed_str(where, "op")) {
    op = std::string(*alias);
  }
  static const bj::value kNull;
  // A condition without a value compares against null.
  const bj::value* expected = &kNull;
  if (const auto* object = where.if_object()) {
    if (const auto* v = object->if_contains("value")) expected = v;
  }
  // A missing field is not the same as null here: eq against null fails and neq holds. In the
  // ordering operators below, a missing field sorts under every value, so lt and lte accept it.
  if (op == "eq" || op == "==") return tested != nullptr && *tested == *expected;
  if (op == "!=" || op == "neq") return tested == nullptr || *tested != *expected;
  if (op == "<" || op == "lt") return compare_json_values(tested, expected) < 0;
  if (op == ">" || op == "gt") return compare_json_values(tested, expected) > 0;
  if (op == "<=" || op == "lte") return compare_json_values(tested, expected) <= 0;
  if (op == ">=" || op == "gte") return compare_json_values(tested, expected) >= 0;
  if (op == "contains") {
    if (tested == nullptr || !tested->is_string()) return false;
    // An expected value that is no string becomes an empty needle, which is found in any string.
    std::string_view needle =
        expected->is_string() ? std::string_view(expected->get_string()) : std::string_view();
    return std::string_view(tested->get_string()).find(needle) != std::string_view::npos;
  }
  return false;
}

// A field is quoted only if it holds a comma, quote or line break. Quotes inside are doubled, so
// a"b becomes "a""b".
std::string escape_csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string compact_redacted_preview(std::string_view text, std::size_t max_chars) {
  std::string joined;
  std::size_t i = 0;
  bool pending_space = false;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = next_utf8_scalar(text, i);
    if (is_unicode_white_space(c)) {
      // The space is only noted here and written before the next visible character. That drops
      // blanks at both ends and folds runs into one: "  a \n b " becomes "a b".
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(' ');
    pending_space = false;
    // The call above moved i past the whole character, so its bytes are copied together and never
    // split.
    joined.append(text.substr(start, i - start));
  }
  // The limit counts characters, not bytes, and the ellipsis comes on top of it.
  if (char_count(joined) > max_chars) {
    joined = std::string(truncate_chars(joined, max_chars)) + "…";
  }
  return redact_secret_patterns(joined).text;
}

// A path that is present wins even if it is empty; the object is consulted only when there is
// none.
std::optional<std::string> absolute_path_field_fallback(std::optional<std::string> path,
                                                        const bj::value& value) {
  if (path) return path;
  if (const auto* object = value.if_object()) {
    if (const auto* p = object->if_contains("absolutePath"); p != nullptr && p->is_string()) {
      return std::string(p->get_string());
    }
  }
  return std::nullopt;
}

// The lists point into inputs, which must outlive them. The statuses may be null or shorter than
// the inputs, and an input without a string status is treated as usable.
Result<std::vector<std::vector<const bj::value*>>> merge_transform_input_items(
    const bj::array& inputs, const bj::array* upstream_statuses) {
  std::vector<std::vector<const bj::value*>> lists;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (upstream_statuses != nullptr && i < upstream_statuses->size()) {
      if (const auto* status = (*upstream_statuses)[i].if_string()) {
        const std::string_view s = *status;
        if (s == "failed" || s == "skipped" || s == "blocked" || s == "canceled" ||
            s == "cancelled") {
          // An empty list is added rather than nothing, so that list i still belongs to input i.
          // Skipping the conversion also means that a bare string left by a failed upstream cannot
          // fail the merge.
          lists.emplace_back();
          continue;
        }
      }
    }
    NUVRA_TRY_LET(auto items, json_value_as_item_list(inputs[i], "merge"));
    lists.push_back(std::move(items));
  }
  return lists;
}

}  // namespace nuvra::domain::workflow_expressions
