// The project setup plan and the developer environment checks.
#include "domain/command_runs/project_checks.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/computer_use/package_commands.h"
#include "domain/computer_use/system_tools.h"
#include "platform/environment.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::command_runs {
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

bool directory(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

std::optional<bj::value> read_json_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (!is_valid_utf8(text.str())) return std::nullopt;
  auto parsed = json::parse(text.str());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::size_t object_size(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_object() ? v->get_object().size() : 0;
}

bj::object action(std::string label, std::string tool, std::string policy, std::string reason) {
  return bj::object{{"kind", "approval_required"},
                    {"label", std::move(label)},
                    {"toolId", std::move(tool)},
                    {"policyId", std::move(policy)},
                    {"reason", std::move(reason)}};
}

const bj::value* deciding(const bj::value& input, std::initializer_list<std::string_view> keys) {
  const auto* o = input.if_object();
  if (!o) return nullptr;
  for (auto key : keys)
    if (const auto* v = o->if_contains(key)) return v;
  return nullptr;
}

std::optional<std::string> env_present(const char* name) { return platform::env_raw_text(name); }

computer_use::HostPlatform host_platform_of(std::string_view platform) {
  using computer_use::HostPlatform;
  if (platform == "windows") return HostPlatform::kWindows;
  if (platform == "linux") return HostPlatform::kLinux;
  if (platform == "macos") return HostPlatform::kMacos;
  return HostPlatform::kUnsupported;
}

}  // namespace

std::string project_cwd_label(const fs::path& cwd) {
  const std::string text = cwd.string();
  if (auto profile = platform::known_folders().profile()) {
    const std::string home = profile->string();
    if (!home.empty() && text.starts_with(home)) {
      std::string label = text;
      label.replace(0, home.size(), "~");
      if (label != text) return label;
    }
  }
  const std::string last = cwd.filename().string();
  if (!last.empty() && is_valid_utf8(last)) return fmt::format("project:{}", last);
  return "project:selected";
}

bj::object discovery_required_action(std::string_view message) {
  return bj::object{{"kind", "discovery_required"},
                    {"label", "Discover the supported install method"},
                    {"toolId", nullptr},
                    {"policyId", nullptr},
                    {"suggestedToolIds",
                     bj::array{"computer.system.tool.check", "nuvra.tool.search", "web.search"}},
                    {"reason", message}};
}

