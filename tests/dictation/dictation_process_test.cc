// local_dictation and the global dictation key of head-less nuvra_desktop, driven from outside:
// the simulated desktop and the WAV microphone live under the stand-in root, a fixture runner
// and model under the audio runtime folder (the built-in table pins no fixture digest, so a
// recording that reaches the recogniser ends "modelMissing").
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "utils/ids.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A square wave: `half_period` samples at +amplitude, then as many at -amplitude.
std::string wav_of(std::size_t samples, int amplitude, std::size_t half_period = 1) {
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
    u16(static_cast<std::uint16_t>(
        static_cast<std::int16_t>((i / half_period) % 2 ? amplitude : -amplitude)));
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
    before_start();
    start_desktop();
  }
  virtual void before_start() {}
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

// A PulseAudio daemon of the test's own (no system mode, its runtime folder under the test's
// root) with a null sink, whose monitor is the default source: what is played into the sink is
// what a program records as the default microphone.
class SoundServer {
 public:
  explicit SoundServer(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder / "runtime");
    fs::permissions(folder / "runtime", fs::perms::owner_all);
    testing::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", (folder / "runtime").string());
    env.set("HOME", folder.string());
    env.unset("PULSE_SERVER");
    pid_ = testing::spawn_program_logged(
        "/usr/bin/pulseaudio",
        {"--daemonize=no", "--system=no", "-n", "--exit-idle-time=-1", "--use-pid-file=no",
         "--disable-shm=yes", "--log-target=stderr",
         "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket().string(),
         "--load=module-null-sink sink_name=dictation_test rate=16000 channels=1"},
        (folder / "pulseaudio.log").string());
    for (int i = 0; i < 1000 && !fs::exists(socket()); ++i) std::this_thread::sleep_for(10ms);
    started_ = fs::exists(socket()) && pactl({"set-default-source", "dictation_test.monitor"}) == 0;
  }
  ~SoundServer() {
    if (player_ > 0) (void)testing::stop_program(player_, 5s);
    if (pid_ > 0) (void)testing::stop_program(pid_, 10s);
  }
  bool started() const { return started_; }
  std::string address() const { return "unix:" + socket().string(); }
  std::string log() const { return testing::read_file(folder_ / "pulseaudio.log"); }
  // Plays the WAV into the sink, over and over, until the server ends.
  void play_over_and_over(const fs::path& wav) {
    player_ = testing::spawn_program_logged(
        "/bin/sh",
        {"-c", "while paplay -s \"$0\" -d dictation_test \"$1\"; do :; done", address(),
         wav.string()},
        (folder_ / "paplay.log").string());
  }

 private:
  fs::path socket() const { return folder_ / "runtime" / "native"; }
  int pactl(std::vector<std::string> args) {
    args.insert(args.begin(), {"-s", address()});
    const pid_t pid =
        testing::spawn_program_logged("/usr/bin/pactl", args, (folder_ / "pactl.log").string());
    return pid > 0 ? testing::wait_exit_code(pid) : -1;
  }
  fs::path folder_;
  pid_t pid_ = -1;
  pid_t player_ = -1;
  bool started_ = false;
};

class DictationMicrophoneTest : public DictationProcessTest {
 protected:
  void before_start() override {
    sound_ = std::make_unique<SoundServer>(temp_path() / "sound");
    ASSERT_TRUE(sound_->started()) << "PulseAudio did not start:\n" << sound_->log();
    env_.set("PULSE_SERVER", sound_->address());
    // No recording stands in for the microphone.
    fs::remove(standin_root() / "microphone" / "input.wav");
  }
  void TearDown() override {
    DictationProcessTest::TearDown();
    sound_.reset();
  }
  std::unique_ptr<SoundServer> sound_;
};

// Held over another program's edit field, the global key records the default microphone: the
// display's level follows what is played into the sound server's sink (a tone at half of full
// scale reads about 0.7), where a silent one reads 0.
TEST_F(DictationMicrophoneTest, TheGlobalKeyRecordsTheDefaultMicrophone) {
  const fs::path tone = temp_path() / "tone.wav";
  testing::write_file(tone, wav_of(48000, 16000, 16));  // 500 Hz
  sound_->play_over_and_over(tone);
  EXPECT_EQ(answer("main", args("configureGlobal", "Alt+D")), "ok:ready");
  desktop(11);
  standin({{"standin", "press_shortcut"}, {"shortcut", "Alt+D"}});
  std::this_thread::sleep_for(1500ms);
  standin({{"standin", "press_shortcut"}, {"shortcut", "Alt+D"}, {"state", "released"}});
  std::this_thread::sleep_for(2500ms);
  const auto hud = events("nuvra-dictation-hud");
  double loudest = -1;
  for (const std::string& line : hud) {
    const bj::value state = bj::parse(line);
    if (state.at(0) == "recording" && state.at(1).is_number()) {
      loudest = std::max(loudest, state.at(1).to_number<double>());
    }
  }
  EXPECT_GT(loudest, 0.5) << testing::read_file(log_) << "\n" << sound_->log();
  EXPECT_LT(loudest, 0.9);
  // The microphone worked: the session went on to the recogniser, whose model is missing.
  EXPECT_EQ(std::find(hud.begin(), hud.end(), R"(["microphone",0E0])"), hud.end());
  EXPECT_NE(std::find(hud.begin(), hud.end(), R"(["modelMissing",0E0])"), hud.end());
}

}  // namespace
}  // namespace nuvra
