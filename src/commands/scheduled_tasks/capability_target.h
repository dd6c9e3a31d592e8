// The capability target of a scheduled task: one connection action, knowledge query or index
// refresh, or media generation each time the task fires, turned into the run's outcome. The
// work is done by the pinned connection runner, the knowledge store and the media runtime;
// tests may install their own executors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/config/media_records.h"
#include "domain/connectors/service/action_types.h"
#include "domain/knowledge/knowledge_answer.h"
#include "domain/knowledge/knowledge_ingest.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_records.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::scheduled_tasks {

using domain::connectors::service::ConnectionActionCaller;
using domain::connectors::service::ConnectionActionContext;
using domain::connectors::service::ConnectorActionResult;
using domain::connectors::service::ExecuteConnectionCapabilityInput;

// The knowledge store's own request and answer records.
using domain::knowledge::KnowledgeIndexIngestInput;
using domain::knowledge::KnowledgeIndexIngestResult;
using domain::knowledge::KnowledgeTestQueryInput;
using domain::knowledge::KnowledgeTestQueryResult;

// The media runtime's request and the artifact record it answers with.
using config::GenerateMediaArtifactInput;
using domain::workflow_capabilities::MediaArtifactRecord;

class ScheduledCapabilityServices {
 public:
  virtual ~ScheduledCapabilityServices() = default;
  virtual Result<ConnectorActionResult> run_pinned_connection_action(
      const ExecuteConnectionCapabilityInput& input) = 0;
  virtual Result<KnowledgeTestQueryResult> run_knowledge_test_query(
      const KnowledgeTestQueryInput& input) = 0;
  virtual Result<KnowledgeIndexIngestResult> refresh_knowledge_index(
      const KnowledgeIndexIngestInput& input) = 0;
  virtual Result<MediaArtifactRecord> submit_media_generation(
      const GenerateMediaArtifactInput& input) = 0;
};

// nullptr puts the built-in services back.
void install_scheduled_capability_services(std::shared_ptr<ScheduledCapabilityServices> services);

// The payload asks for a connection: "connectionCapability" true, or a non-blank
// "targetInstanceId" or "targetConnectionName".
bool is_connection_capability_payload(const boost::json::value& payload);

// The member's string elements trimmed, blank ones and non-strings left out; nothing when the
// member is no array or nothing is left.
std::optional<std::vector<std::string>> payload_text_list(const boost::json::value& payload,
                                                          std::string_view key);

Result<domain::scheduled_tasks::ScheduledTaskExecutionOutcome> execute_scheduled_capability_target(
    const domain::scheduled_tasks::ScheduledTask& task,
    const domain::scheduled_tasks::ScheduledTaskRun& run);

}  // namespace nuvra::commands::scheduled_tasks
