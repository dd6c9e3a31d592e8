/*
 * Works out what kind of project a capsule's source is and how it could be run or published. A
 * chosen path is resolved to a folder, the folder's marker files and package.json are gathered
 * into a scan, and a chain of ordered checks turns that scan into one runtime recipe with a
 * prioritized execution plan. The route and project signals are derived from the same scan, so
 * callers should pass the scan and detection of one source together. The other functions normalize
 * manifest fields or answer from a built-in provider table. Nothing is kept between calls.
 */
#include "domain/app_capsules/detection.h"

#include <algorithm>
#include <system_error>

#include <boost/json.hpp>

#include "storage/atomic_file.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// The error_code overload doesn't throw. A path that can't be examined, for example for lack of
// permission, counts as missing.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Symbolic links are followed, so a link to a folder counts as a folder. Errors give false, as in
// entry_exists.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::optional<std::string> given(const std::optional<std::string>& text) {
  return trimmed_non_blank_owned(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

// Fixed traits of one execution target. plan_of copies them into each step, so a plan only has to
// name the target and its reason.
struct TargetShape {
  std::string_view target;
  std::string_view label;
  bool credential;
  bool local_command;
  bool browser;
};
constexpr TargetShape kTargets[] = {
    {"local_static", "Local static preview", false, false, false},
    {"provider_api", "Provider API", true, false, false},
    {"provider_mcp", "Provider MCP", true, false, false},
    {"provider_cli", "Provider CLI", true, true, false},
    {"browser_extension", "Browser automation", true, false, true},
    {"human_guided", "Human guided", false, false, false},
};

struct PlanStep {
  std::string_view target;
  std::string_view reason;
};

// Looks up each step in kTargets and numbers the steps from 1 in the order given, so the order of
// the list is the ranking. Steps "provider_cli", "human_guided" get priorities 1 and 2. Each
// target must be spelled exactly as in kTargets, because the row found is used without a further
// check.
std::vector<AppCapsuleExecutionTargetPlan> plan_of(std::initializer_list<PlanStep> steps) {
  std::vector<AppCapsuleExecutionTargetPlan> plan;
  std::int64_t priority = 1;
  for (const PlanStep& step : steps) {
    const auto shape = std::find_if(std::begin(kTargets), std::end(kTargets),
                                    [&](const TargetShape& t) { return t.target == step.target; });
    plan.push_back({std::string(step.target), std::string(shape->label), priority++,
                    shape->credential, shape->local_command, shape->browser,
                    std::string(step.reason)});
  }
  return plan;
}

// Fills the fields that each recipe has. Framework, package manager, commands and output folder
// stay unset unless the caller adds them afterwards.
AppCapsuleRuntimeRecipe recipe(std::string_view id, std::string_view label,
                               std::string_view source_kind, std::string_view language,
                               double confidence, std::string_view policy, bool terminal,
                               std::string_view reason) {
  AppCapsuleRuntimeRecipe r;
  r.recipe_id = id;
  r.label = label;
  r.source_kind = source_kind;
  r.language = language;
  r.confidence = confidence;
  r.local_execution_policy = policy;
  r.requires_terminal = terminal;
  // One flag drives both fields: a recipe that needs a terminal is also marked as needing a
  // provider account.
  r.requires_provider_account = terminal;
  r.detection_reasons = {std::string(reason)};
  return r;
}

// Used once a framework is recognized. The commands are assumed from convention and not checked
// against the scripts in package.json; with pm "pnpm" they are "pnpm run build" and "pnpm run
// dev".
void node_commands(AppCapsuleRuntimeRecipe& r, std::string_view framework, const std::string& pm,
                   std::string_view output_dir) {
  r.framework = std::string(framework);
  r.package_manager = pm;
  r.build_command = pm + " run build";
  r.start_command = pm + " run dev";
  r.output_dir = std::string(output_dir);
}

}  // namespace

