// The dictation session. Lock order: the key registration before the session registry, never
// the reverse; the registry lock is never held while a session works or a caller waits.
#include "domain/dictation/session.h"

#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "desktop_lifecycle/desktop_shell.h"
#include "domain/dictation/text_target.h"
#include "utils/blocking.h"
#include "utils/ids.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace nuvra::domain::dictation {
namespace {

using Clock = std::chrono::steady_clock;

// Wraps an answer word such as kCancelled or kBusy as the error side of a result.
std::unexpected<std::string> word(std::string_view w) { return std::unexpected(std::string(w)); }

// What the registry knows of the running session. The state is shared with the session itself, so
// a store through the entry reaches the session at its next poll.
struct ActiveEntry {
  std::string id;
  DictationState state;
  // The end that take_dictation_outcome hands out. Empty from the start for a session that types
  // into its target, and empty again once the end has been taken; both cases are answered with
  // "busy".
  std::optional<std::future<DictationResult>> finished;
};

// At most one entry exists in the process; its presence alone is what makes a second start busy.
struct ActiveDictation {
  std::mutex mutex;
  std::optional<ActiveEntry> entry;
};

ActiveDictation& active() {
  static ActiveDictation registry;
  return registry;
}

// The press in progress of the registered key.
struct KeySlot {
  // Guards the fields below, since press and release each read and change several of them
  // together.
  std::mutex mutex;
  DictationState state;
  // The label of our own window that was in front at the press. Release is told to this window,
  // even if another one has come to the front since.
  std::optional<std::string> label;
  // True from an accepted press until its release; it is how repeated presses of a held key are
  // recognised.
  bool full = false;
};

struct Registration {
  std::mutex mutex;
  std::optional<std::string> shortcut;  // canonical
  std::string language;
  // Shared with the handler and the delayed "start" of this registration. Storing false silences
  // both, even if a call of the old handler still arrives after the key was given up.
  std::shared_ptr<std::atomic<bool>> enabled;
};

Registration& registration() {
  static Registration r;
  return r;
}

// False when no window was given and when nothing is in the foreground, so a session without a
// target window ends as cancelled at its first check.
bool foreground_is(const std::optional<platform::NativeWindowHandle>& window) {
  auto foreground = platform::dictation_desktop().foreground_window();
  return window && foreground && foreground->handle == *window;
}

// The focus re-check that is due at most every 120 ms.
struct FocusCheck {
  // Points at the session's own optional, which must outlive this check. It stays empty for a
  // session that returns its text to a window, and pass then succeeds without asking the desktop.
  const std::optional<DictationTarget>* target;
  Clock::time_point due;
  // False when a due re-check fails.
  bool pass() {
    if (!target->has_value() || Clock::now() < due) return true;
    // The next check is due 120 ms after this one, although the loop around it polls every 12 ms;
    // the calls in between pass without a look at the field.
    due = Clock::now() + kFocusRecheck;
    return dictation_target_still_focused(**target);
  }
};

// The session's state; the program's stop reads as a cancel, so a session under way ends with
// it instead of running on into the exit.
std::uint8_t session_state(const DictationRequest& request) {
  return runtime::Runtime::shared().running() ? request.state->load() : kStateCancel;
}

// Keeps an error on the display for about 18 × 80 = 1440 ms by sending it again and again. It
// blocks the session for that time, and leaves early when the target window loses the foreground
// or the session is cancelled. A released key does not cut it short, because that only sets the
// finish state.
void show_error_repeatedly(const DictationHudGuard& hud, const DictationRequest& request,
                           std::string_view result) {
  if (!hud.shown()) return;
  emit_dictation_hud_state(hud, result, 0);
  for (int i = 0; i < kErrorRepeats; ++i) {
    if (!foreground_is(request.target_window) || session_state(request) == kStateCancel) return;
    std::this_thread::sleep_for(kErrorRepeatEvery);
    emit_dictation_hud_state(hud, result, 0);
  }
}

// Runs one session from start to end on the calling thread. The started promise is set here only
// once the microphone is open; started_sent tells the caller so, because setting a promise twice
// throws. On an earlier end the caller passes the result on instead.
DictationResult run_dictation_session(const DictationRequest& request,
                                      std::promise<DictationResult>& started, bool& started_sent) {
  const auto state = [&] { return session_state(request); };
  std::optional<DictationTarget> target;
  if (request.type_into_target) {
    target = find_dictation_target(request.target_window);
    if (!target) return word(kCancelled);
    // The key must be held for 240 ms with the window in front before anything is shown or
    // recorded. A short tap sets the finish state within that time and so ends as cancelled, with
    // no display and no microphone.
    const auto settle_end = Clock::now() + kHoldSettle;
    while (Clock::now() < settle_end) {
      if (state() != kStateRecording || !foreground_is(request.target_window)) {
        return word(kCancelled);
      }
      std::this_thread::sleep_for(kSessionPoll);
    }
    // The field may have lost the focus during the wait although its window stayed in front.
    if (!dictation_target_still_focused(*target)) return word(kCancelled);
  }
  if (state() != kStateRecording || !foreground_is(request.target_window)) {
    return word(kCancelled);
  }
  // Due at once, so the first call of pass really looks at the field.
  FocusCheck focus{&target, Clock::now()};
  DictationHudGuard hud = show_dictation_hud(request.shell, request.target_window);

  const auto fail_with = [&](std::string_view result) -> DictationResult {
    // Only a session typing into another program shows these errors for a while; one started by a
    // window gets the word back without the delay. Other results, such as no speech, are not
    // repeated on the display either.
    if (request.type_into_target &&
        (result == kMicrophone || result == kModelMissing || result == kUnavailable)) {
      show_error_repeatedly(hud, request, result);
    }
    return word(result);
  };

  // Resolved before the microphone is opened, so a missing model ends the session without any
  // recording. The lookup takes time, hence the repeated check of state, window and focus after
  // it.
  auto setup = resolve_dictation_whisper();
  if (!setup) return fail_with(setup.error());
  if (state() != kStateRecording || !foreground_is(request.target_window) || !focus.pass()) {
    return word(kCancelled);
  }
  auto opened = platform::microphone_device().open_default();
  if (!opened) return fail_with(kMicrophone);
  std::unique_ptr<platform::MicrophoneCapture> microphone = std::move(*opened);
  // An empty text means that recording has begun. From here on the result reaches a waiting window
  // only through the finished end.
  started.set_value(std::string());
  started_sent = true;

  const auto limit = Clock::now() + kRecordingLimit;
  // A cancel may have come in while the device was being opened.
  if (state() == kStateCancel) {
    (void)microphone->stop();
    return word(kCancelled);
  }
  std::vector<std::int16_t> recording;
  recording.reserve(kDictationSampleRate * 10);
  auto level_due = Clock::now();
  std::size_t level_from = 0;
  // Each round checks window and focus, takes the waiting packets, looks for an end, refreshes the
  // level and sleeps 12 ms. The packets are taken before the finish state is read, so sound
  // waiting at the moment of release still gets into the recording.
  for (;;) {
    if (!foreground_is(request.target_window) || !focus.pass()) {
      (void)microphone->stop();
      return word(kCancelled);
    }
    if (!drain_microphone_packets(*microphone, recording)) {
      (void)microphone->stop();
      return fail_with(kMicrophone);
    }
    if (state() == kStateFinish) break;
    // Reaching either limit ends the recording, not the session: what was recorded so far goes on
    // to transcription.
    if (Clock::now() >= limit || recording.size() >= kMaxRecordingSamples) break;
    if (hud.shown() && Clock::now() >= level_due) {
      int peak = 0;
      for (std::size_t i = level_from; i < recording.size(); ++i) {
        // Widened to int first, because the magnitude of -32768 does not fit into 16 bits.
        peak = std::max(peak, std::abs(static_cast<int>(recording[i])));
      }
      // The loudest sample since the last display update, as a root so that quiet speech still
      // shows: a peak of 8192 gives sqrt(0.25) = 0.5. With no new samples the level is 0.
      const float level =
          recording.size() > level_from ? std::sqrt(static_cast<float>(peak) / 32768.0f) : 0.0f;
      level_from = recording.size();
      emit_dictation_hud_state(hud, "recording", level);
      level_due = Clock::now() + kLevelEvery;
    }
    std::this_thread::sleep_for(kSessionPoll);
    if (state() == kStateCancel) {
      (void)microphone->stop();
      return word(kCancelled);
    }
  }
  (void)microphone->stop();
  // The capture is let go before the transcription, which works on the samples alone.
  microphone.reset();
  emit_dictation_hud_state(hud, "transcribing", 0);

  if (!request.type_into_target) {
    // A window session that ran into a recording limit is still in the recording state here. It
    // gets 2 seconds to send its finish; without one the text is dropped as cancelled. After a
    // normal finish the loop does not run at all.
    const auto wait_end = Clock::now() + kFinishWait;
    while (state() == kStateRecording && Clock::now() < wait_end) {
      std::this_thread::sleep_for(kSessionPoll);
    }
    if (state() != kStateFinish) return word(kCancelled);
  }

  // Handed to the transcription so it can be given up midway: on a cancel, on a window switch, or
  // when a due re-check finds the focus gone.
  const DictationStop should_stop = [&] {
    return state() == kStateCancel || !foreground_is(request.target_window) || !focus.pass();
  };
  DictationResult text = transcribe_dictation_audio(*setup, recording, request.language,
                                                    dictation_prompt_terms(), should_stop);
  if (!text) return fail_with(text.error());
  // The window or the state may have changed between the last call of should_stop and the finished
  // text.
  if (state() == kStateCancel || !foreground_is(request.target_window)) return word(kCancelled);
  if (request.type_into_target) {
    if (!type_into_dictation_target(*target, *text)) return word(kCancelled);
    // The text has gone into the field, so the result carries none.
    return std::string();
  }
  return text;
}

// The session's name on the blocking thread it runs on, for as long as it runs.
class SessionThreadName {
 public:
  // The thread belongs to the shared runtime and serves other work later, so its former name is
  // kept and put back by the destructor. The buffer holds 15 characters and the terminator; the
  // session's name is cut to "nuvra-windows-d". If the old name cannot be read, an empty one is
  // put back.
  SessionThreadName() {
    if (pthread_getname_np(pthread_self(), before_, sizeof before_) != 0) before_[0] = '\0';
    // Linux keeps 15 characters of a thread name.
    const std::string name(kSessionThreadName.substr(0, 15));
    pthread_setname_np(pthread_self(), name.c_str());
  }
  ~SessionThreadName() { pthread_setname_np(pthread_self(), before_); }
  SessionThreadName(const SessionThreadName&) = delete;
  SessionThreadName& operator=(const SessionThreadName&) = delete;

