// Doctor classification, worker recognition, the installation channel, model readiness from
// the stored configuration, and whole doctor, status and info runs on captured streams with
// fake tools on PATH and a status file the desktop would write.
#include "aux_bins/cli/diagnostics_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json/array.hpp>

#include "commands/config/config_paths.h"
#include "domain/diagnostics/system_info.h"
#include "platform/host_processes.h"
#include "platform/process.h"
#include "runtime/desktop_observation/desktop_observation.h"
#include "testing/test_environment.h"
#include "tool_launch/openclaw.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Exercises the diagnostics code at two levels. The classifier and the worker recogniser are
// driven from tables with no host state, while the fixture tests assemble a small host from a
// temporary directory, a replaced PATH, a configuration file and a status file, then run the real
// reports against it. That state persists through a test, so tools, configuration and status must
// be written before the call that reads them, and a later write replaces the earlier one. Several
// tests pick doctor results by position, so the order of the list is part of what they pin: 3 is
// the desktop, 4 Node.js, 5 Python and 6 Git.
DoctorCheck named(std::string name, bool passed) {
  DoctorCheck c;
  c.name = std::move(name);
  c.passed = passed;
  return c;
}

TEST(ClassifyDoctorChecks, CodesSeveritiesAndTheDesktopOverride) {
  // The first four fields are input and the rest is the expected classification. A check goes in
  // without a message or suggestion, so the result can rest only on its name, its pass flag and
  // the context.
  struct Case {
    std::string name;
    bool passed;
    bool crash_loop;
    bool observed;
    std::string code, severity;
    bool required;
  };
  // The four Desktop Runtime rows show how the context outranks the pass flag. When nothing was
  // observed, code and severity are the "unavailable" pair even with a crash loop reported, yet
  // the crash loop alone still makes the check required. The last row shows that names match by
  // case: "git" is not "Git" and lands among the compatibility adapters.
  const std::vector<Case> cases = {
      {"Git", false, false, true, "git_toolchain", "warning", false},
      {"Python", true, false, true, "python_toolchain", "info", false},
      {"Node.js", false, false, true, "node_toolchain", "warning", false},
      {"Nuvra Runtime", true, false, true, "runtime_available", "info", true},
      {"Desktop Runtime", false, true, true, "desktop_crash_loop", "error", true},
      {"Desktop Runtime", true, false, true, "desktop_observation", "info", false},
      {"Desktop Runtime", false, false, false, "desktop_observation_unavailable", "info", false},
      {"Desktop Runtime", false, true, false, "desktop_observation_unavailable", "info", true},
      {"Model configuration", false, false, true, "credential_missing", "error", true},
      {"Nuvra configuration", false, false, true, "config_missing", "error", true},
      {"Nuvra Video Runtime", false, false, true, "optional_video", "warning", false},
      {"Nuvra On-device Capabilities", false, false, true, "optional_on_device", "warning", false},
      {"Compatibility: Git", false, false, true, "compatibility_adapter", "warning", false},
      {"git", false, false, true, "compatibility_adapter", "warning", false},
  };
  for (const auto& c : cases) {
    // The readiness code is handed through unchanged as the code of the Model configuration check,
    // which is why that row expects credential_missing. The configuration is marked invalid and
    // its path does not exist, which gives config_missing.
    DoctorClassification context{"credential_missing", false, "/nonexistent/config.json",
                                 c.crash_loop, bj::object{{"observed", c.observed}}};
    const auto out = classify_doctor_checks({named(c.name, c.passed)}, context);
    EXPECT_EQ(out[0].code, c.code) << c.name;
    EXPECT_EQ(out[0].severity, c.severity) << c.name;
    EXPECT_EQ(out[0].required, c.required) << c.name;
    EXPECT_EQ(out[0].schema_version, 1u);
  }
  // The same failed model check that is a required error under credential_missing becomes an
  // optional warning under desktop_projection_required. The observation is a JSON null here, so
  // classifying these two checks must not depend on it being an object.
  DoctorClassification projection{"desktop_projection_required", true, "", false, nullptr};
  const auto model = classify_doctor_checks(
      {named("Model configuration", false), named("Nuvra configuration", true)}, projection);
  EXPECT_EQ(model[0].severity, "warning");
  EXPECT_FALSE(model[0].required);
  EXPECT_EQ(model[1].code, "config_valid");
}

