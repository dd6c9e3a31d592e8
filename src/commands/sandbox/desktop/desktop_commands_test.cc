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
#include "domain/browser_extension/invocations/invocation_store.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::write_file;

constexpr std::string_view kSession = "desk-0001";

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
  ~FixtureDesktop() {
    stop_ = true;
    thread_.join();
  }
  int handled() const { return handled_; }

 private:
  void run() {
    while (!stop_) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(mailbox_, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("req-") || !name.ends_with(".json") || name.size() != 25) continue;
        const std::string text = testing::read_file(entry.path());
        fs::remove(entry.path(), ec);
        auto request = json::parse(text);
        respond_(mailbox_, name.substr(4, 16), request->as_object());
        ++handled_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  fs::path mailbox_;
  Responder respond_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> handled_ = 0;
  std::thread thread_;
};

void answer(const fs::path& mailbox, const std::string& digits, const bj::object& reply) {
  // Written beside and moved, as the desktop does.
  write_file(mailbox / ("res-" + digits + ".json.part"), json::write(reply));
  fs::rename(mailbox / ("res-" + digits + ".json.part"), mailbox / ("res-" + digits + ".json"));
}

std::uint64_t number(const std::string& digits) { return std::stoull(digits, nullptr, 16); }

class SandboxDesktopCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    workspace_ = temp_path() / "workspace";
    mailbox_ = workspace_ / ".nuvra" / "vm-desktop" / std::string(kSession);
    fs::create_directories(mailbox_);
    write_file(mailbox_ / "ready.json", R"({"width":1280,"height":720})");
  }

  testing::CommandOutcome exchange(const bj::value& request, std::uint64_t timeout = 5000) {
    bj::object input{{"workspaceRoot", workspace_.string()},
                     {"session", kSession},
                     {"request", request},
                     {"timeoutMs", timeout}};
    return call("sandbox_desktop_exchange", json::write(bj::object{{"input", input}}));
  }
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

