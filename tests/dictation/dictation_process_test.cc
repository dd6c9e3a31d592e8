// local_dictation and the global dictation key of head-less nuvra_desktop, driven from outside:
// the simulated desktop and the WAV microphone live under the stand-in root, a fixture runner
// and model under the audio runtime folder (the built-in table pins no fixture digest, so a
// recording that reaches the recogniser ends "modelMissing").
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "utils/ids.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string wav_of(std::size_t samples, int amplitude) {
  std::string out = "RIFF";
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  };
  u32(36 + 2 * samples);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out += "data";
  u32(2 * samples);
  for (std::size_t i = 0; i < samples; ++i) {
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(i % 2 ? amplitude : -amplitude)));
  }
  return out;
}

class DictationProcessTest : public testing::DesktopChannelTest {
 protected:
  DictationProcessTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    const fs::path audio = temp_path() / "audio";
    env_.set("NUVRA_AUDIO_RUNTIME_DIR", audio.string());
    testing::write_file(audio / "bin" / "whisper-cpp" / "whisper-cli", "#!/bin/sh\nexit 0\n");
    fs::permissions(audio / "bin" / "whisper-cpp" / "whisper-cli", fs::perms::owner_all);
    testing::write_file(audio / "models" / "whisper" / "base" / "ggml-base.bin", "weights");
    microphone(wav_of(32000, 8000));
    desktop(7);
    start_desktop();
  }
  void desktop(int foreground, const std::string& extra = "") {
    testing::write_file(
        standin_root() / "dictation" / "desktop.json",
        R"({"foreground":)" + std::to_string(foreground) + extra +
            R"(,"windows":[{"handle":7,"label":"main"},{"handle":8,"label":"nuvra-chat-window"},)"
            R"({"handle":11,"pid":500,"focus":12,"rect":[0,0,800,600]}],)"
            R"("controls":[{"handle":12,"pid":500,"className":"Edit","selection":196611}]})");
  }
  void microphone(const std::string& wav) {
    testing::write_file(standin_root() / "microphone" / "input.wav", wav);
  }
  bj::object args(std::string_view action, std::string session, std::string language = "") {
    bj::object a{{"action", action}, {"sessionId", session}};
    if (!language.empty()) a["language"] = language;
    return a;
  }
  std::string answer(std::string_view window, bj::object a) {
    auto got = channel().call(++id_, window, "local_dictation", std::move(a));
    if (!got) return "<no answer>";
    const auto& o = got->as_object();
    if (o.at("ok").as_bool()) return "ok:" + std::string(o.at("value").as_string());
    return o.at("error").is_string() ? std::string(o.at("error").as_string())
                                     : bj::serialize(o.at("error"));
  }
  bj::value standin(bj::object request) {
    request["id"] = ++id_;
    EXPECT_TRUE(channel().send(request));
    const int id = id_;
    auto got = channel().next([id](const bj::object& o) {
      const auto* v = o.if_contains("id");
      return v && v->is_int64() && v->as_int64() == id;
    });
    if (!got) return nullptr;
    return got->as_object().contains("value") ? got->at("value") : bj::value(nullptr);
  }
  std::vector<std::string> events(std::string_view name, std::chrono::milliseconds settle = 300ms) {
    (void)channel().next([](const bj::object&) { return false; }, settle);
    std::vector<std::string> out;
    for (const bj::value& line : channel().seen) {
      const auto* event = line.as_object().if_contains("event");
      if (event && event->is_string() && event->as_string() == name) {
        out.push_back(bj::serialize(line.at("payload")));
      }
    }
    return out;
  }
};