std::optional<fs::path> resolve_source_directory(const std::optional<std::string>& path) {
  const auto text = given(path);
  if (!text) return std::nullopt;
  const fs::path p(*text);
  if (is_folder(p)) return p;
  if (entry_exists(p)) {
    // A bare relative name such as "index.html" has no parent part, so there is no folder to
    // report.
    if (!p.has_parent_path()) return std::nullopt;
    return p.parent_path();
  }
  // The path doesn't exist, so only its name can tell a file from a folder. A missing
  // "/work/site/page.html" gives "/work/site", while a missing "/work/site" is returned as it is.
  // A name that isn't valid UTF-8 is not searched for a dot and also comes back unchanged.
  const std::string name = p.filename().string();
  if (is_valid_utf8(name) && name.find('.') != std::string::npos) {
    if (!p.has_parent_path()) return std::nullopt;
    return p.parent_path();
  }
  return p;
}

std::optional<fs::path> capsule_source_directory(const AppCapsuleManifest& manifest) {
  const auto text = given(manifest.source_path);
  if (!text) return std::nullopt;
  const fs::path p(*text);
  // Here a missing path is not judged by its name: a missing "/work/my.app" stays "/work/my.app",
  // where resolve_source_directory would give "/work".
  if (is_folder(p) || !entry_exists(p)) return p;
  if (!p.has_parent_path()) return std::nullopt;
  return p.parent_path();
}

// Only existence is asked, so a folder with one of these names counts too.
bool any_file_exists(const fs::path& folder, std::string_view a, std::string_view b,
                     std::string_view c) {
  return entry_exists(folder / a) || entry_exists(folder / b) || entry_exists(folder / c);
}

// Collects the facts that the detection and routing functions decide on. When no folder can be
// resolved, the result is a default scan with every flag false and both lists empty, which leads
// to the unknown recipe unless the input is HTML.
AppCapsuleSourceScan scan_app_capsule_source(const std::optional<std::string>& path) {
  AppCapsuleSourceScan scan;
  const auto folder = resolve_source_directory(path);
  if (!folder) return scan;
  const fs::path& dir = *folder;
  std::optional<bj::value> package;
  // A package.json that can't be read or parsed isn't an error here. It only leaves scripts and
  // dependencies empty.
  if (auto bytes = storage::read_file_if_exists(dir / "package.json"); bytes && *bytes) {
    if (auto parsed = json::parse(**bytes)) package = std::move(*parsed);
  }
  // The order is the precedence, as the loop stops at the first hit. A folder with both
  // pnpm-lock.yaml and package-lock.json reports "pnpm". With no lock file the manager stays
  // unset, and the detection falls back to "npm".
  constexpr std::pair<std::string_view, std::string_view> kLocks[] = {{"pnpm-lock.yaml", "pnpm"},
                                                                      {"yarn.lock", "yarn"},
                                                                      {"bun.lockb", "bun"},
                                                                      {"bun.lock", "bun"},
                                                                      {"package-lock.json", "npm"}};
  for (const auto& [file, manager] : kLocks) {
    if (entry_exists(dir / file)) {
      scan.package_manager = std::string(manager);
      break;
    }
  }
  if (package && package->is_object()) {
    const bj::object& doc = package->get_object();
    if (const bj::value* scripts = doc.if_contains("scripts"); scripts && scripts->is_object()) {
      // Only the script names are kept, not their command text. They must be sorted because
      // package_script_command finds them by binary search.
      for (const auto& entry : scripts->get_object()) scan.scripts.emplace_back(entry.key());
      std::sort(scan.scripts.begin(), scan.scripts.end());
    }
    // The four sections are merged, so a framework listed only under devDependencies is still
    // found. Sections that are absent or not objects are skipped.
    for (std::string_view key :
         {"dependencies", "devDependencies", "peerDependencies", "optionalDependencies"}) {
      const bj::value* deps = doc.if_contains(key);
      if (deps == nullptr || !deps->is_object()) continue;
      for (const auto& entry : deps->get_object()) scan.dependencies.emplace_back(entry.key());
    }
    // std::unique drops only neighbouring duplicates, hence the sort first. A package named in
    // both dependencies and peerDependencies ends up once in the list.
    std::sort(scan.dependencies.begin(), scan.dependencies.end());
    scan.dependencies.erase(std::unique(scan.dependencies.begin(), scan.dependencies.end()),
                            scan.dependencies.end());
  }
  // Set by the file's presence, not by a successful parse, so a folder with a broken package.json
  // can still be detected as a Node project.
  scan.has_package_json = entry_exists(dir / "package.json");
  scan.has_next_config =
      any_file_exists(dir, "next.config.js", "next.config.mjs", "next.config.ts");
  scan.has_vite_config =
      any_file_exists(dir, "vite.config.js", "vite.config.mjs", "vite.config.ts");
  scan.has_astro_config =
      any_file_exists(dir, "astro.config.js", "astro.config.mjs", "astro.config.ts");
  scan.has_pyproject = entry_exists(dir / "pyproject.toml");
  scan.has_requirements = entry_exists(dir / "requirements.txt");
  scan.has_go_mod = entry_exists(dir / "go.mod");
  scan.has_dockerfile = entry_exists(dir / "Dockerfile");
  scan.has_index_html = entry_exists(dir / "index.html");
  scan.has_build_output = is_folder(dir / "dist") || is_folder(dir / "build");
  return scan;
}

