// The workflow value schema check.
#include "domain/workflow/value_schema_check.h"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json/value.hpp>

namespace nuvra::domain::workflow {

void check_value_against_schema(const boost::json::value& value, const boost::json::value& schema,
                                std::string_view path, std::vector<std::string>& messages) {
  if (!schema.is_object()) return;
  const auto& s = schema.get_object();
  const auto* type_value = s.if_contains("type");
  // A "type" given as an array of names is not a string and so puts no constraint on the value.
  if (type_value == nullptr || !type_value->is_string()) return;
  const std::string_view type = type_value->get_string();
  // Returns void, which lets the container branches write `return wrong()` and stop before they
  // read the value as a type it does not have.
  auto wrong = [&] { messages.push_back(fmt::format("{} 应为 {}", path, type)); };
  if (type == "array") {
    if (!value.is_array()) return wrong();
    if (const auto* items = s.if_contains("items")) {
      const auto& a = value.get_array();
      // The index becomes part of the path: element 2 of "$.nodeInput" is reported as
      // "$.nodeInput[2]".
      for (std::size_t i = 0; i < a.size(); ++i) {
        check_value_against_schema(a[i], *items, fmt::format("{}[{}]", path, i), messages);
      }
    }
  } else if (type == "boolean") {
    if (!value.is_bool()) wrong();
  } else if (type == "integer") {
    // 3.0 is read as a double and so is not an integer.
    if (!value.is_int64() && !value.is_uint64()) wrong();
  } else if (type == "number") {
    // Holds for signed, unsigned and double values alike, so 3 passes both "integer" and "number".
    if (!value.is_number()) wrong();
  } else if (type == "string") {
    if (!value.is_string()) wrong();
  } else if (type == "object") {
    if (!value.is_object()) return wrong();
    const auto& o = value.get_object();
    if (const auto* required = s.if_contains("required"); required && required->is_array()) {
      // Tests presence alone: a required member that is null passes here and is judged by its
      // property schema, if it has one. Entries that are not strings are skipped.
      for (const auto& key : required->get_array()) {
        if (key.is_string() && !o.contains(key.get_string())) {
          messages.push_back(
              fmt::format("{} 缺少必填字段 {}", path, std::string_view(key.get_string())));
        }
      }
    }
    if (const auto* properties = s.if_contains("properties");
        properties && properties->is_object()) {
      // Sorting makes the message order depend on the names and not on how the schema lists them.
      // The views point into the schema's keys, which outlive this loop.
      std::vector<std::string_view> names;
      for (const auto& member : properties->get_object()) names.push_back(member.key());
      std::sort(names.begin(), names.end());
      for (std::string_view name : names) {
        // An absent property is no violation at this point, since "required" has reported it if it
        // was needed. Members of the value that the schema does not name are not looked at.
        if (const auto* member = o.if_contains(name)) {
          check_value_against_schema(*member, properties->get_object().at(name),
                                     fmt::format("{}.{}", path, name), messages);
        }
      }
    }
  }
}

}  // namespace nuvra::domain::workflow
