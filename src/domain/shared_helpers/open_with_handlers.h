// The media module's open-with list: the applications the system recommends for a file type,
// each described as (name, display name), and opening a file with one of them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell_associations.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::shared_helpers {

struct OpenWithHandler {
  std::string name;          // the executable path
  std::string display_name;  // the friendly name, else the executable's file stem
  friend bool operator==(const OpenWithHandler&, const OpenWithHandler&) = default;
};

// The handler is released in every case. Nothing when either call fails or the name is blank.
std::optional<OpenWithHandler> describe_assoc_handler(platform::AssocHandlerRef handler);
// The same, the handler kept.
std::optional<OpenWithHandler> describe_assoc_handler(platform::AssocHandler& handler);

inline constexpr std::size_t kOpenWithAppLimit = 12;
inline constexpr std::size_t kOpenWithHandlerLimit = 64;

// One program the file can be opened with; "appPath" is the handler's name.
struct OpenWithApp {
  std::string app_path;
  std::string name;
  bool is_default = false;
  friend bool operator==(const OpenWithApp&, const OpenWithApp&) = default;
};
NUVRA_RECORD(OpenWithApp, "OpenWithApp", field("appPath", &T::app_path), field("name", &T::name),
             field("isDefault", &T::is_default))

// The recommended programs of the file's extension: hidden ones (a name component starting
// with ".") and repeats (same name in any ASCII case, or same display name) dropped, the
// default program first, then by lower-cased display name; at most 12. None without extension.
std::vector<OpenWithApp> list_open_with_apps(const std::filesystem::path& file);
// Opens the file with the listed program whose "appPath" is exactly `app_path` (trimmed).
Status open_file_with_app(const std::filesystem::path& file, std::string_view app_path);

// The last component of an executable path (either separator) without its last extension; a
// leading "." is no extension, ".." stays, and a path without a file name gives "".
std::string executable_file_stem(std::string_view path);

}  // namespace nuvra::domain::shared_helpers
