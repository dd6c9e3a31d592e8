// Bounded redacting copy of chat JSON and the helpers around it.
#include "domain/chat_store/json_compaction.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>
#include <vector>

#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::chat_store {
namespace fs = std::filesystem;

namespace {

// Makes bounded, redacted copies of chat JSON and holds small helpers for text, names and files.
// compact_json_for_storage walks a value recursively: strings are judged by
// contains_secret_assignment, object members by their key first. Members are visited in the order
// sorted_members gives, so which ones survive the entry limit does not depend on insertion order;
// its pointers reach into the object and hold only while that stays unchanged. The line, array and
// excerpt helpers use the same marker test without the key rules. No function keeps state between
// calls.
std::vector<const boost::json::key_value_pair*> sorted_members(const boost::json::object& o) {
  std::vector<const boost::json::key_value_pair*> out;
  out.reserve(o.size());
  for (const auto& kv : o) out.push_back(&kv);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  return out;
}

// The first key with a non-blank string wins, so {"text": " ", "content": "a"} gives "a". Nothing
// usable gives nullopt, which lets text_of_parts skip the part without adding a separator.
std::optional<std::string> text_of_part_object(const boost::json::object& part) {
  for (std::string_view key : {"text", "content", "markdown"}) {
    const boost::json::value* v = part.if_contains(key);
    if (v == nullptr || !v->is_string()) continue;
    std::string_view text = trim(std::string_view(v->as_string()));
    if (!text.empty()) return std::string(text);
  }
  return std::nullopt;
}

}  // namespace

bool contains_secret_assignment(std::string_view text) {
  // Markers must be written in lower case, because they are looked up in the lowercased text. One
  // found anywhere is enough; no value has to follow it.
  static constexpr std::array<std::string_view, 11> kMarkers = {
      "bearer ",        "authorization:", "password=", "passwd=", "token=",  "access_token=",
      "refresh_token=", "api_key=",       "apikey=",   "secret=", "session="};
  const std::string lower = ascii_lowercase(text);
  for (std::string_view m : kMarkers) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

// Replaces a whole line when it holds a marker and adds to `masked` without resetting it, so a
// caller can sum over several texts. "a\ntoken=x\n" split at "\n" gives two lines, or a third,
// empty one with keep_empty_last. Empty text gives no line or one empty line in the same way.
std::vector<std::string> mask_credential_lines(std::string_view text, char separator,
                                               bool keep_empty_last, std::size_t& masked) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    // Without another separator find returns npos, which min turns into the text's end. After a
    // trailing separator start equals the size, which find and substr both accept.
    const std::size_t end = std::min(text.find(separator, start), text.size());
    const std::string_view line = text.substr(start, end - start);
    const bool last = end == text.size();
    if (last && line.empty() && !keep_empty_last) break;
    if (contains_secret_assignment(line)) {
      lines.emplace_back(kMaskedCredentialLine);
      ++masked;
    } else {
      lines.emplace_back(line);
    }
    if (last) break;
    start = end + 1;
  }
  return lines;
}

// Calls redact_json_array for arrays, which calls back here for each item, so nested arrays are
// reached too. A string with a marker is replaced whole, not just the part that matched.
boost::json::value redact_json_value_secrets(const boost::json::value& value) {
  if (value.is_string() && contains_secret_assignment(value.get_string())) {
    return boost::json::value(kRedacted);
  }
  if (value.is_array()) return redact_json_array(value.get_array());
  return value;
}

boost::json::array redact_json_array(const boost::json::array& items) {
  boost::json::array out;
  out.reserve(items.size());
  for (const boost::json::value& item : items) out.push_back(redact_json_value_secrets(item));
  return out;
}

// The limit counts excerpts, not items looked at: blank strings and other kinds do not use it up.
std::vector<std::string> redacted_text_excerpts(const boost::json::array& items,
                                                std::size_t limit) {
  std::vector<std::string> out;
  for (const boost::json::value& item : items) {
    if (out.size() >= limit) break;
    if (!item.is_string()) continue;
    const std::string_view text = trim(item.get_string());
    if (text.empty()) continue;
    // Tested on the full text before the cut, so a marker beyond character 260 still redacts the
    // excerpt.
    if (contains_secret_assignment(text)) {
      out.emplace_back(kRedacted);
    } else {
      out.emplace_back(truncate_chars(text, 260));
    }
  }
  return out;
}

// Exempts plain counters from the key rule, which would otherwise catch them for containing
// "token". The name must match exactly and the value be an integer from 0 to 10000000;
// "inputTokens" with a string falls through and is redacted.
bool is_token_count_field(std::string_view key, const boost::json::value& value) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "inputTokens",       "totalTokens",           "outputTokens",          "reasoningTokens",
      "cachedInputTokens", "originalTokenEstimate", "projectedTokenEstimate"};
  if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) return false;
  if (value.is_int64()) return value.as_int64() >= 0 && value.as_int64() <= 10000000;
  if (value.is_uint64()) return value.as_uint64() <= 10000000;
  return false;
}

