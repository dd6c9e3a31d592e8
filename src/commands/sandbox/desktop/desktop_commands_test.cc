// The mailbox commands through the real command table, against a fixture desktop that answers
// requests in the mailbox the way the desktop inside the VM does.
#include "commands/sandbox/desktop/desktop_commands.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/sandbox/desktop/desktop_mailbox.h"
#include "commands/sandbox/desktop/desktop_session_commands.h"
#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/invocations/invocation_store.h"
#include "testing/commands/command_cases.h"
#include "storage/app_database.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::write_file;

// Names both the mailbox folder in the workspace and the runtime folder on the host, so the tests
// find either from this one value.
constexpr std::string_view kSession = "desk-0001";

// Four bytes per pixel, all with the same value: 64 by 48 gives 12,288 bytes. The same size always
// gives the same picture, so a test can call this again to compare a copied frame. The cast to
// size_t keeps the product from being worked out in 32 bits.
std::string real_png(std::uint32_t width, std::uint32_t height) {
  image_codec::RgbaImage image{.width = width, .height = height};
  image.pixels.assign(std::size_t{width} * height * 4, 0x7f);
  auto bytes = image_codec::encode_png(image);
  return std::string(bytes->begin(), bytes->end());
}

// What the fixture desktop does with the request named `digits`, in its mailbox.
using Responder = std::function<void(const fs::path& mailbox, const std::string& digits,
                                     const bj::object& request)>;

// Polls the mailbox for requests and answers each with `respond` until stopped.
class FixtureDesktop {
 public:
  FixtureDesktop(fs::path mailbox, Responder respond)
      : mailbox_(std::move(mailbox)), respond_(std::move(respond)), thread_([this] { run(); }) {}
  // Joining waits for a reply under way, so the responder cannot run on after the test's locals it
  // refers to are gone. A fixture must therefore be declared after whatever its responder captures
  // by reference.
  ~FixtureDesktop() {
    stop_ = true;
    thread_.join();
  }
  int handled() const { return handled_; }

 private:
  void run() {
    while (!stop_) {
      // With an error code, a mailbox that cannot be opened gives an empty listing instead of an
      // exception, which would end the program on this thread.
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(mailbox_, ec)) {
        const std::string name = entry.path().filename().string();
        // Skips ready.json, ended.json, frames and answers, and a request still under a temporary
        // suffix.
        if (!name.starts_with("req-") || !name.ends_with(".json")) continue;
        const std::string text = testing::read_file(entry.path());
        // Taken out before the reply, so the next round 5 ms later does not answer it a second
        // time.
        fs::remove(entry.path(), ec);
        auto request = json::parse(text);
        // Strips "req-" and ".json", nine characters: "req-42.json" has 11, so two are kept from
        // position 4, giving "42".
        respond_(mailbox_, name.substr(4, name.size() - 9), request->as_object());
        ++handled_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  fs::path mailbox_;
  Responder respond_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> handled_ = 0;
  // Declared last on purpose: members are set up in this order, and the thread starts reading the
  // others as soon as it exists.
  std::thread thread_;
};

void answer(const fs::path& mailbox, const std::string& digits, const bj::object& reply) {
  // Written beside and moved, as the desktop does.
  write_file(mailbox / ("res-" + digits + ".json.part"), json::write(reply));
  // The rename makes the answer appear whole; written in place, the waiting side could read half
  // of it and call it invalid.
  fs::rename(mailbox / ("res-" + digits + ".json.part"), mailbox / ("res-" + digits + ".json"));
}

// Request names carry the decimal number.
std::uint64_t number(const std::string& digits) {
  // Turning the number back into text exposes padding: "0042" reads as 42, writes as "42" and so
  // differs.
  EXPECT_EQ(std::to_string(std::stoull(digits)), digits) << "decimal, no padding";
  return std::stoull(digits);
}

// Runs the commands against a workspace whose mailbox already says ready, so that a test states
// only what differs from a running desktop.
class SandboxDesktopCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    // Has to come first: the workspace below is made under the temporary folder of the base
    // fixture.
    CommandTest::SetUp();
    workspace_ = temp_path() / "workspace";
    mailbox_ = workspace_ / ".nuvra" / "vm-desktop" / std::string(kSession);
    fs::create_directories(mailbox_);
    // With this marker the desktop counts as ready at 1280 by 720; tests about other states
    // overwrite or remove it.
    write_file(mailbox_ / "ready.json", R"({"width":1280,"height":720})");
  }

  // Wraps the request into the command's single "input" argument. The five-second default leaves a
  // fixture polling every 5 ms ample time to reply.
  testing::CommandOutcome exchange(const bj::value& request, std::uint64_t timeout = 5000) {
    bj::object input{{"workspaceRoot", workspace_.string()},
                     {"session", kSession},
                     {"request", request},
                     {"timeoutMs", timeout}};
    return call("sandbox_desktop_exchange", json::write(bj::object{{"input", input}}));
  }
  // Returns the raw JSON text, so the tests also pin the key order and that absent fields are left
  // out.
  std::string state() {
    auto out = call(
        "sandbox_desktop_state",
        json::write(bj::object{{"workspaceRoot", workspace_.string()}, {"session", kSession}}));
    EXPECT_TRUE(out.ok) << out.error();
    return out.json;
  }

