// The autostart entry of both shells: an XDG autostart desktop entry in the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config) that starts this program with the
// given arguments at login.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "utils/error.h"

namespace nuvra::shell {

// The Exec value of a desktop entry that starts `program` with `args`: an argument with a
// reserved character is quoted (with the characters the quotes reserve escaped), then every
// backslash doubled for the string level of the file. Field codes ("%u") are given as they stand
// in `field_codes`, after the arguments.
std::string desktop_entry_exec(const std::filesystem::path& program,
                               const std::vector<std::string>& args,
                               const std::vector<std::string>& field_codes = {});

std::filesystem::path autostart_entry_path();
// The entry's text for the program and its arguments, quoted as desktop entries require.
std::string autostart_entry_text(const std::filesystem::path& program,
                                 const std::vector<std::string>& args);

Status enable_autostart_entry(const std::vector<std::string>& args);
Status disable_autostart_entry();
Result<bool> autostart_entry_enabled();

}  // namespace nuvra::shell
