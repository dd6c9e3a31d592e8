// The policy catalogue, the per-kind parameter checks and the preparation of one command.
#include "domain/workflow_capabilities/command_policy_commands.h"

#include <array>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "platform/environment.h"
#include "platform/executable.h"
#include "platform/process.h"
#include "utils/text.h"

namespace nuvra::domain::workflow_capabilities {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMinute = 60'000;
constexpr std::uint64_t kOutput = 256 * 1024;

CommandPolicy policy(std::string id, std::string label, std::string kind, std::uint64_t timeout,
                     bool writes = false, bool session = false, int cwd_mode = 1) {
  return CommandPolicy{std::move(id),   std::move(label), timeout, kOutput,
                       std::move(kind), session,          writes,  cwd_mode};
}

const std::vector<CommandPolicy>& catalogue() {
  static const auto* policies = new std::vector<CommandPolicy>{
      policy("nuvra.git.status", "Git status", "git", kMinute),
      policy("nuvra.git.diff", "Git diff", "git", kMinute),
      policy("nuvra.git.log", "Git log", "git", kMinute),
      policy("nuvra.git.show", "Git show HEAD", "git", kMinute),
      policy("nuvra.git.branch.current", "Current Git branch", "git", kMinute),
      policy("nuvra.git.switch", "Switch Git branch", "git", kMinute, true),
      policy("nuvra.git.commit", "Git commit", "git", kMinute, true),
      policy("nuvra.git.fetch", "Git fetch", "git", 5 * kMinute, true),
      policy("nuvra.git.pull", "Git pull", "git", 5 * kMinute, true),
      policy("nuvra.git.push", "Git push", "git", 5 * kMinute, true, true),
      policy("nuvra.git.add", "Git add", "git", kMinute, true),
      policy("nuvra.git.restore", "Git restore", "git", kMinute, true),
      policy("nuvra.git.clone", "Git clone", "git", 10 * kMinute, true),
      policy("nuvra.python.uv.sync", "uv sync", "python", 10 * kMinute, true),
      policy("nuvra.python.poetry.install", "Poetry install", "python", 10 * kMinute, true),
      policy("nuvra.python.pip.install", "pip install", "python", 10 * kMinute, true),
      policy("nuvra.python.pytest", "pytest", "python", 10 * kMinute),
      policy("nuvra.python.ruff", "ruff check", "python", 5 * kMinute),
      policy("nuvra.python.mypy", "mypy", "python", 10 * kMinute),
      policy("nuvra.python.build", "Python build", "python", 10 * kMinute, true),
      policy("nuvra.rust.fmt", "cargo fmt check", "rust", 5 * kMinute),
      policy("nuvra.rust.check", "cargo check", "rust", 20 * kMinute),
      policy("nuvra.rust.test", "cargo test", "rust", 20 * kMinute),
      policy("nuvra.rust.build", "cargo build", "rust", 20 * kMinute, true),
      policy("nuvra.rust.clippy", "cargo clippy", "rust", 20 * kMinute),
      policy("nuvra.go.test", "go test", "go", 20 * kMinute),
      policy("nuvra.go.vet", "go vet", "go", 10 * kMinute),
      policy("nuvra.go.build", "go build", "go", 20 * kMinute, true),
      policy("nuvra.docker.inspect", "Docker version", "docker", kMinute),
      policy("nuvra.docker.build", "Docker build", "docker", 30 * kMinute, true),
      policy("nuvra.docker.compose.inspect", "Compose config", "docker", kMinute),
      policy("nuvra.docker.compose.build", "Compose build", "docker", 30 * kMinute, true),
      policy("nuvra.docker.compose.test", "Compose test", "docker", 30 * kMinute),
      policy("nuvra.system.homebrew.install", "Homebrew install", "homebrew", 30 * kMinute, true),
      policy("nuvra.project.test", "Project tests", "project", 20 * kMinute),
      policy("nuvra.project.test_file", "Project test file", "project", 20 * kMinute),
      policy("nuvra.project.lint", "Project lint", "project", 10 * kMinute),
      policy("nuvra.project.format_check", "Project format check", "project", 10 * kMinute),
      policy("nuvra.project.typecheck", "Project type check", "project", 10 * kMinute),
      policy("nuvra.project.build", "Project build", "project", 20 * kMinute, true),
      policy("nuvra.package.install", "Install a package", "package", 10 * kMinute, true),
      policy("nuvra.package.install_all", "Install dependencies", "package", 10 * kMinute, true),
      policy("nuvra.project.setup.plan", "Project setup plan", "builtin", kMinute),
      policy("nuvra.process.list", "Process list", "builtin", kMinute, false, false, 0),
      policy("nuvra.process.find", "Find a process", "builtin", kMinute, false, false, 0),
      policy("nuvra.process.kill", "End a process", "builtin", kMinute, true, true, 0),
      policy("nuvra.port.inspect", "Port owner", "builtin", kMinute, false, false, 0),
      policy("nuvra.environment.diagnostics", "Environment diagnostics", "builtin", kMinute, false,
             false, 0),
      policy("nuvra.archive.list", "Archive listing", "builtin", kMinute),
      policy("nuvra.archive.extract", "Archive extraction", "builtin", 10 * kMinute, true),
      policy("nuvra.tool.check", "Tool check", "builtin", kMinute, false, false, 0),
      policy("nuvra.software.plan", "Software plan", "builtin", kMinute, false, false, 0),
      policy("nuvra.system.disk.inspect", "Disk usage", "builtin", kMinute, false, false, 0),
      policy("nuvra.system.downloads.inspect", "Downloads", "builtin", kMinute, false, false, 0),
      policy("nuvra.system.cache.inspect", "Caches", "builtin", kMinute, false, false, 0),
      policy("nuvra.system.trash.inspect", "Trash", "builtin", kMinute, false, false, 0),
      policy("nuvra.system.cleanup.plan", "Cleanup plan", "builtin", kMinute, false, false, 0),
      policy("nuvra.system.cleanup.execute", "Cleanup", "builtin", 10 * kMinute, true, true, 0),
      policy("nuvra.system.cleanup.verify", "Cleanup check", "builtin", kMinute, false, false, 0),
      policy("nuvra.devserver.start", "Start a development server", "builtin", kMinute, true),
      policy("nuvra.devserver.status", "Development server status", "builtin", kMinute, false,
             false, 0),
      policy("nuvra.devserver.stop", "Stop a development server", "builtin", kMinute, true, false,
             0),
  };
  return *policies;
}

// Built-in operation names by policy.
std::optional<std::string_view> builtin_name(std::string_view id) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kNames{{
      {"nuvra.project.setup.plan", "project-setup-plan"},
      {"nuvra.process.list", "process-list"},
      {"nuvra.process.find", "process-find"},
      {"nuvra.process.kill", "process-kill"},
      {"nuvra.port.inspect", "port-inspect"},
      {"nuvra.environment.diagnostics", "environment-diagnostics"},
      {"nuvra.archive.list", "archive-list"},
      {"nuvra.archive.extract", "archive-extract"},
      {"nuvra.tool.check", "tool-check"},
      {"nuvra.software.plan", "software-plan"},
      {"nuvra.system.disk.inspect", "disk-inspect"},
      {"nuvra.system.downloads.inspect", "downloads-inspect"},
      {"nuvra.system.cache.inspect", "cache-inspect"},
      {"nuvra.system.trash.inspect", "trash-inspect"},
      {"nuvra.system.cleanup.plan", "cleanup-plan"},
      {"nuvra.system.cleanup.execute", "cleanup-execute"},
      {"nuvra.system.cleanup.verify", "cleanup-verify"},
      {"nuvra.devserver.start", "devserver-start"},
      {"nuvra.devserver.status", "devserver-status"},
      {"nuvra.devserver.stop", "devserver-stop"},
  }};
  for (const auto& [policy_id, name] : kNames)
    if (policy_id == id) return name;
  return std::nullopt;
}