  fs::path workspace_;
  fs::path mailbox_;
};

TEST_F(SandboxDesktopCommandsTest, Cases) {
  run_cases(fs::path(NUVRA_SANDBOX_DESKTOP_TESTDATA) / "desktop.cases");
}

// Follows one picture all the way: the desktop writes a frame and an answer naming it, and the
// command checks both, copies the frame to the host's runtime folder and reports its path and
// size.
TEST_F(SandboxDesktopCommandsTest, AScreenshotComesBackWithItsFrameCopiedToTheHost) {
  FixtureDesktop desktop(
      mailbox_, [](const fs::path& mailbox, const std::string& digits, const bj::object& request) {
        EXPECT_EQ(request.at("op"), "screenshot");
        EXPECT_FALSE(request.contains("id")) << "the number is the file name, not a key";
        // The frame is written before the answer, because the answer's arrival ends the wait and
        // the frame is looked for right after it.
        write_file(mailbox / ("frame-" + digits + ".png"), real_png(64, 48));
        answer(mailbox, digits,
               {{"id", number(digits)},
                {"ok", true},
                {"pid", 4242},
                {"frame", "frame-" + digits + ".png"}});
      });
  auto out = exchange(bj::object{{"op", "screenshot"}});
  ASSERT_TRUE(out.ok) << out.error();
  auto result = json::parse(out.json)->as_object();
  EXPECT_EQ(result.at("ok"), true);
  // The answer carried no size, so 64 and 48 can come from the picture alone.
  EXPECT_EQ(result.at("width"), 64);
  EXPECT_EQ(result.at("height"), 48);
  EXPECT_EQ(result.at("pid"), 4242);
  EXPECT_FALSE(result.contains("error"));
  const fs::path frame(std::string(result.at("framePath").as_string()));
  EXPECT_EQ(frame.parent_path(), sandbox_desktop_runtime_dir(kSession));
  EXPECT_EQ(testing::read_file(frame), real_png(64, 48));
  // The frame's name is the request's number; the answer was consumed.
  const std::string name = frame.filename().string();
  ASSERT_TRUE(name.starts_with("frame-") && name.ends_with(".png")) << name;
  // "frame-" and ".png" take ten characters, so what is left is the request's number, the same one
  // the answer's file name carried.
  const std::string digits = name.substr(6, name.size() - 10);
  (void)number(digits);
  EXPECT_FALSE(fs::exists(mailbox_ / ("res-" + digits + ".json")));
  EXPECT_FALSE(fs::exists(mailbox_ / name)) << "the mailbox's frame is taken, not left behind";
  // Fields without a value are left out of the result rather than written as null.
  EXPECT_EQ(json::write(bj::value(result)).find("null"), std::string::npos);
}

// Each case is one reply from the desktop and the exact result the caller sees. The command itself
// succeeds throughout; what went wrong stands in the result's own "ok" and "error".
TEST_F(SandboxDesktopCommandsTest, WhatTheDesktopAnswersDecidesTheResult) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const std::string&)> reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"own code",
       [](auto& m, auto& d) {
         answer(m, d, {{"id", number(d)}, {"ok", false}, {"error", "window_gone"}});
       },
       R"({"ok":false,"error":"window_gone"})"},
      {"no code",
       [](auto& m, auto& d) {
         answer(m, d, {{"id", number(d)}, {"ok", false}});
       },
       R"({"ok":false,"error":"failed"})"},
      {"code not ours",
       [](auto& m, auto& d) {
         // Capitals and a space do not fit the form of an error code, so the text is replaced by
         // the general "failed" instead of being passed on.
         answer(m, d, {{"id", number(d)}, {"ok", false}, {"error", "Bad Code"}});
       },
       R"({"ok":false,"error":"failed"})"},
      {"code too long",
       [](auto& m, auto& d) {
         // The same happens to 41 well-formed letters, so the length is limited as well as the
         // characters.
         answer(m, d, {{"id", number(d)}, {"ok", false}, {"error", std::string(41, 'a')}});
       },
       R"({"ok":false,"error":"failed"})"},
      {"other id",
       [](auto& m, auto& d) {
         // The id inside has to match the number in the file name; one higher makes the whole
         // answer invalid, although it says ok.
         answer(m, d, {{"id", number(d) + 1}, {"ok", true}});
       },
       R"({"ok":false,"error":"sandbox_desktop_answer_invalid"})"},
      {"not json", [](auto& m, auto& d) { write_file(m / ("res-" + d + ".json"), "{cut"); },
       R"({"ok":false,"error":"sandbox_desktop_answer_invalid"})"},
      {"frame of another request",
       [](auto& m, auto& d) {
         // A frame has to carry the number of its own request, so an answer cannot point at
         // another picture.
         answer(m, d, {{"id", number(d)}, {"ok", true}, {"frame", "frame-0000000000000001.png"}});
       },
       R"({"ok":false,"error":"sandbox_desktop_answer_invalid"})"},
      {"frame not a picture",
       [](auto& m, auto& d) {
         // Begins like a PNG but does not decode, so the check has to go further than the file's
         // first bytes.
         write_file(m / ("frame-" + d + ".png"), "\x89PNG\r\n\x1a\n broken");
         answer(m, d, {{"id", number(d)}, {"ok", true}, {"frame", "frame-" + d + ".png"}});
       },
       R"({"ok":false,"error":"sandbox_desktop_frame_invalid"})"},
      {"frame missing",
       [](auto& m, auto& d) {
         // The name is right but no such file was written: that is a frame error, not an invalid
         // answer.
         answer(m, d, {{"id", number(d)}, {"ok", true}, {"frame", "frame-" + d + ".png"}});
       },
       R"({"ok":false,"error":"sandbox_desktop_frame_invalid"})"},
      {"pid too large",
       [](auto& m, auto& d) {
         // 2 to the power of 33 is 8,589,934,592 and does not fit 32 bits. The pid is dropped
         // while the answer stays good.
         answer(m, d, {{"id", number(d)}, {"ok", true}, {"pid", 1ll << 33}});
       },
       R"({"ok":true})"},
      {"done",
       [](auto& m, auto& d) {
         answer(m, d, {{"id", number(d)}, {"ok", true}, {"pid", 7}});
       },
       R"({"ok":true,"pid":7})"},
  };
  for (const auto& c : cases) {
    // One fixture per case, joined at the end of the loop body, so two responders never compete
    // for the same request.
    FixtureDesktop desktop(mailbox_, [&c](const fs::path& m, const std::string& d,
                                          const bj::object&) { c.reply(m, d); });
    auto out = exchange(bj::object{{"op", "click"}, {"x", 3}, {"y", 4}});
    // The name goes into the message because the cases share this one line.
    ASSERT_TRUE(out.ok) << c.name << ": " << out.error();
    EXPECT_EQ(out.json, c.expected) << c.name;
  }
}

