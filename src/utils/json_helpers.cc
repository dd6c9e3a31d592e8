// Trimmed-text lookups over boost::json values and the config-or-environment text rule.
#include "utils/json_helpers.h"

#include <cstdlib>
#include <system_error>

#include <boost/json/value.hpp>

#include "utils/text.h"

namespace nuvra {

std::optional<double> json_number(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_double()) return value->get_double();
  if (value->is_int64()) return static_cast<double>(value->get_int64());
  if (value->is_uint64()) return static_cast<double>(value->get_uint64());
  return std::nullopt;
}

std::optional<std::vector<float>> json_numbers_as_f32(const boost::json::array& values) {
  std::vector<float> out;
  out.reserve(values.size());
  for (const boost::json::value& v : values) {
    const std::optional<double> n = json_number(&v);
    if (!n) return std::nullopt;
    out.push_back(static_cast<float>(*n));
  }
  return out;
}

namespace {

std::optional<std::string_view> trimmed_string_of(const boost::json::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const boost::json::string& s = v->get_string();
  const std::string_view t = trim(std::string_view(s.data(), s.size()));
  if (t.empty()) return std::nullopt;
  return t;
}

const boost::json::value* member_of(const boost::json::value& value, std::string_view key) {
  const boost::json::object* object = value.if_object();
  return object == nullptr ? nullptr : object->if_contains(key);
}

}  // namespace

std::optional<std::string> json_first_string_of_keys(const boost::json::value& value,
                                                     std::span<const std::string_view> pointers) {
  for (std::string_view pointer : pointers) {
    std::error_code ec;
    if (auto t = trimmed_string_of(value.find_pointer(pointer, ec))) return std::string(*t);
  }
  return std::nullopt;
}

std::optional<std::string> json_first_string_of_keys(
    const boost::json::value& value, std::initializer_list<std::string_view> pointers) {
  return json_first_string_of_keys(value, std::span<const std::string_view>(pointers));
}

std::optional<std::string> json_object_first_string_of_keys(
    const boost::json::value& value, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto t = trimmed_string_of(member_of(value, key))) return std::string(*t);
  }
  return std::nullopt;
}

std::optional<std::string> json_object_first_string_of_keys(
    const boost::json::value& value, std::initializer_list<std::string_view> keys) {
  return json_object_first_string_of_keys(value, std::span<const std::string_view>(keys));
}

std::optional<std::string> first_json_string_field(const boost::json::value& value,
                                                   std::optional<std::string_view> preferred,
                                                   std::span<const std::string_view> names) {
  if (!value.is_object()) return std::nullopt;
  if (preferred) {
    if (auto t = trimmed_string_of(member_of(value, *preferred))) return std::string(*t);
  }
  return json_object_first_string_of_keys(value, names);
}

std::optional<std::string> first_json_string_field(const boost::json::value& value,
                                                   std::optional<std::string_view> preferred,
                                                   std::initializer_list<std::string_view> names) {
  return first_json_string_field(value, preferred, std::span<const std::string_view>(names));
}

std::optional<std::string_view> json_object_trimmed_str(const boost::json::value& value,
                                                        std::string_view key) {
  return trimmed_string_of(member_of(value, key));
}

std::optional<std::string_view> optional_json_object_trimmed_str(const boost::json::value* value,
                                                                 std::string_view key) {
  if (value == nullptr) return std::nullopt;
  return json_object_trimmed_str(*value, key);
}

std::optional<std::string> json_object_trimmed_string(const boost::json::value& value,
                                                      std::string_view key) {
  if (auto t = json_object_trimmed_str(value, key)) return std::string(*t);
  return std::nullopt;
}

std::string json_pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

const boost::json::value* json_at_pointer(const boost::json::value& value,
                                          std::string_view pointer) {
  std::error_code ec;
  return value.find_pointer(pointer, ec);
}

boost::json::value text_or_null(const std::optional<std::string>& text) {
  return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

boost::json::value json_result_or_default(Result<boost::json::value> parsed,
                                          boost::json::value fallback) {
  return parsed ? std::move(*parsed) : std::move(fallback);
}

std::optional<std::string> read_config_text_or_env(const boost::json::value* config,
                                                   std::string_view member) {
  if (config == nullptr) return std::nullopt;
  const boost::json::value* field = member_of(*config, member);
  if (field == nullptr) return std::nullopt;
  if (field->is_string()) {
    if (auto t = trimmed_string_of(field)) return std::string(*t);
    return std::nullopt;
  }
  if (!field->is_object()) return std::nullopt;
  const auto source = json_object_trimmed_str(*field, "source");
  if (!source || ascii_lowercase(*source) != "env") return std::nullopt;
  const auto name = json_object_trimmed_str(*field, "id");
  if (!name) return std::nullopt;
  // A name with "=" or NUL cannot be a variable name; getenv would misread it.
  if (name->find('=') != std::string_view::npos || name->find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const char* env = std::getenv(std::string(*name).c_str());
  if (env == nullptr) return std::nullopt;
  const std::string_view text(env);
  if (!is_valid_utf8(text) || is_blank(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace nuvra
