// The agent runtime catalog rows and connection test, from the executor source registry.
#include "domain/connectors/adapters/agent_runtime/agent_runtime_adapter.h"

#include <utility>

#include <boost/json.hpp>

#include "utils/listing_text.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::adapters::agent_runtime {
namespace {

namespace bj = boost::json;
using catalog::ConnectorDefinitionStats;
using catalog::ConnectorLink;
using catalog::ConnectorSurfaceRef;
using catalog::new_action_descriptor;
using catalog::new_app_connections_group;
using catalog::new_connector_app_entry;
using catalog::new_connector_resource_entry;
using catalog::new_provider_catalog_record;
using catalog::new_resource_kind;
using catalog::new_surface_link;
using catalog::ProjectionContext;
using execution::ExecutorSourceEntry;

// Turns executor source registry entries into catalog rows and answers connection tests for them.
// A listing reads the cached detection, selects the projected sources and sends each through
// project_agent_runtime_source, which appends to a shared contribution. The full catalog also
// supplies a descriptor per source; the definitions listing passes none, so only definitions are
// built. The connection test takes another path: it finds one source by connector id, refreshes
// the detection and reports on that. The adapter class keeps no state and forwards to the free
// functions.
constexpr std::string_view kAdapterId = "agent-runtime";
constexpr std::string_view kChatTurn = "agent.chat.turn";

struct DetectionInputs {
  std::vector<adapter_detect::CliAdapterInfo> detected;
  std::optional<std::string> checked_at;
};

// The cached detection without waiting; a check time only when something was detected.
DetectionInputs cached_detection() {
  DetectionInputs in;
  in.detected = adapter_detect::wait_adapter_detect_cache(std::chrono::nanoseconds(0));
  // One time is taken for the whole batch, so the sources of a listing share it. Leaving it unset
  // also keeps last_seen_at empty in each definition.
  if (!in.detected.empty()) in.checked_at = now_rfc3339();
  return in;
}

bool detected_only(const ExecutorSourceEntry& source) {
  return source.support_level == "detected-only";
}

bj::array text_array(const std::vector<std::string>& items) {
  bj::array out;
  for (const std::string& item : items) out.emplace_back(item);
  return out;
}

// Absent text becomes an explicit JSON null, so the metadata has the same keys for every source.
bj::value optional_text(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

// The overrides ignore the projection context; the rows come from the registry, the cached
// detection and the descriptors.
class AgentRuntimeAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return kAdapterId; }
  ConnectorCatalogContribution catalog(const ProjectionContext&) const override {
    return agent_runtime_catalog();
  }
  std::vector<ConnectorDefinition> definitions(const ProjectionContext&) const override {
    return agent_runtime_definitions();
  }
  std::optional<records::ConnectionTestResult> check_configuration(
      const ProjectionContext&, const records::ConnectionInstance& instance) const override {
    return test_agent_runtime_connection(instance);
  }
};

}  // namespace

std::vector<const ExecutorSourceEntry*> projected_agent_runtime_sources() {
  std::vector<const ExecutorSourceEntry*> out;
  // The loop must bind by reference because the address is kept: with a copy, the returned
  // pointers would refer to a dead loop variable.
  for (const ExecutorSourceEntry& source : execution::executor_source_entries()) {
    if (is_foreign_agent_adapter(source.connector_id, source.source_id)) out.push_back(&source);
  }
  return out;
}

// Relies on the descriptor serialising to a JSON object, which is then moved out of the temporary
// value instead of copied.
bj::object executor_source_projection_json(const execution::ExecutorSourceDescriptor& projection) {
  bj::value value = to_json_value(projection);
  return std::move(value.as_object());
}