TEST_F(SandboxDesktopCommandsTest, NoAnswerTimesOutAndTakesTheRequestBack) {
  const auto start = std::chrono::steady_clock::now();
  // 10 ms is raised to the one-second floor.
  auto out = exchange(bj::object{{"op", "move"}, {"x", 1}, {"y", 1}}, 10);
  ASSERT_TRUE(out.ok) << out.error();
  EXPECT_EQ(out.json, R"({"ok":false,"error":"sandbox_desktop_timeout"})");
  // Asking for 10 ms and still waiting a full second is what shows the floor; the upper end is not
  // tested.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  // A request left behind could be carried out by the desktop later, when its caller has long been
  // told that it failed.
  EXPECT_EQ(testing::names_in(mailbox_), std::set<std::string>{"ready.json"})
      << "the unanswered request is deleted";
}

// An answer file that is a link or has a second hard link reads as no answer: the wait runs to
// its end, and what the link points at is neither read nor removed.
TEST_F(SandboxDesktopCommandsTest, AnAnswerThatBreaksTheFileRulesIsNoAnswer) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& target, const fs::path& answer);
  };
  const Case cases[] = {
      {"symbolic link",
       [](const fs::path& target, const fs::path& answer) { fs::create_symlink(target, answer); }},
      {"second hard link", [](const fs::path& target,
                              const fs::path& answer) { fs::create_hard_link(target, answer); }},
  };
  for (const Case& c : cases) {
    const fs::path outside = temp_path() / (std::string(c.name) + ".json");
    // The lambda refers to `outside` and the case, both declared before the fixture and so still
    // there when its thread is joined.
    FixtureDesktop desktop(
        mailbox_, [&](const fs::path& m, const std::string& d, const bj::object&) {
          // The content would be a perfectly good answer with the right id, so the timeout can
          // come only from the kind of file it is.
          write_file(outside, json::write(bj::object{{"id", number(d)}, {"ok", true}, {"pid", 9}}));
          c.plant(outside, m / ("res-" + d + ".json"));
        });
    // One second is the shortest wait allowed, and each case uses it up in full.
    auto out = exchange(bj::object{{"op", "click"}, {"x", 1}, {"y", 2}}, 1000);
    ASSERT_TRUE(out.ok) << c.name << ": " << out.error();
    EXPECT_EQ(out.json, R"({"ok":false,"error":"sandbox_desktop_timeout"})") << c.name;
    EXPECT_TRUE(fs::exists(outside)) << c.name;
  }
}

TEST_F(SandboxDesktopCommandsTest, ADesktopThatEndsStopsTheWaitAndRefusesNewRequests) {
  // Ends the desktop while the request is waiting; no fixture answers it, so the marker is the
  // only thing that can stop the wait early.
  std::thread ender([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    write_file(mailbox_ / "ended.json", R"({"reason":"idle_timeout"})");
  });
  // With a minute as the limit, a result of "ended" instead of "timeout" shows that the wait
  // watches the marker.
  auto out = exchange(bj::object{{"op", "type"}, {"text", "hi"}}, 60000);
  ender.join();
  ASSERT_TRUE(out.ok) << out.error();
  EXPECT_EQ(out.json, R"({"ok":false,"error":"sandbox_desktop_ended"})");
  // Taken after the first request has finished, so the comparison covers just what the second one
  // leaves.
  const auto before = testing::names_in(mailbox_);
  auto again = exchange(bj::object{{"op", "type"}, {"text", "hi"}});
  EXPECT_EQ(again.json, R"({"ok":false,"error":"sandbox_desktop_ended"})");
  EXPECT_EQ(testing::names_in(mailbox_), before) << "an ended desktop gets no new request file";
}

