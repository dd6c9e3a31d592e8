#include "domain/shared_helpers/open_with_handlers.h"

namespace nuvra::domain::shared_helpers {

std::string executable_file_stem(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  std::size_t slash = path.find_last_of("/\\");
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A drive alone ("C:") names no file.
  if (file.empty() || (slash == std::string_view::npos && file.size() == 2 && file[1] == ':')) {
    return {};
  }
  if (file == "..") return std::string(file);
  std::size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(file);
  return std::string(file.substr(0, dot));
}

std::optional<OpenWithHandler> describe_assoc_handler(platform::AssocHandlerRef handler) {
  if (!handler) return std::nullopt;
  std::optional<platform::ShellText> raw_name = handler->get_name();
  if (!raw_name) return std::nullopt;
  std::optional<std::string> name = platform::take_shell_text(std::move(*raw_name));
  if (!name) return std::nullopt;
  std::optional<platform::ShellText> raw_display = handler->get_ui_name();
  if (!raw_display) return std::nullopt;
  std::optional<std::string> display = platform::take_shell_text(std::move(*raw_display));
  if (!display) display = executable_file_stem(*name);
  return OpenWithHandler{std::move(*name), std::move(*display)};
}

}  // namespace nuvra::domain::shared_helpers
