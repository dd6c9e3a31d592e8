// Doctor checks with their classification, the runtime status report from the host process
// list and the desktop's status file, and the information report with the install channel.
#include "aux_bins/cli/diagnostics_commands.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ostream>

#include <fmt/core.h>
#include <CLI/CLI.hpp>
#include <boost/json/array.hpp>

#include "aux_bins/cli/table.h"
#include "aux_bins/cli/version_command.h"
#include "commands/config/config_paths.h"
#include "commands/service/service_commands.h"
#include "domain/diagnostics/diagnostics.h"
#include "domain/diagnostics/doctor.h"
#include "domain/diagnostics/system_info.h"
#include "platform/executable.h"
#include "platform/host_processes.h"
#include "platform/process.h"
#include "runtime/desktop_observation/desktop_observation.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "runtime_payload/bundled_node.h"
#include "runtime_payload/status.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/package_identity.h"
#include "storage_plane/roots.h"
#include "storage_plane/state_layout.h"
#include "tool_launch/extended_path.h"
#include "utils/blocking.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace dg = domain::diagnostics;

// The status report starts with this note; kDesktopNote takes its place once a desktop observation
// has been read.
constexpr std::string_view kHostNote =
    "Visible model-mode workers on this host; not scoped to a data directory. Process presence "
    "does not verify model connectivity or desktop supervisor health.";
constexpr std::string_view kDesktopNote =
    "Fresh desktop supervisor observation for this data directory. Model connectivity is not "
    "tested; processes remains a host-wide auxiliary snapshot.";
// Shared by both standalone rows of cli_installation_channel, and printed by the info command
// because those rows do not follow desktop updates.
constexpr std::string_view kStandaloneGuidance =
    "This independently installed CLI does not follow Nuvra Desktop updates. Install the "
    "desktop-managed CLI in Settings > Maintenance.";
// Applies to one tool at a time. The doctor asks its three tools one after another, so three
// hanging tools can cost it about nine seconds.
constexpr auto kToolTimeout = std::chrono::seconds(3);
// The doctor holds Node to the one the runtime payload carries.
constexpr std::string_view kManagedNodeVersion = runtime_payload::kBundledNodeVersion;

// Takes a pointer so a lookup result can be passed in directly: a missing member, a JSON null and
// a non-string all give the fallback. That is how a null node_version comes out as "unknown".
std::string text_or(const bj::value* v, std::string_view fallback) {
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string(fallback);
}

// Gives null for a value that is not an object, so it combines with text_or and is_true without a
// check in between. The pointer leads into `v` and is valid no longer than `v` is.
const bj::value* member(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.as_object().if_contains(key) : nullptr;
}

// Just the JSON boolean counts; the string "true" or the number 1 is false.
bool is_true(const bj::value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

// `--version` of a tool within 3 s: the trimmed standard output, or none.
std::optional<std::string> tool_version(const std::string& program) {
  platform::SpawnRequest request;
  request.program = program;
  request.args = {"--version"};
  auto run = platform::run_captured(request, std::chrono::milliseconds(kToolTimeout));
  // A tool that cannot be started, runs out of time or exits with a failure gives the same answer,
  // none, which the doctor shows as "unavailable".
  if (!run || !run->status.success()) return std::nullopt;
  return std::string(trim(run->out));
}

// Returns the program to run and the label for its origin. A tool from the runtime payload wins
// over an installed one; otherwise the bare name is left for the system to find.
std::pair<std::string, std::string> tool_program(std::string_view command) {
  if (auto bundled = tool_launch::resolve_bundled_runtime_tool(command)) {
    return {bundled->string(), "Nuvra managed"};
  }
  return {std::string(command), "system PATH"};
}

// `document` is set exactly when `valid` is true, and `error` is empty in that case. `path` is
// filled in on failure too, so messages can name the file.
struct ConfigRead {
  fs::path path;
  bool valid = false;
  std::optional<bj::value> document;
  std::string error;  // "config_unreadable" or "config_invalid"
};

ConfigRead read_runtime_config() {
  ConfigRead out;
  out.path = commands::config::nuvra_runtime_config_file();
  std::ifstream in(out.path, std::ios::binary);
  // A file that does not exist and one that may not be opened end up here alike;
  // classify_doctor_checks looks at the path again to tell a missing file apart.
  if (!in) {
    out.error = "config_unreadable";
    return out;
  }
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) {
    out.error = "config_unreadable";
    return out;
  }
  auto parsed = json::parse(text);
  // Well-formed JSON is not enough: an array or a bare string at the root is also reported as
  // config_invalid.
  if (!parsed || !parsed->is_object()) {
    out.error = "config_invalid";
    return out;
  }
  out.valid = true;
  out.document = std::move(*parsed);
  return out;
}

