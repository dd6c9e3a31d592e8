/*
 * Passes local paths to the platform layer and turns its result codes into a Status.
 * open_path_with_default_app makes the choice: regular files with a listed extension go to
 * reveal_path_in_file_manager, everything else to shell_open_path, whose error it wraps with the
 * path. No state is kept between calls.
 */
#include "domain/shared_helpers/local_paths.h"

#include <array>
#include <string_view>
#include <system_error>

#include "platform/shell_open.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {

namespace fs = std::filesystem;

namespace {

// Entries must be lower case and without a dot, the form they are compared in.
constexpr std::array<std::string_view, 23> kRunnableExtensions = {
    "exe", "com", "bat", "cmd", "ps1", "psm1", "vbs", "vbe", "js",  "jse", "wsf",      "wsh",
    "msi", "msp", "scr", "pif", "cpl", "hta",  "lnk", "url", "reg", "jar", "appref-ms"};

}  // namespace

bool has_executable_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  if (extension.empty()) return false;
  // Only the last extension counts: "report.pdf.EXE" gives ".EXE" and is compared as "exe".
  extension = ascii_lowercase(std::string_view(extension).substr(1));
  for (std::string_view known : kRunnableExtensions) {
    if (extension == known) return true;
  }
  return false;
}

Status shell_open_path(const fs::path& path) {
  NUVRA_TRY_LET(int result, platform::shell_execute_open(path));
  if (result <= 32) return fail("ShellExecuteW failed ({})", result);
  return ok();
}

Status reveal_path_in_file_manager(const fs::path& path) {
  const std::string shown = path.string();
  std::error_code ec;
  const bool folder = fs::is_directory(path, ec);
  // A path whose type cannot be read counts as a file and gets the "/select," form.
  auto code = platform::start_file_manager({folder ? shown : "/select," + shown});
  if (!code) return fail("在文件夹中打开失败({}): {}", shown, code.error().text());
  if (*code != 0) return fail("在文件夹中打开失败({}): 退出码 Some({})", shown, *code);
  return ok();
}

Status open_path_with_default_app(const fs::path& path) {
  std::error_code ec;
  // A folder named "tools.com" is not a regular file, so it is opened as a folder.
  if (fs::is_regular_file(path, ec) && has_executable_extension(path)) {
    return reveal_path_in_file_manager(path);
  }
  if (auto opened = shell_open_path(path); !opened) {
    return fail("打开文件失败({}): {}", path.string(), opened.error().text());
  }
  return ok();
}

}  // namespace nuvra::domain::shared_helpers