// Builds the rows in the order definition, instance, resource and ties them by derived ids:
// connector "agent.codex" gives instance "agent.codex.local-default" and resource
// "agent.codex.local-default.runtime". Changing a suffix changes the ids that other records may
// hold.
void project_agent_runtime_source(ConnectorCatalogContribution& contribution,
                                  const ExecutorSourceEntry& source,
                                  std::span<const adapter_detect::CliAdapterInfo> detected,
                                  const std::optional<std::string>& checked_at,
                                  const execution::ExecutorSourceDescriptor* described) {
  const std::vector<ConnectorSurfaceRef> surfaces{
      new_app_connections_group("page", "Chat", "chat"),
      new_app_connections_group("page", "App Connections", "appConnections")};
  const std::vector<ConnectorLink> links{
      new_surface_link("Open Chat", "chat"),
      new_surface_link("Open App Connections", "appConnections")};
  const execution::ExecutorSourceDetection detection =
      execution::detection_record(source, detected, checked_at);
  const bool installed = detection.status == "installed";
  bj::value detection_json = to_json_value(detection);
  const bool only_detected = detected_only(source);

  ConnectorDefinitionStats stats;
  // Needs both a check time and an installed status, so a program that was looked for and not
  // found has no last-seen time.
  stats.last_seen_at = checked_at && installed ? checked_at : std::nullopt;
  // The two counts have different sources: configured follows the support level, enabled follows
  // the launch entry. A detected-only source without a launch entry gets 0 and 0, a supported one
  // with a launch entry 1 and 1.
  stats.configured_resources = only_detected ? 0 : 1;
  stats.enabled_resources = source.launch ? 1 : 0;
  stats.capability_count = 1;
  std::string aliases;
  for (const std::string& alias : source.legacy_aliases) {
    // The empty test keeps a separator from leading the list: "codex_local" and "codex" become
    // "codex_local, codex".
    aliases += aliases.empty() ? alias : ", " + alias;
  }
  ConnectorDefinition definition = new_provider_catalog_record(
      source.connector_id, source.display_name, source.summary, "agent-runtime", source.source_kind,
      source.support_level, "local-session",
      {new_action_descriptor(source.connector_id + ".chat-turn", kChatTurn,
                             "Chat with " + source.display_name, "interactive-stream",
                             "chat-message", "agent-stream", true)},
      {new_resource_kind("runtime-endpoint", "Local agent runtime", 1)}, surfaces, links, stats,
      {"agent", "runtime", source.preferred_transport}, {"legacy aliases: " + aliases});
  contribution.definitions.push_back(std::move(definition));
  // The definition is already appended at this point; the instance and resource below embed the
  // descriptor and cannot be built without it.
  if (described == nullptr) return;

  bj::object projection = executor_source_projection_json(*described);
  const std::string instance_id = source.connector_id + ".local-default";
  const std::string status = only_detected ? "detected-only" : "configured";
  // The support level is tested first, so a detected-only source keeps that summary even if it has
  // a launch entry.
  const std::string summary = only_detected
                                  ? "Detected-only runtime; launch command is not verified"
                              : source.launch ? "ACP runtime launch metadata projected"
                                              : "Runtime metadata projected";
  // Holds up to two entries, the ACP one before the legacy one, and stays an empty array when the
  // source has neither. Readers that index into it depend on this order.
  bj::array transports;
  if (source.launch) {
    transports.push_back(bj::object{{"kind", "acp"},
                                    {"launchArgs", text_array(source.launch->args)},
                                    {"launchCommand", source.launch->command},
                                    {"launchStatus", source.launch->status},
                                    {"type", source.launch->type}});
  }
  const std::optional<std::string> legacy_type =
      source.legacy_local ? std::optional(source.legacy_local->adapter_type) : std::nullopt;
  if (source.legacy_local) {
    transports.push_back(bj::object{{"deprecated", source.legacy_local->deprecated},
                                    {"kind", "legacy-local"},
                                    {"legacyAdapterType", source.legacy_local->adapter_type},
                                    {"supported", source.legacy_local->supported}});
  }
  // Keys are listed in ascending order and the object keeps insertion order, so a new key belongs
  // at its alphabetical place. The detection and the projection are copied here because the
  // resource metadata further down still needs them.
  bj::object instance_metadata{
      {"adapterId", kAdapterId},
      {"detection", detection_json},
      {"executorSource", projection},
      {"launchStatus", source.launch ? bj::value(source.launch->status) : bj::value(nullptr)},
      {"legacyAdapterType", optional_text(legacy_type)},
      {"legacyAliases", text_array(source.legacy_aliases)},
      {"preferredTransport", source.preferred_transport},
      {"projectionManaged", true},
      {"runtimeBackend", source.runtime_backend},
      {"schemaVersion", 1},
      {"supportLevel", source.support_level},
      {"transports", std::move(transports)}};
  const std::vector<std::string> capability_ids{std::string(kChatTurn)};
  contribution.instances.push_back(new_connector_app_entry(
      instance_id, source.connector_id, "local-runtime", source.source_kind,
      source.display_name + " on this machine", status, "local-session", summary, 1, capability_ids,
      surfaces, links, bj::value(std::move(instance_metadata))));

  // The first alias stands as the legacy source, so the order of aliases in the registry matters.
  // A source without aliases gets null.
  const std::optional<std::string> legacy_source =
      source.legacy_aliases.empty() ? std::nullopt : std::optional(source.legacy_aliases.front());
  // This is the last use of the detection and the projection, so both are moved in; code added
  // after it must not read them.
  bj::object resource_metadata{{"adapterId", kAdapterId},
                               {"detectedOnly", only_detected},
                               {"detection", std::move(detection_json)},
                               {"executorSource", std::move(projection)},
                               {"launchable", source.launch.has_value()},
                               {"legacyAdapterType", optional_text(legacy_type)},
                               {"legacySource", optional_text(legacy_source)},
                               {"projectionManaged", true},
                               {"runtimeBackend", source.runtime_backend},
                               {"schemaVersion", 1},
                               {"transportKind", source.preferred_transport}};
  contribution.resources.push_back(new_connector_resource_entry(
      instance_id + ".runtime", instance_id, source.connector_id, "runtime-endpoint",
      source.display_name + " local runtime", status, capability_ids, source.runtime_backend,
      bj::value(std::move(resource_metadata))));
}

