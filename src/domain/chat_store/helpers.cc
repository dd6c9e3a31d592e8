// Chat store helpers for other subsystems.
#include "domain/chat_store/helpers.h"

#include <boost/json.hpp>

#include "domain/chat_store/canonical_projection.h"
#include "domain/chat_store/display_items.h"
#include "utils/text.h"

namespace nuvra::domain::chat_store {

namespace bj = boost::json;

namespace {

// Turns stored chat, knowledge, board and package data into the shapes or yes/no answers that
// callers need, keeping no state of its own. The JSON readers go through one lookup that gives
// null for a non-object or an absent key, so they can walk nested data of unknown shape step by
// step without throwing. Malformed input mostly yields an empty result; only the last two
// functions return errors.
const bj::value* member(const bj::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}

}  // namespace

bj::object snapshot_message_item(storage::Connection& c, std::string_view session_id,
                                 std::string_view source_id, const ChatMessageRecord& m) {
  bj::object item;
  item["id"] = m.message_id;
  item["sessionId"] = session_id;
  // The key is present even for a message without a run, with an explicit null.
  item["turnId"] = m.run_id ? bj::value(*m.run_id) : bj::value(nullptr);
  item["role"] = m.role;
  item["sourceId"] = source_id;
  item["status"] = canonical_message_display_status(m.status, m.role);
  item["parts"] = hydrate_externalized_parts(c, m);
  item["createdAt"] = m.created_at;
  item["updatedAt"] = m.updated_at;
  return item;
}

// Entries without a string "id" are skipped, and duplicates collapse in the set.
std::set<std::string> collect_json_object_ids(const bj::array& values) {
  std::set<std::string> out;
  for (const bj::value& v : values) {
    const bj::value* id = member(v, "id");
    if (id != nullptr && id->is_string()) out.emplace(id->as_string());
  }
  return out;
}

std::set<std::string> collect_json_session_ids(const bj::array& values) {
  std::set<std::string> out;
  for (const bj::value& v : values) {
    boost::system::error_code ec;
    // The error code overload returns null when the path is absent, where the other one would
    // throw.
    const bj::value* id = v.find_pointer("/session/id", ec);
    if (id != nullptr && id->is_string()) out.emplace(id->as_string());
  }
  return out;
}

// The first key present decides, even when its value is unusable: an empty "errorMessage" beside a
// filled "error" gives none, because the later keys are not tried.
std::optional<std::string> json_error_text(const bj::value& value) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view key : {"errorMessage", "lastError", "error"}) {
    const bj::value* v = member(value, key);
    if (v == nullptr) continue;
    if (!v->is_string() || is_blank(v->as_string())) return std::nullopt;
    return std::string(trim(v->as_string()));
  }
  return std::nullopt;
}

// Gives one status per source, in source order, by scanning all chunks for each source; a chunk
// whose source is not listed counts nowhere.
std::vector<KnowledgeSourceIndexStatus> knowledge_source_index_status(
    const std::vector<KnowledgeIndexSourceRow>& sources,
    const std::vector<KnowledgeIndexChunkRow>& chunks) {
  std::vector<KnowledgeSourceIndexStatus> out;
  for (const KnowledgeIndexSourceRow& s : sources) {
    KnowledgeSourceIndexStatus e{
        s.schema_version, s.id,           s.index_id,      s.source_kind,
        s.title,          s.uri,          s.connector_id,  s.resource_id,
        s.source_ref,     s.content_hash, s.metadata_json, s.provenance_json,
        s.created_at,     s.updated_at};
    std::optional<std::string> latest;
    for (const KnowledgeIndexChunkRow& chunk : chunks) {
      if (chunk.source_id != s.id) continue;
      ++e.chunk_count;
      // Times are compared as text, which follows time order only while they share one sortable
      // format.
      if (!latest || chunk.created_at > *latest) latest = chunk.created_at;
    }
    // A source without chunks falls back to its own update time.
    e.last_indexed_at = latest.value_or(s.updated_at);
    e.error_message = json_error_text(s.metadata_json);
    // Provenance is consulted only when the metadata gave no error text, so the metadata's message
    // wins.
    if (!e.error_message) e.error_message = json_error_text(s.provenance_json);
    // An error outranks the chunk count: a source with 3 chunks and an error text is "failed", not
    // "indexed".
    e.status = e.error_message ? "failed" : e.chunk_count > 0 ? "indexed" : "empty";
    out.push_back(std::move(e));
  }
  return out;
}

