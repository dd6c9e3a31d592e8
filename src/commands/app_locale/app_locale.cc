// Writing the application locale file.
#include "commands/app_locale/app_locale.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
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

bool is_tag_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Truncates and writes the temporary file, then flushes it so the rename never publishes a
// file whose bytes are still in flight.
bool write_synced(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool good = true;
  while (good && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    good = n > 0;
    if (good) done += static_cast<std::size_t>(n);
  }
  good = good && ::fsync(fd) == 0;
  return ::close(fd) == 0 && good;
}

}  // namespace

Status write_app_locale(const fs::path& path, std::string_view locale) {
  const std::string_view tag = trim(locale);
  if (tag.empty() || tag.size() > 16) return fail(std::string(kLocaleInvalid));
  for (char c : tag) {
    if (!is_tag_byte(c)) return fail(std::string(kLocaleInvalid));
  }
  const std::string document =
      json::write(boost::json::object{{storage_plane::kAppLocaleKey, tag}}, json::Style::kCompact);
  if (auto current = storage::read_file_if_exists(path);
      current && *current && **current == document) {
    return ok();
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(std::string(kLocaleWriteFailed));
  fs::path temporary = path;
  temporary.replace_extension("json.tmp");
  if (!write_synced(temporary, document)) return fail(std::string(kLocaleWriteFailed));
  fs::rename(temporary, path, ec);
  if (ec) return fail(std::string(kLocaleWriteFailed));
  return ok();
}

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