// Fills in what was observed. The code, the severity and whether the check is required are left
// for classify_doctor_checks, which goes by the name given here.
DoctorCheck check(std::string name, bool passed, std::string message,
                  std::optional<std::string> suggestion = std::nullopt) {
  DoctorCheck c;
  c.name = std::move(name);
  c.passed = passed;
  c.message = std::move(message);
  c.suggestion = std::move(suggestion);
  return c;
}

// Takes the code that model_configuration_readiness produced. Codes without a text of their own,
// such as config_invalid or a reason from the route planner, get the general advice at the end.
std::string model_suggestion(std::string_view code) {
  if (code == "model_not_selected") return "Select a primary model in Nuvra AI Provider.";
  if (code == "credential_missing" || code == "credential_vault_unavailable" ||
      code == "requires_action") {
    return "Reconnect the selected provider in AI Provider; unlock the credential vault if "
           "prompted.";
  }
  if (code == "protocol_unsupported") return "Select a model route supported by Nuvra Runtime.";
  if (code == "desktop_projection_required") {
    return "Check cloud account sign-in and model projection in Desktop; this read-only check "
           "does not refresh cloud credentials.";
  }
  return "Inspect the selected provider and endpoint in Nuvra AI Provider; use nuvra info to "
         "verify the active data directory.";
}

void print_heading(std::ostream& out, std::string_view title, bool color) {
  print_banner_title(out, title, color);
}

void print_value(std::ostream& out, std::string_view key, const bj::value* v, bool color) {
  print_field_row(out, key, text_or(v, "unknown"), color);
}

}  // namespace

// The suggestion is written as null when there is none, so readers of the JSON find the same names
// on every check.
bj::object DoctorCheck::json() const {
  return bj::object{{"name", name},
                    {"passed", passed},
                    {"message", message},
                    {"suggestion", suggestion ? bj::value(bj::string(*suggestion)) : nullptr},
                    {"schemaVersion", schema_version},
                    {"severity", severity},
                    {"required", required},
                    {"code", code}};
}

// Works from the check's name alone, so the names here must equal those used in run_cli_doctor. A
// renamed check would drop to compatibility_adapter and stop being required. Checks from the old
// doctor arrive as "Compatibility: Git" and the like, so they cannot be taken for the built-in
// ones.
std::vector<DoctorCheck> classify_doctor_checks(std::vector<DoctorCheck> checks,
                                                const DoctorClassification& context) {
  for (DoctorCheck& c : checks) {
    bool required = false;
    if (c.name == "Git") {
      c.code = "git_toolchain";
    } else if (c.name == "Python") {
      c.code = "python_toolchain";
    } else if (c.name == "Node.js") {
      c.code = "node_toolchain";
    } else if (c.name == "Nuvra Runtime") {
      c.code = "runtime_available";
      required = true;
    } else if (c.name == "Desktop Runtime") {
      // The desktop does not have to run for the CLI to work, so this check is required only when
      // its worker is known to be crash-looping.
      c.code = context.crash_loop ? "desktop_crash_loop" : "desktop_observation";
      required = context.crash_loop;
    } else if (c.name == "Model configuration") {
      c.code = context.readiness_code;
      // With this code the model depends on the desktop's projection, which a read-only check
      // cannot refresh, so the failure counts as a warning and does not fail a strict run.
      required = context.readiness_code != "desktop_projection_required";
    } else if (c.name == "Nuvra configuration") {
      required = true;
      if (context.config_valid) {
        c.code = "config_valid";
      } else {
        std::error_code ec;
        (void)fs::status(context.config_path, ec);
        // A path whose status cannot be read is called missing too. The exists call can throw, but
        // it is reached just when the status call before it reported no error.
        c.code = ec || !fs::exists(context.config_path) ? "config_missing" : "config_invalid";
      }
    } else if (c.name == "Nuvra Video Runtime") {
      c.code = "optional_video";
    } else if (c.name == "Nuvra On-device Capabilities") {
      c.code = "optional_on_device";
    } else {
      c.code = "compatibility_adapter";
    }
    c.schema_version = 1;
    c.required = required;
    // A passed check is info whether or not it is required. A failed one is an error if required
    // and a warning if not: a missing Git gives a warning, an invalid configuration an error.
    c.severity = c.passed ? "info" : required ? "error" : "warning";
    // Has to follow the general rule, since it overrides it. Without an observation nothing is
    // known about the desktop, so the failed check becomes info; the doctor then prints UNKNOWN
    // and counts neither an error nor a warning.
    if (c.name == "Desktop Runtime" && !is_true(member(context.observation, "observed"))) {
      c.severity = "info";
      c.code = "desktop_observation_unavailable";
    }
  }
  return checks;
}

