// Analysis runs: Python code an agent wrote, run for one run of a project chat in a pinned
// runtime (CPython 3.12 with a locked package set never changed at run time), in a folder of
// that run, once a person approved analysis for it. Also the run's outputs: their listing and
// previews, the outputs manifest that remembers what a run produced, and reading them back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/command_runs/command_cancellation.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::command_runs {

inline constexpr std::string_view kAnalysisPolicyId = "nuvra.analysis.run";

struct AnalysisInputFile {
  std::string path;
  std::optional<std::string> name;
};
NUVRA_RECORD(AnalysisInputFile, "AnalysisInputFile", field("path", &T::path),
             field("name", &T::name))

struct AnalysisRunInput {
  std::string session_id;
  std::string run_id;
  std::string request_id;
  std::string code;
  std::vector<AnalysisInputFile> inputs;
  std::vector<std::string> attachment_paths;
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<std::string> approval_record_id;
};
NUVRA_RECORD(AnalysisRunInput, "AnalysisRunInput", field("sessionId", &T::session_id),
             field("runId", &T::run_id), field("requestId", &T::request_id),
             field("code", &T::code), field("inputs", &T::inputs).defaulted(),
             field("attachmentPaths", &T::attachment_paths).defaulted(),
             field("timeoutSeconds", &T::timeout_seconds).alias("timeoutSec"),
             field("approvalRecordId", &T::approval_record_id))

struct AnalysisRunScope {
  std::string session_id;
  std::string run_id;
};
NUVRA_RECORD(AnalysisRunScope, "AnalysisRunScope", field("sessionId", &T::session_id),
             field("runId", &T::run_id))

// One file of a run's out folder as the run answer lists it.
struct AnalysisRunFile {
  std::string path;  // relative to the out folder, "/"-joined
  std::string absolute_path;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string kind;
  bool changed = false;
  boost::json::value preview;  // null when the kind has no preview
  friend bool operator==(const AnalysisRunFile&, const AnalysisRunFile&) = default;
};
NUVRA_RECORD(AnalysisRunFile, "AnalysisRunFile", field("path", &T::path),
             field("absolutePath", &T::absolute_path), field("bytes", &T::bytes),
             field("sha256", &T::sha256), field("kind", &T::kind), field("changed", &T::changed),
             field("preview", &T::preview))

struct AnalysisLocation {
  std::filesystem::path run_dir;
  std::optional<std::filesystem::path> workspace_root;
  std::filesystem::path boundary;
  std::optional<std::string> project_id;
};
// The run folder (<chat folder>/analysis/<run id>) of a run of the chat, the project's
// workspace and the chat's project; "analysis_run_location_failed" and store errors.
Result<AnalysisLocation> resolve_chat_analysis_location(std::string_view session_id,
                                                        std::string_view run_id);

// The package lock kept in the program, and its SHA-256.
std::string_view analysis_package_lock();
std::string analysis_package_lock_sha256();

struct AnalysisRuntimeSelection {
  std::filesystem::path interpreter;
  std::filesystem::path site_packages;
  std::string python_version;
};
struct AnalysisRefusal {
  std::string code;
  std::string message;
};
std::expected<AnalysisRuntimeSelection, AnalysisRefusal> select_analysis_runtime();

// {"companyId", "projectId", "payloadJson", "expiresAt"}.
Result<boost::json::object> build_analysis_approval_request(const AnalysisRunScope& scope);
// The AnalysisRunResult; refusals are results, only folder and runner failures are errors.
Result<boost::json::object> run_analysis(const AnalysisRunInput& input, const CancelFlag& cancel);

// Outputs.
std::vector<std::filesystem::path> collect_output_files(const std::filesystem::path& folder);
// The file's "/"-joined path under `base` and the lower-case hex SHA-256 of its bytes; nothing
// when it cannot be read (it may have gone since the listing) or does not lie under `base`.
std::optional<std::pair<std::string, std::string>> fingerprint_output_file(
    const std::filesystem::path& base, std::filesystem::path file);
std::map<std::string, std::string> snapshot_output_digests(const std::filesystem::path& out_dir);
boost::json::array collect_analysis_outputs(const std::filesystem::path& out_dir,
                                            const std::map<std::string, std::string>& snapshot);
std::map<std::string, std::string> read_outputs_manifest(const std::filesystem::path& run_dir);
void write_outputs_manifest(const std::filesystem::path& run_dir,
                            const std::map<std::string, std::string>& outputs);
Result<boost::json::array> read_analysis_sources(const AnalysisRunScope& scope,
                                                 const std::vector<std::string>& paths);

}  // namespace nuvra::domain::command_runs
