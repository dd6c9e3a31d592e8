// Tests of the head-less shell (setup, invoke, access check, events, windows, run loop), the
// one-shot invoke reply and the page bridge's scripts and URLs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "main/shell/autostart.h"
#include "main/shell/page_bridge.h"
#include "main/shell/scheme_handler.h"
#include "main/shell/shell.h"
#include "main/shell/shell_base.h"
#include "main/shell/standin_ipc.h"
#include "testing/test_environment.h"
#include "testing/threads.h"

namespace nuvra::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Answer {
  bool ok = false;
  std::string json;
};

// A reply that hands its answer to a future.
std::pair<InvokeReply, std::future<Answer>> future_reply(std::string command = "cmd") {
  // A promise can only be moved; sharing it keeps the lambda that captures it copyable.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  InvokeReply reply(std::move(command), [promise](bool ok, std::string json) {
    // A second set_value() would throw, so this helper relies on the reply letting a single answer
    // through.
    promise->set_value(Answer{ok, std::move(json)});
  });
  // The caller holds a copy of the reply too, so a rejection for a dropped call cannot come before
  // that copy is gone as well.
  return {std::move(reply), std::move(future)};
}

Answer wait_for(std::future<Answer>& future) {
  // Ten seconds is far more than an answer needs; the limit turns a lost one into a reported
  // failure.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // get() empties the future, so a future can be passed here once.
  return future.get();
}

WindowConfig main_window() {
  WindowConfig config;
  config.label = "main";
  config.title = "Nuvra";
  // The size matters to the test of window records, which computes the centred position from it.
  config.width = 1440;
  config.height = 920;
  return config;
}

// Serves as a state type: the registry is keyed by type, and the tests compare pointers to see
// which instance it kept.
struct Counter {
  std::atomic<int> value{0};
};

// A head-less shell running its loop on a thread of its own.
class RunningShell {
 public:
  explicit RunningShell(ShellBuilder builder) {
    // The kind is set here, over whatever the builder held, so these tests need no display.
    // Windows and the setup hook are done by the time build() returns, on the constructing thread.
    auto built = builder.kind(ShellKind::kHeadless).build();
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().text());
    // After a failed build shell_ stays null, which the destructor checks before it quits.
    if (!built) return;
    shell_ = std::move(*built);
    // The async policy forces a real thread; a deferred one would not start the loop until someone
    // waited for it.
    loop_ = std::async(std::launch::async, [this] { return shell_->run(); });
  }
  ~RunningShell() {
    if (!shell_) return;
    // Harmless after finish(), because a later quit does not change the exit code.
    shell_->quit(0);
    // finish() or a test may have taken the result already, which leaves the future invalid, and
    // waiting on it would be undefined.
    if (loop_.valid()) loop_.wait();
  }

  Shell& operator*() { return *shell_; }
  Shell* operator->() { return shell_.get(); }
  int finish(int code) {
    shell_->quit(code);
    // Bounded, so that a loop which ignores quit() shows up as a failed expectation.
    EXPECT_EQ(loop_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return loop_.get();
  }
  // For tests in which the loop ends by itself and finish() would hide that by quitting.
  std::future<int>& loop() { return loop_; }

 private:
  std::unique_ptr<Shell> shell_;
  std::future<int> loop_;
};

std::string args_text(const InvokeArgs& args) {
  if (const auto* text = std::get_if<std::string>(&args)) return *text;
  const auto& bytes = std::get<std::vector<std::uint8_t>>(args);
  // Shows just the size, so three bytes give `bytes:3`, which is enough to tell that bytes arrived
  // as bytes and not as text.
  return "bytes:" + std::to_string(bytes.size());
}

class HeadlessShellTest : public nuvra::testing::TestEnvironment {};

