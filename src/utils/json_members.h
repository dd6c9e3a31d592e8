// Looks at the members of a JSON text that has parsed already: whether some object names a
// key twice (a parsed value keeps only the last) and which, and the text of one top-level
// member.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::json {

// Whether some object of `text`, at any depth, names one key twice (escapes decoded).
bool names_a_key_twice(std::string_view text);
// A key that some object of `text` names twice, for a reader's "duplicate field" text: of the
// first object to end with one, its first such key in byte order; none when there is none.
std::optional<std::string> key_named_twice(std::string_view text);

// The text of the member `key` at the top level of the object in `text` (the last one when it
// is named twice, the one a parse keeps); none when `text` is no object or has no such member.
// Values are skipped without a depth limit, so a text that did not parse for its depth is
// searched too, up to where it stops reading.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key);
// The text of the member `key` of the object in `text`, or of its member `path` further down
// (each an object's member), when that member's own text names a key twice; none when it does
// not or is not there. A parsed value kept only the last value of such a key.
std::optional<std::string_view> doubled_member_text(
    std::string_view text, std::string_view key, std::initializer_list<std::string_view> path = {});
// The text of the element `index` of the array in `text`; none when `text` is no array or is
// shorter.
std::optional<std::string_view> element_text(std::string_view text, std::size_t index);

// For walking down a text that may not be at hand (none: none comes back). The text at `path`
// below `text`, each step an object's member, as member_text finds it; none when a step is
// missing. With no path, `text` itself.
std::optional<std::string_view> member_text_at(std::optional<std::string_view> text,
                                               std::initializer_list<std::string_view> path);
// The text of the element `index`, as element_text finds it.
std::optional<std::string_view> element_text_at(std::optional<std::string_view> text,
                                                std::size_t index);

}  // namespace nuvra::json