TEST_F(SandboxDesktopCommandsTest, AScreenshotComesBackWithItsFrameCopiedToTheHost) {
  FixtureDesktop desktop(
      mailbox_, [](const fs::path& mailbox, const std::string& digits, const bj::object& request) {
        EXPECT_EQ(request.at("op"), "screenshot");
        EXPECT_FALSE(request.contains("id")) << "the number is the file name, not a key";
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
  EXPECT_EQ(result.at("width"), 64);
  EXPECT_EQ(result.at("height"), 48);
  EXPECT_EQ(result.at("pid"), 4242);
  EXPECT_FALSE(result.contains("error"));
  const fs::path frame(std::string(result.at("framePath").as_string()));
  EXPECT_EQ(frame.parent_path(), sandbox_desktop_runtime_dir(kSession));
  EXPECT_EQ(testing::read_file(frame), real_png(64, 48));
  // The frame's name is the request's number; the answer was consumed.
  const std::string name = frame.filename().string();
  ASSERT_EQ(name.size(), 26u);
  EXPECT_TRUE(name.starts_with("frame-") && name.ends_with(".png"));
  EXPECT_FALSE(fs::exists(mailbox_ / ("res-" + name.substr(6, 16) + ".json")));
  EXPECT_EQ(json::write(bj::value(result)).find("null"), std::string::npos);
}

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
         answer(m, d, {{"id", number(d)}, {"ok", false}, {"error", "Bad Code"}});
       },
       R"({"ok":false,"error":"failed"})"},
      {"code too long",
       [](auto& m, auto& d) {
         answer(m, d, {{"id", number(d)}, {"ok", false}, {"error", std::string(41, 'a')}});
       },
       R"({"ok":false,"error":"failed"})"},
      {"other id",
       [](auto& m, auto& d) {
         answer(m, d, {{"id", number(d) + 1}, {"ok", true}});
       },
       R"({"ok":false,"error":"sandbox_desktop_answer_invalid"})"},
      {"not json", [](auto& m, auto& d) { write_file(m / ("res-" + d + ".json"), "{cut"); },
       R"({"ok":false,"error":"sandbox_desktop_answer_invalid"})"},
      {"frame of another request",
       [](auto& m, auto& d) {
         answer(m, d, {{"id", number(d)}, {"ok", true}, {"frame", "frame-0000000000000001.png"}});
       },
       R"({"ok":false,"error":"sandbox_desktop_answer_invalid"})"},
      {"frame not a picture",
       [](auto& m, auto& d) {
         write_file(m / ("frame-" + d + ".png"), "\x89PNG\r\n\x1a\n broken");
         answer(m, d, {{"id", number(d)}, {"ok", true}, {"frame", "frame-" + d + ".png"}});
       },
       R"({"ok":false,"error":"sandbox_desktop_frame_invalid"})"},
      {"frame missing",
       [](auto& m, auto& d) {
         answer(m, d, {{"id", number(d)}, {"ok", true}, {"frame", "frame-" + d + ".png"}});
       },
       R"({"ok":false,"error":"sandbox_desktop_frame_invalid"})"},
      {"pid too large",
       [](auto& m, auto& d) {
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
    FixtureDesktop desktop(mailbox_, [&c](const fs::path& m, const std::string& d,
                                          const bj::object&) { c.reply(m, d); });
    auto out = exchange(bj::object{{"op", "click"}, {"x", 3}, {"y", 4}});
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
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(testing::names_in(mailbox_), std::set<std::string>{"ready.json"})
      << "the unanswered request is deleted";
}

TEST_F(SandboxDesktopCommandsTest, ADesktopThatEndsStopsTheWaitAndRefusesNewRequests) {
  std::thread ender([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    write_file(mailbox_ / "ended.json", R"({"reason":"idle_timeout"})");
  });
  auto out = exchange(bj::object{{"op", "type"}, {"text", "hi"}}, 60000);
  ender.join();
  ASSERT_TRUE(out.ok) << out.error();
  EXPECT_EQ(out.json, R"({"ok":false,"error":"sandbox_desktop_ended"})");
  const auto before = testing::names_in(mailbox_);
  auto again = exchange(bj::object{{"op", "type"}, {"text", "hi"}});
  EXPECT_EQ(again.json, R"({"ok":false,"error":"sandbox_desktop_ended"})");
  EXPECT_EQ(testing::names_in(mailbox_), before) << "an ended desktop gets no new request file";
}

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
      {"recovered too many", std::nullopt,
       R"({"recovered":{"dir":"Recovered/2026-01-31_235959","files":1000001,"skipped":0}})",
       R"({"state":"ended","reason":"ended"})"},
  };
  for (const auto& c : cases) {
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
  fs::create_symlink(temp_path() / "elsewhere.json", mailbox_ / "ready.json");
  EXPECT_EQ(state(), R"({"state":"starting"})");
  // Before the desktop made its mailbox.
  fs::remove_all(mailbox_);
  EXPECT_EQ(state(), R"({"state":"starting"})");
}

TEST_F(SandboxDesktopCommandsTest, OnlyTheNewestFramesStayOnTheHost) {
  const fs::path runtime = sandbox_desktop_runtime_dir(kSession);
  fs::create_directories(runtime);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 25; ++i) {
    const fs::path p = runtime / ("frame-old-" + std::to_string(i) + ".png");
    write_file(p, "x");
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
  EXPECT_TRUE(names.contains(kept.filename().string()));
  EXPECT_FALSE(names.contains("frame-old-5.png")) << "the oldest go first";
  EXPECT_TRUE(names.contains("frame-old-24.png"));
}

TEST_F(SandboxDesktopCommandsTest, DiscardRemovesTheMailboxAndTheHostCopiesButFollowsNoLink) {
  fs::create_directories(sandbox_desktop_runtime_dir(kSession));
  write_file(sandbox_desktop_runtime_dir(kSession) / "frame-1.png", "x");
  auto out =
      call("sandbox_desktop_discard",
           json::write(bj::object{{"workspaceRoot", workspace_.string()}, {"session", kSession}}));
  ASSERT_TRUE(out.ok) << out.error();
  EXPECT_EQ(out.json, "null");
  EXPECT_FALSE(fs::exists(mailbox_));
  EXPECT_FALSE(fs::exists(sandbox_desktop_runtime_dir(kSession)));
  EXPECT_TRUE(fs::exists(workspace_ / ".nuvra" / "vm-desktop"));

  // A ".nuvra" that links elsewhere: the mailbox behind it stays.
  const fs::path elsewhere = temp_path() / "elsewhere";
  fs::create_directories(elsewhere / "vm-desktop" / std::string(kSession));
  fs::remove_all(workspace_ / ".nuvra");
  fs::create_directory_symlink(elsewhere, workspace_ / ".nuvra");
  out =
      call("sandbox_desktop_discard",
           json::write(bj::object{{"workspaceRoot", workspace_.string()}, {"session", kSession}}));
  ASSERT_TRUE(out.ok) << out.error();
  EXPECT_TRUE(fs::exists(elsewhere / "vm-desktop" / std::string(kSession)));
}

