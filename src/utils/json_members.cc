// Member walks over JSON text with the text reader's tokenizer.
#include "utils/json_members.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_reader.h"

namespace nuvra::json {

namespace {

// One open container on the walk's own stack. `keys` owns decoded copies of an object's names,
// since they are compared only when the object ends.
struct Open {
  bool object = false;
  bool first = true;
  std::vector<std::string> keys;
};

// Opens a container at the reader's position or skips a scalar; false on a fault.
bool enter_value(TextReader& reader, std::vector<Open>& stack) {
  const int c = reader.peek();
  if (c != '{' && c != '[') return reader.skip_value();
  char open = 0;
  if (!reader.begin(true, true, "a value", open)) return false;
  stack.push_back(Open{.object = open == '{'});
  return true;
}

// Sorting puts equal names side by side, so the first adjacent pair is the smallest doubled key:
// mode, id, mode, id becomes id, id, mode, mode and gives id. The text's order of `keys` is lost.
const std::string* repeated(std::vector<std::string>& keys) {
  std::sort(keys.begin(), keys.end());
  const auto found = std::adjacent_find(keys.begin(), keys.end());
  return found == keys.end() ? nullptr : &*found;
}

}  // namespace

bool names_a_key_twice(std::string_view text) { return key_named_twice(text).has_value(); }

// A fault ends the walk with none, and so does nesting past the reader's depth budget, since
// begin() takes a level for each container.
std::optional<std::string> key_named_twice(std::string_view text) {
  TextReader reader(text);
  std::vector<Open> stack;
  if (!enter_value(reader, stack)) return std::nullopt;
  while (!stack.empty()) {
    Open& top = stack.back();
    const int next = [&] {
      if (!top.object) return reader.next_element(top.first);
      std::string_view key;
      const int found = reader.next_key(top.first, key);
      if (found == 1) top.keys.emplace_back(key);
      return found == 1 && !reader.colon() ? -1 : found;
    }();
    // 1 means a value comes next, 0 the container's end, and a negative number a fault, a missing
    // colon included.
    if (next < 0) return std::nullopt;
    if (next == 1) {
      // enter_value may push and so move the vector's elements; `top` must not be used after it,
      // hence the `continue`.
      if (!enter_value(reader, stack)) return std::nullopt;
      continue;
    }
    if (!(top.object ? reader.end_object() : reader.end_array())) return std::nullopt;
    reader.leave();
    if (top.object) {
      if (const std::string* key = repeated(top.keys)) return *key;
    }
    stack.pop_back();
  }
  return std::nullopt;
}

// A later match overwrites an earlier one, and a fault further on only ends the loop:
// {"id":5,"args":[[[ still gives 5 for id.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
  TextReader reader(text);
  char open = 0;
  if (!reader.begin(false, true, "an object", open)) return std::nullopt;
  std::optional<std::string_view> found;
  bool first = true;
  for (;;) {
    std::string_view name;
    if (reader.next_key(first, name) != 1) break;
    // The name lasts only until the next read.
    const bool wanted = name == key;
    if (!reader.colon()) break;
    // Moves past blanks, so that `begin` is the value's own first byte.
    reader.peek();
    const std::size_t begin = reader.index();
    if (!reader.skip_value()) break;
    if (wanted) found = text.substr(begin, reader.index() - begin);
  }
  return found;
}

// Only the object at the end of `path` has to hold the doubled key, at any depth; doubles beside
// the path do not count.
std::optional<std::string_view> doubled_member_text(std::string_view text, std::string_view key,
                                                    std::initializer_list<std::string_view> path) {
  const std::optional<std::string_view> member = member_text_at(member_text(text, key), path);
  if (!member || !names_a_key_twice(*member)) return std::nullopt;
  return member;
}

std::optional<std::string_view> member_text_at(std::optional<std::string_view> text,
                                               std::initializer_list<std::string_view> path) {
  for (std::string_view name : path) {
    if (!text) break;
    text = member_text(*text, name);
  }
  return text;
}

std::optional<std::string_view> element_text_at(std::optional<std::string_view> text,
                                                std::size_t index) {
  return text ? element_text(*text, index) : std::nullopt;
}

// Returns as soon as the element is read, so faults after it go unseen; a fault before it gives
// none.
std::optional<std::string_view> element_text(std::string_view text, std::size_t index) {
  TextReader reader(text);
  char open = 0;
  if (!reader.begin(true, false, "an array", open)) return std::nullopt;
  bool first = true;
  for (std::size_t at = 0; reader.next_element(first) == 1; ++at) {
    reader.peek();
    const std::size_t begin = reader.index();
    if (!reader.skip_value()) break;
    if (at == index) return text.substr(begin, reader.index() - begin);
  }
  return std::nullopt;
}

}  // namespace nuvra::json