bj::object plan_project_setup(const fs::path& cwd) {
  const auto package = read_json_file(cwd / "package.json");
  std::vector<std::string> scripts;
  std::size_t dependencies = 0;
  if (package && package->is_object()) {
    const auto& o = package->get_object();
    if (const auto* s = o.if_contains("scripts"); s && s->is_object())
      for (const auto& entry : s->get_object()) scripts.emplace_back(entry.key());
    std::sort(scripts.begin(), scripts.end());
    if (scripts.size() > 16) scripts.resize(16);
    dependencies = object_size(o, "dependencies") + object_size(o, "devDependencies");
  }
  const bool pyproject = regular_file(cwd / "pyproject.toml");
  const bool uv = regular_file(cwd / "uv.lock");
  const bool poetry = regular_file(cwd / "poetry.lock");
  const bool requirements = regular_file(cwd / "requirements.txt");
  const bool python = pyproject || uv || poetry || requirements;
  const bool node = package.has_value();
  const std::string ecosystem = node && python ? "mixed"
                                : node         ? "node"
                                : python       ? "python"
                                               : "unknown";
  const std::string manager = node           ? computer_use::detect_package_manager(cwd)
                              : uv           ? "uv"
                              : poetry       ? "poetry"
                              : requirements ? "pip"
                                             : "unresolved";
  bj::array lockfiles;
  for (std::string_view file : {"pnpm-lock.yaml", "yarn.lock", "package-lock.json", "bun.lockb",
                                "bun.lock", "uv.lock", "poetry.lock"})
    if (regular_file(cwd / file)) lockfiles.emplace_back(file);
  const bool node_modules = directory(cwd / "node_modules");

  bj::array actions;
  if (node) {
    if (!node_modules)
      actions.emplace_back(action(
          fmt::format("Install project dependencies with {}", manager),
          "command.package.install_all", "nuvra.package.install_all",
          "node_modules is missing. Nuvra can install dependencies only after user confirmation."));
    for (auto [script, tool, policy] :
         {std::tuple{"typecheck", "command.typecheck.run", "nuvra.project.typecheck"},
          std::tuple{"test", "command.test.run", "nuvra.project.test"},
          std::tuple{"build", "command.build.run", "nuvra.project.build"}})
      if (std::find(scripts.begin(), scripts.end(), script) != scripts.end())
        actions.emplace_back(
            action(fmt::format("Run {} script", script), tool, policy,
                   "Project scripts execute local code and require confirmation."));
    if (actions.empty())
      actions.emplace_back(
          bj::object{{"kind", "none"},
                     {"label", "No obvious setup action"},
                     {"toolId", nullptr},
                     {"policyId", nullptr},
                     {"reason", "Dependencies appear present and common scripts were not found."}});
  }
  if (uv) {
    actions.emplace_back(action("Sync Python project dependencies with uv",
                                "command.python.uv_sync", "nuvra.python.uv.sync",
                                "uv.lock selects the fixed uv sync policy. Execution requires "
                                "confirmation."));
  } else if (poetry) {
    actions.emplace_back(action("Install Python project dependencies with Poetry",
                                "command.python.poetry_install", "nuvra.python.poetry.install",
                                "poetry.lock selects the fixed Poetry install policy. Execution "
                                "requires confirmation."));
  } else if (requirements) {
    auto pip = action("Install Python requirements with pip", "command.python.pip_install",
                      "nuvra.python.pip.install",
                      "requirements.txt selects the fixed pip requirements policy. Execution "
                      "requires confirmation.");
    pip["input"] = bj::object{{"requirementsFile", "requirements.txt"}};
    actions.emplace_back(std::move(pip));
  } else if (pyproject) {
    actions.emplace_back(discovery_required_action(
        "pyproject.toml does not identify a supported locked installer. Inspect installed tools "
        "or search authoritative project documentation before selecting a command policy."));
  }
  if (actions.empty())
    actions.emplace_back(discovery_required_action(
        "No supported project manifest was found. Inspect the local tools and search for an "
        "authoritative install method before selecting a policy."));

  bj::array script_names;
  for (auto& s : scripts) script_names.emplace_back(s);
  return bj::object{{"schemaVersion", 1},
                    {"kind", "project.setup.plan"},
                    {"status", "completed"},
                    {"project", bj::object{{"cwdLabel", project_cwd_label(cwd)},
                                           {"ecosystem", ecosystem},
                                           {"hasPackageJson", node},
                                           {"hasPyprojectToml", pyproject},
                                           {"hasRequirementsTxt", requirements},
                                           {"packageManager", manager},
                                           {"lockfiles", std::move(lockfiles)},
                                           {"hasNodeModules", node_modules},
                                           {"dependencyCount", dependencies},
                                           {"scripts", std::move(script_names)}}},
                    {"recommendedActions", std::move(actions)}};
}

bool is_known_developer_tool(std::string_view name) {
  static constexpr std::string_view kTools[] = {
      "git",     "node", "npm",    "pnpm", "yarn",   "bun",    "python",
      "python3", "uv",   "poetry", "ruff", "cargo",  "rustc",  "go",
      "docker",  "brew", "apt",    "dnf",  "pacman", "winget", "powershell"};
  return std::find(std::begin(kTools), std::end(kTools), name) != std::end(kTools);
}

