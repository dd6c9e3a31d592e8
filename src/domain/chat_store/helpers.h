// Small stateless operations the chat store offers other subsystems: the snapshot item of a
// stored message, id sets over JSON arrays, the knowledge index's source status, a Work Pack
// registry test, the shot previs entry of a design board node, the receipt text check, and the
// fixed error texts of a few neighbours' storage steps.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/chat_store/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_store {

// {id, sessionId, turnId (null without a run), role, sourceId, status, parts (hydrated),
// createdAt, updatedAt}.
boost::json::object snapshot_message_item(storage::Connection& c, std::string_view session_id,
                                          std::string_view source_id,
                                          const ChatMessageRecord& message);

// The string `id` of each object element; the string at "/session/id" of each element.
std::set<std::string> collect_json_object_ids(const boost::json::array& values);
std::set<std::string> collect_json_session_ids(const boost::json::array& values);

// Of `errorMessage`, `lastError` and `error`, the first present member decides: its trimmed
// text when it is a non-blank string, else nothing.
std::optional<std::string> json_error_text(const boost::json::value& value);

struct KnowledgeIndexSourceRow {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string index_id;
  std::string source_kind;
  std::string title;
  std::optional<std::string> uri;
  std::optional<std::string> connector_id;
  std::optional<std::string> resource_id;
  std::optional<std::string> source_ref;
  std::optional<std::string> content_hash;
  boost::json::value metadata_json;
  boost::json::value provenance_json;
  std::string created_at;
  std::string updated_at;
};
NUVRA_RECORD(KnowledgeIndexSourceRow, "KnowledgeIndexSourceRow",
             field("schemaVersion", &T::schema_version), field("id", &T::id),
             field("indexId", &T::index_id), field("sourceKind", &T::source_kind),
             field("title", &T::title), field("uri", &T::uri),
             field("connectorId", &T::connector_id), field("resourceId", &T::resource_id),
             field("sourceRef", &T::source_ref), field("contentHash", &T::content_hash),
             field("metadataJson", &T::metadata_json), field("provenanceJson", &T::provenance_json),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at))

struct KnowledgeIndexChunkRow {
  std::string id;
  std::string source_id;
  std::optional<std::string> resource_id;
  std::optional<std::string> uri;
  std::string created_at;
};

// The source's own fields, then its index status.
struct KnowledgeSourceIndexStatus {
  KnowledgeIndexSourceRow source;
  std::string status;
  std::uint64_t chunk_count = 0;
  std::string last_indexed_at;
  std::optional<std::string> error_message;
};
NUVRA_RECORD(KnowledgeSourceIndexStatus, "KnowledgeSourceIndexStatus",
             field("source", &T::source).flatten(), field("status", &T::status),
             field("chunkCount", &T::chunk_count), field("lastIndexedAt", &T::last_indexed_at),
             field("errorMessage", &T::error_message))

// One entry per source, in source order.
std::vector<KnowledgeSourceIndexStatus> knowledge_source_index_status(
    const std::vector<KnowledgeIndexSourceRow>& sources,
    const std::vector<KnowledgeIndexChunkRow>& chunks);

// The chunks whose resource id, source id or uri is in the set, in their order.
std::vector<KnowledgeIndexChunkRow> select_chunks_by_source_refs(
    const std::vector<KnowledgeIndexChunkRow>& chunks, const std::set<std::string>& refs);

struct WorkPackRegistryRecord {
  std::string package_id;
  std::string status;
};
struct WorkPackPackageBinding {
  std::string instance_id;
  std::string package_id;
  std::string package_version;
  std::string package_digest;
  std::string package_source;
  std::string bound_at;
};
bool is_live_registry_package(const WorkPackRegistryRecord& record,
                              const WorkPackPackageBinding& binding);

struct ShotPrevisNodeEntry {
  std::string board_id;
  std::string board_title;
  std::string board_updated_at;
  std::string node_id;
  std::string label;
  boost::json::value shot_previs;
};
// The data.request.shotPrevis of a design board node when its version is the integer 3, with its
// "actors" and "props" arrays (empty when they are no arrays).
struct NodeShotPrevis {
  boost::json::value previs;
  boost::json::array actors;
  boost::json::array props;
};
std::optional<NodeShotPrevis> read_node_shot_previs(const boost::json::value& node);

// Of a board's nodes in order, the first video generation node ("type" "generation",
// data.request.capabilityId "video.generate") whose shot previs reads.
std::optional<NodeShotPrevis> find_video_generation_shot_previs(const boost::json::array& nodes);

// A node whose data.request.shotPrevis has version 3 (an integer) and non-empty actors or props.
std::optional<ShotPrevisNodeEntry> shot_previs_node_entry(std::string_view board_id,
                                                          std::string_view board_title,
                                                          std::string_view board_updated_at,
                                                          const boost::json::value& node);

// Absent or blank member: true exactly when nothing is expected; otherwise the trimmed text
// must equal the expected one.
bool receipt_text_field_matches(const boost::json::value& value, std::string_view member,
                                const std::optional<std::string>& expected);

// The fixed texts of neighbours' storage steps.
template <class T>
Result<T> require_connection_grant_read_back(std::optional<T> read_back) {
  if (!read_back) return fail("连接授权写入后无法读取");
  return std::move(*read_back);
}
template <class T>
Result<T> require_stream_event_read_back(std::optional<T> read_back) {
  if (!read_back) return fail("写入 chat_v2_stream_events 后未找到记录");
  return std::move(*read_back);
}
Result<std::filesystem::path> require_work_pack_path_parent(const std::filesystem::path& path);
Result<std::string> stream_event_payload_serialize_error(Result<std::string> serialized);

}  // namespace nuvra::domain::chat_store