// Decides from the executable's file name and the arguments together. `nuvra runtime serve --stdio
// --mode model` is a worker, while the same line without `--stdio`, or an ordinary `nuvra status`,
// is not.
bool is_runtime_worker_process(const std::optional<fs::path>& executable,
                               const std::vector<std::string>& args) {
  if (!executable || args.size() < 2) return false;
  const std::string name = executable->filename().string();
  if (!is_valid_utf8(name) || (name != "nuvra.exe" && name != "nuvra")) return false;
  const auto adjacent = [&](std::string_view a, std::string_view b) {
    // Comparing i + 1 with the size, rather than i with size - 1, avoids unsigned wraparound on an
    // empty list. The two words must be neighbours and in this order.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == a && args[i + 1] == b) return true;
    }
    return false;
  };
  const bool stdio = std::find(args.begin(), args.end(), "--stdio") != args.end();
  // Both ways of passing the option count, as two arguments or as one with an equals sign.
  const bool model = adjacent("--mode", "model") ||
                     std::find(args.begin(), args.end(), "--mode=model") != args.end();
  return adjacent("runtime", "serve") && stdio && model;
}

bj::object model_configuration_readiness() {
  const ConfigRead config = read_runtime_config();
  if (!config.valid) {
    // This shorter object has no healthProbe, fallbackActive or reasons, so callers must look
    // those members up instead of assuming they exist.
    return bj::object{{"ready", false}, {"code", config.error}, {"liveProbe", false}};
  }
  // Judges the stored configuration only, with no request to a model, which is why liveProbe is
  // false in the result.
  const auto plan = runtime::nuvra_runtime::resolve_model_route_fallback(*config.document, false);
  bj::array reasons;
  // Collected even when another route works, so a ready result can still list why other routes
  // were passed over.
  for (const auto& u : plan.unavailable) reasons.emplace_back(u.reason);
  const bool ready = !plan.routes.empty();
  // The first matching case wins: a usable route, then no primary model chosen, then a primary
  // under `velkora/`, and last the planner's first reason. If the planner gave no reason, the code
  // is route_unavailable.
  std::string code;
  if (ready) {
    code = "model_configured";
  } else if (!plan.primary_model_ref) {
    code = "model_not_selected";
  } else if (plan.primary_model_ref->size() >= 8 &&
             plan.primary_model_ref->starts_with("velkora/")) {
    // Chosen ahead of the planner's own reason, because classify_doctor_checks treats this code as
    // not required.
    code = "desktop_projection_required";
  } else {
    code = plan.unavailable.empty() ? "route_unavailable" : plan.unavailable.front().reason;
  }
  // True when the route that would be used first is not the primary: primary `a/x` with a first
  // route `b/y` is a fallback. A usable route with no primary selected counts as one too.
  const bool fallback = ready && (!plan.primary_model_ref ||
                                  plan.routes.front().model_ref != *plan.primary_model_ref);
  return bj::object{{"ready", ready},
                    {"code", code},
                    {"liveProbe", false},
                    {"healthProbe", false},
                    {"fallbackActive", fallback},
                    {"reasons", std::move(reasons)}};
}