 private:
  char before_[16] = {};
};

// The id is compared so that a late end cannot remove the entry of a newer session.
void end_active_entry(std::string_view id) {
  std::lock_guard registry(active().mutex);
  if (active().entry && active().entry->id == id) active().entry.reset();
}

// For an end already given: a session that ended on its own has set both.
void set_unless_given(std::promise<DictationResult>& end, const DictationResult& result) {
  try {
    end.set_value(result);
  } catch (const std::future_error&) {
  }
}

}  // namespace

DictationState new_dictation_state() {
  return std::make_shared<std::atomic<std::uint8_t>>(kStateRecording);
}

void append_pcm16_frames(std::vector<std::int16_t>& out, const std::uint8_t* data,
                         std::uint32_t frames, std::uint32_t bytes_per_frame) {
  // Needs at least two bytes per frame and data for all the frames. The bytes 00 80 make 0x8000,
  // which is -32768 as a signed sample. The index is widened before the multiplication so that the
  // offset cannot wrap at 32 bits.
  for (std::uint32_t i = 0; i < frames; ++i) {
    const std::uint8_t* frame = data + static_cast<std::size_t>(i) * bytes_per_frame;
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(frame[0]) |
                                            static_cast<std::uint16_t>(frame[1]) << 8));
  }
}