namespace {
// Framework config files and index.html don't count here. A folder holding only next.config.js is
// routed as a code project by app_capsule_project_route, yet still gets the weak-signal warning in
// code_project_signals.
bool has_manifest_marker(const AppCapsuleSourceScan& scan) {
  return scan.has_package_json || scan.has_pyproject || scan.has_requirements || scan.has_go_mod ||
         scan.has_dockerfile;
}
}  // namespace

// Summarizes a source for display beside its manifest. Warnings are added only on the code project
// route, and both can appear at once, since an unresolved path also yields a scan without markers.
AppCapsuleProjectSignals code_project_signals(const std::optional<std::string>& source_path,
                                              const AppCapsuleSourceScan& scan,
                                              const AppCapsuleRuntimeDetection& detection,
                                              std::string_view route, bool has_local_preview) {
  AppCapsuleProjectSignals signals;
  const auto folder = resolve_source_directory(source_path);
  const bool code_route = route == "code_project_capsule";
  if (code_route && !folder) {
    signals.warnings.emplace_back(
        "Code Project route selected, but Nuvra could not resolve a source root yet.");
  }
  if (code_route && !has_manifest_marker(scan)) {
    signals.warnings.emplace_back(
        "Code Project signal is weak; runtime/provider setup may need human guidance.");
  }
  // Any entry named ".git" counts, including the plain file that Git puts in linked worktrees.
  // Parent folders aren't searched, so a package inside a larger repository reports false.
  signals.has_git = folder && entry_exists(*folder / ".git");
  signals.has_package_manifest = has_manifest_marker(scan);
  signals.has_runtime_recipe = true;
  signals.has_provider_config = false;
  signals.has_local_preview = has_local_preview;
  signals.framework = detection.recipe.framework;
  signals.package_manager = detection.recipe.package_manager;
  return signals;
}

Result<std::string> validate_app_capsule_identifier(std::string_view value, std::string_view name) {
  const std::string_view t = trim(value);
  if (t.empty()) return fail("{} is required", name);
  // The limit applies after trimming: 160 bytes pass, 161 fail.
  if (t.size() > 160) return fail("{} is too long", name);
  for (char c : t) {
    // Explicit ranges keep the check independent of the locale, and every byte of a non-ASCII
    // character fails it. " my-app " is accepted as "my-app", but "my app" is refused for its
    // inner space.
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
    if (!allowed) return fail("{} contains unsupported characters", name);
  }
  return std::string(t);
}

// The default covers absent or blank input only. A value that was given but is invalid returns the
// error instead of falling back to "local".
Result<std::string> normalize_app_capsule_workspace_id(const std::optional<std::string>& value) {
  if (!value || is_blank(*value)) return std::string("local");
  return validate_app_capsule_identifier(*value, "workspaceId");
}

// The comparison is case-sensitive, so "External" gives nullopt just like an absent value.
std::optional<std::string> normalize_project_workspace_mode(
    const std::optional<std::string>& value) {
  const auto t = given(value);
  if (t == "external" || t == "managed") return t;
  return std::nullopt;
}

// Never fails: absent, blank and unknown kinds all become "static".
std::string normalize_app_capsule_kind(const std::optional<std::string>& value) {
  const auto t = given(value);
  if (t == "agentic" || t == "interactive") return *t;
  return "static";
}

