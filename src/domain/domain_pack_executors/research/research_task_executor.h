// One research task: a permit of the wave's pool, one "web.search" through the connection
// runner, and the task's outcome with the route the search took. Never fails as a whole:
// every problem becomes a failed outcome with a blocker code.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/connectors/service/action_types.h"
#include "domain/knowledge/research/research_records.h"
#include "domain/workflow_expressions/domain_packs.h"
#include "utils/error.h"

namespace nuvra::domain::domain_pack_executors::research {

using knowledge::research::ResearchPlan;
using knowledge::research::ResearchTask;
using knowledge::research::ResearchTaskOutcome;

// Runs one connection capability request.
using RunConnectionCapability = std::function<Result<connectors::service::ConnectorActionResult>(
    connectors::service::ExecuteConnectionCapabilityInput)>;

// The counting pool that bounds how many tasks of a wave work at once.
class ResearchPermitPool {
 public:
  explicit ResearchPermitPool(std::size_t permits) : free_(permits) {}
  // False once the pool is closed.
  bool acquire();
  void release();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t free_;
  bool closed_ = false;
};

struct ResearchWaveResult {
  ResearchTaskOutcome outcome;
  std::optional<boost::json::value> route;
};

inline constexpr std::string_view kConnectionFailureCodes[] = {
    "connection_secret_vault_locked",
    "connection_secret_vault_decrypt_failed",
    "connection_secret_vault_integrity_failed",
    "connection_secret_vault_legacy_migration_required",
    "connection_secret_vault_rotation_in_progress",
    "connection_secret_vault_portable_passphrase_required",
    "connection_secret_unavailable",
    "connection_provider_timeout",
    "connection_provider_rate_limited",
    "connection_provider_auth_failed",
    "connection_provider_unavailable",
    "connection_provider_invalid_response",
    "connection_route_unavailable",
};

bool is_connection_failure_code(std::string_view text);
// The first connection code found in the text, else "research_search_execute_failed".
std::string classify_research_search_error(std::string_view text);
// The value's "reasonCode" when it is a connection code, else "research_search_execute_failed".
std::string research_search_reason_code(const boost::json::value& metadata);
bool has_grounded_evidence(const boost::json::value& output);

Result<boost::json::value> build_research_task_search_input(const boost::json::value& brief,
                                                            const ResearchPlan& plan,
                                                            const ResearchTask& task);
ResearchTaskOutcome searched_task_outcome(const ResearchTask& task, boost::json::value output,
                                          std::uint64_t duration_ms);
ResearchTaskOutcome failed_task_outcome(const ResearchTask& task, std::string code,
                                        std::uint64_t duration_ms);

ResearchWaveResult run_research_task(const ResearchPlan& plan, const ResearchTask& task,
                                     const workflow_expressions::DomainPackRequest& request,
                                     ResearchPermitPool& pool,
                                     const RunConnectionCapability& run_capability);

}  // namespace nuvra::domain::domain_pack_executors::research
