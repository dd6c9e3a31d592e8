// The process-wide registry of owned development servers and its three policies.
#include "domain/command_runs/dev_servers.h"

#include <map>
#include <mutex>

#include <boost/json.hpp>

#include "domain/command_runs/project_checks.h"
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

std::optional<std::string> trimmed_text(const bj::value& input, std::string_view key) {
  const auto* o = input.if_object();
  const auto* v = o ? o->if_contains(key) : nullptr;
  if (!v || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(trim(std::string_view(v->get_string())));
}

std::string key_of(const fs::path& cwd, std::string_view server_id) {
  std::string key = cwd.string();
  key.push_back('\0');
  key.append(server_id);
  return key;
}

}  // namespace

std::vector<std::string> dev_server_command_line(std::string_view manager, std::string_view script,
                                                 const std::optional<std::string>& package) {
  const std::string m(manager), s(script);
  if (!package) return {m, "run", s};
  if (manager == "pnpm") return {m, "--filter", *package, "run", s};
  if (manager == "yarn") return {m, "workspace", *package, "run", s};
  if (manager == "bun") return {m, "run", "--filter", *package, s};
  return {m, "--workspace", *package, "run", s};
}

std::string start_dev_server(const bj::value& input, const fs::path& cwd) {
  const auto server = trimmed_text(input, "serverId");
  if (!server) return "server_id_required";
  const auto script = trimmed_text(input, "script");
  if (!script) return "script_name_required";
  std::optional<std::string> package;
  if (const auto* o = input.if_object()) {
    const char* key = o->contains("workspace") ? "workspace" : "package";
    package = trimmed_text(input, key);
  }
  const auto command = dev_server_command_line(detect_node_package_manager(cwd), *script, package);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  (void)r.servers.find(key_of(cwd, *server));
  std::error_code ec;
  if (fs::symlink_status(cwd, ec).type() != fs::file_type::directory)
    return "workspace_sandbox_prepare_failed";
  // The stager plans the command and then refuses it: nothing is started or registered.
  (void)command;
  return "workspace_sandbox_unavailable";
}

std::expected<bj::object, std::string> read_dev_server_status(const bj::value& input,
                                                              const fs::path& cwd) {
  const auto server = trimmed_text(input, "serverId");
  if (!server) return std::unexpected(std::string("server_id_required"));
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
  const auto server = trimmed_text(input, "serverId");
  if (!server) return "server_id_required";
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // No start registers a server in this system, so there is never one to stop.
  r.servers.erase(key_of(cwd, *server));
  return "dev_server_not_found";
}

}  // namespace nuvra::domain::command_runs
