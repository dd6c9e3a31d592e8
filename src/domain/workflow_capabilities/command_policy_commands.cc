// The policy catalogue, the per-kind parameter checks and the preparation of one command.
#include "domain/workflow_capabilities/command_policy_commands.h"

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "domain/computer_use/package_commands.h"
#include "domain/computer_use/policy_arguments.h"
#include "domain/workflow_expressions/request_assembly.h"
#include "platform/environment.h"
#include "platform/executable.h"
#include "storage_plane/state_layout.h"
#include "utils/text.h"

namespace nuvra::domain::workflow_capabilities {
namespace json = boost::json;
namespace fs = std::filesystem;
namespace cu = nuvra::domain::computer_use;

namespace {

// The closed catalogue, in action order: the row index is the policy's action.
const std::vector<CommandPolicy>& catalogue() {
  // The list is allocated once and never freed or changed, so pointers into it that
  // find_command_policy hands out stay valid for the life of the program. Rows are filled by
  // position, so the three neighbouring booleans can be swapped without a compile error. Actions
  // run from 0 to 65 and index the two tables below. A new row needs the next action, a larger
  // size and loop bound in both tables, and, if its kind is "builtin", a place in
  // is_internal_command_action.
  static const auto* policies = new std::vector<CommandPolicy>{
      {"macos.process.find_target", "Find target process", "/usr/bin/pgrep", 3'000, 8'192, 0, true,
       true, false, "macos"},
      {"nuvra.project.setup.plan", "Plan project setup", "/usr/bin/env", 10'000, 64'000, 1, false,
       false, true, "builtin"},
      {"nuvra.project.test", "Run project test script", "/usr/bin/env", 120'000, 64'000, 2, false,
       true, true, "project"},
      {"nuvra.project.test_file", "Run one project test file", "/usr/bin/env", 120'000, 64'000, 3,
       false, true, true, "project"},
      {"nuvra.project.lint", "Run project lint script", "/usr/bin/env", 120'000, 64'000, 4, false,
       true, true, "project"},
      {"nuvra.project.format_check", "Run project format check script", "/usr/bin/env", 120'000,
       64'000, 5, false, true, true, "project"},
      {"nuvra.project.typecheck", "Run project typecheck script", "/usr/bin/env", 120'000, 64'000,
       6, false, true, true, "project"},
      {"nuvra.project.build", "Run project build script", "/usr/bin/env", 180'000, 64'000, 7, false,
       true, true, "project"},
      {"nuvra.git.status", "Read git status", "/usr/bin/env", 10'000, 32'000, 8, false, false, true,
       "git"},
      {"nuvra.git.diff", "Read git diff", "/usr/bin/env", 20'000, 64'000, 9, false, false, true,
       "git"},
      {"nuvra.git.log", "Read git log", "/usr/bin/env", 20'000, 64'000, 10, false, false, true,
       "git"},
      {"nuvra.git.show", "Read git object", "/usr/bin/env", 20'000, 64'000, 11, false, false, true,
       "git"},
      {"nuvra.git.branch.current", "Read current git branch", "/usr/bin/env", 10'000, 8'000, 12,
       false, false, true, "git"},
      {"nuvra.git.clone", "Clone git repository", "/usr/bin/env", 180'000, 64'000, 13, false, true,
       true, "git"},
      {"nuvra.package.install", "Install project package", "/usr/bin/env", 180'000, 64'000, 14,
       false, true, true, "package"},
      {"nuvra.package.install_all", "Install project dependencies", "/usr/bin/env", 1'800'000,
       64'000, 15, false, true, true, "package"},
      {"nuvra.skill.marketplace.status", "Check skill marketplace connection", "/usr/bin/env",
       120'000, 32'000, 16, false, false, false, "skill_marketplace"},
      {"nuvra.skill.marketplace.connect", "Connect skill marketplace", "/usr/bin/env", 300'000,
       32'000, 17, false, true, false, "skill_marketplace"},
      {"nuvra.skill.marketplace.install", "Install marketplace skill into Nuvra", "/usr/bin/env",
       300'000, 64'000, 18, false, true, false, "skill_marketplace"},
      {"nuvra.python.uv.sync", "Sync Python dependencies with uv", "/usr/bin/env", 1'800'000,
       64'000, 19, false, true, true, "python"},
      {"nuvra.python.poetry.install", "Install Python dependencies with Poetry", "/usr/bin/env",
       1'800'000, 64'000, 20, false, true, true, "python"},
      {"nuvra.python.pip.install", "Install Python requirements with pip", "/usr/bin/env",
       1'800'000, 64'000, 21, false, true, true, "python"},
      {"nuvra.python.pytest", "Run Python tests", "/usr/bin/env", 180'000, 64'000, 22, false, true,
       true, "python"},
      {"nuvra.python.ruff", "Run Ruff checks", "/usr/bin/env", 120'000, 64'000, 23, false, true,
       true, "python"},
      {"nuvra.python.mypy", "Run mypy checks", "/usr/bin/env", 120'000, 64'000, 24, false, true,
       true, "python"},
      {"nuvra.python.build", "Build Python package", "/usr/bin/env", 180'000, 64'000, 25, false,
       true, true, "python"},
      {"nuvra.rust.check", "Run cargo check", "/usr/bin/env", 180'000, 64'000, 26, false, true,
       true, "rust"},
      {"nuvra.rust.test", "Run cargo test", "/usr/bin/env", 300'000, 64'000, 27, false, true, true,
       "rust"},
      {"nuvra.rust.clippy", "Run cargo clippy", "/usr/bin/env", 300'000, 64'000, 28, false, true,
       true, "rust"},
      {"nuvra.rust.fmt", "Check Rust formatting", "/usr/bin/env", 120'000, 64'000, 29, false, true,
       true, "rust"},
      {"nuvra.rust.build", "Build Rust project", "/usr/bin/env", 300'000, 64'000, 30, false, true,
       true, "rust"},
      {"nuvra.go.test", "Run Go tests", "/usr/bin/env", 300'000, 64'000, 31, false, true, true,
       "go"},
      {"nuvra.go.vet", "Run go vet", "/usr/bin/env", 180'000, 64'000, 32, false, true, true, "go"},
      {"nuvra.go.build", "Build Go project", "/usr/bin/env", 300'000, 64'000, 33, false, true, true,
       "go"},
      {"nuvra.git.add", "Stage git paths", "/usr/bin/env", 30'000, 64'000, 34, false, true, true,
       "git"},
      {"nuvra.git.restore", "Restore git paths", "/usr/bin/env", 30'000, 64'000, 35, false, true,
       true, "git"},
      {"nuvra.git.switch", "Switch git branch", "/usr/bin/env", 30'000, 64'000, 36, false, true,
       true, "git"},
      {"nuvra.git.commit", "Create git commit", "/usr/bin/env", 60'000, 64'000, 37, false, true,
       true, "git"},
      {"nuvra.git.fetch", "Fetch git remote", "/usr/bin/env", 180'000, 64'000, 38, false, true,
       true, "git"},
      {"nuvra.git.pull", "Pull git remote", "/usr/bin/env", 180'000, 64'000, 39, false, true, true,
       "git"},
      {"nuvra.git.push", "Push git remote", "/usr/bin/env", 180'000, 64'000, 40, false, true, true,
       "git"},
      {"nuvra.process.list", "List local processes", "/usr/bin/env", 10'000, 64'000, 41, false,
       false, true, "builtin"},
      {"nuvra.process.find", "Find local processes", "/usr/bin/env", 10'000, 64'000, 42, false,
       false, true, "builtin"},
      {"nuvra.process.kill", "Terminate approved process", "/usr/bin/env", 10'000, 64'000, 43,
       false, true, true, "builtin"},
      {"nuvra.port.inspect", "Inspect local port", "/usr/bin/env", 10'000, 64'000, 44, false, false,
       true, "builtin"},
      {"nuvra.system.environment.diagnostics", "Inspect redacted environment diagnostics",
       "/usr/bin/env", 10'000, 64'000, 45, false, false, true, "builtin"},
      {"nuvra.archive.list", "List archive entries", "/usr/bin/env", 30'000, 64'000, 46, false,
       false, true, "builtin"},
      {"nuvra.archive.extract", "Extract approved archive", "/usr/bin/env", 120'000, 64'000, 47,
       false, true, true, "builtin"},
      {"nuvra.dev_server.start", "Start owned development server", "/usr/bin/env", 30'000, 64'000,
       48, false, true, true, "builtin"},
      {"nuvra.dev_server.status", "Read development server status", "/usr/bin/env", 10'000, 64'000,
       49, false, false, true, "builtin"},
      {"nuvra.dev_server.stop", "Stop owned development server", "/usr/bin/env", 30'000, 64'000, 50,
       false, true, true, "builtin"},
      {"nuvra.docker.inspect", "Inspect Docker runtime", "/usr/bin/env", 30'000, 64'000, 51, false,
       false, true, "docker"},
      {"nuvra.docker.build", "Build Docker image", "/usr/bin/env", 1'800'000, 64'000, 52, false,
       true, true, "docker"},
      {"nuvra.docker.compose.inspect", "Inspect Docker Compose configuration", "/usr/bin/env",
       30'000, 64'000, 53, false, false, true, "docker"},
      {"nuvra.docker.compose.build", "Build Docker Compose services", "/usr/bin/env", 1'800'000,
       64'000, 54, false, true, true, "docker"},
      {"nuvra.docker.compose.test", "Run Docker Compose test service", "/usr/bin/env", 1'800'000,
       64'000, 55, false, true, true, "docker"},
      {"nuvra.system.tool.check", "Check local developer tools", "/usr/bin/env", 10'000, 64'000, 56,
       false, false, false, "builtin"},
      {"nuvra.system.software.plan", "Plan software installation", "/usr/bin/env", 10'000, 64'000,
       57, false, false, false, "builtin"},
      {"nuvra.system.homebrew.install", "Install software with Homebrew", "/usr/bin/env", 600'000,
       96'000, 58, false, true, false, "homebrew"},
      {"nuvra.system.disk.inspect", "Inspect disk usage", "/usr/bin/env", 10'000, 32'000, 59, false,
       false, false, "builtin"},
      {"nuvra.system.downloads.inspect", "Inspect Downloads cleanup candidates", "/usr/bin/env",
       10'000, 64'000, 60, false, false, false, "builtin"},
      {"nuvra.system.cache.inspect", "Inspect cache cleanup candidates", "/usr/bin/env", 15'000,
       64'000, 61, false, false, false, "builtin"},
      {"nuvra.system.trash.inspect", "Inspect Trash cleanup candidates", "/usr/bin/env", 10'000,
       32'000, 62, false, false, false, "builtin"},
      {"nuvra.system.cleanup.plan", "Build cleanup plan", "/usr/bin/env", 20'000, 96'000, 63, false,
       false, false, "builtin"},
      {"nuvra.system.cleanup.execute", "Execute approved cleanup", "/usr/bin/env", 60'000, 64'000,
       64, false, true, false, "builtin"},
      {"nuvra.system.cleanup.verify", "Verify cleanup result", "/usr/bin/env", 10'000, 32'000, 65,
       false, false, false, "builtin"},
  };
  return *policies;
}

// Built at compile time as a default with overrides: actions 1 to 65 start as "readonly", then
// single entries and ranges are raised. The default loop has to come first or it would wipe the
// overrides. Action 46, listing an archive, keeps the default, while 47, extracting one, becomes
// "local_mutation". A new action that changes anything needs its own override.
constexpr std::array<std::string_view, 66> kRiskTiers = [] {
  std::array<std::string_view, 66> t{};
  t[0] = "gui_helper";
  for (std::size_t a = 1; a < 66; ++a) t[a] = "readonly";
  for (std::size_t a = 2; a <= 7; ++a) t[a] = "bounded_dev";
  t[13] = "network_mutation";
  t[14] = t[15] = "bounded_dev";
  t[17] = t[18] = "network_mutation";
  for (std::size_t a = 19; a <= 33; ++a) t[a] = "bounded_dev";
  for (std::size_t a = 34; a <= 37; ++a) t[a] = "local_mutation";
  for (std::size_t a = 38; a <= 40; ++a) t[a] = "network_mutation";
  t[43] = t[47] = t[48] = t[50] = "local_mutation";
  t[52] = t[54] = t[55] = "bounded_dev";
  t[58] = t[64] = "system_mutation";
  return t;
}();

// Follows the same pattern as the risk tiers. The actions that keep the default
// "structured_internal_result" are all ones is_internal_command_action accepts; two further
// internal ones, 64 and 65, have digest methods of their own. A new action that launches a program
// therefore needs an override here.
constexpr std::array<std::string_view, 66> kVerificationMethods = [] {
  std::array<std::string_view, 66> m{};
  m[0] = "exit_status";
  for (std::size_t a = 1; a < 66; ++a) m[a] = "structured_internal_result";
  for (std::size_t a = 2; a <= 7; ++a) m[a] = "script_exit_status";
  for (std::size_t a = 8; a <= 12; ++a) m[a] = "exit_status_readonly";
  m[13] = "git_metadata";
  m[14] = m[15] = "package_manager_exit";
  m[16] = m[17] = m[18] = "skill_marketplace";
  m[19] = m[20] = m[21] = "package_manager_exit";
  for (std::size_t a = 22; a <= 33; ++a) m[a] = "script_exit_status";
  for (std::size_t a = 34; a <= 40; ++a) m[a] = "git_exit_status";
  m[51] = m[53] = "exit_status_readonly";
  m[52] = m[54] = m[55] = "script_exit_status";
  m[58] = "homebrew_listing";
  m[64] = "cleanup_candidate_digest";
  m[65] = "cleanup_plan_digest";
  return m;
}();

using Args = std::vector<std::string>;
using Built = std::expected<std::pair<std::string, Args>, std::string>;

// A missing key, a value that is not text and blank text all give nothing, so callers cannot tell
// them apart and treat each as not given. Text that remains is returned without its outer white
// space.
std::optional<std::string> text_param(const json::object& r, std::string_view key) {
  const auto* v = r.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  const auto t = trim(std::string_view(v->get_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The argument checks answer a value or a code; the builders below pass the code on.
template <class T>
std::unexpected<std::string> code_of(const std::expected<T, std::string>& failed) {
  return std::unexpected(failed.error());
}

// Splits a full argument list into program and arguments: {"git", "add", "--", "a.txt"} becomes
// "git" and the other three. The list must not be empty, because its first element is taken
// without a test.
Built from_argv(Args argv) {
  std::string program = std::move(argv.front());
  argv.erase(argv.begin());
  return std::pair{std::move(program), std::move(argv)};
}

// The tool and its words out of a platform command: the program is looked up on PATH later.
Built from_platform_command(const cu::PlatformCommand& command) {
  // With /usr/bin/env as the program, the tool's name is already the first argument and env is
  // simply dropped. Any other program is put in front, so in both cases from_argv finds the tool
  // at the head of the list.
  Args argv = command.arguments;
  if (command.program != "/usr/bin/env") argv.insert(argv.begin(), command.program.string());
  return from_argv(std::move(argv));
}

// A missing repoUrl is passed on as empty text, which leaves the choice of error code to the URL
// check. The "--" makes git read what follows as URL and directory even if it begins with a dash.
// Without directoryName, git picks the directory name from the URL.
Built git_clone(const json::object& r) {
  const std::string url = text_param(r, "repoUrl").value_or("");
  if (auto checked = cu::check_git_repo_url(url); !checked) return code_of(checked);
  Args args{"clone", "--", url};
  if (const auto directory = text_param(r, "directoryName")) {
    if (auto checked = cu::check_policy_name(*directory, "directory_name"); !checked)
      return code_of(checked);
    args.push_back(*directory);
  }
  return std::pair{std::string("git"), std::move(args)};
}

// Chooses by policy id among fixed argument lists and lists with checked request values. Each
// value is an argument of its own, so spaces in a commit message do not split it. Fetch, pull and
// push come last, and the final block takes every id not matched above: pull is tested for,
// anything else is built as a push. A new row of kind "git" therefore needs its own branch before
// that block.
Built git_command(const std::string& id, const json::object& r) {
  using P = std::pair<std::string, Args>;
  if (id == "nuvra.git.status") return P{"git", {"status", "--short", "--branch"}};
  // No revision and no paths are given, so git compares the working tree with the index and staged
  // changes do not show.
  if (id == "nuvra.git.diff") return P{"git", {"diff", "--"}};
  if (id == "nuvra.git.log")
    return P{"git", {"log", "--oneline", "--decorate", "--max-count=20", "--"}};
  // The trailing "--" makes git take HEAD as a revision even when a file of that name exists.
  if (id == "nuvra.git.show") return P{"git", {"show", "--stat", "--summary", "HEAD", "--"}};
  if (id == "nuvra.git.branch.current") return P{"git", {"branch", "--show-current"}};
  if (id == "nuvra.git.switch") {
    auto branch = cu::git_ref_argument(r);
    if (!branch) return code_of(branch);
    return P{"git", {"switch", *branch}};
  }
  if (id == "nuvra.git.commit") {
    auto message = cu::git_commit_message_argument(r);
    if (!message) return code_of(message);
    return P{"git", {"commit", "-m", *message}};
  }
  if (id == "nuvra.git.add" || id == "nuvra.git.restore") {
    auto argv = cu::git_paths_command(r, id == "nuvra.git.add" ? "add" : "restore");
    if (!argv) return code_of(argv);
    return from_argv(std::move(*argv));
  }
  if (id == "nuvra.git.clone") return git_clone(r);
  if (id == "nuvra.git.fetch") {
    auto remote = cu::git_remote_argument(r);
    if (!remote) return code_of(remote);
    // With --prune git also drops remote-tracking branches whose counterpart on the remote is
    // gone.
    return P{"git", {"fetch", "--prune", remote->remote}};
  }
  auto remote = cu::git_remote_and_ref_arguments(r);
  if (!remote) return code_of(remote);
  Args args{id == "nuvra.git.pull" ? "pull" : "push"};
  // With --ff-only a pull stops with an error when the branches have diverged, instead of creating
  // a merge commit.
  if (id == "nuvra.git.pull") args.emplace_back("--ff-only");
  args.push_back(remote->remote);
  args.push_back(*remote->ref);
  return P{"git", std::move(args)};
}

// Builds the command for each Python tool after checking the files it depends on. Pip is handled
// first because a project with only a requirements file has no pyproject.toml and would fail the
// manifest check that guards the others. The final return serves the build policy and would also
// catch any new id without a branch of its own.
Built python_command(const std::string& id, const json::object& r, const fs::path& cwd) {
  using P = std::pair<std::string, Args>;
  if (id == "nuvra.python.pip.install") {
    auto file = cu::check_workspace_file(
        cwd, text_param(r, "requirementsFile").value_or("requirements.txt"),
        "python_requirements_file");
    if (!file) return code_of(file);
    return P{"python3", {"-m", "pip", "install", "--requirement", *file}};
  }
  if (auto manifest = cu::require_manifest_file(cwd, "pyproject.toml", "python_manifest_missing");
      !manifest)
    return code_of(manifest);
  if (id == "nuvra.python.uv.sync") {
    Args args{"sync"};
    // With a lock file present, --frozen makes uv install from it as it stands and not update it.
    // Without one the option is left out, so uv can resolve the dependencies itself.
    if (fs::is_regular_file(cwd / "uv.lock")) args.emplace_back("--frozen");
    return P{"uv", std::move(args)};
  }
  if (id == "nuvra.python.poetry.install") return P{"poetry", {"install", "--no-interaction"}};
  if (id == "nuvra.python.pytest") {
    Args args{"-m", "pytest"};
    // The test is for the key, not for usable text. A null or blank testFile goes to the file
    // check and is judged there, instead of quietly turning into a run of the whole suite.
    if (r.contains("testFile")) {
      auto file = cu::test_file_argument(cwd, r, "python_test_file");
      if (!file) return code_of(file);
      args.push_back(*file);
    }
    return P{"python3", std::move(args)};
  }
  if (id == "nuvra.python.ruff") return P{"ruff", {"check", "."}};
  if (id == "nuvra.python.mypy") return P{"python3", {"-m", "mypy", "."}};
  return P{"python3", {"-m", "build"}};
}

// A token the policy passes to its tool as one word ("<name>_required", "<name>_invalid").
std::expected<std::string, std::string> policy_token(const json::object& r, std::string_view key,
                                                     std::string_view name) {
  // Two steps give two codes: the first is for a value that is not supplied, the second for one
  // that is not a proper token. Callers name the thing, as in "docker_tag", and both codes are
  // formed from that name.
  auto token = cu::required_policy_text(r, key, name);
  if (!token) return token;
  if (auto checked = cu::check_policy_token(*token, name); !checked) return code_of(checked);
  return token;
}

// Handles the two plain docker commands first; everything after them needs a compose file. The
// checks run in the order file, context, tag, so a request with several mistakes reports the first
// of these. Dockerfile and context have defaults, but a tag must be given. The last else branch is
// the compose test policy and also takes any other id.
Built docker_command(const std::string& id, const json::object& r, const fs::path& cwd) {
  using P = std::pair<std::string, Args>;
  if (id == "nuvra.docker.inspect") return P{"docker", {"version"}};
  if (id == "nuvra.docker.build") {
    auto file = cu::check_workspace_file(cwd, text_param(r, "dockerfile").value_or("Dockerfile"),
                                         "dockerfile");
    if (!file) return code_of(file);
    auto context = cu::check_docker_context(cwd, text_param(r, "context").value_or("."));
    if (!context) return code_of(context);
    auto tag = policy_token(r, "tag", "docker_tag");
    if (!tag) return code_of(tag);
    return P{"docker", {"build", "--file", *file, "--tag", *tag, *context}};
  }
  const std::string given = text_param(r, "composeFile").value_or("compose.yaml");
  // The ending is tested before the file is looked up, so "compose.json" gives
  // compose_file_invalid whether or not it exists. The test is case-sensitive: ".YML" is refused
  // too.
  if (!(given.ends_with(".yaml") || given.ends_with(".yml")))
    return std::unexpected(std::string("compose_file_invalid"));
  auto compose = cu::check_workspace_file(cwd, given, "compose_file");
  if (!compose) return code_of(compose);
  Args args{"compose", "--file", *compose};
  if (id == "nuvra.docker.compose.inspect") {
    args.emplace_back("config");
  } else if (id == "nuvra.docker.compose.build") {
    args.emplace_back("build");
  } else {
    auto service = policy_token(r, "service", "docker_service");
    if (!service) return code_of(service);
    // With --rm docker removes the service's container once the run ends, so repeated tests do not
    // pile up stopped containers.
    args.insert(args.end(), {"run", "--rm", *service});
  }
  return P{"docker", std::move(args)};
}

// Serves both the "project" and the "package" kind. The install policies return early, since they
// run the package manager directly and need no script. The others pick a script from an allowed
// list, check the tools it depends on, resolve the workspace selector and add at most one extra
// argument. The first failing step decides the error code.
Built project_command(const std::string& id, const json::object& r, const fs::path& cwd) {
  const std::string manager = cu::detect_package_manager(cwd);
  if (id == "nuvra.package.install_all") {
    if (auto manifest = cu::require_package_manifest(cwd); !manifest) return code_of(manifest);
    return from_argv(cu::install_dependencies_command(manager, cwd));
  }
  if (id == "nuvra.package.install") {
    const auto name = text_param(r, "package");
    if (!name) return std::unexpected(std::string("package_name_invalid"));
    if (auto checked = cu::check_package_name(*name); !checked) return code_of(checked);
    return from_argv(cu::add_dependency_command(manager, *name));
  }
  // The policy fixes which script names may be selected, so a request for lint cannot start a
  // build script. The final else is meant for the build policy; a new project id without a branch
  // would be held to "build" as well.
  std::vector<std::string> allowed;
  if (id == "nuvra.project.test" || id == "nuvra.project.test_file")
    allowed = {"test", "vitest", "jest"};
  else if (id == "nuvra.project.lint")
    allowed = {"lint"};
  else if (id == "nuvra.project.format_check")
    allowed = {"format:check", "format-check", "formatcheck"};
  else if (id == "nuvra.project.typecheck")
    allowed = {"typecheck", "type-check", "tsc"};
  else
    allowed = {"build"};
  auto script = cu::select_package_script(cwd, r, allowed);
  if (!script) return code_of(script);
  if (auto tools = cu::check_script_dependencies(cwd, *script); !tools) return code_of(tools);
  auto selector = cu::workspace_selector_argument(cwd, r);
  if (!selector) return code_of(selector);
  std::optional<std::string> extra;
  if (id == "nuvra.project.test_file") {
    auto file = cu::test_file_argument(cwd, r, "project_test_file");
    if (!file) return code_of(file);
    extra = std::move(*file);
  }
  if (id == "nuvra.project.build") {
    // The member is read directly and not through text_param, so a wrong type is refused instead
    // of being ignored. Absent and null both mean an ordinary build. The text is not trimmed:
    // "next_webpack" must match exactly, and the selected script then has to pass its own check
    // before --webpack is added.
    const auto* mode = r.if_contains("buildMode");
    if (mode && !mode->is_null()) {
      if (!mode->is_string() || mode->get_string() != "next_webpack")
        return std::unexpected(std::string("project_build_mode_not_allowed"));
      if (auto next = cu::check_project_build_script(cwd, *script); !next) return code_of(next);
      extra = "--webpack";
    }
  }
  return from_argv(cu::run_script_command(manager, *script, *selector, extra));
}

// The end of the policy id is itself the verb: "nuvra.rust.clippy" without its first 11 characters
// leaves "clippy". Renaming a row of this kind therefore changes the command that is run.
Built rust_command(const std::string& id, const json::object& r, const fs::path& cwd) {
  const std::string verb = id.substr(std::string_view("nuvra.rust.").size());
  Args extra;
  if (verb == "fmt") {
    // The arguments after "--" go to rustfmt, where --check reports badly formatted files through
    // the exit status and rewrites nothing.
    extra = {"--all", "--", "--check"};
  } else if (verb == "clippy") {
    // Warnings are turned into errors, so that a clippy finding shows in the exit status and not
    // only in the output.
    extra = {"--all-targets", "--", "-D", "warnings"};
  }
  auto command = cu::cargo_command(cu::host_platform(), cwd, r, verb, extra);
  if (!command) return code_of(command);
  return from_platform_command(*command);
}

// As with Rust, the verb is cut from the id: "nuvra.go.vet" without its first 9 characters gives
// "vet".
Built go_command(const std::string& id, const json::object& r, const fs::path& cwd) {
  auto command =
      cu::go_command(cu::host_platform(), cwd, r, id.substr(std::string_view("nuvra.go.").size()));
  if (!command) return code_of(command);
  return from_platform_command(*command);
}

// Only validates; the checked pid, port or path is dropped again. The caller stores the whole
// request in the prepared command, and that is where the values remain. An id that matches none of
// the tests passes without any check, so a new builtin policy that takes parameters needs a branch
// here.
std::expected<void, std::string> check_builtin(const std::string& id, const json::object& r,
                                               const fs::path& cwd) {
  if (id == "nuvra.process.kill") {
    if (auto pid = cu::process_pid_argument(r); !pid) return code_of(pid);
  }
  if (id == "nuvra.process.find") {
    if (auto query = cu::check_process_query(r); !query) return query;
  }
  if (id == "nuvra.port.inspect") {
    if (auto port = cu::port_argument(r); !port) return code_of(port);
  }
  if (id == "nuvra.archive.list" || id == "nuvra.archive.extract") {
    auto archive = cu::required_policy_text(r, "archivePath", "archive_file");
    if (!archive) return code_of(archive);
    if (auto file = cu::check_workspace_file(cwd, *archive, "archive_file"); !file)
      return code_of(file);
    // Listing needs only the archive itself. Extraction must also name a destination, which is
    // checked against the working directory.
    if (id == "nuvra.archive.extract") {
      auto destination = cu::required_policy_text(r, "destination", "archive_destination");
      if (!destination) return code_of(destination);
      if (auto inside = cu::check_archive_destination(cwd, *destination); !inside) return inside;
    }
  }
  if (id.starts_with("nuvra.dev_server.")) {
    if (auto server = cu::dev_server_id_argument(r); !server) return code_of(server);
  }
  return {};
}

// These are the policies for which python_command starts python3 itself. The list and that
// function have to change together, or check_program will refuse the new command.
bool python_allowed(std::string_view id) {
  return id == "nuvra.python.pip.install" || id == "nuvra.python.pytest" ||
         id == "nuvra.python.mypy" || id == "nuvra.python.build";
}

// The last gate before a command is prepared, applied to the program the builders chose and not to
// its arguments. A refused program gives a different code from one that is not installed.
std::expected<void, std::string> check_program(const std::string& program, std::string_view id) {
  if (program.find('\0') != std::string::npos)
    return std::unexpected(std::string("command_binary_invalid"));
  // The stem drops directory and last extension, so "/bin/bash" and "bash.exe" are both seen as
  // "bash", and "python3.11" as "python3".
  const std::string stem = fs::path(program).stem().string();
  for (std::string_view shell : {"sh", "bash", "fish", "zsh", "node"})
    if (stem == shell) return std::unexpected(std::string("command_binary_denied"));
  if ((stem == "python" || stem == "python3") && !python_allowed(id))
    return std::unexpected(std::string("command_binary_denied"));
  // Only a bare name is searched for on PATH. A program that contains a slash skips this test, so
  // a missing file at that path is not reported here. An unset PATH is searched as empty text.
  if (program.find('/') == std::string::npos &&
      !platform::find_program(program, platform::env_text("PATH").value_or("")))
    return std::unexpected(std::string("command_binary_missing"));
  return {};
}

}  // namespace

// Checks provider, policy and, for an install, the skill slug, in that order. Input that is not an
// object fails like an object without providerId, because the helper answers its code in both
// cases. The policy id is read from the input again, so the function can also be called without
// prepare_policy_command.
std::expected<std::vector<std::string>, std::string> skill_marketplace_arguments(
    const json::value& input) {
  const json::object* r = input.if_object();
  const auto required = [&](std::string_view key, std::string_view code) {
    auto text = r ? text_param(*r, key) : std::nullopt;
    return text ? std::expected<std::string, std::string>(std::move(*text))
                : std::unexpected(std::string(code));
  };
  auto provider = required("providerId", "skill_marketplace_provider_required");
  if (!provider) return std::unexpected(provider.error());
  if (*provider != "skillry")
    return std::unexpected(std::string("skill_marketplace_provider_not_registered"));
  auto policy = required("policyId", "skill_marketplace_policy_required");
  if (!policy) return std::unexpected(policy.error());
  std::string verb;
  if (*policy == "nuvra.skill.marketplace.connect") {
    verb = "login";
  } else if (*policy == "nuvra.skill.marketplace.install") {
    verb = "install";
  } else if (*policy == "nuvra.skill.marketplace.status") {
    verb = "status";
  } else {
    return std::unexpected(std::string("skill_marketplace_action_denied"));
  }
  // The package version is pinned, --yes keeps npm from stopping at a prompt, and "--" separates
  // npm's own options from the command it is to run.
  std::vector<std::string> argv{"npm", "exec",    "--yes", "--package", "skillry-cli@0.1.1",
                                "--",  "skillry", verb};
  if (verb == "install") {
    auto slug = required("skillSlug", "skill_slug_required");
    if (!slug) return std::unexpected(slug.error());
    // The slug becomes an argument of its own, so a leading dash is refused to keep it from being
    // read as an option. "pdf-tools2" passes; "PDF_tools" fails because of its capitals and
    // underscore. Blank text never gets this far, as text_param treats it as missing.
    const bool valid = slug->size() <= 96 && !slug->starts_with('-') &&
                       std::all_of(slug->begin(), slug->end(), [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                       });
    if (!valid) return std::unexpected(std::string("skill_slug_invalid"));
    argv.insert(argv.end(), {*slug, "--target", storage_plane::skills_component_dir().string()});
  }
  return argv;
}

const CommandPolicy* find_command_policy(std::string_view policy_id) {
  // The bounds are the lengths of the shortest and longest ids in the catalogue: "nuvra.go.vet"
  // has 12 characters and "nuvra.system.environment.diagnostics" has 36. A row with an id outside
  // them would never be found until they are widened.
  if (policy_id.size() < 12 || policy_id.size() > 36) return nullptr;
  for (const auto& p : catalogue())
    if (p.id.size() == policy_id.size() && p.id == policy_id) return &p;
  return nullptr;
}

// An action beyond the table is answered with "readonly", the lowest tier, so a new action must be
// entered in the table before it is used.
std::string_view command_risk_tier(CommandAction action) {
  return action < kRiskTiers.size() ? kRiskTiers[action] : std::string_view("readonly");
}

std::string_view command_verification_method(CommandAction action) {
  return action < kVerificationMethods.size() ? kVerificationMethods[action]
                                              : std::string_view("exit_status");
}

// The numbers are those of the catalogue rows of kind "builtin", repeated by hand. The sandbox
// profile depends on them, so a builtin row added outside these ranges would be described as a
// local process.
bool is_internal_command_action(CommandAction action) {
  return action == 1 || (action >= 41 && action <= 50) || action == 56 || action == 57 ||
         (action >= 59 && action <= 65);
}

// The order of the tests is the rule. Action 48 has a profile of its own whatever its row says,
// and a policy marked for the sandbox VM gets the VM profile even if its action is internal. An
// unknown policy id is no error: the answer then depends on the action alone, so action 41 gives
// "internal-command-v1".
std::string_view command_sandbox_profile(std::string_view policy_id, CommandAction action) {
  if (action == 48) return "workspace-default-deny-v1";
  if (const auto* p = find_command_policy(policy_id); p && p->runs_in_sandbox_vm)
    return "nuvra-vm-v1";
  if (is_internal_command_action(action)) return "internal-command-v1";
  return "policy-bound-local-process-v1";
}

bool is_active_command_session(const json::value&) { return false; }

// Negative numbers and numbers stored as doubles give nothing, so -1 and 3.0 are both refused. The
// signed case is needed because Boost.JSON parses integers into int64 whenever they fit.
std::optional<std::uint64_t> json_whole_number(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

// Turns a request into a command that is ready to run, without running it. The order is fixed:
// find the policy, test the session, settle the working directory, build the arguments, check the
// program, fill in the result. Later steps rely on earlier ones, since the builders look for files
// in cwd. The first failure ends the call with its code.
std::expected<PreparedCommand, std::string> prepare_policy_command(const json::value& request) {
  const auto* r = request.if_object();
  const auto id = r ? text_param(*r, "policyId") : std::nullopt;
  if (!id) return std::unexpected(std::string("command_policy_required"));
  const CommandPolicy* policy = find_command_policy(*id);
  if (!policy) return std::unexpected("command_policy_denied:" + *id);
  const auto session = text_param(*r, "sessionId");
  if (policy->requires_active_session && (!session || !is_active_command_session(request)))
    return std::unexpected(std::string("active_session_required"));

  fs::path cwd;
  if (policy->runs_in_sandbox_vm) {
    const auto given = text_param(*r, "cwd");
    if (!given) return std::unexpected(std::string("command_cwd_required"));
    std::error_code ec;
    // The canonical form resolves symbolic links and ".." and needs an existing path, so the file
    // checks that follow work from the real directory.
    cwd = fs::canonical(*given, ec);
    if (ec) return std::unexpected(std::string("command_cwd_missing"));
    if (!fs::is_directory(cwd, ec))
      return std::unexpected(std::string("command_cwd_not_directory"));
  } else {
    std::error_code ec;
    // Policies that do not run in the VM use the process's own directory; a cwd in the request is
    // ignored for them.
    cwd = fs::current_path(ec);
    if (ec) return std::unexpected("command_cwd_unavailable:" + ec.message());
  }

  // Starts as a refusal, so a catalogue row whose kind has no branch below ends in
  // command_policy_denied and not in an empty command.
  Built built = std::unexpected(std::string("command_policy_denied:") + *id);
  const std::string& kind = policy->kind;
  if (kind == "git") {
    built = git_command(policy->id, *r);
  } else if (kind == "python") {
    built = python_command(policy->id, *r, cwd);
  } else if (kind == "rust") {
    built = rust_command(policy->id, *r, cwd);
  } else if (kind == "go") {
    built = go_command(policy->id, *r, cwd);
  } else if (kind == "docker") {
    built = docker_command(policy->id, *r, cwd);
  } else if (kind == "homebrew") {
    return std::unexpected(std::string("homebrew_policy_unsupported_on_platform"));
  } else if (kind == "macos") {
    return std::unexpected(std::string("unsupported_platform"));
  } else if (kind == "skill_marketplace") {
    auto argv = skill_marketplace_arguments(request);
    if (!argv) return std::unexpected(argv.error());
    // The list always starts with the program, so the rest can be taken from the second element
    // on.
    built = std::pair{argv->front(), Args(argv->begin() + 1, argv->end())};
  } else if (kind == "project" || kind == "package") {
    built = project_command(policy->id, *r, cwd);
  } else if (kind == "builtin") {
    if (auto checked = check_builtin(policy->id, *r, cwd); !checked)
      return std::unexpected(checked.error());
    // Carried out inside the desktop program: no program of its own.
    built = std::pair{policy->program, Args{}};
  }
  if (!built) return std::unexpected(built.error());
  auto& [program, args] = *built;
  // Builtin policies are skipped because their program is only the catalogue's entry and nothing
  // is launched from it.
  if (kind != "builtin")
    if (auto ok = check_program(program, policy->id); !ok) return std::unexpected(ok.error());

  PreparedCommand out;
  // Has to be put together before program and args are moved into the result. Arguments are joined
  // with single spaces and no quoting, so a commit message of two words looks like two arguments
  // here. Use program and args, not this text, to run the command.
  out.display = program;
  for (const auto& a : args) out.display += " " + a;
  out.display = std::string(trim(out.display));
  out.program = std::move(program);
  out.args = std::move(args);
  out.cwd = std::move(cwd);
  out.policy_id = policy->id;
  out.label = policy->label;
  out.timeout_ms = policy->timeout_ms;
  out.max_output_bytes = policy->max_output_bytes;
  out.action = policy->action;
  out.active_session_required = policy->requires_active_session;
  out.requires_confirmation = policy->requires_confirmation;
  out.runs_in_sandbox_vm = policy->runs_in_sandbox_vm;
  out.session_id = session;
  out.input = request;
  // A builtin command has no arguments, so its display would be just the catalogue's program path.
  // The label tells the user more.
  out.preview = kind == "builtin" ? policy->label : out.display;
  return out;
}

}  // namespace nuvra::domain::workflow_capabilities

// --- the workflow step ---

namespace nuvra::domain::workflow_capabilities {
namespace {

constexpr std::string_view kCommandRoute = "nuvra.workflow.computer.command_system";

}  // namespace

// Runs one command step in three stages: authorize it, run it, translate the result. Every way of
// failing becomes a CapabilityStepError, so a returned outcome means the command succeeded. Only
// the run and its approvals are copied into the detail that the authorization sees.
std::expected<CapabilityRouteOutcome, CapabilityStepError> run_computer_command_capability(
    const CapabilityCallContext& ctx, bool requires_approval,
    const ControlledCommandRunner& runner) {
  workflow::WorkflowRunDetail detail;
  detail.run = ctx.run;
  detail.approvals = ctx.approvals;
  auto authorized = workflow::authorize_workflow_command_step(runner, requires_approval, ctx.node,
                                                              detail, ctx.capability_id, ctx.input);
  // Authorization answers either a refusal or the request to run. The refusal has to be dealt with
  // first, because std::get below throws if the variant holds anything but a request.
  if (auto* refusal = std::get_if<workflow::StepRefusal>(&authorized))
    return std::unexpected(CapabilityStepError{refusal->code, refusal->message});
  const auto& request = std::get<workflow::ControlledCommandRequest>(authorized);
  auto ran = runner.run_nuvra_command(request);
  if (!ran)
    return std::unexpected(CapabilityStepError{"command_system_execute_failed", ran.error()});
  // The runner can fail in three ways that are kept apart: an error instead of an answer, an
  // answer without a result, and a result marked as failed. This is the second, with a code of its
  // own.
  if (!*ran)
    return std::unexpected(
        CapabilityStepError{"command_system_result_missing",
                            "Nuvra command runner completed without a command result."});
  const NuvraCommandResult& result = **ran;
  if (result.failed) {
    workflow::DesktopActionOutcome outcome;
    outcome.failed = true;
    // An error is attached only when the runner gave a code; its message falls back to the
    // summary. Without a code, the step name and the summary are what remains to describe the
    // failure.
    if (result.error_code)
      outcome.error =
          workflow::StepRefusal{*result.error_code, result.error_message.value_or(result.summary)};
    outcome.summary = result.summary;
    auto refusal = workflow::computer_gui_execution_error("command_system_execute", outcome);
    return std::unexpected(CapabilityStepError{refusal->code, refusal->message});
  }
  CapabilityRouteOutcome out;
  // A runner that names no resolved capability is recorded under the general command route.
  out.resolved_capability_id = result.resolved_capability_id.value_or(std::string(kCommandRoute));
  // The status and the redaction flags are constants, not worked out from the result. Failed
  // results have already returned above, so "succeeded" holds here. Anyone adding a field that
  // carries raw output or private paths must change the matching flag as well.
  out.output =
      json::object{{"actionRouteDecision",
                    workflow_expressions::action_route_decision("runtime", kCommandRoute)},
                   {"capabilityId", ctx.capability_id},
                   {"capabilityRunId", ctx.capability_run_id},
                   {"durationMs", result.duration_ms},
                   {"evidenceRefs", result.evidence_refs},
                   {"policyId", result.policy_id},
                   {"receipt", result.receipt},
                   {"redaction", json::object{{"detailsStoredAsPrivateEvidence", true},
                                              {"privatePathsIncluded", false},
                                              {"stderrIncluded", false},
                                              {"stdoutIncluded", false}}},
                   {"requiresConfirmation", result.requires_confirmation},
                   {"resultSummary", result.summary},
                   {"riskTier", result.risk_tier},
                   {"status", "succeeded"},
                   {"verification", json::object{{"method", result.verification.method},
                                                 {"summary", result.verification.summary},
                                                 {"verified", result.verification.verified}}}};
  return out;
}

}  // namespace nuvra::domain::workflow_capabilities
