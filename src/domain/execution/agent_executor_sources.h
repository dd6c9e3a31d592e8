// The agent executor sources a chat or agent step can run on: the compiled-in registry
// (resources/acp-source-registry.json, parsed once), how each source is found and started on
// this computer (its launch spec), and the descriptor other subsystems list.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter_detect/adapter_detect.h"
#include "utils/record.h"

namespace nuvra::domain::execution {

// The "detect" and "launch" members of a registry entry as the registry document holds them;
// other keys there ("args" of detect, "evidence" and "approvalModes" of launch) are skipped.
struct ExecutorSourceRegistryCommand {
  std::string command;
};
NUVRA_RECORD(ExecutorSourceRegistryCommand, "ExecutorSourceRegistryCommand",
             field("command", &T::command))

struct ExecutorSourceRegistryLaunch {
  std::string type;
  std::string command;
  std::vector<std::string> args;
  std::string status;
  // One value per name; a repeated name keeps the later value.
  OrderedMap<std::string> env;
};
NUVRA_RECORD(ExecutorSourceRegistryLaunch, "ExecutorSourceRegistryLaunch", field("type", &T::type),
             field("command", &T::command), field("args", &T::args), field("status", &T::status),
             field("env", &T::env))

struct ExecutorSourceLaunch {
  std::string type;
  std::string command;
  std::vector<std::string> args;
  std::string status;
  std::vector<std::pair<std::string, std::string>> env;
};

struct ExecutorSourceLegacyLocal {
  std::string adapter_type;
  bool supported = false;
  bool deprecated = false;
};

// One source as lookups return it. The first-party runtime keeps no launch: the runtime
// supervisor starts it.
struct ExecutorSourceEntry {
  std::string source_id;
  std::string connector_id;
  std::string runtime_backend;
  std::string display_name;
  std::string summary;
  std::string source_kind;
  std::string support_level;
  std::string preferred_transport;
  std::vector<std::string> legacy_aliases;
  std::optional<std::string> detect_command;
  std::optional<ExecutorSourceLaunch> launch;
  std::optional<ExecutorSourceLegacyLocal> legacy_local;
};

// The built-in registry, in chat source selector order. Loaded once on first use; a registry
// that does not parse or has another schema version stops the process.
std::span<const ExecutorSourceEntry> executor_source_entries();
// Byte-exact, case-sensitive; aliases are not consulted.
const ExecutorSourceEntry* find_executor_source(std::string_view source_id);
const ExecutorSourceEntry* find_executor_source_by_connector(std::string_view connector_id);

// How a source starts on this computer. Also named AcpSourceLaunchSpec.
struct ExecutorSourceLaunchSpec {
  bool available = false;
  std::string source;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string status;
  std::optional<std::string> message;
  friend bool operator==(const ExecutorSourceLaunchSpec&,
                         const ExecutorSourceLaunchSpec&) = default;
};
NUVRA_RECORD(ExecutorSourceLaunchSpec, "AcpSourceLaunchSpec", field("available", &T::available),
             field("source", &T::source), field("command", &T::command), field("args", &T::args),
             field("env", &T::env), field("status", &T::status), field("message", &T::message))

// available false, no command, args [], env {}, status "unavailable", "<name>: <reason>".
ExecutorSourceLaunchSpec unavailable_launch_spec(std::string_view name, std::string_view source,
                                                 std::string_view reason);

// Never fails: every problem becomes an unavailable or detected spec. `with_app` is whether an
// application handle (and with it the program's runtime payload) is at hand.
ExecutorSourceLaunchSpec resolve_executor_source_launch(std::string_view source_id, bool with_app);

// What launch resolutions read of this computer, once for a listing of several: the extended
// PATH and, per command, whether it is found on it. For one thread at a time.
class CommandLookups {
 public:
  CommandLookups();
  // What children are given.
  const std::string& extended_path() const { return extended_path_; }
  // What commands are searched on: the extended PATH less the folders that are not
  // directories and those that reach an earlier folder's directory again, which finds the same
  // first match with far fewer file lookups.
  const std::string& search_path() const { return search_path_; }
  bool on_path(std::string_view command);
  // adapter_detect::resolve_cli_command_path on search_path(), each known install folder
  // looked at once for the listing.
  std::optional<std::string> cli_command_path(std::string_view command);

