// Dictation sessions over the simulated desktop, the WAV microphone and the fixture runner.
#include "domain/dictation/session.h"

#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_lifecycle/fake_desktop_shell.h"
#include "domain/dictation/testdata/dictation_fixture.h"
#include "platform/override.h"
#include "utils/ids.h"
#include "utils/runtime.h"

namespace nuvra::domain::dictation {
namespace {

using namespace fixture;
using namespace std::chrono_literals;
using desktop_lifecycle::ShortcutState;

// Another program's window 11 with an edit control 12 focused; our own window 7 is "main".
std::string desktop_with(std::uint64_t foreground, std::uint64_t selection = 196611,
                         const std::string& keys = "[]") {
  // The selection is the part a test changes to move the caret; the keys list says which keys are
  // down when the session looks.
  return R"({"foreground":)" + std::to_string(foreground) + R"(,"keysDown":)" + keys +
         R"(,"windows":[{"handle":11,"pid":500,"focus":12,"rect":[0,0,800,600]},)"
         R"({"handle":7,"label":"main"}],"controls":[{"handle":12,"pid":500,)"
         R"("className":"Edit","selection":)" +
         std::to_string(selection) + "}]}";
}

// Each test begins with a working runner, a model, a recording with speech and another program's
// edit field in front. Tests then change one of these while a session runs or before it starts.
class DictationSessionTest : public DictationFixture {
 public:
  void SetUp() override {
    DictationFixture::SetUp();
    install_runner();
    install_model();
    mode("text", "typed by voice");
    microphone(speech(48000));
    desktop(desktop_with(11));
    shell_->monitors = {{0, 0, 1920, 1040, 1.0}};
  }
  void TearDown() override {
    // The session registry and the key registration belong to the whole process. Both must be
    // empty before the next test, which has a shell of its own.
    wait_idle();
    (void)configure_dictation_hotkey(shell_, "off", "");
  }
  void desktop(const std::string& json) {
    write_file(standin_root() / "dictation" / "desktop.json", json);
  }
  void microphone(const std::vector<std::int16_t>& samples) {
    fs::create_directories(standin_root() / "microphone");
    ASSERT_TRUE(write_dictation_wav(standin_root() / "microphone" / "input.wav", samples));
  }
  std::string typed() const {
    return testing::read_file_if_present(standin_root() / "dictation" / "typed.jsonl").value_or("");
  }
  // True when the running session ended within `limit`.
  bool wait_idle(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Polls the registry, since a typing session has no finished end to wait on. A session leaves
    // the registry only when its result is settled, so the typed text and the runner's log can be
    // read afterwards.
    while (active_dictation_id()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // The states the display was sent, in order, with repeats in a row folded into one: the level
  // updates alone send "recording" many times.
  std::vector<std::string> hud_states() {
    std::lock_guard lock(shell_->mutex);
    std::vector<std::string> out;
    for (const auto& e : shell_->window_events) {
      if (e.label != "dictation-hud") continue;
      // The state begins at the third character and ends before the next quote, so a payload
      // beginning ["recording" gives recording.
      const std::string state = e.payload.substr(2, e.payload.find('"', 2) - 2);
      if (out.empty() || out.back() != state) out.push_back(state);
    }
    return out;
  }
  std::vector<std::string> window_events(const std::string& label) {
    std::lock_guard lock(shell_->mutex);
    std::vector<std::string> out;
    for (const auto& e : shell_->window_events) {
      if (e.label == label) out.push_back(e.event + " " + e.payload);
    }
    return out;
  }
  // A session started by our own window 7, which returns its text instead of typing it. The id
  // given here gets the prefix "main/".
  DictationRequest window_request(std::string id) {
    return {shell_, "main/" + id, "en", new_dictation_state(), 7, false};
  }
  // The handler is copied under the shell's lock and called without it, because it sends events
  // through the same shell. A shortcut that is not registered throws at the lookup and fails the
  // test.
  void press(const std::string& shortcut, ShortcutState state) {
    desktop_lifecycle::ShortcutHandler handler;
    {
      std::lock_guard lock(shell_->mutex);
      handler = shell_->shortcuts.at(shortcut);
    }
    handler(shortcut, state);
  }

  std::shared_ptr<desktop_lifecycle::FakeDesktopShell> shell_ =
      std::make_shared<desktop_lifecycle::FakeDesktopShell>();
  // Declared before the override that refers to it, so it is built first and destroyed last.
  PinnedTable pinned_ = table();
  platform::ScopedOverride<const audio_runtime::AudioArtifactTableProvider> table_{pinned_};
};

TEST_F(DictationSessionTest, HeldKeyTypesTheTranscriptIntoTheFocusedField) {
  ASSERT_EQ(configure_dictation_hotkey(shell_, "Ctrl+Shift+D", "de-DE"), "ready");
  press("Ctrl+Shift+D", ShortcutState::kPressed);
  ASSERT_TRUE(active_dictation_id());
  EXPECT_TRUE(active_dictation_id()->starts_with("external/"));
  // "external/" has 9 characters; the rest is the UUID.
  EXPECT_TRUE(is_uuid(active_dictation_id()->substr(9)));
  press("Ctrl+Shift+D", ShortcutState::kPressed);  // key repeat: nothing new
  // Longer than the 240 ms the key must be held, so some time is left for recording before the
  // release.
  std::this_thread::sleep_for(700ms);
  press("Ctrl+Shift+D", ShortcutState::kReleased);
  ASSERT_TRUE(wait_idle());
  EXPECT_NE(typed().find(R"("text":"typed by voice")"), std::string::npos) << typed();
  EXPECT_EQ(hud_states(),
            (std::vector<std::string>{"preparing", "recording", "transcribing", "idle"}));
  const auto made = runs();
  ASSERT_EQ(made.size(), 1u);
  // The region is dropped on the way to the runner: "de-DE" arrives as "de".
  EXPECT_EQ(made[0][9], "de");
  // The recording was kept whole: the WAV whisper-cli read is gone with the work folder.
  EXPECT_FALSE(work_dirs_left());
}

TEST_F(DictationSessionTest, NoEditableFieldCancelsAtOnceWithoutADisplay) {
  // Two desktops without a field to type into: one whose edit control has a style that rules it
  // out, and one whose window has no focused control.
  for (const std::string& model :
       {std::string(R"({"foreground":11,"windows":[{"handle":11,"pid":500,"focus":12}],)"
                    R"("controls":[{"handle":12,"pid":500,"className":"Edit","style":32}]})"),
        std::string(R"({"foreground":11,"windows":[{"handle":11,"pid":500}]})")}) {
    desktop(model);
    auto started =
        start_dictation_session({shell_, "external/x", "", new_dictation_state(), 11, true});
    ASSERT_TRUE(started);
    // The session ended before the microphone was opened, so the started end carries the final
    // result.
    EXPECT_EQ(started->get().error(), "cancelled");
    ASSERT_TRUE(wait_idle());
  }
  // The target is looked up before the display is shown and before anything is transcribed, so
  // neither has left a trace.
  EXPECT_TRUE(hud_states().empty());
  EXPECT_TRUE(runs().empty());
}

TEST_F(DictationSessionTest, WindowSessionReturnsTheTextOnFinish) {
  desktop(desktop_with(7));
  const std::string id = new_uuid_v4();
  auto started = start_dictation_session(window_request(id));
  ASSERT_TRUE(started);
  // An empty text says that the microphone runs; the transcript comes later through the outcome.
  ASSERT_EQ(started->get(), std::string());
  auto outcome = take_dictation_outcome("main/" + id);
  ASSERT_TRUE(outcome);
  // The one outcome has been moved out, so asking again is "busy", while an id that is not running
  // is "unavailable".
  EXPECT_EQ(take_dictation_outcome("main/" + id).error(), "busy");
  EXPECT_EQ(take_dictation_outcome("main/other").error(), "unavailable");
  // A second start while one runs is busy and leaves the first alone.
  EXPECT_EQ(start_dictation_session(window_request(new_uuid_v4())).error(), "busy");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(signal_dictation_session("main/" + id, kStateFinish));
  auto text = outcome->get();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "typed by voice");
  ASSERT_TRUE(wait_idle());
  // The entry has left the registry, so the same id that was "busy" above is now unknown.
  EXPECT_EQ(take_dictation_outcome("main/" + id).error(), "unavailable");
  // A window session returns its text and types nothing, also on success.
  EXPECT_TRUE(typed().empty());
}

// A session is the shared runtime's work: the program's stop reads as a cancel and awaits the
// session's end, so none records or touches the shell on into the exit.
TEST_F(DictationSessionTest, TheRuntimesStopEndsARecordingSession) {
  desktop(desktop_with(7));
  const std::string id = "main/" + new_uuid_v4();
  // The helper would build an id of its own; the test needs the full id for the calls below, so it
  // is replaced.
  auto request = window_request("");
  request.session_id = id;
  auto started = start_dictation_session(std::move(request));
  ASSERT_TRUE(started);
  ASSERT_EQ(started->get(), std::string());
  auto outcome = take_dictation_outcome(id);
  ASSERT_TRUE(outcome);
  runtime::Runtime::shared().stop();
  // Read before the runtime is started again, and checked only after that. A failing ASSERT leaves
  // the test at once and would otherwise leave the stopped runtime to the tests that follow.
  const bool ended_at_stop = !active_dictation_id().has_value();
  // Once stopped, a start is refused rather than run on a thread nothing awaits.
  auto refused = start_dictation_session(window_request(new_uuid_v4()));
  std::optional<DictationResult> refused_end;
  // The start itself may be accepted; the refusal then arrives through the started end, set by the
  // completion callback.
  if (refused) refused_end = refused->get();
  runtime::Runtime::shared().start();
  EXPECT_TRUE(ended_at_stop) << "the session ran on past the runtime's stop";
  auto result = outcome->get();
  EXPECT_EQ(result ? *result : result.error(), "cancelled");
  ASSERT_TRUE(refused_end.has_value());
  EXPECT_EQ(*refused_end, std::unexpected(std::string("unavailable")));
  EXPECT_TRUE(runs().empty());
}

// Three ways a window session ends without a text. In none of them may the runner be started.
TEST_F(DictationSessionTest, EndingsOfAWindowSession) {
  desktop(desktop_with(7));
  struct Case {
    const char* name;
    // What happens to the session while it records; it gets the fixture and the session's full id.
    std::function<void(DictationSessionTest&, const std::string&)> during;
    const char* expected;
  };
  const Case cases[] = {
      {"cancel", [](auto&, const std::string& id) { signal_dictation_session(id, kStateCancel); },
       "cancelled"},
      {"silence",
       [](auto& t, const std::string& id) {
         (void)t;
         // A normal finish, but on a recording without samples: the answer is "noSpeech", and it
         // comes without a run of the runner.
         signal_dictation_session(id, kStateFinish);
       },
       "noSpeech"},
      {"window switch", [](auto& t, const std::string&) { t.desktop(desktop_with(11)); },
       "cancelled"},
  };
  for (const Case& c : cases) {
    if (std::string(c.name) == "silence") {
      // Only this case needs the empty recording. The others get speech again, so that the cancel
      // is what ends them and not the silence.
      microphone({});
    } else {
      microphone(speech(48000));
    }
    desktop(desktop_with(7));
    // The log is emptied for each case, so the check at the end counts this case's runs alone.
    fs::remove(fixture() / "runs.log");
    const std::string id = "main/" + new_uuid_v4();
    auto request = window_request("");
    request.session_id = id;
    auto started = start_dictation_session(std::move(request));
    ASSERT_TRUE(started);
    ASSERT_EQ(started->get(), std::string()) << c.name;
    auto outcome = take_dictation_outcome(id);
    ASSERT_TRUE(outcome);
    // Time to get into the recording loop, so that the change meets a session that is recording.
    std::this_thread::sleep_for(200ms);
    c.during(*this, id);
    auto result = outcome->get();
    EXPECT_EQ(result ? *result : result.error(), c.expected) << c.name;
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(runs().empty()) << c.name;
  }
}

TEST_F(DictationSessionTest, WithoutMicrophoneOrModel) {
  desktop(desktop_with(7));
  // No recording given, and the sound server the microphone is asked of is not there.
  fs::remove(standin_root() / "microphone" / "input.wav");
  env_.set("PULSE_SERVER", "unix:" + (temp_path() / "no-sound-server").string());
  auto started = start_dictation_session(window_request(new_uuid_v4()));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->get().error(), "microphone");
  // The started end is set a moment before the entry leaves the registry; without this wait the
  // next start could be "busy".
  ASSERT_TRUE(wait_idle());
  // The microphone is still missing, yet the answer is "modelMissing": the session looks for the
  // model before it opens the microphone.
  fs::remove(runtime() / "models/whisper/base/ggml-base.bin");
  auto missing = start_dictation_session(window_request(new_uuid_v4()));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->get().error(), "modelMissing");
}

// Two reasons for typing nothing, found at different times: the held key only when the transcript
// is ready, the moved caret already during the recording.
TEST_F(DictationSessionTest, HeldModifierOrMovedCaretTypesNothing) {
  // Shift is down when the transcript is ready.
  desktop(desktop_with(11, 196611, "[16]"));
  auto state = new_dictation_state();
  auto started = start_dictation_session({shell_, "external/a", "", state, 11, true});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->get(), std::string());
  std::this_thread::sleep_for(300ms);
  // Set directly on the shared state, as the release of the key would do.
  state->store(kStateFinish);
  ASSERT_TRUE(wait_idle());
  // One run shows that the recording was transcribed and only the typing was refused.
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_TRUE(typed().empty());