TEST_F(HeadlessShellTest, SetupRunsOnceThenInvokeRoundTripThenQuit) {
  auto counter = std::make_shared<Counter>();
  // A plain int will do: the hook runs inside build() on the test's own thread.
  int setup_runs = 0;
  bool saw_window_and_state = false;
  std::vector<RunEventKind> run_events;
  std::mutex mutex;

  ShellBuilder builder;
  builder.manage(counter)
      .config(ShellConfig{"nuvra", {main_window()}})
      .setup([&](Shell& shell) -> Status {
        ++setup_runs;
        // Holds only if build() registers states and creates windows before it runs the hook.
        saw_window_and_state =
            shell.window("main").has_value() && shell.state<Counter>() != nullptr;
        return ok();
      })
      .invoke_handler([](InvokeRequest request, InvokeReply reply) {
        // Answers from another thread, as dispatched commands do.
        std::thread([request = std::move(request), reply] {
          // The thread's copy of the reply keeps the call open after the handler has returned. The
          // arguments are pasted in as JSON, unquoted, so `{"a":1}` comes back as an object.
          reply.resolve(R"({"window":")" + request.window_label + R"(","command":")" +
                        request.command + R"(","args":)" + args_text(request.args) + "}");
        }).detach();
      })
      .on_run_event([&](Shell&, RunEvent& event) {
        // Run events arrive on the loop's thread, while the vector is read on the test's.
        std::lock_guard lock(mutex);
        run_events.push_back(event.kind);
      });

  RunningShell shell(std::move(builder));
  ASSERT_EQ(setup_runs, 1);
  EXPECT_TRUE(saw_window_and_state);
  EXPECT_EQ(shell->state<Counter>(), counter);

  auto [reply, answer] = future_reply("get_version");
  shell->invoke(InvokeRequest{"main", "get_version", std::string(R"({"a":1})"), ""}, reply);
  Answer got = wait_for(answer);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.json, R"({"window":"main","command":"get_version","args":{"a":1}})");

  // Besides checking the code, this waits for the loop to end, so kExit has been recorded before
  // the events are compared.
  EXPECT_EQ(shell.finish(7), 7);
  EXPECT_EQ(setup_runs, 1);
  std::lock_guard lock(mutex);
  // No kExitRequested in between: that event belongs to the closing of the last window, not to a
  // direct quit().
  EXPECT_THAT(run_events, ElementsAre(RunEventKind::kReady, RunEventKind::kExit));
}

TEST_F(HeadlessShellTest, InvokeRunsOnTheLoopThreadAndCarriesBytes) {
  std::promise<std::thread::id> handler_thread;
  ShellBuilder builder;
  builder.invoke_handler([&](InvokeRequest request, InvokeReply reply) {
    // Set before the answer is sent, so the id is there once the test has the answer.
    handler_thread.set_value(std::this_thread::get_id());
    reply.resolve(std::string("\"") + args_text(request.args) + "\"");
  });
  auto built = builder.kind(ShellKind::kHeadless).build();
  ASSERT_TRUE(built.has_value());
  std::unique_ptr<Shell> shell = std::move(*built);

  // Queued before the loop runs, handled once it does.
  auto [reply, answer] = future_reply();
  // The queue accepts tasks from the moment the shell is built, so this call is kept rather than
  // refused.
  shell->invoke(InvokeRequest{"main", "upload", std::vector<std::uint8_t>{1, 2, 3}, ""}, reply);
  std::promise<std::thread::id> loop_thread;
  auto loop = std::async(std::launch::async, [&] {
    // Recorded on the thread that then calls run(), which is not the one that built the shell.
    loop_thread.set_value(std::this_thread::get_id());
    return shell->run();
  });
  Answer got = wait_for(answer);
  EXPECT_EQ(got.json, "\"bytes:3\"");
  // Had the handler run inside invoke(), its id would be that of the test's thread and differ from
  // the loop's.
  EXPECT_EQ(handler_thread.get_future().get(), loop_thread.get_future().get());
  shell->quit(0);
  EXPECT_EQ(loop.get(), 0);
}

struct AccessCase {
  std::string name;
  std::string window;
  std::string command;
  bool allowed;

  friend void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }
};

