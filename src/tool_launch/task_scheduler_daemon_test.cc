// The daemon scheme's building blocks and formats, byte for byte, the exact schtasks and whoami
// command lines, and the gateway daemon's reports in every installation kind.
#include "tool_launch/task_scheduler_daemon.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/override.h"
#include "platform/package_identity.h"
#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/recording_spawner.h"
#include "testing/test_environment.h"

namespace nuvra::tool_launch {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::vector<std::string>>;

TEST(DaemonFormatTest, XmlEscapeAndPowerShellQuoting) {
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(xml_escape("&#39;'"), "&amp;#39;&apos;");
  EXPECT_EQ(powershell_single_quote(""), "''");
  EXPECT_EQ(powershell_single_quote("it's"), "'it''s'");
  // U+2018 and U+2019 are quotes to PowerShell as well.
  EXPECT_EQ(powershell_single_quote("a\xE2\x80\x98"
                                    "b\xE2\x80\x99"),
            "'a\xE2\x80\x98\xE2\x80\x98"
            "b\xE2\x80\x99\xE2\x80\x99'");
  EXPECT_EQ(powershell_single_quote("\xE2\x80\x9C"), "'\xE2\x80\x9C'");
}

TEST(DaemonFormatTest, StartScriptLinesAndOrder) {
  TaskDaemonDefinition d{.task_name = "\\Nuvra\\T",
                         .description = "D",
                         .program = "C:\\p's.exe",
                         .args = {"--a", "b c"},
                         .working_dir = "C:\\data",
                         .env = {{"b", "2"}, {"A", "1"}, {"_X", "it's"}},
                         .stdout_log = "o.log",
                         .stderr_log = "e.log"};
  EXPECT_EQ(build_daemon_start_script(d),
            "$ErrorActionPreference = 'Stop'\r\nSet-Location 'C:\\data'\r\n$env:A = '1'\r\n"
            "$env:_X = 'it''s'\r\n$env:b = '2'\r\n& 'C:\\p''s.exe' '--a' 'b c' >> 'o.log' 2>> "
            "'e.log'\r\nexit $LASTEXITCODE");
  d.env.clear();
  const std::string four = build_daemon_start_script(d);
  EXPECT_EQ(std::count(four.begin(), four.end(), '\n'), 3);
  EXPECT_FALSE(four.ends_with("\n"));
  // The gateway token is read when the script runs, never written into it.
  d.env = {{"OPENCLAW_GATEWAY_TOKEN", "secret-token"}};
  d.gateway_token_config = "C:\\state\\openclaw.json";
  const std::string gateway = build_daemon_start_script(d);
  EXPECT_EQ(gateway.find("secret-token"), std::string::npos);
  EXPECT_NE(gateway.find("$env:OPENCLAW_GATEWAY_TOKEN = (Get-Content -Raw -LiteralPath "
                         "'C:\\state\\openclaw.json' | ConvertFrom-Json).gateway.auth.token"),
            std::string::npos);
}

TEST(DaemonFormatTest, TaskXmlIsFixedTextAroundFourEscapedValues) {
  TaskDaemonDefinition d{.task_name = "\\Nuvra\\ScheduledTasks",
                         .description = "Nuvra scheduled task daemon",
                         .working_dir = "C:\\R&D"};
  const std::string xml = build_daemon_task_xml(d, "CORP\\al<i>ce", "C:\\R&D\\s.ps1");
  EXPECT_EQ(
      xml,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Task version=\"1.4\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo>\n"
      "    <Author>Nuvra</Author>\n"
      "    <Description>Nuvra scheduled task daemon</Description>\n"
      "    <URI>\\Nuvra\\ScheduledTasks</URI>\n"
      "  </RegistrationInfo>\n"
      "  <Triggers>\n"
      "    <LogonTrigger>\n"
      "      <Enabled>true</Enabled>\n"
      "    </LogonTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\">\n"
      "      <UserId>CORP\\al&lt;i&gt;ce</UserId>\n"
      "      <LogonType>InteractiveToken</LogonType>\n"
      "      <RunLevel>LeastPrivilege</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <AllowHardTerminate>true</AllowHardTerminate>\n"
      "    <StartWhenAvailable>true</StartWhenAvailable>\n"
      "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
      "    <Enabled>true</Enabled>\n"
      "    <Hidden>false</Hidden>\n"
      "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
      "    <WakeToRun>false</WakeToRun>\n"
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
      "    <RestartOnFailure>\n"
      "      <Interval>PT1M</Interval>\n"
      "      <Count>999</Count>\n"
      "    </RestartOnFailure>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>powershell.exe</Command>\n"
      "      <Arguments>-NoProfile -ExecutionPolicy Bypass -File "
      "&quot;C:\\R&amp;D\\s.ps1&quot;</Arguments>\n"
      "      <WorkingDirectory>C:\\R&amp;D</WorkingDirectory>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>\n");
}

class DaemonBlocksTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage_plane::reset_caches_for_testing();
  }
  void TearDown() override { storage_plane::reset_caches_for_testing(); }
  nuvra::testing::RecordingSpawner spawner_;
  platform::ScopedOverride<platform::ProcessSpawner> installed_{spawner_};
};