TEST_F(DictationProcessTest, ChecksBeforeAnySession) {
  const std::string id = new_uuid_v4();
  struct Case {
    std::string window;
    bj::object args;
    std::string expected;
  };
  const Case cases[] = {
      {"main", args("start", id, std::string(36, 'a')), "unsupportedLanguage"},
      {"main", args("start", id, "zh_CN"), "unsupportedLanguage"},
      {"main", args("start", "not-a-uuid"), "unavailable"},
      {"main", args("finish", id), "unavailable"},
      {"main", args("cancel", id), "ok:"},
      {"main", args("pause", id), "unavailable"},
      {"main", args("configureGlobal", "Ctrl+Shift+Alt+Super+Space+Longer"), "unavailable"},
      {"main", args("configureGlobal", "Ctrl Space"), "unavailable"},
      // The language is checked before the session id.
      {"main", args("start", "not-a-uuid", "zh_CN"), "unsupportedLanguage"},
      {"main", args("Start", id), "unavailable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer(c.window, c.args), c.expected) << c.window << " " << bj::serialize(c.args);
  }
  // 35 characters of language pass the check (the session then starts).
  EXPECT_EQ(answer("main", args("start", id, std::string(35, 'a'))), "ok:");
  EXPECT_EQ(answer("main", args("cancel", id)), "ok:");
}

TEST_F(DictationProcessTest, WindowSessionFinishBusyAndCancel) {
  const std::string id = new_uuid_v4();
  ASSERT_EQ(answer("main", args("start", id, "en")), "ok:");
  EXPECT_EQ(answer("main", args("start", new_uuid_v4())), "busy");
  std::this_thread::sleep_for(300ms);
  // The recording reaches the recogniser, whose fixture model the built-in table does not pin.
  EXPECT_EQ(answer("main", args("finish", id)), "modelMissing");
  EXPECT_EQ(answer("main", args("finish", id)), "unavailable");
  const auto hud = events("nuvra-dictation-hud");
  ASSERT_FALSE(hud.empty());
  EXPECT_EQ(hud.front(), R"(["preparing",0E0])");
  EXPECT_EQ(hud.back(), R"(["idle",0E0])");

  const std::string cancelled = new_uuid_v4();
  ASSERT_EQ(answer("main", args("start", cancelled)), "ok:");
  EXPECT_EQ(answer("main", args("cancel", cancelled)), "ok:");
  // Once cancelled the session is gone; a new one may start.
  std::this_thread::sleep_for(200ms);
  const std::string silent = new_uuid_v4();
  microphone(wav_of(0, 0));
  ASSERT_EQ(answer("main", args("start", silent)), "ok:");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(answer("main", args("finish", silent)), "noSpeech");
}

TEST_F(DictationProcessTest, TheDisplayWindowIsClickThroughAndHiddenAfterwards) {
  const std::string id = new_uuid_v4();
  ASSERT_EQ(answer("main", args("start", id)), "ok:");
  std::this_thread::sleep_for(200ms);
  // Another window comes to the front: the session ends cancelled.
  desktop(11);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(answer("main", args("finish", id)), "unavailable") << "the session had already ended";
  const bj::value windows = standin({{"standin", "windows"}});
  bool found = false;
  for (const bj::value& w : windows.as_array()) {
    if (w.at("label") != "dictation-hud") continue;
    found = true;
    EXPECT_EQ(w.at("ignoreCursorEvents"), true);
    EXPECT_EQ(w.at("visible"), false);
    EXPECT_EQ(w.at("focused"), false);
  }
  EXPECT_TRUE(found) << bj::serialize(windows);
}

TEST_F(DictationProcessTest, GlobalKeyOverOurWindowAndOverAnotherProgram) {
  EXPECT_EQ(answer("main", args("configureGlobal", "Option+D")), "ok:ready");
  EXPECT_EQ(answer("main", args("configureGlobal", "Alt+D")), "ok:ready");
  const auto has = [&](std::string_view key) {
    const bj::value listed = standin({{"standin", "shortcuts"}});
    for (const bj::value& v : listed.as_array()) {
      if (v == bj::value(key)) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("Alt+D"));
  // Over our own window: "start" after the hold settles, then "release".
  ASSERT_TRUE(standin({{"standin", "press_shortcut"}, {"shortcut", "Alt+D"}}).is_bool());
  std::this_thread::sleep_for(400ms);
  standin({{"standin", "press_shortcut"}, {"shortcut", "Alt+D"}, {"state", "released"}});
  EXPECT_EQ(events("nuvra-dictation-hotkey"),
            (std::vector<std::string>{R"("start")", R"("release")"}));
  // Over another program's edit field: an external session shows the display; the fixture
  // model is not installed for the runtime, so the display repeats "modelMissing".
  desktop(11);
  standin({{"standin", "press_shortcut"}, {"shortcut", "Alt+D"}});
  std::this_thread::sleep_for(700ms);
  standin({{"standin", "press_shortcut"}, {"shortcut", "Alt+D"}, {"state", "released"}});
  std::this_thread::sleep_for(2500ms);
  const auto hud = events("nuvra-dictation-hud");
  EXPECT_NE(std::find(hud.begin(), hud.end(), R"(["modelMissing",0E0])"), hud.end());
  EXPECT_EQ(hud.back(), R"(["idle",0E0])");
  EXPECT_FALSE(fs::exists(standin_root() / "dictation" / "typed.jsonl"));
  // Turning the key off removes it.
  EXPECT_EQ(answer("main", args("configureGlobal", "off")), "ok:off");
  EXPECT_FALSE(has("Alt+D"));
  standin({{"standin", "inject_shortcut_conflict"}, {"shortcut", "Ctrl+Alt+V"}});
  EXPECT_EQ(answer("main", args("configureGlobal", "Ctrl+Alt+V")), "ok:shortcutConflict");
  EXPECT_FALSE(has("Ctrl+Alt+V"));
}

}  // namespace
}  // namespace nuvra
