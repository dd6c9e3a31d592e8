// The live artifact record in its row and JSON forms, the closed vocabularies with their
// parsers, the identifier rule, the store's timestamp and the small file operations every
// part of the store reads and writes an artifact folder with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/listing_text.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::storage {
class Statement;
}

namespace nuvra::domain::live_artifacts {

inline constexpr std::string_view kLogTarget = "nuvra::live_artifacts";

// One live artifact: the row of `live_artifacts`, and as commands answer it.
struct LiveArtifactRecord {
  std::int64_t schema_version = 1;
  std::string artifact_id;
  std::string workspace_id;
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> turn_id;
  std::string kind;
  std::string title;
  std::string status;
  std::string refresh_status;
  std::optional<std::string> preview_path;
  std::optional<std::string> manifest_path;
  boost::json::value manifest_summary_json;
  std::optional<std::string> origin_device_id;
  std::optional<std::string> origin_device_label;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_refreshed_at;
  std::optional<std::string> archived_at;
  friend bool operator==(const LiveArtifactRecord&, const LiveArtifactRecord&) = default;
};
NUVRA_RECORD(LiveArtifactRecord, "LiveArtifactRecord", field("schemaVersion", &T::schema_version),
             field("artifactId", &T::artifact_id), field("workspaceId", &T::workspace_id),
             field("projectId", &T::project_id), field("sessionId", &T::session_id),
             field("runId", &T::run_id), field("turnId", &T::turn_id), field("kind", &T::kind),
             field("title", &T::title), field("status", &T::status),
             field("refreshStatus", &T::refresh_status), field("previewPath", &T::preview_path),
             field("manifestPath", &T::manifest_path),
             field("manifestSummaryJson", &T::manifest_summary_json),
             field("originDeviceId", &T::origin_device_id),
             field("originDeviceLabel", &T::origin_device_label),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("lastRefreshedAt", &T::last_refreshed_at), field("archivedAt", &T::archived_at))

// Vocabulary parsers: the trimmed text when it is one of the list, else
// "Unsupported live artifact <vocabulary>: <trimmed text>".
Result<std::string> parse_live_artifact_kind(std::string_view text);
Result<std::string> parse_live_artifact_status(std::string_view text);
Result<std::string> parse_live_artifact_refresh_status(std::string_view text);
Result<std::string> parse_live_artifact_source_type(std::string_view text);
// Absent or blank gives "html_template_v1".
Result<std::string> parse_live_artifact_document_format(std::optional<std::string_view> text);

// The trimmed identifier; "<field> cannot be empty", "<field> is too long" (over 128 bytes,
// judged before the characters), "<field> contains unsupported path characters".
Result<std::string> validate_artifact_identifier(std::string_view value, std::string_view field);

// RFC 3339 in UTC with "+00:00" and the fewest exact fraction digits (none, 3, 6 or 9).
std::string live_artifact_timestamp(Timestamp t);

// The twenty columns in their select order, and the row read by column name.
std::string_view live_artifact_select_list();
Result<LiveArtifactRecord> map_live_artifact_row(const storage::Statement& statement);
// "INSERT INTO live_artifacts (<twenty columns>) VALUES (?1 ... ?20)" and `tail`; the binds.
std::string live_artifact_insert_sql(std::string_view tail = {});
Status bind_live_artifact_row(storage::Statement& statement, const LiveArtifactRecord& record);

// File operations; every failure is one message naming the step and the path.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);
// Two-space indented JSON and one line feed, through write_file_atomically.
Status write_live_artifact_json(const std::filesystem::path& path, const boost::json::value& value);
// A typed record in its declared key order, indented the same way.
template <class T>
Status write_live_artifact_record(const std::filesystem::path& path, const T& record) {
  return write_file_atomically(path, to_json_text(record, json::Style::kPretty) + "\n");
}
std::string live_artifact_json_text(const boost::json::value& value);
std::string live_artifact_pretty_json(const boost::json::value& value);
Result<boost::json::value> read_live_artifact_json_file(const std::filesystem::path& path);
Result<std::string> read_live_artifact_text_file(const std::filesystem::path& path);
// The bytes as they are, valid UTF-8 or not.
Result<std::string> read_live_artifact_bytes(const std::filesystem::path& path);
// Whether stat(2) succeeds on the path (links followed).
bool path_inspectable(const std::filesystem::path& path);
// The parent of the record's manifest path.
Result<std::filesystem::path> live_artifact_dir(const LiveArtifactRecord& record);
// The folder of a manifest path, with the revision and export wording for a missing parent.
Result<std::filesystem::path> live_artifact_folder_of_manifest(const LiveArtifactRecord& record);
// Bytes of every file below the folder, links counted by their own size; saturating.
Result<std::uint64_t> directory_size_bytes(const std::filesystem::path& path);
std::vector<std::string> sorted_object_keys(const boost::json::value& value);

using nuvra::path_exists;

}  // namespace nuvra::domain::live_artifacts