// A chunk matches by resource id, source id or uri. The three tests share one condition, so a
// chunk matching several is still copied once, and input order is kept.
std::vector<KnowledgeIndexChunkRow> select_chunks_by_source_refs(
    const std::vector<KnowledgeIndexChunkRow>& chunks, const std::set<std::string>& refs) {
  std::vector<KnowledgeIndexChunkRow> out;
  for (const KnowledgeIndexChunkRow& c : chunks) {
    if ((c.resource_id && refs.contains(*c.resource_id)) || refs.contains(c.source_id) ||
        (c.uri && refs.contains(*c.uri))) {
      out.push_back(c);
    }
  }
  return out;
}

bool is_live_registry_package(const WorkPackRegistryRecord& record,
                              const WorkPackPackageBinding& binding) {
  return record.package_id == binding.package_id && record.status != "uninstalled";
}

std::optional<NodeShotPrevis> read_node_shot_previs(const bj::value& node) {
  const bj::value* data = member(node, "data");
  const bj::value* request = data != nullptr ? member(*data, "request") : nullptr;
  const bj::value* previs = request != nullptr ? member(*request, "shotPrevis") : nullptr;
  if (previs == nullptr) return std::nullopt;
  const bj::value* version = member(*previs, "version");
  // The number may be held as signed or unsigned, depending on how the value was built, so both
  // are tried. A floating 3.0 or the text "3" is refused.
  const bool three = version != nullptr && ((version->is_int64() && version->as_int64() == 3) ||
                                            (version->is_uint64() && version->as_uint64() == 3));
  if (!three) return std::nullopt;
  NodeShotPrevis out{*previs, {}, {}};
  // Missing or non-array actors and props leave the lists empty and do not reject the node.
  if (const bj::value* a = member(*previs, "actors"); a != nullptr && a->is_array())
    out.actors = a->as_array();
  if (const bj::value* p = member(*previs, "props"); p != nullptr && p->is_array())
    out.props = p->as_array();
  return out;
}

std::optional<NodeShotPrevis> find_video_generation_shot_previs(const bj::array& nodes) {
  for (const bj::value& node : nodes) {
    const bj::value* type = member(node, "type");
    const bj::value* data = member(node, "data");
    const bj::value* request = data != nullptr ? member(*data, "request") : nullptr;
    const bj::value* capability = request != nullptr ? member(*request, "capabilityId") : nullptr;
    if (type == nullptr || !type->is_string() || type->as_string() != "generation" ||
        capability == nullptr || !capability->is_string() ||
        capability->as_string() != "video.generate") {
      continue;
    }
    // A matching node whose previs can't be read does not end the search; the first readable one
    // in node order is returned.
    if (auto previs = read_node_shot_previs(node)) return previs;
  }
  return std::nullopt;
}

std::optional<ShotPrevisNodeEntry> shot_previs_node_entry(std::string_view board_id,
                                                          std::string_view board_title,
                                                          std::string_view board_updated_at,
                                                          const bj::value& node) {
  auto read = read_node_shot_previs(node);
  // A previs with neither actors nor props gives no entry; one of the two is enough.
  if (!read || (read->actors.empty() && read->props.empty())) return std::nullopt;
  const bj::value* data = member(node, "data");
  const bj::value* id = member(node, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  // Unlike the id, which is required, a missing or non-text label becomes an empty string.
  const bj::value* label = data != nullptr ? member(*data, "label") : nullptr;
  return ShotPrevisNodeEntry{
      std::string(board_id),
      std::string(board_title),
      std::string(board_updated_at),
      std::string(id->as_string()),
      label != nullptr && label->is_string() ? std::string(label->as_string()) : std::string(),
      std::move(read->previs)};
}

// An absent, non-text or blank field counts as no value and matches only when nothing is expected.
// Only the stored text is trimmed: " a " matches an expected "a", but an expected " a " matches
// nothing.
bool receipt_text_field_matches(const bj::value& value, std::string_view name,
                                const std::optional<std::string>& expected) {
  const bj::value* m = member(value, name);
  if (m == nullptr || !m->is_string() || is_blank(m->as_string())) return !expected.has_value();
  return expected.has_value() && trim(m->as_string()) == *expected;
}

Result<std::filesystem::path> require_work_pack_path_parent(const std::filesystem::path& path) {
  // A bare file name such as "pack.zip" has no parent part and is refused here, so callers never
  // get an empty folder path.
  if (!path.has_parent_path()) return fail("Work Pack 包路径无效");
  return path.parent_path();
}

// Success passes through untouched; a failure is wrapped so that its text names the stream event
// step before the cause.
Result<std::string> stream_event_payload_serialize_error(Result<std::string> serialized) {
  if (!serialized) return fail("序列化 chat_v2 stream event 失败: {}", serialized.error());
  return serialized;
}

}  // namespace nuvra::domain::chat_store