class AccessCheckTest : public HeadlessShellTest,
                        public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AccessCheckTest, RefusedCallsNeverReachTheHandler) {
  const AccessCase& c = GetParam();
  std::atomic<int> handled{0};
  ShellBuilder builder;
  builder
      .access_check([](std::string_view window, std::string_view command) -> Status {
        // The window is judged before the command. No window is created in this test; the check
        // goes by the label the request carries.
        if (window != "main") return fail("window `{}` may not call `{}`", window, command);
        if (command == "delete_everything") return fail("`{}` is not allowed", command);
        return ok();
      })
      .invoke_handler([&](InvokeRequest, InvokeReply reply) {
        // Counted before the answer goes out, so the count is final when the test reads it.
        ++handled;
        reply.resolve("true");
      });
  RunningShell shell(std::move(builder));
  auto [reply, answer] = future_reply(c.command);
  shell->invoke(InvokeRequest{c.window, c.command, std::string("{}"), ""}, reply);
  Answer got = wait_for(answer);
  EXPECT_EQ(got.ok, c.allowed);
  // The refused cases prove that the check comes first: the handler has not run at all, rather
  // than run and had its answer replaced.
  EXPECT_EQ(handled.load(), c.allowed ? 1 : 0);
  if (!c.allowed) {
    // Both refusal texts contain the word: `may not call` for the window and `is not allowed` for
    // the command.
    EXPECT_THAT(got.json, HasSubstr("not")) << got.json;
  }
  if (c.command == "delete_everything") {
    // The check's own text reaches the caller unchanged, encoded as a JSON string, hence the outer
    // quotes.
    EXPECT_EQ(got.json, "\"`delete_everything` is not allowed\"");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AccessCheckTest,
    ::testing::Values(AccessCase{"Allowed", "main", "get_version", true},
                      AccessCase{"OtherWindow", "overlay", "get_version", false},
                      AccessCase{"ForbiddenCommand", "main", "delete_everything", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(HeadlessShellTest, CallsWithoutAHandlerOrWhoseHandlerThrowsAreRejected) {
  {
    // A default builder has neither an access check nor a handler, so dispatch() goes straight to
    // its missing-handler rejection.
    RunningShell shell{ShellBuilder()};
    auto [reply, answer] = future_reply("ping");
    shell->invoke(InvokeRequest{"main", "ping", std::string("{}"), ""}, reply);
    Answer got = wait_for(answer);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.json, "\"no invoke handler for command `ping`\"");
  }
  {
    ShellBuilder builder;
    // The handler's own copy of the reply dies as the exception leaves it, but dispatch() still
    // holds one. That is why the caller reads `failed: boom` and not the text about ending without
    // a reply.
    builder.invoke_handler([](InvokeRequest, InvokeReply) { throw std::runtime_error("boom"); });
    RunningShell shell(std::move(builder));
    auto [reply, answer] = future_reply("ping");
    shell->invoke(InvokeRequest{"main", "ping", std::string("{}"), ""}, reply);
    Answer got = wait_for(answer);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.json, "\"command `ping` failed: boom\"");
  }
}

TEST_F(HeadlessShellTest, CallsAfterTheLoopEndedAreRejected) {
  RunningShell shell{ShellBuilder()};
  // finish() has taken the loop's result, so from here on there is no loop to serve a call.
  EXPECT_EQ(shell.finish(0), 0);
  auto [reply, answer] = future_reply();
  shell->invoke(InvokeRequest{"main", "ping", std::string("{}"), ""}, reply);
  Answer got = wait_for(answer);
  EXPECT_FALSE(got.ok);
  // The refusal comes from invoke() itself: the post fails and the reply is rejected on the
  // calling thread.
  EXPECT_THAT(got.json, HasSubstr("not running"));
  // A plain task has no reply to reject, so the return value is the caller's only sign that it
  // will not run.
  EXPECT_FALSE(shell->run_on_main_thread([] {}));
}

TEST_F(HeadlessShellTest, QuitBeforeRunMakesRunReturnAtOnce) {
  auto built = ShellBuilder().kind(ShellKind::kHeadless).build();
  ASSERT_TRUE(built.has_value());
  (*built)->quit(3);
  (*built)->quit(9);  // the first quit decides
  // The stop flag was set before anyone waited and stays set, so the loop ends without blocking,
  // and the code is 3 from the first quit.
  EXPECT_EQ((*built)->run(), 3);
  // Only the first run runs.
  EXPECT_EQ((*built)->run(), 3);
}

// The links the program was launched with are those of its link scheme, in any letter case,
// not addresses of its own pages' scheme nor other arguments.
TEST_F(HeadlessShellTest, LaunchUrlsAreTheArgumentsOfTheLinkScheme) {
  ShellConfig config;
  // Shares its first letters with the link scheme on purpose, to show that matching on `nuvra`
  // alone would not do.
  config.scheme = "nuvra-app";
  config.link_scheme = "nuvra";
  auto built = ShellBuilder()
                   .kind(ShellKind::kHeadless)
                   .config(config)
                   .launch_args({"nuvra://wake/main", "--flag", "nuvra://workspace/chat",
                                 "nuvra-app://localhost/index.html", "NUVRA://wake/quick",
                                 "nuvra:", "other://x"})
                   .build();
  // Of the seven arguments two remain. `nuvra-app:` differs from `nuvra:` at the sixth character,
  // and the bare `nuvra:` is exactly as long as the prefix, while a link must be longer. The
  // upper-case link matches but is returned as it was written.
  ASSERT_TRUE(built.has_value()) << built.error().text();
  // The first argument is the program's path, whatever it holds.
  EXPECT_EQ((*built)->launch_urls(),
            (std::vector<std::string>{"nuvra://workspace/chat", "NUVRA://wake/quick"}));

  // Without a link scheme there is nothing to match, so even an argument that looks like a link is
  // left out.
  config.link_scheme.clear();
  auto without = ShellBuilder()
                     .kind(ShellKind::kHeadless)
                     .config(config)
                     .launch_args({"nuvra_desktop", "nuvra://wake/main"})
                     .build();
  ASSERT_TRUE(without.has_value()) << without.error().text();
  EXPECT_TRUE((*without)->launch_urls().empty());
}

TEST_F(HeadlessShellTest, BuildFailsWithTheSetupError) {
  auto built = ShellBuilder()
                   .kind(ShellKind::kHeadless)
                   .setup([](Shell&) -> Status { return fail("context_missing: no context"); })
                   .build();
  ASSERT_FALSE(built.has_value());
  // An error the hook returns passes through without a prefix, so callers can compare the text; a
  // hook that throws gets `setup hook failed` in front.
  EXPECT_EQ(built.error().text(), "context_missing: no context");
}

TEST_F(HeadlessShellTest, BuildFailsOnBadWindowConfigurations) {
  WindowConfig unnamed = main_window();
  // An empty label has its own error; it is not treated as a duplicate or given a default.
  unnamed.label = "";
  struct Case {
    std::vector<WindowConfig> windows;
    std::string error;
  };
  for (const Case& c : {
           Case{{main_window(), main_window()},
                "cannot create the window `main`: a window labelled `main` already exists"},
           Case{{unnamed}, "cannot create the window ``: a window needs a label"},
       }) {
    bool setup_ran = false;
    auto built = ShellBuilder()
                     .kind(ShellKind::kHeadless)
                     .config(ShellConfig{"nuvra", c.windows})
                     .setup([&](Shell&) -> Status {
                       setup_ran = true;
                       return ok();
                     })
                     .build();
    ASSERT_FALSE(built.has_value());
    // build() puts the window's label in front of the shell's own reason. For the unnamed window
    // the label is empty, which leaves two backticks with nothing between them.
    EXPECT_EQ(built.error().text(), c.error);
    // Windows are created before the hook runs, so a bad one ends the build first.
    EXPECT_FALSE(setup_ran);
  }
}

TEST_F(HeadlessShellTest, StatesKeepTheFirstOfEachType) {
  auto first = std::make_shared<Counter>();
  auto second = std::make_shared<Counter>();
  auto built = ShellBuilder().manage(first).manage(second).kind(ShellKind::kHeadless).build();
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ((*built)->state<Counter>(), first);
  // A type already present is refused and the earlier instance stays, whether the second comes
  // through the builder or later through the shell.
  EXPECT_FALSE((*built)->manage(second));
  // A type nobody registered gives null, not an error.
  EXPECT_EQ((*built)->state<std::string>(), nullptr);
}

TEST_F(HeadlessShellTest, EventsGoToTheSinkWithTheirTarget) {
  // Needs no lock: the loop is not started here, and emitting calls the sink before it returns.
  std::vector<EmittedEvent> events;
  WindowConfig overlay = main_window();
  overlay.label = "overlay";
  auto built = ShellBuilder()
                   .kind(ShellKind::kHeadless)
                   .config(ShellConfig{"nuvra", {main_window(), overlay}})
                   .event_sink([&](const EmittedEvent& event) { events.push_back(event); })
                   .build();
  ASSERT_TRUE(built.has_value());
  Shell& shell = **built;

  EXPECT_TRUE(shell.emit("desktop://main-window-hidden", "{}"));
  EXPECT_TRUE(shell.emit_to("overlay", "overlay-state", R"({"on":true})"));
  EXPECT_TRUE(shell.emit("empty-payload", ""));
  // The target tells the two calls apart: none for emit(), the window's label for emit_to(). An
  // empty payload reaches the sink as `null`.
  EXPECT_THAT(events, ElementsAre(EmittedEvent{std::nullopt, "desktop://main-window-hidden", "{}"},
                                  EmittedEvent{"overlay", "overlay-state", R"({"on":true})"},
                                  EmittedEvent{std::nullopt, "empty-payload", "null"}));

  struct BadEmit {
    std::string label;
    std::string event;
    std::string payload;
    std::string error;
  };
  // An empty label selects emit(), any other emit_to(). The payload `{"a":` stops too early, and
  // `1); alert(1` is a number with trailing text, so neither parses as JSON.
  for (const BadEmit& c : {
           BadEmit{"nowhere", "e", "{}", "the shell has no window `nowhere`"},
           BadEmit{"", "", "{}", "an event needs a name"},
           BadEmit{"", "e", "{\"a\":", "invalid payload for event `e`: "},
           BadEmit{"", "e", "1); alert(1", "invalid payload for event `e`: "},
       }) {
    Status status = c.label.empty() ? shell.emit(c.event, c.payload)
                                    : shell.emit_to(c.label, c.event, c.payload);
    ASSERT_FALSE(status.has_value()) << c.payload;
    EXPECT_THAT(status.error().text(), HasSubstr(c.error));
  }
  // Still the three good events: a refused one does not reach the sink.
  EXPECT_EQ(events.size(), 3u);
}

TEST_F(HeadlessShellTest, WindowRecordsFollowTheOperations) {
  auto built = ShellBuilder()
                   .kind(ShellKind::kHeadless)
                   .config(ShellConfig{"nuvra", {main_window()}})
                   .build();
  ASSERT_TRUE(built.has_value());
  Shell& shell = **built;
  // Asks the shell again at each use, so it shows the current record and not a copy taken earlier.
  auto summary = [&shell] {
    auto w = shell.window("main");
    return w ? fmt::format("{} {} {}x{} {} {}", w->label, w->title, w->width, w->height, w->visible,
                           w->url)
             : std::string("none");
  };
  // The configuration sets neither visibility nor URL, so this also pins the defaults: visible,
  // and the index page on the application scheme.
  EXPECT_EQ(summary(), "main Nuvra 1440x920 true nuvra://localhost/index.html");
  // Centred on the default 1920x1080 monitor.
  EXPECT_EQ(shell.window("main")->x, 240);
  // Half of what the window leaves free: (1920 - 1440) / 2 = 240 across and (1080 - 920) / 2 = 80
  // down.
  EXPECT_EQ(shell.window("main")->y, 80);
  ASSERT_TRUE(shell.hide_window("main"));
  EXPECT_FALSE(shell.window("main")->visible);
  ASSERT_TRUE(shell.show_window("main", true));
  EXPECT_TRUE(shell.window("main")->visible);
  ASSERT_TRUE(shell.set_window_title("main", "Nuvra — chat"));
  ASSERT_TRUE(shell.set_window_size("main", 1120, 720));
  EXPECT_EQ(summary(), "main Nuvra — chat 1120x720 true nuvra://localhost/index.html");
  // A zero width is refused as an error, even though the height is usable.
  EXPECT_FALSE(shell.set_window_size("main", 0, 720));
  // Operations on an unknown label report an error instead of doing nothing.
  EXPECT_FALSE(shell.hide_window("gone"));
  EXPECT_FALSE(shell.close_window("gone"));
}

TEST_F(HeadlessShellTest, ClosingTheLastWindowEndsTheLoopUnlessPrevented) {
  // Atomic because the test flips both flags while handlers may be reading them on another thread.
  std::atomic<bool> keep_main{true};
  std::atomic<bool> prevent_exit{true};
  std::vector<WindowEventKind> window_events;
  std::vector<RunEventKind> run_events;
  std::mutex mutex;
  ShellBuilder builder;
  builder.config(ShellConfig{"nuvra", {main_window()}})
      .on_window_event([&](Shell&, WindowEvent& event) {
        std::lock_guard lock(mutex);
        window_events.push_back(event.kind);
        // Only a close request can be held back; kDestroyed comes when the window is already gone.
        if (event.kind == WindowEventKind::kCloseRequested && keep_main) event.prevent_close();
      })
      .on_run_event([&](Shell&, RunEvent& event) {
        std::lock_guard lock(mutex);
        run_events.push_back(event.kind);
        if (event.kind == RunEventKind::kExitRequested && prevent_exit) event.prevent_exit();
      });
  RunningShell shell(std::move(builder));
  // Past the ready event before the first close.
  std::promise<void> started;
  ASSERT_TRUE(shell->run_on_main_thread([&] { started.set_value(); }));
  started.get_future().wait();

  // Succeeds although the handler keeps the window: the request was carried out, and the answer to
  // it was no.
  ASSERT_TRUE(shell->close_window("main"));
  EXPECT_TRUE(shell->window("main").has_value());

  keep_main = false;
  // This close goes through. Being the last window, it brings kDestroyed and then kExitRequested,
  // which the run handler still prevents.
  ASSERT_TRUE(shell->close_window("main"));
  EXPECT_FALSE(shell->window("main").has_value());
  // Exit was prevented: the loop still serves calls.
  std::promise<void> ran;
  ASSERT_TRUE(shell->run_on_main_thread([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  prevent_exit = false;
  // The label can be used again once its window is gone. The second last-window close then meets
  // no objection.
  ASSERT_TRUE(shell->create_window(main_window()));
  ASSERT_TRUE(shell->close_window("main"));
  // Nobody calls quit() here; the unprevented exit request has to end the loop, with code 0.
  ASSERT_EQ(shell.loop().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(shell.loop().get(), 0);

  std::lock_guard lock(mutex);
  // Three closes give five events: the first stops at the request, and the other two go on to
  // kDestroyed.
  EXPECT_THAT(window_events,
              ElementsAre(WindowEventKind::kCloseRequested, WindowEventKind::kCloseRequested,
                          WindowEventKind::kDestroyed, WindowEventKind::kCloseRequested,
                          WindowEventKind::kDestroyed));
  // One exit request for each time the last window went: the first prevented, the second followed
  // by kExit.
  EXPECT_THAT(run_events, ElementsAre(RunEventKind::kReady, RunEventKind::kExitRequested,
                                      RunEventKind::kExitRequested, RunEventKind::kExit));
}

TEST(InvokeReplyTest, RawAnswersGoToTheRawSenderOrAsAByteArray) {
  // The length is given because the first byte is zero, and a plain C string would end there. The
  // three bytes are 0, 255 and 34, the quote.
  const std::string bytes("\x00\xff\"", 3);
  std::vector<Answer> answers;
  std::vector<std::string> raws;
  auto record = [&](bool ok, std::string json) { answers.push_back({ok, std::move(json)}); };
  {
    // Has both senders, so a raw answer that also went out as JSON would show up in `answers`.
    InvokeReply reply("raw", record, [&](std::string b) { raws.push_back(std::move(b)); });
    reply.resolve_raw(bytes);
    reply.resolve("1");  // the call was answered already
  }
  { InvokeReply("plain", record).resolve_raw(bytes); }
  EXPECT_EQ(raws, std::vector<std::string>{bytes});
  // The one entry comes from the reply without a raw sender. The other added nothing, neither
  // through the late resolve() nor when it was destroyed.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].json, "[0,255,34]");
}

TEST(InvokeReplyTest, OnlyTheFirstAnswerCountsAndADroppedReplyRejects) {
  std::vector<Answer> answers;
  auto record = [&](bool ok, std::string json) { answers.push_back({ok, std::move(json)}); };
  {
    InvokeReply reply("first", record);
    // Copies share one state, so an answer through either of them settles the call for both.
    InvokeReply copy = reply;
    copy.resolve("1");
    // Ignored without an error: the copy has answered already.
    reply.reject("2");
    EXPECT_TRUE(reply.replied());
  }
  { InvokeReply("empty", record).resolve(""); }
  {
    InvokeReply dropped("forgotten", record);
    InvokeReply copy = dropped;
    // Just asking does not settle the call, so the rejection still follows at the end of the
    // scope.
    EXPECT_FALSE(copy.replied());
  }
  // One answer per scope, although two of the scopes held two copies of their reply.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].json, "1");
  // An empty answer is turned into `null`, so the receiver has JSON to parse.
  EXPECT_EQ(answers[1].json, "null");
  EXPECT_FALSE(answers[2].ok);
  EXPECT_EQ(answers[2].json, "\"command `forgotten` ended without a reply\"");
}

TEST(InvokeReplyTest, QueuedCallsDroppedWithTheShellAreRejected) {
  auto built = ShellBuilder()
                   .kind(ShellKind::kHeadless)
                   .invoke_handler([](InvokeRequest, InvokeReply reply) { reply.resolve("1"); })
                   .build();
  ASSERT_TRUE(built.has_value());
  auto [reply, answer] = future_reply("never_run");
  (*built)->invoke(InvokeRequest{"main", "never_run", std::string("{}"), ""}, reply);
  // Lets go of the test's own copy. While it lived, dropping the queued call would not be the end
  // of the reply, and the wait below would run out.
  reply = InvokeReply();
  // Destroys the shell inside the result, not the result itself. The shell's destructor closes the
  // queue, which drops the task with the last copy of the reply.
  built->reset();
  Answer got = wait_for(answer);
  EXPECT_FALSE(got.ok);
  // The text is that of a dropped reply, not of a stopped loop, because the queue had accepted the
  // call.
  EXPECT_EQ(got.json, "\"command `never_run` ended without a reply\"");
}

// The main thread may end the shell, and with it the task queue, as soon as a posted task ran:
// the posting thread must be done with the queue (its wake-ups included) by then.
TEST(TaskQueueTest, AQueueDestroyedRightAfterItsTaskRanIsNoLongerTouchedByThePoster) {
  // Repeated because the outcome depends on how the two threads happen to interleave.
  for (int round = 0; round < 20; ++round) {
    // A plain int is enough: the poster raises it during post(), and it is read after the join.
    int woken = 0;
    auto queue = std::make_unique<TaskQueue>([&woken] { ++woken; });
    TaskQueue* posting = queue.get();
    bool ran = false;
    std::thread poster([posting, &ran] { EXPECT_TRUE(posting->post([&ran] { ran = true; })); });
    // Returns once the task is queued, and it needs the queue's lock to do so, which the poster
    // holds until it has finished its wake-ups.
    queue->wait();
    queue->drain();
    EXPECT_TRUE(ran);
    // Done before the join on purpose: the poster may still be on its way out of post() while the
    // queue disappears.
    queue.reset();
    poster.join();
    // One task posted to an empty queue means one wake.
    EXPECT_EQ(woken, 1);
  }
}

TEST(PageBridgeTest, WindowUrls) {
  struct Case {
    std::string url;
    std::string expected;
  };
  // A URL that has a scheme is kept as written, capitals included; the rest are paths below the
  // application's host. In `pages/a:b.html` the colon follows a slash, and `1http` starts with a
  // digit, so neither counts as a scheme. A leading slash is not doubled.
  for (const Case& c : {
           Case{"index.html", "nuvra://localhost/index.html"},
           Case{"/settings", "nuvra://localhost/settings"},
           Case{"", "nuvra://localhost/"},
           Case{"https://example.com/a", "https://example.com/a"},
           Case{"HTTP://example.com", "HTTP://example.com"},
           Case{"about:blank", "about:blank"},
           Case{"pages/a:b.html", "nuvra://localhost/pages/a:b.html"},
           Case{"1http://x", "nuvra://localhost/1http://x"},
       }) {
    EXPECT_EQ(window_url("nuvra", c.url), c.expected) << c.url;
  }
  // The scheme is returned in lower case, whereas window_url() leaves the URL's own letters alone.
  EXPECT_EQ(url_scheme("HTTPS://x"), "https");
  EXPECT_EQ(url_scheme("index.html"), std::nullopt);
}

TEST(PageBridgeTest, EventScriptsKeepNameAndPayloadInsideStringLiterals) {
  struct Case {
    std::string event;
    std::string payload;
    std::string expected;
  };
  // Name and payload go in as string literals with quotes and backslashes escaped, so the page
  // receives the JSON as text. The second case tries to close the call early and stays inside its
  // literal. The guard in front makes the script do nothing on a page without the bridge object.
  for (
      const Case& c : {
          Case{
              "desktop://wake-requested", R"({"target":"main"})",
              R"(window.__NUVRA__&&window.__NUVRA__.__deliver("desktop://wake-requested","{\"target\":\"main\"}");)"},
          Case{
              R"(x");alert(1);(")", "\"</script>\\n\"",
              R"(window.__NUVRA__&&window.__NUVRA__.__deliver("x\");alert(1);(\"","\"</script>\\n\"");)"},
          Case{"e", "", R"(window.__NUVRA__&&window.__NUVRA__.__deliver("e","null");)"},
      }) {
    EXPECT_EQ(event_script(c.event, c.payload), c.expected);
  }
}

class StandinIpcServerTest : public nuvra::testing::TestEnvironment {};

// Each connection of the outside test channel is served by a thread the server keeps: its stop
// returns once every one has ended, so none runs on with the shell into the program's exit.
TEST_F(StandinIpcServerTest, TheStopEndsEveryConnectionsThreadBeforeItReturns) {
  const std::filesystem::path path = temp_path() / "channel.sock";
  // Taken first so the thread checker's own thread is not counted as one of the server's.
  const std::set<std::string> baseline = nuvra::testing::thread_ids_for_baseline();
  // Counts the threads started since the baseline was taken, which here are the server's.
  const auto begun = [&] {
    std::size_t n = 0;
    for (const auto& t : nuvra::testing::live_threads()) n += baseline.contains(t.id) ? 0 : 1;
    return n;
  };
  auto server = StandinIpcServer::listen(path);
  ASSERT_TRUE(server) << server.error().text();
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts out zeroed and the copy stops one byte short, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // A call that waits for a shell, which never comes.
    const std::string line = R"({"id":1,"window":"main","command":"ping"})"
                             "\n";
    // MSG_NOSIGNAL makes a connection closed at the other end an error to assert on, not a signal
    // that ends the test program.
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
  }
  // The accept thread and one per connection.
  for (int i = 0; i < 2000 && begun() < 4; ++i) {
    // Threads start in their own time, so the count is polled for up to 2000 × 5 ms, ten seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One accepting thread and three connections. Without this check the test could pass with no
  // threads to stop.
  ASSERT_EQ(begun(), 4u);
  (*server)->stop();
  EXPECT_TRUE(nuvra::testing::threads_left_beyond(baseline).empty())
      << "the stop returned with connection threads running";
  // Closed only after the check, so the connection threads had to end through stop() and not
  // because their clients hung up.
  for (int fd : clients) ::close(fd);
}

// A launcher reads the Exec line word by word; quoting is the only way a space, a quote or a
// percent sign survives, and a plain path must stay bare for launchers that do not unquote.
TEST(DesktopEntryTest, ExecLinesQuoteOnlyWhatNeedsIt) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> codes;
    std::string exec;
  };
  // Field codes such as `%u` stay bare, while a percent sign in a path is doubled. A dollar sign
  // or quote takes two backslashes, as the entry format unescapes strings once before it reads the
  // quoting. An empty argument needs its quotes, or it would vanish.
  const std::vector<Case> cases = {
      {"/opt/nuvra/nuvra_desktop", {}, {"%u"}, "/opt/nuvra/nuvra_desktop %u"},
      {"/opt/nuvra/nuvra_desktop",
       {"--nuvra-launch-at-login"},
       {},
       "/opt/nuvra/nuvra_desktop --nuvra-launch-at-login"},
      {"/home/a b/nuvra_desktop", {}, {"%u"}, R"("/home/a b/nuvra_desktop" %u)"},
      {"/srv/100%/nuvra_desktop", {}, {}, R"("/srv/100%%/nuvra_desktop")"},
      {"/srv/$HOME/x", {"say \"hi\""}, {}, R"("/srv/\\$HOME/x" "say \\"hi\\"")"},
      {"/srv/x", {""}, {}, R"(/srv/x "")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(desktop_entry_exec(c.program, c.args, c.codes), c.exec);
  }
}

TEST(DesktopEntryTest, TheSchemeHandlerEntryStartsTheProgramWithTheLink) {
  // The launcher puts the link in place of `%u`. It becomes the program's first argument after its
  // own path, which is where launch_urls() begins to look.
  EXPECT_EQ(scheme_handler_entry_text("/opt/nuvra/nuvra_desktop", "nuvra"),
            "[Desktop Entry]\nType=Application\nName=Nuvra\nExec=setsid --fork "
            "/opt/nuvra/nuvra_desktop "
            "%u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/nuvra;\n");
}

}  // namespace
}  // namespace nuvra::shell