using Args = std::vector<std::string>;
using Built = std::expected<std::pair<std::string, Args>, std::string>;

std::optional<std::string> text_param(const json::object& r, std::string_view key) {
  const auto* v = r.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  const auto t = trim(std::string_view(v->get_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A path inside the working directory: relative, no "..", no leading "-", no control bytes.
bool safe_relative(std::string_view path) {
  if (path.empty() || path.size() > 1024 || path.front() == '-' || path.front() == '/')
    return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == '\\') return false;
  for (const auto& part : fs::path(path))
    if (part == "..") return false;
  return true;
}

std::expected<std::string, std::string> checked_file(const json::object& r, std::string_view key,
                                                     std::optional<std::string> fallback,
                                                     const fs::path& cwd, std::string code) {
  auto value = text_param(r, key);
  if (!value) value = std::move(fallback);
  if (!value || !safe_relative(*value) || !fs::is_regular_file(cwd / *value))
    return std::unexpected(std::move(code));
  return *value;
}

bool valid_ref(std::string_view ref) {
  if (ref.empty() || ref.size() > 255 || ref.front() == '-' || ref.front() == '/' ||
      ref.back() == '/' || ref.back() == '.' || ref.ends_with(".lock") ||
      ref.find("..") != std::string_view::npos || ref.find("@{") != std::string_view::npos)
    return false;
  for (unsigned char c : ref)
    if (c <= 0x20 || c == 0x7f ||
        std::string_view("~^:?*[\\").find(char(c)) != std::string_view::npos)
      return false;
  return true;
}

std::expected<std::string, std::string> remote_of(const json::object& r) {
  const std::string remote = text_param(r, "remote").value_or("origin");
  if (remote.front() == '-') return std::unexpected(std::string("git_remote_invalid"));
  for (char c : remote)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
      return std::unexpected(std::string("git_remote_invalid"));
  return remote;
}

Built git_paths(std::string verb, const json::object& r) {
  const auto* paths = r.if_contains("paths");
  if (!paths || !paths->is_array() || paths->get_array().empty() || paths->get_array().size() > 128)
    return std::unexpected(std::string("git_paths_required"));
  Args args{verb, "--"};
  for (const auto& p : paths->get_array()) {
    if (!p.is_string()) return std::unexpected(std::string("git_pathspec_invalid"));
    const auto t = trim(std::string_view(p.get_string()));
    if (t.find('\0') != std::string_view::npos || !safe_relative(t))
      return std::unexpected(std::string("git_pathspec_invalid"));
    args.emplace_back(t);
  }
  return std::pair{std::string("git"), std::move(args)};
}

Built git_clone(const json::object& r) {
  const auto url = text_param(r, "repoUrl");
  if (!url) return std::unexpected(std::string("git_repo_url_invalid"));
  auto parsed = boost::urls::parse_absolute_uri(*url);
  if (!parsed || parsed->scheme() != "https" || parsed->host().empty() || parsed->has_userinfo())
    return std::unexpected(std::string("git_repo_url_invalid"));
  const std::string host = ascii_lowercase(parsed->host());
  if (host != "github.com" && host != "gitlab.com" && host != "bitbucket.org")
    return std::unexpected(std::string("git_repo_host_not_allowed"));
  return std::pair{std::string("git"), Args{"clone", "--", *url}};
}

Built git_command(const std::string& id, const json::object& r) {
  using P = std::pair<std::string, Args>;
  if (id == "nuvra.git.status") return P{"git", {"status", "--short", "--branch"}};
  if (id == "nuvra.git.diff") return P{"git", {"diff", "--"}};
  if (id == "nuvra.git.log")
    return P{"git", {"log", "--oneline", "--decorate", "--max-count=20", "--"}};
  if (id == "nuvra.git.show") return P{"git", {"show", "--stat", "--summary", "HEAD", "--"}};
  if (id == "nuvra.git.branch.current") return P{"git", {"branch", "--show-current"}};
  if (id == "nuvra.git.switch") {
    const auto branch = text_param(r, "branch");
    if (!branch || !valid_ref(*branch)) return std::unexpected(std::string("git_ref_invalid"));
    return P{"git", {"switch", *branch}};
  }
  if (id == "nuvra.git.commit") {
    const auto message = text_param(r, "message");
    if (!message || message->size() > 4096 || message->find('\0') != std::string::npos)
      return std::unexpected(std::string("git_commit_message_invalid"));
    return P{"git", {"commit", "-m", *message}};
  }
  if (id == "nuvra.git.add") return git_paths("add", r);
  if (id == "nuvra.git.restore") return git_paths("restore", r);
  if (id == "nuvra.git.clone") return git_clone(r);
  auto remote = remote_of(r);
  if (!remote) return std::unexpected(remote.error());
  if (id == "nuvra.git.fetch") return P{"git", {"fetch", "--prune", *remote}};
  Args args{id == "nuvra.git.pull" ? "pull" : "push"};
  if (id == "nuvra.git.pull") args.emplace_back("--ff-only");
  args.push_back(*remote);
  if (const auto branch = text_param(r, "branch")) {
    if (!valid_ref(*branch)) return std::unexpected(std::string("git_ref_invalid"));
    args.push_back(*branch);
  }
  return P{"git", std::move(args)};
}

Built python_command(const std::string& id, const json::object& r, const fs::path& cwd) {
  using P = std::pair<std::string, Args>;
  if (id == "nuvra.python.pip.install") {
    auto file =
        checked_file(r, "requirementsFile", "requirements.txt", cwd, "python_requirements_file");
    if (!file) return std::unexpected(file.error());
    return P{"python3", {"-m", "pip", "install", "--requirement", *file}};
  }
  if (!fs::is_regular_file(cwd / "pyproject.toml"))
    return std::unexpected(std::string("python_manifest_missing"));
  if (id == "nuvra.python.uv.sync") {
    Args args{"sync"};
    if (fs::is_regular_file(cwd / "uv.lock")) args.emplace_back("--frozen");
    return P{"uv", std::move(args)};
  }
  if (id == "nuvra.python.poetry.install") return P{"poetry", {"install", "--no-interaction"}};
  if (id == "nuvra.python.pytest") {
    Args args{"-m", "pytest"};
    if (r.contains("testFile")) {
      auto file = checked_file(r, "testFile", std::nullopt, cwd, "project_test_file");
      if (!file) return std::unexpected(file.error());
      args.push_back(*file);
    }
    return P{"python3", std::move(args)};
  }
  if (id == "nuvra.python.ruff") return P{"ruff", {"check", "."}};
  if (id == "nuvra.python.mypy") return P{"python3", {"-m", "mypy", "."}};
  return P{"python3", {"-m", "build"}};
}

Built docker_command(const std::string& id, const json::object& r, const fs::path& cwd) {
  using P = std::pair<std::string, Args>;
  if (id == "nuvra.docker.inspect") return P{"docker", {"version"}};
  if (id == "nuvra.docker.build") {
    auto file = checked_file(r, "dockerfile", "Dockerfile", cwd, "dockerfile_invalid");
    if (!file) return std::unexpected(file.error());
    const std::string context = text_param(r, "context").value_or(".");
    if (context != "." && (!safe_relative(context) || !fs::is_directory(cwd / context)))
      return std::unexpected(std::string("docker_context_invalid"));
    const auto tag = text_param(r, "tag");
    if (!tag || tag->front() == '-' ||
        tag->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._/:-") != std::string::npos)
      return std::unexpected(std::string("docker_tag_invalid"));
    return P{"docker", {"build", "--file", *file, "--tag", *tag, context}};
  }
  const std::string compose = text_param(r, "composeFile").value_or("compose.yaml");
  if (!(compose.ends_with(".yaml") || compose.ends_with(".yml")) || !safe_relative(compose))
    return std::unexpected(std::string("compose_file_invalid"));
  if (!fs::is_regular_file(cwd / compose))
    return std::unexpected(std::string("compose_file_missing"));
  Args args{"compose", "--file", compose};
  if (id == "nuvra.docker.compose.inspect") {
    args.emplace_back("config");
  } else if (id == "nuvra.docker.compose.build") {
    args.emplace_back("build");
  } else {
    const auto service = text_param(r, "service");
    if (!service || service->front() == '-' ||
        service->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._-") != std::string::npos)
      return std::unexpected(std::string("compose_service_invalid"));
    args.insert(args.end(), {"run", "--rm", *service});
  }
  return P{"docker", std::move(args)};
}

std::string package_manager(const fs::path& cwd) {
  if (fs::exists(cwd / "pnpm-lock.yaml")) return "pnpm";
  if (fs::exists(cwd / "yarn.lock")) return "yarn";
  if (fs::exists(cwd / "bun.lockb") || fs::exists(cwd / "bun.lock")) return "bun";
  return "npm";
}

std::expected<json::object, std::string> package_scripts(const fs::path& cwd) {
  std::ifstream in(cwd / "package.json");
  if (!in) return std::unexpected(std::string("package_manifest_missing"));
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  auto manifest = json::parse(text.str(), ec);
  if (ec || !manifest.is_object()) return std::unexpected(std::string("package_manifest_invalid"));
  const auto* scripts = manifest.get_object().if_contains("scripts");
  if (!scripts || !scripts->is_object())
    return std::unexpected(std::string("package_scripts_missing"));
  return scripts->get_object();
}

Built project_command(const std::string& id, const json::object& r, const fs::path& cwd) {
  const std::string manager = package_manager(cwd);
  if (id == "nuvra.package.install_all") return std::pair{manager, Args{"install"}};
  if (id == "nuvra.package.install") {
    const auto name = text_param(r, "package");
    if (!name || name->front() == '-' ||
        name->find_first_of(" \t\r\n;&|`$<>\\") != std::string::npos)
      return std::unexpected(std::string("package_name_invalid"));
    return std::pair{manager, Args{manager == "npm" ? "install" : "add", *name}};
  }
  auto scripts = package_scripts(cwd);
  if (!scripts) return std::unexpected(scripts.error());
  std::vector<std::string_view> candidates;
  if (id == "nuvra.project.test" || id == "nuvra.project.test_file")
    candidates = {"test", "vitest", "jest"};
  else if (id == "nuvra.project.lint")
    candidates = {"lint"};
  else if (id == "nuvra.project.format_check")
    candidates = {"format:check", "format-check", "formatcheck"};
  else if (id == "nuvra.project.typecheck")
    candidates = {"typecheck", "type-check", "tsc"};
  else
    candidates = {"build"};
  std::optional<std::string> script;
  for (auto c : candidates)
    if (scripts->contains(c)) {
      script = std::string(c);
      break;
    }
  if (!script) return std::unexpected(std::string("script_missing_in_manifest"));
  Args args{"run", *script};
  if (id == "nuvra.project.test_file") {
    auto file = checked_file(r, "testFile", std::nullopt, cwd, "project_test_file");
    if (!file) return std::unexpected(file.error());
    args.insert(args.end(), {"--", *file});
  }
  if (id == "nuvra.project.build") {
    const auto* mode = r.if_contains("buildMode");
    if (mode && !mode->is_null()) {
      if (!mode->is_string() || mode->get_string() != "next_webpack")
        return std::unexpected(std::string("project_build_mode_not_allowed"));
      args.insert(args.end(), {"--", "--webpack"});
    }
  }
  return std::pair{manager, std::move(args)};
}

std::expected<void, std::string> check_builtin(const std::string& id, const json::object& r,
                                               const fs::path& cwd) {
  if (id == "nuvra.process.kill") {
    const auto* pid = r.if_contains("pid");
    if (!pid || !pid->is_int64() || pid->get_int64() <= 1)
      return std::unexpected(std::string("process_pid_invalid"));
  }
  if (id == "nuvra.process.find" && !text_param(r, "query"))
    return std::unexpected(std::string("process_query"));
  if (id == "nuvra.port.inspect") {
    const auto* port = r.if_contains("port");
    if (!port || !port->is_int64() || port->get_int64() < 1 || port->get_int64() > 65535)
      return std::unexpected(std::string("port_invalid"));
  }
  if (id == "nuvra.archive.list" || id == "nuvra.archive.extract") {
    if (auto file = checked_file(r, "archivePath", std::nullopt, cwd, "archive_file"); !file)
      return std::unexpected(file.error());
    if (id == "nuvra.archive.extract") {
      const auto destination = text_param(r, "destination");
      if (!destination || !safe_relative(*destination))
        return std::unexpected(std::string("archive_destination"));
    }
  }
  if (id.starts_with("nuvra.devserver.") && id != "nuvra.devserver.start") {
    const auto server = text_param(r, "serverId");
    if (!server || server->size() > 64 ||
        server->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_") != std::string::npos)
      return std::unexpected(std::string("server_id_invalid"));
  }
  return {};
}

bool python_allowed(std::string_view id) {
  return id == "nuvra.python.pip.install" || id == "nuvra.python.pytest" ||
         id == "nuvra.python.mypy" || id == "nuvra.python.build";
}

std::expected<void, std::string> check_program(const std::string& program, std::string_view id) {
  if (program.find('\0') != std::string::npos)
    return std::unexpected(std::string("command_binary_invalid"));
  const std::string stem = fs::path(program).stem().string();
  for (std::string_view shell : {"sh", "bash", "fish", "zsh", "node"})
    if (stem == shell) return std::unexpected(std::string("command_binary_denied"));
  if ((stem == "python" || stem == "python3") && !python_allowed(id))
    return std::unexpected(std::string("command_binary_denied"));
  if (program.find('/') == std::string::npos &&
      !platform::find_program(program, platform::env_text("PATH").value_or("")))
    return std::unexpected(std::string("command_binary_missing"));
  return {};
}

}  // namespace

const CommandPolicy* find_command_policy(std::string_view policy_id) {
  for (const auto& p : catalogue())
    if (p.id == policy_id) return &p;
  return nullptr;
}

bool is_active_command_session(const json::value&) { return false; }

std::expected<PreparedCommand, std::string> prepare_policy_command(const json::value& request) {
  const auto* r = request.if_object();
  const auto id = r ? text_param(*r, "policyId") : std::nullopt;
  if (!id) return std::unexpected(std::string("command_policy_required"));
  const CommandPolicy* policy = find_command_policy(*id);
  if (!policy) return std::unexpected("command_policy_denied:" + *id);
  const auto session = text_param(*r, "sessionId");
  if (policy->active_session_required && (!session || !is_active_command_session(request)))
    return std::unexpected(std::string("active_session_required"));

  fs::path cwd;
  if (policy->cwd_mode == 1) {
    const auto given = text_param(*r, "cwd");
    if (!given) return std::unexpected(std::string("command_cwd_required"));
    std::error_code ec;
    cwd = fs::canonical(*given, ec);
    if (ec) return std::unexpected(std::string("command_cwd_missing"));
    if (!fs::is_directory(cwd, ec))
      return std::unexpected(std::string("command_cwd_not_directory"));
  } else {
    std::error_code ec;
    cwd = fs::current_path(ec);
    if (ec) return std::unexpected("command_cwd_unavailable:" + ec.message());
  }

  Built built = std::unexpected(std::string("command_policy_denied:") + *id);
  const std::string& kind = policy->kind;
  if (kind == "git") {
    built = git_command(policy->id, *r);
  } else if (kind == "python") {
    built = python_command(policy->id, *r, cwd);
  } else if (kind == "rust") {
    if (!fs::is_regular_file(cwd / "Cargo.toml"))
      return std::unexpected(std::string("cargo_manifest_missing"));
    const std::string verb = policy->id.substr(std::string_view("nuvra.rust.").size());
    if (verb == "fmt")
      built = std::pair{std::string("cargo"), Args{"fmt", "--all", "--", "--check"}};
    else if (verb == "clippy")
      built =
          std::pair{std::string("cargo"), Args{"clippy", "--all-targets", "--", "-D", "warnings"}};
    else
      built = std::pair{std::string("cargo"), Args{verb}};
  } else if (kind == "go") {
    if (!fs::is_regular_file(cwd / "go.mod"))
      return std::unexpected(std::string("go_manifest_missing"));
    built = std::pair{std::string("go"),
                      Args{policy->id.substr(std::string_view("nuvra.go.").size()), "./..."}};
  } else if (kind == "docker") {
    built = docker_command(policy->id, *r, cwd);
  } else if (kind == "homebrew") {
    return std::unexpected(std::string("homebrew_policy_unsupported_on_platform"));
  } else if (kind == "project" || kind == "package") {
    built = project_command(policy->id, *r, cwd);
  } else if (kind == "builtin") {
    if (auto checked = check_builtin(policy->id, *r, cwd); !checked)
      return std::unexpected(checked.error());
    auto self = platform::current_executable_path();
    built = std::pair{self ? self->string() : std::string("C:\\Nuvra\\nuvra-desktop.exe"),
                      Args{"nuvra-system-" + std::string(*builtin_name(policy->id))}};
  }
  if (!built) return std::unexpected(built.error());
  auto& [program, args] = *built;
  if (kind != "builtin")
    if (auto ok = check_program(program, policy->id); !ok) return std::unexpected(ok.error());

  PreparedCommand out;
  out.display = program;
  for (const auto& a : args) out.display += " " + a;
  out.display = std::string(trim(out.display));
  out.program = std::move(program);
  out.args = std::move(args);
  out.cwd = std::move(cwd);
  out.policy_id = policy->id;
  out.label = policy->label;
  out.timeout_ms = policy->timeout_ms;
  out.output_limit_bytes = policy->output_limit_bytes;
  out.active_session_required = policy->active_session_required;
  out.writes = policy->writes;
  out.session_id = session;
  return out;
}

}  // namespace nuvra::domain::workflow_capabilities
