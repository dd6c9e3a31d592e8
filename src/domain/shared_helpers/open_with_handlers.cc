/*
 * Lists the programs the system recommends for a file's extension and opens the file with one
 * picked from that list. Each system handler is turned into a path and a display name, then
 * filtered, checked for repeats, sorted and cut to the limit. Opening builds the same list again
 * as a gate, then enumerates the handlers a second time, because the listing has given up its own
 * and returns text alone. Nothing is kept here between calls.
 */
#include "domain/shared_helpers/open_with_handlers.h"

#include <algorithm>

#include "utils/text.h"

namespace nuvra::domain::shared_helpers {

std::string executable_file_stem(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  std::size_t slash = path.find_last_of("/\\");
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A drive alone ("C:") names no file.
  if (file.empty() || (slash == std::string_view::npos && file.size() == 2 && file[1] == ':')) {
    return {};
  }
  // The last dot of ".." is at index 1, so the extension cut below would turn it into ".".
  if (file == "..") return std::string(file);
  std::size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(file);
  return std::string(file.substr(0, dot));
}

std::optional<OpenWithHandler> describe_assoc_handler(platform::AssocHandler& handler) {
  std::optional<platform::ShellText> raw_name = handler.get_name();
  if (!raw_name) return std::nullopt;
  std::optional<std::string> name = platform::take_shell_text(std::move(*raw_name));
  if (!name) return std::nullopt;
  std::optional<platform::ShellText> raw_display = handler.get_ui_name();
  if (!raw_display) return std::nullopt;
  std::optional<std::string> display = platform::take_shell_text(std::move(*raw_display));
  // A display name that is blank or unreadable falls back to the stem, while a failed call above
  // drops the handler altogether.
  if (!display) display = executable_file_stem(*name);
  return OpenWithHandler{std::move(*name), std::move(*display)};
}

std::optional<OpenWithHandler> describe_assoc_handler(platform::AssocHandlerRef handler) {
  if (!handler) return std::nullopt;
  return describe_assoc_handler(*handler);
}

namespace {

std::optional<std::string> dotted_extension(const std::filesystem::path& file) {
  const std::string ext = file.extension().string();
  if (ext.empty() || ext == ".") return std::nullopt;
  return ext;
}

bool same_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

bool has_hidden_component(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    // Two separators in a row, or one at the end, give an empty component, which is not hidden;
    // "/home/u/.local/bin/x" stops at ".local", and ".." counts as hidden too.
    if (name.substr(start, end - start).starts_with('.')) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::vector<OpenWithApp> list_open_with_apps(const std::filesystem::path& file) {
  std::vector<OpenWithApp> apps;
  const std::optional<std::string> extension = dotted_extension(file);
  if (!extension) return apps;
  std::vector<platform::AssocHandlerRef> handlers =
      platform::enumerate_recommended_assoc_handlers(*extension, kOpenWithHandlerLimit);
  const std::optional<std::string> default_exe = platform::assoc_default_executable(*extension);
  for (platform::AssocHandlerRef& handler : handlers) {
    std::optional<OpenWithHandler> info = describe_assoc_handler(std::move(handler));
    if (!info || has_hidden_component(info->name)) continue;
    const std::string display(trim(info->display_name));
    if (display.empty()) continue;
    bool repeat = false;
    for (const OpenWithApp& taken : apps) {
      // The first handler in system order wins: "/USR/BIN/VLC" repeats "/usr/bin/vlc", while
      // display names must agree in case as well.
      if (same_folded(taken.app_path, info->name) || trim(taken.name) == display) repeat = true;
    }
    if (repeat) continue;
    apps.push_back(OpenWithApp{info->name, info->display_name,
                               default_exe && same_folded(*default_exe, info->name)});
  }
  std::stable_sort(apps.begin(), apps.end(), [](const OpenWithApp& a, const OpenWithApp& b) {
    if (a.is_default != b.is_default) return a.is_default;
    return lowercase_unicode(a.name) < lowercase_unicode(b.name);
  });
  // The cut comes after the sort, so that a default program enumerated late still makes the list.
  if (apps.size() > kOpenWithAppLimit) apps.resize(kOpenWithAppLimit);
  return apps;
}

Status open_file_with_app(const std::filesystem::path& file, std::string_view app_path) {
  const std::string wanted(trim(app_path));
  const std::vector<OpenWithApp> apps = list_open_with_apps(file);
  const auto listed = std::find_if(apps.begin(), apps.end(),
                                   [&](const OpenWithApp& a) { return a.app_path == wanted; });
  // A program that is hidden, a repeat or past the limit is refused here even though the system
  // offers it, and so is any program for a file without an extension, whose list is empty.
  if (listed == apps.end()) return fail("这个应用不能打开这个文件");
  const std::optional<std::string> extension = dotted_extension(file);
  if (!extension) return fail("这个文件没有扩展名");
  for (platform::AssocHandlerRef& handler :
       platform::enumerate_recommended_assoc_handlers(*extension, kOpenWithHandlerLimit)) {
    std::optional<OpenWithHandler> info = describe_assoc_handler(*handler);
    if (!info || !same_folded(info->name, listed->app_path)) continue;
    // The first match decides: a failed launch is reported at once and no further handler is
    // tried.
    Status opened = handler->invoke(file);
    if (!opened) return fail("打开文件失败({}): {}", file.string(), opened.error().text());
    return ok();
  }
  return fail("这个应用不能打开这个文件");
}

}  // namespace nuvra::domain::shared_helpers
