// The simulated desktop of dictation and the microphone: PulseAudio's default source, or a WAV
// file a test gives. The desktop file is read again on every query, so a test changes focus,
// caret or keys while a session runs by rewriting it.
#include "platform/dictation_desktop.h"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "platform/override.h"
#include "platform/standin_root.h"
#include "utils/installed_hooks.h"
#include "utils/text.h"

namespace nuvra::platform {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

fs::path dictation_dir() { return standin_root() / "dictation"; }

// None means the file could not be opened; an empty file gives an empty string. Binary mode keeps
// the bytes of a WAV file untouched.
std::optional<std::string> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// A missing file, invalid JSON and a top level that is not an object all give an empty model, so
// the queries fall back to their "nothing there" answers instead of failing.
bj::object desktop_model() {
  auto text = read_all(dictation_dir() / "desktop.json");
  if (!text) return {};
  boost::system::error_code ec;
  bj::value value = bj::parse(*text, ec);
  if (ec || !value.is_object()) return {};
  return std::move(value.as_object());
}

// Boost.JSON parses a whole number as int64 when it fits and as uint64 only above that, so both
// kinds are accepted: 5 arrives as int64. Negative numbers, fractions and strings count as absent.
std::optional<std::uint64_t> u64_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

bool bool_of(const bj::object& o, std::string_view key, bool fallback) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_bool() ? v->as_bool() : fallback;
}

std::string text_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Returns the first entry with this handle. The pointer reaches into `model`, so the caller must
// keep the model alive while using it, as the queries below do with a local.
const bj::object* find_by_handle(const bj::object& model, std::string_view list,
                                 std::uint64_t handle) {
  const bj::value* items = model.if_contains(list);
  if (items == nullptr || !items->is_array()) return nullptr;
  for (const bj::value& item : items->as_array()) {
    // An entry without a usable handle yields none here, which equals no number, so it is passed
    // over even when handle 0 is sought.
    if (item.is_object() && u64_of(item.as_object(), "handle") == handle) return &item.as_object();
  }
  return nullptr;
}

// A "label" marks something of this application, so it gets the real pid of this process and any
// "pid" beside it is ignored. Without either key the pid is 0.
std::uint32_t pid_of(const bj::object& o) {
  if (o.contains("label")) return static_cast<std::uint32_t>(::getpid());
  return static_cast<std::uint32_t>(u64_of(o, "pid").value_or(0));
}

NativeWindowInfo window_of(const bj::object& o) {
  NativeWindowInfo info;
  info.handle = u64_of(o, "handle").value_or(0);
  info.pid = pid_of(o);
  if (const bj::value* label = o.if_contains("label"); label && label->is_string()) {
    info.app_label = std::string(label->as_string());
  }
  if (const bj::value* rect = o.if_contains("rect"); rect && rect->is_array()) {
    const bj::array& r = rect->as_array();
    // The rectangle is taken whole or not at all: three numbers, or one fraction among four, leave
    // it absent.
    if (r.size() == 4 && std::all_of(r.begin(), r.end(), [](const bj::value& v) {
          return v.is_int64() || v.is_uint64();
        })) {
      info.rect = std::array<std::int32_t, 4>{};
      for (std::size_t i = 0; i < 4; ++i)
        (*info.rect)[i] = static_cast<std::int32_t>(r[i].to_number<std::int64_t>());
    }
  }
  return info;
}

// Adds nothing, because the base class's own methods are the simulation that reads the desktop
// file.
class StandinDictationDesktop final : public DictationDesktop {};

// Appends what was typed; one JSON line per SendInput call.
std::mutex& typed_lock() {
  static std::mutex lock;
  return lock;
}

struct WavSamples {
  std::string bytes;  // the data chunk
};

