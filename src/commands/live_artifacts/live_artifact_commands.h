// The live artifact commands: create, update, versions, archive, pin, share, the refresh
// protocol, reads and lists, restore, workspace state, maintenance reports and source
// resolution, each a thin handler over the live artifact store; and the office preview.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/chat_office/delivery_record.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::live_artifacts {

using domain::chat_office::DeliveryCheckedFile;

// The source fields of an office document, embedded at the request's own level.
struct OfficeLiveArtifactSource {
  std::string artifact_id;
  std::string source_path;
  std::string package_dir;
  std::string workspace_id;
  std::optional<std::string> title;
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> origin_device_id;
  std::optional<std::string> origin_device_label;
  std::optional<std::string> source_runner;
};
NUVRA_RECORD(OfficeLiveArtifactSource, "OfficeLiveArtifactSource",
             field("artifactId", &T::artifact_id), field("sourcePath", &T::source_path),
             field("packageDir", &T::package_dir), field("workspaceId", &T::workspace_id),
             field("title", &T::title), field("projectId", &T::project_id),
             field("sessionId", &T::session_id), field("runId", &T::run_id),
             field("turnId", &T::turn_id), field("originDeviceId", &T::origin_device_id),
             field("originDeviceLabel", &T::origin_device_label),
             field("sourceRunner", &T::source_runner))

// Accepted only as an object: the source fields stand beside the request's own three.
struct ChatOfficeLiveArtifactRenderRequest {
  OfficeLiveArtifactSource source;
  std::optional<OrderedMap<boost::json::value>> delivery_checks;
  std::optional<std::string> pdf_path;
  std::optional<std::vector<DeliveryCheckedFile>> delivery_checked_files;
};
NUVRA_RECORD(ChatOfficeLiveArtifactRenderRequest, "ChatOfficeLiveArtifactRenderRequest",
             field("source", &T::source).flatten(), field("deliveryChecks", &T::delivery_checks),
             field("pdfPath", &T::pdf_path),
             field("deliveryCheckedFiles", &T::delivery_checked_files))

Status register_live_artifact_commands(invoke::CommandTable& table);
// Connection-route sources resolve through the connection commands' route entry and read
// through the pinned runner; the wiring installs this in every program.
void install_live_artifact_connection_sources();
invoke::CommandFamily live_artifact_command_family();

}  // namespace nuvra::commands::live_artifacts