// Gathers the checks in the order they are printed and classifies them in one pass at the end. A
// problem found by a check becomes a failed entry in the list; an error is returned only if the
// on-device scan or the old doctor could not be run.
Result<std::vector<DoctorCheck>> run_cli_doctor(bool compatibility) {
  std::vector<DoctorCheck> checks;
  // Passes unconditionally: the runtime is part of this program, so being able to run the check is
  // the proof.
  checks.push_back(check("Nuvra Runtime", true,
                         fmt::format("Native ACP runtime {} is available in this CLI. No live "
                                     "model probe performed.",
                                     kCliVersion)));
  const bj::object readiness = model_configuration_readiness();
  const bool ready = is_true(readiness.if_contains("ready"));
  // The same code goes into the message, the suggestion and the classification, so the three
  // cannot disagree.
  const std::string code = text_or(readiness.if_contains("code"), "route_unavailable");
  if (ready) {
    checks.push_back(check("Model configuration", true,
                           "A model route is configured; connectivity has not been tested."));
  } else {
    checks.push_back(check(
        "Model configuration", false,
        "Model configuration requires attention: " + code + ". No live model request performed.",
        model_suggestion(code)));
  }
  // The readiness object carries a code but not the path, so the file is read here as well. An
  // invalid file therefore fails two checks: this one and the model configuration.
  const ConfigRead config = read_runtime_config();
  if (config.valid) {
    checks.push_back(
        check("Nuvra configuration", true, "Valid JSON object: " + config.path.string()));
  } else {
    checks.push_back(check("Nuvra configuration", false,
                           "Missing or invalid configuration: " + config.path.string(),
                           "Complete setup in Nuvra Desktop; use nuvra info to confirm the active "
                           "data directory."));
  }
  const bj::value observation = runtime::desktop_observation::read_desktop_observation();
  const bool observed = is_true(member(observation, "observed"));
  // The worker's state is used only from an observed report, so a crash loop implies that the
  // desktop was observed.
  const bool crash_loop = observed && text_or(member(observation, "worker"), "") == "crash-loop";
  if (observed) {
    checks.push_back(check(
        "Desktop Runtime", !crash_loop,
        "Desktop supervisor worker: " + text_or(member(observation, "worker"), "unknown") +
            "; provider: " + text_or(member(observation, "provider"), "unknown") +
            ". No live model probe performed.",
        crash_loop ? std::optional<std::string>("Inspect Runtime Operations and nuvra logs; repair "
                                                "the model projection before restarting the "
                                                "worker.")
                   : std::nullopt));
  } else {
    // Entered as failed, but classify_doctor_checks lowers it to info, since an absent desktop
    // does not make the CLI unusable.
    checks.push_back(check("Desktop Runtime", false,
                           "Desktop observation unavailable (" +
                               text_or(member(observation, "reason"), "unknown") +
                               "); desktop health is unknown. Headless CLI remains available."));
  }
  // The first of each pair is the name that classify_doctor_checks matches, and the second is the
  // command that is run.
  for (const auto& [name, command] :
       {std::pair{"Node.js", "node"}, std::pair{"Python", "python3"}, std::pair{"Git", "git"}}) {
    const auto [program, source] = tool_program(command);
    const auto version = tool_version(program);
    const std::string shown = version.value_or("unavailable");
    const bool node = std::string_view(name) == "Node.js";
    // Node has to match the bundled version exactly: if that were 1.2.3, only the output `v1.2.3`
    // would pass and `v1.2.4` would fail. Python and Git pass with whatever version they answer.
    const bool passed = version && (!node || *version == "v" + std::string(kManagedNodeVersion));
    checks.push_back(check(
        name, passed, shown + " (" + source + ")",
        passed ? std::nullopt
        : node ? std::optional<std::string>("Nuvra requires Node.js " +
                                            std::string(kManagedNodeVersion) +
                                            " for its Node-based tools. Repair Core Tools in "
                                            "Runtime Operations.")
               : std::optional<std::string>("Repair Core Tools in Nuvra Runtime Operations.")));
  }
  {
    // The components are joined into one message, so the whole video runtime is a single check
    // however many parts it has.
    std::string message;
    bool passed = true;
    for (const auto& c : dg::list_video_runtime_components()) {
      if (!message.empty()) message += "; ";
      message += c.name + ": " + std::string(dg::component_state_text(c.state));
      // Only a missing component fails the check, and the preview component may be missing. Other
      // states appear in the message without affecting the result.
      if (c.state == dg::ComponentState::kMissing && c.id != "nuvra.video.scene-compat-preview") {
        passed = false;
      }
    }
    checks.push_back(check(
        "Nuvra Video Runtime", passed, message,
        passed ? std::nullopt
               : std::optional<std::string>("Repair the video runtime payload in Nuvra Runtime "
                                            "Operations.")));
  }
  {
    // The payload status is read inside the same blocking task. If that read fails, the scan still
    // runs and is simply given no payload.
    auto scan = run_blocking_wait("detect_local_model_servers", [] {
      auto payload = runtime_payload::runtime_payload_status();
      return dg::detect_local_model_servers(
          payload ? std::optional<runtime_payload::RuntimePayloadStatus>(*payload) : std::nullopt);
    });
    // Gives up the whole doctor run, including the checks gathered so far, because the scan has no
    // partial result to show.
    if (!scan) return fail("On-device capability scan failed: {}", scan.error().text());
    std::string message;
    bool passed = true;
    // Goes over the four lists through pointers, so their entries join one message in this fixed
    // order without being copied.
    for (const auto* list :
         {&scan->hardware, &scan->runtime_assets, &scan->model_endpoints, &scan->serve_processes}) {
      for (const auto& c : *list) {
        if (!message.empty()) message += "; ";
        message += c.label + ": " + c.summary;
        // These two states fail the check; a capability in another state is listed but does not
        // count against it.
        if (c.status == dg::OnDeviceCapabilityStatus::kNeedsSetup ||
            c.status == dg::OnDeviceCapabilityStatus::kFailed) {
          passed = false;
        }
      }
    }
    checks.push_back(check(
        "Nuvra On-device Capabilities", passed, message,
        passed ? std::nullopt
               : std::optional<std::string>("Review local model and capability setup in Nuvra "
                                            "Runtime Operations.")));
  }
  if (compatibility) {
    auto legacy = run_blocking_wait("run_doctor_inner", [] { return dg::run_doctor(); });
    if (!legacy) return fail(legacy.error());
    for (const auto& c : *legacy) {
      // The prefix keeps the old doctor's names apart from the built-in ones, which matters
      // because classification goes by name.
      checks.push_back(check("Compatibility: " + c.name, c.passed, c.message, c.suggestion));
    }
  }
  // Classification needs facts that the checks themselves do not hold, so the readiness code, the
  // configuration result and the desktop observation are handed over beside them.
  return classify_doctor_checks(std::move(checks),
                                {code, config.valid, config.path, crash_loop, observation});
}