// Descriptors are matched to sources by position, so the description call must return one per
// source in the order given. The pointer to each descriptor is used only during the projection
// call, while the vector is alive.
ConnectorCatalogContribution agent_runtime_catalog() {
  const DetectionInputs in = cached_detection();
  const std::vector<const ExecutorSourceEntry*> sources = projected_agent_runtime_sources();
  // One read of the last runs and of the search path for every source of the listing.
  const std::vector<execution::ExecutorSourceDescriptor> described =
      execution::describe_executor_sources(sources, true, in.detected, in.checked_at);
  ConnectorCatalogContribution out;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    project_agent_runtime_source(out, *sources[i], in.detected, in.checked_at, &described[i]);
  }
  return out;
}

// Uses the same projection as the full catalog, so the definitions cannot drift apart. The null
// descriptor leaves instances and resources empty and spares the cost of describing each source.
std::vector<ConnectorDefinition> agent_runtime_definitions() {
  const DetectionInputs in = cached_detection();
  ConnectorCatalogContribution out;
  for (const ExecutorSourceEntry* source : projected_agent_runtime_sources()) {
    project_agent_runtime_source(out, *source, in.detected, in.checked_at, nullptr);
  }
  return std::move(out.definitions);
}

std::optional<records::ConnectionTestResult> test_agent_runtime_connection(
    const records::ConnectionInstance& instance) {
  // The lookup covers the whole registry, not just the projected sources, so a source that is not
  // listed can still be tested. It comes before the refresh so that a foreign connector returns at
  // once without waiting for a detection.
  const ExecutorSourceEntry* source =
      execution::find_executor_source_by_connector(instance.connector_id);
  if (source == nullptr) return std::nullopt;
  // Taken before the refresh, so it marks the start of the check; the detection record and the
  // result carry the same value.
  const std::string checked_at = now_rfc3339();
  // The one place this adapter waits for a detection: the user asked for a test.
  const std::vector<adapter_detect::CliAdapterInfo> fresh =
      adapter_detect::refresh_adapter_detect_cache();
  const execution::ExecutorSourceDetection detection =
      execution::detection_record(*source, fresh, checked_at);
  // A missing program is still an answer: the result is returned with success false and a message,
  // while an empty optional is kept for connectors the registry does not know.
  const bool installed = detection.installed;
  const std::string message =
      installed ? source->display_name + " CLI detected; " + source->preferred_transport +
                      " remains the preferred Chat transport."
                : source->display_name +
                      " CLI was not detected. Chat execution path is unchanged; install or "
                      "configure the runtime before route-first migration.";
  // The keys ascend here too. The detection is included whole, so a caller can see more than the
  // success flag.
  bj::object detail{{"adapterId", kAdapterId},
                    {"capabilityId", kChatTurn},
                    {"connectorId", instance.connector_id},
                    {"detection", to_json_value(detection)},
                    {"instanceId", instance.id},
                    {"legacyAliases", text_array(source->legacy_aliases)},
                    {"preferredTransport", source->preferred_transport},
                    {"runtimeBackend", source->runtime_backend},
                    {"shadowOnly", true}};
  return records::ConnectionTestResult{installed, message, checked_at,
                                       bj::value(std::move(detail))};
}

std::unique_ptr<ConnectorAdapter> make_agent_runtime_adapter() {
  return std::make_unique<AgentRuntimeAdapter>();
}

}  // namespace nuvra::domain::connectors::adapters::agent_runtime
