// The shared list filters.
#include "domain/shared_helpers/list_filters.h"

#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {

namespace bj = boost::json;
namespace fs = std::filesystem;

bool dedupe_case_insensitive(std::string_view text, std::set<std::string>& seen) {
  if (text.empty()) return false;
  return seen.insert(lowercase_unicode(text)).second;
}

bool dedupe_by_first_string_field(const bj::value& value, const std::vector<std::string>& candidate_keys,
                                  std::set<std::string>& seen) {
  // The first candidate that is a text decides, even a blank one (which then drops the value).
  std::optional<std::string> key;
  for (const std::string& candidate : candidate_keys) {
    if ((key = json_string_member(value, candidate))) break;
  }
  if (!key) key = json::write(value);
  std::string_view trimmed = trim(*key);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string normal = lowercase_unicode(trimmed);
  if (normal.empty()) return false;
  return seen.insert(std::move(normal)).second;
}

bool optional_string_field_equals(const std::optional<std::string>& field, std::string_view text) {
  return field && *field == text;
}

std::optional<bj::value> clone_json_value_field(const std::optional<bj::value>& field) { return field; }

bool is_plain_directory(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && fs::is_directory(status) && !fs::is_symlink(status);
}

std::optional<std::string> json_string_member(const bj::value& value, std::string_view key) {
  const bj::object* o = value.if_object();
  const bj::value* m = o ? o->if_contains(key) : nullptr;
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

}  // namespace nuvra::domain::shared_helpers
