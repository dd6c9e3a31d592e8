// The foreign host session commands: connect, restore after a restart and disconnect the
// reviewed Codex app-server foreign host, and the retired `adapter_status`. Only two messages
// ever leave them: "foreign host identity does not match" and "foreign host session is
// unavailable".
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/connection_actions/foreign_host_catalog.h"
#include "domain/connectors/service/foreign_host_gate.h"
#include "domain/foreign_hosts/apps_broker.h"
#include "domain/foreign_hosts/session_endpoint.h"
#include "domain/foreign_hosts/session_registry.h"
#include "invoke/command_family.h"
#include "utils/record.h"

namespace nuvra::commands::foreign_host_sessions {

namespace fh = domain::foreign_hosts;

inline constexpr std::string_view kIdentityMismatchMessage = "foreign host identity does not match";
inline constexpr std::string_view kSessionUnavailableMessage =
    "foreign host session is unavailable";
inline constexpr std::string_view kAdapterStatusRetired =
    "这个命令已停用：角色任务现在在对话里运行，定时任务由助理执行。";

// The desktop's foreign host runtime state, shared by every command body.
struct ForeignHostSessionRuntimeStateV1 {
  std::shared_ptr<fh::CodexSessionEndpoint> endpoint;
  std::shared_ptr<fh::ForeignHostPluginStorePort> plugins;
  std::shared_ptr<fh::ForeignHostConfigurationPort> configuration;
  std::shared_ptr<fh::ForeignHostSessionRegistry> registry;
  // The gate every tool call on the host passes, with the session source it was made with.
  std::shared_ptr<const domain::connectors::service::ForeignHostGate> gate;
  // Held for the whole body of each command.
  std::mutex session_lock;
  std::optional<std::string> active_reference;
  // With the active reference: the plugin it was connected for and the catalog reviewed then.
  std::optional<std::string> active_plugin_id;
  std::optional<domain::connection_actions::ForeignHostCatalogProjectionV1> active_catalog;
};

// The closed endpoint, the plugin store's listing, the application configuration, and a
// registry whose verifier reads the plugin store.
std::shared_ptr<ForeignHostSessionRuntimeStateV1> make_foreign_host_runtime_state();

enum class ForeignHostEndpointSelectionInputV1 { kDefaultManagedSession };
NUVRA_STRING_ENUM(ForeignHostEndpointSelectionInputV1, "ForeignHostEndpointSelectionInputV1",
                  value(ForeignHostEndpointSelectionInputV1::kDefaultManagedSession,
                        "default_managed_session"));

struct ForeignHostSessionConnectInputV1 {
  std::string plugin_id;
  std::string capability_id;
  ForeignHostEndpointSelectionInputV1 endpoint_selection{};
};
NUVRA_RECORD(ForeignHostSessionConnectInputV1, "ForeignHostSessionConnectInputV1",
             field("pluginId", &T::plugin_id), field("capabilityId", &T::capability_id),
             field("endpointSelection", &T::endpoint_selection))

struct ForeignHostSessionResult {
  std::string status;
  std::string instance_id;
  std::string endpoint_identity_digest;
  std::string catalog_digest;
  friend bool operator==(const ForeignHostSessionResult&,
                         const ForeignHostSessionResult&) = default;
};
NUVRA_RECORD(ForeignHostSessionResult, "ForeignHostSessionResult", field("status", &T::status),
             field("instanceId", &T::instance_id),
             field("endpointIdentityDigest", &T::endpoint_identity_digest),
             field("catalogDigest", &T::catalog_digest))

// The command bodies; their errors are already the interface's message.
Result<ForeignHostSessionResult> connect_foreign_host_session(
    ForeignHostSessionRuntimeStateV1& state, const ForeignHostSessionConnectInputV1& input);
Result<ForeignHostSessionResult> restore_foreign_host_session(
    ForeignHostSessionRuntimeStateV1& state, const ForeignHostSessionConnectInputV1& input);
Result<ForeignHostSessionResult> disconnect_foreign_host_session(
    ForeignHostSessionRuntimeStateV1& state);

Status register_foreign_host_session_commands(invoke::CommandTable& table);
invoke::CommandFamily foreign_host_session_command_family();

}  // namespace nuvra::commands::foreign_host_sessions