// Decides in three steps: the workspace mode, then the markers on disk, then the declared source
// kind. Only "external" settles it at once; a "managed" workspace that contains go.mod is still a
// code project.
std::string app_capsule_project_route(const std::optional<std::string>& workspace_mode,
                                      std::string_view source_kind,
                                      const AppCapsuleSourceScan& scan) {
  if (workspace_mode == "external") return "code_project_capsule";
  if (scan.has_package_json || scan.has_next_config || scan.has_vite_config ||
      scan.has_astro_config || scan.has_pyproject || scan.has_requirements || scan.has_go_mod ||
      scan.has_dockerfile) {
    return "code_project_capsule";
  }
  // Reached when the scan shows no marker, for example when the folder doesn't exist yet. Kinds
  // outside this list, such as "single_html" or "static_dir", fall through to the managed route,
  // and index.html alone doesn't change that.
  for (std::string_view kind : {"go_app", "vite_app", "next_app", "astro_app", "python_app",
                                "docker_app", "existing_project"}) {
    if (source_kind == kind) return "code_project_capsule";
  }
  return "managed_artifact_capsule";
}

std::string app_capsule_source_ownership(std::string_view route) {
  return route == "code_project_capsule" ? "user_codebase" : "nuvra_managed";
}

// "agentic" needs everything "interactive" does and more. Any other kind, "static" included, needs
// no service.
std::vector<AppCapsuleServiceRequirement> app_capsule_service_requirements(
    std::string_view capsule_kind) {
  if (capsule_kind == "agentic") {
    return {{"auth", "Auth"}, {"storage", "Storage"}, {"llm", "LLM route"}};
  }
  if (capsule_kind == "interactive") return {{"storage", "Storage"}};
  return {};
}

std::string new_app_capsule_id() { return "capsule-" + new_uuid_v4(); }
std::string new_delivery_id() { return "delivery-" + new_uuid_v4(); }

bj::value default_app_capsule_provenance(const std::optional<std::string>& artifact_id) {
  bj::object out;
  out["source"] = "preview_pane";
  // A missing artifact is written as an explicit null, so readers find the key in either case.
  out["sourceArtifactId"] = artifact_id ? bj::value(*artifact_id) : bj::value(nullptr);
  out["promotion"] = "app_capsule_draft";
  out["schemaVersion"] = 1;
  return out;
}

// Matches the package itself or a path below it. For "next", both "next" and "next/font" match,
// but "next-auth" doesn't, because the character after the prefix must be "/". The size test comes
// first so that this character exists.
bool has_dependency(const AppCapsuleSourceScan& scan, std::string_view name) {
  return std::any_of(
      scan.dependencies.begin(), scan.dependencies.end(), [&](const std::string& dep) {
        return dep == name ||
               (dep.size() > name.size() && dep.starts_with(name) && dep[name.size()] == '/');
      });
}

std::optional<std::string> package_script_command(const AppCapsuleSourceScan& scan,
                                                  std::string_view pm, std::string_view script) {
  // Relies on scan.scripts being sorted, as scan_app_capsule_source leaves it. A scan built by
  // hand must sort it too, or existing scripts may be missed.
  if (!std::binary_search(scan.scripts.begin(), scan.scripts.end(), script)) return std::nullopt;
  return fmt::format("{} run {}", pm, script);
}