// A ready marker needs whole-number sizes in range: 0 and 8193 are refused, and the state falls
// back to "starting". An ended marker counts once it parses: null gives "ended" with the default
// reason, but a cut-off "{" is ignored and ready.json decides. An unusable "recovered" part is
// dropped without losing the end itself.
TEST_F(SandboxDesktopCommandsTest, StateFilesAreReadOnlyWhenWellFormed) {
  struct Case {
    const char* name;
    std::optional<std::string> ready;
    std::optional<std::string> ended;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ready", R"({"width":1920,"height":1080})", std::nullopt,
       R"({"state":"ready","width":1920,"height":1080})"},
      {"zero width", R"({"width":0,"height":1080})", std::nullopt, R"({"state":"starting"})"},
      {"too tall", R"({"width":10,"height":8193})", std::nullopt, R"({"state":"starting"})"},
      {"text size", R"({"width":"10","height":10})", std::nullopt, R"({"state":"starting"})"},
      {"not json", "{", std::nullopt, R"({"state":"starting"})"},
      {"too big", R"({"width":10,"height":10,"pad":")" + std::string(4096, ' ') + "\"}",
       std::nullopt, R"({"state":"starting"})"},
      {"ended wins", R"({"width":10,"height":10})", R"({"reason":"user_closed"})",
       R"({"state":"ended","reason":"user_closed"})"},
      {"reason not a code", std::nullopt, R"({"reason":"User Closed"})",
       R"({"state":"ended","reason":"ended"})"},
      {"empty reason", std::nullopt, R"({"reason":""})", R"({"state":"ended","reason":""})"},
      {"recovered", std::nullopt,
       R"({"reason":"app_exit","recovered":{"dir":"Work/Recovered/2026-01-31_235959","files":3,"skipped":1}})",
       R"({"state":"ended","reason":"app_exit","recovered":{"dir":"Work/Recovered/2026-01-31_235959","files":3,"skipped":1}})"},
      {"recovered outside", std::nullopt,
       R"({"reason":"app_exit","recovered":{"dir":"../Recovered/2026-01-31_235959","files":3,"skipped":1}})",
       R"({"state":"ended","reason":"app_exit"})"},
      {"ended holds null", R"({"width":10,"height":10})", "null",
       R"({"state":"ended","reason":"ended"})"},
      {"ended not json", R"({"width":10,"height":10})", "{",
       R"({"state":"ready","width":10,"height":10})"},
      {"recovered too many", std::nullopt,
       R"({"recovered":{"dir":"Recovered/2026-01-31_235959","files":1000001,"skipped":0}})",
       R"({"state":"ended","reason":"ended"})"},
  };
  for (const auto& c : cases) {
    // Both markers go before each case, since one left over, above all ended.json, would decide
    // the next case's state.
    fs::remove(mailbox_ / "ready.json");
    fs::remove(mailbox_ / "ended.json");
    if (c.ready) write_file(mailbox_ / "ready.json", *c.ready);
    if (c.ended) write_file(mailbox_ / "ended.json", *c.ended);
    EXPECT_EQ(state(), c.expected) << c.name;
  }
  // A state file that is a link counts as absent.
  fs::remove(mailbox_ / "ended.json");
  fs::remove(mailbox_ / "ready.json");
  write_file(temp_path() / "elsewhere.json", R"({"width":10,"height":10})");
  // The target holds a valid size, so reading through the link would give "ready"; "starting"
  // shows that it was not followed.
  fs::create_symlink(temp_path() / "elsewhere.json", mailbox_ / "ready.json");
  EXPECT_EQ(state(), R"({"state":"starting"})");
  // Before the desktop made its mailbox.
  fs::remove_all(mailbox_);
  // Without the folder there is no error either: the caller can ask for the state before the
  // desktop has started.
  EXPECT_EQ(state(), R"({"state":"starting"})");
}

TEST_F(SandboxDesktopCommandsTest, AMarkerIsAnyJsonValueOfAtMost4096Bytes) {
  // Two brackets and 4094 spaces make exactly 4096 bytes, the largest marker that is read. One
  // more space, in the second case, makes it unreadable.
  const std::string fits = "[" + std::string(4094, ' ') + "]";
  const struct {
    std::string text;
    std::optional<bj::value> value;
  } cases[] = {
      {fits, bj::array{}},
      {"[" + std::string(4095, ' ') + "]", std::nullopt},
      {"null", bj::value(nullptr)},
      {"\"text\"", bj::value("text")},
      {"7 8", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(mailbox_ / "m.json", c.text);
    // The two kinds of nothing must stay apart: a file holding null gives a JSON null, while an
    // oversized, malformed or absent file gives no value.
    EXPECT_EQ(read_session_marker_json(mailbox_, "m.json"), c.value) << c.text.size();
  }
  EXPECT_EQ(read_session_marker_json(mailbox_, "absent.json"), std::nullopt);
}

// 25 old frames and the new one make 26. Twenty are kept, so the six oldest go, numbers 0 to 5;
// number 5 is the last one removed and number 24 the newest old one.
TEST_F(SandboxDesktopCommandsTest, OnlyTheNewestFramesStayOnTheHost) {
  const fs::path runtime = sandbox_desktop_runtime_dir(kSession);
  fs::create_directories(runtime);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 25; ++i) {
    const fs::path p = runtime / ("frame-old-" + std::to_string(i) + ".png");
    write_file(p, "x");
    // Spaced a second apart and an hour back, so the order by time is clear and the frame made
    // below is surely the newest.
    fs::last_write_time(p, old + std::chrono::seconds(i));
  }
  FixtureDesktop desktop(mailbox_, [](const fs::path& m, const std::string& d, const bj::object&) {
    write_file(m / ("frame-" + d + ".png"), real_png(4, 4));
    answer(m, d, {{"id", number(d)}, {"ok", true}, {"frame", "frame-" + d + ".png"}});
  });
  auto out = exchange(bj::object{{"op", "screenshot"}});
  ASSERT_TRUE(out.ok) << out.error();
  const auto names = testing::names_in(runtime);
  EXPECT_EQ(names.size(), 20u);
  const fs::path kept(std::string(json::parse(out.json)->at("framePath").as_string()));
  // The frame just reported must survive its own clean-up, or the caller would get a path to
  // nothing.
  EXPECT_TRUE(names.contains(kept.filename().string()));
  EXPECT_FALSE(names.contains("frame-old-5.png")) << "the oldest go first";
  EXPECT_TRUE(names.contains("frame-old-24.png"));
}

