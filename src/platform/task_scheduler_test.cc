// The Task Scheduler stand-in: schtasks' texts and exit codes for every verb, the start-script
// grammar, a started action in its own process group with the caller's environment and the
// script's, IgnoreNew, /End, and the instance ending when its task folder disappears.
#include "platform/task_scheduler.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/process.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTask = "\\Nuvra\\Probe";

// Makes a PowerShell single-quoted literal: an embedded quote is doubled, so it's work becomes
// 'it''s work'. Without the doubling the literal would end at the apostrophe.
std::string quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// `triggers` and `settings` are inserted as given into the Triggers and Settings elements.
std::string task_xml(const fs::path& script, std::string_view enabled = "true",
                     std::string_view triggers = "", std::string_view settings = "") {
  // The script path sits between &quot; entities, so a path with spaces stays one argument after
  // the XML is read. The path and the inserted fragments are not escaped, so they must already be
  // valid XML text.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<Task version=\"1.4\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <Triggers>" +
         std::string(triggers) +
         "</Triggers>\n"
         "  <Principals><Principal id=\"Author\"><UserId>u</UserId></Principal></Principals>\n"
         "  <Settings><Enabled>" +
         std::string(enabled) + "</Enabled>" + std::string(settings) +
         "</Settings>\n"
         "  <Actions Context=\"Author\"><Exec><Command>powershell.exe</Command>"
         "<Arguments>-NoProfile -ExecutionPolicy Bypass -File &quot;" +
         script.string() + "&quot;</Arguments></Exec></Actions>\n</Task>\n";
}

// Waits for what a started instance does. The limit only bounds a failing run: on a loaded
// machine a forked shell can be seconds late, and the instances under test would otherwise
// live for a minute.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 20s) {
  // The steady clock keeps the limit right even when the wall clock is set during the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One more check after the deadline counts a condition that came true during the last sleep, and
  // makes a zero limit still test once.
  return done();
}

class TaskSchedulerStandinTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Lets /Run really start processes. The test for the turned-off case overrides this with 0.
    env_.set("NUVRA_STANDIN_TASK_SCHEDULER_RUNS", "1");
    // Set in the caller's environment and nowhere in the start script, so its value in the log
    // proves that the action inherits from the caller.
    env_.set("NUVRA_TASK_PROBE_FROM_CALLER", "caller");
    // The apostrophe and the space in the name make each run exercise the quoting of the working
    // directory.
    work_ = temp_path() / "it's work";
    fs::create_directories(work_);
    // The program the start script names: it reports what it was given, then waits.
    program_ = temp_path() / "probe.sh";
    // The echo comes before the sleep, so "arg=" in the log means the action is up. With exec the
    // sleep replaces the shell, and the instance stays alive long enough to be queried and ended.
    testing::write_file(program_,
                        "#!/bin/sh\necho \"arg=$1 cwd=$(pwd) script=$NUVRA_TASK_PROBE "
                        "caller=$NUVRA_TASK_PROBE_FROM_CALLER\"\nexec sleep 60\n");
    ::chmod(program_.c_str(), 0755);
    script_ = temp_path() / "start.ps1";
    out_ = temp_path() / "out.log";
    testing::write_file(
        script_, "$ErrorActionPreference = 'Stop'\r\nSet-Location " + quote(work_.string()) +
                     "\r\n$env:NUVRA_TASK_PROBE = 'from ''the'' script'\r\n& " +
                     quote(program_.string()) + " 'one arg' >> " + quote(out_.string()) + " 2>> " +
                     quote((temp_path() / "err.log").string()) + "\r\nexit $LASTEXITCODE");
    xml_ = temp_path() / "task.xml";
    testing::write_file(xml_, task_xml(script_));
  }
  void TearDown() override {
    // A negative pid addresses the whole process group, so children of the action are killed with
    // it. With no folder or no recorded group there is nothing to signal.
    if (auto group = process_group()) ::kill(static_cast<pid_t>(-*group), SIGKILL);
  }

  ToolOutput schtasks(std::vector<std::string> args) { return run_schtasks_standin(args); }
  ToolOutput create() {
    // /F replaces an existing definition, so a test may call this again after rewriting the XML.
    return schtasks({"/Create", "/TN", std::string(kTask), "/XML", xml_.string(), "/F"});
  }
  std::string status() {
    const std::string out = schtasks({"/Query", "/TN", std::string(kTask)}).out;
    // The first word of this list found in the output is the answer. If none is found the whole
    // output is returned, so a failed comparison shows what the query really said.
    for (std::string_view word : {"Running", "Ready", "Disabled"}) {
      if (out.find(word) != std::string::npos) return std::string(word);
    }
    return out;
  }
  boost::json::object state() {
    // The task must exist, as the folder is dereferenced unchecked, and text that is not JSON
    // throws. The object is returned by value and so outlives the parsed temporary.
    auto text = testing::read_file(*task_folder(kTask) / "state.json");
    return boost::json::parse(text).as_object();
  }
  std::optional<std::int64_t> process_group() {
    // A task that was never created, or whose folder has been removed, has no group. This lets
    // TearDown run after any test.
    auto folder = task_folder(kTask);
    if (!folder || !fs::exists(*folder / "state.json")) return std::nullopt;
    const boost::json::object saved = state();
    const auto& group = saved.at("processGroup");
    // The key must be present, as at() throws otherwise. A value that is not an integer means that
    // no process group is recorded.
    return group.is_int64() ? std::optional<std::int64_t>(group.get_int64()) : std::nullopt;
  }
  // Signal 0 delivers nothing and only asks whether the group can be signalled. A killed process
  // that is not yet reaped still counts as alive, so callers poll for the end of a group.
  static bool group_alive(std::int64_t group) { return ::kill(static_cast<pid_t>(-group), 0) == 0; }

  fs::path work_, program_, script_, out_, xml_;
};