// Picks one recipe by the first branch that matches, so the order of the branches is the
// precedence: HTML input, then Next.js, Vite, Astro, Dockerfile, plain package.json, Python, Go,
// index.html and finally unknown. A Next.js project with a Dockerfile is therefore "nextjs_app",
// not "docker_app". Moving a branch changes the result for folders with several markers.
AppCapsuleRuntimeDetection build_app_capsule_runtime_detection(
    const AppCapsuleRuntimeDetectInput& input, const AppCapsuleSourceScan& scan) {
  const std::string pm = scan.package_manager.value_or("npm");
  // Lowercased only for the suffix tests below, so "Index.HTML" is recognized.
  const std::string path = ascii_lowercase(input.source_path ? trim(*input.source_path) : "");
  // HTML text, the content kind or the path's ending is enough on its own, and it outweighs
  // whatever the scan found in the folder around the file.
  const bool single_html = (input.source_html && !is_blank(*input.source_html)) ||
                           input.content_kind == "html" || path.ends_with(".html") ||
                           path.ends_with(".htm");
  AppCapsuleRuntimeDetection d;
  AppCapsuleRuntimeRecipe& r = d.recipe;
  if (single_html) {
    r = recipe("single_html_static", "Single HTML static preview", "single_html", "html", 0.96,
               "no_terminal_required", false,
               "HTML artifact can be copied into a local static preview.");
    r.output_dir = ".";
    d.execution_plan = plan_of(
        {{"local_static",
          "HTML can be opened in Nuvra preview and shared through the existing share path."}});
  } else if (scan.has_next_config || has_dependency(scan, "next")) {
    // A config file or the dependency alone is enough, here and in the Vite and Astro branches. A
    // project that relies on the framework's defaults without a config file is still recognized.
    r = recipe("nextjs_app", "Next.js app", "next_app", "node", 0.9,
               "provider_first_or_explicit_local", true,
               "Next.js config or dependency detected; provider build is usually cheaper than "
               "local terminal execution.");
    node_commands(r, "nextjs", pm, ".next");
    d.execution_plan = plan_of(
        {{"provider_api", "Provider API can import and build a Git-backed Next.js project."},
         {"provider_mcp", "Provider MCP can bridge provider APIs when an MCP server is available."},
         {"provider_cli", "Provider CLI can deploy when API scope is incomplete."},
         {"browser_extension",
          "Browser handoff can connect Git/provider accounts when automation is unavailable."},
         {"human_guided",
          "Use guided steps when account creation or billing confirmation is required."}});
  } else if (scan.has_vite_config || has_dependency(scan, "vite")) {
    r = recipe("vite_app", "Vite app", "vite_app", "node", 0.88, "provider_first_or_explicit_local",
               true,
               "Vite config or dependency detected; build output can become a static "
               "deliverable.");
    node_commands(r, "vite", pm, "dist");
    d.execution_plan = plan_of(
        {{"provider_api", "Provider API can build and host Vite output."},
         {"provider_mcp",
          "Provider MCP can publish through connected platform tooling when available."},
         {"provider_cli",
          "Provider CLI can build/deploy from a local project when the user opts in."},
         {"browser_extension", "Browser handoff can complete provider-side project import."}});
  } else if (scan.has_astro_config || has_dependency(scan, "astro")) {
    r = recipe("astro_app", "Astro app", "astro_app", "node", 0.86,
               "provider_first_or_explicit_local", true,
               "Astro config or dependency detected; static output can be published by provider "
               "adapters.");
    node_commands(r, "astro", pm, "dist");
    d.execution_plan =
        plan_of({{"provider_api", "Provider API can build and host Astro output."},
                 {"provider_mcp",
                  "Provider MCP can publish through connected platform tooling when available."},
                 {"provider_cli", "Provider CLI can deploy when API import is unavailable."},
                 {"browser_extension", "Browser handoff can finish provider project setup."}});
  } else if (scan.has_dockerfile) {
    r = recipe("docker_app", "Dockerized app", "docker_app", "container", 0.84,
               "provider_or_human_guided", true,
               "Dockerfile detected; prefer provider/container execution over Nuvra becoming a "
               "terminal.");
    r.framework = "docker";
    r.build_command = "docker build .";
    d.execution_plan = plan_of(
        {{"provider_cli", "Container platforms commonly expose CLI/API deploy flows."},
         {"provider_api", "Provider API can deploy a prepared container project."},
         {"provider_mcp",
          "Provider MCP can bridge provider-specific deploy flows when a trusted server is "
          "connected."},
         {"browser_extension",
          "Browser handoff can finish provider setup in the user's account when APIs are "
          "unavailable."},
         {"human_guided", "Keep a safe handoff when credentials or local runtime are missing."}});
  } else if (scan.has_package_json) {
    // Asked only for the source kind. HTML input was taken by the first branch, so the answer is
    // "next_app" if the path contains "next.config." and "existing_project" otherwise. The recipe
    // id stays "existing_project" in both cases.
    const auto described =
        describe_project_source_preview(input.source_path, input.source_html, input.content_kind);
    r = recipe("existing_project", "Node project", described.source_kind, "node", 0.62,
               "detect_before_run", true, "package.json detected, but framework is not known yet.");
    r.package_manager = pm;
    // With no framework known, only scripts that package.json really has become commands. "dev" is
    // preferred and "start" is the fallback: scripts "build" and "start" with npm give "npm run
    // build" and "npm run start", and a missing script leaves its command unset.
    r.build_command = package_script_command(scan, pm, "build");
    r.start_command = package_script_command(scan, pm, "dev");
    if (!r.start_command) r.start_command = package_script_command(scan, pm, "start");
    if (scan.has_build_output) r.output_dir = "dist";
    d.execution_plan = plan_of(
        {{"provider_cli",
          "Generic Node projects usually need a provider-specific recipe before publishing."},
         {"human_guided",
          "Nuvra should ask for runtime intent instead of guessing terminal commands."}});
    d.warnings.emplace_back("Unknown Node framework; keep local commands opt-in.");
  } else if (scan.has_pyproject || scan.has_requirements) {
    // No build or start command is filled in for Python, and the warning below tells the user that
    // nothing is installed during detection.
    r = recipe("python_app", "Python app", "python_app", "python", 0.72,
               "provider_or_explicit_local", true,
               "Python project files detected; dependency install/run must be explicit or "
               "provider-managed.");
    d.execution_plan = plan_of(
        {{"provider_cli", "Python apps often fit Railway/Fly/Render-style provider CLIs or APIs."},
         {"provider_api", "Provider API can deploy when a runtime adapter exists."},
         {"provider_mcp", "Provider MCP can bridge app-platform deployment when available."},
         {"human_guided",
          "Avoid automatic pip install until the user grants a local execution plan."}});
    d.warnings.emplace_back(
        "Python dependency installation is intentionally not automatic in detection.");
  } else if (scan.has_go_mod) {
    r = recipe("go_app", "Go app", "go_app", "go", 0.72, "provider_or_explicit_local", true,
               "go.mod detected; build/run should go through a provider or explicit local "
               "command grant.");
    // "./..." builds every package of the module, while "go run ." needs a main package in the
    // source folder itself.
    r.build_command = "go build ./...";
    r.start_command = "go run .";
    d.execution_plan = plan_of(
        {{"provider_cli",
          "Go services often deploy cleanly through container or app provider CLIs."},
         {"provider_api", "Provider API can deploy once the adapter knows the runtime."},
         {"provider_mcp", "Provider MCP can bridge app-platform deployment when available."},
         {"human_guided", "Use guided mode when local Go toolchain is missing."}});
  } else if (scan.has_index_html) {
    // Tested after all project markers, because framework projects often keep an index.html too. A
    // Vite project with one at its root has already been taken by the Vite branch.
    r = recipe("static_dir", "Static directory", "static_dir", "html", 0.72, "no_terminal_required",
               false, "index.html detected without an app framework; static delivery is safe.");
    r.output_dir = ".";
    d.execution_plan = plan_of(
        {{"local_static", "Static directories can be previewed without package installation."},
         {"provider_api", "Provider API can publish static assets when configured."}});
  } else {
    // Catch-all with the lowest confidence, 0.38. An empty scan from an unresolved path ends up
    // here as well, so the plan starts by asking the user.
    r = recipe("existing_project", "Existing project", "existing_project", "unknown", 0.38,
               "needs_user_intent", true, "No supported runtime marker was detected.");
    d.execution_plan =
        plan_of({{"human_guided", "Ask for project intent before executing local commands."},
                 {"browser_extension",
                  "Browser automation may help configure a provider after the target is known."}});
    d.warnings.emplace_back("Runtime recipe is unknown; do not run local installs automatically.");
  }
  // Copied from the finished recipe and plan after the branches, so these summary fields can't
  // disagree with them. The targets keep the plan's priority order.
  d.source_kind = r.source_kind;
  for (const auto& step : d.execution_plan) d.recommended_execution_targets.push_back(step.target);
  return d;
}

