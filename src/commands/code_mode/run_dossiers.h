// Run dossiers: a folder in the run's project workspace with the run record, copies of its
// artifacts and a timeline, read back as a summary and exported as one zip archive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::code_mode {

struct RunDossierUpsertInput {
  std::string run_id;
  OrderedJson run;
  std::vector<OrderedJson> artifacts;
  std::vector<OrderedJson> timeline_events;
};
NUVRA_RECORD(RunDossierUpsertInput, "RunDossierUpsertInput", field("runId", &T::run_id),
             field("run", &T::run).required(), field("artifacts", &T::artifacts).defaulted(),
             field("timelineEvents", &T::timeline_events).defaulted())

struct RunDossierSummary {
  std::uint32_t schema_version = 1;
  std::string run_id;
  std::string dossier_path;
  std::string run_manifest_path;
  std::string artifact_manifest_path;
  std::string timeline_path;
  std::string artifacts_dir;
  std::uint64_t artifact_count = 0;
  std::uint64_t knowledge_citation_count = 0;
};
NUVRA_RECORD(RunDossierSummary, "RunDossierSummary", field("schemaVersion", &T::schema_version),
             field("runId", &T::run_id), field("dossierPath", &T::dossier_path),
             field("runManifestPath", &T::run_manifest_path),
             field("artifactManifestPath", &T::artifact_manifest_path),
             field("timelinePath", &T::timeline_path), field("artifactsDir", &T::artifacts_dir),
             field("artifactCount", &T::artifact_count),
             field("knowledgeCitationCount", &T::knowledge_citation_count))

struct RunDossierExport {
  std::string run_id;
  std::string zip_path;
  std::uint64_t file_count = 0;
  std::string generated_at;
};
NUVRA_RECORD(RunDossierExport, "RunDossierExport", field("runId", &T::run_id),
             field("zipPath", &T::zip_path), field("fileCount", &T::file_count),
             field("generatedAt", &T::generated_at))

// Letters, digits, "-", "_" and "." stay, anything else is "-"; dots then hyphens trimmed from
// both ends; nothing left, or only dots, is "artifact".
std::string dossier_folder_name(std::string_view text);
// The trimmed id: "Run id is required", "Invalid run id: <id>" for ".", ".." or a separator.
Result<std::string> validate_run_dossier_id(std::string_view run_id);
// The dossier folder in the run's project workspace; none when no live project is known.
Result<std::optional<std::filesystem::path>> locate_run_dossier(
    std::string_view run_id, std::optional<std::string_view> project_hint);

Result<RunDossierSummary> upsert_run_dossier(const RunDossierUpsertInput& input);
Result<std::optional<RunDossierSummary>> get_run_dossier(std::string_view run_id);
Result<std::vector<RunDossierSummary>> list_run_dossiers(const std::vector<std::string>& run_ids);
Result<RunDossierExport> export_run_dossier_zip(std::string_view run_id);
Status open_run_dossier(std::string_view run_id);

Status register_run_dossier_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::code_mode
