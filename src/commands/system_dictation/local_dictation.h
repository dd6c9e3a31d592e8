// `local_dictation`: the application window's way into dictation. "start" / "startHold" begin a
// session that returns its text to the window, "finish" and "cancel" end it, and
// "configureGlobal" sets the global dictation key. Answers are strings; failures are the
// dictation words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::commands::system_dictation {

inline constexpr std::string_view kUnsupportedLanguage = "unsupportedLanguage";

Result<std::string> local_dictation(invoke::AppHandle& app, std::string_view window,
                                    std::string_view action, std::string_view session_id,
                                    std::optional<std::string> language);

Status register_system_dictation_commands(invoke::CommandTable& table);
// The family "system_dictation": `local_dictation`; no managed state.
invoke::CommandFamily system_dictation_command_family();

}  // namespace nuvra::commands::system_dictation
