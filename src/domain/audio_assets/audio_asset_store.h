// The audio asset table of app.db: the rows speech and transcription keep for the files they
// produce, read back by id, and the checked read of a word-alignment transcript's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
class Statement;
}  // namespace nuvra::storage

namespace nuvra::domain::audio_assets {

inline constexpr std::uint64_t kMaxWordAlignmentBytes = 262144;

struct AudioAssetRecord {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string project_id;
  std::string kind;  // audio, subtitle, transcript, voice-preview, voice-sample
  std::string mime_type;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> duration_ms;
  std::string sha256;
  std::string storage_kind = "managed-file";
  std::string storage_path;
  boost::json::value metadata;
  std::string created_at;
};
NUVRA_RECORD(AudioAssetRecord, "AudioAssetRecord", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("projectId", &T::project_id), field("kind", &T::kind),
             field("mimeType", &T::mime_type), field("bytes", &T::bytes),
             field("durationMs", &T::duration_ms), field("sha256", &T::sha256),
             field("storageKind", &T::storage_kind), field("storagePath", &T::storage_path),
             field("metadataJson", &T::metadata), field("createdAt", &T::created_at))

// The twelve keys in the record's order; metadata as a JSON value, never as text.
boost::json::value audio_asset_to_json(const AudioAssetRecord& record);
// The record as another step handed it over (the `asset` member of a synthesis result).
Result<AudioAssetRecord> audio_asset_from_json(const boost::json::value& value);

Status register_audio_asset_migrations();

// A row of the asset SELECT (id, schema_version, kind, mime_type, bytes, duration_ms, sha256,
// storage_kind, storage_path, metadata_json, created_at, project_id): a column of the wrong
// type fails with its database error; metadata that does not parse reads as an empty object.
Result<AudioAssetRecord> map_audio_asset_row(const storage::Statement& row);

// One of "audio", "subtitle", "transcript", "voice-preview", "voice-sample", compared exactly.
bool is_audio_asset_kind(std::string_view kind);

// "asset_<kind with - as _>_" and 24 hex characters of SHA-256(project NUL kind NUL sha256):
// the same project, kind and content always give the same id.
std::string audio_asset_id(std::string_view project_id, std::string_view kind,
                           std::string_view sha256);

// What an insert takes; the project id is resolved by the caller (the default workspace
// project when a speech call names none).
struct AudioAssetInput {
  std::string kind;
  std::string mime_type;
  std::string sha256;
  std::string storage_path;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> id;
  std::string project_id;
  std::optional<std::string> storage_kind;
  std::optional<boost::json::value> metadata;
};
// One row per project, digest and kind: a second insert of the same file updates the row
// (in one BEGIN IMMEDIATE transaction) and keeps its id. The stored record.
Result<AudioAssetRecord> insert_audio_asset(storage::Connection& db, const AudioAssetInput& input);
// The row's metadata_json replaced by `metadata`.
Status update_audio_asset_metadata(storage::Connection& db, std::string_view asset_id,
                                   const boost::json::value& metadata);

// Whether a row went.
Result<bool> delete_audio_asset(storage::Connection& db, std::string_view asset_id);

Result<std::optional<AudioAssetRecord>> load_audio_asset(storage::Connection& db,
                                                         std::string_view id);

// Every filter optional; a member that is not one is ignored.
struct AudioAssetListQuery {
  std::optional<std::string> project_id;
  std::optional<std::string> kind;
  std::optional<std::string> sha256;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(AudioAssetListQuery, "AudioAssetListQuery", field("projectId", &T::project_id),
             field("kind", &T::kind), field("sha256", &T::sha256), field("limit", &T::limit))

// Newest first; no limit when none is given.
Result<std::vector<AudioAssetRecord>> list_audio_assets(storage::Connection& db,
                                                        const AudioAssetListQuery& query);
// The list the interface asks for: the query's project, else `default_project` (asked only
// then); a kind or digest of blanks only filters nothing; at most 50 rows unless the query
// says otherwise, never fewer than 1 or more than 200.
Result<std::vector<AudioAssetRecord>> audio_asset_list_with_defaults(
    storage::Connection& db, const std::optional<AudioAssetListQuery>& query,
    const std::function<Result<std::string>()>& default_project);

// The alignment document's text after the identity, containment, size, digest and UTF-8 checks;
// each failure is its own code and nothing is written.
Result<std::string> read_word_alignment_text(const AudioAssetRecord& asset,
                                             std::string_view project_id,
                                             std::string_view expected_sha256,
                                             const std::filesystem::path& project_root);

}  // namespace nuvra::domain::audio_assets