TEST_F(DaemonBlocksTest, WriteFileIfChangedWritesOnlyNewBytes) {
  const fs::path file = temp_path() / "a" / "b" / "f.txt";
  EXPECT_EQ(write_file_if_changed(file, "one"), Result<bool>(true));
  EXPECT_EQ(write_file_if_changed(file, "one"), Result<bool>(false));
  EXPECT_EQ(write_file_if_changed(file, "two"), Result<bool>(true));
  EXPECT_EQ(nuvra::testing::read_file(file), "two");
  // A file where a folder must go.
  nuvra::testing::write_file(temp_path() / "plain", "x");
  auto refused = write_file_if_changed(temp_path() / "plain" / "f.txt", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().find("创建目录失败(" + (temp_path() / "plain").string() + "): "),
            0u);
}

// A start script carries the gateway's environment, keys included: the user's alone, whether
// it is new, rewritten, or left as it was by an earlier version with its bytes unchanged.
TEST_F(DaemonBlocksTest, ASecretFileIsTheUsersAloneWrittenOrNot) {
  const fs::path file = temp_path() / "daemon" / "start.ps1";
  struct Case {
    const char* name;
    const char* content;
    bool widen_first;
    bool written;
  };
  const Case cases[] = {{"new", "one", false, true},
                        {"changed over a wide file", "two", true, true},
                        {"unchanged wide file", "two", true, false}};
  for (const Case& c : cases) {
    if (c.widen_first) fs::permissions(file, fs::perms(0644));
    EXPECT_EQ(write_file_if_changed(file, c.content, true), Result<bool>(c.written)) << c.name;
    EXPECT_EQ(nuvra::testing::read_file(file), c.content) << c.name;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << c.name;
  }
}

TEST_F(DaemonBlocksTest, RunSchtasksAnswersAndFailureTexts) {
  struct Case {
    std::string snippet;
    Result<std::string> expected;
  };
  for (const Case& c :
       std::vector<Case>{{"printf '  done \\r\\n'", Result<std::string>("done")},
                         {"echo out; echo ' err ' >&2; exit 1", Result<std::string>(fail("err"))},
                         {"echo ' only out '; exit 1", Result<std::string>(fail("only out"))},
                         {"exit 1", Result<std::string>(fail(""))}}) {
    spawner_.replace("schtasks", c.snippet);
    EXPECT_EQ(run_schtasks({"/Query"}), c.expected) << c.snippet;
  }
}

TEST_F(DaemonBlocksTest, ThePrincipalFallsBackToTheUserVariables) {
  spawner_.replace("whoami", "echo ' host\\\\me '");
  EXPECT_EQ(resolve_task_principal(), "host\\me");
  EXPECT_EQ(spawner_.calls_of("whoami"), Lines{{}});
  struct Case {
    std::optional<std::string> domain;
    std::optional<std::string> user;
    std::string principal;
  };
  spawner_.replace("whoami", "exit 1");
  for (const Case& c : std::vector<Case>{{"CORP", "alice", "CORP\\alice"},
                                         {"   ", "alice", "alice"},
                                         {std::nullopt, std::nullopt, "User"},
                                         {" CORP ", " bob", " CORP \\ bob"}}) {
    c.domain ? env_.set("USERDOMAIN", *c.domain) : env_.unset("USERDOMAIN");
    c.user ? env_.set("USERNAME", *c.user) : env_.unset("USERNAME");
    EXPECT_EQ(resolve_task_principal(), c.principal);
  }
  spawner_.replace("whoami", "true");
  env_.set("USERNAME", "carol");
  env_.unset("USERDOMAIN");
  EXPECT_EQ(resolve_task_principal(), "carol") << "an empty answer falls back too";
}

