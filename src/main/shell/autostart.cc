#include "main/shell/autostart.h"

#include <system_error>

#include "platform/environment.h"
#include "platform/executable.h"
#include "platform/known_folders.h"
#include "storage/atomic_file.h"

namespace nuvra::shell {

namespace fs = std::filesystem;

namespace {

// One argument of an Exec line: quoted when it holds a reserved character, with the characters
// the quotes reserve escaped inside them and a percent sign doubled, then every backslash doubled
// for the string level of the file. Some launchers (xdg-open without a desktop session) split the
// line on blanks and take quotes as part of the program's name, so a plain argument stays unquoted.
std::string exec_argument(const std::string& arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`%";
  if (!arg.empty() && arg.find_first_of(kReserved) == std::string::npos) return arg;
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A literal percent sign would read as a field code.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

fs::path autostart_entry_path() {
  if (auto config = platform::env_text("XDG_CONFIG_HOME")) {
    return fs::path(*config) / "autostart" / "nuvra-desktop.desktop";
  }
  fs::path home = platform::known_folders().profile().value_or(fs::path("."));
  return home / ".config" / "autostart" / "nuvra-desktop.desktop";
}

std::string desktop_entry_exec(const fs::path& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& field_codes) {
  std::string exec = exec_argument(program.string());
  for (const std::string& arg : args) exec += " " + exec_argument(arg);
  for (const std::string& code : field_codes) exec += " " + code;
  return exec;
}

std::string autostart_entry_text(const fs::path& program, const std::vector<std::string>& args) {
  return "[Desktop Entry]\nType=Application\nName=Nuvra\nExec=" +
         desktop_entry_exec(program, args) + "\nX-GNOME-Autostart-enabled=true\n";
}

Status enable_autostart_entry(const std::vector<std::string>& args) {
  fs::path program;
  NUVRA_TRY_ASSIGN(program, platform::current_executable_path());
  const fs::path path = autostart_entry_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("cannot create {}: {}", path.parent_path().string(), ec.message());
  return storage::write_file_atomic(path, autostart_entry_text(program, args));
}

Status disable_autostart_entry() {
  std::error_code ec;
  fs::remove(autostart_entry_path(), ec);
  if (ec) return fail("cannot remove {}: {}", autostart_entry_path().string(), ec.message());
  return ok();
}

Result<bool> autostart_entry_enabled() {
  std::error_code ec;
  const bool exists = fs::exists(autostart_entry_path(), ec);
  if (ec) return fail("cannot inspect {}: {}", autostart_entry_path().string(), ec.message());
  return exists;
}

}  // namespace nuvra::shell
