// Declared sources of a live artifact: the descriptor record and the list parser, the
// synchronous resolver of every type but connection routes (local files, inline and context
// data, capability runs, project and media folders), the source key and reference, the
// provenance summary and the merge of a resolved source into the artifact's data.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::live_artifacts {

struct LiveArtifactSourceDescriptor {
  std::string type;
  std::optional<std::string> source_id;
  std::optional<std::string> label;
  std::optional<std::string> refresh_permission;
  std::optional<std::string> connection_instance_id;
  std::optional<std::string> resource_id;
  std::optional<std::string> role_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::string> path;
  std::optional<std::string> run_id;
  std::optional<std::string> capability_id;
  std::optional<std::string> workflow_id;
  std::optional<std::string> project_id;
  std::optional<std::string> collection_id;
  std::optional<boost::json::value> data_json;
  std::optional<boost::json::value> input_json;
  std::optional<boost::json::value> output_mapping;
  std::optional<boost::json::value> metadata_json;
};
NUVRA_RECORD(LiveArtifactSourceDescriptor, "LiveArtifactSourceDescriptor",
             field("type", &T::type).alias("sourceType").alias("source_type"),
             field("sourceId", &T::source_id), field("label", &T::label),
             field("refreshPermission", &T::refresh_permission),
             field("connectionInstanceId", &T::connection_instance_id),
             field("resourceId", &T::resource_id), field("roleId", &T::role_id),
             field("scopeKind", &T::scope_kind), field("scopeId", &T::scope_id),
             field("path", &T::path), field("runId", &T::run_id),
             field("capabilityId", &T::capability_id), field("workflowId", &T::workflow_id),
             field("projectId", &T::project_id), field("collectionId", &T::collection_id),
             // The array form may stop before these four.
             field("dataJson", &T::data_json).alias("data").defaulted(),
             field("inputJson", &T::input_json).alias("input").defaulted(),
             field("outputMapping", &T::output_mapping).defaulted(),
             field("metadataJson", &T::metadata_json).alias("metadata").defaulted())

struct LiveArtifactSourceRecord {
  std::string source_type;
  std::string source_id;
  std::optional<std::string> label;
  std::string status;
  // Free data, kept sorted, but for a folder's entry lists, whose entries keep their own order.
  OrderedJson data_json;
  boost::json::value provenance_json;
  std::optional<boost::json::value> output_mapping;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
};
NUVRA_RECORD(LiveArtifactSourceRecord, "LiveArtifactSourceRecord",
             field("sourceType", &T::source_type), field("sourceId", &T::source_id),
             field("label", &T::label), field("status", &T::status),
             field("dataJson", &T::data_json), field("provenanceJson", &T::provenance_json),
             field("outputMapping", &T::output_mapping), field("errorCode", &T::error_code),
             field("errorMessage", &T::error_message))

struct LiveArtifactSourceError {
  std::string source_type;
  std::string source_id;
  std::string code;
  std::string message;
  std::optional<std::string> label;
};

using SourceOutcome = std::variant<LiveArtifactSourceRecord, LiveArtifactSourceError>;

// The whole list: the payload check under "sourcesJson", an array, each element read and its
// type checked; the first failure is the answer. `text`, when given, is the text `value` was
// parsed from: a descriptor whose own text there names a key twice does not read.
Result<std::vector<LiveArtifactSourceDescriptor>> parse_live_artifact_source_descriptors(
    const boost::json::value& value, std::optional<std::string_view> text = std::nullopt);

// Never fails otherwise: every problem is a source error. The connection is used only by
// capability-run sources.
SourceOutcome resolve_live_artifact_source(storage::Connection& connection,
                                           LiveArtifactSourceDescriptor descriptor,
                                           const boost::json::value& source_context);
SourceOutcome resolve_bounded_source_data(const LiveArtifactSourceDescriptor& descriptor,
                                          const boost::json::value& source_context,
                                          std::string_view default_label, bool empty_allowed);
std::optional<boost::json::value> lookup_source_context_data(
    const LiveArtifactSourceDescriptor& descriptor, const boost::json::value& source_context);

std::string live_artifact_source_reference(const LiveArtifactSourceDescriptor& descriptor);
std::string live_artifact_source_key(const LiveArtifactSourceDescriptor& descriptor,
                                     std::string_view fallback);
LiveArtifactSourceError source_error_for_descriptor(const LiveArtifactSourceDescriptor& descriptor,
                                                    std::string_view code,
                                                    std::string_view message);
boost::json::value summarize_source_provenance(const boost::json::value& value);
Status merge_resolved_source_data(boost::json::value& target,
                                  const LiveArtifactSourceRecord& record);

// The capability-run row a capability-run source reads, by column name.
struct CapabilityRunSourceRow {
  std::string capability_id;
  std::string status;
  std::optional<std::string> provider_id;
  std::optional<std::string> route_id;
  std::string resource_refs_json;
  std::string output_json;
  std::string metadata_json;
  std::string provenance_json;
  std::optional<std::string> error_message;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> finished_at;
};
// None when no row matches; any other failure is the database's.
Result<std::optional<CapabilityRunSourceRow>> read_capability_run_source_row(
    storage::Connection& connection, std::string_view run_id);

}  // namespace nuvra::domain::live_artifacts