  // The caret moves while the user speaks: the session ends on its own, within a re-check.
  desktop(desktop_with(11));
  auto moved_state = new_dictation_state();
  auto moved = start_dictation_session({shell_, "external/b", "", moved_state, 11, true});
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->get(), std::string());
  // The same window and control stay in front; only the selection differs from the one the session
  // began with.
  desktop(desktop_with(11, 262148));
  EXPECT_TRUE(wait_idle(1s));
  // Nobody signalled the session, so the end came from its own focus check. The count of runs
  // stays at 1 from the first half, so this recording was not transcribed.
  EXPECT_EQ(moved_state->load(), kStateRecording);
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_TRUE(typed().empty());
}

TEST_F(DictationSessionTest, KeyOverOurOwnWindowTellsItStartAndRelease) {
  desktop(desktop_with(7));
  ASSERT_EQ(configure_dictation_hotkey(shell_, "Alt+Space", ""), "ready");
  // Released within 240 ms: "release" without "start".
  press("Alt+Space", ShortcutState::kPressed);
  std::this_thread::sleep_for(50ms);
  press("Alt+Space", ShortcutState::kReleased);
  // Waits past the 240 ms at which "start" would have been sent, so its absence means it was held
  // back and not merely late.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(window_events("main"),
            (std::vector<std::string>{"nuvra-dictation-hotkey \"release\""}));
  // Held longer: "start", then "release".
  press("Alt+Space", ShortcutState::kPressed);
  // The delayed "start" is due after 240 ms, well before this wait ends.
  std::this_thread::sleep_for(400ms);
  press("Alt+Space", ShortcutState::kReleased);
  EXPECT_EQ(window_events("main"),
            (std::vector<std::string>{"nuvra-dictation-hotkey \"release\"",
                                      "nuvra-dictation-hotkey \"start\"",
                                      "nuvra-dictation-hotkey \"release\""}));
  // Over our own window the key only sends events; starting a session is left to the window.
  EXPECT_FALSE(active_dictation_id());
}

