// Linked into every test program: before its first test, HOME, the XDG folders, the data
// directory, the work root and the stand-ins' root point into a folder of the program's own,
// removed when it exits, and the desktop's opens and clipboard are the stand-ins' sinks. A test
// that sets none of them, work a test left running after it put its own values back, and the
// programs either of them starts then never reach the user's home.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace nuvra::testing {
namespace {

namespace fs = std::filesystem;

// Names the program's folder for the test programs it starts.
constexpr char kMarker[] = "NUVRA_TEST_PROGRAM_HOME";

void set(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }

// A tool that finds its state through HOME keeps finding it in the user's home.
void keep(const char* name, const fs::path& place) {
  std::error_code ec;
  if (std::getenv(name) == nullptr && fs::exists(place, ec)) set(name, place);
}

class ProgramHome {
 public:
  ProgramHome() {
    // A test program started by a test (a child that races the others, a probe) works in the
    // folders its test gave it.
    if (std::getenv(kMarker) != nullptr) return;
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "nuvra-program-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("test program: no folder of its own");
      std::_Exit(2);
    }
    root_ = pattern;
    set(kMarker, root_);
    const char* given = std::getenv("HOME");
    const fs::path user = given != nullptr && *given != '\0' ? fs::path(given) : fs::path();
    const fs::path home = root_ / "home";
    fs::create_directories(home, ec);
    if (!user.empty()) {
      keep("PYENV_ROOT", user / ".pyenv");
      keep("CARGO_HOME", user / ".cargo");
      keep("RUSTUP_HOME", user / ".rustup");
      keep("NPM_CONFIG_USERCONFIG", user / ".npmrc");
      // A copy: a test that sets something in it sets it here.
      fs::copy_file(user / ".gitconfig", home / ".gitconfig", ec);
    }
    set("HOME", home);
    set("XDG_CONFIG_HOME", home / ".config");
    set("XDG_DATA_HOME", home / ".local" / "share");
    set("XDG_STATE_HOME", home / ".local" / "state");
    set("XDG_CACHE_HOME", home / ".cache");
    // Per-user sockets follow the stand-ins' root, never a session of the user's.
    ::unsetenv("XDG_RUNTIME_DIR");
    set("NUVRA_DATA_DIR", root_ / "data");
    set("NUVRA_WORK_ROOT", root_ / "work");
    set("NUVRA_STANDIN_ROOT", root_ / "standin");
    // Opens, the applications of a file type and the clipboard go to the stand-ins' folders,
    // never to a program of the desktop; the tests of the desktop's own means unset it.
    ::setenv("NUVRA_STANDIN_DESKTOP_SINKS", "1", 1);
    ::unsetenv("TESSAROLY_MANAGER_DIR");
    ::unsetenv("NUVRA_PORTABLE_ROOT");
  }
  ~ProgramHome() {
    // Only the program itself: a forked child that returns through here leaves it alone.
    if (root_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  ProgramHome(const ProgramHome&) = delete;
  ProgramHome& operator=(const ProgramHome&) = delete;

 private:
  fs::path root_;
  pid_t owner_ = ::getpid();
};

[[maybe_unused]] const ProgramHome program_home;

}  // namespace
}  // namespace nuvra::testing
