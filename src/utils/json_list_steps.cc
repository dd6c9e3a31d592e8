// Compact UUIDs and single string fields of list elements.
#include "utils/json_list_steps.h"

#include <utility>

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra {
namespace bj = boost::json;

std::optional<std::string> compact_uuid(std::string_view text) {
  std::string out;
  for (char c : trim(text)) {
    if (c == '-') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out.push_back(c);
  }
  if (out.size() != 32) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> collect_compact_uuids(const bj::array& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const bj::value& item : items) {
    if (!item.is_string()) return std::nullopt;
    auto id = compact_uuid(item.as_string());
    if (!id) return std::nullopt;
    out.push_back(std::move(*id));
  }
  return out;
}

std::optional<std::string> json_string_field(const bj::value& item, std::string_view key) {
  const bj::object* o = item.if_object();
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<std::string> json_id_field(const bj::value& item) {
  return json_string_field(item, "id");
}
std::optional<std::string> json_text_field(const bj::value& item) {
  return json_string_field(item, "text");
}
std::optional<std::string> json_label_field(const bj::value& item) {
  return json_string_field(item, "label");
}
std::optional<std::string> json_dedupe_key(const bj::value& item) {
  return json_string_field(item, "dedupeKey");
}

std::optional<std::string_view> content_part_text(const bj::value& part) {
  const bj::object* o = part.if_object();
  if (o == nullptr) return std::nullopt;
  const bj::value* type = o->if_contains("type");
  const bj::value* text = o->if_contains("text");
  if (type == nullptr || !type->is_string() || type->get_string() != "text") return std::nullopt;
  if (text == nullptr || !text->is_string()) return std::nullopt;
  return std::string_view(text->get_string());
}

}  // namespace nuvra