// First the reading of shortcut texts alone, then a chain of configurations in which each step
// builds on the key the step before left registered.
TEST_F(DictationSessionTest, ShortcutRules) {
  struct Case {
    const char* text;
    const char* expected;  // the registered text, or the answer word
  };
  const Case cases[] = {
      {"Option+Space", "Alt+Space"},
      {"Cmd+Shift+K", "Super+Shift+K"},
      {"F5", "F5"},
      {"F20", "F20"},
      {"F21", "unavailable"},
      {"K", "unavailable"},
      {"f5", "unavailable"},
      {"F0", "unavailable"},
      {"Ctrl+", "unavailable"},
  };
  for (const Case& c : cases) {
    auto text = dictation_shortcut_text(*shell_, c.text);
    EXPECT_EQ(text ? *text : text.error(), c.expected) << c.text;
  }
  EXPECT_EQ(configure_dictation_hotkey(shell_, "off", ""), "off");
  EXPECT_EQ(configure_dictation_hotkey(shell_, "Option+Space", "en"), "ready");
  EXPECT_EQ(registered_dictation_hotkey(), "Alt+Space");
  // Empties the shell's record of calls, so the next check sees only what the repeated
  // configuration does.
  shell_->taken_calls();
  EXPECT_EQ(configure_dictation_hotkey(shell_, "Alt+Space", "en"), "ready");
  EXPECT_TRUE(shell_->taken_calls().empty());  // same key and language: left as it is
  // The key is the same, but the handler carries the language, so the key is given up and
  // registered anew.
  EXPECT_EQ(configure_dictation_hotkey(shell_, "Alt+Space", "fr"), "ready");
  EXPECT_EQ(shell_->taken_calls(),
            (std::vector<std::string>{"unregister Alt+Space", "register Alt+Space"}));
  shell_->shortcut_conflicts["Ctrl+Q"] = "held by another program";
  EXPECT_EQ(configure_dictation_hotkey(shell_, "Ctrl+Q", "en"), "shortcutConflict");
  // "Alt+Space" was given up before the new key was tried, so after the conflict no key is left.
  EXPECT_FALSE(registered_dictation_hotkey());
  EXPECT_TRUE(shell_->shortcuts.empty());
  EXPECT_EQ(configure_dictation_hotkey(shell_, "K", "en"), "unavailable");
  // Without a shell the answer comes before the shortcut is even read.
  EXPECT_EQ(configure_dictation_hotkey(nullptr, "F5", "en"), "unavailable");
}