// The listed words count anywhere in the key, the four below only as the entire key: "rawText"
// stays readable while "raw" does not.
bool is_sensitive_json_key(std::string_view key) {
  const std::string lower = ascii_lowercase(key);
  for (std::string_view word :
       {"token", "secret", "apikey", "api_key", "authorization", "cookie", "password"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return lower == "raw" || lower == "stderr" || lower == "payload" || lower == "rawpayload";
}

boost::json::value compact_json_for_storage(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::string: {
      std::string_view s = value.as_string();
      // Must come before the length check and the cut; otherwise a marker behind the cut would go
      // unnoticed and the start of the string would be kept.
      if (contains_secret_assignment(s)) return boost::json::string(kRedacted);
      if (char_count(s) <= kCompactStringChars) return value;
      std::string cut(truncate_chars(s, kCompactStringChars));
      // The limit is in characters, not bytes, and the mark comes on top of it, so a cut string is
      // longer than the limit by the mark.
      cut += kTruncatedMark;
      return boost::json::string(cut);
    }
    case boost::json::kind::array: {
      const auto& a = value.as_array();
      boost::json::array out;
      // Entries past the limit are dropped without a trace, unlike in objects, where
      // _truncatedKeys tells how many are gone.
      const std::size_t n = std::min(a.size(), kCompactEntries);
      out.reserve(n);
      for (std::size_t i = 0; i < n; ++i) out.push_back(compact_json_for_storage(a[i]));
      return out;
    }
    case boost::json::kind::object: {
      const auto& o = value.as_object();
      boost::json::object out;
      std::size_t visited = 0;
      for (const auto* kv : sorted_members(o)) {
        if (visited == kCompactEntries) break;
        // Redacted members count as well, which keeps the subtraction for _truncatedKeys exact.
        ++visited;
        std::string_view key = kv->key();
        const boost::json::value& v = kv->value();
        // Flags such as secretsIncluded say what a copy holds and must stay readable.
        if (v.is_bool() && key.size() > 7 && key.ends_with("Included")) {
          out[key] = v;
        } else if (is_token_count_field(key, v)) {
          out[key] = v;
        } else if (!is_sensitive_json_key(key)) {
          out[key] = compact_json_for_storage(v);
        } else {
          // The value is replaced whatever its kind, and nothing below it is visited.
          out[key] = kRedacted;
        }
      }
      if (o.size() > kCompactEntries) {
        // Added after the loop, so a truncated object holds one member more than the limit. Three
        // members too many give 3.
        out["_truncatedKeys"] = static_cast<std::int64_t>(o.size() - kCompactEntries);
      }
      return out;
    }
    default:
      return value;
  }
}

// Serializes the entire value to measure it, so a call costs as much as writing the JSON; the
// result is in bytes.
std::size_t json_serialized_len(const boost::json::value& value) {
  return json::write(value).size();
}

std::string chat_store_json_text(const boost::json::value& value) { return json::write(value); }

Status write_projection_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("创建投影目录失败({}): {}", path.parent_path().string(), ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Brings out errors that buffering would hide until the stream closes. The check below then
  // covers a failed open, write and flush together.
  if (out) out.flush();
  if (!out) {
    return fail("写入投影文件失败({}): {}", path.string(),
                std::error_code(errno, std::generic_category()).message());
  }
  return ok();
}

// Only the text is trimmed; the fallback is returned as given.
std::string name_or_default(std::string_view text, std::string_view fallback) {
  std::string_view t = trim(text);
  return std::string(t.empty() ? fallback : t);
}

// Case matters, and an unknown or empty state counts as still running.
bool is_terminal_chat_run_state(std::string_view state) {
  std::string_view s = trim(state);
  return s == "error" || s == "blocked" || s == "complete" || s == "cancelled";
}

// "Ab c/é!" becomes "Ab-c---" and then "Ab-c". Case is kept and inner runs of "-" are not merged.
// Text without any ASCII letter, digit or "_" ends up empty, so callers must expect that.
std::string storage_slug(std::string_view text) {
  std::string out;
  for (char c : trim(text)) {
    // A character, not a byte, becomes one "-": continuation bytes add nothing.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(keep ? c : '-');
  }
  auto strip = [](std::string& s) {
    const auto first = s.find_first_not_of('-');
    if (first == std::string::npos) {
      s.clear();
      return;
    }
    s = s.substr(first, s.find_last_not_of('-') - first + 1);
  };
  strip(out);
  // Only ASCII is left by now, so the cut cannot split a character. It can leave a "-" at the end,
  // hence the second strip.
  if (out.size() > 96) out.resize(96);
  strip(out);
  return out;
}

// Accepts a bare string, one part object or an array of them. Array elements that are not objects
// are skipped, even strings: ["a", {"text": "b"}] gives "b".
std::string text_of_parts(const boost::json::value& parts) {
  if (parts.is_string()) return std::string(trim(std::string_view(parts.as_string())));
  if (const auto* o = parts.if_object()) return text_of_part_object(*o).value_or("");
  const auto* a = parts.if_array();
  if (a == nullptr) return "";
  std::string out;
  for (const auto& e : *a) {
    const auto* o = e.if_object();
    if (o == nullptr) continue;
    auto text = text_of_part_object(*o);
    if (!text) continue;
    if (!out.empty()) out += "\n\n";
    out += *text;
  }
  return out;
}

}  // namespace nuvra::domain::chat_store