TEST(RuntimeWorkerProcess, Recognition) {
  using Args = std::vector<std::string>;
  struct Case {
    std::optional<fs::path> exe;
    Args args;
    bool worker;
  };
  // Each rejected row breaks one condition of the first: the executable name is case-sensitive, an
  // unknown executable is refused even when argv[0] says nuvra, "runtime serve" must come in that
  // order, --stdio must be present and the mode must be model. The second row shows what may vary:
  // the .exe suffix, argv[0], the order of the flags and the --mode=model spelling. The final
  // one-element row checks that short argument lists are handled.
  const std::vector<Case> cases = {
      {"/opt/nuvra", {"nuvra", "runtime", "serve", "--stdio", "--mode", "model"}, true},
      {"C:/x/nuvra.exe", {"x", "runtime", "serve", "--mode=model", "--stdio"}, true},
      {"/opt/Nuvra", {"nuvra", "runtime", "serve", "--stdio", "--mode", "model"}, false},
      {std::nullopt, {"nuvra", "runtime", "serve", "--stdio", "--mode", "model"}, false},
      {"/opt/nuvra", {"nuvra", "serve", "runtime", "--stdio", "--mode", "model"}, false},
      {"/opt/nuvra", {"nuvra", "runtime", "serve", "--mode", "model"}, false},
      {"/opt/nuvra", {"nuvra", "runtime", "serve", "--stdio", "--mode", "echo"}, false},
      {"/opt/nuvra", {"runtime"}, false},
  };
  for (const auto& c : cases) {
    // The label needs its size test because the last row has no args[1].
    EXPECT_EQ(is_runtime_worker_process(c.exe, c.args), c.worker)
        << (c.args.size() > 1 ? c.args[1] : "");
  }
}

// Gives each test its own tool directory, on top of the environment the base class prepares.
class DiagnosticsTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // A value inherited from the host would change the installation channel, since even an empty
    // APPIMAGE counts as set.
    env_.unset("APPIMAGE");
    bin_ = temp_path() / "bin";
    fs::create_directories(bin_);
    tool("node", "echo v24.23.0");
    tool("python3", "echo 'Python 3.11.2'");
    tool("git", "echo 'git version 2.39.2'");
    // PATH is replaced rather than extended, so a tool installed on the host cannot stand in for
    // one a test removes or breaks. The scripts still run because they name /bin/sh by its full
    // path.
    env_.set("PATH", bin_.string());
  }
  // Calling this again with the same name overwrites the script, which lets a test change a tool's
  // version between two runs.
  void tool(const std::string& name, const std::string& body) {
    const fs::path p = bin_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    // Without the execute permission the script could not be started as a program.
    fs::permissions(p, fs::perms::owner_all);
  }
  // Until this is called the test has no configuration file, which is a case of its own:
  // config_unreadable rather than config_invalid.
  void write_config(std::string_view text) {
    const fs::path p = commands::config::nuvra_runtime_config_file();
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // A current status file naming this test process as the desktop.
  void write_status(std::string_view worker) {
    const std::uint32_t pid = platform::current_process_id();
    // The start time and executable come from the live process, so the status describes a process
    // that really exists under that pid.
    const auto self = platform::read_host_process(pid);
    // A failed assertion here leaves only this helper, and the calling test carries on.
    ASSERT_TRUE(self && self->executable);
    auto status = runtime::desktop_observation::observe_desktop_runtime(
        pid, self->start_time_seconds, *self->executable);
    // The observed worker state is overwritten before saving, so the caller decides which state
    // the reports will read.
    status.worker = std::string(worker);
    ASSERT_TRUE(runtime::desktop_observation::write_desktop_runtime_status(status));
  }
  struct Run {
    int code;
    std::string out, err;
  };
  // Runs a command against in-memory streams and returns its exit code with both texts. The
  // callable receives only the context, so each test binds its own strict and compatibility flags
  // inside the lambda.
  template <class F>
  Run capture(F&& fn, bool json) {
    std::ostringstream out, err;
    const OutputContext ctx{json, false, true, &out, &err};
    const int code = fn(ctx);
    return {code, out.str(), err.str()};
  }
  fs::path bin_;
};

TEST_F(DiagnosticsTest, ReadinessFromTheStoredConfiguration) {
  // No configuration has been written yet. Comparing the serialized text pins the key order and
  // also shows that healthProbe and fallbackActive are left out in this case.
  EXPECT_EQ(json::write(model_configuration_readiness()),
            R"({"code":"config_unreadable","liveProbe":false,"ready":false})");
  // Valid JSON that is not an object is told apart from a missing file.
  write_config("[]");
  EXPECT_EQ(model_configuration_readiness().at("code"), "config_invalid");
  write_config("{}");
  // An empty object is a usable configuration with no model chosen. Since at() throws on a missing
  // key, the next lines also prove that both extra fields are present.
  const bj::object none = model_configuration_readiness();
  EXPECT_EQ(none.at("code"), "model_not_selected");
  EXPECT_EQ(none.at("healthProbe"), false);
  EXPECT_EQ(none.at("fallbackActive"), false);
  // Choosing a primary model moves readiness on to the code that the classifier treats as a
  // warning instead of an error.
  write_config(R"({"agents":{"defaults":{"model":{"primary":"velkora/auto"}}}})");
  EXPECT_EQ(model_configuration_readiness().at("code"), "desktop_projection_required");
}

