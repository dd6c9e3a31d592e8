// The notes store of app.db: notes, their collections and facets, and the capture receipts
// whose first use an edit marks. Each operation opens its own connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::notes {

struct NuvraNote {
  std::string id;
  std::int64_t schema_version = 1;
  std::optional<std::string> project_id;
  std::string title, body, summary, source_kind;
  boost::json::value source_refs_json, tags_json, metadata_json;
  std::string created_at, updated_at;
  std::optional<std::string> archived_at;
};
NUVRA_RECORD(NuvraNote, "NuvraNote", field("id", &T::id),
             field("schemaVersion", &T::schema_version), field("projectId", &T::project_id),
             field("title", &T::title), field("body", &T::body), field("summary", &T::summary),
             field("sourceKind", &T::source_kind), field("sourceRefsJson", &T::source_refs_json),
             field("tagsJson", &T::tags_json), field("metadataJson", &T::metadata_json),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("archivedAt", &T::archived_at))

struct NuvraNoteCollection {
  std::string id;
  std::int64_t schema_version = 1;
  std::optional<std::string> project_id;
  std::string title, summary;
  std::int64_t note_count = 0;
  boost::json::value metadata_json;
  std::string created_at, updated_at;
  std::optional<std::string> archived_at;
};
NUVRA_RECORD(NuvraNoteCollection, "NuvraNoteCollection", field("id", &T::id),
             field("schemaVersion", &T::schema_version), field("projectId", &T::project_id),
             field("title", &T::title), field("summary", &T::summary),
             field("noteCount", &T::note_count), field("metadataJson", &T::metadata_json),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("archivedAt", &T::archived_at))

struct NuvraNoteFacets {
  std::int64_t active_count = 0, archived_count = 0;
  std::vector<std::string> project_ids, source_kinds;
};
NUVRA_RECORD(NuvraNoteFacets, "NuvraNoteFacets", field("activeCount", &T::active_count),
             field("archivedCount", &T::archived_count), field("projectIds", &T::project_ids),
             field("sourceKinds", &T::source_kinds))

struct NuvraNoteListQuery {
  std::optional<std::string> project_id, source_kind, collection_id, query;
  std::optional<bool> include_archived, archived_only;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(NuvraNoteListQuery, "NuvraNoteListQuery", field("projectId", &T::project_id),
             field("sourceKind", &T::source_kind), field("collectionId", &T::collection_id),
             field("query", &T::query), field("includeArchived", &T::include_archived),
             field("archivedOnly", &T::archived_only), field("limit", &T::limit))

struct NuvraNoteUpsertInput {
  std::optional<std::string> id, project_id;
  std::string title;
  std::optional<std::string> body, summary;
  std::string source_kind;
  std::optional<boost::json::value> source_refs_json, tags_json;
  std::optional<std::vector<std::string>> collection_ids;
  std::optional<boost::json::value> metadata_json;
  std::optional<std::string> expected_updated_at;
};
NUVRA_RECORD(NuvraNoteUpsertInput, "NuvraNoteUpsertInput", field("id", &T::id),
             field("projectId", &T::project_id), field("title", &T::title), field("body", &T::body),
             field("summary", &T::summary), field("sourceKind", &T::source_kind),
             field("sourceRefsJson", &T::source_refs_json), field("tagsJson", &T::tags_json),
             field("collectionIds", &T::collection_ids), field("metadataJson", &T::metadata_json),
             field("expectedUpdatedAt", &T::expected_updated_at))

struct NuvraNoteCollectionListQuery {
  std::optional<std::string> project_id;
  std::optional<bool> include_archived;
};
NUVRA_RECORD(NuvraNoteCollectionListQuery, "NuvraNoteCollectionListQuery",
             field("projectId", &T::project_id), field("includeArchived", &T::include_archived))

struct NuvraNoteCollectionUpsertInput {
  std::optional<std::string> id, project_id;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::vector<std::string>> note_ids;
  std::optional<boost::json::value> metadata_json;
};
NUVRA_RECORD(NuvraNoteCollectionUpsertInput, "NuvraNoteCollectionUpsertInput", field("id", &T::id),
             field("projectId", &T::project_id), field("title", &T::title),
             field("summary", &T::summary), field("noteIds", &T::note_ids),
             field("metadataJson", &T::metadata_json))

// Adds "0044_nuvra_notes_v1": the notes, collections and collection items with their indexes.
Status register_notes_migrations();

// Backslash first, so the escapes added for "%" and "_" are not doubled (ESCAPE '\').
std::string escape_like_pattern(std::string_view text);

// The value rules of every note write.
boost::json::value normalize_source_refs(const std::optional<boost::json::value>& value);
boost::json::value normalize_tags(const std::optional<boost::json::value>& value);
boost::json::value sanitize_metadata(const std::optional<boost::json::value>& value);

Result<std::optional<NuvraNote>> get_note(std::string_view id);
Result<std::vector<NuvraNote>> search_notes(const NuvraNoteListQuery& query);
// "nuvra_note_conflict" when `expectedUpdatedAt` no longer matches; nothing is written then.
Result<NuvraNote> write_note(const NuvraNoteUpsertInput& input);
// "nuvra_note_not_found" or "nuvra_note_archived" when nothing could be appended.
// The note with `input.id` as it stands, or the note written now, read and written under one
// write lock so two writers of one id cannot both write it.
struct NoteOnce {
  NuvraNote note;
  bool written = false;
};
Result<NoteOnce> write_note_once(const NuvraNoteUpsertInput& input);
Result<NuvraNote> append_to_note(std::string_view id, std::string_view text);
Result<std::optional<NuvraNote>> archive_note(std::string_view id);
Result<std::optional<NuvraNote>> restore_note(std::string_view id);
// Only an archived note: "nuvra_note_not_found" or "nuvra_note_not_archived" otherwise.
Result<NuvraNote> delete_archived_note(std::string_view id);
Result<NuvraNoteFacets> note_facets();
// The values of a query's one text column, in the query's order; a query with parameters, a
// value that is not UTF-8 text and every database failure are "读取 Nuvra Note 分类失败: {}".
Result<std::vector<std::string>> read_note_facet_values(storage::Connection& db,
                                                        std::string_view query);
Result<std::vector<NuvraNoteCollection>> list_note_collections(
    const NuvraNoteCollectionListQuery& query);
Result<NuvraNoteCollection> write_note_collection(const NuvraNoteCollectionUpsertInput& input);
// Whether some note body, active or archived, still links into the attachment folder.
Result<bool> note_attachment_referenced(std::string_view folder);
Status mark_note_capture_used(std::string_view note_id);

}  // namespace nuvra::domain::notes