AppCapsuleRuntimeDetection detect_app_capsule_runtime_recipe(
    const AppCapsuleRuntimeDetectInput& input) {
  return build_app_capsule_runtime_detection(input, scan_app_capsule_source(input.source_path));
}

// A quick guess made before any scan, from strongest evidence to weakest: HTML content at 0.96, an
// HTML file name at 0.9, a Next.js config name at 0.78, and anything else at 0.45. HTML text thus
// wins even when the path names a next.config file.
AppCapsuleSourceDetection describe_project_source_preview(
    const std::optional<std::string>& source_path, const std::optional<std::string>& source_html,
    const std::optional<std::string>& content_kind) {
  const bool html_content = given(source_html).has_value() || content_kind == "html";
  const std::string path = ascii_lowercase(source_path ? trim(*source_path) : std::string_view());
  if (html_content) {
    // The values follow the field order of AppCapsuleSourceDetection. The first list holds publish
    // targets and the second execution targets, so swapping them would still compile.
    return {"single_html",
            0.96,
            "HTML preview content can use Nuvra's existing preview and share path.",
            false,
            {"local_static"},
            {"local_static"}};
  }
  if (path.ends_with(".html") || path.ends_with(".htm")) {
    return {"single_html",
            0.9,
            "Source path points to an HTML file that can be previewed and shared directly.",
            false,
            {"local_static"},
            {"local_static"}};
  }
  // Searched anywhere in the lowercased path, whether or not the file exists;
  // "/work/next.config.mjs" matches.
  if (path.find("next.config.") != std::string::npos) {
    return {"next_app",
            0.78,
            "Next.js config detected; provider build is recommended.",
            true,
            {"vercel", "cloudflare_pages"},
            {"provider_api", "provider_cli", "browser_extension"}};
  }
  return {"existing_project",
          0.45,
          "Source needs runtime recipe detection before publishing.",
          true,
          {"nuvra_cloud", "user_defined"},
          {"provider_api", "provider_cli", "human_guided"}};
}