TEST_F(SandboxDesktopCommandsTest, AStatusSaysWhyTheDesktopIsNotAvailableAndLeavesOutAbsentKeys) {
  auto out = call("sandbox_desktop_session_status", R"({"input":{"sessionId":" chat-1 "}})");
  ASSERT_TRUE(out.ok) << out.error();
  auto status = json::parse(out.json)->as_object();
  EXPECT_EQ(status.at("available"), false);
  // This computer has no sandbox service: the readiness code comes first.
  ASSERT_TRUE(status.at("reason").is_string());
  EXPECT_TRUE(status.at("reason").as_string().starts_with("sandbox_"));
  EXPECT_TRUE(status.at("desktop").is_null()) << "the key is always there";
  EXPECT_EQ(status.at("openElsewhere"), false);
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
  ~FixtureVmBrowser() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    namespace be = domain::browser_extension;
    while (!stop_) {
      if (auto next = be::next_pending_browser_extension_invocation("vm_browser", {})) {
        if (be::acknowledge_browser_extension_invocation(next->invocation_id)) answer_(*next);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  Answer answer_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST_F(SandboxDesktopCommandsTest, TheVmBrowserRunsOneCapabilityAndItsScreenshotLandsOnTheHost) {
  namespace be = domain::browser_extension;
  write_file(data_dir() / "state" / "extension" / "vm_instance.json",
             R"({"instance":{"sessionDigest":"d","pairedAt":"2026-01-01T00:00:00Z"}})");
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
  ASSERT_EQ(outcome.at("ok"), true) << shot.json;
  const auto& result = outcome.at("result").as_object();
  EXPECT_EQ(result.at("width"), 20);
  EXPECT_EQ(result.at("title"), "A");
  const fs::path frame(std::string(result.at("framePath").as_string()));
  EXPECT_EQ(frame.parent_path(),
            sandbox_desktop_runtime_dir("udesk-00112233aabbccdd") / "browser-captures");
  EXPECT_EQ(testing::read_file(frame), real_png(20, 10));
  EXPECT_EQ(result.find("screenshot"), result.end()) << "the picture is not sent back inline";

  auto typed = call("sandbox_desktop_browser_invoke",
                    R"({"input":{"capabilityId":"browser.type","url":"https://a.example/",)"
                    R"("input":{"text":"hi","taskLease":"forged"},"timeoutMs":20000}})");
  ASSERT_TRUE(typed.ok) << typed.error();
  EXPECT_EQ(typed.json, R"({"error":{"code":"element_missing"},"ok":false,"status":"failed"})");

  auto observed = call("sandbox_desktop_browser_invoke",
                       R"({"input":["browser.observe",null,"https://a.example/",3,20000]})");
  ASSERT_TRUE(observed.ok) << observed.error();
  auto big = json::parse(observed.json)->as_object();
  EXPECT_EQ(big.at("result").at("truncated"), true);
  EXPECT_EQ(big.at("result").at("text").as_string().size(), 60000u);

  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].at("input"), (bj::object{{"text", "hi"}, {"confirmed", true}}))
      << "typing is confirmed and the lease dropped";
  EXPECT_EQ(requests[0].at("connection"), "vm-desktop-udesk-00112233aabbccdd");
  EXPECT_EQ(requests[2].at("connection"), "default");
  EXPECT_EQ(requests[2].at("target"), (bj::object{{"url", "https://a.example/"}, {"tabId", 3}}));
}

}  // namespace
}  // namespace nuvra::commands::sandbox
