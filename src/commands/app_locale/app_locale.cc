// Writing the application locale file.
#include "commands/app_locale/app_locale.h"

#include <string>
#include <system_error>

#include <boost/json/object.hpp>

#include "invoke/handler_frame.h"
#include "storage/atomic_file.h"
#include "storage_plane/app_locale.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::commands::app_locale {

namespace fs = std::filesystem;

namespace {

// The ranges are spelled out so that the C locale has no say. The bytes of a non-ASCII character
// match none of them, whether char is signed or not.
bool is_tag_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

Status write_app_locale(const fs::path& path, std::string_view locale) {
  const std::string_view tag = trim(locale);
  // The length is taken after trimming, so blanks around a 16-byte tag do not count.
  if (tag.empty() || tag.size() > 16) return fail(std::string(kLocaleInvalid));
  for (char c : tag) {
    if (!is_tag_byte(c)) return fail(std::string(kLocaleInvalid));
  }
  const std::string document =
      json::write(boost::json::object{{storage_plane::kAppLocaleKey, tag}}, json::Style::kCompact);
  // Skips the write only if the read succeeded, the file exists and its bytes match. A failed read
  // falls through to the write, which then decides the answer.
  if (auto current = storage::read_file_if_exists(path);
      current && *current && **current == document) {
    return ok();
  }
  // The error_code form reports a failure as a value instead of throwing; a folder that already
  // exists is not an error.
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(std::string(kLocaleWriteFailed));
  // Each writer stages its own temporary file: two settings made at once both land whole (the
  // later rename wins), and neither answer speaks of the other's file.
  if (!storage::write_file_atomic(path, document)) return fail(std::string(kLocaleWriteFailed));
  return ok();
}

// The file's path is worked out inside the handler, on each call, not once at registration.
Status register_app_locale_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "app_locale_set", "app_locale_set",
      [](std::string locale) { return write_app_locale(storage_plane::app_locale_file(), locale); },
      invoke::json_arg<std::string>("locale"));
}

invoke::CommandFamily app_locale_command_family() {
  return invoke::CommandFamily{.name = "app_locale",
                               .register_commands = register_app_locale_commands};
}

}  // namespace nuvra::commands::app_locale