// Used by both the status and the info report, so the two describe the runtime in the same words.
bj::object runtime_descriptor() {
  return bj::object{
      {"family", "nuvra-runtime"}, {"backend", "nuvra_native"}, {"version", kCliVersion}};
}

// Builds the report from the process list first and then, if the desktop's observation is
// available, lets that decide the state. The list of processes stays in the report either way.
Result<bj::object> runtime_status_report(bool compatibility) {
  bj::array rows;
  // Only a "nuvra" executable can be a worker; the others are passed over after a link read.
  for (const auto& p : platform::list_host_processes_named({"nuvra", "nuvra.exe"})) {
    // The name filter also lets through other uses of the program, this very command among them;
    // the arguments tell workers apart.
    if (!is_runtime_worker_process(p.executable, p.args)) continue;
    // Memory is turned from bytes into units of 1024 * 1024, so 52428800 bytes is shown as 50.0.
    // An executable whose path is unknown is written as null.
    rows.push_back(bj::object{
        {"pid", p.pid},
        {"executable", p.executable ? bj::value(bj::string(p.executable->string())) : nullptr},
        {"uptime_seconds", p.run_time_seconds},
        {"memory_mb", static_cast<double>(p.resident_bytes) / 1048576.0}});
  }
  // Taken before `rows` is moved into the report, after which its content can no longer be relied
  // on.
  const bool any = !rows.empty();
  bj::object report{{"schemaVersion", 2},
                    {"runtime", runtime_descriptor()},
                    {"transport", "acp_stdio"},
                    {"observation", "host_process_snapshot"},
                    {"running", any},
                    {"state", any ? "process_observed" : "not_observed"},
                    {"processes", std::move(rows)},
                    {"note", kHostNote}};
  bj::object desktop = runtime::desktop_observation::read_desktop_observation();
  // Replaces four fields at once so that they describe the same source. `running` then follows the
  // desktop's worker and may differ from the process list: it can be false while workers of
  // another data directory are listed.
  if (is_true(desktop.if_contains("observed"))) {
    const bj::value* worker = desktop.if_contains("worker");
    const std::string w = text_or(worker, "");
    report["observation"] = "desktop_supervisor_projection";
    // A worker still warming up counts as running; one in a crash loop does not, though `state`
    // shows that word.
    report["running"] = w == "warm" || w == "warming";
    report["state"] = worker ? *worker : bj::value(nullptr);
    report["note"] = kDesktopNote;
  }
  // Must stay after the block above, because `worker` points into `desktop` and the move takes
  // that content away.
  report["desktopSupervisor"] = std::move(desktop);
  if (compatibility) {
    auto status = run_blocking_wait("get_service_status", [] {
      return Result<commands::service::ServiceStatus>(
          commands::service::read_gateway_service_status());
    });
    // Here a failed compatibility query fails the whole report, unlike the info report, which
    // stores the error text and goes on.
    if (!status) return fail(status.error());
    report["compatibility"] = bj::object{{"openclaw_gateway", to_json_value(*status)}};
  }
  return report;
}

