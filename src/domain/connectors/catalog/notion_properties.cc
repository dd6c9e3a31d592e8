/*
 * Turns the JSON properties of a Notion page into short plain values. The page's properties are
 * taken in sorted name order; for each one the "type" text is read, and the member named after
 * that type goes to one dispatcher that picks the converter. Formula and rollup values carry an
 * inner "type" of their own, and an array rollup sends its elements back through the dispatcher,
 * so conversion can recurse. Lookups go through helpers that accept a value of any kind, so
 * converters need no check that their input is an object. The functions share no mutable state.
 */
#include "domain/connectors/catalog/notion_properties.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// Gives null both when the value is not an object and when the key is absent, so callers can chain
// lookups without checking the kind. The pointer refers into `value` and lives only as long as it
// does.
const bj::value* member(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// The view points into the JSON string, so it must not outlive `value`. A member of another kind,
// JSON null included, counts as absent.
std::optional<std::string_view> text_member(const bj::value& value, std::string_view key) {
  const bj::value* v = member(value, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

const bj::value& member_or_null(const bj::value& value, std::string_view key) {
  // Static, because the function returns a reference that must stay valid after the call.
  static const bj::value null_value;
  const bj::value* v = member(value, key);
  return v ? *v : null_value;
}

// The first 50 elements mapped, nulls dropped; null when the value is no array.
template <class Map>
bj::value flatten_list(const bj::value& list, Map map) {
  if (!list.is_array()) return nullptr;
  bj::array out;
  const bj::array& in = list.get_array();
  // The limit counts input elements, not kept ones: if 3 of the first 50 map to null, the result
  // has 47 and element 51 is not pulled in to fill the gap.
  for (std::size_t i = 0; i < in.size() && i < kNotionListLimit; ++i) {
    bj::value item = map(in[i]);
    if (!item.is_null()) out.push_back(std::move(item));
  }
  return out;
}

// The views point at the keys inside `properties`, so the object must stay alive and unchanged
// while the names are in use. The order is by bytes, which puts "Z" before "a".
std::vector<std::string_view> sorted_names(const bj::object& properties) {
  std::vector<std::string_view> names;
  names.reserve(properties.size());
  for (const auto& m : properties) names.push_back(m.key());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string notion_rich_text_plain(const bj::value& rich_text) {
  std::string out;
  if (!rich_text.is_array()) return out;
  for (const bj::value& piece : rich_text.get_array()) {
    if (auto text = text_member(piece, "plain_text")) out += *text;
  }
  return out;
}

bj::value cap_notion_text(std::string_view text) {
  if (text.empty()) return nullptr;
  const std::string_view kept = truncate_chars(text, kNotionTextLimit);
  // truncate_chars yields a view of the kept text, so an equal byte size means that nothing was
  // cut and no ellipsis is due.
  if (kept.size() == text.size()) return bj::value(text);
  return bj::value(std::string(kept) + "\xE2\x80\xA6");
}

bj::value notion_option_name(const bj::value& option) {
  if (auto name = text_member(option, "name")) return bj::value(*name);
  return nullptr;
}

bj::value flatten_notion_date(const bj::value& date) {
  const auto start = text_member(date, "start");
  if (!start) return nullptr;
  // An "end" of JSON null is not a string, so a single day gives just the start text, while a
  // range gives an object with both ends.
  if (const auto end = text_member(date, "end"))
    return bj::object{{"start", *start}, {"end", *end}};
  return bj::value(*start);
}

bj::value flatten_notion_file(const bj::value& file) {
  const std::string_view name = text_member(file, "name").value_or("");
  // Only an external file's link is kept. A file with its link under "file" falls through to its
  // bare name, or to null when it has none.
  if (const bj::value* external = member(file, "external"); external && external->is_object()) {
    if (const auto url = text_member(*external, "url")) {
      return bj::object{{"name", name}, {"url", *url}};
    }
  }
  if (!name.empty()) return bj::value(name);
  return nullptr;
}

bj::value flatten_notion_user(const bj::value& user) {
  // A blank name such as "  " is passed over for the id, which is wrapped in an object so that a
  // reader can tell an id from a name.
  if (const auto name = text_member(user, "name"); name && !is_blank(*name))
    return bj::value(*name);
  if (const auto id = text_member(user, "id")) return bj::object{{"id", *id}};
  return nullptr;
}

bj::value flatten_notion_relation(const bj::value& relation) {
  return flatten_list(relation, [](const bj::value& e) { return member_or_null(e, "id"); });
}

bj::value flatten_notion_files(const bj::value& files) {
  return flatten_list(files, [](const bj::value& e) { return flatten_notion_file(e); });
}

bj::value flatten_notion_multi_select(const bj::value& options) {
  return flatten_list(options, [](const bj::value& e) { return notion_option_name(e); });
}

bj::value flatten_notion_people(const bj::value& people) {
  return flatten_list(people, [](const bj::value& e) { return flatten_notion_user(e); });
}

bj::value flatten_notion_formula_value(const bj::value& formula) {
  const auto type = text_member(formula, "type");
  if (!type) return nullptr;
  // The result sits under a key named by the type itself: {"type":"number","number":4} gives 4.
  // Types other than date and string are copied through as they are.
  const bj::value& result = member_or_null(formula, *type);
  if (*type == "date") return flatten_notion_date(result);
  if (*type == "string") return result.is_string() ? cap_notion_text(result.get_string()) : nullptr;
  return result;
}

bj::value flatten_notion_rollup_value(const bj::value& rollup) {
  // Each element of an array rollup is a typed value like a property, so it goes back through the
  // dispatcher. Other rollups have the same shape as a formula result and share its code.
  if (text_member(rollup, "type") == "array") {
    return flatten_list(member_or_null(rollup, "array"), [](const bj::value& e) {
      const auto type = text_member(e, "type");
      return type ? flatten_notion_property_value(*type, member_or_null(e, *type))
                  : bj::value(nullptr);
    });
  }
  return flatten_notion_formula_value(rollup);
}

bj::value flatten_notion_unique_id(const bj::value& unique_id) {
  const bj::value* number = member(unique_id, "number");
  if (number == nullptr) return nullptr;
  bj::value whole;
  if (number->is_int64() || number->is_uint64()) {
    whole = *number;
  } else if (number->is_double() && std::isfinite(number->get_double()) &&
             number->get_double() == std::floor(number->get_double()) &&
             std::fabs(number->get_double()) < 9.0e15) {
    whole = static_cast<std::int64_t>(number->get_double());
  } else {
    return nullptr;
  }
  if (const auto prefix = text_member(unique_id, "prefix"); prefix && !prefix->empty()) {
    return bj::value(std::string(*prefix) + "-" + bj::serialize(whole));
  }
  return whole;
}

bj::value flatten_notion_property_value(std::string_view type, const bj::value& value) {
  if (type == "title" || type == "rich_text") return cap_notion_text(notion_rich_text_plain(value));
  if (type == "url" || type == "email" || type == "phone_number" || type == "created_time" ||
      type == "last_edited_time") {
    return value.is_string() ? cap_notion_text(value.get_string()) : nullptr;
  }
  // Copied without a check of the kind, so an unset number stays null.
  if (type == "number" || type == "checkbox") return value;
  if (type == "select" || type == "status") return notion_option_name(value);
  if (type == "multi_select") return flatten_notion_multi_select(value);
  if (type == "date") return flatten_notion_date(value);
  if (type == "people") return flatten_notion_people(value);
  if (type == "relation") return flatten_notion_relation(value);
  if (type == "files") return flatten_notion_files(value);
  if (type == "created_by" || type == "last_edited_by") return flatten_notion_user(value);
  if (type == "formula") return flatten_notion_formula_value(value);
  if (type == "rollup") return flatten_notion_rollup_value(value);
  if (type == "unique_id") return flatten_notion_unique_id(value);
  if (type == "verification") return member_or_null(value, "state");
  return nullptr;
}

bj::value notion_property_summary(std::string_view name, const bj::value& property) {
  const auto type = text_member(property, "type");
  // Without a string "type" the text "unknown" is used for the lookup as well; the dispatcher has
  // no such case, so the value is null.
  const std::string_view type_text = type.value_or("unknown");
  bj::value value = nullptr;
  if (property.is_object()) {
    value = flatten_notion_property_value(type_text, member_or_null(property, type_text));
  }
  return bj::object{{"name", name}, {"type", type_text}, {"value", std::move(value)}};
}

bj::value notion_page_properties(const bj::value& page) {
  bj::array out;
  const bj::value* properties = member(page, "properties");
  if (properties == nullptr || !properties->is_object()) return out;
  const bj::object& all = properties->get_object();
  for (std::string_view name : sorted_names(all)) {
    // Checked after sorting, so which properties survive depends on their names and not on their
    // order in the JSON.
    if (out.size() >= kNotionPropertyLimit) break;
    out.push_back(notion_property_summary(name, all.at(name)));
  }
  return out;
}

bool notion_properties_truncated(const bj::value& page) {
  const bj::value* properties = member(page, "properties");
  if (properties == nullptr || !properties->is_object()) return false;
  const bj::object& all = properties->get_object();
  if (all.size() > kNotionPropertyLimit) return true;
  return std::any_of(all.begin(), all.end(), [](const auto& m) {
    // Only a JSON true counts; a missing or non-boolean "has_more" does not set the flag.
    const bj::value* more = member(m.value(), "has_more");
    return more && more->is_bool() && more->get_bool();
  });
}

}  // namespace nuvra::domain::connectors::catalog