// Each verb must fail in the same way, with exit code 1 and the text on the error stream.
TEST_F(TaskSchedulerStandinTest, AnUnknownTaskIsNotFoundForEveryVerb) {
  for (auto args :
       std::vector<std::vector<std::string>>{{"/Query", "/TN", "\\Nuvra\\Probe"},
                                             {"/Run", "/TN", "\\Nuvra\\Probe"},
                                             {"/End", "/TN", "\\Nuvra\\Probe"},
                                             {"/Change", "/TN", "\\Nuvra\\Probe", "/ENABLE"}}) {
    const ToolOutput out = schtasks(args);
    EXPECT_EQ(out.exit_code, 1) << args[0];
    EXPECT_EQ(out.err, "ERROR: The system cannot find the file specified.\r\n") << args[0];
  }
  // A query for the whole list fails too while no task is registered.
  EXPECT_EQ(schtasks({"/Query"}).exit_code, 1);
  // A name with a .. component is refused as invalid, which is a different answer from the one for
  // a well-formed name that is not found.
  EXPECT_EQ(schtasks({"/Run", "/TN", "\\..\\x"}).err,
            "ERROR: The specified task name is invalid.\r\n");
}

// Walks one task through its life without running it, so each status follows from the command just
// before it.
TEST_F(TaskSchedulerStandinTest, CreateReplaceEnableAndDisable) {
  const ToolOutput created = create();
  EXPECT_EQ(created.exit_code, 0) << created.err;
  EXPECT_EQ(created.out,
            "SUCCESS: The scheduled task \"\\Nuvra\\Probe\" has successfully been created.\r\n");
  EXPECT_EQ(status(), "Ready");
  // The query lists the parent folder by itself: \Nuvra for the task \Nuvra\Probe.
  EXPECT_NE(schtasks({"/Query", "/TN", std::string(kTask)}).out.find("Folder: \\Nuvra"),
            std::string::npos);
  // Without /F an existing task stays.
  EXPECT_EQ(schtasks({"/Create", "/TN", std::string(kTask), "/XML", xml_.string()}).err,
            "ERROR: Cannot create a file when that file already exists.\r\n");
  EXPECT_EQ(schtasks({"/Change", "/TN", std::string(kTask), "/DISABLE"}).exit_code, 0);
  EXPECT_EQ(status(), "Disabled");
  EXPECT_EQ(schtasks({"/Run", "/TN", std::string(kTask)}).err, "ERROR: The task is disabled.\r\n");
  EXPECT_EQ(schtasks({"/Change", "/TN", std::string(kTask), "/ENABLE"}).out,
            "SUCCESS: The parameters of scheduled task \"\\Nuvra\\Probe\" have been changed.\r\n");
  EXPECT_EQ(status(), "Ready");
  // A definition the Task Scheduler would not take is refused.
  testing::write_file(xml_, "<Task version=\"1.2\"/>");
  // create() passes /F, so the refusal comes from the XML and not from the task that already
  // exists.
  EXPECT_EQ(create().err, "ERROR: The task XML is malformed.\r\n");
  EXPECT_EQ(
      schtasks({"/Create", "/TN", std::string(kTask), "/XML", "/nowhere.xml", "/F"}).exit_code, 1);
}

