// Environment variables read as trimmed Unicode text.
#include "platform/environment.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "utils/text.h"

namespace nuvra::platform {

// The function-local static is set up on the first call, even when threads race for it, and the
// returned lock holds the mutex for as long as the caller keeps it. The mutex is not recursive: a
// thread that holds it must not call the readers below, which take it themselves.
std::unique_lock<std::mutex> lock_environment() {
  static std::mutex mutex;
  return std::unique_lock(mutex);
}

std::optional<std::string> env_raw_text(const char* name) {
  std::string value;
  {
    // getenv points into the environment block, so the text is copied before the lock goes; the
    // UTF-8 check then works on the copy.
    auto lock = lock_environment();
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    value = raw;
  }
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::vector<std::string> tool_search_folders(std::vector<std::string> usual) {
  const std::optional<std::string> standin = env_raw_text("NUVRA_STANDIN_TOOL_FOLDERS");
  if (!standin) return usual;
  std::vector<std::string> out;
  std::string_view rest = *standin;
  while (!rest.empty()) {
    // Without a further ":" find gives npos, which min turns into the length of the rest. For
    // "/a:/b" the first round takes 2 characters and drops 3; the second takes 2 and drops 2,
    // ending the loop. An empty piece is skipped.
    const std::size_t end = std::min(rest.find(':'), rest.size());
    if (end > 0) out.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> machine_state_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name :
       {"NUVRA_STANDIN_ROOT", "XDG_DATA_HOME", "HOME", "XDG_RUNTIME_DIR",
        "NUVRA_STANDIN_GUEST_PROGRAM", "NUVRA_STANDIN_ELEVATED", "NUVRA_STANDIN_RAM_DISK_FIXED",
        "NUVRA_STANDIN_MOUNT_TABLE", "NUVRA_STANDIN_SYSFS_ROOT"}) {
    // The raw text is kept, so a blank value is passed on, not dropped.
    if (auto value = env_raw_text(name)) out.emplace_back(name, std::move(*value));
  }
  return out;
}

std::optional<std::string> env_text(const char* name) {
  std::optional<std::string> value = env_raw_text(name);
  if (!value) return std::nullopt;
  // The view points into `value`, hence the copy on return.
  const std::string_view trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string media_tool_path(const char* variable, std::string_view tool) {
  if (std::optional<std::string> set = env_text(variable)) return std::move(*set);
  return std::string(tool);
}

std::vector<std::string> environment_names() {
  auto lock = lock_environment();
  std::vector<std::string> names;
  // environ itself may be null, for instance after clearenv. An entry without "=" is taken whole,
  // because substr accepts npos as a length.
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    names.emplace_back(text.substr(0, text.find('=')));
  }
  return names;
}

}  // namespace nuvra::platform
