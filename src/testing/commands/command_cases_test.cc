// The command harness and the case runner: calls go through the grants and the real frame,
// sync and async, and a case that does not hold is reported at its line with both texts.
#include "testing/commands/command_cases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "invoke/handler_frame.h"

namespace nuvra::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Exercises the command harness and the case runner through three small commands that the fixture
// registers in the harness's own table. One echoes inline, one echoes on the blocking pool with
// two events, and one answers with its caller's window and whether the page is local. The first
// tests call the harness directly; the others write a case text to a file, run it and compare the
// resulting failures as "line: message" strings. The expected strings are exact, so a change to a
// runner message or to its line counting shows up here.
class CommandCasesTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Emits while it runs, inline and on the blocking pool.
    ASSERT_TRUE(invoke::add_sync_command(
        harness().table(), "test_echo",
        [](std::string text, invoke::AppHandle& app) -> Result<std::string> {
          // The quotes are added by hand with no escaping, so the test texts must not contain
          // characters that JSON would escape.
          NUVRA_TRY(app.emit("test://echoed", "\"" + text + "\""));
          return text;
        },
        invoke::json_arg<std::string>("text"), invoke::app_arg()));
    ASSERT_TRUE(invoke::add_blocking_command(
        harness().table(), "test_echo_async", "test_echo_async",
        [](std::string text, invoke::AppHandle& app) -> Result<std::string> {
          NUVRA_TRY(app.emit("test://first", "1"));
          NUVRA_TRY(app.emit("test://second", "null"));
          // Fails only after both events went out, so an empty text gives a refused call that
          // still has events to check.
          if (text.empty()) return fail("empty: nothing to echo");
          return text;
        },
        invoke::json_arg<std::string>("text"), invoke::app_arg()));
    // Tells who called: the window and whether the page is one of the program's own.
    ASSERT_TRUE(harness().table().add(
        "test_caller", invoke::CommandMode::kSync, [](invoke::Invocation&& invocation) {
          // Builds the JSON text directly, for example ["main",true] for a call with the default
          // window and origin.
          invocation.resolver.resolve("[\"" + invocation.webview.window_label.value_or("") + "\"," +
                                      (invocation.access.local ? "true" : "false") + "]");
        }));
  }

  std::vector<CaseFailure> run(const std::string& text) {
    // Kept outside the data directory, which holds what the cases themselves write.
    const std::filesystem::path file = temp_path() / "demo.cases";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the runner opens the file.
    std::ofstream(file, std::ios::binary) << text;
    return run_command_cases(file, harness(), data_dir());
  }

  static std::vector<std::string> lines_and_messages(const std::vector<CaseFailure>& failures) {
    std::vector<std::string> out;
    // Leaves out the file name, which depends on the temporary folder.
    for (const CaseFailure& f : failures) out.push_back(std::to_string(f.line) + ": " + f.message);
    return out;
  }
};

TEST_F(CommandCasesTest, HarnessAnswersSyncAndAsyncWithTheirEvents) {
  CommandOutcome sync = call("test_echo", R"({"text":"hi"})");
  EXPECT_TRUE(sync.ok);
  EXPECT_EQ(sync.json, "\"hi\"");
  EXPECT_EQ(sync.events, (std::vector<invoke::EmittedEvent>{{"test://echoed", "\"hi\""}}));

  CommandOutcome async = call("test_echo_async", R"({"text":""})");
  EXPECT_FALSE(async.ok);
  EXPECT_EQ(async.error(), "empty: nothing to echo");
  EXPECT_EQ(async.events,
            (std::vector<invoke::EmittedEvent>{{"test://first", "1"}, {"test://second", "null"}}));
  // Each call sees its own events only.
  EXPECT_EQ(call("test_echo", R"({"text":"again"})").events.size(), 1u);
}

TEST_F(CommandCasesTest, HarnessRefusesWhatTheShellRefuses) {
  struct Case {
    CommandCall call;
    std::string error;
  };
  // Each row fails at a different stage: permission, parsing, lookup and argument binding. The
  // cut-off JSON is eight characters long, hence column 8. Empty arguments do not count as broken
  // JSON but as a missing `text` key.
  for (const Case& c : std::vector<Case>{
           {{.command = "plugin:window|show", .window = "not-a-window"},
            "Command plugin:window|show not allowed by ACL"},
           {{.command = "test_echo", .args = "{\"text\":"},
            "EOF while parsing a value at line 1 column 8"},
           {{.command = "no_such_command"}, "unknown command: no_such_command"},
           {{.command = "test_echo", .args = ""},
            "invalid args `text` for command `test_echo`: command test_echo missing required key "
            "text"},
       }) {
    CommandOutcome got = harness().call(c.call);
    EXPECT_FALSE(got.ok) << c.call.command;
    EXPECT_EQ(got.error(), c.error) << c.call.command;
  }
}

// Also shows the defaults: the second test_caller sets only an origin and gets "main" back, so the
// earlier window did not carry over. An `event` line without a payload matches one whose payload
// is null.
TEST_F(CommandCasesTest, AFileThatHoldsPasses) {
  EXPECT_THAT(lines_and_messages(run(R"(# set-up, calls and their checks
file notes/a.txt "line\n"
window nuvra-chat-window
origin https://example.com/page
call test_caller
answer ["nuvra-chat-window",false]
origin nuvra-app://localhost/index.html
call test_caller
answer ["main",true]
call test_echo {"text":"a"}
answer "a"
event test://echoed "a"

call test_echo_async {"text":"b"}
answer "b"
event test://first 1
event test://second
call test_echo_async {"text":""}
error empty: nothing to echo
event test://first 1
event test://second null
absent notes/b.txt
)")),
              IsEmpty());
  // Read in binary to confirm that the escape in the case file became a real newline.
  std::ifstream written(data_dir() / "notes" / "a.txt", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "line\n");
}

TEST_F(CommandCasesTest, EachFaultIsReportedAtItsLine) {
  EXPECT_THAT(lines_and_messages(run(R"(call test_echo {"text":"a"}
answer "b"
event test://echoed "a"
call test_echo {"text":"a"}
error a
call test_echo {"text":"a"}
call test_echo_async {"text":"c"}
answer "c"
event test://first 1
frobnicate
file here.txt "y"
absent here.txt
)")),
              ElementsAre("2: test_echo: the answer differs\n  expected: answer \"b\"\n"
                          "  actual:   answer \"a\"",
                          "4: test_echo: the call emitted events not listed:\n"
                          "    event test://echoed \"a\"",
                          "5: test_echo: the answer differs\n  expected: error a\n"
                          "  actual:   answer \"a\"",
                          "6: test_echo: the call has no `answer` or `error` line; it answered "
                          "\"a\"",
                          "6: test_echo: the call emitted events not listed:\n"
                          "    event test://echoed \"a\"",
                          "7: test_echo_async: the call emitted events not listed:\n"
                          "    event test://second null",
                          "10: unknown directive `frobnicate`",
                          "12: expected no file at here.txt, but there is one"));
}

TEST_F(CommandCasesTest, AMissingFileIsAFailure) {
  std::vector<CaseFailure> failures =
      run_command_cases(temp_path() / "none.cases", harness(), data_dir());
  // Exactly one failure, because the runner returns before reading a line; fatal since the element
  // is used next.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].message, "cannot read the case file");
}

}  // namespace
}  // namespace nuvra::testing