// Follows one instance from start to end. The order matters: the group is read once the log shows
// the action running, and is then compared after the second run and watched after /End.
TEST_F(TaskSchedulerStandinTest, RunStartsTheScriptInItsOwnGroupIgnoresNewAndEndKillsIt) {
  ASSERT_EQ(create().exit_code, 0);
  const ToolOutput ran = schtasks({"/Run", "/TN", std::string(kTask)});
  EXPECT_EQ(ran.out, "SUCCESS: Attempted to run the scheduled task \"\\Nuvra\\Probe\".\r\n");
  // Later steps need a live instance, so a timeout stops the test here and prints the saved state,
  // which holds the reason when an action could not start.
  ASSERT_TRUE(eventually([&] {
    return testing::read_file(out_).find("arg=") != std::string::npos;
  })) << state();
  // The argument with a space arrives as one $1, the directory keeps its apostrophe, and the
  // script's variable and the caller's are both present.
  EXPECT_EQ(testing::read_file(out_),
            "arg=one arg cwd=" + work_.string() + " script=from 'the' script caller=caller\n");
  const std::int64_t group = *process_group();
  EXPECT_EQ(status(), "Running");
  // IgnoreNew: a second run leaves the running instance alone.
  EXPECT_EQ(schtasks({"/Run", "/TN", std::string(kTask)}).exit_code, 0);
  // An equal group number shows that the second /Run, although it answered success, did not
  // replace the instance.
  EXPECT_EQ(*process_group(), group);
  // The first line begins at position 0, so a search from position 1 finds only a second start.
  EXPECT_EQ(testing::read_file(out_).find("arg=", 1), std::string::npos);
  const ToolOutput ended = schtasks({"/End", "/TN", std::string(kTask)});
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_TRUE(eventually([&] { return !group_alive(group); }));
  EXPECT_EQ(status(), "Ready");
  // With no instance left /End fails, unlike a repeated /Run, which succeeds.
  EXPECT_EQ(schtasks({"/End", "/TN", std::string(kTask)}).exit_code, 1);
}

TEST_F(TaskSchedulerStandinTest, AnInstanceEndsWhenItsTaskFolderDisappears) {
  ASSERT_EQ(create().exit_code, 0);
  ASSERT_EQ(schtasks({"/Run", "/TN", std::string(kTask)}).exit_code, 0);
  ASSERT_TRUE(
      eventually([&] { return testing::read_file(out_).find("arg=") != std::string::npos; }));
  const std::int64_t group = *process_group();
  // Checked before the removal, so that the later end of the group can be put down to the missing
  // folder.
  ASSERT_TRUE(group_alive(group));
  // This deletes state.json as well, so the group number had to be read before, and TearDown will
  // find no group to kill.
  fs::remove_all(standin_root());
  EXPECT_TRUE(eventually([&] { return !group_alive(group); }));
}

TEST_F(TaskSchedulerStandinTest, WithActionsTurnedOffNothingStarts) {
  // Overrides the value from SetUp before the task is created and run.
  env_.set("NUVRA_STANDIN_TASK_SCHEDULER_RUNS", "0");
  ASSERT_EQ(create().exit_code, 0);
  // The command itself succeeds; that nothing started shows only in the saved lastResult and in
  // the absent process group.
  EXPECT_EQ(schtasks({"/Run", "/TN", std::string(kTask)}).exit_code, 0);
  EXPECT_EQ(state().at("lastResult"), "not started: task actions are turned off in this stand-in");
  EXPECT_FALSE(process_group());
  EXPECT_EQ(status(), "Ready");
}