TEST_F(DiagnosticsTest, DoctorOnAFreshDataDirectory) {
  const auto text = capture(
      [](auto& ctx) {
        return run_doctor_command({false, false}, ctx);
      },
      false);
  // Two required checks fail in this run, yet the exit code stays 0 because strict is off.
  EXPECT_EQ(text.code, 0);
  // The path depends on the test's data directory, so it is looked up and spliced into the
  // expected text.
  const std::string config = commands::config::nuvra_runtime_config_file().string();
  const std::string expected_head =
      "\nnuvra / Diagnostics\n\n\n"
      "  PASS    Nuvra Runtime\n"
      "          Native ACP runtime 2.9.30 is available in this CLI. No live model probe "
      "performed.\n"
      "  FAIL    Model configuration\n"
      "          Model configuration requires attention: config_unreadable. No live model request "
      "performed.\n"
      "          -> Inspect the selected provider and endpoint in Nuvra AI Provider; use nuvra "
      "info to verify the active data directory.\n"
      "  FAIL    Nuvra configuration\n"
      "          Missing or invalid configuration: " +
      config +
      "\n"
      "          -> Complete setup in Nuvra Desktop; use nuvra info to confirm the active data "
      "directory.\n"
      "  UNKNOWN Desktop Runtime\n"
      "          Desktop observation unavailable (not_available); desktop health is unknown. "
      "Headless CLI remains available.\n"
      "  PASS    Node.js\n"
      "          v24.23.0 (system PATH)\n"
      "  PASS    Python\n"
      "          Python 3.11.2 (system PATH)\n"
      "  PASS    Git\n"
      "          git version 2.39.2 (system PATH)\n"
      "  WARN    Nuvra Video Runtime\n";
  // Only the beginning is compared; the text after the Nuvra Video Runtime title is left free.
  EXPECT_EQ(text.out.substr(0, expected_head.size()), expected_head);
  // The two required failures are the model and Nuvra configuration checks. The unobserved desktop
  // is not counted, because without a crash loop it is not required.
  EXPECT_NE(text.out.find("\n  9 checks, 2 required failures, "), std::string::npos) << text.out;
  const auto strict = capture(
      [](auto& ctx) {
        return run_doctor_command({true, false}, ctx);
      },
      true);
  // With the host unchanged, strict alone turns the same failures into exit code 1.
  EXPECT_EQ(strict.code, 1);
  const bj::value list = *json::parse(strict.out);
  ASSERT_EQ(list.as_array().size(), 9u);
  EXPECT_EQ(list.at(2).at("code"), "config_missing");
  EXPECT_EQ(list.at(3).at("code"), "desktop_observation_unavailable");
  EXPECT_EQ(list.at(3).at("severity"), "info");
  // Guards the read-only promise: two doctor runs must not have created the application database.
  EXPECT_FALSE(fs::exists(data_dir() / "state" / "app.db"));
}

TEST_F(DiagnosticsTest, ToolVersionsAndSources) {
  // Only the Node the runtime payload carries passes; 24.15.0 is older than its gateway takes.
  for (const char* other : {"v24.15.1", "v24.15.0", "v24.23.1"}) {
    // The versions lie on both sides of the accepted 24.23.0, and 24.23.1 fails too, so the match
    // is exact and not a minimum.
    tool("node", std::string("echo ") + other);
    auto checks = run_cli_doctor(false);
    ASSERT_TRUE(checks);
    EXPECT_EQ((*checks)[4].message, std::string(other) + " (system PATH)");
    EXPECT_FALSE((*checks)[4].passed) << other;
    EXPECT_EQ((*checks)[4].suggestion,
              "Nuvra requires Node.js 24.23.0 for its Node-based tools. Repair Core Tools in "
              "Runtime Operations.");
  }
  // Git is present but exits with an error, while Python is missing altogether. Both must end in
  // the same "unavailable" message.
  tool("git", "exit 3");
  fs::remove(bin_ / "python3");
  auto checks = run_cli_doctor(false);
  ASSERT_TRUE(checks);
  EXPECT_EQ((*checks)[5].message, "unavailable (system PATH)");
  EXPECT_EQ((*checks)[6].message, "unavailable (system PATH)");
  EXPECT_EQ((*checks)[6].suggestion, "Repair Core Tools in Nuvra Runtime Operations.");
}

