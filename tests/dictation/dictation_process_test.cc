// local_dictation and the global dictation key of head-less nuvra_desktop, driven from outside:
// the simulated desktop and the WAV microphone live under the stand-in root, a fixture runner
// and model under the audio runtime folder (the built-in table pins no fixture digest, so a
// recording that reaches the recogniser ends "modelMissing").
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "domain/dictation/text_target.h"
#include "platform/desktop_accessibility.h"
#include "platform/desktop_windows/desktop_windows.h"
#include "platform/desktop_windows/dictation_display.h"
#include "platform/dictation_desktop.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/polling.h"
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

// A key whose registration fails with no other program holding it (no X11 display, a key the
// keyboard lacks) is unavailable, not a conflict, and stays unregistered.
TEST_F(DictationProcessTest, GlobalKeyThatCannotBeRegisteredIsUnavailable) {
  const auto has = [&](std::string_view key) {
    const bj::value listed = standin({{"standin", "shortcuts"}});
    return listed.is_array() && std::find(listed.as_array().begin(), listed.as_array().end(),
                                          bj::value(key)) != listed.as_array().end();
  };
  for (const char* key : {"F5", "Ctrl+Alt+D"}) {
    standin({{"standin", "inject_shortcut_failure"},
             {"shortcut", key},
             {"error", "global shortcuts need an X11 display"}});
    EXPECT_EQ(answer("main", args("configureGlobal", key)), "ok:unavailable") << key;
    EXPECT_FALSE(has(key)) << key;
  }
  // A key another program holds is still a conflict.
  standin({{"standin", "inject_shortcut_conflict"}, {"shortcut", "Ctrl+Alt+V"}});
  EXPECT_EQ(answer("main", args("configureGlobal", "Ctrl+Alt+V")), "ok:shortcutConflict");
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
  std::string log() const {
    return testing::read_file(folder_ / "pulseaudio.log") +
           testing::read_file(folder_ / "paplay.log");
  }
  // Plays the WAV into the sink, over and over, until the server ends; whether the server
  // took the playing stream within a few seconds. The player asks for a short latency, or the
  // sink (and so its monitor) would render seconds at a time.
  bool play_over_and_over(const fs::path& wav) {
    player_ = testing::spawn_program_logged(
        "/bin/sh",
        {"-c",
         "while /usr/bin/paplay --latency-msec=20 -s \"$0\" -d dictation_test \"$1\"; do :; done",
         address(), wav.string()},
        (folder_ / "paplay.log").string());
    const fs::path listed = folder_ / "sink-inputs.txt";
    for (int i = 0; i < 50; ++i) {
      fs::remove(listed);
      if (pactl({"list", "short", "sink-inputs"}, listed) == 0 &&
          !testing::read_file(listed).empty()) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  fs::path socket() const { return folder_ / "runtime" / "native"; }
  int pactl(std::vector<std::string> args, const fs::path& out = {}) {
    args.insert(args.begin(), {"-s", address()});
    const pid_t pid = testing::spawn_program_logged(
        "/usr/bin/pactl", args, (out.empty() ? folder_ / "pactl.log" : out).string());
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
  ASSERT_TRUE(sound_->play_over_and_over(tone)) << sound_->log();
  EXPECT_EQ(answer("main", args("configureGlobal", "Alt+D")), "ok:ready");
  desktop(11);
  standin({{"standin", "press_shortcut"}, {"shortcut", "Alt+D"}});
  // A fresh sound server takes a second or so to feed the first stream that records its
  // monitor; the key is held long enough for that.
  std::this_thread::sleep_for(3500ms);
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
  std::string shown;
  for (const std::string& line : hud) shown += line + "\n";
  EXPECT_GT(loudest, 0.5) << shown << testing::read_file(log_) << "\n" << sound_->log();
  EXPECT_LT(loudest, 0.9);
  // The microphone worked: the session went on to the recogniser, whose model is missing.
  EXPECT_EQ(std::find(hud.begin(), hud.end(), R"(["microphone",0E0])"), hud.end());
  EXPECT_NE(std::find(hud.begin(), hud.end(), R"(["modelMissing",0E0])"), hud.end()) << shown;
}

// On the X display with its accessibility bus: another program's form whose "Name" field has
// the keyboard focus, and no simulated desktop.
class DictationDisplayTest : public DictationMicrophoneTest {
 protected:
  // Read before the fixture drops it.
  DictationDisplayTest() {
    if (const char* display = std::getenv("DISPLAY")) display_ = display;
  }
  void before_start() override {
    DictationMicrophoneTest::before_start();
    ASSERT_FALSE(display_.empty()) << "run under scripts/with-xvfb";
    env_.set("DISPLAY", display_);  // the program is to reach the form
    fs::remove(standin_root() / "dictation" / "desktop.json");
    out_ = temp_path() / "typed.txt";
    env_.set("GUI_PROBE_OUT", out_.string());
    probe_ =
        testing::spawn_program_logged(NUVRA_GUI_PROBE, {}, (temp_path() / "probe.log").string());
    ASSERT_GT(probe_, 0);
    // The form's window, given the input focus as a window manager would give it (again until
    // it takes it: a window not yet mapped refuses it).
    ASSERT_TRUE(testing::eventually([&] {
      for (platform::WindowHandle w : platform::top_level_windows()) {
        if (platform::window_process_id(w) == static_cast<std::uint32_t>(probe_) &&
            platform::window_title(w) == "Probe Form") {
          window_ = w;
        }
      }
      if (window_ == 0 || !platform::set_foreground_window(window_)) return false;
      const auto focused = platform::focused_text_element(probe_);
      return focused && focused->editable;
    })) << "the form's field did not take the focus";
  }
  void TearDown() override {
    if (probe_ > 0) (void)testing::stop_program(probe_, 5s);
    DictationMicrophoneTest::TearDown();
  }
  std::string display_;
  fs::path out_;
  pid_t probe_ = -1;
  platform::WindowHandle window_ = 0;
};

// The global key held over the form's field starts a session for it: the display shows, the
// default microphone is recorded and the recording goes to the recogniser (whose model is
// missing here, so nothing is typed).
TEST_F(DictationDisplayTest, TheGlobalKeyOverAnotherProgramsFieldRecordsForIt) {
  const fs::path tone = temp_path() / "tone.wav";
  testing::write_file(tone, wav_of(48000, 16000, 16));
  ASSERT_TRUE(sound_->play_over_and_over(tone)) << sound_->log();
  EXPECT_EQ(answer("main", args("configureGlobal", "Alt+D")), "ok:ready");
  standin({{"standin", "press_shortcut"}, {"shortcut", "Alt+D"}});
  std::this_thread::sleep_for(3500ms);
  standin({{"standin", "press_shortcut"}, {"shortcut", "Alt+D"}, {"state", "released"}});
  std::this_thread::sleep_for(2500ms);
  const auto hud = events("nuvra-dictation-hud");
  std::string shown;
  for (const std::string& line : hud) shown += line + "\n";
  ASSERT_FALSE(hud.empty()) << "no session started over the form\n" << testing::read_file(log_);
  EXPECT_EQ(hud.front(), R"(["preparing",0E0])") << shown;
  EXPECT_NE(std::find(hud.begin(), hud.end(), R"(["modelMissing",0E0])"), hud.end()) << shown;
  EXPECT_EQ(hud.back(), R"(["idle",0E0])") << shown;
  EXPECT_FALSE(fs::exists(out_));
}

// The text target on the display: the focused field is found through the accessibility tree,
// the text is typed into it through XTest, and a moved caret makes it no target any more.
TEST_F(DictationDisplayTest, TheFocusedFieldIsFoundAndTypedInto) {
  platform::use_dictation_desktop(&platform::display_dictation_desktop());
  // Only the program under test may lay out a desktop of its own; this process asks the display.
  const auto target =
      domain::dictation::find_dictation_target(static_cast<platform::NativeWindowHandle>(window_));
  ASSERT_TRUE(target) << "no text target in the form";
  EXPECT_TRUE(domain::dictation::type_into_dictation_target(*target, "Grace Hopper, 1906"));
  EXPECT_TRUE(testing::eventually([&] { return testing::read_file(out_) == "Grace Hopper, 1906"; }))
      << testing::read_file(out_);
  // Typing moved the caret: the stored target is stale and nothing more is typed.
  EXPECT_FALSE(domain::dictation::dictation_target_still_focused(*target));
  EXPECT_FALSE(domain::dictation::type_into_dictation_target(*target, " again"));
  // A fresh target types again, a letter no key of the keyboard carries too.
  const auto again =
      domain::dictation::find_dictation_target(static_cast<platform::NativeWindowHandle>(window_));
  ASSERT_TRUE(again);
  EXPECT_TRUE(domain::dictation::type_into_dictation_target(*again, " caf\u00e9"));
  EXPECT_TRUE(testing::eventually([&] {
    return testing::read_file(out_) == "Grace Hopper, 1906 caf\u00e9";
  })) << testing::read_file(out_);
  platform::use_dictation_desktop(nullptr);
}

}  // namespace
}  // namespace nuvra