 private:
  std::string extended_path_;
  std::string search_path_;
  std::map<std::string, bool, std::less<>> found_;
  std::map<std::filesystem::path, bool> folders_;
};

// The same over lookups the caller holds.
ExecutorSourceLaunchSpec resolve_executor_source_launch(std::string_view source_id, bool with_app,
                                                        CommandLookups& lookups);

// The environment builders of the launch resolution; the second forms take the extended PATH
// the caller already holds.
std::map<std::string, std::string> with_shell_path(std::map<std::string, std::string> env);
std::map<std::string, std::string> with_shell_path(std::map<std::string, std::string> env,
                                                   std::string extended_path);
std::map<std::string, std::string> npx_environment(std::map<std::string, std::string> env);
std::map<std::string, std::string> npx_environment(std::map<std::string, std::string> env,
                                                   std::string extended_path);
// The OpenClaw gateway client's environment; `embedded` is the runtime payload's own gateway.
std::map<std::string, std::string> gateway_environment(bool embedded);

// NODE_OPTIONS gains the preload that keeps the gateway's child processes windowless.
void add_node_preload_option(std::map<std::string, std::string>& env);
// "npm_config_cache" = <folder>/acp-npm, the only entry of that name in any letter case.
void set_npm_cache_env(std::map<std::string, std::string>& env, const std::string& folder);

struct ExecutorSourceDetection {
  std::uint32_t schema_version = 1;
  std::string status;
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> path;
  std::string cli_command;
  bool enabled = false;
  bool auth_required = false;
  bool supports_streaming = false;
  std::optional<std::string> default_cli_path;
  std::vector<std::string> launch_args;
  std::optional<std::string> last_detected_at;
  friend bool operator==(const ExecutorSourceDetection&, const ExecutorSourceDetection&) = default;
};
NUVRA_RECORD(ExecutorSourceDetection, "ExecutorSourceDetection",
             field("schemaVersion", &T::schema_version), field("status", &T::status),
             field("installed", &T::installed), field("version", &T::version),
             field("path", &T::path), field("cliCommand", &T::cli_command),
             field("enabled", &T::enabled), field("authRequired", &T::auth_required),
             field("supportsStreaming", &T::supports_streaming),
             field("defaultCliPath", &T::default_cli_path), field("launchArgs", &T::launch_args),
             field("lastDetectedAt", &T::last_detected_at))

// The first cache record of the entry's runtime backend (or of its legacy adapter type);
// "unknown" when none matches.
ExecutorSourceDetection detection_record(const ExecutorSourceEntry& entry,
                                         std::span<const adapter_detect::CliAdapterInfo> records,
                                         const std::optional<std::string>& detected_at);

struct ExecutorSourceLaunchSummary {
  bool available = false;
  std::string source;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::string status;
  std::optional<std::string> message;
  friend bool operator==(const ExecutorSourceLaunchSummary&,
                         const ExecutorSourceLaunchSummary&) = default;
};
NUVRA_RECORD(ExecutorSourceLaunchSummary, "ExecutorSourceLaunchSummary",
             field("available", &T::available), field("source", &T::source),
             field("command", &T::command), field("args", &T::args), field("status", &T::status),
             field("message", &T::message))

struct ExecutorSourceDescriptor {
  std::uint32_t schema_version = 1;
  std::string source_id;
  std::string connector_id;
  std::string display_name;
  std::string capability_id = "agent.chat.turn";
  std::string runtime_backend;
  std::string availability;
  std::string readiness;
  std::string support_level;
  std::string preferred_transport;
  ExecutorSourceLaunchSummary launch_spec_summary;
  ExecutorSourceDetection detection;
  std::vector<std::string> messages;
  friend bool operator==(const ExecutorSourceDescriptor&,
                         const ExecutorSourceDescriptor&) = default;
};
NUVRA_RECORD(ExecutorSourceDescriptor, "ExecutorSourceDescriptor",
             field("schemaVersion", &T::schema_version), field("sourceId", &T::source_id),
             field("connectorId", &T::connector_id), field("displayName", &T::display_name),
             field("capabilityId", &T::capability_id), field("runtimeBackend", &T::runtime_backend),
             field("availability", &T::availability), field("readiness", &T::readiness),
             field("supportLevel", &T::support_level),
             field("preferredTransport", &T::preferred_transport),
             field("launchSpecSummary", &T::launch_spec_summary), field("detection", &T::detection),
             field("messages", &T::messages))

inline constexpr std::string_view kLastRunSucceeded = "Last run on this computer succeeded.";

// "ready" when the probe says "launchable" and the last run here was "complete".
std::optional<std::string> executor_source_readiness(std::string_view launch_status,
                                                     const std::optional<std::string>& last_run);
// One registry entry with the probe's summary, the detection and the last run's status.
ExecutorSourceDescriptor build_agent_executor_source(const ExecutorSourceEntry& entry,
                                                     ExecutorSourceDetection detection,
                                                     ExecutorSourceLaunchSummary summary,
                                                     const std::optional<std::string>& last_run);

// The adapter-detect cache is read without waiting; a cache not ready gives "unknown".
ExecutorSourceDescriptor describe_executor_source(const ExecutorSourceEntry& entry, bool with_app);
std::vector<ExecutorSourceDescriptor> describe_executor_sources(bool with_app);
// Those of `entries`, in their order, over detection records the caller read: one read of the
// last runs and one of the extended PATH serve them all.
std::vector<ExecutorSourceDescriptor> describe_executor_sources(
    std::span<const ExecutorSourceEntry* const> entries, bool with_app,
    std::span<const adapter_detect::CliAdapterInfo> records,
    const std::optional<std::string>& detected_at);

}  // namespace nuvra::domain::execution
