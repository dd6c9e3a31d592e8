// The channel runtime commands of the interface: an inbound update handed to the channel's
// plugin (any channel, or Telegram by its own command), the status and stop of a channel
// daemon, and the local iMessage bridge's status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/channel_runtime/capability_catalog.h"
#include "domain/channel_runtime/channel_send.h"
#include "domain/channel_runtime/daemon_registry.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::connectors {

struct ChannelRuntimeWebhookIngestInput {
  std::string channel_id;
  boost::json::value update;
  std::optional<std::string> secret_token;
};
NUVRA_RECORD(ChannelRuntimeWebhookIngestInput, "ChannelRuntimeWebhookIngestInput",
             field("channelId", &T::channel_id), field("update", &T::update),
             field("secretToken", &T::secret_token).defaulted())

struct TelegramWebhookIngestInput {
  boost::json::value update;
  std::optional<std::string> secret_token;
};
NUVRA_RECORD(TelegramWebhookIngestInput, "TelegramWebhookIngestInput", field("update", &T::update),
             field("secretToken", &T::secret_token).defaulted())

struct ImessageLocalStatusInput {
  std::optional<std::string> fixture_database_path;
};
NUVRA_RECORD(ImessageLocalStatusInput, "ImessageLocalStatusInput",
             field("fixtureDatabasePath", &T::fixture_database_path).defaulted())

struct ImessageLocalStatus {
  std::string channel_id;
  std::string connector_id;
  std::string instance_id;
  std::string platform;
  bool supported = false;
  std::string readiness;
  std::optional<std::string> database_path;
  bool database_readable = false;
  std::string automation_permission;
  std::string full_disk_access;
  domain::channel_runtime::ChannelRuntimeDiagnostic diagnostic;
};
NUVRA_RECORD(ImessageLocalStatus, "ImessageLocalStatus", field("channelId", &T::channel_id),
             field("connectorId", &T::connector_id), field("instanceId", &T::instance_id),
             field("platform", &T::platform), field("supported", &T::supported),
             field("readiness", &T::readiness), field("databasePath", &T::database_path),
             field("databaseReadable", &T::database_readable),
             field("automationPermission", &T::automation_permission),
             field("fullDiskAccess", &T::full_disk_access), field("diagnostic", &T::diagnostic))

// The plugin of the channel kind parses, deduplicates, routes and audits the update; an unknown
// kind is "Unsupported Channel Runtime plugin: <kind>".
Result<boost::json::value> dispatch_channel_inbound(std::string_view channel_kind,
                                                    const boost::json::value& update,
                                                    const std::optional<std::string>& secret_token);

// Opens the Messages database read-only, never creating it, and reads one row of `message`;
// "imessage_database_unreadable: <cause>" otherwise.
Status probe_messages_database(const std::filesystem::path& path);

// Never fails: a missing or unreadable database is reported as not readable.
ImessageLocalStatus imessage_local_status(const std::optional<ImessageLocalStatusInput>& input);

// The send path with this program's configuration, route resolution and connection runner.
domain::channel_runtime::ChannelSendServices channel_send_services();
// Every outbound channel message of this program goes through here.
Result<domain::channel_runtime::ChannelSendResult> send_channel_message(
    const domain::channel_runtime::ChannelMessageSendInput& input);
// The ten channels with the live state of QQ and WeChat sending.
domain::channel_runtime::ChannelCapabilityCatalog channel_runtime_capability_catalog_now();

// The channel runtime's hooks: inbound processing of the daemons, the WeChat sign-in, the send
// availability the capability projection reads, the agent dispatch and the personal route's
// replies, all over this program's send road. The wiring installs them in every program.
void install_channel_runtime_services();

Status register_channel_runtime_commands(invoke::CommandTable& table);

// The desktop's channel daemons: the Telegram personal polling and the restart of the WeChat
// long polls when the personal assistant uses WeChat. Once per process.
Status start_channel_runtime_daemons();

}  // namespace nuvra::commands::connectors
