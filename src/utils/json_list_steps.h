// Element steps that features below and above the domain run inside their own list passes:
// compact UUIDs, single string fields of objects and the text of a chat content part. The strict
// step gives the whole list or nothing; the rest never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra {

// Trimmed, "-" removed, ASCII lower-cased; accepted only as exactly 32 hexadecimal digits.
std::optional<std::string> compact_uuid(std::string_view text);
// Every element a string with an accepted compact UUID; nothing when any element is not.
std::optional<std::vector<std::string>> collect_compact_uuids(const boost::json::array& items);

// An object's string member `key`, as stored; nothing for a non-object or another kind.
std::optional<std::string> json_string_field(const boost::json::value& item, std::string_view key);
// An object's string member `id`, `text` or `label`; nothing for anything else.
std::optional<std::string> json_id_field(const boost::json::value& item);
std::optional<std::string> json_text_field(const boost::json::value& item);
std::optional<std::string> json_label_field(const boost::json::value& item);
// A copy of an object's string member "dedupeKey"; nothing for anything else.
std::optional<std::string> json_dedupe_key(const boost::json::value& item);
// The string "text" of a chat content part, an object whose "type" is the string "text";
// nothing for any other value. The view points into `part`.
std::optional<std::string_view> content_part_text(const boost::json::value& part);

}  // namespace nuvra
