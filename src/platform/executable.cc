// The running executable's path, read from /proc.
#include "platform/executable.h"

#include <cstdlib>
#include <system_error>

#include "platform/override.h"

namespace nuvra::platform {

Result<std::filesystem::path> StandinCurrentExecutable::path() const {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot determine the executable path: {}", ec.message());
  return exe;
}

const CurrentExecutable& current_executable() {
  // Never destroyed: detached threads may still ask while statics are torn down at exit.
  static auto& standin = *new StandinCurrentExecutable();
  return current_or<CurrentExecutable>(standin);
}

Result<std::filesystem::path> current_executable_path() { return current_executable().path(); }

Result<std::filesystem::path> app_resource_dir() {
  if (const char* env = std::getenv("NUVRA_RESOURCE_DIR"); env != nullptr && *env != '\0') {
    return std::filesystem::path(env);
  }
  NUVRA_TRY_LET(std::filesystem::path exe, current_executable_path());
  return exe.parent_path();
}

}  // namespace nuvra::platform