Status drain_microphone_packets(platform::MicrophoneCapture& capture,
                                std::vector<std::int16_t>& recording) {
  // Stops as soon as the recording is full, leaving further packets with the client. Samples added
  // before a failing call stay in the recording.
  while (recording.size() < kMaxRecordingSamples) {
    NUVRA_TRY_LET(std::uint32_t size, capture.next_packet_size());
    if (size == 0) return ok();
    NUVRA_TRY_LET(platform::MicrophonePacket packet, capture.get_buffer());
    // Only what still fits: with room for 2 samples and a packet of 5 frames, 2 are taken.
    const auto take = static_cast<std::uint32_t>(
        std::min<std::size_t>(packet.frames, kMaxRecordingSamples - recording.size()));
    if (packet.data == nullptr || (packet.flags & platform::kBufferFlagsSilent)) {
      recording.insert(recording.end(), take, 0);
    } else {
      append_pcm16_frames(recording, packet.data, take);
    }
    // The whole packet goes back, also the part beyond the recording limit.
    NUVRA_TRY(capture.release_buffer(packet.frames));
    // A packet without frames adds nothing to the recording, so without this return a client that
    // keeps reporting such packets would hold the loop forever.
    if (packet.frames == 0) return ok();
  }
  return ok();
}

std::expected<std::future<DictationResult>, std::string> start_dictation_session(
    DictationRequest request) {
  // Held from the busy check until the entry is stored, so two starts at once cannot both succeed.
  // It is released before the work is handed over, because the work and its completion take the
  // same lock to remove the entry.
  std::unique_lock lock(active().mutex);
  if (active().entry) return word(kBusy);
  // Both promises are shared, since the work and the completion callback each may have to set
  // them.
  auto started = std::make_shared<std::promise<DictationResult>>();
  auto finished = std::make_shared<std::promise<DictationResult>>();
  std::future<DictationResult> started_end = started->get_future();
  ActiveEntry entry{request.session_id, request.state, std::nullopt};
  if (!request.type_into_target) entry.finished = finished->get_future();
  active().entry = std::move(entry);
  lock.unlock();
  // Blocking work of the shared runtime: its stop reads as a cancel and awaits the session's
  // end, so none touches the shell or the microphone on into the exit.
  const std::string id = request.session_id;
  (void)run_blocking(
      "dictation_session",
      [request = std::move(request), started, finished] {
        const SessionThreadName named;
        bool started_sent = false;
        DictationResult result = run_dictation_session(request, *started, started_sent);
        if (!started_sent) started->set_value(result);
        // Removed before the finished end is set, so whoever wakes from that end can start a new
        // session without meeting this one as busy.
        end_active_entry(request.session_id);
        finished->set_value(std::move(result));
      },
      [id, started, finished](Result<void> ran) {
        if (ran) return;
        // Not run (the program is stopping) or thrown: the session is over, unavailable.
        end_active_entry(id);
        set_unless_given(*started, word(kUnavailable));
        set_unless_given(*finished, word(kUnavailable));
      });
  return started_end;
}