// Walks the RIFF chunks and returns the samples of the first data chunk, or none unless a "fmt "
// chunk before it declared 16 kHz mono 16-bit PCM. Nothing is resampled or converted.
std::optional<WavSamples> read_pcm16_mono_16k(const fs::path& path) {
  auto file = read_all(path);
  if (!file || file->size() < 12 || file->compare(0, 4, "RIFF") != 0 ||
      file->compare(8, 4, "WAVE") != 0) {
    return std::nullopt;
  }
  // Assembles little-endian numbers byte by byte. The unsigned char cast matters: a plain char of
  // 0x80 or more could be negative and would spread its sign over the upper bits.
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>((*file)[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>((*file)[at + 1])) << 8;
  };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  bool format_ok = false;
  // The first chunk follows the 12-byte RIFF header, and the bound guarantees that a full 8-byte
  // chunk header can be read.
  for (std::size_t at = 12; at + 8 <= file->size();) {
    const std::string id = file->substr(at, 4);
    const std::size_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt " && body + 16 <= file->size()) {
      // In order: format tag 1 (plain PCM), one channel, 16000 samples per second, 16 bits per
      // sample.
      format_ok =
          u16(body) == 1 && u16(body + 2) == 1 && u32(body + 4) == 16000 && u16(body + 14) == 16;
    } else if (id == "data") {
      if (!format_ok) return std::nullopt;
      // The declared size is capped by the bytes present, so a truncated recording still plays,
      // and rounded down to whole 16-bit samples: 7 bytes left become 6.
      const std::size_t n = std::min(size, file->size() - body) & ~std::size_t{1};
      return WavSamples{file->substr(body, n)};
    }
    // Chunks are padded to an even length and the size leaves the pad byte out, so a chunk of 7
    // bytes advances by 8.
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

// Packets of 10 ms become available as wall time passes; after the file, silent packets.
class WavCapture final : public MicrophoneCapture {
 public:
  explicit WavCapture(std::string samples)
      : samples_(std::move(samples)), start_(std::chrono::steady_clock::now()) {}
  // Compares the packets due by the clock with those released. After 25 ms two are due; once both
  // are released the answer is 0 until 30 ms have passed.
  Result<std::uint32_t> next_packet_size() override {
    if (stopped_) return fail("the capture stream is stopped");
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const auto due = static_cast<std::uint64_t>(elapsed / std::chrono::milliseconds(10));
    return delivered_ < due ? kFrames : 0;
  }
  Result<MicrophonePacket> get_buffer() override {
    // 160 frames of 2 bytes make 320 bytes a packet. With 1000 bytes of samples, packets start at
    // 0, 320 and 640, the fourth at 960 holds the last 20 frames, and from 1280 on they are silent
    // with null data.
    const std::size_t offset = delivered_ * kFrames * 2;
    if (offset >= samples_.size()) return MicrophonePacket{nullptr, kFrames, kBufferFlagsSilent};
    const std::size_t frames = std::min<std::size_t>(kFrames, (samples_.size() - offset) / 2);
    return MicrophonePacket{reinterpret_cast<const std::uint8_t*>(samples_.data() + offset),
                            static_cast<std::uint32_t>(frames), 0};
  }
  // Only releasing moves on to the next packet; calling get_buffer twice without it returns the
  // same samples.
  Status release_buffer(std::uint32_t) override {
    ++delivered_;
    return ok();
  }
  Status stop() override {
    stopped_ = true;
    return ok();
  }

 private:
  static constexpr std::uint32_t kFrames = 160;
  std::string samples_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t delivered_ = 0;
  bool stopped_ = false;
};

// The default source of the PulseAudio server (a PipeWire one answers the same protocol),
// read on a thread of the capture's own in 10 ms packets, so asking for the next packet never
// waits on the device.
class PulseCapture final : public MicrophoneCapture {
 public:
  // Takes over the stream, which stop() frees, and starts reading at once.
  explicit PulseCapture(pa_simple* stream) : stream_(stream), reader_([this] { read(); }) {}
  // Stopping here joins the reader, since destroying a std::thread that is still joinable ends the
  // program.
  ~PulseCapture() override { (void)stop(); }

  Result<std::uint32_t> next_packet_size() override {
    std::lock_guard lock(mutex_);
    // Checked before the queue, so a failed read is reported even while earlier packets are still
    // waiting.
    if (!failure_.empty()) return fail("the microphone stopped: {}", failure_);
    if (stopped_) return fail("the capture stream is stopped");
    return packets_.empty() ? 0 : kFrames;
  }
  Result<MicrophonePacket> get_buffer() override {
    std::lock_guard lock(mutex_);
    if (packets_.empty()) return fail("no captured packet is waiting");
    // Moving the packet out of the queue keeps its bytes in place while the reader goes on adding
    // or dropping others. The returned pointer holds until the next get_buffer replaces current_.
    current_ = std::move(packets_.front());
    packets_.pop_front();
    return MicrophonePacket{current_.data(), kFrames, 0};
  }
  // Nothing to do, as get_buffer has already taken the packet off the queue.
  Status release_buffer(std::uint32_t) override { return ok(); }
  Status stop() override {
    {
      std::lock_guard lock(mutex_);
      // The stream is freed once: a later call, such as the destructor's after an explicit stop,
      // returns here.
      if (stopped_) return ok();
      stopped_ = true;
    }
    // The lock is released by now, because the reader takes it on every round and could never
    // finish if it were held. The stream is freed only after the join, since the reader may still
    // be inside pa_simple_read.
    if (reader_.joinable()) reader_.join();
    pa_simple_free(stream_);
    return ok();
  }

 private:
  static constexpr std::uint32_t kFrames = 160;
  // A recording that nobody drains keeps only its last few seconds.
  static constexpr std::size_t kMaxWaiting = 1000;

  // Runs on the reader thread until stop() sets the flag or a read fails. The flag is seen between
  // packets, so stopping waits for the read in progress.
  void read() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
      }
      std::vector<std::uint8_t> packet(kFrames * 2);
      int error = 0;
      // This call blocks until 320 bytes have arrived, so it runs without the lock; otherwise
      // next_packet_size would wait on the device.
      if (pa_simple_read(stream_, packet.data(), packet.size(), &error) < 0) {
        std::lock_guard lock(mutex_);
        // The thread ends here, but the stream stays allocated until stop() frees it.
        failure_ = pa_strerror(error);
        return;
      }
      std::lock_guard lock(mutex_);
      // At the limit the oldest packet gives way to the newest: 1000 packets of 10 ms are 10
      // seconds.
      if (packets_.size() == kMaxWaiting) packets_.pop_front();
      packets_.push_back(std::move(packet));
    }
  }

  pa_simple* stream_;
  std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> packets_;
  std::vector<std::uint8_t> current_;
  std::string failure_;
  bool stopped_ = false;
  // Declared last because members are built in this order: the thread starts using the stream,
  // mutex and queue as soon as it exists.
  std::thread reader_;
};