TEST_F(TaskSchedulerStandinTest, AnActionThatCannotStartIsTheTasksResult) {
  // The task is created without complaint, as its XML is valid. The unsupported statement is met
  // only at the run, and the saved result quotes the offending line.
  testing::write_file(script_, "Write-Host 'hello'");
  ASSERT_EQ(create().exit_code, 0);
  EXPECT_EQ(schtasks({"/Run", "/TN", std::string(kTask)}).exit_code, 0);
  EXPECT_EQ(state().at("lastResult"), "action failed: unsupported in stand-in: Write-Host 'hello'");
}

// The program of the start script ends at once with `code`, a line in the log for each run.
void make_program_end_with(const fs::path& program, int code) {
  // The program's output goes through the start script's >>, so the log gains one "run" line for
  // each start.
  testing::write_file(program, "#!/bin/sh\necho run\nexit " + std::to_string(code) + "\n");
  ::chmod(program.c_str(), 0755);
}

// Counts starts by counting the word run, so "run\nrun\n" gives 2. The log must hold no other text
// with those letters.
std::size_t runs_in(const fs::path& log) {
  const std::string text = testing::read_file(log);
  std::size_t n = 0;
  for (std::size_t at = text.find("run"); at != std::string::npos; at = text.find("run", at + 1))
    ++n;
  return n;
}