std::expected<std::future<DictationResult>, std::string> take_dictation_outcome(
    std::string_view session_id) {
  std::lock_guard lock(active().mutex);
  if (!active().entry || active().entry->id != session_id) return word(kUnavailable);
  if (!active().entry->finished) return word(kBusy);
  // A future can be moved out only once; the emptied optional records that, and the next caller
  // gets "busy".
  std::future<DictationResult> outcome = std::move(*active().entry->finished);
  active().entry->finished.reset();
  return outcome;
}

bool signal_dictation_session(std::string_view session_id, std::uint8_t state) {
  std::lock_guard lock(active().mutex);
  if (!active().entry || active().entry->id != session_id) return false;
  // Finish replaces only the recording state, so a late finish cannot revive a session that was
  // already cancelled. Any other state is stored as it is.
  if (state == kStateFinish) {
    std::uint8_t expected = kStateRecording;
    active().entry->state->compare_exchange_strong(expected, kStateFinish);
  } else {
    active().entry->state->store(state);
  }
  return true;
}

std::optional<std::string> active_dictation_id() {
  std::lock_guard lock(active().mutex);
  if (!active().entry) return std::nullopt;
  return active().entry->id;
}

std::expected<std::string, std::string> dictation_shortcut_text(
    desktop_lifecycle::DesktopShell& shell, std::string_view text) {
  std::string replaced(text);
  replace_all(replaced, "Option", "Alt");
  replace_all(replaced, "Cmd", "Super");
  auto canonical = shell.canonical_shortcut(replaced);
  if (!canonical) return word(kUnavailable);
  // A key without modifiers. The number is read from the given text, not from the canonical one:
  // "F20" gives 20 and passes, "F21" is out of range, and "f5" fails on its small letter.
  if (canonical->find('+') == std::string::npos) {
    const auto number = replaced.size() > 1 && replaced[0] == 'F'
                            ? parse_decimal_u32(std::string_view(replaced).substr(1))
                            : std::nullopt;
    if (!number || *number < 1 || *number > 20) return word(kUnavailable);
  }
  return *canonical;
}