Result<std::unique_ptr<MicrophoneCapture>> open_pulse_default_source() {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
  // Small fragments: the session reads the level every 55 ms.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // 320 bytes are 160 samples of 2 bytes, one 10 ms packet at 16 kHz.
  attr.fragsize = 320;
  int error = 0;
  // The null server and device names select PulseAudio's defaults.
  pa_simple* stream = pa_simple_new(nullptr, "Nuvra", PA_STREAM_RECORD, nullptr, "Dictation", &spec,
                                    nullptr, &attr, &error);
  if (stream == nullptr) return fail("no capture endpoint: {}", pa_strerror(error));
  return std::unique_ptr<MicrophoneCapture>(new PulseCapture(stream));
}

// Adds nothing to the base class, whose open_default does the choosing.
class StandinMicrophone final : public MicrophoneDevice {};

}  // namespace

std::optional<NativeWindowInfo> DictationDesktop::foreground_window() const {
  const bj::object model = desktop_model();
  const auto handle = u64_of(model, "foreground");
  if (!handle) return std::nullopt;
  const bj::object* window = find_by_handle(model, "windows", *handle);
  // A foreground handle that "windows" does not list is still reported, with pid 0 and neither
  // label nor rectangle.
  if (window == nullptr) return NativeWindowInfo{*handle, 0, std::nullopt, std::nullopt};
  return window_of(*window);
}

