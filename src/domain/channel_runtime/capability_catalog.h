// The catalog of the ten messaging channels the Channel Runtime knows: how each is reached,
// what it can do, the runtime asset it needs, and whether sending is available now (only QQ
// and WeChat depend on live state). Built afresh on every call; nothing is cached or written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/channel_runtime/tencent_senders.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::channel_runtime {

// What a channel can do, in this order.
enum class ChannelCapabilityKind { kInbound, kOutbound, kLogin, kDaemon, kMedia, kStatus };
NUVRA_STRING_ENUM(ChannelCapabilityKind, "ChannelCapabilityKind",
                  value(ChannelCapabilityKind::kInbound, "inbound"),
                  value(ChannelCapabilityKind::kOutbound, "outbound"),
                  value(ChannelCapabilityKind::kLogin, "login"),
                  value(ChannelCapabilityKind::kDaemon, "daemon"),
                  value(ChannelCapabilityKind::kMedia, "media"),
                  value(ChannelCapabilityKind::kStatus, "status"))

struct ChannelSystemCapability {
  std::string capability_id;
  std::string target_id;
  std::string state;
  std::optional<std::string> unavailable_reason;
};
NUVRA_RECORD(ChannelSystemCapability, "ChannelSystemCapability",
             field("capabilityId", &T::capability_id), field("targetId", &T::target_id),
             field("state", &T::state), field("unavailableReason", &T::unavailable_reason))

struct ChannelRuntimeAsset {
  std::string asset_id;
  std::string label;
  std::string status = "check_required";
  bool repairable = true;
  std::optional<std::string> check_command;
  std::optional<std::string> repair_command;
};
NUVRA_RECORD(ChannelRuntimeAsset, "ChannelRuntimeAsset", field("assetId", &T::asset_id),
             field("label", &T::label), field("status", &T::status),
             field("repairable", &T::repairable), field("checkCommand", &T::check_command),
             field("repairCommand", &T::repair_command))

struct GatewayHarness {
  std::string provider = "openclaw";
  std::optional<std::string> package_name;
  std::optional<std::string> plugin_id;
  bool diagnostic_only = true;
};
NUVRA_RECORD(GatewayHarness, "GatewayHarness", field("provider", &T::provider),
             field("packageName", &T::package_name), field("pluginId", &T::plugin_id),
             field("diagnosticOnly", &T::diagnostic_only))

struct ChannelCapabilityDiagnostics {
  std::optional<GatewayHarness> compatibility;
  std::vector<std::string> notes;
};
NUVRA_RECORD(ChannelCapabilityDiagnostics, "ChannelCapabilityDiagnostics",
             field("compatibility", &T::compatibility), field("notes", &T::notes))

struct ChannelCapabilityEntry {
  std::string channel_id;
  std::string connector_id;
  std::string instance_id;
  std::string resource_kind = "conversation";
  std::string state;
  std::string transport;
  std::string ingest_path;
  std::vector<ChannelCapabilityKind> capabilities;
  std::optional<ChannelRuntimeAsset> runtime_asset;
  std::vector<ChannelSystemCapability> system_capabilities;
  ChannelCapabilityDiagnostics diagnostics;
};
NUVRA_RECORD(ChannelCapabilityEntry, "ChannelCapabilityEntry", field("channelId", &T::channel_id),
             field("connectorId", &T::connector_id), field("instanceId", &T::instance_id),
             field("resourceKind", &T::resource_kind), field("state", &T::state),
             field("transport", &T::transport), field("ingestPath", &T::ingest_path),
             field("capabilities", &T::capabilities), field("runtimeAsset", &T::runtime_asset),
             field("systemCapabilities", &T::system_capabilities),
             field("diagnostics", &T::diagnostics))

struct ChannelCapabilityCatalog {
  std::uint32_t schema_version = 1;
  std::vector<ChannelCapabilityEntry> entries;
};
NUVRA_RECORD(ChannelCapabilityCatalog, "ChannelCapabilityCatalog",
             field("schemaVersion", &T::schema_version), field("entries", &T::entries))

struct ChannelSendOverride {
  std::string state;
  std::string reason;
};

// One operation of an entry: "channel.<channel>.<operation without "channel.">" as target,
// the override's state and reason when given, else available for an implemented channel.
ChannelSystemCapability channel_capability_entry(
    std::string_view capability_id, std::string_view channel_id, std::string_view entry_state,
    const std::optional<ChannelSendOverride>& send_override);
// The override applies to the send operation only. The catalog passes channel_instance_id of
// the connector as the instance.
ChannelCapabilityEntry build_channel_capability_entry(
    std::string_view channel_id, std::string_view connector_id, std::string_view instance_id,
    std::string_view state, std::string_view transport,
    const std::vector<ChannelCapabilityKind>& capabilities,
    std::optional<ChannelRuntimeAsset> runtime_asset,
    const std::optional<ChannelSendOverride>& send_override);
ChannelRuntimeAsset channel_runtime_asset(std::string_view asset_id, std::string_view label,
                                          std::string_view check_command,
                                          std::string_view repair_command);
GatewayHarness default_gateway_harness(std::optional<std::string> package_name,
                                       std::optional<std::string> plugin_id);

// An object with a non-blank "appId" and a non-blank "clientSecret" (or, only without one,
// "appSecret").
bool has_qq_bot_credentials(const boost::json::value& node);

// The configuration (none when it could not be read) and the WeChat account list (an error
// leaves WeChat sending available).
std::vector<ChannelCapabilityEntry> build_channel_capability_catalog(
    const std::optional<boost::json::value>& config,
    const Result<std::vector<WechatAccountStatus>>& wechat_accounts);

}  // namespace nuvra::domain::channel_runtime
