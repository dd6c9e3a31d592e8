// One dictation session at a time: the global dictation key (hold to speak into another
// program's text field, or to tell one of our windows "start" and "release"), sessions a
// window starts and finishes itself, the microphone capture, and the registry of the running
// session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/dictation/transcription.h"
#include "platform/dictation_desktop.h"

namespace nuvra::desktop_lifecycle {
class DesktopShell;
}

namespace nuvra::domain::dictation {

// The shared state byte: written by whoever started the session, only read by the session.
inline constexpr std::uint8_t kStateRecording = 0;
inline constexpr std::uint8_t kStateFinish = 1;
inline constexpr std::uint8_t kStateCancel = 2;
using DictationState = std::shared_ptr<std::atomic<std::uint8_t>>;

inline constexpr std::chrono::milliseconds kHoldSettle{240};
inline constexpr std::chrono::seconds kRecordingLimit{120};
inline constexpr std::chrono::seconds kFinishWait{2};
inline constexpr std::chrono::milliseconds kFocusRecheck{120};
inline constexpr std::chrono::milliseconds kSessionPoll{12};
inline constexpr std::chrono::milliseconds kLevelEvery{55};
inline constexpr std::chrono::milliseconds kErrorRepeatEvery{80};
inline constexpr int kErrorRepeats = 18;
inline constexpr std::size_t kMaxRecordingSamples = 1920000;

inline constexpr std::string_view kHotkeyEvent = "nuvra-dictation-hotkey";
inline constexpr std::string_view kSessionThreadName = "nuvra-windows-dictation";

// Configuration answers.
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kOff = "off";
inline constexpr std::string_view kShortcutConflict = "shortcutConflict";

struct DictationRequest {
  std::shared_ptr<desktop_lifecycle::DesktopShell> shell;  // for the display; may be null
  std::string session_id;
  std::string language;
  DictationState state;
  std::optional<platform::NativeWindowHandle> target_window;
  bool type_into_target = false;
};

DictationState new_dictation_state();

// Records the session and starts its thread: the "started" end (an empty text once the
// microphone runs, else the final result), or "busy" / "unavailable".
std::expected<std::future<DictationResult>, std::string> start_dictation_session(
    DictationRequest request);

// For the window that started a return-to-window session: its finished end, once;
// "busy" when already taken, "unavailable" when no session has the id.
std::expected<std::future<DictationResult>, std::string> take_dictation_outcome(
    std::string_view session_id);
// Sets the state of the session with this id; false when there is none. Finishing only
// moves a recording session on (0 to 1).
bool signal_dictation_session(std::string_view session_id, std::uint8_t state);
// The id of the running session, if any.
std::optional<std::string> active_dictation_id();

// The shortcut as the shell will register it: Option read as Alt, Cmd as Super, and a key
// without modifiers only for F1 to F20 written with a capital F. "unavailable" otherwise.
std::expected<std::string, std::string> dictation_shortcut_text(
    desktop_lifecycle::DesktopShell& shell, std::string_view text);

// "ready", "off", "shortcutConflict" or "unavailable".
std::string configure_dictation_hotkey(std::shared_ptr<desktop_lifecycle::DesktopShell> shell,
                                       std::string_view shortcut, std::string_view language);
// The registered key's canonical text, if one is registered.
std::optional<std::string> registered_dictation_hotkey();

// Takes the packets the microphone holds now, until none is left or the recording reaches
// 1,920,000 samples; silent packets and packets without data add zeros. Any failing call of
// the capture client is the error.
Status drain_microphone_packets(platform::MicrophoneCapture& capture,
                                std::vector<std::int16_t>& recording);

// Appends each frame's first two bytes as a little-endian sample.
void append_pcm16_frames(std::vector<std::int16_t>& out, const std::uint8_t* data,
                         std::uint32_t frames, std::uint32_t bytes_per_frame = 2);

}  // namespace nuvra::domain::dictation