std::optional<NativeWindowInfo> DictationDesktop::window_info(NativeWindowHandle handle) const {
  const bj::object model = desktop_model();
  const bj::object* window = find_by_handle(model, "windows", handle);
  if (window == nullptr) return std::nullopt;
  return window_of(*window);
}

std::optional<GuiThreadFocus> DictationDesktop::gui_thread_focus(NativeWindowHandle handle) const {
  const bj::object model = desktop_model();
  const bj::object* window = find_by_handle(model, "windows", handle);
  if (window == nullptr) return std::nullopt;
  // A window that names no "active" is its own active window, while a missing "focus" is 0.
  return GuiThreadFocus{u64_of(*window, "active").value_or(handle),
                        u64_of(*window, "focus").value_or(0)};
}

std::optional<Win32ControlInfo> DictationDesktop::control_info(NativeWindowHandle handle) const {
  const bj::object model = desktop_model();
  // Controls are listed apart from windows, so a window's handle finds nothing here.
  const bj::object* control = find_by_handle(model, "controls", handle);
  if (control == nullptr) return std::nullopt;
  return Win32ControlInfo{pid_of(*control), bool_of(*control, "enabled", true),
                          text_of(*control, "className"),
                          static_cast<std::uint32_t>(u64_of(*control, "style").value_or(0))};
}

std::optional<std::uint64_t> DictationDesktop::edit_selection(NativeWindowHandle handle) const {
  const bj::object model = desktop_model();
  const bj::object* control = find_by_handle(model, "controls", handle);
  if (control == nullptr) return std::nullopt;
  // None covers both an unknown control and one without a "selection"; the number is passed on
  // just as the file holds it.
  return u64_of(*control, "selection");
}

std::optional<UiaFocusedElement> DictationDesktop::uia_focused_element() const {
  const bj::object model = desktop_model();
  const bj::value* uia = model.if_contains("uia");
  if (uia == nullptr || !uia->is_object()) return std::nullopt;
  const bj::object& o = uia->as_object();
  UiaFocusedElement element;
  element.element_id = text_of(o, "elementId");
  element.pid = pid_of(o);
  element.password = bool_of(o, "password", false);
  // The defaults describe an ordinary editable field, so a test spells out only what differs:
  // enabled, focused, with a text pattern and no password.
  element.enabled = bool_of(o, "enabled", true);
  element.keyboard_focus = bool_of(o, "keyboardFocus", true);
  element.text_pattern = bool_of(o, "textPattern", true);
  if (const bj::value* sel = o.if_contains("selection"); sel && sel->is_array()) {
    for (const bj::value& range : sel->as_array()) {
      // Entries that are not pairs are skipped, and the other ranges are kept.
      if (range.is_array() && range.as_array().size() == 2) {
        element.selection.emplace_back(range.as_array()[0].to_number<std::int64_t>(),
                                       range.as_array()[1].to_number<std::int64_t>());
      }
    }
  }
  // Left unset unless the file gives a boolean, which is how an element without a value pattern is
  // described.
  if (const bj::value* v = o.if_contains("valueReadOnly"); v && v->is_bool()) {
    element.value_read_only = v->as_bool();
  }
  if (const bj::value* v = o.if_contains("rangeReadOnly")) {
    // A boolean maps to true or false, a string of whatever content to mixed, and other types to
    // absent, the same as leaving the key out.
    element.range_read_only = v->is_bool()
                                  ? (v->as_bool() ? TextAttribute::kTrue : TextAttribute::kFalse)
                              : v->is_string() ? TextAttribute::kMixed
                                               : TextAttribute::kAbsent;
  }
  return element;
}

