// Sensitive text markers.
#include "domain/connection_actions/sensitive_text.h"

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::connection_actions {

namespace {

// Scans texts and JSON values for markers and path shapes that must not be kept or shown. The
// marker tests lower-case the text once and look for fixed lower-case substrings, while the path
// test reads the text as given. The JSON walk applies the strict text test to string values and
// judges keys by a list of its own. The label and reference tests add length and alphabet rules.
// No state is shared, so the calls need no order.
bool contains_any(std::string_view lower, std::initializer_list<std::string_view> markers) {
  for (std::string_view m : markers) {
    if (lower.find(m) != std::string_view::npos) return true;
  }
  return false;
}

bool delimiter(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case ' ':
    case '"':
    case '\'':
    case '(':
    case ':':
    case '=':
    case '[':
    case '{':
      return true;
    default:
      return false;
  }
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool holds_path(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i > 0 && !delimiter(t[i - 1])) continue;
    if (t[i] == '/' && i + 1 < t.size()) {
      const char n = t[i + 1];
      if (n != '\0' && n != '\t' && n != '\n' && n != '\f' && n != '\r' && n != ' ' && n != '/') {
        return true;
      }
    }
    if (ascii_letter(t[i]) && i + 2 < t.size() && t[i + 1] == ':' &&
        (t[i + 2] == '\\' || t[i + 2] == '/')) {
      return true;
    }
    if (t[i] == '\\' && i + 2 < t.size() && t[i + 1] == '\\' &&
        (ascii_letter(t[i + 2]) || (t[i + 2] >= '0' && t[i + 2] <= '9'))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool contains_sensitive_marker(std::string_view text) {
  return contains_any(ascii_lowercase(text),
                      {"http://", "https://", "bearer ", "token=", "token:", "password",
                       "credentialvalue", "providerbody", "providerheader"});
}

bool contains_sensitive_catalog_text(std::string_view text) {
  if (contains_any(ascii_lowercase(text),
                   {"bearer ", "access_token", "refresh_token",
                    "authorization:", "cookie:", "set-cookie:", "token=", "credential=", "account_",
                    "user_", "project_", "cursor_"})) {
    return true;
  }
  return holds_path(text);
}

// Recurses depth first and stops at the first hit. "example" must equal the whole key, while
// "credential" may stand anywhere in it, so "my_credential_id" matches. Numbers, booleans and null
// never match.
bool schema_contains_sensitive_content(const boost::json::value& v) {
  if (v.is_string()) return contains_sensitive_catalog_text(v.as_string());
  if (v.is_array()) {
    for (const auto& item : v.as_array()) {
      if (schema_contains_sensitive_content(item)) return true;
    }
    return false;
  }
  if (!v.is_object()) return false;
  for (const auto& entry : v.as_object()) {
    const std::string key = ascii_lowercase(entry.key());
    if (key == "examples" || key == "example" || key == "set-cookie" || key == "cookie" ||
        contains_any(key, {"access_token", "refresh_token", "authorization", "credential"})) {
      return true;
    }
    if (schema_contains_sensitive_content(entry.value())) return true;
  }
  return false;
}

namespace {

// Empty text returns true here, so both callers test for emptiness themselves.
bool label_chars(std::string_view text) {
  for (char c : text) {
    const bool ok =
        ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool is_safe_token(std::string_view text) {
  return !text.empty() && text.size() <= 256 && label_chars(text);
}

bool is_safe_reference(std::string_view text) {
  // Six bytes is the length of the bare prefix "nuvra-", the shortest text that can pass.
  if (text.size() < 6 || text.size() > 512) return false;
  if (!text.starts_with("nuvra-") && !text.starts_with("connection-operation:")) return false;
  return !contains_sensitive_marker(text);
}

bool is_safe_public_label(std::string_view text) {
  return !text.empty() && text.size() <= 512 && label_chars(text) &&
         !contains_sensitive_marker(text);
}

bool is_consistent_outcome_pair(std::string_view status, std::string_view outcome) {
  // A status outside these four pairs with no outcome at all.
  if (status == "failed") return outcome == "blocked" || outcome == "unknown";
  if (status == "succeeded") return outcome == "published" || outcome == "executed";
  if (status == "cancelled") return outcome == "cancelled";
  if (status == "pending") return outcome == "pending";
  return false;
}

}  // namespace nuvra::domain::connection_actions
