// The media module's open-with list: one application the system recommends for a file type,
// described as (name, display name).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/shell_associations.h"

namespace nuvra::domain::shared_helpers {

struct OpenWithHandler {
  std::string name;          // the executable path
  std::string display_name;  // the friendly name, else the executable's file stem
  friend bool operator==(const OpenWithHandler&, const OpenWithHandler&) = default;
};

// The handler is released in every case. Nothing when either call fails or the name is blank.
std::optional<OpenWithHandler> describe_assoc_handler(platform::AssocHandlerRef handler);

// The last component of an executable path (either separator) without its last extension; a
// leading "." is no extension, ".." stays, and a path without a file name gives "".
std::string executable_file_stem(std::string_view path);

}  // namespace nuvra::domain::shared_helpers