TEST_F(DictationSessionTest, ReconfiguringCancelsARunningKeySession) {
  ASSERT_EQ(configure_dictation_hotkey(shell_, "F9", ""), "ready");
  press("F9", ShortcutState::kPressed);
  // Past the 240 ms settling time, so the cancel meets the session after the held key has been
  // accepted.
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(active_dictation_id());
  EXPECT_EQ(configure_dictation_hotkey(shell_, "off", ""), "off");
  // The cancel is seen at a poll, and the key is never released in this test: the session must end
  // without it.
  EXPECT_TRUE(wait_idle(1s));
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(typed().empty());
}

TEST(DictationCapture, FramesAreLittleEndianSamples) {
  const std::uint8_t bytes[] = {0x01, 0x00, 0xff, 0xff, 0x00, 0x80, 0xff, 0x7f};
  std::vector<std::int16_t> out;
  append_pcm16_frames(out, bytes, 4);
  // Low byte first: 01 00 is 1, ff ff is -1, 00 80 is -32768 and ff 7f is 32767, the two ends of
  // the range included.
  EXPECT_EQ(out, (std::vector<std::int16_t>{1, -1, -32768, 32767}));
  out.clear();
  append_pcm16_frames(out, bytes, 2, 4);  // a frame of two channels keeps its first
  EXPECT_EQ(out, (std::vector<std::int16_t>{1, -32768}));
}