// The first match wins: store package, then desktop bundle, then the cargo folder, then plain
// standalone. The order matters where several signs are present, as with a packaged program that
// also has a desktop program beside it.
bj::object cli_installation_channel(const std::optional<fs::path>& exe, bool packaged) {
  const auto row = [](std::string_view source, std::string_view policy, bool follows,
                      std::string_view guidance) {
    return bj::object{{"source", source},
                      {"updatePolicy", policy},
                      {"followsDesktopUpdates", follows},
                      {"guidance", guidance}};
  };
  if (packaged) {
    return row("microsoft_store", "store_managed", true,
               "This CLI is part of the Nuvra Microsoft Store package and follows its Store "
               "updates.");
  }
  // Backslashes become slashes so that one spelling of a folder pattern fits both path styles.
  // Without a known executable the text is empty and matches no pattern.
  std::string text = exe ? exe->string() : std::string();
  std::replace(text.begin(), text.end(), '\\', '/');
  // Three signs that need no look at the folder: a portable root, the variable an AppImage sets
  // for its programs, and a path inside a macOS application bundle.
  bool bundle = storage_plane::portable_root().has_value() || std::getenv("APPIMAGE") != nullptr ||
                text.find(".app/Contents/") != std::string::npos;
  if (!bundle && exe && exe->has_parent_path()) {
    std::error_code ec;
    const fs::path folder = exe->parent_path();
    // The desktop program of this build is nuvra_desktop; the shipped names count too.
    for (std::string_view name : {"nuvra-desktop", "nuvra-desktop.exe", "nuvra_desktop"}) {
      // symlink_status does not follow a link, so a link named like the desktop program counts
      // even if its target is gone. An entry that cannot be examined counts as absent.
      if (fs::exists(fs::symlink_status(folder / name, ec))) bundle = true;
    }
  }
  if (bundle) {
    return row("desktop_bundle", "desktop_managed", true,
               "This CLI follows the Nuvra Desktop bundle at its installed location.");
  }
  // Tested after the bundle signs, so a CLI in a cargo folder with the desktop program next to it
  // is reported as part of the bundle.
  if (text.find("/.cargo/bin/") != std::string::npos) {
    return row("standalone_cargo", "independent", false, kStandaloneGuidance);
  }
  return row("standalone", "independent", false, kStandaloneGuidance);
}

// Returns a plain object and not a Result: what cannot be found out becomes null, "unknown" or an
// error text inside the report, so the command still has something to show.
bj::object cli_info_report(bool compatibility) {
  const auto [node_program, source] = tool_program("node");
  (void)source;
  // Runs the node program, so the info command can take up to the tool timeout before it prints.
  const auto node = tool_version(node_program);
  auto exe_result = platform::current_executable_path();
  const std::optional<fs::path> exe =
      exe_result ? std::optional<fs::path>(*exe_result) : std::nullopt;
  const auto family_result = storage_plane::windows_package_identity();
  // A failed identity query is treated like a program without a package, so the report falls back
  // to the portable or direct channel.
  const std::optional<std::string> family =
      family_result ? *family_result : std::optional<std::string>();
  const bool portable = storage_plane::portable_root().has_value();
  // A package identity outranks a portable root. portable_mode is reported on its own below, so
  // that fact is not lost when the channel says msix.
  const std::string channel = family ? "msix" : portable ? "portable" : "direct";
  // The machine itself, not the Windows target the stand-ins give the rest of the code.
  const auto os_name = platform::host_os_name();
  const auto os_version = platform::host_os_description();
  bj::object report{
      {"schemaVersion", 3},
      {"version", kCliVersion},
      {"runtime", runtime_descriptor()},
      {"runtime_path", exe ? bj::value(bj::string(exe->string())) : nullptr},
      {"cli_installation", cli_installation_channel(exe, family.has_value())},
      {"os", os_name.value_or("unknown")},
      {"os_version", os_version.value_or("unknown")},
      {"arch", dg::platform_arch_name()},
      {"node_version", node ? bj::value(bj::string(*node)) : nullptr},
      {"config_dir", storage_plane::runtime_state_dir().string()},
      {"config_path", commands::config::nuvra_runtime_config_file().string()},
      {"database_path", (storage_plane::state_dir() / "app.db").string()},
      {"projects_dir", storage_plane::projects_dir().string()},
      {"logs_dir", (storage_plane::observability_dir() / "logs").string()},
      {"distribution",
       bj::object{{"channel", channel},
                  {"packageFamilyName", family ? bj::value(bj::string(*family)) : nullptr}}},
      {"portable_mode", portable}};
  if (compatibility) {
    auto info = run_blocking_wait("get_system_info",
                                  [] { return Result<dg::SystemInfo>(dg::get_system_info()); });
    // The error takes the place of the information under the same name, so "compatibility" is
    // present whenever the flag was given.
    report["compatibility"] = info ? bj::object{{"openclaw", to_json_value(*info)}}
                                   : bj::object{{"error", info.error().text()}};
  }
  return report;
}