TEST_F(SandboxDesktopCommandsTest, DiscardRemovesTheMailboxAndTheHostCopiesButFollowsNoLink) {
  fs::create_directories(sandbox_desktop_runtime_dir(kSession));
  // A host copy from an earlier exchange, to show that both sides are cleared.
  write_file(sandbox_desktop_runtime_dir(kSession) / "frame-1.png", "x");
  auto out =
      call("sandbox_desktop_discard",
           json::write(bj::object{{"workspaceRoot", workspace_.string()}, {"session", kSession}}));
  ASSERT_TRUE(out.ok) << out.error();
  EXPECT_EQ(out.json, "null");
  EXPECT_FALSE(fs::exists(mailbox_));
  EXPECT_FALSE(fs::exists(sandbox_desktop_runtime_dir(kSession)));
  // Only the session's own folder goes; its parent may hold the mailboxes of other desktops.
  EXPECT_TRUE(fs::exists(workspace_ / ".nuvra" / "vm-desktop"));

  // A ".nuvra" that links elsewhere: the mailbox behind it stays.
  const fs::path elsewhere = temp_path() / "elsewhere";
  fs::create_directories(elsewhere / "vm-desktop" / std::string(kSession));
  fs::remove_all(workspace_ / ".nuvra");
  // The path to the mailbox now leads through a link out of the workspace; deleting along it would
  // remove a folder elsewhere.
  fs::create_directory_symlink(elsewhere, workspace_ / ".nuvra");
  out =
      call("sandbox_desktop_discard",
           json::write(bj::object{{"workspaceRoot", workspace_.string()}, {"session", kSession}}));
  // The command still succeeds, so the folder that is left is the only sign that nothing was
  // followed.
  ASSERT_TRUE(out.ok) << out.error();
  EXPECT_TRUE(fs::exists(elsewhere / "vm-desktop" / std::string(kSession)));
}

TEST_F(SandboxDesktopCommandsTest, AStatusSaysWhyTheDesktopIsNotAvailableAndLeavesOutAbsentKeys) {
  // The spaces around the id are accepted here, while the empty id further down is refused.
  auto out = call("sandbox_desktop_session_status", R"({"input":{"sessionId":" chat-1 "}})");
  ASSERT_TRUE(out.ok) << out.error();
  auto status = json::parse(out.json)->as_object();
  EXPECT_EQ(status.at("available"), false);
  // This computer has no sandbox service: the readiness code comes first.
  ASSERT_TRUE(status.at("reason").is_string());
  // Only the prefix is compared, because the exact code depends on what the computer running the
  // test lacks.
  EXPECT_TRUE(status.at("reason").as_string().starts_with("sandbox_"));
  EXPECT_TRUE(status.at("desktop").is_null()) << "the key is always there";
  EXPECT_EQ(status.at("openElsewhere"), false);
  // Unlike "desktop", which is written as null, these keys are missing when there is nothing to
  // say.
  EXPECT_FALSE(status.contains("elsewhere"));
  EXPECT_FALSE(status.contains("lastEnd"));
  EXPECT_EQ(call("sandbox_desktop_session_status", R"({"input":{"sessionId":""}})").error(),
            "terminal_session_invalid");
}

