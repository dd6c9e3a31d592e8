// The agent runtime adapter ("agent-runtime"): the local coding-agent command-line programs the
// executor source registry knows, each as a connector with its chat-turn action, one local
// connection and one runtime resource, and a connection test that detects the program afresh.
// It only projects: launching a runtime is the runtime supervisor's work.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/json/object.hpp>

#include "adapter_detect/adapter_detect.h"
#include "domain/connectors/catalog/connector_adapter.h"
#include "domain/execution/agent_executor_sources.h"

namespace nuvra::domain::connectors::adapters::agent_runtime {

using catalog::ConnectorAdapter;
using catalog::ConnectorCatalogContribution;
using catalog::ConnectorDefinition;

// The registry entries this adapter projects, in registry order.
std::vector<const execution::ExecutorSourceEntry*> projected_agent_runtime_sources();

// Appends one source's definition and, given its descriptor, its instance and resource.
void project_agent_runtime_source(ConnectorCatalogContribution& contribution,
                                  const execution::ExecutorSourceEntry& source,
                                  std::span<const adapter_detect::CliAdapterInfo> detected,
                                  const std::optional<std::string>& checked_at,
                                  const execution::ExecutorSourceDescriptor* described);

boost::json::object executor_source_projection_json(
    const execution::ExecutorSourceDescriptor& projection);

ConnectorCatalogContribution agent_runtime_catalog();
std::vector<ConnectorDefinition> agent_runtime_definitions();
// None for an instance whose connector is no executor source.
std::optional<records::ConnectionTestResult> test_agent_runtime_connection(
    const records::ConnectionInstance& instance);

std::unique_ptr<ConnectorAdapter> make_agent_runtime_adapter();

}  // namespace nuvra::domain::connectors::adapters::agent_runtime
