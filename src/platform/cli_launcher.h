// The command-line program on the user's path, in this machine's form. Windows ships nuvra.exe
// and starts it from a nuvra.cmd batch file in ~/.local/bin; here the installation ships
// `nuvra`, and the launcher is a POSIX sh script of that name, which every shell of the user
// runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::platform {

// The installation's command-line program: "nuvra" here.
std::string cli_program_name();
// The launcher's file name in the user's bin folder: "nuvra" here.
std::string cli_launcher_name();

// The launcher's second line for `mark`: a comment of the launcher's language holding it.
std::string cli_launcher_marker_line(std::string_view mark);

// The launcher's text: the interpreter line, the marker line, the portable root for a caller
// whose environment has none, and `cli` started with every argument, as the last line. The
// paths are quoted for the launcher's language; the caller has refused CR, LF, NUL and '"'.
std::string cli_launcher_text(std::string_view mark, std::string_view cli,
                              const std::optional<std::string>& portable_root);

// The permissions a launcher needs beyond being readable: the owner runs it (0755 here).
std::filesystem::perms cli_launcher_permissions();

}  // namespace nuvra::platform
