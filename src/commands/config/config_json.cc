// Lookups and edits over the configuration document's free JSON value.
#include "commands/config/config_json.h"

namespace nuvra::commands::config {

// Finds and edits parts of the configuration document without throwing on missing or mistyped
// members. The lookups build on one another: member takes one step, find_path repeats it, and
// object_at, array_at and the text helpers add a type test at the end. What they return points
// into the document and lasts only while that part of it is unchanged. The const overloads mirror
// the others for read-only callers.
bj::value* member(bj::value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  return value.as_object().if_contains(key);
}

const bj::value* member(const bj::value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  return value.as_object().if_contains(key);
}

bj::value* find_path(bj::value& value, std::initializer_list<std::string_view> keys) {
  // With no keys the starting value itself is returned.
  bj::value* at = &value;
  for (std::string_view key : keys) {
    at = member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

const bj::value* find_path(const bj::value& value, std::initializer_list<std::string_view> keys) {
  const bj::value* at = &value;
  for (std::string_view key : keys) {
    at = member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

bj::object* object_at(bj::value& value, std::initializer_list<std::string_view> keys) {
  bj::value* at = find_path(value, keys);
  return at != nullptr && at->is_object() ? &at->as_object() : nullptr;
}

const bj::object* object_at(const bj::value& value, std::initializer_list<std::string_view> keys) {
  const bj::value* at = find_path(value, keys);
  return at != nullptr && at->is_object() ? &at->as_object() : nullptr;
}

bj::array* array_at(bj::value& value, std::initializer_list<std::string_view> keys) {
  bj::value* at = find_path(value, keys);
  return at != nullptr && at->is_array() ? &at->as_array() : nullptr;
}

const bj::array* array_at(const bj::value& value, std::initializer_list<std::string_view> keys) {
  const bj::value* at = find_path(value, keys);
  return at != nullptr && at->is_array() ? &at->as_array() : nullptr;
}

std::optional<std::string_view> text_value(const bj::value* value) {
  // Accepts nullptr so that the result of member or find_path can be passed straight in; a missing
  // member and one that is not text both give nothing.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const bj::string& s = value->get_string();
  return std::string_view(s.data(), s.size());
}

std::optional<std::string_view> text_member(const bj::value& value, std::string_view key) {
  return text_value(member(value, key));
}

bj::object& make_object(bj::value& value) {
  if (!value.is_object()) value = bj::object();
  return value.as_object();
}

bj::object& child_object(bj::object& object, std::string_view key) {
  // operator[] inserts a null when the key is missing, and make_object then turns that null into
  // an empty object. Adding further keys to `object` may move its members, so the returned
  // reference should not be kept across that.
  bj::value& child = object[key];
  return make_object(child);
}

bool erase_key(bj::object& object, std::string_view key) { return object.erase(key) > 0; }

bool array_has_text(const bj::array& list, std::string_view text) {
  for (const bj::value& item : list) {
    // An element that is not text yields an empty optional, which never equals `text`, so numbers
    // and objects in the list are passed over.
    if (text_value(&item) == text) return true;
  }
  return false;
}

bool remove_texts(bj::array& list, std::string_view text) {
  // Only whole, case-sensitive matches are removed, and all duplicates go in the one pass.
  return remove_texts_if(list, [&](std::string_view t) { return t == text; });
}

}  // namespace nuvra::commands::config