// The browser inside the VM: takes the next invocation for the VM browser and answers it.
class FixtureVmBrowser {
 public:
  using Answer =
      std::function<void(const domain::browser_extension::BrowserExtensionInvocationRecord&)>;
  explicit FixtureVmBrowser(Answer answer)
      : answer_(std::move(answer)), thread_([this] { run(); }) {}
  // As with the desktop fixture, the join keeps the answer function from outliving the locals it
  // refers to.
  ~FixtureVmBrowser() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    namespace be = domain::browser_extension;
    while (!stop_) {
      if (auto next = be::next_pending_browser_extension_invocation("vm_browser", {})) {
        // An invocation is answered only after its acknowledgement was accepted; one that can no
        // longer be acknowledged is skipped.
        if (be::acknowledge_browser_extension_invocation(next->invocation_id)) answer_(*next);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  Answer answer_;
  std::atomic<bool> stop_ = false;
  // Last, so that the answer function and the stop flag are ready before the thread uses them.
  std::thread thread_;
};

// Three calls, three kinds of outcome: a picture saved on the host, a failure passed back with its
// code, and a long text that is shortened. The requests the browser received are kept and checked
// at the end.
TEST_F(SandboxDesktopCommandsTest, TheVmBrowserRunsOneCapabilityAndItsScreenshotLandsOnTheHost) {
  namespace be = domain::browser_extension;
  // Writes the pairing record directly, so the VM browser counts as paired without going through
  // the pairing itself.
  write_file(data_dir() / "state" / "extension" / "vm_instance.json",
             R"({"instance":{"sessionDigest":"d","pairedAt":"2026-01-01T00:00:00Z"}})");
  // Filled on the browser's thread and read after the three calls have returned. Declared before
  // the browser, so it outlives that thread.
  std::vector<bj::value> requests;
  FixtureVmBrowser browser([&](const be::BrowserExtensionInvocationRecord& r) {
    requests.push_back(r.request_json);
    const std::string capability(r.request_json.at("capabilityId").as_string());
    if (capability == "browser.screenshot") {
      const std::string png = real_png(20, 10);
      (void)be::complete_browser_extension_invocation(
          r.invocation_id,
          bj::object{{"url", "https://a.example/"},
                     {"title", "A"},
                     {"screenshot",
                      bj::object{{"dataUrl", "data:image/png;base64," + base64_encode(png)}}}});
    } else if (capability == "browser.type") {
      (void)be::fail_browser_extension_invocation(r.invocation_id,
                                                  bj::object{{"code", "element_missing"}});
    } else {
      (void)be::complete_browser_extension_invocation(
          r.invocation_id, bj::object{{"text", std::string(70000, 'x')}});
    }
  });
  auto shot = call("sandbox_desktop_browser_invoke",
                   R"({"input":{"capabilityId":"browser.screenshot","url":"https://a.example/",)"
                   R"("runId":"udesk-00112233aabbccdd","timeoutMs":20000}})");
  ASSERT_TRUE(shot.ok) << shot.error();
  auto outcome = json::parse(shot.json)->as_object();
  // The command's own success says only that the call ran; how the capability went stands in this
  // inner "ok".
  ASSERT_EQ(outcome.at("ok"), true) << shot.json;
  const auto& result = outcome.at("result").as_object();
  EXPECT_EQ(result.at("width"), 20);
  EXPECT_EQ(result.at("title"), "A");
  const fs::path frame(std::string(result.at("framePath").as_string()));
  // The run id picks the runtime folder, and browser pictures get a subfolder of their own, apart
  // from the desktop's frames.
  EXPECT_EQ(frame.parent_path(),
            sandbox_desktop_runtime_dir("udesk-00112233aabbccdd") / "browser-captures");
  EXPECT_EQ(testing::read_file(frame), real_png(20, 10));
  EXPECT_EQ(result.find("screenshot"), result.end()) << "the picture is not sent back inline";

  // The caller tries to pass a "taskLease" of its own; what the browser really receives is checked
  // in the second request below.
  auto typed = call("sandbox_desktop_browser_invoke",
                    R"({"input":{"capabilityId":"browser.type","url":"https://a.example/",)"
                    R"("input":{"text":"hi","taskLease":"forged"},"timeoutMs":20000}})");
  ASSERT_TRUE(typed.ok) << typed.error();
  EXPECT_EQ(typed.json, R"({"error":{"code":"element_missing"},"ok":false,"status":"failed"})");

  // The input may also be an array of the fields in order. The third value is the address and the
  // fourth the tab, as the last request's target shows.
  auto observed = call("sandbox_desktop_browser_invoke",
                       R"({"input":["browser.observe",null,"https://a.example/",3,20000]})");
  ASSERT_TRUE(observed.ok) << observed.error();
  auto big = json::parse(observed.json)->as_object();
  EXPECT_EQ(big.at("result").at("truncated"), true);
  // The browser sent 70,000 characters; the result keeps 60,000 and says so in "truncated".
  EXPECT_EQ(big.at("result").at("text").as_string().size(), 60000u);

  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].at("input"), (bj::object{{"text", "hi"}, {"confirmed", true}}))
      << "typing is confirmed and the lease dropped";
  // The run id becomes part of the connection's name, while a call without one uses "default".
  EXPECT_EQ(requests[0].at("connection"), "vm-desktop-udesk-00112233aabbccdd");
  EXPECT_EQ(requests[2].at("connection"), "default");
  EXPECT_EQ(requests[2].at("target"), (bj::object{{"url", "https://a.example/"}, {"tabId", 3}}));
}

// Pairing needs a ready desktop: a starting or ended one issues nothing and keeps an earlier
// pairing; a ready one drops it, stores only the code's digest and records the bridge.
TEST_F(SandboxDesktopCommandsTest, TheBrowserOfAReadyDesktopIsPairedWithAFreshCode) {
  namespace be = domain::browser_extension;
  const std::string paired =
      R"({"instance":{"sessionDigest":"d","pairedAt":"2026-01-01T00:00:00Z"}})";
  // An earlier pairing is in place, so the refusals below can be seen to leave it alone and the
  // success to replace it.
  write_file(be::vm_instance_path(), paired);
  const std::string where =
      json::write(bj::object{{"workspaceRoot", workspace_.string()}, {"session", kSession}});

  fs::remove(mailbox_ / "ready.json");
  // Refused three times for different reasons: no marker, a marker with a width of zero, and a
  // desktop that was ready but has ended.
  EXPECT_EQ(call("sandbox_desktop_browser_start", where).error(), "sandbox_desktop_not_ready");
  write_file(mailbox_ / "ready.json", R"({"width":0,"height":720})");
  EXPECT_EQ(call("sandbox_desktop_browser_start", where).error(), "sandbox_desktop_not_ready");
  write_file(mailbox_ / "ready.json", R"({"width":1280,"height":720})");
  write_file(mailbox_ / "ended.json", R"({"reason":"user_closed"})");
  EXPECT_EQ(call("sandbox_desktop_browser_start", where).error(), "sandbox_desktop_not_ready");
  // Compared as raw bytes, so even a rewrite with the same meaning but another layout would be
  // noticed.
  EXPECT_EQ(testing::read_file(be::vm_instance_path()), paired) << "nothing was issued";
  EXPECT_FALSE(sandbox_desktop_bridge(kSession));
  fs::remove(mailbox_ / "ended.json");

  auto out = call("sandbox_desktop_browser_start", where);
  ASSERT_TRUE(out.ok) << out.error();
  const std::string code(json::parse(out.json)->as_string());
  // 64 lowercase hex digits, the form of 32 bytes.
  ASSERT_EQ(code.size(), 64u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto record = be::load_vm_browser_instance_record();
  EXPECT_FALSE(record.instance) << "the earlier pairing is dropped";
  // Only this digest is kept, so a code offered later is checked by hashing it and comparing.
  EXPECT_EQ(record.bootstrap_digest, sha256_hex_of_bytes(code));
  EXPECT_EQ(testing::read_file(be::vm_instance_path()).find(code), std::string::npos)
      << "the code itself is never stored";
  ASSERT_TRUE(record.bootstrap_expires_at);
  auto expires = parse_rfc3339(*record.bootstrap_expires_at);
  ASSERT_TRUE(expires);
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(*expires - now()).count();
  // The code lives for 300 seconds; the lower bound leaves 50 for a slow test run.
  EXPECT_GT(left, 250);
  EXPECT_LE(left, 300);
  EXPECT_TRUE(be::is_vm_bootstrap_code(code));
  // Issuing a code is not yet pairing: this stays false until the extension has used it.
  EXPECT_EQ(call("sandbox_desktop_browser_paired").json, "false");
  auto bridge = sandbox_desktop_bridge(kSession);
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->manager_base_url, "http://127.0.0.1:8787");
  EXPECT_EQ(bridge->mailbox, mailbox_);

  // A second start replaces the first code.
  auto again = call("sandbox_desktop_browser_start", where);
  ASSERT_TRUE(again.ok) << again.error();
  const std::string fresh(json::parse(again.json)->as_string());
  EXPECT_NE(fresh, code);
  // At most one code is valid at a time, so the first is dead as soon as the second is issued.
  EXPECT_FALSE(be::is_vm_bootstrap_code(code));
  EXPECT_TRUE(sandbox_desktop_bridge(kSession));
  // The replaced poller ends within a pass or two without voiding the fresh code.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(be::is_vm_bootstrap_code(fresh));

  EXPECT_TRUE(call("sandbox_desktop_discard", where).ok);
  // Otherwise a poller would go on looking into a mailbox that no longer exists.
  EXPECT_FALSE(sandbox_desktop_bridge(kSession)) << "discarding stops the bridge";
}

// An opening's checks in order: the session, the availability, the chat's bound folders, then
// the machine.
TEST_F(SandboxDesktopCommandsTest, AnOpeningChecksTheSessionAvailabilityFoldersAndMachine) {
  // Canonical, because the results are compared with resolved paths and a temporary folder may
  // itself be reached through a link.
  const fs::path base = fs::canonical(temp_path());
  // "projx" begins with the same letters as "proj" without lying inside it, so a plain text
  // comparison of the paths would wrongly accept it. "bound" exists but belongs to no chat.
  for (const char* d : {"proj/sub", "projx", "bound"}) fs::create_directories(base / d);
  write_file(base / "file.txt", "x");
  ASSERT_TRUE(wiring::register_all_app_migrations());
  {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    // The rows name a tenant, a company and users that are not inserted, so the foreign keys would
    // otherwise reject them.
    ASSERT_TRUE(c->exec("PRAGMA foreign_keys = OFF"));
    // One project with its folder, one chat bound to it that can be found by "th1" or "key1", and
    // one deleted chat that must not be found by either of its names.
    auto rows = c->exec(
        "INSERT INTO projects (id, tenant_id, company_id, slug, name, status, created_by, "
        "updated_by, created_at, updated_at, workspace_root) VALUES ('p1', 't', 'c', 'p1', 'P', "
        "'active', 'u', 'u', 'x', 'x', '" + (base / "proj").string() + "');"
        "INSERT INTO chat_threads (thread_id, source_session_key, source, title, project_id, "
        "metadata_json, created_at, updated_at) VALUES ('th1', 'key1', 'nuvra', 'T', 'p1', '{}', "
        "'x', 'x');"
        "INSERT INTO chat_threads (thread_id, source_session_key, source, title, created_at, "
        "updated_at, deleted_at) VALUES ('gone', 'gone-key', 'nuvra', 'T', 'x', 'x', 'x');");
    ASSERT_TRUE(rows) << rows.error().text();
  }
  // An empty store: the desktop component is not in it, so an opening that asks for a machine and
  // passes the other checks fails there.
  const fs::path storage_root = temp_path() / "sandbox-store";
  struct Case {
    std::string session;
    std::string folder;
    bool machine;
    std::optional<std::string> unavailable;
    std::string error;  // empty: every check passes
  };
  const std::string proj = (base / "proj").string();
  // Where a case breaks two rules, its error shows which check runs first: a relative folder with
  // a machine asked for gives the folder's error, and a 257-character session wins over both an
  // unavailable desktop and a bad folder.
  const Case cases[] = {
      {" th1 ", (base / "proj" / "sub").string(), false, {}, ""},
      {"key1", "  " + proj + "  ", false, {}, ""},
      {"th1", (base / "proj" / ".." / "proj").string(), false, {}, ""},
      {"th1", (base / "projx").string(), false, {}, "sandbox_desktop_cwd_not_bound"},
      {"th1", (base / "bound").string(), false, {}, "sandbox_desktop_cwd_not_bound"},
      {"th1", "proj/sub", false, {}, "sandbox_desktop_cwd_not_absolute"},
      {"th1", "", false, {}, "sandbox_desktop_cwd_not_absolute"},
      {"th1", (base / "missing").string(), false, {}, "sandbox_desktop_cwd_not_a_directory"},
      {"th1", (base / "file.txt").string(), false, {}, "sandbox_desktop_cwd_not_a_directory"},
      {"gone", proj, false, {}, "terminal_session_unknown"},
      {"gone-key", proj, false, {}, "terminal_session_unknown"},
      // The availability comes before the folder, the session check before both.
      {"th1", "relative", false, "sandbox_image_not_ready", "sandbox_image_not_ready"},
      {"th1", proj, true, "sandbox_desktop_not_installed", "sandbox_desktop_not_installed"},
      {std::string(257, 's'), "relative", false, "sandbox_image_not_ready",
       "terminal_session_invalid"},
      // The machine is checked last: none is made without the desktop component.
      {"th1", proj, true, {}, "sandbox_desktop_not_installed"},
      {"th1", "relative", true, {}, "sandbox_desktop_cwd_not_absolute"},
  };
  for (const Case& c : cases) {
    SandboxDesktopSessionOpenInput input{c.session, c.folder, c.machine};
    // The availability and the store are passed in, so the order of the checks can be tested on a
    // computer without a sandbox service.
    auto opening = check_desktop_opening(input, c.unavailable, storage_root);
    if (c.error.empty()) {
      ASSERT_TRUE(opening) << c.session << " " << c.folder << ": " << opening.error().text();
      // The trimmed text is kept as given: "key1" stays "key1" and is not replaced by the thread
      // id it leads to.
      EXPECT_EQ(opening->session_id, std::string(trim(c.session)));
      // "proj/../proj" comes out as the plain folder, so later steps work with one form of the
      // path.
      EXPECT_EQ(opening->workspace_root, fs::canonical(std::string(trim(c.folder))));
      EXPECT_FALSE(opening->machine);
    } else {
      ASSERT_FALSE(opening) << c.session << " " << c.folder;
      EXPECT_EQ(opening.error().text(), c.error) << c.session << " " << c.folder;
    }
  }
}

// On this computer the desktop cannot open: opening and moving answer why, keeping finds no
// desktop left to keep, and the status still shows none open.
TEST_F(SandboxDesktopCommandsTest, OpeningMovingAndKeepingRefuseWithoutADesktop) {
  // Asked directly first, so the commands can be compared with the real reason on this computer
  // instead of a fixed code.
  const auto reason = desktop_unavailable_reason();
  ASSERT_TRUE(reason) << "this computer has no sandbox service";
  const std::string open = json::write(bj::object{
      {"input", bj::object{{"sessionId", "chat-1"}, {"projectRoot", workspace_.string()}}}});
  EXPECT_EQ(call("sandbox_desktop_session_open", open).error(), *reason);
  EXPECT_EQ(call("sandbox_desktop_session_move_here", open).error(), *reason);
  const std::string keep = json::write(bj::object{
      {"input", bj::object{{"sessionId", "chat-1"},
                           {"requestId", "req-1"},
                           {"desktopSession", "udesk-0123456789abcdef"}}}});
  // The ids are well formed, so the refusal is about there being no open desktop, not about the
  // input.
  EXPECT_EQ(call("sandbox_desktop_session_keep", keep).error(), "sandbox_desktop_not_open");
  auto status = call("sandbox_desktop_session_status", R"({"input":{"sessionId":"chat-1"}})");
  ASSERT_TRUE(status.ok) << status.error();
  // The refused openings must not leave a half-made desktop behind for the chat.
  EXPECT_TRUE(json::parse(status.json)->at("desktop").is_null());
}

}  // namespace
}  // namespace nuvra::commands::sandbox
