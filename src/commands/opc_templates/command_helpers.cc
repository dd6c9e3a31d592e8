/*
 * Picks the first usable text out of a JSON object, and checks whether a text can serve as a
 * single path component.
 */
#include "commands/opc_templates/command_helpers.h"

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::commands::opc_templates {

std::optional<std::string> first_non_blank_text(const boost::json::value& value,
                                                std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    // A member that is missing, not a text or blank does not end the search; the next key gets its
    // turn.
    const boost::json::value* v = value.as_object().if_contains(key);
    if (v && v->is_string() && !is_blank(v->as_string())) return std::string(trim(v->as_string()));
  }
  return std::nullopt;
}

bool is_safe_name(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  // Checked byte by byte, so the bytes of a non-ASCII UTF-8 character fail too.
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace nuvra::commands::opc_templates