// A capture client that hands out the packets it was given, then reports none, and can fail
// one call.
class ScriptedCapture : public platform::MicrophoneCapture {
 public:
  struct Packet {
    std::vector<std::uint8_t> bytes;  // empty: no data pointer
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
  };
  explicit ScriptedCapture(std::vector<Packet> packets, std::string failing = {})
      : packets_(std::move(packets)), failing_(std::move(failing)) {}
  Result<std::uint32_t> next_packet_size() override {
    if (failing_ == "size") return fail("size");
    // A packet without frames is reported as size 1. With 0 the drain would take it for the end of
    // the queue and not fetch it.
    return next_ < packets_.size() ? std::max<std::uint32_t>(packets_[next_].frames, 1) : 0;
  }
  Result<platform::MicrophonePacket> get_buffer() override {
    if (failing_ == "buffer") return fail("buffer");
    const Packet& p = packets_[next_];
    // The data pointer leads into the stored packet, which stays unchanged while the capture
    // lives. Fetching does not move on to the next packet; only a release does.
    return platform::MicrophonePacket{p.bytes.empty() ? nullptr : p.bytes.data(), p.frames,
                                      p.flags};
  }
  Status release_buffer(std::uint32_t frames) override {
    if (failing_ == "release") return fail("release");
    released.push_back(frames);
    ++next_;
    return ok();
  }
  Status stop() override { return ok(); }
  // The frame counts given back, in order, so a test can see whether whole packets were released.
  std::vector<std::uint32_t> released;

