// The POSIX sh launcher that stands in for the Windows batch launcher.
#include "platform/cli_launcher.h"

#include "platform/process.h"

namespace nuvra::platform {

namespace {

// Inside single quotes nothing is expanded; a quote of the text closes them, is added in
// double quotes and opens them again.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

std::string cli_program_name() { return host_executable_name("nuvra"); }

std::string cli_launcher_name() { return "nuvra"; }

std::string cli_launcher_marker_line(std::string_view mark) { return "# " + std::string(mark); }

std::string cli_launcher_text(std::string_view mark, std::string_view cli,
                              const std::optional<std::string>& portable_root) {
  std::string out = "#!/bin/sh\n" + cli_launcher_marker_line(mark) + "\n";
  if (portable_root) {
    // Set only when the caller has none, as the batch launcher's "if not defined" does.
    out += "[ -n \"${NUVRA_PORTABLE_ROOT:-}\" ] || export NUVRA_PORTABLE_ROOT=" +
           single_quoted(*portable_root) + "\n";
  }
  out += "exec " + single_quoted(cli) + " \"$@\"\n";
  return out;
}

std::filesystem::perms cli_launcher_permissions() {
  using std::filesystem::perms;
  return perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
         perms::others_exec;
}

}  // namespace nuvra::platform
