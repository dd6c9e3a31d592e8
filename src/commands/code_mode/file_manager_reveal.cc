#include "commands/code_mode/file_manager_reveal.h"

#include <array>
#include <string_view>
#include <system_error>

#include "platform/shell_open.h"
#include "utils/text.h"

namespace nuvra::commands::code_mode {
namespace {

constexpr std::array<std::string_view, 23> kRunnableExtensions = {
    "exe", "com", "bat", "cmd", "ps1", "psm1", "vbs", "vbe", "js",  "jse", "wsf",      "wsh",
    "msi", "msp", "scr", "pif", "cpl", "hta",  "lnk", "url", "reg", "jar", "appref-ms"};

bool runs_code(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::string extension = path.extension().string();
  if (extension.empty()) return false;
  extension = ascii_lowercase(std::string_view(extension).substr(1));
  for (std::string_view known : kRunnableExtensions) {
    if (extension == known) return true;
  }
  return false;
}

}  // namespace

Status reveal_path_in_file_manager(const std::filesystem::path& path) {
  const std::string shown = path.string();
  if (runs_code(path)) {
    auto code = platform::start_file_manager({"/select," + shown});
    if (!code) return fail("在文件夹中打开失败({}): {}", shown, code.error().text());
    if (*code != 0) return fail("在文件夹中打开失败({}): 退出码 Some({})", shown, *code);
    return ok();
  }
  auto result = platform::shell_execute_open(path);
  if (!result) return fail("打开文件失败({}): {}", shown, result.error().text());
  if (*result <= 32) return fail("打开文件失败({}): ShellExecuteW failed ({})", shown, *result);
  return ok();
}

}  // namespace nuvra::commands::code_mode
