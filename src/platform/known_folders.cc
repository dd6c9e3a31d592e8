// Linux stand-ins for the known folders and the per-user stand-in root.
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/environment.h"
#include "platform/override.h"
#include "platform/standin_root.h"

namespace nuvra::platform {
namespace {

// sysconf gives -1 when the system states no limit, hence the fallback of 16384 bytes. An unknown
// user is reported as rc 0 with found left null, so both are tested. The strings of the entry
// point into buffer, and the returned path copies pw_dir before the buffer goes.
Result<std::filesystem::path> passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return fail("cannot determine the profile folder");
  }
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

Result<std::filesystem::path> StandinKnownFolders::profile() const {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset and falls through to the passwd entry.
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home);
  return passwd_home();
}

Result<std::filesystem::path> StandinKnownFolders::local_app_data_unredirected() const {
  return standin_root() / "LocalAppData";
}

Result<std::filesystem::path> KnownFolders::program_files_x64() const {
  return standin_root() / "Program Files";
}

Result<std::filesystem::path> system_windows_directory() { return standin_root() / "Windows"; }

const KnownFolders& known_folders() {
  // Never destroyed: detached threads may still ask while statics are torn down at exit.
  static auto& standin = *new StandinKnownFolders();
  return current_or<KnownFolders>(standin);
}

std::filesystem::path standin_root() {
  // The first source that applies wins, and this one is used as it is, without a suffix. With
  // XDG_DATA_HOME=/data the root is /data/nuvra-standin; with just HOME=/home/u it is
  // /home/u/.local/share/nuvra-standin.
  if (auto root = env_text("NUVRA_STANDIN_ROOT")) return std::filesystem::path(*root);
  // XDG: a relative XDG_DATA_HOME is invalid and ignored.
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / "nuvra-standin";
  }
  auto home = StandinKnownFolders().profile();
  const std::filesystem::path base = home ? *home : std::filesystem::path(".");
  return base / ".local" / "share" / "nuvra-standin";
}

}  // namespace nuvra::platform
