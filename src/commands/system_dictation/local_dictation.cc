// The command checks its window, language and session id, then drives the one session: the
// registry lock is only held to look up or change the entry, never while waiting.
#include "commands/system_dictation/local_dictation.h"

#include <vector>

#include "desktop_lifecycle/desktop_shell.h"
#include "domain/dictation/session.h"
#include "invoke/app_handle.h"
#include "invoke/handler_frame.h"
#include "platform/dictation_desktop.h"
#include "utils/ids.h"

namespace nuvra::commands::system_dictation {
namespace {

namespace dictation = domain::dictation;

// Makes the dictation word the entire error text, with nothing around it.
std::unexpected<Error> word(std::string_view w) { return fail(std::string(w)); }

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Empty text passes, which is how a missing language gets through. With '-' as the extra character
// "pt-BR" passes and "zh_CN" fails on the underscore.
bool made_of(std::string_view text, std::size_t max, char extra) {
  if (text.size() > max) return false;
  for (char c : text) {
    if (!ascii_alnum(c) && c != extra) return false;
  }
  return true;
}

}  // namespace

Result<std::string> local_dictation(invoke::AppHandle& app, std::string_view window,
                                    std::string_view action, std::string_view session_id,
                                    std::optional<std::string> language) {
  if (window != "nuvra-chat-window" && window != "main") return word(dictation::kUnavailable);
  const std::string lang = language.value_or("");
  // Checked before the action is looked at, so a bad language fails even a cancel.
  if (!made_of(lang, 35, '-')) return word(kUnsupportedLanguage);
  auto shell = app.state<desktop_lifecycle::DesktopShell>();

  // For this action session_id carries a key combination such as "F5", so it has to be handled
  // before the UUID check below. From the chat window it falls through and fails that check.
  if (action == "configureGlobal" && window == "main") {
    if (!made_of(session_id, 32, '+')) return word(dictation::kUnavailable);
    return dictation::configure_dictation_hotkey(shell, session_id, lang);
  }
  if (!is_uuid(session_id)) return word(dictation::kUnavailable);
  // With the window in the key, one window cannot finish or cancel a session of the other, even
  // with the same id.
  const std::string key = std::string(window) + "/" + std::string(session_id);

  if (action == "start" || action == "startHold") {
    auto foreground = platform::dictation_desktop().foreground_window();
    // A session starts only for the window that is in front, and that window's handle goes along
    // with it.
    if (!foreground || foreground->app_label != window) return word(dictation::kUnavailable);
    auto started = dictation::start_dictation_session(
        {shell, key, lang, dictation::new_dictation_state(), foreground->handle, false});
    if (!started) return word(started.error());
    // The reply waits for the start report and is then an empty string; the text itself is
    // returned by "finish".
    dictation::DictationResult report = started->get();
    if (!report) return word(report.error());
    return std::string();
  }
  if (action == "finish") {
    // The outcome is taken before the signal, so this call already holds it when the session ends.
    // If there is none to take, no signal is sent.
    auto outcome = dictation::take_dictation_outcome(key);
    if (!outcome) return word(outcome.error());
    dictation::signal_dictation_session(key, dictation::kStateFinish);
    dictation::DictationResult text = outcome->get();
    if (!text) return word(text.error());
    return std::move(*text);
  }
  if (action == "cancel") {
    // The signal's result is not looked at: cancelling a session that does not exist also succeeds
    // with an empty string.
    dictation::signal_dictation_session(key, dictation::kStateCancel);
    return std::string();
  }
  // Action names are case sensitive, so "Start" ends up here.
  return word(dictation::kUnavailable);
}

Status register_system_dictation_commands(invoke::CommandTable& table) {
  const auto body = [](invoke::AppHandle& app, std::string window, std::string action,
                       std::string session_id, std::optional<std::string> language,
                       std::optional<std::vector<std::string>> terms) {
    (void)terms;  // read, not used: the recogniser always gets the fixed hint list
    return local_dictation(app, window, action, session_id, std::move(language));
  };
  // Borrows body by reference, so it must only be called inside this function. Both calls happen
  // in the capture list below.
  const auto handler = [&body](std::string label) {
    return invoke::blocking_handler(
        std::move(label), body, invoke::app_arg(), invoke::window_arg(),
        invoke::json_arg<std::string>("action"), invoke::json_arg<std::string>("sessionId"),
        invoke::json_arg<std::optional<std::string>>("language"),
        invoke::json_arg<std::optional<std::vector<std::string>>>("terms"));
  };
  // Setting the global key is pool work of its own, under its own label; both handlers read
  // the same arguments in the same order, so a bad one answers alike.
  return table.add("local_dictation", invoke::CommandMode::kAsync,
                   [session = handler("local_dictation"),
                    configure = handler("configure_windows_dictation")](
                       invoke::Invocation&& invocation) {
                     // The action is read here before the invocation is moved on. If it is missing
                     // or not a string, the session handler gets the call and reports the bad
                     // argument.
                     auto action = invoke::arg<std::string>(invocation, "action");
                     if (action && *action == "configureGlobal") {
                       configure(std::move(invocation));
                     } else {
                       session(std::move(invocation));
                     }
                   });
}

// Only describes the family; the command is added when register_commands is called with a table.
invoke::CommandFamily system_dictation_command_family() {
  return invoke::CommandFamily{.name = "system_dictation",
                               .register_commands = register_system_dictation_commands};
}

}  // namespace nuvra::commands::system_dictation