std::vector<std::string> default_developer_tools(std::string_view platform) {
  std::vector<std::string> common{"git", "node", "npm", "pnpm", "yarn", "bun"};
  const std::vector<std::string> rest{"uv", "poetry", "ruff", "cargo", "rustc", "go", "docker"};
  if (platform == "macos" || platform == "linux" || platform == "windows") {
    if (platform == "windows") common.emplace_back("python");
    common.emplace_back("python3");
    common.insert(common.end(), rest.begin(), rest.end());
    if (platform == "macos") common.emplace_back("brew");
    if (platform == "linux") common.insert(common.end(), {"apt", "dnf", "pacman"});
    if (platform == "windows") common.insert(common.end(), {"winget", "powershell"});
    return common;
  }
  return {"git", "node", "npm"};
}

bj::object check_developer_tool(std::string_view platform, std::string_view name) {
  return computer_use::probe_system_tool(host_platform_of(platform), name);
}

bj::object plan_tool_install_action(std::string_view platform, std::string_view name,
                                    bool installed) {
  return computer_use::tool_install_route(host_platform_of(platform), name, installed);
}

bj::object check_developer_tools(const bj::value& input, std::string_view platform) {
  std::vector<std::string> names;
  if (const auto* v = deciding(input, {"toolNames", "tools"}); v && v->is_array())
    for (const auto& element : v->get_array()) {
      if (names.size() == 16) break;
      if (element.is_string() && !is_blank(element.get_string()))
        names.emplace_back(trim(std::string_view(element.get_string())));
    }
  if (names.empty()) names = default_developer_tools(platform);
  bj::array tools;
  for (const auto& name : names)
    if (is_known_developer_tool(name)) tools.emplace_back(check_developer_tool(platform, name));
  return bj::object{{"schemaVersion", 1},
                    {"kind", "system.tool.check"},
                    {"status", "completed"},
                    {"platform", platform},
                    {"tools", std::move(tools)}};
}

bj::object plan_software_install(const bj::value& input, std::string_view platform) {
  std::string requested = "git";
  if (const auto* v = deciding(input, {"toolName", "softwareName", "packageName"});
      v && v->is_string() && !is_blank(v->get_string()))
    requested = std::string(trim(std::string_view(v->get_string())));
  const std::string probe = is_known_developer_tool(requested) ? requested : "unknown";
  auto tool = check_developer_tool(platform, probe);
  const auto* installed = tool.if_contains("installed");
  const bool is_installed = installed && installed->is_bool() && installed->get_bool();
  return bj::object{{"schemaVersion", 1},
                    {"kind", "system.software.plan"},
                    {"status", "completed"},
                    {"platform", platform},
                    {"requested", requested},
                    {"tool", std::move(tool)},
                    {"recommendedAction", plan_tool_install_action(platform, probe, is_installed)}};
}

bj::object inspect_environment(const fs::path& cwd, std::string_view platform) {
  std::size_t entries = 0;
  if (auto path = env_present("PATH")) {
    entries = 1;
    for (char c : *path)
      if (c == platform::kPathListSeparator) ++entries;
  }
  bj::value shell = nullptr;
  for (const char* name : {"SHELL", "COMSPEC"}) {
    const auto value = env_present(name);
    if (!value) continue;
    std::string text = *value;
    std::replace(text.begin(), text.end(), '\\', '/');
    const std::string file = fs::path(text).filename().string();
    if (!file.empty()) {
      shell = utf8_lossy(file);
      break;
    }
  }
  return bj::object{
      {"schemaVersion", 1},
      {"kind", "environment.diagnostics"},
      {"status", "completed"},
      {"platform", platform},
      {"architecture", "x86_64"},
      {"cwdLabel", project_cwd_label(cwd)},
      {"pathEntryCount", entries},
      {"shellName", std::move(shell)},
      {"flags", bj::object{{"ci", env_present("CI").has_value()},
                           {"homeConfigured", env_present("HOME").has_value() ||
                                                  env_present("USERPROFILE").has_value()},
                           {"tempConfigured",
                            env_present("TMPDIR").has_value() || env_present("TEMP").has_value()}}},
      {"redaction", "Environment values are not returned."}};
}

}  // namespace nuvra::domain::command_runs