TEST_F(DiagnosticsTest, DesktopObservationDrivesDoctorAndStatus) {
  write_config("{}");
  write_status("crash-loop");
  auto checks = run_cli_doctor(false);
  ASSERT_TRUE(checks);
  EXPECT_EQ((*checks)[3].code, "desktop_crash_loop");
  EXPECT_EQ((*checks)[3].severity, "error");
  auto status = runtime_status_report(false);
  ASSERT_TRUE(status);
  // A crash-looping worker counts as not running, although the desktop process named in the status
  // is alive. Below, "warming" already counts as running.
  EXPECT_EQ(status->at("running"), false);
  EXPECT_EQ(status->at("state"), "crash-loop");
  EXPECT_EQ(status->at("observation"), "desktop_supervisor_projection");
  write_status("warming");
  status = runtime_status_report(false);
  EXPECT_EQ(status->at("running"), true);
  EXPECT_EQ(status->at("state"), "warming");
  EXPECT_EQ(status->at("desktopSupervisor").at("observed"), true);
  // The earlier result still holds the crash-loop state, so doctor has to run again after the
  // status file changes.
  checks = run_cli_doctor(false);
  // The test does not choose the provider, so the expected text borrows it from the status report;
  // doctor and status must therefore agree on it.
  EXPECT_EQ((*checks)[3].message,
            "Desktop supervisor worker: warming; provider: " +
                std::string((*status).at("desktopSupervisor").at("provider").as_string()) +
                ". No live model probe performed.");
  // The compatibility reports: the gateway's own status and the system summary.
  const auto compat = capture(
      [](auto& ctx) {
        return run_status_command({false, true}, ctx);
      },
      true);
  ASSERT_EQ(compat.code, 0) << compat.err;
  const bj::value gateway = json::parse(compat.out)->at("compatibility").at("openclaw_gateway");
  EXPECT_EQ(gateway.at("port"), tool_launch::openclaw_gateway_port());
  EXPECT_TRUE(gateway.at("running").is_bool());
  env_.set("OPENCLAW_STATE_DIR", (temp_path() / "openclaw-state").string());
  // Must follow the change of OPENCLAW_STATE_DIR and precede the report, or a summary cached
  // earlier could still carry the old directory.
  domain::diagnostics::clear_system_info_cache_for_testing();
  const bj::object info = cli_info_report(true);
  const bj::value& openclaw = info.at("compatibility").at("openclaw");
  EXPECT_EQ(openclaw.at("os"), "windows");
  EXPECT_EQ(openclaw.at("openclaw_installed"), false);
  // The key must be there with a JSON null, since at() would throw if it were absent.
  EXPECT_EQ(openclaw.at("runtime_path"), nullptr);
  EXPECT_TRUE(openclaw.at("node_version").is_string());
  EXPECT_EQ(openclaw.at("config_dir"), bj::value((temp_path() / "openclaw-state").string()));
}

TEST_F(DiagnosticsTest, InstallationChannel) {
  const fs::path cargo = temp_path() / ".cargo" / "bin";
  fs::create_directories(cargo);
  // No nuvra file is created in this directory, so the channel follows from the path alone.
  EXPECT_EQ(cli_installation_channel(cargo / "nuvra", false).at("source"), "standalone_cargo");
  EXPECT_EQ(cli_installation_channel(std::nullopt, false).at("source"), "standalone");
  EXPECT_EQ(cli_installation_channel(std::nullopt, true).at("source"), "microsoft_store");
  const fs::path bundle = temp_path() / "bundle";
  fs::create_directories(bundle);
  // An empty file is enough: its presence beside the CLI is what marks a desktop bundle.
  std::ofstream(bundle / "nuvra-desktop.exe") << "";
  const bj::object b = cli_installation_channel(bundle / "nuvra", false);
  EXPECT_EQ(b.at("source"), "desktop_bundle");
  EXPECT_EQ(b.at("followsDesktopUpdates"), true);
  EXPECT_EQ(cli_installation_channel("/Applications/Nuvra.app/Contents/MacOS/nuvra", false)
                .at("updatePolicy"),
            "desktop_managed");
  // The same path gave standalone_cargo above, so a set APPIMAGE takes precedence over the cargo
  // directory, even when its value is empty.
  env_.set("APPIMAGE", "");
  EXPECT_EQ(cli_installation_channel(cargo / "nuvra", false).at("source"), "desktop_bundle");
  env_.unset("APPIMAGE");

  const auto text = capture([](auto& ctx) { return run_info_command({false, false}, ctx); }, false);
  EXPECT_EQ(text.code, 0);
  // The machine itself, whatever the stand-ins tell the code that needs a Windows target.
  EXPECT_NE(text.out.find("\n  os:               linux\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\n  os version:       "), std::string::npos) << text.out;
  // Searches the whole output, so a Windows name leaking into another row would fail as well.
  EXPECT_EQ(text.out.find("windows"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\n  arch:             x86_64\n"), std::string::npos);
  // This is the version printed by the fixture's fake node script, which shows that the report
  // looks the tool up on PATH.
  EXPECT_NE(text.out.find("\n  Node.js:          v24.23.0\n"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
