// The shared record predicates; the web media lookup also reads the file it names.
#include "domain/shared_helpers/record_predicates.h"

#include <algorithm>
#include <system_error>

#include <boost/json.hpp>

#include "domain/video_editor/web_media/web_media_types.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Answers yes-or-no questions about JSON records and picks single texts out of them. Most
// functions read through `member`, which hands back a reference to this shared null when there is
// nothing to find, so lookups can be nested and compared without a check at each level.
// `text_member` builds on it and tells text from everything else. Two kinds of equality are in
// use: the library's own, and `same_json`, which compares numbers by value across their stored
// kinds. `resolve_web_media_file` goes further and checks the disk as well.
const bj::value kNull;

// The member, or null when the value is no object or has no such member.
const bj::value& member(const bj::value& value, std::string_view key) {
  const bj::object* o = value.if_object();
  if (o == nullptr) return kNull;
  const bj::value* v = o->if_contains(key);
  return v != nullptr ? *v : kNull;
}

// The view points into `value`, which has to outlive it; a member of another JSON kind counts as
// missing.
std::optional<std::string_view> text_member(const bj::value& value, std::string_view key) {
  const bj::string* s = member(value, key).if_string();
  if (s == nullptr) return std::nullopt;
  return std::string_view(*s);
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// The tests run from cheap to costly: the shape of the hash, the type, the path text, then the
// disk, and the whole file is read last. `project_folder` must already be in canonical form,
// because a relative folder or one reached through a link differs from the canonical path below
// and gives none.
std::optional<fs::path> resolve_web_media_file(const fs::path& project_folder,
                                               const bj::value& item) {
  constexpr std::string_view kPrefix = "sha256:";
  const std::optional<std::string_view> hash = text_member(item, "hash");
  // The full text has to be 7 + 64 = 71 characters, so the cut below leaves exactly 64.
  if (!hash || hash->size() != kPrefix.size() + 64 || !hash->starts_with(kPrefix)) {
    return std::nullopt;
  }
  const std::string_view digits = hash->substr(kPrefix.size());
  // The digits become a file name, and with hex digits alone they cannot bring a separator or a
  // dot into the path.
  if (!std::all_of(digits.begin(), digits.end(), is_hex_digit)) return std::nullopt;

  const std::optional<std::string_view> mime = text_member(item, "mimeType");
  const std::optional<std::string_view> kind = text_member(item, "kind");
  if (!mime || !kind) return std::nullopt;
  // Type and kind are looked up together, so a known type under the wrong kind finds no row; the
  // extension comes from the row and not from the item.
  const auto row = video_editor::web_media::web_media_type_for_mime(*mime, *kind);
  if (!row) return std::nullopt;

  const fs::path file = project_folder / fs::path("Artifacts/web/" + std::string(digits) + "." +
                                                  std::string(row->extension));
  const std::optional<std::string_view> uri = text_member(item, "uri");
  // Compared as text: another spelling of the same path, such as one with "/./" in it, is refused.
  if (!uri || *uri != file.string()) return std::nullopt;
  std::error_code ec;
  // With the error code a missing file ends as none instead of an exception.
  const fs::path canonical = fs::canonical(file, ec);
  // path equality is component by component: a link or ".." on the way changes the components.
  if (ec || canonical != file) return std::nullopt;
  // The digests are compared byte by byte, so letter case counts here although `is_hex_digit` lets
  // both cases through.
  auto content = sha256_hex_of_file(file.string());
  if (!content || *content != digits) return std::nullopt;
  return file;
}

// Unlike the comparisons that treat a missing member as null, a missing or non-text member here is
// never a match.
bool web_media_type_row_matches(const bj::value& item,
                                const video_editor::web_media::WebMediaType& row) {
  const auto mime = text_member(item, "mimeType");
  const auto kind = text_member(item, "kind");
  return mime && kind && *mime == row.mime_type && *kind == row.kind;
}

// This is the library's equality, which holds the integer 1 and the double 1.0 apart;
// `record_ids_match` takes them as equal.
bool item_id_matches_asset_ref(const bj::value& candidate, const bj::value& target) {
  return member(candidate, "id") == member(target, "assetRef");
}

namespace {
// Calls itself for nested arrays and objects, so the number rule holds at every depth: [1,{"k":2}]
// equals [1.0,{"k":2}].
bool same_json(const bj::value& a, const bj::value& b) {
  if (a.is_number() && b.is_number()) {
    // Two integers never pass through double, which would round large ids and could make different
    // ones equal.
    if (a.is_double() || b.is_double()) return a.to_number<double>() == b.to_number<double>();
    if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
    if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
    // One signed, one unsigned: equal only when the signed one is not negative.
    const std::int64_t s = a.is_int64() ? a.get_int64() : b.get_int64();
    const std::uint64_t u = a.is_uint64() ? a.get_uint64() : b.get_uint64();
    // The sign is tested before the cast because -1 would turn into 18446744073709551615 and equal
    // that unsigned id.
    return s >= 0 && static_cast<std::uint64_t>(s) == u;
  }
  // From here on both sides have the same kind, which `get_array` and `get_object` below rely on.
  if (a.kind() != b.kind()) return false;
  if (const bj::array* x = a.if_array()) {
    const bj::array& y = b.get_array();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if (!same_json((*x)[i], y[i])) return false;
    }
    return true;
  }
  if (const bj::object* x = a.if_object()) {
    const bj::object& y = b.get_object();
    // Keys in an object are unique, so with equal sizes it is enough to find each member of one
    // side in the other; their order does not matter.
    if (x->size() != y.size()) return false;
    for (const auto& m : *x) {
      const bj::value* other = y.if_contains(m.key());
      if (other == nullptr || !same_json(m.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}
}  // namespace

bool record_ids_match(const bj::value& a, const bj::value& b) {
  return same_json(member(a, "id"), member(b, "id"));
}

std::optional<std::pair<std::string, std::string>> artifact_title_pair(const bj::value& artifact) {
  const bj::value& id = member(artifact, "id");
  // Without "metadata" the inner call gives null, and the outer one then gives null as well.
  const bj::value& title = member(member(artifact, "metadata"), "title");
  if (!id.is_string() || !title.is_string()) return std::nullopt;
  return std::pair<std::string, std::string>(std::string(id.get_string()),
                                             std::string(title.get_string()));
}

bool reference_input_matches(const bj::value& candidate, const bj::value& target) {
  const bj::value& metadata = member(candidate, "metadata");
  const bj::value& reference_only = member(metadata, "referenceOnly");
  // The flag must be the JSON value true; the text "true" does not count. The other three may be
  // missing on both sides, so {"metadata":{"referenceOnly":true}} matches the target {}.
  return reference_only.is_bool() && reference_only.get_bool() &&
         member(metadata, "inputRole") == member(target, "role") &&
         member(metadata, "sourceJobId") == member(target, "sourceJobId") &&
         member(metadata, "sourceArtifactId") == member(target, "sourceArtifactId");
}

std::optional<std::string_view> beat_id_of(const bj::value& value) {
  return text_member(value, "beatId");
}

std::optional<std::string> workflow_id_of(const bj::value& value) {
  auto id = text_member(value, "workflowId");
  if (!id) return std::nullopt;
  return std::string(*id);
}

std::optional<std::string> nonblank_string_field(const bj::value& value,
                                                 std::string_view primary_key,
                                                 std::string_view fallback_key) {
  const bj::object* o = value.if_object();
  if (o == nullptr) return std::nullopt;
  // Looked up directly because `member` cannot tell a missing key from a null one:
  // {"name":null,"title":"t"} stops at the null and gives none.
  const bj::value* v = o->if_contains(primary_key);
  if (v == nullptr) v = o->if_contains(fallback_key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view text = trim(std::string_view(v->get_string()));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

bool attribute_name_not_listed(std::span<const std::string_view> names,
                               std::string_view attribute) {
  // With "href" listed, href="x" leaves ="x" after the name and is a match, while hrefs="x" leaves
  // s="x" and is not. An empty list makes the result true.
  return std::none_of(names.begin(), names.end(), [&](std::string_view name) {
    return attribute.starts_with(name) && attribute.substr(name.size()).starts_with("=\"");
  });
}

// Exact and case-sensitive, so "Running", "queued" and an empty status all give true.
bool status_is_not_success_or_active(std::string_view status) {
  return status != "completed" && status != "success" && status != "waiting_approval" &&
         status != "running";
}

bool is_listed_active_record(const std::set<std::string, std::less<>>& ids, std::string_view id,
                             std::string_view status, bool has_end_marker) {
  // The set's transparent `std::less<>` lets the view be looked up without building a string.
  return !has_end_marker && status == "active" && ids.contains(id);
}

}  // namespace nuvra::domain::shared_helpers
