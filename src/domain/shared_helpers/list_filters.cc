// The shared list filters.
#include "domain/shared_helpers/list_filters.h"

#include <charconv>
#include <cmath>

#include <boost/json.hpp>

#include "domain/chat_store/snapshot_rows.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {

namespace bj = boost::json;
namespace fs = std::filesystem;

bool dedupe_case_insensitive(std::string_view text, std::set<std::string>& seen) {
  if (text.empty()) return false;
  // insert reports true only for a new entry: "Alpha" stores "alpha" and is kept, then "ALPHA"
  // folds to the same text and is refused.
  return seen.insert(lowercase_unicode(text)).second;
}

bool dedupe_by_first_string_field(const bj::value& value, const std::vector<std::string>& candidate_keys,
                                  std::set<std::string>& seen) {
  // The first candidate that is a text decides, even a blank one (which then drops the value).
  std::optional<std::string> key;
  for (const std::string& candidate : candidate_keys) {
    // The assignment is the test: a candidate that is missing or not a text gives nullopt and the
    // search moves on, so {"url": 7, "id": "x"} is keyed by "x".
    if ((key = json_string_member(value, candidate))) break;
  }
  if (!key) key = json::write(value);
  // A view into key, which must stay alive and unchanged until the lower-cased copy is made.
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
  // symlink_status describes the link itself, where status would follow it and report a linked
  // folder as a directory.
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && fs::is_directory(status) && !fs::is_symlink(status);
}

std::optional<std::string> json_string_member(const bj::value& value, std::string_view key) {
  const bj::object* o = value.if_object();
  const bj::value* m = o ? o->if_contains(key) : nullptr;
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

bj::array expand_session_details(bj::array values, storage::Connection& c,
                                 std::string_view snapshot_id) {
  for (bj::value& value : values) {
    const bj::object* o = value.if_object();
    const bj::value* session = o ? o->if_contains("session") : nullptr;
    const bj::object* s = session ? session->if_object() : nullptr;
    const bj::value* id = s ? s->if_contains("id") : nullptr;
    // Entries of any other shape stay in place untouched, so the list keeps its length and order.
    if (!id || !id->is_string()) continue;
    // A detail that cannot be read leaves the summary standing; the snapshot still loads.
    auto detail = chat_store::load_chat_session_detail(c, snapshot_id, id->get_string());
    // The outer check is for a failed load, the inner one for a missing row. The assignment
    // destroys the object that o, s and id point into, so none of them may be used after it.
    if (detail && *detail) value = std::move(**detail);
  }
  return values;
}

bj::array drop_excluded_tracks(bj::array values, const bj::array& excluded) {
  if (excluded.empty()) return values;
  bj::array kept;
  kept.reserve(values.size());
  for (bj::value& value : values) {
    const bj::object* o = value.if_object();
    const bj::value* track = o ? o->if_contains("trackId") : nullptr;
    // A missing member and a value that is not an object both become null, so a null in the
    // excluded list drops them too.
    const bj::value id = track ? *track : bj::value(nullptr);
    bool drop = false;
    for (const bj::value& e : excluded) {
      // A float never equals an integer here, whatever their values.
      const bool same_kind = id.is_double() == e.is_double();
      if (same_kind && id == e) {
        drop = true;
        break;
      }
    }
    if (!drop) kept.push_back(std::move(value));
  }
  return kept;
}

namespace {

std::optional<double> numeric_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_number()) return v->to_number<double>();
  if (!v->is_string()) return std::nullopt;
  const std::string_view t = trim(v->get_string());
  double out = 0;
  // The whole trimmed text must be a number: "1.5" is read, "1.5s" stops early and gives nothing.
  // from_chars also accepts "nan", which the window test then rejects.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return out;
}

}  // namespace

bj::array keep_in_time_window(bj::array values, double start_ms, double end_ms) {
  bj::array kept;
  kept.reserve(values.size());
  for (bj::value& value : values) {
    // A value that is not an object keeps 0 for both times, so it passes only when the window
    // contains 0.
    double start = 0, end = 0;
    if (const bj::object* o = value.if_object()) {
      start = numeric_member(*o, "startSeconds").value_or(0) * 1000;
      const auto end_seconds = numeric_member(*o, "endSeconds");
      // Without an end the range is a single point: a start of 1.5 gives 1500 to 1500, which lies
      // in a window of 1000 to 2000.
      end = end_seconds ? *end_seconds * 1000 : start;
    }
    // Two ranges touch when each ends no earlier than the other starts. Any comparison with NaN is
    // false, so such times fall out here without a check of their own.
    if (end >= start_ms && end_ms >= start) kept.push_back(std::move(value));
  }
  return kept;
}

std::vector<std::string> collect_string_ids(const bj::array& values) {
  std::vector<std::string> ids;
  for (const bj::value& value : values) {
    const bj::object* o = value.if_object();
    const bj::value* id = o ? o->if_contains("id") : nullptr;
    // Only the type is checked, so an empty id is collected as well.
    if (id && id->is_string()) ids.emplace_back(id->get_string());
  }
  return ids;
}

}  // namespace nuvra::domain::shared_helpers