// RestartOnFailure as the daemons register it, on the stand-in's clock running 60 times fast:
// a failed instance starts again after a (stand-in) minute, at most Count times; one that ends
// well, or whose task was disabled meanwhile, is not started again.
TEST_F(TaskSchedulerStandinTest, AFailedInstanceIsRestartedEveryIntervalAtMostCountTimes) {
  // At this rate the one-minute interval passes in one real second.
  env_.set("NUVRA_STANDIN_TASK_SCHEDULER_CLOCK_RATE", "60");
  constexpr std::string_view kRestart =
      "<RestartOnFailure><Interval>PT1M</Interval><Count>2</Count></RestartOnFailure>";
  struct Case {
    int code;
    bool disable_after_first;
    std::size_t runs;
  };
  // Exit 3 with Count 2 gives the first run and two restarts, 3 in all. Exit 0 is no failure and
  // gives 1. Exit 3 with the task disabled during the wait also gives 1.
  for (const Case c : {Case{3, false, 3}, Case{0, false, 1}, Case{3, true, 1}}) {
    SCOPED_TRACE(::testing::Message() << "exit " << c.code << " disable " << c.disable_after_first);
    // Runs append to the log, so it is removed to start each case from zero.
    fs::remove(out_);
    make_program_end_with(program_, c.code);
    testing::write_file(xml_, task_xml(script_, "true", "", kRestart));
    ASSERT_EQ(create().exit_code, 0);
    // Enables the task explicitly, so a case does not depend on what an earlier one left.
    ASSERT_EQ(schtasks({"/Change", "/TN", std::string(kTask), "/ENABLE"}).exit_code, 0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(schtasks({"/Run", "/TN", std::string(kTask)}).exit_code, 0);
    if (c.disable_after_first) {
      // The disable has to land after the first run is logged and before the one-second wait is
      // over; polling every 50 ms leaves room for that.
      ASSERT_TRUE(eventually([&] { return runs_in(out_) == 1; }));
      ASSERT_EQ(schtasks({"/Change", "/TN", std::string(kTask), "/DISABLE"}).exit_code, 0);
    }
    // The group lasts while restarts are still due, beyond the end of the program itself. Once it
    // is gone no further run can come, and the count in the log is final.
    const std::int64_t group = *process_group();
    EXPECT_TRUE(eventually([&] { return !group_alive(group); }));
    EXPECT_EQ(runs_in(out_), c.runs);
    // Each restart waited its interval: a second of the fast clock.
    if (c.runs == 3) {
      // Two waits of one second make 2000 ms; the bound leaves 100 ms for rounding.
      EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
    }
  }
}

// While a failed instance waits for its restart the task is not running: a run asked for then
// starts an instance at once, in place of the restart.
TEST_F(TaskSchedulerStandinTest, ARunWhileARestartWaitsTakesItsPlace) {
  env_.set("NUVRA_STANDIN_TASK_SCHEDULER_CLOCK_RATE", "6");  // a ten-second minute
  make_program_end_with(program_, 3);
  testing::write_file(xml_, task_xml(script_, "true", "",
                                     "<RestartOnFailure><Interval>PT1M</Interval><Count>5</Count>"
                                     "</RestartOnFailure>"));
  ASSERT_EQ(create().exit_code, 0);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(schtasks({"/Run", "/TN", std::string(kTask)}).exit_code, 0);
  // The first instance's group, kept so that it can be told from the one the second /Run starts.
  const std::int64_t waiting = *process_group();
  // The restart-pending file marks the wait. Running again before it appears could meet an
  // instance that still counts as running, and IgnoreNew would drop the request.
  ASSERT_TRUE(eventually([&] { return fs::exists(*task_folder(kTask) / "restart-pending"); }));
  EXPECT_EQ(status(), "Ready");
  ASSERT_EQ(schtasks({"/Run", "/TN", std::string(kTask)}).exit_code, 0);
  EXPECT_NE(*process_group(), waiting);
  EXPECT_TRUE(eventually([&] { return runs_in(out_) == 2; }));
  // The first group must go away without using its remaining restarts.
  EXPECT_TRUE(eventually([&] { return !group_alive(waiting); }));
  // The restart was due only after ten seconds, so two runs in under eight prove that the second
  // came from the request.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

// A logon runs the enabled tasks with an enabled logon trigger and leaves the others alone.
TEST_F(TaskSchedulerStandinTest, ALogonRunsTheEnabledTasksThatHaveALogonTrigger) {
  constexpr std::string_view kLogon = "<LogonTrigger><Enabled>true</Enabled></LogonTrigger>";
  // One task meets both conditions, and each of the others fails just one: the task disabled, the
  // trigger disabled, or no trigger at all.
  const std::vector<std::pair<std::string, std::string>> tasks = {
      {"\\Nuvra\\AtLogon", task_xml(script_, "true", kLogon)},
      {"\\Nuvra\\Disabled", task_xml(script_, "false", kLogon)},
      {"\\Nuvra\\TriggerOff",
       task_xml(script_, "true", "<LogonTrigger><Enabled>false</Enabled></LogonTrigger>")},
      {"\\Nuvra\\NoTrigger", task_xml(script_)},
  };
  for (const auto& [name, xml] : tasks) {
    testing::write_file(xml_, xml);
    ASSERT_EQ(schtasks({"/Create", "/TN", name, "/XML", xml_.string(), "/F"}).exit_code, 0);
  }
  EXPECT_EQ(log_on_task_scheduler(), std::vector<std::string>{"\\Nuvra\\AtLogon"});
  ASSERT_TRUE(
      eventually([&] { return testing::read_file(out_).find("arg=") != std::string::npos; }));
  // process_group() knows only kTask, so this reads the state of a task by name. It expects
  // state.json to be there even for a task that has never run.
  const auto group_of = [&](std::string_view name) -> std::optional<std::int64_t> {
    const auto text = testing::read_file(*task_folder(name) / "state.json");
    // Kept whole: a reference into the parsed temporary would outlive it.
    const boost::json::value state = boost::json::parse(text);
    const auto& g = state.at("processGroup");
    return g.is_int64() ? std::optional<std::int64_t>(g.get_int64()) : std::nullopt;
  };
  // TearDown looks only at kTask's group, so this one is killed at the end of the test.
  const std::optional<std::int64_t> group = group_of("\\Nuvra\\AtLogon");
  ASSERT_TRUE(group);
  for (std::string_view other : {"\\Nuvra\\Disabled", "\\Nuvra\\TriggerOff", "\\Nuvra\\NoTrigger"})
    EXPECT_FALSE(group_of(other)) << other;
  // A second logon while it runs leaves the instance alone (IgnoreNew).
  EXPECT_EQ(log_on_task_scheduler(), std::vector<std::string>{"\\Nuvra\\AtLogon"});
  EXPECT_EQ(group_of("\\Nuvra\\AtLogon"), group);
  ::kill(static_cast<pid_t>(-*group), SIGKILL);
}

TEST(StartScriptGrammarTest, QuotesVariablesAndTheGatewayToken) {
  testing::TempDir dir;
  const fs::path config = dir.path() / "openclaw.json";
  testing::write_file(config, R"({"gateway":{"auth":{"token":"tok-1"}}})");
  // Covers a doubled ASCII quote, an empty value, doubled curly quotes inside a literal, a value
  // read from a JSON file and an empty argument. There is no line break after the last statement.
  const std::string text =
      "$ErrorActionPreference = 'Stop'\r\nSet-Location 'C:\\it''s'\r\n$env:A = ''\r\n"
      "$env:B = '\xE2\x80\x98\xE2\x80\x98q\xE2\x80\x98\xE2\x80\x98'\r\n"
      "$env:OPENCLAW_GATEWAY_TOKEN = (Get-Content -Raw -LiteralPath '" +
      config.string() +
      "' | ConvertFrom-Json).gateway.auth.token\r\n& 'prog' 'a b' '' >> 'o' 2>> 'e'\r\nexit "
      "$LASTEXITCODE";
  auto action = parse_start_script(text);
  ASSERT_TRUE(action) << action.error().text();
  EXPECT_EQ(action->working_dir, "C:\\it's");
  ASSERT_EQ(action->env.size(), 3u);
  // An empty value is kept as an entry and not dropped.
  EXPECT_EQ(action->env[0].second, "");
  // A doubled curly quote stands for one curly quote, just as '' stands for one '.
  EXPECT_EQ(action->env[1].second, "\xE2\x80\x98q\xE2\x80\x98");
  // The parser itself opens the config file and takes the value at gateway.auth.token.
  EXPECT_EQ(action->env[2].second, "tok-1");
  EXPECT_EQ(action->program, "prog");
  EXPECT_EQ(action->args, (std::vector<std::string>{"a b", ""}));
  EXPECT_EQ(action->stdout_path, "o");
  EXPECT_EQ(action->stderr_path, "e");

  // The same text now fails, which shows that the file is read at each parse and that its absence
  // is an error, not an empty value.
  fs::remove(config);
  auto missing = parse_start_script(text);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().find("Get-Content: Cannot find path"), 0u);

  // The first script lacks both directory and command, the second has a statement outside the
  // grammar, and the third uses > and gives no error file.
  for (std::string bad :
       {std::string("$ErrorActionPreference = 'Stop'\r\nexit $LASTEXITCODE"),
        std::string("$ErrorActionPreference = 'Stop'\r\nSet-Location 'x'\r\n"
                    "Remove-Item 'y'\r\n& 'p' >> 'o' 2>> 'e'\r\nexit $LASTEXITCODE"),
        std::string("$ErrorActionPreference = 'Stop'\r\nSet-Location 'x'\r\n"
                    "& 'p' > 'o'\r\nexit $LASTEXITCODE")}) {
    EXPECT_FALSE(parse_start_script(bad)) << bad;
  }
}

TEST(StartScriptGrammarTest, SingleQuotedLiterals) {
  struct Case {
    std::string text;
    std::optional<std::string> value;
    // The position just after the closing quote, in bytes: 5 for 'abc', and 3 + 1 + 3 = 7 for x
    // between curly quotes.
    std::size_t end;
  };
  for (const Case& c : std::vector<Case>{{"'abc' x", "abc", 5},
                                         {"'a''b'", "a'b", 6},
                                         {"''", "", 2},
                                         {"'unterminated", std::nullopt, 0},
                                         {"abc", std::nullopt, 0},
                                         {"\xE2\x80\x99x\xE2\x80\x99", "x", 7}}) {
    std::size_t pos = 0;
    // An empty literal gives an empty string, while text without an opening or closing quote gives
    // no value; the optional keeps the two apart.
    EXPECT_EQ(read_powershell_single_quoted(c.text, pos), c.value) << c.text;
    // The position is checked only after a success; nothing is required of it after a failed read.
    if (c.value) {
      EXPECT_EQ(pos, c.end) << c.text;
    }
  }
}

}  // namespace
}  // namespace nuvra::platform