 private:
  std::vector<Packet> packets_;
  std::size_t next_ = 0;
  std::string failing_;
};

TEST(DictationCapture, DrainingTurnsSilentAndEmptyPacketsIntoZeros) {
  ScriptedCapture capture({{{0x10, 0x00, 0xf0, 0xff}, 2, 0},
                           {{0x22, 0x22, 0x33, 0x33, 0x44, 0x44}, 3, platform::kBufferFlagsSilent},
                           {{}, 2, 0},
                           {{0x05, 0x00}, 1, 0}});
  // One sample is there beforehand, to show that draining appends and does not replace.
  std::vector<std::int16_t> recording = {7};
  ASSERT_TRUE(drain_microphone_packets(capture, recording));
  // The first packet gives 16 and -16. The silent one gives three zeros although it has bytes, the
  // one without data gives two zeros, and the last gives 5.
  EXPECT_EQ(recording, (std::vector<std::int16_t>{7, 16, -16, 0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(capture.released, (std::vector<std::uint32_t>{2, 3, 2, 1}));
}

TEST(DictationCapture, DrainingStopsAtTheRecordingLimitAndReleasesWholePackets) {
  ScriptedCapture capture({{{1, 0, 2, 0, 3, 0, 4, 0, 5, 0}, 5, 0}, {{9, 0}, 1, 0}});
  // Room for exactly two more samples, while the first packet brings five.
  std::vector<std::int16_t> recording(kMaxRecordingSamples - 2, 0);
  ASSERT_TRUE(drain_microphone_packets(capture, recording));
  // Samples 1 and 2 fill the recording, 3 to 5 are dropped, and the loop ends before the second
  // packet is fetched.
  ASSERT_EQ(recording.size(), kMaxRecordingSamples);
  EXPECT_EQ(recording[kMaxRecordingSamples - 2], 1);
  EXPECT_EQ(recording[kMaxRecordingSamples - 1], 2);
  EXPECT_EQ(capture.released, (std::vector<std::uint32_t>{5})) << "full: the next packet waits";
}

TEST(DictationCapture, AFailingCaptureCallEndsTheDrain) {
  // One failing call at a time: asking for the size, fetching the packet and giving it back. Each
  // error must come through with its own text, even the last one, where the sample has already
  // been added.
  for (const std::string call : {"size", "buffer", "release"}) {
    ScriptedCapture capture({{{1, 0}, 1, 0}}, call);
    std::vector<std::int16_t> recording;
    auto drained = drain_microphone_packets(capture, recording);
    ASSERT_FALSE(drained) << call;
    EXPECT_EQ(drained.error().text(), call);
  }
}

}  // namespace
}  // namespace nuvra::domain::dictation