void add_doctor_command(CLI::App& root, DiagnosticsArgs& doctor) {
  CLI::App* d =
      root.add_subcommand("doctor", "Diagnose Nuvra Runtime, model configuration, and local tools");
  d->add_flag("--compatibility", doctor.compatibility,
              "Include legacy OpenClaw diagnostics (executes its doctor command)");
  // Offered by doctor alone; among these three commands, it is the one whose exit code depends on
  // what was found.
  d->add_flag("--strict", doctor.strict, "Exit with code 1 when a required check fails");
  d->footer("Examples:\n  nuvra doctor\n  nuvra doctor --json\n  nuvra support bundle --json");
}

void add_status_command(CLI::App& root, DiagnosticsArgs& status) {
  CLI::App* s =
      root.add_subcommand("status", "Observe Nuvra Runtime worker processes on this host");
  s->add_flag("--compatibility", status.compatibility,
              "Include the legacy OpenClaw gateway status separately");
}

void add_info_command(CLI::App& root, DiagnosticsArgs& info) {
  CLI::App* i =
      root.add_subcommand("info", "Show Nuvra Runtime identity, CLI executable, and storage paths");
  i->add_flag("--compatibility", info.compatibility,
              "Include legacy OpenClaw installation information separately");
}

// The exit code is 0 even with failed checks unless --strict was given, so scripts that want to
// stop on a required failure must ask for it.
int run_doctor_command(const DiagnosticsArgs& args, const OutputContext& ctx) {
  auto checks = run_cli_doctor(args.compatibility);
  if (!checks) return report_cli_error(ctx, "command_failed", checks.error().text());
  std::size_t errors = 0;
  std::size_t warnings = 0;
  for (const auto& c : *checks) {
    // Each comparison adds 0 or 1. The severities were settled by classification, so a failed
    // check of severity info enters neither count.
    errors += c.severity == "error";
    warnings += c.severity == "warning";
  }
  if (ctx.json) {
    bj::array list;
    for (const auto& c : *checks) list.push_back(c.json());
    *ctx.out << pretty_json_line(list) << std::flush;
  } else {
    std::ostream& out = *ctx.out;
    print_heading(out, "Diagnostics", ctx.color);
    out << "\n";
    for (const auto& c : *checks) {
      // Passing is tested first, since passed checks have severity info as well. A failed check
      // left with info is the unobserved desktop, and it is shown as UNKNOWN.
      const std::string_view label = c.passed                  ? "PASS"
                                     : c.severity == "warning" ? "WARN"
                                     : c.severity == "error"   ? "FAIL"
                                                               : "UNKNOWN";
      print_check_row(out, label, c.name, c.message, ctx.color);
      if (c.suggestion) out << "          -> " << sanitize_terminal_text(*c.suggestion) << "\n";
    }
    out << "\n  " << checks->size() << " checks, " << errors << " required failures, " << warnings
        << " warnings\n";
    print_next_step(out, "nuvra ui  /  nuvra doctor --strict --json", ctx.color);
    out.flush();
  }
  // Warnings do not affect a strict run; only failed required checks do.
  return args.strict && errors > 0 ? 1 : 0;
}

