// The handler of the application's URL scheme on the desktop: a desktop entry in the user's
// applications folder ($XDG_DATA_HOME/applications, else ~/.local/share/applications) that
// starts this program with the link, made the desktop's default for "x-scheme-handler/<scheme>"
// through xdg-mime, so that a link of the scheme opened anywhere reaches the running desktop as
// a second launch.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::shell {

inline constexpr std::string_view kSchemeHandlerEntryName = "nuvra-desktop.desktop";

std::filesystem::path scheme_handler_entry_path();
// The entry's text: the program started with the link ("%u") in a session of its own, hidden
// from the menus, for the scheme's MIME type.
std::string scheme_handler_entry_text(const std::filesystem::path& program,
                                      std::string_view scheme);

// Writes the entry when it is missing or different and then makes it the scheme's default; an
// entry found as it was is made the default again only when xdg-mime names another. Errors: the
// file's, or xdg-mime's start failure or exit.
Status register_scheme_handler(std::string_view scheme);

}  // namespace nuvra::shell