// Expands each row into a full provider record. The row id serves as both provider and connector
// id and is the stem of the adapter ids: "vercel" gives "provider_api:vercel",
// "provider_cli:vercel" and "browser:vercel". The row order is also the order in which options are
// listed.
std::vector<PublishProvider> publish_provider_registry() {
  struct Row {
    std::string_view id, label, auth;
    std::vector<std::string> kinds;
  };
  const Row rows[] = {
      {"nuvra_cloud",
       "Nuvra Cloud",
       "nuvra_account",
       {"single_html", "static_dir", "vite_app", "astro_app", "existing_project"}},
      {"vercel",
       "Vercel",
       "oauth_or_api_token",
       {"single_html", "static_dir", "next_app", "vite_app", "astro_app", "existing_project"}},
      {"cloudflare",
       "Cloudflare",
       "api_token",
       {"single_html", "static_dir", "vite_app", "astro_app", "docker_app", "existing_project"}},
      {"railway",
       "Railway",
       "api_token",
       {"next_app", "python_app", "go_app", "docker_app", "existing_project"}},
      {"aws",
       "AWS",
       "iam_or_access_key",
       {"single_html", "static_dir", "docker_app", "go_app", "python_app", "existing_project"}},
  };
  std::vector<PublishProvider> out;
  for (const Row& row : rows) {
    const std::string id(row.id);
    // Filled by position, so reordering the members of PublishProvider would silently mix up these
    // strings.
    out.push_back({id, std::string(row.label), id, "provider_api:" + id, "provider_cli:" + id,
                   "browser:" + id, std::string(row.auth), "delivery.publish", "app_delivery",
                   row.kinds});
  }
  return out;
}

std::optional<PublishProvider> find_publish_provider(std::string_view id) {
  const std::string_view wanted = trim(id);
  for (PublishProvider& p : publish_provider_registry()) {
    if (wanted == p.provider_id || wanted == p.connector_id || wanted == p.api_adapter_id ||
        wanted == p.cli_adapter_id || wanted == p.browser_adapter_id) {
      // Moving out is harmless because the registry is a fresh list built for this call.
      return std::move(p);
    }
  }
  return std::nullopt;
}

// Lists every provider in the registry, including those that can't be used yet, so that a chooser
// can show them as "coming_soon".
std::vector<AppCapsuleProviderOption> list_publish_provider_options() {
  std::vector<AppCapsuleProviderOption> out;
  for (const PublishProvider& p : publish_provider_registry()) {
    const bool cloud = p.provider_id == "nuvra_cloud";
    // Availability is decided by these names, not by the registry. A provider newly added there
    // shows as "coming_soon" and "unavailable" until it is named here too.
    const bool deploy = p.provider_id == "vercel" || p.provider_id == "railway";
    out.push_back({p.provider_id, p.label, cloud || deploy ? "available" : "coming_soon",
                   cloud    ? "external_url"
                   : deploy ? "source_deploy"
                            : "unavailable",
                   p.supported_source_kinds});
  }
  return out;
}

}  // namespace nuvra::domain::app_capsules
