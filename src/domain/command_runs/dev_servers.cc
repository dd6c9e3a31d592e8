// The process-wide registry of owned development servers and its three policies.
#include "domain/command_runs/dev_servers.h"

#include <map>
#include <mutex>

#include <boost/json.hpp>

#include "domain/computer_use/package_commands.h"
#include "domain/computer_use/policy_arguments.h"
#include "domain/sandbox/vm_command.h"
#include "domain/sandbox/workspace_handles.h"
#include "utils/text.h"

namespace nuvra::domain::command_runs {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

struct DevServer {
  std::vector<std::string> command;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, DevServer> servers;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

std::string key_of(const fs::path& cwd, std::string_view server_id) {
  std::string key = cwd.string();
  key.push_back('\0');
  key.append(server_id);
  return key;
}

// The first of "workspace" and "package" that is present decides; only a text that is not
// blank names a package.
std::optional<std::string> package_selector(const bj::value& input) {
  const auto* o = input.if_object();
  if (!o) return std::nullopt;
  for (std::string_view key : {"workspace", "package"}) {
    const auto* v = o->if_contains(key);
    if (!v) continue;
    if (!v->is_string() || is_blank(v->get_string())) return std::nullopt;
    return std::string(trim(std::string_view(v->get_string())));
  }
  return std::nullopt;
}

}  // namespace

std::string start_dev_server(const bj::value& input, const fs::path& cwd) {
  const auto server = computer_use::dev_server_id_argument(input);
  if (!server) return server.error();
  const auto script = computer_use::required_policy_text(input, "script", "script_name");
  if (!script) return script.error();
  const auto command = computer_use::run_script_command(
      computer_use::detect_package_manager(cwd), *script, package_selector(input));
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  (void)r.servers.find(key_of(cwd, *server));
  // The stager is the only way these policies may start anything; it accepts no command here,
  // so its code is the answer and nothing is registered.
  auto workspace = sandbox::open_sandbox_workspace(cwd.string(), false);
  if (!workspace) return std::string(workspace.error().text());
  return sandbox::stage_internal_sandbox_command(
      sandbox::SandboxCommandSpec{"/usr/bin/env", command, cwd.string()}, *workspace);
}

std::expected<bj::object, std::string> read_dev_server_status(const bj::value& input,
                                                              const fs::path& cwd) {
  const auto server = computer_use::dev_server_id_argument(input);
  if (!server) return std::unexpected(server.error());
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  (void)r.servers.find(key_of(cwd, *server));
  return bj::object{{"schemaVersion", 1},
                    {"kind", "dev_server.status"},
                    {"status", "not_found"},
                    {"serverId", *server},
                    {"running", false}};
}

std::string stop_dev_server(const bj::value& input, const fs::path& cwd) {
  const auto server = computer_use::dev_server_id_argument(input);
  if (!server) return server.error();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // No start registers a server in this system, so there is never one to stop.
  r.servers.erase(key_of(cwd, *server));
  return "dev_server_not_found";
}

}  // namespace nuvra::domain::command_runs
