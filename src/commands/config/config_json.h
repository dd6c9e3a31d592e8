// Small lookups and edits over the free JSON value of the configuration document, shared by
// its repairs: members by path, objects created on demand, text members.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

namespace nuvra::commands::config {

namespace bj = boost::json;

// The member `key` of `value` when `value` is an object that holds it; else nullptr.
bj::value* member(bj::value& value, std::string_view key);
const bj::value* member(const bj::value& value, std::string_view key);

// The value found by following `keys` through objects; nullptr when any step is missing or
// not an object.
bj::value* find_path(bj::value& value, std::initializer_list<std::string_view> keys);
const bj::value* find_path(const bj::value& value, std::initializer_list<std::string_view> keys);

// The object at the path, or nullptr when it is missing or not an object.
bj::object* object_at(bj::value& value, std::initializer_list<std::string_view> keys);
const bj::object* object_at(const bj::value& value, std::initializer_list<std::string_view> keys);
bj::array* array_at(bj::value& value, std::initializer_list<std::string_view> keys);
const bj::array* array_at(const bj::value& value, std::initializer_list<std::string_view> keys);

// The text of the member, when it is a string.
std::optional<std::string_view> text_member(const bj::value& value, std::string_view key);
std::optional<std::string_view> text_value(const bj::value* value);

// Makes `value` an object when it is not one (its old content is dropped).
bj::object& make_object(bj::value& value);
// The member `key` of `object` as an object: created when missing, replaced when it is not an
// object.
bj::object& child_object(bj::object& object, std::string_view key);

// Removes `key` from the object; true when it was there.
bool erase_key(bj::object& object, std::string_view key);

// Whether the array holds this text.
bool array_has_text(const bj::array& list, std::string_view text);
// Removes every text element equal to `text`; true when any went.
bool remove_texts(bj::array& list, std::string_view text);
// Removes every text element for which `pred` holds; other elements stay.
template <class Pred>
bool remove_texts_if(bj::array& list, Pred pred) {
  const std::size_t before = list.size();
  for (auto it = list.begin(); it != list.end();) {
    const bool drop = it->is_string() && pred(std::string_view(it->get_string()));
    it = drop ? list.erase(it) : it + 1;
  }
  return list.size() != before;
}
// Removes every member whose key satisfies `pred`; true when any went.
template <class Pred>
bool remove_keys_if(bj::object& object, Pred pred) {
  bool removed = false;
  for (auto it = object.begin(); it != object.end();) {
    if (pred(std::string_view(it->key()))) {
      it = object.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace nuvra::commands::config
