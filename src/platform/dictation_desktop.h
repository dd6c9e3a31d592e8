// What dictation asks of the desktop: the foreground window, the focused edit control or
// accessibility element with its selection, the modifier keys, Unicode keyboard input, and the
// default microphone. The desktop program gives the X display's (platform/desktop_windows);
// otherwise, and whenever a test lays one out, the desktop is a simulated one kept under the
// stand-in root ("dictation/desktop.json", typed text appended to "dictation/typed.jsonl"); the
// microphone is
// PulseAudio's default source, unless a test gives "microphone/input.wav" under the stand-in
// root (or NUVRA_STANDIN_MIC_WAV), which then plays (16 kHz mono PCM) as 10 ms packets, then
// silent ones.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace nuvra::platform {

using NativeWindowHandle = std::uint64_t;

struct NativeWindowInfo {
  NativeWindowHandle handle = 0;
  std::uint32_t pid = 0;
  // The label of the application window it is, when it belongs to this process.
  std::optional<std::string> app_label;
  // The outer rectangle in physical pixels, when it can be read.
  std::optional<std::array<std::int32_t, 4>> rect;  // left, top, right, bottom
};

// GetGUIThreadInfo of a window's thread.
struct GuiThreadFocus {
  NativeWindowHandle active = 0;
  NativeWindowHandle focus = 0;
};

struct Win32ControlInfo {
  std::uint32_t pid = 0;
  bool enabled = false;
  std::string class_name;
  std::uint32_t style = 0;
};

enum class TextAttribute { kAbsent, kTrue, kFalse, kMixed };

// The focused element as UI Automation reports it, with its text pattern's selection.
struct UiaFocusedElement {
  std::string element_id;
  std::uint32_t pid = 0;
  bool password = false;
  bool enabled = false;
  bool keyboard_focus = false;
  bool text_pattern = false;
  std::vector<std::pair<std::int64_t, std::int64_t>> selection;
  // Present when the element has a value pattern.
  std::optional<bool> value_read_only;
  // The read-only text attribute of the selection range.
  TextAttribute range_read_only = TextAttribute::kAbsent;
};

inline constexpr int kVkShift = 0x10;
inline constexpr int kVkControl = 0x11;
inline constexpr int kVkMenu = 0x12;
inline constexpr int kVkLeftWin = 0x5B;
inline constexpr int kVkRightWin = 0x5C;

inline constexpr std::uint32_t kKeyEventKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyEventUnicode = 0x0004;

// One INPUT_KEYBOARD record.
struct KeyboardInput {
  std::uint16_t virtual_key = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
};

class DictationDesktop {
 public:
  virtual ~DictationDesktop() = default;
  virtual std::optional<NativeWindowInfo> foreground_window() const;
  virtual std::optional<NativeWindowInfo> window_info(NativeWindowHandle window) const;
  virtual std::optional<GuiThreadFocus> gui_thread_focus(NativeWindowHandle window) const;
  virtual std::optional<Win32ControlInfo> control_info(NativeWindowHandle control) const;
  // EM_GETSEL through SendMessageTimeout (100 ms); none when the call fails or times out.
  virtual std::optional<std::uint64_t> edit_selection(NativeWindowHandle control) const;
  virtual std::optional<UiaFocusedElement> uia_focused_element() const;
  virtual bool key_down(int virtual_key) const;
  // SendInput: the number of events inserted.
  virtual std::uint32_t send_input(const std::vector<KeyboardInput>& inputs) const;
};

// The facility in use (a ScopedOverride<const DictationDesktop> replaces it in tests): the
// simulated desktop while "dictation/desktop.json" is under the stand-in root or no other was
// given, else the one given here (the desktop program gives the X display's).
const DictationDesktop& dictation_desktop();
void use_dictation_desktop(const DictationDesktop* desktop);

// A captured buffer: `frames` 16-bit samples at `data` (null for none), and the buffer flags
// (2: silent).
struct MicrophonePacket {
  const std::uint8_t* data = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
};
inline constexpr std::uint32_t kBufferFlagsSilent = 0x2;

// The capture client of a started shared-mode stream (16 kHz, mono, 16-bit).
class MicrophoneCapture {
 public:
  virtual ~MicrophoneCapture() = default;
  virtual Result<std::uint32_t> next_packet_size() = 0;
  virtual Result<MicrophonePacket> get_buffer() = 0;
  virtual Status release_buffer(std::uint32_t frames) = 0;
  virtual Status stop() = 0;
};

class MicrophoneDevice {
 public:
  virtual ~MicrophoneDevice() = default;
  virtual Result<std::unique_ptr<MicrophoneCapture>> open_default() const;
};
const MicrophoneDevice& microphone_device();

}  // namespace nuvra::platform
