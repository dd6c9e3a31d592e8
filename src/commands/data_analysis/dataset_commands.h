// The data analysis commands: a CSV or TSV attachment staged from a data URL into the chat
// attachment folder, and a dataset on disk read into columns, rows and its reference document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "invoke/command_family.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::data_analysis {

inline constexpr std::uint64_t kMaxDatasetBytes = 10485760;
inline constexpr std::uint64_t kMaxDatasetRows = 5000;
inline constexpr std::size_t kDatasetSampleRows = 20;

struct DataAnalysisStageDatasetAttachmentInput {
  std::string data_url;
  std::optional<std::string> name;
  std::optional<std::string> mime_type;
  std::optional<std::string> source;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> attachment_id;
};
NUVRA_RECORD(DataAnalysisStageDatasetAttachmentInput, "DataAnalysisStageDatasetAttachmentInput",
             field("dataUrl", &T::data_url), field("name", &T::name),
             field("mimeType", &T::mime_type), field("source", &T::source),
             field("sessionId", &T::session_id), field("runId", &T::run_id),
             field("turnId", &T::turn_id), field("attachmentId", &T::attachment_id))

struct DataAnalysisDatasetReadInput {
  std::string path;
  std::optional<std::uint64_t> max_rows;
  std::optional<std::vector<std::string>> encoding_candidates;
  std::optional<std::string> title;
  std::optional<std::string> attachment_id;
  std::optional<std::string> turn_id;
};
NUVRA_RECORD(DataAnalysisDatasetReadInput, "DataAnalysisDatasetReadInput",
             field("path", &T::path), field("maxRows", &T::max_rows),
             field("encodingCandidates", &T::encoding_candidates), field("title", &T::title),
             field("attachmentId", &T::attachment_id), field("turnId", &T::turn_id))

struct DatasetRedactionReport {
  bool raw_bytes_persisted_in_chat = false;
  bool raw_content_included_in_result = false;
};
NUVRA_RECORD(DatasetRedactionReport, "DatasetRedactionReport",
             field("rawBytesPersistedInChat", &T::raw_bytes_persisted_in_chat),
             field("rawContentIncludedInResult", &T::raw_content_included_in_result))

struct StagedDatasetAttachment {
  std::string status = "ready";
  std::string path;
  std::string file_url;
  std::string mime_type;
  std::uint64_t bytes = 0;
  std::vector<std::string> evidence_refs;
  DatasetRedactionReport redaction_report;
};
NUVRA_RECORD(StagedDatasetAttachment, "StagedDatasetAttachment", field("status", &T::status),
             field("path", &T::path), field("fileUrl", &T::file_url),
             field("mimeType", &T::mime_type), field("bytes", &T::bytes),
             field("evidenceRefs", &T::evidence_refs),
             field("redactionReport", &T::redaction_report))

struct DatasetReadResult {
  std::string status = "ready";
  std::string encoding;
  bool truncated = false;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  OrderedJson dataset;  // the dataset reference document, keys in their built order
};
NUVRA_RECORD(DatasetReadResult, "DatasetReadResult", field("status", &T::status),
             field("encoding", &T::encoding), field("truncated", &T::truncated),
             field("columns", &T::columns), field("rows", &T::rows),
             field("dataset", &T::dataset))

// Trimmed and lower-cased; "text/tsv" and "application/csv" become their standard names.
std::string normalize_dataset_mime(std::string_view mime);
// Component-wise prefix test on the paths as given; the folder itself counts as inside.
bool path_is_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);
// A file-name-safe segment: letters, digits, "-", "." and "_" kept, anything else "-", no
// leading or trailing "-" or ".", at most 80 characters; none when nothing is left.
std::optional<std::string> sanitize_path_segment(const std::optional<std::string>& text);

// Passes the read-only guard first; error texts are bare codes or "dataset_stage_failed: ...".
Result<StagedDatasetAttachment> stage_dataset_attachment(
    const DataAnalysisStageDatasetAttachmentInput& input);
Result<DatasetReadResult> read_dataset(const DataAnalysisDatasetReadInput& input);

invoke::CommandFamily data_analysis_command_family();

}  // namespace nuvra::commands::data_analysis