namespace {

// Handles press and release of the registered key. Over another program's window a press starts a
// session that types there; over one of our own windows it only sends events, and the window
// starts its session itself.
void on_dictation_hotkey(const std::weak_ptr<desktop_lifecycle::DesktopShell>& weak_shell,
                         const std::string& language,
                         const std::shared_ptr<std::atomic<bool>>& enabled,
                         const std::shared_ptr<KeySlot>& slot,
                         desktop_lifecycle::ShortcutState key) {
  if (!enabled->load()) return;
  std::lock_guard lock(slot->mutex);
  auto shell = weak_shell.lock();
  if (key == desktop_lifecycle::ShortcutState::kReleased) {
    // A release without an accepted press, for example when nothing was in the foreground at the
    // press.
    if (!slot->full) return;
    slot->full = false;
    std::uint8_t expected = kStateRecording;
    // Ends the recording of a typing session. Over our own window it also keeps a pending "start"
    // from being sent. A state already set to cancel stays.
    slot->state->compare_exchange_strong(expected, kStateFinish);
    if (slot->label && shell) (void)shell->emit_to(*slot->label, kHotkeyEvent, "\"release\"");
    slot->label.reset();
    slot->state.reset();
    return;
  }
  if (slot->full) return;  // key repeat
  auto foreground = platform::dictation_desktop().foreground_window();
  // The slot is still empty here, so the next repeat of the held key tries again.
  if (!foreground) return;
  DictationState state = new_dictation_state();
  slot->full = true;
  slot->state = state;
  slot->label.reset();
  if (foreground->pid == static_cast<std::uint32_t>(::getpid())) {
    slot->label = foreground->app_label;
    if (slot->label) {
      const std::string label = *slot->label;
      // The delayed "start" keeps its own copy of this press's state. After a release at 50 ms it
      // finds the finish state at 240 ms and sends nothing, even if a new press with a new state
      // is under way by then.
      const platform::NativeWindowHandle handle = foreground->handle;
      (void)runtime::Runtime::shared().run_after(
          kHoldSettle, [weak_shell, enabled, state, label, handle] {
            if (!enabled->load() || state->load() != kStateRecording || !foreground_is(handle)) {
              return;
            }
            if (auto shell = weak_shell.lock())
              (void)shell->emit_to(label, kHotkeyEvent, "\"start\"");
          });
    }
    return;
  }
  // The prefix "external/" marks sessions started by the key; configure_dictation_hotkey cancels
  // by it. When another session is running the start is refused and this press has no effect.
  DictationRequest request{shell, "external/" + new_uuid_v4(), language,
                           state, foreground->handle,          true};
  (void)start_dictation_session(std::move(request));
}

}  // namespace

std::string configure_dictation_hotkey(std::shared_ptr<desktop_lifecycle::DesktopShell> shell,
                                       std::string_view shortcut, std::string_view language) {
  if (!shell) return std::string(kUnavailable);
  // Held for the whole change, so two configurations cannot mix their steps. The session
  // registry's lock is taken inside it further down, in the order this file requires.
  std::lock_guard lock(registration().mutex);
  std::optional<std::string> wanted;
  if (shortcut != "off") {
    // Read before the old key is touched: a shortcut that cannot be used leaves the present
    // registration working.
    auto parsed = dictation_shortcut_text(*shell, shortcut);
    if (!parsed) return parsed.error();
    wanted = std::move(*parsed);
  }
  Registration& reg = registration();
  if (reg.shortcut) {
    // Same key and language: the shell is not called, and a session started by the key runs on.
    if (wanted && *reg.shortcut == *wanted && reg.language == language) {
      return std::string(kReady);
    }
    // If the shell will not give up the old key, the registration and its handler stay as they
    // were.
    if (!shell->unregister_shortcut(*reg.shortcut)) return std::string(kUnavailable);
    reg.enabled->store(false);
    reg.shortcut.reset();
    reg.enabled.reset();
  }
  {
    std::lock_guard registry(active().mutex);
    // A session started by the old key is cancelled, since its release may no longer arrive.
    // Sessions started by a window have another prefix and go on.
    if (active().entry && active().entry->id.starts_with("external/")) {
      active().entry->state->store(kStateCancel);
    }
  }
  if (!wanted) return std::string(kOff);
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  auto slot = std::make_shared<KeySlot>();
  // The handler holds the shell weakly: the shell may keep the handler for as long as the key is
  // registered, and a shared pointer in it would then keep the shell alive.
  std::weak_ptr<desktop_lifecycle::DesktopShell> weak = shell;
  const std::string lang(language);
  Status registered = shell->register_shortcut(
      *wanted, [weak, lang, enabled, slot](const std::string&, desktop_lifecycle::ShortcutState s) {
        on_dictation_hotkey(weak, lang, enabled, slot, s);
      });
  if (!registered) {
    // Only a shortcut another program holds is a conflict; any other failure leaves the key
    // unavailable.
    if (registered.error().code() == desktop_lifecycle::kShortcutUnavailable) {
      return std::string(kUnavailable);
    }
    return std::string(kShortcutConflict);
  }
  // Recorded only after the shell accepted the key. After a failure nothing is registered, because
  // the old key has already been given up.
  reg.shortcut = *wanted;
  reg.language = lang;
  reg.enabled = enabled;
  return std::string(kReady);
}

std::optional<std::string> registered_dictation_hotkey() {
  std::lock_guard lock(registration().mutex);
  return registration().shortcut;
}

}  // namespace nuvra::domain::dictation
