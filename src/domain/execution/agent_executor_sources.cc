// Executor source registry, launch resolution and descriptors.
#include "domain/execution/agent_executor_sources.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "domain/chat_store/lookups.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "runtime_payload/paths.h"
#include "runtime_payload/status.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "tool_launch/extended_path.h"
#include "tool_launch/openclaw.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

// The registry's exact bytes, linked in from the resource file.
asm(".section .rodata\n"
    ".balign 16\n"
    ".global nuvra_acp_source_registry_begin\n"
    "nuvra_acp_source_registry_begin:\n"
    ".incbin \"" NUVRA_ACP_SOURCE_REGISTRY_FILE
    "\"\n"
    ".global nuvra_acp_source_registry_end\n"
    "nuvra_acp_source_registry_end:\n"
    ".previous\n");
// The two symbols mark the first byte and the byte after the last. Nothing ends the included bytes
// with a null, so the length must come from their distance. C linkage keeps the names equal to the
// labels in the assembly.
extern "C" const char nuvra_acp_source_registry_begin[];
extern "C" const char nuvra_acp_source_registry_end[];

namespace nuvra::domain::execution {

namespace fs = std::filesystem;
namespace shell = tool_launch;

namespace {

// The Registry types mirror the JSON of the resource file, with each NUVRA_RECORD tying keys to
// members. They live only while load_registry runs, which moves their contents into the public
// entry types.
struct RegistryLegacyLocal {
  std::string adapter_type;
  bool supported = false;
  bool deprecated = false;
};
NUVRA_RECORD(RegistryLegacyLocal, "ExecutorSourceRegistryLegacyLocal",
             field("adapterType", &T::adapter_type), field("supported", &T::supported),
             field("deprecated", &T::deprecated))

struct RegistryEntry {
  std::string source_id;
  std::string connector_id;
  std::string runtime_backend;
  std::string display_name;
  std::string summary;
  std::string source_kind;
  std::string support_level;
  std::string preferred_transport;
  // Read only to decide whether the launch section is kept; the public entry does not carry it.
  std::string adapter_kind;
  std::vector<std::string> legacy_aliases;
  std::optional<ExecutorSourceRegistryCommand> detect;
  std::optional<ExecutorSourceRegistryLaunch> launch;
  std::optional<RegistryLegacyLocal> legacy_local;
};
NUVRA_RECORD(RegistryEntry, "ExecutorSourceRegistryEntry", field("sourceId", &T::source_id),
             field("connectorId", &T::connector_id), field("runtimeBackend", &T::runtime_backend),
             field("displayName", &T::display_name), field("summary", &T::summary),
             field("sourceKind", &T::source_kind), field("supportLevel", &T::support_level),
             field("preferredTransport", &T::preferred_transport),
             field("adapterKind", &T::adapter_kind), field("legacyAliases", &T::legacy_aliases),
             field("detect", &T::detect), field("launch", &T::launch),
             field("legacyLocal", &T::legacy_local))

struct RegistryFile {
  // Zero until read, which load_registry refuses just like any version other than 2.
  std::uint64_t schema_version = 0;
  std::vector<RegistryEntry> entries;
};
NUVRA_RECORD(RegistryFile, "ExecutorSourceRegistryFile", field("schemaVersion", &T::schema_version),
             field("entries", &T::entries))

[[noreturn]] void stop(const char* message) {
  // The registry is part of the program itself, so a bad one cannot be put right at run time. The
  // process ends with the message on standard error.
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// Parses the linked-in text and turns each record into a public entry, keeping the file's order.
// That order later decides which entry wins a lookup and how the descriptors are listed.
std::vector<ExecutorSourceEntry> load_registry() {
  const std::string_view text(
      nuvra_acp_source_registry_begin,
      static_cast<std::size_t>(nuvra_acp_source_registry_end - nuvra_acp_source_registry_begin));
  auto file = from_json_text<RegistryFile>(text);
  if (!file) stop("resources/acp-source-registry.json must be a valid executor source registry");
  if (file->schema_version != 2) stop("unsupported executor source registry schema");
  std::vector<ExecutorSourceEntry> out;
  out.reserve(file->entries.size());
  for (RegistryEntry& e : file->entries) {
    ExecutorSourceEntry entry{.source_id = std::move(e.source_id),
                              .connector_id = std::move(e.connector_id),
                              .runtime_backend = std::move(e.runtime_backend),
                              .display_name = std::move(e.display_name),
                              .summary = std::move(e.summary),
                              .source_kind = std::move(e.source_kind),
                              .support_level = std::move(e.support_level),
                              .preferred_transport = std::move(e.preferred_transport),
                              .legacy_aliases = std::move(e.legacy_aliases)};
    if (e.detect) entry.detect_command = std::move(e.detect->command);
    // An entry of this adapter kind loses its launch section, so code that tests entry.launch
    // treats it as having none.
    if (e.launch && e.adapter_kind != "first_party_acp") {
      ExecutorSourceLaunch launch{.type = std::move(e.launch->type),
                                  .command = std::move(e.launch->command),
                                  .args = std::move(e.launch->args),
                                  .status = std::move(e.launch->status)};
      for (auto& [name, value] : e.launch->env) launch.env.emplace_back(name, value);
      entry.launch = std::move(launch);
    }
    if (e.legacy_local) {
      entry.legacy_local =
          ExecutorSourceLegacyLocal{std::move(e.legacy_local->adapter_type),
                                    e.legacy_local->supported, e.legacy_local->deprecated};
    }
    out.push_back(std::move(entry));
  }
  return out;
}

const std::vector<ExecutorSourceEntry>& registry() {
  // Built on the first call, once even if several threads arrive together. The vector is never
  // freed or changed, so the spans and entry pointers given out stay valid until the process ends,
  // including during the destruction of other statics.
  static const std::vector<ExecutorSourceEntry>* const entries =
      new std::vector<ExecutorSourceEntry>(load_registry());
  return *entries;
}

std::map<std::string, std::string> launch_env(const ExecutorSourceLaunch& launch) {
  std::map<std::string, std::string> env;
  // If a name occurs twice, the later value wins.
  for (const auto& [name, value] : launch.env) env[name] = value;
  return env;
}

// The status "launchable" means that a command was found, not that it has run.
// executor_source_readiness raises this status, and no other, to "ready".
ExecutorSourceLaunchSpec launchable(std::string source, std::string command,
                                    std::vector<std::string> args,
                                    std::map<std::string, std::string> env) {
  return ExecutorSourceLaunchSpec{.available = true,
                                  .source = std::move(source),
                                  .command = std::move(command),
                                  .args = std::move(args),
                                  .env = std::move(env),
                                  .status = "launchable"};
}

// Command, arguments and environment stay empty. The source and status are separate here because
// build_agent_executor_source looks at the status: "detected" can lead to a different availability
// than "unavailable".
ExecutorSourceLaunchSpec not_launchable(std::string source, std::string status,
                                        std::string message) {
  return ExecutorSourceLaunchSpec{.available = false,
                                  .source = std::move(source),
                                  .status = std::move(status),
                                  .message = std::move(message)};
}

// Set and not blank.
std::optional<std::string> process_env(const char* name) {
  auto value = platform::env_raw_text(name);
  if (!value || is_blank(*value)) return std::nullopt;
  return value;
}

bool non_blank_in(const std::map<std::string, std::string>& env, const std::string& name) {
  auto it = env.find(name);
  return it != env.end() && !is_blank(it->second);
}

// The overload with an error code returns null for a path that does not resolve instead of
// throwing, so callers can ask for nested members without checking each level.
const boost::json::value* at_pointer(const boost::json::value& doc, std::string_view pointer) {
  boost::system::error_code ec;
  return doc.find_pointer(pointer, ec);
}

// Only a JSON string counts. A number or an object at the path gives nothing and is not converted.
std::optional<std::string> text_at(const boost::json::value& doc, std::string_view pointer) {
  const auto* v = at_pointer(doc, pointer);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// An explicit file path wins. Otherwise the file in the state folder is used if it exists or if a
// variable names a folder, and the copy under the data folder comes last. The result may not
// exist: with OPENCLAW_STATE_DIR set and no openclaw.json there, the path is still returned rather
// than another installation's file.
fs::path gateway_config_file() {
  if (auto path = process_env("OPENCLAW_CONFIG_PATH")) return fs::path(*path);
  const fs::path in_state = shell::openclaw_state_dir() / "openclaw.json";
  bool named = false;
  for (const char* name : {"OPENCLAW_CONFIG_PATH", "OPENCLAW_STATE_DIR", "OPENCLAW_CONFIG_DIR",
                           "CLAWDBOT_STATE_DIR"}) {
    named = named || process_env(name).has_value();
  }
  std::error_code ec;
  if (named || fs::exists(in_state, ec)) return in_state;
  return storage_plane::data_dir() / "openclaw-config" / "openclaw.json";
}

boost::json::value read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened or parsed reads as an empty object, so the caller's lookups find
  // nothing and its defaults apply.
  if (!in) return boost::json::object();
  auto doc = json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
  return doc ? std::move(*doc) : boost::json::value(boost::json::object());
}

// Keeps the console windows of the gateway's own child processes hidden.
constexpr std::string_view kPreloadScript =
    "import childProcess from 'node:child_process';\n"
    "for (const name of ['spawn', 'spawnSync', 'execFile', 'execFileSync', 'exec', 'execSync', "
    "'fork']) {\n"
    "  const original = childProcess[name];\n"
    "  if (typeof original !== 'function') continue;\n"
    "  childProcess[name] = function (...args) {\n"
    "    const last = args[args.length - 1];\n"
    "    if (last && typeof last === 'object' && !Array.isArray(last)) {\n"
    "      if (last.windowsHide === undefined) last.windowsHide = true;\n"
    "    } else if (typeof last !== 'function') {\n"
    "      args.push({ windowsHide: true });\n"
    "    }\n"
    "    return original.apply(this, args);\n"
    "  };\n"
    "}\n";

// Prefers the runtime payload when with_app is set, the payload is ready and both its paths are
// known. If one of these is lacking, the search goes on to an installed command. The payload's
// Node runs the script directly with status "ready", while an installed command gives
// "launchable".
ExecutorSourceLaunchSpec resolve_openclaw(bool with_app) {
  if (with_app) {
    auto status = runtime_payload::runtime_payload_status();
    if (status && status->ready && status->effective.node_path && status->effective.openclaw_path) {
      return ExecutorSourceLaunchSpec{
          .available = true,
          .source = status->effective.source,
          .command = *status->effective.node_path,
          .args = {*status->effective.openclaw_path, "acp", "--provenance", "meta"},
          .env = gateway_environment(true),
          .status = "ready"};
    }
  }
  if (auto cmd = shell::resolve_openclaw_cmd()) {
    return launchable("system", *cmd, {"acp", "--provenance", "meta"}, gateway_environment(false));
  }
  return not_launchable(shell::detect_openclaw_runtime_source().source, "unavailable",
                        "未检测到可用的 OpenClaw ACP 执行器。");
}

// Needs a launch section and a local Codex CLI first, then picks the bridge that starts it: the
// installed harness if its script exists, otherwise npx. Either way the CLI that was found is
// handed on in CODEX_PATH.
ExecutorSourceLaunchSpec resolve_codex(const ExecutorSourceEntry& entry, CommandLookups& lookups) {
  const std::string_view name = entry.source_id;
  if (!entry.launch)
    return unavailable_launch_spec(name, "unknown", "Codex launch is not configured.");
  auto codex = lookups.cli_command_path("codex");
  if (!codex) {
    return unavailable_launch_spec(name, "missing",
                                   "未检测到本机 Codex CLI；可在 Agents 设置中安装备用 Harness。");
  }
  std::map<std::string, std::string> env = launch_env(*entry.launch);
  env["CODEX_PATH"] = *codex;
  const fs::path harness = runtime_payload::gateway_runtime_dir() / "node_modules" /
                           "@agentclientprotocol" / "codex-acp" / "dist" / "index.js";
  std::error_code ec;
  if (fs::exists(harness, ec)) {
    auto node = shell::resolve_bundled_runtime_tool("node");
    // An installed harness without the bundled Node is reported as it is. The function does not go
    // on to npx here, so the message names the real obstacle.
    if (!node) {
      return unavailable_launch_spec(name, "managed_harness",
                                     "Codex Harness 已安装，但 Nuvra Runtime Node 不可用。");
    }
    // The harness gets only its script path; the arguments in the registry belong to the npx form.
    return launchable("managed_harness", node->string(), {harness.string()},
                      with_shell_path(std::move(env), lookups.extended_path()));
  }
  if (lookups.on_path("npx")) {
    return launchable("detected+npx", shell::resolve_executable_or_name("npx"), entry.launch->args,
                      npx_environment(std::move(env), lookups.extended_path()));
  }
  // "detected" is passed as the source, while the status becomes "unavailable". The descriptor
  // therefore shows "unavailable" even though the CLI was found.
  return unavailable_launch_spec(name, "detected",
                                 "已检测到 Codex CLI，但 Nuvra Runtime 的 npx ACP bridge 不可用。");
}

// Handles the entries without a resolver of their own. The program looked for is the entry's
// detect command, or its runtime backend when there is none. Three cases follow: no launch
// section, a launch through npx, and a launch of a command directly.
ExecutorSourceLaunchSpec resolve_entry(const ExecutorSourceEntry& entry, CommandLookups& lookups) {
  const std::string& id = entry.source_id;
  const std::string cli = entry.detect_command.value_or(entry.runtime_backend);
  if (!entry.launch) {
    if (lookups.on_path(cli)) {
      // not_launchable is called directly to keep the status "detected", which an entry with
      // support level "detected-only" needs in order to be shown as "detected_only".
      return not_launchable(
          "detected", "detected",
          fmt::format("{} 已检测到，但 Nuvra 还没有 {} 的 ACP launch contract。", cli, id));
    }
    return not_launchable(
        "missing", "unavailable",
        fmt::format("未找到 {}，且 Nuvra 还没有 {} 的 ACP launch contract。", cli, id));
  }
  const ExecutorSourceLaunch& launch = *entry.launch;
  if (launch.command == "npx") {
    // npx could start the bridge without the CLI behind it, so the CLI is checked first and npx
    // second. Each gap has its own message.
    if (!lookups.cli_command_path(cli)) {
      return unavailable_launch_spec(
          id, "missing",
          fmt::format("未检测到本机 {} CLI；请在 Agents 设置中安装后重新检测。", cli));
    }
    if (lookups.on_path("npx")) {
      return launchable("detected+npx", shell::resolve_executable_or_name("npx"), launch.args,
                        npx_environment(launch_env(launch), lookups.extended_path()));
    }
    return not_launchable(
        "detected", "detected",
        fmt::format("{} 需要 npx bridge 才能以 ACP 方式启动，但当前系统未找到 npx。", id));
  }
  if (lookups.on_path(launch.command)) {
    // The command remains as the registry gives it. The environment carries the same extended path
    // on which it was just found.
    return launchable("system", launch.command, launch.args,
                      with_shell_path(launch_env(launch), lookups.extended_path()));
  }
  return unavailable_launch_spec(id, "missing",
                                 fmt::format("未找到 {}，无法启动 {}。", launch.command, id));
}

}  // namespace

std::span<const ExecutorSourceEntry> executor_source_entries() { return registry(); }

const ExecutorSourceEntry* find_executor_source(std::string_view source_id) {
  // Returns the first entry with the id, or null. The pointer refers into the registry and stays
  // valid for the life of the process.
  for (const ExecutorSourceEntry& entry : registry()) {
    if (entry.source_id == source_id) return &entry;
  }
  return nullptr;
}

const ExecutorSourceEntry* find_executor_source_by_connector(std::string_view connector_id) {
  // If several entries share a connector, the first in registry order is returned.
  for (const ExecutorSourceEntry& entry : registry()) {
    if (entry.connector_id == connector_id) return &entry;
  }
  return nullptr;
}

// The second argument is the source, not the status, which is "unavailable" for every spec made
// here. The name goes in front of the reason, as in "codex_local: " followed by the text.
ExecutorSourceLaunchSpec unavailable_launch_spec(std::string_view name, std::string_view source,
                                                 std::string_view reason) {
  return not_launchable(std::string(source), "unavailable", fmt::format("{}: {}", name, reason));
}

std::map<std::string, std::string> with_shell_path(std::map<std::string, std::string> env) {
  // Asks for the shell's path on each call. Code that holds a CommandLookups passes its stored
  // path to the other overload instead.
  return with_shell_path(std::move(env), shell::get_shell_extended_path());
}

std::map<std::string, std::string> with_shell_path(std::map<std::string, std::string> env,
                                                   std::string extended_path) {
  // Replaces a PATH already in the map rather than adding to it.
  env["PATH"] = std::move(extended_path);
  return env;
}

void set_npm_cache_env(std::map<std::string, std::string>& env, const std::string& folder) {
  // An inherited NPM_CONFIG_CACHE in any letter case would still reach npm beside ours.
  std::erase_if(
      env, [](const auto& entry) { return ascii_lowercase(entry.first) == "npm_config_cache"; });
  // Set after the removal above, which would otherwise take this entry out as well. A folder "/c"
  // gives "/c/acp-npm".
  env["npm_config_cache"] = (fs::path(folder) / "acp-npm").string();
}

std::map<std::string, std::string> npx_environment(std::map<std::string, std::string> env) {
  return npx_environment(std::move(env), shell::get_shell_extended_path());
}

std::map<std::string, std::string> npx_environment(std::map<std::string, std::string> env,
                                                   std::string extended_path) {
  // Both parts overwrite what the map held: PATH first, then the npm cache setting, so values from
  // a registry entry do not survive for these names.
  env = with_shell_path(std::move(env), std::move(extended_path));
  set_npm_cache_env(env, storage_plane::cache_dir().string());
  return env;
}

// The script travels inside the option as a data URL, so no file has to exist. Base64 contains no
// spaces, which matters because Node splits NODE_OPTIONS at them.
void add_node_preload_option(std::map<std::string, std::string>& env) {
  const std::string option =
      "--import=data:text/javascript;base64," + base64_encode(kPreloadScript);
  auto it = env.find("NODE_OPTIONS");
  if (it == env.end() || it->second.empty()) {
    env["NODE_OPTIONS"] = option;
  } else {
    // Options already present are kept and come first. A second call on the same map would add the
    // preload again.
    it->second += " " + option;
  }
}

// Builds the gateway's variables in layers, and the order is the precedence. The env file comes
// first, process variables override it for the URL, token and password, and the config file fills
// in only if no URL is known by then. The folder variables are set last and replace whatever
// earlier layers held.
std::map<std::string, std::string> gateway_environment(bool embedded) {
  std::map<std::string, std::string> env = shell::load_openclaw_env_file();
  add_node_preload_option(env);
  env = with_shell_path(std::move(env));
  const fs::path config = gateway_config_file();
  std::error_code ec;
  if (fs::exists(config, ec)) env["OPENCLAW_CONFIG_PATH"] = config.string();
  for (const char* name :
       {"OPENCLAW_GATEWAY_URL", "OPENCLAW_GATEWAY_TOKEN", "OPENCLAW_GATEWAY_PASSWORD"}) {
    if (auto value = process_env(name)) env[name] = *value;
  }
  // When a URL is already set, the config file is not read at all, so its token and password are
  // not paired with a gateway named elsewhere.
  if (!non_blank_in(env, "OPENCLAW_GATEWAY_URL")) {
    const boost::json::value doc = read_json_file(config);
    const bool remote = text_at(doc, "/gateway/mode") == "remote";
    std::optional<std::string> url;
    if (remote) {
      // A remote setup without a URL leaves url empty. No local address is made up for it, and the
      // credentials are skipped too.
      url = text_at(doc, "/gateway/remote/url");
    } else {
      const auto* tls = at_pointer(doc, "/gateway/tls/enabled");
      const auto* port = at_pointer(doc, "/gateway/port");
      std::int64_t p = 0;
      if (port != nullptr && port->is_int64()) p = port->as_int64();
      // The bound is tested before the cast, because a huge unsigned value could turn negative in
      // the signed type.
      if (port != nullptr && port->is_uint64() && port->as_uint64() <= 65535) {
        p = static_cast<std::int64_t>(port->as_uint64());
      }
      if (p < 1 || p > 65535) p = shell::kDefaultGatewayPort;
      url = fmt::format("{}://127.0.0.1:{}", tls && tls->is_bool() && tls->as_bool() ? "wss" : "ws",
                        p);
    }
    if (url) {
      if (!is_blank(*url)) env["OPENCLAW_GATEWAY_URL"] = *url;
      // Remote credentials sit beside the remote URL, local ones in the auth section. A section
      // that is missing or not an object yields none.
      const auto* base = at_pointer(doc, remote ? "/gateway/remote" : "/gateway/auth");
      const auto* object = base != nullptr ? base->if_object() : nullptr;
      for (auto [member, name] : {std::pair{"token", "OPENCLAW_GATEWAY_TOKEN"},
                                  std::pair{"password", "OPENCLAW_GATEWAY_PASSWORD"}}) {
        const auto* v = object != nullptr ? object->if_contains(member) : nullptr;
        // contains is asked, not whether the value is blank, so a name already in the map keeps
        // its value even when that is empty.
        if (v != nullptr && v->is_string() && !is_blank(v->as_string()) && !env.contains(name)) {
          env[name] = std::string(v->as_string());
        }
      }
    }
  }
  // All three names get the same folder, so it does not matter which of them the started program
  // reads.
  const std::string state = shell::openclaw_state_dir().string();
  for (const char* name : {"OPENCLAW_CONFIG_DIR", "OPENCLAW_STATE_DIR", "CLAWDBOT_STATE_DIR"}) {
    env[name] = state;
  }
  const std::string data = storage_plane::data_dir().string();
  env["NUVRA_DATA_DIR"] = data;
  env["TESSAROLY_MANAGER_DIR"] = data;
  if (embedded) {
    env["OPENCLAW_NO_RESPAWN"] = "1";
    env["NUVRA_EMBEDDED_GATEWAY"] = "1";
  }
  // In a portable setup both home variables point into the portable root, so a program finds its
  // home folder there whether it reads HOME or USERPROFILE.
  if (auto root = storage_plane::portable_root()) {
    for (const char* name : {"NUVRA_PORTABLE_ROOT", "USERPROFILE", "HOME"})
      env[name] = root->string();
  }
  return env;
}

CommandLookups::CommandLookups()
    : extended_path_(shell::get_shell_extended_path()),
      search_path_(platform::distinct_directory_path(extended_path_)) {}

std::optional<std::string> CommandLookups::cli_command_path(std::string_view command) {
  return adapter_detect::resolve_cli_command_path(
      command, search_path_, [this](const fs::path& folder) {
        // Remembers for each folder whether it exists, so resolving many commands over the same
        // path asks the file system once per folder. try_emplace stores false for a new folder and
        // the check then corrects it; an error during the check counts as no directory.
        auto [it, added] = folders_.try_emplace(folder, false);
        if (added) {
          std::error_code ec;
          it->second = fs::is_directory(folder, ec);
        }
        return it->second;
      });
}

bool CommandLookups::on_path(std::string_view command) {
  // Misses are remembered as well as hits. A program installed later is therefore seen only by a
  // new CommandLookups object.
  if (auto it = found_.find(command); it != found_.end()) return it->second;
  const bool found = shell::find_command_on_path(command, search_path_).has_value();
  found_.emplace(std::string(command), found);
  return found;
}

ExecutorSourceLaunchSpec resolve_executor_source_launch(std::string_view source_id, bool with_app) {
  // Answered before a CommandLookups is made, because resolve_openclaw does not use one.
  if (source_id == "openclaw_gateway") return resolve_openclaw(with_app);
  CommandLookups lookups;
  return resolve_executor_source_launch(source_id, with_app, lookups);
}

ExecutorSourceLaunchSpec resolve_executor_source_launch(std::string_view source_id, bool with_app,
                                                        CommandLookups& lookups) {
  // Tested again because describe enters through this overload, without passing the check in the
  // other one.
  if (source_id == "openclaw_gateway") return resolve_openclaw(with_app);
  if (source_id == "nuvra_runtime") {
    // Available with an empty command and no registry lookup, so callers must not take "available"
    // to mean that there is a command to start.
    return ExecutorSourceLaunchSpec{.available = true, .source = "first_party", .status = "ready"};
  }
  const ExecutorSourceEntry* entry = find_executor_source(source_id);
  if (entry == nullptr) {
    return unavailable_launch_spec(source_id, "unknown",
                                   fmt::format("未知 ACP source: {}", source_id));
  }
  if (entry->source_id == "codex_local") return resolve_codex(*entry, lookups);
  return resolve_entry(*entry, lookups);
}

// The first record that matches by runtime backend, or by the entry's legacy adapter type,
// supplies the answer. "missing" means a record says the program is not installed, whereas
// "unknown" means no record matched; the backend's name then stands in for the command and its
// default path.
ExecutorSourceDetection detection_record(const ExecutorSourceEntry& entry,
                                         std::span<const adapter_detect::CliAdapterInfo> records,
                                         const std::optional<std::string>& detected_at) {
  for (const auto& r : records) {
    const bool matches = r.runtime_backend == entry.runtime_backend ||
                         (entry.legacy_local && r.adapter_type == entry.legacy_local->adapter_type);
    if (!matches) continue;
    return ExecutorSourceDetection{.schema_version = r.schema_version,
                                   .status = r.installed ? "installed" : "missing",
                                   .installed = r.installed,
                                   .version = r.version,
                                   .path = r.path,
                                   .cli_command = r.cli_command,
                                   .enabled = r.enabled,
                                   .auth_required = r.auth_required,
                                   .supports_streaming = r.supports_streaming,
                                   .default_cli_path = r.default_cli_path,
                                   .launch_args = r.launch_args,
                                   .last_detected_at = detected_at};
  }
  return ExecutorSourceDetection{.schema_version = 1,
                                 .status = "unknown",
                                 .cli_command = entry.runtime_backend,
                                 .default_cli_path = entry.runtime_backend,
                                 .last_detected_at = detected_at};
}

namespace {

// Combines the three sources of a descriptor: the launch resolution, the detection record and the
// last run's result. Records, evidence and lookups are passed in so that one set can serve a whole
// list.
ExecutorSourceDescriptor describe(const ExecutorSourceEntry& entry, bool with_app,
                                  std::span<const adapter_detect::CliAdapterInfo> records,
                                  const std::optional<std::string>& detected_at,
                                  const std::map<std::string, std::string>& evidence,
                                  CommandLookups& lookups) {
  ExecutorSourceLaunchSpec spec =
      resolve_executor_source_launch(entry.source_id, with_app, lookups);
  auto last = evidence.find(entry.source_id);
  return build_agent_executor_source(
      entry, detection_record(entry, records, detected_at),
      {spec.available, spec.source, spec.command, spec.args, spec.status, spec.message},
      last != evidence.end() ? std::optional<std::string>(last->second) : std::nullopt);
}

std::optional<std::string> detection_time(const std::vector<adapter_detect::CliAdapterInfo>& r) {
  // Without records there is no detection to date, so no time is given.
  if (r.empty()) return std::nullopt;
  return now_rfc3339();
}

}  // namespace

std::optional<std::string> executor_source_readiness(std::string_view launch_status,
                                                     const std::optional<std::string>& last_run) {
  // A missing last run compares unequal to "complete". A status that is already "ready" gives
  // nothing here, and the caller then uses the status itself.
  if (launch_status == "launchable" && last_run == "complete") return std::string("ready");
  return std::nullopt;
}

ExecutorSourceDescriptor build_agent_executor_source(const ExecutorSourceEntry& entry,
                                                     ExecutorSourceDetection detection,
                                                     ExecutorSourceLaunchSummary summary,
                                                     const std::optional<std::string>& last_run) {
  // Availability follows the launch result. An entry that cannot be launched is "detected_only"
  // when its support level is "detected-only" and the status is "detected"; otherwise it is
  // "unavailable".
  std::string availability = "unavailable";
  if (summary.available) {
    availability = "available";
  } else if (entry.support_level == "detected-only" && summary.status == "detected") {
    availability = "detected_only";
  }
  const auto ready = executor_source_readiness(summary.status, last_run);
  // Initialisers run in the order written, so readiness copies summary.status before summary is
  // moved further down. Swapping the two would read a moved-from string.
  ExecutorSourceDescriptor d{.source_id = entry.source_id,
                             .connector_id = entry.connector_id,
                             .display_name = entry.display_name,
                             .runtime_backend = entry.runtime_backend,
                             .availability = std::move(availability),
                             .readiness = ready ? *ready : summary.status,
                             .support_level = entry.support_level,
                             .preferred_transport = entry.preferred_transport,
                             .launch_spec_summary = std::move(summary),
                             .detection = std::move(detection)};
  // Reads the message from the descriptor, as summary has been moved from by now. The launch
  // message comes before the note on the last run.
  if (d.launch_spec_summary.message) d.messages.push_back(*d.launch_spec_summary.message);
  if (ready) d.messages.emplace_back(kLastRunSucceeded);
  return d;
}

ExecutorSourceDescriptor describe_executor_source(const ExecutorSourceEntry& entry, bool with_app) {
  const auto records = adapter_detect::wait_adapter_detect_cache(std::chrono::nanoseconds(0));
  CommandLookups lookups;
  return describe(entry, with_app, records, detection_time(records),
                  domain::chat_store::read_local_run_evidence(), lookups);
}

std::vector<ExecutorSourceDescriptor> describe_executor_sources(bool with_app) {
  const auto records = adapter_detect::wait_adapter_detect_cache(std::chrono::nanoseconds(0));
  // One time, one set of evidence and one CommandLookups serve the whole list, so its descriptors
  // agree with each other and share the cached searches.
  const auto at = detection_time(records);
  const auto evidence = domain::chat_store::read_local_run_evidence();
  CommandLookups lookups;
  std::vector<ExecutorSourceDescriptor> out;
  for (const ExecutorSourceEntry& entry : registry()) {
    out.push_back(describe(entry, with_app, records, at, evidence, lookups));
  }
  return out;
}

// For callers that hold detection records already: no records are fetched here. The result follows
// the order of entries, whose pointers are dereferenced without a test and must not be null.
std::vector<ExecutorSourceDescriptor> describe_executor_sources(
    std::span<const ExecutorSourceEntry* const> entries, bool with_app,
    std::span<const adapter_detect::CliAdapterInfo> records,
    const std::optional<std::string>& detected_at) {
  const auto evidence = domain::chat_store::read_local_run_evidence();
  CommandLookups lookups;
  std::vector<ExecutorSourceDescriptor> out;
  out.reserve(entries.size());
  for (const ExecutorSourceEntry* entry : entries) {
    out.push_back(describe(*entry, with_app, records, detected_at, evidence, lookups));
  }
  return out;
}

}  // namespace nuvra::domain::execution