TEST_F(DaemonBlocksTest, RegistrationWritesOnChangeAndAlwaysCreatesEnablesAndRuns) {
  TaskDaemonDefinition d{.task_name = "\\Nuvra\\Probe",
                         .description = "Probe",
                         .program = "/bin/true",
                         .working_dir = temp_path().string(),
                         .stdout_log = (temp_path() / "o.log").string(),
                         .stderr_log = (temp_path() / "e.log").string()};
  const fs::path folder = temp_path() / "daemon";
  fs::create_directories(folder);
  auto first = register_task_daemon(d, folder, "s.ps1", "t.xml", true, "detail-text");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->supported && first->installed && first->started && first->repaired);
  EXPECT_EQ(first->method, "windows_scheduled_task");
  EXPECT_EQ(first->detail, "detail-text");
  const Lines expected{
      {"/Create", "/TN", "\\Nuvra\\Probe", "/XML", (folder / "t.xml").string(), "/F"},
      {"/Change", "/TN", "\\Nuvra\\Probe", "/ENABLE"},
      {"/Run", "/TN", "\\Nuvra\\Probe"}};
  EXPECT_EQ(spawner_.calls_of("schtasks"), expected);
  spawner_.clear();
  auto second = register_task_daemon(d, folder, "s.ps1", "t.xml", true, "detail-text");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->repaired);
  EXPECT_EQ(spawner_.calls_of("schtasks"), expected);
  // Without a start there is no /Run; a refused /Create is the registration's error.
  spawner_.clear();
  EXPECT_FALSE(register_task_daemon(d, folder, "s.ps1", "t.xml", false, "x")->started);
  EXPECT_EQ(spawner_.calls_of("schtasks").size(), 2u);
  spawner_.replace("schtasks", "echo 'ERROR: Access is denied.' >&2; exit 1");
  auto refused = register_task_daemon(d, folder, "s.ps1", "t.xml", true, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "ERROR: Access is denied.");
}

TEST_F(DaemonBlocksTest, TheGatewayDaemonInEveryInstallationKind) {
  // Not bundled: no OpenClaw entry in the data folder.
  EXPECT_EQ(to_json_text(*install_gateway_daemon()),
            R"({"supported":false,"method":"direct_process","installed":false,"started":false,)"
            R"("repaired":false,"detail":"OpenClaw is not bundled with this Nuvra build"})");
  EXPECT_EQ(gateway_daemon_status().detail,
            "current daemon inspection is not implemented for Windows");
  const DaemonReport stopped = stop_gateway_daemon();
  EXPECT_TRUE(stopped.supported && stopped.installed) << "a stop answers even for no task";
  EXPECT_EQ(stopped.detail, "\\Nuvra\\Gateway");
  EXPECT_EQ(spawner_.calls_of("schtasks"),
            (Lines{{"/Change", "/TN", "\\Nuvra\\Gateway", "/DISABLE"},
                   {"/End", "/TN", "\\Nuvra\\Gateway"}}));

  const fs::path portable = temp_path() / "portable";
  fs::create_directories(portable);
  env_.set("NUVRA_PORTABLE_ROOT", portable.string());
  storage_plane::reset_caches_for_testing();
  spawner_.clear();
  EXPECT_EQ(install_gateway_daemon()->detail, "portable mode uses app-owned background process");
  EXPECT_EQ(stop_gateway_daemon().detail, "portable mode has no OS-level daemon to stop");
  EXPECT_EQ(gateway_daemon_status().method, "direct_process");
  EXPECT_FALSE(os_daemon_supported());
  env_.unset("NUVRA_PORTABLE_ROOT");

  auto packaged = platform::StandinPackageIdentity::packaged(u"Nuvra.Desktop_1234567890abc");
  platform::ScopedOverride<platform::PackageIdentity> identity(packaged);
  storage_plane::reset_caches_for_testing();
  EXPECT_EQ(install_gateway_daemon()->detail, kMsixDaemonDetail);
  EXPECT_EQ(stop_gateway_daemon().detail, kMsixDaemonDetail);
  EXPECT_EQ(gateway_daemon_status().detail, kMsixDaemonDetail);
  EXPECT_TRUE(spawner_.calls_of("schtasks").empty());
}

}  // namespace
}  // namespace nuvra::tool_launch
