// Small pure text and record functions other subsystems share.
#include "commands/capability_runtime/video_auto_edit/neighbour_text.h"

#include <boost/json/object.hpp>

#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

// Bytes of multi-byte UTF-8 characters are 0x80 or above and so give false, whatever the C locale.
bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

// Applying this twice changes nothing, so the functions below can pass on tags that are already
// normalised.
std::string replace_underscores_with_hyphens(std::string_view tag) {
  std::string out(trim(tag));
  for (char& c : out) c = c == '_' ? '-' : ascii_lower(c);
  return out;
}

std::string primary_locale_subtag(std::string_view tag) {
  std::string normal = replace_underscores_with_hyphens(tag);
  // Without a hyphen find gives npos, and substr then returns the whole tag.
  return normal.substr(0, normal.find('-'));
}

// The tests run from best to worst and the first match decides. With preferred "pt-BR" and default
// "en-US", candidate "pt_PT" ranks 1, "en-GB" ranks 3 and "fr" ranks 5. Without a preferred tag
// the best possible rank is 2.
int locale_match_rank(const std::optional<std::string>& preferred, std::string_view candidate,
                      std::string_view default_tag) {
  const std::string c = replace_underscores_with_hyphens(candidate);
  const std::string c_primary = primary_locale_subtag(c);
  if (preferred) {
    const std::string p = replace_underscores_with_hyphens(*preferred);
    if (c == p) return 0;
    const std::string p_primary = primary_locale_subtag(p);
    // The empty check keeps two tags without a language part from counting as the same language.
    if (!p_primary.empty() && p_primary == c_primary) return 1;
  }
  const std::string d = replace_underscores_with_hyphens(default_tag);
  if (c == d) return 2;
  const std::string d_primary = primary_locale_subtag(d);
  if (!d_primary.empty() && d_primary == c_primary) return 3;
  // Reached only when the default tag is not English itself, since the test above would have
  // matched.
  if (c_primary == "en") return 4;
  return 5;
}

// Everything but ASCII letters and digits is dropped, including each byte of a non-ASCII
// character: "Café 2" becomes "caf2".
std::string alnum_key(std::string_view text) {
  std::string out;
  for (char c : text)
    if (is_ascii_alnum(static_cast<unsigned char>(c))) out += ascii_lower(c);
  return out;
}

// Only "-" and "_" are removed; spaces, dots and non-ASCII bytes stay. "My_Tool-v2" becomes
// "mytoolv2".
std::string compact_key(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '-' && c != '_') out += ascii_lower(c);
  return out;
}

// Unlike alnum_key this decodes UTF-8, so letters and digits of other scripts survive. The
// apostrophe is kept too: "Don't!" becomes "don't".
std::string word_key(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Decoding moves i forward, which is what advances the loop.
    char32_t c = next_utf8_scalar(text, i);
    if (c < 0x80) {
      if (is_ascii_alnum(static_cast<unsigned char>(c)) || c == U'\'')
        out += ascii_lower(static_cast<char>(c));
    } else if (is_unicode_alphanumeric(c)) {
      append_lowercase(out, c);
    }
  }
  return out;
}

std::vector<std::string> fill_topic_templates(const std::vector<std::string>& templates,
                                              std::string_view topic) {
  std::vector<std::string> out;
  out.reserve(templates.size());
  for (const std::string& t : templates) {
    std::string filled = t;
    replace_all(filled, "{topic}", topic);
    out.push_back(std::move(filled));
  }
  return out;
}

// The whole first path segment is compared, so with root "pkg" the path "pkgs/a" is outside. A
// path without "/" counts as outside even if it equals the root, and an empty list gives false.
bool has_entry_outside_root(const std::vector<PackageEntry>& entries, std::string_view root) {
  for (const PackageEntry& entry : entries) {
    std::size_t slash = entry.path.find('/');
    if (slash == std::string::npos || std::string_view(entry.path).substr(0, slash) != root)
      return true;
  }
  return false;
}

// One bad call fails the whole batch, so the caller never gets a partial list. The output keeps
// the order of the input.
Result<std::vector<AssembledToolCall>> assemble_streamed_tool_calls(
    const std::vector<StreamedToolCall>& calls) {
  std::vector<AssembledToolCall> out;
  out.reserve(calls.size());
  for (const StreamedToolCall& call : calls) {
    if (!call.id) return fail("Nuvra Runtime streaming tool call ended without an id");
    if (!call.name) return fail("Nuvra Runtime streaming tool call ended without a name");
    AssembledToolCall assembled{*call.id, *call.name, boost::json::object()};
    // Blank arguments mean a call without parameters and leave the empty object in place; parsing
    // blank text would fail.
    if (!is_blank(call.arguments)) {
      auto parsed = json::parse(call.arguments);
      if (!parsed) return fail("Nuvra Runtime streaming tool call arguments were incomplete");
      assembled.arguments = std::move(*parsed);
    }
    out.push_back(std::move(assembled));
  }
  return out;
}

std::map<std::string, GroupMeans> group_means(const std::map<std::string, GroupSums>& groups) {
  std::map<std::string, GroupMeans> out;
  for (const auto& [key, sums] : groups) {
    GroupMeans means;
    means.count = sums.count;
    const double count = static_cast<double>(sums.count);
    for (int i = 0; i < 3; ++i) means.means[i] = sums.sums[i] / count;
    out.emplace(key, means);
  }
  return out;
}

// The map is walked in key order, so the events come out sorted by key, not in the order of
// removal.
std::vector<boost::json::value> removed_message_events(
    const boost::json::value& thread, const std::map<std::string, std::string>& gone,
    const ThreadChangeBuilder& build_change) {
  std::vector<boost::json::value> out;
  out.reserve(gone.size());
  for (const auto& [key, value] : gone)
    out.push_back(build_change("message_removed", thread, key, value));
  return out;
}

// Entries are tried in the map's key order. A trimmed key over 260 bytes rules its entry out,
// while a long value is only cut to 500.
std::optional<UsableSetting> first_usable_setting(const std::map<std::string, std::string>& map) {
  for (const auto& [key, value] : map) {
    std::string_view k = trim(key);
    if (k.empty() || k.size() > 260) continue;
    std::string_view v = truncate_chars(trim(value), 500);
    if (v.empty()) continue;
    return UsableSetting{std::string(k), std::string(v)};
  }
  return std::nullopt;
}

// Allowed are ASCII letters, digits, space, "-" and "_". A dot, a slash or any byte of a non-ASCII
// character gives true, and empty text gives false.
bool has_unsafe_name_byte(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (!is_ascii_alnum(b) && b != ' ' && b != '-' && b != '_') return true;
  }
  return false;
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