int run_status_command(const DiagnosticsArgs& args, const OutputContext& ctx) {
  auto report = runtime_status_report(args.compatibility);
  if (!report) return report_cli_error(ctx, "command_failed", report.error().text());
  // The JSON form prints the whole report, compatibility part included, and returns here. The text
  // form below prints that part separately at its end.
  if (ctx.json) return emit_command_result(ctx, "Nuvra Runtime Status", bj::value(*report));
  std::ostream& out = *ctx.out;
  print_heading(out, "Nuvra Runtime Status", ctx.color);
  print_field_row(out, "runtime", "Nuvra Runtime (native, ACP stdio)", ctx.color);
  print_value(out, "state", report->if_contains("state"), ctx.color);
  const bj::value* processes = report->if_contains("processes");
  // With no worker found the table is left out, and the state line alone says so.
  if (processes && processes->is_array() && !processes->as_array().empty()) {
    // The column list is written twice, for the headings and for the rows. Both must name the same
    // fields in the same order, or values would appear under the wrong heading.
    ResultTable table = new_result_table({"pid", "uptime_seconds", "memory_mb", "executable"});
    for (const auto& p : processes->as_array()) {
      table.add_row(
          render_table_row(p.as_object(), {"pid", "uptime_seconds", "memory_mb", "executable"}));
    }
    out << table.render(terminal_width()) << "\n";
  }
  print_value(out, "observation", report->if_contains("observation"), ctx.color);
  if (const bj::value* note = report->if_contains("note"); note && note->is_string()) {
    out << "\n  " << sanitize_terminal_text(note->as_string()) << "\n";
  } else {
    out << "\n";
  }
  print_next_step(out, "nuvra doctor  /  nuvra ui", ctx.color);
  if (args.compatibility) {
    // at() throws on a missing name, but the report was built with the same flag, so
    // "compatibility" is there.
    const bj::value* gateway = member(report->at("compatibility"), "openclaw_gateway");
    emit_command_result(ctx, "OpenClaw gateway (compatibility)",
                        gateway ? *gateway : bj::value(nullptr));
  }
  out.flush();
  return 0;
}

int run_info_command(const DiagnosticsArgs& args, const OutputContext& ctx) {
  const bj::object report = cli_info_report(args.compatibility);
  if (ctx.json) return emit_command_result(ctx, "Nuvra System Info", bj::value(report));
  std::ostream& out = *ctx.out;
  print_heading(out, "Nuvra System Info", ctx.color);
  out << "\n";
  // Pairs of printed label and report name. A name that does not exist in the report would not
  // fail; its row would read "unknown".
  for (const auto& [label, key] : {std::pair{"Nuvra CLI", "version"},
                                   {"executable", "runtime_path"},
                                   {"os", "os"},
                                   {"os version", "os_version"},
                                   {"arch", "arch"},
                                   {"Node.js", "node_version"},
                                   {"config dir", "config_dir"},
                                   {"config file", "config_path"},
                                   {"database", "database_path"},
                                   {"projects", "projects_dir"},
                                   {"logs", "logs_dir"}}) {
    print_value(out, label, report.if_contains(key), ctx.color);
  }
  // A reference into `report`, which lives to the end of the function, as the guidance further
  // down still needs it.
  const bj::value& channel = report.at("cli_installation");
  print_value(out, "CLI source", member(channel, "source"), ctx.color);
  print_value(out, "updates", member(channel, "updatePolicy"), ctx.color);
  print_field_row(out, "runtime", "Nuvra Runtime (native, ACP stdio)", ctx.color);
  print_field_row(out, "portable", is_true(report.if_contains("portable_mode")) ? "yes" : "no",
                  ctx.color);
  if (args.compatibility) {
    // If the information could not be collected, the object holds "error" instead of "openclaw",
    // and the section is printed with a null value.
    const bj::value* openclaw = member(report.at("compatibility"), "openclaw");
    emit_command_result(ctx, "OpenClaw adapter (compatibility)",
                        openclaw ? *openclaw : bj::value(nullptr));
  }
  // Printed for the standalone channels only: a bundle or store copy is updated along with the
  // desktop, so its user has nothing to do.
  if (!is_true(member(channel, "followsDesktopUpdates"))) {
    out << "\n  " << sanitize_terminal_text(text_or(member(channel, "guidance"), "")) << "\n";
  }
  print_next_step(out, "nuvra status  /  nuvra doctor", ctx.color);
  out.flush();
  return 0;
}

}  // namespace nuvra::aux_bins::cli