bool DictationDesktop::key_down(int virtual_key) const {
  const bj::object model = desktop_model();
  const bj::value* keys = model.if_contains("keysDown");
  if (keys == nullptr || !keys->is_array()) return false;
  for (const bj::value& key : keys->as_array()) {
    if ((key.is_int64() || key.is_uint64()) && key.to_number<std::int64_t>() == virtual_key) {
      return true;
    }
  }
  return false;
}

std::uint32_t DictationDesktop::send_input(const std::vector<KeyboardInput>& inputs) const {
  const bj::object model = desktop_model();
  // Refused input reports 0 events and leaves no line in the typed file.
  if (bool_of(model, "blockInput", false)) return 0;
  std::u16string units;
  for (const KeyboardInput& input : inputs) {
    // Only the key-down half adds text, so a letter sent as down and up counts as two events but
    // appears once. Records without the Unicode flag add to the event count alone.
    if ((input.flags & kKeyEventUnicode) && !(input.flags & kKeyEventKeyUp)) {
      units.push_back(static_cast<char16_t>(input.scan));
    }
  }
  // Converted only once all units are collected, because a character outside the basic plane
  // arrives as two surrogates in separate records. Units that cannot be converted leave the text
  // empty.
  const std::string text = utf16_to_utf8(units).value_or(std::string());
  bj::object line{{"window", u64_of(model, "foreground").value_or(0)},
                  {"events", inputs.size()},
                  {"text", text}};
  // Held until the line is written, so calls from several threads do not mix their lines.
  std::lock_guard lock(typed_lock());
  std::error_code ec;
  fs::create_directories(dictation_dir(), ec);
  std::ofstream out(dictation_dir() / "typed.jsonl", std::ios::app);
  out << bj::serialize(line) << "\n";
  return out ? static_cast<std::uint32_t>(inputs.size()) : 0;
}

// Holds the desktop handed to use_dictation_desktop, or null; atomic, so one thread may set it
// while others look it up.
std::atomic<const DictationDesktop*>& given_desktop() {
  static std::atomic<const DictationDesktop*> slot{nullptr};
  return slot;
}

const DictationDesktop& dictation_desktop() {
  static const StandinDictationDesktop standin;
  const DictationDesktop* given = given_desktop().load();
  std::error_code ec;
  // A desktop a test lays out stands in for the given one.
  const bool simulated = given == nullptr || fs::exists(dictation_dir() / "desktop.json", ec);
  return current_or<const DictationDesktop>(simulated ? standin : *given);
}

// Only the pointer is kept, so the desktop must outlive its use here. Null goes back to the
// simulated one.
void use_dictation_desktop(const DictationDesktop* desktop) {
  given_desktop().store(desktop);
  if (desktop != nullptr) note_hook_installed("dictation_desktop");
}

Result<std::unique_ptr<MicrophoneCapture>> MicrophoneDevice::open_default() const {
  // A recording a test gives plays instead of the microphone.
  fs::path wav = standin_root() / "microphone" / "input.wav";
  const char* env = std::getenv("NUVRA_STANDIN_MIC_WAV");
  if (env && *env) wav = env;
  std::error_code ec;
  // A path from the environment is used even if no such file exists, and then opening fails rather
  // than turning to the real microphone. An empty variable counts as unset.
  if ((env && *env) || fs::exists(wav, ec)) {
    auto samples = read_pcm16_mono_16k(wav);
    // A recording that is present but in another format is an error too, with no fallback to
    // PulseAudio.
    if (!samples) return fail("no capture endpoint: {}", wav.string());
    return std::unique_ptr<MicrophoneCapture>(new WavCapture(std::move(samples->bytes)));
  }
  return open_pulse_default_source();
}

const MicrophoneDevice& microphone_device() {
  static const StandinMicrophone standin;
  return current_or<const MicrophoneDevice>(standin);
}

}  // namespace nuvra::platform
